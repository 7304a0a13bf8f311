/*
 * Watches for the end of a match, books its score and drives the message and fault banners. Each
 * frame enterFrame() polls the core, and the first non-zero result starts a game-over stage that
 * settles on won, lost or final won. Banners play in two phases: the phase 1 animation ends in a
 * pause callback, which starts the fade as phase 0, whose own callback hides the banner and sets
 * its state back to 1. When a game-over banner has faded, the match is handed to its owner through
 * setMatchOver(). The message and fault banners have separate state variables, so one does not
 * block the other.
 */
#include "game/Gui.h"

#include <algorithm>

#include "game/Ball.h"
#include "game/BallManager.h"
#include "game/BannerPresenter.h"
#include "game/GameBase.h"
#include "game/GameGlobals.h"
#include "game/MatchAccess.h"
#include "game/MatchEnd.h"
#include "game/Physics.h"
#include "game/PingPongCore.h"

namespace game {

namespace {
// Without a referee this reports no fault, so the stages and banners that wait on it are not held
// up.
int refereeFault() {
    const BallManager* referee = match::referee();
    return referee ? referee->getFault() : BallManager::NoFault;
}
} // namespace

Gui::Gui(std::shared_ptr<BannerPresenter> presenter) : presenter_(std::move(presenter)) {}

// Wraps a callback that may fire after this object is gone: the weak pointer neither keeps the Gui
// alive nor lets `f` touch a dead one. The Gui has to be owned by a shared_ptr, otherwise the weak
// pointer is empty and the callback does nothing.
template <typename F> std::function<void()> Gui::later(F f) {
    std::weak_ptr<Gui> weak = weak_from_this();
    return [weak, f] {
        if (std::shared_ptr<Gui> gui = weak.lock())
            f(*gui);
    };
}

// The frame markers are cleared before the early return, so they start fresh even without a world
// or ball. Both branches of each collision choice set the pair explicitly, because the previous
// match may have been in another mode.
void Gui::reset() {
    pServicesFrame = -1;
    pGamePointFrame = -1;
    pGameOverFrame = Idle;
    pGameover = false;
    PingPongCore* core = GameGlobals.core;
    Physics* world = core ? core->getHavok() : nullptr;
    const Ball* ball = match::ball();
    if (!world || !ball)
        return;
    // The upright far half plays only in arcade; the net stays out of head-to-head play.
    if (GameGlobals.gameMode == GameModeArcade)
        world->enableCollision(ball->getName(), "Table surface up");
    else
        world->disableCollision(ball->getName(), "Table surface up");
    if (GameGlobals.gameMode == GameModeHeadToHead)
        world->disableCollision(ball->getName(), "Net front");
    else
        world->enableCollision(ball->getName(), "Net front");
}

void Gui::enterFrame() {
    PingPongCore* core = GameGlobals.core;
    if (!core)
        return;
    const int result = core->checkForGameover();
    // pGameover makes this block run once per match, though the result stays readable in later
    // frames; reset() arms it again.
    if (result != 0 && !pGameover) {
        core->setGameEndTime(GameGlobals.tickCount);
        const int p0 = core->getGameScore(0);
        const int p1 = core->getGameScore(1);
        const int g = core->getGameToXPoints();
        // 100 for each point won, capped at the target, plus 1000 for each point of lead, capped
        // likewise. With a target of 11, 12-10 gives 1100 + 2000 = 3100, and a 7-11 loss gives 700
        // + 0. The score must be added before setHighScore() is called.
        core->addScore(std::min(p0, g) * 100 + std::min(std::max(p0 - p1, 0) * 1000, g * 1000));
        core->setHighScore();
        pGameover = true;
        if (result == 2)
            pGameoverQuit = 1;
        service[0] = 460;
        pGameOverFrame = GameGlobals.gameMode == GameModeArcade ? ArcadeOver : JustOver;
    }
    // Called in each frame, not just the one where the match ended, so a stage held back by a
    // fault is tried again until the fault clears.
    runGameOver();
}

void Gui::runGameOver() {
    if (refereeFault() != BallManager::NoFault)
        return;
    advanceGameOverStage();
}

// Moves the stage on from JustOver once the winner is known; Idle and stages numbered above Won
// are left alone.
void Gui::advanceGameOverStage() {
    if (pGameOverFrame == Idle || pGameOverFrame > Won)
        return;
    const unsigned mode = GameGlobals.gameMode;
    const PingPongCore* core = GameGlobals.core;
    const int result = core ? core->checkForGameover() : 0;
    if (pGameOverFrame == JustOver && mode != GameModeArcade) {
        // Result 1 is a win in each mode handled here. Result 2 also leads to Won in head-to-head,
        // where either player's victory is a win, but to Lost in a tournament or career match.
        if (result == 1 || (mode == GameModeHeadToHead && result == 2))
            pGameOverFrame = Won;
        else if (mode == GameModeTournament || mode == GameModeCareer)
            pGameOverFrame = Lost;
    }
    // Tested after the step above so that both can happen in one call: a tournament win with
    // ladderRound 2 goes from JustOver through Won to FinalWon.
    if (pGameOverFrame == Won && mode == GameModeTournament && GameGlobals.ladderRound == 2)
        pGameOverFrame = FinalWon;
}

// Only arms an idle marker. Passing false does not cancel a game point; the marker returns to -1
// when its banner ends or on reset().
void Gui::setGamePointOn(bool on) {
    if (on && pGamePointFrame == -1)
        pGamePointFrame = 0;
}

void Gui::initServiceBreak() {
    const PingPongCore* core = GameGlobals.core;
    // A positive result means the match is decided, so no service break is announced; zero or a
    // negative result lets it through.
    if (!core || core->checkForGameover() <= 0)
        pServicesFrame = 0;
}

bool Gui::runGamePoint() const {
    return refereeFault() == BallManager::NoFault && pGamePointFrame >= 0;
}

// Looks at the fault alone, unlike runGamePoint(): true does not mean that a service break is
// waiting, which pServicesFrame tells.
bool Gui::runServiceBreak() const {
    return refereeFault() == BallManager::NoFault;
}

// Used for both phases, with phase 1 bringing the banner in and phase 0 fading it.
// messageBannerState has to stay negative throughout: if it changed during the hold, the second
// call would return at once and animationEnded() would not run.
void Gui::animateGameMessage(int type, float duration, float delay, float alpha, int phase) {
    if (GameGlobals.messageBannerState >= 0 || !presenter_)
        return;
    BannerPresenter& p = *presenter_;
    p.setHidden(BannerPresenter::GameBanner, false);
    switch (type) {
    case ServiceBreak:
        p.setTextKeys(BannerPresenter::GameBannerLabel, {"AnimServiceBreakKey"});
        break;
    case Congratulations:
    case CongratulationsWithCogs:
        p.setTextKeys(BannerPresenter::GameBannerLabel, {"AnimCongratulationsKey"});
        break;
    case Sorry:
        p.setTextKeys(BannerPresenter::GameBannerLabel,
                      {GameGlobals.gameMode == GameModeCareer ? "AnimSorryKey" : "AnimEliminatedKey"});
        break;
    case GameOver:
        p.setTextKeys(BannerPresenter::GameBannerLabel, {"AnimGameOverKey"});
        break;
    case GamePoint:
        p.setTextKeys(BannerPresenter::GameBannerLabel, {"AnimGamePointKey"});
        break;
    default:
        break;
    }
    if (type == CongratulationsWithCogs)
        p.setHidden(BannerPresenter::CogsBadge, false);
    // The banner comes to rest at 307 and slides to 354 as it fades. `type` is captured by value
    // because the callbacks run after this call has returned.
    const float centreY = phase == 1 ? 307.0f : 354.0f;
    auto stopped = phase == 1 ? later([type](Gui& gui) { gui.animationPause(type); })
                              : later([type](Gui& gui) { gui.animationEnded(type); });
    p.animate("gameAnim",
              {{BannerPresenter::GameBanner, alpha, true, GameGlobals.screenWidth * 0.5f, centreY}}, duration,
              delay, std::move(stopped));
}

void Gui::animationPause(int type) {
    // Held 1.5 s (2.5 s with the Cogs badge), then faded out in 0.3 s.
    animateGameMessage(type, 0.3f, type == CongratulationsWithCogs ? 2.5f : 1.5f, 0, 0);
}

void Gui::animationEnded(int type) {
    if (presenter_)
        presenter_->setHidden(BannerPresenter::GameBanner, true);
    // Set before the switch, so the banner already counts as finished when a case below hands on
    // the end of the match.
    GameGlobals.messageBannerState = 1;
    switch (type) {
    case ServiceBreak:
        pServicesFrame = -1;
        break;
    case GamePoint:
        pGamePointFrame = -1;
        if (pServicesFrame == 0)
            initServiceBreak(); // a service break waited behind the game point
        break;
    case CongratulationsWithCogs:
        if (presenter_) {
            presenter_->setHidden(BannerPresenter::CogsBadge, true);
            presenter_->setText(BannerPresenter::CogsLabel, "");
        }
        gameOverBannerEnded();
        break;
    case Congratulations:
    case Sorry:
    case GameOver:
        gameOverBannerEnded();
        break;
    default:
        break;
    }
}

// Only the match whose end the banner showed is handed on: a banner that runs on after its match
// was left, or into the next one, ends nothing.
void Gui::gameOverBannerEnded() {
    // reset() puts the stage back to Idle, which is how a banner left over from the previous match
    // is stopped here.
    if (pGameOverFrame == Idle)
        return;
    // Cleared before the hand-over, so a second banner ending for the same match cannot end it
    // twice.
    pGameOverFrame = Idle;
    setMatchOver();
}

// The head-to-head version has two banners. Both labels get the same congratulation, so `type`
// only chooses which one is seen: Congratulations shows the first, Sorry the second. The other
// messages show both.
void Gui::animateGameMessageH2H(int type, float duration, float delay, float alpha, int phase) {
    if (GameGlobals.messageBannerState >= 0 || !presenter_)
        return;
    BannerPresenter& p = *presenter_;
    switch (type) {
    case Congratulations:
    case Sorry:
        p.setHidden(BannerPresenter::H2HBanner1, type != Congratulations);
        p.setHidden(BannerPresenter::H2HBanner2, type == Congratulations);
        p.setTextKeys(BannerPresenter::H2HLabel1, {"AnimCongratulationsH2HKey"});
        p.setTextKeys(BannerPresenter::H2HLabel2, {"AnimCongratulationsH2HKey"});
        break;
    case ServiceBreak:
    case GameOver:
    case GamePoint: {
        const char* key = type == ServiceBreak ? "AnimServiceBreakKey"
                          : type == GameOver   ? "AnimGameOverKey"
                                               : "AnimGamePointKey";
        p.setHidden(BannerPresenter::H2HBanner1, false);
        p.setHidden(BannerPresenter::H2HBanner2, false);
        p.setTextKeys(BannerPresenter::H2HLabel1, {key});
        p.setTextKeys(BannerPresenter::H2HLabel2, {key});
        break;
    }
    default:
        p.setHidden(BannerPresenter::H2HBanner1, false);
        p.setHidden(BannerPresenter::H2HBanner2, false);
        break;
    }
    const float cx = GameGlobals.screenCentreX;
    const float cy = GameGlobals.screenCentreY;
    // Phase 1 places the banners 150 either side of the centre, at 362 and 662 on a 1024-wide
    // screen; the fade then draws both to the centre.
    if (phase == 1) {
        p.animate("gameAnim",
                  {{BannerPresenter::H2HBanner1, alpha, true, cx - 150, cy},
                   {BannerPresenter::H2HBanner2, alpha, true, cx + 150, cy}},
                  duration, delay, later([type](Gui& gui) { gui.animationPauseH2H(type); }));
    } else {
        p.animate("gameAnim",
                  {{BannerPresenter::H2HBanner1, alpha, true, cx, cy},
                   {BannerPresenter::H2HBanner2, alpha, true, cx, cy}},
                  duration, delay, later([type](Gui& gui) { gui.animationEndedH2H(type); }));
    }
}

void Gui::animationPauseH2H(int type) {
    animateGameMessageH2H(type, 0.3f, 1.5f, 0, 0);
}

void Gui::animationEndedH2H(int type) {
    if (presenter_) {
        presenter_->setHidden(BannerPresenter::H2HBanner1, true);
        presenter_->setHidden(BannerPresenter::H2HBanner2, true);
    }
    // As in animationEnded(), the state is released first, and only then is the match ended or a
    // marker cleared.
    GameGlobals.messageBannerState = 1;
    switch (type) {
    case Congratulations:
    case Sorry:
    case GameOver:
        gameOverBannerEnded();
        break;
    case GamePoint:
        pGamePointFrame = -1;
        if (pServicesFrame == 0)
            initServiceBreak();
        break;
    case ServiceBreak:
        pServicesFrame = -1;
        break;
    default:
        break;
    }
}

// Sets no text itself, and animationFaultEnded() blanks both labels, so the wording has to be put
// in again for each fault before phase 1.
void Gui::animateFaultMessage(int /*type*/, float duration, float delay, float alpha, int phase) {
    if (GameGlobals.faultBannerState >= 0 || !presenter_)
        return;
    BannerPresenter& p = *presenter_;
    p.setHidden(BannerPresenter::FaultBanner1, false);
    p.setHidden(BannerPresenter::FaultBanner2, false);
    auto stopped = phase == 1 ? later([](Gui& gui) { gui.animationFaultPause(); })
                              : later([](Gui& gui) { gui.animationFaultEnded(); });
    p.animate("faultAnim", {{BannerPresenter::FaultBanner1, alpha}, {BannerPresenter::FaultBanner2, alpha}},
              duration, delay, std::move(stopped));
}

void Gui::animationFaultPause() {
    // Holds for 1.5 s, then fades to alpha 0 in 0.3 s. The 2 has no effect, as the type parameter
    // is ignored.
    animateFaultMessage(2, 0.3f, 1.5f, 0, 0);
}

void Gui::animationFaultEnded() {
    if (presenter_) {
        presenter_->setHidden(BannerPresenter::FaultBanner1, true);
        presenter_->setHidden(BannerPresenter::FaultBanner2, true);
        presenter_->setText(BannerPresenter::FaultLabel1, "");
        presenter_->setText(BannerPresenter::FaultLabel2, "");
    }
    GameGlobals.faultBannerState = 1;
}

// The match's end asks for the run state that ends it, unless it was left already.
void Gui::setMatchOver() {
    PingPongCore* core = GameGlobals.core;
    GameBase* base = core ? core->getBase() : nullptr;
    if (MatchEnd* end = base ? base->matchEnd() : nullptr)
        end->bannerEnded();
}

} // namespace game
