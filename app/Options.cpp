/*
 * Turns the command line and a few environment variables into one Options value, or into one line
 * saying what is wrong. Arguments are read left to right, an option's value being taken from the
 * argument after it, and the first bad one ends the parse. The servers named by the environment
 * are checked last, once it is known which of them an argument replaces. The log threshold is then
 * derived from the finished options.
 */
#include "Options.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "AnalyticsLink.h"
#include "ads/net/RZHTTPAPIRequest.h"
#include "game/GameGlobals.h"
#include "game/MatchSetup.h"
#include "platform/net/URL.h"
#include "usage_text.h"

namespace app {
namespace {

// Takes the whole string or nothing: for "12x" strtol stops at the x, so *end is not the
// terminator and the text is refused. On failure out keeps its old value.
bool parseLong(const std::string& s, long& out) {
    if (s.empty())
        return false;
    char* end = nullptr;
    // strtol reports overflow through errno but does not clear it on success, so an older error
    // would otherwise refuse a good number.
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
    // strtod reads "inf" and "nan" without an error, and neither can serve as a duration, hence
    // the extra test.
    if (errno != 0 || *end != '\0' || !std::isfinite(v))
        return false;
    out = v;
    return true;
}

// A server given by hand must be named exactly: the clients would take a slip for "not given"
// and talk to the real ad network or analytics service instead.
bool checkServiceURL(const std::string& source, const std::string& value, std::string* error) {
    std::string problem;
    if (plat::net::URL::isServiceBase(value, &problem))
        return true;
    *error = source + ": not an http or https URL: '" + value + "' (" + problem + ")";
    return false;
}

// The servers the environment names. The ad client reads its variable only without the
// argument, which then wins.
bool checkServiceEnvironment(const Options& o, std::string* error) {
    const char* adServer = std::getenv(ads::RZHTTPAPIRequest::kEndpointOverrideKey);
    // With the argument given, a bad value in the variable is no error, since it will not be used.
    if (adServer && !o.adEndpoint &&
        !checkServiceURL(std::string("environment variable ") + ads::RZHTTPAPIRequest::kEndpointOverrideKey,
                         adServer, error))
        return false;
    const char* analyticsService = std::getenv(AnalyticsLink::kServiceEnvironmentVariable);
    return !analyticsService ||
           checkServiceURL(std::string("environment variable ") + AnalyticsLink::kServiceEnvironmentVariable,
                           analyticsService, error);
}

} // namespace

plat::LogLevel logThresholdFor(const Options& options) {
    // Verbose is tested first, so a tooling run with --verbose still gets the Debug lines.
    if (options.verbose)
        return plat::LogLevel::Debug;
    return options.tooling() ? plat::LogLevel::Info : plat::LogLevel::Notice;
}

std::string usage() {
    return kUsageText;
}

// Writes to error unguarded on every failure, so callers must pass a valid string. A repeated
// option is no error: the later value replaces the earlier one.
std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string* error) {
    Options o;
    // Any non-empty text other than exactly "0" switches it on, so "false" does too. No argument
    // switches it off again.
    if (const char* v = std::getenv("PINGPONG_VERBOSE"); v && *v && std::string(v) != "0")
        o.verbose = true;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Moves i on to the value, so the loop does not read it as an option next. Whatever
        // follows is taken, even another flag: "--frames --headless" fails as "not a frame count:
        // '--headless'". The reference a still names the option afterwards, which the messages
        // rely on.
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
            // The seed is stored as an unsigned, so the upper bound keeps the cast from wrapping:
            // with 32 bits 4294967296 would turn into 0.
            if (!parseLong(v, n) || n < 0 || n > 0xffffffffL) {
                *error = "--seed: not a seed: '" + v + "'";
                return std::nullopt;
            }
            o.seed = static_cast<unsigned>(n);
        } else if (a == "--match") {
            if (!value(v))
                return std::nullopt;
            // The lookup only proves that the name is known; its result is dropped, and GameApp
            // looks the stored name up again when the match starts.
            if (game::MatchChoice named; !game::matchChoiceNamed(v, named)) {
                *error = "--match: not a match: '" + v + "' (arcade, tournament, final, career or h2h)";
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
            if (!value(v) || !checkServiceURL(a, v, error))
                return std::nullopt;
            o.adEndpoint = v;
        } else if (a == "--no-ads") {
            o.noAds = true;
        } else {
            *error = "unknown option '" + a + "'";
            return std::nullopt;
        }
    }
    // Must follow the loop, because rz_endpoint may be the last argument and decides whether the
    // ad variable counts. Help skips the check, so a bad variable cannot keep the usage text from
    // being shown.
    if (!o.help && !checkServiceEnvironment(o, error))
        return std::nullopt;
    return o;
}

} // namespace app
