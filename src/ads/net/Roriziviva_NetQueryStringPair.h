#pragma once
// Form encoding of parameters (application/x-www-form-urlencoded): nested dictionaries and
// arrays are flattened into pairs with bracketed keys, dictionary keys come out sorted, keys
// and values are percent-escaped, and the pairs are joined with "&". The request serializer
// uses the text as a query or a form body; the multipart builder uses the flattened pairs as
// form fields. Pure functions: any thread.
#include <string>
#include <string_view>
#include <vector>

#include "platform/Value.h"

namespace ads {

struct Roriziviva_NetQueryStringPair {
    Roriziviva_NetQueryStringPair(std::string field, plat::Value value);
    std::string field; // the possibly bracketed key
    plat::Value value; // null: the key alone, with no "="

    std::string URLEncodedStringValue() const;
};

// Escapes every byte outside A-Z a-z 0-9 - . _ ~ / ? as %XX (upper-case hexadecimal) of the
// UTF-8 encoding. Invalid UTF-8 bytes are escaped one by one like any other.
std::string Roriziviva_NetPercentEscapeQueryString(std::string_view text);
// The text form of a key or value: a string itself, a number its decimal text, a Boolean 1 or
// 0, data its bytes, a date its seconds since 1970, containers their compact JSON.
std::string Roriziviva_NetTextForm(const plat::Value& value);
// An empty key means the top level (no enclosing key).
std::vector<Roriziviva_NetQueryStringPair> Roriziviva_NetFlattenQueryPairs(const std::string& key,
                                                                           const plat::Value& value);
std::string Roriziviva_NetBuildQueryString(const plat::Value& parameters);

} // namespace ads
