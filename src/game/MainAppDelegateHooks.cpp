// The delegate's hooks: the link to the menus, the end of a match, sound and music, analytics,
// Cogs and store, the game service and the ad client. Each is a thin forwarder.
#include <cstdio>
#include <string>

#include "game/BannerPresenter.h"
#include "game/GameGlobals.h"
#include "game/MainAppDelegate.h"
#include "game/ViewBannerPresenter.h"
#include "game/WindowViewController.h"
#include "platform/StandardStreams.h"
#include "platform/Timer.h"
#include "platform/Value.h"
#include "platform/ui/View.h"

namespace game {

namespace {
// Index into GameGlobals.busyFlags of the entry that updatePointsFromPurchase clears.
constexpr int kCogsBusyFlag = 1;
// Compared with a strict >, so a lifetime total of 199 leaves paddle 19 alone and 200 unlocks it.
constexpr int kLifetimeCogsForPaddle19 = 199;
} // namespace

// ---- menus and the end of a match ----------------------------------------------------------

void MainAppDelegate::loadMenu() {
    // The menus are built once, and only when both the factory and the root controller exist. A
    // repeated call keeps the existing menus and just attaches their view again.
    if (!menuController_ && services_.makeMenus && windowController_)
        menuController_ = services_.makeMenus(*windowController_);
    addMenuView();
}

// Shared by loadMenu, pauseGame and gameOverHead2Head to bring the menus' view into the root view.
// Without menus or a root view it does nothing, so callers need not check first.
void MainAppDelegate::addMenuView() {
    plat::ui::View* root = rootView();
    std::shared_ptr<plat::ui::View> view = menuController_ ? menuController_->view() : nullptr;
    if (root && view)
        root->addSubview(std::move(view));
}

// Takes away the whole title view, not just the view tagged LoadIndicatorTag. If no title is
// found, nothing happens.
void MainAppDelegate::stopLoadIndicator() {
    if (plat::ui::View* title = viewWithTag(TitleViewTag))
        title->removeFromSuperview();
}

// Its paddle was unlocked when the match was decided (MatchEnd), which also ends its timed event.
void MainAppDelegate::gameOverHead2Head() {
    // Stopped before the menu appears, so that no further gameLogic tick advances the match behind
    // it. This also ends the tilt updates and the paddle and net animation timers.
    stopTimer();
    if (menuController_)
        menuController_->showMainMenu();
    addMenuView();
}

// Only stores the value; the menus are not told and no label changes here.
void MainAppDelegate::setScore(int score) {
    GameGlobals.lastMatchScore = score;
}

void MainAppDelegate::unlockPaddle(int paddle, bool bought) {
    if (menuController_)
        menuController_->unlockPaddle(paddle, bought);
}

void MainAppDelegate::showGameOver() {
    if (menuController_)
        menuController_->showGameOver();
}

void MainAppDelegate::bookCareer(int opponentCountry, bool won, int pointsFor, int pointsAgainst) {
    if (menuController_)
        menuController_->bookCareer(opponentCountry, won, pointsFor, pointsAgainst);
}

void MainAppDelegate::bookTourn(int playerCountry, bool won, int pointsFor, int pointsAgainst, int round) {
    if (menuController_)
        menuController_->bookTourn(playerCountry, won, pointsFor, pointsAgainst, round);
}

void MainAppDelegate::showCareerStats() {
    if (menuController_)
        menuController_->showCareerStats();
}

void MainAppDelegate::showTournStats(bool stillIn) {
    if (menuController_)
        menuController_->showTournStats(stillIn);
}

void MainAppDelegate::showTournament() {
    if (menuController_)
        menuController_->showTournament();
}

// ---- sound -------------------------------------------------------------------------------

void MainAppDelegate::playSound(const std::shared_ptr<audio::ALBuffer>& buffer) {
    // The play methods below all pass through here, so without menus they are silent.
    if (menuController_)
        menuController_->playSound(buffer);
}

void MainAppDelegate::playButton() {
    playSound(GameGlobals.buttonSound);
}

void MainAppDelegate::playPaddle() {
    playSound(GameGlobals.paddleSound);
}

void MainAppDelegate::playBounce() {
    playSound(GameGlobals.ballBounceSound);
}

void MainAppDelegate::playUnlock() {
    playSound(GameGlobals.unlockSound);
}

void MainAppDelegate::playAddCogs() {
    playSound(GameGlobals.addCogsSound);
}

void MainAppDelegate::playWoosh() {
    playSound(GameGlobals.wooshSound);
}

// Goes straight to the music service, whereas tracks are started through the menus' playMusic. It
// therefore works even when no menus exist.
void MainAppDelegate::stopMusic() {
    if (services_.music && services_.music->playing())
        services_.music->stop();
}

// Track 2 is the anthem; a match start or resume asks for track 1. The timer is set even without
// menus, so stopAnthem still runs.
void MainAppDelegate::playAnthem() {
    if (menuController_)
        menuController_->playMusic(2);
    setupAnthemTimer();
}

void MainAppDelegate::setupAnthemTimer() {
    // An anthem already being timed keeps its first deadline: a second playAnthem 10 s in still
    // ends 20.8 s after the first call, not 30.8 s.
    if (GameGlobals.anthemTimer)
        return;
    GameGlobals.anthemTimer = plat::Timer::scheduled(
        kAnthemSeconds, false, [this](plat::Timer&) { stopAnthem(); }, &plat::RunLoop::main());
}

// Runs when the anthem timer fires, and may be called earlier to cut the anthem short. Dropping
// the timer lets setupAnthemTimer schedule a new one.
void MainAppDelegate::stopAnthem() {
    if (GameGlobals.anthemTimer) {
        GameGlobals.anthemTimer->invalidate();
        GameGlobals.anthemTimer.reset();
        // The track is cleared only if an anthem was being timed; the skip handling below runs
        // either way.
        if (menuController_)
            menuController_->clearMusicTrack();
    }
    if (menuController_)
        menuController_->handleSkipButton();
}

void MainAppDelegate::onBackgroundFadeOutComplete() {
    if (menuController_)
        menuController_->onBackgroundFadeOutComplete();
}

// ---- analytics ---------------------------------------------------------------------------

std::string MainAppDelegate::modeEventName(unsigned mode) {
    // An unknown mode yields an empty name, which the tracking methods still pass on.
    switch (mode) {
    case GameModeArcade:
        return "PLAY_ARCADE";
    case GameModeTournament:
        return "PLAY_TOURNAMENT";
    case GameModeHeadToHead:
        return "PLAY_H2H";
    case GameModeCareer:
        return "PLAY_CAREER";
    default:
        return "";
    }
}

void MainAppDelegate::trackGameStart() {
    if (menuController_)
        menuController_->trackTimedEventStart(modeEventName(GameGlobals.gameMode));
}

// The name is worked out again from the current gameMode, so the mode must not change between
// trackGameStart and this call, or the end would name a different event from the start.
void MainAppDelegate::trackGameEnd() {
    if (menuController_)
        menuController_->trackTimedEventEnd(modeEventName(GameGlobals.gameMode), nullptr);
}

void MainAppDelegate::trackMoreGames(const plat::Value& game) {
    if (menuController_)
        menuController_->trackEvent("SMM_BUY", &game);
    plat::writeLine(plat::StandardStream::Output, "TRACK MORE GAMES");
}

void MainAppDelegate::trackBuyFull(const plat::Value& purchase) {
    if (menuController_)
        menuController_->trackEvent("SMP_BUY", &purchase);
}

// ---- Cogs and store ----------------------------------------------------------------------

void MainAppDelegate::updatePointsFromPurchase(int cogs) {
    // Cleared ahead of the menu check, so the flag drops even when there are no menus to credit.
    GameGlobals.busyFlags[kCogsBusyFlag] = 0;
    if (menuController_) {
        // Only the spendable balance grows: 250 Cogs plus a purchase of 500 gives 750. The
        // lifetime total, which awardCogs raises, stays as it was.
        const int balance = menuController_->getUpgradePoints() + cogs;
        menuController_->setUpgradePoints(balance);
        menuController_->updatePointsLabel(balance);
        menuController_->closeStore();
    }
    const char* event = nullptr;
    // The amount alone selects the event. An amount not listed is still credited above but reports
    // no event.
    switch (cogs) {
    case 100:
        event = "SMU_100";
        break;
    case 500:
        event = "SMU_500";
        break;
    case 1000:
        event = "SMU_1000";
        break;
    case 2000:
        event = "SMU_2000";
        break;
    case 5:
        event = "WATCHED_VIDEO";
        break;
    default:
        break;
    }
    if (event && menuController_)
        menuController_->trackEvent(event, nullptr);
    playAddCogs();
}

// Changes the label only; the stored balance is untouched.
void MainAppDelegate::updateCogsLabel(int cogs) {
    if (menuController_)
        menuController_->updatePointsLabel(cogs);
}

// Adds to both the balance and the lifetime total. With a lifetime of 190, an award of 15 makes
// 205 and unlocks paddle 19, however much of the balance has been spent.
void MainAppDelegate::awardCogs(int cogs) {
    if (menuController_) {
        const int balance = menuController_->getUpgradePoints();
        const int lifetime = menuController_->getLifetimePoints() + cogs;
        // No record is kept here of an earlier unlock, so each later award above the threshold
        // calls unlockPaddle again.
        if (lifetime > kLifetimeCogsForPaddle19)
            menuController_->unlockPaddle(19, false);
        menuController_->setUpgradePoints(balance + cogs);
        menuController_->setLifetimePoints(lifetime);
        menuController_->updatePointsLabel(balance + cogs);
    }
    if (presenter_) {
        // Room enough for every int: the longest text, "+-2147483648", takes 12 characters and the
        // terminator.
        char badge[16];
        std::snprintf(badge, sizeof badge, "+%d", cogs);
        presenter_->setText(BannerPresenter::CogsLabel, badge);
    }
}

void MainAppDelegate::completeTransaction(const std::string& productId) {
    if (menuController_)
        menuController_->completeTransaction(productId);
}

void MainAppDelegate::loadInApp() {
    if (menuController_)
        menuController_->setupInApp();
}

// ---- game service and ad client ----------------------------------------------------------

void MainAppDelegate::initGameCenter() {
    if (!services_.gameService)
        return;
    // Registration precedes the sign-in, so that a notification raised by authentication finds its
    // observer.
    services_.gameService->registerForAuthenticationNotification();
    services_.gameService->authenticateLocalPlayer(true);
}

void MainAppDelegate::reportEarnedAchievements() {
    if (menuController_)
        menuController_->reportQueuedAchievements();
}

void MainAppDelegate::initRoriziviva() {
    if (!services_.ads)
        return;
    // The client is started before an interstitial is requested from it. It receives this object
    // as its AdClientDelegate.
    services_.ads->startWithAppId(kAppId, kAppSignature, this);
    services_.ads->cacheInterstitial(kInterstitialLocation);
}

} // namespace game
