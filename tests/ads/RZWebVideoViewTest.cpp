// The web template ad view on virtual time with a fake page engine: the bridge's parser and
// every event, the template wait with its overlay and timeout, the page notifications, the
// heartbeat, tracking URLs, clicks, and the close, fail and tear-down paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "AdViewTestSupport.h"
#include "AdsTestSupport.h"
#include "ads/net/RZVideoPrefetcher.h"
#include "platform/Application.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "platform/ui/Layer.h"
#include "platform/ui/WebView.h"
#include "platform/ui/Window.h"

using ads::RZWebVideoView;
using namespace adviewtest;

namespace {

// Matches by plain substring, so the result holds every script that merely contains the part, in
// the order it was sent. Callers mostly use its size as a count of notifications, and some quote
// the event name in the part to match it as a whole string literal.
std::vector<std::string> scriptsWith(const PageLog& log, const std::string& part) {
    std::vector<std::string> out;
    for (const auto& s : log.scripts)
        if (s.find(part) != std::string::npos)
            out.push_back(s);
    return out;
}

} // namespace

// The text after the bridge prefix is split at slashes: the first part that decodes is the
// function's name, and the rest is read two by two as keys and values. Values stay strings, so a
// duration comes out as "12.5" and not as a number.
TEST(RZWebVideoViewBridgeTest, ParsesFunctionNamesAndKeyValuePairs) {
    struct Case {
        std::string rest;
        plat::Value want;
    };
    for (const Case& c : {
             // A last key without a value is dropped: in "tracking/event/start/extra" the pair is
             // event and start, and "extra" has no partner. A pair with bad bytes is dropped
             // whole, both key and value, so the pairs after it stay aligned: "%FF%FE" takes
             // "message" with it, and x still gets 1.
             Case{"currentVideoDuration/duration/12.5",
                  {{"functionName", "currentVideoDuration"}, {"duration", "12.5"}}},
             Case{"tracking/event/start/extra", {{"functionName", "tracking"}, {"event", "start"}}},
             Case{"debug/message/hello%20w%C3%B6rld",
                  {{"functionName", "debug"}, {"message", "hello wörld"}}},
             Case{"%ZZ/close", {{"functionName", "close"}}}, // undecodable name: the next one
             Case{"error/message/%FF%FE/x/1", {{"functionName", "error"}, {"x", "1"}}}, // not UTF-8: dropped
             // Overlong forms, surrogates and code points past U+10FFFF are no UTF-8 either; nor
             // is a key of such bytes (the arguments go back to the page as JSON).
             Case{"error/message/%C0%80/a/%ED%A0%80/b/%F4%90%80%80/c/ok",
                  {{"functionName", "error"}, {"c", "ok"}}},
             Case{"debug/k\xC3(/v/k2/v2", {{"functionName", "debug"}, {"k2", "v2"}}},
             Case{"show", {{"functionName", "show"}}},
         }) {
        SCOPED_TRACE(c.rest);
        EXPECT_EQ(RZWebVideoView::parseNativeURL(c.rest), c.want);
    }
}

// The page talks to the view by navigating. The engine asks decide about each address, and a
// bridge address is carried out inside that call and then answered with false, so the navigation
// goes no further. That is why the view's fields can be checked straight after the call, with no
// time run.
TEST_F(AdViewTest, BridgeUrlsAreNeverLoadedAndThePrefixIgnoresCaseButNamesDoNot) {
    auto v = makeView();
    EXPECT_TRUE(pageOf(*v).events_.decide("file:///www/index.html"));
    EXPECT_FALSE(
        pageOf(*v).events_.decide("RZSDK://EventHandler/EventType/currentVideoDuration/duration/12.5"));
    EXPECT_DOUBLE_EQ(v->currentItemPlayTime, 12.5);
    EXPECT_FALSE(bridge(*v, "totalVideoDuration/duration/30"));
    EXPECT_DOUBLE_EQ(v->currentItemPlayableDuration, 30);
    // These spellings are ones that number parsers commonly accept, and 1e999 is past the range of
    // a double. Both durations must keep their last good values, 12.5 and 30, since a NaN would
    // make later comparisons false and an infinity would spoil sums.
    for (const char* bad : {"nan", "NAN", "inf", "-infinity", "1e999"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(bridge(*v, std::string("currentVideoDuration/duration/") + bad));
        EXPECT_FALSE(bridge(*v, std::string("totalVideoDuration/duration/") + bad));
        EXPECT_DOUBLE_EQ(v->currentItemPlayTime, 12.5) << "a non-finite value is refused";
        EXPECT_DOUBLE_EQ(v->currentItemPlayableDuration, 30);
    }
    // An unknown name is still a bridge call, so it is not loaded either. It leaves one warning
    // carrying the name as the page wrote it.
    EXPECT_FALSE(bridge(*v, "Close"));
    EXPECT_FALSE(v->closing) << "names are case-sensitive";
    EXPECT_EQ(host->trackedCount("webview-warning"), 1u);
    EXPECT_EQ(host->lastTracked("webview-warning")["data"], "Close");
}

// One ad is followed from cached to gone, and the checks build on each other: the counts of shows,
// completions and stops add up over the whole test, so a bridge call put in the middle changes the
// numbers expected further down.
TEST_F(AdViewTest, ShownAdLoadsItsPageInAFolderOfItsOwnAndReportsEachEventOnce) {
    auto v = makeView();
    // Ready is reported when the view is made, before anything is shown, and with nothing tracked
    // yet. The template's name travels in the metadata, which the client sees again with each
    // click.
    EXPECT_EQ(calls.ready, 1);
    EXPECT_EQ(calls.lastMoreData["metadata"]["template"], "tmpl");
    EXPECT_EQ(host->tracked.size(), 0u);
    auto imp = impressionFor(v);
    ASSERT_TRUE(ads::RZDefaultViewController::shared().displayInterstitial(*imp));
    // The template was on disk: no overlay, the page at once.
    EXPECT_FALSE(ads::RZDefaultViewController::shared().loadingView());
    ASSERT_EQ(pageLog->loads.size(), 1u);
    EXPECT_EQ(pageLog->loads[0].first, "<html><body>ad</body></html>");
    const std::string folder = v->wwwFolder();
    EXPECT_TRUE(std::filesystem::exists(folder + "/index.html"));
    EXPECT_EQ(pageLog->loads[0].second.rfind("file://", 0), 0u);
    EXPECT_NE(pageLog->loads[0].second.find(std::filesystem::path(folder).filename().string()),
              std::string::npos);
    EXPECT_EQ(pageLog->folderAtLoad[0], pageLog->loads[0].second) << "the page may load only its own files";
    EXPECT_FALSE(pageLog->serversAtLoad[0]) << "and nothing from servers";
    EXPECT_EQ(v->state, RZWebVideoView::Started);
    EXPECT_TRUE(v->heartbeatTimer && v->heartbeatTimer->isValid());

    // Both shows are counted as plays, giving playCount 2, but the client hears of the display
    // once. The report to the client is posted, not made inside the bridge call, hence the run
    // until idle before the check.
    bridge(*v, "show");
    bridge(*v, "show");
    time.runUntilIdle();
    EXPECT_EQ(calls.display, 1);
    EXPECT_EQ(v->playCount, 2u);
    bridge(*v, "videoPlaying");
    EXPECT_EQ(v->state, RZWebVideoView::Playing);
    EXPECT_TRUE(v->videoPlaying);
    EXPECT_EQ(host->trackedCount("playback-start"), 1u);

    // The presenter's pause and resume reach the page (pause only for rewarded video).
    imp->type_ = ads::RZImpressionProtocol::RewardedVideo;
    ads::RZDefaultViewController::shared().pauseImpression(*imp);
    EXPECT_FALSE(v->videoPlaying);
    v->pause(); // not playing: nothing more sent
    ads::RZDefaultViewController::shared().resumeImpression(*imp);
    EXPECT_TRUE(v->videoPlaying);
    // One pause and one resume reached the page although pause was asked for twice. The quotes in
    // the part searched for make it match the event name as a complete string in the script.
    EXPECT_EQ(scriptsWith(*pageLog, "\"onBackground\"").size(), 1u);
    EXPECT_EQ(scriptsWith(*pageLog, "\"onForeground\"").size(), 1u);

    // The second round must add to the view's own counts but not to the client's. completedCount
    // goes to 2 and playCount from 2 to 3, while the client's completion stays at 1.
    bridge(*v, "videoCompleted");
    bridge(*v, "videoReplayed");
    bridge(*v, "videoPlaying");
    bridge(*v, "videoCompleted");
    time.runUntilIdle();
    EXPECT_EQ(v->state, RZWebVideoView::Completed);
    EXPECT_EQ(calls.completed, 1) << "a replay that completes again reports nothing";
    EXPECT_EQ(v->completedCount, 2u);
    EXPECT_EQ(v->playCount, 3u);

    // Three closes arrive by two routes, twice from the page and once from native code. The client
    // is told once, and the stop is tracked once more on top of the two completions.
    bridge(*v, "close");
    bridge(*v, "close");
    v->close();
    time.runUntilIdle();
    EXPECT_EQ(calls.close, 1);
    EXPECT_EQ(host->trackedCount("playback-stop"), 3u); // two completions and one close
    EXPECT_EQ(v->state, RZWebVideoView::Closing);
    EXPECT_FALSE(v->heartbeatTimer);
    // The template's copy is given up at the close already, under a name made of the template and
    // the ad. The ad's folder on disk is a separate matter and stays until destroy.
    EXPECT_EQ(templates->removed, std::vector<std::string>{"tmpl_ad-1"});

    // The client dismisses it: out-animation, state 3 then 7, destroy, folder gone.
    ads::RZDefaultViewController::shared().dismissInterstitial(imp, true);
    // Runs the virtual clock past the out-animation, since the last state and the destroy come
    // when it ends. Without this the impression would still be on its way out.
    time.runFor(0.3);
    EXPECT_EQ(imp->states, (std::vector<int>{3, 7}));
    EXPECT_FALSE(std::filesystem::exists(folder));
    // The test still holds the view here, so the page was released by destroy and not by the
    // view's destructor. An owner that keeps the view a little longer therefore keeps no page
    // alive.
    EXPECT_EQ(pageLog->livePages, 0);
    EXPECT_FALSE(v->superview());
    EXPECT_EQ(calls.fails.size(), 0u);
}

// Both views get the same response, and so the same template and ad name. Their folders must
// differ by something beyond those names, or the first ad to end would delete the files under the
// page of the second.
TEST_F(AdViewTest, TwoAdsOfOneTemplateNeverShareOrRemoveEachOthersFiles) {
    auto a = makeView(response("same"));
    auto b = makeView(response("same"));
    a->startPlayback();
    b->startPlayback();
    ASSERT_NE(a->wwwFolder(), b->wwwFolder());
    a->close();
    a->destroy();
    EXPECT_FALSE(std::filesystem::exists(a->wwwFolder().empty() ? "/nonexistent" : a->wwwFolder()));
    // The check that matters after the first ad's teardown: the other ad's page file is still on
    // disk while that ad is running.
    EXPECT_TRUE(std::filesystem::exists(b->wwwFolder() + "/index.html"));
    b->destroy();
}

// The view waits for a template by watching a notification that names no template. Each time it
// comes, the view has to look again whether its own files are there, as another download may have
// ended.
TEST_F(AdViewTest, TemplateStillDownloadingShowsTheOverlayThenLoadsWhenItArrives) {
    // Not ready and not failed together mean a download still under way. With failed set as well,
    // the view gives up at once and shows no wait.
    templates->records["tmpl"].ready = false;
    templates->records["tmpl"].failed = false;
    auto v = makeView();
    v->startPlayback();
    auto& presenter = ads::RZDefaultViewController::shared();
    ASSERT_TRUE(presenter.loadingView());
    EXPECT_EQ(host->willDisplay, 1);
    ASSERT_TRUE(v->loadingTimer);
    // One second keeps the wait inside its timeout, so the overlay and the timer are still up when
    // the notifications come.
    time.runFor(1);
    plat::NotificationCenter::defaultCenter().post(ads::RZDownloadCompleteNotification);
    EXPECT_TRUE(pageLog->loads.empty()) << "still missing files";
    templates->records["tmpl"].ready = true;
    plat::NotificationCenter::defaultCenter().post(ads::RZDownloadCompleteNotification);
    time.runUntilIdle();
    EXPECT_FALSE(presenter.loadingView());
    EXPECT_EQ(host->didDismiss, 1);
    EXPECT_EQ(pageLog->loads.size(), 1u);
    EXPECT_FALSE(v->loadingTimer);
    // A late notification after the page loaded changes nothing.
    plat::NotificationCenter::defaultCenter().post(ads::RZDownloadCompleteNotification);
    v->templateReady();
    // Five seconds is well past the time at which the timeout case below has failed. A loading
    // timer that had outlived the page's load would show up here as a fail.
    time.runFor(5);
    EXPECT_EQ(pageLog->loads.size(), 1u);
    EXPECT_TRUE(calls.fails.empty());
}

// Four ways a template can let the ad down, each with what the client hears. Three report a load
// error before the close, and the page with no text closes with only a tracked error.
TEST_F(AdViewTest, TemplateProblemsFailWithTheirLoadErrors) {
    struct Case {
        std::string name;
        FakeTemplates::Record record;
        double wait;
        long code;
        std::string message, errorName;
        bool failCalled;
    };
    // The records differ from a default one in just the fields set here. The failed record is
    // built from the slow one because failed files are also not ready, while the empty page and
    // the refused copy need a template that is on disk.
    FakeTemplates::Record slow;
    slow.ready = false;
    FakeTemplates::Record failed = slow;
    failed.failed = true;
    FakeTemplates::Record empty;
    empty.html = "";
    FakeTemplates::Record noCopy;
    noCopy.copies = false;
    // Only the timeout needs the clock to move: 3.1 seconds carries it past the wait. The others
    // are decided in startPlayback and need just the posted calls run. The code and texts of the
    // empty page are not looked at, as its failCalled is false.
    for (const Case& c : {Case{"timeout", slow, 3.1, 16, "template loading timeout", "", true},
                          Case{"failed files", failed, 0, 16, "element failed to load", "template", true},
                          Case{"empty page", empty, 0, 0, "", "", false},
                          Case{"no copy", noCopy, 0, 16, "could not copy files to /tmp/www", "", true}}) {
        SCOPED_TRACE(c.name);
        // The fixture lives through all the cases, so what the client and the host recorded is
        // cleared for each. Otherwise the single close and the single fail expected below would
        // add up from case to case.
        calls = {};
        host->tracked.clear();
        templates->records["tmpl"] = c.record;
        auto v = makeView();
        v->startPlayback();
        time.runFor(c.wait);
        time.runUntilIdle();
        EXPECT_EQ(calls.close, 1) << "every failure ends in one close";
        if (!c.failCalled) {
            EXPECT_TRUE(calls.fails.empty());
            EXPECT_EQ(host->trackedCount("webview-error"), 1u);
            EXPECT_EQ(host->lastTracked("webview-error")["event"], "empty html");
        } else {
            ASSERT_EQ(calls.fails.size(), 1u);
            EXPECT_EQ(calls.fails[0].id, c.code);
            EXPECT_EQ(calls.fails[0].message, c.message);
            EXPECT_EQ(calls.fails[0].name, c.errorName);
        }
        EXPECT_FALSE(ads::RZDefaultViewController::shared().loadingView());
        v->destroy();
    }
}

// A close during the wait has to end both things that could still start something: the timer,
// which would report a fail, and the wait for the download, which would load a page into a closed
// ad.
TEST_F(AdViewTest, ClosingBeforeTheTemplateArrivesEndsTheLoadingTimerSoNoLateFailFollows) {
    templates->records["tmpl"].ready = false;
    auto v = makeView();
    v->startPlayback();
    // A handle of the test's own, taken before the close, lets the timer itself be asked whether
    // it is still valid even if the view has let go of it.
    auto timer = v->loadingTimer;
    ASSERT_TRUE(timer && timer->isValid());
    v->close();
    EXPECT_FALSE(timer->isValid());
    templates->records["tmpl"].ready = true;
    plat::NotificationCenter::defaultCenter().post(ads::RZDownloadCompleteNotification);
    // Ten seconds would have run the timeout out, so the empty list of fails shows that the timer
    // is really dead.
    time.runFor(10);
    EXPECT_TRUE(calls.fails.empty());
    EXPECT_TRUE(pageLog->loads.empty()) << "a closed ad loads no page";
    EXPECT_EQ(calls.close, 1);
}

// The script is built from an event name and arguments that may hold any text, so both must be
// encoded. Text put in raw could end the string early and run as code in the page.
TEST_F(AdViewTest, PageNotificationsAreJsonStringLiteralsWhateverTheyCarry) {
    // Holds what could break out of a JavaScript string: a quote followed by a closing bracket and
    // a new statement, then a line break and a lone backslash at the end, which would otherwise
    // swallow the closing quote.
    const std::string hostile = "x\"); alert('owned'); (\"\n\\";
    const plat::Value args{{"k", hostile}};
    const auto script = RZWebVideoView::scriptForEvent("on\"Background", &args);
    ASSERT_TRUE(script);
    const std::string prefix = "Roriziviva.EventHandler.handleNativeEvent(";
    ASSERT_EQ(script->rfind(prefix, 0), 0u);
    ASSERT_EQ(script->substr(script->size() - 2), ");");
    // The call's arguments are exactly two JSON strings: nothing in them became code.
    const auto list =
        nlohmann::json::parse("[" + script->substr(prefix.size(), script->size() - prefix.size() - 2) + "]");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], "on\"Background");
    // The arguments are encoded twice, first the object as JSON and then that text as a string
    // literal. Parsing the list gives back the text, and parsing the text gives back the object
    // with its value unchanged.
    EXPECT_EQ(nlohmann::json::parse(list[1].get<std::string>())["k"], hostile);
    // Without arguments the second parameter is an empty string and is not left out, so the page's
    // handler gets two parameters either way.
    EXPECT_EQ(*RZWebVideoView::scriptForEvent("onForeground", nullptr),
              "Roriziviva.EventHandler.handleNativeEvent(\"onForeground\", \"\");");
}

// The page can ask for a click or a link whenever it likes, so the view believes it only when a
// touch on the ad came shortly before. One touch is used up by one report, and the sections below
// each start from a touch of their own.
TEST_F(AdViewTest, ClicksAndOpenedUrlsCountOnlyAfterATouchOnTheAd) {
    auto v = makeView();
    v->startPlayback();
    // The page claims a click nobody made.
    bridge(*v, "click");
    bridge(*v, "openUrl/url/https%3A%2F%2Fshop.example%2Fapp");
    time.runUntilIdle();
    EXPECT_TRUE(calls.clicks.empty());
    EXPECT_TRUE(host->opened.empty());

    touch(*v, {300, 200});
    bridge(*v, "click");
    time.runUntilIdle();
    ASSERT_EQ(calls.clicks.size(), 1u);
    // A plain click carries no address. The client gets the template's metadata and the touch's
    // place, along with the ad's size of 1024 by 768 for reading that place against.
    EXPECT_FALSE(calls.clicks[0].url);
    EXPECT_EQ(calls.clicks[0].moreData["metadata"]["template"], "tmpl");
    EXPECT_EQ(calls.clicks[0].coordinates,
              (plat::Value{{"x", 300.0}, {"y", 200.0}, {"w", 1024.0}, {"h", 768.0}}));
    bridge(*v, "click");
    time.runUntilIdle();
    EXPECT_EQ(calls.clicks.size(), 1u) << "one touch, one click";

    time.runFor(1); // a gesture of its own
    touch(*v, {10, 20});
    // The rzClick argument hands the address to the client as a click. It arrives within the
    // bridge call, so no time is run before the check, unlike for the plain click above.
    bridge(*v, "openUrl/url/https%3A%2F%2Fshop.example%2Fapp/rzClick/1");
    ASSERT_EQ(calls.clicks.size(), 2u);
    EXPECT_EQ(calls.clicks[1].url, "https://shop.example/app");
    EXPECT_TRUE(calls.clicks[1].shouldOpenInSafari);

    time.runFor(1);
    touch(*v, {10, 20});
    // The same address without rzClick is opened by the host and is not a click for the client,
    // whose count stays at 2.
    bridge(*v, "openUrl/url/https%3A%2F%2Fshop.example%2Fapp");
    EXPECT_EQ(host->opened, std::vector<std::string>{"https://shop.example/app"});
    EXPECT_EQ(host->trackedCount("open-external-url"), 1u);

    time.runFor(RZWebVideoView::kClickWindow + 1);
    bridge(*v, "openUrl/url/https%3A%2F%2Fshop.example%2Flate");
    EXPECT_EQ(host->opened.size(), 1u) << "a touch long ago does not count";
    // A call with no address cannot open anything and is tracked as an error with "No Url" in its
    // place. It is the last thing tracked, whatever else the late link before it left behind.
    bridge(*v, "openUrl");
    EXPECT_EQ(host->tracked.back().first, "open-external-url-error");
    EXPECT_EQ(host->tracked.back().second["url"], "No Url");
}

// A click (or a link the page opens) counts when it answers a touch on the ad, measured from when
// the page handled the touch: a busy page's late report counts; a report once the page has caught
// up after the window, or from a touch the page never handled, does not; the taps of one gesture
// give one click, and nothing counts once the ad closed. Whichever way the page clicks.
TEST_F(AdViewTest, APagesClickCountsOncePerGestureFromTheTouchThePageAnswered) {
    using Report = std::function<void()>;
    // Each timing is a script of touches, pauses and reports, with the number of clicks it must
    // give. How the page reports is passed in, so the same timings serve every way of clicking
    // below.
    struct Timing {
        const char* name;
        std::function<void(RZWebVideoView&, const Report&)> play;
        size_t clicks;
    };
    // Makes the page busy or free again. While slow, the fake page holds the touches it is sent;
    // release hands them over, and that is the moment the view takes as the page's handling of
    // them.
    auto slowly = [this](bool slow) {
        pageLog->slow = slow;
        if (!slow)
            pageLog->release();
    };
    const Timing timings[] = {
        {"a prompt page",
         [&](RZWebVideoView& v, const Report& report) {
             touch(v, {300, 200});
             time.runFor(0.1);
             report();
         },
         1},
        {"a page that handles the touch 5 s late and reports at once",
         [&](RZWebVideoView& v, const Report& report) {
             // The touch falls at 0, is handled at 5 and is reported at 5. Counted from the
             // handling the delay is nothing, though five seconds have passed since the finger
             // came down.
             slowly(true);
             touch(v, {300, 200});
             time.runFor(5);
             slowly(false);
             report();
         },
         1},
        {"a page that reports 1.9 s after handling the touch, 6.9 s after it",
         [&](RZWebVideoView& v, const Report& report) {
             slowly(true);
             touch(v, {300, 200});
             time.runFor(5);
             slowly(false);
             time.runFor(1.9);
             report();
         },
         1},
        {"a page still to catch up 4 s after handling the touch",
         [&](RZWebVideoView& v, const Report& report) {
             // The order matters here: the touch is handled at once and the page turns busy
             // afterwards. Its report comes before it is released, so the view cannot yet tell
             // that the page caught up, and the click still counts after 4 seconds.
             touch(v, {300, 200});
             slowly(true);
             time.runFor(4);
             report();
             slowly(false);
         },
         1},
        {"a page that answers a double tap 3 s late and reports 3 s after that",
         [&](RZWebVideoView& v, const Report& report) {
             // The taps fall at 0 and 0.1, are handled together at 3.1, and both reports come at
             // 6.1. They belong to one gesture, so the second report adds no click.
             slowly(true);
             touch(v, {300, 200});
             time.runFor(0.1);
             touch(v, {300, 200});
             time.runFor(3);
             slowly(false);
             time.runFor(3);
             report();
             report();
         },
         1},
        {"a page that caught up before its report",
         [&](RZWebVideoView& v, const Report& report) {
             touch(v, {300, 200});
             time.runFor(RZWebVideoView::kClickWindow + 0.5);
             report();
         },
         0},
        {"a page that never handled the touch",
         [&](RZWebVideoView& v, const Report& report) {
             slowly(true);
             touch(v, {300, 200});
             // Waits longer than a touch is kept for a page that has not answered, so the report
             // that follows has no touch left to stand on.
             time.runFor(ads::RZRecentTouch::kAnswerLimit + 1);
             report();
             // The held touches are thrown away, not released: the page must never handle them in
             // this case, and none may be left over for the next one.
             pageLog->slow = false;
             pageLog->held.clear();
         },
         0},
        {"a double tap",
         [&](RZWebVideoView& v, const Report& report) {
             // A gesture is told by closeness in time, not by an identical place: 0.12 seconds and
             // two points apart is still one double tap, while the two touches a full second apart
             // further down are two gestures.
             touch(v, {300, 200});
             time.runFor(0.12);
             touch(v, {302, 201});
             report();
             report();
         },
         1},
        {"a triple tap reported late",
         [&](RZWebVideoView& v, const Report& report) {
             slowly(true);
             for (int i = 0; i < 3; ++i) {
                 touch(v, {300, 200});
                 time.runFor(0.12);
             }
             time.runFor(3);
             slowly(false);
             for (int i = 0; i < 3; ++i)
                 report();
         },
         1},
        {"two gestures",
         [&](RZWebVideoView& v, const Report& report) {
             touch(v, {300, 200});
             report();
             time.runFor(1);
             touch(v, {300, 200});
             report();
         },
         2},
        {"a touch just before the close",
         [&](RZWebVideoView& v, const Report& report) {
             touch(v, {300, 200});
             bridge(v, "close");
             report();
         },
         0},
        {"no touch", [&](RZWebVideoView&, const Report& report) { report(); }, 0},
    };
    // The three calls by which a page can click. opensItself says where the result is looked for:
    // in the links the host opened, or in the clicks the client got.
    struct Way {
        const char* name;
        const char* call;
        bool opensItself;
    };
    for (const Way& way :
         {Way{"click", "click", false},
          Way{"openUrl for the client", "openUrl/url/https%3A%2F%2Fshop.example%2Fapp/rzClick/1", false},
          Way{"openUrl by the page itself", "openUrl/url/https%3A%2F%2Fshop.example%2Fapp", true}}) {
        for (const Timing& t : timings) {
            SCOPED_TRACE(std::string(way.name) + ", " + t.name);
            calls = {};
            host->opened.clear();
            auto v = makeView();
            v->startPlayback();
            // The clock runs on through all the cases, and the host's tracked events are not
            // cleared here. The start time and the count of warnings are therefore taken anew and
            // compared against.
            const double start = time.now();
            const size_t warned =
                host->trackedCount("webview-warning") + host->trackedCount("open-external-url-error");
            t.play(*v, [&] { bridge(*v, way.call); });
            time.runUntilIdle();
            EXPECT_EQ(way.opensItself ? host->opened.size() : calls.clicks.size(), t.clicks);
            // A further tap of a gesture that clicked is no click without a touch, nor a link
            // that failed to open.
            if (t.clicks > 0) {
                EXPECT_EQ(host->trackedCount("webview-warning") +
                              host->trackedCount("open-external-url-error"),
                          warned);
            }
            // The other route has to stay empty, so one report does not both reach the client and
            // open a link.
            EXPECT_EQ(way.opensItself ? calls.clicks.size() : host->opened.size(), 0u);
            for (const auto& click : calls.clicks) {
                // The time passed on is that of the finger, not of the page's handling or report.
                // In the case reported after 6.9 seconds it is still close to the start, and the
                // latest touch in the table, the second of two gestures, falls about 1 second in.
                ASSERT_TRUE(click.touchedAt) << "the client counts the gesture from its touch";
                EXPECT_GE(*click.touchedAt, start);
                EXPECT_LT(*click.touchedAt, start + 1.5);
            }
            v->destroy();
        }
    }
}

// The page's click tracker (its tracking event "click") fires once for each click the ad client
// took: not for the further taps of a gesture, a tap the client refused, a tap after the close or
// a touch that gave no click. A tracker the page reports before its click waits for the client's
// answer; one a busy page reports after the next touch, or after the close, still counts its
// click.
TEST_F(AdViewTest, ThePagesClickTrackerFiresOncePerClickTheClientTook) {
    // Says when the tracker comes relative to the click: straight with it, after another touch,
    // after the close, or with the close sent before the client has been handed the click.
    enum class Late { No, AfterTheNextTouch, AfterTheClose, CloseBeforeTheClientHeard };
    struct Case {
        const char* name;
        int taps;
        bool trackerFirst, clientTakes, closedFirst, slow, opensItself;
        Late late;
        size_t trackers;
    };
    // The taps set how many reports the page sends, and the flags set who refuses or is late. The
    // last number is how often the tracker's address may be requested, which is at most once here
    // because the taps of a case form one gesture.
    for (const Case& c : {
             Case{"a single tap", 1, false, true, false, false, false, Late::No, 1},
             Case{"a double tap", 2, false, true, false, false, false, Late::No, 1},
             Case{"a triple tap", 3, false, true, false, false, false, Late::No, 1},
             Case{"a triple tap, the tracker reported first", 3, true, true, false, false, false, Late::No,
                  1},
             Case{"a tap the client refused", 1, false, false, false, false, false, Late::No, 0},
             Case{"a tap the client refused, the tracker reported first", 1, true, false, false, false, false,
                  Late::No, 0},
             Case{"a tap 30 ms after the close", 1, false, true, true, false, false, Late::No, 0},
             Case{"a triple tap on a slow page", 3, false, true, false, true, false, Late::No, 1},
             Case{"a triple tap on a page that opens its link itself", 3, false, true, false, false, true,
                  Late::No, 1},
             Case{"no tap", 0, false, true, false, false, false, Late::No, 0},
             Case{"a tracker reported after the next touch", 1, false, true, false, false, false,
                  Late::AfterTheNextTouch, 1},
             Case{"a tracker reported after the close", 1, false, true, false, false, false,
                  Late::AfterTheClose, 1},
             Case{"a refused click's tracker reported after the close", 1, false, false, false, false, false,
                  Late::AfterTheClose, 0},
             Case{"a click and its tracker reported just before the close", 1, false, true, false, false,
                  false, Late::CloseBeforeTheClientHeard, 1},
             Case{"a tracker and its click reported just before the close", 1, true, true, false, false,
                  false, Late::CloseBeforeTheClientHeard, 1},
         }) {
        SCOPED_TRACE(c.name);
        calls = {};
        calls.takeClicks = c.clientTakes;
        host->requests.clear();
        host->opened.clear();
        auto v = makeView();
        v->startPlayback();
        if (c.closedFirst) {
            bridge(*v, "close");
            time.runFor(0.03);
        }
        pageLog->slow = c.slow;
        for (int i = 0; i < c.taps; ++i) {
            // Each tap is followed by 0.12 seconds, so three taps take 0.36 seconds and are one
            // gesture. On a slow page they are released together after a further 3 seconds.
            touch(*v, {300, 200});
            time.runFor(0.12);
        }
        if (c.slow) {
            time.runFor(3);
            pageLog->slow = false;
            pageLog->release();
        }
        // The page reports each tap it heard of, its click and its tracker, as a naive page does
        // (and a page's tracker fires on its own too).
        const int reports = std::max(c.taps, 1);
        for (int i = 0; i < reports; ++i) {
            if (c.trackerFirst)
                bridge(*v, "tracking/event/click/AD/x");
            bridge(*v, c.opensItself ? "openUrl/url/https%3A%2F%2Fshop.example%2Fapp" : "click");
            // Click, tracker and close go out with no time run between them, so the client's
            // answer is still pending when the ad closes. The click was made before the close, so
            // its tracker must go out once the answer arrives.
            if (c.late == Late::CloseBeforeTheClientHeard) {
                if (!c.trackerFirst)
                    bridge(*v, "tracking/event/click/AD/x");
                bridge(*v, "close");
                time.runUntilIdle();
                continue;
            }
            time.runUntilIdle();
            // The new touch opens a chance for another click, but the tracker that follows belongs
            // to the click before it. It must be settled by that click and not be made to wait for
            // the new touch.
            if (c.late == Late::AfterTheNextTouch) {
                time.runFor(1);
                touch(*v, {1000, 10}); // the close control's tap, say
            } else if (c.late == Late::AfterTheClose) {
                bridge(*v, "close");
            }
            if (!c.trackerFirst)
                bridge(*v, "tracking/event/click/AD/x");
            time.runUntilIdle();
        }
        // Gives a tracker still waiting for an answer the time to be sent or dropped, so the count
        // below is final.
        time.runFor(RZWebVideoView::kClickWindow + 1);
        size_t trackers = 0;
        for (const auto& url : host->requests)
            trackers += url == "http://t.example/click?ad=x";
        EXPECT_EQ(trackers, c.trackers);
        // The client's list also holds the clicks it refused, so a refused tap counts as 1 here.
        // The refusal shows in the number of trackers and not in the number of clicks.
        EXPECT_EQ(c.opensItself ? host->opened.size() : calls.clicks.size(),
                  c.taps > 0 && !c.closedFirst ? 1u : 0u);
        v->destroy();
    }
}

// A click that dismisses the ad: the page sends its bridge calls one at a time, so its click
// tracker comes after the click, and on a busy machine after the ad's exit. The page is emptied
// once the tracker came (and it goes out once), or once kTrackerGrace passed without it; a page
// that owes none is emptied at once. Nothing else of the page counts after the end.
TEST_F(AdViewTest, AClickThatDismissesTheAdStillSendsTheTrackerThePageReportsAfterIt) {
    // trackerAfter counts from destroy, and a negative value means that the tracker does not come.
    // A case without a click expects its page to be gone by then, so its tracker has no page to
    // come from.
    struct Case {
        const char* what;
        bool clicked;
        double trackerAfter; // seconds after destroy; < 0: never
        size_t trackers;
    };
    const Case cases[] = {
        {"the tracker half a second after the end", true, 0.5, 1},
        {"the tracker just within the grace", true, RZWebVideoView::kTrackerGrace - 0.1, 1},
        {"no tracker", true, -1, 0},
        {"no click", false, 0.5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        calls = {};
        host->requests.clear();
        pageLog->loads.clear();
        auto v = makeView();
        v->startPlayback();
        if (c.clicked) {
            touch(*v, {300, 200});
            bridge(*v, "click");
            time.runUntilIdle();
            ASSERT_EQ(calls.clicks.size(), 1u);
        }
        v->close(); // the client dismisses the ad as the click asks
        v->destroy();
        const size_t livePages = static_cast<size_t>(pageLog->livePages);
        if (c.clicked) {
            EXPECT_EQ(livePages, 1u) << "a page that owes its tracker runs on";
            ASSERT_NE(v->page(), nullptr);
            // A page is emptied by loading an empty text into it. A last load with some text in
            // it, or no load at all, therefore means the page has been left running.
            EXPECT_TRUE(pageLog->loads.empty() || !pageLog->loads.back().first.empty()) << "not emptied yet";
        } else {
            EXPECT_EQ(v->page(), nullptr) << "nothing owed: emptied at once";
        }
        if (c.trackerAfter >= 0 && v->page()) {
            time.runFor(c.trackerAfter);
            ASSERT_NE(v->page(), nullptr);
            // The show and the start event come from a page that is still alive but whose ad is
            // over, and they must do nothing. Sending them before the click's tracker also checks
            // that they do not use up the wait for it.
            bridge(*v, "show");
            bridge(*v, "tracking/event/start/RZ/1"); // not the tracker owed: nothing
            bridge(*v, "tracking/event/click/AD/x");
        }
        // Longer than the grace by itself, so the page must be gone by now whether its tracker
        // came or not.
        time.runFor(RZWebVideoView::kTrackerGrace + 0.5);
        EXPECT_EQ(v->page(), nullptr);
        ASSERT_FALSE(pageLog->loads.empty());
        EXPECT_EQ(pageLog->loads.back().first, "") << "emptied";
        // The vector holds the address as many times as trackers are expected, and nothing when
        // that is 0. Comparing the whole list also catches a request made for the start event.
        EXPECT_EQ(host->requests, std::vector<std::string>(c.trackers, "http://t.example/click?ad=x"));
        EXPECT_EQ(calls.display, 0);
    }
}

// What a page says through the bridge is the server's text: it reaches the log escaped and cut,
// whatever its size or bytes (a terminal's escape sequence, a bell, a line break).
TEST_F(AdViewTest, APagesTextsReachTheLogEscapedAndCut) {
    // A hundred thousand letters come first, then percent-encoded control bytes: an escape with
    // its bracket, a line break that could pass for the start of a new log line, and a bell. The
    // bridge decodes them before anything is logged.
    const std::string hostile = std::string(100000, 'a') + "%1B%5B2J%0Aforged%07";
    const std::string cases[] = {
        "warning/message/" + hostile,
        "debug/message/" + hostile,
        "tracking/event/" + hostile,
        "openUrl/url/https%3A%2F%2Fshop.example%2F" + hostile,
        "no-such-function" + hostile + "/message/x",
        "error/message/" + hostile,
    };
    adstest::VerboseLog verbose;
    for (const std::string& path : cases) {
        SCOPED_TRACE(path.substr(0, 24));
        auto v = makeView();
        v->startPlayback();
        // The capture starts after playback has begun, so the size measured is that of the one
        // bridge call and the work it posted, and not of the ad's start.
        adstest::StderrCapture capture;
        bridge(*v, path);
        time.runUntilIdle();
        const std::string log = capture.text();
        EXPECT_LT(log.size(), 8000u) << log.substr(0, 400);
        // Line breaks are allowed because the log ends its own lines with them. The cast matters
        // where char is signed: a byte of 0x80 or more would be negative and would wrongly fail
        // the comparison with 0x20.
        for (char ch : log)
            ASSERT_TRUE(ch == '\n' || (static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f))
                << "byte " << static_cast<int>(static_cast<unsigned char>(ch)) << " in the log";
        v->destroy();
    }
}

// Events go in through a real window here, so that the test covers how the window passes a wheel
// turn and a finger on to the ad. Both happen at the same place, which leaves the kind of event as
// the one difference.
TEST_F(AdViewTest, AWheelTurnOverTheAdIsNoTouchButAFingerComingDownIs) {
    auto window = std::make_shared<plat::ui::Window>();
    auto v = makeView();
    window->addSubview(v);
    v->startPlayback();
    window->handleScrollWheel({300, 200}, 0, -3);
    bridge(*v, "click");
    time.runUntilIdle();
    EXPECT_TRUE(calls.clicks.empty()) << "the wheel armed the click window";

    window->handleTouch(1, plat::ui::TouchPhase::Began, {300, 200}, 0);
    window->handleTouch(1, plat::ui::TouchPhase::Ended, {300, 200}, 0.05);
    bridge(*v, "click");
    time.runUntilIdle();
    ASSERT_EQ(calls.clicks.size(), 1u);
    EXPECT_EQ(calls.clicks[0].coordinates["x"], 300.0);
    v->removeFromSuperview();
}

// A tracking event looks up its addresses by name and fills their placeholders from the page's
// arguments. Those values were decoded by the bridge and have to be escaped again on the way into
// the address.
TEST_F(AdViewTest, TrackingUrlsGetEscapedMacroValuesAndFireOnEveryReport) {
    auto v = makeView();
    v->startPlayback();
    // The AD value decodes to "a&b=c". Put in unescaped it would end the ad parameter and add one
    // called b, so it must go out as "a%26b%3Dc".
    bridge(*v, "tracking/event/start/RZ/123/AD/a%26b%3Dc");
    EXPECT_EQ(host->requests, std::vector<std::string>{"http://t.example/start?ts=123&ad=a%26b%3Dc"});
    bridge(*v, "tracking/event/start/RZ/123/AD/a%26b%3Dc");
    EXPECT_EQ(host->requests.size(), 2u) << "every report requests again: a replay is seen";
    // One event may have several addresses. Both of this one's are requested in order, and the
    // count of 2 lands only in the one with a place for it.
    bridge(*v, "tracking/event/complete/count/2");
    EXPECT_EQ(host->requests,
              (std::vector<std::string>{"http://t.example/start?ts=123&ad=a%26b%3Dc",
                                        "http://t.example/start?ts=123&ad=a%26b%3Dc", "http://t.example/done",
                                        "http://t.example/done2?c=2"}));
    // An event without addresses and a call without an event request nothing, so the total stays
    // at the 4 requests made before.
    bridge(*v, "tracking/event/unknown");
    bridge(*v, "tracking/nothing/here");
    EXPECT_EQ(host->requests.size(), 4u);
}

// Three failures of different origin end alike, with error 22 for the client and one close. The
// tracked event tells them apart: an error the page reported itself, or a critical one when its
// process or its engine gave out.
TEST_F(AdViewTest, PageAndEngineFailuresReportLoadError22ThenClose) {
    struct Case {
        std::string name;
        std::function<void(RZWebVideoView&, FakePage&)> fail;
        std::string message, kind;
    };
    for (const Case& c : {
             Case{"page error", [this](RZWebVideoView&v, FakePage&) { bridge(v, "error/message/boom"); },
                  "boom", "webview-error"},
             Case{"process ended", [](RZWebVideoView&, FakePage&p) { p.events_.terminated("crashed"); },
                  "webViewWebContentProcessDidTerminate", "webview-critical-error"},
             Case{"heartbeat",
                  [this](RZWebVideoView&, FakePage&) {
                      // The page stops answering, and 2.1 seconds is enough for a heartbeat to
                      // find that out. The same span was run before with a live page and gave no
                      // fail, so the silence is what makes the difference.
                      pageLog->alive = false;
                      time.runFor(2.1);
                  },
                  "WebKit encountered an internal error", "webview-critical-error"},
         }) {
        SCOPED_TRACE(c.name);
        calls = {};
        host->tracked.clear();
        // The heartbeat case leaves the page dead in the shared log, so each case starts by
        // reviving it.
        pageLog->alive = true;
        auto v = makeView();
        v->startPlayback();
        time.runFor(2.1); // a heartbeat that the live page answers
        EXPECT_TRUE(calls.fails.empty());
        c.fail(*v, pageOf(*v));
        time.runUntilIdle();
        ASSERT_EQ(calls.fails.size(), 1u);
        EXPECT_EQ(calls.fails[0].id, 22);
        EXPECT_EQ(calls.fails[0].message, c.message);
        EXPECT_EQ(calls.close, 1);
        EXPECT_EQ(host->trackedCount(c.kind), 1u);
        EXPECT_FALSE(v->heartbeatTimer);
        // A page error after closing is not reported.
        bridge(*v, "error/message/again");
        EXPECT_EQ(calls.fails.size(), 1u);
        v->destroy();
    }
}

// Another window taking the focus pauses the page's video as the application's resigning does
// (the match pauses then too), and its return resumes it. A focus away long enough for the
// application to resign as well pauses once; the video comes back when both are back.
TEST_F(AdViewTest, TheWindowsFocusPausesAndResumesThePageAsTheApplicationDoes) {
    using App = plat::Application;
    // playing is the state expected right after the notification, so a resume that comes one step
    // too early fails at that step even if the end state would be right.
    struct Step {
        const char* notification;
        bool playing;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        size_t pauses, resumes;
    };
    const Case cases[] = {
        {"a focus cycle",
         {{App::WindowDidLoseFocusNotification, false}, {App::WindowDidGainFocusNotification, true}},
         1,
         1},
        {"a long absence, active again first",
         {{App::WindowDidLoseFocusNotification, false},
          {App::WillResignActiveNotification, false},
          {App::DidBecomeActiveNotification, false},
          {App::WindowDidGainFocusNotification, true}},
         1,
         1},
        {"a long absence, the focus back first",
         {{App::WindowDidLoseFocusNotification, false},
          {App::WillResignActiveNotification, false},
          {App::WindowDidGainFocusNotification, false},
          {App::DidBecomeActiveNotification, true}},
         1,
         1},
        {"a focus gained without a loss", {{App::WindowDidGainFocusNotification, true}}, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pageLog->scripts.clear();
        auto v = makeView();
        v->startPlayback();
        bridge(*v, "videoPlaying");
        for (const Step& step : c.steps) {
            // The notifications are posted directly, without telling the application object, so
            // what is under test is how the view keeps track of them by itself.
            plat::NotificationCenter::defaultCenter().post(step.notification);
            EXPECT_EQ(v->videoPlaying, step.playing) << "after " << step.notification;
        }
        EXPECT_EQ(scriptsWith(*pageLog, "onBackground").size(), c.pauses);
        EXPECT_EQ(scriptsWith(*pageLog, "onForeground").size(), c.resumes);
        v->close();
        v->destroy();
        time.runUntilIdle();
    }
}

// A video that starts while the window has no focus (a player who switched windows while the
// ad loaded) waits for it, and plays when it comes; one started while the application is away
// waits for its return the same way.
TEST_F(AdViewTest, AVideoStartedWhileThePersonIsAwayWaitsForTheirReturn) {
    // The application object is driven here and not just its notifications. The focus goes before
    // playback starts, so the view must be able to find out that it is already gone.
    auto& app = plat::Application::sharedApplication();
    struct Case {
        const char* what;
        std::function<void()> leave, back;
        size_t resumes; // by the return itself
    };
    const Case cases[] = {
        {"the focus elsewhere", [&] { app.windowDidLoseFocus(); }, [&] { app.windowDidGainFocus(); }, 1},
        {"the focus elsewhere, gone before the video starts",
         [&] {
             app.windowDidLoseFocus();
             app.windowDidGainFocus();
         },
         [] {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pageLog->scripts.clear();
        auto v = makeView();
        c.leave();
        v->startPlayback();
        bridge(*v, "videoPlaying");
        // A return that causes a resume means the person was away when the video started. The page
        // is then told onBackground in answer to its own videoPlaying; in the other case it is
        // told nothing at all.
        const bool away = c.resumes > 0;
        EXPECT_EQ(v->videoPlaying, !away);
        EXPECT_EQ(scriptsWith(*pageLog, "onBackground").size(), away ? 1u : 0u);
        c.back();
        EXPECT_TRUE(v->videoPlaying);
        EXPECT_EQ(scriptsWith(*pageLog, "onForeground").size(), c.resumes);
        v->close();
        v->destroy();
        time.runUntilIdle();
    }
}

// A failed navigation closes the ad and is tracked under its own category, but the client hears no
// fail. This differs from a page that reports an error or loses its process, which gives both a
// fail and a close.
TEST_F(AdViewTest, PageLoadFailureClosesWithoutFailing) {
    auto v = makeView();
    v->startPlayback();
    pageOf(*v).events_.failed("net error");
    time.runUntilIdle();
    EXPECT_TRUE(calls.fails.empty());
    EXPECT_EQ(calls.close, 1);
    EXPECT_EQ(host->lastTracked("webview-error")["category"], "didFailLoad");
}

// All these sources share the same pause and resume, so the test follows the running totals of
// both notifications and reads each event from what it adds.
TEST_F(AdViewTest, ApplicationLifeCycleAndAudioEventsReachThePage) {
    auto v = makeView();
    v->startPlayback();
    bridge(*v, "videoPlaying");
    auto& center = plat::NotificationCenter::defaultCenter();
    center.post(plat::Application::WillResignActiveNotification);
    EXPECT_FALSE(v->videoPlaying);
    host->sheet = true;
    // Becoming active does not resume the video while the host shows its sheet. The sheet's end
    // alone is not tried here: it takes another activation, posted below, to bring the video back.
    center.post(plat::Application::DidBecomeActiveNotification);
    EXPECT_FALSE(v->videoPlaying) << "the store sheet is up";
    host->sheet = false;
    center.post(plat::Application::DidBecomeActiveNotification);
    EXPECT_TRUE(v->videoPlaying);
    EXPECT_EQ(scriptsWith(*pageLog, "onBackground").size(), 1u);
    EXPECT_EQ(scriptsWith(*pageLog, "onForeground").size(), 1u);

    v->audioRouteHeadphones(); // background, then play again at once
    EXPECT_EQ(scriptsWith(*pageLog, "onBackground").size(), 2u);
    EXPECT_EQ(scriptsWith(*pageLog, "onForeground").size(), 2u);
    v->pause();
    // The resume after an interruption is delayed. The video is still paused at 2.9 seconds and
    // plays at 3.1, which puts the delay between the two.
    v->audioInterruptShouldResume();
    time.runFor(2.9);
    EXPECT_FALSE(v->videoPlaying);
    time.runFor(0.2);
    EXPECT_TRUE(v->videoPlaying);
    // The total of 3 is the two resumes from before and the delayed one. A phone call taking the
    // sound adds none.
    v->audioRoutePhoneCall();
    EXPECT_EQ(scriptsWith(*pageLog, "onForeground").size(), 3u);
    // The first script the page was given asks for its user agent, ahead of every notification.
    EXPECT_EQ(pageLog->scripts.front(), "navigator.userAgent");
}

// Engine type 0 reads its files straight from the shared cache, so there is no folder to copy to
// or to remove, and no heartbeat watches it.
TEST_F(AdViewTest, ClassicEngineLoadsFromTheCacheBaseWithoutHeartbeatOrFolder) {
    host->webType = 0;
    auto v = makeView();
    v->startPlayback();
    ASSERT_EQ(pageLog->loads.size(), 1u);
    EXPECT_EQ(pageLog->loads[0].second, "file:///cache/");
    EXPECT_EQ(pageLog->folderAtLoad[0], "file:///cache/") << "the page may load only the cache's files";
    EXPECT_FALSE(pageLog->serversAtLoad[0]) << "and nothing from servers";
    EXPECT_TRUE(v->wwwFolder().empty());
    EXPECT_FALSE(v->heartbeatTimer);
}

TEST_F(AdViewTest, ThePageRefusesCopyCutAndPasteAndEveryClassicLoadTurnsTheCacheOff) {
    using plat::ui::EditingAction;
    auto v = makeView();
    // A reference into the page's own events, good only while the page lives, which is why the
    // view is destroyed after its last use.
    const auto& canPerform = pageOf(*v).events_.canPerformAction;
    ASSERT_TRUE(canPerform);
    struct Case {
        EditingAction action;
        bool allowed;
    };
    for (const Case& c : {Case{EditingAction::Copy, false}, Case{EditingAction::Cut, false},
                          Case{EditingAction::Paste, false}, Case{EditingAction::SelectAll, true}}) {
        SCOPED_TRACE(static_cast<int>(c.action));
        EXPECT_EQ(canPerform(c.action), c.allowed);
    }
    v->destroy();

    // Only the classic engine's loads put the cache model back to 0.
    plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults();
    // Both engines start from a stored value of 2, so a change can be told from a value that was
    // there before. After the load finishes, engine 1 leaves the 2 alone and engine 0 has put it
    // to 0.
    for (int engine : {1, 0}) {
        SCOPED_TRACE(engine);
        host->webType = engine;
        defaults.setInteger(plat::ui::WebView::kCacheModelKey, 2);
        auto w = makeView();
        w->startPlayback();
        ASSERT_TRUE(pageOf(*w).events_.finished);
        pageOf(*w).events_.finished();
        EXPECT_EQ(defaults.integerForKey(plat::ui::WebView::kCacheModelKey), engine == 0 ? 0 : 2);
        w->destroy();
    }
    // The defaults are shared by the whole process, so the key is taken out again for the tests
    // that follow.
    defaults.removeObjectForKey(plat::ui::WebView::kCacheModelKey);
}

// Looks for anything that piles up over many ads: pages, folders, subviews, animations, or an
// overlay notice sent without its partner. Leaks that a single cycle could hide show up as a
// count.
TEST_F(AdViewTest, FiveHundredShowAndCloseCyclesLeaveNothingBehind) {
    const std::string www = plat::Paths::tmp() + "/www";
    for (int i = 0; i < 500; ++i) {
        auto v = makeView(response("ad-" + std::to_string(i)));
        auto imp = impressionFor(v);
        ASSERT_TRUE(ads::RZDefaultViewController::shared().displayInterstitial(*imp)) << i;
        // Lets the in-animation finish before the page speaks; the same span after the dismissal
        // covers the way out. Skipping the second one would start the next ad while this one is
        // still leaving.
        time.runFor(0.3);
        bridge(*v, "show");
        bridge(*v, "close");
        time.runUntilIdle();
        ads::RZDefaultViewController::shared().dismissInterstitial(imp, true);
        time.runFor(0.3);
    }
    EXPECT_EQ(calls.display, 500);
    EXPECT_EQ(calls.close, 500);
    EXPECT_EQ(pageLog->pages, 500);
    EXPECT_EQ(pageLog->livePages, 0);
    // The parent folder may stay or go, but no ad's folder may be left inside it.
    EXPECT_TRUE(!std::filesystem::exists(www) || std::filesystem::is_empty(www));
    // Only the shared background remains in the window.
    EXPECT_EQ(host->window_->subviews().size(), 1u);
    EXPECT_EQ(plat::ui::Layer::runningAnimations(), 0u);
    EXPECT_EQ(host->willDisplay, 500);
    EXPECT_EQ(host->didDismiss, 500);
}
