#pragma once
// Stand-ins for the subsystems the application delegate talks to and that are not built yet
// (the ad client): each call is logged in one line ("ads: cacheInterstitial ...").
// Main thread only.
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

class StandInAds : public AdClient {
public:
    void startWithAppId(const std::string& appId, const std::string& appSignature) override;
    void cacheInterstitial(const std::string& location) override;
};

// The ad client stand-in; the menus, their music, the analytics client and the game service are
// the caller's.
AppServices makeStandInServices();

} // namespace game
