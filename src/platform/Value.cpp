/*
 * Builds and recognises the two kinds of value that JSON lacks: a date is an object whose one key
 * is kDateTag with a number under it, and data is the binary subtype.
 */
#include "platform/Value.h"

#include <utility>

namespace plat {

Value makeDate(double secondsSince1970) {
    Value v = Value::object();
    v[kDateTag] = secondsSince1970;
    return v;
}

bool isDate(const Value& v) {
    if (!v.is_object() || v.size() != 1)
        return false;
    auto it = v.find(kDateTag);
    return it != v.end() && it->is_number();
}

double dateSeconds(const Value& v) {
    return isDate(v) ? v.at(kDateTag).get<double>() : 0.0;
}

Value makeData(std::vector<uint8_t> bytes) {
    return Value::binary(std::move(bytes));
}

Value makeData(const void* bytes, size_t size) {
    const auto* p = static_cast<const uint8_t*>(bytes);
    // A null pointer gives empty data whatever the size says.
    return Value::binary(std::vector<uint8_t>(p, p + (p ? size : 0)));
}

bool isData(const Value& v) {
    return v.is_binary();
}

} // namespace plat
