// The test harness's own promises: waits on real work keep virtual time behind real time, and
// the kill tests' count option takes only whole numbers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/Clock.h"
#include "platform/RunLoop.h"
#include "support/KillRounds.h"
#include "support/RunMainUntil.h"
#include "support/VirtualTime.h"

namespace {

using RealClock = std::chrono::steady_clock;

double secondsSince(RealClock::time_point begin) {
    return std::chrono::duration<double>(RealClock::now() - begin).count();
}

// A timer every virtual second, as a client's retries and timeouts would be.
struct Ticker {
    int ticks = 0;
    plat::RunLoop::Id next = 0;
    void schedule() {
        next = plat::RunLoop::main().performAfter(1.0, [this] {
            ++ticks;
            schedule();
        });
    }
    ~Ticker() { plat::RunLoop::main().cancel(next); }
};

TEST(RunMainUntilTest, OnTheVirtualClockTimeNeverRunsAheadOfTheRealTimeTheWaitTook) {
    testsupport::VirtualTime time;
    Ticker ticker;
    ticker.schedule();
    const auto realBegin = RealClock::now();
    const double virtualBegin = time.now();
    double worstLead = -1;
    // Waits for a span of real time, the way a test waits for a slow server's answer.
    const bool ended = testsupport::runMainUntil([&] {
        const double real = secondsSince(realBegin);
        worstLead = std::max(worstLead, (time.now() - virtualBegin) - real);
        return real >= 1.5;
    });
    ASSERT_TRUE(ended);
    EXPECT_LE(worstLead, 1e-6) << "virtual time ran ahead of real time by " << worstLead << " s";
    // Time still moves: the timers that were due by now have fired.
    EXPECT_GE(ticker.ticks, 1);
    EXPECT_GT(time.now() - virtualBegin, 1.0);
}

TEST(RunMainUntilTest, AConditionThatNeverHoldsEndsTheWaitAfterItsRealTime) {
    for (const bool virtualClock : {false, true}) {
        SCOPED_TRACE(virtualClock ? "virtual clock" : "real clock");
        std::optional<testsupport::VirtualTime> time;
        if (virtualClock)
            time.emplace();
        const auto begin = RealClock::now();
        EXPECT_FALSE(testsupport::runMainUntil([] { return false; }, 0.2));
        EXPECT_GE(secondsSince(begin), 0.2);
    }
}

TEST(RunMainUntilTest, APostFromAnotherThreadEndsTheWait) {
    testsupport::VirtualTime time;
    bool heard = false;
    std::thread worker([&] { plat::RunLoop::main().perform([&] { heard = true; }); });
    EXPECT_TRUE(testsupport::runMainUntil([&] { return heard; }));
    worker.join();
}

class KillRoundsTest : public testing::Test {
protected:
    void TearDown() override {
        ::unsetenv(testsupport::kKillRoundsVariable);
        ::unsetenv(testsupport::kCyclesVariable);
    }
};

TEST_F(KillRoundsTest, TheVariableSetsTheCountAndAnythingButAWholeNumberIsRefused) {
    EXPECT_EQ(testsupport::killRounds(30), 30) << "unset: the short count";
    struct Case {
        const char* text;
        int rounds; // 0: refused
    };
    for (const Case& c : {Case{"250", 250}, Case{"1", 1}, Case{"100000", 100000}, Case{"0", 0}, Case{"-5", 0},
                          Case{"", 0}, Case{"20x", 0}, Case{" 20", 0}, Case{"2.5", 0}, Case{"100001", 0},
                          Case{"99999999999999999999", 0}}) {
        SCOPED_TRACE(std::string("\"") + c.text + "\"");
        ::setenv(testsupport::kKillRoundsVariable, c.text, 1);
        if (c.rounds)
            EXPECT_EQ(testsupport::killRounds(30), c.rounds);
        else
            EXPECT_THROW(testsupport::killRounds(30), std::invalid_argument);
    }
}

// Kill rounds and soak cycles are asked for apart: a long kill run leaves the soak tests short.
TEST_F(KillRoundsTest, KillRoundsAndCyclesEachReadTheirOwnVariable) {
    ::setenv(testsupport::kKillRoundsVariable, "250", 1);
    EXPECT_EQ(testsupport::soakCycles(100), 100);
    ::unsetenv(testsupport::kKillRoundsVariable);
    ::setenv(testsupport::kCyclesVariable, "5000", 1);
    EXPECT_EQ(testsupport::soakCycles(100), 5000);
    EXPECT_EQ(testsupport::killRounds(30), 30);
    ::setenv(testsupport::kCyclesVariable, "many", 1);
    EXPECT_THROW(testsupport::soakCycles(100), std::invalid_argument);
}

} // namespace
