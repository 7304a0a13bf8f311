#pragma once
// Small helpers of the ad client: recursive dictionary merge, deep copies, base64 text, the
// JSON description of collections, and colours from hexadecimal text. No state; any thread.
#include <optional>
#include <string>

#include "platform/Error.h"
#include "platform/Value.h"

namespace ads {

class RZUtilities {
public:
    // The precedence dictionary's values win; dictionaries under the same key merge to any depth.
    static plat::Value mergedDictionaryFromDictionaryWithPrecedence(const plat::Value& precedence,
                                                                     const plat::Value& defaults);
    static plat::Value deepCopyArray(const plat::Value& array);
    static plat::Value deepCopyDictionary(const plat::Value& dictionary);
    static std::optional<std::string> base64Encode(const std::optional<std::string>& text);
};

// A collection's description: pretty-printed JSON when it is valid JSON, else the value's own
// text (dates and data included). Callers ask for it; nothing changes how collections print.
std::string RZJSONDescriptionOfCollection(const plat::Value& collection);

struct RZColorValue {
    double red = 0, green = 0, blue = 0, alpha = 1;
};

class RZColor {
public:
    static constexpr const char* kInvalidName = "Invalid color value";
    static constexpr const char* kInvalidReason =
        "Color value %s is invalid.  It should be a hex value of the form #RBG, #ARGB, #RRGGBB, or #AARRGGBB";
    static constexpr const char* kErrorDomain = "RZColorErrorDomain";

    // "#RGB", "#ARGB", "#RRGGBB" or "#AARRGGBB" (any "#" removed, any case). Another length is
    // refused with an error named "Invalid color value" (ad responses carry these texts, so a bad
    // one must not end the process); a digit that is not hexadecimal reads as 0.
    static std::optional<RZColorValue> colorWithHexString(const std::string& text, plat::Error* error = nullptr);
    static double colorComponentFrom(const std::string& text, size_t start, size_t length);
};

} // namespace ads
