// Start-up in two stages, the cold-start values and the life-cycle handlers.
#include "game/MainAppDelegate.h"

#include <cmath>

#include "game/Game.h"
#include "game/GameGlobals.h"
#include "game/Main.h"
#include "game/MatchEnd.h"
#include "game/PingPongCore.h"
#include "game/SpriteRenderer.h"
#include "game/ViewBannerPresenter.h"
#include "game/WindowViewController.h"
#include "platform/Bundle.h"
#include "platform/Log.h"
#include "platform/Timer.h"
#include "platform/UserDefaults.h"
#include "platform/Value.h"
#include "platform/audio/AudioSession.h"
#include "platform/gfx/GLSurface.h"
#include "platform/gfx/Image.h"
#include "platform/ui/ActivityIndicator.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Motion.h"
#include "platform/ui/Window.h"

namespace game {

namespace {

// LastSoundOff holds the lasting choice; SoundOff is the value in force, which soundStartup
// derives from it.
constexpr const char* kSoundOff = "SoundOff";
constexpr const char* kLastSoundOff = "LastSoundOff";
constexpr const char* kSFXOff = "SFXOff";
constexpr const char* kLastSFXOff = "LastSFXOff";
constexpr const char* kDifficulty = "difficulty";
constexpr const char* kBadDifficulty =
    "MainAppDelegate: stored difficulty %s is no number in 0..0.5, using 0.25";
constexpr const char* kBadSwitch = "MainAppDelegate: stored %s %s is no number, using 0";
constexpr const char* kMissingImage = "MainAppDelegate: image '%s' not shown: %s";
constexpr const char* kLogoImage = "maker-logo";

// Loads an image from the bundle. A missing resource or a failed load is logged with its reason
// and gives nullopt, so callers simply go on without the picture.
std::optional<plat::Image> bundleImage(const std::string& name, const std::string& type) {
    const std::string path = plat::Bundle::mainBundle().pathForResource(name, type);
    plat::Error error;
    std::optional<plat::Image> image = path.empty() ? std::nullopt : plat::Image::load(path, &error);
    if (!image)
        plat::logf(kMissingImage, (name + "." + type).c_str(),
                   path.empty() ? "not in the bundle" : error.localizedDescription().c_str());
    return image;
}

} // namespace

MainAppDelegate::MainAppDelegate(plat::GLSurface& surface, AppServices services)
    : surface_(surface), services_(std::move(services)), matchEnd_(std::make_unique<MatchEnd>(*this)) {}

MainAppDelegate::~MainAppDelegate() {
    // The delayed call holds a raw this. An id of 0 means that no call is waiting.
    if (initializeCall_)
        plat::RunLoop::main().cancel(initializeCall_);
    stopTimer();
    // These timers are held by globals and would go on living after the delegate, so they are
    // stopped and dropped here, before the renderer and the game go.
    for (std::shared_ptr<plat::Timer>* timer : {&GameGlobals.ballFrameTimer, &GameGlobals.netFrameTimer,
                                                &GameGlobals.paddleFrameTimer, &GameGlobals.anthemTimer}) {
        if (*timer)
            (*timer)->invalidate();
        timer->reset();
    }
    // Its callback also holds this, so it goes before the objects that loadInApp could reach.
    productsObserver_.reset();
    // Another object may have taken over the touches since; only our own registration is undone.
    if (glView_ && glView_->touchTarget() == this)
        glView_->setTouchTarget(nullptr);
    menuController_.reset();
    renderer_.reset();
    // The global pointer is cleared before the object it points to is destroyed, and only if it is
    // still ours.
    if (GameGlobals.mainObject == main_.get())
        GameGlobals.mainObject = nullptr;
    main_.reset();
    if (GameGlobals.rootViewController == windowController_.get())
        GameGlobals.rootViewController = nullptr;
    // The images are held by globals too, so they are released by hand instead of with the
    // members.
    for (auto& flag : GameGlobals.flagImages)
        flag.reset();
    for (auto& star : GameGlobals.starImages)
        star.reset();
    GameGlobals.optionsButtonImage.reset();
}

void MainAppDelegate::setWindow(std::shared_ptr<plat::ui::Window> window) {
    window_ = std::move(window);
}

void MainAppDelegate::setGlView(std::shared_ptr<EAGLView> view) {
    // The old view must not keep a pointer to this delegate once it is replaced. Passing null just
    // detaches; passing the same view again registers it anew.
    if (glView_ && glView_->touchTarget() == this)
        glView_->setTouchTarget(nullptr);
    glView_ = std::move(view);
    if (glView_)
        glView_->setTouchTarget(this);
}

// Null until launch has made the window controller, so viewWithTag also gives null before then.
plat::ui::View* MainAppDelegate::rootView() const {
    return windowController_ ? windowController_->view().get() : nullptr;
}

plat::ui::View* MainAppDelegate::viewWithTag(int tag) const {
    plat::ui::View* root = rootView();
    return root ? root->viewWithTag(tag) : nullptr;
}

// ---- launch ------------------------------------------------------------------------------

void MainAppDelegate::applicationDidFinishLaunching(plat::Application&) {
    // Another application's audio keeps playing under ours, with the music switched off.
    plat::AudioSession& session = plat::AudioSession::sharedInstance();
    if (session.isOtherAudioPlaying()) {
        session.setCategory(plat::AudioSession::kCategoryAmbient, nullptr);
        // Only SoundOff is written, so the choice in LastSoundOff survives. initColdStartVariables
        // fills in missing keys only and leaves this 1 in place.
        plat::UserDefaults::standardUserDefaults().setUnsigned(kSoundOff, 1);
    } else {
        session.setCategory(plat::AudioSession::kCategorySoloAmbient, nullptr);
    }

    // Must come before the sizes are read below: it sets the screen width, height and centre.
    initColdStartVariables();

    const float width = GameGlobals.screenWidth;
    const float height = GameGlobals.screenHeight;
    windowController_ =
        std::make_unique<WindowViewController>(static_cast<int>(width), static_cast<int>(height));
    GameGlobals.rootViewController = windowController_.get();
    plat::ui::View& root = *windowController_->view();
    if (window_)
        window_->addSubview(windowController_->view());

    // The GL view is portrait; turned a quarter to the left it fills the landscape screen.
    if (glView_) {
        // Moved from any earlier parent and added before the title, so the title covers it while
        // the game loads.
        glView_->removeFromSuperview();
        root.addSubview(glView_);
        glView_->setCenter({width * 0.5, height * 0.5});
        glView_->setTransform(quarterTurn(-1));
        glView_->setFrame(plat::Rect(0, 0, width, height));
    }

    // The title, with the maker's logo and the activity indicator, until the menus are up.
    auto title = std::make_shared<plat::ui::ImageView>(plat::Rect(0, 0, width, height));
    if (auto image = bundleImage(getImagePath("title-background"), "jpg")) {
        title->setImage(*image);
        // The title takes the size of its picture, and the indicator below is placed by that size.
        // Without a picture it keeps the full screen, 1024 by 768, and the indicator sits at (512,
        // 576).
        title->setFrame(plat::Rect(0, 0, image->size().width, image->size().height));
    }
    title->setTag(TitleViewTag);
    root.addSubview(title);
    if (auto logo = bundleImage(kLogoImage, "png")) {
        auto logoView = std::make_shared<plat::ui::ImageView>(*logo);
        logoView->setCenter({GameGlobals.screenCentreX, GameGlobals.screenCentreY});
        title->addSubview(std::move(logoView));
    }
    auto indicator =
        std::make_shared<plat::ui::ActivityIndicator>(plat::ui::ActivityIndicatorStyle::WhiteLarge);
    const plat::Rect titleBounds = title->bounds();
    indicator->setCenter({titleBounds.width() * 0.5, titleBounds.height() * 0.75});
    indicator->setTag(LoadIndicatorTag);
    title->addSubview(indicator);
    indicator->startAnimating();

    initRoriziviva();
    // The second stage waits so that the title can be shown before the game is built. The id is
    // zeroed first thing, so neither the destructor nor applicationWillTerminate cancels a call
    // that has already run.
    initializeCall_ = plat::RunLoop::main().performAfter(kInitializeDelay, [this] {
        initializeCall_ = 0;
        initializeGame();
    });
    // The window shows at once: the title is the first frame.
    surface_.present();
}

void MainAppDelegate::initColdStartVariables() {
    plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults();
    // An absent switch is written as 0, that is, not off. Numbers and booleans are kept as they
    // are; a stored string such as "yes" is logged and replaced by 0.
    for (const char* key : {kSoundOff, kLastSoundOff, kSFXOff, kLastSFXOff}) {
        if (!defaults.hasKey(key)) {
            defaults.setUnsigned(key, 0);
            continue;
        }
        // A switch of another type (a hand-edited file) would read as something else in every
        // reader: replace it by the default once, and say so.
        const plat::Value stored = defaults.objectForKey(key);
        if (!stored.is_number() && !stored.is_boolean()) {
            plat::logf(kBadSwitch, key, stored.dump().c_str());
            defaults.setUnsigned(key, 0);
        }
    }
    // Runs before initIpadVars, so nothing it resets can undo the screen values set there.
    GameGlobals.setColdStartValues();
    // On a first launch the core does not exist yet, since initializeGame makes it later.
    if (GameGlobals.core)
        GameGlobals.core->setState(RunStateIdle);
    initIpadVars();
    // Derived from the size that initIpadVars has just set: 1024 by 768 gives (512, 384).
    GameGlobals.screenCentreX = GameGlobals.screenWidth * 0.5f;
    GameGlobals.screenCentreY = GameGlobals.screenHeight * 0.5f;
}

void MainAppDelegate::initIpadVars() {
    GameGlobals.wideOffsetX = 0;
    GameGlobals.screenWidth = 1024;
    GameGlobals.screenHeight = 768;
    GameGlobals.menuCentreX = 714;
    GameGlobals.scrollPageWidth = 786;
}

// A stored difficulty counts when the key is there, 0 included; a value that is no number in
// the sliders' range 0..0.5 is replaced by the default, as an absent one is.
void MainAppDelegate::initDifficulty() {
    plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults();
    if (defaults.hasKey(kDifficulty)) {
        const plat::Value stored = defaults.objectForKey(kDifficulty);
        if (stored.is_number()) {
            const double value = stored.get<double>();
            // A stored 0.3 is taken as it is. A 0.7, or the text "0.3", falls through to the log
            // line and the default.
            if (std::isfinite(value) && value >= 0 && value <= kDifficultyMax) {
                GameGlobals.difficulty = static_cast<float>(value);
                return;
            }
        }
        plat::logf(kBadDifficulty, stored.dump().c_str());
    }
    GameGlobals.difficulty = DefaultDifficulty;
    // The default is written back, so a bad value is reported once and not at each start.
    defaults.setFloat(kDifficulty, DefaultDifficulty);
}

// Second stage of the start-up, run once the title is up. An existing main_ makes a further call
// do nothing. The difficulty and the game variables are set first because the Main constructor
// already builds the match object.
void MainAppDelegate::initializeGame() {
    if (main_)
        return;
    initDifficulty();
    initGameVariables();

    motionManager_ = std::make_unique<plat::Motion>();
    motionManager_->setAccelerometerUpdateInterval(kAccelerometerInterval);

    // Handed over as a weak pointer, so passing it adds no owner to the view; without a window
    // controller it is empty.
    std::weak_ptr<plat::ui::View> root = windowController_ ? windowController_->view() : nullptr;
    presenter_ = std::make_shared<ViewBannerPresenter>(root);
    std::shared_ptr<BannerPresenter> presenter = presenter_;
    // The factory runs inside the Main constructor, so the Game is built before mainObject and the
    // base are set below and cannot count on either. The lambda holds its own share of the
    // presenter.
    main_ = std::make_unique<Main>([presenter] { return std::make_shared<Game>(presenter); });
    GameGlobals.mainObject = main_.get();
    main_->setBase(this);

    initOpenGl();
    loadAssets();
    initInfoButton();
    initGameGuiItems();
    loadMenu();
    initGameAnimation();
    // Registered last, so a products notification reaches loadInApp through here only after the
    // menus have been loaded.
    productsObserver_ = plat::NotificationCenter::defaultCenter().addObserver(
        kProductsFetchedNotification, nullptr, [this](const plat::Notification&) { loadInApp(); });
}

// ---- life cycle --------------------------------------------------------------------------

void MainAppDelegate::applicationWillResignActive(plat::Application&) {
    // The check matters because pauseGame also resumes: called for a match already paused, it
    // would set it going again. The mark of 2 tells applicationDidBecomeActive that the system
    // paused the match and not the player.
    if (GameGlobals.runState == RunStatePlaying) {
        GameGlobals.systemPauseMark = 2;
        pauseGame();
    }
}

void MainAppDelegate::applicationDidBecomeActive(plat::Application&) {
    // Other audio may have started or stopped while the application was away, so the sound switch
    // is worked out again before the menus read their switches.
    soundStartup();
    GameGlobals.busyFlags.fill(0);
    // The application can become active while the title is still up, before any menus exist.
    if (menuController_) {
        menuController_->setSwitches();
        menuController_->unlockZub();
        // Menus without a pause screen of their own cannot resume the match the system
        // paused, so coming back does.
        if (!menuController_->hasPauseScreen() && GameGlobals.systemPauseMark == 2 &&
            GameGlobals.runState == RunStatePaused)
            pauseGame();
    }
}

void MainAppDelegate::applicationWillEnterForeground(plat::Application&) {
    soundStartup();
}

void MainAppDelegate::applicationDidEnterBackground(plat::Application&) {}

void MainAppDelegate::applicationWindowDidLoseFocus(plat::Application& application) {
    // Losing the window's focus counts as resigning active, so a running match pauses when the
    // player turns to another window.
    applicationWillResignActive(application);
}

void MainAppDelegate::applicationWindowDidGainFocus(plat::Application& application) {
    applicationDidBecomeActive(application);
}

void MainAppDelegate::applicationWillTerminate(plat::Application&) {
    // A quit during the title builds nothing more: a game built on the way out would open the
    // sound device after the exit's teardown began.
    if (initializeCall_) {
        plat::RunLoop::main().cancel(initializeCall_);
        // Zeroed so that the destructor does not cancel the same call again.
        initializeCall_ = 0;
    }
}

// Works out SoundOff from the player's choice and the audio around us. With LastSoundOff 0,
// another application playing and no track of ours, SoundOff becomes 1; once that audio has ended,
// the next call gives 0 again, because LastSoundOff is only read here.
void MainAppDelegate::soundStartup() {
    plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults();
    // A switch: any non-zero choice is "off", never a negative number stored as unsigned.
    long long value = defaults.integerForKey(kLastSoundOff) != 0 ? 1 : 0;
    // The music service may be absent. While our own track plays, other audio does not override
    // the player's choice.
    const bool trackPlaying = services_.music && services_.music->playing();
    if (plat::AudioSession::sharedInstance().isOtherAudioPlaying() && !trackPlaying)
        value = 1;
    defaults.setUnsigned(kSoundOff, static_cast<uint32_t>(value));
}

bool MainAppDelegate::isWideScreen() const {
    return false; // a tablet
}

std::string MainAppDelegate::getImagePath(const std::string& name) const {
    // With isWideScreen false the name comes back unchanged, so "title-background" stays as it is;
    // a wide screen would ask for "title-background-568h".
    return isWideScreen() ? name + "-568h" : name;
}

} // namespace game
