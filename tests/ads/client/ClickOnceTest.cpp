// One click and one close per shown ad, whatever its kind and however many taps reach it. Every
// kind's tap goes through the click road, which counts it against the shown ad: a double or
// triple tap, or a tap during the ad's entrance, is one click (one report, one click request,
// one open) and its close one close. A more-apps list and an in-play ad take a tap again once
// the click's open has ended, or failed; the others never.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "AdClientTest.h"
#include "ads/client/RZInPlayManager.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/RunLoop.h"
#include "platform/ui/Layer.h"
#include "platform/ui/View.h"
#include "support/Gate.h"
#include "support/LoopbackServer.h"
#include "support/OpenedURLs.h"

using namespace clienttest;

namespace {

enum class Kind { WebInterstitial, NativeInterstitial, VideoInterstitial, Rewarded, MoreApps, InPlay };

struct KindCase {
    const char* name;
    Kind kind;
    const char* didClick; // the host's click callback (none for in-play)
    const char* didClose; // the host's close callback (none for in-play)
    int closes;           // closes heard after the click and two taps on the close control
    bool repeatable;      // takes a tap again once its click has ended
};

void PrintTo(const KindCase& c, std::ostream* os) {
    *os << c.name;
}

class ClickOnceTest : public AdClientTest, public testing::WithParamInterface<KindCase> {
protected:
    void SetUp() override {
        AdClientTest::SetUp();
        if (GetParam().kind == Kind::WebInterstitial)
            server.scriptBody("/api/config",
                              {{"status", 200}, {"response", {{"webview", {{"enabled", true}}}}}});
        for (const char* path : {"/interstitial/get", "/webview/v2/interstitial/get", "/reward/get"}) {
            plat::Value answer = testsupport::AdServer::defaultResponseFor(path);
            answer["link"] = pages.url("/ok");
            answer.erase("show_loading");
            if (GetParam().kind == Kind::VideoInterstitial && std::string(path) == "/interstitial/get")
                answer["media-type"] = "video";
            server.scriptBody(path, answer);
        }
        plat::Value entries = plat::Value::array();
        for (int i = 0; i < 8; ++i) {
            plat::Value entry =
                testsupport::AdServer::defaultResponseFor("/api/get_batch")["interstitials"][0];
            entry["ad_id"] = "in-play-" + std::to_string(i);
            entry["link"] = pages.url("/ok");
            entry["icons"]["lg"] = pages.url("/bytes/64");
            entries.push_back(entry);
        }
        server.scriptBody("/api/get_batch", {{"interstitials", entries}});
        delegate = startInitialized();
        Roriziviva::setAutoCacheAds(false);
    }
    void TearDown() override {
        plat::Application::sharedApplication().setURLOpener(std::nullopt);
        inPlay.reset();
        AdClientTest::TearDown();
    }

    // Runs the main loop until `done` holds without moving virtual time: an ad's entrance stays
    // where it began, however long the real wait.
    bool untilWithTimeHeld(const std::function<bool()>& done) {
        const auto begin = std::chrono::steady_clock::now();
        plat::Clock::BusyScope holdTime;
        while (!done()) {
            if (std::chrono::steady_clock::now() - begin > std::chrono::seconds(30))
                return false;
            plat::RunLoop::main().runOnce(0);
        }
        return true;
    }

    // A new ad of the case's kind on screen: true once its display is reported, its entrance
    // still running (an in-play ad has none: the host draws it).
    bool show() {
        delegate->clear();
        opened.mark();
        clicksBefore = countOf(server, "/api/click");
        switch (GetParam().kind) {
        case Kind::WebInterstitial:
        case Kind::NativeInterstitial:
        case Kind::VideoInterstitial:
            Roriziviva::showInterstitial(kGameOver);
            return untilWithTimeHeld([&] { return delegate->count("didDisplayInterstitial") == 1; });
        case Kind::Rewarded:
            Roriziviva::showRewardedVideo("Bonus");
            return untilWithTimeHeld([&] { return delegate->count("didDisplayRewardedVideo") == 1; });
        case Kind::MoreApps:
            Roriziviva::showMoreApps("Menu");
            return untilWithTimeHeld([&] { return delegate->count("didDisplayMoreApps") == 1; });
        case Kind::InPlay:
            if (!ads::RZInPlayManager::shared().hasInPlay("Court")) {
                Roriziviva::cacheInPlay("Court");
                if (!until([&] { return delegate->count("didCacheInPlay") > 0; }))
                    return false;
                settle();
            }
            inPlay = Roriziviva::getInPlay("Court");
            if (inPlay)
                inPlay->show();
            return inPlay != nullptr;
        }
        return false;
    }
    // A tap as the view reports it: at once, or later by a page, with the time its touch began;
    // `outside`: a link the page has opened in the browser.
    void tap(std::optional<double> touchedAt = std::nullopt, bool outside = false) {
        if (GetParam().kind == Kind::InPlay) {
            inPlay->click();
            return;
        }
        ads::RZHClick click;
        if (GetParam().kind == Kind::MoreApps) { // a row: its own link and fields
            click.url = rowLink;
            click.moreData = {{"cgn", "cgn-row"}, {"ad_id", "row-1"}};
        }
        if (outside) {
            click.url = pages.url("/ok");
            click.shouldOpenInSafari = true;
        }
        click.touchedAt = touchedAt;
        views.back()->click(click);
    }
    // The shown ad's view was paused, and plays again since its last pause.
    static bool playsAfterItsPause(const TestAdView& v) {
        const auto pause = std::find(v.calls.rbegin(), v.calls.rend(), "pause");
        return pause != v.calls.rend() && std::find(v.calls.rbegin(), pause, "play") != pause;
    }
    // The taps' clicks have run their course: each link handed on and, where nothing can open
    // it, its failure heard.
    void waitForTheClicks(int clicks, bool failing) {
        EXPECT_TRUE(until([&] {
            return static_cast<int>(opened.since().size()) >= clicks &&
                   (!failing || delegate->count("didFailToRecordClick") >= clicks);
        }));
        time.runFor(0.3);
        settle();
    }
    int clicksSent() const { return countOf(server, "/api/click") - clicksBefore; }
    int heard(const char* callback) const { return callback ? delegate->count(callback) : 0; }
    void closeTwice() {
        if (GetParam().kind == Kind::InPlay)
            return;
        auto view = views.back();
        view->close();
        time.runFor(0.1);
        view->close();
        time.runFor(0.5);
        settle();
    }

    testsupport::LoopbackServer pages;
    testsupport::OpenedURLs opened;
    std::shared_ptr<RecordingDelegate> delegate;
    std::shared_ptr<ads::RZInPlay> inPlay;
    std::string rowLink = pages.url("/ok");
    int clicksBefore = 0;
};

TEST_P(ClickOnceTest, RepeatedTapsAreOneClickAndTheCloseOneClose) {
    const KindCase& k = GetParam();
    struct Taps {
        const char* name;
        std::vector<double> gaps; // before each tap after the first
        bool duringEntrance;
    };
    for (const Taps& t : {Taps{"single", {}, false}, Taps{"double", {0.12}, false},
                          Taps{"triple", {0.12, 0.12}, false}, Taps{"during its entrance", {0.3}, true}}) {
        SCOPED_TRACE(t.name);
        ASSERT_TRUE(show());
        if (k.kind != Kind::InPlay) {
            if (t.duringEntrance)
                EXPECT_GT(plat::ui::Layer::runningAnimations() + plat::ui::View::runningAnimationBlocks(), 0)
                    << "the entrance is still on";
            else
                time.runFor(0.5);
        }
        tap();
        for (double gap : t.gaps) {
            time.runFor(gap);
            tap();
        }
        waitForTheClicks(1, false);
        EXPECT_EQ(heard(k.didClick), k.didClick ? 1 : 0);
        EXPECT_EQ(clicksSent(), 1);
        EXPECT_EQ(opened.since(), std::vector<std::string>{pages.url("/ok")});
        EXPECT_EQ(delegate->count("didFailToRecordClick"), 0);
        closeTwice();
        EXPECT_EQ(heard(k.didClose), k.closes);
        EXPECT_EQ(heard("didDismissInterstitial"), k.kind == Kind::NativeInterstitial ||
                                                           k.kind == Kind::WebInterstitial ||
                                                           k.kind == Kind::VideoInterstitial
                                                       ? 1
                                                       : 0);
        EXPECT_FALSE(Roriziviva::isViewVisible());
    }
}

// Once the click has ended (the link opened, or nothing here could open it: the host hears click
// error 0), a list or an in-play ad takes the next tap as a click; the others take none.
TEST_P(ClickOnceTest, ALaterTapClicksAgainOnlyWhereTheAdOffersMore) {
    const KindCase& k = GetParam();
    for (const bool opens : {true, false}) {
        SCOPED_TRACE(opens ? "the link opens" : "nothing can open the link");
        plat::Application::sharedApplication().setURLOpener(opens ? std::nullopt
                                                                  : std::optional<std::string>("false"));
        ASSERT_TRUE(show());
        time.runFor(0.5);
        tap();
        waitForTheClicks(1, !opens);
        time.runFor(1);
        tap();
        const int clicks = k.repeatable ? 2 : 1;
        waitForTheClicks(clicks, !opens);
        EXPECT_EQ(heard(k.didClick), k.didClick ? clicks : 0);
        EXPECT_EQ(clicksSent(), clicks);
        EXPECT_EQ(static_cast<int>(opened.since().size()), clicks) << "each click hands its link on once";
        EXPECT_EQ(delegate->count("didFailToRecordClick"), opens ? 0 : clicks);
        for (const auto& h : delegate->heard())
            if (h.callback == "didFailToRecordClick") {
                EXPECT_EQ(h.code, 0u);
            }
        closeTwice();
        EXPECT_FALSE(Roriziviva::isViewVisible());
    }
}

// A page may report a tap seconds after its touch (a busy machine): the taps of one gesture are
// told apart by their touches, not by when their reports came, so a double tap reported late is
// one click even when the first click's flow has ended in between; a later gesture clicks again
// where the ad offers more.
TEST_P(ClickOnceTest, ASlowPagesLateReportsOfOneGestureAreOneClick) {
    const KindCase& k = GetParam();
    if (k.kind == Kind::InPlay)
        GTEST_SKIP() << "the host draws an in-play ad and reports its taps itself, at once";
    ASSERT_TRUE(show());
    time.runFor(0.5);
    const double touched = plat::Clock::now();
    time.runFor(3);
    tap(touched);
    waitForTheClicks(1, false);
    time.runFor(0.8);
    tap(touched + 0.12);
    time.runFor(0.5);
    settle();
    EXPECT_EQ(clicksSent(), 1) << "the second tap of the gesture, reported late, is no second click";
    EXPECT_EQ(heard(k.didClick), k.didClick ? 1 : 0);
    time.runFor(1);
    tap(plat::Clock::now() - 0.2);
    const int clicks = k.repeatable ? 2 : 1;
    waitForTheClicks(clicks, false);
    EXPECT_EQ(clicksSent(), clicks);
    EXPECT_EQ(static_cast<int>(opened.since().size()), clicks);
    closeTwice();
}

// The pause a click makes on a video ends with the click: once its link is open (whether or not
// the opened page takes the focus, and whichever way it opens) or could not be opened. No focus
// change is needed for the video to play on.
TEST_P(ClickOnceTest, AVideoItsClickPausedPlaysOnOnceTheLinkIsOpenWithoutAFocusChange) {
    const KindCase& k = GetParam();
    struct Road {
        const char* name;
        bool outside, opens;
    };
    for (const Road& r : {Road{"the ad's link through the opener", false, true},
                          Road{"the page's link opened outside", true, true},
                          Road{"a link nothing can open", false, false}}) {
        SCOPED_TRACE(r.name);
        plat::Application::sharedApplication().setURLOpener(r.opens ? std::nullopt
                                                                    : std::optional<std::string>("false"));
        ASSERT_TRUE(show());
        time.runFor(0.5);
        tap(std::nullopt, r.outside);
        waitForTheClicks(1, !r.opens && !r.outside);
        EXPECT_EQ(clicksSent(), 1);
        if (k.kind != Kind::InPlay) {
            const TestAdView& view = *views.back();
            // The rewarded video is the kind its click pauses.
            EXPECT_EQ(view.count("pause") > 0, k.kind == Kind::Rewarded);
            if (k.kind == Kind::Rewarded) {
                EXPECT_TRUE(playsAfterItsPause(view)) << testing::PrintToString(view.calls);
            }
        }
        closeTwice();
    }
}

// A link whose address never answers keeps its click under way; the focus leaving for another
// window and coming back ends it all the same (the desktop's opener may wait for the browser it
// started), a list or an in-play ad takes the next tap, and a video paused behind the link plays
// on once the person is back.
TEST_P(ClickOnceTest, TheFocusGoingAndComingBackEndsAClickWhoseLinkNeverResolves) {
    const KindCase& k = GetParam();
    // The page answers only once the test lets it.
    auto gate = std::make_shared<testsupport::Gate>();
    pages.on("GET", "/held", [gate](const testsupport::HttpRequest&) {
        gate->wait();
        return testsupport::HttpReply{200, "text/html", "<title>held</title>", {}};
    });
    testsupport::OpenAtEnd releaseAtEnd{gate};
    rowLink = pages.url("/held");
    if (k.kind == Kind::Rewarded) { // the video's link is the held one too
        plat::Value answer = testsupport::AdServer::defaultResponseFor("/reward/get");
        answer["link"] = rowLink;
        answer.erase("show_loading");
        server.scriptBody("/reward/get", answer);
    }
    ASSERT_TRUE(show());
    time.runFor(0.5);
    if (inPlay)
        inPlay->metaData["link"] = rowLink;
    tap();
    ASSERT_TRUE(until([&] { return countOf(server, "/api/click") - clicksBefore == 1; }));
    time.runFor(1);
    tap();
    time.runFor(0.5);
    settle();
    EXPECT_EQ(clicksSent(), 1) << "the first click is still under way";

    if (k.kind == Kind::Rewarded) {
        EXPECT_FALSE(playsAfterItsPause(*views.back())) << testing::PrintToString(views.back()->calls);
    }
    plat::Application::sharedApplication().windowDidLoseFocus();
    time.runUntilIdle();
    plat::Application::sharedApplication().windowDidGainFocus();
    time.runUntilIdle();
    if (k.kind == Kind::Rewarded) {
        EXPECT_TRUE(playsAfterItsPause(*views.back()));
    }
    tap();
    const int clicks = k.repeatable ? 2 : 1;
    ASSERT_TRUE(until([&] { return clicksSent() == clicks; }));
    time.runFor(0.5);
    settle();
    EXPECT_EQ(clicksSent(), clicks);
    EXPECT_EQ(heard(k.didClick), k.didClick ? clicks : 0);
    gate->release();
    EXPECT_TRUE(until([&] { return static_cast<int>(opened.since().size()) == clicks; }));
    settle();
    closeTwice();
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ClickOnceTest,
    testing::Values(KindCase{"web_interstitial", Kind::WebInterstitial, "didClickInterstitial",
                             "didCloseInterstitial", 0, false},
                    KindCase{"native_interstitial", Kind::NativeInterstitial, "didClickInterstitial",
                             "didCloseInterstitial", 0, false},
                    KindCase{"video_interstitial", Kind::VideoInterstitial, "didClickInterstitial",
                             "didCloseInterstitial", 1, false},
                    KindCase{"rewarded", Kind::Rewarded, "didClickRewardedVideo", "didCloseRewardedVideo", 1,
                             false},
                    KindCase{"more_apps", Kind::MoreApps, "didClickMoreApps", "didCloseMoreApps", 1, true},
                    KindCase{"in_play", Kind::InPlay, nullptr, nullptr, 0, true}),
    [](const testing::TestParamInfo<KindCase>& info) { return std::string(info.param.name); });

} // namespace
