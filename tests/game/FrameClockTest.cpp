/*
 * Checks the event dispatcher and the frame clock of the core it creates. The dispatcher tests
 * register handlers that write to a call log and then compare the log with the expected order. The
 * clock tests build a core directly, move a virtual clock by a chosen number of milliseconds and
 * stamp a frame, then read back the elapsed time, the rate multiplier and the game time. Both
 * fixtures reset the shared globals before and after each test, because a core is also reachable
 * through GameGlobals and would otherwise carry state from one test to the next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Fakes.h"
#include "game/Core.h"
#include "game/GameGlobals.h"
#include "game/Main.h"
#include "game/PingPongCore.h"
#include "platform/Clock.h"
#include "support/VirtualTime.h"

using namespace game;
using gametest::CallLog;

namespace {

// A handler answering the events of `mask`, logging "<name>:<event>".
class Recorder : public FrameHandler {
public:
    Recorder(CallLog& log, std::string name, unsigned mask)
        : log_(log), name_(std::move(name)), mask_(mask) {}
    // The methods below log whatever reaches them, so an event outside the mask would show up in
    // the log if it were dispatched.
    unsigned handledEvents() const override { return mask_; }
    void startMovie() override { log_.push_back(name_ + ":start"); }
    void stopMovie() override { log_.push_back(name_ + ":stop"); }
    void enterFrame() override { log_.push_back(name_ + ":enter"); }
    void exitFrame() override { log_.push_back(name_ + ":exit"); }

private:
    CallLog& log_;
    std::string name_;
    unsigned mask_;
};

class MainTest : public testing::Test {
protected:
    void SetUp() override { gametest::resetGlobals(); }
    void TearDown() override { gametest::resetGlobals(); }
    testsupport::VirtualTime time;
    CallLog calls;
};

// Constructing Main is enough: the core exists, is published in GameGlobals and has its start
// values with no further call.
TEST_F(MainTest, PrepareMovieMakesTheCoreWithItsStartValues) {
    Main main;
    PingPongCore& core = main.core();
    EXPECT_EQ(GameGlobals.core, &core);
    EXPECT_EQ(core.getOpponentIndex(), 4);
    EXPECT_EQ(core.getPaddleIndex(), 2);
    EXPECT_EQ(core.getTableIndex(), 1);
    EXPECT_EQ(core.getGameMode(), 3);
    EXPECT_EQ(core.getHumanName(), "a test");
    EXPECT_EQ(core.getHumanRank(), 3);
    EXPECT_EQ(core.getScore(), 0);
    EXPECT_FLOAT_EQ(core.getTargetFrameRate(), 60);
    EXPECT_EQ(core.getGame(), nullptr); // no match object without a factory
}

// The inner block ends the dispatcher's life before the check; a pointer left in GameGlobals would
// then dangle.
TEST_F(MainTest, DestroyingTheDispatcherClearsTheSharedCore) {
    {
        Main main;
        ASSERT_NE(GameGlobals.core, nullptr);
    }
    EXPECT_EQ(GameGlobals.core, nullptr);
}

TEST_F(MainTest, HandlersRunInRegistrationOrderInTheListsOfTheirEvents) {
    Main main;
    main.registerHandlers(
        std::make_shared<Recorder>(calls, "a", FrameHandler::EnterFrame | FrameHandler::ExitFrame));
    main.registerHandlers(std::make_shared<Recorder>(calls, "only-enter", FrameHandler::EnterFrame));
    main.registerHandlers(
        std::make_shared<Recorder>(calls, "b", FrameHandler::ExitFrame | FrameHandler::StopMovie));
    main.enterFrame();
    main.exitFrame();
    EXPECT_EQ(calls, (CallLog{"a:enter", "only-enter:enter", "a:exit", "b:exit"}));

    calls.clear();
    main.stopMovie();
    EXPECT_EQ(calls, (CallLog{"b:stop"}));

    calls.clear();
    // callHandlers takes exactly one event. Two flags combined are not shorthand for running both:
    // "a" handles each of them and still is not called.
    main.callHandlers(static_cast<FrameHandler::Event>(0));
    main.callHandlers(static_cast<FrameHandler::Event>(16));
    main.callHandlers(static_cast<FrameHandler::Event>(FrameHandler::EnterFrame | FrameHandler::ExitFrame));
    EXPECT_TRUE(calls.empty());
}

// The list grows while it is being walked, so the pass must not rely on a size or on iterators
// taken before it began.
TEST_F(MainTest, HandlerRegisteredDuringAnEventRunsInTheSamePass) {
    Main main;
    auto late = std::make_shared<Recorder>(calls, "late", FrameHandler::EnterFrame);
    class Registrar : public FrameHandler {
    public:
        Registrar(Main& m, std::shared_ptr<FrameHandler> h) : main_(m), handler_(std::move(h)) {}
        unsigned handledEvents() const override { return EnterFrame; }
        void enterFrame() override {
            // The exchange empties handler_, so a further frame would not register the same
            // handler a second time.
            if (handler_)
                main_.registerHandlers(std::exchange(handler_, nullptr));
        }

    private:
        Main& main_;
        std::shared_ptr<FrameHandler> handler_;
    };
    main.registerHandlers(std::make_shared<Registrar>(main, late));
    main.enterFrame();
    EXPECT_EQ(calls, (CallLog{"late:enter"}));
}

TEST_F(MainTest, MatchObjectIsHandedToTheCoreRegisteredAndStartedOnce) {
    std::shared_ptr<gametest::FakeGame> made;
    // The factory runs inside Main's constructor; `made` keeps the object so its address can be
    // compared with what the core was given.
    Main main([&] {
        made = std::make_shared<gametest::FakeGame>(calls);
        return made;
    });
    EXPECT_EQ(main.core().getGame(), made.get());
    EXPECT_EQ(calls, (CallLog{"game:startMovie"}));
    // Preparing a frame must not start the object again: the log still holds a single startMovie
    // afterwards.
    main.prepareFrame(2);
    main.enterFrame();
    EXPECT_EQ(calls, (CallLog{"game:startMovie", "game:enterFrame"}));
}

TEST_F(MainTest, StartGameAndTouchesReachTheCore) {
    Main main;
    gametest::FakeBase base(calls);
    main.setBase(&base);
    EXPECT_EQ(main.core().getBase(), &base);
    main.setMouseWho(1, 300, 40);
    EXPECT_EQ(*main.core().getMousePos(1), (std::array<int, 2>{300, 40}));
    // Any non-zero value will do; it makes the reset by startGame visible.
    GameGlobals.tickCount = 99;
    main.startGame();
    EXPECT_EQ(GameGlobals.tickCount, 0);
}

// The frame clock of the engine base, on the virtual clock. Ticks are placed on whole
// milliseconds so that differences are exact.
class FrameClockTest : public testing::Test {
protected:
    void SetUp() override {
        gametest::resetGlobals();
        // A whole second, at least one second ahead of the current reading, so the clock only
        // moves forward and ticks can be counted from a round base.
        base_ = std::ceil(plat::Clock::now()) + 1;
        plat::Clock::advanceTo(base_ + kHalfMs);
        // Built only now, so that it starts from the reset globals and the moved clock.
        core.emplace();
        core->setTargetFrameRate(60);
        // With a target of 60, the limits of 60 and 15 match the multiplier range tested below: 60
        // / 60 = 1 up to 60 / 15 = 4. One frame at 15 per second is 66 whole milliseconds, the
        // longest step of the game clock.
        core->setTargetFrameRateMax(60);
        core->setTargetFrameRateMin(15);
        // Gives the first tick of a test an earlier stamp to measure from.
        core->setFrameTimeStamp();
    }
    void TearDown() override { gametest::resetGlobals(); }

    // Advances by `ms` and ticks.
    void tick(int64_t ms) {
        // The time is worked out afresh from the running total, so rounding errors do not add up
        // over many ticks.
        elapsed_ += ms;
        plat::Clock::advanceTo(base_ + static_cast<double>(elapsed_) / 1000.0 + kHalfMs);
        core->setFrameTimeStamp();
    }

    // Keeps readings in the middle of a millisecond. Without it, a sum that lands just under 16 ms
    // in binary could be cut to 15.
    static constexpr double kHalfMs = 0.0005;
    testsupport::VirtualTime time;
    std::optional<Core> core;
    double base_ = 0;
    int64_t elapsed_ = 0;
};

// The clock does not move at all here. Counting at least 1 ms keeps the rate finite: 1000 / 1 =
// 1000.
TEST_F(FrameClockTest, TwoTicksInOneMillisecondCountAsOneMillisecond) {
    tick(0);
    EXPECT_EQ(core->getElapsedFrameTime(), 1);
    EXPECT_FLOAT_EQ(core->getFrameRateMultiplier(), 1);
    EXPECT_FLOAT_EQ(core->getFrameRate(), 1000);
}

TEST_F(FrameClockTest, MultiplierIsElapsedOverTargetClampedToOneAndFour) {
    struct Case {
        int ms;
        float multiplier;
    };
    // The multiplier is ms * 60 / 1000: 17 gives 1.02 and 66 gives 3.96, while 16 gives 0.96 and
    // is raised to 1, and 67 gives 4.02 and is cut to 4.
    for (const Case& c : {Case{1, 1}, Case{16, 1}, Case{17, 1.02f}, Case{33, 1.98f}, Case{50, 3},
                          Case{66, 3.96f}, Case{67, 4}, Case{200, 4}, Case{5000, 4}}) {
        SCOPED_TRACE(c.ms);
        tick(c.ms);
        // No game has been started, so the elapsed time is reported in full even where the
        // multiplier is clamped.
        EXPECT_EQ(core->getElapsedFrameTime(), c.ms);
        EXPECT_NEAR(core->getFrameRateMultiplier(), c.multiplier, 1e-4f);
    }
}

TEST_F(FrameClockTest, StallAdvancesTheGameClockBy66MillisecondsOnly) {
    core->startGame();
    tick(16);
    EXPECT_EQ(core->getGameTime(), 16);
    tick(200);
    EXPECT_FLOAT_EQ(core->getFrameRateMultiplier(), 4);
    EXPECT_EQ(core->getGameTime(), 16 + 66);
    EXPECT_EQ(core->getCurrentGameTimeInMilliseconds(), 82);
    // With a game running, the reported frame time is shortened as well, from 200 to 66, and
    // agrees with the step of the game clock.
    EXPECT_EQ(core->getElapsedFrameTime(), 66);
}

TEST_F(FrameClockTest, GameClockStandsBeforeTheStartWhilePausedInHelpAndAfterTheEnd) {
    tick(16);
    EXPECT_EQ(core->getGameTime(), -1);
    EXPECT_EQ(core->getCurrentGameTimeInMilliseconds(), 0);
    EXPECT_FALSE(core->isGameStarted());

    core->startGame();
    // pause and help are toggles, so each is called a second time to leave its state again. The
    // ticks in between are dropped, not caught up later: the next 20 ms tick brings the game time
    // to exactly 20.
    core->pause();
    tick(16);
    core->pause();
    core->help();
    tick(16);
    core->help();
    EXPECT_EQ(core->getGameTime(), 0);

    tick(20);
    EXPECT_EQ(core->getGameTime(), 20);
    // Having an end time is what ends the game; the clock stops at 20 without ever reaching 500.
    core->setGameEndTime(500);
    tick(20);
    EXPECT_EQ(core->getGameTime(), 20);
    EXPECT_TRUE(core->isGameOver());
    EXPECT_FLOAT_EQ(core->getFrameRateMultiplier(), 1.2f); // the frame clock itself keeps going
}

TEST_F(FrameClockTest, StampsAre64BitSoWeeksOfUptimeDoNotOverflow) {
    // 25 days are 2,160,000,000 ms, above the 32-bit limit of 2,147,483,647. The LL suffix keeps
    // the product itself from overflowing.
    tick(25LL * 24 * 3600 * 1000); // past 2^31 milliseconds in one gap
    EXPECT_GT(core->getElapsedFrameTime(), 0);
    EXPECT_FLOAT_EQ(core->getFrameRateMultiplier(), 4);
    tick(33);
    EXPECT_EQ(core->getElapsedFrameTime(), 33);
    EXPECT_NEAR(core->getFrameRateMultiplier(), 1.98f, 1e-4f);
}

// The counter goes up by one for each slow frame and down by one for each fast one. The flag is
// set at 100 and cleared only at 0, so a few odd frames do not make it flicker.
TEST_F(FrameClockTest, HundredSlowFramesInARowMarkTheGameAsRunningSlow) {
    for (int i = 0; i < 99; ++i)
        tick(20); // 50 frames per second
    EXPECT_FALSE(core->isRunningSlow());
    tick(20);
    EXPECT_TRUE(core->isRunningSlow());
    EXPECT_EQ(core->getRunningSlowValue(), 100);
    // One more slow frame shows the cap: 99 fast frames then bring the counter from 100 to 1, and
    // the hundredth to 0.
    tick(20);
    EXPECT_EQ(core->getRunningSlowValue(), 100);

    for (int i = 0; i < 99; ++i)
        tick(16);
    EXPECT_TRUE(core->isRunningSlow()); // the counter is down to 1
    tick(16);
    EXPECT_FALSE(core->isRunningSlow());
    EXPECT_EQ(core->getRunningSlowValue(), 0);
}

TEST_F(FrameClockTest, AverageFrameRateAndPerformanceCounters) {
    EXPECT_FLOAT_EQ(core->getAverageFrameRate(), 1000); // no frames: one ms per frame
    core->startGame();
    core->initPerformanceCounters();
    for (int ms : {10, 20, 30}) {
        tick(ms);
        // Called after the tick so that it takes in that tick's interval. The average is (10 + 20
        // + 30) / 3 = 20 ms, or 50 frames per second, while the current values come from the last
        // 30 ms alone.
        core->updatePerformanceCounters();
    }
    EXPECT_FLOAT_EQ(core->getAverageFrameRate(), 50);
    EXPECT_FLOAT_EQ(core->getPerformanceCounterAverageTime(), 20);
    EXPECT_FLOAT_EQ(core->getPerformanceCounterCurrentTime(), 30);
    EXPECT_NEAR(core->getPerformanceCounterCurrentFPS(), 33.33f, 0.01f);
}

TEST_F(FrameClockTest, ResetRaisesTheHighScoreAndStopsTheGameClock) {
    core->startGame();
    core->setHighScoreValue(300);
    core->addScore(500);
    core->setGameEndTime(7);
    // The score has to be compared with the high score before it is cleared, or the 500 would be
    // lost. The end time goes too, so the game no longer counts as over.
    core->reset();
    EXPECT_EQ(core->getHighScore(), 500);
    EXPECT_EQ(core->getScore(), 0);
    EXPECT_EQ(core->getGameTime(), -1);
    EXPECT_FALSE(core->isGameOver());

    core->addScore(100);
    // 100 is below the 500 already held, and setting the high score never lowers it.
    core->setHighScore();
    EXPECT_EQ(core->getHighScore(), 500);
}

TEST_F(FrameClockTest, ControllersAreFoundByIndexAndByTheirObject) {
    class FakeController : public PlayerController {
    public:
        explicit FakeController(PObject* o) : object_(o) {}
        PObject* getObject() const override { return object_; }

    private:
        // Not owned: the objects live on the test's stack and must outlast any lookup through the
        // controllers.
        PObject* object_;
    };
    auto world = std::make_shared<Physics>();
    PObject near("Paddle 1", world);
    PObject far("Paddle 2", world);
    core->addController(std::make_shared<FakeController>(&near));
    core->addController(std::make_shared<FakeController>(&far));
    EXPECT_EQ(core->getNumControllers(), 2);
    // The lookup goes by the object's address, and indexes follow the order of adding, so `far` is
    // found at 1.
    EXPECT_EQ(core->getControllerByObject(&far), core->getController(1));
    EXPECT_EQ(core->getController(1)->getObject(), &far);
    // An index past the end or below zero gives null instead of reading outside the list.
    EXPECT_EQ(core->getController(2), nullptr);
    EXPECT_EQ(core->getController(-1), nullptr);
    core->reset();
    EXPECT_EQ(core->getNumControllers(), 0);
    EXPECT_EQ(core->getControllerByObject(&far), nullptr);
}

} // namespace
