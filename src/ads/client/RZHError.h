#pragma once
// One failure the host should hear of: a load error (an ad could not be fetched, prepared or
// shown) or a click error, with its code, texts, where it was made, the caller's stack when the
// configuration asks for stacks, and extra data. RZHConversionHelper names codes and impression
// kinds; RZHErrorHandler records errors as tracking events. Any thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/Value.h"

namespace ads {

enum RZLoadError : uint64_t {
    RZLoadErrorInternal = 0,
    RZLoadErrorInternetUnavailable = 1,
    RZLoadErrorTooManyConnections = 2,
    RZLoadErrorWrongOrientation = 3,
    RZLoadErrorFirstSessionInterstitialsDisabled = 4,
    RZLoadErrorNetworkFailure = 5,
    RZLoadErrorNoAdFound = 6,
    RZLoadErrorSessionNotStarted = 7,
    RZLoadErrorImpressionAlreadyVisible = 8,
    RZLoadErrorUserCancellation = 10,
    RZLoadErrorNoLocationFound = 11,
    RZLoadErrorAssetDownloadFailure = 16,
    RZLoadErrorPrefetchingIncomplete = 21,
    RZLoadErrorWebViewScriptError = 22,
};

enum RZClickError : uint64_t {
    RZClickErrorUriInvalid = 0,
    RZClickErrorAgeGateFailure = 2,
    RZClickErrorInternal = 3,
};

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

class RZHError {
public:
    static constexpr const char* kLoadErrorType = "load-error";
    static constexpr const char* kClickErrorType = "click-error";

    using Text = std::optional<std::string>;
    static std::shared_ptr<RZHError> errorWithId(uint64_t code, Text type, Text name, Text message,
                                                 Text codeLocation, Text adUnit, Text stack,
                                                 std::optional<plat::Value> metaData);
    static std::shared_ptr<RZHError> errorWithCBLoadError(uint64_t code, Text message, const char* prettyFunction);
    static std::shared_ptr<RZHError> errorWithCBLoadError(uint64_t code, const char* prettyFunction);
    static std::shared_ptr<RZHError> errorWithCBLoadErrorMessage(uint64_t code, Text message);
    static std::shared_ptr<RZHError> errorWithCBClickError(uint64_t code, Text message, const char* prettyFunction);
    static std::shared_ptr<RZHError> errorWithCBClickError(uint64_t code, const char* prettyFunction);
    // The caller's stack, one frame a line, without the error's own frames; nullopt unless the
    // configuration's tracking levels ask for "includeStackTrace".
    static Text getCurrentStack();

    void addMetaData(const plat::Value& meta); // replaces, does not merge
    plat::Value metaData() const;              // null when none
    // "Error Name: ...\n", "Error Message: ...\n", "Error Location: ...\n", "Call Stack: \n..."
    // for the parts that are there; nullopt when none is.
    Text getErrorLocationDetails() const;

    uint64_t rzErrorId = 0;
    Text rzErrorType, name, message, codeLocation, adUnit, stack;

private:
    mutable std::mutex metaMutex_;
    std::optional<plat::Value> metaData_;
};

using RZHErrorPtr = std::shared_ptr<RZHError>;

class RZHConversionHelper {
public:
    static std::string impressionTypeToString(int type);
    static std::string stringFromCBLoadError(uint64_t code);
};

class RZHErrorHandler {
public:
    static void handleRorizivivaViewError(const RZHError& error, const RZImpressionFacts& impression);
    static void handleRorizivivaViewError(const RZHError& error, int type, const std::string& location);
};

} // namespace ads
