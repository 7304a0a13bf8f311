// The shared tracker, its start and its flush timer, and the building of records from reports
// on the record queue. The other parts are listed in RZTrackInternal.h.
#include "ads/client/RZTrack.h"

#include <algorithm>
#include <cmath>

#include "ads/client/RZConfig.h"
#include "ads/client/RZTrackInternal.h"
#include "ads/client/Roriziviva.h"
#include "ads/net/RZLog.h"
#include "ads/net/RZPersistenceStore.h"
#include "ads/net/RZThreadingHelper.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/FileManager.h"
#include "platform/Paths.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"

namespace ads {

namespace {

std::mutex trackerMutex;
std::shared_ptr<RZTrack>& trackerSlot() {
    static auto* tracker = new std::shared_ptr<RZTrack>(); // outlives exit: workers may still record
    return *tracker;
}

std::mutex observerMutex;
std::function<void(const plat::Value&)>& storedObserver() {
    static auto* observer = new std::function<void(const plat::Value&)>();
    return *observer;
}

plat::DispatchQueue& recordQueue() {
    // One serial queue builds and stores the records of every tracker: they keep the order they
    // were reported in, and a retired tracker's last record is written before its successor
    // seals that tracker's journal.
    static auto* queue = new plat::DispatchQueue("com.roriziviva.track.records");
    return *queue;
}

} // namespace

int64_t track::nowSeconds() {
    return static_cast<int64_t>(std::floor(plat::Clock::wallTime()));
}

RZTrack::RZTrack() : folder_(RZPersistenceStore::cachePathInDirectory(kTrackDirectory, std::nullopt)) {}

RZTrack::~RZTrack() {
    std::lock_guard lock(lock_);
    writeJournalLocked();
    closeJournalLocked(false);
}

std::shared_ptr<RZTrack> RZTrack::sharedPointer() {
    std::shared_ptr<RZTrack> tracker;
    {
        std::lock_guard lock(trackerMutex);
        tracker = trackerSlot();
        if (tracker)
            return tracker;
        tracker = std::make_shared<RZTrack>();
        trackerSlot() = tracker;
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
        std::lock_guard lock(trackerMutex);
        old = std::move(trackerSlot());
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
    old->willTerminate_.reset();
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

void RZTrack::trackEventInternal(Str event, Str kingdom, Str phylum, Str cls, Str family, Str genus,
                                 Str level) {
    trackEventInternal(std::move(event), std::move(kingdom), std::move(phylum), std::move(cls),
                       std::move(family), std::move(genus), plat::Value::object(), std::move(level));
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

} // namespace ads
