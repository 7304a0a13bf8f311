// Whole sessions on the virtual clock around the end of a match, as a table: each match is
// decided in a known frame (its last point awarded by the referee inside that frame, after the
// message object has looked, as play scores it), and each way out is taken before that frame,
// right after it, as the last banner starts (it then runs out behind the pause screen), between
// its end and the frame that ends the match, and after the end. Whatever the way and the moment, the match is
// booked once and as the game showed it (won or lost with its points and its Cogs; a match left before its
// deciding point as the pause screen's Quit counts it), with every other effect of its result and
// nothing else: the paddles it unlocks (the head-to-head paddle, the champion's paddle of a won
// final, the paddle of 200 lifetime Cogs), the countries, tables and balls untouched, the
// achievements and leaderboard scores reported to the game service, the unlock banners of a
// player signed out, and the ladder; its timed analytics event ends once,
// and the game is never stuck: after Continue the match plays on with its frame timer and
// music, or it has ended, and a pause screen never comes up over the menus.
//
// One session per match kind plays all of its cases, one match after another, as the menus
// would start them. The ways that end the program reach the game through the application's
// termination, which a throwaway application object delivers here, so that the session goes on
// to its next case. These are the real roads, through the menus, the delegate and the program's
// end, at the moments that differ; every frame of the span, each way out as the match's end
// hears it, in every mode, is the game's own table (tests/game/MatchEndTest.cpp).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "SessionHarness.h"
#include "game/BallManager.h"
#include "game/GameGlobals.h"
#include "game/MatchAccess.h"
#include "game/MatchSetup.h"
#include "game/OpponentRoster.h"
#include "game/PingPongCore.h"
#include "menus/GKAchievementHandler.h"
#include "menus/GKManager.h"
#include "menus/MenuRecords.h"
#include "menus/MenuViewController.h"
#include "platform/Application.h"
#include "platform/GameService.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"
#include "platform/Value.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Screen.h"

using game::GameGlobals;
using menus::MenuViewController;

namespace {

constexpr double kFrame = 1.0 / 60;
// The pause screen's buttons: the small panel is centred at (714, 470), so its point (x, y) is
// the window point (422 + x, 235 + y); Continue at (125, 305), Quit at (125, 380), 335 x 65.
constexpr double kContinueX = 714, kContinueY = 572;
constexpr double kQuitX = 714, kQuitY = 647;
// The match frame in which the deciding point is scored (frames counted from the match start).
constexpr int kDecidingFrame = 6;

// The player's own row of the records, every star level and round summed.
struct Record {
    long long wins = 0, losses = 0, pointsFor = 0, against = 0;
    friend bool operator==(const Record&, const Record&) = default;
    Record operator-(const Record& o) const {
        return {wins - o.wins, losses - o.losses, pointsFor - o.pointsFor, against - o.against};
    }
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

long long paddleState(int paddle) {
    const plat::Value list = plat::UserDefaults::standardUserDefaults().arrayForKey("Paddles");
    if (!list.is_array() || paddle >= static_cast<int>(list.size()))
        return 1;
    return list[static_cast<size_t>(paddle)].value("isLocked", 1LL);
}

void lockPaddle(int paddle) {
    plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults();
    plat::Value list = defaults.arrayForKey("Paddles");
    if (!list.is_array() || paddle >= static_cast<int>(list.size()))
        return;
    list[static_cast<size_t>(paddle)]["isLocked"] = 1;
    defaults.setObject("Paddles", list);
}

int stars(int country) {
    const game::OpponentRow* row = game::opponentRow(country, "test");
    return row ? row->starLevel : 0;
}

// Every lasting effect a result may have, as the player and the game service see it.
struct Effects {
    Record record;
    int cogs = 0, lifetimeCogs = 0;
    std::vector<bool> paddlesLocked, tablesLocked, ballsLocked, countriesLocked;
    long long tournWins5 = 0, tournWins10 = 0;
    std::map<std::string, double> achievements;
    std::map<std::string, long long> boards;
    std::vector<std::string> banners; // the unlock banners' images
    std::array<std::array<int, 8>, 4> ladder{};
    int ladderRound = 0, tournamentOutcome = 0;
    long long row0(const char* key) const { return row0_.value(key, 0LL); }
    long long careerWins() const {
        long long wins = 0;
        for (int star = 0; star < 5; ++star)
            wins += row0(("star" + std::to_string(star) + "win").c_str());
        return wins;
    }
    plat::Value row0_;
};

Effects effectsNow(MenuViewController& menu) {
    Effects e;
    e.record = playerRecord();
    e.cogs = menu.getUpgradePoints();
    e.lifetimeCogs = menu.getLifetimePoints();
    for (int i = 0; i < 20; ++i)
        e.paddlesLocked.push_back(menu.isPaddleLocked(i) == 1);
    for (int i = 0; i < 24; ++i)
        e.tablesLocked.push_back(menu.isTableLocked(i) == 1);
    for (int i = 0; i < 20; ++i)
        e.ballsLocked.push_back(menu.isBallLocked(i) == 1);
    for (int i = 0; i < 41; ++i)
        e.countriesLocked.push_back(menu.isCountryLocked(i) == 1);
    plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults();
    e.tournWins5 = defaults.integerForKey("TournWins5");
    e.tournWins10 = defaults.integerForKey("TournWins10");
    for (const auto& a : plat::GameService::shared().achievements())
        e.achievements[a.identifier] = a.percentComplete;
    for (const auto& b : plat::GameService::shared().leaderboardEntries())
        e.boards[b.leaderboard] = b.value;
    for (const auto& b : menu.bannersShown())
        e.banners.push_back(b.image);
    e.ladder = GameGlobals.ladder;
    e.ladderRound = GameGlobals.ladderRound;
    e.tournamentOutcome = GameGlobals.tournamentOutcome;
    const plat::Value rows = defaults.arrayForKey("Countries");
    e.row0_ = rows.is_array() && !rows.empty() ? rows[0] : plat::Value::object();
    return e;
}

// The paddle unlocked by 200 lifetime Cogs, and what counts as reaching them.
constexpr int kHoarderPaddle = 19;
constexpr int kHoarderCogs = 200;

// A match kind of the table and how its deciding point goes.
struct Kind {
    const char* name;
    unsigned mode;
    const char* event;      // its timed analytics event
    int near, far;          // the score set at its start (arcade: the score and the lives)
    int scorer;             // who scores the deciding point: 0 the near player, 1 the far one
    bool final = false;     // a tournament final, as --match final starts one
    bool signedOut = false; // the game service's sign-in fails
};

// The window closed, Ctrl-C, SIGTERM, a second signal, the time limits and the display gone all
// end the program through the application's termination (the window's close adds a
// notification first): `ProgramEnd` takes it with the match on screen, `FocusClose` with the
// pause screen up.
enum class Way { GearContinue, FocusContinue, FocusQuit, FocusClose, ProgramEnd };
enum class At { OneBefore, DecidingFrame, BannerStarted, BannerEnded, AfterEnd };

const char* wayName(Way w) {
    switch (w) {
    case Way::GearContinue:
        return "gear, Continue";
    case Way::FocusContinue:
        return "focus lost, Continue";
    case Way::FocusQuit:
        return "focus lost, Quit";
    case Way::FocusClose:
        return "focus lost, window closed";
    default:
        return "program ends";
    }
}

bool endsProgram(Way w) {
    return w == Way::FocusClose || w == Way::ProgramEnd;
}

const char* atName(At a) {
    switch (a) {
    case At::OneBefore:
        return "the frame before the deciding frame";
    case At::DecidingFrame:
        return "right after the deciding frame";
    case At::BannerStarted:
        return "as the last banner starts";
    case At::BannerEnded:
        return "between its end and the next frame";
    default:
        return "after the match's end";
    }
}

// The game service's process-wide objects start afresh, as at a new launch, before the session
// signs in: signed in unless the kind says otherwise.
struct FreshService {
    explicit FreshService(bool signedOut) {
        purge();
        if (signedOut)
            plat::GameService::shared().setSignInOutcome(plat::GameService::SignIn::Fail);
    }
    ~FreshService() { purge(); }
    static void purge() {
        menus::GKManager::purgeSharedInstance();
        menus::GKAchievementHandler::purgeSharedInstance();
        plat::GameService::purgeSharedInstance();
    }
};

class TableSession : FreshService, public sessiontest::Session {
public:
    explicit TableSession(const Kind& kind)
        : FreshService(kind.signedOut), Session(options(kind), ""), kind_(kind) {
        if (game) {
            application.launch();
            runUntil([] { return GameGlobals.runState == game::RunStatePlaying; }, 5);
        }
    }
    static app::Options options(const Kind& kind) {
        app::Options o;
        o.match = kind.final ? "final" : game::gameModeName(kind.mode);
        o.seed = 3;
        return o;
    }

    game::MainAppDelegate& delegate() { return *game->delegate(); }

    // A new match of the kind, as the menus start one, at its preset score. The screens the last
    // match ended on go off to the right first, as the menus' own buttons would take them.
    void startMatch() {
        while (plat::ui::AlertView* alert = plat::ui::AlertView::current())
            alert->dismissWithClickedButtonIndex(0, false);
        // A won tournament's anthem ends on the stats board; the player is past it.
        if (GameGlobals.anthemTimer) {
            delegate().stopAnthem();
            time.runFor(0.6);
        }
        for (const int tag :
             {MenuViewController::MainMenuTag, MenuViewController::LadderTag, MenuViewController::PauseTag,
              MenuViewController::GameOverTag, MenuViewController::StatsTag})
            if (plat::ui::View* screen = menu()->viewWithTag(tag))
                menu()->resetViewPos(tag, 2 * GameGlobals.screenWidth, screen->center().y);
        game::MatchChoice choice;
        ASSERT_TRUE(game::matchChoiceNamed(options(kind_).match.value(), choice));
        choice.seed = 3;
        ASSERT_TRUE(game::prepareMatch(delegate(), choice));
        if (kind_.final) {
            // The final, as --match final starts it: the player came through two rounds.
            const auto& g = GameGlobals;
            ASSERT_EQ(g.ladderRound, 2);
            ASSERT_EQ(g.tournamentRound, 3);
            ASSERT_EQ(g.ladder[2][0], g.playerCountry);
            ASSERT_EQ(g.ladder[2][1], g.opponentCountry);
            ASSERT_EQ(g.ladder[1][0], g.playerCountry);
            ASSERT_EQ(g.ladder[2][1], g.ladder[1][2]); // the other semi-final's first country
            ASSERT_EQ(g.tournamentCogs, stars(g.ladder[0][1]) + 1 + stars(g.ladder[1][1]) + 1);
        }
        gathered = GameGlobals.tournamentCogs;
        if (kind_.mode == game::GameModeHeadToHead)
            lockPaddle(2);
        if (kind_.final)
            lockPaddle(7);
        // As beginGame, but for loading the same sprites again (they are the same each time).
        delegate().resetGame();
        delegate().positionInfoButton();
        delegate().startTimer();
        if (std::shared_ptr<plat::ui::View> view = menu()->view())
            view->removeFromSuperview();
        GameGlobals.core->setPlayerScore(0, kind_.near);
        GameGlobals.core->setPlayerScore(1, kind_.far);
        forced_ = false;
    }

    // Half a frame of time; the deciding point is set up after the frame before it, so that the
    // referee awards it in the deciding frame, after the message object's look at the score.
    void step() {
        time.runFor(kFrame / 2);
        if (!forced_ && GameGlobals.runState == game::RunStatePlaying &&
            GameGlobals.tickCount >= kDecidingFrame - 1) {
            forced_ = true;
            if (game::BallManager* referee = game::match::referee())
                referee->setState(kind_.scorer == 0 ? 14 : 15);
        }
    }
    bool stepUntil(const std::function<bool()>& done, double seconds) {
        for (int i = 0; i < static_cast<int>(seconds / (kFrame / 2)); ++i) {
            if (done())
                return true;
            step();
        }
        return done();
    }
    bool ended() const {
        const unsigned s = GameGlobals.runState;
        if (kind_.mode == game::GameModeHeadToHead)
            return s != game::RunStatePlaying && s != game::RunStatePaused && !GameGlobals.gameTimer;
        return s == game::RunStateGameOverShown || s == game::RunStateTournamentWon ||
               s == game::RunStateTournamentLost || s == game::RunStateQuit;
    }
    bool bannerRunning() const { return GameGlobals.messageBannerState < 1; }
    bool pauseShown() {
        return shownAt(MenuViewController::PauseTag, GameGlobals.menuCentreX) &&
               tagged(MenuViewController::PauseTag)->alpha() > 0;
    }

    // Runs the match to the moment `at`; false when it never comes.
    bool runTo(At at) {
        const int frame = at == At::OneBefore       ? kDecidingFrame - 1
                          : at == At::DecidingFrame ? kDecidingFrame
                          : at == At::BannerStarted ? kDecidingFrame + 1
                                                    : -1;
        if (frame >= 0)
            return stepUntil([&] { return GameGlobals.tickCount >= frame; }, 6) &&
                   GameGlobals.tickCount == frame;
        if (at == At::BannerEnded) {
            if (kind_.mode == game::GameModeHeadToHead) // its banner's end ends it at once
                return stepUntil([&] { return ended(); }, 6);
            // The banner counts its times from a frame, so its end and a frame can fall due at
            // the same instant, the frame last, and leave no moment between them to step into.
            // The frame timer is held while the banner runs out on its own timer, then set
            // going again: the match waits for its next frame, as when the two fall apart.
            if (!stepUntil([] { return GameGlobals.messageBannerState < 1; }, 6))
                return false;
            delegate().stopTimer();
            const bool requested = stepUntil(
                [] {
                    const unsigned s = GameGlobals.runState;
                    return s == game::RunStateMatchOver || s == game::RunStateTournamentFinished;
                },
                6);
            delegate().startTimer();
            return requested;
        }
        return stepUntil([&] { return ended(); }, 6);
    }

    void confirmQuit() {
        tap(kQuitX, kQuitY);
        // Where the game asks, the player confirms.
        if (plat::ui::AlertView* alert = plat::ui::AlertView::current()) {
            time.runFor(plat::ui::AlertView::kFadeDuration);
            tapOn(alert->viewWithTag(2)); // the second button, OK
        }
    }
    // The program's end, through an application object of its own (see the file's comment).
    void endProgram(bool closeWindow) {
        plat::Application ending;
        ending.setDelegate(game->delegate());
        if (closeWindow)
            plat::ui::Screen::closeWindow(ending);
        else
            ending.terminate(0);
        time.runFor(kFrame / 2);
        ending.setDelegate(nullptr);
    }

    // Takes the way out; for Continue, whether the match played on after it.
    void take(Way way, bool* resumed) {
        if (way == Way::GearContinue) {
            delegate().doInfo();
            time.runFor(0.5); // the pause screen slides in
        } else if (way != Way::ProgramEnd) {
            application.resignActive();
            // A running banner ends behind the pause screen.
            stepUntil([&] { return !bannerRunning(); }, 4);
            application.becomeActive();
            time.runFor(0.5);
        }
        // Continue and Quit are pressed where the pause screen shows (the gear does nothing while a
        // banner runs, focus does nothing once the match is over).
        const bool paused = pauseShown();
        switch (way) {
        case Way::GearContinue:
        case Way::FocusContinue:
            if (!paused)
                break;
            tap(kContinueX, kContinueY);
            *resumed = GameGlobals.runState == game::RunStatePlaying;
            if (*resumed) {
                EXPECT_TRUE(GameGlobals.gameTimer) << "the match plays on with its frame timer";
                EXPECT_TRUE(menu()->musicPlaying()) << "and its music";
            }
            break;
        case Way::FocusQuit:
            if (paused)
                confirmQuit();
            break;
        case Way::FocusClose:
            endProgram(true);
            break;
        case Way::ProgramEnd:
            endProgram(false);
            break;
        }
    }

    int gathered = 0; // the Cogs the tournament gathered before this match

private:
    Kind kind_;
    bool forced_ = false;
};

// The result's effects beyond its record and Cogs, each once and nothing else, from what they
// were before the match (`was`) to what they are once it has been left (`is`).
void expectEveryEffect(const Kind& kind, const Effects& was, const Effects& is, bool decided) {
    const bool won = decided && kind.scorer == 0;
    const bool signedIn = !kind.signedOut;
    Effects want = was;
    std::vector<std::pair<int, const char*>> paddles; // unlocked, with their achievement
    if (decided && kind.mode == game::GameModeHeadToHead)
        paddles.emplace_back(2, "KELVOR_FUNWITHFRIENDS");
    if (won && kind.final)
        paddles.emplace_back(7, "KELVOR_TOURNAMENTNOVICE");
    if (is.lifetimeCogs >= kHoarderCogs && was.lifetimeCogs < kHoarderCogs)
        paddles.emplace_back(kHoarderPaddle, "KELVOR_HOARDER");
    for (const auto& [paddle, achievement] : paddles) {
        if (!was.paddlesLocked[static_cast<size_t>(paddle)])
            continue;
        want.paddlesLocked[static_cast<size_t>(paddle)] = false;
        if (signedIn)
            want.achievements[achievement] = 100;
        else
            want.banners.push_back("unlock-paddle" + std::to_string(paddle));
    }
    const long long tournaments = is.row0("tournwin");
    if (won && kind.final && signedIn) {
        if (tournaments == 5)
            want.achievements["KELVOR_TOURNAMENTPRO"] = 100;
        if (tournaments == 10)
            want.achievements["KELVOR_TOURNAMENTEXPERT"] = 100;
    }
    if (won && kind.final) {
        if (tournaments == 5)
            want.tournWins5 = signedIn ? 0 : -1;
        if (tournaments == 10)
            want.tournWins10 = signedIn ? 0 : -1;
    }
    // Leaderboards keep the best score each report brought; a ranked result reports its totals.
    auto report = [&](const char* board, long long value) {
        if (!signedIn)
            return;
        auto it = want.boards.find(board);
        want.boards[board] = it == want.boards.end() ? value : std::max(it->second, value);
    };
    if (kind.mode == game::GameModeCareer) {
        report("KELVOR_WINS", is.careerWins());
        report("KELVOR_SCORE", is.row0("careerScore"));
    } else if (kind.mode == game::GameModeTournament) {
        report("KELVOR_T_TWINS", tournaments);
        report("KELVOR_T_SCORE", is.row0("tournScore"));
    }
    // The ladder moves on after a won match; a lost one ends the tournament.
    if (decided && kind.mode == game::GameModeTournament) {
        if (won) {
            want.ladderRound = was.ladderRound + 1;
            auto& next = want.ladder[static_cast<size_t>(want.ladderRound)];
            next[0] = was.ladder[static_cast<size_t>(was.ladderRound)][0];
            // The other matches of the round are drawn: whoever the draw gives.
            for (size_t slot = 1; slot < next.size(); ++slot)
                next[slot] = is.ladder[static_cast<size_t>(want.ladderRound)][slot];
            want.tournamentOutcome = kind.final ? 1 : -1;
        } else {
            want.tournamentOutcome = 0;
        }
    }

    EXPECT_EQ(is.paddlesLocked, want.paddlesLocked) << "the paddles locked";
    EXPECT_EQ(is.tablesLocked, want.tablesLocked) << "the tables locked";
    EXPECT_EQ(is.ballsLocked, want.ballsLocked) << "the balls locked";
    EXPECT_EQ(is.countriesLocked, want.countriesLocked) << "the countries locked";
    EXPECT_EQ(is.tournWins5, want.tournWins5);
    EXPECT_EQ(is.tournWins10, want.tournWins10);
    EXPECT_EQ(is.achievements, want.achievements) << "the achievements reported";
    EXPECT_EQ(is.boards, want.boards) << "the leaderboard scores reported";
    EXPECT_EQ(is.banners, want.banners) << "the unlock banners";
    EXPECT_EQ(is.ladder, want.ladder) << "the ladder";
    EXPECT_EQ(is.ladderRound, want.ladderRound);
    EXPECT_EQ(is.tournamentOutcome, want.tournamentOutcome);
}

// Every way out at every moment of one kind of match.
void playTable(const Kind& kind) {
    testsupport::freshHome();
    TableSession s(kind);
    ASSERT_TRUE(s.game);
    ASSERT_EQ(GameGlobals.runState, game::RunStatePlaying);
    ASSERT_TRUE(s.runUntil([] { return menus::GKManager::sharedGameCenterManager().isLoggedIn(); }, 1) !=
                kind.signedOut)
        << "signed in to the game service: " << !kind.signedOut;
    const bool ranked = kind.mode == game::GameModeCareer || kind.mode == game::GameModeTournament;
    for (const Way way :
         {Way::GearContinue, Way::FocusContinue, Way::FocusQuit, Way::FocusClose, Way::ProgramEnd}) {
        for (const At at :
             {At::OneBefore, At::DecidingFrame, At::BannerStarted, At::BannerEnded, At::AfterEnd}) {
            SCOPED_TRACE(testing::Message() << kind.name << ": " << wayName(way) << ", " << atName(at));
            s.startMatch();
            const Effects was = effectsNow(*s.menu());
            const Record before = was.record;
            const int cogsBefore = was.cogs;
            const long eventsBefore = s.timedEventEnds(kind.event);
            GameGlobals.lastMatchScore = -1;
            ASSERT_TRUE(s.runTo(at));

            bool resumed = false;
            s.take(way, &resumed);
            if (resumed) {
                // It plays on to its deciding point; then the program ends.
                EXPECT_TRUE(s.stepUntil([] { return GameGlobals.core->checkForGameover() != 0; }, 1));
                s.endProgram(false);
            } else if (!endsProgram(way)) {
                ASSERT_TRUE(s.stepUntil([&] { return s.ended() && !s.bannerRunning(); }, 8))
                    << "run state " << GameGlobals.runState << ", frame timer "
                    << (GameGlobals.gameTimer != nullptr);
            }

            // Booked once, as shown: left before its deciding point (and not played on), as the
            // pause screen's Quit counts it; otherwise as it was decided.
            const bool decided = at >= At::DecidingFrame || resumed;
            const int pointsFor = kind.near + (kind.scorer == 0 ? 1 : 0);
            const int against = kind.far + (kind.scorer == 1 ? 1 : 0);
            Record want;
            int cogs = 0;
            if (ranked && decided) {
                want = kind.scorer == 0 ? Record{1, 0, pointsFor, against} : Record{0, 1, pointsFor, against};
                if (kind.scorer == 0)
                    cogs = kind.final ? s.gathered + stars(GameGlobals.opponentCountry) + 1 + 2
                                      : stars(GameGlobals.opponentCountry) + 1;
            } else if (ranked) {
                want = Record{0, 1, 0, kind.far};
            }
            EXPECT_EQ(playerRecord() - before, want);
            EXPECT_EQ(s.menu()->getUpgradePoints() - cogsBefore, cogs);
            EXPECT_EQ(s.timedEventEnds(kind.event) - eventsBefore, 1);
            if (kind.mode == game::GameModeHeadToHead) {
                EXPECT_EQ(paddleState(2) != 1, decided) << "the head-to-head paddle";
                if (decided && !endsProgram(way) && !resumed) {
                    EXPECT_TRUE(s.shownAt(MenuViewController::MainMenuTag, GameGlobals.menuCentreX));
                }
            }
            if (kind.mode == game::GameModeArcade) {
                EXPECT_EQ(GameGlobals.lastMatchScore, decided ? pointsFor : -1);
            }
            expectEveryEffect(kind, was, effectsNow(*s.menu()), decided);
            // Never stuck: the match has ended (the program's end leaves none under way either).
            EXPECT_TRUE(s.ended()) << "run state " << GameGlobals.runState;
            if (endsProgram(way) || resumed) {
                // The program is over; what its frames would do after it is not the table's.
                ASSERT_TRUE(s.stepUntil([&] { return !s.bannerRunning(); }, 4));
                continue;
            }
            // And nothing more afterwards: no pause over the menus, no second booking, not even
            // when the program ends next.
            const Record after = playerRecord();
            s.application.resignActive();
            s.time.runFor(0.2);
            EXPECT_FALSE(s.pauseShown()) << "no pause screen over the menus";
            s.application.becomeActive();
            s.endProgram(false);
            EXPECT_EQ(playerRecord(), after);
            EXPECT_EQ(s.timedEventEnds(kind.event) - eventsBefore, 1);
            if (testing::Test::HasFatalFailure())
                return;
        }
    }
    if (kind.final) {
        // The finals won along the table reached the effects that come once in a career: the
        // paddle of 200 lifetime Cogs and the fifth tournament's achievement.
        const Effects end = effectsNow(*s.menu());
        EXPECT_GE(end.lifetimeCogs, kHoarderCogs);
        EXPECT_GE(end.row0("tournwin"), 5);
    }
}

// The issue's own match: career, lost to the far player's last point.
TEST(MatchEndSessionTest, ACareerMatchLostIsBookedOnceAsShownWhateverWayAndWhenever) {
    playTable({"career lost", game::GameModeCareer, "PLAY_CAREER", 3, 10, 1});
}

// The champion's paddle and its achievement come with the final's result, however the final is
// left: also when the ladder that congratulates never shows.
TEST(MatchEndSessionTest, ATournamentFinalWonIsBookedOnceWithItsCogsWhateverWayAndWhenever) {
    playTable({"tournament final won", game::GameModeTournament, "PLAY_TOURNAMENT", 10, 7, 0, true});
}

// Signed out, the paddle's banner shows once and its achievement waits as owed.
TEST(MatchEndSessionTest, ATournamentFinalWonSignedOutUnlocksItsPaddleOnceWhateverWayAndWhenever) {
    playTable({"tournament final won, signed out", game::GameModeTournament, "PLAY_TOURNAMENT", 10, 7, 0,
               true, true});
}

TEST(MatchEndSessionTest, AHeadToHeadMatchEndsOnceOnTheMainMenuWhateverWayAndWhenever) {
    playTable({"head to head", game::GameModeHeadToHead, "PLAY_H2H", 10, 4, 0});
}

TEST(MatchEndSessionTest, AnArcadeGameEndsOnceWithItsScoreWhateverWayAndWhenever) {
    playTable({"arcade", game::GameModeArcade, "PLAY_ARCADE", 120, 1, 1});
}

} // namespace
