/*
 * Checks how connection flags become a status, first through the static rules alone and then
 * through live monitors. The monitors read a process-wide override in place of the real network,
 * so results do not depend on the machine. A change of the override reaches observers only once
 * virtual time runs and while the notifier is started.
 */
#include <gtest/gtest.h>

#include "menus/Reachability.h"
#include "platform/NotificationCenter.h"
#include "platform/Reachability.h"
#include "support/VirtualTime.h"

using Flags = plat::Reachability;
using menus::Reachability;

namespace {
// Clears the override on scope exit, even when an ASSERT returns early, so later tests do not
// inherit it.
struct OverrideReset {
    ~OverrideReset() { plat::Reachability::setOverride(std::nullopt); }
};
} // namespace

// Internet needs kReachable and, where a connection is required, either kIsWWAN or an on-demand or
// on-traffic connection without intervention. Local WiFi needs kReachable and kIsDirect together,
// so a direct flag alone gives 0.
TEST(ReachabilityMonitorTest, TheInternetRuleAndTheLocalWiFiRule) {
    struct Case {
        const char* name;
        uint32_t flags;
        int internet, wifi;
    };
    const Case cases[] = {
        {"airplane mode", 0, 0, 0},
        {"plain route", Flags::kReachable, 1, 0},
        {"direct link", Flags::kReachable | Flags::kIsDirect, 1, 1},
        {"cellular only", Flags::kReachable | Flags::kConnectionRequired | Flags::kIsWWAN, 1, 0},
        {"on demand", Flags::kReachable | Flags::kConnectionRequired | Flags::kConnectionOnDemand, 1, 0},
        {"on traffic", Flags::kReachable | Flags::kConnectionRequired | Flags::kConnectionOnTraffic, 1, 0},
        {"needs intervention",
         Flags::kReachable | Flags::kConnectionRequired | Flags::kConnectionOnDemand |
             Flags::kInterventionRequired,
         0, 0},
        {"required, nothing automatic", Flags::kReachable | Flags::kConnectionRequired, 0, 0},
        {"not reachable but direct", Flags::kIsDirect, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Reachability::networkStatusForFlags(c.flags), c.internet);
        EXPECT_EQ(Reachability::localWiFiStatusForFlags(c.flags), c.wifi);
    }
}

TEST(ReachabilityMonitorTest, MonitorsFollowTheOverrideAndPostChanges) {
    testsupport::VirtualTime time;
    // Declared after the virtual time, so it is destroyed first and the override is cleared while
    // that time still exists.
    OverrideReset reset;
    plat::Reachability::setOverride(Flags::kReachable);
    auto internet = Reachability::reachabilityForInternetConnection();
    auto wifi = Reachability::reachabilityForLocalWiFi();
    ASSERT_TRUE(internet && wifi);
    EXPECT_EQ(internet->currentReachabilityStatus(), 1);
    // The same flags give the two monitors different answers, because kIsDirect is not set.
    EXPECT_EQ(wifi->currentReachabilityStatus(), 0);
    EXPECT_FALSE(internet->connectionRequired());

    int posted = 0;
    // Observes only the internet monitor's notifications, so the WiFi monitor cannot add to the
    // count.
    auto token = plat::NotificationCenter::defaultCenter().addObserver(
        Reachability::kNetworkReachabilityChangedNotification, internet.get(),
        [&](const plat::Notification&) { ++posted; });
    ASSERT_TRUE(internet->startNotifier());
    plat::Reachability::setOverride(0u);
    time.runFor(0.1);
    EXPECT_EQ(posted, 1);
    EXPECT_EQ(internet->currentReachabilityStatus(), 0);
    internet->stopNotifier();
    // A real change from 0 back to reachable, so the count staying at 1 shows that the stopped
    // notifier posts nothing.
    plat::Reachability::setOverride(Flags::kReachable);
    time.runFor(0.1);
    EXPECT_EQ(posted, 1);
}

// An empty name gives null, so callers must test the result before using it.
TEST(ReachabilityMonitorTest, AnEmptyHostNameMakesNoMonitor) {
    EXPECT_EQ(Reachability::reachabilityWithHostName(""), nullptr);
    EXPECT_NE(Reachability::reachabilityWithHostName("example.org"), nullptr);
}
