#include "ads/client/RZTrack.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "ads/client/RZConfig.h"
#include "ads/client/RZHError.h"
#include "ads/client/Roriziviva.h"
#include "ads/net/RZCrypto.h"
#include "ads/net/RZHTTPAPIRequest.h"
#include "ads/net/RZLog.h"
#include "ads/net/RZNetworkManager.h"
#include "ads/net/RZPersistenceStore.h"
#include "ads/net/RZThreadingHelper.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/FileManager.h"
#include "platform/Paths.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "platform/UserDefaults.h"

namespace ads {

namespace {

std::mutex sharedMutex;
std::shared_ptr<RZTrack>& sharedSlot() {
    static auto* tracker = new std::shared_ptr<RZTrack>(); // outlives exit: workers may still record
    return *tracker;
}

std::mutex observerMutex;
std::function<void(const plat::Value&)>& storedObserver() {
    static auto* observer = new std::function<void(const plat::Value&)>();
    return *observer;
}

// Whole seconds since 1970, 64-bit: 32-bit values end in 2038.
int64_t nowSeconds() {
    return static_cast<int64_t>(std::floor(plat::Clock::wallTime()));
}

std::string decimal(int64_t v) {
    return std::to_string(v);
}

int64_t integerOf(const plat::Value& v) {
    if (v.is_number_integer())
        return v.get<int64_t>();
    if (v.is_number())
        return static_cast<int64_t>(v.get<double>());
    return 0;
}

plat::DispatchQueue& recordQueue() {
    // One serial queue builds and stores the records of every tracker: they keep the order they
    // were reported in, and a retired tracker's last record is written before its successor
    // seals that tracker's journal.
    static auto* queue = new plat::DispatchQueue("com.roriziviva.track.records");
    return *queue;
}

} // namespace

RZTrack::RZTrack() : folder_(RZPersistenceStore::cachePathInDirectory(kTrackDirectory, std::nullopt)) {}

RZTrack::~RZTrack() {
    std::lock_guard lock(lock_);
    writeJournalLocked();
    closeJournalLocked(false);
}

std::shared_ptr<RZTrack> RZTrack::sharedPointer() {
    std::shared_ptr<RZTrack> tracker;
    {
        std::lock_guard lock(sharedMutex);
        tracker = sharedSlot();
        if (tracker)
            return tracker;
        tracker = std::make_shared<RZTrack>();
        sharedSlot() = tracker;
    }
    // Started outside the creation lock: the start records (an ended session) and those records
    // reach the shared tracker again.
    tracker->start();
    return tracker;
}

RZTrack& RZTrack::shared() {
    return *sharedPointer();
}

void RZTrack::purgeSharedInstance() {
    std::shared_ptr<RZTrack> old;
    {
        std::lock_guard lock(sharedMutex);
        old = std::move(sharedSlot());
    }
    if (!old)
        return;
    old->retired_ = true;
    std::lock_guard lock(old->timerMutex_);
    if (old->flushTimer_)
        old->flushTimer_->invalidate();
    old->flushTimer_.reset();
    old->becameActive_.reset();
    old->resignedActive_.reset();
}

void RZTrack::setStoredObserver(std::function<void(const plat::Value&)> observer) {
    std::lock_guard lock(observerMutex);
    storedObserver() = std::move(observer);
}

void RZTrack::start() {
    active_ = true;
    {
        std::lock_guard lock(lock_);
        currentFileCacheName_ = generateFileCacheName();
        events_.clear();
    }
    loadOrCreateSessionID();
    listenForSystemEvents();
    // A killed process's open batch is sealed on the record queue, after whatever a tracker this
    // one replaced still had to write.
    recordQueue().async([weak = weak_from_this()] {
        if (auto self = weak.lock(); self && !self->retired_.load())
            self->sealLeftOverJournals();
    });
    // The timer lives on the main run loop whichever thread made the tracker.
    std::weak_ptr<RZTrack> weak = weak_from_this();
    RZThreadingHelper::executeBlockOnMainThread([weak] {
        auto self = weak.lock();
        if (!self)
            return;
        auto timer = plat::Timer::scheduled(
            kFlushInterval, true,
            [weak](plat::Timer& t) {
                if (auto s = weak.lock())
                    s->timerFired();
                else
                    t.invalidate();
            },
            &plat::RunLoop::main());
        std::lock_guard lock(self->timerMutex_);
        self->flushTimer_ = std::move(timer);
    });
    const std::string oldFolder = plat::Paths::caches() + "/" + kOldSessionDirectory;
    if (plat::FileManager::fileExists(oldFolder)) {
        plat::Error error;
        if (!plat::FileManager::removeItem(oldFolder, &error))
            RZLogError("Error %s \n Could not create directory path. \n Directory: %s ",
                       error.localizedDescription().c_str(), kOldSessionDirectory);
    }
}

bool RZTrack::hasFlushTimer() const {
    std::lock_guard lock(timerMutex_);
    return flushTimer_ && flushTimer_->isValid();
}

// ---- recording ---------------------------------------------------------------------------

void RZTrack::trackEventInternal(Str event, Str kingdom, Str phylum, Str cls, Str family, Str genus, Str level) {
    trackEventInternal(std::move(event), std::move(kingdom), std::move(phylum), std::move(cls), std::move(family),
                       std::move(genus), plat::Value::object(), std::move(level));
}

void RZTrack::trackEventInternal(Str event, Str kingdom, Str phylum, Str cls, Str family, Str genus,
                                 std::optional<plat::Value> meta, Str level) {
    record(Pending{std::move(event), std::move(kingdom), std::move(phylum), std::move(cls), std::move(family),
                   std::move(genus), std::move(meta), std::move(level), std::nullopt, true});
}

void RZTrack::record(Pending pending) {
    // The caller only joins the inbox; the queue is asked once for however many records a
    // burst leaves there.
    bool schedule = false;
    {
        std::lock_guard lock(inboxMutex_);
        inbox_.push_back(std::move(pending));
        schedule = !drainScheduled_;
        drainScheduled_ = true;
    }
    if (schedule)
        recordQueue().async([self = shared_from_this()] { self->drainInbox(); });
}

void RZTrack::drainInbox() {
    // Runs on the serial record queue only, so draining_ is this call's alone.
    for (;;) {
        {
            std::lock_guard lock(inboxMutex_);
            draining_.swap(inbox_);
            if (draining_.empty()) {
                drainScheduled_ = false;
                return;
            }
        }
        std::function<void(const plat::Value&)> observer;
        {
            std::lock_guard lock(observerMutex);
            observer = storedObserver();
        }
        // The records of a pass go to the journal a few dozen at a time, one write each, and
        // the observer hears of them once they are there.
        std::vector<plat::Value> stored;
        for (size_t i = 0; i < draining_.size();) {
            for (const size_t end = std::min(draining_.size(), i + kRecordsPerWrite); i < end; ++i)
                build(draining_[i], observer ? &stored : nullptr);
            {
                std::lock_guard lock(lock_);
                writeJournalLocked();
            }
            for (const auto& record : stored)
                observer(record);
            stored.clear();
        }
        draining_.clear();
        // The batches the pass sealed become durable under their new names together, before
        // the queue looks for more: one folder sync for a burst.
        std::lock_guard lock(lock_);
        syncFolderIfOwedLocked();
    }
}

void RZTrack::build(const Pending& p, std::vector<plat::Value>* stored) {
    if (retired_.load())
        return;
    if (p.reactivates && !active_.load() && Roriziviva::isSessionStarted()) {
        active_ = true;
        loadOrCreateSessionID();
    }
    const plat::Value levels = RZConfig::trackingLevels();
    const std::string level = valueOrString(p.level);
    if (!levels.is_object() || !levels.contains(level))
        return;
    const plat::Value& enabled = levels[level];
    if (!(enabled.is_boolean() ? enabled.get<bool>() : (enabled.is_number() && enabled.get<double>() != 0)))
        return;

    const double now = plat::Clock::wallTime();
    const int64_t whole = static_cast<int64_t>(std::floor(now));
    const Session s = p.session ? *p.session : session();
    const bool endRecord = valueOrString(p.event) == "session" && valueOrString(p.kingdom) == "end";
    plat::Value record = plat::Value::object();
    record["event"] = valueOrString(p.event);
    record["kingdom"] = valueOrString(p.kingdom);
    record["phylum"] = valueOrString(p.phylum);
    record["class"] = valueOrString(p.cls);
    record["family"] = valueOrString(p.family);
    record["genus"] = valueOrString(p.genus);
    // No meta (an absent argument or an error without metadata) is recorded as "": the server
    // takes no null there.
    record["meta"] = p.meta && !p.meta->is_null() ? *p.meta : plat::Value("");
    record["clientTimestamp"] = whole;
    record["session_id"] = valueOrString(s.id);
    record["currentSessionTime"] = static_cast<int64_t>(std::floor(now - static_cast<double>(s.current)));
    record["totalSessionTime"] =
        endRecord ? s.last - s.start : static_cast<int64_t>(std::floor(now - static_cast<double>(s.start)));
    if (!RZPersistenceStore::isValidJSONObject(record)) {
        // A meta the server could not read (a non-finite number) would spoil the whole batch.
        RZLogError("RZTrack dropped a '%s' record whose meta is not valid JSON",
                   RZLog::escapedExcerpt(valueOrString(p.event)).c_str());
        return;
    }

    // Encoded once: the journal's line is also what the open batch keeps in memory.
    std::string line = record.dump(-1, ' ', false, plat::Value::error_handler_t::replace);
    {
        std::lock_guard lock(lock_);
        if (retired_.load())
            return;
        unwritten_ += line;
        unwritten_ += '\n';
        events_.push_back(std::move(line));
        // The last activity is kept to the second, so a burst writes the session file once.
        if (active_.load() && whole != sessionSavedAt_) {
            sessionSavedAt_ = whole;
            saveLatestSessionInfo();
        }
        if (events_.size() >= kBatchLimit && sealLocked(true))
            askUploadOfSealedLocked();
    }
    if (stored)
        stored->push_back(std::move(record));
}

void RZTrack::writeJournalLocked() {
    if (unwritten_.empty())
        return;
    appendToJournalLocked(unwritten_);
    unwritten_.clear(); // its room stays for the next pass
}

void RZTrack::appendToJournalLocked(const std::string& lines) {
    if (journalFd_ < 0) {
        constexpr int kFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC;
        journalFd_ = ::open((folder_ + "/" + currentFileCacheName_ + kJournalSuffix).c_str(), kFlags, 0600);
        if (journalFd_ < 0 && errno == ENOENT) { // the folder is made once, when missing
            const auto path =
                RZPersistenceStore::createFileInDirectory(kTrackDirectory, currentFileCacheName_ + kJournalSuffix);
            if (path)
                journalFd_ = ::open(path->c_str(), kFlags, 0600);
        }
        if (journalFd_ < 0) {
            // The record stays in memory and goes with the sealed batch.
            RZLogError("RZTrack could not open the batch journal: %s", std::strerror(errno));
            journalIncomplete_ = true;
            return;
        }
    }
    // One write for the records of a pass: what the page cache holds survives a kill.
    const char* data = lines.data();
    size_t left = lines.size();
    while (left > 0) {
        const ssize_t n = ::write(journalFd_, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            RZLogError("RZTrack could not append to the batch journal: %s", std::strerror(errno));
            journalIncomplete_ = true;
            return;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    journalBytes_ += static_cast<int64_t>(lines.size());
}

void RZTrack::closeJournalLocked(bool sync) {
    if (journalFd_ < 0)
        return;
    if (sync)
        ::fdatasync(journalFd_);
    ::close(journalFd_);
    journalFd_ = -1;
}

namespace {

// Makes a rename or removal in the track folder durable.
void syncTrackFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// The journal, made durable, becomes the batch file under one rename: the records are never
// written twice, and one of the two names always holds them (a kill at any point leaves one).
// The new name is durable once the folder is synced; until then a power loss leaves the
// journal, which the next start seals again.
bool renameJournal(const std::string& folder, const std::string& name) {
    const std::string from = folder + "/" + name + RZTrack::kJournalSuffix;
    const std::string to = folder + "/" + name;
    if (::rename(from.c_str(), to.c_str()) != 0) {
        RZLogError("RZTrack could not seal the batch %s: %s", name.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

int64_t sizeOf(const std::string& path) {
    const auto attributes = plat::FileManager::attributesOfItem(path);
    return attributes ? attributes->size : 0;
}

// Batch names begin with the second they opened in, then the process and a counter: numeric
// order is age order.
std::vector<int64_t> ageKey(const std::string& name) {
    std::vector<int64_t> key;
    size_t i = 0;
    while (i < name.size()) {
        size_t end = name.find('-', i);
        if (end == std::string::npos)
            end = name.size();
        int64_t v = 0;
        for (size_t k = i; k < end; ++k)
            v = std::isdigit(static_cast<unsigned char>(name[k])) ? v * 10 + (name[k] - '0') : v;
        key.push_back(v);
        i = end + 1;
    }
    return key;
}

} // namespace

void RZTrack::syncFolderIfOwedLocked() {
    if (!folderSyncOwed_)
        return;
    folderSyncOwed_ = false;
    syncTrackFolder(folder_);
}

bool RZTrack::sealLocked(bool groupFolderSync) {
    if (events_.empty())
        return false;
    writeJournalLocked();
    const std::string name = currentFileCacheName_;
    currentFileCacheName_ = generateFileCacheName();
    bool sealed = false;
    if (journalFd_ >= 0 && !journalIncomplete_) {
        const bool durable = ::fdatasync(journalFd_) == 0;
        closeJournalLocked(false);
        sealed = durable && renameJournal(folder_, name);
        if (sealed) {
            folderSyncOwed_ = true;
            keepLocked(name, journalBytes_);
        }
    } else {
        closeJournalLocked(true);
    }
    if (!sealed) {
        // Some record never reached the journal: the batch is written whole from memory, durably,
        // before the journal goes. When that fails too, the journal stays for the next start.
        const plat::Value batch = dictionaryRepresentation();
        if (RZPersistenceStore::writeObjectToFile(&batch, kTrackDirectory, name)) {
            RZPersistenceStore::deleteFileInDirectory(kTrackDirectory, name + kJournalSuffix);
            keepLocked(name, sizeOf(folder_ + "/" + name));
        }
    }
    events_.clear();
    journalBytes_ = 0;
    journalIncomplete_ = false;
    unsent_ = true;
    capKeptBatchesLocked();
    if (!groupFolderSync)
        syncFolderIfOwedLocked();
    return true;
}

plat::Value RZTrack::dictionaryRepresentation() const {
    plat::Value events = plat::Value::array();
    for (auto& e : this->events())
        events.push_back(std::move(e));
    return {{"events", std::move(events)}};
}

std::vector<plat::Value> RZTrack::events() const {
    std::lock_guard lock(lock_);
    std::vector<plat::Value> out;
    out.reserve(events_.size());
    for (const auto& line : events_)
        if (auto record = plat::Value::parse(line, nullptr, false); !record.is_discarded())
            out.push_back(std::move(record));
    return out;
}

std::string RZTrack::currentFileCacheName() const {
    std::lock_guard lock(lock_);
    return currentFileCacheName_;
}

// ---- batching and upload -----------------------------------------------------------------

std::string RZTrack::generateFileCacheName() {
    // The second the batch opened, then what keeps two batches of one second apart (in this
    // process and in another run of the same second).
    static std::atomic<uint64_t> counter{0};
    return decimal(nowSeconds()) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

void RZTrack::flush() {
    std::weak_ptr<RZTrack> weak = weak_from_this();
    plat::DispatchQueue::main().after(kFlushDelay, [weak] {
        if (auto self = weak.lock())
            self->flushNow();
    });
}

void RZTrack::askUploadOfSealedLocked() {
    if (uploadAsked_)
        return;
    uploadAsked_ = true;
    std::weak_ptr<RZTrack> weak = weak_from_this();
    plat::DispatchQueue::main().after(kFlushDelay, [weak] {
        auto self = weak.lock();
        if (!self || self->retired_.load())
            return;
        std::lock_guard lock(self->lock_);
        self->uploadAsked_ = false;
        if (!self->unsent_)
            return; // an upload since has taken them
        self->unsent_ = false;
        self->flushAllFiles();
    });
}

void RZTrack::timerFired() {
    bool any = false;
    {
        std::lock_guard lock(lock_);
        any = !events_.empty();
    }
    if (any)
        flush();
}

void RZTrack::flushNow() {
    if (retired_.load())
        return;
    std::lock_guard lock(lock_);
    const bool sealed = sealLocked(false);
    if (!sealed && !unsent_)
        return; // nothing new: left-over batches wait for the next new one
    unsent_ = false;
    flushAllFiles();
}

void RZTrack::flushFile(const std::string& name) {
    std::lock_guard lock(lock_);
    if (retired_.load() || uploading_.count(name) || name == currentFileCacheName_ || isJournal(name))
        return;
    if (auto retry = retries_.find(name); retry != retries_.end() && plat::Clock::now() < retry->second.notBefore)
        return; // refused lately: it waits out its back-off
    std::optional<plat::Value> stored = loadBatch(name);
    if (!stored || (*stored)["events"].empty()) {
        // Unreadable: the store has dropped it; nothing to send.
        RZPersistenceStore::deleteFileInDirectory(kTrackDirectory, name);
        forgetKeptLocked(name);
        return;
    }
    // The file stays until the server acknowledges it: a refused upload leaves it for later.
    uploading_.insert(name);
    auto request = RZHTTPAPIRequest::create(kTrackPath);
    request->appendBodyArgumentKey("track", *stored);
    request->setShouldRetry(true);
    std::weak_ptr<RZTrack> weak = weak_from_this();
    RZNetworkManager::shared().addAPIRequest(
        request,
        [weak, name](const RZHTTPAPIRequestPtr&, const RZNetworkManager::Response&, const std::any&) {
            RZLogInfo("%s", kFlushSuccessLog);
            if (auto self = weak.lock())
                self->uploadFinished(name, true);
            else
                RZPersistenceStore::deleteFileInDirectory(kTrackDirectory, name);
        },
        [weak, name](const RZHTTPAPIRequestPtr&, const RZNetworkManager::Response&, const std::any&,
                     const plat::Error& error) {
            RZLogError(kFlushFailureLog, error.localizedDescription().c_str());
            if (auto self = weak.lock())
                self->uploadFinished(name, false);
        });
}

void RZTrack::uploadFinished(const std::string& name, bool acknowledged) {
    std::lock_guard lock(lock_);
    uploading_.erase(name);
    if (acknowledged) {
        removeBatchLocked(name);
        forgetKeptLocked(name);
        retries_.erase(name);
        return;
    }
    Retry& retry = retries_[name];
    ++retry.refusals;
    const double delay = std::min(kMaxRetryDelay, kRetryDelay * std::pow(2.0, std::min(retry.refusals - 1, 20)));
    retry.notBefore = plat::Clock::now() + delay;
}

bool RZTrack::OlderFirst::operator()(const std::string& a, const std::string& b) const {
    const auto ka = ageKey(a), kb = ageKey(b);
    return ka != kb ? ka < kb : a < b;
}

void RZTrack::indexKeptLocked(bool relist) {
    if (keptIndexed_ && !relist)
        return;
    const auto entries = plat::FileManager::entriesOfDirectory(folder_, true);
    kept_.clear();
    keptBytes_ = 0;
    keptIndexed_ = true;
    if (!entries)
        return;
    for (const auto& e : *entries)
        if (!e.isDirectory && !skipFile(e.name))
            keepLocked(e.name, e.size);
}

void RZTrack::keepLocked(const std::string& name, int64_t bytes) {
    if (!keptIndexed_)
        return; // the first listing will find it
    auto [it, added] = kept_.try_emplace(name, bytes);
    if (!added) {
        keptBytes_ -= it->second;
        it->second = bytes;
    }
    keptBytes_ += bytes;
}

void RZTrack::removeBatchLocked(const std::string& name) {
    // A batch is a plain file of the track folder, never a folder: one unlink.
    if (::unlink((folder_ + "/" + name).c_str()) != 0 && errno != ENOENT)
        RZLogError("RZTrack could not remove the batch %s: %s", name.c_str(), std::strerror(errno));
}

void RZTrack::forgetKeptLocked(const std::string& name) {
    if (auto it = kept_.find(name); it != kept_.end()) {
        keptBytes_ -= it->second;
        kept_.erase(it);
    }
}

void RZTrack::capKeptBatchesLocked() {
    indexKeptLocked(false);
    size_t dropped = 0;
    int64_t droppedBytes = 0;
    while (!kept_.empty() && (kept_.size() > kMaxKeptBatches || keptBytes_ > kMaxKeptBytes)) {
        const auto oldest = kept_.begin();
        removeBatchLocked(oldest->first);
        retries_.erase(oldest->first);
        droppedBytes += oldest->second;
        ++dropped;
        forgetKeptLocked(std::string(oldest->first));
    }
    if (dropped)
        RZLogError("RZTrack dropped the %zu oldest kept batches (%lld bytes): more than %zu batches or %lld bytes "
                   "were waiting for an upload",
                   dropped, static_cast<long long>(droppedBytes), kMaxKeptBatches,
                   static_cast<long long>(kMaxKeptBytes));
}

void RZTrack::flushAllFiles() {
    std::lock_guard lock(lock_);
    // What goes out is durable under its name first: an acknowledged batch whose seal a power
    // loss undid would come back as a journal and go again.
    syncFolderIfOwedLocked();
    // An upload looks at the folder itself, so batches left there since the last look go too.
    indexKeptLocked(true);
    std::vector<std::string> names;
    for (const auto& [name, bytes] : kept_) // oldest first
        names.push_back(name);
    for (const auto& name : names)
        flushFile(name);
}

bool RZTrack::isJournal(const std::string& name) {
    const size_t n = std::char_traits<char>::length(kJournalSuffix);
    return name.size() > n && name.compare(name.size() - n, n, kJournalSuffix) == 0;
}

bool RZTrack::skipFile(const std::string& name) {
    return name == kSessionFile || (!name.empty() && name[0] == '.') || isJournal(name);
}

std::optional<plat::Value> RZTrack::loadBatch(const std::string& name) {
    const auto text =
        plat::FileManager::contentsAtPath(RZPersistenceStore::cachePathInDirectory(kTrackDirectory, name));
    if (!text)
        return std::nullopt;
    // A batch sealed from its journal is the journal's lines; one written whole (from memory, or
    // by an earlier version) is a keyed archive.
    if (text->rfind("bplist", 0) == 0) {
        auto batch = RZPersistenceStore::loadObjectInDirectory(kTrackDirectory, name);
        if (!batch || !batch->is_object() || !batch->contains("events") || !(*batch)["events"].is_array())
            return std::nullopt;
        return batch;
    }
    plat::Value events = plat::Value::array();
    size_t i = 0;
    while (i < text->size()) {
        size_t end = text->find('\n', i);
        if (end == std::string::npos)
            break; // cut short by a kill: never stored
        plat::Value record = plat::Value::parse(text->begin() + static_cast<std::ptrdiff_t>(i),
                                                text->begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
        if (record.is_object())
            events.push_back(std::move(record));
        i = end + 1;
    }
    return plat::Value{{"events", std::move(events)}};
}

void RZTrack::sealLeftOverJournals() {
    const auto names = RZPersistenceStore::namesOfFilesInDirectory(kTrackDirectory);
    if (!names)
        return;
    std::lock_guard lock(lock_);
    for (const std::string& journal : *names) {
        if (!isJournal(journal) || journal[0] == '.')
            continue;
        const std::string name = journal.substr(0, journal.size() - std::char_traits<char>::length(kJournalSuffix));
        if (name == currentFileCacheName_)
            continue;
        // Another live process's open batch is its own (the name's second part is its id).
        const auto key = ageKey(name);
        if (key.size() >= 2 && key[1] != ::getpid() && key[1] > 0 && ::kill(static_cast<pid_t>(key[1]), 0) == 0)
            continue;
        const auto batch = loadBatch(journal);
        const bool sealed = plat::FileManager::fileExists(RZPersistenceStore::cachePathInDirectory(kTrackDirectory, name));
        // A batch file already there was written whole before its journal was to go.
        if (sealed || !batch || (*batch)["events"].empty()) {
            RZPersistenceStore::deleteFileInDirectory(kTrackDirectory, journal);
            continue;
        }
        // Durable first: the dead process's last lines may still be only in the page cache.
        const int fd = ::open((folder_ + "/" + journal).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        const bool durable = fd >= 0 && ::fdatasync(fd) == 0;
        if (fd >= 0)
            ::close(fd);
        if (durable && renameJournal(folder_, name)) {
            folderSyncOwed_ = true;
        } else if (RZPersistenceStore::writeObjectToFile(&*batch, kTrackDirectory, name)) {
            // Written whole instead; the journal goes once the batch is on disk.
            RZPersistenceStore::deleteFileInDirectory(kTrackDirectory, journal);
        }
    }
    syncFolderIfOwedLocked();
    indexKeptLocked(true);
    capKeptBatchesLocked();
}

// ---- sessions ----------------------------------------------------------------------------

RZTrack::Session RZTrack::session() const {
    std::lock_guard lock(sessionMutex_);
    return session_;
}

RZTrack::Str RZTrack::sessionID() const {
    return session().id;
}
int64_t RZTrack::sessionStartTime() const {
    return session().start;
}
int64_t RZTrack::sessionLastTime() const {
    return session().last;
}
int64_t RZTrack::sessionCurrentTime() const {
    return session().current;
}

RZTrack::Str RZTrack::getSessionID() {
    return shared().sessionID();
}

void RZTrack::loadOrCreateSessionID() {
    std::optional<plat::Value> file = RZPersistenceStore::loadObjectInDirectory(kTrackDirectory, kSessionFile);
    if (!file || !file->is_object()) {
        startNewSession();
        return;
    }
    const int64_t now = nowSeconds();
    Session loaded;
    loaded.current = now;
    loaded.last = file->contains("timestamp") ? integerOf((*file)["timestamp"]) : 0;
    loaded.start = file->contains("start_timestamp") ? integerOf((*file)["start_timestamp"]) : 0;
    if (file->contains("session_id") && (*file)["session_id"].is_string())
        loaded.id = (*file)["session_id"].get<std::string>();
    {
        std::lock_guard lock(sessionMutex_);
        session_ = loaded;
    }
    if (now - loaded.last > kSessionTimeout) {
        endSessionSnapshot(loaded, true);
        startNewSession();
    } else if (loaded.id) {
        saveLatestSessionInfo();
    } else {
        startNewSession();
    }
}

void RZTrack::startNewSession() {
    plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults();
    const plat::Value stored = defaults.objectForKey(kSessionCountKey);
    const long long count = stored.is_null() ? 1 : defaults.integerForKey(kSessionCountKey) + 1;
    defaults.setObject(kSessionCountKey, static_cast<int32_t>(count));
    defaults.synchronize();
    const int64_t now = nowSeconds();
    {
        std::lock_guard lock(sessionMutex_);
        session_.current = session_.start = session_.last = now;
        session_.id = generateSessionID();
    }
    saveSessionInfo(now, now);
}

void RZTrack::saveLatestSessionInfo() {
    const int64_t now = nowSeconds();
    int64_t start = 0;
    {
        std::lock_guard lock(sessionMutex_);
        session_.last = now;
        start = session_.start;
    }
    saveSessionInfo(start, now);
}

void RZTrack::saveSessionInfo(int64_t start, int64_t current) {
    plat::Value info = {{"start_timestamp", start}, {"timestamp", current}};
    if (auto id = sessionID())
        info["session_id"] = *id;
    RZPersistenceStore::persistDictionary(info, kTrackDirectory, kSessionFile);
}

void RZTrack::endSession(bool complete) {
    endSessionSnapshot(session(), complete);
}

void RZTrack::endSessionSnapshot(const Session& ended, bool complete) {
    trackWithoutReactivating("session", "end", plat::Value{{"complete", complete}}, "session", ended);
}

void RZTrack::trackWithoutReactivating(Str event, Str kingdom, std::optional<plat::Value> meta, Str level,
                                       std::optional<Session> s) {
    record(Pending{std::move(event), std::move(kingdom), std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                   std::move(meta), std::move(level), std::move(s), false});
}

std::string RZTrack::createUUID() {
    uuid_t uuid;
    uuid_generate_random(uuid);
    char text[37];
    uuid_unparse_upper(uuid, text);
    return text;
}

std::string RZTrack::generateSessionID() {
    return RZCrypto::SHA1StringWithData(createUUID());
}

void RZTrack::listenForSystemEvents() {
    std::weak_ptr<RZTrack> weak = weak_from_this();
    plat::NotificationCenter& center = plat::NotificationCenter::defaultCenter();
    becameActive_ = center.addObserver(plat::Application::DidBecomeActiveNotification, nullptr,
                                       [weak](const plat::Notification&) {
                                           if (auto self = weak.lock())
                                               self->appDidBecomeActive();
                                       });
    resignedActive_ = center.addObserver(plat::Application::WillResignActiveNotification, nullptr,
                                         [weak](const plat::Notification&) {
                                             if (auto self = weak.lock())
                                                 self->appDidEnterBackground();
                                         });
}

void RZTrack::appDidBecomeActive() {
    plat::DispatchQueue::global().async([self = shared_from_this()] {
        if (Roriziviva::isSessionStarted() && !self->active_.load()) {
            self->active_ = true;
            self->loadOrCreateSessionID();
        }
        self->flush();
        self->trackEventInternal("session", "did-become-active", std::nullopt, std::nullopt, std::nullopt,
                                 std::nullopt, "session");
    });
}

void RZTrack::appDidEnterBackground() {
    // These records stay with the session going idle: they do not wake the tracker again.
    trackWithoutReactivating("session", "did-enter-background", plat::Value::object(), "session", std::nullopt);
    endSessionSnapshot(session(), false);
    flush();
    active_ = false;
    saveLatestSessionInfo();
}

// ---- reports -----------------------------------------------------------------------------

namespace {
using Str = RZTrack::Str;
std::string num(int64_t v) {
    return std::to_string(v);
}
std::string unum(uint64_t v) {
    return std::to_string(v);
}
void rec(Str event, Str kingdom, Str phylum, Str cls, Str family, Str genus, Str level) {
    RZTrack::shared().trackEventInternal(std::move(event), std::move(kingdom), std::move(phylum), std::move(cls),
                                         std::move(family), std::move(genus), std::move(level));
}
void recMeta(Str event, Str kingdom, Str phylum, Str cls, Str family, Str genus, std::optional<plat::Value> meta,
             Str level) {
    RZTrack::shared().trackEventInternal(std::move(event), std::move(kingdom), std::move(phylum), std::move(cls),
                                         std::move(family), std::move(genus), std::move(meta), std::move(level));
}
constexpr const char* kSystem = "system";
const std::nullopt_t none = std::nullopt;
} // namespace

void RZTrack::trackSessionStart() {
    trackSessionEvent("start");
}
void RZTrack::trackSessionEnd() {
    shared().endSession(true);
}
void RZTrack::trackSessionEvent(Str kingdom) {
    rec("session", std::move(kingdom), none, none, none, none, "session");
}
void RZTrack::trackAdGet(Str kind, Str location, bool caching) {
    rec("ad-get", kind, location, num(caching), "single", none, kSystem);
}
void RZTrack::trackAdGetBatch(Str kind, Str location) {
    rec("ad-get", kind, location, "1", "batch", none, kSystem);
}
void RZTrack::trackAdHas(Str kind, Str location, bool value) {
    rec("ad-has", kind, location, num(value), none, none, kSystem);
}
void RZTrack::trackAdShow(Str kind, Str location, Str adId) {
    rec("ad-show", kind, location, adId, none, none, kSystem);
}
void RZTrack::trackAdClick(Str kind, Str location, Str adId) {
    rec("ad-click", kind, location, adId, none, none, kSystem);
}
void RZTrack::trackAdMoreAppsClick(Str kind, Str location, Str adId, int32_t row) {
    rec("ad-click", kind, location, adId, num(row), none, kSystem);
}
void RZTrack::trackAdVideoClick(Str kind, Str location, Str adId, Str clickType) {
    rec("ad-click", kind, location, adId, clickType, none, kSystem);
}
void RZTrack::trackAdClose(Str kind, Str location, Str adId) {
    rec("ad-close", kind, location, adId, none, none, kSystem);
}
void RZTrack::trackAdLoaded(Str kind, Str adId, bool caching) {
    rec("ad-loaded", kind, adId, num(caching), none, none, kSystem);
}
void RZTrack::trackLoadError(Str kind, Str location, uint64_t errorId) {
    rec("load-error", kind, location, unum(errorId), none, none, "error");
    shared().flush();
}
void RZTrack::trackErrorWithImpression(const RZImpressionFacts& impression, const RZHError& error) {
    recMeta(error.errorType, RZHConversionHelper::impressionTypeToString(impression.type), impression.location,
            unum(error.id), impression.adId, error.getErrorLocationDetails(), error.metaData, "error");
    shared().flush();
}
void RZTrack::trackErrorWithImpressionType(int32_t type, Str location, const RZHError& error) {
    recMeta(error.errorType, RZHConversionHelper::impressionTypeToString(type), location, unum(error.id),
            none, error.getErrorLocationDetails(), error.metaData, "error");
    shared().flush();
}
void RZTrack::trackAppSheetEvent(Str event, Str iTunesId) {
    rec("app-sheet", event, iTunesId, none, none, none, kSystem);
}
void RZTrack::trackWebviewError(Str a1, Str event, Str data, std::optional<plat::Value> meta, Str adUnit) {
    recMeta("webview-error", a1, event, adUnit, data, none, std::move(meta), kSystem);
    shared().flush();
}
void RZTrack::trackWebviewCriticalError(Str a1, Str event, Str data, std::optional<plat::Value> meta, Str adUnit) {
    recMeta("webview-error", a1, event, adUnit, data, none, std::move(meta), "critical");
    shared().flush();
}
void RZTrack::trackWebviewWarning(Str a1, Str event, Str data, std::optional<plat::Value> meta, Str adUnit) {
    recMeta("webview-warning", a1, event, adUnit, data, none, std::move(meta), kSystem);
}
void RZTrack::trackWebviewEvent(Str a1, Str event, Str data, std::optional<plat::Value> meta, Str adUnit) {
    recMeta("webview-event", a1, event, adUnit, data, none, std::move(meta), kSystem);
}
void RZTrack::trackException(const Exception* exception, Str className, Str method, std::optional<plat::Value> meta) {
    if (!exception || !className || !method)
        return;
    std::string stack;
    for (const auto& line : exception->callStackSymbols)
        stack += line + "\r";
    recMeta("exception", className, method, exception->name, exception->reason, stack, std::move(meta), "critical");
    shared().flush();
}
void RZTrack::trackVideoPrefetchBegin() {
    rec("video-prefetcher", "begin", none, none, none, none, kSystem);
}
void RZTrack::trackVideoPrefetchCacheEvent(Str event, Str status, Str fileId) {
    rec(event, status, fileId, none, none, none, kSystem);
}
void RZTrack::trackVideoPrefetchSynchronize(int32_t templates, int32_t added, int32_t deleted) {
    rec("video-prefetcher", "synchronize", num(templates), num(added), num(deleted), none, kSystem);
}
void RZTrack::trackVideoPrefetchDownloadStart(Str url, Str filename) {
    rec("video-prefetcher", "start", url, filename, none, none, kSystem);
}
void RZTrack::trackVideoPrefetchDownloadFailure(Str url, Str filename, Str time, Str error) {
    rec("video-prefetcher", "failure", url, filename, time, error, kSystem);
}
void RZTrack::trackVideoPrefetchDownloadSuccess(Str url, Str filename, Str time) {
    rec("success", url, filename, time, none, none, kSystem);
}
void RZTrack::trackVideoPrefetchComplete() {
    rec("video-prefetcher", "complete", none, none, none, none, kSystem);
}
void RZTrack::trackVideoConfirmationShow(Str kind, Str adId) {
    rec("confirmation-show", kind, adId, none, none, none, kSystem);
}
void RZTrack::trackVideoConfirmationDismiss(Str kind, Str adId, bool accept) {
    rec("confirmation-dismiss", kind, adId, num(accept), none, none, kSystem);
}
void RZTrack::trackVideoPlayAnotherDismiss(Str kind, Str adId, bool accept, bool skipConfirmation) {
    rec("play-another-dismiss", kind, adId, num(accept), num(skipConfirmation), none, kSystem);
}
void RZTrack::trackVideoInstallClick(Str kind, Str video, Str adId, int32_t x, int32_t y) {
    rec("install-click", kind, adId, video, num(x), num(y), kSystem);
}
void RZTrack::trackVideoPlayerCloseShow(Str kind, Str adId, int32_t delay) {
    rec("close-show", kind, adId, num(delay), none, none, kSystem);
}
void RZTrack::trackVideoPlayerReplay(Str kind, Str adId) {
    rec("replay", kind, adId, none, none, none, kSystem);
}
void RZTrack::trackOpenExternalUrl(Str url, Str from) {
    rec("open-external-url", from, url, none, none, none, "debug");
}
void RZTrack::trackOpenExternalUrlError(Str url, Str from) {
    rec("open-external-url-error", from, url, none, none, none, "error");
}
void RZTrack::trackVideoPlayerStart(Str kind, Str adId, int32_t playCount) {
    rec("playback-start", kind, adId, num(playCount), none, none, kSystem);
}
void RZTrack::trackVideoPlayerStop(Str kind, Str adId) {
    rec("playback-stop", kind, adId, none, none, none, kSystem);
}
void RZTrack::trackVideoPlayerControlsToggle(Str kind, Str adId, bool value) {
    rec("controls-toggle", kind, adId, num(value), none, none, kSystem);
}
void RZTrack::trackRequestEvent(Str event, Str kingdom, Str phylum, Str cls, Str family, Str genus,
                                std::optional<plat::Value> meta) {
    recMeta(event, kingdom, phylum, cls, family, genus, std::move(meta), "debug");
}

} // namespace ads
