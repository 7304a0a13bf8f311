/*
 * Checks, on a virtual clock, that the shared heart beater posts its notification at a steady
 * interval, that a second creation returns the running one, and that purging stops it. The fixture
 * counts the notifications.
 */
#include <gtest/gtest.h>

#include "analytics/ReduvoHeartBeater.h"
#include "platform/NotificationCenter.h"
#include "support/VirtualTime.h"

namespace analytics {
namespace {

class ReduvoHeartBeaterTest : public testing::Test {
protected:
    void SetUp() override {
        // The beater is shared by the whole process, so one left by an earlier test would add its
        // beats to the count.
        ReduvoHeartBeater::purgeSharedInstance();
        token_ = plat::NotificationCenter::defaultCenter().addObserver(
            ReduvoHeartBeater::kHeartBeatNotification, nullptr, [this](const plat::Notification& n) {
                EXPECT_EQ(n.object, nullptr);
                ++beats_;
            });
    }
    void TearDown() override {
        ReduvoHeartBeater::purgeSharedInstance();
        token_.reset();
    }
    testsupport::VirtualTime time_;
    plat::NotificationCenter::Token token_;
    int beats_ = 0;
};

TEST_F(ReduvoHeartBeaterTest, BeatsOnceEverySecond) {
    EXPECT_EQ(ReduvoHeartBeater::instance(), nullptr);
    const auto beater = ReduvoHeartBeater::createAndStartInstance(1.0);
    // Stops just short of the first second, which shows that creation itself posts no beat.
    time_.runFor(0.99);
    EXPECT_EQ(beats_, 0);
    time_.runFor(0.02);
    EXPECT_EQ(beats_, 1);
    time_.runFor(3.0);
    EXPECT_EQ(beats_, 4);
}

TEST_F(ReduvoHeartBeaterTest, ASecondCreationNeitherRestartsNorDoubles) {
    const auto first = ReduvoHeartBeater::createAndStartInstance(1.0);
    time_.runFor(0.5);
    // The shorter interval is ignored: at 0.1 s, the 0.6 s below would bring about six beats
    // instead of one.
    const auto second = ReduvoHeartBeater::createAndStartInstance(0.1);
    EXPECT_EQ(first, second);
    EXPECT_EQ(ReduvoHeartBeater::instance(), first);
    time_.runFor(0.6); // the first beat keeps its phase
    EXPECT_EQ(beats_, 1);
    time_.runFor(1.0);
    EXPECT_EQ(beats_, 2);
}

TEST_F(ReduvoHeartBeaterTest, DroppingTheBeaterStopsTheBeat) {
    // The returned pointer is not kept, so nothing in the test holds the beater when it is purged.
    ReduvoHeartBeater::createAndStartInstance(1.0);
    time_.runFor(2.5);
    EXPECT_EQ(beats_, 2);
    ReduvoHeartBeater::purgeSharedInstance();
    time_.runFor(3.0);
    EXPECT_EQ(beats_, 2);
}

} // namespace
} // namespace analytics
