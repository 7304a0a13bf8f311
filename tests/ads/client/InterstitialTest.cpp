// Interstitials against the loopback ad server on virtual time, shown by the real presenter in
// a window with the test view: the cache and show roads, their merging, the re-cache after a
// show, every failure the host hears, and show/close cycles that leave nothing behind.
#include "AdClientTest.h"
#include "ads/client/RZCacheRequestRetryManager.h"
#include "ads/net/RZVideoPrefetcher.h"
#include "support/KillRounds.h"
#include "support/LoopbackServer.h"

using namespace clienttest;
using ads::Roriziviva;
using testsupport::TestAdView;

namespace {

class InterstitialTest : public AdClientTest {};

TEST_F(InterstitialTest, ACachedAdIsShownClosedAndCachedAgainASecondAfterTheShowRequest) {
    auto delegate = startCached();
    EXPECT_EQ(countOf(server, "/interstitial/get"), 1);
    ASSERT_EQ(server.receivedAt("/interstitial/get")[0].body.value("cache", ""), "1");
    EXPECT_TRUE(views.empty()) << "caching keeps only the response";
    delegate->clear();

    Roriziviva::showInterstitial(kGameOver);
    ASSERT_TRUE(until([&] { return countOf(server, "/interstitial/show") == 1; }));
    const double shownAt = time.now();
    const auto show = server.receivedAt("/interstitial/show")[0];
    EXPECT_EQ(show.body.value("cached", ""), "1");
    EXPECT_EQ(show.body.value("location", ""), kGameOver);
    EXPECT_EQ(show.body.value("ad_id", ""), "ad-1");
    EXPECT_TRUE(show.signatureValid);
    EXPECT_EQ(hostHeard(*delegate),
              (std::vector<std::string>{"shouldDisplayInterstitial", "didDisplayInterstitial"}));
    EXPECT_TRUE(Roriziviva::isViewVisible());
    EXPECT_FALSE(Roriziviva::hasInterstitial(kGameOver)) << "a shown ad leaves the cache";
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ(views[0]->count("start"), 1);
    for (bool main : views[0]->onMain)
        EXPECT_TRUE(main);

    views[0]->close();
    time.runFor(0.3); // the presenter's exit animation
    EXPECT_EQ(hostHeard(*delegate),
              (std::vector<std::string>{"shouldDisplayInterstitial", "didDisplayInterstitial",
                                        "didDismissInterstitial", "didCloseInterstitial"}));
    EXPECT_FALSE(Roriziviva::isViewVisible());
    EXPECT_EQ(views[0]->count("destroy"), 1);
    views[0]->close(); // a second close while dismissed changes nothing
    time.runFor(0.3);
    EXPECT_EQ(delegate->count("didCloseInterstitial"), 1);

    ASSERT_TRUE(until([&] { return countOf(server, "/interstitial/get") == 2; }));
    EXPECT_GE(time.now() - shownAt, 1.0) << "the re-cache waits a second after the show's answer";
    const auto again = server.receivedAt("/interstitial/get")[1];
    EXPECT_EQ(again.body.value("cache", ""), "1");
    ASSERT_TRUE(until([&] { return delegate->count("didCacheInterstitial") == 1; }));
}

TEST_F(InterstitialTest, RequestsForOneLocationMergeAndAShowWithNothingCachedLoadsAndShows) {
    auto delegate = startInitialized();
    // Two caches in a row: one request, the second only logs.
    Roriziviva::cacheInterstitial(kGameOver);
    Roriziviva::cacheInterstitial(kGameOver);
    ASSERT_TRUE(until([&] { return delegate->count("didCacheInterstitial") == 1; }));
    settle();
    EXPECT_EQ(countOf(server, "/interstitial/get"), 1);
    // Caching what is cached answers again without a request.
    Roriziviva::cacheInterstitial(kGameOver);
    ASSERT_TRUE(until([&] { return delegate->count("didCacheInterstitial") == 2; }));
    EXPECT_EQ(countOf(server, "/interstitial/get"), 1);

    // A show during a running cache request: shown on arrival, never announced as cached.
    Roriziviva::cacheInterstitial("Level Up");
    Roriziviva::showInterstitial("Level Up");
    ASSERT_TRUE(until([&] { return delegate->count("didDisplayInterstitial") == 1; }));
    settle();
    EXPECT_EQ(countOf(server, "/interstitial/get"), 2);
    EXPECT_EQ(server.receivedAt("/interstitial/get")[1].body.value("cache", ""), "1");
    for (const auto& h : delegate->heard())
        EXPECT_FALSE(h.callback == "didCacheInterstitial" && h.location == "Level Up");
    ASSERT_EQ(views.size(), 1u);
    views[0]->close();
    time.runFor(0.3);

    // A show with nothing cached: a load that is not marked as a cache, then the display.
    Roriziviva::showInterstitial("Pause");
    ASSERT_TRUE(until([&] { return delegate->count("didDisplayInterstitial") == 2; }));
    int pauseGets = 0;
    for (const auto& get : server.receivedAt("/interstitial/get")) {
        if (get.body.value("location", "") == "Pause") {
            ++pauseGets;
            EXPECT_FALSE(get.body.contains("cache"));
        }
    }
    EXPECT_EQ(pauseGets, 1);
    // The show request of an ad that was never cached carries no "cached".
    ASSERT_TRUE(until([&] { return countOf(server, "/interstitial/show") == 2; }));
    for (const auto& show : server.receivedAt("/interstitial/show"))
        EXPECT_FALSE(show.body.contains("cached"));
}

TEST_F(InterstitialTest, AShowPressedBeforeTheClientIsReadyShowsOnceItIs) {
    Roriziviva::setAutoCacheAds(false);
    auto delegate = start();
    Roriziviva::showInterstitial(kGameOver); // parked: the facade is not initialized yet
    ASSERT_TRUE(until([&] { return delegate->count("didDisplayInterstitial") == 1; }));
    // Shown as asked, not announced as cached first. (A location parked twice while the client
    // started up may be cached again later, as any re-issued location is.)
    std::vector<std::string> heard;
    for (const auto& h : delegate->heard())
        if (h.location == kGameOver)
            heard.push_back(h.callback);
    const auto display = std::find(heard.begin(), heard.end(), "didDisplayInterstitial");
    EXPECT_EQ(std::find(heard.begin(), display, "didCacheInterstitial"), display);
    std::vector<testsupport::AdServer::Received> gets;
    for (const auto& get : server.receivedAt("/interstitial/get"))
        if (get.body.value("location", "") == kGameOver)
            gets.push_back(get);
    ASSERT_GE(gets.size(), 1u);
    EXPECT_FALSE(gets[0].body.contains("cache"));
}

// The start's first request waits for the listing's answer, not for the files it names: a
// listed video on a host that takes the connection and never answers holds up no ad.
TEST_F(InterstitialTest, TheStartsFirstRequestWaitsForTheListingNotForItsFiles) {
    auto silent = std::make_unique<testsupport::LoopbackServer>();
    server.scriptBody("/api/video-prefetch",
                      {{"status", 200},
                       {"videos", plat::Value::array({{{"id", "silent.mp4"},
                                                       {"video", silent->url("/fault/slow-headers")}}})}});
    auto delegate = start();
    Roriziviva::cacheInterstitial(kGameOver); // parked: the client is not initialized yet
    ASSERT_TRUE(until([&] { return countOf(server, "/interstitial/get") == 1; }, 20))
        << "the request waited for the listed file";
    EXPECT_TRUE(ads::RZVideoPrefetcher::shared().isDownloading("videos", "silent.mp4"));
    ASSERT_TRUE(until([&] { return delegate->count("didCacheInterstitial") == 1; }));
    // The silent host goes away: the file fails at once, and nothing waits for it after the test.
    silent.reset();
    EXPECT_TRUE(
        until([] { return !ads::RZVideoPrefetcher::shared().isDownloading("videos", "silent.mp4"); }));
}

TEST_F(InterstitialTest, EveryRefusalReachesTheHostOnceWithItsCode) {
    struct Case {
        const char* name;
        uint64_t code;
        std::function<void(RecordingDelegate&)> act;
        bool leavesCache; // whether the location is still cached afterwards
    };
    const auto statusBody = [](int status) { return plat::Value{{"status", status}, {"message", "x"}}; };
    const Case cases[] = {
        {"no ad (404)", 6,
         [&](RecordingDelegate&) {
             server.scriptBody("/interstitial/get", statusBody(404));
             Roriziviva::cacheInterstitial(kGameOver);
         },
         false},
        {"status 201", 5,
         [&](RecordingDelegate&) {
             server.scriptBody("/interstitial/get", statusBody(201));
             Roriziviva::cacheInterstitial(kGameOver);
         },
         false},
        {"server error", 5,
         [this](RecordingDelegate&) {
             server.scriptFault("/interstitial/get", "/status/500");
             Roriziviva::cacheInterstitial(kGameOver);
         },
         false},
        // The response checks of the network layer refuse such an answer before the facade sees
        // it (as a network failure); the facade's own refusal is for answers that pass them.
        {"native without link", 0,
         [](RecordingDelegate&) {
             plat::Value body = testsupport::AdServer::defaultResponseFor("/interstitial/get");
             body.erase("link");
             Roriziviva::sharedRoriziviva()->loadRorizivivaViewForResponse(body, 1, true, kGameOver);
         },
         false},
        {"no location", 11, [](RecordingDelegate&) { Roriziviva::cacheInterstitial(std::nullopt); }, false},
        {"first session", 4,
         [](RecordingDelegate&) {
             Roriziviva::setShouldRequestInterstitialsInFirstSession(false);
             Roriziviva::cacheInterstitial(kGameOver);
         },
         false},
        {"not displayable", 16,
         [this](RecordingDelegate& d) {
             Roriziviva::cacheInterstitial(kGameOver);
             until([&] { return d.count("didCacheInterstitial") == 1; });
             displayable = false;
             Roriziviva::showInterstitial(kGameOver);
         },
         false},
        {"wrong orientation", 3,
         [this](RecordingDelegate& d) {
             Roriziviva::cacheInterstitial(kGameOver);
             until([&] { return d.count("didCacheInterstitial") == 1; });
             orientations = 1u << 1; // portrait only, on a landscape screen
             Roriziviva::showInterstitial(kGameOver);
         },
         false},
        {"another view visible", 8,
         [this](RecordingDelegate& d) {
             Roriziviva::cacheInterstitial(kGameOver);
             until([&] { return d.count("didCacheInterstitial") == 1; });
             Roriziviva::setViewIsVisible(true);
             Roriziviva::showInterstitial(kGameOver);
         },
         false}, // every failure of a location drops what is cached there
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto delegate = startInitialized();
        c.act(*delegate);
        ASSERT_TRUE(until([&] { return delegate->count("didFailToLoadInterstitial") == 1; }));
        settle();
        time.runFor(0.5);
        EXPECT_EQ(delegate->count("didFailToLoadInterstitial"), 1);
        for (const auto& h : delegate->heard()) {
            if (h.callback == "didFailToLoadInterstitial") {
                EXPECT_EQ(h.code, c.code);
            }
        }
        EXPECT_EQ(delegate->count("didDisplayInterstitial"), 0);
        EXPECT_EQ(Roriziviva::hasInterstitial(kGameOver), c.leavesCache);

        // Next case: a fresh client, as a new process.
        Roriziviva::setViewIsVisible(false);
        settle();
        wipeClient();
        ads::RZConfig::setCapturesUserAgent(false);
        ads::RZDefaultViewController::purgeSharedInstance();
        server.clear();
        views.clear();
        displayable = true;
        orientations = ads::RZAllOrientationsMask;
        nativeAnswers();
    }
}

TEST_F(InterstitialTest, ShowCloseCyclesLeaveNoImpressionOrViewBehind) {
    auto delegate = startCached();
    const long impressionsBefore = ads::RZImpression::liveCount();
    const long viewsBefore = TestAdView::live();
    // A leak shows after the first cycle; the cycles make a slow one show. Each cycle is two
    // round trips to the loopback server on real threads, so ctest runs 200 (a slow two-core
    // machine under the sanitizers stays well inside its limit); PINGPONG_CYCLES runs more.
    const int kCycles = testsupport::soakCycles(200);
    for (int i = 1; i <= kCycles; ++i) {
        Roriziviva::showInterstitial(kGameOver);
        ASSERT_TRUE(until([&] { return delegate->count("didDisplayInterstitial") == i; })) << i;
        views.back()->close();
        time.runFor(0.3);
        views.clear();
        settle(); // the show's answer, which sets the re-cache a second later
        time.runFor(1.0);
        ASSERT_TRUE(until([&] { return Roriziviva::hasInterstitial(kGameOver); })) << i;
    }
    settle();
    EXPECT_EQ(delegate->count("didCloseInterstitial"), kCycles);
    EXPECT_EQ(ads::RZImpression::liveCount(), impressionsBefore) << "one cached impression, as before";
    EXPECT_EQ(TestAdView::live(), viewsBefore);
}

} // namespace
