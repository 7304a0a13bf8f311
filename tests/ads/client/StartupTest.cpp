// The facade's start against the loopback ad server: the start-up road, its checks and guards,
// restarts on becoming active, and the host's didInitialize once per process.
#include <SDL.h>

#include <functional>
#include <map>

#include "AdsTestSupport.h"
#include "ClientTestSupport.h"
#include "platform/Application.h"
#include "platform/NotificationCenter.h"
#include "platform/gfx/GLSurface.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"

using namespace clienttest;
using ads::Roriziviva;

namespace {

// Runs the facade's start against a loopback server that records every request and can be scripted
// to refuse. A test typically starts the client with a recording delegate, uses until() to wait
// for a callback or a request count, then calls settle() so that a surplus request has time to
// arrive before the counts are compared. The server's requests and the delegate's callbacks are
// the two records the checks read. What a start depends on, such as the publisher switch or the
// stored tracking levels, is set before start().
class StartupTest : public ClientTest {};

// Gives all.size() for a path that was not requested, so comparing the result with the size
// doubles as a check that the request was made.
size_t indexOf(const std::vector<std::string>& all, const std::string& path) {
    return static_cast<size_t>(std::find(all.begin(), all.end(), path) - all.begin());
}

TEST_F(StartupTest, FirstStartConfiguresInstallsPrefetchesThenSendsTheParkedGameOverCache) {
    auto delegate = start();
    // Called while the configuration is still unanswered, so the request is parked and goes out
    // once the answer is in.
    Roriziviva::cacheInterstitial("Game Over");
    EXPECT_TRUE(Roriziviva::isSessionStarted()); // at once, before anything was sent
    // These checks have to stay ahead of the first until(), which lets the start-up work run.
    EXPECT_FALSE(Roriziviva::isInitialized());
    EXPECT_EQ(server.receivedCount(), 0u);
    ASSERT_TRUE(until([&] { return delegate->count("didCacheInterstitial") == 1; }));
    settle();

    const auto all = paths(server);
    const std::string get = "/webview/v2/interstitial/get";
    ASSERT_LT(indexOf(all, "/api/config"), all.size());
    // Install, prefetch listing and the parked cache request leave one after the other once the
    // configuration has answered, each on its own connection: they may arrive in any order.
    for (const std::string& later : {std::string("/api/install"), std::string("/webview/v2/prefetch"), get}) {
        // Presence is checked before order: a missing request has the index all.size() and would
        // pass the next comparison as if it had come after the configuration.
        ASSERT_LT(indexOf(all, later), all.size()) << later;
        EXPECT_LT(indexOf(all, "/api/config"), indexOf(all, later)) << later;
    }
    EXPECT_EQ(countOf(server, get), 1);
    for (const auto& r : server.received()) {
        // Every request of the start-up has to be signed and carry the app's id, not just the one
        // for the interstitial.
        EXPECT_TRUE(r.signatureValid) << r.request.path;
        EXPECT_EQ(r.request.header("X-Roriziviva-App").value_or(""), kAppId) << r.request.path;
    }
    for (const auto& r : server.received())
        if (r.request.path == get) {
            EXPECT_EQ(r.body["ad"]["location"], "Game Over");
            EXPECT_EQ(r.body["ad"]["cache"], true) << r.body.dump();
        }

    EXPECT_TRUE(Roriziviva::isInitialized());
    EXPECT_EQ(delegate->count("didInitialize"), 1);
    ASSERT_EQ(delegate->count("didCacheInterstitial"), 1);
    // Looks at every callback, not only the cache notice, since the host may rely on all of them
    // coming on the main thread.
    for (const Heard& h : delegate->heard()) {
        EXPECT_TRUE(h.onMain) << h.callback;
        if (h.callback == "didCacheInterstitial") {
            EXPECT_EQ(h.location, "Game Over");
        }
    }
    EXPECT_TRUE(Roriziviva::hasInterstitial("Game Over"));
}

TEST_F(StartupTest, TheGamesDelegateHearsOnlyTheCacheNoticeAndItsQueriesCountAsYes) {
    // The list names the callbacks this delegate answers. shouldRequestInterstitial isn't among
    // them, and were its absence taken as a no, the cache notice awaited below would not come.
    auto delegate = start({ads::RorizivivaCallback::didCacheInterstitial});
    Roriziviva::cacheInterstitial("Game Over");
    ASSERT_TRUE(until([&] { return delegate->count("didCacheInterstitial") == 1; }));
    settle();
    ASSERT_EQ(delegate->heard().size(), 1u); // no didInitialize, no shouldRequestInterstitial
    EXPECT_EQ(delegate->heard()[0].callback, "didCacheInterstitial");
    EXPECT_TRUE(delegate->heard()[0].onMain);
}

TEST_F(StartupTest, AFailedConfigurationStillInstallsPrefetchesAndInitializes) {
    // The failure is in both the body's status and the HTTP status. The start has to go on
    // regardless, so that a host isn't left waiting for didInitialize while the configuration
    // can't be had.
    server.scriptBody("/api/config", {{"status", 500}}, 500);
    auto delegate = start();
    ASSERT_TRUE(until([&] { return delegate->count("didInitialize") == 1; }));
    // Both requests travel on their own; wait for them, then make sure nothing more follows.
    ASSERT_TRUE(until([&] {
        return countOf(server, "/api/install") == 1 && countOf(server, "/webview/v2/prefetch") == 1;
    }));
    settle();
    EXPECT_EQ(countOf(server, "/api/install"), 1);
    EXPECT_EQ(countOf(server, "/webview/v2/prefetch"), 1);
    EXPECT_EQ(delegate->count("didInitialize"), 1);
    EXPECT_TRUE(Roriziviva::isInitialized());
}

TEST_F(StartupTest, BecomingActiveRestartsOnlyOnceInitializedAndDidInitializeComesOnce) {
    auto delegate = start();
    // Before the configuration answer: nothing starts.
    plat::NotificationCenter::defaultCenter().post(plat::Application::DidBecomeActiveNotification);
    ASSERT_TRUE(until([&] { return delegate->count("didInitialize") == 1; }));
    settle();
    // One configuration request so far: the notification posted before the answer did not start a
    // second round.
    EXPECT_EQ(countOf(server, "/api/config"), 1);
    for (int i = 0; i < 3; ++i) {
        plat::NotificationCenter::defaultCenter().post(plat::Application::DidBecomeActiveNotification);
        // The first start made one install, so turn 0 waits for the second and turn 2 for the
        // fourth. Waiting in each turn lets one restart get going before the next notification is
        // posted.
        ASSERT_TRUE(until([&] { return countOf(server, "/api/install") == i + 2; }));
    }
    settle();
    // One start and three restarts, each with its own configuration request and install.
    EXPECT_EQ(countOf(server, "/api/config"), 4);
    EXPECT_EQ(countOf(server, "/api/install"), 4);
    EXPECT_EQ(delegate->count("didInitialize"), 1);
    // The reported flag is still set after three restarts, in line with the single didInitialize
    // counted above.
    EXPECT_EQ(Roriziviva::sharedRoriziviva()->initializationFlags(), Roriziviva::kReportedFlag | 1);
}

// On a desktop the window's focus comes and goes all the time: a focus cycle starts nothing
// again and sends nothing (no configuration, install or prefetch, no session's end and start to
// upload). The window shown again after it was minimised or hidden, or the focus back after a
// long absence, is the application becoming active: the client starts again, once.
TEST_F(StartupTest, AFocusCycleSendsNothingWhileTheWindowComingBackOrALongAbsenceRestarts) {
    // With the session level stored, the end of a session shows up as an "/api/track" upload. The
    // cases below use that count to tell a restart from a mere change of focus.
    storeLevels({{"session", true}, {"system", true}});
    auto& app = plat::Application::sharedApplication();
    app.launch(); // before the start: the launch's own activation starts nothing
    app.windowDidGainFocus();
    auto delegate = start();
    ASSERT_TRUE(until([&] { return delegate->count("didInitialize") == 1; }));
    // The first start's own requests must be in before any case takes its baseline, or a late one
    // would be counted as a restart.
    ASSERT_TRUE(until([&] {
        return countOf(server, "/api/install") == 1 && countOf(server, "/webview/v2/prefetch") == 1;
    }));
    settle();
    plat::Error error;
    auto surface = plat::GLSurface::create({}, &error);
    ASSERT_TRUE(surface) << error.localizedDescription();
    // The events go in through the Screen as SDL window events, so the path from the window to the
    // application's activation is tested as well.
    plat::ui::Screen screen(*surface, std::make_shared<plat::ui::Window>());
    // Only the type and the window event's id are filled in; the rest stays zero. The loop is then
    // run until idle, so that what the event set off is done before the clock moves on.
    const auto event = [&](SDL_WindowEventID id) {
        SDL_Event e{};
        e.type = SDL_WINDOWEVENT;
        e.window.event = static_cast<Uint8>(id);
        EXPECT_TRUE(screen.handleEvent(e));
        time.runUntilIdle();
    };
    using Step = std::function<void()>;
    // Five seconds away has to stay below kLongAbsence, otherwise the returning focus would count
    // as becoming active.
    const Step focusCycle = [&] {
        event(SDL_WINDOWEVENT_FOCUS_LOST);
        time.runFor(5);
        event(SDL_WINDOWEVENT_FOCUS_GAINED);
    };
    struct Case {
        const char* name;
        Step steps;
        int restarts;
    };
    for (const Case& c : {
             Case{"three focus cycles",
                  [&] {
                      for (int i = 0; i < 3; ++i)
                          focusCycle();
                  },
                  0},
             Case{"minimised and restored",
                  [&] {
                      // The same five seconds as in the focus cycle: here it is the window coming
                      // back that restarts the client, not the length of the absence.
                      event(SDL_WINDOWEVENT_MINIMIZED);
                      time.runFor(5);
                      event(SDL_WINDOWEVENT_RESTORED);
                  },
                  1},
             Case{"hidden and shown",
                  [&] {
                      event(SDL_WINDOWEVENT_HIDDEN);
                      time.runFor(5);
                      event(SDL_WINDOWEVENT_SHOWN);
                  },
                  1},
             Case{"the focus away long",
                  [&] {
                      event(SDL_WINDOWEVENT_FOCUS_LOST);
                      // One second past the limit, so that a plain loss of focus, with the window
                      // still showing, is enough for a restart.
                      time.runFor(plat::Application::kLongAbsence + 1);
                      event(SDL_WINDOWEVENT_FOCUS_GAINED);
                  },
                  1},
         }) {
        SCOPED_TRACE(c.name);
        const std::vector<std::string> startUp{"/api/config", "/api/install", "/webview/v2/prefetch"};
        // Counts are taken afresh for each case because the server's record keeps growing:
        // installs stand at 1 after the focus cycles, then at 2, 3 and 4 after the three
        // restarting cases.
        std::map<std::string, int> before;
        for (const auto& path : startUp)
            before[path] = countOf(server, path);
        const int uploads = countOf(server, "/api/track");
        c.steps();
        // Without a restart there is no request to wait for; settle() below gives an unwanted one
        // the time to arrive and be counted.
        if (c.restarts) {
            ASSERT_TRUE(until([&] { return countOf(server, "/api/install") == before["/api/install"] + 1; }));
        }
        settle();
        for (const auto& path : startUp)
            EXPECT_EQ(countOf(server, path), before[path] + c.restarts) << path;
        if (c.restarts == 0) {
            EXPECT_EQ(countOf(server, "/api/track"), uploads) << "no session ended or started";
        } else {
            // Only "more than before" is asked for, as the records of a restart needn't fit in a
            // single upload.
            EXPECT_GT(countOf(server, "/api/track"), uploads) << "the session's end went up";
        }
    }
    EXPECT_EQ(delegate->count("didInitialize"), 1);
}

TEST_F(StartupTest, MalformedIdsAreRefusedWithTheirWarningAndTheDelegateIsStillSet) {
    struct Case {
        const char* id;
        const char* signature;
        const char* reason;
        const char* warning;
    };
    const std::string sig40 = kSignature;
    // Each is off by one character in length only. They are named strings because the cases keep
    // bare pointers into them, which must stay valid for the whole loop.
    const std::string sig39 = sig40.substr(0, 39), sig41 = sig40 + "a";
    // The ids break one rule each: a capital A, 23 characters instead of 24, and a g, which is no
    // hexadecimal digit.
    const Case cases[] = {
        {"6A1c93e0d45b7f28e9c0b113", kSignature, Roriziviva::kInvalidAppIdReason, "Invalid AppId format"},
        {"6a1c93e0d45b7f28e9c0b11", kSignature, Roriziviva::kInvalidAppIdReason, "Invalid AppId format"},
        {"6a1c93e0d45b7f28e9c0b11g", kSignature, Roriziviva::kInvalidAppIdReason, "Invalid AppId format"},
        {kAppId, sig39.c_str(), Roriziviva::kInvalidSignatureReason, "Invalid Application Signature format"},
        {kAppId, sig41.c_str(), Roriziviva::kInvalidSignatureReason, "Invalid Application Signature format"},
    };
    adstest::VerboseLog verbose;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.id) + " / " + c.signature);
        // Drops the failure reason and the delegate of the case before, which could otherwise
        // satisfy the checks of this one.
        forgetClient();
        adstest::StderrCapture err;
        auto delegate = std::make_shared<RecordingDelegate>();
        Roriziviva::startWithAppId(c.id, c.signature, delegate);
        // A refused start leaves the client not started, so this call has to draw the same warning
        // as one made before any start.
        Roriziviva::cacheInterstitial("Game Over");
        const std::string text = err.text();
        EXPECT_NE(text.find(c.warning), std::string::npos) << text;
        EXPECT_NE(text.find("must be called before +[Roriziviva cacheInterstitial:]"), std::string::npos)
            << text;
        EXPECT_EQ(Roriziviva::sharedRoriziviva()->startUpFailureReason().value_or(""), c.reason);
        // The delegate is kept despite the refusal, though it hears nothing from this start.
        EXPECT_EQ(Roriziviva::sharedRoriziviva()->delegateManager()->delegate(), delegate);
        EXPECT_FALSE(Roriziviva::isSessionStarted());
        settle();
        EXPECT_TRUE(delegate->heard().empty());
    }
    // Counted over all five cases: a malformed id or signature is caught before anything goes to
    // the server.
    EXPECT_EQ(server.receivedCount(), 0u);
}

TEST_F(StartupTest, EachShowCallNamesItselfInItsWarnings) {
    struct Case {
        const char* method;
        // Takes the optional location, so the same table serves both passes: a real location
        // before the start, and none after it.
        std::function<void(const Roriziviva::Str&)> call;
    };
    // Every show call comes in two forms, and each must give its own name. The closing bracket in
    // the text sought keeps "showInterstitial:]" from matching the warning of
    // "showInterstitial:location:]".
    const Case cases[] = {
        {"+[Roriziviva showInterstitial:]",
         [](const Roriziviva::Str& l) { Roriziviva::showInterstitial(l); }},
        {"+[Roriziviva showInterstitial:location:]",
         [](const Roriziviva::Str& l) { Roriziviva::showInterstitial(nullptr, l); }},
        {"+[Roriziviva showMoreApps:]", [](const Roriziviva::Str& l) { Roriziviva::showMoreApps(l); }},
        {"+[Roriziviva showMoreApps:location:]",
         [](const Roriziviva::Str& l) { Roriziviva::showMoreApps(nullptr, l); }},
        {"+[Roriziviva showRewardedVideo:]",
         [](const Roriziviva::Str& l) { Roriziviva::showRewardedVideo(l); }},
        {"+[Roriziviva showRewardedVideo:location:]",
         [](const Roriziviva::Str& l) { Roriziviva::showRewardedVideo(nullptr, l); }},
    };
    adstest::VerboseLog verbose;
    // First pass, before any start: the location is valid, so the missing start is the only thing
    // to warn about.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        adstest::StderrCapture err;
        c.call("Game Over");
        const std::string text = err.text();
        EXPECT_NE(text.find(std::string("must be called before ") + c.method + " "), std::string::npos)
            << text;
    }
    auto delegate = start();
    ASSERT_TRUE(until([] { return Roriziviva::isInitialized(); }));
    settle();
    // Second pass, with the client initialized: the start no longer stands in the way, and the
    // missing location is what gets reported.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method);
        adstest::StderrCapture err;
        c.call(std::nullopt);
        const std::string text = err.text();
        EXPECT_NE(text.find(std::string("A valid location parameter is required for ") + c.method + ":"),
                  std::string::npos)
            << text;
        settle();
    }
}

TEST_F(StartupTest, AnAdvertiserOnlyAccountRefusesPublisherCalls) {
    // Stored before the start and still in force after the configuration has answered. Such an
    // account initializes as usual; it is the publisher call that is refused.
    ads::RZConfig::setObject(true, ads::RZConfig::namespacedKey("publisherDisable"));
    auto delegate = start();
    ASSERT_TRUE(until([] { return Roriziviva::isInitialized(); }));
    // Opened only after initialization, so that the text holds the output of the cache call and
    // not of the start.
    adstest::StderrCapture err;
    Roriziviva::cacheInterstitial("Game Over");
    settle();
    EXPECT_NE(err.text().find("advertiser only. +[Roriziviva cacheInterstitial:] has been disabled"),
              std::string::npos);
    EXPECT_EQ(countOf(server, "/webview/v2/interstitial/get"), 0);
}

TEST_F(StartupTest, CacheRoadRefusalsReachTheHostAsLoadErrors) {
    struct Case {
        const char* name;
        plat::Value answer;
        int status;
        uint64_t code;
    };
    // The status inside the body decides even when HTTP says 200: 404 there means no ad, while 201
    // is already a network failure. The last case fails at the HTTP level too.
    const Case cases[] = {
        {"not found", {{"status", 404}, {"message", "none"}}, 200, ads::RZLoadErrorNoAdFound},
        {"status 201", {{"status", 201}}, 200, ads::RZLoadErrorNetworkFailure},
        {"server error", {{"status", 500}}, 500, ads::RZLoadErrorNetworkFailure},
    };
    auto delegate = start();
    ASSERT_TRUE(until([] { return Roriziviva::isInitialized(); }));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A location of its own for each case, because the delegate's record still holds the
        // failures of the earlier ones.
        const std::string location = std::string("loc-") + c.name;
        server.scriptBody("/webview/v2/interstitial/get", c.answer, c.status);
        Roriziviva::cacheInterstitial(location);
        // The pointer difference is the case's index, so the first case waits for one failure, the
        // second for two and the third for three. Should the wait run out, the found check below
        // reports it.
        until([&] { return delegate->count("didFailToLoadInterstitial") > &c - cases; });
        bool found = false;
        for (const Heard& h : delegate->heard())
            if (h.callback == "didFailToLoadInterstitial" && h.location == location) {
                found = true;
                EXPECT_EQ(h.code, c.code);
                EXPECT_TRUE(h.onMain);
            }
        EXPECT_TRUE(found);
        // A refused load must leave nothing behind that could pass for a cached ad.
        EXPECT_FALSE(Roriziviva::hasInterstitial(location));
    }
}

TEST_F(StartupTest, FirstSessionInterstitialsCanBeSwitchedOff) {
    auto delegate = start();
    // Set after start() but before the configuration is answered; it still governs the cache call
    // made later.
    Roriziviva::setShouldRequestInterstitialsInFirstSession(false);
    ASSERT_TRUE(until([] { return Roriziviva::isInitialized(); }));
    Roriziviva::cacheInterstitial("Game Over");
    ASSERT_TRUE(until([&] { return delegate->count("didFailToLoadInterstitial") == 1; }));
    settle();
    // The refusal is made in the client: the host gets its load error without a request for the ad
    // having been sent.
    EXPECT_EQ(countOf(server, "/webview/v2/interstitial/get"), 0);
    ASSERT_EQ(delegate->count("didFailToLoadInterstitial"), 1);
    for (const Heard& h : delegate->heard())
        if (h.callback == "didFailToLoadInterstitial") {
            EXPECT_EQ(h.code, ads::RZLoadErrorFirstSessionInterstitialsDisabled);
        }
}

TEST_F(StartupTest, TwoCacheCallsAfterInitializationSendOneRequest) {
    auto delegate = start();
    Roriziviva::cacheInterstitial("Game Over");
    ASSERT_TRUE(until([&] { return delegate->count("didCacheInterstitial") == 1; }));
    Roriziviva::cacheInterstitial("Level End");
    // Follows at once, with no turn of the loop in between, so the first "Level End" request is
    // still unanswered and this call has to share it.
    Roriziviva::cacheInterstitial("Level End");
    ASSERT_TRUE(until([&] { return delegate->count("didCacheInterstitial") == 2; }));
    settle();
    EXPECT_EQ(countOf(server, "/webview/v2/interstitial/get"), 2); // "Game Over" and one "Level End"
    // Cached now: a third call answers from the cache without a request.
    Roriziviva::cacheInterstitial("Level End");
    // An ad that is already cached still brings the host its notice, so a host that waits for the
    // callback isn't left hanging.
    ASSERT_TRUE(until([&] { return delegate->count("didCacheInterstitial") == 3; }));
    settle();
    EXPECT_EQ(countOf(server, "/webview/v2/interstitial/get"), 2);
}

} // namespace
