/*
 * Referees a rally as a state machine fed by contacts. collisionHandler reduces each contact to
 * one code in pBallBounce; enterFrame passes that code to runState once a frame and then clears
 * it. State 1 sets up a serve, 2 and 3 wait for it, 4 to 7 follow it over the table, 8 to 11
 * alternate between bounce and stroke, 12 and 13 handle a serve that touched the net, 14 and 15
 * award the point, and 16 pauses before the next serve. In the paired states from 2 to 15 the
 * first belongs to the near player and the second to the far one.
 */
#include "game/BallManager.h"

#include <algorithm>

#include "game/Ball.h"
#include "game/Controller.h"
#include "game/Game.h"
#include "game/GameGlobals.h"
#include "game/Gui.h"
#include "game/MatchAccess.h"
#include "game/Paddle.h"
#include "game/Physics.h"
#include "game/PingPongCore.h"
#include "game/Ring.h"
#include "platform/Random.h"

namespace game {

namespace {
bool headToHead() {
    return GameGlobals.gameMode == GameModeHeadToHead;
}
// Used both to tell which table half is near and as a sign: multiplying a y position by it makes
// the near player's half negative. Without a core it gives -1, the same table layout as for a side
// other than 1.
int side() {
    return GameGlobals.core ? GameGlobals.core->getSide() : -1;
}
} // namespace

// Starting from the current tick keeps the stall timeout in enterFrame from counting ticks that
// passed before this object existed.
BallManager::BallManager() : pStateTimer(GameGlobals.tickCount) {}

int BallManager::getNearTableSide() const {
    return side() != 1 ? BackTable : FrontTable;
}

int BallManager::getFarTableSide() const {
    return side() != 1 ? FrontTable : BackTable;
}

void BallManager::startMovie() {
    PingPongCore* core = GameGlobals.core;
    Physics* world = core ? core->getHavok() : nullptr;
    if (!world)
        return;
    // A table may lack some of these surfaces; an empty name marks one that is not there and must
    // not be looked up.
    for (const std::string* name : {&pTableFrontName, &pTableBackName, &pTableBackUprightName}) {
        if (!name->empty())
            world->rigidBody(*name).setFriction(2.0f);
    }
    world->rigidBody("Net front").setRestitution(0.2f);
}

// Tells the far player's active controller whether the ball has bounced on its half. The callers
// here skip it in head-to-head mode.
void BallManager::farBallHitMySide(bool hit) {
    if (Controller* far = match::controller(1)) {
        if (ControllerObject* active = far->getActiveController())
            active->ballHitMySide(hit);
    }
}

// Keeps only the latest contact: if two arrive before the next enterFrame, the second replaces the
// first. A name that matches nothing leaves the code as it was.
void BallManager::collisionHandler(const Contact& contact) {
    Paddle* near = match::paddle(0);
    Paddle* far = match::paddle(1);
    if (contact.count == 1) {
        // A paddle's own report of its serve.
        if (near && contact.name1 == near->getName())
            pBallBounce = NearPaddle;
        else if (far && contact.name1 == far->getName())
            pBallBounce = FarPaddle;
        return;
    }
    const std::string_view name = contact.name2;
    if (name == "Table surface up") {
        pBallBounce = UprightTable;
        GameGlobals.ballFrameStep = -1;
        Game* game = match::game();
        Ball* ball = match::ball();
        PingPongCore* core = GameGlobals.core;
        if (game && ball && core) {
            // Each ring under the ball scores, so overlapping rings all pay out for one bounce.
            for (const std::shared_ptr<Ring>& ring : game->getRings()) {
                if (!ring->checkCollision(ball->getPosition()))
                    continue;
                core->addBonusPoints(ring->getType());
                switch (ring->getType()) {
                case 0:
                    core->playSound(GameGlobals.redRingSound);
                    break;
                case 1:
                    core->playSound(GameGlobals.greenRingSound);
                    break;
                default:
                    core->playSound(GameGlobals.yellowRingSound);
                    break;
                }
            }
        }
    } else if (name == pTableFrontName) {
        pBallBounce = FrontTable;
        // The front half is the far one unless the side is 1, so this reports true for a bounce on
        // the far half and false for one on the near half. The back half below uses the opposite
        // test.
        if (!headToHead())
            farBallHitMySide(side() != 1);
    } else if (!pTableBackUprightName.empty() && name == pTableBackUprightName) {
        pBallBounce = BackTable;
    } else if (name == pTableBackName) {
        pBallBounce = BackTable;
        if (!headToHead())
            farBallHitMySide(side() == 1);
    } else if (name.substr(0, 3) == "Net") {
        pBallBounce = NetContact;
    } else if (near && name == near->getName()) {
        GameGlobals.ballFrameStep = 1;
        pBallBounce = NearPaddle;
    } else if (far && name == far->getName()) {
        GameGlobals.ballFrameStep = -1;
        pBallBounce = FarPaddle;
    } else if (std::find(pOutOfBoundsObjects.begin(), pOutOfBoundsObjects.end(), name) !=
               pOutOfBoundsObjects.end()) {
        pBallBounce = OutOfBounds;
        // Unlike pBallBounce this flag outlives the frame: it stays set until state 1 clears it,
        // so a state that checks it later still sees that the ball went out.
        pOfftable = true;
    }
}

// Judges whether a ball struck before it bounced was already going out; without a core, ball or
// table rectangle the answer is no.
bool BallManager::ballOffTable() const {
    const PingPongCore* core = GameGlobals.core;
    const Ball* ball = match::ball();
    if (!core || !ball || !core->getTableRect())
        return false;
    const Rect& r = *core->getTableRect();
    const Vector& p = ball->getPosition();
    if (p.x < r[0] || p.x > r[2] || p.y < r[1] || p.y > r[3])
        return true;
    // The height allowed above the table shrinks towards the low-y end. With r[3] at 54 and the
    // ball at y = -50 the limit is 4, so a ball 5 above the table there counts as off.
    return p.z - core->getTableHeight() > r[3] + p.y;
}

void BallManager::enterFrame() {
    const int tick = GameGlobals.tickCount;
    const unsigned mode = GameGlobals.gameMode;
    if (pState == 2 && (mode == GameModeTournament || mode == GameModeCareer)) {
        // The near player's serve height swings between 30 and 42 inches.
        pServeOffset += pDeltaOffset;
        // The step turns round at each limit; at 0.3 a frame, one sweep from 6 to -6 takes about
        // 40 frames.
        if (pServeOffset >= 6)
            pDeltaOffset = -0.3f;
        else if (pServeOffset <= -6)
            pDeltaOffset = 0.3f;
    }

    const int faultAtEntry = pFault;
    const int stateAtEntry = pState;
    // Copied so that the net check after runState judges the same contact as the state machine
    // did.
    const int bounce = pBallBounce;
    runState(bounce);
    if (stateAtEntry == 1 || stateAtEntry == 2 || stateAtEntry == 3)
        pStateTimer = tick; // a serve may be awaited for as long as it takes

    // Only head-to-head keeps a fault beyond the frame. There, one raised at tick 200 is cleared
    // at tick 231, unless a new serve clears it sooner.
    if (mode != GameModeHeadToHead)
        pFault = NoFault;
    if (faultAtEntry == NoFault && pFault != NoFault)
        pFaultTimer = tick;
    else if (faultAtEntry != NoFault && pFault != NoFault && tick > pFaultTimer + 30)
        pFault = NoFault;

    if (pInPlay) {
        const Ball* ball = match::ball();
        const float y = ball ? ball->getPosition().y : 0.0f;
        const int s = side();
        if ((bounce == FarPaddle && s * y < 0) || (bounce == NearPaddle && s * y > 0)) {
            if (Ball* b = match::ball())
                b->crossedNet(true);
        }
    }
    // Must follow runState; otherwise one contact would be judged again on the next frame, and a
    // single bounce would look like a double one.
    pBallBounce = NoContact;

    if (pState != pLastState) {
        pStateTimer = tick;
        pLastState = pState;
    }
    // Ends a rally that has stalled, for example with the ball at rest. A state entered at tick
    // 1000 sets the flag at 1301, and states 6 to 11 then settle the point on the next frame.
    if (tick - pStateTimer >= 301)
        pOfftable = true;
}

// Only decides the point; the score changes on the next frame, when state 14 or 15 calls
// awardPoint. A negative playerAtFault or NoFault leaves the earlier value in place.
void BallManager::pointTo(int player, int playerAtFault, int fault) {
    pState = player == 0 ? 14 : 15;
    if (playerAtFault >= 0)
        pPlayerAtFault = playerAtFault;
    if (fault != NoFault)
        pFault = fault;
}

// Goes to the same pause as a finished point but adds no score, so play resumes with another
// serve.
void BallManager::let(int playerAtFault) {
    pState = 16;
    if (Ball* ball = match::ball())
        ball->setTrailOn(false);
    if (Gui* gui = match::gui())
        gui->setLetServeOn(true);
    pEndPointTimer = GameGlobals.tickCount;
    pInPlay = false;
    pPointWon = true;
    pPlayerAtFault = playerAtFault;
}

void BallManager::playCrowd(int player) {
    PingPongCore* core = GameGlobals.core;
    if (!core)
        return;
    // In arcade mode a point for player 1 is a loss for the human player. If it ends the match the
    // final score picks the sound: 7200 earns the medium applause, 900 the groan.
    if (player == 1 && GameGlobals.gameMode == GameModeArcade) {
        if (core->checkForGameover() != 0) {
            const int score = core->getGameScore(0);
            core->playSound(score >= 10000  ? GameGlobals.applauseHeavySound
                            : score >= 5000 ? GameGlobals.applauseMedSound
                            : score >= 1000 ? GameGlobals.applauseLightSound
                                            : GameGlobals.awwSound);
        } else {
            core->playSound(GameGlobals.awwSound);
        }
        return;
    }
    if (core->checkForGameover() != 0)
        core->playSound(GameGlobals.applauseHeavySound);
    else if (pRallyHitCount >= 10)
        core->playSound(GameGlobals.applauseHeavySound);
    else if (pRallyHitCount >= 7)
        core->playSound(GameGlobals.applauseMedSound);
    else if (pRallyHitCount >= 4)
        core->playSound(GameGlobals.applauseLightSound);
}

// The score is added before playCrowd, which asks whether this point ended the match.
void BallManager::awardPoint(int player) {
    pPlayerAtFault = player == 0 ? 1 : 0;
    pInPlay = false;
    pState = 16;
    if (GameGlobals.core)
        GameGlobals.core->addPoint(player);
    pEndPointTimer = GameGlobals.tickCount;
    pPointWon = true;
    if (Ball* ball = match::ball())
        ball->setTrailOn(false);
    playCrowd(player);
}

// Takes one step for contact b, which is NoContact on a frame without one. A state set here is
// acted on in the next frame. Within a state the tests run in order, so a valid bounce wins over
// an off-table flag raised in the same frame.
void BallManager::runState(int b) {
    PingPongCore* core = GameGlobals.core;
    Ball* ball = match::ball();
    Gui* gui = match::gui();
    const bool h2h = headToHead();
    const bool arcade = GameGlobals.gameMode == GameModeArcade;
    const int s = side();
    const int nearSide = getNearTableSide();
    const int farSide = getFarTableSide();

    switch (pState) {
    case 1: {
        GameGlobals.ballFrameStep = 0;
        GameGlobals.ballFrame = 0;
        pServeOffset = 0;
        // Must come before getWhosServe, whose answer chooses between states 2 and 3. Without a
        // core the near player serves.
        if (core)
            core->updateWhosServe();
        if (core && core->getWhosServe() != 0) {
            pState = 3;
            if (!h2h) {
                if (Controller* far = match::controller(1)) {
                    if (ControllerObject* active = far->getActiveController())
                        active->setDelayServe(60);
                }
                // The far player's serve height is drawn once per serve, while the near player's
                // may swing in enterFrame. A draw of 0.5 gives -3, so the ball waits at 33.
                pServeOffset = static_cast<float>(plat::Random::unit()) * -6;
            }
        } else {
            pState = 2;
        }
        if (gui)
            gui->setClickYourMouseOn(false);
        if (ball)
            ball->setActive(false);
        pInPlay = false;
        pPointWon = false;
        pOfftable = false;
        if (!h2h)
            farBallHitMySide(false);
        if (ball)
            ball->setTrailOn(false);
        if (gui)
            gui->setLetServeOn(false);
        pRallyHitCount = 0;
        break;
    }
    case 2:
    case 3: {
        const bool nearServes = pState == 2;
        // The serve has been struck. Leaving here matters: placing the ball again below would zero
        // the velocity the paddle has just given it.
        if (b == (nearServes ? NearPaddle : FarPaddle)) {
            pState = nearServes ? 4 : 5;
            if (nearServes && gui)
                gui->setActivateBallOn(false);
            if (ball)
                ball->setInPlay(true);
            break;
        }
        Paddle* server = match::paddle(nearServes ? 0 : 1);
        if (!ball || !server)
            break;
        const Vector& at = server->getPosition();
        // The ball follows the server's paddle sideways at a fixed 45 from the net line. With s =
        // -1 the near server's ball sits at y = 45.
        ball->setPosition(Vector(at.x, s * (nearServes ? -45.0f : 45.0f), 36 + pServeOffset));
        if (nearServes && !pDisplayedActivateBall) {
            pDisplayedActivateBall = true;
            if (gui)
                gui->setActivateBallOn(true);
        }
        // The ball wakes once the server has drawn back far enough, and sleeps when it comes
        // forward without hitting it.
        const float p = s * at.y;
        // The gap between the two limits stops the ball from flickering: a near paddle at p = -50
        // wakes it, at -47 it keeps its state, and at -44 it sleeps.
        if (nearServes) {
            if (p < -49)
                ball->setActive(true);
            else if (p > -45)
                ball->setActive(false);
        } else {
            if (p > 49)
                ball->setActive(true);
            else if (p < 45)
                ball->setActive(false);
        }
        // Repeated each frame so that the ball's own frame step holds it still until the hit.
        ball->setInPlay(false);
        break;
    }
    case 4:
    case 5: {
        const bool nearServe = pState == 4;
        pFault = NoFault;
        pInPlay = true;
        if (gui)
            gui->setGamePointOn(false);
        if (ball)
            ball->setTrailOn(true);
        // A serve must first bounce on the server's own half; any other contact gives the point
        // away.
        if (nearServe) {
            if (b == nearSide)
                pState = 6;
            else if (b != NoContact)
                pointTo(1, 0, OffTable);
        } else {
            if (b == farSide)
                pState = 7;
            else if (b != NoContact)
                pointTo(0, 1, OffTable);
            // The serve's bounce on the far half has just been reported to the far controller as a
            // ball on its side. This takes it back, since that ball is on its way to the near
            // player.
            if (!h2h)
                farBallHitMySide(false);
        }
        break;
    }
    // The near serve has bounced on its own half and must now reach the far one. A far paddle that
    // meets it before that bounce loses the point, and a second near bounce loses it for the
    // server.
    case 6:
        if (b == UprightTable)
            pState = 11;
        else if (b == farSide)
            pState = 9;
        else if (b == NetContact)
            pState = 12;
        else if (b == FarPaddle)
            pointTo(0, 1, InvalidVolley);
        else if (b == nearSide || pOfftable)
            pointTo(1, 0, pOfftable ? OffTable : InvalidVolley);
        break;
    // The mirror of state 6 for the far player's serve, with no upright to hit.
    case 7:
        if (b == nearSide)
            pState = 8;
        else if (b == NetContact)
            pState = 13;
        else if (b == NearPaddle)
            pointTo(1, 0, InvalidVolley);
        else if (b == farSide || pOfftable)
            pointTo(0, 1, pOfftable ? OffTable : InvalidVolley);
        break;
    // The ball has bounced once on the near half, so only the near paddle can save the point; a
    // second bounce there or a ball gone out is a miss. Other contacts are ignored. State 9
    // mirrors this.
    case 8:
        if (b == NearPaddle) {
            pState = 10;
            ++pRallyHitCount;
        } else if (b == nearSide || pOfftable) {
            pointTo(1, 0, MissedBall);
        }
        break;
    case 9:
        if (b == FarPaddle) {
            pState = 11;
            ++pRallyHitCount;
        } else if (b == farSide || pOfftable) {
            pointTo(0, 1, MissedBall);
        }
        break;
    // The near player has struck the ball. The upright returns it as an opponent would, hence the
    // jump straight to state 11. Net contact is not tested, so a ball that clips the net plays on.
    case 10:
        if (b == UprightTable) {
            pState = 11;
            if (core)
                core->addPoint(0); // arcade: every return that reaches the upright scores
        } else if (b == farSide) {
            pState = 9;
        } else if (b == NearPaddle || b == nearSide || pOfftable) {
            // Off the table takes precedence over the other reasons; TooSoft is left for a stroke
            // that came down on the striker's own half.
            pointTo(1, 0, pOfftable ? OffTable : b == NearPaddle ? InvalidVolley : TooSoft);
        } else if (b == FarPaddle) {
            // The far paddle touched the ball before it bounced: the striker is to blame if it was
            // already going out, otherwise the far player volleyed.
            if (ballOffTable())
                pointTo(1, 0, OffTable);
            else
                pointTo(0, 1, InvalidVolley);
        }
        break;
    case 11:
        if (b == nearSide) {
            pState = 8;
        } else if (b == FarPaddle || b == farSide || pOfftable) {
            // In arcade mode a ball that comes off the upright and misses the near half still
            // counts against the near player. The -1 leaves the blame open until awardPoint names
            // the loser.
            pointTo(arcade ? 1 : 0, -1, pOfftable ? OffTable : TooSoft);
        } else if (b == NearPaddle) {
            if (!ballOffTable() || arcade)
                pointTo(1, 0, InvalidVolley);
            else
                pointTo(0, 1, OffTable);
        }
        break;
    case 12:
    case 13: {
        const int server = pState == 12 ? 0 : 1;
        // After touching the net, a serve that reaches the receiver's half or paddle is replayed.
        // With no contact yet the state waits; anything else gives the receiver the point.
        const bool receiverSide =
            server == 0 ? (b == farSide || b == FarPaddle) : (b == nearSide || b == NearPaddle);
        if (receiverSide)
            let(server);
        else if (b == NoContact)
            pPlayerAtFault = server;
        else
            pointTo(server == 0 ? 1 : 0, server, NoFault);
        break;
    }
    case 14:
        awardPoint(0);
        break;
    case 15:
        awardPoint(1);
        break;
    case 16:
        // Leaving here keeps the state at 16, so no new serve starts after the deciding point.
        if (core && core->checkForGameover() != 0)
            break; // the match is over
        if (gui)
            gui->setGamePointOn(core && core->getGamePoint());
        // A point ended at tick 500 leads to the next serve at tick 591.
        if (GameGlobals.tickCount > pEndPointTimer + 90) {
            pState = 1;
            if (!h2h)
                farBallHitMySide(false);
            pPointWon = false;
        }
        break;
    default:
        break;
    }
}

} // namespace game
