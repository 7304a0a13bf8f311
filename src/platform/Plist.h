#pragma once
// Property lists (XML or binary) to and from plat::Value through libplist. Dates become tagged
// date values, data becomes binary values, keyed-archive UIDs become {"CF$UID": n}. Integers
// keep their sign: negative ones read back signed, the others unsigned (4294967295 stays so).
#include <optional>
#include <string>
#include <string_view>

#include "platform/ValueFwd.h"

namespace plat {

struct Error;

class Plist {
public:
    enum class Format { Xml, Binary };
    // Reads either format; nullopt and *error on anything that is not a valid property list.
    static std::optional<Value> parse(const std::string& bytes, Error* error = nullptr);
    // nullopt and *error when the value cannot be written (a string that is not UTF-8, a null):
    // never an empty document that a caller could write over a good file.
    static std::optional<std::string> serialize(const Value& value, Format format = Format::Binary,
                                                Error* error = nullptr);
    // Text from outside as every store of the program can keep it: each byte that is not part of
    // valid UTF-8, and each NUL (which no property list string can carry), becomes U+FFFD, as the
    // wire formats write them; valid text comes back as it is. The one repair of the program, for
    // whatever keeps text from outside rather than refuse it.
    static std::string validText(std::string_view text);
    // The value with every string and dictionary key so repaired.
    static Value withValidText(const Value& value);
    static std::optional<Value> readFile(const std::string& path, Error* error = nullptr);
    static bool writeFile(const std::string& path, const Value& value, Format format = Format::Binary,
                          Error* error = nullptr); // atomically
};

} // namespace plat
