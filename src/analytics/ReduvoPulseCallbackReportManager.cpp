#include "analytics/ReduvoPulseCallbackReportManager.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <set>

#include "analytics/ReduvoGlobalPersistentManager.h"
#include "analytics/ReduvoGlobalVariableStorage.h"
#include "analytics/ReduvoProtocolData.h"
#include "analytics/ReduvoPulseCBReportSender.h"
#include "analytics/ReduvoPulseCallbackAttemptInfo.h"
#include "analytics/ReduvoPulseCallbackReportInfo.h"
#include "analytics/ReduvoPulseEventController.h"
#include "analytics/ReduvoPulseSettings.h"
#include "analytics/ReduvoUtil.h"
#include "analytics/ReduvoiOSUtil.h"
#include "platform/Clock.h"
#include "platform/Device.h"
#include "platform/DispatchQueue.h"
#include "platform/Error.h"
#include "platform/Value.h"

namespace analytics {

namespace {

using AttemptInfo = ReduvoPulseCallbackAttemptInfo;
using Report = std::shared_ptr<ReduvoPulseCallbackReportInfo>;
using Map = ReduvoGlobalPersistentManager::Map;

std::mutex gInstanceMutex;
std::shared_ptr<ReduvoPulseCallbackReportManager> gInstance;

std::mutex gObserverMutex;
ReduvoPulseCallbackReportManager::StepObserver gObserver;

std::atomic<size_t> gLeftInJournal{0};
std::atomic<size_t> gNotKept{0};

int32_t maxRetries() {
    const auto settings = ReduvoPulseSettings::stored();
    return settings ? settings->maxCallbackRetries : ReduvoPulseSettings::kDefaultMaxCallbackRetries;
}

// Waiting past its expiration (whole seconds since 1970; none counts as expired).
bool expired(const AttemptInfo& a, double now) {
    const double expiration = a.expiration ? std::floor(*a.expiration) : 0;
    return expiration <= 0 || expiration <= std::floor(now);
}

// The attempt with its outcome cleared: what a next try starts from.
void clearOutcome(AttemptInfo& a) {
    a.finalAttempt = false;
    a.httpStatus = 0;
    a.requestState = AttemptInfo::kNotEnded;
    a.responseBody.reset();
    a.redirectsCount = 0;
    a.duration = 0;
    a.logSendState = AttemptInfo::kNotReported;
    a.beingFired = false;
}

// Ended with no outcome heard: its process stopped while its request was out.
void endWithoutOutcome(AttemptInfo& a, int32_t retries) {
    clearOutcome(a);
    a.step = AttemptInfo::kEnded;
    a.finalAttempt = a.attemptNumber >= retries;
}

std::string invokeIdText(double seconds) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%f", seconds);
    return buffer;
}

} // namespace

std::shared_ptr<ReduvoPulseCallbackReportManager> ReduvoPulseCallbackReportManager::sharedInstance() {
    std::lock_guard lock(gInstanceMutex);
    if (!gInstance)
        gInstance = std::make_shared<ReduvoPulseCallbackReportManager>();
    return gInstance;
}

std::shared_ptr<ReduvoPulseCallbackReportManager> ReduvoPulseCallbackReportManager::existingInstance() {
    std::lock_guard lock(gInstanceMutex);
    return gInstance;
}

void ReduvoPulseCallbackReportManager::purgeSharedInstance() {
    std::shared_ptr<ReduvoPulseCallbackReportManager> dropped;
    {
        std::lock_guard lock(gInstanceMutex);
        dropped = std::move(gInstance);
    }
    if (dropped) {
        dropped->drain();
        dropped->sayWhatIsLeft();
    }
}

size_t ReduvoPulseCallbackReportManager::attemptsLeftInJournal() {
    return gLeftInJournal.load();
}

size_t ReduvoPulseCallbackReportManager::attemptsNotKept() {
    return gNotKept.load();
}

void ReduvoPulseCallbackReportManager::setStepObserver(StepObserver observer) {
    std::lock_guard lock(gObserverMutex);
    gObserver = std::move(observer);
}

void ReduvoPulseCallbackReportManager::stepTaken(const std::string& step,
                                                 const std::vector<std::string>& keys) {
    StepObserver observer;
    {
        std::lock_guard lock(gObserverMutex);
        observer = gObserver;
    }
    if (observer)
        observer(step, keys);
}

ReduvoPulseCallbackReportManager::ReduvoPulseCallbackReportManager()
    : queue_(std::make_unique<plat::DispatchQueue>("net.reduvo.agent.Analytics.PulseCBReportManager")),
      path_(archivePath()), createdAt_(plat::Clock::wallTime()),
      journal_(std::make_unique<ReduvoEventJournal>()) {
    std::lock_guard lock(mutex_);
    // Its room reserved now, while the disk has some: it takes what the archive cannot.
    journal_->open(journalPath());
    triggers_ = readArchive(path_, &archiveUnread_);
    if (archiveUnread_) {
        ReduvoUtil::log(1, "ReduvoPulseCallbackReportManager: the callback attempts cannot be read just now; "
                           "they are kept and read again before the next save");
    } else {
        // Before any write, which empties the journal: an archive not read yet may hold what the
        // journal kept, so that waits for the archive.
        takeUpJournal();
        takeOverFormerLayout(); // the maps stay until the archive that takes them over can be read
    }
    if (settleFormerFirings(triggers_))
        writeArchive();
    recount();
    // What a former process left ended or handed over is reported, or pruned, now rather than
    // at the next outcome, which may never come.
    if (anyEnded(triggers_))
        queue_->async([this] { ReduvoUtil::guarded([&] { checkAndSendReportsToServer(); }); });
}

bool ReduvoPulseCallbackReportManager::anyEnded(const std::vector<Trigger>& triggers) {
    for (const auto& t : triggers)
        for (const auto& r : t->callbacks())
            for (const auto& a : r->attempts())
                if (a && a->step == AttemptInfo::kEnded)
                    return true;
    return false;
}

ReduvoPulseCallbackReportManager::~ReduvoPulseCallbackReportManager() {
    drain();
}

void ReduvoPulseCallbackReportManager::drain() {
    queue_->sync([] {});
}

std::string ReduvoPulseCallbackReportManager::archivePath() {
    const auto key = ReduvoGlobalVariableStorage::sharedInstance()->apiKey();
    return ReduvoUtil::filePathDirectory() + "/.reduvoPulseReports" +
           std::to_string(ReduvoGlobalVariableStorage::apiKeyHash(key)) + ".archive";
}

std::vector<ReduvoPulseCallbackReportManager::Trigger> ReduvoPulseCallbackReportManager::savedTriggers() {
    return readArchive(archivePath(), nullptr);
}

std::vector<ReduvoPulseCallbackReportManager::Trigger>
ReduvoPulseCallbackReportManager::readArchive(const std::string& path, bool* unreadForNow) {
    std::vector<Trigger> out;
    const auto archive = ReduvoUtil::safeUnarchiveObjectWithFile(path, unreadForNow);
    if (!archive || !archive->is_array())
        return out;
    for (const auto& item : *archive) {
        plat::Error error;
        if (auto t = ReduvoPulseTriggerInvokeInfo::initWithCoder(item, &error))
            out.push_back(std::move(t));
        else
            ReduvoUtil::log(2, "A stored callback invocation cannot be read: %s",
                            error.localizedDescription().c_str());
    }
    return out;
}

bool ReduvoPulseCallbackReportManager::readArchiveLeftUnread() {
    bool unread = false;
    auto stored = readArchive(path_, &unread);
    if (unread)
        return false;
    archiveUnread_ = false;
    // This process never knew them: what they left fired is settled as at a start, and they go
    // before the invocations made since, which are younger.
    settleFormerFirings(stored);
    const bool ended = anyEnded(stored);
    // A session's end staged again here while its stored end was unread takes over the stored
    // one's tries still unfired, as a staging under it would have: one firing per session end.
    const auto unfired = [](const Attempt& a) {
        return !a || a->step == AttemptInfo::kStaged || a->step == AttemptInfo::kWaiting;
    };
    for (const auto& s : stored)
        for (const auto& m : triggers_) {
            if (s->triggerType != ReduvoPulseTriggerInvokeInfo::kSessionEnd ||
                m->triggerType != s->triggerType || m->eventName != s->eventName ||
                m->sessionId != s->sessionId)
                continue;
            for (const auto& r : m->callbacks())
                if (const auto old = s->callbackWithId(r->callbackId())) {
                    auto list = old->attempts();
                    std::erase_if(list, unfired);
                    old->setAttempts(std::move(list));
                }
        }
    stored.insert(stored.end(), triggers_.begin(), triggers_.end());
    triggers_ = std::move(stored);
    removeEmptyTriggers();
    takeUpJournal();
    recount();
    // What they hold ended is reported, or pruned, as it would have been at the start.
    if (ended)
        queue_->async([this] { ReduvoUtil::guarded([&] { checkAndSendReportsToServer(); }); });
    return true;
}

bool ReduvoPulseCallbackReportManager::writeArchive(const std::vector<Trigger>& triggers) {
    std::lock_guard lock(mutex_);
    const bool own = &triggers == &triggers_;
    // Said once until a write succeeds again: the rewrites that follow are quiet.
    const int level = own && dirty_ ? 2 : 1;
    if (archiveUnread_ && !readArchiveLeftUnread()) {
        ReduvoUtil::log(level,
                        "ReduvoPulseCallbackReportManager: the callback attempts stored still cannot be "
                        "read; not overwritten");
        if (own) {
            dirty_ = true;
            armRewrite();
        }
        return false;
    }
    plat::Value list = plat::Value::array();
    for (const auto& t : triggers)
        list.push_back(t->encodeWithCoder());
    // The file of the key the manager started with, whatever the key is by the time it writes.
    if (!ReduvoUtil::archiveObject(list, path_)) {
        ReduvoUtil::log(level, "ReduvoPulseCallbackReportManager: the callback attempts could not be saved; "
                               "they are saved again later");
        if (own) {
            dirty_ = true;
            armRewrite();
        }
        return false;
    }
    ReduvoUtil::addSkipBackupAttributeToItemAtURL(path_);
    if (own)
        archiveWritten();
    return true;
}

namespace {
// A staging the archive could not take, as the journal keeps it.
constexpr const char* kStagedRecord = "staged";
} // namespace

std::string ReduvoPulseCallbackReportManager::journalPath() {
    const auto key = ReduvoGlobalVariableStorage::sharedInstance()->apiKey();
    return ReduvoUtil::filePathDirectory() + "/.reduvoPulseJournal" +
           std::to_string(ReduvoGlobalVariableStorage::apiKeyHash(key)) + ".archive";
}

void ReduvoPulseCallbackReportManager::keepUnwritten(const Trigger& invocation,
                                                     const std::vector<Attempt>& attempts) {
    std::lock_guard lock(mutex_);
    plat::Value keys = plat::Value::array();
    for (const auto& a : attempts)
        keys.push_back(a->key());
    // The whole invocation as it stands, for the next start to stage them under it again.
    const plat::Value record{{"invocation", invocation->encodeWithCoder()}, {"keys", keys}};
    const int64_t seq = journal_->append(kStagedRecord, &record, false, plat::Clock::wallTime());
    if (seq != 0)
        journal_->markApplied(seq); // emptied with the rest once the archive holds them
    for (const auto& a : attempts)
        unwritten_[a->key()] = seq != 0;
    if (seq == 0)
        ReduvoUtil::log(
            1,
            "ReduvoPulseCallbackReportManager: %zu callback attempt(s) could not be saved nor kept "
            "in its journal; they wait in memory for a write",
            attempts.size());
}

void ReduvoPulseCallbackReportManager::archiveWritten() {
    const bool waited = std::exchange(dirty_, false) || !unwritten_.empty();
    rewriteDelay_ = kRewriteDelay;
    if (!unwritten_.empty())
        ReduvoUtil::log(2, "ReduvoPulseCallbackReportManager: %zu callback attempt(s) that waited are saved",
                        unwritten_.size());
    unwritten_.clear();
    // Whatever the journal kept, the archive holds now.
    if (journal_->bytesInUse() > 0)
        journal_->compact(journal_->applied());
    // What waited for a write (a staging, a firing) goes now.
    if (waited)
        if (const auto controller = ReduvoPulseEventController::existingInstance())
            controller->fireAllConfigUrls();
}

void ReduvoPulseCallbackReportManager::armRewrite() {
    if (rewriteArmed_)
        return;
    rewriteArmed_ = true;
    const double delay = rewriteDelay_;
    rewriteDelay_ = std::min(kMaxRewriteDelay, rewriteDelay_ * 2);
    // The manager that is current then writes (a shutdown drops this one, and says what is left).
    queue_->after(delay, [] {
        if (const auto manager = existingInstance())
            ReduvoUtil::guarded([&] { manager->rewrite(); });
    });
}

void ReduvoPulseCallbackReportManager::rewrite() {
    std::lock_guard lock(mutex_);
    rewriteArmed_ = false;
    if (dirty_)
        writeArchive();
}

void ReduvoPulseCallbackReportManager::sayWhatIsLeft() {
    std::lock_guard lock(mutex_);
    if (dirty_)
        writeArchive(); // the room may have come back
    if (unwritten_.empty())
        return;
    size_t journalled = 0, lost = 0;
    for (const auto& [key, kept] : unwritten_)
        ++(kept ? journalled : lost);
    gLeftInJournal += journalled;
    gNotKept += lost;
    if (journalled > 0)
        ReduvoUtil::log(
            1,
            "ReduvoPulseCallbackReportManager: %zu partner callback attempt(s) could not be saved; "
            "its journal keeps them for the next start",
            journalled);
    if (lost > 0)
        ReduvoUtil::log(1,
                        "ReduvoPulseCallbackReportManager: %zu partner callback attempt(s) could be neither "
                        "saved nor kept in its journal; they are lost",
                        lost);
}

void ReduvoPulseCallbackReportManager::takeUpJournal() {
    std::lock_guard lock(mutex_);
    // The last staging of each attempt the journal kept (a session's end staged again replaced
    // the earlier one), in the order they were kept.
    std::vector<std::pair<Trigger, std::vector<Attempt>>> stagings;
    for (const auto& e : journal_->formerProcessRecords()) {
        if (e.name != kStagedRecord || !e.parameters || !e.parameters->is_object())
            continue;
        const auto listed = e.parameters->find("keys");
        const auto archived = e.parameters->find("invocation");
        if (listed == e.parameters->end() || !listed->is_array() || archived == e.parameters->end())
            continue;
        std::set<std::string> named;
        for (const auto& k : *listed)
            if (k.is_string())
                named.insert(k.get<std::string>());
        plat::Error error;
        auto invocation = ReduvoPulseTriggerInvokeInfo::initWithCoder(*archived, &error);
        if (!invocation) {
            ReduvoUtil::log(1,
                            "ReduvoPulseCallbackReportManager: a staging its journal kept cannot be read: %s",
                            error.localizedDescription().c_str());
            continue;
        }
        std::vector<Attempt> attempts;
        for (const auto& r : invocation->callbacks())
            for (const auto& a : r->attempts())
                if (a && named.count(a->key()))
                    attempts.push_back(a);
        stagings.emplace_back(std::move(invocation), std::move(attempts));
    }
    std::set<std::string> seen;
    for (auto it = stagings.rbegin(); it != stagings.rend(); ++it)
        std::erase_if(it->second, [&](const Attempt& a) { return !seen.insert(a->key()).second; });
    // How far an attempt got: its step, an outcome heard, its report.
    const auto reach = [](const AttemptInfo& a) {
        return a.step * 10 +
               (a.step == AttemptInfo::kEnded && a.requestState != AttemptInfo::kNotEnded ? 5 : 0) +
               a.logSendState;
    };
    std::vector<std::pair<Trigger, std::vector<Attempt>>> adopted;
    size_t n = 0;
    for (const auto& [journalled, attempts] : stagings) {
        Trigger invocation;
        std::vector<Attempt> taken;
        for (const auto& a : attempts) {
            if (const auto held = find(a->key()); held.attempt) {
                // The archive has it, perhaps as fired and never answered (its outcome was heard
                // on a full disk): the journal's further state replaces it, and a retry the start
                // made for want of that outcome goes when the outcome was the last.
                if (reach(*a) <= reach(*held.attempt))
                    continue;
                a->beingFired = false;
                held.report->fileAttempt(a);
                if (a->finalAttempt)
                    if (const auto next = held.report->attemptNumbered(a->attemptNumber + 1);
                        next && next->step == AttemptInfo::kWaiting && !seen.count(next->key())) {
                        auto list = held.report->attempts();
                        std::erase(list, next);
                        held.report->setAttempts(std::move(list));
                    }
                taken.push_back(a);
                ++n;
                continue;
            }
            if (!invocation) {
                // Under the invocation held, or the one the journal kept without its other records:
                // those were written, and may have been reported since.
                for (const auto& t : triggers_)
                    if (t->invokeId == journalled->invokeId)
                        invocation = t;
                if (!invocation) {
                    invocation = std::make_shared<ReduvoPulseTriggerInvokeInfo>();
                    invocation->invokeId = journalled->invokeId;
                    invocation->triggerType = journalled->triggerType;
                    invocation->sessionId = journalled->sessionId;
                    invocation->sessionOffset = journalled->sessionOffset;
                    invocation->includesEventTrigger = journalled->includesEventTrigger;
                    invocation->eventOccuranceId = journalled->eventOccuranceId;
                    invocation->eventName = journalled->eventName;
                    triggers_.push_back(invocation);
                }
            }
            auto report = invocation->callbackWithId(a->callbackId);
            if (!report) {
                report = std::make_shared<ReduvoPulseCallbackReportInfo>(invocation->invokeId, a->callbackId);
                const auto kept = journalled->callbackWithId(a->callbackId);
                report->setSubstitutedUrl(kept ? kept->substitutedUrl() : a->substitutedUrl);
                invocation->addCallback(report);
            }
            a->beingFired = false;
            report->addAttempt(a);
            taken.push_back(a);
            ++n;
        }
        if (!taken.empty())
            adopted.emplace_back(invocation ? invocation : journalled, std::move(taken));
    }
    if (n == 0) {
        if (journal_->bytesInUse() > 0 && !dirty_ && unwritten_.empty())
            journal_->compact(journal_->applied()); // all of it the archive holds
        return;
    }
    recount();
    ReduvoUtil::log(
        1, "ReduvoPulseCallbackReportManager: %zu callback attempt(s) its journal kept are taken up", n);
    if (!writeArchive())
        for (const auto& [invocation, taken] : adopted)
            keepUnwritten(invocation, taken); // kept again, for the start after
    std::vector<std::string> keys;
    for (const auto& [invocation, taken] : adopted)
        for (const auto& a : taken)
            keys.push_back(a->key());
    stepTaken("staged", keys);
}

void ReduvoPulseCallbackReportManager::setSavedTriggers(const std::vector<Trigger>& triggers) {
    std::lock_guard lock(mutex_);
    writeArchive(triggers);
}

std::vector<ReduvoPulseCallbackReportManager::Trigger> ReduvoPulseCallbackReportManager::triggers() const {
    std::lock_guard lock(mutex_);
    return triggers_;
}

uint64_t ReduvoPulseCallbackReportManager::totalAttemptCount() const {
    std::lock_guard lock(mutex_);
    return totalAttemptCount_;
}

bool ReduvoPulseCallbackReportManager::addToSavedTriggers(const Trigger& trigger) {
    std::lock_guard lock(mutex_);
    triggers_.push_back(trigger);
    writeArchive();
    return true;
}

void ReduvoPulseCallbackReportManager::forEachAttempt(
    const std::function<void(const Trigger&, ReduvoPulseCallbackReportInfo&, const Attempt&)>& visit) const {
    std::lock_guard lock(mutex_);
    for (const auto& t : triggers_)
        for (const auto& r : t->callbacks())
            for (const auto& a : r->attempts())
                if (a)
                    visit(t, *r, a);
}

bool ReduvoPulseCallbackReportManager::removeAttemptsIf(const std::function<bool(const Attempt&)>& drop) {
    std::lock_guard lock(mutex_);
    bool removed = false;
    for (const auto& t : triggers_)
        for (const auto& r : t->callbacks()) {
            auto list = r->attempts();
            if (std::erase_if(list, [&](const Attempt& a) { return !a || drop(a); }) != 0) {
                r->setAttempts(std::move(list));
                removed = true;
            }
        }
    removeEmptyTriggers();
    return removed;
}

void ReduvoPulseCallbackReportManager::removeEmptyTriggers() {
    std::erase_if(triggers_, [](const Trigger& t) { return t->attemptCount() == 0; });
}

void ReduvoPulseCallbackReportManager::recount() {
    uint64_t n = 0;
    forEachAttempt([&](const Trigger&, ReduvoPulseCallbackReportInfo&, const Attempt& a) {
        n += a->reportable() ? 1 : 0;
    });
    totalAttemptCount_ = n;
}

ReduvoPulseCallbackReportManager::Found ReduvoPulseCallbackReportManager::find(const std::string& key) const {
    Found found;
    forEachAttempt([&](const Trigger& t, ReduvoPulseCallbackReportInfo&, const Attempt& a) {
        if (!found.attempt && a->key() == key)
            found = {t, t->callbackWithId(a->callbackId), a};
    });
    return found;
}

bool ReduvoPulseCallbackReportManager::holdsInstall() {
    {
        // An archive that cannot be read just now may hold it: taken as held, the install waits
        // for a start that can tell.
        std::lock_guard lock(mutex_);
        if (archiveUnread_ && !readArchiveLeftUnread())
            return true;
    }
    bool held = false;
    forEachAttempt([&](const Trigger& t, ReduvoPulseCallbackReportInfo&, const Attempt&) {
        held = held || t->triggerType == ReduvoPulseTriggerInvokeInfo::kAppInstall;
    });
    return held;
}

ReduvoPulseCallbackReportManager::Trigger
ReduvoPulseCallbackReportManager::sessionEndInvocation(const std::string& eventName, double sessionId) const {
    std::lock_guard lock(mutex_);
    // The youngest: one staged here while the archive was unread holds the session's end now.
    for (auto it = triggers_.rbegin(); it != triggers_.rend(); ++it)
        if ((*it)->triggerType == ReduvoPulseTriggerInvokeInfo::kSessionEnd &&
            (*it)->eventName == eventName && (*it)->sessionId == sessionId)
            return *it;
    return nullptr;
}

bool ReduvoPulseCallbackReportManager::holdsSessionEnd(const std::string& eventName, double sessionId,
                                                       int64_t endMillis) const {
    const auto invocation = sessionEndInvocation(eventName, sessionId);
    if (!invocation)
        return false;
    std::lock_guard lock(mutex_);
    for (const auto& r : invocation->callbacks())
        for (const auto& a : r->attempts()) {
            if (!a || !a->params || !a->params->is_object())
                continue;
            const auto end = a->params->find(ReduvoPulseEventController::kSessionEndKey);
            if (end != a->params->end() && plat::isDate(*end) &&
                ReduvoProtocolData::milliseconds(plat::dateSeconds(*end)) == endMillis)
                return true;
        }
    return false;
}

bool ReduvoPulseCallbackReportManager::stageAttempts(const Trigger& invocation, bool held,
                                                     std::vector<Attempt> attempts) {
    if (!invocation || attempts.empty())
        return true;
    bool written = false;
    std::vector<std::string> keys;
    {
        std::lock_guard lock(mutex_);
        if (!held) {
            // Invocations made in the same microsecond would share their attempts' keys.
            const auto taken = [&](const std::string& id) {
                return std::any_of(triggers_.begin(), triggers_.end(),
                                   [&](const Trigger& t) { return t->invokeId == id; });
            };
            double seconds = std::atof(invocation->invokeId.c_str());
            while (taken(invocation->invokeId))
                invocation->invokeId = invokeIdText(seconds += 1e-6);
            triggers_.push_back(invocation);
        } else if (std::find(triggers_.begin(), triggers_.end(), invocation) == triggers_.end()) {
            // Held when it was looked up, gone since (its last attempts acknowledged): held again,
            // or the attempts staged now would be in no record, never fired nor reported.
            triggers_.push_back(invocation);
        }
        for (auto& a : attempts) {
            auto report = invocation->callbackWithId(a->callbackId);
            if (!report) {
                report = std::make_shared<ReduvoPulseCallbackReportInfo>(invocation->invokeId, a->callbackId);
                invocation->addCallback(report);
            }
            // A new staging of a held invocation takes its callback over: a try of it still
            // unfired is replaced (and its number, which never went out, taken), one fired keeps
            // its place and its number.
            auto kept = report->attempts();
            int64_t unfired = 0;
            std::erase_if(kept, [&](const Attempt& old) {
                if (!old || (old->step != AttemptInfo::kStaged && old->step != AttemptInfo::kWaiting))
                    return false;
                unfired = unfired ? std::min(unfired, old->attemptNumber) : old->attemptNumber;
                return true;
            });
            report->setAttempts(std::move(kept));
            a->invokeId = invocation->invokeId;
            a->attemptNumber = unfired ? unfired : report->lastAttemptNumber() + 1;
            a->step = AttemptInfo::kStaged;
            report->setSubstitutedUrl(a->substitutedUrl);
            report->addAttempt(a);
            keys.push_back(a->key());
        }
        written = writeArchive();
        if (!written)
            keepUnwritten(invocation, attempts);
    }
    stepTaken("staged", keys);
    return written;
}

std::vector<std::string> ReduvoPulseCallbackReportManager::attemptsToFire(bool retries) {
    std::lock_guard lock(mutex_);
    const double now = plat::Clock::wallTime();
    const auto expiredRetry = [&](const Attempt& a) {
        return a->step == AttemptInfo::kWaiting && expired(*a, now);
    };
    if (retries && removeAttemptsIf(expiredRetry))
        writeArchive();
    std::vector<std::pair<double, std::string>> due;
    forEachAttempt([&](const Trigger&, ReduvoPulseCallbackReportInfo&, const Attempt& a) {
        if (a->step == AttemptInfo::kStaged || (retries && a->step == AttemptInfo::kWaiting))
            due.emplace_back(a->creationTime, a->key());
    });
    std::stable_sort(due.begin(), due.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    std::vector<std::string> keys;
    for (auto& [created, key] : due)
        keys.push_back(std::move(key));
    return keys;
}

ReduvoPulseCallbackReportManager::Attempt
ReduvoPulseCallbackReportManager::beginFiring(const std::string& key) {
    Attempt copy;
    {
        std::lock_guard lock(mutex_);
        const auto found = find(key);
        const auto& a = found.attempt;
        if (!a || (a->step != AttemptInfo::kStaged && a->step != AttemptInfo::kWaiting))
            return nullptr;
        const double now = plat::Clock::wallTime();
        if (a->step == AttemptInfo::kWaiting && expired(*a, now)) {
            removeAttemptsIf([&](const Attempt& other) { return other == a; });
            writeArchive();
            return nullptr;
        }
        stepTaken("firing", {key});
        // Made valid before it is written, so the attempt is fired and reported as what went out.
        const std::string escaped = ReduvoUtil::encodeIllegalCharsToPercentEscapeString(a->substitutedUrl);
        if (escaped != a->substitutedUrl) {
            a->substitutedUrl = escaped;
            found.report->setSubstitutedUrl(escaped);
        }
        const auto before = a->copy();
        a->step = AttemptInfo::kFired;
        a->beingFired = true;
        a->expiration = now + ReduvoPulseEventController::kExpirationSeconds;
        if (!writeArchive()) {
            // Not on disk as fired, so not fired: a process stopping after the request went out
            // would leave no record of it to report. A later firing takes it.
            a->step = before->step;
            a->beingFired = false;
            a->expiration = before->expiration;
            return nullptr;
        }
        copy = a->copy();
    }
    stepTaken("fired", {key});
    return copy;
}

ReduvoPulseCallbackReportManager::Attempt
ReduvoPulseCallbackReportManager::retryOf(const ReduvoPulseCallbackReportInfo& report,
                                          const AttemptInfo& ended, double now) const {
    if (ended.finalAttempt || ended.repeatDuration <= 0 || expired(ended, now) ||
        report.attemptNumbered(ended.attemptNumber + 1))
        return nullptr;
    auto next = ended.copy();
    clearOutcome(*next);
    next->attemptNumber = ended.attemptNumber + 1;
    next->step = AttemptInfo::kWaiting;
    // Tripled before each retry: from the staged 30 s, the retries wait 90 s, 270 s, ...
    next->repeatDuration = ended.repeatDuration > INT32_MAX / 3 ? INT32_MAX : ended.repeatDuration * 3;
    return next;
}

std::optional<ReduvoPulseCallbackReportManager::Retry>
ReduvoPulseCallbackReportManager::recordOutcome(const std::string& key, const Outcome& outcome) {
    std::optional<Retry> retry;
    {
        std::lock_guard lock(mutex_);
        const auto found = find(key);
        const auto& a = found.attempt;
        // Only a fired attempt takes an outcome; also one a restart of the manager found fired
        // and settled as having none, while nothing of it went into a report yet.
        const bool settledUnheard = a && a->step == AttemptInfo::kEnded &&
                                    a->requestState == AttemptInfo::kNotEnded &&
                                    a->logSendState == AttemptInfo::kNotReported;
        if (!a || (a->step != AttemptInfo::kFired && !settledUnheard)) {
            ReduvoUtil::log(2, "ReduvoPulseCallbackReportManager: no fired attempt %s for an outcome",
                            key.c_str());
            return std::nullopt;
        }
        const double now = plat::Clock::wallTime();
        a->beingFired = false;
        a->step = AttemptInfo::kEnded;
        a->httpStatus = outcome.httpStatus;
        a->requestState = outcome.requestState;
        a->redirectsCount = outcome.redirectsCount;
        a->duration = now - a->creationTime;
        const bool succeeded = outcome.requestState == AttemptInfo::kSucceeded;
        a->responseBody = succeeded ? std::nullopt : outcome.responseBody;
        a->finalAttempt = succeeded || outcome.final || a->attemptNumber >= maxRetries();
        std::vector<Attempt> changed = {a};
        if (auto next = retryOf(*found.report, *a, now)) {
            retry = Retry{next->key(), next->repeatDuration};
            changed.push_back(next);
            found.report->addAttempt(std::move(next));
        }
        // An outcome no file holds would leave the attempt fired on disk: the next start would
        // take it for one never answered, and try it again.
        if (!writeArchive())
            keepUnwritten(found.trigger, changed);
        recount();
    }
    stepTaken("answered", {key});
    queue_->async([this] { ReduvoUtil::guarded([&] { checkAndSendReportsToServer(); }); });
    return retry;
}

bool ReduvoPulseCallbackReportManager::settleFormerFirings(const std::vector<Trigger>& triggers) {
    const int32_t retries = maxRetries();
    // A manager made again while this process's controller still waits for answers leaves its
    // requests be: their outcomes will come.
    const auto controller = ReduvoPulseEventController::existingInstance();
    bool changed = false;
    for (const auto& t : triggers)
        for (const auto& r : t->callbacks())
            for (const auto& a : r->attempts()) {
                if (!a || a->step != AttemptInfo::kFired || (controller && controller->isInFlight(a->key())))
                    continue;
                endWithoutOutcome(*a, retries);
                if (auto next = retryOf(*r, *a, createdAt_))
                    r->addAttempt(std::move(next));
                changed = true;
            }
    return changed;
}

// The former layout kept a staged attempt in the prepared callback map with a stand-in (attempt 0)
// in the archive, and a fired one unfinished in the pending callback map under the number of its
// latest firing, its outcome filed in the archive only once heard. Each becomes one record here;
// the maps are emptied once the archive holds them, and a start cut short in between takes them
// over again without a second copy.
void ReduvoPulseCallbackReportManager::takeOverFormerLayout() {
    auto maps = ReduvoGlobalPersistentManager::sharedInstance();
    std::vector<Attempt> kept;
    std::vector<std::pair<std::string, Attempt>> staged; // event name, attempt
    maps->readSync(Map::PulseUrls, [&](plat::Value& map) {
        if (map.is_object())
            for (const auto& [hash, archived] : map.items())
                if (auto a = AttemptInfo::initWithCoder(archived))
                    kept.push_back(std::move(a));
    });
    maps->readSync(Map::PulsePrepUrls, [&](plat::Value& map) {
        if (!map.is_object())
            return;
        for (const auto& [session, events] : map.items())
            if (events.is_object())
                for (const auto& [event, list] : events.items())
                    if (list.is_array())
                        for (const auto& archived : list)
                            if (auto a = AttemptInfo::initWithCoder(archived))
                                staged.emplace_back(event, std::move(a));
    });
    const auto standIn = [](const Attempt& a) { return a && a->attemptNumber == 0; };
    bool standIns = false;
    forEachAttempt([&](const Trigger&, ReduvoPulseCallbackReportInfo&, const Attempt& a) {
        standIns = standIns || standIn(a);
    });
    if (kept.empty() && staged.empty() && !standIns)
        return;
    ReduvoUtil::log(
        2, "ReduvoPulseCallbackReportManager: taking over %zu fired and %zu staged callback attempts",
        kept.size(), staged.size());
    const auto recordOf = [&](const std::string& invokeId, int64_t callbackId) -> Report {
        for (const auto& t : triggers_)
            if (t->invokeId == invokeId)
                return t->callbackWithId(callbackId);
        return nullptr;
    };
    const auto dropStandIns = [&](const Report& r) {
        auto list = r->attempts();
        const bool had = std::any_of(list.begin(), list.end(), standIn);
        std::erase_if(list, standIn);
        r->setAttempts(std::move(list));
        return had;
    };
    const int32_t retries = maxRetries();
    for (const auto& k : kept) {
        const auto r = recordOf(k->invokeId, k->callbackId);
        if (!r)
            continue; // nothing to report it under
        dropStandIns(r);
        const int64_t n = k->attemptNumber;
        if (n < 1)
            continue;
        auto ended = r->attemptNumbered(n);
        if (!ended) {
            // Its outcome belongs to this firing when it came after it (the firing set the
            // expiration 3 days on); an earlier one was the firing before's.
            ended = k->copy();
            const double firedAt =
                k->expiration ? *k->expiration - ReduvoPulseEventController::kExpirationSeconds : 0;
            const bool heard =
                k->requestState != AttemptInfo::kNotEnded && k->creationTime + k->duration >= firedAt;
            if (heard) {
                ended->step = AttemptInfo::kEnded;
                ended->logSendState = AttemptInfo::kNotReported;
            } else {
                endWithoutOutcome(*ended, retries);
            }
            r->fileAttempt(ended);
        }
        if (!ended->finalAttempt && !r->attemptNumbered(n + 1) && !expired(*k, createdAt_)) {
            auto next = k->copy();
            clearOutcome(*next);
            next->attemptNumber = n + 1;
            next->step = AttemptInfo::kWaiting;
            r->addAttempt(std::move(next));
        }
    }
    for (const auto& [event, s] : staged) {
        auto r = recordOf(s->invokeId, s->callbackId);
        if (!r) {
            // Its invocation was never archived: made again from what the attempt knows.
            auto t = std::make_shared<ReduvoPulseTriggerInvokeInfo>();
            t->invokeId = s->invokeId;
            t->eventName = event;
            t->sessionId = s->rzSessionId;
            t->sessionOffset = s->rzSessionOffset;
            switch (ReduvoPulseEventController::pulseEventStringToEnum(event)) {
            case ReduvoPulseEventController::kAppInstall:
                t->triggerType = ReduvoPulseTriggerInvokeInfo::kAppInstall;
                break;
            case ReduvoPulseEventController::kSessionStart:
                t->triggerType = ReduvoPulseTriggerInvokeInfo::kSessionStart;
                break;
            case ReduvoPulseEventController::kSessionEnd:
                t->triggerType = ReduvoPulseTriggerInvokeInfo::kSessionEnd;
                break;
            default:
                t->triggerType = ReduvoPulseTriggerInvokeInfo::kCustomEvent;
            }
            r = std::make_shared<ReduvoPulseCallbackReportInfo>(s->invokeId, s->callbackId);
            r->setSubstitutedUrl(s->substitutedUrl);
            t->addCallback(r);
            triggers_.push_back(t);
        }
        // Taken over already when its stand-in is gone and the record holds attempts.
        if (!dropStandIns(r) && r->attemptCount() != 0)
            continue;
        auto a = s->copy();
        a->attemptNumber = r->lastAttemptNumber() + 1;
        a->step = AttemptInfo::kStaged;
        r->addAttempt(std::move(a));
    }
    // A stand-in left alone stood for a staging whose firing never started: fired now.
    forEachAttempt([&](const Trigger&, ReduvoPulseCallbackReportInfo& r, const Attempt& a) {
        if (!standIn(a))
            return;
        clearOutcome(*a);
        a->attemptNumber = r.lastAttemptNumber() + 1;
        a->step = AttemptInfo::kStaged;
        r.setAttempts(r.attempts()); // counts the number given
    });
    removeEmptyTriggers();
    if (!writeArchive())
        return; // the maps hold them until an archive does
    for (Map map : {Map::PulseUrls, Map::PulsePrepUrls}) {
        maps->writeSync(map, [](plat::Value& m) { m = plat::Value::object(); });
        maps->save(map);
    }
}

void ReduvoPulseCallbackReportManager::checkAndSendReportsToServer() {
    const auto settings = ReduvoPulseSettings::stored();
    if (!settings)
        return;
    if (totalAttemptCount() >= uint64_t(std::max(0, settings->maxCallbackAttemptsPerReport))) {
        sendCallBackInfoToServer();
        return;
    }
    // Before the first report of this process the delay counts from the manager's start, so a
    // few attempts are not kept back until the count limit is reached.
    const auto last = ReduvoGlobalVariableStorage::sharedInstance()->lastPulseReportTime();
    const double elapsed = plat::Clock::wallTime() - last.value_or(createdAt_);
    if (elapsed > double(settings->maxReportDelaySecs))
        sendCallBackInfoToServer();
    else
        reconcileWithUploader(); // reports acknowledged meanwhile still leave the archive
}

void ReduvoPulseCallbackReportManager::reconcileWithUploader() {
    const auto uploader = ReduvoPulseCBReportSender::existingInstance();
    if (!uploader)
        return;
    std::vector<std::string> keys;
    forEachAttempt([&](const Trigger&, ReduvoPulseCallbackReportInfo&, const Attempt& a) {
        if (a->step == AttemptInfo::kEnded)
            keys.push_back(a->key());
    });
    if (keys.empty())
        return;
    const auto held = uploader->heldAttempts(keys);
    // The install's attempts are its only trace until "install done" is on disk: a start that
    // found neither would report the install again. So they leave once the globals say done.
    std::set<std::string> install;
    forEachAttempt([&](const Trigger& t, ReduvoPulseCallbackReportInfo&, const Attempt& a) {
        if (t->triggerType == ReduvoPulseTriggerInvokeInfo::kAppInstall)
            install.insert(a->key());
    });
    bool installNoted = true;
    if (std::any_of(install.begin(), install.end(), [&](const std::string& key) {
            const auto it = held.find(key);
            return it != held.end() && it->second != ReduvoPulseCBReportSender::Held::Stored;
        }))
        installNoted = ReduvoGlobalVariableStorage::sharedInstance()->appInstallProcessDone() &&
                       ReduvoGlobalPersistentManager::sharedInstance()->saveSync(
                           ReduvoGlobalPersistentManager::Map::Globals);
    std::vector<std::string> remaining;
    {
        std::lock_guard lock(mutex_);
        bool marked = false;
        const bool removed = removeAttemptsIf([&](const Attempt& a) {
            const auto it = held.find(a->key());
            if (a->step != AttemptInfo::kEnded || it == held.end())
                return false; // not ended when the uploader was asked
            if (!installNoted && install.count(a->key()))
                return false;
            switch (it->second) {
            case ReduvoPulseCBReportSender::Held::Acknowledged:
                return true;
            case ReduvoPulseCBReportSender::Held::Stored:
                marked = marked || a->logSendState != AttemptInfo::kHandedOver;
                a->logSendState = AttemptInfo::kHandedOver;
                return false;
            case ReduvoPulseCBReportSender::Held::No:
                // Handed over and gone without an acknowledgement: the uploader let its report
                // go (over its limit, or a new key). Never reported twice.
                return a->logSendState == AttemptInfo::kHandedOver;
            }
            return false;
        });
        bool written = true;
        if (removed || marked) {
            written = writeArchive();
            recount();
        }
        if (!written)
            return; // the archive on disk may still hold them: the uploader keeps their names
        forEachAttempt([&](const Trigger&, ReduvoPulseCallbackReportInfo&, const Attempt& a) {
            remaining.push_back(a->key());
        });
    }
    // Only now that the archive no longer holds them may the uploader forget them.
    uploader->forgetAcknowledgedAttempts(remaining);
}

void ReduvoPulseCallbackReportManager::sendCallBackInfoToServer() {
    auto store = ReduvoGlobalVariableStorage::sharedInstance();
    store->setLastPulseReportTime(plat::Clock::wallTime());
    if (ReduvoUtil::hasUserOptedOut() && !store->optOutSessionPending) {
        ReduvoUtil::log(2, "ReduvoPulseEndPointInvokeInfo: User is opted out, not sending callback report");
        // What an opted-out user's callbacks did is never reported; their tries still to come
        // stay with their numbers.
        std::lock_guard lock(mutex_);
        removeAttemptsIf([](const Attempt& a) { return a->step == AttemptInfo::kEnded; });
        writeArchive();
        recount();
        return;
    }
    ReduvoUtil::guarded([&] {
        ReduvoUtil::log(2, "ReduvoPulseEndPointInvokeInfo: Sending callback reports to server");
        auto uploader = ReduvoPulseCBReportSender::instance();
        reconcileWithUploader();
        std::vector<std::string> reports;
        std::vector<std::vector<std::string>> carried;
        std::vector<std::string> keys;
        {
            std::lock_guard lock(mutex_);
            for (const auto& t : triggers_) {
                auto block = t->data();
                if (!block)
                    continue;
                std::vector<std::string> written;
                for (const auto& r : t->callbacks())
                    for (const auto& a : r->attempts())
                        if (a && a->logSendState == AttemptInfo::kWritten)
                            written.push_back(a->key());
                reports.push_back(std::move(*block));
                keys.insert(keys.end(), written.begin(), written.end());
                carried.push_back(std::move(written));
            }
        }
        if (reports.empty())
            return;
        // Only the attempts the uploader took are handed over: one whose report it could not
        // store stays to go in a later report.
        const auto taken = uploader->sendPulseReportsData(reports, carried);
        ReduvoUtil::log(2, "ReduvoPulseEndPointInvokeInfo: Scheduled send %lu reports(s).",
                        static_cast<unsigned long>(reports.size()));
        if (taken.size() < keys.size())
            ReduvoUtil::log(
                1,
                "ReduvoPulseCallbackReportManager: %zu callback attempt(s) could not be stored for "
                "their report; they stay for a later one",
                keys.size() - taken.size());
        std::lock_guard lock(mutex_);
        const std::set<std::string> handed(taken.begin(), taken.end());
        forEachAttempt([&](const Trigger&, ReduvoPulseCallbackReportInfo&, const Attempt& a) {
            if (handed.count(a->key()))
                a->logSendState = AttemptInfo::kHandedOver;
        });
        writeArchive();
        recount();
    });
}

void ReduvoPulseCallbackReportManager::attemptsAcknowledged() {
    stepTaken("acknowledged", {});
    if (auto manager = existingInstance())
        manager->queue_->async(
            [m = manager.get()] { ReduvoUtil::guarded([&] { m->reconcileWithUploader(); }); });
}

std::optional<std::string>
ReduvoPulseCallbackReportManager::dataForSending(const std::vector<std::string>& reports) {
    if (reports.empty() || reports.size() > 0xFFFF) {
        ReduvoUtil::log(2, "%s: Unable to create reports data from reports array", "dataForSending");
        return std::nullopt;
    }
    auto store = ReduvoGlobalVariableStorage::sharedInstance();
    const std::string vendor = ReduvoiOSUtil::getIdentifierForVendor().value_or("");
    std::string out;
    ReduvoProtocolData::appendUshort(1, out);
    ReduvoProtocolData::appendUshort(1, out);
    ReduvoProtocolData::appendTimestamp(plat::Clock::wallTime(), out);
    ReduvoProtocolData::appendString(store->apiKey().value_or(""), out);
    ReduvoProtocolData::appendString(store->appVersion().value_or(""), out);
    ReduvoProtocolData::appendUshort(kAgentVersion, out);
    ReduvoProtocolData::appendUshort(static_cast<uint16_t>(ReduvoiOSUtil::agentPlatform()), out);
    ReduvoProtocolData::appendString(plat::Device::systemVersion(), out);
    ReduvoProtocolData::appendBoolean(!ReduvoUtil::isAdTrackingEnabled(), out);
    ReduvoProtocolData::appendUshort(1, out);
    ReduvoProtocolData::appendUshort(6, out);
    ReduvoProtocolData::appendShortData(vendor, out);
    ReduvoProtocolData::appendUshort(1, out);
    ReduvoProtocolData::appendUshort(0, out);
    ReduvoProtocolData::appendString(vendor, out);
    ReduvoProtocolData::appendUshort(static_cast<uint16_t>(reports.size()), out);
    for (const auto& r : reports)
        out += r;
    ReduvoProtocolData::appendInt(ReduvoUtil::dataChecksum(out), out);
    return out;
}

} // namespace analytics
