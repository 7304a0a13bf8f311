#include "Options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "game/GameGlobals.h"
#include "usage_text.h"

namespace app {
namespace {

bool parseLong(const std::string& s, long& out) {
    if (s.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    out = v;
    return true;
}

bool parseDouble(const std::string& s, double& out) {
    if (s.empty())
        return false;
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(s.c_str(), &end);
    if (errno != 0 || *end != '\0' || !std::isfinite(v))
        return false;
    out = v;
    return true;
}

bool startsWith(std::string_view line, std::string_view prefix) {
    return line.substr(0, prefix.size()) == prefix;
}

// Lines that tell a developer what the libraries did, not a player what went wrong.
constexpr std::string_view kDiagnosticPrefixes[] = {
    "SND Warning: ",              // the sound engine's notes on OpenAL extensions Linux lacks
    "ReduvoWatchConnectivity: ",  // no watch can be paired on Linux, which the README says
    // The music's own note of a missing device: the menus' one line has said so already.
    "AudioPlayer: no sound device could be opened",
    // When the web engine's processes end and how long a page took to come (measure-memory).
    "web view: processes ended",
    "web view: page loaded",
};
// The tooling's timings and the end of a timed run.
constexpr std::string_view kTimingPrefixes[] = {
    "pingpong: started (",
    "pingpong: first frame presented",
    "pingpong: main menu shown",
    "pingpong: first match frame",
    "pingpong: ran for ",
};

} // namespace

bool writesLogLine(const Options& options, std::string_view line) {
    if (options.verbose)
        return true;
    for (std::string_view prefix : kDiagnosticPrefixes)
        if (startsWith(line, prefix))
            return false;
    if (options.tooling())
        return true;
    // "menus: career match against 3": which match the set-up chose, for the tooling.
    if (startsWith(line, "menus: ") && line.find(" match against ") != std::string_view::npos)
        return false;
    for (std::string_view prefix : kTimingPrefixes)
        if (startsWith(line, prefix))
            return false;
    return true;
}

std::string usage() {
    return kUsageText;
}

std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string* error) {
    Options o;
    if (const char* v = std::getenv("PINGPONG_VERBOSE"); v && *v && std::string(v) != "0")
        o.verbose = true;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) {
                *error = a + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        std::string v;
        if (a == "--headless") {
            o.headless = true;
        } else if (a == "--virtual-clock") {
            o.virtualClock = true;
        } else if (a == "--crash-reporting") {
            o.crashReporting = true;
        } else if (a == "--verbose") {
            o.verbose = true;
        } else if (a == "--help" || a == "-h") {
            o.help = true;
        } else if (a == "--frames") {
            long n = 0;
            if (!value(v))
                return std::nullopt;
            if (!parseLong(v, n) || n < 0) {
                *error = "--frames: not a frame count: '" + v + "'";
                return std::nullopt;
            }
            o.frames = n;
        } else if (a == "--seconds") {
            double s = 0;
            if (!value(v))
                return std::nullopt;
            if (!parseDouble(v, s) || s < 0) {
                *error = "--seconds: not a duration: '" + v + "'";
                return std::nullopt;
            }
            o.seconds = s;
        } else if (a == "--seed") {
            long n = 0;
            if (!value(v))
                return std::nullopt;
            if (!parseLong(v, n) || n < 0 || n > 0xffffffffL) {
                *error = "--seed: not a seed: '" + v + "'";
                return std::nullopt;
            }
            o.seed = static_cast<unsigned>(n);
        } else if (a == "--match") {
            if (!value(v))
                return std::nullopt;
            if (!game::gameModeNamed(v)) {
                *error = "--match: not a match: '" + v + "' (arcade, tournament, career or h2h)";
                return std::nullopt;
            }
            o.match = v;
        } else if (a == "--script" || a == "--screenshot") {
            if (!value(v))
                return std::nullopt;
            if (v.empty()) {
                *error = a + ": empty file name";
                return std::nullopt;
            }
            (a == "--script" ? o.script : o.screenshot) = v;
        } else if (a == "rz_endpoint") {
            // The ad client reads this pair from the process's arguments itself; checked here
            // so a typing slip is an error rather than the default server.
            if (!value(v))
                return std::nullopt;
            if (v.rfind("http://", 0) != 0 && v.rfind("https://", 0) != 0) {
                *error = "rz_endpoint: not an http or https URL: '" + v + "'";
                return std::nullopt;
            }
            o.adEndpoint = v;
        } else if (a == "--no-ads") {
            o.noAds = true;
        } else {
            *error = "unknown option '" + a + "'";
            return std::nullopt;
        }
    }
    return o;
}

} // namespace app
