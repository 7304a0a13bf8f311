/*
 * Turns values into the bytes of the binary formats and reads integers back. Numbers wider than a
 * byte go through one template that shifts the bytes out, floating-point values as their bit
 * patterns and dates as clamped milliseconds. Text is first made valid, then cut, and its count is
 * taken from the cut text, so that prefix and payload agree. The readers check the bounds before
 * they touch a byte.
 */
#include "analytics/ReduvoProtocolData.h"

#include <bit>
#include <cmath>
#include <cstdarg>
#include <limits>

#include "analytics/Exception.h"
#include "analytics/ReduvoUtil.h"
#include "analytics/Utf8.h"
#include "platform/Format.h"
#include "platform/Log.h"

namespace analytics {
namespace {

constexpr const char* kCutFormat = "ReduvoProtocolData: %s of %zu bytes cut to %zu bytes";
constexpr const char* kMalformedFormat = "%s: data len=%lu, ix=%d";

// Shifting makes the order independent of the host's own. For the 32-bit value 258 the shifts are
// 24, 16, 8 and 0, which gives 00 00 01 02; the 16-bit value -2 gives FF FE.
template <typename T> void appendBigEndian(T value, std::string& data) {
    using U = std::make_unsigned_t<T>;
    const U bits = static_cast<U>(value);
    char bytes[sizeof(T)];
    for (size_t i = 0; i < sizeof(T); ++i)
        bytes[i] = static_cast<char>(bits >> (8 * (sizeof(T) - 1 - i)));
    data.append(bytes, sizeof(T));
}

template <typename T> T readBigEndian(std::string_view data, int32_t index, const char* method) {
    // The negative test must come first: -1 widened to 64 unsigned bits plus a size of 2 would
    // wrap to 1 and pass. Four bytes at index 2 of 6 bytes just fit (6 > 6 is false), at index 3
    // they throw.
    if (index < 0 || static_cast<uint64_t>(index) + sizeof(T) > data.size())
        throw Exception(
            ReduvoProtocolData::kMalformedDataException,
            plat::format(kMalformedFormat, method, static_cast<unsigned long>(data.size()), index));
    using U = std::make_unsigned_t<T>;
    U bits = 0;
    // The cast to unsigned char keeps a byte from 0x80 up from being sign-extended over the bits
    // already read. FF FE becomes 65534, and the final cast makes it -2.
    for (size_t i = 0; i < sizeof(T); ++i)
        bits = static_cast<U>((bits << 8) | static_cast<unsigned char>(data[static_cast<size_t>(index) + i]));
    return static_cast<T>(bits);
}

// The payload that fits behind a prefix of `limit`; a longer one is cut and reported.
std::string_view fitted(std::string_view bytes, uint64_t limit, const char* what) {
    if (bytes.size() <= limit)
        return bytes;
    ReduvoUtil::log(2, kCutFormat, what, bytes.size(), static_cast<size_t>(limit));
    return bytes.substr(0, static_cast<size_t>(limit));
}

} // namespace

void ReduvoProtocolData::appendBoolean(bool value, std::string& data) {
    data.push_back(value ? 1 : 0);
}

void ReduvoProtocolData::appendByte(int8_t value, std::string& data) {
    data.push_back(static_cast<char>(value));
}

void ReduvoProtocolData::appendUshort(uint16_t value, std::string& data) {
    appendBigEndian(value, data);
}

void ReduvoProtocolData::appendInt(int32_t value, std::string& data) {
    appendBigEndian(value, data);
}

void ReduvoProtocolData::appendLong(int64_t value, std::string& data) {
    appendBigEndian(value, data);
}

void ReduvoProtocolData::appendFloat(float value, std::string& data) {
    // The bits are copied, not converted: 1.0 goes out as 3F 80 00 00.
    appendBigEndian(std::bit_cast<uint32_t>(value), data);
}

void ReduvoProtocolData::appendDouble(double value, std::string& data) {
    appendBigEndian(std::bit_cast<uint64_t>(value), data);
}

void ReduvoProtocolData::appendTimestamp(std::optional<double> secondsSince1970, std::string& data) {
    // A missing date and 1970 itself give the same eight zero bytes, so a reader cannot tell them
    // apart.
    appendLong(secondsSince1970 ? milliseconds(*secondsSince1970) : 0, data);
}

bool ReduvoProtocolData::appendString(std::string_view text, std::string& data) {
    // Text is nearly always valid: it is copied only when a byte must be replaced.
    std::string replaced;
    // The repaired copy lives in a variable of the function because valid, and later cut, only
    // point into it.
    const std::string_view valid =
        utf8::isValid(text) ? text : std::string_view(replaced = utf8::sanitized(text));
    const std::string_view cut = utf8::prefixOfUnits(valid, kMaxStringUnits);
    // 255 units take at most 765 bytes: the count always fits.
    appendUshort(static_cast<uint16_t>(cut.size()), data);
    data.append(cut);
    // Compares with the repaired text, so replaced bytes alone still count as written whole; only
    // a cut gives false.
    return cut.size() == valid.size();
}

bool ReduvoProtocolData::appendStringUnlimited(std::string_view text, std::string& data) {
    std::string replaced;
    const std::string_view valid =
        utf8::isValid(text) ? text : std::string_view(replaced = utf8::sanitized(text));
    // Here the limit is in bytes, not UTF-16 units, because only the two-byte count bounds the
    // text.
    const std::string_view cut = utf8::prefixOfBytes(valid, kMaxShortLength);
    if (cut.size() < valid.size())
        ReduvoUtil::log(2, kCutFormat, "text", valid.size(), cut.size());
    appendUshort(static_cast<uint16_t>(cut.size()), data);
    data.append(cut);
    return cut.size() == valid.size();
}

bool ReduvoProtocolData::appendTinyData(std::string_view bytes, std::string& data) {
    const std::string_view cut = fitted(bytes, kMaxTinyLength, "tiny data");
    // At most 255 bytes are left, so the single length byte cannot wrap; 200 bytes give the prefix
    // C8.
    data.push_back(static_cast<char>(cut.size()));
    data.append(cut);
    return cut.size() == bytes.size();
}

bool ReduvoProtocolData::appendShortData(std::string_view bytes, std::string& data) {
    const std::string_view cut = fitted(bytes, kMaxShortLength, "short data");
    appendUshort(static_cast<uint16_t>(cut.size()), data);
    data.append(cut);
    return cut.size() == bytes.size();
}

bool ReduvoProtocolData::appendLargeData(std::string_view bytes, std::string& data) {
    const std::string_view cut = fitted(bytes, kMaxLargeLength, "large data");
    appendBigEndian(ReduvoUtil::uint32FromNSUInteger(cut.size()), data);
    data.append(cut);
    return cut.size() == bytes.size();
}

// Converting a double outside the range of int64_t is undefined, so NaN and both ends are handled
// before the cast. -1.2345 seconds become -1234, not -1235.
int64_t ReduvoProtocolData::milliseconds(double secondsSince1970) {
    const double ms = std::trunc(secondsSince1970 * 1000.0);
    if (std::isnan(ms))
        return 0;
    // 2^63 is the first double past the range; the largest below it converts exactly.
    if (ms >= 9223372036854775808.0)
        return std::numeric_limits<int64_t>::max();
    // -2^63 itself is a valid int64_t, hence the strict comparison here and the inclusive one
    // above.
    if (ms < -9223372036854775808.0)
        return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(ms);
}

int64_t ReduvoProtocolData::timeIntervalFrom(std::optional<double> from, std::optional<double> to) {
    if (!from || !to)
        return 0;
    // The difference is taken before truncating: from 0.0006 to 0.0014 seconds gives 0, while
    // truncating each date first would give 1. An end before the start gives a negative result.
    return milliseconds(*to - *from);
}

std::string ReduvoProtocolData::limitStringLength(std::string_view text) {
    // The prefix points into a temporary that lives until the end of this statement, so the copy
    // has to be made within it.
    return std::string(utf8::prefixOfUnits(utf8::sanitized(text), kMaxStringUnits));
}

int16_t ReduvoProtocolData::getInt16FromData(std::string_view data, int32_t index) {
    return readBigEndian<int16_t>(data, index, "+[ReduvoProtocolData getInt16FromData:atIndex:]");
}

int32_t ReduvoProtocolData::getInt32FromData(std::string_view data, int32_t index) {
    return readBigEndian<int32_t>(data, index, "+[ReduvoProtocolData getInt32FromData:atIndex:]");
}

} // namespace analytics
