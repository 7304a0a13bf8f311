#pragma once
// The client's side of an ad's failure (the error itself: ads/view/RZHError.h): the stack
// policy, names of codes and impression kinds (RZHConversionHelper), and the recording of errors
// as tracking events (RZHErrorHandler). Any thread.
#include <cstdint>
#include <optional>
#include <string>

#include "ads/view/RZHError.h"
#include "platform/Value.h"

namespace ads {

// Impression kinds.
enum RZImpressionType : int {
    RZImpressionTypeInterstitial = 1,
    RZImpressionTypeMoreApps = 2,
    RZImpressionTypeRewardedVideo = 3,
    RZImpressionTypeInPlay = 4,
    RZImpressionTypeVideoInterstitial = 5,
};

// What the error road reads of an impression.
struct RZImpressionFacts {
    int type = 0;
    std::optional<std::string> location;
    std::optional<std::string> adId;
};

// The stack of a new error: the caller's, one frame a line, without the error's own frames;
// nullopt unless the configuration's tracking levels ask for "includeStackTrace".
std::optional<std::string> RZHErrorCurrentStack();

class RZHConversionHelper {
public:
    static std::string impressionTypeToString(int type);
    static std::string stringFromCBLoadError(uint64_t code) { return RZHError::stringFromCBLoadError(code); }
};

class RZHErrorHandler {
public:
    static void handleRorizivivaViewError(const RZHError& error, const RZImpressionFacts& impression);
    static void handleRorizivivaViewError(const RZHError& error, int type, const std::string& location);
};

} // namespace ads
