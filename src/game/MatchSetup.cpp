/*
 * Turns a choice of match into the global state and core settings that describe it, without
 * starting play. A name first becomes a mode and round; prepareMatch then checks the whole choice,
 * selects the equipment and settles the opponent. For a tournament it draws a ladder from the seed
 * and fills in the rounds already won, so the opponent comes from the ladder, not the choice.
 */
#include "game/MatchSetup.h"

#include <algorithm>
#include <array>

#include "game/GameGlobals.h"
#include "game/MainAppDelegate.h"
#include "game/OpponentRoster.h"
#include "game/PingPongCore.h"
#include "platform/Log.h"

namespace game {

namespace {

int starLevelOf(int country) {
    const OpponentRow* row = opponentRow(country, "ladder country");
    return row ? row->starLevel : 0;
}

// Eight different countries for the quarter-finals, the player first, drawn from the seed with
// a generator of our own so the game's random sequence is left alone.
std::array<int, 8> tournamentSeeds(uint32_t seed) {
    std::array<int, 40> countries{};
    for (int i = 0; i < 40; ++i)
        countries[static_cast<size_t>(i)] = i + 1;
    uint64_t s = seed * 6364136223846793005ull + 1442695040888963407ull;
    // A partial shuffle: step i swaps in an entry from i to 39, so settled places are never
    // touched again and no country repeats. At i = 7 the remainder is taken by 33, giving j from 7
    // to 39. The shift drops the low bits, which vary least in such a generator.
    for (size_t i = 0; i < 8; ++i) {
        s = s * 6364136223846793005ull + 1442695040888963407ull;
        const size_t j = i + static_cast<size_t>((s >> 33) % (40 - i));
        std::swap(countries[i], countries[j]);
    }
    std::array<int, 8> seeds{};
    std::copy_n(countries.begin(), 8, seeds.begin());
    return seeds;
}

} // namespace

// An unknown name returns false and leaves the choice as it was.
bool matchChoiceNamed(std::string_view name, MatchChoice& choice) {
    if (name == "final") {
        choice.mode = GameModeTournament;
        choice.round = 3;
        return true;
    }
    const std::optional<unsigned> mode = gameModeNamed(name);
    if (!mode)
        return false;
    choice.mode = *mode;
    choice.round = 1;
    return true;
}

bool prepareMatch(MainAppDelegate& delegate, const MatchChoice& choice) {
    Main* main = delegate.mainObject();
    PingPongCore* core = GameGlobals.core;
    if (!main || !core) {
        plat::log("menus: no match before the game is initialised");
        return false;
    }
    // The opponent is checked only in the modes that take it from the choice; the round must be 1
    // to 3 in every mode.
    if (choice.mode > GameModeCareer ||
        (choice.mode != GameModeTournament && choice.mode != GameModeHeadToHead &&
         (choice.opponent < 1 || choice.opponent > 40)) ||
        choice.round < 1 || choice.round > 3) {
        plat::logf("menus: no match of mode %u against %d in round %d", choice.mode, choice.opponent,
                   choice.round);
        return false;
    }
    if (!GameGlobals.setSelectedPaddle(choice.paddle) || !GameGlobals.setSelectedTable(choice.table) ||
        !GameGlobals.setSelectedBall(choice.ball))
        return false;
    GameGlobals.gameMode = choice.mode;
    core->setPaddleIndex(choice.paddle);
    core->setTableIndex(choice.table);
    int opponent = choice.opponent;
    switch (choice.mode) {
    case GameModeTournament: {
        const std::array<int, 8> seeds = tournamentSeeds(choice.seed);
        // -1 marks an empty place, which the loop below relies on to find the end of a round.
        for (auto& row : GameGlobals.ladder)
            row.fill(-1);
        std::copy(seeds.begin(), seeds.end(), GameGlobals.ladder[0].begin());
        GameGlobals.ladderRound = 0;
        GameGlobals.tournamentRound = 1;
        GameGlobals.tournamentOutcome = -1;
        GameGlobals.tournamentCogs = 0;
        GameGlobals.setPickedCountry(seeds[0]);
        GameGlobals.setPlayerCountry(seeds[0]);
        // A later round: the player and the first of each other pair won the rounds before it,
        // and the player's wins gathered their Cogs.
        for (int r = 1; r < choice.round; ++r) {
            // For round 3 with seeds s0 to s7, the first pass writes s0, s2, s4, s6 and the second
            // s0, s4, so the final is against s4. The Cogs count s1 and s2, the opponents beaten
            // on the way.
            auto& before = GameGlobals.ladder[static_cast<size_t>(r - 1)];
            GameGlobals.tournamentCogs += starLevelOf(before[1]) + 1;
            for (size_t m = 0; m < 4 && before[2 * m] != -1; ++m)
                GameGlobals.ladder[static_cast<size_t>(r)][m] = before[2 * m];
        }
        // ladderRound counts from 0 and tournamentRound from 1, so the final is 2 and 3; MatchEnd
        // tests both.
        GameGlobals.ladderRound = choice.round - 1;
        GameGlobals.tournamentRound = choice.round;
        opponent = GameGlobals.ladder[static_cast<size_t>(choice.round - 1)][1];
        break;
    }
    case GameModeCareer:
        GameGlobals.setPlayerCountry(0);
        break;
    default:
        break;
    }
    if (choice.mode != GameModeHeadToHead) {
        GameGlobals.setOpponentCountry(opponent);
        core->setOpponentIndex(opponent);
    }
    plat::logf(plat::LogLevel::Info, "menus: %s match against %d%s", gameModeName(choice.mode),
               choice.mode == GameModeHeadToHead ? 0 : opponent,
               choice.mode == GameModeTournament && choice.round == 3 ? ", the final" : "");
    return true;
}

} // namespace game
