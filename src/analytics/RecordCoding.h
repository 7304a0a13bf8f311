#pragma once
// Reading the analytics records back from their keyed-archive form. Every field is checked
// where it is read; the first missing key or value of the wrong type fails the whole record
// with a "corrupt archive" error naming the class and the key, so a damaged archive never
// yields a half-filled record.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/ValueFwd.h"

namespace plat {
struct Error;
}

namespace analytics::coding {

class Reader {
public:
    // Fails at once when `archive` is not a record of `className`.
    Reader(const plat::Value& archive, const char* className, plat::Error* error);

    bool ok() const { return ok_; }
    void fail(const std::string& why);

    // Each gives nullopt (or nullptr) for an absent optional key, and fails the reader for an
    // absent required key or a value of another type. Null counts as absent.
    std::optional<std::string> string(const char* key, bool required);
    std::optional<double> date(const char* key, bool required); // seconds since 1970
    std::optional<bool> boolean(const char* key, bool required);
    std::optional<int64_t> integer(const char* key, bool required, int64_t minimum, int64_t maximum);
    std::optional<std::string> data(const char* key, bool required);
    const plat::Value* dictionary(const char* key, bool required);
    const plat::Value* record(const char* key, const char* className, bool required);

private:
    const plat::Value* find(const char* key, bool required);
    bool wrongType(const char* key, const char* expected);

    const plat::Value& archive_;
    const char* className_;
    plat::Error* error_;
    bool ok_ = true;
};

// The dictionary form of a record: its archive's keys and values without the record's class.
plat::Value dictionaryForm(plat::Value archive);
// The archive a dictionary form stands for; a value that is no dictionary stays what it is, and
// the record's reader refuses it.
plat::Value archiveForm(const plat::Value& dictionary, const char* className);

} // namespace analytics::coding
