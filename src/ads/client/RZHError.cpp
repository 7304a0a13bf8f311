#include "ads/client/RZHError.h"

#include <execinfo.h>

#include <cstdlib>

#include "ads/client/RZConfig.h"
#include "ads/client/RZTrack.h"

namespace ads {

namespace {
std::optional<std::string> text(const char* s) {
    return s ? std::optional<std::string>(s) : std::nullopt;
}
bool nonEmpty(const std::optional<std::string>& s) {
    return s && !s->empty();
}
} // namespace

std::shared_ptr<RZHError> RZHError::errorWithId(uint64_t code, Text type, Text name, Text message,
                                                Text codeLocation, Text adUnit, Text stack,
                                                std::optional<plat::Value> metaData) {
    auto error = std::make_shared<RZHError>();
    error->rzErrorId = code;
    if (type)
        error->rzErrorType = std::move(type);
    if (name)
        error->name = std::move(name);
    if (message)
        error->message = std::move(message);
    if (codeLocation)
        error->codeLocation = std::move(codeLocation);
    error->stack = stack ? std::move(stack) : getCurrentStack();
    if (metaData)
        error->metaData_ = std::move(metaData);
    if (adUnit)
        error->adUnit = std::move(adUnit);
    return error;
}

std::shared_ptr<RZHError> RZHError::errorWithCBLoadError(uint64_t code, Text message, const char* prettyFunction) {
    return errorWithId(code, kLoadErrorType, std::nullopt, std::move(message), text(prettyFunction),
                       std::nullopt, std::nullopt, std::nullopt);
}

std::shared_ptr<RZHError> RZHError::errorWithCBLoadError(uint64_t code, const char* prettyFunction) {
    return errorWithCBLoadError(code, RZHConversionHelper::stringFromCBLoadError(code), prettyFunction);
}

std::shared_ptr<RZHError> RZHError::errorWithCBLoadErrorMessage(uint64_t code, Text message) {
    return errorWithCBLoadError(code, std::move(message), nullptr);
}

std::shared_ptr<RZHError> RZHError::errorWithCBClickError(uint64_t code, Text message, const char* prettyFunction) {
    return errorWithId(code, kClickErrorType, std::nullopt, std::move(message), text(prettyFunction),
                       std::nullopt, std::nullopt, std::nullopt);
}

std::shared_ptr<RZHError> RZHError::errorWithCBClickError(uint64_t code, const char* prettyFunction) {
    return errorWithCBClickError(code, std::nullopt, prettyFunction);
}

RZHError::Text RZHError::getCurrentStack() {
    const plat::Value levels = RZConfig::trackingLevels();
    if (!levels.is_object() || !levels.contains("includeStackTrace") || !levels["includeStackTrace"].is_boolean() ||
        !levels["includeStackTrace"].get<bool>())
        return std::nullopt;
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
        std::free(symbols);
    }
    return out;
}

void RZHError::addMetaData(const plat::Value& meta) {
    std::lock_guard lock(metaMutex_);
    metaData_ = meta;
}

plat::Value RZHError::metaData() const {
    std::lock_guard lock(metaMutex_);
    return metaData_ ? *metaData_ : plat::Value(nullptr);
}

RZHError::Text RZHError::getErrorLocationDetails() const {
    std::string details;
    if (nonEmpty(name))
        details += "Error Name: " + *name + "\n";
    if (nonEmpty(message))
        details += "Error Message: " + *message + "\n";
    if (nonEmpty(codeLocation))
        details += "Error Location: " + *codeLocation + "\n";
    if (nonEmpty(stack))
        details += "Call Stack: \n" + *stack;
    if (details.empty())
        return std::nullopt;
    return details;
}

std::string RZHConversionHelper::impressionTypeToString(int type) {
    switch (type) {
    case 1:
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

std::string RZHConversionHelper::stringFromCBLoadError(uint64_t code) {
    switch (code) {
    case 0: return "RZLoadErrorInternal";
    case 1: return "RZLoadErrorInternetUnavailable";
    case 2: return "RZLoadErrorTooManyConnections";
    case 3: return "RZLoadErrorWrongOrientation";
    case 4: return "RZLoadErrorFirstSessionInterstitialsDisabled";
    case 5: return "RZLoadErrorNetworkFailure";
    case 6: return "RZLoadErrorNoAdFound";
    case 7: return "RZLoadErrorSessionNotStarted";
    case 8: return "RZLoadErrorImpressionAlreadyVisible";
    case 10: return "RZLoadErrorUserCancellation";
    case 11: return "RZLoadErrorNoLocationFound";
    case 16: return "RZLoadErrorAssetDownloadFailure";
    case 21: return "RZLoadErrorPrefetchingIncomplete";
    case 22: return "RZLoadErrorWebViewScriptError";
    default: return "RZUnknownError";
    }
}

void RZHErrorHandler::handleRorizivivaViewError(const RZHError& error, const RZImpressionFacts& impression) {
    RZTrack::trackErrorWithImpression(impression, error);
}

void RZHErrorHandler::handleRorizivivaViewError(const RZHError& error, int type, const std::string& location) {
    RZTrack::trackErrorWithImpressionType(type, location, error);
}

} // namespace ads
