// The game's ad client against the loopback ad server: the adapter's road to the game's
// delegate, and a whole in-process session that starts the client at launch.
#include <algorithm>

#include <gtest/gtest.h>

#include "RorizivivaAdClient.h"
#include "SessionHarness.h"
#include "ads/client/RZTrack.h"
#include "ads/client/Roriziviva.h"
#include "ads/net/RZHTTPAPIRequest.h"
#include "game/MainAppDelegate.h"
#include "platform/Reachability.h"
#include "platform/RunLoop.h"
#include "support/AdServer.h"
#include "support/RunMainUntil.h"
#include "support/VirtualTime.h"

namespace {

using game::MainAppDelegate;

struct GameDelegate : game::AdClientDelegate {
    std::vector<std::string> cached;
    std::vector<bool> onMain;
    void didCacheInterstitial(const std::string& location) override {
        cached.push_back(location);
        onMain.push_back(plat::RunLoop::isMainThread());
    }
};

// The client's process-wide state, forgotten between tests of one process.
struct AdsReset {
    AdsReset() { forget(); }
    ~AdsReset() {
        forget();
        ads::RZHTTPAPIRequest::initEndpointOverride({});
    }
    static void forget() {
        ads::Roriziviva::purgeSharedInstance();
        ads::RZTrack::purgeSharedInstance();
    }
};

std::vector<std::string> pathsOf(const testsupport::AdServer& server) {
    std::vector<std::string> out;
    for (const auto& r : server.received()) {
        EXPECT_TRUE(r.signatureValid) << r.request.path;
        EXPECT_EQ(r.request.header("X-Roriziviva-App").value_or(""), MainAppDelegate::kAppId);
        out.push_back(r.request.path);
    }
    return out;
}

const std::vector<std::string> kRoad = {"/api/config", "/api/install", "/webview/v2/prefetch",
                                        "/webview/v2/interstitial/get"};

// Whether every path of the start-up road reached the server. The game hears of the cached ad
// once the ad's own request is answered; the prefetch listing, on a connection of its own, may
// still be on its way then.
bool roadArrived(const testsupport::AdServer& server) {
    return std::all_of(kRoad.begin(), kRoad.end(),
                       [&](const std::string& p) { return !server.receivedAt(p).empty(); });
}

// The paths of the start-up road, in the order they first came. The configuration answers
// first; the requests after it leave one after the other on their own connections and may
// arrive in any order, so those are given sorted as the road lists them.
std::vector<std::string> roadOf(const std::vector<std::string>& paths) {
    std::vector<std::string> seen;
    for (const auto& p : paths)
        if (std::find(kRoad.begin(), kRoad.end(), p) != kRoad.end() &&
            std::find(seen.begin(), seen.end(), p) == seen.end())
            seen.push_back(p);
    if (!seen.empty() && seen.front() == kRoad.front())
        std::sort(seen.begin() + 1, seen.end(), [](const std::string& a, const std::string& b) {
            return std::find(kRoad.begin(), kRoad.end(), a) < std::find(kRoad.begin(), kRoad.end(), b);
        });
    return seen;
}

TEST(AdClientTest, TheGamesDelegateHearsTheCachedGameOverOnTheMainThread) {
    AdsReset reset;
    testsupport::VirtualTime time;
    plat::Reachability::setOverride(plat::Reachability::kReachable);
    testsupport::AdServer server{MainAppDelegate::kAppSignature};
    GameDelegate delegate;
    {
        app::RorizivivaAdClient client(server.baseURL());
        client.startWithAppId(MainAppDelegate::kAppId, MainAppDelegate::kAppSignature, &delegate);
        client.cacheInterstitial(MainAppDelegate::kInterstitialLocation);
        ASSERT_TRUE(
            testsupport::runMainUntil([&] { return !delegate.cached.empty() && roadArrived(server); }));
        EXPECT_EQ(delegate.cached, std::vector<std::string>{"Game Over"});
        EXPECT_EQ(delegate.onMain, std::vector<bool>{true});
        EXPECT_EQ(roadOf(pathsOf(server)), kRoad);

        // A notice still on its way when the client object goes reaches no one.
        client.cacheInterstitial(MainAppDelegate::kInterstitialLocation);
    }
    time.runFor(1);
    EXPECT_EQ(delegate.cached.size(), 1u);
    plat::Reachability::setOverride(std::nullopt);
}

TEST(AdClientTest, AGameSessionStartsTheClientAtLaunchAgainstTheNamedServer) {
    AdsReset reset;
    testsupport::AdServer server{MainAppDelegate::kAppSignature};
    app::Options options;
    options.adEndpoint = server.baseURL();
    options.match = "career";
    sessiontest::Session s(options, "");
    ASSERT_TRUE(s.game);
    s.application.launch();
    ASSERT_TRUE(testsupport::runMainUntil(
        [&] { return ads::Roriziviva::hasInterstitial("Game Over") && roadArrived(server); }));
    s.time.runFor(30);
    EXPECT_EQ(roadOf(pathsOf(server)), kRoad);
    EXPECT_GT(s.game->surface().presentCount(), 0u);
}

} // namespace
