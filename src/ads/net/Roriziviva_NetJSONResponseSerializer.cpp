/*
 * Turns a JSON body into a plat::Value once the inherited gate has accepted the response.
 * parseJSON works in stages: the byte count, a scan of the nesting, the real parse, and last the
 * kind of the top-level value. Each stage that refuses sets its own error and ends the work. The
 * response method then strips null keys if asked, or joins a parse error to the error the caller
 * already holds.
 */
#include "ads/net/Roriziviva_NetJSONResponseSerializer.h"

#include <cstdio>

#include "platform/net/URLError.h"

namespace ads {

namespace {

// The deepest nesting of arrays and objects in the text, counted without parsing, so that a
// hostile body is refused before the parser builds anything. Stops counting past `limit`.
int nestingDepth(const std::string& text, int limit) {
    int depth = 0, deepest = 0;
    bool inString = false, escaped = false;
    for (const char c : text) {
        // Brackets inside strings must not count, so quotes and backslashes are tracked. In
        // ["[\"["] the first bracket gives depth 1, the two within the string are skipped, the
        // escaped quote does not end the string, and the result is 1.
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // The maximum is updated only on a new high, and the scan ends as soon as that passes
            // the limit. With a limit of 64 the 65th open level returns 65 at once, while exactly
            // 64 levels are accepted.
            if (++depth > deepest && (deepest = depth) > limit)
                return deepest;
        } else if (c == ']' || c == '}') {
            // Stray closing brackets can take the depth below zero. That does no harm to the
            // limit, since the parser stops with an error at the first of them and builds nothing
            // deeper.
            --depth;
        }
    }
    return deepest;
}

} // namespace

std::shared_ptr<Roriziviva_NetJSONResponseSerializer> Roriziviva_NetJSONResponseSerializer::serializer() {
    return serializerWithReadingOptions(0);
}

std::shared_ptr<Roriziviva_NetJSONResponseSerializer>
Roriziviva_NetJSONResponseSerializer::serializerWithReadingOptions(unsigned options) {
    auto serializer = std::make_shared<Roriziviva_NetJSONResponseSerializer>();
    serializer->readingOptions_ = options;
    return serializer;
}

Roriziviva_NetJSONResponseSerializer::Roriziviva_NetJSONResponseSerializer() {
    setAcceptableContentTypes(std::set<std::string>{"application/json", "text/json", "text/javascript"});
}

std::optional<plat::Value> Roriziviva_NetJSONResponseSerializer::parseJSON(const std::string& data,
                                                                           unsigned options,
                                                                           plat::Error* error) {
    // A body of exactly 4194304 bytes still passes. This check comes first, so it also bounds the
    // length of the nesting scan and keeps its int counter far from overflow.
    if (data.size() > kMaximumBodyBytes) {
        char text[160];
        std::snprintf(text, sizeof text, "JSON body of %zu bytes exceeds the limit of %zu bytes", data.size(),
                      kMaximumBodyBytes);
        plat::setError(error, plat::Error(Roriziviva_NetResponseErrorDomain,
                                          plat::net::URLErrorDataLengthExceedsMaximum, text));
        return std::nullopt;
    }
    if (nestingDepth(data, kMaximumDepth) > kMaximumDepth) {
        plat::setError(error,
                       plat::Error(NSCocoaErrorDomain, NSPropertyListReadCorruptError,
                                   "JSON nested deeper than " + std::to_string(kMaximumDepth) + " levels"));
        return std::nullopt;
    }
    plat::Value value;
    // The parser throws on malformed text; the exception ends here and its message becomes part of
    // the returned error.
    try {
        value = plat::Value::parse(data);
    } catch (const plat::Value::exception& e) {
        plat::setError(error,
                       plat::Error(NSCocoaErrorDomain, NSPropertyListReadCorruptError,
                                   std::string("The data couldn't be read because it isn't in the correct "
                                               "format: ") +
                                       e.what()));
        return std::nullopt;
    }
    // The kind of the top-level value is known only after parsing. The text 42 parses well but is
    // refused unless the fragments option is set.
    if (!(options & RZNetJSONReadingAllowFragments) && !value.is_object() && !value.is_array()) {
        plat::setError(error, plat::Error(NSCocoaErrorDomain, NSPropertyListReadCorruptError,
                                          "JSON text did not start with array or object and option to allow "
                                          "fragments not set."));
        return std::nullopt;
    }
    return value;
}

std::any Roriziviva_NetJSONResponseSerializer::responseObjectForResponse(
    const plat::net::URLResponse* response, const std::string& data, ResponseError* error) const {
    if (!passesDecodingGate(response, data, error))
        return {};
    // Such a body counts as having no content rather than as bad JSON, so no parse error is set.
    // Two spaces are not covered: they reach the parser and fail there.
    if (data.empty() || data == " ")
        return {};
    // Kept apart from *error, whose present content is still needed below when the two are joined.
    plat::Error parseError;
    std::optional<plat::Value> object = parseJSON(data, readingOptions_, &parseError);
    if (object && removesKeysWithNullValues_)
        object = Roriziviva_NetRemoveNullValues(*object, readingOptions_);
    if (error && !object)
        *error = Roriziviva_NetAttachUnderlyingError(parseError, *error);
    if (!object)
        return {};
    // The any holds a plat::Value itself, not an optional, so callers must cast to plat::Value.
    return *std::move(object);
}

std::shared_ptr<NetURLResponseSerialization> Roriziviva_NetJSONResponseSerializer::copy() const {
    auto copy = std::make_shared<Roriziviva_NetJSONResponseSerializer>();
    copy->readingOptions_ = readingOptions_;
    copy->removesKeysWithNullValues_ = removesKeysWithNullValues_;
    return copy;
}

plat::Value Roriziviva_NetJSONResponseSerializer::encodeWithCoder() const {
    plat::Value archive = Roriziviva_NetHTTPResponseSerializer::encodeWithCoder();
    archive["readingOptions"] = readingOptions_;
    archive["removesKeysWithNullValues"] = removesKeysWithNullValues_;
    return archive;
}

void Roriziviva_NetJSONResponseSerializer::initWithCoder(const plat::Value& archive) {
    Roriziviva_NetHTTPResponseSerializer::initWithCoder(archive);
    if (!archive.is_object())
        return;
    // A key that is missing or of another kind keeps the current setting, so a partial archive can
    // be read.
    if (const auto it = archive.find("readingOptions"); it != archive.end() && it->is_number_unsigned())
        readingOptions_ = it->get<unsigned>();
    if (const auto it = archive.find("removesKeysWithNullValues"); it != archive.end() && it->is_boolean())
        removesKeysWithNullValues_ = it->get<bool>();
}

// Builds a new value and leaves the input as it is. {"a": null, "b": {"c": null}, "d": [null, 1]}
// becomes {"b": {}, "d": [null, 1]}: a dictionary that loses all its keys stays, as an empty one.
plat::Value Roriziviva_NetRemoveNullValues(const plat::Value& object, unsigned readingOptions) {
    if (object.is_array()) {
        plat::Value out = plat::Value::array();
        for (const plat::Value& element : object)
            out.push_back(Roriziviva_NetRemoveNullValues(element, readingOptions));
        return out;
    }
    // A date can be stored as an object; it is returned whole below instead of being rebuilt key
    // by key as a plain dictionary.
    if (object.is_object() && !plat::isDate(object)) {
        plat::Value out = plat::Value::object();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (!it->is_null())
                out[it.key()] = Roriziviva_NetRemoveNullValues(*it, readingOptions);
        }
        return out;
    }
    return object;
}

} // namespace ads
