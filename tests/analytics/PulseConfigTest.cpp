// The remote configuration's wire forms: the request body as python's Avro reader sees it under
// the schema file, its checksum header, and the response decoder fed good and damaged bodies.
#include <gtest/gtest.h>

#include <zlib.h>

#include <fstream>
#include <iterator>

#include "AgentStateFixture.h"
#include "AvroPython.h"
#include "PulseTestSupport.h"
#include "analytics/JsonToAvro.h"
#include "analytics/PulseSchemas.h"
#include "analytics/ReduvoPulseRequest.h"
#include "analytics/ReduvoPulseResponse.h"
#include "analytics/ReduvoPulseSettings.h"
#include "platform/Error.h"
#include "platform/Value.h"

namespace analytics {
namespace {

using test::configResponse;
using test::decodeWithPython;

// Gives a fresh request holding the mandatory values, with the advertising identifier, location
// and publisher user id left unset. The request tests start from it and change their own copy, so
// one variant can't leak into another. The settings tests further down work in the other
// direction: a JSON document is turned into Avro bytes, parsed with a chosen current time, and the
// resulting settings are queried by callback id or by event.
ReduvoPulseRequest::Fields fields() {
    ReduvoPulseRequest::Fields f;
    f.projectKey = "KEY123";
    f.bundleId = "net.example.pingpong";
    f.appVersion = "1.2";
    f.sdkVersion = 194;
    f.platform = 8;
    f.platformVersion = "9.3.5";
    f.limitAdTracking = true;
    f.hwMachine = "x86_64";
    f.vendorId = "0E9C1B1E-0000-4000-8000-000000000001";
    return f;
}

// Encodes a request with the optional values unset and one with them all set, then compares each
// whole decoded record, so an extra, missing or misplaced field fails. A "left" of 0 means the
// reader used up the body to its last byte.
TEST(PulseConfigTest, RequestBodyReadsBackUnderTheSchemaFile) {
    auto withEverything = fields();
    withEverything.advertisingId = "AD-1";
    withEverything.latitude = 48.5;
    withEverything.longitude = -2.25;
    // 48.5, -2.25 and 10.5 are exact in binary floating point, so the equality checks below hold
    // even for a value that passes through a 32-bit float.
    withEverything.accuracy = 10.5f;
    withEverything.publisherUserId = "player one";
    const auto bare = ReduvoPulseRequest::encode(fields());
    const auto full = ReduvoPulseRequest::encode(withEverything);
    ASSERT_TRUE(bare && full);
    const auto decoded =
        decodeWithPython({{configRequestSchemaJson(), *bare}, {configRequestSchemaJson(), *full}});
    ASSERT_EQ(decoded.size(), 2u);
    const std::string vendorHex = test::hexText("0E9C1B1E-0000-4000-8000-000000000001");
    // Values that were not set still have a place in the record: the location reads as three zeros
    // and the publisher user id as null. The device_ids list is left empty here and filled in
    // below.
    auto expected = plat::Value::parse(R"({"project_key":"KEY123","bundle_id":"net.example.pingpong",
        "app_version":"1.2","sdk_version":194,"platform":8,"platform_version":"9.3.5","limit_ad_tracking":true,
        "device_tags":{"hw_machine":"x86_64"},"device_ids":[],"geo":{"latitude":0.0,"longitude":0.0,"accuracy":0.0},
        "publisher_user_id":null})");
    std::string hex = test::hexText("0E9C1B1E-0000-4000-8000-000000000001");
    // hexText puts spaces between bytes while the python side prints bytes as unbroken hex, so the
    // spaces have to go before the two can be equal.
    std::erase(hex, ' ');
    expected["device_ids"] = plat::Value::array({plat::Value{{"type", 6}, {"id", {{"bytes", hex}}}}});
    EXPECT_EQ(decoded[0], (plat::Value{{"datum", expected}, {"left", 0}})) << decoded[0].dump();

    // The advertising identifier comes first as type 7 and the vendor identifier follows as type
    // 6; the array comparison fixes that order. "AD-1" is the bytes 41 44 2d 31.
    expected["device_ids"] = plat::Value::array({plat::Value{{"type", 7}, {"id", {{"bytes", "41442d31"}}}},
                                                 plat::Value{{"type", 6}, {"id", {{"bytes", hex}}}}});
    expected["geo"] = {{"latitude", 48.5}, {"longitude", -2.25}, {"accuracy", 10.5}};
    expected["publisher_user_id"] = "player one";
    EXPECT_EQ(decoded[1], (plat::Value{{"datum", expected}, {"left", 0}})) << decoded[1].dump();

    // The vendor identifier is optional in the struct but required by encode, which gives no body
    // at all without it.
    auto noVendor = fields();
    noVendor.vendorId.reset();
    EXPECT_FALSE(ReduvoPulseRequest::encode(noVendor)) << "no request without the identifier for vendor";
}

// The checksum header is the body's CRC-32 written as a signed 32-bit decimal. For "123456789" the
// CRC is 0xCBF43926, or 3421780262; less 2^32 that is -873187034. An empty body gives 0.
TEST(PulseConfigTest, HeadersCarryTheSignedChecksumOfTheBody) {
    struct Case {
        std::string body;
        std::string checksum;
    };
    for (const Case& c : std::vector<Case>{{"", "0"}, {"123456789", "-873187034"}, {"a", "-390611389"}}) {
        const auto headers = ReduvoPulseRequest::headersForBody(c.body);
        ASSERT_EQ(headers.size(), 3u);
        // Order and exact text both count: content-type has no space after the semicolon, while
        // accept has one.
        EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{
                                  "content-type", "application/vnd.reduvo.sdk-avrobin;version=2"}));
        EXPECT_EQ(headers[1], (std::pair<std::string, std::string>{
                                  "accept", "application/vnd.reduvo.sdk-avrobin; version=2"}));
        EXPECT_EQ(headers[2].first, "fm-checksum");
        EXPECT_EQ(headers[2].second, c.checksum) << c.body;
        // Works the value out again with zlib, apart from the table's constants. The cast to
        // int32_t makes values from 2^31 up negative, which is the form the header carries.
        const auto crc = static_cast<int32_t>(
            ::crc32(0, reinterpret_cast<const Bytef*>(c.body.data()), static_cast<uInt>(c.body.size())));
        EXPECT_EQ(headers[2].second, std::to_string(crc));
    }
}

// Builds three callbacks that differ in trigger, method, body template and headers, parses them as
// one response, and checks the fields, the event lookup and the stored form of the result.
TEST(PulseConfigTest, ResponseBecomesSettings) {
    plat::Value doc = test::configResponseJson();
    doc["refresh_ttl"] = 60;
    // This callback listens to "SMU_PAD" twice, by plain name and by a trigger on level 9. The
    // plain name alone makes it fire whatever the level is.
    doc["pulse"]["callbacks"].push_back(
        test::callbackJson(2, "POST", "https://b.example/%{event_name}", R"({"t":"%{event_time_millis}"})",
                           {"SMU_PAD", test::triggerJson("SMU_PAD", "level", {"9"})}));
    // Same event and parameter as the first callback's trigger, other values: a condition of its own.
    doc["pulse"]["callbacks"].push_back(test::callbackJson(3, "GET", "https://c.example/", "",
                                                           {test::triggerJson("SMU_PAD", "level", {"8"})}));
    // The headers field is either null or a map, and the JSON form wraps the map in its branch
    // name. callbackJson leaves it null, so it is set here by hand.
    doc["pulse"]["callbacks"][0]["headers"] = {{"map", {{"X-Partner", "pp"}}}};
    // callbackJson turns an empty body into null, so the empty string must be written in
    // afterwards to reach the parser as a string.
    doc["pulse"]["callbacks"][2]["body_template"] = ""; // the empty text: no body template
    doc["pulse"]["callbacks"][2]["headers"] = {{"map", plat::Value::object()}}; // no entries: no headers
    ReduvoPulseResponse parser;
    std::string why;
    // The second argument is the current time in milliseconds, from which the refresh and expiry
    // times are counted.
    const auto s = parser.parsePulseResponse(configResponse(doc), 1'000'000, &why);
    ASSERT_TRUE(s) << why;
    // issued_at is kept in seconds as received, unlike the two times below.
    EXPECT_EQ(s->lastResponseTime, 1700000000);
    // The lifetimes arrive in seconds and are added to the current time in milliseconds: 60 s
    // gives 1,060,000, and 604800 s gives 605,800,000.
    EXPECT_EQ(s->nextRefreshTTL, 1'000'000 + 60'000);
    EXPECT_EQ(s->expirationTTL, 1'000'000 + 604'800'000);
    EXPECT_EQ(s->logLevel, "WARN");
    EXPECT_EQ(s->maxCallbackRetries, 3);
    EXPECT_EQ(s->agentReportUrl, "http://127.0.0.1:1/pcr.do");
    EXPECT_FALSE(s->analyticsEnabled);
    EXPECT_EQ(s->maxSessionProperties, 12);
    ASSERT_EQ(s->callbacks.size(), 3u);
    const auto first = s->callback(1);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->headers, (std::vector<std::pair<std::string, std::string>>{{"X-Partner", "pp"}}));
    EXPECT_EQ(first->maxRedirects, 5);
    EXPECT_FALSE(first->bodyTemplate);
    EXPECT_EQ(s->callback(2)->method, ReduvoPulseCallback::kPost);
    EXPECT_EQ(s->callback(2)->bodyTemplate, R"({"t":"%{event_time_millis}"})");
    EXPECT_EQ(s->callback(3)->method, ReduvoPulseCallback::kGet);
    EXPECT_FALSE(s->callback(3)->bodyTemplate) << "an empty body template is none";
    EXPECT_TRUE(s->callback(3)->headers.empty());

    // Level 8 is a number while the trigger's values are text, so this lookup also covers matching
    // across the two types.
    const plat::Value level7{{"level", "7"}}, level8{{"level", 8}}, level9{{"level", "9"}};
    // Level 7 is among the first callback's values and the second matches by name; the third wants
    // 8 and stays out.
    EXPECT_EQ(s->callbackIdsForEvent("SMU_PAD", &level7), (std::vector<int64_t>{1, 2}));
    EXPECT_EQ(s->callbackIdsForEvent("SMU_PAD", &level8), (std::vector<int64_t>{1, 2, 3}));
    // Callback 2 matches both by its plain name and by its trigger on 9, yet its id is listed
    // once.
    EXPECT_EQ(s->callbackIdsForEvent("SMU_PAD", &level9), (std::vector<int64_t>{2}));
    // Event names are compared whole, so a longer name that begins with "SMU_PAD" finds nothing.
    EXPECT_TRUE(s->callbackIdsForEvent("SMU_PADS", &level7).empty());

    // What is stored reads back the same.
    plat::Error error;
    // Besides giving equal archives, the settings read back must still answer the event lookup, so
    // the triggers have to survive storage in working order.
    const auto back = ReduvoPulseSettings::initWithCoder(s->encodeWithCoder(), &error);
    ASSERT_TRUE(back) << error.localizedDescription();
    EXPECT_EQ(back->encodeWithCoder(), s->encodeWithCoder());
    EXPECT_EQ(back->callbackIdsForEvent("SMU_PAD", &level8), (std::vector<int64_t>{1, 2, 3}));
}

// Bodies written by another Avro implementation (python's) decode the same way.
TEST(PulseConfigTest, BodiesOfAnotherAvroWriterDecode) {
    std::ifstream in(std::string(ANALYTICS_CONFIG_SEEDS) + "/two_callbacks", std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that can't be opened reads as an empty string; stopping here tells that apart from a
    // decoding failure.
    ASSERT_FALSE(body.empty());
    ReduvoPulseResponse parser;
    std::string why;
    const auto s = parser.parsePulseResponse(body, 0, &why);
    ASSERT_TRUE(s) << why;
    ASSERT_EQ(s->callbacks.size(), 2u);
    EXPECT_EQ(s->callback(1)->headers, (std::vector<std::pair<std::string, std::string>>{{"X-A", "1"}}));
    EXPECT_EQ(s->callback(2)->bodyTemplate, R"({"t":%{event_time_millis}})");
    // With no parameters to test, both callbacks are found by event name alone.
    const plat::Value none = plat::Value::object();
    EXPECT_EQ(s->callbackIdsForEvent("SMU_PAD", &none), (std::vector<int64_t>{1}));
    EXPECT_EQ(s->callbackIdsForEvent("reduvo.session_start", &none), (std::vector<int64_t>{2}));
}

TEST(PulseConfigTest, EmptyCallbackListGivesNoCallbacks) {
    plat::Value doc = test::configResponseJson();
    doc["pulse"]["callbacks"] = plat::Value::array();
    // A lifetime of zero is accepted and makes the next refresh due at once: 5000 + 0 is the
    // current time itself.
    doc["refresh_ttl"] = 0;
    ReduvoPulseResponse parser;
    const auto s = parser.parsePulseResponse(configResponse(doc), 5000);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->callbacks.empty());
    EXPECT_TRUE(s->callbackEventsMap.empty());
    EXPECT_EQ(s->nextRefreshTTL, 5000);
}

// A good body, then one damaged way after another: each is refused whole.
TEST(PulseConfigTest, DamagedBodiesAreRefused) {
    const std::string good = configResponse(test::configResponseJson());
    ReduvoPulseResponse parser;
    // Shows that the undamaged body parses, so the refusals below come from the damage. The same
    // parser serves all the cases, refused ones included.
    ASSERT_TRUE(parser.parsePulseResponse(good, 0));

    // Every truncation.
    for (size_t n = 0; n < good.size(); ++n)
        EXPECT_FALSE(parser.parsePulseResponse(good.substr(0, n), 0)) << "cut at " << n;

    // The partner name "p" is the first string of the first callback: find its length byte.
    const size_t partner = good.find(std::string("\x02p", 2));
    ASSERT_NE(partner, std::string::npos);
    struct Case {
        const char* what;
        std::string body;
    };
    std::vector<Case> cases;
    // Overwrites bytes in place without changing the body's size. It takes the replacement's
    // length from a C string literal, so a patch can't contain a zero byte.
    auto patched = [&](size_t at, std::string bytes) {
        std::string b = good;
        b.replace(at, bytes.size(), bytes);
        return b;
    };
    cases.push_back({"length past the end", patched(partner, "\x7e")});
    // These five bytes are the varint 0xFFFFFFFE, which zigzag decodes to 2147483647, the largest
    // 32-bit signed value.
    cases.push_back({"a huge length", patched(partner, "\xfe\xff\xff\xff\x0f")});
    // Zigzag gives odd values to negative numbers: 0x01 is -1.
    cases.push_back({"a negative length", patched(partner, "\x01")});
    // The callback array's block count sits just before the partner's length.
    cases.push_back({"an array count past the end", patched(partner - 1, "\xfe\xff\xff\x7f")});
    // body_template of the first callback: branch byte after partner, events, method, uri.
    {
        plat::Value doc = test::configResponseJson();
        doc["pulse"]["callbacks"][0]["body_template"] = nullptr;
        const std::string nullBody = configResponse(doc);
        // Find the union index 0 of body_template: the byte after the uri_template string.
        const std::string uri = doc["pulse"]["callbacks"][0]["uri_template"].get<std::string>();
        // A null branch is its index byte and nothing more, so changing that one byte alters the
        // branch and leaves the rest of the body where it was.
        const size_t at = nullBody.find(uri) + uri.size();
        std::string b = nullBody;
        b[at] = '\x04'; // branch 2 of a two-branch union
        cases.push_back({"a union branch out of range", b});
        b[at] = '\x01'; // branch -1
        cases.push_back({"a negative union branch", b});
    }
    // The log level follows issued_at (5 bytes), refresh_ttl (2) and expiration_ttl (3).
    ASSERT_EQ(good[10], '\x0c') << "WARN, index 6";
    // 0x0e is index 7, one above the index of WARN.
    cases.push_back({"an enum index out of range", patched(10, "\x0e")});
    // The record itself is whole here, so the refusal depends on checking that nothing is left
    // over after it.
    cases.push_back({"bytes after the record", good + "x"});
    cases.push_back({"2 MiB", good + std::string(2 * 1024 * 1024, '\0')});
    cases.push_back({"empty", ""});
    for (const auto& c : cases) {
        // Declared afresh for each case, so a reason left by an earlier refusal can't satisfy the
        // check.
        std::string why;
        EXPECT_FALSE(parser.parsePulseResponse(c.body, 0, &why)) << c.what;
        EXPECT_FALSE(why.empty()) << c.what;
    }
}

} // namespace
} // namespace analytics
