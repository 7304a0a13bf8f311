#pragma once
// The two queues that decide when ad network transfers start: one for API and plain requests
// (at most four operations at a time) and one for downloads (one at a time). An operation only
// starts its transfer, so the limits bound starts, not transfers in flight. Higher priority
// starts first among waiting operations, equal priorities in the order added. Both queues are
// suspended together while the network is away. Any thread; one lock orders additions against
// suspension and resumption.
#include <functional>
#include <memory>
#include <mutex>

namespace plat {
class OperationQueue;
}

namespace ads {

class RZRequestQueueManager {
public:
    static constexpr int kPriorityNormal = 0;
    static constexpr int kPriorityHigh = 4;
    static constexpr int kMainQueueLimit = 4;
    static constexpr int kDownloadQueueLimit = 1;

    static RZRequestQueueManager& shared();
    RZRequestQueueManager();
    ~RZRequestQueueManager();
    RZRequestQueueManager(const RZRequestQueueManager&) = delete;
    RZRequestQueueManager& operator=(const RZRequestQueueManager&) = delete;

    const std::shared_ptr<plat::OperationQueue>& mainQueue() const { return mainQueue_; }
    const std::shared_ptr<plat::OperationQueue>& downloadQueue() const { return downloadQueue_; }

    void addBlock(std::function<void()> block, int priority = kPriorityNormal);
    void addDownloadBlock(std::function<void()> block, int priority = kPriorityNormal);
    void addBlock(std::function<void()> block, plat::OperationQueue& queue, int priority);
    void internetUnavailable(); // suspends both
    void internetAvailable();   // resumes both
    // Tests: drops every operation not yet started, waits for those running to end and
    // resumes both queues.
    void resetForTesting();

private:
    std::mutex lock_;
    std::shared_ptr<plat::OperationQueue> mainQueue_;
    std::shared_ptr<plat::OperationQueue> downloadQueue_;
};

} // namespace ads
