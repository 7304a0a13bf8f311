#include "ads/client/RZUtilities.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "ads/net/RZIdentity.h"
#include "ads/net/RZPersistenceStore.h"

namespace ads {

plat::Value RZUtilities::mergedDictionaryFromDictionaryWithPrecedence(const plat::Value& precedence,
                                                                       const plat::Value& defaults) {
    if (!precedence.is_object())
        return defaults.is_object() ? defaults : plat::Value::object();
    if (defaults.is_null())
        return precedence;
    plat::Value result = defaults.is_object() ? defaults : plat::Value::object();
    for (auto it = precedence.begin(); it != precedence.end(); ++it) {
        if (it.value().is_object()) {
            const plat::Value current = result.contains(it.key()) ? result[it.key()] : plat::Value(nullptr);
            result[it.key()] = mergedDictionaryFromDictionaryWithPrecedence(it.value(), current);
        } else {
            result[it.key()] = it.value();
        }
    }
    return result;
}

plat::Value RZUtilities::deepCopyArray(const plat::Value& array) {
    return array; // values are copied whole; nothing is shared
}

plat::Value RZUtilities::deepCopyDictionary(const plat::Value& dictionary) {
    return dictionary;
}

std::optional<std::string> RZUtilities::base64Encode(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    return ads::base64Encode(*text);
}

std::string RZJSONDescriptionOfCollection(const plat::Value& collection) {
    if ((collection.is_object() || collection.is_array()) && RZPersistenceStore::isValidJSONObject(collection))
        return prettyJSONDescription(collection);
    return collection.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

double RZColor::colorComponentFrom(const std::string& text, size_t start, size_t length) {
    std::string part = text.substr(std::min(start, text.size()), length);
    if (length == 1)
        part += part;
    unsigned value = 0;
    for (char c : part) {
        const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                      : (c >= 'A' && c <= 'F')                      ? c - 'A' + 10
                                                                    : 0;
        value = value * 16 + static_cast<unsigned>(d);
    }
    return value / 255.0;
}

std::optional<RZColorValue> RZColor::colorWithHexString(const std::string& text, plat::Error* error) {
    std::string s;
    for (char c : text)
        if (c != '#')
            s += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    RZColorValue c;
    switch (s.size()) {
    case 3:
        c = {colorComponentFrom(s, 0, 1), colorComponentFrom(s, 1, 1), colorComponentFrom(s, 2, 1), 1};
        break;
    case 4:
        c = {colorComponentFrom(s, 1, 1), colorComponentFrom(s, 2, 1), colorComponentFrom(s, 3, 1),
             colorComponentFrom(s, 0, 1)};
        break;
    case 6:
        c = {colorComponentFrom(s, 0, 2), colorComponentFrom(s, 2, 2), colorComponentFrom(s, 4, 2), 1};
        break;
    case 8:
        c = {colorComponentFrom(s, 2, 2), colorComponentFrom(s, 4, 2), colorComponentFrom(s, 6, 2),
             colorComponentFrom(s, 0, 2)};
        break;
    default: {
        if (error) {
            char reason[512];
            std::snprintf(reason, sizeof reason, kInvalidReason, text.c_str());
            *error = plat::Error(kErrorDomain, 1, reason);
            error->userInfo["name"] = kInvalidName;
        }
        return std::nullopt;
    }
    }
    return c;
}

} // namespace ads
