#pragma once
// Command-line options of the game executable.
#include <optional>
#include <string>
#include <vector>

#include "platform/Log.h"

namespace app {

struct Options {
    bool headless = false;
    bool virtualClock = false;
    std::optional<long> frames;    // quit after this many 1/60 s frames of game time
    std::optional<double> seconds; // quit after this much game time
    std::optional<unsigned> seed;
    std::optional<std::string> match;      // arcade, tournament, career or h2h: skips the menus
    std::optional<std::string> script;     // timed touches, tilts and life-cycle events
    std::optional<std::string> screenshot; // PNG of the last frame, written on the way out
    std::optional<std::string> adEndpoint; // "rz_endpoint URL": the ad server's base URL
    bool noAds = false;                    // measurements: the game without the ad client
    bool crashReporting = false; // crash reports, attached to the next start's analytics
    bool verbose = false; // the clients' and subsystems' diagnostic lines (also PINGPONG_VERBOSE=1)
    bool help = false;

    // A run of the tooling (offscreen, scripted, timed or photographed), whose start-up timings
    // and end are its output.
    bool tooling() const { return headless || script || frames || seconds || screenshot; }
};

// The lowest level of line standard error gets. A player's start writes faults and what the
// player must know only; a tooling run adds its timings and the match chosen; --verbose adds
// the subsystems' diagnostic lines.
plat::LogLevel logThresholdFor(const Options& options);

// Parses argv; nullopt with *error set on an unknown flag or a bad value.
std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string* error);
std::string usage();

} // namespace app
