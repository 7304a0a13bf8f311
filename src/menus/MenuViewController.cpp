/*
 * Runs the menu controller's life cycle, sound and the small services that the game calls through
 * its link. initMenu() starts sound first, then builds the screens, starts analytics, sets up
 * purchases and ends with the title animation. The audio objects live in GameGlobals rather than
 * in the controller, so the play methods read them there on each call, and the destructor empties
 * those fields again. Two user switches gate playback, one for effects and one for music. A
 * missing device, image, analytics client or application delegate is tolerated: the calls that
 * need it do nothing or return an empty result.
 */
#include "menus/MenuViewController.h"

#include <cstdio>
#include <initializer_list>
#include <iterator>
#include <memory>

#include "audio/ALBuffer.h"
#include "audio/ALChannelSource.h"
#include "audio/ALContext.h"
#include "audio/ALDevice.h"
#include "audio/ALSource.h"
#include "audio/OpenALManager.h"
#include "audio/SNDAudioSession.h"
#include "audio/SNDAudioTrack.h"
#include "game/GameGlobals.h"
#include "game/MainAppDelegate.h"
#include "menus/InAppPurchaseManager.h"
#include "menus/QuoSubmitReview.h"
#include "menus/Reachability.h"
#include "menus/SaveFailureAlert.h"
#include "menus/moregamesTableViewController.h"
#include "platform/Bundle.h"
#include "platform/Format.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "platform/UserDefaults.h"
#include "platform/audio/MusicPlayer.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"

namespace menus {

namespace {

using game::GameGlobals;

constexpr const char* kMissingImage = "menus: image '%s' not shown: %s";
constexpr const char* kNoSoundDevice = "Sound: no audio device could be opened; the game runs without sound";
constexpr const char* kMatchMusicFile = "live_wire.caf";
constexpr const char* kThemedMusicFormat = "music_%d.caf";
// The number is the player's country index, so country 7 plays "anthem7.mp3".
constexpr const char* kAnthemFormat = "anthem%d.mp3";

// The effects in the order they are decoded, with the GameGlobals field each goes to.
struct EffectFile {
    // A pointer to member rather than an address, so that one table serves both the loop that
    // fills the fields and the loop in the destructor that empties them.
    std::shared_ptr<audio::ALBuffer> game::Globals::*field;
    const char* file;
};
constexpr EffectFile kEffects[] = {
    {&game::Globals::buttonSound, "menu_button.caf"},
    {&game::Globals::applauseHeavySound, "applause_heavy.caf"},
    {&game::Globals::applauseMedSound, "applause_med.caf"},
    {&game::Globals::applauseLightSound, "applause_light.caf"},
    {&game::Globals::ballBounceSound, "ball_bounce.caf"},
    {&game::Globals::netSound, "net.caf"},
    {&game::Globals::paddleSound, "paddle.caf"},
    {&game::Globals::paddleHardSound, "paddle_hard.caf"},
    {&game::Globals::pointPlayerSound, "point_player.caf"},
    {&game::Globals::pointOpponentSound, "point_opponent.caf"},
    {&game::Globals::redRingSound, "red_ring.caf"},
    {&game::Globals::greenRingSound, "green_ring.caf"},
    {&game::Globals::yellowRingSound, "yellow_ring.caf"},
    {&game::Globals::awwSound, "aww.caf"},
    {&game::Globals::unlockSound, "unlock.caf"},
    {&game::Globals::addCogsSound, "addcogs.caf"},
    {&game::Globals::wooshSound, "woosh.caf"},
};
// Stops the build when a row is added or dropped without this count being changed with it.
static_assert(std::size(kEffects) == 17);

} // namespace

MenuViewController::MenuViewController() = default;

// Only stores the two pointers. The real set-up waits for initMenu(), because weak_from_this()
// gives nothing until a shared_ptr owns the controller.
MenuViewController::MenuViewController(game::WindowViewController* root, game::MainAppDelegate* delegate)
    : rootViewController(root), delegate_(delegate) {}

// Cuts each path by which a timer, alert, view or pending call could reach the dead controller,
// then takes the view down, then the sound. The tag lookups need the view tree, so they come
// before the view is removed.
MenuViewController::~MenuViewController() {
    // A nonzero id means the delayed start of the title animation is still queued on the main
    // loop.
    if (titleStartCall_)
        plat::RunLoop::main().cancel(titleStartCall_);
    if (titleTimer_)
        titleTimer_->invalidate();
    if (_trophyTimer)
        _trophyTimer->invalidate();
    // The list holds weak references, so alerts that are already gone are skipped. One that has
    // since been given another delegate keeps it.
    for (const auto& weak : alerts_)
        if (auto alert = weak.lock(); alert && alert->delegate() == this)
            alert->setDelegate(nullptr);
    if (auto* web = dynamic_cast<plat::ui::WebView*>(viewWithTag(InfoWebViewTag)))
        web->setDelegate(nullptr);
    if (auto* field = dynamic_cast<plat::ui::TextField*>(viewWithTag(NameFieldTag)))
        field->setDelegate(nullptr);
    cancelProductsTimeout();
    // A scroll view still settling after the controller is gone must not call back into it.
    for (int tag : {int(FlagScrollTag), int(PaddleScrollTag), int(TableScrollTag), int(BallScrollTag),
                    int(StoreScrollTag), int(PaddleSelectorTag), int(TableSelectorTag), int(BallSelectorTag)})
        if (auto* scroll = dynamic_cast<plat::ui::ScrollView*>(viewWithTag(tag));
            scroll && scroll->delegate() == this)
            scroll->setDelegate(nullptr);
    if (view_)
        view_->removeFromSuperview();
    // Users go before what they use: buffers, track and channel, then the context, then the
    // device. OpenAL refuses to close a device that still has contexts or buffers.
    game::Globals& globals = GameGlobals;
    for (const EffectFile& effect : kEffects)
        (globals.*effect.field).reset();
    globals.musicTrack.reset();
    globals.effectsChannel.reset();
    // existingInstance() is asked instead of sharedInstance() so that teardown doesn't create a
    // manager. The current context is cleared only if it is ours, which leaves a context set by
    // someone else in place.
    if (globals.audioContext && audio::OpenALManager::existingInstance() &&
        audio::OpenALManager::existingInstance()->currentContext() == globals.audioContext.get())
        audio::OpenALManager::existingInstance()->setCurrentContext(nullptr);
    globals.audioContext.reset();
    globals.audioDevice.reset();
    globals.reviewPrompter.reset();
}

// Needs a controller owned by a shared_ptr, as the store observer below holds a weak reference to
// it. Later calls return at once.
void MenuViewController::initMenu(bool) {
    if (built_)
        return;
    // Set before the work starts, so a nested call made while the screens are being built can't
    // build them twice.
    built_ = true;
    initSoundEngine();
    buildScreens();
    initTracking();
    GameGlobals.cogsProducts.clear();
    purchaser = std::make_shared<InAppPurchaseManager>();
    InAppPurchaseManager::Delegate calls;
    if (delegate_) {
        // The callbacks capture the application delegate itself, not this controller, so they stay
        // usable after the controller has gone but need the delegate to outlive them.
        game::MainAppDelegate* app = delegate_;
        calls.updatePointsFromPurchase = [app](int cogs) { app->updatePointsFromPurchase(cogs); };
        calls.trackBuyFull = [app](const plat::Value& purchase) { app->trackBuyFull(purchase); };
    }
    // The callbacks are in place before the store is loaded, so that no purchase result arrives
    // without a receiver.
    purchaser->setDelegate(std::move(calls));
    purchaser->loadStore();
    saveFailedObserver_ = watchSaveFailures();
    // A strong reference in the observer would form a cycle, since the controller keeps the
    // observer's token, and the controller would never be destroyed.
    std::weak_ptr<MenuViewController> self = weak_from_this();
    productsFailedObserver_ = plat::NotificationCenter::defaultCenter().addObserver(
        InAppPurchaseManager::kProductsFailedNotification, purchaser.get(),
        [self](const plat::Notification&) {
            if (auto controller = self.lock()) {
                plat::log("menus: the Cogs store is unavailable (the products request failed)");
                controller->storeUnavailable();
            }
        });
    initTitleAnimation();
}

// Builds in dependency order: shared images first, then the root view, then the item images and
// default records, then the screens. The upgrades screen has to precede team and paddle select,
// which move its item and lock views into their own scrollers.
void MenuViewController::buildScreens() {
    // The shared images, each loaded once; the views that show them keep their copies.
    butBackgroundOff = image("but-background-off").value_or(plat::Image{});
    // A picture that can't be loaded becomes an empty image, so the screens are still built and
    // image() has already logged the reason.
    arrowLeft = image("arrow-left").value_or(plat::Image{});
    arrowRight = image("arrow-right").value_or(plat::Image{});
    butSmallOff = image("but-small-off").value_or(plat::Image{});
    butUp = image("but-up").value_or(plat::Image{});
    butDown = image("but-down").value_or(plat::Image{});
    placardSMImage = image("placard-sm").value_or(plat::Image{});
    placardLGImage = image("placard-lg").value_or(plat::Image{});
    scoreShadow = image("score-shadow").value_or(plat::Image{});

    const game::Globals& g = GameGlobals;
    auto background = std::make_shared<plat::ui::ImageView>(plat::Rect(0, 0, g.screenWidth, g.screenHeight));
    if (auto title = image(getImagePath("title-background"), "jpg")) {
        background->setImage(*title);
        // The view takes the picture's own size and is then centred, so a picture larger than the
        // screen overhangs equally on opposite sides. Without a picture it keeps the screen's
        // size.
        background->setBounds(plat::Rect(0, 0, title->size().width, title->size().height));
    }
    background->setCenter({g.screenCentreX, g.screenCentreY});
    // The screens are children of this image view, so touches must be let through it to reach
    // their buttons.
    background->setUserInteractionEnabled(true);
    view_ = background;

    // Starts out of sight below the bottom edge: on a screen 768 points high it covers 788 to 808.
    auto footer = std::make_shared<plat::ui::View>(plat::Rect(0, g.screenHeight + 20, g.screenWidth, 20));
    footer->setTag(FooterTag);
    initLabel(*footer, -1, text("CopyrightKey"), plat::Color::white(), 0, 0, g.screenWidth, 20, 15,
              plat::ui::TextAlignment::Center, g.labelFontName, false);
    view_->addSubview(footer);

    loadItemImages();
    // These defaults are written before any screen is built, so that screens showing locks, levels
    // or scores find records to read.
    initDefaultPaddleLocks();
    initDefaultTableLocks();
    initDefaultBallLocks();
    initDefaultPaddleUpgrades();
    initDefaultCountryLocks();
    initDefaultArcadeScores();
    initTrophyAnimation();
    initMainMenu();
    initModes();
    initOptions();
    initUpgrades();
    initPause();
    initTeamSelect();
    initPaddleSelect();
    initStore();
    initTournament();
    initStats();
    initGameOver();
    initializeLadder();
    showModes();
}

void MenuViewController::didReceiveMemoryWarning() {
    plat::log("MENU DID RECEIVE MEMORY WARNING");
}

// Returns nothing on failure and logs one of two reasons: the file isn't in the bundle, or it was
// found but couldn't be loaded. An empty path is never passed to the loader, so `error` matters
// only in the second case.
std::optional<plat::Image> MenuViewController::image(const std::string& name, const std::string& type) const {
    const std::string path = plat::Bundle::mainBundle().pathForResource(name, type);
    plat::Error error;
    std::optional<plat::Image> loaded = path.empty() ? std::nullopt : plat::Image::loadOnDemand(path, &error);
    if (!loaded)
        plat::logf(kMissingImage, (name + "." + type).c_str(),
                   path.empty() ? "not in the bundle" : error.localizedDescription().c_str());
    return loaded;
}

std::string MenuViewController::text(const std::string& key) const {
    return plat::Bundle::mainBundle().localizedString(key);
}

// Runs once, even if the first attempt found no device: the flag is set up front and there is no
// retry. Sets the device and context first, then the session, channel and track, and last the
// effects, which need the context.
void MenuViewController::initSoundEngine() {
    if (soundEngineStarted_)
        return;
    soundEngineStarted_ = true;
    game::Globals& globals = GameGlobals;
    // Holds the captured lines until normal logging is back. With a context each line is replayed
    // at its own level; without one, lines that begin with "SND " drop to Debug and the others
    // keep their level.
    std::vector<std::pair<plat::LogLevel, std::string>> engineLines;
    {
        // Without a device the sound engine reports each failed step; the player gets one line.
        plat::LogCapture held;
        globals.audioDevice = audio::ALDevice::deviceWithDeviceSpecifier();
        if (globals.audioDevice) {
            globals.audioContext = audio::ALContext::contextOnDevice(globals.audioDevice);
            // A device without a context can play nothing, so it is given up. From here on both
            // are set or both are null, and testing the context is enough.
            if (!globals.audioContext)
                globals.audioDevice.reset();
        }
        // Copied out before the closing brace ends the capture.
        engineLines = held.lines();
    }
    // Without a device the engine's own lines only say how it failed: kept for --verbose.
    for (const auto& [level, line] : engineLines)
        plat::log(globals.audioContext || line.rfind("SND ", 0) != 0 ? level : plat::LogLevel::Debug, line);
    if (globals.audioContext)
        audio::OpenALManager::sharedInstance().setCurrentContext(globals.audioContext.get());
    else
        plat::log(kNoSoundDevice);

    // The session's behaviour and the music track do not need an OpenAL device: without one the
    // music queries still get their answers.
    audio::SNDAudioSession& session = audio::SNDAudioSession::sharedInstance();
    session.setHandleInterruptions(true);
    session.setHonorSilentSwitch(true);
    session.setIpodDucking(false);
    session.setAllowIpod(true);
    session.setUseHardwareIfAvailable(false);

    // Left null without a context, which is what makes both effect methods return null later.
    if (globals.audioContext)
        globals.effectsChannel = audio::ALChannelSource::channelWithSources(kEffectsChannelSources);
    globals.musicTrack = audio::SNDAudioTrack::track();
    // Leaves soundAvailable_ false, with the session and the music track already set up.
    if (!globals.audioContext)
        return;
    // In the loop below, a file that yields no buffer leaves its field null. That effect is then
    // silent while the others still load.
    audio::OpenALManager& manager = audio::OpenALManager::sharedInstance();
    // The effects are never sliced: once OpenAL has its own copy, the decoded samples can go.
    for (const EffectFile& effect : kEffects)
        if ((globals.*effect.field = manager.bufferFromFile(effect.file)))
            (globals.*effect.field)->releaseCopiedData();
    // Says that a context exists and the effects were tried, not that each one was loaded.
    soundAvailable_ = true;
}

// The keys store "off", so zero means the sound is on.
bool MenuViewController::switchedOff(const char* key) {
    return plat::UserDefaults::standardUserDefaults().integerForKey(key) != 0;
}

// Plays with the channel's default settings. The switch is read on every call, so a change in the
// options applies to the next effect; sounds already playing aren't touched.
std::shared_ptr<audio::ALSource>
MenuViewController::playSoundOn(const std::shared_ptr<audio::ALBuffer>& buffer) {
    const std::shared_ptr<audio::ALChannelSource>& channel = GameGlobals.effectsChannel;
    if (switchedOff(kSFXOffKey) || !channel || !buffer)
        return nullptr;
    return channel->play(buffer);
}

std::shared_ptr<audio::ALSource> MenuViewController::playSound(const std::shared_ptr<audio::ALBuffer>& buffer,
                                                               float gain, float pitch, float pan) {
    const std::shared_ptr<audio::ALChannelSource>& channel = GameGlobals.effectsChannel;
    if (switchedOff(kSFXOffKey) || !channel || !buffer)
        return nullptr;
    return channel->play(buffer, gain, pitch, pan, false);
}

// The themed file is numbered by table: themed table 5 gives "music_5.caf", and a table without a
// theme gives "live_wire.caf". Any kind other than match music ignores the table.
std::string MenuViewController::musicFileForKind(int kind) {
    const game::Globals& globals = GameGlobals;
    if (kind == kMusicKindMatch) {
        return globals.isThemedTable(globals.selectedTable)
                   ? plat::format(kThemedMusicFormat, globals.selectedTable)
                   : std::string(kMatchMusicFile);
    }
    return plat::format(kAnthemFormat, globals.playerCountry);
}

// Never restarts or replaces a track that is playing, so a caller that wants different music must
// stop the current one first.
void MenuViewController::playMusic(int kind) {
    if (switchedOff(kSoundOffKey))
        return;
    const std::shared_ptr<audio::SNDAudioTrack>& track = GameGlobals.musicTrack;
    // The user's own music wins. Our track is stopped if it plays, and nothing new starts in
    // either case.
    if (musicPlayerPlaybackState() == kPlaybackStatePlaying) {
        if (track && track->playing())
            track->stop();
        return;
    }
    if (!track || track->playing())
        return;
    // The -1 makes match music loop for as long as the match lasts; the anthem uses the default
    // count.
    if (kind == kMusicKindMatch)
        track->playFile(musicFileForKind(kind), -1);
    else
        track->playFile(musicFileForKind(kind));
}

// Unlike stopMusic(), acts whether or not the track is playing.
void MenuViewController::clearMusicTrack() {
    if (GameGlobals.musicTrack)
        GameGlobals.musicTrack->clear();
}

void MenuViewController::onBackgroundFadeOutComplete() {
    clearMusicTrack();
}

bool MenuViewController::musicPlaying() const {
    return GameGlobals.musicTrack && GameGlobals.musicTrack->playing();
}

void MenuViewController::stopMusic() {
    if (musicPlaying())
        GameGlobals.musicTrack->stop();
}

// An injected player takes precedence, which lets a test decide the state that playMusic() sees.
int MenuViewController::musicPlayerPlaybackState() const {
    plat::MusicPlayer& player = musicPlayer_ ? *musicPlayer_ : plat::MusicPlayer::systemMusicPlayer();
    return player.playbackState();
}

// ---- analytics -----------------------------------------------------------------------------

void MenuViewController::initTracking() {
    if (trackingStarted_)
        return;
    // Set even when no client is present, so setAnalytics() has to be called before initMenu() for
    // a session to be started.
    trackingStarted_ = true;
    if (analytics_)
        analytics_->startSession(kAnalyticsKey);
}

void MenuViewController::trackEvent(const std::string& name, const plat::Value* parameters) {
    if (analytics_)
        analytics_->trackEvent(name, parameters);
}

void MenuViewController::trackTimedEventStart(const std::string& name) {
    if (analytics_)
        analytics_->trackTimedEventStart(name);
}

void MenuViewController::trackTimedEventEnd(const std::string& name, const plat::Value* parameters) {
    if (analytics_)
        analytics_->trackTimedEventEnd(name, parameters);
}

// ---- the rest of the game's link -----------------------------------------------------------

int MenuViewController::getUpgradePoints() {
    return static_cast<int>(plat::UserDefaults::standardUserDefaults().integerForKey(kUpgradePointsKey));
}

void MenuViewController::setUpgradePoints(int points) {
    plat::UserDefaults::standardUserDefaults().setInteger(kUpgradePointsKey, points);
}

int MenuViewController::getLifetimePoints() {
    return static_cast<int>(plat::UserDefaults::standardUserDefaults().integerForKey(kLifetimePointsKey));
}

void MenuViewController::setLifetimePoints(int points) {
    plat::UserDefaults::standardUserDefaults().setInteger(kLifetimePointsKey, points);
}

// Can be called before initMenu() has made the purchaser, so one is created on demand. That one
// has no callbacks and loads no products, and initMenu() replaces it with its own.
void MenuViewController::completeTransaction(const std::string& productId) {
    if (!purchaser)
        purchaser = std::make_shared<InAppPurchaseManager>();
    purchaser->provideContent(productId);
}

// Replacing the member drops this controller's hold on the previous monitor, while the new one is
// kept and goes on notifying after the call returns.
bool MenuViewController::connectedToInternet() {
    // A fresh monitor for every test, as the network may have come or gone since the last.
    reachability = Reachability::reachabilityForInternetConnection();
    if (!reachability)
        return false;
    reachability->startNotifier();
    // Any status other than NotReachable counts as connected, whatever the kind of link.
    return reachability->currentReachabilityStatus() != Reachability::NotReachable;
}

// The prompter is made at the first request and kept in GameGlobals until the controller is
// destroyed. It decides for itself whether to ask, so calling this often is harmless.
void MenuViewController::promptForReview() {
    if (!GameGlobals.reviewPrompter)
        GameGlobals.reviewPrompter =
            std::make_shared<QuoSubmitReview>(kStoreItemNumber, text("GameNameIpadKey"));
    if (GameGlobals.reviewPrompter->ShouldAskForReview())
        GameGlobals.reviewPrompter->AskForReview();
}

} // namespace menus
