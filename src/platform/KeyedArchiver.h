#pragma once
// Keyed archives: plat::Value trees stored as binary property lists in the platform's keyed
// archive layout ($archiver, $version, $top, $objects with UID references and class records).
// Strings, numbers, booleans, data, dates (distinct from numbers), arrays, dictionaries and
// null round-trip. A dictionary carrying the key "$class" stands for an object of that class:
// its other keys are the object's fields, so an archive tells a record of the client's own
// from a plain dictionary. Reading refuses (with an error, never a crash) anything that is not
// such an archive. Any thread.
#include <optional>
#include <string>

#include "platform/ValueFwd.h"

namespace plat {

struct Error;

inline constexpr const char* kClassTag = "$class";
inline constexpr const char* kKeyedArchiveErrorDomain = "NSCocoaErrorDomain";
inline constexpr long kKeyedArchiveReadCorruptError = 4864; // the platform's "corrupt archive" code

class KeyedArchiver {
public:
    // The archive's bytes, or nullopt and *error for a value an archive cannot hold (a
    // "$class" that is not a non-empty string, a date without its seconds).
    static std::optional<std::string> archivedData(const Value& root, Error* error = nullptr);
    // Archived and written atomically.
    static bool archiveRootObject(const Value& root, const std::string& path, Error* error = nullptr);
};

class KeyedUnarchiver {
public:
    static std::optional<Value> unarchiveObjectWithData(const std::string& bytes, Error* error = nullptr);
    static std::optional<Value> unarchiveObjectWithFile(const std::string& path, Error* error = nullptr);
};

} // namespace plat
