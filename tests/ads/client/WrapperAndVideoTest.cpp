// The wrappers' entry points (an interstitial or rewarded video kept back until the wrapper
// says go) and the ways a video interstitial can close, against the loopback ad server on
// virtual time with the test view.
#include "AdClientTest.h"
#include "AdsTestSupport.h"
#include "ads/client/RZTrack.h"

using namespace clienttest;

namespace {

class WrapperTest : public AdClientTest {
protected:
    void TearDown() override {
        // The framework is set through a static call and outlives the fixture, so it has to be put
        // back here.
        Roriziviva::setFramework(9); // "Other": the next test is no wrapper's
        AdClientTest::TearDown();
    }
};

// One row holds the static entry points of an ad kind and the delegate callback names that the
// tests count, so a single scenario can run for both kinds.
struct Kind {
    const char* name;
    void (*cache)(const Roriziviva::Str&);
    void (*show)(const Roriziviva::Str&);
    void (*air)(const Roriziviva::Str&, bool);
    const char *cached, *asked, *displayed, *getPath;
};

const Kind kKinds[] = {
    {"interstitial", Roriziviva::cacheInterstitial, Roriziviva::showInterstitial,
     Roriziviva::airShowInterstitial, "didCacheInterstitial", "shouldDisplayInterstitial",
     "didDisplayInterstitial", "/interstitial/get"},
    {"rewarded video", Roriziviva::cacheRewardedVideo, Roriziviva::showRewardedVideo,
     Roriziviva::airShowRewardedVideo, "didCacheRewardedVideo", "shouldDisplayRewardedVideo",
     "didDisplayRewardedVideo", "/reward/get"},
};

TEST_F(WrapperTest, AKeptAdShowsOnTheWrappersGoAheadOnceAndANoDropsIt) {
    for (const Kind& kind : kKinds) {
        // The same number selects the framework and indexes the table of names used in the trace.
        for (const unsigned long framework : {2ul, 6ul}) { // AIR, Cocos2dx
            SCOPED_TRACE(std::string(kind.name) + " " + Roriziviva::RZFrameworkNames()[framework]);
            Roriziviva::setFramework(framework);
            auto delegate = startInitialized();
            // With automatic caching off, the cached count moves only when the test itself caches,
            // so the exact values 1 and 2 can be waited for.
            Roriziviva::setAutoCacheAds(false);
            delegate->allowDisplays = false; // the wrapper answers no and decides later
            kind.cache("Level");
            ASSERT_TRUE(until([&] { return delegate->count(kind.cached) == 1; }));
            kind.show("Level");
            ASSERT_TRUE(until([&] { return delegate->count(kind.asked) == 1; }));
            // Pending work is run before checking that nothing was displayed; otherwise a display
            // still on its way would go unnoticed.
            settle();
            EXPECT_EQ(delegate->count(kind.displayed), 0);
            EXPECT_FALSE(Roriziviva::isViewVisible());

            Roriziviva::airShowInterstitial("Elsewhere", true); // nothing kept there: nothing shows
            Roriziviva::airShowRewardedVideo("Elsewhere", true);
            kind.air("Level", true);
            ASSERT_TRUE(until([&] { return delegate->count(kind.displayed) == 1; }));
            EXPECT_TRUE(Roriziviva::isViewVisible());
            EXPECT_EQ(delegate->count(kind.asked), 1) << "the go-ahead is the wrapper's answer";
            // The ad has to be off the screen before the second go-ahead, so that an open view
            // cannot be what holds a repeat back. Closing takes time, hence the run of virtual
            // time.
            views.back()->close();
            time.runFor(0.5);
            settle();
            kind.air("Level", true); // taken already: nothing more
            time.runFor(0.5);
            settle();
            EXPECT_EQ(delegate->count(kind.displayed), 1);

            // A no drops the kept ad: a later go-ahead finds nothing.
            kind.cache("Level");
            ASSERT_TRUE(until([&] { return delegate->count(kind.cached) == 2; }));
            kind.show("Level");
            ASSERT_TRUE(until([&] { return delegate->count(kind.asked) == 2; }));
            settle();
            // The no must use up the kept ad, so the yes right after it has nothing to show. The
            // displayed count stays at 1 from the first half of the pass.
            kind.air("Level", false);
            kind.air("Level", true);
            time.runFor(0.5);
            settle();
            EXPECT_EQ(delegate->count(kind.displayed), 1);
            EXPECT_FALSE(Roriziviva::isViewVisible());
            // Each of the four passes needs a fresh client, so the fixture is cycled by hand.
            // TearDown also sets the framework back to 9, which is why every pass sets its own at
            // the top. The last SetUp leaves a live fixture for the framework's own TearDown.
            TearDown();
            views.clear();
            SetUp();
        }
    }
}

// No framework is set here, so the delegate's no is final: the ad is not held, and a later
// go-ahead for the same location displays nothing.
TEST_F(WrapperTest, WithoutAWrapperNothingIsKeptBack) {
    auto delegate = startCached();
    delegate->allowDisplays = false;
    Roriziviva::showInterstitial(kGameOver);
    ASSERT_TRUE(until([&] { return delegate->count("shouldDisplayInterstitial") == 1; }));
    settle();
    Roriziviva::airShowInterstitial(kGameOver, true);
    time.runFor(0.5);
    settle();
    EXPECT_EQ(delegate->count("didDisplayInterstitial"), 0);
}

TEST_F(WrapperTest, OnASystemTooOldTheWrappersGoAheadFindsNoClientAndDoesNothing) {
    // The version is overridden through the environment, which the whole process shares, so it is
    // unset again before the test ends.
    setenv("PINGPONG_SYSTEM_VERSION", "6.1", 1);
    adstest::StderrCapture capture;
    ads::RZLogLevel = ads::RZLogLevelVerbose;
    for (const Kind& kind : kKinds)
        for (const bool show : {true, false}) {
            SCOPED_TRACE(std::string(kind.name) + (show ? " yes" : " no"));
            kind.air(kGameOver, show);
        }
    // This entry point has no row in the table of kinds, so it is called separately.
    Roriziviva::airShowMoreApps(kGameOver, true);
    settle();
    const std::string text = capture.text();
    capture.restore();
    unsetenv("PINGPONG_SYSTEM_VERSION");
    EXPECT_NE(text.find("Requires IOS OS Version Of Atleast"), std::string::npos) << text;
    // Counts cannot be negative, so a sum of 0 shows that neither kind of ad was requested.
    EXPECT_EQ(countOf(server, "/interstitial/get") + countOf(server, "/reward/get"), 0);
}

// ---- video interstitials -------------------------------------------------------------------

class VideoInterstitialTest : public AdClientTest {
protected:
    // A started client showing a video interstitial at "Game Over" in a 30 s clip played 12 s.
    std::shared_ptr<RecordingDelegate> showingVideo() {
        // Only the media type differs from the server's usual interstitial answer; that is what
        // makes the client treat it as a video.
        plat::Value answer = testsupport::AdServer::defaultResponseFor("/interstitial/get");
        answer["media-type"] = "video";
        auto delegate = showing(answer);
        // These two numbers come back in the completion report as total_time 30 and playback_time
        // 12.
        views.back()->lengthSeconds = 30;
        views.back()->playedSeconds = 12;
        return delegate;
    }
    // Gives null when nothing is visible, and also when the visible impression is of another type.
    // The test uses it both to get hold of the impression and to prove that it has gone.
    std::shared_ptr<ads::RZImpression> shown() const {
        return std::dynamic_pointer_cast<ads::RZImpression>(
            Roriziviva::sharedRoriziviva()->visibleImpression());
    }
};

TEST_F(VideoInterstitialTest, EachWayOfClosingReportsThePlayOnceOrNotAtAll) {
    enum How { UserClose, AfterTheEnd, HostDismiss, ByTheClient, AfterAFailure };
    // What one way of closing should lead to: how many completion reports it adds, the callbacks
    // the host hears in order, and whether the view is told to stop.
    struct Case {
        const char* name;
        How how;
        int completes;
        std::vector<std::string> heard;
        bool stopped;
    };
    const std::vector<std::string> userClose{"didDismissInterstitial", "didCloseInterstitial"};
    for (const Case& c :
         {Case{"the user closes it", UserClose, 1, userClose, false},
          Case{"the user closes it after its end", AfterTheEnd, 1, userClose, false},
          Case{"the host dismisses it", HostDismiss, 1, userClose, false},
          Case{"the client closes it", ByTheClient, 0, {"didDismissInterstitial"}, true},
          Case{"it failed first",
               AfterAFailure,
               0,
               {"didFailToLoadInterstitial", "didDismissInterstitial", "didCloseInterstitial"},
               false}}) {
        SCOPED_TRACE(c.name);
        // The reports are compared as a difference from this starting count, so each case checks
        // only what it added itself.
        const int completes = countOf(server, "/api/video-complete");
        auto delegate = showingVideo();
        auto view = views.back();
        // Holding the pointer keeps the impression alive through the close, and the client's own
        // close needs it as an argument.
        auto impression = shown();
        ASSERT_TRUE(impression);
        EXPECT_EQ(impression->type(), ads::RZImpressionTypeVideoInterstitial);
        switch (c.how) {
        case UserClose:
            view->close();
            break;
        // The end of playback and the close that follows could each send a report; together they
        // must send just one.
        case AfterTheEnd:
            view->completePlayback();
            view->close();
            break;
        case HostDismiss:
            Roriziviva::dismissRorizivivaView();
            break;
        // A close by the client itself is not a finished play. No report is sent, the host hears
        // of the dismissal but not of a close, and this is the one case where the view is stopped.
        case ByTheClient:
            Roriziviva::sharedRoriziviva()->impressionCloseTriggered(impression, true);
            break;
        // The failure comes first, so the close after it still reaches the host but reports no
        // play.
        case AfterAFailure:
            view->fail(ads::RZHError::errorWithCBLoadError(ads::RZLoadErrorInternal, "test"));
            view->close();
            break;
        }
        // No virtual time has passed yet, so the first close is still under way. In the host and
        // client cases this is the first close to come from the view itself.
        view->close(); // a second close while it goes changes nothing
        time.runFor(0.5);
        settle();
        EXPECT_EQ(countOf(server, "/api/video-complete"), completes + c.completes);
        if (c.completes == 1) {
            // The last report is read only in cases that send one; the others may have none to
            // read.
            const auto body = server.receivedAt("/api/video-complete").back().body;
            EXPECT_EQ(body.value("location", ""), kGameOver);
            EXPECT_EQ(body.value("ad_id", ""), "ad-1");
            EXPECT_EQ(body["total_time"], 30);
            EXPECT_EQ(body["playback_time"], 12);
        }
        EXPECT_EQ(hostHeard(*delegate), c.heard);
        EXPECT_EQ(view->count("stop"), c.stopped ? 1 : 0);
        EXPECT_FALSE(Roriziviva::isViewVisible());
        EXPECT_FALSE(shown());
        TearDown();
        views.clear();
        // Received requests are dropped along with the old views, so the next case starts with
        // neither.
        server.clear();
        SetUp();
    }
}

} // namespace
