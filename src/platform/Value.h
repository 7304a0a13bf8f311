#pragma once
// The dynamic value of the program (dictionaries, arrays, numbers, strings, data, null), with
// dates kept as an object tagged "$date" holding seconds since 1970, so that encoders can
// tell a date from a number. Data is the binary subtype.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace plat {

using Value = nlohmann::ordered_json;

inline constexpr const char* kDateTag = "$date";

Value makeDate(double secondsSince1970);
bool isDate(const Value& v);
double dateSeconds(const Value& v); // 0 when not a date
Value makeData(std::vector<uint8_t> bytes);
Value makeData(const void* bytes, size_t size);
bool isData(const Value& v);

} // namespace plat
