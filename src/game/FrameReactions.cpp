/*
 * Works out, once a frame, what the match state calls for on screen: the near paddle's screen
 * spot, a fault or message banner, and the end of the match. The two banner states in GameGlobals
 * act as gates: a banner starts only at 1 or above, and starting it sets the state to -1, so it is
 * not started again on the next frame. Match objects are looked up afresh in each step, and a step
 * whose objects are absent does nothing.
 */
#include "game/FrameReactions.h"

#include "game/BallManager.h"
#include "game/BannerPresenter.h"
#include "game/GameBase.h"
#include "game/GameGlobals.h"
#include "game/Gui.h"
#include "game/MatchAccess.h"
#include "game/MatchEnd.h"
#include "game/Paddle.h"
#include "game/PingPongCore.h"
#include "game/Projection.h"

namespace game {

namespace {
constexpr float kBannerIn = 0.5f;

MatchEnd* matchEnd() {
    GameBase* base = GameGlobals.core ? GameGlobals.core->getBase() : nullptr;
    return base ? base->matchEnd() : nullptr;
}

// Starts banner `type` when no other banner runs, in the view the frame shows.
void startBanner(Gui& gui, int type) {
    // Closes the gate before animating; startBanners then stays idle until the state is raised to
    // 1 or more again.
    GameGlobals.messageBannerState = -1;
    if (GameGlobals.landscapeView)
        gui.animateGameMessage(type, kBannerIn, 0, 1, 1);
    else
        gui.animateGameMessageH2H(type, kBannerIn, 0, 1, 1);
}

const char* faultReasonKey(int fault) {
    switch (fault) {
    case BallManager::OffTable:
        return "AnimOffTable";
    case BallManager::InvalidVolley:
        return "AnimInvalidVolley";
    case BallManager::TooSoft:
        return "AnimTooSoft";
    case BallManager::MissedBall:
        return "AnimMissedBall";
    default:
        return "";
    }
}
} // namespace

// When there is no paddle, no projection or zero depth, the last stored coordinates stay in place.
void FrameReactions::updateNearPaddleScreen() {
    const Paddle* near = match::paddle(0);
    Vector v;
    if (!near || !cameraSpacePoint(near->getPosition(), v) || v.z == 0)
        return;
    const float x = screen_x_of_point(v);
    const float y = screen_y_of_point(v);
    // The casts drop the fraction. Landscape also flips y: with a screenHeight of 768, y = 200.7
    // is stored as 567.
    GameGlobals.nearPaddleScreenX = static_cast<int>(x);
    GameGlobals.nearPaddleScreenY =
        GameGlobals.landscapeView ? static_cast<int>(GameGlobals.screenHeight - y) : static_cast<int>(y);
}

void FrameReactions::startFaultBanner() {
    const BallManager* referee = match::referee();
    Gui* gui = match::gui();
    if (!referee || !gui || referee->getFault() == BallManager::NoFault || GameGlobals.faultBannerState < 1)
        return;
    GameGlobals.faultBannerState = -1;
    const char* reason = faultReasonKey(referee->getFault());
    const int player = referee->getPlayerAtFault();
    // Without a valid player the labels keep their earlier text, but the banner below still runs.
    if ((player == 0 || player == 1) && gui->getPresenter()) {
        const char* who = player == 0 ? "Player1Key" : "Player2Key";
        gui->getPresenter()->setTextKeys(BannerPresenter::FaultLabel1, {who, reason});
        gui->getPresenter()->setTextKeys(BannerPresenter::FaultLabel2, {who, reason});
    }
    gui->animateFaultMessage(1, kBannerIn, 0, 1, 1);
}

void FrameReactions::startBanners() {
    Gui* gui = match::gui();
    PingPongCore* core = GameGlobals.core;
    if (!gui || !core || GameGlobals.messageBannerState < 1)
        return;
    const bool landscape = GameGlobals.landscapeView != 0;
    const int over = gui->getGameOverFrame();
    // One banner at most starts per call, in this order: service break, game point, then the
    // game-over stages. If a service break and a game point are both due, the game point has to
    // wait for a later call with the gate open.
    if (gui->getServicesFrame() >= 0) {
        startBanner(*gui, Gui::ServiceBreak);
    } else if (gui->getGamePointFrame() >= 0) {
        startBanner(*gui, Gui::GamePoint);
    } else if (over == Gui::JustOver || over == Gui::ArcadeOver || (!landscape && over == Gui::Won)) {
        // A head-to-head game can reach the won stage before this frame sees it (no fault
        // pending to hold it back); it still needs its banner, or the match never ends.
        if (landscape)
            startBanner(*gui, Gui::GameOver);
        else
            startBanner(*gui, core->checkForGameover() == 1 ? Gui::Congratulations : Gui::Sorry);
    } else if ((over == Gui::Won || over == Gui::FinalWon) && landscape) {
        // The Cogs were paid when the match was decided (MatchEnd); the banner shows them.
        const MatchEnd* end = matchEnd();
        // A missing MatchEnd counts as no Cogs and gives the plain banner.
        startBanner(*gui,
                    end && end->result().cogs > 0 ? Gui::CongratulationsWithCogs : Gui::Congratulations);
    } else if (over == Gui::Lost) {
        startBanner(*gui, Gui::Sorry);
    }
}

void FrameReactions::endOfMatch() {
    if (MatchEnd* end = matchEnd())
        end->endOfFrame();
}

void FrameReactions::runFrame() {
    // The projection is applied first because the paddle's screen position below is computed
    // through it.
    applyProjectionView();
    const unsigned state = GameGlobals.runState;
    if (state == RunStatePlaying || state == RunStateMatchOver || state == RunStatePaused) {
        updateNearPaddleScreen();
        // Both tests are needed: the mode must be head-to-head and the view portrait.
        if (!GameGlobals.landscapeView && GameGlobals.gameMode == GameModeHeadToHead)
            startFaultBanner();
        startBanners();
    }
    endOfMatch();
}

} // namespace game
