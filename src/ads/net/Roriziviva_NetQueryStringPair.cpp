/*
 * Turns a tree of parameters into escaped query text. A recursive walk reduces the tree to a flat
 * list of pairs, each leaf carrying its whole bracketed path, and the pairs are then escaped and
 * joined in that order. For example {"b":[1,2],"a":{"x":true}} gives
 * a%5Bx%5D=1&b%5B%5D=1&b%5B%5D=2.
 */
#include "ads/net/Roriziviva_NetQueryStringPair.h"
#include "platform/PercentEncoding.h"

#include <algorithm>
#include <cstdio>

namespace ads {

namespace {

bool allowed(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~' || c == '/' || c == '?';
}

// Appends to out in visiting order. An empty dictionary or array has no leaf and so adds no pair.
void flatten(const std::string& key, const plat::Value& value,
             std::vector<Roriziviva_NetQueryStringPair>& out) {
    // A date must be kept out of this branch, or its inner structure would be flattened as if it
    // were parameters.
    if (value.is_object() && !plat::isDate(value)) {
        // Pointers into value's own keys, which stay good because value is not changed during the
        // walk.
        std::vector<const std::string*> keys;
        keys.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it)
            keys.push_back(&it.key());
        std::sort(keys.begin(), keys.end(),
                  [](const std::string* a, const std::string* b) { return *a < *b; });
        for (const std::string* inner : keys)
            flatten(key.empty() ? *inner : key + "[" + *inner + "]", value.at(*inner), out);
    } else if (value.is_array()) {
        // Elements share the key "name[]" without an index, so their order in the output is what
        // preserves the array's order.
        for (const plat::Value& element : value)
            flatten(key + "[]", element, out);
    } else {
        out.emplace_back(key, value);
    }
}

} // namespace

Roriziviva_NetQueryStringPair::Roriziviva_NetQueryStringPair(std::string f, plat::Value v)
    : field(std::move(f)), value(std::move(v)) {}

std::string Roriziviva_NetQueryStringPair::URLEncodedStringValue() const {
    if (value.is_null())
        return Roriziviva_NetPercentEscapeQueryString(field);
    return Roriziviva_NetPercentEscapeQueryString(field) + "=" +
           Roriziviva_NetPercentEscapeQueryString(Roriziviva_NetTextForm(value));
}

std::string Roriziviva_NetPercentEscapeQueryString(std::string_view text) {
    return plat::percentEncoded(text, allowed);
}

std::string Roriziviva_NetTextForm(const plat::Value& value) {
    if (value.is_string())
        return value.get<std::string>();
    // Needed before the final dump(), which would write true or false.
    if (value.is_boolean())
        return value.get<bool>() ? "1" : "0";
    if (value.is_binary())
        return {value.get_binary().begin(), value.get_binary().end()};
    if (plat::isDate(value))
        return plat::Value(plat::dateSeconds(value)).dump();
    if (value.is_null())
        return {};
    return value.dump();
}

std::vector<Roriziviva_NetQueryStringPair> Roriziviva_NetFlattenQueryPairs(const std::string& key,
                                                                           const plat::Value& value) {
    std::vector<Roriziviva_NetQueryStringPair> pairs;
    flatten(key, value, pairs);
    return pairs;
}

std::string Roriziviva_NetBuildQueryString(const plat::Value& parameters) {
    if (parameters.is_null())
        return {};
    std::string out;
    bool first = true;
    for (const Roriziviva_NetQueryStringPair& pair : Roriziviva_NetFlattenQueryPairs({}, parameters)) {
        if (!first)
            out += '&';
        first = false;
        out += pair.URLEncodedStringValue();
    }
    return out;
}

} // namespace ads
