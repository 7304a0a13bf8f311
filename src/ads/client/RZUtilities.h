#pragma once
// Small helpers of the ad client: recursive dictionary merge, deep copies, base64 text and the
// JSON description of collections. Colours from hexadecimal text are ads/view/RZColor.h, shared
// with the ad views. No state; any thread.
#include <optional>
#include <string>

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

} // namespace ads
