/*
 * Merges, copies and renders values; each function returns its own result and leaves its arguments
 * as they were, so callers may change what they get.
 */
#include "ads/client/RZUtilities.h"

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
    // Precedence {a:{x:1}, b:[3]} over defaults {a:{x:0,y:2}, b:[1,2]} gives {a:{x:1,y:2}, b:[3]}:
    // only dictionaries merge, while arrays and nulls replace what was there.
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
    // The namespace must be named: a bare base64Encode would find this member and call itself
    // without end.
    return ads::base64Encode(*text);
}

std::string RZJSONDescriptionOfCollection(const plat::Value& collection) {
    if ((collection.is_object() || collection.is_array()) && RZPersistenceStore::isValidJSONObject(collection))
        return prettyJSONDescription(collection);
    // Invalid UTF-8 becomes the replacement character here; the default handler would throw.
    return collection.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

} // namespace ads
