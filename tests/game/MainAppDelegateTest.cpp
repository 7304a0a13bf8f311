// The application delegate on a headless surface and the virtual clock, with recording
// services: the two start-up stages, the frame timer, pause and resume (and the faults mended
// there), touches through the turned GL view, the info button, the banners as real views, and
// the hooks that forward to the menus, music and analytics.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "game/Ball.h"
#include "game/BannerPresenter.h"
#include "game/EAGLView.h"
#include "game/GameGlobals.h"
#include "game/Gui.h"
#include "game/MainAppDelegate.h"
#include "game/MatchAccess.h"
#include "game/MatchEnd.h"
#include "game/PingPongCore.h"
#include "game/Projection.h"
#include "game/SceneSprite.h"
#include "game/SpriteRenderer.h"
#include "platform/Application.h"
#include "platform/Bundle.h"
#include "platform/Log.h"
#include "platform/Timer.h"
#include "platform/UserDefaults.h"
#include "platform/Value.h"
#include "platform/audio/AudioSession.h"
#include "platform/gfx/GLSurface.h"
#include "platform/ui/ActivityIndicator.h"
#include "platform/ui/Label.h"
#include "platform/ui/Motion.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"
#include "support/VirtualTime.h"

using namespace game;

namespace {

using Calls = std::vector<std::string>;

// The menus, music, ad client, analytics and game service as one recorder.
struct Recorder : MenuLink, MusicLink, AdClient, Analytics, GameService {
    Calls calls;
    bool pauseScreen = true;
    bool musicPlaying = false;
    int upgrade = 0, lifetime = 0;
    std::shared_ptr<plat::ui::View> menuView;
    std::function<void()> onAdsStart, onInitMenu;
    AdClientDelegate* adsDelegate = nullptr; // what a test looks at when they come

    void log(std::string s) { calls.push_back(std::move(s)); }
    bool called(const std::string& s) const {
        return std::find(calls.begin(), calls.end(), s) != calls.end();
    }

    std::shared_ptr<plat::ui::View> view() override { return menuView; }
    bool hasPauseScreen() const override { return pauseScreen; }
    void playSound(const std::shared_ptr<audio::ALBuffer>&) override { log("playSound"); }
    void playMusic(int kind) override {
        log("playMusic:" + std::to_string(kind));
        musicPlaying = true;
    }
    void clearMusicTrack() override { log("clearMusicTrack"); }
    void onBackgroundFadeOutComplete() override { log("onBackgroundFadeOutComplete"); }
    void showPause() override {
        log("showPause");
        GameGlobals.core->setState(RunStatePaused);
    }
    void resetOptions() override { log("resetOptions"); }
    void showMainMenu() override { log("showMainMenu"); }
    void showGameOver() override { log("showGameOver"); }
    void showTournament() override { log("showTournament"); }
    void handleSkipButton() override { log("handleSkipButton"); }
    void setSwitches() override { log("setSwitches"); }
    void unlockZub() override { log("unlockZub"); }
    void unlockPaddle(int paddle, bool bought) override {
        log("unlockPaddle:" + std::to_string(paddle) + (bought ? ":YES" : ":NO"));
    }
    void bookCareer(int c, bool won, int a, int b) override {
        log("bookCareer:" + std::to_string(c) + (won ? ":won:" : ":lost:") + std::to_string(a) + "-" +
            std::to_string(b));
    }
    void bookTourn(int, bool, int, int, int) override { log("bookTourn"); }
    void showCareerStats() override { log("showCareerStats"); }
    void showTournStats(bool) override { log("showTournStats"); }
    int getUpgradePoints() override { return upgrade; }
    void setUpgradePoints(int p) override {
        upgrade = p;
        log("setUpgradePoints:" + std::to_string(p));
    }
    int getLifetimePoints() override { return lifetime; }
    void setLifetimePoints(int p) override {
        lifetime = p;
        log("setLifetimePoints:" + std::to_string(p));
    }
    void updatePointsLabel(int p) override { log("updatePointsLabel:" + std::to_string(p)); }
    void closeStore() override { log("closeStore"); }
    void completeTransaction(const std::string& id) override { log("completeTransaction:" + id); }
    void setupInApp() override { log("setupInApp"); }
    void reportQueuedAchievements() override { log("reportQueuedAchievements"); }

    bool playing() const override { return musicPlaying; }
    void stop() override {
        log("music:stop");
        musicPlaying = false;
    }

    void startWithAppId(const std::string& id, const std::string& signature, AdClientDelegate* d) override {
        log("ads:start:" + id + ":" + signature);
        adsDelegate = d;
        if (onAdsStart)
            onAdsStart();
    }
    void cacheInterstitial(const std::string& location) override { log("ads:cache:" + location); }

    void trackEvent(const std::string& name, const plat::Value* p) override {
        std::string line = "event:" + name;
        if (p)
            line.append(":").append(p->dump());
        log(line);
    }
    void trackTimedEventStart(const std::string& name) override { log("timedStart:" + name); }
    void trackTimedEventEnd(const std::string& name, const plat::Value*) override { log("timedEnd:" + name); }

    void registerForAuthenticationNotification() override { log("gc:register"); }
    void authenticateLocalPlayer(bool ui) override {
        log(std::string("gc:authenticate:") + (ui ? "YES" : "NO"));
    }
};

class DelegateTest : public testing::Test {
protected:
    DelegateTest() {
        GameGlobals = Globals{};
        resetProjectionView();
        plat::AudioSession::sharedInstance().resetToDefaults();
        plat::Motion::clearInjectedTilt();
        plat::Error error;
        surface = plat::GLSurface::create({}, &error);
        EXPECT_TRUE(surface) << error.localizedDescription();
        screen = std::make_unique<plat::ui::Screen>(*surface, window);
        glView = std::make_shared<EAGLView>(*surface);
        AppServices services;
        services.makeMenus = [this](WindowViewController&) {
            recorder->log("initMenu");
            if (recorder->onInitMenu)
                recorder->onInitMenu();
            return std::shared_ptr<MenuLink>(recorder, recorder.get());
        };
        services.music = recorder;
        services.ads = recorder;
        services.analytics = recorder;
        services.gameService = recorder;
        delegate = std::make_shared<MainAppDelegate>(*surface, services);
        delegate->setWindow(window);
        delegate->setGlView(glView);
        application.setDelegate(delegate);
    }
    ~DelegateTest() override {
        application.setDelegate(nullptr);
        delegate.reset();
        screen.reset();
        glView.reset();
        surface.reset();
        plat::Motion::clearInjectedTilt();
        GameGlobals = Globals{};
    }

    void launch() {
        application.launch();
        time.runFor(MainAppDelegate::kInitializeDelay);
        ASSERT_TRUE(delegate->isGameInitialized());
    }
    void begin(unsigned mode = GameModeCareer) {
        launch();
        GameGlobals.gameMode = mode;
        GameGlobals.setOpponentCountry(1);
        GameGlobals.core->setOpponentIndex(1);
        delegate->stopLoadIndicator();
        delegate->beginGame();
    }
    plat::ui::View* tagged(int tag) { return window->viewWithTag(tag); }
    void tap(plat::Point p, long id = 7) {
        window->handleTouch(id, plat::ui::TouchPhase::Began, p, time.now());
        window->handleTouch(id, plat::ui::TouchPhase::Ended, p, time.now());
    }

    testsupport::VirtualTime time;
    std::unique_ptr<plat::GLSurface> surface;
    std::shared_ptr<plat::ui::Window> window = std::make_shared<plat::ui::Window>();
    std::unique_ptr<plat::ui::Screen> screen;
    std::shared_ptr<EAGLView> glView;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<MainAppDelegate> delegate;
    plat::Application application;
};

TEST_F(DelegateTest, LaunchShowsTheTitleAndBuildsTheGameHalfASecondLater) {
    application.launch();
    plat::ui::View* title = tagged(MainAppDelegate::TitleViewTag);
    ASSERT_TRUE(title);
    auto* indicator = dynamic_cast<plat::ui::ActivityIndicator*>(tagged(MainAppDelegate::LoadIndicatorTag));
    ASSERT_TRUE(indicator);
    EXPECT_TRUE(indicator->isAnimating());
    EXPECT_TRUE(indicator->isDescendantOfView(title));
    EXPECT_EQ(surface->presentCount(), 1u); // the title is the first frame
    EXPECT_EQ(plat::AudioSession::sharedInstance().category(), plat::AudioSession::kCategorySoloAmbient);
    for (const char* key : {"SoundOff", "LastSoundOff", "SFXOff", "LastSFXOff"})
        EXPECT_TRUE(plat::UserDefaults::standardUserDefaults().hasKey(key)) << key;
    EXPECT_TRUE(recorder->called(std::string("ads:start:") + MainAppDelegate::kAppId + ":" +
                                 MainAppDelegate::kAppSignature));
    EXPECT_TRUE(recorder->called("ads:cache:Game Over"));
    EXPECT_EQ(recorder->adsDelegate, static_cast<AdClientDelegate*>(
                                         delegate.get())); // the game answers the client's callbacks itself
    // The GL view is turned into the landscape screen: its portrait size, the screen's frame.
    EXPECT_EQ(glView->bounds().size, (plat::Size{768, 1024}));
    EXPECT_EQ(glView->frame(), plat::Rect(0, 0, 1024, 768));
    EXPECT_EQ(glView->transform(), (plat::AffineTransform{0, -1, 1, 0, 0, 0})); // a quarter turn left
    EXPECT_EQ(GameGlobals.screenWidth, 1024);
    EXPECT_EQ(GameGlobals.messageBannerState, 1);

    time.runFor(0.49);
    EXPECT_FALSE(delegate->isGameInitialized());
    EXPECT_FALSE(recorder->called("initMenu"));
    time.runFor(0.01);
    ASSERT_TRUE(delegate->isGameInitialized());
    EXPECT_TRUE(recorder->called("initMenu"));
    ASSERT_TRUE(GameGlobals.core);
    EXPECT_EQ(GameGlobals.mainObject, delegate->mainObject());
    EXPECT_DOUBLE_EQ(delegate->motionManager()->accelerometerUpdateInterval(), 0.025);
    EXPECT_FALSE(delegate->motionManager()->isAccelerometerActive()); // only with a match
    EXPECT_FALSE(GameGlobals.gameTimer);
    for (int tag = BannerPresenter::GameBanner; tag <= BannerPresenter::CogsBadge; ++tag)
        EXPECT_TRUE(tagged(tag)) << tag;
    EXPECT_EQ(tagged(BannerPresenter::H2HBanner1)->alpha(), 0);
    for (int tag = 9500; tag <= 9505; ++tag) {
        ASSERT_TRUE(tagged(tag)) << tag;
        EXPECT_TRUE(tagged(tag)->isHidden()) << tag;
    }
    EXPECT_TRUE(glView->viewWithTag(MainAppDelegate::InfoButtonTag));
    EXPECT_TRUE(tagged(MainAppDelegate::TitleViewTag)); // until the menus say so
    delegate->stopLoadIndicator();
    EXPECT_FALSE(tagged(MainAppDelegate::TitleViewTag));
}

// Each stage finds what the steps before it built: the ad client starts over the title and the
// turned GL view; the menus come after the game, its GL state, textures, labels and info
// button; the banner views come last, over the menus.
TEST_F(DelegateTest, StartUpStagesRunTheirStepsInOrder) {
    recorder->menuView = std::make_shared<plat::ui::View>(plat::Rect(0, 0, 1024, 768));
    bool adsAfterTitle = false;
    recorder->onAdsStart = [&] {
        adsAfterTitle = tagged(MainAppDelegate::TitleViewTag) && tagged(MainAppDelegate::LoadIndicatorTag) &&
                        glView->superview() && glView->transform() == MainAppDelegate::quarterTurn(-1) &&
                        GameGlobals.screenCentreX == 512 && GameGlobals.messageBannerState == 1 &&
                        !delegate->isGameInitialized();
    };
    std::vector<std::string> missing;
    recorder->onInitMenu = [&] {
        auto need = [&](bool ok, const char* what) {
            if (!ok)
                missing.push_back(what);
        };
        need(GameGlobals.core && GameGlobals.mainObject, "dispatcher and rules");
        need(delegate->motionManager(), "motion manager");
        need(GameGlobals.difficulty == 0.25f, "difficulty");
        need(GameGlobals.ballFrame == -1, "game variables");
        need(GameGlobals.projectionScaleX == LandscapeProjectionScaleX, "projection");
        need(SpriteRenderer::texture(40) && SpriteRenderer::texture(TextureIndex::Rings), "textures");
        need(glView->viewWithTag(MainAppDelegate::InfoButtonTag), "info button");
        need(tagged(9500) && tagged(9505), "name labels");
        need(!tagged(BannerPresenter::GameBanner), "banners not yet");
    };
    application.launch();
    EXPECT_TRUE(adsAfterTitle);
    time.runFor(MainAppDelegate::kInitializeDelay);
    ASSERT_TRUE(recorder->called("initMenu"));
    EXPECT_TRUE(missing.empty()) << testing::PrintToString(missing);

    plat::ui::View* banner = tagged(BannerPresenter::GameBanner);
    ASSERT_TRUE(banner && recorder->menuView->superview());
    const auto& views = banner->superview()->subviews();
    auto at = [&](const plat::ui::View* v) {
        return std::find_if(views.begin(), views.end(), [v](const auto& p) { return p.get() == v; }) -
               views.begin();
    };
    EXPECT_EQ(recorder->menuView->superview(), banner->superview());
    EXPECT_GT(at(banner), at(recorder->menuView.get()));
}

TEST_F(DelegateTest, OtherAudioPlayingAtLaunchLeavesItAmbientWithTheMusicOff) {
    plat::AudioSession::sharedInstance().setOtherAudioPlaying(true);
    plat::UserDefaults::standardUserDefaults().setUnsigned("LastSoundOff", 0);
    application.launch();
    EXPECT_EQ(plat::AudioSession::sharedInstance().category(), plat::AudioSession::kCategoryAmbient);
    EXPECT_EQ(plat::UserDefaults::standardUserDefaults().integerForKey("SoundOff"), 1);
    plat::AudioSession::sharedInstance().setOtherAudioPlaying(false);
    application.resignActive();
    application.becomeActive(); // the last choice counts again
    EXPECT_EQ(plat::UserDefaults::standardUserDefaults().integerForKey("SoundOff"), 0);
}

// "SoundOff" follows the last choice, except that another application's audio turns the music
// off unless the game's own track is the one playing.
TEST_F(DelegateTest, MusicSwitchIsTheLastChoiceUnlessOtherAudioPlaysOverASilentTrack) {
    struct Case {
        bool otherAudio, trackPlaying;
        unsigned lastSoundOff;
        long long want;
    };
    plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults();
    for (const Case& c : {Case{false, false, 0, 0}, Case{false, false, 1, 1}, Case{true, false, 0, 1},
                          Case{true, true, 0, 0}, Case{true, true, 1, 1}, Case{false, true, 1, 1}}) {
        SCOPED_TRACE(testing::Message() << "other " << c.otherAudio << " track " << c.trackPlaying << " last "
                                        << c.lastSoundOff);
        plat::AudioSession::sharedInstance().setOtherAudioPlaying(c.otherAudio);
        recorder->musicPlaying = c.trackPlaying;
        defaults.setUnsigned("LastSoundOff", c.lastSoundOff);
        application.enterBackground();
        defaults.setUnsigned("SoundOff", 1 - static_cast<unsigned>(c.want));
        application.enterForeground();
        EXPECT_EQ(defaults.integerForKey("SoundOff"), c.want) << "entering the foreground";
        defaults.setUnsigned("SoundOff", 1 - static_cast<unsigned>(c.want));
        application.becomeActive();
        EXPECT_EQ(defaults.integerForKey("SoundOff"), c.want) << "becoming active";
    }
    plat::AudioSession::sharedInstance().setOtherAudioPlaying(false);
}

// A purchase or page request that never answered blocks taps no longer once the application
// comes back, menus or not; the menus then re-read their switches.
TEST_F(DelegateTest, BecomingActiveClearsEveryBusyFlag) {
    GameGlobals.busyFlags.fill(1);
    application.becomeActive(); // before the menus exist
    EXPECT_EQ(GameGlobals.busyFlags, (std::array<uint8_t, 4>{}));
    launch();
    application.resignActive();
    GameGlobals.busyFlags.fill(1);
    recorder->calls.clear();
    application.becomeActive();
    EXPECT_EQ(GameGlobals.busyFlags, (std::array<uint8_t, 4>{}));
    EXPECT_EQ(recorder->calls, (Calls{"setSwitches", "unlockZub"}));
}

// Quitting during the title leaves the game unbuilt: nothing opens the sound device on the way out.
TEST_F(DelegateTest, QuittingDuringTheTitleBuildsNoGame) {
    application.launch();
    time.runFor(0.25);
    delegate->applicationWillTerminate(application); // the loop runs on until the quit takes hold
    time.runFor(1);
    EXPECT_FALSE(delegate->isGameInitialized());
    EXPECT_FALSE(recorder->called("initMenu"));
}

// The sound switches are numbers: one of another type is logged once and replaced by 0, and a
// stored choice other than 0 or 1 still turns the music off with 1.
TEST_F(DelegateTest, SoundSwitchesOfTheWrongTypeAreReplacedByTheirDefault) {
    struct Case {
        const char* key;
        plat::Value stored;
        plat::Value want;
        bool logged;
    };
    plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults();
    for (const Case& c :
         {Case{"SoundOff", "yes", 0, true}, Case{"SFXOff", plat::Value::array({1, 2}), 0, true},
          Case{"LastSFXOff", plat::Value::object(), 0, true}, Case{"SFXOff", 1, 1, false},
          Case{"LastSoundOff", true, true, false}}) {
        SCOPED_TRACE(c.key);
        defaults.setObject(c.key, c.stored);
        plat::LogCapture log;
        delegate->initColdStartVariables();
        EXPECT_EQ(defaults.objectForKey(c.key), c.want);
        EXPECT_EQ(log.contains(c.key), c.logged);
        log.clear();
        delegate->initColdStartVariables();
        EXPECT_FALSE(log.contains(c.key)) << "logged once";
        defaults.setObject(c.key, nullptr);
    }
    for (const plat::Value& last : {plat::Value(-1), plat::Value(7)}) {
        SCOPED_TRACE(last.dump());
        defaults.setObject("LastSoundOff", last);
        application.becomeActive();
        EXPECT_EQ(defaults.objectForKey("SoundOff"), 1);
    }
}

// A stored difficulty of 0 reads as none, so the next start stores the default; junk is
// replaced and logged.
TEST_F(DelegateTest, DifficultyComesFromThePreferenceWhenItIsThereZeroIncluded) {
    struct Case {
        const char* name;
        plat::Value stored; // null: absent
        float want;
        bool logged;
    };
    for (const Case& c : {Case{"absent", nullptr, 0.25f, false}, Case{"zero", 0.0, 0.0f, false},
                          Case{"set", 0.4, 0.4f, false}, Case{"text", "hard", 0.25f, true},
                          Case{"too high", 0.9, 0.25f, true}, Case{"negative", -0.1, 0.25f, true}}) {
        SCOPED_TRACE(c.name);
        plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults();
        defaults.setObject("difficulty", c.stored);
        plat::LogCapture log;
        delegate->initDifficulty();
        EXPECT_FLOAT_EQ(GameGlobals.difficulty, c.want);
        EXPECT_FLOAT_EQ(defaults.floatForKey("difficulty"), c.want);
        EXPECT_EQ(log.contains("difficulty"), c.logged);
    }
}

TEST_F(DelegateTest, BeginGameStartsTheMatchAndItsSixtyFramesASecond) {
    begin();
    EXPECT_EQ(GameGlobals.runState, RunStatePlaying);
    ASSERT_TRUE(GameGlobals.gameTimer);
    EXPECT_TRUE(recorder->called("playMusic:1"));
    EXPECT_TRUE(recorder->called("timedStart:PLAY_CAREER"));
    EXPECT_FALSE(tagged(9500)->isHidden());
    EXPECT_FALSE(tagged(9501)->isHidden());
    EXPECT_TRUE(tagged(9502)->isHidden());
    EXPECT_TRUE(delegate->motionManager()->isAccelerometerActive());
    const auto timer = GameGlobals.gameTimer;
    delegate->startTimer(); // a second start keeps the one timer
    EXPECT_EQ(GameGlobals.gameTimer, timer);

    const int ticks = GameGlobals.tickCount;
    const uint64_t presents = surface->presentCount();
    time.runFor(1.0001);
    EXPECT_EQ(GameGlobals.tickCount - ticks, 60);
    EXPECT_EQ(surface->presentCount() - presents, 60u); // one picture a frame, no more
}

TEST_F(DelegateTest, TiltPutsSideSpinOnTheBall) {
    begin();
    auto* ball = dynamic_cast<Ball*>(GameGlobals.core->getBall());
    ASSERT_TRUE(ball);
    plat::Motion::injectTilt(0.9);
    time.runFor(0.0251); // the first sample; the ball waits for the serve, so no frame damps it
    EXPECT_FLOAT_EQ(ball->getSideSpin(), 0.3f);
}

// The landscape view's touch is the window point: (y, height - x) of the portrait GL view. A touch
// in play takes its grab offsets from the controller's aim, not from the paddle sprite.
TEST_F(DelegateTest, TouchesReachTheTouchTableThroughTheTurnedView) {
    launch();
    GameGlobals.nearPaddleScreenX = 500;
    GameGlobals.nearPaddleScreenY = 150; // from the bottom: screen y 618
    GameGlobals.landscapeView = 1;
    // Outside play a tap changes nothing, a drag still moves the touch.
    ASSERT_NE(GameGlobals.runState, RunStatePlaying);
    const std::array<int, 2> before = *GameGlobals.core->getMousePos(0);
    tap({300, 600});
    EXPECT_EQ(*GameGlobals.core->getMousePos(0), before);
    EXPECT_EQ(GameGlobals.grabOffsetX[0], 0);
    EXPECT_EQ(GameGlobals.grabOffsetY[0], 0);
    window->handleTouch(3, plat::ui::TouchPhase::Began, {300, 600}, 0);
    window->handleTouch(3, plat::ui::TouchPhase::Moved, {320, 650}, 0);
    window->handleTouch(3, plat::ui::TouchPhase::Ended, {320, 650}, 0);
    EXPECT_EQ(*GameGlobals.core->getMousePos(0), (std::array<int, 2>{320, 650}));

    GameGlobals.gameMode = GameModeCareer;
    GameGlobals.core->setState(RunStatePlaying);
    GameGlobals.grabOffsetX[0] = 10;
    GameGlobals.grabOffsetY[0] = -20;
    const std::array<int, 2> aim = *GameGlobals.core->getMousePos(0); // the rules' starting touch
    window->handleTouch(4, plat::ui::TouchPhase::Began, {400, 700}, 0);
    EXPECT_EQ(*GameGlobals.core->getMousePos(0), (std::array<int, 2>{400, 700}));
    // The new finger takes the paddle where it is being steered, the last touch plus the last
    // offsets: the aim does not move, whatever the sprite's projected position.
    EXPECT_EQ(GameGlobals.grabOffsetX[0], aim[0] + 10 - 400);
    EXPECT_EQ(GameGlobals.grabOffsetY[0], aim[1] - 20 - 700);
    window->handleTouch(4, plat::ui::TouchPhase::Ended, {400, 700}, 0);
}

// Head-to-head: the turned view's point (768 - Y, X) of a screen touch goes to the player whose
// half it is in, at most one finger each; the band across the net counts for nobody.
TEST_F(DelegateTest, HeadToHeadTouchesGoToThePlayerOfTheirHalf) {
    begin(GameModeHeadToHead);
    ASSERT_EQ(GameGlobals.landscapeView, 0);
    GameGlobals.grabOffsetX = {7, 7};
    GameGlobals.grabOffsetY = {7, 7};
    const std::array<int, 2> near = *GameGlobals.core->getMousePos(0);
    const std::array<int, 2> far = *GameGlobals.core->getMousePos(1);
    window->handleTouch(1, plat::ui::TouchPhase::Began, {500, 300}, 0); // view y 500: the band
    EXPECT_EQ(*GameGlobals.core->getMousePos(0), near);
    EXPECT_EQ(*GameGlobals.core->getMousePos(1), far);
    EXPECT_EQ(GameGlobals.grabOffsetY, (std::array<int, 2>{7, 7}));

    window->handleTouch(2, plat::ui::TouchPhase::Began, {100, 300}, 0); // view (468, 100): far
    window->handleTouch(3, plat::ui::TouchPhase::Began, {900, 400}, 0); // view (368, 900): near
    EXPECT_EQ(*GameGlobals.core->getMousePos(1), (std::array<int, 2>{468, 100}));
    EXPECT_EQ(*GameGlobals.core->getMousePos(0), (std::array<int, 2>{368, 900}));
    EXPECT_EQ(GameGlobals.grabOffsetY, (std::array<int, 2>{-65, 65}));
    EXPECT_EQ(GameGlobals.grabOffsetX, (std::array<int, 2>{0, 0}));

    window->handleTouch(4, plat::ui::TouchPhase::Began, {50, 600}, 0); // the far player's second finger
    EXPECT_EQ(*GameGlobals.core->getMousePos(1), (std::array<int, 2>{468, 100}));
    window->handleTouch(3, plat::ui::TouchPhase::Moved, {950, 410}, 0);
    EXPECT_EQ(*GameGlobals.core->getMousePos(0), (std::array<int, 2>{358, 950}));
    for (long id : {1, 2, 3, 4})
        window->handleTouch(id, plat::ui::TouchPhase::Ended, {0, 0}, 0);
}

// On a desktop the window losing the focus is what pauses a match (it is no longer a change of
// the application's life cycle): it pauses as resigning active does, and the focus coming back
// leaves the pause screen up as becoming active does.
TEST_F(DelegateTest, TheWindowLosingTheFocusPausesAMatchAsResigningActiveDoes) {
    struct Way {
        const char* name;
        void (plat::Application::*leave)();
        void (plat::Application::*comeBack)();
    };
    for (const Way& w :
         {Way{"resigning active", &plat::Application::resignActive, &plat::Application::becomeActive},
          Way{"the window's focus", &plat::Application::windowDidLoseFocus,
              &plat::Application::windowDidGainFocus}}) {
        SCOPED_TRACE(w.name);
        begin();
        (application.*w.leave)();
        EXPECT_EQ(GameGlobals.runState, RunStatePaused);
        EXPECT_EQ(GameGlobals.systemPauseMark, 2);
        EXPECT_FALSE(GameGlobals.gameTimer);
        (application.*w.comeBack)();
        EXPECT_EQ(GameGlobals.runState, RunStatePaused) << "the pause screen stays up";
        EXPECT_EQ(application.applicationState(), plat::Application::State::Active);
        delegate->pauseGame(); // the pause screen's resume
        EXPECT_EQ(GameGlobals.runState, RunStatePlaying);
    }
}

// A resign-active mid-match pauses it, noting the opponent's points for a Quit as the info button
// does; the pause screen's resume goes on and clears the system's mark, so a pause request after
// the match has ended no longer resumes anything.
TEST_F(DelegateTest, ResignActivePausesAndTheResumeClearsTheSystemPauseMark) {
    begin();
    recorder->musicPlaying = true;
    GameGlobals.core->setPlayerScore(1, 3);
    application.resignActive();
    EXPECT_EQ(GameGlobals.runState, RunStatePaused);
    EXPECT_EQ(GameGlobals.pausedMatchScore, 3); // what the pause screen's Quit books against
    EXPECT_EQ(GameGlobals.systemPauseMark, 2);
    EXPECT_FALSE(GameGlobals.gameTimer);
    EXPECT_FALSE(delegate->motionManager()->isAccelerometerActive());
    EXPECT_TRUE(recorder->called("music:stop"));
    EXPECT_TRUE(recorder->called("showPause"));
    const int ticks = GameGlobals.tickCount;
    time.runFor(1);
    EXPECT_EQ(GameGlobals.tickCount, ticks);

    // Menus with a pause screen: coming back leaves the pause up.
    application.becomeActive();
    EXPECT_EQ(GameGlobals.runState, RunStatePaused);
    delegate->pauseGame(); // the pause screen's resume
    EXPECT_EQ(GameGlobals.runState, RunStatePlaying);
    EXPECT_EQ(GameGlobals.systemPauseMark, 0);
    EXPECT_TRUE(GameGlobals.gameTimer);
    EXPECT_TRUE(recorder->called("resetOptions"));
    time.runFor(0.5001);
    EXPECT_EQ(GameGlobals.tickCount, ticks + 30);

    GameGlobals.core->setState(RunStateGameOverShown);
    delegate->stopTimer();
    delegate->pauseGame();
    EXPECT_EQ(GameGlobals.runState, RunStateGameOverShown);
    EXPECT_FALSE(GameGlobals.gameTimer);
}

// A match the system paused and the player then quit is never resumed; the next match starts
// without the mark, so pausing after it has ended resumes nothing.
TEST_F(DelegateTest, AMatchQuitFromTheSystemsPauseLeavesNoMarkForTheNext) {
    begin();
    application.resignActive();
    ASSERT_EQ(GameGlobals.systemPauseMark, 2);
    GameGlobals.core->setState(RunStateQuit); // the pause screen's quit
    delegate->beginGame();
    EXPECT_EQ(GameGlobals.systemPauseMark, 0);
    EXPECT_EQ(GameGlobals.runState, RunStatePlaying);

    GameGlobals.core->setState(RunStateGameOverShown);
    delegate->stopTimer();
    delegate->pauseGame();
    EXPECT_EQ(GameGlobals.runState, RunStateGameOverShown);
    EXPECT_FALSE(GameGlobals.gameTimer);
}

// Focus lost during the last banner: the banner runs out behind the pause screen, where the
// decided match waits. Leaving the pause ends it (its board, timed event once; its result was
// kept when it was decided) and resumes nothing: no frame timer, no music, no playing state for a
// later focus loss to pause again.
TEST_F(DelegateTest, AMatchDecidedBehindThePauseScreenEndsOnLeavingItAndNeverPlaysOn) {
    begin();
    GameGlobals.core->setPlayerScore(1, 11);
    EXPECT_EQ(std::count(recorder->calls.begin(), recorder->calls.end(), "bookCareer:1:lost:0-11"), 1);
    time.runFor(0.1); // the lost match's banner starts
    application.resignActive();
    ASSERT_EQ(GameGlobals.runState, RunStatePaused);
    time.runFor(4);
    ASSERT_EQ(GameGlobals.runState, RunStatePaused);
    application.becomeActive();
    recorder->calls.clear();

    delegate->pauseGame(); // the pause screen's Continue
    EXPECT_EQ(GameGlobals.runState, RunStateGameOverShown);
    EXPECT_FALSE(GameGlobals.gameTimer);
    EXPECT_FALSE(recorder->called("playMusic:1"));
    EXPECT_EQ(GameGlobals.systemPauseMark, 0);
    delegate->pauseGame();
    application.resignActive();
    EXPECT_FALSE(recorder->called("bookCareer:1:lost:0-11"));
    EXPECT_EQ(std::count(recorder->calls.begin(), recorder->calls.end(), "showCareerStats"), 1);
    EXPECT_EQ(std::count(recorder->calls.begin(), recorder->calls.end(), "timedEnd:PLAY_CAREER"), 1);
    EXPECT_FALSE(recorder->called("showPause"));
}

TEST_F(DelegateTest, WithoutAPauseScreenBecomingActiveResumesWhatTheSystemPaused) {
    recorder->pauseScreen = false;
    begin();
    delegate->doInfo(); // the player's own pause stays until the button is pressed again
    EXPECT_EQ(GameGlobals.runState, RunStatePaused);
    application.resignActive();
    application.becomeActive();
    EXPECT_EQ(GameGlobals.runState, RunStatePaused);
    delegate->doInfo();
    EXPECT_EQ(GameGlobals.runState, RunStatePlaying);

    application.resignActive();
    EXPECT_EQ(GameGlobals.runState, RunStatePaused);
    application.becomeActive();
    EXPECT_EQ(GameGlobals.runState, RunStatePlaying);
    EXPECT_EQ(GameGlobals.systemPauseMark, 0);
    EXPECT_TRUE(GameGlobals.gameTimer);
}

// The net shake and the paddle's hit frames stop with the frame timer and go on after it.
TEST_F(DelegateTest, SpriteAnimationsStopWhilePausedAndGoOnAfter) {
    begin();
    delegate->animateNetOn();
    time.runFor(1.0 / 60 + 1e-4); // the next frame starts the shake
    ASSERT_TRUE(GameGlobals.netFrameTimer);
    GameGlobals.paddleAnimating = 1;
    GameGlobals.paddleFrame = 1;
    delegate->setupPaddleTimer();
    const int net = GameGlobals.netFrame;
    const int paddle = GameGlobals.paddleFrame;

    delegate->doInfo();
    EXPECT_FALSE(GameGlobals.netFrameTimer);
    EXPECT_FALSE(GameGlobals.paddleFrameTimer);
    time.runFor(1);
    EXPECT_EQ(GameGlobals.netFrame, net);
    EXPECT_EQ(GameGlobals.paddleFrame, paddle);

    delegate->doInfo();
    EXPECT_TRUE(GameGlobals.netFrameTimer);
    EXPECT_TRUE(GameGlobals.paddleFrameTimer);
    time.runFor(0.5);
    EXPECT_EQ(GameGlobals.netAnimating, 0); // the shake ran to its end
    EXPECT_EQ(GameGlobals.netFrame, -1);
    EXPECT_GT(GameGlobals.paddleFrame, paddle);
}

TEST_F(DelegateTest, BallSpinFramesWrapByTheirDirection) {
    struct Case {
        int frame, step, want;
    };
    for (const Case& c :
         {Case{-1, 1, 0}, Case{4, 1, 5}, Case{5, 1, 1}, Case{1, -1, 0}, Case{0, -1, 5}, Case{3, 0, 3}}) {
        GameGlobals.ballFrame = c.frame;
        GameGlobals.ballFrameStep = c.step;
        delegate->incBallFrame();
        EXPECT_EQ(GameGlobals.ballFrame, c.want) << c.frame << " step " << c.step;
    }
}

// The info button sits on the turned GL view, upright at the screen's top right.
TEST_F(DelegateTest, InfoButtonPausesUnlessABannerRuns) {
    begin();
    GameGlobals.core->setPlayerScore(1, 4);
    GameGlobals.messageBannerState = -1;
    tap({935, 193});
    EXPECT_EQ(GameGlobals.runState, RunStatePlaying);
    GameGlobals.messageBannerState = 1;
    tap({935, 193});
    EXPECT_EQ(GameGlobals.runState, RunStatePaused);
    EXPECT_EQ(GameGlobals.pausedMatchScore, 4);
}

TEST_F(DelegateTest, BannersRunAsViewAnimationsAndHandTheMatchOn) {
    begin();
    ASSERT_TRUE(match::gui());
    match::gui()->initServiceBreak();
    time.runFor(1.0 / 60 + 1e-4); // the frame starts the banner
    ASSERT_EQ(GameGlobals.messageBannerState, -1);
    plat::ui::View* banner = tagged(BannerPresenter::GameBanner);
    auto* label = dynamic_cast<plat::ui::Label*>(tagged(BannerPresenter::GameBannerLabel));
    ASSERT_TRUE(banner && label);
    EXPECT_FALSE(banner->isHidden());
    EXPECT_EQ(label->text(), plat::Bundle::mainBundle().localizedString("AnimServiceBreakKey"));
    time.runFor(0.25);
    const double alpha = banner->presentation().alpha;
    EXPECT_GT(alpha, 0.0);
    EXPECT_LT(alpha, 1.0);
    time.runFor(1.0);
    EXPECT_DOUBLE_EQ(banner->presentation().alpha, 1.0);
    EXPECT_DOUBLE_EQ(banner->presentation().center.y, 307);
    time.runFor(1.0);
    EXPECT_EQ(GameGlobals.messageBannerState, -1);
    time.runFor(0.05); // 0.5 in, 1.5 held, 0.3 out
    EXPECT_EQ(GameGlobals.messageBannerState, 1);
    EXPECT_TRUE(banner->isHidden());
    EXPECT_EQ(match::gui()->getServicesFrame(), -1);
}

// A change of service asked for during the game-point banner waits for it to end; the next
// frame then starts its own banner in the same views.
TEST_F(DelegateTest, AServiceBreakBannerFollowsTheGamePointBannerItWaitedFor) {
    begin();
    ASSERT_TRUE(match::gui());
    match::gui()->setGamePointOn(true);
    match::gui()->initServiceBreak();
    EXPECT_EQ(match::gui()->getServicesFrame(), -1);
    time.runFor(1.0 / 60 + 1e-4);
    ASSERT_EQ(GameGlobals.messageBannerState, -1);
    plat::ui::View* banner = tagged(BannerPresenter::GameBanner);
    auto* label = dynamic_cast<plat::ui::Label*>(tagged(BannerPresenter::GameBannerLabel));
    ASSERT_TRUE(banner && label);
    const plat::Bundle& bundle = plat::Bundle::mainBundle();
    EXPECT_EQ(label->text(), bundle.localizedString("AnimGamePointKey"));
    time.runFor(2.28);
    EXPECT_EQ(label->text(), bundle.localizedString("AnimGamePointKey"));
    EXPECT_EQ(match::gui()->getServicesFrame(), -1);
    time.runFor(0.06); // the game point is out; the next frame starts the waiting banner
    EXPECT_EQ(match::gui()->getGamePointFrame(), -1);
    EXPECT_EQ(GameGlobals.messageBannerState, -1);
    EXPECT_FALSE(banner->isHidden());
    EXPECT_EQ(label->text(), bundle.localizedString("AnimServiceBreakKey"));
    time.runFor(2.4);
    EXPECT_EQ(GameGlobals.messageBannerState, 1);
    EXPECT_TRUE(banner->isHidden());
    EXPECT_EQ(match::gui()->getServicesFrame(), -1);
}

// The far player's win is shown on their banner only, turned towards them; the match then ends.
TEST_F(DelegateTest, AHeadToHeadWinByTheFarPlayerShowsOnlyTheirBanner) {
    begin(GameModeHeadToHead);
    GameGlobals.core->setPlayerScore(0, 7);
    GameGlobals.core->setPlayerScore(1, 11);
    plat::ui::View* near = tagged(BannerPresenter::H2HBanner1);
    plat::ui::View* far = tagged(BannerPresenter::H2HBanner2);
    auto* farLabel = dynamic_cast<plat::ui::Label*>(tagged(BannerPresenter::H2HLabel2));
    ASSERT_TRUE(near && far && farLabel);
    for (int frame = 0; frame < 20 * 60 && GameGlobals.messageBannerState != -1; ++frame)
        time.runFor(1.0 / 60);
    ASSERT_EQ(GameGlobals.messageBannerState, -1) << "no banner within 20 s";
    EXPECT_TRUE(near->isHidden());
    EXPECT_FALSE(far->isHidden());
    EXPECT_EQ(far->transform(), MainAppDelegate::quarterTurn(1));
    EXPECT_EQ(farLabel->text(), plat::Bundle::mainBundle().localizedString("AnimCongratulationsH2HKey"));
    EXPECT_FALSE(recorder->called("showMainMenu"));
    time.runFor(2.35);
    EXPECT_TRUE(recorder->called("showMainMenu"));
    EXPECT_EQ(GameGlobals.runState, RunStateMatchOver);
    EXPECT_TRUE(far->isHidden());
    EXPECT_EQ(GameGlobals.messageBannerState, 1);
}

// A finished head-to-head match is stored as over, so pausing later finds nothing to pause.
TEST_F(DelegateTest, FinishedHeadToHeadMatchIsOverAndNotPausedLater) {
    begin(GameModeHeadToHead);
    EXPECT_FALSE(tagged(9502)->isHidden());
    EXPECT_TRUE(tagged(9500)->isHidden());
    GameGlobals.core->setPlayerScore(1, 4);
    GameGlobals.core->setPlayerScore(0, 11);
    EXPECT_TRUE(recorder->called("unlockPaddle:2:NO")); // kept as the match is decided
    time.runFor(3);                                     // its banner, then the main menu
    EXPECT_EQ(GameGlobals.runState, RunStateMatchOver);
    EXPECT_FALSE(GameGlobals.gameTimer);
    EXPECT_TRUE(recorder->called("showMainMenu"));
    // Its timed event ends with it, once, though no frame comes to end it.
    EXPECT_EQ(std::count(recorder->calls.begin(), recorder->calls.end(), "timedEnd:PLAY_H2H"), 1);
    delegate->matchEnd()->programEnds();
    EXPECT_EQ(std::count(recorder->calls.begin(), recorder->calls.end(), "timedEnd:PLAY_H2H"), 1);
    application.resignActive();
    application.becomeActive();
    EXPECT_EQ(GameGlobals.runState, RunStateMatchOver);
    EXPECT_FALSE(recorder->called("showPause"));
    EXPECT_EQ(GameGlobals.systemPauseMark, 0);
}

TEST_F(DelegateTest, CogsAwardsCreditTheBalanceAndUnlockPaddle19From200Lifetime) {
    launch();
    recorder->upgrade = 30;
    recorder->lifetime = 195;
    delegate->awardCogs(4);
    EXPECT_FALSE(recorder->called("unlockPaddle:19:NO"));
    EXPECT_EQ(recorder->upgrade, 34);
    delegate->awardCogs(10);
    EXPECT_TRUE(recorder->called("unlockPaddle:19:NO"));
    EXPECT_EQ(recorder->lifetime, 209);
    EXPECT_TRUE(recorder->called("updatePointsLabel:44"));
    auto* badge = dynamic_cast<plat::ui::Label*>(tagged(BannerPresenter::CogsLabel));
    ASSERT_TRUE(badge);
    EXPECT_EQ(badge->text(), "+10");
    delegate->awardCogs(3); // asked again on every award; the menus ignore an unlocked paddle
    EXPECT_EQ(std::count(recorder->calls.begin(), recorder->calls.end(), "unlockPaddle:19:NO"), 2);
    EXPECT_EQ(recorder->lifetime, 212);
}

TEST_F(DelegateTest, PurchasesCreditCogsAndReportOnlyTheKnownAmounts) {
    launch();
    struct Case {
        int cogs;
        const char* event;
    };
    for (const Case& c :
         {Case{100, "event:SMU_100"}, Case{500, "event:SMU_500"}, Case{1000, "event:SMU_1000"},
          Case{2000, "event:SMU_2000"}, Case{5, "event:WATCHED_VIDEO"}, Case{250, nullptr}}) {
        SCOPED_TRACE(c.cogs);
        recorder->calls.clear();
        recorder->upgrade = 10;
        GameGlobals.busyFlags[1] = 1;
        delegate->updatePointsFromPurchase(c.cogs);
        EXPECT_EQ(GameGlobals.busyFlags[1], 0);
        EXPECT_EQ(recorder->upgrade, 10 + c.cogs);
        EXPECT_TRUE(recorder->called("closeStore"));
        EXPECT_TRUE(recorder->called("playSound")); // the Cogs sound
        const long events = std::count_if(recorder->calls.begin(), recorder->calls.end(),
                                          [](const std::string& s) { return s.rfind("event:", 0) == 0; });
        EXPECT_EQ(events, c.event ? 1 : 0);
        if (c.event) {
            EXPECT_TRUE(recorder->called(c.event));
        }
    }
}

TEST_F(DelegateTest, AnthemEndsAfterItsTimeAndSkippingWorksWithoutIt) {
    launch();
    delegate->stopAnthem();
    EXPECT_TRUE(recorder->called("handleSkipButton"));
    EXPECT_FALSE(recorder->called("clearMusicTrack"));
    recorder->calls.clear();
    delegate->playAnthem();
    delegate->setupAnthemTimer(); // one timer only
    EXPECT_TRUE(recorder->called("playMusic:2"));
    time.runFor(20.79);
    EXPECT_FALSE(recorder->called("handleSkipButton"));
    time.runFor(0.02);
    EXPECT_TRUE(recorder->called("clearMusicTrack"));
    EXPECT_EQ(std::count(recorder->calls.begin(), recorder->calls.end(), "handleSkipButton"), 1);
    EXPECT_FALSE(GameGlobals.anthemTimer);
}

TEST_F(DelegateTest, AnalyticsNamesTheModeAndForwardsStorePurchases) {
    launch();
    EXPECT_EQ(MainAppDelegate::modeEventName(0), "PLAY_ARCADE");
    EXPECT_EQ(MainAppDelegate::modeEventName(1), "PLAY_TOURNAMENT");
    EXPECT_EQ(MainAppDelegate::modeEventName(2), "PLAY_H2H");
    EXPECT_EQ(MainAppDelegate::modeEventName(3), "PLAY_CAREER");
    EXPECT_EQ(MainAppDelegate::modeEventName(7), "");
    GameGlobals.gameMode = GameModeArcade;
    delegate->matchEnd()->programEnds(); // no match started: no event to end
    EXPECT_FALSE(recorder->called("timedEnd:PLAY_ARCADE"));
    delegate->trackGameStart();
    EXPECT_TRUE(recorder->called("timedStart:PLAY_ARCADE"));
    delegate->trackGameEnd();
    EXPECT_TRUE(recorder->called("timedEnd:PLAY_ARCADE"));
    delegate->trackBuyFull(plat::Value{{"product", "cogs"}});
    EXPECT_TRUE(recorder->called("event:SMP_BUY:{\"product\":\"cogs\"}"));
    delegate->initGameCenter();
    EXPECT_TRUE(recorder->called("gc:register"));
    EXPECT_TRUE(recorder->called("gc:authenticate:YES"));
    plat::NotificationCenter::defaultCenter().post(MainAppDelegate::kProductsFetchedNotification);
    EXPECT_TRUE(recorder->called("setupInApp"));
}

} // namespace
