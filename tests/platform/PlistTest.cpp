/*
 * Checks that property lists survive writing and reading in both formats, and that what cannot be
 * represented or understood gives an error. everyKind supplies one value with every supported kind
 * in it, which is used for the round trips and as raw material for damaged files. Malformed binary
 * lists are built byte by byte with bplist, whose own output is first shown to parse. Results are
 * compared through their printed form, as text explains.
 */
#include "platform/Plist.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/Log.h"
#include "platform/Value.h"

namespace {

using plat::Plist;
using plat::Value;

// Every kind of value a property list holds, at the edges that matter: signed and unsigned
// extremes (the game keeps -1 as 4294967295), dates on both sides of 2001 and beyond the 32-bit
// range, empty and non-ASCII strings, empty and binary data, nested and empty containers.
Value everyKind() {
    Value v = Value::object();
    v["yes"] = true;
    v["no"] = false;
    v["zero"] = 0;
    v["minusOne"] = -1;
    v["int64Min"] = std::numeric_limits<int64_t>::min();
    v["int64Max"] = std::numeric_limits<int64_t>::max();
    // Made unsigned on purpose, so that it is stored as a different kind of number from the -1
    // above.
    v["uint32Max"] = uint64_t{4294967295u};
    // One more than the largest int64, so it fits only in the unsigned type.
    v["above int64"] = uint64_t{9223372036854775808u};
    v["uint64Max"] = std::numeric_limits<uint64_t>::max();
    v["real"] = 3.25;
    v["negative real"] = -0.5;
    v["huge real"] = 1e300;
    v["ascii"] = "hello";
    v["empty"] = "";
    // Holds the characters that XML must escape, both kinds of quotes among them.
    v["markup"] = "a < b && c > d \"quoted\" 'single'";
    // Two-, four- and three-byte UTF-8 sequences. The four-byte one lies outside the first 65536
    // code points, so UTF-16, which binary lists use for text beyond ASCII, needs a surrogate pair
    // for it.
    v["unicode"] = "caf\xC3\xA9 \xF0\x9F\x8F\x93 \xE4\xB9\x92\xE4\xB9\x93";
    // Bytes that are not valid UTF-8, along with two that are markup in XML, so they survive only
    // if the data is encoded.
    v["data"] = plat::makeData(std::vector<uint8_t>{0, 1, 2, 0xFE, 0xFF, '<', '&'});
    v["empty data"] = plat::makeData(std::vector<uint8_t>{});
    v["date"] = plat::makeDate(1500000000);
    v["date before 2001"] = plat::makeDate(-86400 * 365);
    // The start of 1900 in seconds from 1970, hence negative.
    v["date 1900"] = plat::makeDate(-2208988800.0);
    // The start of 2200, above 2^32 = 4294967296 seconds.
    v["date 2200"] = plat::makeDate(7258118400.0);
    v["uid"] = Value{{"CF$UID", uint64_t{7}}};
    v["array"] = Value::array({1, "two", 3.5, Value::array({Value::object()})});
    v["empty array"] = Value::array();
    v["empty dict"] = Value::object();
    v["nested"] = Value{{"z last", 1}, {"a first", Value{{"deep", Value::array({true, false})}}}};
    return v;
}

// nlohmann compares a negative integer equal to the unsigned number of the same bits, so the
// round trips compare the printed form, which tells them apart (and checks key order too).
std::string text(const Value& v) {
    return v.dump();
}

TEST(PlistTest, EveryKindOfValueSurvivesBothFormats) {
    for (Plist::Format format : {Plist::Format::Binary, Plist::Format::Xml}) {
        SCOPED_TRACE(format == Plist::Format::Binary ? "binary" : "xml");
        const Value in = everyKind();
        const std::string bytes = Plist::serialize(in, format).value();
        ASSERT_FALSE(bytes.empty());
        // Compares two booleans, so it also fails if the XML output begins with the binary header.
        EXPECT_EQ(bytes.starts_with("bplist00"), format == Plist::Format::Binary);
        plat::Error error;
        const auto out = Plist::parse(bytes, &error);
        ASSERT_TRUE(out) << error.localizedDescription();
        EXPECT_EQ(text(*out), text(in));
        // The printed form shows the digits; these checks add the stored type, which callers of
        // the parsed value depend on.
        EXPECT_TRUE((*out)["minusOne"].is_number_integer());
        EXPECT_EQ((*out)["uint32Max"].get<uint64_t>(), 4294967295u);
        EXPECT_TRUE((*out)["uint64Max"].is_number_unsigned());
        EXPECT_TRUE(plat::isDate((*out)["date 2200"]));
        EXPECT_TRUE(plat::isData((*out)["data"]));
    }
}

TEST(PlistTest, ScalarRootsRoundTrip) {
    // The root need not be a container: a bare number, string, boolean or date must round trip as
    // well.
    for (const Value& v :
         {Value(42), Value(-42), Value("text"), Value(true), Value(2.5), plat::makeDate(0)}) {
        SCOPED_TRACE(v.dump());
        for (Plist::Format format : {Plist::Format::Binary, Plist::Format::Xml}) {
            const auto out = Plist::parse(Plist::serialize(v, format).value());
            ASSERT_TRUE(out);
            EXPECT_EQ(text(*out), text(v));
        }
    }
}

TEST(PlistTest, BinaryDatesKeepMicrosecondsXmlDatesKeepSeconds) {
    const double t = 1700000000.123456;
    const auto binary = Plist::parse(Plist::serialize(plat::makeDate(t), Plist::Format::Binary).value());
    ASSERT_TRUE(binary);
    // Binary lists count seconds from 2001, so the time is shifted by 978307200 and back. Doubles
    // of this size are about 2.4e-7 apart, hence a small tolerance rather than equality.
    EXPECT_NEAR(plat::dateSeconds(*binary), t, 2e-6);
    // Lies before 2001, so the stored number is negative: 123456789.75 - 978307200 =
    // -854850410.25.
    const double before2001 = 123456789.75;
    const auto older =
        Plist::parse(Plist::serialize(plat::makeDate(before2001), Plist::Format::Binary).value());
    ASSERT_TRUE(older);
    EXPECT_NEAR(plat::dateSeconds(*older), before2001, 2e-6);
    const auto xml = Plist::parse(Plist::serialize(plat::makeDate(t), Plist::Format::Xml).value());
    ASSERT_TRUE(xml);
    // XML writes the date as text in whole seconds, so the fraction .123456 is lost and the rest
    // is exact.
    EXPECT_EQ(plat::dateSeconds(*xml), 1700000000.0);
}

TEST(PlistTest, ValuesAPropertyListCannotHoldAreRefusedWithAnError) {
    struct Case {
        const char* name;
        Value value;
    };
    // The two nested nulls show that the whole tree is checked, not just the root. The string with
    // a NUL is given its length of 3, since it would otherwise end after "a". 1e15 seconds is more
    // than 31 million years, far too long for a four-digit year.
    const Case cases[] = {
        {"null root", Value()},
        {"null in array", Value::array({1, nullptr})},
        {"null in dict", Value{{"a", Value{{"b", nullptr}}}}},
        {"invalid UTF-8", Value("\xFF\xFE")},
        {"NUL inside a string", Value(std::string("a\0b", 3))},
        {"invalid UTF-8 key", Value{{"\xC3", 1}}},
        {"date beyond year 9999", plat::makeDate(1e15)},
    };
    const std::string path = std::string(std::getenv("PINGPONG_HOME")) + "/refused.plist";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so a line logged for an earlier one cannot satisfy the
        // check.
        plat::LogCapture capture;
        plat::Error serializeError;
        EXPECT_FALSE(Plist::serialize(c.value, Plist::Format::Binary, &serializeError));
        EXPECT_NE(serializeError.localizedDescription().find("cannot serialize"), std::string::npos);
        EXPECT_TRUE(capture.contains("cannot serialize"));
        plat::Error error;
        EXPECT_FALSE(Plist::writeFile(path, c.value, Plist::Format::Binary, &error));
        EXPECT_FALSE(error.domain.empty());
        // Writing to a file adds the path to the error, which serialize alone does not know.
        EXPECT_NE(error.localizedDescription().find(path), std::string::npos);
    }
}

// ---------------------------------------------------------------------------------------------
// Malformed input

// A binary list from hand-made objects: `objects[i]` is the encoding of object i.
std::string bplist(const std::vector<std::vector<int>>& objects, uint64_t top = 0, int refSize = 1) {
    std::string out = "bplist00";
    std::vector<size_t> offsets;
    for (const auto& o : objects) {
        // Taken before the bytes are appended, so it is where the object starts. The first is
        // always 8, the length of the header.
        offsets.push_back(out.size());
        for (int b : o)
            out += static_cast<char>(b);
    }
    const uint64_t table = out.size();
    for (size_t off : offsets) {
        // Two bytes, high one first, so the objects must start below 65536.
        out += static_cast<char>(off >> 8);
        out += static_cast<char>(off & 0xFF);
    }
    // These six bytes, the two sizes and three 8-byte numbers make up the 32-byte trailer that
    // ends the file.
    out += std::string(6, '\0');
    out += static_cast<char>(2); // offset size
    // Must match the width of the references written in the objects by the caller; the deep list
    // below uses two bytes.
    out += static_cast<char>(refSize);
    // Object count, root index and position of the offset table, each with the high byte first.
    for (uint64_t field : {static_cast<uint64_t>(objects.size()), top, table})
        for (int shift = 56; shift >= 0; shift -= 8)
            out += static_cast<char>((field >> shift) & 0xFF);
    return out;
}

TEST(PlistTest, HandMadeBinaryListsParse) {
    // The builder itself must make valid lists, or the malformed cases below prove nothing.
    const auto v = Plist::parse(bplist({{0xA2, 1, 2}, {0x51, 'a'}, {0x10, 7}}));
    // 0xA2 is an array of two references, to objects 1 and 2; 0x51 is a string of one character
    // and 0x10 an integer of one byte.
    ASSERT_TRUE(v);
    EXPECT_EQ(v->dump(), R"(["a",7])");
    // The dictionary 0xD1 takes its key from object 1 and its value from object 2, an array naming
    // object 3 twice. Sharing an object is therefore legal, and only cycles and runaway growth are
    // refused below.
    const auto shared = Plist::parse(bplist({{0xD1, 1, 2}, {0x51, 'k'}, {0xA2, 3, 3}, {0x09}}));
    ASSERT_TRUE(shared);
    EXPECT_EQ(shared->dump(), R"({"k":[true,true]})");
}

// Counts from the end, where 1 is the last byte; fromEnd must lie between 1 and the length. In a
// file made by bplist, 26 is the offset size, 25 the reference size, and 33 the last byte of the
// offset table, just before the trailer.
std::string withTrailerByte(std::string bytes, size_t fromEnd, char value) {
    bytes[bytes.size() - fromEnd] = value;
    return bytes;
}

TEST(PlistTest, MalformedInputGivesAnErrorNotACrash) {
    // 600 levels of nesting, well formed apart from the depth, so that nothing else can be the
    // reason for refusing it.
    std::string deepXml = "<plist>";
    for (int i = 0; i < 600; ++i)
        deepXml += "<array>";
    for (int i = 0; i < 600; ++i)
        deepXml += "</array>";
    deepXml += "</plist>";

    std::vector<std::vector<int>> deepBinary;
    // Array i holds a single two-byte reference to object i + 1; for i = 255 the bytes are 1 and
    // 0.
    for (int i = 0; i < 600; ++i)
        deepBinary.push_back({0xA1, (i + 1) >> 8, (i + 1) & 0xFF});
    // Object 600, the one the last array refers to, is a plain true. The chain therefore ends and
    // is neither broken nor circular.
    deepBinary.push_back({0x09});

    // Each level refers to the next one twice: 2^40 objects once expanded.
    std::vector<std::vector<int>> laughs;
    // There is no cycle and the nesting is just 40 deep, so neither of those checks would catch
    // it; the work has to be limited as well.
    for (int i = 0; i < 40; ++i)
        laughs.push_back({0xA2, i + 1, i + 1});
    laughs.push_back({0x51, 'x'});

    // An array holding "a", 48 bytes long. The trailer cases below change one byte of it, so each
    // has one thing wrong.
    const std::string valid = bplist({{0xA1, 1}, {0x51, 'a'}});

    struct Case {
        const char* name;
        std::string bytes;
    };
    // Some lengths are chosen to mislead. 0x5F, 0x10, 0xFF announces 255 characters where one
    // follows. 0x4F, 0x13 and eight 0xFF bytes claim 2^64 - 1 bytes, so adding that length to a
    // position in 64 bits would wrap round to a small number. In the truncated case the last byte
    // is missing, which shifts every field found by counting from the end.
    const Case cases[] = {
        {"empty", ""},
        {"plain text", "hello, world"},
        {"xml: unterminated", "<?xml version=\"1.0\"?><plist version=\"1.0\"><array><string>x</string>"},
        {"xml: empty plist", "<plist></plist>"},
        {"xml: integer text", "<plist><integer>abc</integer></plist>"},
        {"xml: integer trailing junk", "<plist><integer>5x</integer></plist>"},
        {"xml: integer beyond 64 bits", "<plist><integer>99999999999999999999</integer></plist>"},
        {"xml: integer below int64", "<plist><integer>-9223372036854775809</integer></plist>"},
        {"xml: real text", "<plist><real>1.2.3</real></plist>"},
        {"xml: date text", "<plist><date>yesterday</date></plist>"},
        {"xml: impossible date", "<plist><date>2021-02-30T00:00:00Z</date></plist>"},
        {"xml: bad base64", "<plist><data>!!!!</data></plist>"},
        {"xml: short base64", "<plist><data>AQI</data></plist>"},
        {"xml: bool with content", "<plist><true>no</true></plist>"},
        {"xml: key without value", "<plist><dict><key>a</key></dict></plist>"},
        {"xml: value without key", "<plist><dict><string>a</string></dict></plist>"},
        {"xml: key outside dict", "<plist><key>k</key></plist>"},
        {"xml: crossed tags", "<plist><array></dict></plist>"},
        {"xml: unknown element", "<plist><foo/></plist>"},
        {"xml: nested plist", "<plist><plist><string>a</string></plist></plist>"},
        {"xml: two roots", "<plist><string>a</string><string>b</string></plist>"},
        {"xml: trailing content", "<plist><string>a</string></plist>junk"},
        {"xml: unknown entity", "<plist><string>&bogus;</string></plist>"},
        {"xml: surrogate reference", "<plist><string>&#xD800;</string></plist>"},
        {"xml: entity declaration", "<!DOCTYPE p [<!ENTITY a \"aaaa\">]><plist><string>&a;</string></plist>"},
        {"xml: invalid UTF-8", "<plist><string>\xFF\xFE</string></plist>"},
        {"xml: nested too deep", deepXml},
        {"binary: newer version", "bplist15" + std::string(40, '\0')},
        {"binary: header only", "bplist00"},
        {"binary: truncated", valid.substr(0, valid.size() - 1)},
        {"binary: no objects", bplist({})},
        {"binary: top object out of range", bplist({{0x09}}, 5)},
        {"binary: offset size 0", withTrailerByte(valid, 26, 0)},
        {"binary: reference size 9", withTrailerByte(valid, 25, 9)},
        {"binary: offset table past the end", withTrailerByte(valid, 1, 0x7F)},
        {"binary: object offset in the trailer", withTrailerByte(valid, 33, 0x7F)},
        {"binary: array contains itself", bplist({{0xA1, 0}})},
        {"binary: two arrays contain each other", bplist({{0xA1, 1}, {0xA1, 0}})},
        {"binary: reference out of range", bplist({{0xA1, 9}})},
        {"binary: string longer than the file", bplist({{0x5F, 0x10, 0xFF, 'a'}})},
        {"binary: bad length marker", bplist({{0x5F, 0x51, 'a'}})},
        {"binary: data claims 2^64 bytes",
         bplist({{0x4F, 0x13, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}})},
        {"binary: lone surrogate", bplist({{0x61, 0xD8, 0x00}})},
        {"binary: invalid UTF-8 in ASCII string", bplist({{0x52, 0xFF, 0xFE}})},
        {"binary: dictionary key not a string", bplist({{0xD1, 1, 2}, {0x10, 1}, {0x10, 2}})},
        {"binary: 32-byte integer", bplist({{0x15, 0}})},
        {"binary: integer beyond 64 bits", bplist({{0x14, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}})},
        {"binary: 2-byte real", bplist({{0x21, 0, 0}})},
        {"binary: null object", bplist({{0x00}})},
        {"binary: set", bplist({{0xC1, 0}})},
        {"binary: nested too deep", bplist(deepBinary, 0, 2)},
        {"binary: shared objects expand without bound", bplist(laughs)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plat::Error error;
        // Parsing must return normally with no value; an exception or a crash would end the case
        // before the checks.
        const auto v = Plist::parse(c.bytes, &error);
        EXPECT_FALSE(v) << v->dump();
        EXPECT_FALSE(error.domain.empty());
        EXPECT_NE(error.localizedDescription().find("malformed"), std::string::npos)
            << error.localizedDescription();
    }
}

TEST(PlistTest, XmlWrittenByOtherToolsIsRead) {
    struct Case {
        const char* xml;
        const char* json;
    };
    // The expected text is compact JSON. Whitespace around integers and inside base64 is skipped,
    // 0x1F is read as 31, and <real>2</real> stays a real, printed as 2.0. In the data case AAEC
    // gives the bytes 0, 1, 2 and /w== gives 255.
    const Case cases[] = {
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist "
         "version=\"1.0\">\n<dict>\n\t<key>a</key>\n"
         "\t<integer>1</integer>\n</dict>\n</plist>\n",
         R"({"a":1})"},
        {"<plist><!-- note --><array><string/><dict/><array/><true/><false/></array></plist>",
         R"(["",{},[],true,false])"},
        {"<plist><string>&lt;&amp;&gt;&quot;&apos;&#65;&#x263A;</string></plist>",
         "\"<&>\\\"'A\xE2\x98\xBA\""},
        {"<plist><string><![CDATA[a<b]]></string></plist>", R"("a<b")"},
        {"<plist><array><integer> 12 </integer><integer>-3</integer><integer>0x1F</integer></array></plist>",
         R"([12,-3,31])"},
        {"<plist><array><real>2</real><real>-1.5e3</real></array></plist>", R"([2.0,-1500.0])"},
        {"<plist><data>\n\tAAEC\n\t/w==\n</data></plist>", R"({"bytes":[0,1,2,255],"subtype":null})"},
        {"\xEF\xBB\xBF<plist><string>bom</string></plist>", R"("bom")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.xml);
        plat::Error error;
        const auto v = Plist::parse(c.xml, &error);
        ASSERT_TRUE(v) << error.localizedDescription();
        // Comparing printed text also checks the kind of number: 2 in place of 2.0 would fail.
        EXPECT_EQ(v->dump(), c.json);
    }
}

// Truncations, bit flips and byte swaps of real files: every outcome must be a value that can be
// written back, or an error. Run under ASan this is where a reader that trusts its input dies.
TEST(PlistTest, DamagedFilesNeverCrash) {
    // A fixed seed makes every run build the same files, so a failure can be repeated. The numbers
    // are used directly with %, because the standard distributions may differ between libraries.
    std::mt19937 random(20240611);
    for (Plist::Format format : {Plist::Format::Binary, Plist::Format::Xml}) {
        SCOPED_TRACE(format == Plist::Format::Binary ? "binary" : "xml");
        const std::string good = Plist::serialize(everyKind(), format).value();
        ASSERT_FALSE(good.empty());
        std::vector<std::string> damaged;
        // Every proper prefix, from the empty one to the file without its last byte.
        for (size_t n = 0; n < good.size(); ++n)
            damaged.push_back(good.substr(0, n));
        if (format == Plist::Format::Binary) {
            for (size_t i = 0; i < good.size(); ++i)
                for (int bit = 0; bit < 8; ++bit) {
                    std::string b = good;
                    // Each bit of each byte is flipped once, giving eight files for every byte,
                    // the header and trailer included.
                    b[i] = static_cast<char>(b[i] ^ (1 << bit));
                    damaged.push_back(std::move(b));
                }
        } else {
            // Mostly characters with a meaning in XML, which upset the structure more often than
            // random bytes would. The NUL and 0xFF are not allowed in the text at all.
            const char swaps[] = {'<', '>', '/', '&', ';', '0', 'x', '\0', '\xFF', ' '};
            for (size_t i = 0; i < good.size(); ++i) {
                std::string b = good;
                // The array has no terminator, so its size is exactly the ten characters. The pick
                // may equal the byte already there, which leaves that copy undamaged; such a file
                // must simply parse.
                b[i] = swaps[random() % sizeof swaps];
                damaged.push_back(std::move(b));
            }
        }
        for (int i = 0; i < 1000; ++i) {
            // A thousand more copies with up to four random bytes changed, so that several fields
            // can be wrong at once.
            std::string b = good;
            for (int k = 0; k < 4; ++k)
                b[random() % b.size()] = static_cast<char>(random() & 0xFF);
            damaged.push_back(std::move(b));
        }
        size_t rejected = 0;
        for (const std::string& bytes : damaged) {
            plat::Error error;
            const auto v = Plist::parse(bytes, &error);
            // Either outcome is allowed, since damage inside a string or a number can leave a
            // valid list. A refusal must carry a message.
            if (!v) {
                ++rejected;
                ASSERT_FALSE(error.localizedDescription().empty());
                continue;
            }
            // Whatever the reader accepts, the writer must accept too, so no null, broken UTF-8 or
            // date out of range may get through parsing.
            ASSERT_TRUE(Plist::serialize(*v, Plist::Format::Binary)) << v->dump();
        }
        EXPECT_GT(rejected, good.size()); // at least every truncation but the empty one
    }
}

TEST(PlistTest, FilesRoundTripAndMissingFilesReportThePath) {
    const std::string dir = std::getenv("PINGPONG_HOME");
    const std::string path = dir + "/settings.plist";
    plat::Error error;
    ASSERT_TRUE(Plist::writeFile(path, everyKind(), Plist::Format::Xml, &error))
        << error.localizedDescription();
    const auto back = Plist::readFile(path, &error);
    ASSERT_TRUE(back);
    // everyKind builds a new value at each call, so the file is compared with a fresh copy and not
    // with the object that was written.
    EXPECT_EQ(text(*back), text(everyKind()));

    const std::string missing = dir + "/nothing-here.plist";
    EXPECT_FALSE(Plist::readFile(missing, &error));
    // The error object is reused from the calls above, so finding the missing path in it shows
    // that this read filled it in.
    EXPECT_NE(error.localizedDescription().find(missing), std::string::npos);
}

} // namespace
