/*
 * Fills the shared block with its cold-start and match-start values, guards the fields used as
 * table indices and translates match modes to and from their tooling names. The setters and table
 * readers share one range test, so a bad index is logged the same way on a write as on a read. The
 * readers use the copies made by setColdStartValues(); before that call even a valid table or ball
 * costs 0.
 */
#include "game/GameGlobals.h"

#include "game/OpponentRoster.h"
#include "platform/Log.h"

namespace game {

Globals GameGlobals;

namespace {
constexpr const char* kRefused = "GameGlobals: %s %d out of range %d..%d, refused";

// Both bounds are inclusive, so callers pass the table size minus one. `what` only names the index
// in the log line.
bool inRange(int value, int low, int high, const char* what) {
    if (value >= low && value <= high)
        return true;
    plat::logf(kRefused, what, value, low, high);
    return false;
}
} // namespace

void Globals::setColdStartValues() {
    upgradesOpen = 0;
    labelFontName = LabelFontName;
    statsMode = 0;
    tournamentNumber = 1;
    messageBannerState = 1;
    faultBannerState = 1;
    // The tablet metrics are always used.
    wideOffsetX = 0;
    screenWidth = 1024;
    screenHeight = 768;
    menuCentreX = 714;
    scrollPageWidth = 786;
    // Must follow the width and height above: 1024 and 768 give a centre of 512, 384.
    screenCentreX = screenWidth * 0.5f;
    screenCentreY = screenHeight * 0.5f;
    tableInfo = TableInfoData;
    ballPrices = BallPriceData;
}

void Globals::setMatchStartValues() {
    reviewPromptDue = 0;
    lastMatchScore = 0;
    upgradesVisited = 0;
    inUpgrades = 0;
    ballAnimationOn = 1;
    ballFrame = -1;
    ballFrameStep = 1;
    paddleAnimating = 0;
    paddleFrame = -1;
    netAnimating = 0;
    netFrame = -1;
    upgradesTab = 0;
}

bool Globals::setSelectedBall(int ball) {
    if (!inRange(ball, 0, BallDesignCount - 1, "ball"))
        return false;
    selectedBall = ball;
    return true;
}

bool Globals::setSelectedTable(int table) {
    if (!inRange(table, 0, TableDesignCount - 1, "table"))
        return false;
    selectedTable = table;
    return true;
}

bool Globals::setSelectedPaddle(int paddle) {
    if (!inRange(paddle, 0, PaddleDesignCount - 1, "paddle"))
        return false;
    selectedPaddle = paddle;
    return true;
}

bool Globals::setPickedCountry(int country) {
    // Starts at 1 because row 0 is the player's own; setPlayerCountry() alone accepts 0.
    if (!inRange(country, 1, CountryCount - 1, "picked country"))
        return false;
    pickedCountry = country;
    return true;
}

bool Globals::setPlayerCountry(int country) {
    if (!inRange(country, 0, CountryCount - 1, "player country"))
        return false;
    playerCountry = country;
    return true;
}

bool Globals::setOpponentCountry(int country) {
    if (!inRange(country, 1, CountryCount - 1, "opponent country"))
        return false;
    opponentCountry = country;
    return true;
}

int Globals::tablePrice(int table) const {
    return inRange(table, 0, TableDesignCount - 1, "table") ? tableInfo[table].price : 0;
}

bool Globals::isThemedTable(int table) const {
    // The range test comes first, so a bad index never reaches the array.
    return inRange(table, 0, TableDesignCount - 1, "table") && tableInfo[table].themed != 0;
}

int Globals::ballPrice(int ball) const {
    return inRange(ball, 0, BallDesignCount - 1, "ball") ? ballPrices[ball] : 0;
}

const char* gameModeName(unsigned mode) {
    switch (mode) {
    case GameModeArcade:
        return "arcade";
    case GameModeTournament:
        return "tournament";
    case GameModeHeadToHead:
        return "h2h";
    case GameModeCareer:
        return "career";
    default:
        return "unknown";
    }
}

// The match is exact and case-sensitive. "unknown" gives nullopt, so gameModeName()'s fallback
// does not convert back.
std::optional<unsigned> gameModeNamed(std::string_view name) {
    if (name == "arcade")
        return GameModeArcade;
    if (name == "tournament")
        return GameModeTournament;
    if (name == "h2h")
        return GameModeHeadToHead;
    if (name == "career")
        return GameModeCareer;
    return std::nullopt;
}

} // namespace game
