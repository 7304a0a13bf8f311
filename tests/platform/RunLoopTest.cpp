#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/Clock.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "support/VirtualTime.h"

using plat::RunLoop;
using plat::Timer;

namespace {

TEST(RunLoopTest, DelayedCallsAndTimersFireInDueOrderOnVirtualTime) {
    testsupport::VirtualTime time;
    const double t0 = time.now();
    std::vector<std::pair<std::string, double>> fired;
    auto note = [&](const std::string& what) { fired.emplace_back(what, time.now() - t0); };

    RunLoop::main().performAfter(0.3, [&] { note("c"); });
    RunLoop::main().performAfter(0.1, [&] { note("a"); });
    RunLoop::main().performAfter(0.1, [&] { note("b"); }); // same time: order of scheduling
    auto timer = Timer::scheduled(
        0.25, false, [&](Timer&) { note("t"); }, &RunLoop::main());
    time.runFor(1.0);

    ASSERT_EQ(fired.size(), 4u);
    const std::vector<std::string> order{"a", "b", "t", "c"};
    const std::vector<double> at{0.1, 0.1, 0.25, 0.3};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(fired[i].first, order[i]);
        EXPECT_NEAR(fired[i].second, at[i], 1e-9);
    }
    EXPECT_FALSE(timer->isValid());
    EXPECT_NEAR(time.now() - t0, 1.0, 1e-9);
}

TEST(RunLoopTest, TenMinutesOfFrameTimerRunWithoutWaitingOnVirtualTime) {
    testsupport::VirtualTime time;
    int ticks = 0;
    auto timer = Timer::scheduled(
        1.0 / 60.0, true, [&](Timer&) { ++ticks; }, &RunLoop::main());
    time.runFor(600.0);
    timer->invalidate();
    // Accumulated fire dates may land the last tick a hair past the end.
    EXPECT_NEAR(ticks, 36000, 1);
}

TEST(RunLoopTest, LateRepeatingTimerFiresOnceAndKeepsItsPhase) {
    testsupport::VirtualTime time;
    const double t0 = time.now();
    std::vector<double> at;
    auto timer = Timer::scheduled(
        1.0, true, [&](Timer&) { at.push_back(time.now() - t0); }, &RunLoop::main());
    // The loop does not run for 3.5 intervals (a stall), then runs again.
    plat::Clock::advanceBy(3.5);
    time.runFor(1.0); // until t0 + 4.5
    timer->invalidate();
    ASSERT_EQ(at.size(), 2u) << "missed intervals must not burst";
    EXPECT_NEAR(at[0], 3.5, 1e-9);
    EXPECT_NEAR(at[1], 4.0, 1e-9); // back on the original phase
}

// Far from the clock's origin a sixtieth of a second is no exact sum of the clock's steps: fire
// dates that added up each interval's rounding ran ahead of the timer's phase by a millisecond a
// minute there.
TEST(RunLoopTest, ARepeatingTimerKeepsItsPhaseFarFromTheClocksOrigin) {
    testsupport::VirtualTime time;
    const double t0 = plat::Clock::alignVirtual();
    int ticks = 0;
    double last = 0;
    auto timer = Timer::scheduled(
        1.0 / 60.0, true,
        [&](Timer&) {
            ++ticks;
            last = time.now() - t0;
        },
        &RunLoop::main());
    time.runFor(60.5 + 1.0 / 120);
    timer->invalidate();
    ASSERT_EQ(ticks, 3630);
    EXPECT_NEAR(last, 3630 / 60.0, 2e-6); // two steps of the clock there
}

// A replay on virtual time is the same whatever real time the clock started from: aligned, the
// same offsets give the same doubles, so calls due at the instant of a frame run in the same order
// and every stamp taken from the clock is the same.
TEST(RunLoopTest, AnAlignedVirtualClockRunsTheSameWhateverItStartedFrom) {
    const double real = plat::Clock::now();
    std::vector<std::string> first;
    for (const double start : {real, 2.3 * real + 1000.3, 5.7 * real + 5000.0, 13.1 * real + 12345.6789,
                               17.3 * real + 1e6 + 0.1}) {
        testsupport::VirtualTime time;
        plat::Clock::advanceTo(start);
        const double t0 = plat::Clock::alignVirtual();
        std::vector<std::string> log;
        auto note = [&](const std::string& what) {
            char line[96];
            std::snprintf(line, sizeof line, "%s at %a", what.c_str(), time.now() - t0);
            log.push_back(line);
        };
        int frame = 0;
        auto timer = Timer::scheduled(
            1.0 / 60.0, true, [&](Timer&) { note("frame " + std::to_string(++frame)); }, &RunLoop::main());
        // Each due exactly at a frame's instant.
        for (const double at : {0.5, 2.0, 7.25, 10.0})
            RunLoop::main().performAfter(at, [&, at] { note("call " + std::to_string(at)); });
        time.runFor(10.5);
        timer->invalidate();
        if (first.empty()) {
            first = log;
            continue;
        }
        const auto differ = std::mismatch(log.begin(), log.end(), first.begin(), first.end());
        EXPECT_TRUE(differ.first == log.end() && differ.second == first.end())
            << "started at " << std::to_string(start) << ": '"
            << (differ.first == log.end() ? "(end)" : *differ.first) << "' where the first run had '"
            << (differ.second == first.end() ? "(end)" : *differ.second) << "'";
    }
    EXPECT_EQ(first.size(), 630u + 4u);
}

TEST(RunLoopTest, InvalidatedTimerAndCancelledCallNeverFire) {
    testsupport::VirtualTime time;
    int fired = 0;
    auto timer = Timer::scheduled(
        0.5, true, [&](Timer&) { ++fired; }, &RunLoop::main());
    const RunLoop::Id call = RunLoop::main().performAfter(0.2, [&] { fired += 100; });
    EXPECT_TRUE(RunLoop::main().cancel(call));
    EXPECT_FALSE(RunLoop::main().cancel(call));
    time.runFor(1.2);
    EXPECT_EQ(fired, 2);
    timer->invalidate();
    time.runFor(5.0);
    EXPECT_EQ(fired, 2);
}

TEST(RunLoopTest, NotANumberDelayRunsAtOnceAndLeavesTheOtherTimersInOrder) {
    testsupport::VirtualTime time;
    std::vector<std::string> fired;
    RunLoop::main().performAfter(0.2, [&] { fired.push_back("b"); });
    RunLoop::main().performAfter(0.1, [&] { fired.push_back("a"); });
    RunLoop::main().performAfter(std::nan(""), [&] { fired.push_back("nan"); });
    auto timer = Timer::scheduled(
        std::nan(""), false, [&](Timer&) { fired.push_back("nan timer"); }, &RunLoop::main());
    RunLoop::main().performAfter(0.15, [&] { fired.push_back("between"); });
    time.runUntilIdle();
    EXPECT_EQ(fired, (std::vector<std::string>{"nan", "nan timer"}));
    time.runFor(1.0);
    EXPECT_EQ(fired, (std::vector<std::string>{"nan", "nan timer", "a", "between", "b"}));
}

TEST(RunLoopTest, TimerMayInvalidateItselfFromItsCallback) {
    testsupport::VirtualTime time;
    int fired = 0;
    auto owner = std::make_shared<int>(7);
    std::weak_ptr<int> watch = owner;
    Timer::scheduled(
        0.1, true,
        [&fired, owner](Timer& t) {
            if (++fired == 3)
                t.invalidate();
        },
        &RunLoop::main());
    owner.reset();
    time.runFor(2.0);
    EXPECT_EQ(fired, 3);
    EXPECT_TRUE(watch.expired()) << "an invalidated timer releases what its callback captured";
}

TEST(RunLoopTest, BlocksPostedFromOtherThreadsRunOnTheLoopInOrder) {
    std::vector<int> seen;
    std::thread poster([&] {
        for (int i = 0; i < 100; ++i)
            RunLoop::main().perform([&seen, i] { seen.push_back(i); });
        RunLoop::main().perform([] { RunLoop::main().stop(); });
    });
    RunLoop::main().run();
    poster.join();
    ASSERT_EQ(seen.size(), 100u);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(seen[i], i);
}

TEST(RunLoopTest, RealClockRunUntilWaitsForTheDeadline) {
    const double start = plat::Clock::now();
    bool fired = false;
    RunLoop::main().performAfter(0.02, [&] { fired = true; });
    RunLoop::main().runUntil(start + 0.03);
    EXPECT_TRUE(fired);
    EXPECT_GE(plat::Clock::now() - start, 0.03);
}

TEST(RunLoopTest, EachThreadHasItsOwnLoop) {
    RunLoop* other = nullptr;
    int ran = 0;
    std::thread t([&] {
        other = &RunLoop::current();
        RunLoop::current().performAfter(0.001, [&] { ++ran; });
        RunLoop::current().runFor(0.01);
    });
    t.join();
    EXPECT_NE(other, &RunLoop::main());
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(&RunLoop::current(), &RunLoop::main());
}

// A timer's tolerance lets an idle loop on the real clock wake once for it and a later call:
// the timer waits for the call, while without tolerance it fires on time. The virtual clock
// fires it on time either way. Each case runs on a loop of its own thread, where nothing else
// wakes it; a loop with a descriptor source sleeps in poll(), which must wait as long.
TEST(RunLoopTest, ATimersToleranceLetsItWaitForALaterCallOnTheRealClockOnly) {
    struct Case {
        bool virtualClock;
        bool descriptor;
        double tolerance;
        bool waits;
    };
    constexpr double kTimerDue = 0.1, kCallDue = 0.6;
    for (const Case& c : {Case{false, false, 0.6, true}, Case{false, true, 0.6, true},
                          Case{false, true, 0.0, false}, Case{true, false, 0.6, false}}) {
        SCOPED_TRACE(testing::Message() << "virtual " << c.virtualClock << ", descriptor " << c.descriptor
                                        << ", tolerance " << c.tolerance);
        int never[2] = {-1, -1}; // a descriptor that never becomes readable
        ASSERT_EQ(pipe(never), 0);
        std::optional<testsupport::VirtualTime> time;
        if (c.virtualClock)
            time.emplace();
        double timerAt = -1, callAt = -1;
        // A thread held up past the timer's time before its loop first looks cannot show the
        // wait (the timer is simply due): such a run is made again.
        bool late = true;
        for (int attempt = 0; late && attempt < 5; ++attempt) {
            timerAt = callAt = -1;
            std::thread t([&] {
                RunLoop& loop = RunLoop::current();
                const RunLoop::Id source = c.descriptor ? loop.addPoller(
                                                              never[0], [] {}, [] { return false; })
                                                        : 0;
                const double start = plat::Clock::now();
                auto timer = Timer::scheduled(
                    kTimerDue, false, [&](Timer&) { timerAt = plat::Clock::now() - start; }, &loop);
                timer->setTolerance(c.tolerance);
                loop.performAfter(kCallDue, [&] { callAt = plat::Clock::now() - start; });
                late = plat::Clock::now() - start >= kTimerDue;
                while (callAt < 0)
                    loop.runOnce(1.0);
                if (source)
                    loop.removePoller(source);
            });
            t.join();
        }
        close(never[0]);
        close(never[1]);
        ASSERT_FALSE(late);
        ASSERT_GE(timerAt, kTimerDue - 1e-9); // the virtual clock: on time, to rounding
        ASSERT_GE(callAt, kCallDue - 1e-9);
        if (c.waits) {
            EXPECT_GE(timerAt, kCallDue);
        } else {
            EXPECT_LT(timerAt, kCallDue);
        }
        if (c.virtualClock) {
            EXPECT_NEAR(timerAt, kTimerDue, 1e-9);
        }
    }
}

// With a descriptor source the idle loop sleeps in poll() rather than waking every few
// milliseconds; whatever happens as it falls asleep must still wake it at once. The source's
// `pending` check runs just before the sleep: each case acts there, from another thread where a
// real program would.
TEST(RunLoopTest, ALoopAsleepOnADescriptorWakesForEachKindOfWork) {
    enum class Act { Post, Readable, Timer, AlreadyQueued };
    for (const Act act : {Act::Post, Act::Readable, Act::Timer, Act::AlreadyQueued}) {
        SCOPED_TRACE(static_cast<int>(act));
        RunLoop loop;
        int pipeFds[2];
        ASSERT_EQ(pipe(pipeFds), 0);
        bool posted = false, fired = false, drained = false, actedOnce = false;
        std::thread helper;
        const RunLoop::Id source = loop.addPoller(
            pipeFds[0],
            [&] {
                pollfd p{pipeFds[0], POLLIN, 0};
                if (poll(&p, 1, 0) == 1) {
                    char c;
                    drained = read(pipeFds[0], &c, 1) == 1;
                }
            },
            [&] {
                if (actedOnce)
                    return false;
                actedOnce = true;
                switch (act) {
                case Act::Post:
                    helper = std::thread([&] { loop.perform([&] { posted = true; }); });
                    return false;
                case Act::Readable:
                    helper = std::thread([&] { EXPECT_EQ(write(pipeFds[1], "x", 1), 1); });
                    return false;
                case Act::Timer:
                    loop.performAfter(0.001, [&] { fired = true; });
                    return false;
                case Act::AlreadyQueued:
                    return true;
                }
                return false;
            });
        const auto start = std::chrono::steady_clock::now();
        loop.runOnce(60.0);
        if (act == Act::Timer && !fired)
            loop.runOnce(60.0); // the turn that woke may come a hair before the timer's time
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (helper.joinable())
            helper.join();
        loop.removePoller(source);
        close(pipeFds[0]);
        close(pipeFds[1]);
        EXPECT_TRUE(actedOnce);
        EXPECT_LT(waited, 30.0); // not the full minute
        EXPECT_EQ(posted, act == Act::Post);
        EXPECT_EQ(drained, act == Act::Readable);
        EXPECT_EQ(fired, act == Act::Timer);
    }
}

} // namespace

// The program's end, after the main loop has stopped: what is posted to it (an answer handed to
// the main queue from another thread) runs until the end has what it waits for; its timers, which
// would start new work, do not; nothing runs when there is nothing to wait for.
TEST(RunLoopTest, TheEndServesPostedWorkUntilWhatItWaitsForIsDone) {
    testsupport::VirtualTime time;
    plat::RunLoop& loop = plat::RunLoop::main();
    bool timerRan = false, earlyRan = false;
    loop.performAfter(0, [&] { timerRan = true; });
    loop.perform([&] { earlyRan = true; });
    EXPECT_TRUE(loop.servePostedUntil([] { return true; }, 1));
    EXPECT_FALSE(earlyRan) << "ran with nothing to wait for";

    std::atomic<bool> answered{false};
    std::thread transport([&] { loop.perform([&] { answered = true; }); });
    EXPECT_TRUE(loop.servePostedUntil([&] { return answered.load(); }, 60));
    transport.join();
    EXPECT_TRUE(earlyRan);
    EXPECT_FALSE(timerRan);
    // An answer that never comes ends the wait at its bound, false.
    EXPECT_FALSE(loop.servePostedUntil([] { return false; }, 0.01));
    time.runUntilIdle(); // the timer, for the loop's next user
    EXPECT_TRUE(timerRan);
}
