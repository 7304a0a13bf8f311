// Actions, easing and the action manager's 1/30 s tick, on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "audio/SNDAction.h"
#include "audio/SNDActionManager.h"
#include "audio/SNDCallAction.h"
#include "audio/SNDConcurrentActions.h"
#include "audio/SNDEaseAction.h"
#include "audio/SNDMoveByAction.h"
#include "audio/SNDMoveToAction.h"
#include "audio/SNDPlaceAction.h"
#include "audio/SNDPropertyAction.h"
#include "audio/SNDSequentialActions.h"
#include "audio/SNDTargetedAction.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "support/VirtualTime.h"

namespace {

using namespace audio;

// One float write to a target, stamped with the virtual time at which it was made.
struct Write {
    std::string key;
    float value;
    double time;
};

// A target that keeps its properties in plain fields and records each float write. Only "gain" and
// "pan" are supported: the getter and setter treat every other key as pan, so callers must ask
// respondsToFloatProperty first. Position changes are stored but not recorded in writes.
class RecordingTarget : public SNDActionTarget {
public:
    bool respondsToFloatProperty(const std::string& key) const override {
        return key == "gain" || key == "pan";
    }
    float floatProperty(const std::string& key) const override { return key == "gain" ? gain : pan; }
    void setFloatProperty(const std::string& key, float value) override {
        (key == "gain" ? gain : pan) = value;
        writes.push_back({key, value, plat::Clock::now()});
    }
    bool respondsToSetPosition() const override { return movable; }
    ALVector position() const override { return where; }
    void setPosition(ALVector value) override { where = value; }

    float gain = 1.0f;
    float pan = 0.0f;
    // Set to false to act as a target that cannot be positioned.
    bool movable = true;
    ALVector where;
    std::vector<Write> writes;
};

// Writes what the action is asked to do into a shared log.
class LoggingAction : public SNDAction {
public:
    // The log is held by reference, so it must outlive the action.
    LoggingAction(std::string name, float duration, std::vector<std::string>& log)
        : SNDAction(duration), name_(std::move(name)), log_(log) {}
    static std::shared_ptr<LoggingAction> make(std::string name, float duration,
                                               std::vector<std::string>& log) {
        return std::make_shared<LoggingAction>(std::move(name), duration, log);
    }
    // Each override calls the base first, so when the base throws, as it may for an action that is
    // already running, no log entry is made.
    void prepareWithTarget(SNDActionTarget* target) override {
        SNDAction::prepareWithTarget(target);
        log_.push_back(name_ + " prepare");
    }
    void startAction() override {
        SNDAction::startAction();
        log_.push_back(name_ + " start");
    }
    // The log gets the proportion rounded to four digits for readable sequences, while updates
    // keeps the exact float and times the moment of the call, at the same index.
    void updateCompletion(float p) override {
        char text[32];
        std::snprintf(text, sizeof text, " %.4g", p);
        log_.push_back(name_ + text);
        updates.push_back(p);
        times.push_back(plat::Clock::now());
    }
    void stopAction() override {
        SNDAction::stopAction();
        log_.push_back(name_ + " stop");
    }

    std::vector<float> updates;
    std::vector<double> times;

private:
    std::string name_;
    std::vector<std::string>& log_;
};

class SNDActionTest : public testing::Test {
protected:
    // The manager lists its targets as raw pointers. TearDown runs before the fixture's members
    // are destroyed, so purging here means no target is destroyed while the manager still lists
    // it, and the next test gets a new manager.
    void TearDown() override { SNDActionManager::purgeSharedInstance(); }

    // Declared first and therefore destroyed last, so the virtual clock is still in place while
    // the target and the log go away.
    testsupport::VirtualTime time;
    RecordingTarget target;
    std::vector<std::string> log;
};

TEST_F(SNDActionTest, AZeroDurationActionRunsWhollyInsideRunWithTargetAndNeverReachesTheManager) {
    auto action = LoggingAction::make("a", 0.0f, log);
    action->runWithTarget(&target);
    // Run on its own, a zero-length action gets a single update with 0, not 1. Inside a sequence
    // it gets 1 instead.
    EXPECT_EQ(log, (std::vector<std::string>{"a prepare", "a start", "a 0", "a stop"}));
    EXPECT_FALSE(action->running());
    EXPECT_FALSE(action->runningInManager());
    // existingInstance does not create a manager, so null proves that the run never asked for one.
    EXPECT_EQ(SNDActionManager::existingInstance(), nullptr);
}

TEST_F(SNDActionTest, APropertyActionWithoutAStartValueStartsFromTheTargetsValue) {
    target.gain = 0.8f;
    // Only the end value is given. The start value is read from the target when the action is
    // prepared, so the delta becomes 0 - 0.8 = -0.8.
    auto fade = SNDPropertyAction::gainActionWithDuration(1.0f, 0.0f);
    fade->runWithTarget(&target);
    time.runFor(2.0);
    ASSERT_GE(target.writes.size(), 30u);
    EXPECT_FLOAT_EQ(fade->startValue(), 0.8f);
    EXPECT_FLOAT_EQ(fade->delta(), -0.8f);
    for (const Write& w : target.writes)
        EXPECT_GE(w.value, -1e-6f);
    EXPECT_FLOAT_EQ(target.writes.front().value, 0.8f);
    EXPECT_FLOAT_EQ(target.writes.back().value, 0.0f);
    // Every write in between is 0.8 - 0.8 p, p counted from the first tick (which adds 0).
    const double firstTick = target.writes[1].time;
    for (const Write& w : target.writes) {
        // The clamp covers both ends: the write made by runWithTarget lies before the first tick
        // and counts as 0, and the last tick may fall slightly after 1 s and counts as 1.
        const double p = std::clamp(w.time - firstTick, 0.0, 1.0);
        EXPECT_NEAR(w.value, 0.8 - 0.8 * p, 1e-4) << "at " << w.time - firstTick << " s";
    }
    fade->prepareWithTarget(&target); // stopped now, so it may be prepared again
    EXPECT_FALSE(fade->running());

    // A key the target does not have is refused when the action is prepared.
    auto pitch = SNDPropertyAction::pitchActionWithDuration(1.0f, 2.0f);
    EXPECT_THROW(pitch->runWithTarget(&target), std::invalid_argument);
}

TEST_F(SNDActionTest, AFadeSequenceReachesItsEndAndCallsInTheSameTickAtOrAfterTheDuration) {
    double calledAt = -1;
    int calls = 0;
    // The call has no duration of its own, so it sits at the very end of a sequence that lasts 2 s
    // in total.
    auto fade = SNDSequentialActions::actions(
        {SNDPropertyAction::gainActionWithDuration(2.0f, 0.0f), SNDCallAction::actionWithCallTarget([&] {
             ++calls;
             calledAt = plat::Clock::now();
         })});
    const double start = time.now();
    fade->runWithTarget(&target);
    time.runFor(3.0);
    ASSERT_EQ(calls, 1);
    EXPECT_FLOAT_EQ(target.gain, 0.0f);
    EXPECT_EQ(target.writes.back().time, calledAt); // the last write and the call share a tick
    // Ticks run every 1/30 s from the start; the first advances by 0.
    const double firstTick = start + SNDActionManager::kStepInterval;
    // The two bounds leave room for one tick only. With steps of 1/30 s it is the 60th after the
    // first: the 59th would be too early and the 61st too late.
    EXPECT_GE(calledAt - firstTick, 2.0 - 1e-9);
    EXPECT_LT(calledAt - firstTick, 2.0 + SNDActionManager::kStepInterval - 1e-9);
    // Once the last action has ended the manager stops its timer by itself.
    EXPECT_FALSE(SNDActionManager::sharedInstance().timerRunning());
}

// Whatever rounding the running proportions gather, the sequence's closing call is made.
TEST_F(SNDActionTest, ASequenceAlwaysReachesItsClosingCall) {
    // The total is duration * 4/3, so the proportions are thirds and quarters of values that
    // mostly have no exact binary form. This is where a sum could end just below 1 and leave the
    // last child waiting.
    for (float duration : {0.05f, 0.1f, 0.7f, 1.0f, 1.3f, 2.9f, 7.3f}) {
        SCOPED_TRACE(duration);
        int calls = 0;
        auto fade =
            SNDSequentialActions::actions({SNDPropertyAction::gainActionWithDuration(duration, 0.5f),
                                           SNDPropertyAction::panActionWithDuration(duration / 3, 1.0f),
                                           SNDCallAction::actionWithCallTarget([&] { ++calls; })});
        fade->runWithTarget(&target);
        // Runs slightly longer than the whole sequence. For 7.3 the sequence takes about 9.73 s
        // and the loop runs for 9.98 s.
        time.runFor(duration * 1.34 + 0.2);
        EXPECT_EQ(calls, 1);
        EXPECT_FLOAT_EQ(target.gain, 0.5f);
        EXPECT_FLOAT_EQ(target.pan, 1.0f);
    }
}

TEST_F(SNDActionTest, ASequenceOfZeroTotalDurationStartsAndStopsEveryChildInOrderAtOnce) {
    auto sequence =
        SNDSequentialActions::actions({LoggingAction::make("a", 0, log), LoggingAction::make("b", 0, log),
                                       LoggingAction::make("c", 0, log)});
    sequence->runWithTarget(&target);
    // All children are prepared before the first one starts, and each is stopped before the next
    // starts. The last child is stopped twice, once when it finishes and once when the sequence
    // itself stops, so stopAction has to tolerate a repeated call.
    EXPECT_EQ(log,
              (std::vector<std::string>{"a prepare", "b prepare", "c prepare", "a start", "a 1", "a stop",
                                        "b start", "b 1", "b stop", "c start", "c 1", "c stop", "c stop"}));
    EXPECT_FALSE(sequence->running());

    // A zero-length change inside a sequence still lands on its end value.
    target.gain = 1.0f;
    // This works because the sequence updates a zero-length child with 1. The same action run
    // alone would be updated with 0 and leave the gain at 1.
    SNDSequentialActions::actions({SNDPropertyAction::gainActionWithDuration(0.0f, 0.25f)})
        ->runWithTarget(&target);
    EXPECT_FLOAT_EQ(target.gain, 0.25f);
}

TEST_F(SNDActionTest, ASequenceHandsEachChildItsShareOfTheWhole) {
    auto a = LoggingAction::make("a", 1, log);
    auto b = LoggingAction::make("b", 3, log);
    auto sequence = SNDSequentialActions::actions({a, b});
    sequence->prepareWithTarget(&target);
    EXPECT_FLOAT_EQ(sequence->duration(), 4.0f);
    // Each share is the child's duration divided by the total: 1/4 and 3/4.
    EXPECT_EQ(sequence->pDurations(), (std::vector<float>{0.25f, 0.75f}));
    sequence->startAction();
    // Falls halfway through the first child's quarter, so a is given 0.125 / 0.25 = 0.5 and b is
    // not touched yet.
    sequence->updateCompletion(0.125f);
    sequence->updateCompletion(0.5f); // a finishes, b is a third of the way
    EXPECT_EQ(a->updates, (std::vector<float>{0.5f, 1.0f}));
    ASSERT_EQ(b->updates.size(), 1u);
    // b has used 0.5 - 0.25 of its 0.75 share, which makes 1/3. The step that crosses the boundary
    // first gives a its final 1 and stops it.
    EXPECT_NEAR(b->updates[0], 1.0f / 3, 1e-6);
    EXPECT_FALSE(a->running());
    EXPECT_TRUE(b->running());
}

TEST_F(SNDActionTest, ConcurrentChildrenRunByTheirOwnShareAndHoldAtTheirEnd) {
    auto one = LoggingAction::make("one", 1, log);
    auto two = LoggingAction::make("two", 2, log);
    auto call = LoggingAction::make("call", 0, log);
    auto group = SNDConcurrentActions::actions({one, two, call});
    group->prepareWithTarget(&target);
    // The group lasts as long as its longest child.
    EXPECT_FLOAT_EQ(group->duration(), 2.0f);
    group->startAction();
    EXPECT_TRUE(call->running()); // every child starts, zero-length ones too
    group->updateCompletion(0.0f);
    // At 0.75 of 2 s, 1.5 s have passed. The one-second child is held at 1, the two-second child
    // gets 0.75, and the zero-length child gets nothing beyond its first 0.
    group->updateCompletion(0.75f);
    EXPECT_EQ(one->updates, (std::vector<float>{0.0f, 1.0f}));
    EXPECT_EQ(two->updates, (std::vector<float>{0.0f, 0.75f}));
    EXPECT_EQ(call->updates, (std::vector<float>{0.0f}));
    group->stopAction();
    EXPECT_FALSE(one->running() || two->running() || call->running());
}

TEST_F(SNDActionTest, PositionActionsMoveTheTargetAndRefuseATargetThatCannotMove) {
    auto moveTo = SNDMoveToAction::actionWithUnitsPerSecond(2.0f, {3, 4, 0});
    moveTo->prepareWithTarget(&target);
    // The distance from the origin to (3, 4, 0) is 5, and at 2 units per second that takes 2.5 s.
    // It cannot be known earlier, since it depends on where the target stands.
    EXPECT_FLOAT_EQ(moveTo->duration(), 2.5f); // fixed at preparation from the distance
    moveTo->updateCompletion(0.5f);
    EXPECT_FLOAT_EQ(target.where.x, 1.5f);
    EXPECT_FLOAT_EQ(target.where.y, 2.0f);

    target.where = {1, 1, 1};
    auto moveBy = SNDMoveByAction::actionWithUnitsPerSecond(5.0f, {0, 0, 10});
    EXPECT_FLOAT_EQ(moveBy->duration(), 2.0f); // known from the offset at once
    moveBy->prepareWithTarget(&target);
    moveBy->updateCompletion(0.25f);
    // The offset is added to the position found at preparation: 1 + 0.25 * 10 = 3.5.
    EXPECT_FLOAT_EQ(target.where.z, 3.5f);

    SNDPlaceAction::actionWithPosition({7, 8, 9})->runWithTarget(&target);
    EXPECT_FLOAT_EQ(target.where.y, 8.0f);

    // Pinned to another target, whatever it is run on.
    RecordingTarget other;
    // The inner action must act on other, while target keeps the position it was given just
    // before.
    SNDTargetedAction::actionWithTarget(&other, SNDPlaceAction::actionWithPosition({5, 5, 5}))
        ->runWithTarget(&target);
    EXPECT_FLOAT_EQ(other.where.x, 5.0f);
    EXPECT_FLOAT_EQ(target.where.x, 7.0f);

    RecordingTarget fixed;
    fixed.movable = false;
    // The exception is caught by hand because its exact text is checked as well as its type.
    try {
        SNDMoveToAction::actionWithDuration(1, {1, 1, 1})->runWithTarget(&fixed);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Target does not respond to selector [setPosition:]");
    }
}

TEST_F(SNDActionTest, PreparingARunningActionFailsItsPrecondition) {
    auto action = SNDPropertyAction::gainActionWithDuration(1.0f, 0.0f);
    action->runWithTarget(&target);
    try {
        action->prepareWithTarget(&target);
        // Reached only if preparing did not throw. Without this line a missing exception would
        // pass unnoticed.
        ADD_FAILURE() << "no exception";
    } catch (const std::logic_error& e) {
        // std::invalid_argument derives from std::logic_error and would be caught here too, so the
        // text is what identifies the right failure.
        EXPECT_STREQ(e.what(), "Error: Action is already running");
    }
}

TEST(SNDEaseTest, TheSixCurvesAtTheirKeyPoints) {
    struct Case {
        int shape, phase;
        float at0, atQuarter, atHalf, atThreeQuarters, at1;
    };
    // Two shapes with three phases each, in table order. For example, 0/0 at a quarter is 1 -
    // cos(pi/8) = 0.0761, and 1/0 at a half is 2^-5 = 0.03125.
    const Case cases[] = {
        {0, 0, 0, 0.0761f, 0.2929f, 0.6173f, 1},  {0, 1, 0, 0.3827f, 0.7071f, 0.9239f, 1},
        {0, 2, 0, 0.1464f, 0.5f, 0.8536f, 1},     {1, 0, 0, 0.0055f, 0.03125f, 0.1768f, 1},
        {1, 1, 0, 0.8232f, 0.96875f, 0.9945f, 1}, {1, 2, 0, 0.0629f, 0.5012f, 0.9375f, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.shape << "/" << c.phase);
        const SNDEaseFunction f = SNDEaseAction::easeFunctionForShape(c.shape, c.phase);
        ASSERT_NE(f, nullptr);
        // The table is laid out shape by shape, so shape 1 with phase 2 is entry 5. Changing the
        // order of the table or the numbering of shapes and phases breaks this lookup.
        EXPECT_EQ(f, easeCurveTable[c.shape * 3 + c.phase]);
        EXPECT_NEAR(f(0.25f), c.atQuarter, 1e-3);
        EXPECT_NEAR(f(0.5f), c.atHalf, 1e-3);
        EXPECT_NEAR(f(0.75f), c.atThreeQuarters, 1e-3);
        if (c.shape == 1) { // exact through their explicit tests
            // The values listed for 1/0 fit 2^(10(p - 1)), which would give about 0.001 at 0,
            // hence the need for an explicit test there.
            EXPECT_EQ(f(0.0f), 0.0f);
            EXPECT_EQ(f(1.0f), 1.0f);
        } else {
            EXPECT_NEAR(f(0.0f), 0.0f, 1e-6);
            EXPECT_NEAR(f(1.0f), 1.0f, 1e-6);
        }
    }
}

TEST(SNDEaseTest, AShapeOrPhaseOutsideTheTableIsRefused) {
    // The pairs {0, 3} and {1, -1} would give indices 3 and 2, which are inside the table. Shape
    // and phase must therefore each be checked on their own; a check of the combined index would
    // let them pass.
    for (auto [shape, phase] : {std::pair{-1, 0}, {2, 0}, {0, 3}, {1, -1}, {100, 100}}) {
        SCOPED_TRACE(testing::Message() << shape << "/" << phase);
        EXPECT_EQ(SNDEaseAction::easeFunctionForShape(shape, phase), nullptr);
        plat::LogCapture log;
        std::vector<std::string> events;
        // A refused curve gives no action at all, so callers have to expect null.
        EXPECT_EQ(SNDEaseAction::actionWithShape(shape, phase, LoggingAction::make("x", 1, events)), nullptr);
        EXPECT_TRUE(
            log.contains("SND Error: +[SNDEaseAction actionWithShape:phase:action:]: No easing curve"))
            << log.text();
    }
}

TEST_F(SNDActionTest, AnEaseActionReshapesTheProgressOfItsAction) {
    auto inner = LoggingAction::make("inner", 2, log);
    auto eased = SNDEaseAction::actionWithShape(kSNDEaseShapeSine, kSNDEasePhaseIn, inner);
    ASSERT_NE(eased, nullptr);
    eased->prepareWithTarget(&target);
    EXPECT_FLOAT_EQ(eased->duration(), 2.0f);
    eased->startAction();
    eased->updateCompletion(0.5f);
    // Only updateCompletion passes a proportion on. Preparing and starting the eased action add no
    // update of their own.
    ASSERT_EQ(inner->updates.size(), 1u);
    EXPECT_FLOAT_EQ(inner->updates[0], sineCurveIn(0.5f));
}

TEST_F(SNDActionTest, TheFirstTickAdvancesByZeroAndLaterOnesByTheMeasuredTime) {
    auto first = LoggingAction::make("first", 1, log);
    const double start = time.now();
    first->runWithTarget(&target);
    EXPECT_TRUE(SNDActionManager::sharedInstance().timerRunning());
    time.runFor(0.5);
    // Joining while others run: advanced by the whole time since the previous tick.
    auto second = LoggingAction::make("second", 1, log);
    // No tick has run for this action yet: its first update comes from runWithTarget, and index 1
    // is the first tick that includes it.
    second->runWithTarget(&target);
    const double secondStart = time.now();
    time.runFor(2.0);

    ASSERT_GE(first->updates.size(), 3u);
    EXPECT_EQ(first->updates[0], 0.0f); // from runWithTarget
    EXPECT_EQ(first->updates[1], 0.0f); // the first tick
    EXPECT_NEAR(first->times[1] - start, SNDActionManager::kStepInterval, 1e-9);
    EXPECT_EQ(first->updates.back(), 1.0f);
    // The second that the action lasts is measured from the first tick, not from runWithTarget, so
    // it ends up to one step later than its start time suggests.
    EXPECT_GE(first->times.back() - first->times[1], 1.0 - 1e-9);
    EXPECT_LT(first->times.back() - first->times[1], 1.0 + SNDActionManager::kStepInterval - 1e-9);

    ASSERT_GE(second->updates.size(), 2u);
    EXPECT_NEAR(second->updates[1], SNDActionManager::kStepInterval, 1e-6); // 1 s long: proportion = seconds
    // It may have been started partway through a step and is still advanced by the full step, so
    // it can run slightly ahead of its own start time.
    EXPECT_LE(second->times[1] - secondStart, SNDActionManager::kStepInterval + 1e-9);
}

TEST_F(SNDActionTest, TwoActionsOnOneTargetShareItsEntryUntilBothAreGone) {
    auto shortOne = SNDPropertyAction::gainActionWithDuration(0.2f, 0.0f);
    auto longOne = SNDPropertyAction::panActionWithDuration(0.6f, 1.0f);
    shortOne->runWithTarget(&target);
    longOne->runWithTarget(&target);
    SNDActionManager& manager = SNDActionManager::sharedInstance();
    time.runFor(0.1);
    // The list has one entry per target, not per action.
    EXPECT_EQ(manager.targets(), (std::vector<SNDActionTarget*>{&target}));
    // Now 0.5 s in: the 0.2 s action is over and the 0.6 s one is not, so the entry has to survive
    // the end of the first.
    time.runFor(0.4);
    EXPECT_FALSE(shortOne->running());
    EXPECT_EQ(manager.targets(), (std::vector<SNDActionTarget*>{&target}));
    time.runFor(0.5);
    EXPECT_TRUE(manager.targets().empty());
    EXPECT_FALSE(manager.timerRunning());

    // The next action brings a new timer.
    SNDPropertyAction::gainActionWithDuration(0.2f, 1.0f)->runWithTarget(&target);
    EXPECT_TRUE(manager.timerRunning());
    time.runFor(0.5);
    EXPECT_FLOAT_EQ(target.gain, 1.0f);
    EXPECT_FALSE(manager.timerRunning());
}

TEST_F(SNDActionTest, AnActionStoppedBeforeItsFirstTickIsNeverUpdatedAndLeavesNoTimer) {
    auto action = LoggingAction::make("a", 1, log);
    action->runWithTarget(&target);
    // The action was handed to the manager but no tick has seen it yet. The next tick must drop it
    // without an update, and the timer must not keep running for it.
    action->stopAction();
    time.runFor(1.0);
    EXPECT_EQ(action->updates, (std::vector<float>{0.0f})); // only runWithTarget's
    EXPECT_FALSE(SNDActionManager::sharedInstance().timerRunning());
    EXPECT_TRUE(SNDActionManager::sharedInstance().targets().empty());
}

TEST_F(SNDActionTest, TimeSpentAwayDoesNotCount) {
    for (const char* name :
         {plat::Application::DidBecomeActiveNotification, plat::Application::WillEnterForegroundNotification,
          "UIApplicationSignificantTimeChangeNotification"}) {
        SCOPED_TRACE(name);
        auto action = LoggingAction::make("a", 1, log);
        action->runWithTarget(&target);
        time.runFor(0.2);
        const float before = action->updates.back();
        // Ten seconds is far more than the action's length of 1 s. Were the gap counted, the next
        // tick would finish the action at once.
        plat::Clock::advanceBy(10.0); // away: the loop did not run
        plat::NotificationCenter::defaultCenter().post(name);
        // Just short of a full step, so that the tick after the notification is seen but not a
        // later one that counts measured time again.
        time.runFor(SNDActionManager::kStepInterval * 0.99);
        EXPECT_EQ(action->updates.back(), before); // advanced by 0
        EXPECT_TRUE(action->running());
        // The action then carries on from where it was and finishes normally.
        time.runFor(2.0);
        EXPECT_FALSE(action->running());
    }
}

TEST_F(SNDActionTest, StopAllActionsStopsRegisteredAndPendingActions) {
    auto registered = LoggingAction::make("registered", 5, log);
    registered->runWithTarget(&target);
    time.runFor(0.1);
    RecordingTarget other;
    auto pending = LoggingAction::make("pending", 5, log);
    // The loop does not run between this call and stopAllActions, so no tick has taken in this
    // action yet, unlike the registered one.
    pending->runWithTarget(&other);
    SNDActionManager::sharedInstance().stopAllActions();
    EXPECT_FALSE(registered->running());
    EXPECT_FALSE(pending->running());
    // The actions are marked as stopped at once, but the target list and the timer are checked
    // only after the loop has run again. The list must be empty by the end of the test, because
    // other is destroyed before TearDown purges the manager.
    time.runFor(0.2);
    EXPECT_TRUE(SNDActionManager::sharedInstance().targets().empty());
    EXPECT_FALSE(SNDActionManager::sharedInstance().timerRunning());
}

// The ticks belong to the main run loop, also for an action started on a worker thread.
TEST_F(SNDActionTest, AnActionStartedOnAWorkerThreadIsTickedOnTheMainLoop) {
    auto fade = SNDPropertyAction::gainActionWithDuration(0.5f, 0.0f);
    std::thread worker([&] { fade->runWithTarget(&target); });
    // The worker has ended before the loop runs, so the ticks that complete the fade cannot come
    // from its thread.
    worker.join();
    time.runFor(1.0);
    EXPECT_FLOAT_EQ(target.gain, 0.0f);
    EXPECT_FALSE(fade->running());
}

} // namespace
