/*
 * Drives operation queues through their limit, suspension, dependencies, cancellation and
 * main-loop delivery. The usual pattern is to suspend the queue, add the work, resume, and wait
 * until it is finished; the suspension makes the starting state certain before any worker runs.
 * Blocks run on other threads, so what they share is atomic, guarded by a mutex, or touched on the
 * main thread alone. The main-queue tests pump a VirtualTime instead, because there the test's own
 * thread must do the work.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/OperationQueue.h"
#include "platform/RunLoop.h"
#include "platform/Semaphore.h"
#include "support/VirtualTime.h"

using plat::BlockOperation;
using plat::Operation;
using plat::OperationQueue;

namespace {

TEST(OperationQueueTest, NeverExceedsItsMaximumAndResumesWhenUnsuspended) {
    OperationQueue queue;
    queue.setMaxConcurrentOperationCount(3);
    // Suspended first, so that all 30 operations are queued before one can start; otherwise the
    // counts checked below would depend on timing.
    queue.setSuspended(true);
    std::atomic<int> running{0};
    std::atomic<int> peak{0};
    std::atomic<int> done{0};
    for (int i = 0; i < 30; ++i)
        queue.addOperationWithBlock([&] {
            const int n = ++running;
            int p = peak.load();
            // Raises the peak without a lock: a failed exchange reloads p with the current peak,
            // and the loop ends once n is no longer above it or has been stored.
            while (n > p && !peak.compare_exchange_weak(p, n)) {
            }
            std::this_thread::yield();
            --running;
            ++done;
        });
    EXPECT_EQ(done.load(), 0) << "a suspended queue starts nothing";
    EXPECT_EQ(queue.operationCount(), 30u);
    queue.setSuspended(false);
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(done.load(), 30);
    EXPECT_LE(peak.load(), 3);
    EXPECT_GE(peak.load(), 1);
    EXPECT_EQ(queue.operationCount(), 0u);
}

// Operations that block hold their slots: once every started one is blocked (nothing is busy on
// the process clock, so nothing else was handed to a worker), exactly the maximum are running.
TEST(OperationQueueTest, BlockedOperationsHoldExactlyTheMaximumOfSlots) {
    for (int max : {1, 3}) {
        SCOPED_TRACE(max);
        OperationQueue queue;
        queue.setMaxConcurrentOperationCount(max);
        plat::Semaphore gate;
        std::atomic<int> running{0};
        std::atomic<int> peak{0};
        constexpr int kOps = 12;
        for (int i = 0; i < kOps; ++i)
            queue.addOperationWithBlock([&] {
                const int n = ++running;
                int p = peak.load();
                while (n > p && !peak.compare_exchange_weak(p, n)) {
                }
                gate.wait();
                --running;
            });
        while (running.load() < max || plat::Clock::anyBusy())
            std::this_thread::yield();
        // Read before the gate opens, while the started operations are still held; with a maximum
        // of 3, three are running and nine still wait, yet all 12 count as operations of the
        // queue.
        EXPECT_EQ(running.load(), max);
        EXPECT_EQ(queue.operationCount(), static_cast<size_t>(kOps));
        // One signal for each operation, since each waits once; with fewer, the wait below would
        // never return.
        for (int i = 0; i < kOps; ++i)
            gate.signal();
        queue.waitUntilAllOperationsAreFinished();
        EXPECT_EQ(peak.load(), max);
        EXPECT_EQ(queue.operationCount(), 0u);
    }
}

TEST(OperationQueueTest, DependenciesAndPrioritiesOrderTheWork) {
    OperationQueue queue;
    queue.setMaxConcurrentOperationCount(1);
    // Priorities can only be compared among operations already queued, so nothing may start before
    // all three are in.
    queue.setSuspended(true);
    std::mutex m;
    std::vector<std::string> order;
    auto make = [&](const std::string& name) {
        return BlockOperation::create([&, name] {
            std::lock_guard<std::mutex> lock(m);
            order.push_back(name);
        });
    };
    auto low = make("low");
    auto high = make("high");
    auto after = make("after-low");
    high->setQueuePriority(Operation::QueuePriority::High);
    after->addDependency(low);
    after->setQueuePriority(Operation::QueuePriority::VeryHigh); // still waits for `low`
    queue.addOperation(low);
    queue.addOperation(after);
    queue.addOperation(high);
    queue.setSuspended(false);
    queue.waitUntilAllOperationsAreFinished();
    // With one slot, "high" overtakes "low" although it was added last. "after-low" has the
    // highest priority but is not ready until "low" has finished, so it comes last.
    EXPECT_EQ(order, (std::vector<std::string>{"high", "low", "after-low"}));
}

TEST(OperationQueueTest, CancelledOperationsFinishWithoutRunning) {
    OperationQueue queue;
    queue.setSuspended(true);
    std::atomic<int> ran{0};
    std::atomic<int> completions{0};
    auto a = queue.addOperationWithBlock([&] { ++ran; });
    auto b = queue.addOperationWithBlock([&] { ++ran; });
    b->setCompletionBlock([&] { ++completions; });
    // Cancelled while still queued: its block never runs, so only a counts in ran, yet b still
    // finishes and calls its completion block. Without that, waiting on the queue could not end.
    b->cancel();
    queue.setSuspended(false);
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(ran.load(), 1);
    EXPECT_TRUE(b->isCancelled());
    EXPECT_TRUE(b->isFinished());
    EXPECT_EQ(completions.load(), 1);
    EXPECT_FALSE(a->isCancelled());
}

TEST(OperationQueueTest, DependencyOnAnotherQueueReleasesTheDependent) {
    OperationQueue first;
    OperationQueue second;
    first.setSuspended(true);
    std::atomic<int> step{0};
    auto producer = BlockOperation::create([&] { step = 1; });
    // Stores -1 if it runs before the producer, so a wrong order shows in the final value.
    auto consumer = BlockOperation::create([&] { step = step.load() == 1 ? 2 : -1; });
    consumer->addDependency(producer);
    // The consumer goes in first, on a queue that is not suspended, so only the dependency holds
    // it back while the producer's queue is stopped.
    second.addOperation(consumer);
    first.addOperation(producer);
    EXPECT_EQ(step.load(), 0);
    first.setSuspended(false);
    second.waitUntilAllOperationsAreFinished();
    EXPECT_EQ(step.load(), 2);
}

// An operation that stays executing after start() returns, until the test calls complete().
class AsyncOperation : public Operation {
public:
    plat::Semaphore started;
    void complete() { finish(); }

protected:
    bool isAsynchronous() const override { return true; }
    void start() override {
        // The base start comes before the signal, so the operation is already executing when the
        // waiting test wakes.
        Operation::start();
        started.signal();
    }
};

TEST(OperationQueueTest, AsynchronousOperationHoldsItsSlotUntilItFinishes) {
    OperationQueue queue;
    queue.setMaxConcurrentOperationCount(1);
    auto op = std::make_shared<AsyncOperation>();
    std::atomic<bool> nextRan{false};
    queue.addOperation(op);
    queue.addOperationWithBlock([&] { nextRan = true; });
    ASSERT_TRUE(op->started.wait(10));
    EXPECT_TRUE(op->isExecuting());
    // The only slot is still taken, although start() may have returned long ago.
    EXPECT_FALSE(nextRan.load());
    op->complete();
    queue.waitUntilAllOperationsAreFinished();
    EXPECT_TRUE(nextRan.load());
}

TEST(OperationQueueTest, MainQueueRunsOnTheMainLoop) {
    testsupport::VirtualTime time;
    bool onMain = false;
    OperationQueue::mainQueue().addOperationWithBlock([&] { onMain = plat::RunLoop::isMainThread(); });
    time.runUntilIdle();
    EXPECT_TRUE(onMain);
}

TEST(OperationQueueTest, WaitingOnTheMainQueueFromTheMainThreadIsReportedNotAHang) {
    testsupport::VirtualTime time;
    OperationQueue::mainQueue().waitUntilAllOperationsAreFinished(); // nothing pending: returns
    bool ran = false;
    OperationQueue::mainQueue().addOperationWithBlock([&] { ran = true; });
    // The main thread would wait for work that only it can run, so the call throws; the operation
    // stays queued and runs at the next pump.
    EXPECT_THROW(OperationQueue::mainQueue().waitUntilAllOperationsAreFinished(), std::logic_error);
    time.runUntilIdle();
    EXPECT_TRUE(ran);
    // From another thread the wait is fine: the main loop runs the work meanwhile.
    bool ranLater = false;
    OperationQueue::mainQueue().addOperationWithBlock([&] { ranLater = true; });
    std::thread waiter([] { OperationQueue::mainQueue().waitUntilAllOperationsAreFinished(); });
    // The flag is set inside the block, before the operation has left the queue, so the count is
    // checked as well. Both blocks and this loop run on the main thread, which is why a plain bool
    // will do.
    while (!ranLater || OperationQueue::mainQueue().operationCount() > 0)
        time.runUntilIdle();
    waiter.join();
}

} // namespace
