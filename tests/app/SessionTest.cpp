// Whole scripted sessions in-process, as `pingpong --headless --virtual-clock --script` plays
// them: the title, a career match with a resign-active in the middle played to its end, a
// head-to-head match played to its final state, and the screenshot of a frame with a banner.
// The near player serves with scripted drags and never returns a ball, so the computer wins.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "GameApp.h"
#include "Options.h"
#include "Script.h"
#include "SessionHarness.h"
#include "audio/ALChannelSource.h"
#include "audio/SNDAudioTrack.h"
#include "game/Ball.h"
#include "game/BannerPresenter.h"
#include "game/Game.h"
#include "game/GameGlobals.h"
#include "game/HumanController.h"
#include "game/MainAppDelegate.h"
#include "game/MatchAccess.h"
#include "game/Paddle.h"
#include "game/PingPongCore.h"
#include "game/Projection.h"
#include "menus/GKManager.h"
#include "menus/MenuViewController.h"
#include "platform/Application.h"
#include "platform/Bundle.h"
#include "platform/Log.h"
#include "platform/Random.h"
#include "platform/UserDefaults.h"
#include "platform/Value.h"
#include "platform/audio/AudioSession.h"
#include "platform/gfx/GLSurface.h"
#include "platform/gfx/Image.h"
#include "platform/ui/Label.h"
#include "platform/ui/Motion.h"
#include "platform/ui/Window.h"
#include "support/VirtualTime.h"

using game::GameGlobals;

namespace {

using sessiontest::careerServes;
using sessiontest::shareNear;

// The whole-session harness, with a look at the in-match banner.
class Session : public sessiontest::Session {
public:
    using sessiontest::Session::Session;
    bool bannerUp() {
        plat::ui::View* banner = tagged(game::BannerPresenter::GameBanner);
        return banner && !banner->isHidden() && banner->presentation().alpha > 0.99;
    }
};

TEST(SessionTest, ScriptedCareerMatchFromLaunchPausesResumesAndEnds) {
    std::string script = careerServes(80);
    // The pause screen's Continue button (panel 70 centred at (714, 470), the button at (125, 305)).
    script += "20 resign\n21 become\n21.5 tap 714 572\n";
    app::Options options;
    options.match = "career";
    Session s(options, script);
    ASSERT_TRUE(s.game);
    s.application.launch();

    // The title, with its indicator, until the game is built half a second later.
    s.time.runFor(0.25);
    EXPECT_TRUE(s.tagged(game::MainAppDelegate::TitleViewTag));
    EXPECT_TRUE(s.tagged(game::MainAppDelegate::LoadIndicatorTag));
    EXPECT_FALSE(s.game->delegate()->isGameInitialized());
    EXPECT_EQ(GameGlobals.runState, game::RunStateIdle);

    // Straight into a career match against the first opponent.
    s.time.runFor(0.5);
    EXPECT_FALSE(s.tagged(game::MainAppDelegate::TitleViewTag));
    EXPECT_EQ(GameGlobals.runState, game::RunStatePlaying);
    EXPECT_EQ(GameGlobals.gameMode, game::GameModeCareer);
    EXPECT_EQ(GameGlobals.opponentCountry, 1);
    EXPECT_TRUE(s.log.contains("analytics: timed event start PLAY_CAREER"));

    // Resigning active mid-match pauses it behind the pause screen; becoming active again leaves
    // it paused there, and Continue resumes it.
    s.time.runFor(20.05 - 0.75);
    ASSERT_EQ(GameGlobals.runState, game::RunStatePaused);
    EXPECT_EQ(GameGlobals.systemPauseMark, 2);
    const int ticks = GameGlobals.tickCount;
    s.time.runFor(0.9);
    EXPECT_EQ(GameGlobals.tickCount, ticks);
    ASSERT_TRUE(s.tagged(menus::MenuViewController::PauseTag));
    EXPECT_EQ(s.tagged(menus::MenuViewController::PauseTag)->center().x, GameGlobals.menuCentreX);
    s.time.runFor(0.3);
    EXPECT_EQ(GameGlobals.runState, game::RunStatePaused);
    EXPECT_EQ(GameGlobals.tickCount, ticks);
    // The Continue tap lifts at 21.55 s; look a little after it, not on the same instant, where
    // rounding of the clock's absolute time decides which comes first.
    s.time.runFor(0.35);
    ASSERT_EQ(GameGlobals.runState, game::RunStatePlaying);
    EXPECT_FALSE(s.tagged(menus::MenuViewController::PauseTag)); // the menus left the window
    EXPECT_EQ(GameGlobals.systemPauseMark, 0);
    s.time.runFor(0.5);
    EXPECT_GT(GameGlobals.tickCount, ticks + 15);

    // The match ends through its banners: the lost match's banner, then the career record.
    const std::string sorry = plat::Bundle::mainBundle().localizedString("AnimSorryKey");
    bool sorryShown = false;
    ASSERT_TRUE(s.runUntil(
        [&] {
            auto* label = dynamic_cast<plat::ui::Label*>(s.tagged(game::BannerPresenter::GameBannerLabel));
            sorryShown = sorryShown || (s.bannerUp() && label && label->text() == sorry);
            return GameGlobals.runState == game::RunStateGameOverShown;
        },
        240));
    EXPECT_TRUE(sorryShown);
    // The lost match is booked: a loss on the player's row and a win on the opponent's.
    const plat::Value rows = plat::UserDefaults::standardUserDefaults().arrayForKey("Countries");
    ASSERT_TRUE(rows.is_array() && rows.size() == 41);
    auto sum = [&](size_t row, const char* what) {
        long long total = 0;
        for (int star = 0; star < 5; ++star)
            total += rows[row].value("star" + std::to_string(star) + what, 0LL);
        return total;
    };
    EXPECT_EQ(sum(0, "loss"), 1);
    EXPECT_EQ(sum(0, "win"), 0);
    EXPECT_EQ(sum(1, "win"), 1);
    EXPECT_TRUE(s.log.contains("analytics: timed event end PLAY_CAREER"));
    EXPECT_EQ(GameGlobals.runState, game::RunStateGameOverShown);
    EXPECT_EQ(GameGlobals.core->checkForGameover(), 2);
    EXPECT_FALSE(GameGlobals.gameTimer);
    // Nothing of this reads as a fault in a player's start: the match chosen, the analytics
    // events and the sound engine's notes are logged below what such a start writes.
    EXPECT_EQ(s.log.textAtOrAbove(plat::LogLevel::Notice), "");
    EXPECT_TRUE(s.log.contains("menus: career match against 1"));
}

// Closing the window is the player's own way out, and ending the program (the script's quit,
// as Ctrl-C and SIGTERM) is the same: mid-match in a career or a tournament it books the loss
// that the pause screen's Quit books, with the opponent's points so far against; outside such a
// match (an arcade or head-to-head game, the menus) it books nothing. The match's timed event
// ends once either way.
TEST(SessionTest, ClosingTheWindowMidMatchCountsAsQuit) {
    struct Case {
        const char* mode;
        const char* event;
        bool pausedFirst;
        const char* end; // the script's way out
        long long losses;
    };
    for (const Case& c :
         {Case{"career", "PLAY_CAREER", false, "close", 1}, Case{"career", "PLAY_CAREER", true, "close", 1},
          Case{"tournament", "PLAY_TOURNAMENT", false, "close", 1},
          Case{"arcade", "PLAY_ARCADE", false, "close", 0},
          Case{"tournament", "PLAY_TOURNAMENT", true, "quit", 1},
          Case{"h2h", "PLAY_H2H", false, "quit", 0}}) {
        SCOPED_TRACE(std::string(c.mode) + (c.pausedFirst ? ", paused first, " : ", ") + c.end);
        testsupport::freshHome();
        std::string script = careerServes(6);
        if (c.pausedFirst)
            script += "18 resign\n";
        script += std::string("20 ") + c.end + "\n";
        app::Options options;
        options.match = c.mode;
        Session s(options, script);
        ASSERT_TRUE(s.game);
        s.application.launch();
        int againstBeforeClose = -1;
        ASSERT_TRUE(s.runUntil(
            [&] {
                if (GameGlobals.core && GameGlobals.runState != game::RunStateQuit)
                    againstBeforeClose = GameGlobals.core->getGameScore(1);
                return s.application.isTerminating();
            },
            30));
        s.time.runFor(0.5);
        if (c.losses) {
            EXPECT_EQ(GameGlobals.runState, game::RunStateQuit);
        }
        EXPECT_EQ(s.timedEventEnds(c.event), 1);
        const plat::Value rows = plat::UserDefaults::standardUserDefaults().arrayForKey("Countries");
        // The player's own row: losses and points against, by star level or by round.
        long long losses = 0, against = 0;
        if (rows.is_array() && !rows.empty())
            for (const auto& [key, value] : rows[0].items()) {
                if (key.size() > 4 && key.compare(key.size() - 4, 4, "loss") == 0)
                    losses += value.get<long long>();
                if (key.size() > 2 && key.compare(key.size() - 2, 2, "PA") == 0)
                    against += value.get<long long>();
            }
        EXPECT_EQ(losses, c.losses) << rows.dump();
        if (c.losses) {
            EXPECT_GT(againstBeforeClose, 0) << "the opponent scored before the close";
            EXPECT_EQ(against, againstBeforeClose) << rows.dump();
        }
    }
}

// The README's example script, as its text stands: a serve, a pause when the window loses focus,
// Continue; the match is played on, not left paused.
TEST(SessionTest, TheReadmesExampleScriptEndsInPlay) {
    std::ifstream file(PINGPONG_SOURCE_DIR "/README.md");
    ASSERT_TRUE(file);
    const std::string readme{std::istreambuf_iterator<char>(file), {}};
    const size_t start = readme.find("# serve, then pause and resume");
    ASSERT_NE(start, std::string::npos);
    const size_t end = readme.find("```", start);
    ASSERT_NE(end, std::string::npos);
    std::string script = readme.substr(start, end - start);
    script = script.substr(0, script.rfind(" quit")); // the test ends it itself
    script = script.substr(0, script.rfind('\n') + 1);
    app::Options options;
    options.match = "career";
    Session s(options, script);
    ASSERT_TRUE(s.game);
    s.application.launch();
    s.time.runFor(10.5);
    EXPECT_EQ(GameGlobals.runState, game::RunStatePaused);
    s.time.runFor(18);
    EXPECT_EQ(GameGlobals.runState, game::RunStatePlaying);
}

// The README's serve, ten times: purely vertical drags at x = 512 leave the paddle's x where it
// was and keep it on screen; each serve ends with the paddle back at the top of the touch area.
TEST(SessionTest, VerticalServesNeverMoveThePaddleSideways) {
    std::ifstream file(PINGPONG_SOURCE_DIR "/tests/app/scripts/ten-serves.txt");
    ASSERT_TRUE(file);
    const std::string script{std::istreambuf_iterator<char>(file), {}};
    app::Options options;
    options.match = "career";
    Session s(options, script);
    ASSERT_TRUE(s.game);
    s.application.launch();
    s.time.runFor(1.9);
    ASSERT_EQ(GameGlobals.runState, game::RunStatePlaying);
    const game::HumanController* human = game::match::game()->getHumanController(0);
    const game::Paddle* paddle = game::match::paddle(0);
    ASSERT_TRUE(human && paddle);
    const float startX = paddle->getPosition().x;
    const int aimX = human->getLastLoc()[0];
    std::array<int, 2> firstEnd{};
    for (int serve = 0; serve < 10; ++serve) {
        SCOPED_TRACE(serve);
        s.time.runFor(4); // the serve's two drags and the rally after it
        ASSERT_EQ(GameGlobals.runState, game::RunStatePlaying);
        EXPECT_EQ(human->getLastLoc()[0], aimX);
        EXPECT_NEAR(paddle->getPosition().x, startX, 0.5f);
        EXPECT_GT(GameGlobals.nearPaddleScreenX, 300);
        EXPECT_LT(GameGlobals.nearPaddleScreenX, 724);
        if (serve == 0)
            firstEnd = human->getLastLoc();
        EXPECT_EQ(human->getLastLoc(), firstEnd);
    }
}

// The same seed and script give the same game, byte for byte, wherever the clock happens to
// start: each run begins at another fraction of a millisecond, as real launches do.
TEST(SessionTest, SameSeedAndScriptReplayTheSameMatch) {
    struct Outcome {
        std::string picture;
        int near = 0, far = 0, ticks = 0;
    };
    std::vector<Outcome> outcomes;
    for (const double startOffset : {0.0, 0.0004, 0.0007}) {
        SCOPED_TRACE(startOffset);
        const std::string path = (std::filesystem::path(std::getenv("PINGPONG_HOME")) /
                                  ("replay" + std::to_string(outcomes.size()) + ".png"))
                                     .string();
        // Each run starts from the same stored preferences: none.
        std::filesystem::remove_all(std::filesystem::path(std::getenv("PINGPONG_HOME")) / "Preferences");
        plat::UserDefaults::resetStandardUserDefaults();
        app::Options options;
        options.seed = 7;
        options.match = "career";
        options.screenshot = path;
        plat::Random::seed(7);
        Session s(options, careerServes(3));
        ASSERT_TRUE(s.game);
        s.time.runFor(startOffset);
        s.application.launch();
        s.time.runFor(8.99); // off the frame grid, as --seconds ends
        s.application.terminate(0);
        s.time.runFor(0.01);
        ASSERT_TRUE(s.log.contains("pingpong: screenshot written to " + path));
        std::ifstream file(path, std::ios::binary);
        Outcome o;
        o.picture.assign(std::istreambuf_iterator<char>(file), {});
        o.near = GameGlobals.core->getGameScore(0);
        o.far = GameGlobals.core->getGameScore(1);
        o.ticks = GameGlobals.tickCount;
        outcomes.push_back(std::move(o));
    }
    EXPECT_GT(outcomes[0].near + outcomes[0].far, 0); // points were played
    for (size_t i = 1; i < outcomes.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(outcomes[i].near, outcomes[0].near);
        EXPECT_EQ(outcomes[i].far, outcomes[0].far);
        EXPECT_EQ(outcomes[i].ticks, outcomes[0].ticks);
        EXPECT_TRUE(outcomes[i].picture == outcomes[0].picture) << "the final screenshots differ";
    }
}

// A replay is the same whatever the machine's uptime when it starts: the virtual clock starts
// from the real one, and the doubles of a clock near 3000 s round otherwise than near 10^5 s,
// which decided whether a serve's drag due at a frame's instant came before that frame or after.
TEST(SessionTest, AReplayDoesNotDependOnTheMachinesUptime) {
    std::vector<std::string> first;
    const double uptime = plat::Clock::now();
    for (const double factor : {1.0, 2.9, 40.7}) {
        SCOPED_TRACE(factor);
        std::filesystem::remove_all(std::filesystem::path(std::getenv("PINGPONG_HOME")) / "Preferences");
        plat::UserDefaults::resetStandardUserDefaults();
        testsupport::VirtualTime machine;
        plat::Clock::advanceTo(uptime * factor + 0.37);
        app::Options options;
        options.seed = 5;
        options.match = "career";
        plat::Random::seed(5);
        Session s(options, careerServes(2));
        ASSERT_TRUE(s.game);
        s.application.launch();
        // The ball and the near paddle after every frame, read between frames.
        std::vector<std::string> trace;
        s.time.runFor(0.5 + 1.0 / 120);
        for (int frame = 0; frame < 5 * 60; ++frame) {
            s.time.runFor(1.0 / 60);
            const game::Ball* ball = game::match::ball();
            const game::Paddle* paddle = game::match::paddle(0);
            ASSERT_TRUE(ball && paddle);
            char line[160];
            std::snprintf(line, sizeof line, "%d: ball %a %a %a paddle %a %a", frame, ball->getPosition().x,
                          ball->getPosition().y, ball->getPosition().z, paddle->getPosition().x,
                          paddle->getPosition().y);
            trace.emplace_back(line);
        }
        s.application.terminate(0);
        s.time.runFor(0.01);
        if (first.empty()) {
            first = trace;
            continue;
        }
        const auto differ = std::mismatch(trace.begin(), trace.end(), first.begin());
        EXPECT_TRUE(differ.first == trace.end())
            << "from '" << *differ.first << "' where the first had '" << *differ.second << "'";
    }
}

// Both players serve in turn (player 0 on the right half of the screen, player 1 on the left);
// the match ends in its final state, and a later resign-active brings no pause over the menus.
TEST(SessionTest, ScriptedHeadToHeadMatchEndsInAFinalState) {
    std::string script;
    for (int i = 0; i < 60; ++i) {
        char line[256];
        std::snprintf(line, sizeof line,
                      "%d drag 700 384 1010 384 0.5\n+0.7 drag 1010 384 640 384 0.6\n"
                      "+1.5 drag 324 384 10 384 0.5\n+0.7 drag 10 384 380 384 0.6\n",
                      2 + 4 * i);
        script += line;
    }
    app::Options options;
    options.match = "h2h";
    Session s(options, script);
    ASSERT_TRUE(s.game);
    s.application.launch();
    s.time.runFor(1);
    EXPECT_EQ(GameGlobals.gameMode, game::GameModeHeadToHead);
    EXPECT_EQ(GameGlobals.landscapeView, 0); // the portrait view of two players

    ASSERT_TRUE(s.runUntil([&] { return GameGlobals.runState == game::RunStateMatchOver; }, 240));
    const int p0 = GameGlobals.core->getGameScore(0);
    const int p1 = GameGlobals.core->getGameScore(1);
    EXPECT_GE(std::max(p0, p1), 11);
    EXPECT_GE(std::abs(p0 - p1), 2);
    // A head-to-head match earns paddle 2, locked on a fresh install.
    auto* menu = dynamic_cast<menus::MenuViewController*>(s.game->delegate()->menuController());
    ASSERT_TRUE(menu);
    EXPECT_NE(menu->isPaddleLocked(2), 1);
    // The main menu slides back in over the finished match.
    s.time.runFor(0.5);
    ASSERT_TRUE(s.tagged(menus::MenuViewController::MainMenuTag));
    EXPECT_EQ(s.tagged(menus::MenuViewController::MainMenuTag)->center().x, GameGlobals.menuCentreX);
    EXPECT_FALSE(GameGlobals.gameTimer);

    s.time.runFor(1);
    s.application.resignActive();
    s.time.runFor(1);
    s.application.becomeActive();
    s.time.runFor(1);
    EXPECT_EQ(GameGlobals.runState, game::RunStateMatchOver);
    ASSERT_TRUE(s.tagged(menus::MenuViewController::PauseTag));
    EXPECT_NE(s.tagged(menus::MenuViewController::PauseTag)->center().x, GameGlobals.menuCentreX);
    EXPECT_FALSE(GameGlobals.gameTimer);
}

// --screenshot writes the frame as it is when the program ends, the views over the match too.
// The match before it plays its music and effects through the sound engine.
TEST(SessionTest, ScreenshotHoldsTheBannerOnScreen) {
    const std::string path = (std::filesystem::path(std::getenv("PINGPONG_HOME")) / "banner.png").string();
    app::Options options;
    options.screenshot = path;
    options.match = "career";
    Session s(options, careerServes(20));
    ASSERT_TRUE(s.game);
    s.application.launch();
    ASSERT_TRUE(s.runUntil([&] { return s.bannerUp(); }, 60));
    // The sound engine the menus own is the game's: the match music plays on the track, and the
    // rally's effects went to the effects channel, not to the logging stand-in.
    ASSERT_TRUE(GameGlobals.musicTrack);
    ASSERT_TRUE(GameGlobals.effectsChannel);
    EXPECT_TRUE(GameGlobals.musicTrack->playing());
    EXPECT_FALSE(s.log.contains("menus: playSound"));
    s.application.terminate(0);
    s.time.runFor(0.01);
    EXPECT_TRUE(s.log.contains("pingpong: screenshot written to " + path));
    EXPECT_FALSE(s.game->failed());

    const auto image = plat::Image::load(path);
    ASSERT_TRUE(image);
    ASSERT_EQ(image->pixelWidth(), 1024);
    ASSERT_EQ(image->pixelHeight(), 768);
    // The banner's yellow text across the middle of the screen.
    int yellow = 0;
    for (int y = 280; y < 340; ++y)
        for (int x = 0; x < 1024; ++x) {
            const plat::RGBA8 c = image->pixel(x, y);
            yellow += c.r > 200 && c.g > 200 && c.b < 90;
        }
    EXPECT_GT(yellow, 100);
}

} // namespace

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

// From launch through the menus into a head-to-head match and back, as a person would with the
// mouse (tests/app/menus_session.txt), with screenshots of the main menu, the options and the
// pause screen left in the build tree (tests/app/screenshots) for a person to look at.
TEST(SessionTest, MenusFromLaunchIntoAHeadToHeadMatchAndBack) {
    const std::filesystem::path home = std::getenv("PINGPONG_HOME");
    std::string error;
    const std::string script = readFile(std::string(PINGPONG_TEST_SCRIPTS) + "/menus_session.txt");
    ASSERT_FALSE(script.empty());
    app::Options options;
    options.screenshot = (home / "menus_last.png").string(); // keeps the picture drawn
    Session s(options, script);
    ASSERT_TRUE(s.game);
    const std::filesystem::path shots = PINGPONG_TEST_SHOTS;
    std::filesystem::create_directories(shots);
    auto screenshot = [&](const char* name) {
        s.game->surface().present();
        const std::string path = (shots / name).string();
        EXPECT_TRUE(s.game->surface().writeScreenshot(path)) << path;
        auto image = plat::Image::load(path);
        EXPECT_TRUE(image) << path;
        return image.value_or(plat::Image{});
    };
    auto shownAt = [&](int tag, double x) {
        plat::ui::View* v = s.tagged(tag);
        return v && v->window() && v->center().x == x;
    };
    const double menuX = 714;
    s.application.launch();

    // The title animation: 48 ticks of 1/30 s from 1.5 s; the main menu waits for the last.
    s.time.runFor(3.1 - 0.01);
    auto* menu = dynamic_cast<menus::MenuViewController*>(s.game->delegate()->menuController());
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->titleAnimTicks(), 47);
    EXPECT_FALSE(shownAt(menus::MenuViewController::MainMenuTag, menuX));
    s.time.runFor(0.02);
    EXPECT_EQ(menu->titleAnimTicks(), 48);
    EXPECT_FALSE(menu->titleAnimationRunning());
    EXPECT_TRUE(menus::GKManager::sharedGameCenterManager().isLoggedIn());
    s.time.runFor(0.4);
    EXPECT_TRUE(shownAt(menus::MenuViewController::MainMenuTag, menuX));
    const plat::Image mainMenu = screenshot("menus_main.png");
    // The light faces of the three text buttons stand on the panel.
    EXPECT_GT(shareNear(mainMenu, 560, 300, 300, 40, {250, 220, 140, 255}), 0.3);

    // Options, the effects switch off, Back.
    s.time.runFor(5.0 - 3.5);
    EXPECT_TRUE(shownAt(menus::MenuViewController::OptionsTag, menuX));
    screenshot("menus_options.png");
    s.time.runFor(1.4);
    EXPECT_EQ(plat::UserDefaults::standardUserDefaults().integerForKey("SFXOff"), 1);
    EXPECT_EQ(plat::UserDefaults::standardUserDefaults().integerForKey("LastSFXOff"), 1);
    EXPECT_TRUE(shownAt(menus::MenuViewController::MainMenuTag, menuX));

    // Play, Head to head: the match runs and the menus have left the window.
    s.time.runFor(8.0 - 6.4);
    EXPECT_EQ(GameGlobals.gameMode, game::GameModeHeadToHead);
    EXPECT_EQ(GameGlobals.runState, game::RunStatePlaying);
    EXPECT_FALSE(s.tagged(menus::MenuViewController::MainMenuTag));

    // Resigning active shows the pause screen over the paused match; it stays after coming back.
    s.time.runFor(10.5 - 8.0);
    EXPECT_EQ(GameGlobals.runState, game::RunStatePaused);
    EXPECT_TRUE(shownAt(menus::MenuViewController::PauseTag, menuX));
    screenshot("menus_pause.png");
    s.time.runFor(0.9);
    EXPECT_EQ(GameGlobals.runState, game::RunStatePaused);
    EXPECT_TRUE(shownAt(menus::MenuViewController::PauseTag, menuX));

    // Quit: straight back to the main menu in head to head.
    s.time.runFor(1.5);
    EXPECT_EQ(GameGlobals.runState, game::RunStateQuit);
    EXPECT_TRUE(shownAt(menus::MenuViewController::MainMenuTag, menuX));
    EXPECT_FALSE(shownAt(menus::MenuViewController::PauseTag, menuX));
    EXPECT_TRUE(s.log.contains("analytics: timed event end PLAY_H2H"));
}
