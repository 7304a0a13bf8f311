/*
 * Converts between the sessions' in-memory containers and plat::Value trees, mostly in pairs of a
 * writer and a reader. Writers build a value or set a key on the caller's object; readers look a
 * key up and test its type before taking the value. Record types supply encodeWithCoder and
 * initWithCoder themselves, and the two templates only loop over them.
 */
#pragma once
// Reading and writing the keyed archives of the sessions: arrays of records, string and count
// maps, dates and optional strings. A missing or mistyped entry reads as its fallback.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "analytics/ReduvoError.h"
#include "analytics/ReduvoEvent.h"
#include "platform/Value.h"

namespace analytics::archive {

// The keyed archives of records (events, errors); records that do not decode are left out.
template <typename Record> plat::Value recordArray(const std::vector<std::shared_ptr<Record>>& records) {
    // Starts as an explicit array, so that no records give an empty array and not null. The
    // pointers in the list must not be null.
    plat::Value out = plat::Value::array();
    for (const auto& r : records)
        out.push_back(r->encodeWithCoder());
    return out;
}

// The pointer may be null, for an entry that is absent; that and a non-array both give an empty
// list. The result keeps the archive's order but is shorter when a record is skipped.
template <typename Record> std::vector<std::shared_ptr<Record>> readRecords(const plat::Value* array) {
    std::vector<std::shared_ptr<Record>> out;
    if (array && array->is_array())
        for (const auto& v : *array)
            if (auto r = Record::initWithCoder(v))
                out.push_back(std::move(r));
    return out;
}

inline plat::Value eventArray(const std::vector<std::shared_ptr<ReduvoEvent>>& events) { return recordArray(events); }
inline std::vector<std::shared_ptr<ReduvoEvent>> readEvents(const plat::Value* array) {
    return readRecords<ReduvoEvent>(array);
}
inline plat::Value errorArray(const std::vector<std::shared_ptr<ReduvoError>>& errors) { return recordArray(errors); }
inline std::vector<std::shared_ptr<ReduvoError>> readErrors(const plat::Value* array) {
    return readRecords<ReduvoError>(array);
}

inline plat::Value stringMap(const std::map<std::string, std::string>& m) {
    plat::Value out = plat::Value::object();
    for (const auto& [k, v] : m)
        out[k] = v;
    return out;
}

// Entries are judged one by one: {"a": "x", "b": 5} reads as a map holding only "a".
inline std::map<std::string, std::string> readStringMap(const plat::Value& archive, const char* key) {
    std::map<std::string, std::string> out;
    if (auto it = archive.find(key); it != archive.end() && it->is_object())
        for (const auto& [k, v] : it->items())
            if (v.is_string())
                out[k] = v.get<std::string>();
    return out;
}

inline std::optional<double> readDate(const plat::Value& archive, const char* key) {
    if (auto it = archive.find(key); it != archive.end() && plat::isDate(*it))
        return plat::dateSeconds(*it);
    return std::nullopt;
}

inline std::optional<std::string> readString(const plat::Value& archive, const char* key) {
    if (auto it = archive.find(key); it != archive.end() && it->is_string())
        return it->get<std::string>();
    return std::nullopt;
}

template <typename T> T readNumber(const plat::Value& archive, const char* key, T fallback) {
    if (auto it = archive.find(key); it != archive.end() && (it->is_number() || it->is_boolean()))
        return it->is_boolean() ? T(it->get<bool>()) : it->get<T>();
    return fallback;
}

inline void putDate(plat::Value& out, const char* key, std::optional<double> d) {
    out[key] = d ? plat::makeDate(*d) : plat::Value(nullptr);
}

// An absent string is stored as null, so the key is still written; readString finds no string
// there and gives nullopt again.
inline void putString(plat::Value& out, const char* key, const std::optional<std::string>& s) {
    out[key] = s ? plat::Value(*s) : plat::Value(nullptr);
}

inline plat::Value countMap(const std::map<std::string, int32_t>& m) {
    plat::Value out = plat::Value::object();
    for (const auto& [k, v] : m)
        out[k] = v;
    return out;
}

// Accepts integers only, so a count stored as 3.0 is skipped, whereas readNumber would convert it.
inline std::map<std::string, int32_t> readCountMap(const plat::Value& archive, const char* key) {
    std::map<std::string, int32_t> out;
    if (auto it = archive.find(key); it != archive.end() && it->is_object())
        for (const auto& [k, v] : it->items())
            if (v.is_number_integer())
                out[k] = v.get<int32_t>();
    return out;
}

} // namespace analytics::archive
