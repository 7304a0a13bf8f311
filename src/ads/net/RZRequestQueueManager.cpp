/*
 * Holds blocks in two platform queues, each with its own concurrency limit. The two short add
 * calls pick a queue and meet in one function that wraps the block as an operation. Suspending and
 * resuming change both queues under the lock that additions also take, so no addition falls
 * between the two changes.
 */
#include "ads/net/RZRequestQueueManager.h"

#include <algorithm>

#include "platform/OperationQueue.h"

namespace ads {

RZRequestQueueManager& RZRequestQueueManager::shared() {
    static RZRequestQueueManager* instance = new RZRequestQueueManager(); // lives as long as the process
    return *instance;
}

RZRequestQueueManager::RZRequestQueueManager()
    : mainQueue_(std::make_shared<plat::OperationQueue>()),
      downloadQueue_(std::make_shared<plat::OperationQueue>()) {
    mainQueue_->setName("RZRequestQueueManager.mainQueue");
    mainQueue_->setMaxConcurrentOperationCount(kMainQueueLimit);
    downloadQueue_->setName("RZRequestQueueManager.downloadQueue");
    downloadQueue_->setMaxConcurrentOperationCount(kDownloadQueueLimit);
}

RZRequestQueueManager::~RZRequestQueueManager() = default;

void RZRequestQueueManager::addBlock(std::function<void()> block, int priority) {
    addBlock(std::move(block), *mainQueue_, priority);
}

void RZRequestQueueManager::addDownloadBlock(std::function<void()> block, int priority) {
    addBlock(std::move(block), *downloadQueue_, priority);
}

// Ignores an empty block and limits the priority to the range -8 to 8, so 20 becomes 8. The
// operation is built before the lock is taken, which keeps the locked part short.
void RZRequestQueueManager::addBlock(std::function<void()> block, plat::OperationQueue& queue, int priority) {
    if (!block)
        return;
    auto operation = plat::BlockOperation::create(std::move(block));
    operation->setQueuePriority(static_cast<plat::Operation::QueuePriority>(std::clamp(priority, -8, 8)));
    std::lock_guard guard(lock_);
    queue.addOperation(operation);
}

void RZRequestQueueManager::internetUnavailable() {
    std::lock_guard guard(lock_);
    mainQueue_->setSuspended(true);
    downloadQueue_->setSuspended(true);
}

void RZRequestQueueManager::internetAvailable() {
    std::lock_guard guard(lock_);
    mainQueue_->setSuspended(false);
    downloadQueue_->setSuspended(false);
}

// The lock is held until both queues are drained, so additions from other threads wait for the
// reset to finish.
void RZRequestQueueManager::resetForTesting() {
    std::lock_guard guard(lock_);
    for (const auto& queue : {mainQueue_, downloadQueue_}) {
        queue->cancelAllOperations();
        // Cancelled operations still pass through a suspended queue to finish.
        queue->setSuspended(false);
        queue->waitUntilAllOperationsAreFinished();
    }
}

} // namespace ads
