/*
 * Supplies new errors with a call stack when the configuration asks for one, names impression
 * kinds, and hands failures to RZTrack. The stack function is installed during static
 * initialization and consults the tracking levels on each call.
 */
#include "ads/client/RZHError.h"

#include <execinfo.h>

#include <cstdlib>

#include "ads/client/RZConfig.h"
#include "ads/client/RZTrack.h"

namespace ads {

namespace {
// Every error made in this process takes its stack from the configuration's policy.
[[maybe_unused]] const bool stackSourceInstalled = (RZHError::stackSource = &RZHErrorCurrentStack, true);
} // namespace

std::optional<std::string> RZHErrorCurrentStack() {
    const plat::Value levels = RZConfig::trackingLevels();
    // Only a real boolean true turns stacks on; a missing key, the number 1 or the text "true" all
    // count as off.
    if (!levels.is_object() || !levels.contains("includeStackTrace") || !levels["includeStackTrace"].is_boolean() ||
        !levels["includeStackTrace"].get<bool>())
        return std::nullopt;
    // A deeper stack loses its outermost frames, beyond the 64th.
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    char** symbols = ::backtrace_symbols(frames, count);
    std::string out;
    if (symbols) {
        for (int i = 0; i < count; ++i) {
            const std::string line = symbols[i];
            if (line.find("RZHError") == std::string::npos)
                out += line + "\n";
        }
        // backtrace_symbols returns a single allocation, so the individual strings must not be
        // freed. If it returned null, the result is an empty string, not nullopt.
        std::free(symbols);
    }
    return out;
}

std::string RZHConversionHelper::impressionTypeToString(int type) {
    switch (type) {
    case 1:
    // Kind 5 shares its name with kind 1, so the text cannot be turned back into the exact kind.
    case 5:
        return "interstitial";
    case 2:
        return "more-apps";
    case 3:
        return "rewarded-video";
    case 4:
        return "in-play";
    default:
        return "";
    }
}

void RZHErrorHandler::handleRorizivivaViewError(const RZHError& error, const RZImpressionFacts& impression) {
    RZTrack::trackErrorWithImpression(impression, error);
}

void RZHErrorHandler::handleRorizivivaViewError(const RZHError& error, int type, const std::string& location) {
    RZTrack::trackErrorWithImpressionType(type, location, error);
}

} // namespace ads
