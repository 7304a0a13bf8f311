/*
 * Files the reports of the callback monitoring as blocks of an index and posts them to the server,
 * through one sender shared by the process. New reports are listed, written to their files and
 * then posted together under one group identifier, which travels as the tag of the request. When
 * the request succeeds, that tag removes the blocks of the group; after a failure they stay listed
 * and a later retransmission takes them up. A sender made without an index posts reports without
 * storing them. Outcomes arrive on the thread of the request and are passed to the sender's queue
 * to unregister the task.
 */
#include "analytics/ReduvoPulseCBReportSender.h"

#include <mutex>

#include "analytics/ReduvoGlobalVariableStorage.h"
#include "analytics/ReduvoPulseCallbackReportManager.h"
#include "analytics/ReduvoPulseSettings.h"
#include "analytics/ReduvoUtil.h"
#include "analytics/upload/ReduvoDataSenderIndex.h"
#include "analytics/upload/ReduvoNetworkUtil.h"
#include "platform/Clock.h"
#include "platform/DispatchQueue.h"

namespace analytics {

namespace {
// Guards the shared pointer only; the sender's own work is ordered by its queue.
std::mutex gCBSenderMutex;
std::shared_ptr<ReduvoPulseCBReportSender> gCBSender;
} // namespace

void ReduvoPulseCBReportSender::setupInstanceWithQueue(std::shared_ptr<plat::DispatchQueue> queue) {
    std::shared_ptr<ReduvoPulseCBReportSender> sender;
    {
        std::lock_guard lock(gCBSenderMutex);
        // The first sender stays: a later call has no effect and its queue is not used.
        if (gCBSender)
            return;
        // The monitoring flag is read once, here, and decides for the whole life of this sender
        // whether it has an index.
        gCBSender = sender = std::make_shared<ReduvoPulseCBReportSender>(
            std::move(queue), ReduvoGlobalVariableStorage::sharedInstance()->pulseMonitoringEnabled.load());
    }
    // Called after the mutex is released, so that nothing it sets off can block on the mutex.
    sender->observeNetwork();
}

std::shared_ptr<ReduvoPulseCBReportSender> ReduvoPulseCBReportSender::instance() {
    {
        std::lock_guard lock(gCBSenderMutex);
        if (gCBSender)
            return gCBSender;
    }
    // The mutex must be free here, as the call takes it again and it is not recursive. Two threads
    // may both get this far; the second finds a sender in place, and both return the same one.
    setupInstanceWithQueue(std::make_shared<plat::DispatchQueue>("net.reduvo.agent.PulseCBReportSender"));
    std::lock_guard lock(gCBSenderMutex);
    return gCBSender;
}

std::shared_ptr<ReduvoPulseCBReportSender> ReduvoPulseCBReportSender::existingInstance() {
    std::lock_guard lock(gCBSenderMutex);
    return gCBSender;
}

// Takes the sender out of the shared pointer first, so a later instance() makes a new one, and
// does the rest without the mutex. The index is flushed last, to include what the steps before it
// changed.
void ReduvoPulseCBReportSender::cleanup(bool cancel) {
    std::shared_ptr<ReduvoPulseCBReportSender> dropped;
    {
        std::lock_guard lock(gCBSenderMutex);
        dropped = std::move(gCBSender);
    }
    if (!dropped)
        return;
    dropped->retire();
    if (cancel)
        dropped->onQueue([&] { dropped->cancelTasks(); });
    dropped->flushIndex();
}

std::string ReduvoPulseCBReportSender::dataKey() {
    // The report uploader's key is "Data_<hash>_194": the same hash and version serve here.
    return "PulseCBReportDataData_" + ReduvoDataSender::dataKey().substr(std::string("Data_").size());
}

std::string ReduvoPulseCBReportSender::reportUrl() {
    // Looked up for every request, so a changed address in the stored settings applies from the
    // next one on.
    const auto settings = ReduvoPulseSettings::stored();
    if (settings && settings->agentReportUrl)
        return *settings->agentReportUrl;
    return ReduvoNetworkUtil::pulseCBServerUrl();
}

ReduvoPulseCBReportSender::ReduvoPulseCBReportSender(std::shared_ptr<plat::DispatchQueue> queue,
                                                     bool withIndex)
    : ReduvoDataSenderBase(std::move(queue), nullptr), dataKey_(dataKey()) {
    if (withIndex) {
        index_ = ReduvoDataSenderIndex::instantiatedIndexWithIndexFile(kIndexFileName, true);
        index_->setupForCurrentDataKey(dataKey_);
    }
}

ReduvoPulseCBReportSender::~ReduvoPulseCBReportSender() = default;

// Returns the attempts this sender has taken charge of; those left out stay with the manager. With
// an index, take three reports: the first too large, the second equal to a listed block, the third
// new. The attempts of the second and third are returned once the third is on file, and only the
// third is posted.
std::vector<std::string>
ReduvoPulseCBReportSender::sendPulseReportsData(const std::vector<std::string>& reports,
                                                const std::vector<std::vector<std::string>>& attempts) {
    std::vector<std::string> taken;
    onQueue([&] {
        ReduvoUtil::guarded([&] {
            // One identifier for all reports of this call, since they go out in one request and
            // are acknowledged together.
            const std::string group = ReduvoUtil::generateCFUUID();
            std::vector<std::string> keys;
            for (const auto& carried : attempts)
                keys.insert(keys.end(), carried.begin(), carried.end());
            // The two lists are matched by position. Attempts may be the shorter one: with three
            // reports and two lists, the third report carries none.
            const auto carriedBy = [&](size_t i) {
                return i < attempts.size() ? attempts[i] : std::vector<std::string>{};
            };
            if (!index_) {
                // No index (callbacks were off when the uploader was made): posted once, never
                // stored, and taken so.
                taken = keys;
                if (hasOngoingTasksWindow())
                    sendData(ReduvoPulseCallbackReportManager::dataForSending(reports), group);
                return;
            }
            // Each block is listed with the attempts it carries before its file is written: a
            // stop in between leaves an entry without a file, which the next start drops so its
            // attempts are reported again, never a file whose attempts no one knows it carries.
            // A report whose bytes are those of a block listed or acknowledged before adds its
            // attempts to that block and needs no upload of its own. Only what is stored goes:
            // a report that cannot be stored keeps its attempts with the manager.
            std::vector<std::pair<std::shared_ptr<ReduvoDataSenderBlockInfo>, size_t>> listed;
            for (size_t i = 0; i < reports.size(); ++i) {
                // A report above the limit is neither listed nor taken, so its attempts are not
                // lost with it.
                if (reports[i].size() > ReduvoDataSenderBlockInfo::kMaxDataBytes)
                    continue;
                auto block = std::make_shared<ReduvoDataSenderBlockInfo>(
                    ReduvoDataSenderBlockInfo::identifierForData(reports[i], kIndexFileName),
                    reports[i].size(), plat::Clock::wallTime());
                block->setGroupIdentifier(group);
                // The contents must be set before the block is added, so that the entry names its
                // attempts from the start.
                block->setContents(carriedBy(i));
                switch (index_->addBlockInfo(block, dataKey_)) {
                case ReduvoDataSenderIndex::Added::Listed:
                    // The position goes along with the block, because the second loop needs the
                    // report's bytes and its attempts again.
                    listed.emplace_back(std::move(block), i);
                    break;
                case ReduvoDataSenderIndex::Added::AlreadyListed:
                case ReduvoDataSenderIndex::Added::AlreadyAcknowledged:
                    for (const auto& key : carriedBy(i))
                        taken.push_back(key);
                    break;
                case ReduvoDataSenderIndex::Added::NotStored:
                    break;
                }
            }
            ReduvoPulseCallbackReportManager::stepTaken("filing", keys);
            std::vector<std::string> stored;
            for (const auto& [block, i] : listed) {
                // When the file cannot be written, the entry just listed is taken back and its
                // attempts are not reported as taken.
                if (!block->setData(reports[i])) {
                    index_->removeBlockInfoWithIdentifier(block->identifier(), dataKey_);
                    continue;
                }
                stored.push_back(reports[i]);
                // Only now, with both entry and file in place, do the attempts count as taken.
                for (const auto& key : carriedBy(i))
                    taken.push_back(key);
            }
            ReduvoPulseCallbackReportManager::stepTaken("filed", keys);
            // If no request may start at present, the stored reports wait in the index for
            // retransmitNotSentBlocks.
            if (!stored.empty() && hasOngoingTasksWindow())
                sendData(ReduvoPulseCallbackReportManager::dataForSending(stored), group);
        });
    });
    return taken;
}

std::map<std::string, ReduvoPulseCBReportSender::Held>
ReduvoPulseCBReportSender::heldAttempts(const std::vector<std::string>& keys) {
    std::map<std::string, Held> out;
    // Every key asked for gets an answer, so the caller finds none missing. Without an index all
    // of them stay No.
    for (const auto& key : keys)
        out[key] = Held::No;
    if (index_)
        for (const auto& [key, held] : index_->heldContents(keys, dataKey_))
            out[key] = held == ReduvoDataSenderIndex::Held::Stored ? Held::Stored : Held::Acknowledged;
    return out;
}

void ReduvoPulseCBReportSender::forgetAcknowledgedAttempts(const std::vector<std::string>& kept) {
    if (index_)
        index_->forgetAcknowledgedContents(kept);
}

bool ReduvoPulseCBReportSender::flushIndex() {
    // Without an index there is nothing to write, which counts as success.
    return !index_ || index_->flush();
}

size_t ReduvoPulseCBReportSender::storedReportCount() {
    size_t count = 0;
    // Counted on the queue, so that it does not fall between the listing and the filing of a
    // group.
    onQueue([&] { count = index_ ? index_->notSentBlocksForDataKey(dataKey_).size() : 0; });
    return count;
}

void ReduvoPulseCBReportSender::sendData(const std::optional<std::string>& body, const std::string& tag) {
    if (!body)
        return;
    // Holding back is possible only with an index, where the report is already on file. Without
    // one this is its only chance to go out, so it is posted even during a shutdown.
    if ((isShuttingDown() || retired()) && index_) {
        ReduvoUtil::log(2,
                        "ReduvoPulseReportSender: shutting down, the stored report goes at the next start");
        return;
    }
    auto task = ReduvoHttpAsyncTask::taskClass()->sendMethod("POST", reportUrl(), *body,
                                                             {{"content-type", "application/octet-stream"}},
                                                             shared_from_this(), false);
    // The blocks stay listed when no request could be made, and a later retransmission tries them
    // again.
    if (!task) {
        ReduvoUtil::log(2, "ReduvoPulseReportSender: no request for %s", reportUrl().c_str());
        return;
    }
    // Tag and registration must precede the start: an outcome may come at once, and it needs the
    // tag to find the blocks and the registration to find the task.
    task->setTag(tag);
    registerNewTask(task);
    task->startInRunLoop();
}

void ReduvoPulseCBReportSender::retransmitNotSentBlocks() {
    onQueue([&] {
        if (!index_ || !hasOngoingTasksWindow())
            return;
        // The level is tested first because counting the blocks is work done for this message
        // alone.
        if (ReduvoUtil::logLevel() >= 2)
            ReduvoUtil::log(2, "ReduvoPulseReportSender: %s, Not sent blocks count [%lu]",
                            "retransmitNotSentBlocks",
                            static_cast<unsigned long>(index_->notSentBlocksForDataKey(dataKey_).size()));
        // Each batch goes out under its own group as the tag, so its success removes just the
        // blocks of that batch.
        walkNotSentBlocks(*index_, dataKey_, Order::InFlightBeforeMissing, [&](const Batch& batch) {
            ReduvoUtil::log(2, "ReduvoPulseReportSender: %s, Payload size %lu, reports added %d",
                            "retransmitNotSentBlocks", static_cast<unsigned long>(batch.bytes),
                            int(batch.payloads.size()));
            sendData(ReduvoPulseCallbackReportManager::dataForSending(batch.payloads), batch.group);
        });
    });
}

void ReduvoPulseCBReportSender::didCompleteAllTasks() {
    if (index_)
        index_->discardOutdatedBlocksForDataKey(dataKey_);
}

// Outcomes are moved to the queue, where the window still holds the task unless a shutdown
// cancelled it meanwhile; the task is looked up by address, never touched once it left.
void ReduvoPulseCBReportSender::requestDidFail(IReduvoHttpAsyncTask& task,
                                               const ReduvoHTTPResponse& response) {
    // The queued block holds the sender, which may be dropped by cleanup before the block runs.
    auto self = std::static_pointer_cast<ReduvoPulseCBReportSender>(shared_from_this());
    // The reason is copied into the block as text, since the response is only lent for this call.
    queue().async(
        [self, key = &task,
         why = response.error() ? response.error()->localizedDescription() : response.description()] {
            ReduvoUtil::log(2, "ReduvoPulseReportSender: %s Could not connect to server: %s",
                            "requestDidFail", why.c_str());
            // A task already gone gives null and nothing is left to do. The index is not touched,
            // so the reports remain there to be sent again.
            if (auto task = self->runningTask(key))
                self->unregisterTask(*task, false);
        });
}

// Ends as a failure does: the task leaves the window and its blocks stay listed.
void ReduvoPulseCBReportSender::requestDidCancel(IReduvoHttpAsyncTask& task, const ReduvoHTTPResponse&) {
    auto self = std::static_pointer_cast<ReduvoPulseCBReportSender>(shared_from_this());
    queue().async([self, key = &task] {
        if (auto task = self->runningTask(key))
            self->unregisterTask(*task, false);
    });
}

void ReduvoPulseCBReportSender::requestSuccessful(IReduvoHttpAsyncTask& task,
                                                  const ReduvoHTTPResponse& response) {
    // Kept on the thread that heard it: a shutdown or a kill before the queue runs must not
    // leave the reports to be sent again.
    const std::string tag = task.tag();
    if (index_) {
        index_->setSentReportSuccessfully(true);
        // The tag is the group identifier, so one call covers every report of the request: three
        // reports posted under one tag are settled together. The manager is told only afterwards,
        // when the index already shows the new state.
        index_->removeBlockInfoWithIdentifier(tag, dataKey_, true);
        ReduvoPulseCallbackReportManager::attemptsAcknowledged();
    }
    auto self = std::static_pointer_cast<ReduvoPulseCBReportSender>(shared_from_this());
    // Tag and status are copied, because the block may run after the request and its response are
    // gone.
    queue().async([self, key = &task, tag, status = response.statusCode()] {
        ReduvoUtil::log(2, "ReduvoPulseReportSender: %s async http response code: %d, id [%s]",
                        "requestSuccessful", status, tag.c_str());
        if (auto task = self->runningTask(key))
            self->unregisterTask(*task, true);
    });
}

} // namespace analytics
