/*
 * Reads the fields of one archived record with type checks, and converts between the archive form,
 * which carries a class tag, and the plain dictionary form. The Reader's constructor checks the
 * tag, and its getters fetch their value through find. The first fault goes through fail, after
 * which find answers nullptr, so a caller can read its fields in a row and test ok() once before
 * using them. The Reader copies neither the archive nor the class name, so both must outlive it,
 * as must the pointers' source for dictionary and record.
 */
#include "analytics/RecordCoding.h"

#include "platform/Error.h"
#include "platform/KeyedArchiver.h"
#include "platform/Value.h"

namespace analytics::coding {

Reader::Reader(const plat::Value& archive, const char* className, plat::Error* error)
    : archive_(archive), className_(className), error_(error) {
    if (!archive.is_object()) {
        fail("the archive holds no object");
        return;
    }
    const auto tag = archive.find(plat::kClassTag);
    if (tag == archive.end() || !tag->is_string() || tag->get<std::string>() != className)
        fail("the archive holds no record of this class");
}

plat::Value dictionaryForm(plat::Value archive) {
    if (archive.is_object())
        archive.erase(plat::kClassTag);
    return archive;
}

// A class tag already in the dictionary is overwritten with className.
plat::Value archiveForm(const plat::Value& dictionary, const char* className) {
    plat::Value archive = dictionary;
    if (archive.is_object())
        archive[plat::kClassTag] = className;
    return archive;
}

void Reader::fail(const std::string& why) {
    if (!ok_)
        return; // the first fault is the one worth reporting
    ok_ = false;
    plat::setError(error_, plat::Error(plat::kKeyedArchiveErrorDomain, plat::kKeyedArchiveReadCorruptError,
                                       std::string(className_) + ": " + why));
}

// After a fault this reports nothing more, so a getter's empty answer means "absent" only while
// ok() holds.
const plat::Value* Reader::find(const char* key, bool required) {
    if (!ok_)
        return nullptr;
    const auto it = archive_.find(key);
    if (it == archive_.end() || it->is_null()) {
        if (required)
            fail(std::string("key '") + key + "' is missing");
        return nullptr;
    }
    return &*it;
}

// The false it returns is dropped by the getters, which use the comma operator to fail and return
// empty in one statement.
bool Reader::wrongType(const char* key, const char* expected) {
    fail(std::string("key '") + key + "' does not hold " + expected);
    return false;
}

std::optional<std::string> Reader::string(const char* key, bool required) {
    const plat::Value* v = find(key, required);
    if (!v)
        return std::nullopt;
    if (!v->is_string())
        return wrongType(key, "a string"), std::nullopt;
    return v->get<std::string>();
}

std::optional<double> Reader::date(const char* key, bool required) {
    const plat::Value* v = find(key, required);
    if (!v)
        return std::nullopt;
    if (!plat::isDate(*v))
        return wrongType(key, "a date"), std::nullopt;
    return plat::dateSeconds(*v);
}

std::optional<bool> Reader::boolean(const char* key, bool required) {
    const plat::Value* v = find(key, required);
    if (!v)
        return std::nullopt;
    if (v->is_boolean())
        return v->get<bool>();
    // Integers are taken too: 0 is false, and 2 or -1 is true.
    if (v->is_number_integer())
        return v->get<int64_t>() != 0;
    return wrongType(key, "a boolean"), std::nullopt;
}

std::optional<int64_t> Reader::integer(const char* key, bool required, int64_t minimum, int64_t maximum) {
    const plat::Value* v = find(key, required);
    if (!v)
        return std::nullopt;
    // An unsigned value above INT64_MAX would turn negative in the conversion below and could then
    // slip past the range test. Both bounds of that test are inclusive.
    if (!v->is_number_integer() ||
        (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)))
        return wrongType(key, "an integer"), std::nullopt;
    const int64_t n = v->get<int64_t>();
    if (n < minimum || n > maximum)
        return wrongType(key, "an integer in range"), std::nullopt;
    return n;
}

std::optional<std::string> Reader::data(const char* key, bool required) {
    const plat::Value* v = find(key, required);
    if (!v)
        return std::nullopt;
    if (!plat::isData(*v))
        return wrongType(key, "data"), std::nullopt;
    const auto& bytes = v->get_binary();
    return std::string(bytes.begin(), bytes.end());
}

const plat::Value* Reader::dictionary(const char* key, bool required) {
    const plat::Value* v = find(key, required);
    if (!v)
        return nullptr;
    // An object with a class tag is a nested record, and a date has its own getter; neither passes
    // as a plain dictionary.
    if (!v->is_object() || v->contains(plat::kClassTag) || plat::isDate(*v))
        return wrongType(key, "a dictionary"), nullptr;
    return v;
}

const plat::Value* Reader::record(const char* key, const char* className, bool required) {
    const plat::Value* v = find(key, required);
    if (!v)
        return nullptr;
    // The object test comes first in the condition, so tag is not dereferenced for a value of
    // another type. The nested record's own fields are left to a Reader made for it.
    const auto tag = v->is_object() ? v->find(plat::kClassTag) : v->end();
    if (!v->is_object() || tag == v->end() || !tag->is_string() || tag->get<std::string>() != className)
        return wrongType(key, className), nullptr;
    return v;
}

} // namespace analytics::coding
