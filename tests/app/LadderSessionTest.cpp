// Career and tournament play from launch, through the flag selection, the equipment screen and
// the ladder, with taps on the window as a person gives them, on the virtual clock. The matches'
// results are forced through the rules object (the points of both players), so each match ends
// through its real banners, records and screens. Screenshots of the flag selection, the
// equipment screen and the ladder are left in the build tree (tests/app/screenshots).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "GameApp.h"
#include "Options.h"
#include "Script.h"
#include "SessionHarness.h"
#include "game/GameGlobals.h"
#include "game/MainAppDelegate.h"
#include "game/PingPongCore.h"
#include "game/Projection.h"
#include "menus/GKManager.h"
#include "menus/MenuViewController.h"
#include "platform/Application.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"
#include "platform/Value.h"
#include "platform/audio/AudioSession.h"
#include "platform/gfx/GLSurface.h"
#include "platform/gfx/Image.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Label.h"
#include "platform/ui/Motion.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/Window.h"
#include "support/VirtualTime.h"

using game::GameGlobals;
using menus::MenuViewController;

namespace {

// Window points of the screens' buttons (1024 x 768). The small panels are centred at (714, 470)
// (panel point (x, y) = window (422 + x, 235 + y)), the large ones at (512, 394) (window
// (16 + x, 94 + y)), the ladder at (512, 462) (window (16 + x, 154 + y)).
constexpr plat::Point kPlayButton{714, 330};         // main menu, button 0 at (125, 63) 335 x 65
constexpr plat::Point kCareerButton{714, 330};       // modes, button 7 at (125, 63)
constexpr plat::Point kTournamentButton{714, 405};   // modes, button 10 at (125, 138)
constexpr plat::Point kEquipmentNext{824, 636};      // equipment, button 14 at (640, 510)
constexpr plat::Point kLadderNextButton{876, 721};   // ladder, button 12 at (765, 533) 190 x 69
constexpr plat::Point kPreviousTournament{191, 736}; // ladder selector (148, 555), button 42 55 x 55

// One item down the table scroller (x 368-656 on the window), slowly, resting before the lift.
constexpr const char* kOneTableDown = "0 down 1 512 460\n+0.05 move 1 512 420\n+0.05 move 1 512 380\n"
                                      "+0.05 move 1 512 340\n+0.05 move 1 512 300\n+0.05 move 1 512 268\n"
                                      "+0.4 up 1\n";

// The centre of country n's flag button on the first page of the flag selection: the scroller
// sits at (103, 96.5) on the placard.
plat::Point countryFlag(int country) {
    const plat::Point cell = MenuViewController::flagCellOrigin(country, 786);
    return {16 + 103 + cell.x + 45.5, 94 + 96.5 + cell.y + 22.5};
}

long long countriesValue(int row, const char* key) {
    const plat::Value rows = plat::UserDefaults::standardUserDefaults().arrayForKey("Countries");
    return rows[static_cast<size_t>(row)][key].get<long long>();
}

class LadderSession : public sessiontest::Session {
public:
    LadderSession() : Session(options(), "") {}
    ~LadderSession() { players.clear(); }
    static app::Options options() {
        app::Options options;
        // A screenshot on the way out keeps every frame's picture readable.
        options.screenshot =
            (std::filesystem::path(std::getenv("PINGPONG_HOME")) / "ladder_last.png").string();
        return options;
    }

    // Plays script lines from now (times relative to now), then lets the menus move.
    void play(const std::string& lines, double settle) {
        std::string error;
        auto script = app::parseScript(lines, "step", &error);
        ASSERT_TRUE(script) << error;
        players.push_back(
            std::make_unique<app::ScriptPlayer>(std::move(*script), game->window(), application));
        players.back()->start();
        time.runFor(settle);
    }
    // A finger down and up at a window point.
    void tap(plat::Point at, double settle = 1.0) {
        play("0 tap " + std::to_string(at.x) + " " + std::to_string(at.y) + "\n", settle);
    }
    // Ends the running match with these points (near player first) and waits for its end.
    bool forceResult(int near, int far) {
        if (!runUntil([] { return GameGlobals.runState == game::RunStatePlaying && GameGlobals.core; }, 5))
            return false;
        GameGlobals.core->setPlayerScore(0, near);
        GameGlobals.core->setPlayerScore(1, far);
        return runUntil([] { return GameGlobals.runState != game::RunStatePlaying; }, 30);
    }
    // Waits through the title animation until the main menu is in.
    void toMainMenu() {
        application.launch();
        ASSERT_TRUE(runUntil([&] { return menu() && shownAt(MenuViewController::MainMenuTag, 714); }, 10));
    }

    std::vector<std::unique_ptr<app::ScriptPlayer>> players;
};

using sessiontest::shareNear;

// Play, Career, a country of two stars, Play: a career match against that country; lost 5-11,
// it lands in both rows of the records and on the career board.
TEST(LadderSessionTest, ACareerMatchFromTheFlagsLandsInTheRecordsAndOnTheBoard) {
    LadderSession s;
    ASSERT_TRUE(s.game);
    s.toMainMenu();
    MenuViewController* menu = s.menu();
    ASSERT_TRUE(menu);
    menu->setCountryIsLocked(9, 0); // a country of two stars, won before
    s.tap(kPlayButton);
    ASSERT_TRUE(s.shownAt(MenuViewController::ModesTag, 714));
    s.tap(kCareerButton);
    ASSERT_TRUE(s.shownAt(MenuViewController::FlagSelectTag, 512));
    const plat::Image flags = s.screenshot("ladder_flags.png");
    // The first row of flags on the dark frame: Ireland's green, white and orange.
    EXPECT_GT(shareNear(flags, 168, 212, 18, 30, {0x16, 0x9b, 0x62, 255}), 0.8);

    s.tap(countryFlag(9));
    EXPECT_EQ(GameGlobals.opponentCountry, 9);
    EXPECT_EQ(GameGlobals.gameMode, game::GameModeCareer);
    ASSERT_TRUE(s.shownAt(MenuViewController::EquipmentTag, 512));

    // The table scroller starts at the free table, still locked until the player takes it: the
    // match is refused. One table down (a slow drag that stops before the finger lifts, so the
    // scroller snaps to the nearest item) is table 0, which the player owns.
    s.tap(kEquipmentNext);
    EXPECT_NE(GameGlobals.runState, game::RunStatePlaying);
    ASSERT_FALSE(menu->alertsShown().empty());
    EXPECT_EQ(menu->alertsShown().back(), MenuViewController::AlertInvalidSelection);
    ASSERT_TRUE(plat::ui::AlertView::current());
    plat::ui::AlertView::current()->dismissWithClickedButtonIndex(0, false);
    s.play(kOneTableDown, 1.5);
    auto* tables = dynamic_cast<plat::ui::ScrollView*>(
        s.game->window().viewWithTag(MenuViewController::TableSelectorTag));
    ASSERT_TRUE(tables);
    EXPECT_EQ(tables->contentOffset().y, menu->selectorPitch());
    s.screenshot("ladder_equipment.png");

    s.tap(kEquipmentNext);
    ASSERT_EQ(GameGlobals.runState, game::RunStatePlaying) << "the equipment was refused";
    EXPECT_EQ(GameGlobals.core->getOpponentIndex(), 9);
    EXPECT_EQ(GameGlobals.selectedTable, 0);
    EXPECT_EQ(GameGlobals.selectedPaddle, 0);
    EXPECT_EQ(GameGlobals.selectedBall, 0);
    ASSERT_TRUE(s.forceResult(5, 11));
    // The career board comes up with the saved result.
    ASSERT_TRUE(s.runUntil([&] { return s.shownAt(MenuViewController::StatsTag, 512); }, 20));
    s.time.runFor(1); // the slide
    s.screenshot("ladder_career_board.png");

    EXPECT_EQ(countriesValue(0, "star2loss"), 1);
    EXPECT_EQ(countriesValue(0, "star2PF"), 5);
    EXPECT_EQ(countriesValue(0, "star2PA"), 11);
    EXPECT_EQ(countriesValue(9, "star2win"), 1);
    EXPECT_EQ(countriesValue(9, "star2PF"), 11);
    EXPECT_EQ(countriesValue(9, "star2PA"), 5);
    const std::string html = menu->boardHTML(MenuViewController::CareerBoardTag);
    auto totals = [](int w, int l, int pf, int pa) {
        std::string cells;
        for (int v : {w, l, pf, pa})
            cells += "<td width=\"214\" align=\"center\">" + std::to_string(v) + "</td>";
        return cells;
    };
    EXPECT_NE(html.find(totals(0, 1, 5, 11)), std::string::npos);
    EXPECT_NE(html.find("'9');\">"), std::string::npos);
    EXPECT_NE(html.find(totals(1, 0, 11, 5)), std::string::npos);
}

// Tournament 10 (the previous of 1) for Ireland, three won rounds: the trophy turns, the fifth
// tournament won earns its achievement, and the tournament number wraps to 1.
TEST(LadderSessionTest, ATournamentWonThroughThreeRoundsShowsTheTrophyAndWraps) {
    LadderSession s;
    ASSERT_TRUE(s.game);
    s.toMainMenu();
    MenuViewController* menu = s.menu();
    ASSERT_TRUE(menu);
    // Four tournaments won before this one.
    plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults();
    plat::Value rows = defaults.arrayForKey("Countries");
    rows[0]["tournwin"] = 4;
    rows[1]["tournwin"] = 4;
    defaults.setObject("Countries", rows);

    s.tap(kPlayButton);
    s.tap(kTournamentButton);
    ASSERT_TRUE(s.shownAt(MenuViewController::FlagSelectTag, 512));
    s.tap(countryFlag(1));
    ASSERT_TRUE(s.shownAt(MenuViewController::LadderTag, 512));
    EXPECT_EQ(GameGlobals.playerCountry, 1);
    s.tap(kPreviousTournament, 0.5);
    EXPECT_EQ(GameGlobals.tournamentNumber, 10);
    EXPECT_EQ(GameGlobals.ladder[0], (std::array<int, 8>{1, 14, 15, 16, 17, 18, 19, 20}));
    EXPECT_EQ(GameGlobals.opponentCountry, 14);
    const plat::Image ladder = s.screenshot("ladder_round1.png");
    // Ireland's flag in slot 0 of the quarter-finals (window (16 + 75, 154 + 22)).
    EXPECT_GT(shareNear(ladder, 60, 167, 18, 18, {0x16, 0x9b, 0x62, 255}), 0.8);

    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE(round);
        const int opponent = GameGlobals.opponentCountry;
        s.tap(kLadderNextButton);
        ASSERT_TRUE(s.shownAt(MenuViewController::EquipmentTag, 512));
        if (round == 1)
            s.play(kOneTableDown, 1.5); // the scrollers keep their places from match to match
        s.tap(kEquipmentNext);
        ASSERT_EQ(GameGlobals.runState, game::RunStatePlaying);
        EXPECT_EQ(GameGlobals.core->getOpponentIndex(), opponent);
        ASSERT_TRUE(s.forceResult(11, 3));
        ASSERT_TRUE(s.runUntil([&] { return s.shownAt(MenuViewController::LadderTag, 512); }, 20));
        EXPECT_EQ(GameGlobals.tournamentRound, round + 1);
        EXPECT_EQ(GameGlobals.ladder[static_cast<size_t>(round)][0], 1);
        if (round == 2)
            s.screenshot("ladder_round3.png");
    }
    EXPECT_EQ(GameGlobals.tournamentOutcome, 1);
    EXPECT_TRUE(menu->trophyAnimating());
    plat::ui::View* congratulations = s.game->window().viewWithTag(MenuViewController::CongratulationsTag);
    ASSERT_TRUE(congratulations);
    EXPECT_FALSE(congratulations->isHidden());
    s.time.runFor(0.4);
    s.screenshot("ladder_won.png");
    EXPECT_EQ(countriesValue(0, "tournwin"), 5);
    EXPECT_EQ(countriesValue(1, "tournwin"), 5);
    // Signed in since the title ended: the achievement is reported at once and owed no more.
    ASSERT_TRUE(menu->gkManager().isLoggedIn());
    EXPECT_EQ(defaults.integerForKey("TournWins5"), 0);
    EXPECT_EQ(menu->gkManager().getAchievementForIdentifier("KELVOR_TOURNAMENTPRO"), 100);
    EXPECT_EQ(defaults.integerForKey("TournWins10"), 1);
    EXPECT_EQ(GameGlobals.tournamentNumber, 1);

    // Next after the final: the anthem ends and the tournament board comes.
    s.tap(kLadderNextButton);
    EXPECT_TRUE(s.runUntil([&] { return s.shownAt(MenuViewController::StatsTag, 512); }, 5));
    EXPECT_FALSE(menu->trophyAnimating());
}

} // namespace
