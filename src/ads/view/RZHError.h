#pragma once
// One failure of an ad: a load error (it could not be fetched, prepared or shown) or a click
// error, with its code, texts, the code location that raised it, the caller's stack when the
// ad client asks for stacks, and extra data. Views report it through their fail callback; the
// ad client hands it on to the host and records it. A plain value, any thread.
#include <cstdint>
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

struct RZHError {
    using Text = std::optional<std::string>;
    static constexpr const char* kLoadErrorType = "load-error";
    static constexpr const char* kClickErrorType = "click-error";

    uint64_t id = 0; // the load or click error code
    std::string errorType = kLoadErrorType; // empty texts: not given
    std::string name, message, codeLocation, adUnitId, stack;
    plat::Value metaData; // null when none

    // Where the stack of a new error comes from: the ad client installs its own (nullopt unless
    // its configuration asks for stacks); none leaves errors without one.
    static inline Text (*stackSource)() = nullptr;

    static RZHError errorWithId(uint64_t id, Text type, Text name, Text message, Text codeLocation,
                                Text adUnitId, Text stack, std::optional<plat::Value> meta = std::nullopt) {
        RZHError e;
        e.id = id;
        e.errorType = type.value_or("");
        e.name = name.value_or("");
        e.message = message.value_or("");
        e.codeLocation = codeLocation.value_or("");
        e.adUnitId = adUnitId.value_or("");
        e.stack = stack ? *stack : (stackSource ? stackSource().value_or("") : "");
        e.metaData = meta ? std::move(*meta) : plat::Value(nullptr);
        return e;
    }
    static RZHError errorWithCBLoadError(uint64_t code, Text message, Text prettyFunction) {
        return errorWithId(code, kLoadErrorType, std::nullopt, std::move(message), std::move(prettyFunction),
                           std::nullopt, std::nullopt);
    }
    // The message is the code's own name.
    static RZHError errorWithCBLoadError(uint64_t code, Text prettyFunction) {
        return errorWithCBLoadError(code, stringFromCBLoadError(code), std::move(prettyFunction));
    }
    static RZHError errorWithCBLoadErrorMessage(uint64_t code, Text message) {
        return errorWithCBLoadError(code, std::move(message), std::nullopt);
    }
    static RZHError errorWithCBClickError(uint64_t code, Text message, Text prettyFunction) {
        return errorWithId(code, kClickErrorType, std::nullopt, std::move(message), std::move(prettyFunction),
                           std::nullopt, std::nullopt);
    }
    static RZHError errorWithCBClickError(uint64_t code, Text prettyFunction) {
        return errorWithCBClickError(code, std::nullopt, std::move(prettyFunction));
    }

    bool isClickError() const { return errorType == kClickErrorType; }
    void addMetaData(const plat::Value& meta) { metaData = meta; } // replaces, does not merge

    // "Error Name: ...\n", "Error Message: ...\n", "Error Location: ...\n", "Call Stack: \n..."
    // for the parts that are there; nullopt when none is.
    Text getErrorLocationDetails() const {
        std::string details;
        if (!name.empty())
            details += "Error Name: " + name + "\n";
        if (!message.empty())
            details += "Error Message: " + message + "\n";
        if (!codeLocation.empty())
            details += "Error Location: " + codeLocation + "\n";
        if (!stack.empty())
            details += "Call Stack: \n" + stack;
        if (details.empty())
            return std::nullopt;
        return details;
    }

    static std::string stringFromCBLoadError(uint64_t code) {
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
};

} // namespace ads
