#pragma once
// The primitive fields of every binary format of the analytics client: each writer appends one
// field, big-endian, to a byte buffer the caller owns, with no tags and no padding, so a format
// is the plain concatenation of its fields in a fixed order. Two readers take a signed integer
// out of received bytes. No state: any thread, one writer per buffer.
//
// Writers never fail. Text goes out as UTF-8 (bytes that are not UTF-8 become U+FFFD). A value
// longer than its length prefix can count is cut to what the prefix can hold (a string at a
// character boundary) rather than let the prefix wrap; such writers then answer false.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace analytics {

class ReduvoProtocolData {
public:
    static constexpr size_t kMaxStringUnits = 255; // UTF-16 code units of appendString
    static constexpr size_t kMaxTinyLength = 0xFF;
    static constexpr size_t kMaxShortLength = 0xFFFF;
    static constexpr uint64_t kMaxLargeLength = 0xFFFFFFFFull;
    static constexpr const char* kMalformedDataException = "Malformed data";

    static void appendBoolean(bool value, std::string& data);
    static void appendByte(int8_t value, std::string& data);
    static void appendUshort(uint16_t value, std::string& data);
    static void appendInt(int32_t value, std::string& data);
    static void appendLong(int64_t value, std::string& data);
    static void appendFloat(float value, std::string& data);
    static void appendDouble(double value, std::string& data);
    // Milliseconds since 1970, truncated toward zero; no date is 0.
    static void appendTimestamp(std::optional<double> secondsSince1970, std::string& data);
    // Cut to 255 UTF-16 code units (never inside a surrogate pair), then a 2-byte count of its
    // UTF-8 bytes and the bytes. True when written whole.
    static bool appendString(std::string_view text, std::string& data);
    // The whole text behind a 2-byte count: at most 65,535 bytes.
    static bool appendStringUnlimited(std::string_view text, std::string& data);
    static bool appendTinyData(std::string_view bytes, std::string& data);  // 1-byte length
    static bool appendShortData(std::string_view bytes, std::string& data); // 2-byte length
    static bool appendLargeData(std::string_view bytes, std::string& data); // 4-byte length

    // Milliseconds from one date to the other, truncated toward zero; 0 when either is missing.
    static int64_t timeIntervalFrom(std::optional<double> from, std::optional<double> to);
    static int64_t milliseconds(double secondsSince1970); // truncated and clamped, NaN as 0
    static std::string limitStringLength(std::string_view text);

    // The big-endian integer at a byte offset. A field that does not lie wholly inside the
    // bytes raises Exception "Malformed data" and reads nothing.
    static int16_t getInt16FromData(std::string_view data, int32_t index);
    static int32_t getInt32FromData(std::string_view data, int32_t index);
};

} // namespace analytics
