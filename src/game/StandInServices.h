#pragma once
// Stand-ins for the subsystems the application delegate talks to and that are not built yet
// (the analytics client): each call is logged in one line
// ("analytics: timed event start PLAY_CAREER", ...). Main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "game/AppServices.h"

namespace game {

class MainAppDelegate;

// The match the stand-in menus start instead of showing the title screen.
struct MatchChoice {
    unsigned mode = 3; // GameGlobals.gameMode: 0 arcade, 1 tournament, 2 head-to-head, 3 career
    int opponent = 1;  // roster row 1-40 (career and arcade); the first opponent by default
    uint32_t seed = 1; // draws the tournament's seeds
    int paddle = 0;
    int table = 0;
    int ball = 0;
};

// What the menus set up before sending beginGame: mode, selections, opponent (in a tournament a
// seeded ladder and its first-round opponent). False, with a log line, when the game is not
// initialised yet or the choice is out of range. Tooling (--match) and the menus' placard
// screens use it.
bool prepareMatch(MainAppDelegate& delegate, const MatchChoice& choice);

class StandInAnalytics : public Analytics {
public:
    void trackEvent(const std::string& name, const plat::Value* parameters) override;
    void trackTimedEventStart(const std::string& name) override;
    void trackTimedEventEnd(const std::string& name, const plat::Value* parameters) override;
};

// The analytics stand-in; the menus, their music, the ad client and the game service are the
// caller's.
AppServices makeStandInServices();

} // namespace game
