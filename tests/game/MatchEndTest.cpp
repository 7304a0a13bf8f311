// The end of a match, frame by frame. A match is decided in a known frame: its last point counts
// inside that frame after the message object has looked at the score, as the referee scores it.
// For every frame from three before that one to three after the match has ended by itself, and
// for every way out as the match's end hears it (the pause screen's Continue at once or after
// the banner ran out behind it, its Quit, the program's end with and without the pause screen
// up), in every mode and outcome: the result is kept exactly once, as it was decided (or, left
// before its deciding point, as the pause screen's Quit counts it), with its Cogs once and every
// unlock it brings once (the head-to-head paddle, the arcade paddle of 10,000 points, the
// champion's paddle of a won final), asked for at the decision, before any screen, so that a way
// out without screens keeps them too; its timed event ends once, the tournament moves on once,
// and nothing is left stuck: the match has ended, or after Continue it plays on with its frame
// timer and then ends.
//
// The application here is the recording one of these tests; the ways out are the calls the
// menus, the delegate and the program's end make (tests/app/MatchEndSessionTest.cpp runs them
// through the real menus and delegate). Frames are the rules core, the message object and the
// frame's banner and end steps, without the physics, so that the whole table stays quick.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Fakes.h"
#include "game/FrameReactions.h"
#include "game/GameGlobals.h"
#include "game/Gui.h"
#include "game/HeadlessBannerPresenter.h"
#include "game/MatchEnd.h"
#include "game/OpponentRoster.h"
#include "game/PingPongCore.h"
#include "game/Projection.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/SaveFailure.h"
#include "platform/UserDefaults.h"
#include "support/FreshHome.h"
#include "support/OddThings.h"
#include "support/VirtualTime.h"

using namespace game;
using gametest::CallLog;

namespace {

constexpr double kFrame = 1.0 / 60;
constexpr int kDecidingFrame = 4;
constexpr int kOpponent = 9; // two stars: a won match is worth three Cogs
constexpr int kPlayerCountry = 1;

// The recording application, with the frame timer the delegate would run. Asked to, its records
// go to the preferences, as the menus' do, so that the result's save has something to write.
struct App : gametest::FakeBase {
    using FakeBase::FakeBase;
    void bookCareer(int country, bool won, int pointsFor, int pointsAgainst) override {
        FakeBase::bookCareer(country, won, pointsFor, pointsAgainst);
        writeRecord();
    }
    void bookTourn(int country, bool won, int pointsFor, int pointsAgainst, int round) override {
        FakeBase::bookTourn(country, won, pointsFor, pointsAgainst, round);
        writeRecord();
    }
    void writeRecord() const {
        if (!writesRecords)
            return;
        plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults();
        defaults.setInteger("Booked", defaults.integerForKey("Booked") + 1);
        if (!alsoWrites.empty())
            defaults.setInteger(alsoWrites, 1);
    }
    void stopTimer() override {
        FakeBase::stopTimer();
        timer = false;
    }
    void gameOverHead2Head() override {
        FakeBase::gameOverHead2Head();
        timer = false;
    }
    bool timer = false;
    bool writesRecords = false;
    std::string alsoWrites; // a key the records also set, without reading it first
};

struct Kind {
    const char* name;
    unsigned mode;
    int near, far; // the score at the start (arcade: the score and the lives)
    int scorer;    // who scores the deciding point: 0 the near player, 1 the far one
    bool final = false;
};

enum class Way { PauseContinue, PauseWaitContinue, PauseWaitQuit, ProgramEnd, PauseProgramEnd };

const char* wayName(Way w) {
    switch (w) {
    case Way::PauseContinue:
        return "paused, Continue at once";
    case Way::PauseWaitContinue:
        return "paused until its banner ran out, Continue";
    case Way::PauseWaitQuit:
        return "paused until its banner ran out, Quit";
    case Way::ProgramEnd:
        return "the program ends";
    default:
        return "paused, the program ends";
    }
}

class MatchEndTest : public testing::Test {
protected:
    void SetUp() override {
        gametest::resetGlobals();
        resetProjectionView();
        core.emplace();
        GameGlobals.core = &*core;
        core->setBase(&app);
        core->setGui(gui);
        core->setGameToXPoints(11);
        core->setChangeServeAfterXPoint(2);
    }
    void TearDown() override {
        time.runFor(5);
        core.reset();
        gametest::resetGlobals();
        resetProjectionView();
    }

    // A match of the kind at its start score, as the delegate begins one.
    void start(const Kind& kind) {
        Globals& g = GameGlobals;
        g.gameMode = kind.mode;
        g.setMatchStartValues();
        g.messageBannerState = 1;
        g.tickCount = 0;
        g.setOpponentCountry(kOpponent);
        core->setOpponentIndex(kOpponent);
        g.setPlayerCountry(kPlayerCountry);
        for (auto& row : g.ladder)
            row.fill(-1);
        g.ladder[0] = {kPlayerCountry, kOpponent, 2, 3, 4, 5, 6, 7};
        g.ladderRound = 0;
        g.tournamentRound = 1;
        g.tournamentOutcome = -1;
        g.tournamentCogs = 0;
        if (kind.final) {
            g.ladder[2] = {kPlayerCountry, kOpponent, -1, -1, -1, -1, -1, -1};
            g.ladderRound = 2;
            g.tournamentRound = 3;
            g.tournamentCogs = 6;
        }
        app.end.begin();
        core->setState(RunStatePlaying);
        core->resetPoints();
        gui->reset();
        core->setPlayerScore(0, kind.near);
        core->setPlayerScore(1, kind.far);
        app.timer = true;
        kind_ = kind;
        calls.clear();
    }

    // One tick of the frame timer, with the deciding point scored where the referee scores it.
    void frame() {
        time.runFor(kFrame);
        if (!app.timer)
            return;
        const unsigned state = GameGlobals.runState;
        if (state == RunStatePlaying || state == RunStateMatchOver) {
            ++GameGlobals.tickCount;
            gui->enterFrame();
            if (GameGlobals.tickCount == kDecidingFrame)
                core->addPoint(kind_.scorer);
        }
        FrameReactions::runFrame();
    }
    bool ended() const {
        const unsigned s = GameGlobals.runState;
        return app.end.phase() == MatchEnd::Phase::None &&
               (s == RunStateGameOverShown || s == RunStateTournamentWon || s == RunStateTournamentLost ||
                s == RunStateQuit || (kind_.mode == GameModeHeadToHead && s == RunStateMatchOver));
    }
    // The frame in which the match, left alone, has ended.
    int naturalEnd(const Kind& kind) {
        start(kind);
        int frames = 0;
        while (!ended() && frames < 60 * 10) {
            frame();
            ++frames;
        }
        time.runFor(4);
        return frames;
    }

    // The pause screen, as the delegate puts it up over a match being played.
    void pause() {
        if (GameGlobals.runState != RunStatePlaying)
            return;
        app.stopTimer();
        core->setState(RunStatePaused);
        paused = true;
    }
    // Its Continue: a decided match ends, one under way plays on.
    void resume() {
        if (!paused || app.end.leave())
            return;
        core->setState(RunStatePlaying);
        app.timer = true;
    }
    void quit() {
        if (!paused || app.end.leave())
            return;
        app.end.quit(core->getGameScore(1));
    }
    void take(Way way) {
        paused = false;
        if (way != Way::ProgramEnd)
            pause();
        if (way == Way::PauseWaitContinue || way == Way::PauseWaitQuit || way == Way::PauseProgramEnd)
            time.runFor(4); // a running banner runs out behind the pause screen
        switch (way) {
        case Way::PauseContinue:
        case Way::PauseWaitContinue:
            resume();
            break;
        case Way::PauseWaitQuit:
            quit();
            break;
        default:
            app.end.programEnds();
            break;
        }
    }

    long count(const std::string& entry) const { return std::count(calls.begin(), calls.end(), entry); }
    std::vector<std::string> callsStarting(const std::string& prefix) const {
        std::vector<std::string> found;
        std::copy_if(calls.begin(), calls.end(), std::back_inserter(found),
                     [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
        return found;
    }
    // Where the first call starting with one of `prefixes` stands; the end when none was made.
    size_t firstOf(std::initializer_list<const char*> prefixes) const {
        for (size_t i = 0; i < calls.size(); ++i)
            for (const char* p : prefixes)
                if (calls[i].rfind(p, 0) == 0)
                    return i;
        return calls.size();
    }
    long countStarting(const std::string& prefix) const {
        return std::count_if(calls.begin(), calls.end(),
                             [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
    }

    void playTable(const Kind& kind);

    testsupport::VirtualTime time;
    CallLog calls;
    App app{calls};
    std::shared_ptr<HeadlessBannerPresenter> presenter = std::make_shared<HeadlessBannerPresenter>();
    std::shared_ptr<Gui> gui = std::make_shared<Gui>(presenter);
    std::optional<PingPongCore> core;
    Kind kind_{};
    bool paused = false;
};

std::string result(const char* what, int country, bool won, int pf, int pa) {
    return std::string(what) + ":" + std::to_string(country) + (won ? ":won:" : ":lost:") +
           std::to_string(pf) + "-" + std::to_string(pa);
}

void MatchEndTest::playTable(const Kind& kind) {
    const int end = naturalEnd(kind);
    ASSERT_TRUE(ended()) << "the match never ended by itself";
    const int stars = opponentRow(kOpponent, "test")->starLevel;
    const bool won = kind.scorer == 0;
    const int pf = kind.near + (won ? 1 : 0), pa = kind.far + (won ? 0 : 1);
    for (const Way way : {Way::PauseContinue, Way::PauseWaitContinue, Way::PauseWaitQuit, Way::ProgramEnd,
                          Way::PauseProgramEnd}) {
        for (int at = kDecidingFrame - 3; at <= end + 3; ++at) {
            SCOPED_TRACE(testing::Message()
                         << kind.name << ": " << wayName(way) << " after frame " << at << " (decided in "
                         << kDecidingFrame << ", over in " << end << ")");
            start(kind);
            const int ladderRound = GameGlobals.ladderRound, round = GameGlobals.tournamentRound;
            for (int f = 1; f <= at; ++f)
                frame();
            take(way);
            // What follows: a match that plays on is played to its end.
            for (int f = 0; f < end + 10 && !ended(); ++f)
                frame();
            time.runFor(4);

            // Left before its deciding frame, only Continue lets it play on to be decided.
            const bool decided =
                at >= kDecidingFrame || way == Way::PauseContinue || way == Way::PauseWaitContinue;
            switch (kind.mode) {
            case GameModeCareer:
                EXPECT_EQ(countStarting("bookCareer:"), 1);
                EXPECT_EQ(count(decided ? result("bookCareer", kOpponent, won, pf, pa)
                                        : result("bookCareer", kOpponent, false, 0, kind.far)),
                          1);
                EXPECT_EQ(countStarting("awardCogs:"), decided && won ? 1 : 0);
                if (decided && won) {
                    EXPECT_EQ(count("awardCogs:" + std::to_string(stars + 1)), 1);
                }
                break;
            case GameModeTournament: {
                EXPECT_EQ(countStarting("bookTourn:"), 1);
                const std::string booked = decided ? result("bookTourn", kPlayerCountry, won, pf, pa)
                                                   : result("bookTourn", kPlayerCountry, false, 0, kind.far);
                EXPECT_EQ(count(booked + ":round" + std::to_string(round)), 1);
                const bool paid = decided && won && kind.final;
                EXPECT_EQ(countStarting("awardCogs:"), paid ? 1 : 0);
                if (paid) {
                    EXPECT_EQ(count("awardCogs:" + std::to_string(6 + stars + 1 + 2)), 1);
                }
                EXPECT_EQ(GameGlobals.ladderRound - ladderRound, decided && won ? 1 : 0)
                    << "the ladder moves once";
                EXPECT_EQ(GameGlobals.tournamentRound - round, decided ? 1 : 0) << "the round moves once";
                if (decided) {
                    EXPECT_EQ(GameGlobals.tournamentOutcome, won ? (kind.final ? 1 : -1) : 0);
                }
                break;
            }
            case GameModeArcade:
                EXPECT_EQ(countStarting("setScore:"), decided ? 1 : 0);
                break;
            default: // head-to-head
                EXPECT_EQ(count("gameOverHead2Head"), decided ? 1 : 0);
                break;
            }
            // Every unlock the result brings, once, and with the result's booking: before the
            // end's first screen or menu, which a way out without screens never shows.
            std::vector<std::string> unlocks;
            if (decided && kind.mode == GameModeHeadToHead)
                unlocks.push_back("unlockPaddle:2");
            if (decided && kind.mode == GameModeArcade && kind.near >= 10000)
                unlocks.push_back("unlockPaddle:3");
            if (decided && won && kind.final)
                unlocks.push_back("unlockPaddle:7");
            EXPECT_EQ(callsStarting("unlockPaddle:"), unlocks);
            if (!unlocks.empty()) {
                EXPECT_LT(firstOf({"unlockPaddle:"}),
                          firstOf({"show", "addMenuView", "gameOverHead2Head", "trackGameEnd"}))
                    << "unlocked only as a screen came";
            }
            EXPECT_EQ(count("trackGameEnd"), 1);
            // Never stuck: it has ended, once, and its screen (if any) shows once.
            EXPECT_TRUE(ended()) << "run state " << GameGlobals.runState;
            EXPECT_NE(GameGlobals.runState, RunStatePaused);
            const bool screens = way != Way::ProgramEnd && way != Way::PauseProgramEnd;
            if (screens && kind.mode == GameModeCareer) {
                EXPECT_EQ(count("showCareerStats"), 1);
            }
            if (screens && kind.mode == GameModeArcade) {
                EXPECT_EQ(count("showGameOver"), decided ? 1 : 0);
            }
            if (screens && kind.mode == GameModeTournament) {
                EXPECT_EQ(countStarting("showTournStats:"), 1);
                EXPECT_EQ(count("showTournament"), decided && won ? 1 : 0);
            }
            if (!decided) {
                EXPECT_EQ(GameGlobals.runState, RunStateQuit);
            }
            if (HasFailure())
                return;
        }
    }
}

TEST_F(MatchEndTest, ACareerMatchWonEndsOnceWhateverWayAndWhicheverFrame) {
    playTable({"career won", GameModeCareer, 10, 4, 0});
}

TEST_F(MatchEndTest, ACareerMatchLostEndsOnceWhateverWayAndWhicheverFrame) {
    playTable({"career lost", GameModeCareer, 3, 10, 1});
}

TEST_F(MatchEndTest, ATournamentMatchWonEndsOnceWhateverWayAndWhicheverFrame) {
    playTable({"tournament won", GameModeTournament, 10, 6, 0});
}

TEST_F(MatchEndTest, ATournamentFinalWonEndsOnceWhateverWayAndWhicheverFrame) {
    playTable({"tournament final won", GameModeTournament, 10, 7, 0, true});
}

TEST_F(MatchEndTest, ATournamentMatchLostEndsOnceWhateverWayAndWhicheverFrame) {
    playTable({"tournament lost", GameModeTournament, 5, 10, 1});
}

TEST_F(MatchEndTest, AHeadToHeadMatchEndsOnceWhateverWayAndWhicheverFrame) {
    for (const int scorer : {0, 1}) {
        playTable({scorer == 0 ? "head to head, near player" : "head to head, far player", GameModeHeadToHead,
                   scorer == 0 ? 10 : 4, scorer == 0 ? 4 : 10, scorer});
        if (HasFailure())
            return;
    }
}

TEST_F(MatchEndTest, AnArcadeGameEndsOnceWhateverWayAndWhicheverFrame) {
    for (const Kind& kind : {Kind{"arcade", GameModeArcade, 240, 1, 1},
                             Kind{"arcade of 10,000 points", GameModeArcade, 10050, 1, 1}}) {
        playTable(kind);
        if (HasFailure())
            return;
    }
}

// Leaving a match under way (the program's end, the pause screen's Quit) books it before its
// timed analytics event ends, which writes a line: a line to an output whose reader stopped
// reading waits, and the match must be on disk meanwhile.
TEST_F(MatchEndTest, AMatchLeftUnderWayIsBookedBeforeItsTimedEventEnds) {
    for (const bool programEnd : {true, false}) {
        SCOPED_TRACE(programEnd ? "the program ends" : "the pause screen's Quit");
        calls.clear();
        start({"career", GameModeCareer, 3, 4, 1});
        frame();
        if (programEnd)
            app.end.programEnds();
        else
            app.end.quit(4);
        const auto booked = std::find(calls.begin(), calls.end(), "bookCareer:9:lost:0-4");
        const auto ended = std::find(calls.begin(), calls.end(), "trackGameEnd");
        ASSERT_NE(booked, calls.end());
        ASSERT_NE(ended, calls.end());
        EXPECT_LT(booked, ended) << "the timed event ended before the match was booked";
        time.runFor(5);
    }
}

// A change of the preferences refused earlier in the start (its key answered while the file could
// not be read, as "SoundOff" is at a start) is its own: the result saved after it is kept and said
// so. A change the result's own save makes from such a value is refused in it, and the result is
// then said not saved.
TEST_F(MatchEndTest, AResultSavedAfterAnotherChangeWasRefusedIsKept) {
    struct Case {
        const char* name;
        bool ownRefused; // the save also sets a key answered while the file was unread
    };
    for (const Case& c : {Case{"another key refused", false}, Case{"one of its own refused", true}}) {
        SCOPED_TRACE(c.name);
        testsupport::freshHome();
        plat::UserDefaults::standardUserDefaults().setInteger("Booked", 5);
        ASSERT_TRUE(plat::UserDefaults::standardUserDefaults().synchronize());
        plat::UserDefaults::resetStandardUserDefaults();
        {
            testsupport::NoDescriptorsLeft shortage;
            ASSERT_TRUE(shortage.active());
            plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults(); // cannot read its file
            EXPECT_FALSE(defaults.setUnsigned("SoundOff", defaults.integerForKey("SoundOff") != 0 ? 0 : 1));
            defaults.integerForKey("Guessed");
        }
        plat::LogCapture log;
        app.writesRecords = true;
        app.alsoWrites = c.ownRefused ? "Guessed" : "";
        start({"career won", GameModeCareer, 10, 4, 0});
        for (int f = 1; f <= kDecidingFrame; ++f)
            frame();
        ASSERT_EQ(countStarting("bookCareer:"), 1);
        EXPECT_EQ(log.contains(", kept"), !c.ownRefused) << log.text();
        EXPECT_EQ(log.contains("not saved"), c.ownRefused) << log.text();
        plat::UserDefaults::resetStandardUserDefaults();
        EXPECT_EQ(plat::UserDefaults::standardUserDefaults().integerForKey("Booked"), 6)
            << "the save's write";
        app.end.programEnds();
        app.alsoWrites.clear();
        time.runFor(5);
        calls.clear();
    }
}

// The line that says a result is kept is true. With the preferences folder unusable (a file in
// its place), the save's own failure line is followed by one that says the result is not saved,
// never "kept"; the result waits in memory, and the next save that can write keeps it.
TEST_F(MatchEndTest, AResultIsSaidKeptOnlyOnceItsSaveIsOnDisk) {
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        bool decided; // played to its deciding point, else the program ends while it is under way
        bool usable;  // the preferences folder can be written in
    };
    for (const Case& c :
         {Case{"decided, saved", true, true}, Case{"decided, save failed", true, false},
          Case{"quit under way, saved", false, true}, Case{"quit under way, save failed", false, false}}) {
        SCOPED_TRACE(c.name);
        testsupport::freshHome();
        const std::string folder = plat::Paths::preferences();
        if (!c.usable) {
            fs::remove_all(folder);
            ASSERT_TRUE(plat::Paths::writeFileAtomically(folder, "a file where the folder should be"));
        }
        plat::LogCapture log;
        app.writesRecords = true;
        start({"career won", GameModeCareer, 10, 4, 0});
        for (int f = 1; f <= (c.decided ? kDecidingFrame : 1); ++f)
            frame();
        app.end.programEnds();
        ASSERT_EQ(countStarting("bookCareer:"), 1);
        EXPECT_EQ(log.contains("kept"), c.usable) << log.text();
        EXPECT_EQ(log.contains("not saved"), !c.usable) << log.text();
        if (!c.usable) {
            // The save's own line came first, naming the file.
            const std::string text = log.text();
            EXPECT_LT(text.find("pingpong.plist"), text.find("not saved")) << text;
            fs::remove(folder);
            fs::create_directories(folder);
            EXPECT_TRUE(plat::UserDefaults::standardUserDefaults().synchronize());
            plat::reportSaveRecovered(folder + "/pingpong.plist");
        }
        plat::UserDefaults::resetStandardUserDefaults();
        EXPECT_EQ(plat::UserDefaults::standardUserDefaults().integerForKey("Booked"), 1)
            << "the result reached the disk once";
        time.runFor(5);
    }
    testsupport::freshHome();
}

} // namespace
