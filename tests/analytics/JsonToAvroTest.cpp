// The converter's bytes are judged by python's Avro reader, not by our own idea of the encoding:
// each case's output is decoded under its schema and must give back the expected datum with no
// byte left over.
#include "analytics/JsonToAvro.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "AnalyticsTestSupport.h"
#include "AvroPython.h"
#include "platform/Value.h"

namespace {

using analytics::AVRORepresentationWithJSONSchemaData;
using analytics::test::decodeWithPython;
using analytics::test::hexText;

// One field for each primitive type, so a refusal case can spoil a single field while the other
// seven stay acceptable. Record fields are encoded in schema order with no names or separators,
// and the closing null adds no byte.
const char* const kPrimitives = R"({"type":"record","name":"P","fields":[
    {"name":"s","type":"string"},{"name":"b","type":"bytes"},{"name":"i","type":"int"},
    {"name":"l","type":"long"},{"name":"f","type":"float"},{"name":"d","type":"double"},
    {"name":"t","type":"boolean"},{"name":"n","type":"null"}]})";
const char* const kOneInt = R"({"type":"record","name":"R","fields":[{"name":"a","type":"int"}]})";
// The spelling of the number matters here: the JSON integer 1 is refused for a double, though its
// value would fit.
const char* const kOneDouble = R"({"type":"record","name":"R","fields":[{"name":"a","type":"double"}]})";
// The null branch is written as a bare null, while the record branch must be wrapped in its name,
// as in {"u":{"R":{"a":7}}}. Without the wrapper, {"u":{"a":7}} matches neither branch.
const char* const kNullOrRecord = R"({"type":"record","name":"W","fields":[{"name":"u","type":["null",
    {"type":"record","name":"R","fields":[{"name":"a","type":"int"}]}]}]})";
// Neither container has a name of its own, so the wrapper key for the map is its type, "map". A
// plain {"a":1} is therefore refused rather than taken for a map.
const char* const kNullOrContainer = R"({"type":"array","items":["null",
    {"type":"map","values":"int"},{"type":"array","items":"string"}]})";
// The symbols have the indexes 0, 1 and 2. JSON may give the symbol or its index, so "BACKHAND"
// and 1 are the same datum, while 3 and -1 fall outside the range.
const char* const kEnum = R"({"type":"record","name":"E","fields":[{"name":"e","type":
    {"type":"enum","name":"Hand","symbols":["FOREHAND","BACKHAND","SMASH"]}}]})";
// A fixed value is written without a length, so the JSON string must supply exactly four bytes:
// "spin" fits and "abc" does not.
const char* const kFixed = R"({"type":"record","name":"F","fields":[{"name":"x","type":
    {"type":"fixed","name":"Four","size":4}}]})";
const char* const kDoubles = R"({"type":"array","items":"double"})";
const char* const kLongMap = R"({"type":"map","values":"long"})";
// This union and the next differ only in branch order. Here 5 already fits the long at index 0, so
// the int branch is not reached.
const char* const kLongOrInt = R"({"type":"array","items":["long","int"]})";
// With int first, 5 takes branch 0, while 3000000000 exceeds the 32-bit maximum of 2147483647 and
// falls through to long, branch 1.
const char* const kIntOrLong = R"({"type":"array","items":["int","long"]})";
// Puts an array and a map inside records inside an array, with empty and filled ones side by side.
// A misplaced end-of-block marker would shift whatever is read after it.
const char* const kNested = R"({"type":"array","items":{"type":"record","name":"Match","fields":[
    {"name":"who","type":["null","string"]},
    {"name":"points","type":{"type":"array","items":"int"}},
    {"name":"tags","type":{"type":"map","values":"string"}}]}})";
// The node refers to itself by name, so one fixed schema describes a list of any length and the
// JSON alone sets the nesting depth.
const char* const kList = R"({"type":"record","name":"Node","fields":[{"name":"v","type":"int"},
    {"name":"next","type":["null","Node"]}]})";

// A linked list of `length` nodes in the union encoding: {"v":0,"next":{"Node":{...}}}.
std::string listJson(int length) {
    // The text starts as the tail of the list, and a length of 0 returns it unchanged.
    std::string json = "null";
    // Builds from the last node outwards, since each node's text contains the whole rest of the
    // list. For length 2 the first pass gives {"v":1,"next":null} and the second
    // {"v":0,"next":{"Node":{"v":1,"next":null}}}.
    for (int i = length - 1; i >= 0; --i) {
        // Only the innermost node still sees the bare null, which must stay unwrapped to select
        // the null branch. Later passes name the record branch.
        json = R"({"v":)" + std::to_string(i) + R"(,"next":)" +
               (json == "null" ? json : R"({"Node":)" + json + "}") + "}";
    }
    return json;
}

// The datum expected for listJson of the same length. It has no "Node" wrappers, because the
// decoded value of a union is the branch's value alone. Both functions must number the nodes
// alike.
plat::Value listDatum(int length) {
    plat::Value datum = nullptr;
    for (int i = length - 1; i >= 0; --i) {
        datum = plat::Value{{"v", i}, {"next", datum}};
    }
    return datum;
}

// Converts all the cases first, then decodes them in a single call to the Python reader and
// compares the results by index.
TEST(JsonToAvroTest, EveryTypeDecodesBackWithAnIndependentReader) {
    struct Case {
        const char* schema;
        std::string json;
        // The datum as the Python reader hands it back: bytes and fixed values appear as an object
        // holding their hex text, so "ab\n" becomes {"bytes":"61620a"}.
        plat::Value expected;
    };
    // The numbers include both ends of the 32-bit range and the lowest finite float. The cases
    // also fix what is tolerated: text after the first value, and a plain string wrapped as
    // {"string":""}.
    const std::vector<Case> cases = {
        {kOneInt, R"({"a":5})", {{"a", 5}}},
        {kOneInt, R"({"a":5} and text after the first value)", {{"a", 5}}},
        {kPrimitives,
         R"({"s":"Schläger","b":"ab\n","i":-2147483648,"l":1099511627776,"f":1.5,"d":-2.25,"t":true,"n":null})",
         {{"s", "Schläger"},
          {"b", {{"bytes", "61620a"}}},
          {"i", -2147483648LL},
          {"l", 1099511627776LL},
          {"f", 1.5},
          {"d", -2.25},
          {"t", true},
          {"n", nullptr}}},
        {kPrimitives,
         R"({"s":{"string":""},"b":"","i":2147483647,"l":-8589934592,"f":-3.4028234663852886e38,"d":1e300,"t":false,"n":null})",
         {{"s", ""},
          {"b", {{"bytes", ""}}},
          {"i", 2147483647},
          {"l", -8589934592LL},
          {"f", -3.4028234663852886e38},
          {"d", 1e300},
          {"t", false},
          {"n", nullptr}}},
        // Ten bytes of Avro from a five-character text.
        {kDoubles, "[1e0]", plat::Value::array({1.0})},
        {kDoubles, "[]", plat::Value::array()},
        {kLongMap, R"({"x":3000000000,"y":-1})", {{"x", 3000000000LL}, {"y", -1}}},
        {kNullOrRecord, R"({"u":null})", {{"u", nullptr}}},
        {kNullOrRecord, R"({"u":{"R":{"a":7}}})", {{"u", {{"a", 7}}}}},
        // a map branch is named "map"; an array branch takes the array itself
        {kNullOrContainer, R"([null,{"map":{"a":1,"b":-2}},["x","y"],{"map":{}}])",
         plat::Value::array({nullptr, {{"a", 1}, {"b", -2}}, {"x", "y"}, plat::Value::object()})},
        {kEnum, R"({"e":"SMASH"})", {{"e", "SMASH"}}},
        {kEnum, R"({"e":1})", {{"e", "BACKHAND"}}},
        {kFixed, R"({"x":"spin"})", {{"x", {{"bytes", "7370696e"}}}}},
        {kIntOrLong, "[1, 3000000000, -3000000000]", plat::Value::array({1, 3000000000LL, -3000000000LL})},
        {kNested,
         R"([{"who":"left","points":[11,9],"tags":{"table":"blue"}},{"who":null,"points":[],"tags":{}}])",
         plat::Value::array(
             {{{"who", "left"}, {"points", {11, 9}}, {"tags", {{"table", "blue"}}}},
              {{"who", nullptr}, {"points", plat::Value::array()}, {"tags", plat::Value::object()}}})},
        // as deep as the converter goes: each node is a record and a union
        {kList, listJson(analytics::kMaxAvroNesting / 2), listDatum(analytics::kMaxAvroNesting / 2)},
    };
    std::vector<std::pair<std::string, std::string>> encoded;
    for (const Case& c : cases) {
        testing::internal::CaptureStderr(); // the branches a union tries before the right one
        const auto bytes = AVRORepresentationWithJSONSchemaData(c.json, c.schema);
        // Ends the capture before the assertion, which may leave the test at once. GoogleTest
        // allows one capture of standard error at a time, so one left open would break the next.
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(bytes.has_value()) << c.json;
        // Keeps the order of the cases, on which the comparison by index below relies.
        encoded.emplace_back(c.schema, *bytes);
    }
    const std::vector<plat::Value> decoded = decodeWithPython(encoded);
    // Must be fatal, because the loop below indexes the decoded values by the number of cases.
    ASSERT_EQ(decoded.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        // The JSON is cut to 80 characters because the deepest list would otherwise flood the
        // failure message.
        SCOPED_TRACE(testing::Message()
                     << cases[i].json.substr(0, 80) << " -> " << hexText(encoded[i].second));
        // Checked first, and fatally, so a reader error is shown as such and not as a missing
        // datum.
        ASSERT_FALSE(decoded[i].contains("error")) << decoded[i].dump();
        EXPECT_EQ(decoded[i]["datum"], cases[i].expected);
        // Surplus bytes would not disturb the decoded datum, so equality alone would miss them.
        EXPECT_EQ(decoded[i]["left"], 0);
    }
}

// Pins exact bytes where decoding would accept more than one form, such as either branch of a long
// and int union. Integers, block counts, and branch and symbol indexes are zigzag varints: 5
// becomes 10, or 0a, and -1 becomes 1, or 01.
TEST(JsonToAvroTest, BytesAreTheAvroBinaryEncoding) {
    struct Case {
        const char* schema;
        const char* json;
        // Hex text, split or spaced to show the parts of the encoding.
        std::string bytes;
    };
    // In the int and long case, 04 is a block of two items and 00 0a is branch 0 holding 5. Then
    // 02 is branch 1, and 4294967296 doubles to 2 to the power 33, giving 80 80 80 80 20. The last
    // 00 ends the array.
    for (const Case& c : {
             Case{kOneInt, R"({"a":5})", "0a"},
             // block of one item, the double 1.0 little-endian, end of blocks
             Case{kDoubles, "[1e0]", "02000000000000f03f00"},
             // the first branch that takes the value wins: long before int
             Case{kLongOrInt, "[5]",
                  "0200"
                  "0a"
                  "00"},
             // an int that does not fit goes on to the long branch
             Case{kIntOrLong, "[5, 4294967296]",
                  "04"
                  "000a"
                  "0280808080 20"
                  "00"},
             Case{kNullOrRecord, R"({"u":{"R":{"a":-1}}})", "02 01"},
             Case{kEnum, R"({"e":"BACKHAND"})", "02"},
         }) {
        SCOPED_TRACE(c.json);
        testing::internal::CaptureStderr();
        const auto bytes = AVRORepresentationWithJSONSchemaData(c.json, c.schema);
        testing::internal::GetCapturedStderr();
        ASSERT_TRUE(bytes.has_value());
        // The expected text goes through bytes and back, so its spacing does not count and a
        // mismatch prints as hex.
        EXPECT_EQ(hexText(*bytes), hexText(analytics::test::hexBytes(c.bytes)));
    }
}

// Each input must be refused as a whole, with no partial bytes returned, even when the fault lies
// in a late field or deep inside a list.
TEST(JsonToAvroTest, JsonThatDoesNotFitTheSchemaGivesNothing) {
    struct Case {
        const char* schema;
        std::string json;
    };
    // Cases on the primitive record change one field from an acceptable value, so the refusal can
    // be traced to that field.
    const std::vector<Case> cases = {
        {kOneInt, "5"}, // top level must be an object or an array
        {kOneInt, R"("text")"},
        {kOneInt, R"({"a":5)"}, // broken JSON
        {"{not a schema", R"({"a":5})"},
        {kOneInt, R"({"b":5})"}, // missing field
        {kOneInt, R"({"a":"5"})"},
        {kOneInt, R"({"a":2147483648})"}, // beyond 32 bits
        {kOneInt, R"({"a":-2147483649})"},
        {kOneInt, R"({"a":1.0})"},
        {kOneDouble, R"({"a":1})"}, // an integer is not a real
        {kOneInt, "[5]"},
        {kDoubles, R"({"a":1.0})"},
        {kLongMap, "[1]"},
        {kLongMap, R"({"x":"1"})"},
        {kEnum, R"({"e":"LOB"})"}, // unknown symbol
        {kEnum, R"({"e":3})"},
        {kEnum, R"({"e":-1})"},
        {kEnum, R"({"e":true})"},
        {kFixed, R"({"x":"abc"})"}, // wrong length
        {kFixed, R"({"x":12345678})"},
        {kPrimitives, R"({"s":{"str":"x"},"b":"","i":0,"l":0,"f":1.0,"d":1.0,"t":true,"n":null})"},
        {kPrimitives, R"({"s":{"string":1},"b":"","i":0,"l":0,"f":1.0,"d":1.0,"t":true,"n":null})"},
        {kPrimitives, R"({"s":"","b":1,"i":0,"l":0,"f":1.0,"d":1.0,"t":true,"n":null})"},
        {kPrimitives, R"({"s":"","b":"","i":0,"l":0,"f":1.0,"d":1.0,"t":1,"n":null})"},
        {kPrimitives, R"({"s":"","b":"","i":0,"l":0,"f":1.0,"d":1.0,"t":true,"n":0})"},
        {kPrimitives, R"({"s":"","b":"","i":0,"l":0,"f":1,"d":1.0,"t":true,"n":null})"},
        {kPrimitives, R"({"s":"","b":"","i":0,"l":0,"f":1e39,"d":1.0,"t":true,"n":null})"}, // beyond a float
        {kNullOrRecord, R"({"u":{"a":7}})"}, // a record branch must be named
        {kNullOrRecord, R"({"u":5})"},
        {kNullOrContainer, R"([{"a":1}])"},
        {kNested, R"([{"who":"x","points":[1,"2"],"tags":{}}])"},
        // one node deeper than the converter goes, and far deeper
        {kList, listJson(analytics::kMaxAvroNesting / 2 + 1)},
        {kList, listJson(600)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json.substr(0, 80));
        testing::internal::CaptureStderr();
        const auto bytes = AVRORepresentationWithJSONSchemaData(c.json, c.schema);
        testing::internal::GetCapturedStderr();
        // The streamed text is evaluated only when the expectation fails, that is, when there are
        // bytes to dereference.
        EXPECT_FALSE(bytes.has_value()) << hexText(*bytes);
    }
}

// Compares the whole of standard error, so an extra, missing or reordered line fails. A union that
// matches nothing lists its branches' complaints in schema order, followed by its own summary
// line.
TEST(JsonToAvroTest, EachRefusalSaysWhyOnStandardErrorAndASuccessSaysNothing) {
    struct Case {
        const char* schema;
        const char* json;
        // An empty message also marks the case as one that must convert.
        const char* message;
    };
    for (const Case& c : {
             Case{kOneInt, R"({"b":5})", "ERROR: Avro schema does not match JSON\n"},
             Case{kOneDouble, R"({"a":1})",
                  "ERROR: Expecting JSON real for Avro double, got something else\n"},
             Case{kFixed, R"({"x":"abc"})", "ERROR: Setting Avro fixed value FAILED\n"},
             Case{kEnum, R"({"e":"LOB"})", "ERROR: Avro enum has no symbol \"LOB\"\n"},
             Case{kNullOrRecord, R"({"u":5})",
                  "ERROR: Expecting JSON null for Avro null, got something else\n"
                  "ERROR: Avro schema does not match JSON\n"
                  "ERROR: No type in the Avro union matched the JSON type we got\n"},
             // a union that fits a later branch says nothing of the earlier ones, at any depth
             Case{kNullOrRecord, R"({"u":{"R":{"a":7}}})", ""},
             Case{kNullOrContainer, R"([{"map":{"a":1}},["x"]])", ""},
             Case{kNullOrContainer, R"([["x"],{"map":{"a":"1"}}])",
                  "ERROR: Expecting JSON null for Avro null, got something else\n"
                  "ERROR: Expecting JSON integer for Avro int, got something else\n"
                  "ERROR: Expecting JSON array for Avro array, got something else\n"
                  "ERROR: No type in the Avro union matched the JSON type we got\n"},
         }) {
        SCOPED_TRACE(c.json);
        testing::internal::CaptureStderr();
        // Ties the result to the message: bytes are expected exactly when the message is empty.
        // This check is not fatal, so the capture is still ended by the next one.
        EXPECT_EQ(AVRORepresentationWithJSONSchemaData(c.json, c.schema).has_value(), *c.message == '\0');
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    }
}

} // namespace
