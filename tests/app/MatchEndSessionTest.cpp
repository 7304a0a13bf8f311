// Whole sessions on the virtual clock around the end of a match: whatever focus loss, the pause
// screen, Quit or closing the window does during or after the last banner,
// the match is booked once, as the game showed it (won or lost, with its points), and its timed
// analytics event ends once. Lost matches are played out with scripted serves the computer
// wins; won ones are forced through the rules object so they end through their real banners.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "SessionHarness.h"
#include "game/GameGlobals.h"
#include "game/PingPongCore.h"
#include "menus/MenuRecords.h"
#include "menus/MenuViewController.h"
#include "platform/Application.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"
#include "platform/Value.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Screen.h"

using game::GameGlobals;
using menus::MenuViewController;

namespace {

// The pause screen's buttons: the small panel is centred at (714, 470), so its point (x, y) is
// the window point (422 + x, 235 + y); Continue at (125, 305), Quit at (125, 380), 335 x 65.
constexpr double kContinueX = 714, kContinueY = 572;
constexpr double kQuitX = 714, kQuitY = 647;

// The player's own row of the records, every star level and round summed.
struct Record {
    long long wins = 0, losses = 0, pointsFor = 0, against = 0;
    friend bool operator==(const Record&, const Record&) = default;
};

std::ostream& operator<<(std::ostream& out, const Record& r) {
    return out << r.wins << " won, " << r.losses << " lost, " << r.pointsFor << " for, " << r.against
               << " against";
}

namespace records = menus::records;

Record playerRecord() {
    const plat::Value rows = plat::UserDefaults::standardUserDefaults().arrayForKey("Countries");
    Record r;
    if (!rows.is_array() || rows.empty())
        return r;
    auto sum = [&](int first, int count) {
        long long total = 0;
        for (int k = first; k < first + count; ++k)
            total += rows[0].value(records::kRowKeys[static_cast<size_t>(k)], 0LL);
        return total;
    };
    r.wins = sum(records::kStarWin, 5) + sum(records::kRoundWin, 3);
    r.losses = sum(records::kStarLoss, 5) + sum(records::kRoundLoss, 3);
    r.pointsFor = sum(records::kStarPF, 5) + sum(records::kRoundPF, 3);
    r.against = sum(records::kStarPA, 5) + sum(records::kRoundPA, 3);
    return r;
}

class MatchSession : public sessiontest::Session {
public:
    MatchSession(const char* mode, const std::string& script) : Session(options(mode), script) {
        if (game)
            application.launch();
    }
    static app::Options options(const char* mode) {
        app::Options o;
        o.match = mode;
        o.seed = 3;
        return o;
    }

    bool bannerRunning() const { return GameGlobals.messageBannerState < 1; }
    // Runs until the game is decided and its last banner runs.
    bool untilDecidedBanner(double seconds) {
        return runUntil(
            [&] { return GameGlobals.core && GameGlobals.core->checkForGameover() != 0 && bannerRunning(); },
            seconds);
    }
    // Forces the running match to end with these points (near player first).
    bool forceResult(int near, int far) {
        if (!runUntil([] { return GameGlobals.runState == game::RunStatePlaying && GameGlobals.core; }, 5))
            return false;
        GameGlobals.core->setPlayerScore(0, near);
        GameGlobals.core->setPlayerScore(1, far);
        return untilDecidedBanner(2);
    }
    void close() { plat::ui::Screen::closeWindow(application); }
    bool pauseShown() {
        return shownAt(MenuViewController::PauseTag, GameGlobals.menuCentreX) &&
               tagged(MenuViewController::PauseTag)->alpha() > 0;
    }
};

// Focus lost during a lost match's banner: the banner ends under the pause screen; Continue ends
// the match (it does not play on), and neither closing the window then nor a later focus loss
// over the menus books it again.
TEST(MatchEndSessionTest, ALossEndedUnderThePauseScreenIsBookedOnceAfterContinue) {
    MatchSession s("career", sessiontest::careerServes(40));
    ASSERT_TRUE(s.game);
    ASSERT_TRUE(s.untilDecidedBanner(150));
    ASSERT_EQ(GameGlobals.core->checkForGameover(), 2);
    const Record lost{0, 1, GameGlobals.core->getGameScore(0), GameGlobals.core->getGameScore(1)};
    s.application.resignActive();
    ASSERT_EQ(GameGlobals.runState, game::RunStatePaused);
    s.time.runFor(4); // the banner ends behind the pause screen
    s.application.becomeActive();
    s.time.runFor(0.5);
    EXPECT_TRUE(s.pauseShown());
    EXPECT_EQ(playerRecord(), Record{}) << "nothing is booked while the pause screen is up";

    s.tap(kContinueX, kContinueY);
    s.time.runFor(1);
    EXPECT_EQ(playerRecord(), lost);
    EXPECT_EQ(GameGlobals.runState, game::RunStateGameOverShown);
    EXPECT_FALSE(GameGlobals.gameTimer);
    EXPECT_EQ(s.timedEventEnds("PLAY_CAREER"), 1);

    s.application.resignActive();
    s.time.runFor(1);
    EXPECT_FALSE(s.pauseShown()) << "no pause screen over the menus";
    s.application.becomeActive();
    s.close();
    s.time.runFor(0.5);
    EXPECT_EQ(playerRecord(), lost);
    EXPECT_EQ(s.timedEventEnds("PLAY_CAREER"), 1);
}

// The window closed, or focus lost and the pause screen's Quit taken, during a won match's
// banner: the win is kept with its points, the Cogs the banner showed are credited once, and no
// loss is booked.
TEST(MatchEndSessionTest, AWonMatchLeftDuringItsBannerIsKeptAsAWin) {
    enum class Way { Close, PauseThenQuit, PauseThenClose };
    struct Case {
        const char* mode;
        Way way;
    };
    for (const Case& c :
         {Case{"career", Way::Close}, Case{"career", Way::PauseThenQuit}, Case{"career", Way::PauseThenClose},
          Case{"tournament", Way::Close}, Case{"tournament", Way::PauseThenQuit}}) {
        SCOPED_TRACE(testing::Message() << c.mode << ", way " << static_cast<int>(c.way));
        testsupport::freshHome();
        MatchSession s(c.mode, "");
        ASSERT_TRUE(s.game);
        ASSERT_TRUE(s.forceResult(11, 3));
        s.time.runFor(0.6); // the Cogs are credited as the banner starts
        MenuViewController* menu = s.menu();
        ASSERT_TRUE(menu);
        const int cogs = menu->getUpgradePoints();
        if (c.way == Way::Close) {
            s.close();
        } else {
            s.application.resignActive();
            s.time.runFor(4); // the banner ends behind the pause screen
            s.application.becomeActive();
            s.time.runFor(0.5);
            if (c.way == Way::PauseThenClose) {
                s.close();
            } else {
                s.tap(kQuitX, kQuitY);
                // Where the game asks, the player confirms.
                if (plat::ui::AlertView* alert = plat::ui::AlertView::current())
                    alert->dismissWithClickedButtonIndex(1, false);
                s.time.runFor(1);
            }
        }
        s.time.runFor(0.5);
        EXPECT_EQ(playerRecord(), (Record{1, 0, 11, 3}));
        const plat::Value rows = plat::UserDefaults::standardUserDefaults().arrayForKey("Countries");
        const char* score = c.mode == std::string("career") ? "careerScore" : "tournScore";
        EXPECT_GT(static_cast<int32_t>(rows[0].value(score, 0LL)), 0);
        EXPECT_EQ(menu->getUpgradePoints(), cogs);
        EXPECT_EQ(s.timedEventEnds(c.mode == std::string("career") ? "PLAY_CAREER" : "PLAY_TOURNAMENT"), 1);
        EXPECT_NE(GameGlobals.runState, game::RunStateMatchOver);
        EXPECT_NE(GameGlobals.runState, game::RunStatePlaying);
        EXPECT_FALSE(GameGlobals.gameTimer);
    }
}

// A finished head-to-head match ends its timed event, once, as the other modes do, also when
// its banner ran out behind the pause screen and Continue was pressed: the main menu comes and
// nothing plays on. Pausing and leaving afterwards ends nothing more.
TEST(MatchEndSessionTest, AFinishedHeadToHeadMatchEndsOnceOnTheMainMenu) {
    for (const bool pausedDuringBanner : {false, true}) {
        SCOPED_TRACE(pausedDuringBanner);
        MatchSession s("h2h", "");
        ASSERT_TRUE(s.game);
        ASSERT_TRUE(s.forceResult(11, 4));
        if (pausedDuringBanner) {
            s.application.resignActive();
            s.time.runFor(4);
            s.application.becomeActive();
            s.time.runFor(0.5);
            s.tap(kContinueX, kContinueY);
        }
        s.time.runFor(4);
        EXPECT_EQ(s.timedEventEnds("PLAY_H2H"), 1);
        EXPECT_TRUE(s.shownAt(MenuViewController::MainMenuTag, GameGlobals.menuCentreX));
        EXPECT_FALSE(s.pauseShown());
        EXPECT_NE(GameGlobals.runState, game::RunStatePlaying);
        EXPECT_FALSE(GameGlobals.gameTimer);
        s.application.resignActive();
        s.application.becomeActive();
        s.close();
        s.time.runFor(0.5);
        EXPECT_EQ(s.timedEventEnds("PLAY_H2H"), 1);
    }
}

} // namespace
