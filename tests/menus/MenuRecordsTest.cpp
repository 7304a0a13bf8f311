// The progress records, the stat boards and the game service gateway, over the real controller
// and a game service of their own on the virtual clock.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "MenuFixture.h"
#include "game/GameGlobals.h"
#include "game/OpponentRoster.h"
#include "menus/GKAchievementHandler.h"
#include "menus/GKManager.h"
#include "menus/LocalizedPattern.h"
#include "menus/MenuViewController.h"
#include "platform/Bundle.h"
#include "platform/GameService.h"
#include "platform/KeyedArchiver.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Plist.h"
#include "platform/Reachability.h"
#include "platform/UserDefaults.h"
#include "platform/Value.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/GameCenterViewController.h"
#include "support/OddThings.h"

namespace {

using game::GameGlobals;
using menus::GKManager;
using menus::MenuViewController;

using menutest::defaults;

// Reads the record anew on each call, so a test sees what the controller has stored by then and
// not an earlier copy.
plat::Value countries() {
    return defaults().arrayForKey("Countries");
}

// Row 0 holds the player's own totals and row n those of country n, so one match shows up in two
// rows.
long long stat(int row, const char* key) {
    return countries()[static_cast<size_t>(row)][key].get<long long>();
}

// Built on each call, because startWorld gives every test a fresh home.
std::string failedSubmitsPath() {
    return plat::Paths::documents() + "/" + GKManager::kFailedSubmitsFile;
}

// If nothing can be unarchived the result is a default Value, so a size of 0 does not tell a
// missing file from an empty list.
plat::Value storedFailures() {
    auto v = plat::KeyedUnarchiver::unarchiveObjectWithFile(failedSubmitsPath());
    return v ? *v : plat::Value();
}

// Puts a game service and its gateway behind the menu: the menu reports to gk, and gk passes the
// reports on to service. The answers come on the virtual clock, so a test has to run the time
// after a sign-in or a report before it looks at the service or the queue.
class MenuRecordsTest : public menutest::MenuFixture {
protected:
    // The order matters: the service's file lies in the home that startWorld sets up, the manager
    // needs the service, and buildMenu calls wire, which hands the manager to the menu.
    void SetUp() override {
        plat::Reachability::setOverride(plat::Reachability::kReachable); // the service needs the network
        startWorld();
        service = std::make_unique<plat::GameService>(plat::Paths::applicationSupport() + "/service.plist");
        gk = std::make_unique<GKManager>(*service);
        buildMenu();
    }
    void wire(MenuViewController& m) override {
        m.setGKManager(gk.get());
        // Each sign-in thus reports the achievements still owed. The handler belongs to this
        // manager, so a test that replaces gk goes on without it unless it sets one again.
        gk->setAuthenticatedHandler([this] { menu->reportQueuedAchievements(); });
    }
    // The menu holds a plain pointer to the manager, so it goes first, then the manager, which
    // refers to the service. The base teardown then finds no alert and no menu left and does the
    // rest.
    void TearDown() override {
        while (plat::ui::AlertView* alert = plat::ui::AlertView::current())
            alert->dismissWithClickedButtonIndex(0, false);
        menu.reset();
        gk.reset();
        MenuFixture::TearDown();
        menus::GKAchievementHandler::purgeSharedInstance();
    }
    // Signs in as at launch (the true), which is tried even while the service is disabled. A
    // failed ASSERT here leaves only this helper, not the test that called it.
    void signIn() {
        gk->registerForAuthenticationNotification();
        gk->authenticateLocalPlayer(true);
        time->runFor(0.1);
        ASSERT_TRUE(gk->isLoggedIn());
    }
    // Gives 0 both for an achievement the service does not hold and for one without progress.
    double progress(const std::string& id) {
        for (const auto& a : service->achievements())
            if (a.identifier == id)
                return a.percentComplete;
        return 0;
    }
    // Gives -1 for a board without an entry; the callers expect positive values, so the two cannot
    // be confused.
    long long best(const std::string& board) {
        for (const auto& e : service->leaderboardEntries())
            if (e.leaderboard == board)
                return e.value;
        return -1;
    }

    // Declared before gk so that it is destroyed after it: the manager is built on a reference to
    // this service.
    std::unique_ptr<plat::GameService> service;
    std::unique_ptr<GKManager> gk;
};

TEST_F(MenuRecordsTest, FirstLaunchCreatesFortyOneRowsTheFlagsAndTenEmptyArcadeEntries) {
    const plat::Value rows = countries();
    ASSERT_EQ(rows.size(), 41u);
    for (int n = 0; n < 41; ++n) {
        SCOPED_TRACE(n);
        ASSERT_EQ(rows[n].size(), 37u);
        EXPECT_EQ(rows[n].begin().key(), "countryIndex");
        EXPECT_EQ(rows[n]["countryIndex"], n);
        // Row 0 and country 1 start open (0), countries 2 to 40 locked (1).
        EXPECT_EQ(menu->isCountryLocked(n), n > 1 ? 1 : 0);
        EXPECT_EQ(rows[n]["star3PF"], 0);
    }
    // These flags have three states: 1 while the achievement is not earned, -1 when it is earned
    // but could not be reported yet, and 0 once it is settled.
    EXPECT_EQ(defaults().integerForKey("TournWins5"), 1);
    EXPECT_EQ(defaults().integerForKey("TournWins10"), 1);
    const plat::Value arcade = defaults().arrayForKey("Arcade");
    ASSERT_EQ(arcade.size(), 10u);
    EXPECT_EQ(arcade[9], (plat::Value{{"name", ""}, {"score", 0}}));
}

TEST_F(MenuRecordsTest, AShortCountriesRecordIsPaddedWithLockedRowsAndKeepsItsValues) {
    plat::Value rows = countries();
    // Leaves rows 0 to 20 of the 41. Row 20 then gets values that differ from the defaults, so
    // that overwriting it would show.
    rows.erase(rows.begin() + 21, rows.end());
    rows[20]["isLocked"] = 0;
    rows[20]["star1win"] = 7;
    defaults().setObject("Countries", rows);
    // An achievement already settled must stay so: the defaults may fill gaps but must not put
    // this flag back to 1.
    defaults().setInteger("TournWins5", 0);
    menu->initDefaultCountryLocks();
    ASSERT_EQ(countries().size(), 41u);
    EXPECT_EQ(stat(20, "star1win"), 7);
    EXPECT_EQ(menu->isCountryLocked(20), 0);
    for (int n = 21; n < 41; ++n)
        EXPECT_EQ(menu->isCountryLocked(n), 1) << n;
    EXPECT_EQ(defaults().integerForKey("TournWins5"), 0);
}

// A loss 5-11 against a star-2 country, then the career board shows the new totals.
TEST_F(MenuRecordsTest, ACareerLossFillsTheOpponentsStarSlotOnBothRowsAndTheBoard) {
    const int a = 9;
    // The slot names checked below depend on this star level, so a change in the roster stops the
    // test here and not in a row of puzzling failures.
    ASSERT_EQ(game::OpponentRoster[a].starLevel, 2);
    menu->setCountryIsLocked(a, 0);
    GameGlobals.opponentCountry = a;
    menu->saveCareer(a, false, 5, 11);
    EXPECT_EQ(stat(0, "star2loss"), 1);
    EXPECT_EQ(stat(0, "star2PF"), 5);
    EXPECT_EQ(stat(0, "star2PA"), 11);
    EXPECT_EQ(stat(0, "star2win"), 0);
    // The opponent's row mirrors the match: the player's loss is its win, and its points are 11
    // for and 5 against. The slot is again star2, taken from the opponent's level on both rows.
    EXPECT_EQ(stat(a, "star2win"), 1);
    EXPECT_EQ(stat(a, "star2PF"), 11);
    EXPECT_EQ(stat(a, "star2PA"), 5);
    EXPECT_EQ(stat(a, "isLocked"), 0);
    EXPECT_EQ(menu->isCountryLocked(a + 1), 1); // a loss unlocks nothing
    // (0 - 1) x 3 x 1000 + (5 - 11) x 3 x 100, kept as the signed number it is.
    EXPECT_EQ(stat(0, "careerScore"), -4800);
    EXPECT_EQ(menu->getModeScore(), -4800);
    // Writes the defaults out, so that the file itself can be checked for the signed number and
    // not just the value in memory.
    ASSERT_TRUE(defaults().synchronize());
    const auto file = plat::Plist::readFile(defaults().path());
    ASSERT_TRUE(file);
    EXPECT_EQ((*file)["Countries"][0]["careerScore"], -4800) << (*file)["Countries"][0].dump();
    const std::string html = menu->boardHTML(MenuViewController::CareerBoardTag);
    // The cells looked for are the player's row: flag 0, then 0 wins, 1 loss, 5 points for and 11
    // against. The link further down is there because country 9 was opened above.
    EXPECT_NE(
        html.find("<tr bgcolor=#043817><td width=\"91\" align=\"center\"><img src=flag0.png width=91 "
                  "height=45 border=0 /></td><td width=\"214\" align=\"center\">0</td><td width=\"214\" "
                  "align=\"center\">1</td><td width=\"214\" align=\"center\">5</td><td width=\"214\" "
                  "align=\"center\">11</td></tr>"),
        std::string::npos);
    EXPECT_NE(html.find("javascript:play('career://','9');"), std::string::npos);
    EXPECT_NE(html.find("class=\"hdclr\">Wins</span>"), std::string::npos);
    EXPECT_EQ(html.find("**"), std::string::npos);
}

TEST_F(MenuRecordsTest, ACareerWinSignedInUnlocksTheNextCountryItsPaddleAndAchievement) {
    signIn();
    GameGlobals.opponentCountry = 4;
    menu->setCountryIsLocked(4, 0);
    menu->saveCareer(4, true, 11, 3);
    time->runFor(0.1);
    EXPECT_EQ(menu->isCountryLocked(5), 0);
    EXPECT_EQ(progress("KELVOR_NOTBAD"), 100);
    // The paddle comes with beating country 4, and as the player is signed in it is freed at once
    // instead of being owed.
    EXPECT_EQ(defaults().arrayForKey("Paddles")[4]["isLocked"], 0);
    EXPECT_EQ(best("KELVOR_WINS"), 1);
    // One win at weight 1 gives 1000, and the lead of 11 - 3 = 8 points gives 800. The star-2
    // country in the test above weighs 3.
    EXPECT_EQ(best("KELVOR_SCORE"), 1000 + 800);
    EXPECT_EQ(GameGlobals.reviewPromptDue, 1);
}

// There is no row 41: beating country 40 runs the unlock again each time, writing no row.
TEST_F(MenuRecordsTest, BeatingTheLastCountrySignedOutShowsThePaddleBannerAndOwesTheAchievement) {
    GameGlobals.opponentCountry = 40;
    menu->saveCareer(40, true, 11, 9);
    ASSERT_EQ(menu->bannersShown().size(), 1u);
    EXPECT_EQ(menu->bannersShown()[0].image, "unlock-paddle16");
    EXPECT_EQ(menu->bannersShown()[0].title, "New paddle unlocked!");
    // Signed out, the paddle is marked -1: won, but waiting for its achievement to be reported.
    EXPECT_EQ(defaults().arrayForKey("Paddles")[16]["isLocked"], -1);
    EXPECT_EQ(countries().size(), 41u);
    // Signed in later: the owed achievement is paid and the paddle freed.
    signIn();
    // The sign-in fires the handler set in wire, which reports what is owed; the clock runs on so
    // that the service can answer.
    time->runFor(0.1);
    EXPECT_EQ(progress("KELVOR_BARFPUKE"), 100);
    EXPECT_EQ(defaults().arrayForKey("Paddles")[16]["isLocked"], 0);
}

// Every branch of a country's unlock: signed in or out, won or bought, locked or still owing its
// achievement. Country 5 follows the beaten country 4 (paddle 4, "KELVOR_NOTBAD"); country 3
// follows 2 (no paddle, "KELVOR_UNLOCKMEXICO"); country 22 follows 21 (neither).
TEST_F(MenuRecordsTest, AnUnlockSetsTheRowThePaddleTheBannerAndTheAchievementAsItsCaseSays) {
    // Has a file of its own, so its manager can stay signed out while gk stays signed in; the
    // cases then just swap the manager the menu uses.
    plat::GameService outService(plat::Paths::applicationSupport() + "/signed-out.plist");
    auto signedOut = std::make_unique<GKManager>(outService); // never signs in
    signIn();
    // The row and the paddle use the same numbers: 1 locked, 0 free, -1 owing an achievement.
    // state is both written to the row beforehand and passed to unlockCountry.
    struct Case {
        const char* name;
        bool signedIn, bought;
        int country, state, paddleBefore;
        int rowAfter, paddleAfter;
        const char* banner; // image of the banner shown, "" for none
        const char* reported;
    };
    const int paddle4 = 4;
    // A row reaches 0 only when its achievement is reported, so winning country 5 signed in gives
    // 0 and signed out gives -1. Buying beats nobody: the paddle stays at 1, nothing is reported
    // and the banner shows the flag. Country 22 has no achievement and ends at -1 even when signed
    // in. An owed row seen signed out frees a locked paddle with its banner, but stays owed
    // itself.
    for (const Case& c : {
             Case{"won, signed in", true, false, 5, 1, 1, 0, 0, "", "KELVOR_NOTBAD"},
             Case{"bought, signed in", true, true, 5, 1, 1, -1, 1, "unlock-flag5", ""},
             Case{"won, signed out", false, false, 5, 1, 1, -1, -1, "unlock-paddle4", ""},
             Case{"bought, signed out", false, true, 5, 1, 1, -1, 1, "unlock-flag5", ""},
             Case{"won without paddle, signed out", false, false, 3, 1, 1, -1, 1, "unlock-flag3", ""},
             Case{"won without achievement, signed in", true, false, 22, 1, 1, -1, 1, "", ""},
             Case{"owed, signed in", true, false, 5, -1, -1, 0, 0, "", "KELVOR_NOTBAD"},
             Case{"owed, signed out, paddle locked", false, false, 5, -1, 1, -1, 0, "unlock-paddle4", ""},
             Case{"owed, signed out, paddle free", false, false, 5, -1, 0, -1, 0, "", ""},
             Case{"unlocked", true, false, 5, 0, 1, 0, 1, "", ""},
         }) {
        SCOPED_TRACE(c.name);
        // The defaults leave existing rows alone, so the records of the case before have to be
        // removed to get fresh ones.
        defaults().removeObjectForKey("Countries");
        defaults().removeObjectForKey("Paddles");
        menu->initDefaultCountryLocks();
        menu->setCountryIsLocked(c.country, c.state);
        // Only paddle 4 takes the state of the case; paddles 0 to 3 are locked in all of them.
        plat::Value paddles = plat::Value::array();
        for (int i = 0; i <= paddle4; ++i)
            paddles.push_back(
                plat::Value{{"paddleIndex", i}, {"isLocked", i == paddle4 ? c.paddleBefore : 1}});
        defaults().setObject("Paddles", paddles);
        // Both sides must forget the earlier cases: an achievement already held at 100 % is not
        // sent again, and the next case could not see its report.
        service->resetAchievements(nullptr);
        gk->resetAchievements();
        time->runFor(0.1);
        menu->setGKManager(c.signedIn ? gk.get() : signedOut.get());
        signedOut->setAuthenticatedHandler({});
        // Banners pile up over the cases, so each case is measured against the number shown before
        // it.
        const size_t banners = menu->bannersShown().size();

        menu->unlockCountry(c.country, c.bought, c.state);
        time->runFor(0.1);
        EXPECT_EQ(menu->isCountryLocked(c.country), c.rowAfter);
        EXPECT_EQ(plat::UserDefaults::standardUserDefaults()
                      .arrayForKey("Paddles")[paddle4]["isLocked"]
                      .get<long long>(),
                  c.paddleAfter);
        if (*c.banner) {
            ASSERT_EQ(menu->bannersShown().size(), banners + 1);
            EXPECT_EQ(menu->bannersShown().back().image, c.banner);
        } else {
            EXPECT_EQ(menu->bannersShown().size(), banners);
        }
        // Nothing but the expected achievement may be there. For a case that reports none the name
        // is empty, so any achievement at all fails.
        for (const auto& a : service->achievements())
            EXPECT_TRUE(a.identifier == c.reported && a.percentComplete == 100) << a.identifier;
        if (*c.reported) {
            EXPECT_EQ(progress(c.reported), 100);
        }
    }
    // signedOut is destroyed when this body ends, before TearDown, so the menu must not be left
    // pointing at it.
    menu->setGKManager(gk.get());
}

TEST_F(MenuRecordsTest, TheFifthTournamentEarnsItsAchievementOnceAndTheNumberWraps) {
    signIn();
    const int a = 1;
    // Starts at 9 so that the six tournaments carry the number over its wrap from 10 to 1.
    GameGlobals.tournamentNumber = 9;
    for (int t = 1; t <= 6; ++t) {
        SCOPED_TRACE(t);
        // A tournament is three rounds; winning the third wins the tournament and raises tournwin
        // by one.
        for (int r = 1; r <= 3; ++r)
            menu->saveTourn(a, true, 11, 7, r);
        time->runFor(0.1);
        EXPECT_EQ(stat(0, "tournwin"), t);
        EXPECT_EQ(stat(a, "tournwin"), t);
        // The flag stays at 1 for four tournaments and drops to 0 at the fifth; the sixth leaves
        // it there.
        EXPECT_EQ(defaults().integerForKey("TournWins5"), t >= 5 ? 0 : 1);
    }
    EXPECT_EQ(progress("KELVOR_TOURNAMENTPRO"), 100);
    EXPECT_EQ(progress("KELVOR_TOURNAMENTEXPERT"), 0);
    // 9 -> 10 -> 1 -> 2 ...
    EXPECT_EQ(GameGlobals.tournamentNumber, 5);
    EXPECT_EQ(stat(0, "r3win"), 6);
    EXPECT_EQ(best("KELVOR_T_TWINS"), 6);
    // 6 x (1000 + 3000 + 5000 x 2) + 6 x 4 x (100 + 300 + 500)
    EXPECT_EQ(stat(0, "tournScore"), 6 * 14000 + 24 * 900);
}

// Signed out, the fifth tournament won leaves its achievement owed: -1, stored as every record's
// value is, a 32-bit word (4294967295), and read back as -1.
TEST_F(MenuRecordsTest, AnAchievementOwedIsStoredAsMinusOne) {
    for (int t = 1; t <= 5; ++t)
        for (int r = 1; r <= 3; ++r)
            menu->saveTourn(1, true, 11, 7, r);
    const plat::Value stored = defaults().objectForKey("TournWins5");
    // The type is checked as well as the number: what is stored must be a signed integer holding
    // -1, not an unsigned word that only reads as one.
    ASSERT_TRUE(stored.is_number_integer() && !stored.is_number_unsigned()) << stored.dump();
    EXPECT_EQ(stored.get<long long>(), -1);
}

// Earlier installs stored every record as an unsigned 32-bit word: read back, they are the
// signed numbers they stood for.
TEST_F(MenuRecordsTest, RecordsStoredAsUnsignedWordsReadAsTheSignedNumbersTheyStoodFor) {
    plat::Value rows = countries();
    // 4294967296 - 4200 = 4294963096, the 32-bit word that stands for -4200.
    rows[0]["careerScore"] = 4294967296ULL - 4200;
    defaults().setObject("Countries", rows);
    defaults().setUnsigned("UpgradePoints", 4294967295ULL);
    defaults().setUnsigned("TournWins5", 4294967295ULL);
    // Mode 0 makes getModeScore read the career score, the one changed above.
    GameGlobals.statsMode = 0;
    EXPECT_EQ(menu->getModeScore(), -4200);
    EXPECT_EQ(menu->getUpgradePoints(), -1);
    menu->setUpgradePoints(-20); // and written signed from now on
    EXPECT_EQ(defaults().objectForKey("UpgradePoints"), -20)
        << defaults().objectForKey("UpgradePoints").dump();
    signIn();
    // Reports only what is owed, so the flag stored as 4294967295 has to be understood as -1 for
    // the achievement to go out.
    menu->reportQueuedAchievements();
    time->runFor(0.1);
    EXPECT_EQ(progress("KELVOR_TOURNAMENTPRO"), 100) << "an owed achievement of an earlier install";
}

TEST_F(MenuRecordsTest, ALostTournamentMatchCountsInItsRoundAndShowsTheTournamentBoard) {
    // The arguments are the opponent, whether the player won, the points for and against, and the
    // round.
    menu->saveTourn(1, false, 0, 9, 2);
    EXPECT_EQ(stat(0, "r2loss"), 1);
    EXPECT_EQ(stat(0, "r2PA"), 9);
    EXPECT_EQ(stat(1, "r2loss"), 1);
    // Saving the match has switched the stats to the tournament, so the score read next is the
    // tournament's. Round 2 weighs 3: 3 x 1000 for the loss and 9 x 3 x 100 for the points.
    EXPECT_EQ(GameGlobals.statsMode, 1);
    // -3000 - 2700
    EXPECT_EQ(menu->getModeScore(), -5700);
}

// Arcade names are the player's typing: escaped in the board.
TEST_F(MenuRecordsTest, ArcadeScoresKeepTheTenBestAndNamesShowAsTyped) {
    signIn();
    // The scores rise from 100 to 1000, so each new one goes in at the top and fills the board
    // exactly.
    for (int i = 1; i <= 10; ++i)
        menu->storeArcadeScore("p" + std::to_string(i), i * 100);
    // 550 falls between 600 and 500, which is index 5, and pushes the 100 off the end; 200 is then
    // the last place.
    menu->storeArcadeScore("<b>x</b>", 550);
    GameGlobals.lastMatchScore = 50;
    menu->saveArcadeScore(); // lower than all ten: stored, dropped, still reported
    time->runFor(0.1);
    const plat::Value arcade = defaults().arrayForKey("Arcade");
    ASSERT_EQ(arcade.size(), 10u);
    EXPECT_EQ(arcade[0]["score"], 1000);
    EXPECT_EQ(arcade[5]["name"], "<b>x</b>");
    EXPECT_EQ(arcade[9]["score"], 200);
    // The service is sent the score of the match itself, whether or not it stayed on the board.
    EXPECT_EQ(best("KELVOR_A_ARCADE"), 50);
    const std::string html = menu->boardHTML(MenuViewController::ArcadeBoardTag);
    // The record keeps the name exactly as typed; it is escaped only when the HTML is made.
    EXPECT_NE(html.find("&lt;b&gt;x&lt;/b&gt;"), std::string::npos);
    EXPECT_EQ(html.find("<b>x</b>"), std::string::npos);
    EXPECT_NE(html.find(">10.</td>"), std::string::npos);
    menu->clearScores();
    EXPECT_EQ(defaults().arrayForKey("Arcade")[0]["score"], 0);
}

// A new board's ten empty places hold 0 too: a player's 0 still goes on it, ahead of them, while
// among players' entries of one score the earlier one stays ahead and a full board keeps its own.
TEST_F(MenuRecordsTest, AScoreOfZeroGoesOnTheBoardAheadOfItsEmptyPlaces) {
    struct Case {
        const char* what;
        std::vector<std::string> before; // names submitted with 0 first
        int rank;                        // where "Ann" stands afterwards (-1: not kept)
    };
    // Ann goes before the empty places but behind an earlier 0: index 0 on a new board, index 1
    // after one Bob. After ten Bobs she would stand eleventh and drops off.
    for (const Case& c : {Case{"a new board", {}, 0}, Case{"after another player's 0", {"Bob"}, 1},
                          Case{"a board of ten players' 0", std::vector<std::string>(10, "Bob"), -1}}) {
        SCOPED_TRACE(c.what);
        menu->clearScores();
        for (const std::string& name : c.before)
            menu->storeArcadeScore(name, 0);
        menu->storeArcadeScore("Ann", 0);
        const plat::Value arcade = defaults().arrayForKey("Arcade");
        ASSERT_EQ(arcade.size(), 10u);
        // Ann is stored once per case, so the index found is her only place, and -1 means she was
        // not kept.
        int rank = -1;
        for (size_t i = 0; i < arcade.size(); ++i)
            if (arcade[i]["name"] == "Ann")
                rank = static_cast<int>(i);
        EXPECT_EQ(rank, c.rank) << arcade.dump();
        // Builds the board from the present record, so that the HTML read next belongs to this
        // case.
        menu->initArcadeStatBoard();
        const std::string html = menu->boardHTML(MenuViewController::ArcadeBoardTag);
        EXPECT_EQ(html.find(">Ann</td>") != std::string::npos, c.rank >= 0);
    }
}

TEST_F(MenuRecordsTest, BoardsShowLocksLinksAndCycleWithTheArrows) {
    menu->initTournStatBoard();
    const std::string html = menu->boardHTML(MenuViewController::TournBoardTag);
    // A country still locked shows the lock in place of its flag and has no link. Country 1 is
    // open from the start and can be played, country 2 is locked, and row 0 is the player, who is
    // no opponent.
    EXPECT_NE(html.find("<img src=flag-lock.png width=91 height=45 border=0 />"), std::string::npos);
    EXPECT_NE(html.find("javascript:play('tourn://','1');"), std::string::npos);
    EXPECT_EQ(html.find("javascript:play('tourn://','2');"), std::string::npos);
    EXPECT_EQ(html.find("javascript:play('tourn://','0');"), std::string::npos);
    menu->setupStatViews(0);
    for (int expected : {1, 2, 0, 2, 1}) {
        // From mode 0 the steps are +1, +1 and +1 (1, 2, then round to 0), followed by -1 and -1
        // (back round to 2, then 1), so both directions cross the wrap.
        menu->changeScoreboard(expected == 2 && GameGlobals.statsMode == 0   ? -1
                               : expected == 1 && GameGlobals.statsMode == 2 ? -1
                                                                             : 1);
        EXPECT_EQ(GameGlobals.statsMode, expected);
        // The tags of the three boards follow one another from CareerBoardTag, so the mode serves
        // as the offset. The view tagged 41 belongs to mode 2 alone.
        EXPECT_FALSE(menu->viewWithTag(MenuViewController::CareerBoardTag + expected)->isHidden());
        EXPECT_EQ(menu->viewWithTag(41)->isHidden(), expected != 2);
    }
}

// The one review hook: 0.6 s after the stats screen starts sliding in, and only when a won match
// made it due.
TEST_F(MenuRecordsTest, TheStatsScreenAsksForAReviewSixTenthsOfASecondAfterAWin) {
    const std::string question =
        menus::fillPattern(plat::Bundle::mainBundle().localizedString("ReviewRequestHeader"),
                           {plat::Bundle::mainBundle().localizedString("GameNameIpadKey")});
    // First the case without a win: a whole second passes, well beyond the 0.6 s, and no question
    // comes.
    GameGlobals.reviewPromptDue = 0;
    menu->showStats(0);
    time->runFor(1);
    EXPECT_EQ(plat::ui::AlertView::current(), nullptr);

    GameGlobals.reviewPromptDue = 1;
    menu->showStats(0);
    // 0.59 s is just before the moment and the further 0.02 s just past it, so a delay that moves
    // by more than a hundredth either way fails.
    time->runFor(0.59);
    EXPECT_EQ(plat::ui::AlertView::current(), nullptr);
    time->runFor(0.02);
    ASSERT_NE(plat::ui::AlertView::current(), nullptr);
    EXPECT_EQ(plat::ui::AlertView::current()->title(), question);
}

TEST_F(MenuRecordsTest, TheStatsButtonsOpenTheServicesLeaderboardsAndAchievements) {
    signIn();
    // Gives the leaderboard screen one entry to list, so that its single row can be checked.
    gk->reportScore(3, "KELVOR_T_SCORE");
    time->runFor(0.1);
    menu->showStats(1);
    time->runFor(1);
    menu->buttonPress(34);
    time->runFor(0.5);
    plat::ui::GameCenterViewController* screen = gk->presentedScreen();
    ASSERT_TRUE(screen);
    EXPECT_EQ(screen->viewState(), plat::ui::GameCenterViewController::Leaderboards);
    ASSERT_EQ(screen->rows().size(), 1u);
    EXPECT_EQ(screen->rows()[0].value, "3");
    // The first screen is closed and given time to go before the next button is pressed, so the
    // screen found afterwards is the one that button opened.
    screen->done();
    time->runFor(0.5);
    menu->buttonPress(35);
    time->runFor(0.5);
    ASSERT_TRUE(gk->presentedScreen());
    EXPECT_EQ(gk->presentedScreen()->viewState(), plat::ui::GameCenterViewController::Default);
    EXPECT_FALSE(gk->presentedScreen()->rows().empty());
}

TEST(MenuStatsFormatTest, ScoresAreGroupedInThreesWithTheirSign) {
    struct Case {
        int value;
        const char* text;
    };
    // The lowest int is written as a subtraction because 2147483648 does not fit an int. It has no
    // positive counterpart either, so the formatter cannot simply negate its value.
    for (const Case& c : {Case{0, "0"}, Case{999, "999"}, Case{1000, "1,000"}, Case{1234567, "1,234,567"},
                          Case{-4800, "-4,800"}, Case{-2147483647 - 1, "-2,147,483,648"}})
        EXPECT_EQ(MenuViewController::formatIntWithCommas(c.value), c.text);
}

// Every achievement the records report has a description in the bundle.
TEST(MenuAchievementsTest, EveryReportedAchievementHasADescription) {
    plat::GameService service(plat::Paths::applicationSupport() + "/d.plist");
    std::set<std::string> described;
    for (const auto& d : service.achievementDescriptions()) {
        EXPECT_FALSE(d.title.empty()) << d.identifier;
        described.insert(d.identifier);
    }
    // Runs past both ends of the countries 1 to 40, so a number without a country must also give
    // either no identifier or a described one.
    for (int k = -1; k <= 41; ++k) {
        for (int paddle : {-1, 2, 3, 7, 19}) {
            const std::string id = MenuViewController::getAchievementCategory(paddle, k);
            if (!id.empty()) {
                EXPECT_TRUE(described.count(id)) << id;
            }
        }
    }
    // The tournament achievements do not depend on a country or a paddle, so they are checked by
    // name.
    EXPECT_TRUE(described.count("KELVOR_TOURNAMENTPRO"));
    EXPECT_TRUE(described.count("KELVOR_TOURNAMENTEXPERT"));
}

// A career achievement says which country to beat (by its name on the flags) and what it wins:
// the next country, the paddle by the number on its card, or both.
TEST(MenuAchievementsTest, CareerAchievementsNameTheCountryToBeatAndTheReward) {
    plat::GameService service(plat::Paths::applicationSupport() + "/d.plist");
    std::map<std::string, plat::GameService::AchievementDescription> byId;
    for (const auto& d : service.achievementDescriptions())
        byId[d.identifier] = d;
    plat::Bundle& bundle = plat::Bundle::mainBundle();
    int checked = 0;
    for (int k = 1; k <= 40; ++k) {
        // A paddle of -1 asks by the country alone. Countries without an achievement give an empty
        // identifier and are skipped.
        const std::string id = MenuViewController::getAchievementCategory(-1, k);
        if (id.empty())
            continue;
        SCOPED_TRACE(id);
        ASSERT_TRUE(byId.count(id));
        const std::string& text = byId[id].unachievedDescription;
        EXPECT_NE(text.find("Beat " + bundle.localizedString("FlagKey" + std::to_string(k))),
                  std::string::npos)
            << text;
        // Country 40 is the last, so there is no next flag for its text to name.
        if (k < 40) {
            EXPECT_NE(text.find(bundle.localizedString("FlagKey" + std::to_string(k + 1))), std::string::npos)
                << text;
        }
        // Paddles are counted from 0 in the records but from 1 on their cards: index 4 must read
        // as paddle 5.
        if (const int paddle = MenuViewController::getPaddleFromCountry(k); paddle >= 0) {
            EXPECT_NE(text.find("paddle " + std::to_string(paddle + 1)), std::string::npos) << text;
        }
        EXPECT_FALSE(byId[id].achievedDescription.empty());
        ++checked;
    }
    // Since countries can be skipped, the count makes sure the loop has really checked the texts.
    EXPECT_EQ(checked, 29);
}

// ---- the game service gateway -----------------------------------------------------------------

// A rejected report whose queue cannot be written (the documents folder unusable) is not lost with
// the process: once the folder can be written, the same rejection again or the manager's end
// saves it.
TEST_F(MenuRecordsTest, AQueueOfRejectedReportsWhoseSaveFailedIsSavedLater) {
    namespace fs = std::filesystem;
    // The two rounds are the two ways to a late save: the same report rejected once more, or the
    // manager being destroyed.
    for (const bool rejectedAgain : {true, false}) {
        SCOPED_TRACE(rejectedAgain ? "rejected again" : "the end");
        signIn();
        service->setReportsFail(true);
        const std::string folder = plat::Paths::documents();
        fs::remove_all(folder);
        // A plain file in place of the documents folder makes every write below that path fail,
        // without touching any permissions.
        ASSERT_TRUE(plat::Paths::writeFileAtomically(folder, "a file where the folder should be"));
        {
            plat::LogCapture log;
            gk->reportScore(7, "KELVOR_WINS");
            time->runFor(0.1);
            EXPECT_TRUE(log.contains("cannot write")) << log.text();
        }
        // The report is still held in memory although its file could not be written.
        ASSERT_EQ(gk->failedSubmits().size(), 1u);
        fs::remove(folder);
        ASSERT_TRUE(plat::Paths::createDirectories(folder));
        if (rejectedAgain) {
            gk->reportScore(7, "KELVOR_WINS"); // owed once already: the queue itself is unchanged
            time->runFor(0.1);
            EXPECT_EQ(storedFailures().size(), 1u) << "saved at the same rejection again";
        }
        // The menu lets go of the manager before it is destroyed. In the second round this
        // destruction is what writes the file.
        menu->setGKManager(nullptr);
        gk.reset();
        EXPECT_EQ(storedFailures().size(), 1u) << "saved by the end at the latest";
        service->setReportsFail(false);
        // Without the file the new manager starts with an empty queue, so the second round cannot
        // pass on what the first one left behind.
        fs::remove(failedSubmitsPath());
        gk = std::make_unique<GKManager>(*service);
        menu->setGKManager(gk.get());
    }
}

TEST_F(MenuRecordsTest, ARejectedScoreIsQueuedAndLeavesTheQueueOnceAcceptedAtTheNextSignIn) {
    signIn();
    service->setReportsFail(true);
    gk->reportScore(42, "KELVOR_WINS");
    gk->reportScore(42, "KELVOR_WINS"); // the same rejection twice is owed once
    time->runFor(0.1);
    ASSERT_EQ(gk->failedSubmits().size(), 1u);
    EXPECT_EQ(storedFailures().size(), 1u);

    // The next run signs in with a working service: sent, then dropped from the file.
    service->setReportsFail(false);
    // This service has a file of its own and has never seen the score, so the entry found at the
    // end can only come from the queue.
    auto next = std::make_unique<plat::GameService>(plat::Paths::applicationSupport() + "/service2.plist");
    // The new manager is built before the assignment destroys the old one, so it finds the score
    // only because the rejection had already been written to the file.
    gk = std::make_unique<GKManager>(*next);
    menu->setGKManager(gk.get());
    EXPECT_EQ(gk->failedSubmits().size(), 1u);
    gk->authenticateLocalPlayer(true);
    time->runFor(0.1);
    EXPECT_EQ(gk->failedSubmits().size(), 0u);
    EXPECT_EQ(storedFailures().size(), 0u);
    ASSERT_EQ(next->leaderboardEntries().size(), 1u);
    EXPECT_EQ(next->leaderboardEntries()[0].value, 42);
}

// The unsent submissions are read back at every start: whatever stands in place of their file
// (a FIFO, a socket, a folder, bytes that are no list) is set aside once with one line, the queue
// starts empty, and the next rejection writes the file anew. (A file whose read only fails is no
// damage: GKManagerTest.)
TEST_F(MenuRecordsTest, AnUnreadableListOfUnsentSubmissionsIsSetAsideOnce) {
    std::vector<testsupport::OddThing> damage = testsupport::oddThings();
    std::erase_if(damage,
                  [](const auto& thing) { return std::string(thing.name) == "a file no one may open"; });
    damage.push_back({"bytes that are no list", [](const std::string& p) {
                          std::filesystem::remove_all(p);
                          ASSERT_TRUE(plat::Paths::writeFileAtomically(p, "not an archive"));
                      }});
    signIn();
    service->setReportsFail(true);
    for (const auto& thing : damage) {
        SCOPED_TRACE(thing.name);
        const std::string path = failedSubmitsPath();
        // Each round puts its object at the very path of the queue, where the rejection of the
        // round before has left a good file.
        thing.put(path);
        {
            plat::LogCapture log;
            // Opening a FIFO that nobody writes to can block for ever; the limit of 5 turns such a
            // hang into a failure.
            EXPECT_TRUE(
                testsupport::endsWithin(5, path, [&] { gk = std::make_unique<GKManager>(*service); }));
            menu->setGKManager(gk.get());
            EXPECT_EQ(log.lines().size(), 1u) << log.text();
            EXPECT_TRUE(log.contains("'" + path + "'")) << log.text();
            EXPECT_TRUE(gk->failedSubmits().empty());
        }
        plat::LogCapture quiet;
        // A second manager on the same path finds nothing left to complain about, which shows that
        // the first one moved the object away and did not merely skip it.
        EXPECT_TRUE(testsupport::endsWithin(5, path, [&] { GKManager again(*service); }));
        EXPECT_TRUE(quiet.text().empty()) << quiet.text();
        gk->reportScore(42, "KELVOR_WINS");
        time->runFor(0.1);
        EXPECT_EQ(storedFailures().size(), 1u);
        // The objects set aside are cleared for the next round; remove_all is needed because one
        // of them may be a folder.
        for (const auto& e : std::filesystem::directory_iterator(plat::Paths::documents()))
            if (e.path().filename().string().starts_with(std::string(GKManager::kFailedSubmitsFile) +
                                                         ".corrupt-"))
                std::filesystem::remove_all(e.path());
    }
}

// A submission whose identifier could never be archived is not queued: the ones after it still
// reach the file.
TEST_F(MenuRecordsTest, ASubmissionThatCouldNeverBeStoredDoesNotKeepLaterOnesFromTheFile) {
    signIn();
    service->setReportsFail(true);
    // 0xFF never occurs in UTF-8, and the 0xC3 below starts a two-byte character that is not
    // finished, so neither identifier is valid text.
    gk->reportScore(42, "KELVOR_\xFF");
    gk->reportAchievementIdentifier("KELVOR_\xC3", 100.0f);
    gk->reportScore(7, "KELVOR_WINS");
    time->runFor(0.1);
    const plat::Value stored = storedFailures();
    // All three reports were rejected, but only the last can be stored; the two before it must not
    // spoil the list as a whole.
    ASSERT_EQ(stored.size(), 1u) << stored.dump();
    EXPECT_EQ(stored[0]["category"], "KELVOR_WINS");
}

// What the service already holds at 100 % is not sent again: with reports failing, only the
// owed achievement reaches the queue.
TEST_F(MenuRecordsTest, QueuedAchievementsSkipWhatTheServiceAlreadyHolds) {
    for (int country : {1, 4})
        menu->setCountryIsLocked(country, 0);
    plat::Value rows = countries();
    // The rows of the countries count from their own side, so a loss there is a win of the player.
    rows[1]["star0loss"] = 1; // beaten country 1 and 4
    rows[4]["star0loss"] = 1;
    defaults().setObject("Countries", rows);
    // Signs in at the service directly, past the manager, so that the achievement can be planted
    // before the handler reports anything.
    service->authenticate(nullptr);
    time->runFor(0.1);
    service->reportAchievement("KELVOR_UNLOCKFINLAND", 100, nullptr);
    time->runFor(0.1);
    // From here on each report sent ends up in the queue, so the queue shows exactly what the
    // sign-in tried to send.
    service->setReportsFail(true);
    gk->registerForAuthenticationNotification();
    gk->setAuthenticatedHandler([this] { menu->reportQueuedAchievements(); });
    gk->authenticateLocalPlayer(true);
    time->runFor(0.1);
    // Both countries were beaten, but the achievement for country 1 is already at the service;
    // only that of country 4 was sent and rejected.
    ASSERT_EQ(gk->failedSubmits().size(), 1u);
    EXPECT_EQ(gk->failedSubmits()[0]["identifier"], "KELVOR_NOTBAD");
}

TEST_F(MenuRecordsTest, AFailedOrCancelledSignInDisablesTheServiceUntilOneAtLaunchSucceeds) {
    for (auto outcome : {plat::GameService::SignIn::Fail, plat::GameService::SignIn::Cancel}) {
        // Cleared for each outcome, so that the 1 checked below was set by this one and not by the
        // one before.
        defaults().setInteger(GKManager::kGCDisabledKey, 0);
        service->setSignInOutcome(outcome);
        gk->authenticateLocalPlayer(true);
        time->runFor(0.1);
        EXPECT_FALSE(gk->isLoggedIn());
        EXPECT_EQ(defaults().integerForKey(GKManager::kGCDisabledKey), 1);
    }
    service->setSignInOutcome(plat::GameService::SignIn::Succeed);
    gk->authenticateLocalPlayer(false); // a button while disabled: no sign-in
    time->runFor(0.1);
    EXPECT_FALSE(gk->isLoggedIn());
    // A sign-in at launch is tried even while the service is disabled, and its success clears the
    // flag again.
    gk->authenticateLocalPlayer(true);
    time->runFor(0.1);
    EXPECT_TRUE(gk->isLoggedIn());
    EXPECT_EQ(defaults().integerForKey(GKManager::kGCDisabledKey), 0);
}

} // namespace
