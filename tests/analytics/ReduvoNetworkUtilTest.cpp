// The analytics client's view of the network: the status a reachability's flags give, its code
// in the reports, the "likely not reachable" error, the service URLs and their defaults.
#include <gtest/gtest.h>

#include "analytics/upload/ReduvoNetworkUtil.h"
#include "platform/NotificationCenter.h"
#include "platform/Reachability.h"
#include "support/VirtualTime.h"

namespace analytics {
namespace {

using R = plat::Reachability;

// The status, the last error and the URLs are static state shared by the whole process, hence the
// reset on both sides of each test. Lifting the override keeps forced flags from reaching later
// tests.
class NetworkUtilTest : public testing::Test {
protected:
    void SetUp() override { ReduvoNetworkUtil::resetForTesting(); }
    void TearDown() override {
        ReduvoNetworkUtil::resetForTesting();
        R::setOverride(std::nullopt);
    }
};

TEST_F(NetworkUtilTest, FlagsGiveTheStatusFirstMatchWins) {
    auto host = ReduvoReachability::reduvoReachabilityWithHostName("example.com");
    auto wifi = ReduvoReachability::reduvoReachabilityForLocalWiFi();
    ASSERT_TRUE(host && wifi);
    EXPECT_EQ(wifi->key(), "LocalWiFiConnection");
    EXPECT_EQ(ReduvoReachability::reduvoReachabilityForInternetConnection()->key(), "InternetConnection");
    struct Case {
        uint32_t flags;
        int host, wifi;
    };
    // The two kinds read the same flags differently: kReachable alone is 1 for the host and 0 for
    // local WiFi, which needs kIsDirect as well. Flags also act in combination:
    // kConnectionOnTraffic gives the host 0, yet with kConnectionRequired added it gives 1, so a
    // change to the order of the checks shows up here.
    for (const auto& c : std::vector<Case>{
             {0, 0, 0},
             {R::kIsWWAN, 0, 0}, // not reachable wins
             {R::kReachable, 1, 0},
             {R::kReachable | R::kIsDirect, 1, 1},
             {R::kReachable | R::kIsWWAN, 2, 0},
             {R::kReachable | R::kTransientConnection | R::kConnectionRequired, 0, 0},
             {R::kReachable | R::kTransientConnection | R::kConnectionRequired | R::kIsLocalAddress, 0, 0},
             {R::kReachable | R::kTransientConnection, 1, 0},
             {R::kReachable | R::kConnectionOnTraffic, 0, 0},
             {R::kReachable | R::kConnectionRequired | R::kConnectionOnTraffic, 1, 0},
         }) {
        SCOPED_TRACE(c.flags);
        EXPECT_EQ(host->reduvoNetworkStatusForFlags(c.flags), c.host);
        EXPECT_EQ(wifi->reduvoNetworkStatusForFlags(c.flags), c.wifi);
    }
    // The address is in network byte order: on a little-endian machine 0x0100007F lies in memory
    // as 7F 00 00 01, which reads as 127.0.0.1.
    EXPECT_EQ(ReduvoReachability::reduvoMakeAddressKey(0x0100007Fu), "127.0.0.1");
}

TEST_F(NetworkUtilTest, StartingReadsTheStatusOnceAndEveryChangeIsAnnounced) {
    testsupport::VirtualTime time;
    EXPECT_TRUE(ReduvoNetworkUtil::isNetworkReachable()) << "reachable until known";
    // Status 0 does not by itself mean unreachable: before the start it stands beside a reachable
    // answer.
    EXPECT_EQ(ReduvoNetworkUtil::networkStatus(), 0);
    // The override has to be in place before the start, which takes its first status from it.
    R::setOverride(R::kReachable | R::kIsWWAN);
    ReduvoNetworkUtil::initNetworkReachability();
    // These codes differ from the reachability's own: kReachable with kIsWWAN is 2 there and 3
    // here, kReachable alone is 1 there and 2 here, and 0 stays 0.
    EXPECT_EQ(ReduvoNetworkUtil::networkStatus(), 3);
    int announced = 0;
    auto token = plat::NotificationCenter::defaultCenter().addObserver(
        ReduvoNetworkUtil::kNetworkStatusChangedNotification, nullptr,
        [&](const plat::Notification&) { ++announced; });
    R::setOverride(0u);
    // The virtual clock runs until idle after each change, so that the change has been handled
    // before the checks.
    time.runUntilIdle();
    EXPECT_FALSE(ReduvoNetworkUtil::isNetworkReachable());
    EXPECT_EQ(ReduvoNetworkUtil::networkStatus(), 0);
    EXPECT_TRUE(ReduvoNetworkUtil::isNetworkLikelyNotReachable());
    R::setOverride(R::kReachable);
    time.runUntilIdle();
    EXPECT_EQ(ReduvoNetworkUtil::networkStatus(), 2);
    // One for the loss and one for the return; the status read at the start came before the
    // observer was added.
    EXPECT_EQ(announced, 2);
    ReduvoNetworkUtil::initNetworkReachability(); // a second start does nothing
    // This single change must raise the count by one, from 2 to 3; a second start that listened
    // again could announce it twice.
    R::setOverride(R::kReachable | R::kIsWWAN);
    time.runUntilIdle();
    EXPECT_EQ(announced, 3);
}

TEST_F(NetworkUtilTest, TheLikelyNotReachableErrorIsClearedByTheNextOutcome) {
    EXPECT_FALSE(ReduvoNetworkUtil::isNetworkLikelyNotReachable());
    ReduvoNetworkUtil::setNetworkLikelyNotReachable();
    EXPECT_TRUE(ReduvoNetworkUtil::isNetworkLikelyNotReachable());
    ReduvoNetworkUtil::setLastNetworkOperationError(std::nullopt); // a successful transfer
    EXPECT_FALSE(ReduvoNetworkUtil::isNetworkLikelyNotReachable());
}

TEST_F(NetworkUtilTest, ServiceURLsStartAtTheirDefaultsAndFollowOneBase) {
    EXPECT_EQ(ReduvoNetworkUtil::serverURL(), "https://data.reduvo.net/aas.do");
    EXPECT_EQ(ReduvoNetworkUtil::pulseServerUrl(), "https://config.reduvo.net/sdk/v1/config");
    EXPECT_EQ(ReduvoNetworkUtil::pulseCBServerUrl(), "https://data.reduvo.net/pcr.do");
    ReduvoNetworkUtil::setServerURL("http://x/aas.do");
    ReduvoNetworkUtil::setAdLogServerUrl("http://y/log");
    ReduvoNetworkUtil::setPulseServerUrl("http://z/config");
    ReduvoNetworkUtil::setSecureTransportEnabledDeprecated(false);
    // The report and ad log URLs no longer show the values just set, while the configuration URL
    // does. The checks cover the setters and the secure transport call together, not one by one.
    EXPECT_EQ(ReduvoNetworkUtil::serverURL(), "https://data.reduvo.net/aas.do");
    EXPECT_EQ(ReduvoNetworkUtil::adLogServerUrl(), "http://adlog.reduvo.net/postAdLog.do");
    EXPECT_EQ(ReduvoNetworkUtil::pulseServerUrl(), "http://z/config") << "configuration URL kept";
    ReduvoNetworkUtil::setAppCloudServerToStaging(true);
    EXPECT_EQ(ReduvoNetworkUtil::appCloudServerUrl(), "https://staging.cloud.reduvo.net/");

    // Both trailing slashes are dropped before the paths are joined, so each result has a single
    // slash after the port.
    auto urls = ReduvoNetworkUtil::serviceURLsForBase("http://127.0.0.1:8080//");
    ASSERT_TRUE(urls);
    EXPECT_EQ(urls->report, "http://127.0.0.1:8080/aas.do");
    EXPECT_EQ(urls->configuration, "http://127.0.0.1:8080/sdk/v1/config");
    EXPECT_EQ(urls->callbackReport, "http://127.0.0.1:8080/pcr.do");
    // In turn: nothing at all, no scheme, a scheme other than HTTP, and a scheme with no host.
    for (const char* bad : {"", "127.0.0.1:8080", "ftp://host", "http://"})
        EXPECT_FALSE(ReduvoNetworkUtil::serviceURLsForBase(bad)) << bad;
}

} // namespace
} // namespace analytics
