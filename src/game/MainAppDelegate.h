#pragma once
// The application delegate, the hub of the game. It starts in two stages: at launch the
// audio category, the cold-start values, the root view with the GL view turned into the
// landscape screen and the title with its activity indicator; half a second later the game
// itself (difficulty, accelerometer, the dispatcher with the rules singleton and the match,
// GL state and textures, the in-match labels and info button, the menus and the banner views).
// It drives matches with the 1/60 s frame timer, pauses and resumes them, turns touches on
// the GL view and the device's tilt into the rules singleton's input, steps the sprite
// animations, and forwards the game core's hooks to the menus, the music, the ad client, the
// analytics client and the game service (AppServices.h).
//
// The window and the GL view come from outside, as a main interface file would connect them
// (setWindow, setGlView) before launch. Main thread only; every timer runs on the main run loop.
// The files MainAppDelegate*.cpp hold its areas: start-up and life cycle, the frame driver and
// input, the in-match views, and the hooks.
#include <array>
#include <memory>
#include <string>

#include "game/AppServices.h"
#include "game/EAGLView.h"
#include "game/GameBase.h"
#include "platform/Application.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/gfx/Geometry.h"

namespace plat {
class GLSurface;
class Motion;
namespace ui {
class Label;
class View;
class Window;
} // namespace ui
} // namespace plat

namespace game {

class Main;
class MatchEnd;
class SpriteRenderer;
class ViewBannerPresenter;
class WindowViewController;

class MainAppDelegate : public plat::ApplicationDelegate,
                        public GameBase,
                        public EAGLView::TouchTarget,
                        public AdClientDelegate {
public:
    // View tags.
    enum Tag : int {
        InfoButtonTag = 1,
        LoadIndicatorTag = 100000,
        TitleViewTag = 100001,
        Player1NameTag = 9500, // landscape name labels 9500 and 9501,
        Player2NameTag = 9501,
        H2HNameTag = 9502, // head-to-head labels 9502 to 9505
    };

    static constexpr double kInitializeDelay = 0.5;
    static constexpr double kFramePeriod = 1.0 / 60;
    static constexpr double kAccelerometerInterval = 0.025;
    static constexpr double kBallFrameInterval = 1.0 / 30;
    static constexpr double kSpriteFrameInterval = 1.0 / 15; // paddle hit and net shake
    static constexpr double kAnthemSeconds = 20.8;
    static constexpr float kDifficultyMax = 0.5f;
    static constexpr const char* kAppId = "6a1c93e0d45b7f28e9c0b113";
    static constexpr const char* kAppSignature = "3b9e0c7d21a84f56e0d9c3b2a17f48e6d5c0b9a1";
    static constexpr const char* kInterstitialLocation = "Game Over";
    static constexpr const char* kProductsFetchedNotification =
        "kInAppPurchaseManagerProductsFetchedNotification";

    MainAppDelegate(plat::GLSurface& surface, AppServices services);
    ~MainAppDelegate() override;
    MainAppDelegate(const MainAppDelegate&) = delete;
    MainAppDelegate& operator=(const MainAppDelegate&) = delete;

    // What the main interface file connects.
    void setWindow(std::shared_ptr<plat::ui::Window> window);
    const std::shared_ptr<plat::ui::Window>& window() const { return window_; }
    void setGlView(std::shared_ptr<EAGLView> view);
    const std::shared_ptr<EAGLView>& glView() const { return glView_; }

    // Life cycle.
    void applicationDidFinishLaunching(plat::Application& application) override;
    void applicationWillResignActive(plat::Application& application) override;
    void applicationDidBecomeActive(plat::Application& application) override;
    void applicationWillEnterForeground(plat::Application& application) override;
    void applicationDidEnterBackground(plat::Application& application) override;
    // The window losing the focus pauses a match as resigning active does; its return is the
    // player's coming back.
    void applicationWindowDidLoseFocus(plat::Application& application) override;
    void applicationWindowDidGainFocus(plat::Application& application) override;
    void applicationWillTerminate(plat::Application& application) override;

    // Start-up.
    void initializeGame();
    void initColdStartVariables();
    void initIpadVars();
    void initDifficulty();
    void soundStartup();
    bool isWideScreen() const;
    std::string getImagePath(const std::string& name) const;

    // The frame driver, pause and input.
    void beginGame();
    void resetGame();
    void initGameVariables();
    void startTimer();
    void stopTimer() override;
    void gameLogic();
    // Pauses a match being played; on the pause screen, resumes it, or ends it when it is
    // decided (MatchEnd says which).
    void pauseGame();
    void doInfo();
    void startAccelerometerData();
    void stopAccelerometerData();
    // The GL view's touches, in its own portrait coordinates.
    void handleTap(plat::Point location) override;
    void handleGrab(plat::Point location) override;
    void handleThrow(plat::Point location) override;
    void handleMPBegin(int player, plat::Point location) override;
    void handleMPMoved(int player, plat::Point location) override;
    void setupBallTimer() override;
    void incBallFrame();
    void animatePaddleOn() override;
    void animatePaddleOff();
    void setupPaddleTimer() override;
    void incPaddleFrame();
    void animateNetOn() override;
    void animateNetOff();
    void setupNetTimer() override;
    void incNetFrame();
    void printState();

    // The renderer's side of the frame (SpriteRenderer).
    void initOpenGl();
    void loadAssets();
    void loadGameItems();
    void loadBackFlag();
    void renderScene();

    // In-match views.
    void initGameAnimation();
    std::shared_ptr<plat::ui::Label> initLabel(plat::ui::View& parent, int tag, const std::string& text,
                                               const plat::Color& colour, int x, int y, int width, int height,
                                               float fontSize, int alignment, const std::string& fontName,
                                               bool hidden, int rotation, bool shadow, bool severalLines);
    void initGameGuiItems();
    void setupPlayerNames();
    void adjustGameGui();
    void initInfoButton();
    void positionInfoButton();

    // Menus and the end of a match. How a match ends is MatchEnd's, which the delegate holds.
    MatchEnd* matchEnd() override { return matchEnd_.get(); }
    void loadMenu();
    void stopLoadIndicator();
    void gameOverHead2Head() override;
    void setScore(int score) override;
    void addMenuView() override;
    void unlockPaddle(int paddle, bool bought) override;
    void showGameOver() override;
    void bookCareer(int opponentCountry, bool won, int pointsFor, int pointsAgainst) override;
    void bookTourn(int playerCountry, bool won, int pointsFor, int pointsAgainst, int round) override;
    void showCareerStats() override;
    void showTournStats(bool stillIn) override;
    void showTournament() override;

    // Sound.
    void playSound(const std::shared_ptr<audio::ALBuffer>& buffer) override;
    void playButton();
    void playPaddle();
    void playBounce();
    void playUnlock();
    void playAddCogs();
    void playWoosh();
    void stopMusic() override;
    void playAnthem();
    void setupAnthemTimer();
    void stopAnthem();
    void onBackgroundFadeOutComplete();

    // Analytics. MatchEnd opens each match's timed event and ends it once.
    void trackGameStart() override;
    void trackGameEnd() override;
    void trackMoreGames(const plat::Value& game);
    void trackBuyFull(const plat::Value& purchase);
    static std::string modeEventName(unsigned mode);

    // Cogs and store.
    void updatePointsFromPurchase(int cogs);
    void updateCogsLabel(int cogs);
    void awardCogs(int cogs) override;
    void completeTransaction(const std::string& productId);
    void loadInApp();

    // Game service and ad client.
    void initGameCenter();
    void userGameCenterAuthenticated() {}
    void reportEarnedAchievements();
    void initRoriziviva();
    void didCacheInterstitial(const std::string&) override {} // the game keeps nothing of it
    void didFailToLoadInterstitial(const std::string&) {}

    // What the delegate holds.
    WindowViewController* rootViewController() const { return windowController_.get(); }
    MenuLink* menuController() const { return menuController_.get(); }
    plat::Motion* motionManager() const { return motionManager_.get(); }
    Main* mainObject() const { return main_.get(); }
    ViewBannerPresenter* bannerPresenter() const { return presenter_.get(); }
    bool isGameInitialized() const { return main_ != nullptr; }

    // A quarter turn, -1 to the left, +1 to the right, exact: a float angle would leave every
    // touch a hair short of its point and truncate it to the one before.
    static plat::AffineTransform quarterTurn(int sign);

private:
    plat::ui::View* rootView() const;
    plat::ui::View* viewWithTag(int tag) const;
    void setPlayerNameVisibility(int tag, bool visible);

    plat::GLSurface& surface_;
    AppServices services_;
    std::shared_ptr<plat::ui::Window> window_;
    std::shared_ptr<EAGLView> glView_;
    std::unique_ptr<WindowViewController> windowController_;
    std::shared_ptr<MenuLink> menuController_;
    std::unique_ptr<plat::Motion> motionManager_;
    std::shared_ptr<ViewBannerPresenter> presenter_;
    std::unique_ptr<Main> main_;
    std::unique_ptr<SpriteRenderer> renderer_;
    plat::RunLoop::Id initializeCall_ = 0;
    plat::NotificationCenter::Token productsObserver_;
    std::unique_ptr<MatchEnd> matchEnd_;
};

} // namespace game
