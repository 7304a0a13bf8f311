/*
 * Checks how reachability flags become a status number and how a monitor reports changes. The
 * flags are faked through a process-wide override, so no real network is involved, and virtual
 * time decides when pending reports are delivered. A report runs in a fixed order: the status is
 * stored, then the block sees it, and a notification carries the same number. The numbers are -1
 * for unknown, 0 for not reachable, 1 for cellular and 2 for WiFi.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "ads/net/Roriziviva_NetNetworkReachabilityManager.h"
#include "platform/NotificationCenter.h"
#include "platform/Reachability.h"
#include "platform/Value.h"
#include "support/VirtualTime.h"

using namespace ads;
using plat::Reachability;

namespace {

// Overrides the flags for the length of a scope. Despite the name it takes any flags, and the
// tests below use it to appear online.
struct Offline {
    explicit Offline(uint32_t flags) { Reachability::setOverride(flags); }
    // Clearing the override here, even after a failed ASSERT returns early, keeps the faked flags
    // from leaking into later tests.
    ~Offline() { Reachability::setOverride(std::nullopt); }
};

} // namespace

TEST(NetworkReachabilityManagerTest, StatusFromFlagsNumbersWiFiTwoAndCellularOne) {
    constexpr uint32_t R = Reachability::kReachable, Req = Reachability::kConnectionRequired,
                       Dem = Reachability::kConnectionOnDemand, Int = Reachability::kInterventionRequired,
                       Wwan = Reachability::kIsWWAN, Traffic = Reachability::kConnectionOnTraffic;
    struct Case {
        uint32_t flags;
        int64_t status;
    };
    // Without the reachable flag the answer is 0 whatever else is set. A required connection also
    // gives 0, unless it can come up on demand or on traffic without the user having to step in;
    // needing intervention cancels that. Only then does the WWAN flag choose 1 over 2.
    for (const Case& c :
         {Case{R, 2}, Case{R | Wwan, 1}, Case{R | Req, 0}, Case{R | Req | Dem, 2}, Case{R | Req | Traffic, 2},
          Case{R | Req | Dem | Int, 0}, Case{0, 0}, Case{Req | Dem | Wwan, 0}}) {
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(Roriziviva_NetNetworkReachabilityManager::statusForFlags(c.flags), c.status);
    }
}

TEST(NetworkReachabilityManagerTest, ANewMonitorIsUnknownUntilItsFirstReport) {
    const auto monitor = Roriziviva_NetNetworkReachabilityManager::manager();
    EXPECT_EQ(monitor->networkReachabilityStatus(), -1);
    EXPECT_FALSE(monitor->isReachable());
    EXPECT_EQ(monitor->localizedNetworkReachabilityStatusString(), "Unknown");
    EXPECT_EQ(RZNetStringFromNetworkReachabilityStatus(2), "Reachable via WiFi");
    EXPECT_EQ(RZNetStringFromNetworkReachabilityStatus(1), "Reachable via WWAN");
    EXPECT_EQ(RZNetStringFromNetworkReachabilityStatus(0), "Not Reachable");
    // A number outside the known statuses reads as unknown instead of failing.
    EXPECT_EQ(RZNetStringFromNetworkReachabilityStatus(7), "Unknown");
    // The derived property has to announce the status as its source, or observers of
    // reachableViaWiFi would not hear of changes. A key that is not derived gets an empty set.
    EXPECT_EQ(
        Roriziviva_NetNetworkReachabilityManager::keyPathsForValuesAffectingValueForKey("reachableViaWiFi"),
        std::set<std::string>{"networkReachabilityStatus"});
    EXPECT_TRUE(
        Roriziviva_NetNetworkReachabilityManager::keyPathsForValuesAffectingValueForKey("other").empty());
    EXPECT_EQ(Roriziviva_NetNetworkReachabilityManager::managerForDomain(""), nullptr);
}

TEST(NetworkReachabilityManagerTest, EveryReportStoresCallsTheBlockAndPostsOnTheMainQueue) {
    testsupport::VirtualTime time;
    Offline online(Reachability::kReachable);
    const auto monitor = Roriziviva_NetNetworkReachabilityManager::manager();
    std::vector<int64_t> blockSaw, notified;
    monitor->setReachabilityStatusChangeBlock([&](int64_t status) {
        EXPECT_EQ(monitor->networkReachabilityStatus(), status) << "stored before the block runs";
        blockSaw.push_back(status);
    });
    auto token = plat::NotificationCenter::defaultCenter().addObserver(
        RZNetReachabilityChangeNotification, nullptr, [&](const plat::Notification& n) {
            // An ASSERT inside the lambda leaves only the lambda, so a notification without user
            // info is recorded as a failure and the test goes on.
            ASSERT_TRUE(n.userInfo);
            notified.push_back(n.userInfo->at(RZNetReachabilityNotificationStatusItem).get<int64_t>());
        });
    monitor->startMonitoring();
    monitor->startMonitoring(); // restarts cleanly: one registration
    time.runFor(0.1);
    ASSERT_FALSE(blockSaw.empty()) << "the initial read reports without any change";
    EXPECT_EQ(blockSaw.back(), 2);
    EXPECT_TRUE(monitor->isReachableViaWiFi());
    EXPECT_FALSE(monitor->isReachableViaWWAN());
    // How many reports the start produces is left open; later counts are taken relative to this
    // one.
    const size_t initial = blockSaw.size();

    // Flags that change but give the same status are still reported.
    Reachability::setOverride(Reachability::kReachable | Reachability::kIsDirect);
    time.runFor(0.1);
    EXPECT_EQ(blockSaw.size(), initial + 1);
    EXPECT_EQ(blockSaw.back(), 2);

    Reachability::setOverride(0);
    time.runFor(0.1);
    EXPECT_EQ(blockSaw.back(), 0);
    EXPECT_FALSE(monitor->isReachable());
    // Every report posts its status, in order. The notification carries no sender, so the shared
    // monitor, if an earlier test's network manager started it, adds its own reports in between.
    auto next = notified.begin();
    // Looks for blockSaw as an ordered subsequence of notified. For example 2, 2, 0 is found in 2,
    // 2, 2, 0: each search starts just after the previous match, so extra reports are skipped but
    // a missing or swapped one is caught.
    for (const int64_t status : blockSaw) {
        next = std::find(next, notified.end(), status);
        ASSERT_NE(next, notified.end()) << "a report of " << status << " posted nothing";
        ++next;
    }

    monitor->stopMonitoring();
    // The flags change only after monitoring has stopped, so a monitor still listening would move
    // from 0 to 2.
    Reachability::setOverride(Reachability::kReachable);
    time.runFor(0.1);
    EXPECT_EQ(monitor->networkReachabilityStatus(), 0) << "idle monitors keep their last status";
}

TEST(NetworkReachabilityManagerTest, AMonitorGoneBeforeItsFirstReportStoresAndCallsNothing) {
    testsupport::VirtualTime time;
    Offline online(Reachability::kReachable);
    int blockCalls = 0;
    {
        // The monitor is destroyed at the end of this inner scope, before virtual time has moved.
        // Its first report is then still pending and must find nothing to call.
        const auto monitor = Roriziviva_NetNetworkReachabilityManager::manager();
        monitor->setReachabilityStatusChangeBlock([&](int64_t) { ++blockCalls; });
        monitor->startMonitoring();
    }
    time.runFor(0.1);
    EXPECT_EQ(blockCalls, 0);
}

TEST(NetworkReachabilityManagerTest, TheSharedMonitorIsOneObject) {
    EXPECT_EQ(Roriziviva_NetNetworkReachabilityManager::sharedManager(),
              Roriziviva_NetNetworkReachabilityManager::sharedManager());
}
