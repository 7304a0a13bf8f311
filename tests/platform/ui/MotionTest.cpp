// The accelerometer stand-in: samples at its interval on the run loop, arrow keys lean the
// device gradually, a stick beyond its dead zone wins over the keys, injected tilt wins over
// both, and bad intervals are refused.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "platform/Log.h"
#include "platform/ui/Motion.h"
#include "support/VirtualTime.h"

using plat::Motion;

namespace {

// Controls the test holds, and a clean device around each test.
struct MotionFixture : testing::Test {
    // The tests change this between runs of the clock; the reader copies it when asked, so a
    // change counts from the next sample on.
    Motion::Controls held;
    testsupport::VirtualTime time;
    MotionFixture() {
        Motion::clearInjectedTilt();
        Motion::setControlsReader([this] { return held; });
    }
    ~MotionFixture() override {
        Motion::clearInjectedTilt();
        // The reader is set on the class and captures this fixture, so it must go before `held`
        // does.
        Motion::setControlsReader(nullptr);
    }
};

TEST_F(MotionFixture, SamplesArriveAtTheUpdateIntervalUntilStopped) {
    Motion motion;
    motion.setAccelerometerUpdateInterval(0.025);
    std::vector<double> at;
    motion.startAccelerometerUpdates(
        [&](const Motion::Acceleration&) { at.push_back(time.now() - time.start()); });
    EXPECT_TRUE(motion.isAccelerometerActive());
    // Samples fall at 0.025, 0.05, 0.075 and 0.1; the extra 0.0001 keeps rounding from losing the
    // fourth.
    time.runFor(0.1001);
    ASSERT_EQ(at.size(), 4u);
    EXPECT_NEAR(at[0], 0.025, 1e-6);
    EXPECT_NEAR(at[3], 0.1, 1e-6);

    motion.stopAccelerometerUpdates();
    EXPECT_FALSE(motion.isAccelerometerActive());
    time.runFor(0.1);
    EXPECT_EQ(at.size(), 4u);
}

TEST_F(MotionFixture, HeldArrowKeyLeansTheDeviceOverAQuarterSecondAndBack) {
    Motion motion;
    motion.setAccelerometerUpdateInterval(0.025);
    double y = 0;
    motion.startAccelerometerUpdates([&](const Motion::Acceleration& a) { y = a.y; });
    held.right = true;
    time.runFor(0.1001); // four steps of 0.1
    EXPECT_NEAR(y, 0.4, 1e-9);
    // Twelve more steps of 0.1 would pass 1.0, so this also shows that the lean stops there.
    time.runFor(0.3);
    EXPECT_NEAR(y, 1.0, 1e-9);
    held.right = false;
    held.left = true;
    // From 1.0 to -1.0 is twenty steps of 0.1, which at 0.025 seconds each take just this half
    // second.
    time.runFor(0.5);
    EXPECT_NEAR(y, -1.0, 1e-9);
    held.left = false;
    time.runFor(0.25);
    EXPECT_NEAR(y, 0.0, 1e-9);
    held.left = held.right = true; // both cancel out
    time.runFor(0.1);
    EXPECT_NEAR(y, 0.0, 1e-9);
}

TEST_F(MotionFixture, StickBeyondItsDeadZoneWinsOverTheKeysAndInjectedTiltOverBoth) {
    struct Case {
        double stick;
        bool injected;
        double want;
    };
    // The right key is held in each case, so 1.0 is also the keys' answer: 0.05 and NAN fall back
    // to it, while -1.0 has to overrule it. That 0.56 gives 0.5 shows the stick's travel is
    // rescaled past its dead zone.
    for (const Case& c : {Case{0.05, false, 1.0}, Case{1.0, false, 1.0}, Case{-1.0, false, -1.0},
                          Case{0.56, false, 0.5}, Case{NAN, false, 1.0}, Case{-1.0, true, -0.3}}) {
        SCOPED_TRACE(c.stick);
        Motion motion;
        motion.setAccelerometerUpdateInterval(0.025);
        // No tilt reaches 99, so a handler that was not called fails the check.
        double y = 99;
        motion.startAccelerometerUpdates([&](const Motion::Acceleration& a) { y = a.y; });
        held = {false, true, c.stick};
        if (c.injected)
            Motion::injectTilt(-0.3);
        // Twenty samples, twice what the keys need to lean fully from level.
        time.runFor(0.5);
        EXPECT_NEAR(y, c.want, 1e-9);
        // Injected tilt is shared by the whole class and would decide the next case too.
        Motion::clearInjectedTilt();
    }
}

TEST_F(MotionFixture, InjectedTiltIsClampedAndNonFiniteValuesIgnored) {
    Motion::injectTilt(3);
    EXPECT_EQ(Motion::injectedTilt(), 1.0);
    Motion::injectTilt(NAN);
    EXPECT_EQ(Motion::injectedTilt(), 1.0);
    Motion::injectTilt(-0.25);
    Motion motion;
    motion.setAccelerometerUpdateInterval(0.05);
    // With an empty handler samples are still taken, and are read from accelerometerData()
    // instead.
    motion.startAccelerometerUpdates({});
    time.runFor(0.05);
    ASSERT_TRUE(motion.accelerometerData());
    EXPECT_DOUBLE_EQ(motion.accelerometerData()->y, -0.25);
    // The vector is not scaled to unit length: z is a whole -1.0 beside a y of -0.25.
    EXPECT_DOUBLE_EQ(motion.accelerometerData()->z, -1.0);
}

TEST_F(MotionFixture, BadIntervalsAreRefusedWithALogLine) {
    Motion motion;
    motion.setAccelerometerUpdateInterval(0.025);
    for (double bad : {0.0, -1.0, double(INFINITY), double(NAN)}) {
        // A fresh capture for each value, so one refusal's line cannot pass for another's.
        plat::LogCapture log;
        motion.setAccelerometerUpdateInterval(bad);
        EXPECT_TRUE(log.contains("update interval")) << bad;
        EXPECT_DOUBLE_EQ(motion.accelerometerUpdateInterval(), 0.025);
    }
}

} // namespace
