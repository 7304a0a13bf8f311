#pragma once
// Setting up a match without the menus' screens: tooling (--match) and the menus' quick paths
// choose mode, selections and opponent here. Main thread only.
#include <cstdint>
#include <string_view>

namespace game {

class MainAppDelegate;

// The match --match starts instead of showing the title screen.
struct MatchChoice {
    unsigned mode = 3; // GameGlobals.gameMode: 0 arcade, 1 tournament, 2 head-to-head, 3 career
    int opponent = 1;  // roster row 1-40 (career and arcade); the first opponent by default
    uint32_t seed = 1; // draws the tournament's seeds
    int paddle = 0;
    int table = 0;
    int ball = 0;
    int round = 1; // tournament: the round it starts at, 1 to 3; the player won those before it
};

// The match a --match name stands for: a mode's name ("arcade", "tournament", "career", "h2h"),
// or "final", a tournament final whose first two rounds the player won. False for any other.
bool matchChoiceNamed(std::string_view name, MatchChoice& choice);

// What the menus set up before sending beginGame: mode, selections, opponent (in a tournament a
// seeded ladder and its first-round opponent). False, with a log line, when the game is not
// initialised yet or the choice is out of range. Tooling (--match) and the menus' placard
// screens use it.
bool prepareMatch(MainAppDelegate& delegate, const MatchChoice& choice);

} // namespace game
