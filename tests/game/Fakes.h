/*
 * The fakes share one call log by reference, and the calls that change something append a word
 * such as "setScore:5" to it, so a test can check which calls were made and in what order by
 * comparing the log with a list of strings. Values the core reads back, such as the referee's
 * state or the active camera, sit in public members that a test sets directly without leaving a
 * log entry. Sounds are told apart by pointer against the fields of GameGlobals. The log belongs
 * to the test and must outlive the fakes.
 */
#pragma once
// Recording stand-ins for what the rules core talks to: the application delegate and the
// match objects that are built on top of the core.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "game/GameBase.h"
#include "game/GameGlobals.h"
#include "game/MatchEnd.h"
#include "game/MatchParts.h"

namespace gametest {

// Everything the fakes are told, in order, as short words.
using CallLog = std::vector<std::string>;

class FakeBase : public game::GameBase {
public:
    explicit FakeBase(CallLog& log) : log_(log) {}
    void playSound(const std::shared_ptr<audio::ALBuffer>& buffer) override {
        log_.push_back("sound:" + soundName(buffer));
    }
    void stopMusic() override { log_.push_back("stopMusic"); }
    void setScore(int score) override { log_.push_back("setScore:" + std::to_string(score)); }
    void gameOverHead2Head() override { log_.push_back("gameOverHead2Head"); }
    void animatePaddleOn() override { log_.push_back("animatePaddleOn"); }
    void animateNetOn() override { log_.push_back("animateNetOn"); }
    // Not logged. The pointer leads to the member below, so it is good only for as long as this
    // fake lives.
    game::MatchEnd* matchEnd() override { return &end; }
    void awardCogs(int cogs) override { log_.push_back("awardCogs:" + std::to_string(cogs)); }
    void trackGameStart() override { log_.push_back("trackGameStart"); }
    void trackGameEnd() override { log_.push_back("trackGameEnd"); }
    void stopTimer() override { log_.push_back("stopTimer"); }
    void addMenuView() override { log_.push_back("addMenuView"); }
    void unlockPaddle(int paddle, bool bought) override {
        log_.push_back("unlockPaddle:" + std::to_string(paddle) + (bought ? ":bought" : ""));
    }
    void showGameOver() override { log_.push_back("showGameOver"); }
    // Booking country 4 as won 11 to 7 logs "bookCareer:4:won:11-7".
    void bookCareer(int country, bool won, int pointsFor, int pointsAgainst) override {
        log_.push_back("bookCareer:" + std::to_string(country) + (won ? ":won:" : ":lost:") +
                       std::to_string(pointsFor) + "-" + std::to_string(pointsAgainst));
    }
    // Same layout as bookCareer with the round at the end: "bookTourn:4:lost:9-11:round2".
    void bookTourn(int country, bool won, int pointsFor, int pointsAgainst, int round) override {
        log_.push_back("bookTourn:" + std::to_string(country) + (won ? ":won:" : ":lost:") +
                       std::to_string(pointsFor) + "-" + std::to_string(pointsAgainst) + ":round" +
                       std::to_string(round));
    }
    void showCareerStats() override { log_.push_back("showCareerStats"); }
    void showTournStats(bool stillIn) override {
        log_.push_back(std::string("showTournStats:") + (stillIn ? "in" : "out"));
    }
    void showTournament() override { log_.push_back("showTournament"); }

    // The game's effect buffers by name; a null or unknown buffer is "other".
    static std::string soundName(const std::shared_ptr<audio::ALBuffer>& buffer) {
        const auto& g = game::GameGlobals;
        // The null test has to come before the search: a field of GameGlobals that is still unset
        // is null too, and would compare equal to a null buffer and lend it its name.
        if (!buffer)
            return "other";
        // Pointers to the fields, not copies, so each call compares against what GameGlobals holds
        // at that moment. If two fields hold the same buffer, the earlier entry gives the name.
        const std::pair<const std::shared_ptr<audio::ALBuffer>*, const char*> names[] = {
            {&g.pointPlayerSound, "pointPlayer"},
            {&g.pointOpponentSound, "pointOpponent"},
            {&g.paddleSound, "paddle"},
            {&g.paddleHardSound, "paddleHard"},
            {&g.ballBounceSound, "ballBounce"},
            {&g.netSound, "net"},
            {&g.applauseHeavySound, "applauseHeavy"},
            {&g.applauseMedSound, "applauseMed"},
            {&g.applauseLightSound, "applauseLight"},
            {&g.awwSound, "aww"},
            {&g.redRingSound, "redRing"},
            {&g.greenRingSound, "greenRing"},
            {&g.yellowRingSound, "yellowRing"}};
        for (const auto& [field, name] : names) {
            // Compares the stored addresses, not ownership, which is why the ownerless handles
            // from fakeBuffer can be told apart here.
            if (*field == buffer)
                return name;
        }
        return "other";
    }

    // The match's end, over this application (a match started by MatchHarness begins it).
    game::MatchEnd end{*this};

private:
    CallLog& log_;
};

class FakeGame : public game::MatchObject {
public:
    explicit FakeGame(CallLog& log) : log_(log) {}
    // The dispatcher needs only these two events; setOpponentData and reset are ordinary calls
    // that do not depend on the mask.
    unsigned handledEvents() const override { return StartMovie | EnterFrame; }
    void startMovie() override { log_.push_back("game:startMovie"); }
    void enterFrame() override { log_.push_back("game:enterFrame"); }
    void setOpponentData() override { log_.push_back("game:setOpponentData"); }
    void reset() override { log_.push_back("game:reset"); }

private:
    CallLog& log_;
};

class FakeReferee : public game::RallyReferee {
public:
    explicit FakeReferee(CallLog& log) : log_(log) {}
    int getState() const override { return state; }
    // Stores the state as well as logging it, so a later getState sees the change. Writing to
    // `state` directly sets up a rally without adding to the log.
    void setState(int s) override {
        state = s;
        log_.push_back("referee:setState:" + std::to_string(s));
    }
    int state = 0;

private:
    CallLog& log_;
};

class FakeBall : public game::BallObject {
public:
    FakeBall(CallLog& log, std::shared_ptr<game::Physics> world)
        : BallObject("Ball", std::move(world)), log_(log) {}
    void reset() override { log_.push_back("ball:reset"); }
    // std::to_string prints a float with six decimals, so a spin of 0.5 is logged as
    // "ball:adjSideSpin:0.500000".
    void adjSideSpin(float spin) override { log_.push_back("ball:adjSideSpin:" + std::to_string(spin)); }

private:
    CallLog& log_;
};

class FakeGui : public game::MatchMessages {
public:
    explicit FakeGui(CallLog& log) : log_(log) {}
    void initServiceBreak() override { log_.push_back("gui:initServiceBreak"); }

private:
    CallLog& log_;
};

class FakeCameras : public game::CameraControl {
public:
    explicit FakeCameras(CallLog& log) : log_(log) {}
    int getActiveCameraName() const override { return active; }
    // Only logs the request: `active` keeps its value, and a test that needs the switch to show
    // must set it itself.
    void activateCamera(int type) override { log_.push_back("camera:activate:" + std::to_string(type)); }
    int active = 0;

private:
    CallLog& log_;
};

// A distinct, never dereferenced buffer handle, so tests can tell the game's sounds apart
// without an audio engine.
inline std::shared_ptr<audio::ALBuffer> fakeBuffer(int& tag) {
    // This constructor pairs an empty owner with a non-null pointer, so nothing is ever freed and
    // the handle still passes a null check. The address of `tag` is its identity: use a separate
    // int for each sound and keep it alive while handles are compared.
    return std::shared_ptr<audio::ALBuffer>(std::shared_ptr<void>(),
                                            reinterpret_cast<audio::ALBuffer*>(&tag));
}

// Puts the shared block back to the cold-start values a real launch has.
inline void resetGlobals() {
    // The assignment wipes the whole block, so it must come first; the other way round it would
    // erase the cold-start values.
    game::GameGlobals = game::Globals{};
    game::GameGlobals.setColdStartValues();
}

} // namespace gametest
