// The more-apps, rewarded-video and in-play units and the parked-load retry, against the
// loopback ad server on virtual time with the test view.
#include "AdClientTest.h"
#include "ads/client/RZCacheRequestRetryManager.h"
#include "ads/client/RZInPlayManager.h"
#include "ads/client/RZMoreApps.h"
#include "ads/client/RZRewarded.h"
#include "platform/NotificationCenter.h"
#include "platform/ui/AlertView.h"
#include "support/LoopbackServer.h"

using namespace clienttest;

namespace {

// The ad server inherited from the base answers the client's own requests, while `pages` serves
// icons and click targets, so loads of those do not mix with the request counts. Tests load
// through Roriziviva, wait for the delegate's callback, and drive the shown ad through the last
// entry of `views`.
class UnitsTest : public AdClientTest {
protected:
    int badgeNotices = 0;
    // Declared after badgeNotices on purpose: members are initialised in order, so the counter is
    // already zero when the observer that raises it is registered.
    plat::NotificationCenter::Token badgeToken = plat::NotificationCenter::defaultCenter().addObserver(
        ads::RZMoreApps::kUpdateBadgeNotification, nullptr, [this](const plat::Notification&) { ++badgeNotices; });
    testsupport::LoopbackServer pages;
};

// ---- more apps ---------------------------------------------------------------------------

TEST_F(UnitsTest, AFailedMoreAppsRequestFallsBackToTheStoredCopy) {
    // The first run is there to leave a stored copy behind. Without it the failed request below
    // would have nothing to fall back on.
    auto delegate = startInitialized();
    Roriziviva::cacheMoreApps("Menu");
    ASSERT_TRUE(until([&] { return delegate->count("didCacheMoreApps") == 1; }));
    settle();

    // A new process: nothing cached in memory, the server fails.
    forgetClient();
    // The view controller is a shared instance of its own, so it is dropped along with the client
    // to make the second start a fresh one.
    ads::RZDefaultViewController::purgeSharedInstance();
    server.scriptFault("/more/get", "/status/500");
    delegate = startInitialized();
    Roriziviva::cacheMoreApps("Menu");
    ASSERT_TRUE(until([&] { return delegate->count("didCacheMoreApps") == 1; }));
    settle();
    // The names passed in are left out of the sequence. What remains must show the failure
    // reported first and the stored copy announced after it.
    EXPECT_EQ(delegate->sequence({"shouldRequestInterstitial", "didCacheInterstitial", "didInitialize"}),
              (std::vector<std::string>{"didFailToLoadMoreApps", "didCacheMoreApps"}));
    for (const auto& h : delegate->heard()) {
        if (h.callback == "didFailToLoadMoreApps") {
            // The server's status 500 reaches the host as load error 5, even though a page becomes
            // available right afterwards.
            EXPECT_EQ(h.code, 5u);
        }
    }
    EXPECT_TRUE(Roriziviva::hasMoreApps("Menu"));
}

TEST_F(UnitsTest, TheBadgeFollowsTheServersCountUntilTheHostSetsIt) {
    auto delegate = startInitialized();
    auto& unit = ads::RZMoreApps::shared();
    Roriziviva::cacheMoreApps("Menu");
    ASSERT_TRUE(until([&] { return delegate->count("didCacheMoreApps") == 1; }));
    settle();
    EXPECT_EQ(unit.badgeNumber(), 2u) << "the answer's two cells";
    // One change of the number gives one notification; the next two counts go on from here.
    EXPECT_EQ(badgeNotices, 1);

    Roriziviva::showMoreApps("Menu");
    ASSERT_TRUE(until([&] { return delegate->count("didDisplayMoreApps") == 1; }));
    EXPECT_EQ(unit.badgeNumber(), 0u) << "a shown page clears the badge";
    EXPECT_EQ(badgeNotices, 2);
    ASSERT_TRUE(until([&] { return countOf(server, "/more/show") == 1; }));
    const auto show = server.receivedAt("/more/show")[0].body;
    EXPECT_EQ(show.value("location", ""), "Menu");
    // The show report lists the cells that were on the page, the same two that made up the badge.
    EXPECT_EQ(show["cells"].size(), 2u);
    views.back()->close();
    time.runFor(0.3);
    EXPECT_EQ(delegate->count("didCloseMoreApps"), 1);

    // From here on the number belongs to the host. Setting it still posts a notification, the
    // third.
    unit.setBadgeCount(7);
    EXPECT_EQ(badgeNotices, 3);
    time.runFor(1.5); // the re-cache after the show
    ASSERT_TRUE(until([&] { return countOf(server, "/more/get") == 2; }));
    // Lets the second answer, again with cells to count, be handled before the badge is read. Read
    // any earlier, the 7 would prove nothing.
    settle();
    EXPECT_EQ(unit.badgeNumber(), 7u) << "no answer changes a badge the host set";
}

TEST_F(UnitsTest, APageThePresenterRefusesLeavesLaterShowsPossible) {
    auto delegate = startInitialized();
    Roriziviva::cacheMoreApps("Menu");
    ASSERT_TRUE(until([&] { return delegate->count("didCacheMoreApps") == 1; }));
    settle();
    Roriziviva::setViewIsVisible(true); // an ad view of another kind is on screen
    ads::RZMoreApps::shared().showMoreApps(nullptr, "Menu");
    time.runFor(0.5);
    settle();
    EXPECT_EQ(delegate->count("didDisplayMoreApps"), 0);
    // A refused page must not leave the click pause on. The second half then shows that the unit
    // still works once the screen is free.
    EXPECT_FALSE(ads::RZMoreApps::shared().pauseClicks());
    Roriziviva::setViewIsVisible(false);
    Roriziviva::showMoreApps("Menu");
    ASSERT_TRUE(until([&] { return delegate->count("didDisplayMoreApps") == 1; }));
}

// ---- rewarded videos ---------------------------------------------------------------------

TEST_F(UnitsTest, ARewardedVideoWatchedToItsEndPaysOnceAndOneClosedEarlyPaysNothing) {
    plat::Value answer = testsupport::AdServer::defaultResponseFor("/reward/get");
    answer["media-type"] = "video";
    server.scriptBody("/reward/get", answer);
    auto delegate = startInitialized();
    // Switched off so that the unit does not load a new video after each show and disturb the
    // counts.
    Roriziviva::setAutoCacheAds(false);
    for (const bool watched : {true, false}) {
        SCOPED_TRACE(watched ? "watched" : "closed early");
        delegate->clear();
        views.clear();
        // The server's list runs on over both passes, so each one counts from where it starts: the
        // first goes from 0 to 1, the second from 1 to 2.
        const int completesBefore = countOf(server, "/api/video-complete");
        Roriziviva::cacheRewardedVideo("Bonus");
        ASSERT_TRUE(until([&] { return delegate->count("didCacheRewardedVideo") == 1; }));
        Roriziviva::showRewardedVideo("Bonus");
        ASSERT_TRUE(until([&] { return delegate->count("didDisplayRewardedVideo") == 1; }));
        ASSERT_EQ(views.size(), 1u);
        views[0]->display();
        ASSERT_TRUE(until([&] { return countOf(server, "/reward/show") >= 1; }));
        if (watched) {
            // Completion is reported twice, and the host must still hear of one reward.
            views[0]->completePlayback();
            views[0]->completePlayback(); // a view that says so twice
        }
        views[0]->close();
        time.runFor(0.3);
        // The report goes to the server on both passes, also for the video closed early. Only the
        // host's reward callback depends on watching to the end.
        ASSERT_TRUE(until([&] { return countOf(server, "/api/video-complete") == completesBefore + 1; }));
        settle();
        // Looked at again after settling, because a second report could arrive after the wait
        // above has already succeeded.
        EXPECT_EQ(countOf(server, "/api/video-complete"), completesBefore + 1);
        EXPECT_EQ(delegate->count("didCompleteRewardedVideo"), watched ? 1 : 0);
        for (const auto& h : delegate->heard()) {
            if (h.callback == "didCompleteRewardedVideo") {
                EXPECT_EQ(h.code, 10u) << "the answer's reward, as a plain integer";
            }
        }
        EXPECT_EQ(delegate->count("didCloseRewardedVideo"), 1);
        EXPECT_FALSE(Roriziviva::isViewVisible());
    }
}

// The video-complete report hands the server's reward back as the server wrote it.
TEST_F(UnitsTest, TheCompletedVideoSendsTheRewardBackAsItCame) {
    auto delegate = startInitialized();
    Roriziviva::setAutoCacheAds(false);
    // One whole and one fractional reward: 10 must not come back as 10.0, and 2.5 must not lose
    // its fraction.
    for (const plat::Value& reward : {plat::Value(10), plat::Value(2.5)}) {
        SCOPED_TRACE(reward.dump());
        plat::Value answer = testsupport::AdServer::defaultResponseFor("/reward/get");
        answer["media-type"] = "video";
        answer["reward"] = reward;
        server.scriptBody("/reward/get", answer);
        const int before = countOf(server, "/api/video-complete");
        delegate->clear();
        // Nothing was cached for this location, so the call first loads the scripted answer and
        // then shows it.
        Roriziviva::showRewardedVideo("Bonus");
        ASSERT_TRUE(until([&] { return delegate->count("didDisplayRewardedVideo") == 1; }));
        views.back()->display();
        views.back()->completePlayback();
        views.back()->close();
        ASSERT_TRUE(until([&] { return countOf(server, "/api/video-complete") == before + 1; }));
        settle();
        const plat::Value sent = server.receivedAt("/api/video-complete").back().body;
        // Comparing the printed text tells 10 from 10.0, which a numeric comparison would treat as
        // equal. A missing reward would print as null and fail as well.
        EXPECT_EQ(sent.value("reward", plat::Value()).dump(), reward.dump()) << "10 is not 10.0";
    }
}

TEST_F(UnitsTest, TheCachedMarkOfARewardedShowBelongsToItsOwnVideo) {
    auto delegate = startInitialized();
    Roriziviva::setAutoCacheAds(false);
    // Only "A" is loaded ahead of its show. "B" is loaded by the show call itself, which is what
    // the mark has to tell apart.
    Roriziviva::cacheRewardedVideo("A");
    ASSERT_TRUE(until([&] { return delegate->count("didCacheRewardedVideo") == 1; }));
    // A later load-and-show of another location must not change what A's show says.
    Roriziviva::showRewardedVideo("B");
    ASSERT_TRUE(until([&] { return delegate->count("didDisplayRewardedVideo") == 1; }));
    views.back()->display();
    views.back()->close();
    time.runFor(0.3);
    Roriziviva::showRewardedVideo("A");
    ASSERT_TRUE(until([&] { return delegate->count("didDisplayRewardedVideo") == 2; }));
    views.back()->display();
    ASSERT_TRUE(until([&] { return countOf(server, "/reward/show") == 2; }));
    // The reports are read in arrival order, which is the order of the shows: "B" first, then "A".
    const auto shows = server.receivedAt("/reward/show");
    EXPECT_EQ(shows[0].body.value("location", ""), "B");
    // The key is absent for a video that was loaded on demand; it is not sent with a value such as
    // "0".
    EXPECT_FALSE(shows[0].body.contains("cached"));
    EXPECT_EQ(shows[1].body.value("location", ""), "A");
    EXPECT_EQ(shows[1].body.value("cached", ""), "1");
}

TEST_F(UnitsTest, ARewardedAnswerThatCannotBecomeAnAdIsReported) {
    plat::Value answer = testsupport::AdServer::defaultResponseFor("/reward/get");
    answer.erase("link");
    auto delegate = startInitialized();
    // Straight to the unit's readiness road: the network layer's checks refuse such an answer.
    std::weak_ptr<ads::RZImpressionDelegate> owner = ads::RZRewarded::sharedPointer();
    // Without its link the answer makes no impression at all. The type 3 is the rewarded video.
    EXPECT_EQ(ads::RZImpression::initWithResponse(answer, 3, "Bonus", owner, 0), nullptr);
    server.scriptBody("/reward/get", answer);
    Roriziviva::cacheRewardedVideo("Bonus");
    // The same answer sent through the normal load has to end in a failure callback, so the host
    // is not left waiting.
    ASSERT_TRUE(until([&] { return delegate->count("didFailToLoadRewardedVideo") == 1; }));
    EXPECT_EQ(delegate->count("didCacheRewardedVideo"), 0);
}

// ---- rewarded-video pop-ups ---------------------------------------------------------------

plat::Value popupNamed(const std::string& title, bool withCancel = true) {
    // The message is derived from the title, so a test can tell which pop-up it sees and check its
    // text: "Watch?" goes with "Watch? text".
    plat::Value popup = {{"title", title}, {"text", title + " text"}, {"confirm", "OK"}};
    // A pop-up without this key has only its confirm button.
    if (withCancel)
        popup["cancel"] = "No";
    return popup;
}

// Scripts an answer whose `ux` part holds the pop-ups, then recognises the alert on screen by its
// title and answers it by key press. Because titles identify the alerts, each kind of pop-up in a
// test needs a different one.
class RewardedPopupTest : public UnitsTest {
protected:
    void TearDown() override {
        // Dismissing one alert can bring up the next, as with the closing and play-another
        // pop-ups, so this repeats until none is left. It has to happen before the base class
        // takes the client down.
        while (plat::ui::AlertView* a = plat::ui::AlertView::current())
            a->dismissWithClickedButtonIndex(0, false);
        time.runFor(0.5);
        UnitsTest::TearDown();
    }
    void answerWith(plat::Value ux, plat::Value reward = 10) { // a native answer needs its controls' colours
        plat::Value answer = testsupport::AdServer::defaultResponseFor("/reward/get");
        answer["media-type"] = "video";
        // Added to whatever pop-ups the caller passed, so the tests name only the part they are
        // about.
        ux["video-controls-background"] = {{"color", "#000000"}, {"border-color", "#ffffff"}};
        answer["ux"] = std::move(ux);
        answer["reward"] = std::move(reward);
        server.scriptBody("/reward/get", answer);
    }
    // The alert on screen answered (confirm or cancel); its title, or "" when none is up.
    std::string answerAlert(bool yes) {
        plat::ui::AlertView* alert = plat::ui::AlertView::current();
        if (!alert)
            return "";
        // Read before the key press, since the alert may no longer exist once it has been
        // answered.
        const std::string title = alert->title();
        alert->keyDown(yes ? plat::ui::Key::Return : plat::ui::Key::Escape);
        time.runFor(0.5);
        settle();
        return title;
    }
    std::string alertOnScreen() const {
        plat::ui::AlertView* alert = plat::ui::AlertView::current();
        return alert ? alert->title() : "";
    }
    // Shows "Bonus" (accepting a pre-popup), lets the page report display, plays it to its end
    // or not, and closes it.
    void watch(RecordingDelegate& delegate, bool toTheEnd) {
        // Earlier shows may already have been counted, so the wait below is for one more than
        // this.
        const int displayed = delegate.count("didDisplayRewardedVideo");
        Roriziviva::showRewardedVideo("Bonus");
        // The condition does more than look: if the pre-popup is up it is accepted on the spot,
        // because the video is not displayed until then. Without a pre-popup the same wait simply
        // passes through.
        ASSERT_TRUE(until([&] {
            if (alertOnScreen() == "Watch?")
                answerAlert(true);
            return delegate.count("didDisplayRewardedVideo") == displayed + 1;
        })) << [&] {
            // Built only if the wait fails; it lists each callback heard with its code, to show
            // how far the show got.
            std::string all;
            for (const auto& h : delegate.heard())
                all += h.callback + " " + std::to_string(h.code) + "\n";
            return all;
        }();
        auto view = views.back();
        view->display();
        ASSERT_TRUE(until([&] { return countOf(server, "/reward/show") >= 1; }));
        if (toTheEnd)
            view->completePlayback();
        // Closing comes after the optional completion, since a close without it counts as a video
        // not watched to its end.
        view->close();
        time.runFor(0.3);
        settle();
    }
};

TEST_F(RewardedPopupTest, ThePrePopupAsksFirstAndARefusalReportsError10AndDropsTheVideo) {
    answerWith({{"pre-popup", popupNamed("Watch?")}});
    auto delegate = startInitialized();
    Roriziviva::setAutoCacheAds(false);
    Roriziviva::cacheRewardedVideo("Bonus");
    ASSERT_TRUE(until([&] { return delegate->count("didCacheRewardedVideo") == 1; }));
    Roriziviva::showRewardedVideo("Bonus");
    // The pop-up belongs to the show and not to the load: the video was cached above without a
    // question.
    ASSERT_TRUE(until([&] { return alertOnScreen() == "Watch?"; }));
    EXPECT_EQ(plat::ui::AlertView::current()->message(), "Watch? text");
    EXPECT_EQ(delegate->count("didDisplayRewardedVideo"), 0) << "nothing shows before the answer";
    EXPECT_EQ(answerAlert(false), "Watch?");
    ASSERT_TRUE(until([&] { return delegate->count("didFailToLoadRewardedVideo") == 1; }));
    // A refusal is reported through the load-failure callback with code 10, as no ad was shown.
    EXPECT_EQ(delegate->heard().back().code, 10u);
    // The refused video is not kept for later, which is why the next show has to request another.
    EXPECT_FALSE(Roriziviva::hasRewardedVideo("Bonus"));
    EXPECT_EQ(delegate->count("didDisplayRewardedVideo"), 0);

    // The next show loads a new video and asks again; a yes shows it.
    const int gets = countOf(server, "/reward/get");
    Roriziviva::showRewardedVideo("Bonus");
    ASSERT_TRUE(until([&] { return alertOnScreen() == "Watch?"; }));
    // Exactly one request more than before, made before the question is asked again.
    EXPECT_EQ(countOf(server, "/reward/get"), gets + 1);
    answerAlert(true);
    ASSERT_TRUE(until([&] { return delegate->count("didDisplayRewardedVideo") == 1; }));
}

TEST_F(RewardedPopupTest, ClosingPopupsFollowAWatchedVideoAndTheRewardArrivesOnceAsAnInteger) {
    // `post` and `another` choose the pop-ups in the answer, `toTheEnd` whether the video is
    // watched through, and `reward` what the server offers.
    struct Case {
        const char* name;
        bool post, another, toTheEnd;
        double reward;
        std::vector<std::string> alerts; // in the order they come
        int paid;                        // the reward the host hears, -1: none
    };
    // The reward is cut to a whole number, not rounded: 7.9 pays 7 and 0.4 pays 0. A reward of 0
    // is still reported once, unlike the video closed early, which reports none and brings up no
    // pop-up.
    for (const Case& c : {Case{"closing pop-up", true, false, true, 10, {"Well done"}, 10},
                          Case{"play-another pop-up", false, true, true, 7.9, {"Another?"}, 7},
                          Case{"both, one after the other", true, true, true, 0.4, {"Well done", "Another?"}, 0},
                          Case{"both, closed early", true, true, false, 10, {}, -1}}) {
        SCOPED_TRACE(c.name);
        plat::Value ux = plat::Value::object();
        if (c.post)
            ux["post-popup"] = popupNamed("Well done", false);
        if (c.another)
            ux["play-another-popup"] = popupNamed("Another?");
        answerWith(ux, c.reward);
        const int completes = countOf(server, "/api/video-complete");
        auto delegate = startInitialized();
        Roriziviva::setAutoCacheAds(false);
        watch(*delegate, c.toTheEnd);
        // With both pop-ups, "Well done" is confirmed, "Another?" then appears and is declined,
        // and the list ends with these two. The limit of four keeps a pop-up that returns again
        // and again from holding the test forever.
        std::vector<std::string> alerts;
        // The closing pop-up has only its confirm button; play-another is declined.
        for (int i = 0; i < 4 && !alertOnScreen().empty(); ++i)
            alerts.push_back(answerAlert(alertOnScreen() != "Another?"));
        EXPECT_EQ(alerts, c.alerts);
        EXPECT_EQ(delegate->count("didCompleteRewardedVideo"), c.paid < 0 ? 0 : 1);
        for (const auto& h : delegate->heard())
            if (h.callback == "didCompleteRewardedVideo") {
                // The host receives an unsigned number, so the expected value is converted. A row
                // with -1 never gets here unless the count above has already failed.
                EXPECT_EQ(h.code, static_cast<uint64_t>(c.paid));
            }
        EXPECT_EQ(delegate->count("didDisplayRewardedVideo"), 1) << "a declined play-another shows nothing";
        EXPECT_EQ(countOf(server, "/api/video-complete"), completes + 1);
        // Taking the fixture down and setting it up by hand gives each row a fresh client. The
        // final SetUp is matched by the TearDown the framework runs itself.
        TearDown();
        views.clear();
        server.clear();
        SetUp();
    }
}

TEST_F(RewardedPopupTest, PlayAnotherWithSkipConfirmationGoesStraightToTheNextVideo) {
    for (const bool skip : {true, false}) {
        SCOPED_TRACE(skip ? "skip" : "ask");
        plat::Value another = popupNamed("Another?");
        if (skip)
            another["skip-confirmation"] = true;
        // The answer also has a pre-popup, so a next video without the skip mark has to ask
        // "Watch?" again. That makes the two passes differ.
        answerWith({{"pre-popup", popupNamed("Watch?")}, {"play-another-popup", another}});
        auto delegate = startInitialized();
        Roriziviva::setAutoCacheAds(false);
        watch(*delegate, true);
        EXPECT_EQ(answerAlert(true), "Another?");
        if (skip) {
            // A second display without anyone answering an alert shows that the pre-popup was
            // passed over.
            ASSERT_TRUE(until([&] { return delegate->count("didDisplayRewardedVideo") == 2; }));
            EXPECT_EQ(alertOnScreen(), "");
            EXPECT_EQ(views.back()->count("confirmation off"), 1) << "the next video starts without its step";
        } else {
            ASSERT_TRUE(until([&] { return alertOnScreen() == "Watch?"; }));
            // The second video waits for an answer, so only the first has been displayed.
            EXPECT_EQ(delegate->count("didDisplayRewardedVideo"), 1);
        }
        // On the pass that asks, the "Watch?" alert is still up here, and TearDown dismisses it
        // before the next start.
        TearDown();
        views.clear();
        server.clear();
        SetUp();
    }
}

// ---- in-play -----------------------------------------------------------------------------

TEST_F(UnitsTest, InPlayAdsQueueInOrderWithTheirIconsAndReportShowAndClickOnce) {
    // Starts from the first entry of the default batch, so each ad is complete, and changes just
    // what the test tells them apart by.
    auto entry = [&](const std::string& name, const std::string& icon) {
        plat::Value e = testsupport::AdServer::defaultResponseFor("/api/get_batch")["interstitials"][0];
        e["ad_id"] = "ad-" + name;
        e["name"] = name;
        // The click target lies on the second server, where following it does not add to the ad
        // server's requests.
        e["link"] = pages.url("/ok");
        e["icons"]["lg"] = icon;
        return e;
    };
    server.scriptBody("/api/get_batch",
                      {{"interstitials", plat::Value::array({entry("One", pages.url("/bytes/64")),
                                                             entry("Broken", pages.url("/status/404")),
                                                             entry("Two", pages.url("/bytes/32"))})}});
    auto delegate = startInitialized();
    Roriziviva::cacheInPlay("Court");
    // Three entries are sent but two callbacks expected: the icon of "Broken" answers 404, and an
    // ad without its icon is not queued.
    ASSERT_TRUE(until([&] { return delegate->count("didCacheInPlay") == 2; }, 10)) << [&] {
        std::string all;
        for (const auto& h : delegate->heard())
            all += h.callback + " " + std::to_string(h.code) + "\n";
        return all;
    }();
    settle();
    EXPECT_EQ(delegate->count("didCacheInPlay"), 2) << "the entry without an icon is left out";
    const auto batch = server.receivedAt("/api/get_batch");
    ASSERT_EQ(batch.size(), 1u);
    // The client asks for ten ads in one batch, however many the server then returns.
    EXPECT_EQ(batch[0].body["amount"], 10);
    EXPECT_EQ(batch[0].body["raw"], true);

    EXPECT_TRUE(Roriziviva::hasInPlay("Court"));
    auto first = Roriziviva::getInPlay("Court");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->appName.value_or(""), "One");
    // The icon's length shows that it was paired with the right ad: "One" was given the 64-byte
    // icon, "Two" the 32-byte one.
    EXPECT_EQ(first->appIcon.size(), 64u);
    EXPECT_EQ(first->location.value_or(""), "Court");

    first->click(); // not shown yet: nothing
    first->show();
    // Shown twice, but only one show report may go out.
    first->show();
    ASSERT_TRUE(until([&] { return countOf(server, "/inplay/show") == 1; }));
    EXPECT_EQ(server.receivedAt("/inplay/show")[0].body["inplay-dictionary"]["ad_id"], "ad-One");
    first->click();
    ASSERT_TRUE(until([&] { return countOf(server, "/api/click") == 1; }));
    // Gives a second report time to arrive before the two counts are checked for exactly one.
    time.runFor(1);
    settle();
    EXPECT_EQ(countOf(server, "/api/click"), 1);
    EXPECT_EQ(countOf(server, "/inplay/show"), 1);

    // Each call takes the front ad off the queue. "Broken" left no gap, so "Two" comes right after
    // "One".
    auto second = Roriziviva::getInPlay("Court");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->appName.value_or(""), "Two");
    EXPECT_FALSE(Roriziviva::getInPlay("Court")) << "empty: nothing, and a refill starts";
    ASSERT_TRUE(until([&] { return countOf(server, "/api/get_batch") == 2; }));
}

TEST_F(UnitsTest, GetInPlayWithoutALocationTellsTheHostLoadError11) {
    auto delegate = startInitialized();
    // There is no location to look up, so the call returns nothing and the host hears error 11
    // instead.
    EXPECT_FALSE(Roriziviva::getInPlay(std::nullopt));
    ASSERT_TRUE(until([&] { return delegate->count("didFailToLoadInPlay") == 1; }));
    settle();
    EXPECT_EQ(delegate->heard().back().code, 11u);
    // The missing location is caught in the client, without asking the server.
    EXPECT_EQ(countOf(server, "/api/get_batch"), 0);
}

TEST_F(UnitsTest, AFailedInPlayBatchTellsTheHostNoAdWasFound) {
    server.scriptBody("/api/get_batch", {{"status", 404}, {"message", "none"}}, 404);
    auto delegate = startInitialized();
    Roriziviva::cacheInPlay("Court");
    ASSERT_TRUE(until([&] { return delegate->count("didFailToLoadInPlay") == 1; }));
    // The server's 404 becomes load error 6, the same code for a batch as the tracking tests give
    // to their sample error.
    EXPECT_EQ(delegate->heard().back().code, 6u);
}

TEST_F(UnitsTest, AStalledInPlayIconNeitherBlocksTheMainThreadNorKeepsTheOthersOut) {
    auto entry = [&](const std::string& name, const std::string& icon) {
        plat::Value e = testsupport::AdServer::defaultResponseFor("/api/get_batch")["interstitials"][0];
        e["ad_id"] = "ad-" + name;
        e["name"] = name;
        e["icons"]["lg"] = icon;
        return e;
    };
    server.scriptBody("/api/get_batch",
                      {{"interstitials", plat::Value::array({entry("One", pages.url("/bytes/64")),
                                                             entry("Stalled", pages.url("/bytes/64?stallAfter=0")),
                                                             entry("Two", pages.url("/bytes/32"))})}});
    auto delegate = startInitialized();
    Roriziviva::cacheInPlay("Court");
    // The icons are loaded from addresses in this answer, so it has to be requested before the
    // stall can begin.
    ASSERT_TRUE(until([&] { return countOf(server, "/api/get_batch") == 1; }));
    time.runFor(1);
    // The main thread goes on while the icon hangs.
    bool ran = false;
    // If the main thread were waiting for the icon, this block would not run and the wait below
    // would fail. It captures a local by reference, which holds because the test waits for it
    // before going on.
    plat::DispatchQueue::main().async([&] { ran = true; });
    ASSERT_TRUE(until([&] { return ran; }, 5));
    EXPECT_FALSE(Roriziviva::hasInPlay("Court")) << "no ad before its icon is in";
    // The stalled icon gives up after the image cache's time limit; the others are queued.
    for (int i = 0; i < 20 && delegate->count("didCacheInPlay") < 2; ++i) {
        // Virtual time moves in steps of five seconds, up to 100 in twenty steps, with a short
        // wait after each for the callbacks. The result of that wait is not used; the loop's own
        // condition decides when to stop.
        time.runFor(5);
        until([&] { return delegate->count("didCacheInPlay") == 2; }, 0.5);
    }
    ASSERT_EQ(delegate->count("didCacheInPlay"), 2);
    settle();
    // "Stalled" is missing and the other two keep the order of the batch, as the two names below
    // confirm.
    EXPECT_EQ(ads::RZInPlayManager::shared().queued("Court"), 2u);
    auto first = Roriziviva::getInPlay("Court");
    auto second = Roriziviva::getInPlay("Court");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->appName.value_or(""), "One");
    EXPECT_EQ(second->appName.value_or(""), "Two");
}

// ---- parked loads ------------------------------------------------------------------------

TEST_F(UnitsTest, ParkedLocationsComeBackAtTheNextPrefetchNewsAndTwoParksSendOneRequest) {
    auto delegate = startInitialized();
    auto& retry = ads::RZCacheRequestRetryManager::shared();
    plat::NotificationCenter::defaultCenter().post("video-downloaded"); // nothing parked: nothing
    settle();
    // Counted after the start and the empty notification, so requests made by either are not taken
    // for the retry.
    const int before = countOf(server, "/interstitial/get");
    retry.addInterstitialRetryLocation("Pause");
    retry.addInterstitialRetryLocation("Pause");
    // Parking does not remove duplicates; both entries are kept. They turn into a single request
    // only when the load is tried again.
    EXPECT_EQ(retry.interstitialRetries().size(), 2u);
    plat::NotificationCenter::defaultCenter().post("video-downloaded");
    // Checked straight after the post, with no wait: the list has to be emptied while the
    // notification is being delivered, so that a further one does not send the same locations
    // again.
    EXPECT_TRUE(retry.interstitialRetries().empty());
    ASSERT_TRUE(until([&] { return delegate->count("didCacheInterstitial") >= 1; }));
    settle();
    // Two entries for "Pause" add one request and not two.
    EXPECT_EQ(countOf(server, "/interstitial/get"), before + 1);
}

} // namespace
