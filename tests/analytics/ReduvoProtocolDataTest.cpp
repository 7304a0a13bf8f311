/*
 * Pins down, byte by byte, how report fields are written and read back: big-endian numbers,
 * strings and data blocks that open with their length, and integers taken from a given offset.
 * Writers append to a string the caller owns, and those with a length limit return false when they
 * had to cut the input. Most tests walk a table of inputs with the exact bytes expected, naming
 * the case through SCOPED_TRACE so that a failure can be traced to its row. Readers raise an
 * Exception instead of reading outside the data.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "analytics/AnalyticsTestSupport.h"
#include "analytics/Exception.h"
#include "analytics/ReduvoProtocolData.h"

namespace analytics {
namespace {

using test::hexBytes;
using test::hexText;
using PD = ReduvoProtocolData;

// Runs a writer on a string that already holds one byte and returns only what was added. A writer
// that replaced or cleared its target would fail the check on that first byte.
std::string written(const std::function<void(std::string&)>& write) {
    std::string data = "\x7e"; // a byte already there stays in front
    write(data);
    EXPECT_EQ(data.substr(0, 1), "\x7e");
    return data.substr(1);
}

TEST(ReduvoProtocolDataTest, FixedWidthFieldsAreBigEndian) {
    struct Case {
        const char* name;
        std::function<void(std::string&)> write;
        const char* expected;
    };
    // Worked values: 286 is 0x011e; 1.5 s is 1500 ms, or 0x05dc; -0.0015 s is -1.5 ms, which
    // truncates to -1 and so to eight ff bytes. A missing time is written as 0, the same bytes as
    // the start of 1970.
    const Case cases[] = {
        {"bool yes", [](std::string& d) { PD::appendBoolean(true, d); }, "01"},
        {"bool no", [](std::string& d) { PD::appendBoolean(false, d); }, "00"},
        {"byte -1", [](std::string& d) { PD::appendByte(-1, d); }, "ff"},
        {"ushort", [](std::string& d) { PD::appendUshort(0x1234, d); }, "12 34"},
        {"int -2", [](std::string& d) { PD::appendInt(-2, d); }, "ff ff ff fe"},
        {"int 286", [](std::string& d) { PD::appendInt(286, d); }, "00 00 01 1e"},
        {"long 1", [](std::string& d) { PD::appendLong(1, d); }, "00 00 00 00 00 00 00 01"},
        {"long min", [](std::string& d) { PD::appendLong(std::numeric_limits<int64_t>::min(), d); },
         "80 00 00 00 00 00 00 00"},
        {"double 1", [](std::string& d) { PD::appendDouble(1.0, d); }, "3f f0 00 00 00 00 00 00"},
        {"double -2.5", [](std::string& d) { PD::appendDouble(-2.5, d); }, "c0 04 00 00 00 00 00 00"},
        {"float 1", [](std::string& d) { PD::appendFloat(1.0f, d); }, "3f 80 00 00"},
        {"timestamp 1.5 s", [](std::string& d) { PD::appendTimestamp(1.5, d); }, "00 00 00 00 00 00 05 dc"},
        {"timestamp before 1970", [](std::string& d) { PD::appendTimestamp(-0.0015, d); },
         "ff ff ff ff ff ff ff ff"},
        {"timestamp none", [](std::string& d) { PD::appendTimestamp(std::nullopt, d); },
         "00 00 00 00 00 00 00 00"},
        {"timestamp 2026 (1781000000250 ms)", [](std::string& d) { PD::appendTimestamp(1781000000.25, d); },
         "00 00 01 9e ab df 52 fa"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected text is parsed and printed again, so the spacing used in the table has no
        // effect on the comparison.
        EXPECT_EQ(hexText(written(c.write)), hexText(hexBytes(c.expected)));
    }
}

// Two measures meet here: the cut counts UTF-16 code units, at most 255, while the two-byte prefix
// counts the UTF-8 bytes written. An invalid byte becomes the three-byte replacement character, so
// "a\xff" takes 1 + 3 = 4 bytes and still counts as whole.
TEST(ReduvoProtocolDataTest, StringsAreCountedInUtf8Bytes) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
        // The return value expected from appendString: false when the text had to be cut.
        bool whole;
    };
    const Case cases[] = {
        {"abc", "abc", hexBytes("00 03 61 62 63"), true},
        {"empty", "", hexBytes("00 00"), true},
        {"two-byte characters", std::string(10, '\0'), "", true}, // filled below
        {"255 ASCII", std::string(255, 'x'), hexBytes("00 ff") + std::string(255, 'x'), true},
        {"256 ASCII", std::string(256, 'x'), hexBytes("00 ff") + std::string(255, 'x'), false},
        // 253 units and an emoji of two units: 255 units, written whole in 257 bytes.
        {"emoji at the end", std::string(253, 'a') + "\xf0\x9f\x98\x80",
         hexBytes("01 01") + std::string(253, 'a') + hexBytes("f0 9f 98 80"), true},
        // 254 units and an emoji: the cut would fall between its two halves, so it goes whole.
        {"emoji across the cut", std::string(254, 'a') + "\xf0\x9f\x98\x80",
         hexBytes("00 fe") + std::string(254, 'a'), false},
        {"bytes that are no UTF-8", "a\xff", hexBytes("00 04 61 ef bf bd"), true},
    };
    // Taken by copy, because one row is completed inside the loop while the table itself is const.
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        // Ten NUL characters mark the row to fill in. It becomes ten characters of two bytes each,
        // so the prefix is 20, or 0x14.
        if (c.text.size() == 10 && c.text[0] == '\0') {
            c.text.clear();
            for (int i = 0; i < 10; ++i)
                c.text += "\xc3\xa9";
            c.expected = hexBytes("00 14") + c.text;
        }
        std::string data;
        EXPECT_EQ(PD::appendString(c.text, data), c.whole);
        EXPECT_EQ(hexText(data), hexText(c.expected));
    }
}

// A cut after 255 bytes would split a two-byte character. For the emoji, 127 of them use 254 units
// and the next would need units 255 and 256, so one unit stays unused and 127 * 4 = 508 bytes
// remain.
TEST(ReduvoProtocolDataTest, LimitStringLengthCutsCodeUnitsNotBytes) {
    std::string accents;
    for (int i = 0; i < 300; ++i)
        accents += "\xc3\xa9";
    EXPECT_EQ(PD::limitStringLength(accents).size(), 510u); // 255 characters of two bytes
    EXPECT_EQ(PD::limitStringLength("short"), "short");
    std::string emoji;
    for (int i = 0; i < 200; ++i)
        emoji += "\xf0\x9f\x98\x80";
    EXPECT_EQ(PD::limitStringLength(emoji).size(), 127u * 4); // 254 units: never half a pair
}

TEST(ReduvoProtocolDataTest, UnlimitedStringsAreWholeUpToTheirPrefix) {
    std::string data;
    // 1000 is 0x03e8. The 255-unit limit of appendString does not apply here; only the two-byte
    // prefix bounds the text.
    EXPECT_TRUE(PD::appendStringUnlimited(std::string(1000, 'q'), data));
    EXPECT_EQ(data, hexBytes("03 e8") + std::string(1000, 'q'));

    data.clear();
    // 65,535 is the largest count two bytes can hold, so this is the longest text that still goes
    // whole.
    EXPECT_TRUE(PD::appendStringUnlimited(std::string(65535, 'q'), data));
    EXPECT_EQ(data.substr(0, 2), hexBytes("ff ff"));
    EXPECT_EQ(data.size(), 2u + 65535);

    data.clear();
    EXPECT_FALSE(PD::appendStringUnlimited(std::string(65536, 'q'), data));
    EXPECT_EQ(data, hexBytes("ff ff") + std::string(65535, 'q'));

    // Two-byte characters filling 65,536 bytes: cut at the last whole character.
    std::string accents;
    for (int i = 0; i < 32768; ++i)
        accents += "\xc3\xa9";
    data.clear();
    EXPECT_FALSE(PD::appendStringUnlimited(accents, data));
    // 65,535 is odd and would leave half a character at the end. The cut falls at 65,534 bytes (ff
    // fe), which are 32,767 whole characters.
    EXPECT_EQ(data, hexBytes("ff fe") + accents.substr(0, 65534));
}

// The prefix is four bytes wide for large data, two for short and one for tiny, which bounds the
// last two at 65,535 and 255 bytes. When data is cut, the prefix gives the bytes really written,
// so a reader stays in step with the fields that follow.
TEST(ReduvoProtocolDataTest, DataFieldsCarryTheirLengthAndNeverWrapIt) {
    struct Case {
        const char* name;
        // A plain function pointer is enough, since the three writers share one signature and
        // capture nothing.
        bool (*write)(std::string_view, std::string&);
        std::string bytes;
        std::string expected;
        bool whole;
    };
    const std::string b300(300, '\x5a');
    const std::string b65535(65535, '\x01');
    const std::string b65536(65536, '\x02');
    const Case cases[] = {
        {"large 3", PD::appendLargeData, hexBytes("0a 0b 0c"), hexBytes("00 00 00 03 0a 0b 0c"), true},
        {"large empty", PD::appendLargeData, "", hexBytes("00 00 00 00"), true},
        {"large 65536", PD::appendLargeData, b65536, hexBytes("00 01 00 00") + b65536, true},
        {"short empty", PD::appendShortData, "", hexBytes("00 00"), true},
        {"short 3", PD::appendShortData, "abc", hexBytes("00 03 61 62 63"), true},
        {"short 65535", PD::appendShortData, b65535, hexBytes("ff ff") + b65535, true},
        // 65,536 bytes would wrap the count to 00 00 and leave 65,536 unannounced bytes.
        {"short 65536", PD::appendShortData, b65536, hexBytes("ff ff") + b65536.substr(0, 65535), false},
        {"tiny 2", PD::appendTinyData, "hi", hexBytes("02 68 69"), true},
        {"tiny 255", PD::appendTinyData, b300.substr(0, 255), hexBytes("ff") + b300.substr(0, 255), true},
        {"tiny 300", PD::appendTinyData, b300, hexBytes("ff") + b300.substr(0, 255), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string data;
        EXPECT_EQ(c.write(c.bytes, data), c.whole);
        // Sizes are compared first and only eight bytes are printed on failure, because some rows
        // are over 65,000 bytes long.
        EXPECT_EQ(data.size(), c.expected.size());
        EXPECT_TRUE(data == c.expected) << hexText(data.substr(0, 8));
    }
}

// The second argument is the later end, and the result is in milliseconds. Rounding down would
// turn -1.9 ms into -2, while truncation gives -1. If either end is missing, the interval is 0.
TEST(ReduvoProtocolDataTest, TimeIntervalsTruncateTowardZero) {
    EXPECT_EQ(PD::timeIntervalFrom(10.0, 11.5), 1500);
    EXPECT_EQ(PD::timeIntervalFrom(11.5, 10.0), -1500);
    EXPECT_EQ(PD::timeIntervalFrom(0.0, 0.0019), 1);
    EXPECT_EQ(PD::timeIntervalFrom(0.0019, 0.0), -1);
    EXPECT_EQ(PD::timeIntervalFrom(std::nullopt, 5.0), 0);
    EXPECT_EQ(PD::timeIntervalFrom(5.0, std::nullopt), 0);
    // These values do not fit in 64 bits, and C++ leaves the plain conversion of such a double
    // undefined. They are held at the nearest limit, and NaN becomes 0.
    EXPECT_EQ(PD::milliseconds(1e300), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(PD::milliseconds(-1e300), std::numeric_limits<int64_t>::min());
    EXPECT_EQ(PD::milliseconds(std::numeric_limits<double>::quiet_NaN()), 0);
}

// The index is an offset in bytes, not in elements: at 2, the bytes 01 00 give 256. The top bit is
// the sign, so ff fe reads as -2.
TEST(ReduvoProtocolDataTest, ReadersTakeBigEndianIntegersInsideTheData) {
    EXPECT_EQ(PD::getInt16FromData(hexBytes("ff fe"), 0), -2);
    EXPECT_EQ(PD::getInt16FromData(hexBytes("00 00 01 00"), 2), 256);
    EXPECT_EQ(PD::getInt32FromData(hexBytes("00 00 01 1e"), 0), 286);
    EXPECT_EQ(PD::getInt32FromData(hexBytes("99 80 00 00 00"), 1), std::numeric_limits<int32_t>::min());
}

TEST(ReduvoProtocolDataTest, AReadPastTheDataRaisesMalformedData) {
    struct Case {
        std::string data;
        int32_t index;
        // Chooses the four-byte reader over the two-byte one.
        bool wide;
        const char* reason;
    };
    // Index 3 of 4 leaves one byte for a two-byte read. With the largest int32 as index, adding
    // the width of the read would overflow in 32 bits, so the bounds check cannot rest on that
    // sum.
    const Case cases[] = {
        {hexBytes("00 00 01 00"), 3, false,
         "+[ReduvoProtocolData getInt16FromData:atIndex:]: data len=4, ix=3"},
        {hexBytes("00 00 01 00"), -1, false,
         "+[ReduvoProtocolData getInt16FromData:atIndex:]: data len=4, ix=-1"},
        {"", 0, false, "+[ReduvoProtocolData getInt16FromData:atIndex:]: data len=0, ix=0"},
        {hexBytes("00 00 01"), 0, true, "+[ReduvoProtocolData getInt32FromData:atIndex:]: data len=3, ix=0"},
        {hexBytes("00 00 01 00"), std::numeric_limits<int32_t>::max(), true,
         "+[ReduvoProtocolData getInt32FromData:atIndex:]: data len=4, ix=2147483647"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        try {
            if (c.wide)
                PD::getInt32FromData(c.data, c.index);
            else
                PD::getInt16FromData(c.data, c.index);
            // Reached only if the read returned. The failure is not fatal, so the remaining rows
            // still run.
            ADD_FAILURE() << "no exception";
        } catch (const Exception& e) {
            EXPECT_EQ(e.name(), "Malformed data");
            EXPECT_EQ(e.reason(), c.reason);
        }
    }
}

} // namespace
} // namespace analytics
