/*
 * Exercises serial and concurrent queues, groups, semaphores and one-time execution on real
 * threads, with a clock moved by the test where delays matter. Blocks leave their results in
 * captured locals, so a test drains its queue or waits for the work before the final checks and
 * before those locals go away. The thread that runs the tests acts as the main queue's thread:
 * VirtualTime's run calls carry out main-queue work there, and a sync from it onto the main queue
 * is refused.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/DispatchGroup.h"
#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"
#include "platform/Semaphore.h"
#include "support/VirtualTime.h"

using plat::DispatchGroup;
using plat::DispatchQueue;

namespace {

TEST(DispatchQueueTest, SerialQueueRunsInSubmissionOrderOneAtATime) {
    DispatchQueue queue("test.serial");
    std::vector<int> order;
    std::atomic<int> inside{0};
    std::atomic<int> overlap{0};
    for (int i = 0; i < 200; ++i)
        queue.async([&, i] {
            // fetch_add() gives the count from before this block entered, so anything but 0 means
            // that another block was still running.
            if (inside.fetch_add(1) != 0)
                ++overlap;
            // A plain vector without a lock, which holds only as long as the queue runs one block
            // at a time.
            order.push_back(i);
            inside.fetch_sub(1);
        });
    // Queued behind the 200 blocks, so its return means that they have all run and order may be
    // read here.
    queue.sync([] {});
    EXPECT_EQ(overlap.load(), 0);
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(order[i], i);
}

TEST(DispatchQueueTest, BarrierExcludesReadersOnAConcurrentQueue) {
    DispatchQueue queue("test.concurrent", DispatchQueue::Kind::Concurrent);
    std::atomic<int> readers{0};
    std::atomic<int> maxReaders{0};
    std::atomic<bool> writerActive{false};
    std::atomic<int> violations{0};
    plat::Semaphore release;
    // Two readers hold the queue until the barrier has been submitted behind them.
    for (int i = 0; i < 2; ++i)
        queue.async([&] {
            const int n = ++readers;
            int m = maxReaders.load();
            // Raises the maximum to n unless it is already as high. A failed exchange reloads m,
            // so the loop ends once another reader has stored as much.
            while (n > m && !maxReaders.compare_exchange_weak(m, n)) {
            }
            release.wait();
            --readers;
        });
    queue.barrierAsync([&] {
        writerActive = true;
        // The two readers ahead must have left and the twenty behind must not have started, so the
        // count has to be 0 here.
        if (readers.load() != 0)
            ++violations;
        writerActive = false;
    });
    for (int i = 0; i < 20; ++i)
        queue.async([&] {
            if (writerActive.load())
                ++violations;
        });
    // Both readers have to be inside before either is released, or the first could finish before
    // the second began and the maximum would stay at 1.
    while (readers.load() < 2)
        std::this_thread::yield();
    release.signal();
    release.signal();
    // Waits for the twenty readers submitted before it, which makes the counters final.
    queue.barrierSync([] {});
    EXPECT_EQ(maxReaders.load(), 2) << "readers before the barrier run concurrently";
    EXPECT_EQ(violations.load(), 0);
}

TEST(DispatchQueueTest, SyncOntoTheCurrentSerialQueueIsReportedNotADeadlock) {
    DispatchQueue queue("test.reentrant");
    std::string message;
    queue.sync([&] {
        try {
            queue.sync([] {});
        } catch (const std::logic_error& e) {
            message = e.what();
        }
    });
    EXPECT_NE(message.find("test.reentrant"), std::string::npos) << message;
    // This thread is the main queue's own, so the sync would wait for itself.
    EXPECT_THROW(DispatchQueue::main().sync([] {}), std::logic_error);
}

// Every way of waiting for a queue from inside its own work is reported, never a hang: from a
// barrier, behind a waiting barrier, and back through a sync onto another queue.
TEST(DispatchQueueTest, SyncBackOntoAQueueTheCallerHoldsIsReported) {
    DispatchQueue serial("test.outer");
    DispatchQueue concurrent("test.shared", DispatchQueue::Kind::Concurrent);
    DispatchQueue inner("test.inner");
    struct Case {
        const char* name;
        std::function<void(std::string&)> run; // leaves the logic_error's text, if any
    };
    // Catches in the innermost block, where the sync is refused, so the outer syncs return
    // normally and the queues can serve the next case.
    auto catching = [](std::string& message, const std::function<void()>& f) {
        try {
            f();
        } catch (const std::logic_error& e) {
            message = e.what();
        }
    };
    const Case cases[] = {
        {"sync from a barrier onto its concurrent queue",
         [&](std::string& m) {
             concurrent.barrierSync([&] { catching(m, [&] { concurrent.sync([] {}); }); });
         }},
        {"serial, through another serial queue",
         [&](std::string& m) {
             // The current queue in the innermost block is inner, so a check of the current queue
             // alone would miss that serial is held further out.
             serial.sync([&] { inner.sync([&] { catching(m, [&] { serial.sync([] {}); }); }); });
         }},
        {"main, through a serial queue",
         [&](std::string& m) {
             inner.sync([&] { catching(m, [] { DispatchQueue::main().sync([] {}); }); });
         }},
        {"a reader, with a barrier waiting behind it",
         [&](std::string& m) {
             concurrent.sync([&] {
                 concurrent.barrierAsync([] {}); // cannot start while this reader runs
                 // A new reader would line up behind the waiting barrier, which in turn waits for
                 // this reader to end: neither could go on.
                 catching(m, [&] { concurrent.sync([] {}); });
             });
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string message;
        c.run(message);
        EXPECT_NE(message.find("would deadlock"), std::string::npos) << message;
    }
    // A reader may still wait for another reader of its own concurrent queue.
    bool ran = false;
    concurrent.sync([&] { concurrent.sync([&] { ran = true; }); });
    EXPECT_TRUE(ran);
    // The refused and nested syncs must not leave one of their queues behind as the current one.
    EXPECT_EQ(DispatchQueue::current(), &DispatchQueue::main());
}

TEST(DispatchQueueTest, SyncReturnsResultsAndRethrowsErrors) {
    DispatchQueue queue("test.sync");
    int value = 0;
    queue.sync([&] { value = 42; });
    EXPECT_EQ(value, 42);
    // The exception crosses from the block to the caller of sync().
    EXPECT_THROW(queue.sync([] { throw std::runtime_error("boom"); }), std::runtime_error);
}

TEST(DispatchQueueTest, MainQueueWorkRunsOnTheMainLoopAndAfterWaitsForVirtualTime) {
    testsupport::VirtualTime time;
    const double t0 = time.now();
    DispatchQueue worker("test.worker");
    std::vector<std::string> events;
    double delayedAt = -1;
    worker.async([&] {
        DispatchQueue::main().async(
            [&] { events.push_back(plat::RunLoop::isMainThread() ? "main" : "other"); });
    });
    worker.after(2.0, [&] {
        DispatchQueue::main().async([&] {
            delayedAt = time.now() - t0;
            events.push_back("delayed");
        });
    });
    // Runs what is due now without reaching the two-second delay, so only the first event is
    // there.
    time.runUntilIdle();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], "main");
    time.runFor(1.0);
    EXPECT_EQ(events.size(), 1u);
    // The clock is now 2.5 seconds on, past the delay. The block must still read 2.0, so the clock
    // has to stop at each due time on its way instead of jumping to the end.
    time.runFor(1.5);
    time.runUntilIdle();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_NEAR(delayedAt, 2.0, 1e-9);
}

TEST(DispatchQueueTest, OnceRunsExactlyOnceAcrossThreads) {
    DispatchQueue::OnceFlag flag; // the test's own, so that it holds when repeated
    std::atomic<int> runs{0};
    DispatchGroup group;
    for (int i = 0; i < 16; ++i)
        DispatchQueue::global().async(group, [&] { DispatchQueue::once(flag, [&] { ++runs; }); });
    group.wait(-1); // the work holds the flag: no return before it ends
    EXPECT_EQ(runs.load(), 1);
}

TEST(DispatchGroupTest, NotifiesOnceAfterEveryMemberLeaves) {
    testsupport::VirtualTime time;
    DispatchGroup group;
    int notified = 0;
    group.enter();
    group.enter();
    group.notify(DispatchQueue::main(), [&] { ++notified; });
    group.leave();
    time.runUntilIdle();
    EXPECT_EQ(notified, 0);
    group.leave();
    time.runUntilIdle();
    EXPECT_EQ(notified, 1);
    // Brings the count back to zero a second time, with the notification already delivered.
    group.enter();
    group.leave();
    time.runUntilIdle();
    EXPECT_EQ(notified, 1) << "a notification fires once";
    // A leave() without an enter() to match is an error.
    EXPECT_THROW(group.leave(), std::logic_error);
}

TEST(DispatchGroupTest, WaitTimesOutOnTheProcessClock) {
    testsupport::VirtualTime time;
    DispatchGroup group;
    group.enter();
    const double t0 = time.now();
    // The member never leaves during this call, so only the timeout can end it.
    EXPECT_FALSE(group.wait(5.0));
    EXPECT_NEAR(time.now() - t0, 5.0, 1e-9) << "on virtual time the wait moves the clock";
    std::thread leaver([&] { group.leave(); });
    // A negative timeout waits without limit. The leave() comes from another thread, as this one
    // may already be blocked.
    EXPECT_TRUE(group.wait(-1));
    leaver.join();
}

TEST(SemaphoreTest, WorkerTimedWaitFollowsVirtualTime) {
    testsupport::VirtualTime time;
    plat::Semaphore sem;
    // Stays -1 until a wait has returned, then becomes 1 for a signal or 0 for a timeout.
    std::atomic<int> result{-1};
    DispatchQueue worker("test.sem");
    std::promise<void> answered;
    worker.async([&] {
        result = sem.wait(3.0) ? 1 : 0;
        answered.set_value();
    });
    time.runFor(2.0);
    // Virtual time moved only two seconds: still waiting, however long that took in real time.
    EXPECT_EQ(result.load(), -1);
    // Four seconds in all, beyond the three the worker asked for.
    time.runFor(2.0);
    // Past its deadline the worker gives up at once. Its deadline is the time the wait began:
    // one read after the first run had moved the clock would keep it waiting, and us on it.
    if (answered.get_future().wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        ADD_FAILURE() << "the worker still waits four seconds into a three-second wait";
        // Moves the clock on after a failure so that the wait can end; otherwise the sync below
        // would hang behind it.
        time.runFor(10.0);
    }
    worker.sync([] {});
    EXPECT_EQ(result.load(), 0);

    worker.async([&] { result = sem.wait(3.0) ? 1 : 0; });
    // May come before or after the worker begins to wait: the semaphore keeps the signal, so
    // either order gives 1. The clock is not moved here, so the wait cannot time out first.
    sem.signal();
    worker.sync([] {});
    EXPECT_EQ(result.load(), 1);
}

} // namespace
