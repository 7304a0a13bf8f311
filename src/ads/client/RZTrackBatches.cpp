// The kept batch files: uploads to "/api/track", the server's acknowledgement, the back-off of a
// refused batch, and the cap on what is kept.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "ads/client/RZTrack.h"
#include "ads/client/RZTrackInternal.h"
#include "ads/net/RZHTTPAPIRequest.h"
#include "ads/net/RZLog.h"
#include "ads/net/RZNetworkManager.h"
#include "ads/net/RZPersistenceStore.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/FileManager.h"
#include "platform/KeyedArchiver.h"
#include "platform/StoredFile.h"

namespace ads {

using track::ageKey;

namespace {

// The application keeps running while an upload's answer is awaited (a background task): the
// answer removes the batch on the main queue, and the program's end serves that queue until no
// such task is left, so an answer that comes before the process ends is taken in. Ended by
// whichever answer comes, or when the request is dropped unanswered. Any thread.
class AnswerAwaited {
public:
    AnswerAwaited() : id_(plat::Application::sharedApplication().beginBackgroundTask(nullptr)) {}
    ~AnswerAwaited() { end(); }
    AnswerAwaited(const AnswerAwaited&) = delete;
    AnswerAwaited& operator=(const AnswerAwaited&) = delete;
    void end() {
        const auto id = id_.exchange(plat::Application::InvalidBackgroundTask);
        if (id != plat::Application::InvalidBackgroundTask)
            plat::Application::sharedApplication().endBackgroundTask(id);
    }

private:
    std::atomic<plat::Application::BackgroundTaskIdentifier> id_;
};

} // namespace

std::vector<int64_t> track::ageKey(const std::string& name) {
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

bool RZTrack::backingOffLocked(const std::string& name) const {
    const auto retry = retries_.find(name);
    return retry != retries_.end() && plat::Clock::now() < retry->second.notBefore;
}

void RZTrack::flushFile(const std::string& name) {
    std::lock_guard lock(lock_);
    if (retired_.load() || uploading_.count(name) || name == currentFileCacheName_ || isJournal(name) ||
        held_.count(name))
        return;
    if (backingOffLocked(name))
        return; // refused lately: it waits out its back-off
    bool readLater = false;
    std::optional<plat::Value> stored = loadBatch(name, &readLater);
    if (readLater)
        return; // it could not be read just now: it stays, and goes with a later upload
    if (!stored || (*stored)["events"].empty()) {
        // Unreadable: the store has dropped it; nothing to send.
        RZPersistenceStore::deleteFileInDirectory(kTrackDirectory, name);
        forgetKeptLocked(name);
        return;
    }
    // The file stays until the server acknowledges it: a refused upload leaves it for later.
    uploadLocked(name, *stored);
}

bool RZTrack::Held::anyInJournal() const {
    return std::find(inJournal.begin(), inJournal.end(), true) != inJournal.end();
}

std::vector<std::string> RZTrack::Held::unjournaled() const {
    std::vector<std::string> out;
    for (size_t i = 0; i < records.size(); ++i)
        if (i >= inJournal.size() || !inJournal[i])
            out.push_back(records[i]);
    return out;
}

void RZTrack::sendHeldLocked(const std::string& name) {
    if (retired_.load() || uploading_.count(name) || !held_.count(name) || backingOffLocked(name))
        return;
    // From memory, what its journal lacks: acknowledged, those records are done with; refused,
    // they wait in memory. What the journal holds goes with it.
    const auto records = held_[name].unjournaled();
    if (records.empty())
        return;
    uploadLocked(name, batchOf(records));
}

void RZTrack::uploadLocked(const std::string& name, const plat::Value& batch) {
    uploading_.insert(name);
    auto request = RZHTTPAPIRequest::create(kTrackPath);
    request->appendBodyArgumentKey("track", batch);
    request->setShouldRetry(true);
    std::weak_ptr<RZTrack> weak = weak_from_this();
    auto awaited = std::make_shared<AnswerAwaited>();
    RZNetworkManager::shared().addAPIRequest(
        request,
        [weak, name, awaited](const RZHTTPAPIRequestPtr&, const RZNetworkManager::Response&,
                              const std::any&) {
            RZLogInfo("%s", kFlushSuccessLog);
            if (auto self = weak.lock())
                self->uploadFinished(name, true);
            else
                RZPersistenceStore::deleteFileInDirectory(kTrackDirectory, name);
            awaited->end();
        },
        [weak, name, awaited](const RZHTTPAPIRequestPtr&, const RZNetworkManager::Response&, const std::any&,
                              const plat::Error& error) {
            RZLogError(kFlushFailureLog, RZLog::escapedExcerpt(error.localizedDescription()).c_str());
            if (auto self = weak.lock())
                self->uploadFinished(name, false);
            awaited->end();
        });
}

void RZTrack::uploadFinished(const std::string& name, bool acknowledged) {
    std::lock_guard lock(lock_);
    uploading_.erase(name);
    if (acknowledged) {
        if (auto held = held_.find(name); held == held_.end()) {
            removeBatchLocked(name);
        } else {
            // Sent from memory: what the journal lacked is done with. What it holds stays, with
            // the journal; a batch the journal held nothing of goes with its (empty) journal.
            Held kept;
            for (size_t i = 0; i < held->second.records.size(); ++i) {
                if (i < held->second.inJournal.size() && held->second.inJournal[i]) {
                    kept.records.push_back(std::move(held->second.records[i]));
                    kept.inJournal.push_back(true);
                } else {
                    heldBytes_ -= static_cast<int64_t>(held->second.records[i].size());
                }
            }
            if (kept.records.empty()) {
                held_.erase(held);
                removeBatchLocked(name + kJournalSuffix);
            } else {
                held->second = std::move(kept); // still held: in its journal and in memory
            }
        }
        folderSyncOwed_ = true; // the removal is made durable with the folder's next sync
        forgetKeptLocked(name);
        retries_.erase(name);
        return;
    }
    Retry& retry = retries_[name];
    ++retry.refusals;
    const double delay =
        std::min(kMaxRetryDelay, kRetryDelay * std::pow(2.0, std::min(retry.refusals - 1, 20)));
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
    // What waits in memory counts with what waits on disk, oldest first whichever it is.
    while ((!kept_.empty() || !held_.empty()) &&
           (kept_.size() + held_.size() > kMaxKeptBatches || keptBytes_ + heldBytes_ > kMaxKeptBytes)) {
        if (!held_.empty() && (kept_.empty() || OlderFirst()(held_.begin()->first, kept_.begin()->first))) {
            const auto oldest = held_.begin();
            for (const auto& line : oldest->second.records) {
                heldBytes_ -= static_cast<int64_t>(line.size());
                droppedBytes += static_cast<int64_t>(line.size());
            }
            removeBatchLocked(oldest->first + kJournalSuffix);
            retries_.erase(oldest->first);
            held_.erase(oldest);
            ++dropped;
            continue;
        }
        const auto oldest = kept_.begin();
        removeBatchLocked(oldest->first);
        retries_.erase(oldest->first);
        droppedBytes += oldest->second;
        ++dropped;
        forgetKeptLocked(std::string(oldest->first));
    }
    if (dropped)
        RZLogError(
            "RZTrack dropped the %zu oldest kept batches (%lld bytes): more than %zu batches or %lld bytes "
            "were waiting for an upload",
            dropped, static_cast<long long>(droppedBytes), kMaxKeptBatches,
            static_cast<long long>(kMaxKeptBytes));
}

void RZTrack::flushAllFiles() {
    std::lock_guard lock(lock_);
    // What goes out is durable under its name first: an acknowledged batch whose seal a power
    // loss undid would come back as a journal and go again.
    syncFolderIfOwedLocked();
    keepHeldLocked(); // what waits in memory goes from a file where one takes it now
    syncFolderIfOwedLocked();
    // An upload looks at the folder itself, so batches left there since the last look go too.
    indexKeptLocked(true);
    std::vector<std::string> names;
    for (const auto& [name, bytes] : kept_) // oldest first
        names.push_back(name);
    for (const auto& name : names)
        flushFile(name);
    names.clear();
    for (const auto& [name, held] : held_)
        names.push_back(name);
    for (const auto& name : names)
        sendHeldLocked(name);
}

bool RZTrack::isJournal(const std::string& name) {
    const size_t n = std::char_traits<char>::length(kJournalSuffix);
    return name.size() > n && name.compare(name.size() - n, n, kJournalSuffix) == 0;
}

bool RZTrack::skipFile(const std::string& name) {
    return name == kSessionFile || (!name.empty() && name[0] == '.') || isJournal(name);
}

std::optional<plat::Value> RZTrack::loadBatch(const std::string& name, bool* readLater) {
    if (readLater)
        *readLater = false;
    const std::string path = RZPersistenceStore::cachePathInDirectory(kTrackDirectory, name);
    std::string bytes, why;
    switch (
        plat::StoredFile::read(path, bytes, &why, static_cast<size_t>(RZPersistenceStore::kMaxFileBytes))) {
    case plat::StoredFile::Status::Read:
        break;
    case plat::StoredFile::Status::Failed:
        // Whatever failed (no descriptor, an I/O error, no permission), the file is whole as far
        // as anyone knows.
        plat::StoredFile::sayUnread(path, "RZTrack", isJournal(name) ? "batch journal" : "batch", why);
        if (readLater)
            *readLater = true;
        return std::nullopt;
    case plat::StoredFile::Status::Absent:
    case plat::StoredFile::Status::Unreadable:
    case plat::StoredFile::Status::TooLarge:
        return std::nullopt;
    }
    const std::optional<std::string> text = std::move(bytes);
    // A batch sealed from its journal is the journal's lines; one written whole (from memory, or
    // by an earlier version) is a keyed archive, decoded from the bytes read once.
    if (text->rfind("bplist", 0) == 0) {
        auto batch = plat::KeyedUnarchiver::unarchiveObjectWithData(*text);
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
        plat::Value record =
            plat::Value::parse(text->begin() + static_cast<std::ptrdiff_t>(i),
                               text->begin() + static_cast<std::ptrdiff_t>(end), nullptr, false);
        if (record.is_object())
            events.push_back(std::move(record));
        i = end + 1;
    }
    return plat::Value{{"events", std::move(events)}};
}

} // namespace ads
