/*
 * Keeps the points, the serve and the run state of a match. addPoint and setPlayerScore store the
 * new points and then tell MatchEnd through scoreChanged, while updateWhosServe works out the
 * server from those points and remembers it in pWhoServedLast. setState acts on the state being
 * left before it stores the new one. The game length starts at 0, so setGameToXPoints has to come
 * before play: until then a two-point lead already counts as a win. The delegate, ball, game, GUI
 * and camera manager may be absent, and their steps are then skipped.
 */
#include "game/PingPongCore.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "game/GameBase.h"
#include "game/GameGlobals.h"
#include "game/MatchEnd.h"
#include "game/OpponentRoster.h"
#include "platform/Log.h"

namespace game {

namespace {
constexpr const char* kBadIndex = "PingPongCore: %s %d out of range %d..%d, refused";
constexpr const char* kBadRunState = "PingPongCore: %d is no run state, refused";

bool checkIndex(int value, int low, int high, const char* what) {
    if (value >= low && value <= high)
        return true;
    plat::logf(kBadIndex, what, value, low, high);
    return false;
}

bool isRunState(int s) {
    return s >= 0 && s <= 9 && s != 5;
}
} // namespace

PingPongCore::PingPongCore() {
    // Only player 0 gets a starting position here; player 1 stays at 0, 0 until a head-to-head
    // match starts playing or setMouseWho is called.
    mousePos[0] = {static_cast<int>(GameGlobals.screenCentreX + 20), 630};
}

PingPongCore::~PingPongCore() = default;

PObject* PingPongCore::getPaddle(int index) const {
    // With no paddles added the upper bound is -1, so even index 0 is refused.
    if (!checkIndex(index, 0, getPaddleCount() - 1, "paddle"))
        return nullptr;
    return pPaddleList[static_cast<size_t>(index)].get();
}

void PingPongCore::setPlayerPointSound(int player, int sound) {
    if (checkIndex(player, 0, 1, "player"))
        pPlayerPointSound[player] = sound;
}

int PingPongCore::getGameScore(int player) const {
    return checkIndex(player, 0, 1, "player") ? pPoints[player] : 0;
}

void PingPongCore::setPlayerScore(int player, int score) {
    if (!checkIndex(player, 0, 1, "player"))
        return;
    pPoints[player] = score;
    // Comes after the store, so that MatchEnd judges the new points.
    scoreChanged();
}

// The match is decided the moment its deciding point counts, whoever asks afterwards.
void PingPongCore::scoreChanged() {
    if (myBase)
        if (MatchEnd* end = myBase->matchEnd())
            end->scoreChanged();
}

void PingPongCore::setWhoServesFirst(int player) {
    if (checkIndex(player, 0, 1, "first server"))
        pServesFirst = player;
}

void PingPongCore::setWhosServe(int player) {
    // -1 means nobody has served yet: the next updateWhosServe then takes its server without a
    // change of sides.
    if (checkIndex(player, -1, 1, "server"))
        pWhoServedLast = player;
}

void PingPongCore::setGameToXPoints(int points) {
    if (checkIndex(points, 1, INT32_MAX, "game length"))
        pGameToXPoints = points;
}

void PingPongCore::setChangeServeAfterXPoint(int points) {
    // At least 1, because updateWhosServe divides by this value.
    if (checkIndex(points, 1, INT32_MAX, "serve change"))
        pChangeServeAfterXPoints = points;
}

float PingPongCore::getSpeedupMultiplier() const {
    // The difficulty is added on each read, so a change to it counts at once without setting the
    // multiplier again.
    return pSpeedupMultiplier + GameGlobals.difficulty;
}

// A refused index leaves the previous one in place, and the result tells the caller which
// happened. The paddle and table setters work the same way.
bool PingPongCore::setOpponentIndex(int index) {
    if (!checkIndex(index, 0, OpponentRosterSize - 1, "opponent index"))
        return false;
    pOpponentIndex = index;
    return true;
}

bool PingPongCore::setPaddleIndex(int index) {
    if (!checkIndex(index, 0, PaddleDesignCount - 1, "paddle index"))
        return false;
    pPaddleIndex = index;
    return true;
}

bool PingPongCore::setTableIndex(int index) {
    if (!checkIndex(index, 0, TableDesignCount - 1, "table index"))
        return false;
    pTableIndex = index;
    return true;
}

std::array<int, 2>* PingPongCore::getMousePos(int player) {
    // Points into the core's own array: what the caller writes through it changes the stored
    // position, and it must not outlive the core.
    return checkIndex(player, 0, 1, "player") ? &mousePos[player] : nullptr;
}

void PingPongCore::addPoint(int player) {
    if (!checkIndex(player, 0, 1, "player"))
        return;
    // Outside arcade either player's point raises that player's count. In arcade only player 0
    // gains, and a point for player 1 takes a life instead.
    if (GameGlobals.gameMode != GameModeArcade) {
        playSound(player == 1 ? GameGlobals.pointOpponentSound : GameGlobals.pointPlayerSound);
        ++pPoints[player];
    } else if (player == 0) {
        pPoints[0] = std::min(pPoints[0] + 1, MaxArcadeScore);
        ++arcadeMultiplier;
    } else {
        // Lives stop at 0, which ends the game.
        pPoints[1] = std::max(pPoints[1] - 1, 0);
        // A lost life ends the streak, which brings getArcadeMultiplier back to 1.
        arcadeMultiplier = 0;
    }
    scoreChanged();
}

void PingPongCore::resetPoints() {
    pPoints[0] = 0;
    pPoints[1] = GameGlobals.gameMode == GameModeArcade ? ArcadeLives : 0;
    arcadeMultiplier = 0;
    pWhoServedLast = -1;
}

int PingPongCore::checkForGameover() const {
    if (GameGlobals.gameMode == GameModeArcade)
        return pPoints[1] <= 0 ? 1 : 0;
    const int d = pPoints[0] - pPoints[1];
    // Reaching the game length is not enough without a lead of two: with a length of 11, 11-10
    // plays on and 12-10 returns 1.
    if (d >= 2 && pPoints[0] >= pGameToXPoints)
        return 1;
    if (d <= -2 && pPoints[1] >= pGameToXPoints)
        return 2;
    return 0;
}

bool PingPongCore::getGamePoint() const {
    if (GameGlobals.gameMode == GameModeArcade)
        return false;
    // With a length of 11, 10-9 and 11-10 are game points, but 10-10 is not, since the next point
    // cannot give a lead of two.
    return pPoints[0] != pPoints[1] && std::max(pPoints[0], pPoints[1]) >= pGameToXPoints - 1;
}

void PingPongCore::updateWhosServe() {
    int server;
    if (GameGlobals.gameMode == GameModeArcade || pGameMode == 1) {
        server = 0;
    } else if (pPoints[0] >= pGameToXPoints - 1 && pPoints[1] >= pGameToXPoints - 1) {
        // Flips the remembered server on each call, so in deuce this method must run once per
        // point; a second call would hand the serve back.
        server = pWhoServedLast == 0 ? 1 : 0; // deuce: alternate every point
    } else {
        // With player 1 serving first and a change every 2 points, totals 0 and 1 give server 1,
        // totals 2 and 3 give (1 + 1) % 2 = 0.
        server = (pServesFirst + (pPoints[0] + pPoints[1]) / pChangeServeAfterXPoints) % 2;
    }
    if (pWhoServedLast == -1) {
        pWhoServedLast = server; // the first serve of a game is no change of service
    } else if (server != pWhoServedLast) {
        switchSides();
        pWhoServedLast = server;
    }
}

void PingPongCore::switchSides() {
    if (pGui)
        pGui->initServiceBreak();
    if (pCameraManager) {
        const int camera = pCameraManager->getActiveCameraName();
        // Cameras 0 to 3 give way to the one numbered five higher, so 2 becomes 7; with another
        // camera active nothing changes.
        if (camera >= 0 && camera <= 3)
            pCameraManager->activateCamera(camera + 5);
    }
}

int PingPongCore::getArcadeMultiplier() const {
    // Integer division makes steps of ten: a streak of 0-9 gives 1, 10-19 gives 2, and 40 or more
    // gives 5.
    return std::min(arcadeMultiplier / 10 + 1, 5);
}

void PingPongCore::addBonusPoints(int power) {
    // 2^power x 25, computed wide and capped so that no power overflows.
    const double base = std::min(std::ldexp(25.0, std::clamp(power, -64, 64)), double(MaxArcadeScore));
    // The fraction is dropped before multiplying: power -1 is 12.5, so at multiplier 2 it adds 24,
    // not 25. The sum is made in 64 bits and capped before it is narrowed.
    const int64_t bonus = static_cast<int64_t>(base) * getArcadeMultiplier();
    pPoints[0] = static_cast<int>(std::min<int64_t>(pPoints[0] + bonus, MaxArcadeScore));
}

int PingPongCore::calcScore() const {
    const int p0 = pPoints[0];
    const int p1 = pPoints[1];
    const int g = pGameToXPoints;
    // Points past the game length earn nothing, and being behind costs nothing. An 11-7 win at
    // length 11 gives 1100 + 4000 = 5100; in a tournament with pLevel 2 that is tripled to 15300.
    int score = std::min(p0, g) * 100 + std::min(std::max(p0 - p1, 0) * 1000, g * 1000);
    if (GameGlobals.gameMode == GameModeTournament)
        score *= pLevel + 1;
    return score;
}

void PingPongCore::startGame() {
    // The points are cleared first, so the opponent data, game, referee and ball are all set up
    // against a fresh score.
    resetPoints();
    restartGame();
    GameGlobals.tickCount = 0;
    if (pGame) {
        pGame->setOpponentData();
        pGame->reset();
    }
    if (pBallManager)
        pBallManager->setState(1);
    if (pBall)
        pBall->reset();
}

void PingPongCore::restoreOpponentData() {
    if (pGame)
        pGame->setOpponentData();
}

void PingPongCore::setMouseWho(int player, int x, int y) {
    if (checkIndex(player, 0, 1, "player"))
        mousePos[player] = {x, y};
}

void PingPongCore::setState(int s) {
    if (!isRunState(s)) {
        plat::logf(kBadRunState, s);
        return;
    }
    const unsigned state = static_cast<unsigned>(s);
    // Asking for the current state again does nothing, so the score and match-over steps below run
    // once per change, not once per call.
    if (state == GameGlobals.runState)
        return;

    switch (state) {
    case RunStateIdle:
        stopMusic(); // and nothing is stored
        return;
    case RunStateTournamentFinished:
        // runState still holds the old state here, so the score is added only when play itself
        // ends in a win for player 0, not when this state is reached from another one.
        if (GameGlobals.runState == RunStatePlaying && checkForGameover() == 1)
            addScore(calcScore());
        break;
    case RunStateMatchOver:
        switch (GameGlobals.gameMode) {
        case GameModeArcade:
            if (myBase)
                myBase->setScore(pPoints[0]);
            break;
        case GameModeTournament:
            if (myBase)
                myBase->setScore(getScore());
            break;
        case GameModeHeadToHead:
            // The delegate ends a head-to-head match itself. The match is over all the same: left
            // in the playing state, a later pause would bring up the pause screen over the menus.
            if (myBase) {
                myBase->gameOverHead2Head();
                myBase->stopMusic();
            }
            break;
        default:
            break;
        }
        break;
    case RunStatePlaying:
        // Head-to-head is played in the portrait view, where the screen height runs along x and
        // the width along y. The two players therefore start at opposite ends of the width, 120
        // from each edge.
        if (GameGlobals.gameMode == GameModeHeadToHead) {
            mousePos[0] = {static_cast<int>(GameGlobals.screenHeight * 0.5f + 20),
                           static_cast<int>(GameGlobals.screenWidth - 120)};
            mousePos[1] = {static_cast<int>(GameGlobals.screenHeight * 0.5f - 20), 120};
        } else {
            mousePos[0] = {static_cast<int>(GameGlobals.screenCentreX + 20), 630};
        }
        break;
    default:
        break;
    }
    // Stored last, because the cases above still need the state being left.
    GameGlobals.runState = state;
}

void PingPongCore::playSound(const std::shared_ptr<audio::ALBuffer>& buffer) {
    if (myBase)
        myBase->playSound(buffer);
}

void PingPongCore::stopMusic() {
    if (myBase)
        myBase->stopMusic();
}

void PingPongCore::adjustSpin(float tilt) {
    // The ball receives a third of the tilt: 0.9 arrives as 0.3.
    if (pBall)
        pBall->adjSideSpin(tilt / 3);
}

} // namespace game
