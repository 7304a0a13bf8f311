// Native ads end to end: the loopback ad server's native answers become the real native views
// through the ad client, with their images served by the same server through the image cache
// and the video's clip (made at build time) downloaded by the prefetcher and played by
// GStreamer on the virtual clock. Runs under Xvfb: the more-apps list's web row is a web view.
#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>

#include "ClientTestSupport.h"
#include "ads/client/RZImpression.h"
#include "ads/client/RZMoreApps.h"
#include "ads/view/RZDefaultViewController.h"
#include "ads/view/RZLoadingView.h"
#include "ads/view/RZMoreAppsViewController.h"
#include "ads/view/RZNativeInterstitialView.h"
#include "ads/view/RZNativeMoreAppsView.h"
#include "ads/view/RZToasterView.h"
#include "platform/Application.h"
#include "platform/Digest.h"
#include "platform/gfx/Image.h"
#include "platform/media/VideoPlayer.h"
#include "platform/ui/Button.h"
#include "platform/ui/FindView.h"
#include "platform/ui/TableView.h"
#include "platform/ui/Window.h"
#include "support/Gate.h"
#include "support/LoopbackServer.h"
#include "support/OpenedURLs.h"

using namespace clienttest;
using ads::Roriziviva;
using ads::RZNativeInterstitialView;
using ads::RZNativeMoreAppsView;

namespace {

// The directory of the clips made at build time, given by the build as a macro. Paths are made as
// kClips + "/" + name + ".webm", so the macro's value needs no trailing slash.
const std::string kClips = PINGPONG_TEST_CLIPS;
// The location name that the interstitial tests cache and show at.
constexpr const char* kGameOver = "Game Over";

// The fixture builds the server's answers and reads back what the client did with them. Building
// an answer also registers the routes for its images and clip, so an answer made here can be
// fetched at once. The tests script their answers before calling start(), and then wait for
// initialization before asking for an ad.
class NativeAdRoadTest : public ClientTest {
protected:
    // The base is set up first, and the config is scripted before a test body can call start(), so
    // the client's first config already has web views off.
    void SetUp() override {
        ClientTest::SetUp();
        window->makeKeyWindow();
        // Native answers: the client asks the native endpoints.
        server.scriptBody("/api/config",
                          {{"status", 200}, {"response", {{"webview", {{"enabled", false}}}}}});
    }
    // The default view controller is a shared instance that outlives a test. It is purged after
    // the base has torn down, so that a view left in it does not reach the next test.
    void TearDown() override {
        ClientTest::TearDown();
        ads::RZDefaultViewController::purgeSharedInstance();
    }

    // Serves a drawn picture of w x h pixels; the asset names it by URL and digest.
    plat::Value servedImage(const std::string& name, int w, int h, double scale = 0) {
        // Four bytes a pixel, each of them 180: a 600 x 400 picture is 960,000 bytes. The cast
        // comes first so that the product is computed in size_t and not in int.
        const plat::Image image = plat::Image::fromPremultipliedRGBA(
            w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4, 180), plat::Image::Kind::Opaque);
        const auto png = image.encodePNG();
        // EXPECT and not ASSERT, because a fatal assertion can return only from a void function. A
        // failed encoding therefore marks the test as failed and goes on with an empty body.
        EXPECT_TRUE(png);
        const std::string bytes = png ? std::string(png->begin(), png->end()) : std::string();
        const std::string path = "/img/" + name + ".png";
        // The handler runs after this function has returned, so it holds its own copy of the
        // bytes.
        server.server().on("GET", path, [bytes](const testsupport::HttpRequest&) {
            return testsupport::HttpReply{200, "image/png", bytes, {}};
        });
        // The checksum is the SHA-1, in hex, of exactly the bytes the route serves. Whoever
        // changes the picture must change it before this point, or the two no longer agree.
        plat::Value asset{{"url", server.baseURL() + path},
                          {"checksum", plat::Digest::hex(plat::Digest::sha1(bytes))}};
        // Zero stands for "no scale" and leaves the key out of the asset. With a scale of 2, the
        // 60 pixel close picture is laid out as a 30 x 30 button, as the image interstitial test
        // checks.
        if (scale != 0)
            asset["scale"] = scale;
        return asset;
    }

    // Serves a clip of the build's; the answer lists it for the prefetcher under `id`.
    std::string servedClip(const std::string& clip) {
        std::ifstream in(kClips + "/" + clip + ".webm", std::ios::binary);
        // The extra parentheses around the first iterator keep this from being parsed as a
        // function declaration.
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // A clip that is missing from the build leaves the stream unopened and the string empty.
        // The size check reports that here by the clip's name, instead of as a playback failure
        // much later.
        EXPECT_GT(bytes.size(), 1000u) << clip;
        const std::string path = "/clips/" + clip + ".webm";
        server.server().on("GET", path, [bytes](const testsupport::HttpRequest&) {
            return testsupport::HttpReply{200, "video/webm", bytes, {}};
        });
        // The URL is all that is returned. videoAnswer pairs it with the id, once in the assets
        // and once in the list of videos.
        return server.baseURL() + path;
    }

    // The base answer, an image ad with pictures for landscape alone. videoAnswer starts from it
    // too, so a change here reaches the video tests as well. Calling it registers three image
    // routes on the server.
    plat::Value imageAnswer() {
        return {{"status", 200},
                {"message", "ok"},
                {"type", "native"},
                {"ad_id", "ad-native-1"},
                {"to", "app-9"},
                {"cgn", "cgn-9"},
                {"creative", "creative-9"},
                {"link", "https://store.example/app-9"},
                {"media-type", "image"},
                {"assets",
                 {{"ad-landscape", servedImage("ad-landscape", 600, 400)},
                  {"frame-landscape", servedImage("frame-landscape", 640, 440)},
                  {"close-landscape", servedImage("close-landscape", 60, 60, 2)}}},
                {"ux", {{"video-controls-background", {{"color", "#000000"}, {"border-color", "#ffffff"}}}}}};
    }

    // A rewarded native video of the seven-second clip whose close button may show at 2 s.
    plat::Value videoAnswer(const std::string& clipName = "seven_seconds",
                            const std::string& id = "clip-seven") {
        // The image answer is taken whole and then changed, so the video ad keeps its frame, close
        // picture and link.
        plat::Value answer = imageAnswer();
        answer["ad_id"] = "ad-native-video";
        answer["media-type"] = "video";
        answer["reward"] = 10;
        answer["currency-name"] = "coins";
        // This is the value the view reports as closeButtonDelayInSeconds. A test that erases it
        // gets a close button that waits for the end of the clip.
        answer["assets"]["close-landscape"]["delay"] = 2;
        answer["assets"]["replay-landscape"] = servedImage("replay-landscape", 80, 80, 2);
        answer["assets"]["post-video-icon"] = servedImage("post-video-icon", 120, 120);
        answer["assets"]["post-video-button"] = servedImage("post-video-button", 200, 60);
        const std::string clip = servedClip(clipName);
        // The same id must stand in the asset and in the list below. The prefetcher stores the
        // clip in its videos folder under that id, and the tests look for the file by that name.
        answer["assets"]["video-landscape"] = {{"url", clip}, {"id", id}, {"local-file", id}};
        // array() is spelled out because a plain brace list of pairs that start with a string
        // becomes an object, as in the rest of these answers.
        answer["videos"] = plat::Value::array({{{"id", id}, {"video", clip}}});
        answer["ux"]["post-video-toaster"] = {{"title", "Ping Pong Pro"}, {"tagline", "Play it now"}};
        return answer;
    }

    // One cell of each type: featured, regular and web view. The featured cell must stay first,
    // since a test taps near the top of the table and expects its campaign, cgn-f. The text colour
    // cannot be read as a colour, and the list is still expected to show. The web cell has no
    // pictures and brings its own html.
    plat::Value moreAppsAnswer() {
        return {{"status", 200},
                {"message", "ok"},
                {"type", "native"},
                {"ad_id", "more-1"},
                {"assets",
                 {{"close", servedImage("more-close", 60, 60, 2)},
                  {"header-text", "More Games"},
                  {"background-color", "#203040"},
                  {"text-color", "not a colour"}}},
                {"cells",
                 plat::Value::array({{{"type", "featured"},
                                      {"name", "Featured"},
                                      {"cgn", "cgn-f"},
                                      {"more_type", "featured"},
                                      {"link", "https://store.example/featured"},
                                      {"location", "Menu"},
                                      {"ad_id", "cell-1"},
                                      {"assets", {{"landscape", servedImage("featured", 800, 200)}}}},
                                     {{"type", "regular"},
                                      {"name", "Table Master"},
                                      {"cgn", "cgn-r"},
                                      {"more_type", "regular"},
                                      {"publisher", "Ping Works"},
                                      {"description", "Spin and smash"},
                                      {"link", "https://store.example/regular"},
                                      {"location", "Menu"},
                                      {"ad_id", "cell-2"},
                                      {"assets", {{"icon", servedImage("icon", 114, 114)}}}},
                                     {{"type", "webview"},
                                      {"name", "Web"},
                                      {"cgn", "cgn-w"},
                                      {"more_type", "webview"},
                                      {"assets", plat::Value::object()},
                                      {"html", "<html><body style='margin:0'><a "
                                               "href='roriziviva://host/click'>Get it</a></body></html>"},
                                      {"link", "https://store.example/web"},
                                      {"location", "Menu"},
                                      {"ad_id", "cell-3"}}})}};
    }

    // The tracking records the client stores from now on, with the system level switched on.
    void recordTracking() {
        // This scripts the config path again with a whole new body, so the web view switch from
        // SetUp has to be repeated. Call it before start(), while the config has not been asked
        // for yet.
        server.scriptBody(
            "/api/config",
            {{"status", 200},
             {"response", {{"webview", {{"enabled", false}}}, {"trackingLevels", {{"system", true}}}}}});
        // The observer is installed before the client starts, so that the first events of a run
        // are caught too. It writes into this fixture's own list.
        ads::RZTrack::setStoredObserver([this](const plat::Value& record) {
            std::lock_guard lock(trackedMutex);
            tracked.push_back(record);
        });
    }
    // The stored records of an event, as (kingdom, phylum, class).
    std::vector<std::vector<plat::Value>> trackedEvents(const std::string& event) {
        // The rows are copied out under the lock, in the order they were stored. A record without
        // one of the three fields gives a null value in its place, so the comparison in the test
        // fails visibly instead of throwing.
        std::lock_guard lock(trackedMutex);
        std::vector<std::vector<plat::Value>> out;
        for (const auto& r : tracked)
            if (r.value("event", "") == event)
                out.push_back({r.value("kingdom", plat::Value()), r.value("phylum", plat::Value()),
                               r.value("class", plat::Value())});
        return out;
    }

    // Searches the window's views afresh on each call and gives null when there is none of that
    // type. A test that still holds a view keeps the object alive after it has left the screen, so
    // its removal is checked with a new call and not with the old pointer.
    template <typename T> std::shared_ptr<T> shown() { return plat::ui::findView<T>(window); }
    // The bodies of the requests whose path matches exactly, oldest first. The result is empty
    // when none came, so the tests wait for a count of 1 with countOf before they read element 0.
    std::vector<plat::Value> requestsTo(const std::string& path) const {
        std::vector<plat::Value> out;
        for (const auto& r : server.received())
            if (r.request.path == path)
                out.push_back(r.body);
        return out;
    }

    // A page the ads' links lead to, on the same server.
    std::string servedPage(const std::string& name) {
        // Tests that check which URL was opened put this page in place of the answer's store link,
        // so that the link resolves on the loopback server.
        const std::string path = "/store/" + name;
        server.server().on("GET", path, [name](const testsupport::HttpRequest&) {
            return testsupport::HttpReply{200, "text/html", "<title>" + name + "</title>", {}};
        });
        return server.baseURL() + path;
    }
    // A person's tap on the middle of a view: down, and up 50 ms later.
    void tapOn(const plat::ui::View& view) {
        // The counter is shared by all the tests and raised before use, so the first tap has id
        // 101 and no two taps share an id. It also stays clear of the id 1 that one test uses for
        // a touch of its own.
        static long touch = 100;
        // Converting to no view gives window coordinates, which handleTouch takes. The point is
        // worked out once, before the touch goes down, so the finger lifts where it landed even if
        // the view moves or leaves in between. Lay the window out first, or the bounds may be
        // stale.
        const plat::Rect r = view.convertRectToView(view.bounds(), nullptr);
        const plat::Point at{r.minX() + r.width() / 2, r.minY() + r.height() / 2};
        ++touch;
        window->handleTouch(touch, plat::ui::TouchPhase::Began, at, time.now());
        time.runFor(0.05);
        window->handleTouch(touch, plat::ui::TouchPhase::Ended, at, time.now());
    }

    // Both conditions count. A button that is still fading in, with an alpha of 0.5 for example,
    // is not usable yet, nor is one that is fully drawn but does not take touches.
    static bool closeUsable(const RZNativeInterstitialView& v) {
        return v.closeButton->alpha() == 1 && v.closeButton->isUserInteractionEnabled();
    }

    std::shared_ptr<plat::ui::Window> window = std::make_shared<plat::ui::Window>();
    // Guards tracked, which the observer fills and trackedEvents reads.
    std::mutex trackedMutex;
    std::vector<plat::Value> tracked;
};

// The plain road of an image ad: the answer is fetched, its pictures load, the native view appears
// and the show is reported to the server, then the view is closed and taken away.
TEST_F(NativeAdRoadTest, AnImageInterstitialFromTheServerIsShownInTheNativeViewAndClosed) {
    server.scriptBody("/interstitial/get", imageAnswer());
    auto delegate = start();
    ASSERT_TRUE(until([] { return Roriziviva::isInitialized(); }));
    settle();
    Roriziviva::setAutoCacheAds(false);
    Roriziviva::showInterstitial(kGameOver);
    ASSERT_TRUE(until([&] { return delegate->count("didDisplayInterstitial") == 1; }));
    auto view = shown<RZNativeInterstitialView>();
    ASSERT_TRUE(view) << "the native answer is on screen in the native view";
    EXPECT_EQ(view->mediaType, RZNativeInterstitialView::Image);
    EXPECT_TRUE(view->canDisplay());
    EXPECT_EQ(view->supportedOrientations(), 24u);
    ASSERT_TRUE(view->image(RZNativeInterstitialView::CloseLandscape));
    // The close button gets its size from the picture during layout, so layout is forced before
    // the frame is read.
    view->layoutIfNeeded();
    EXPECT_EQ(view->closeButton->frame().size, (plat::Size{30, 30})) << "60 pixels at scale 2";
    // The show request can arrive after the delegate's callback. Waiting for it also makes the
    // read of element 0 below valid.
    ASSERT_TRUE(until([&] { return countOf(server, "/interstitial/show") == 1; }));
    EXPECT_EQ(requestsTo("/interstitial/show")[0].value("ad_id", ""), "ad-native-1");

    view->close();
    // The view leaves with an animation on the virtual clock, so time must move before the close
    // is reported and the view is gone.
    time.runFor(0.5);
    EXPECT_EQ(delegate->count("didCloseInterstitial"), 1);
    EXPECT_FALSE(Roriziviva::isViewVisible());
    EXPECT_FALSE(shown<RZNativeInterstitialView>()) << "the presenter destroyed it after its exit";
    EXPECT_EQ(delegate->count("didFailToLoadInterstitial"), 0);
}

// Three taps 120 ms apart on the native image ad: one click, one click request, one open, and
// the ad dismissed once, though the taps land on it while it leaves.
TEST_F(NativeAdRoadTest, ANativeAdTappedThreeTimesIsOneClickAndOneOpen) {
    plat::Value answer = imageAnswer();
    answer["link"] = servedPage("app-9");
    server.scriptBody("/interstitial/get", answer);
    // The recorder is in place before the client starts, so an open at any later moment is caught.
    testsupport::OpenedURLs opened;
    auto delegate = start();
    ASSERT_TRUE(until([] { return Roriziviva::isInitialized(); }));
    settle();
    Roriziviva::setAutoCacheAds(false);
    Roriziviva::showInterstitial(kGameOver);
    ASSERT_TRUE(until([&] { return delegate->count("didDisplayInterstitial") == 1; }));
    auto view = shown<RZNativeInterstitialView>();
    ASSERT_TRUE(view);
    time.runFor(0.5); // its entrance
    window->layoutIfNeeded();
    // tapOn takes 50 ms and the pause 70 ms, so the fingers go down at 0, 120 and 240 ms. The view
    // held above keeps adUnit valid for the later taps, even when the first one has already sent
    // the ad away.
    for (int tap = 0; tap < 3; ++tap) {
        tapOn(*view->adUnit);
        time.runFor(0.07);
    }
    ASSERT_TRUE(until([&] { return !opened.since().empty(); }));
    // The first open ends the wait above. This further second gives a second click or open the
    // time to happen, so that the exact counts below mean something.
    time.runFor(1);
    settle();
    EXPECT_EQ(delegate->count("didClickInterstitial"), 1);
    // An ad that leaves because of a click is dismissed but not closed, so the two callbacks are
    // counted apart.
    EXPECT_EQ(delegate->count("didDismissInterstitial"), 1);
    EXPECT_EQ(delegate->count("didCloseInterstitial"), 0);
    EXPECT_EQ(countOf(server, "/api/click"), 1);
    EXPECT_EQ(opened.since(), std::vector<std::string>{answer["link"].get<std::string>()});
    EXPECT_FALSE(Roriziviva::isViewVisible());
}

TEST_F(NativeAdRoadTest, ANativeAnswerWhoseImagesCannotBeHadFailsWithTheAssetError) {
    plat::Value answer = imageAnswer();
    // The URLs alone are replaced, for example by /img/missing-ad-landscape.png, a path with no
    // route on the server. The rest of the answer stays well formed, so the failure comes from the
    // pictures and not from reading the answer.
    for (const char* key : {"ad-landscape", "frame-landscape", "close-landscape"})
        answer["assets"][key]["url"] = server.baseURL() + "/img/missing-" + key + ".png";
    server.scriptBody("/interstitial/get", answer);
    auto delegate = start();
    ASSERT_TRUE(until([] { return Roriziviva::isInitialized(); }));
    settle();
    Roriziviva::setAutoCacheAds(false);
    Roriziviva::showInterstitial(kGameOver);
    ASSERT_TRUE(until([&] { return delegate->count("didFailToLoadInterstitial") == 1; }, 60));
    // The code is read from the last callback heard, so the check also needs the failure to be the
    // last thing the delegate was told.
    EXPECT_EQ(delegate->heard().back().code, 16u);
    EXPECT_EQ(delegate->count("didDisplayInterstitial"), 0);
    EXPECT_FALSE(Roriziviva::isViewVisible());
}

// Follows one rewarded video through its whole life: cached, shown, paused, resumed, finished,
// replayed, clicked and closed. The steps build on each other, and the reward and the completion
// request are counted again at the end to prove that the later steps added nothing.
TEST_F(NativeAdRoadTest, ARewardedNativeVideoPlaysItsClipAndPaysOnce) {
    plat::Value answer = videoAnswer();
    answer["link"] = servedPage("rewarded");
    testsupport::OpenedURLs opened;
    server.scriptBody("/reward/get", answer);
    // The prefetch cycle lists the ad's clip too, as the server's own listing would.
    server.scriptBody("/api/video-prefetch", {{"status", 200}, {"videos", answer["videos"]}});
    // Has to come before start(), because it replaces the config that turns tracking on.
    recordTracking();
    auto& app = plat::Application::sharedApplication();
    // The application is made active first so that the resignActive further down is a real change
    // of state.
    app.becomeActive();
    auto delegate = start();
    ASSERT_TRUE(until([] { return Roriziviva::isInitialized(); }));
    settle();
    Roriziviva::setAutoCacheAds(false);
    Roriziviva::cacheRewardedVideo("Bonus");
    ASSERT_TRUE(until([&] { return delegate->count("didCacheRewardedVideo") == 1; }));
    // The answer's clip is downloaded by the prefetcher from the same server.
    const std::string clipFile = ads::RZVideoPrefetcher::videosFolder() + "/clip-seven";
    ASSERT_TRUE(until([&] { return plat::FileManager::fileExists(clipFile); }))
        << testing::PrintToString(paths(server));
    settle();

    Roriziviva::showRewardedVideo("Bonus");
    ASSERT_TRUE(until([&] { return delegate->count("didDisplayRewardedVideo") == 1; }));
    auto view = shown<RZNativeInterstitialView>();
    ASSERT_TRUE(view);
    ASSERT_TRUE(view->player);
    EXPECT_EQ(view->state, RZNativeInterstitialView::Playing);
    EXPECT_TRUE(view->videoPlaying);
    EXPECT_NEAR(view->videoDuration, 7.0, 0.05) << "the build's seven-second clip";
    EXPECT_FALSE(closeUsable(*view)) << "hidden until the server's delay";
    EXPECT_EQ(view->closeButtonDelayInSeconds, 2u);
    ASSERT_TRUE(until([&] { return countOf(server, "/reward/show") == 1; }));

    // The close button shows at 2 s of video, whatever time the waits above took.
    const double played = view->currentItemPlayTime();
    ASSERT_LT(played, 1.7);
    time.runFor(1.8 - played);
    EXPECT_FALSE(closeUsable(*view));
    time.runFor(0.5);
    EXPECT_TRUE(closeUsable(*view));
    // At about 2.3 s the label reads 00:02, so it counts the time played and not the time left,
    // which would be nearer 5 s.
    EXPECT_EQ(view->progressTimer->text(), "00:02");
    // The view's tracking reaches the client's tracker.
    using Row = std::vector<plat::Value>;
    // The whole list is compared, so an event stored twice fails the test just as a missing one
    // does.
    EXPECT_EQ(trackedEvents("playback-start"), (std::vector<Row>{{"clip-seven", "ad-native-video", "1"}}));
    EXPECT_TRUE(until([&] { return trackedEvents("close-show").size() == 1; }));
    EXPECT_EQ(trackedEvents("close-show"), (std::vector<Row>{{"clip-seven", "ad-native-video", "2"}}));

    // The application going away pauses the clip on the virtual clock; coming back resumes it.
    app.resignActive();
    // Lets the work that the state change has queued run before the player is looked at.
    time.runUntilIdle();
    EXPECT_FALSE(view->videoPlaying);
    const double pausedAt = view->currentItemPlayTime();
    // If the clip were still running, these 2 s would take it from about 2.3 s to 4.3 s, far
    // outside the tolerance below.
    time.runFor(2);
    EXPECT_NEAR(view->currentItemPlayTime(), pausedAt, 0.05) << "no time passes in the clip while paused";
    app.becomeActive();
    time.runUntilIdle();
    EXPECT_TRUE(view->videoPlaying);

    // To the end: the post-video screen, and the reward once.
    time.runFor(7.5 - pausedAt);
    EXPECT_TRUE(view->videoFinished);
    // The finished flag is checked at once, while the state, the replay button and the toaster are
    // given another second to come in.
    time.runFor(1);
    EXPECT_EQ(view->state, RZNativeInterstitialView::Finished);
    EXPECT_EQ(view->replayButton->alpha(), 1);
    EXPECT_TRUE(closeUsable(*view));
    EXPECT_FALSE(view->postVideoControls->isHidden()) << "the post-video toaster is up";
    // The loop below would pass without checking anything if the callback had not come, so the
    // count is asserted first. The code it then checks, 10, is the answer's reward.
    ASSERT_EQ(delegate->count("didCompleteRewardedVideo"), 1);
    for (const auto& h : delegate->heard()) {
        if (h.callback == "didCompleteRewardedVideo") {
            EXPECT_EQ(h.code, 10u);
        }
    }
    ASSERT_TRUE(until([&] { return countOf(server, "/api/video-complete") == 1; }));
    const plat::Value complete = requestsTo("/api/video-complete")[0];
    EXPECT_EQ(complete.value("ad_id", ""), "ad-native-video");
    EXPECT_EQ(complete.value("currency-name", ""), "coins");
    // The presence and the type are asserted before the value is read, because the read needs a
    // key that exists and holds a number.
    ASSERT_TRUE(complete.contains("total_time") && complete["total_time"].is_number());
    EXPECT_NEAR(complete["total_time"].get<double>(), 7.0, 0.1);
    ASSERT_TRUE(complete.contains("playback_time") && complete["playback_time"].is_number());
    // The 2 s spent paused are not part of the playback time; counted in, they would give about 9
    // s.
    EXPECT_NEAR(complete["playback_time"].get<double>(), 7.0, 0.1);

    // A replay to its end pays nothing more; the close goes through the rewarded unit.
    view->replay();
    time.runFor(1);
    EXPECT_EQ(view->playCount, 2u);
    time.runFor(8);
    EXPECT_EQ(view->state, RZNativeInterstitialView::Finished);

    // Two taps on the post-video button: one click, one open.
    window->layoutIfNeeded();
    tapOn(*view->postVideoControlsButton);
    time.runFor(0.07);
    tapOn(*view->postVideoControlsButton);
    ASSERT_TRUE(until([&] { return !opened.since().empty(); }));
    time.runFor(1);
    settle();
    EXPECT_EQ(delegate->count("didClickRewardedVideo"), 1);
    EXPECT_EQ(countOf(server, "/api/click"), 1);
    EXPECT_EQ(opened.since(), std::vector<std::string>{answer["link"].get<std::string>()});
    // The clicked ad is closed explicitly here, and this is where the one didCloseRewardedVideo
    // comes from.
    view->close();
    time.runFor(0.5);
    settle();
    EXPECT_EQ(delegate->count("didCompleteRewardedVideo"), 1);
    EXPECT_EQ(delegate->count("didCloseRewardedVideo"), 1);
    EXPECT_EQ(countOf(server, "/api/video-complete"), 1);
    EXPECT_FALSE(Roriziviva::isViewVisible());
    EXPECT_FALSE(shown<RZNativeInterstitialView>());
}

// The ad can come before its clip: the listing has been read and the clip is still on its way
// when the rewarded video is cached and shown (a busy machine's order). The view waits for the
// clip and plays it; it does not fail the ad for a video that is not there yet.
TEST_F(NativeAdRoadTest, ARewardedVideoShownBeforeItsClipHasArrivedWaitsForIt) {
    // Holds the clip's reply back until the test releases it. It is shared because the server's
    // handler keeps its own reference, which may outlive the test body.
    auto gate = std::make_shared<testsupport::Gate>();
    // Opens the gate when the test ends in any way. Without it, an assertion that returns early
    // would leave the handler waiting in the server.
    testsupport::OpenAtEnd releaseAtEnd{gate};
    plat::Value answer = videoAnswer("seven_seconds", "clip-held"); // an id no other test cached
    // The clip is read here and not taken from servedClip's route, because this handler must wait
    // at the gate before it replies.
    std::ifstream in(kClips + "/seven_seconds.webm", std::ios::binary);
    const std::string clip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    server.server().on("GET", "/clips/held.webm", [gate, clip](const testsupport::HttpRequest&) {
        gate->wait();
        return testsupport::HttpReply{200, "video/webm", clip, {}};
    });
    const std::string held = server.baseURL() + "/clips/held.webm";
    // videoAnswer has put the ungated clip in two places, the asset's URL and the list of videos.
    // Both must point to the held one, or the clip could arrive without passing the gate.
    answer["assets"]["video-landscape"]["url"] = held;
    answer["videos"] = plat::Value::array({{{"id", "clip-held"}, {"video", held}}});
    server.scriptBody("/reward/get", answer);
    server.scriptBody("/api/video-prefetch", {{"status", 200}, {"videos", answer["videos"]}});
    auto delegate = start();
    ASSERT_TRUE(until([] { return Roriziviva::isInitialized(); }));
    // Loads go out once the prefetch cache has read its listing (or has videos already).
    ASSERT_TRUE(until([] { return !ads::RZVideoPrefetcher::shared().delayRequest(); }));
    Roriziviva::setAutoCacheAds(false);
    Roriziviva::cacheRewardedVideo("Bonus");
    ASSERT_TRUE(until([&] { return delegate->count("didCacheRewardedVideo") == 1; }));
    // Proves that the test is in the order it is about: the ad is cached while its clip is still
    // being downloaded.
    ASSERT_TRUE(ads::RZVideoPrefetcher::shared().isDownloading("videos", "clip-held"))
        << "cached, its clip on the way";
    Roriziviva::showRewardedVideo("Bonus");
    time.runFor(2);
    EXPECT_EQ(delegate->count("didFailToLoadRewardedVideo"), 0) << "the view waits for its clip";
    EXPECT_EQ(delegate->count("didDisplayRewardedVideo"), 0);

    gate->release();
    // The wait ends on either outcome, so a failed ad is reported by the next check at once and
    // not as a wait that ran out.
    ASSERT_TRUE(until([&] {
        return delegate->count("didDisplayRewardedVideo") + delegate->count("didFailToLoadRewardedVideo") > 0;
    }));
    EXPECT_EQ(delegate->count("didFailToLoadRewardedVideo"), 0);
    auto view = shown<RZNativeInterstitialView>();
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->videoPlaying);
    // Longer than the 2 s delay in the answer, so the view is closed when a person could close it
    // too.
    time.runFor(2.5); // the close button's delay
    view->close();
    time.runFor(0.5);
    settle();
    EXPECT_EQ(delegate->count("didCloseRewardedVideo"), 1);
}

TEST_F(NativeAdRoadTest, ANativeMoreAppsAnswerIsShownAsTheNativeListAndItsRowsClick) {
    server.scriptBody("/more/get", moreAppsAnswer());
    auto delegate = start();
    ASSERT_TRUE(until([] { return Roriziviva::isInitialized(); }));
    settle();
    Roriziviva::setAutoCacheAds(false);
    Roriziviva::showMoreApps("Menu");
    ASSERT_TRUE(until([&] { return delegate->count("didDisplayMoreApps") == 1; }));
    auto list = shown<RZNativeMoreAppsView>();
    ASSERT_TRUE(list);
    ASSERT_EQ(list->cells().size(), 3u);
    EXPECT_EQ(list->headerLabel().text(), "More Games");
    EXPECT_EQ(list->tableView().numberOfRows(), 3);
    EXPECT_EQ(delegate->count("didFailToLoadMoreApps"), 0);
    ASSERT_TRUE(until([&] { return countOf(server, "/more/show") == 1; }));

    // A tap on a row is a click of that cell, reported with the cell's campaign.
    time.runFor(0.5); // the list's entrance
    // The point is computed from the table's place, so the list must have arrived and been laid
    // out before it is.
    window->layoutIfNeeded();
    const plat::Rect table = list->tableView().bounds();
    // The middle of the table's width, 40 below its top, falls on the first row, the featured
    // cell. tapOn would aim at the middle of the whole table and could hit another row, so the
    // touch is sent by hand, converted to the window's coordinates.
    const plat::Point featured = list->tableView().convertPointToView(
        {table.origin.x + table.size.width / 2, table.origin.y + 40}, window.get());
    window->handleTouch(1, plat::ui::TouchPhase::Began, featured, time.now());
    // The lift carries a time 50 ms later than the press, though the virtual clock itself does not
    // move between the two.
    window->handleTouch(1, plat::ui::TouchPhase::Ended, featured, time.now() + 0.05);
    time.runUntilIdle();
    EXPECT_EQ(delegate->count("didClickMoreApps"), 1);
    ASSERT_TRUE(until([&] { return countOf(server, "/api/click") == 1; }));
    // The campaign comes from the cell that was tapped; the answer itself has none at its top
    // level.
    EXPECT_EQ(requestsTo("/api/click")[0].value("cgn", ""), "cgn-f");
    settle();

    list->closeMoreApps();
    time.runFor(0.5);
    EXPECT_EQ(delegate->count("didCloseMoreApps"), 1);
    EXPECT_FALSE(Roriziviva::isViewVisible());
}

// A list whose icons never come (their host takes the connection and never answers) shows within
// its bound with what came, and a person closes it with a tap on its close button.
TEST_F(NativeAdRoadTest, AMoreAppsListOfIconsThatNeverComeShowsInItsBoundAndClosesByATap) {
    // A second server, used for the icons alone. The list's own close picture still comes from the
    // main server, so one image arrives while the twelve icons do not.
    testsupport::LoopbackServer silent;
    plat::Value answer = moreAppsAnswer();
    plat::Value cells = plat::Value::array();
    // The number in the query makes twelve different URLs, and the checksums differ in the same
    // way, so no two rows ask for the same icon.
    for (int i = 0; i < 12; ++i)
        cells.push_back({{"type", "regular"},
                         {"more_type", "regular"},
                         {"cgn", "cgn-" + std::to_string(i)},
                         {"name", "App " + std::to_string(i)},
                         {"link", "https://store.example/app-" + std::to_string(i)},
                         {"location", "Menu"},
                         {"ad_id", "cell-" + std::to_string(i)},
                         {"assets",
                          {{"icon",
                            {{"url", silent.url("/fault/slow-headers?icon=" + std::to_string(i))},
                             {"checksum", "icon-" + std::to_string(i)}}}}}});
    answer["cells"] = cells;
    server.scriptBody("/more/get", answer);
    auto delegate = start();
    ASSERT_TRUE(until([] { return Roriziviva::isInitialized(); }));
    settle();
    Roriziviva::setAutoCacheAds(false);
    Roriziviva::showMoreApps("Menu");
    ASSERT_TRUE(until([&] { return countOf(server, "/more/get") == 1; }));
    // A lookup and not a stored pointer, so that the last check sees whether the list is really
    // gone.
    auto list = [&] { return shown<RZNativeMoreAppsView>(); };
    // The answer came and the list is being prepared, its icons asked for.
    ASSERT_TRUE(until([&] {
        auto impression = ads::RZMoreApps::shared().cachedMoreApps("Menu");
        return impression && impression->view();
    }));
    // Time moves to the list's bound: its icons are still on their way, and it shows all the same.
    time.runFor(RZNativeMoreAppsView::kReadyWithin + 1);
    ASSERT_TRUE(until([&] { return delegate->count("didDisplayMoreApps") == 1; }, 10))
        << "the list waited for icons that never came";
    ASSERT_TRUE(list());
    EXPECT_EQ(list()->cells().size(), 12u);
    EXPECT_EQ(delegate->count("didFailToLoadMoreApps"), 0);
    // The close picture is the one image that could arrive, and the list needs it for the tap
    // below.
    EXPECT_FALSE(list()->closeImage.isNull()) << "what came is shown";
    time.runFor(0.5); // the list's entrance
    window->layoutIfNeeded();
    tapOn(list()->closeButton());
    time.runFor(0.5);
    EXPECT_EQ(delegate->count("didCloseMoreApps"), 1);
    EXPECT_FALSE(Roriziviva::isViewVisible());
    EXPECT_FALSE(list());
}

// With the host's loading option, the loading view over a list that is slow to come shows its
// close cross after a while; a tap on it closes the loading view, and the list, when it comes,
// is kept for the next show instead of appearing over what the person went back to.
TEST_F(NativeAdRoadTest, TheLoadingViewOfASlowMoreAppsListClosesByATapOnItsCross) {
    auto gate = std::make_shared<testsupport::Gate>();
    // Releases the gate if an assertion ends the test early, so that the handler is not left
    // waiting.
    testsupport::OpenAtEnd opened{gate};
    // A handler of its own instead of a scripted body, because the reply has to be held back. The
    // answer is built inside it, once the gate has opened, and the routes of its pictures are
    // registered at that moment.
    server.server().on("POST", "/more/get", [this, gate](const testsupport::HttpRequest&) {
        gate->wait(std::chrono::seconds(60));
        return testsupport::HttpReply{200, "application/json", moreAppsAnswer().dump(), {}};
    });
    auto delegate = start();
    ASSERT_TRUE(until([] { return Roriziviva::isInitialized(); }));
    settle();
    Roriziviva::setAutoCacheAds(false);
    // Set before the show, since that call is the one that puts the loading view up.
    Roriziviva::setShouldDisplayLoadingViewForMoreApps(true);
    Roriziviva::showMoreApps("Menu");
    ASSERT_TRUE(until([] { return ads::RZDefaultViewController::shared().loadingView() != nullptr; }));
    auto overlay = ads::RZDefaultViewController::shared().loadingView();
    auto cross = overlay->closeButton();
    time.runFor(1);
    EXPECT_EQ(cross->alpha(), 0) << "the cross shows only after a while";
    // Added to the second already run, this ends two seconds past the delay, which leaves the
    // cross time to become fully opaque.
    time.runFor(ads::RZMoreApps::kLoadingCloseDelay + 1);
    EXPECT_EQ(cross->alpha(), 1);
    EXPECT_TRUE(cross->isUserInteractionEnabled());
    window->layoutIfNeeded();
    tapOn(*cross);
    time.runUntilIdle();
    EXPECT_FALSE(ads::RZDefaultViewController::shared().loadingView()) << "the cross did not close it";
    gate->release();
    // The held list has arrived and is stored for its location, which is what the second show
    // below draws on.
    ASSERT_TRUE(until([] { return Roriziviva::hasMoreApps("Menu"); }));
    settle();
    // Time in which a list that wrongly appeared late would be displayed and counted.
    time.runFor(1);
    EXPECT_EQ(delegate->count("didDisplayMoreApps"), 0) << "shown after the person closed its loading view";
    EXPECT_FALSE(shown<RZNativeMoreAppsView>());
    // Asked again, it shows.
    Roriziviva::showMoreApps("Menu");
    // The count is exactly 1 after two requests to show, so the first one never displayed its
    // list.
    ASSERT_TRUE(until([&] { return delegate->count("didDisplayMoreApps") == 1; }));
}

TEST_F(NativeAdRoadTest, AMoreAppsPageForAHostControllerIsPresentedOverItAndLeavesWithIt) {
    server.scriptBody("/more/get", moreAppsAnswer());
    // The host is handed over as a plain pointer, so the test owns it and keeps it alive to the
    // end.
    auto host = std::make_shared<plat::ui::ViewController>();
    window->addSubview(host->view());
    auto delegate = start();
    ASSERT_TRUE(until([] { return Roriziviva::isInitialized(); }));
    settle();
    Roriziviva::setAutoCacheAds(false);
    Roriziviva::showMoreApps(host.get(), "Menu");
    ASSERT_TRUE(until([&] { return delegate->count("didDisplayMoreApps") == 1; }));
    // The cast gives null both when nothing is presented and when the controller is of another
    // type, so the assertion below covers the two cases.
    auto* modal = dynamic_cast<ads::RZMoreAppsViewController*>(host->presentedViewController());
    ASSERT_TRUE(modal) << "the page is presented in its own controller over the host's";
    ASSERT_TRUE(modal->moreAppsView());
    EXPECT_EQ(modal->moreAppsView()->cells().size(), 3u);
    // The list is the controller's own view and not a child of it.
    EXPECT_EQ(modal->view(), modal->moreAppsView());
    EXPECT_TRUE(Roriziviva::isViewVisible());
    EXPECT_EQ(delegate->count("willDisplayView"), 1);
    ASSERT_TRUE(until([&] { return countOf(server, "/more/show") == 1; }));

    // Lets the page finish sliding in before it is closed.
    time.runFor(1);
    auto list = modal->moreAppsView();
    list->closeMoreApps();
    list->closeMoreApps(); // a second tap while the page slides away closes nothing more
    time.runFor(1);
    EXPECT_FALSE(host->presentedViewController());
    EXPECT_FALSE(Roriziviva::isViewVisible());
    EXPECT_FALSE(ads::RZMoreApps::shared().moreAppsVC());
    // One of each, although closeMoreApps was called twice: the second call, made before any time
    // has passed, adds no callback.
    EXPECT_EQ(delegate->count("didDismissMoreApps"), 1);
    EXPECT_EQ(delegate->count("didCloseMoreApps"), 1);
    EXPECT_EQ(delegate->count("didDismissView"), 1);
}

// The same video road for an interstitial without a reward: the clip's end sends the completion to
// the server, and the close that follows must not send it again.
TEST_F(NativeAdRoadTest, ANativeVideoInterstitialCompletesOnceWhetherItEndsOrIsClosed) {
    plat::Value answer = videoAnswer("two_seconds", "clip-two");
    // Without the reward this is a plain interstitial, and without the delay the close button has
    // no moment of its own during playback.
    answer.erase("reward");
    answer["assets"]["close-landscape"].erase("delay");
    server.scriptBody("/interstitial/get", answer);
    server.scriptBody("/api/video-prefetch", {{"status", 200}, {"videos", answer["videos"]}});
    auto delegate = start();
    ASSERT_TRUE(until([] { return Roriziviva::isInitialized(); }));
    settle();
    Roriziviva::setAutoCacheAds(false);
    Roriziviva::cacheInterstitial(kGameOver);
    ASSERT_TRUE(until([&] { return delegate->count("didCacheInterstitial") == 1; }));
    // The clip is on disk before the ad is shown, so playback starts without waiting for a
    // download.
    ASSERT_TRUE(until(
        [&] { return plat::FileManager::fileExists(ads::RZVideoPrefetcher::videosFolder() + "/clip-two"); }));
    settle();

    Roriziviva::showInterstitial(kGameOver);
    ASSERT_TRUE(until([&] { return delegate->count("didDisplayInterstitial") == 1; }));
    EXPECT_EQ(delegate->count("willDisplayVideo"), 1) << "a video interstitial";
    auto view = shown<RZNativeInterstitialView>();
    ASSERT_TRUE(view);
    EXPECT_EQ(view->state, RZNativeInterstitialView::Playing);
    EXPECT_FALSE(closeUsable(*view)) << "without a delay the close button waits for the end";
    ASSERT_TRUE(until([&] { return countOf(server, "/interstitial/show") == 1; }));

    // One second more than the two-second clip, which leaves time for the finished state and the
    // close button to come in.
    time.runFor(3);
    EXPECT_EQ(view->state, RZNativeInterstitialView::Finished);
    EXPECT_TRUE(closeUsable(*view));
    ASSERT_TRUE(until([&] { return countOf(server, "/api/video-complete") == 1; }));
    view->close();
    time.runFor(0.5);
    settle();
    EXPECT_EQ(delegate->count("didCloseInterstitial"), 1);
    EXPECT_EQ(countOf(server, "/api/video-complete"), 1)
        << "the close of a completed video sends nothing more";
    EXPECT_FALSE(Roriziviva::isViewVisible());
}

} // namespace
