// The flag selection, the equipment screen and the tournament ladder, over the real controller
// and the built assets on the virtual clock, without a game behind them.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>

#include "MenuFixture.h"
#include "game/GameGlobals.h"
#include "game/OpponentRoster.h"
#include "menus/MenuViewController.h"
#include "platform/Bundle.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"
#include "platform/Value.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/ScrollView.h"

namespace {

using game::GameGlobals;
using menus::MenuViewController;

std::string localized(const std::string& key) {
    return plat::Bundle::mainBundle().localizedString(key);
}

class MenuSelectionTest : public menutest::MenuFixture {
protected:
    plat::ui::ScrollView& scroller(int tag) { return dynamic_cast<plat::ui::ScrollView&>(*tagged(tag)); }
    std::string labelText(int tag) {
        auto* label = dynamic_cast<plat::ui::Label*>(tagged(tag));
        return label ? label->text() : std::string("<no label>");
    }
    // Every country locked from `firstLocked` on, the ones before it unlocked.
    void lockCountriesFrom(int firstLocked) {
        for (int n = 1; n <= 40; ++n)
            menu->setCountryIsLocked(n, n >= firstLocked ? 1 : 0);
    }
    void unlockEquipment() {
        plat::UserDefaults& d = plat::UserDefaults::standardUserDefaults();
        plat::Value paddles = plat::Value::array();
        for (int i = 0; i < MenuViewController::kPaddleItems; ++i)
            paddles.push_back(plat::Value{{"paddleIndex", i}, {"isLocked", 0}});
        d.setObject("Paddles", paddles);
        for (int t = 0; t < MenuViewController::kTableItems; ++t)
            d.setUnsigned("Table" + std::to_string(t) + "_IsLocked", 0);
        for (int b = 0; b < MenuViewController::kBallItems; ++b)
            d.setUnsigned("Ball" + std::to_string(b) + "_IsLocked", 0);
    }
};

// ---- the flag selection --------------------------------------------------------------------

TEST_F(MenuSelectionTest, FlagsFillTwoPagesOfFourRowsOfFive) {
    struct Case {
        int country;
        double x, y;
    };
    const double page = GameGlobals.scrollPageWidth;
    for (const Case& c : {Case{1, 45, 15}, Case{5, 645, 15}, Case{6, 45, 95}, Case{20, 645, 255},
                          Case{21, 45 + page, 15}, Case{33, 345 + page, 175}, Case{40, 645 + page, 255}}) {
        SCOPED_TRACE(c.country);
        plat::ui::View* cell = tagged(MenuViewController::FlagCellTag + c.country);
        ASSERT_TRUE(cell);
        EXPECT_EQ(cell->superview(), tagged(MenuViewController::FlagScrollTag));
        EXPECT_EQ(cell->frame().origin.x, c.x);
        EXPECT_EQ(cell->frame().origin.y, c.y);
        EXPECT_EQ(labelText(MenuViewController::FlagNameTag + c.country),
                  localized("FlagKey" + std::to_string(c.country)));
    }
    EXPECT_EQ(scroller(MenuViewController::FlagScrollTag).contentSize().width, 2 * page);
}

// Only the lowest locked country offers itself for Cogs: its gear, its price (3 per star, plus 3)
// and its stars; the later locked ones show the lock alone.
TEST_F(MenuSelectionTest, OnlyTheFirstLockedCountryShowsItsPriceAndStars) {
    struct Case {
        int firstLocked;
        std::string price;
    };
    for (const Case& c : {Case{3, "3"}, Case{5, "6"}, Case{17, "15"}}) {
        SCOPED_TRACE(c.firstLocked);
        lockCountriesFrom(c.firstLocked);
        menu->showTeamFlags(true);
        for (int n = 1; n <= 40; ++n) {
            SCOPED_TRACE(n);
            const bool locked = n >= c.firstLocked, first = n == c.firstLocked;
            EXPECT_EQ(shown(MenuViewController::CountryLockTag + n), locked);
            EXPECT_EQ(shown(MenuViewController::FlagButtonTag + n), !locked);
            EXPECT_EQ(shown(MenuViewController::FlagNameTag + n), !locked);
            EXPECT_EQ(shown(MenuViewController::CountryGearTag + n), first);
            EXPECT_EQ(shown(MenuViewController::FlagPriceTag + n), first);
            if (game::OpponentRoster[static_cast<size_t>(n)].starLevel > 0)
                EXPECT_EQ(shown(MenuViewController::FlagStarsTag + n), !locked || first);
            else
                EXPECT_FALSE(tagged(MenuViewController::FlagStarsTag + n));
        }
        EXPECT_EQ(labelText(MenuViewController::FlagPriceTag + c.firstLocked), c.price);
    }
}

TEST_F(MenuSelectionTest, AnUnreportedUnlockShowsAsUnlockedAndStarsFollowTheFlag) {
    lockCountriesFrom(9);
    menu->setCountryIsLocked(6, -1);
    menu->showTeamFlags(false);
    EXPECT_FALSE(shown(MenuViewController::CountryLockTag + 6));
    EXPECT_TRUE(shown(MenuViewController::FlagButtonTag + 6));
    EXPECT_TRUE(shown(MenuViewController::FlagNameTag + 6));
    EXPECT_FALSE(shown(MenuViewController::FlagStarsTag + 6)); // stars hidden when not asked for
    EXPECT_TRUE(shown(MenuViewController::FlagStarsTag + 9));  // the first locked keeps its own
    menu->showTeamFlags(true);
    EXPECT_TRUE(shown(MenuViewController::FlagStarsTag + 6));
}

TEST_F(MenuSelectionTest, UnlockedFlagsIgnoreTouchesWhileTheUpgradesAreOpen) {
    lockCountriesFrom(4);
    for (uint8_t open : {1, 0}) {
        GameGlobals.inUpgrades = open;
        menu->showTeamFlags(true);
        EXPECT_EQ(tagged(MenuViewController::FlagButtonTag + 2)->isUserInteractionEnabled(), open == 0);
    }
}

TEST_F(MenuSelectionTest, TheHeaderNamesWhatThePickIsFor) {
    for (unsigned mode : {game::GameModeCareer, game::GameModeTournament}) {
        GameGlobals.gameMode = mode;
        menu->initTeamSelectHeader();
        EXPECT_EQ(shown(MenuViewController::OpponentHeaderTag), mode == game::GameModeCareer);
        EXPECT_EQ(shown(MenuViewController::TeamHeaderTag), mode != game::GameModeCareer);
    }
}

// A career match set up from a stat-board link skips the flag selection; Back from the equipment
// screen opens it with the career header, whatever header it held before (none at start, the
// tournament's after a tournament).
TEST_F(MenuSelectionTest, BackFromACareerStatLinkShowsTheCareerHeader) {
    for (const bool tournamentBefore : {false, true}) {
        SCOPED_TRACE(tournamentBefore);
        if (tournamentBefore) {
            GameGlobals.gameMode = game::GameModeTournament;
            menu->initTeamSelectHeader();
        }
        menu->playCareerFromStat(7);
        time->runFor(1);
        menu->buttonPress(13);
        time->runFor(1);
        EXPECT_EQ(tagged(MenuViewController::FlagSelectTag)->center().x, 512);
        EXPECT_TRUE(shown(MenuViewController::OpponentHeaderTag));
        EXPECT_FALSE(shown(MenuViewController::TeamHeaderTag));
    }
}

TEST_F(MenuSelectionTest, ACareerPickChoosesTheOpponentAndOpensTheEquipment) {
    GameGlobals.gameMode = game::GameModeCareer;
    menu->buttonPress(MenuViewController::FlagButtonTag + 12);
    EXPECT_EQ(GameGlobals.pickedCountry, 12);
    EXPECT_EQ(GameGlobals.opponentCountry, 12);
    EXPECT_EQ(GameGlobals.playerCountry, 0);
    time->runFor(1);
    EXPECT_EQ(tagged(MenuViewController::EquipmentTag)->center().x, 512);
    EXPECT_EQ(tagged(MenuViewController::FlagSelectTag)->center().x, -1024);
}

// ---- the equipment scrollers -----------------------------------------------------------------

TEST_F(MenuSelectionTest, AScrollerReadsTheItemNearestItsCentreLineAndAHalfRoundsDown) {
    const float pitch = menu->selectorPitch();
    ASSERT_GT(pitch, 100); // half the frame's inner height
    struct Case {
        float pitches;
        int item;
    };
    for (const Case& c : {Case{0, 0}, Case{0.5f, 0}, Case{0.51f, 1}, Case{2.5f, 2}, Case{2.51f, 3},
                          Case{19, 19}, Case{2.49f, 2}}) {
        SCOPED_TRACE(c.pitches);
        EXPECT_EQ(MenuViewController::selectorIndex(c.pitches * pitch, pitch), c.item);
        plat::ui::ScrollView& paddles = scroller(MenuViewController::PaddleSelectorTag);
        paddles.setContentOffset({0, static_cast<double>(c.pitches * pitch)});
        EXPECT_EQ(menu->getSelectorPage(paddles), c.item);
    }
}

TEST_F(MenuSelectionTest, ScrollersSnapToWholeItemsAndStopAtTheLast) {
    const float pitch = menu->selectorPitch();
    struct Case {
        int tag;
        float pitches;
        int item;
    };
    for (const Case& c : {Case{MenuViewController::PaddleSelectorTag, 3.4f, 3},
                          Case{MenuViewController::TableSelectorTag, 0.5f, 0},
                          Case{MenuViewController::BallSelectorTag, 30, 19},
                          Case{MenuViewController::TableSelectorTag, 30, 23}}) {
        SCOPED_TRACE(c.tag);
        plat::ui::ScrollView& s = scroller(c.tag);
        s.setContentOffset({0, static_cast<double>(c.pitches * pitch)});
        menu->adjustSelectorScroll(s);
        time->runFor(1);
        EXPECT_NEAR(s.contentOffset().y, c.item * pitch, 0.01);
    }
    // Other scroll views are left where they are.
    plat::ui::ScrollView& flags = scroller(MenuViewController::FlagScrollTag);
    flags.setContentOffset({100, 0});
    menu->adjustSelectorScroll(flags);
    time->runFor(1);
    EXPECT_EQ(flags.contentOffset().x, 100);
}

TEST_F(MenuSelectionTest, TheTableScrollerAtItsTopSelectsTheFreeTable) {
    unlockEquipment();
    struct Case {
        int page;
        int table;
    };
    for (const Case& c : {Case{0, 23}, Case{1, 0}, Case{23, 22}}) {
        SCOPED_TRACE(c.page);
        scroller(MenuViewController::TableSelectorTag).setContentOffset({0, c.page * menu->selectorPitch()});
        menu->verifySelections();
        EXPECT_EQ(GameGlobals.selectedTable, c.table);
    }
}

// A scroller caught in its bounce past an end chooses its nearest item, not an index off the list.
TEST_F(MenuSelectionTest, AScrollerBouncedPastAnEndChoosesItsNearestItem) {
    unlockEquipment();
    const float pitch = menu->selectorPitch();
    scroller(MenuViewController::PaddleSelectorTag).setContentOffset({0, -60});
    scroller(MenuViewController::TableSelectorTag).setContentOffset({0, 40 * pitch});
    scroller(MenuViewController::BallSelectorTag).setContentOffset({0, 25 * pitch});
    menu->verifySelections();
    EXPECT_TRUE(menu->alertsShown().empty());
    EXPECT_EQ(GameGlobals.selectedPaddle, 0);
    EXPECT_EQ(GameGlobals.selectedTable, 22);
    EXPECT_EQ(GameGlobals.selectedBall, 19);
}

// A locked ball stops the match with the invalid-selection alert; the paddle and the table read
// before it are already chosen.
TEST_F(MenuSelectionTest, ALockedBallRaisesTheAlertYetKeepsThePaddleAndTableChoices) {
    unlockEquipment();
    plat::UserDefaults::standardUserDefaults().setUnsigned("Ball2_IsLocked", 1);
    GameGlobals.selectedBall = 5;
    const float pitch = menu->selectorPitch();
    scroller(MenuViewController::PaddleSelectorTag).setContentOffset({0, 3 * pitch});
    scroller(MenuViewController::TableSelectorTag).setContentOffset({0, 5 * pitch});
    scroller(MenuViewController::BallSelectorTag).setContentOffset({0, 2 * pitch});
    menu->verifySelections();
    ASSERT_FALSE(menu->alertsShown().empty());
    EXPECT_EQ(menu->alertsShown().back(), MenuViewController::AlertInvalidSelection);
    EXPECT_EQ(GameGlobals.selectedPaddle, 3);
    EXPECT_EQ(GameGlobals.selectedTable, 4);
    EXPECT_EQ(GameGlobals.selectedBall, 5);
    EXPECT_TRUE(menu->view()); // the menus stay: no match started
}

// ---- the tournament ladder -------------------------------------------------------------------

class MenuLadderTest : public MenuSelectionTest {
protected:
    // The tournament button, then a flag, from a fresh launch (no country picked before).
    void pickForTournament(int tournament, int country) {
        GameGlobals.pickedCountry = 0;
        GameGlobals.gameMode = game::GameModeTournament;
        GameGlobals.tournamentNumber = tournament;
        menu->initializeLadder();
        menu->setupLadder();
        menu->handleFlagSelect(MenuViewController::FlagButtonTag + country);
    }
    std::array<int, 8> roundZero() const { return GameGlobals.ladder[0]; }
};

TEST_F(MenuLadderTest, ThePlayerTakesSlotZeroAndASeedOfTheSameCountryGivesWay) {
    struct Case {
        int tournament, country;
        std::array<int, 8> seeds;
        int opponent;
    };
    for (const Case& c :
         {Case{1, 7, {7, 4, 22, 10, 13, 15, 19, 20}, 4}, Case{1, 1, {1, 4, 7, 10, 13, 15, 19, 20}, 4},
          Case{10, 33, {33, 14, 15, 16, 17, 18, 19, 20}, 14}}) {
        SCOPED_TRACE(c.country);
        pickForTournament(c.tournament, c.country);
        EXPECT_EQ(roundZero(), c.seeds);
        EXPECT_EQ(GameGlobals.playerCountry, c.country);
        EXPECT_EQ(GameGlobals.opponentCountry, c.opponent);
        EXPECT_EQ(GameGlobals.tournamentOutcome, -1);
        EXPECT_EQ(labelText(MenuViewController::MatchupTag),
                  localized("FlagKey" + std::to_string(c.country)) + " VS. " +
                      localized("FlagKey" + std::to_string(c.opponent)));
    }
}

// Every tournament with every pick gives eight different countries, the player first.
TEST_F(MenuLadderTest, EveryTournamentSeatsEightDifferentCountries) {
    plat::LogCapture log;
    for (int t = 1; t <= MenuViewController::kTournaments; ++t)
        for (int pick = 1; pick <= 40; ++pick) {
            SCOPED_TRACE(testing::Message() << t << " " << pick);
            GameGlobals.tournamentNumber = t;
            GameGlobals.pickedCountry = pick;
            menu->initializeLadder();
            menu->setupLadder();
            const std::array<int, 8> seeds = roundZero();
            EXPECT_EQ(seeds[0], pick);
            EXPECT_EQ(std::set<int>(seeds.begin(), seeds.end()).size(), 8u);
            EXPECT_TRUE(std::all_of(seeds.begin(), seeds.end(), [](int n) { return n >= 1 && n <= 40; }));
        }
    EXPECT_FALSE(log.contains("gives way")); // a country of the same strength was always free
}

// The search for a country of the same strength finds none when all of them are seeded: the
// seed gives way to the highest free country instead of becoming an empty slot.
TEST_F(MenuLadderTest, ASeedWithNoFreeCountryOfItsStrengthGivesWayToAnyFreeOne) {
    plat::LogCapture log;
    GameGlobals.tournamentNumber = 0; // no fixed tournament: round 0 stays as the test sets it
    GameGlobals.ladder[0] = {1, 2, 3, 4, 5, 6, 7, 8};
    GameGlobals.pickedCountry = 3;
    menu->initializeLadder();
    EXPECT_EQ(menu->getAlternateTeam(3), -1); // the four countries of no stars are all in
    menu->setupLadder();
    EXPECT_EQ(roundZero(), (std::array<int, 8>{3, 2, 40, 4, 5, 6, 7, 8}));
    EXPECT_TRUE(log.contains("country 3 gives way to country 40"));
    int flags = 0;
    for (const auto& v : tagged(MenuViewController::LadderTag)->subviews())
        if (auto* image = dynamic_cast<plat::ui::ImageView*>(v.get());
            image && image->bounds().size.width == 91)
            ++flags;
    EXPECT_EQ(flags, 8);
}

TEST_F(MenuLadderTest, ChangingTheTournamentWrapsRoundAndRedrawsTheMatchUp) {
    struct Case {
        int from, step, to;
    };
    for (const Case& c : {Case{10, 1, 1}, Case{1, -1, 10}, Case{4, 1, 5}}) {
        SCOPED_TRACE(c.from);
        pickForTournament(c.from, 40);
        menu->buttonPress(c.step < 0 ? 42 : 43);
        EXPECT_EQ(GameGlobals.tournamentNumber, c.to);
        const auto& seeds = MenuViewController::kTournamentSeeds[static_cast<size_t>(c.to - 1)];
        EXPECT_EQ(roundZero()[1], seeds[1]);
        EXPECT_EQ(GameGlobals.opponentCountry, seeds[1]);
        EXPECT_EQ(labelText(MenuViewController::TournamentLabelTag),
                  localized("TournamentKey") + " " + std::to_string(c.to));
        EXPECT_EQ(labelText(MenuViewController::MatchupTag),
                  localized("FlagKey40") + " VS. " + localized("FlagKey" + std::to_string(seeds[1])));
    }
}

// Below the bracket: the selector only before the first match, the header from the second round
// on, the congratulations and the turning trophy after a won final.
TEST_F(MenuLadderTest, TheLowerPartFollowsTheTournament) {
    pickForTournament(1, 1);
    EXPECT_TRUE(shown(MenuViewController::TournamentSelectorTag));
    EXPECT_FALSE(shown(MenuViewController::MatchHeaderTag));
    EXPECT_EQ(tagged(MenuViewController::MatchupTag)->frame().origin.y, 542);

    GameGlobals.tournamentRound = 2;
    GameGlobals.ladderRound = 1;
    GameGlobals.ladder[1] = {1, 10, 13, 20, -1, -1, -1, -1};
    menu->showTournament();
    EXPECT_FALSE(shown(MenuViewController::TournamentSelectorTag));
    EXPECT_TRUE(shown(MenuViewController::MatchHeaderTag));
    EXPECT_EQ(tagged(MenuViewController::MatchupTag)->frame().origin.y, 570);
    EXPECT_EQ(GameGlobals.opponentCountry, 10);
    EXPECT_EQ(tagged(MenuViewController::LadderTag)->center().x, 512);

    GameGlobals.tournamentRound = 4;
    GameGlobals.ladder[2] = {1, 20, -1, -1, -1, -1, -1, -1};
    GameGlobals.ladder[3] = {1, -1, -1, -1, -1, -1, -1, -1};
    GameGlobals.tournamentOutcome = 1;
    ASSERT_EQ(menu->isPaddleLocked(7), 1) << "locked, as on a fresh install";
    menu->showTournament();
    EXPECT_TRUE(shown(MenuViewController::CongratulationsTag));
    EXPECT_FALSE(shown(MenuViewController::MatchupTag));
    EXPECT_FALSE(shown(MenuViewController::MatchHeaderTag));
    EXPECT_FALSE(shown(MenuViewController::TournamentSelectorTag));
    EXPECT_TRUE(menu->trophyAnimating());
    // The screen only shows the win: the champion's paddle comes with the final's result.
    EXPECT_EQ(menu->isPaddleLocked(7), 1);
}

// The trophy shows frames 1 to 14 in turn; a start while a stop is pending does not restart it,
// and the pending stop ends the timer on its next tick.
TEST_F(MenuLadderTest, TheTrophyTurnsThroughItsFramesAndStopsOnTheNextTick) {
    menu->startTrophyAnim();
    std::vector<int> frames;
    // Each step ends just past a frame's date: the timer reckons its dates from its start, so a
    // date that a sum of steps only reaches to the last bit of rounding may fall a step later.
    for (int tick = 0; tick < 16; ++tick) {
        time->runFor(1.0 / 15 + 1e-6);
        frames.push_back(menu->trophyAnimFrame());
    }
    EXPECT_EQ(frames, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0, 1, 2}));
    menu->stopTrophyAnim();
    menu->startTrophyAnim(); // the timer still exists: nothing
    EXPECT_EQ(menu->trophyAnimFrame(), -1);
    time->runFor(1.0 / 15);
    EXPECT_FALSE(menu->trophyAnimating());
    menu->startTrophyAnim();
    EXPECT_TRUE(menu->trophyAnimating());
    EXPECT_EQ(menu->trophyAnimFrame(), 0);
}

} // namespace
