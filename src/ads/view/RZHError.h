#pragma once
// The error an ad view reports through its fail callback: a load error code with its message,
// the code location that raised it and, for template failures, the full record.
#include <string>

#include "platform/Value.h"

namespace ads {

enum RZLoadError : int {
    RZLoadErrorInternal = 0,
    RZLoadErrorWrongOrientation = 3,
    RZLoadErrorAssetDownloadFailure = 16,
    RZLoadErrorWebViewScriptError = 22,
};

struct RZHError {
    long id = 0; // the load error code
    std::string errorType = "load-error";
    std::string name;
    std::string message;
    std::string codeLocation;
    std::string adUnitId;
    std::string stack;
    plat::Value metaData;

    static RZHError errorWithCBLoadError(int code, const std::string& prettyFunction) {
        return errorWithCBLoadError(code, "", prettyFunction);
    }
    static RZHError errorWithCBLoadError(int code, const std::string& message,
                                         const std::string& prettyFunction) {
        RZHError e;
        e.id = code;
        e.message = message;
        e.codeLocation = prettyFunction;
        return e;
    }
    static RZHError errorWithId(long id, std::string type, std::string name, std::string message,
                                std::string location, std::string adUnitId, std::string stack,
                                plat::Value meta) {
        return {id,
                std::move(type),
                std::move(name),
                std::move(message),
                std::move(location),
                std::move(adUnitId),
                std::move(stack),
                std::move(meta)};
    }
};

} // namespace ads
