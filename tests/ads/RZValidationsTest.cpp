/*
 * Checks the formats that server answers are held to, from three sides: the masks looked up by
 * request path, predicates built by hand, and the serializer that applies a mask to an HTTP
 * response. The tables of cases run in one loop each, with the row's description as the trace. For
 * the path masks, a default answer of the test ad server is taken as the good body, one place in
 * it is changed, and the mask gives its verdict, so a refusal can be laid to that change. Tests
 * that look up masks by path, directly or through the serializer, hold a context guard, because
 * the webview masks depend on the version set in the context.
 */
#include <gtest/gtest.h>

#include "AdsTestSupport.h"
#include "ApiTestSupport.h"
#include "ads/net/RZAPIJSONResponseSerializer.h"
#include "ads/net/RZValidations.h"
#include "platform/net/URLResponse.h"
#include "support/AdServer.h"

using namespace ads;
using plat::Value;

namespace {

// The good body for the native ad rows. Rows for /reward/get use it too, as both paths accept the
// same ad.
Value nativeAd() {
    return testsupport::AdServer::defaultResponseFor("/interstitial/get");
}

// The body with one change at a path of keys: a value, or removal for a discarded value.
Value with(Value body, const std::vector<std::string>& path, Value value) {
    // The walk changes this function's own copy, so one base body can serve many rows. It stops at
    // the parent of the last key: for {"assets", "ad-landscape", "url"} node ends at ad-landscape.
    // The path needs at least one key, since back() of an empty vector is undefined.
    Value* node = &body;
    // Inside an array the key is read as a decimal index, so {"cells", "0", "link"} goes to the
    // first cell; stoul throws on a key that is no number. The last key is used as text, so the
    // parent it is applied to has to be an object.
    for (size_t i = 0; i + 1 < path.size(); ++i)
        node = node->is_array() ? &(*node)[std::stoul(path[i])] : &(*node)[path[i]];
    // Removing a key and setting it to null are different changes: without ux a native ad passes,
    // with ux null it fails.
    if (value.is_discarded())
        node->erase(path.back());
    else
        (*node)[path.back()] = std::move(value);
    return body;
}
// A discarded value stands for no JSON value at all, so as a marker it cannot be mistaken for
// something a row wants to write, null included.
const Value kRemove = Value(Value::value_t::discarded);

// Gives the verdict alone; the null error pointer means that no reason is asked for.
bool passes(const std::string& path, const Value& body) {
    return matchesMask(body, RZVPredicate::responseMaskForPath(path), true, nullptr);
}

plat::net::URLResponse httpResponse(const std::string& path, int status = 200,
                                    const std::string& type = "application/json") {
    plat::net::URLResponse response;
    // Nothing is requested from this address: the response is filled in by hand, and the tests
    // vary its path to choose the format.
    response.url = "http://127.0.0.1:9" + path;
    response.statusCode = status;
    response.allHeaderFields.set("Content-Type", type);
    response.deriveFields();
    return response;
}

} // namespace

TEST(RZValidationsTest, EveryDefaultAnswerOfTheAdServerMatchesItsPathsFormat) {
    adstest::ContextGuard context;
    // The v2 list fits the version the context starts with; a v3 webview path would be judged by
    // another format. The empty object is tried as well because a mask that accepted anything
    // would pass the first check.
    for (const std::string& path : testsupport::AdServer::endpointsFor("v2")) {
        SCOPED_TRACE(path);
        plat::Error error;
        EXPECT_TRUE(matchesMask(testsupport::AdServer::defaultResponseFor(path),
                                RZVPredicate::responseMaskForPath(path), true, &error))
            << error.userInfo[RZVPredicateUserInfoKey];
        // And none of them passes as an empty object.
        EXPECT_FALSE(passes(path, Value::object()));
    }
}

// Missing keys and nulls are judged apart, and pairs of rows hold the difference in place: a cell
// whose link is null passes while a cell without link fails, and for ux it is the other way round.
TEST(RZValidationsTest, FormatsAcceptAndRejectAsTheResponseTablesSay) {
    adstest::ContextGuard context;
    using testsupport::AdServer;
    const Value more = AdServer::defaultResponseFor("/more/get");
    const Value inplay = AdServer::defaultResponseFor("/inplay/get");
    const Value webPrefetch = AdServer::defaultResponseFor("/webview/v2/prefetch");
    const Value webAd = AdServer::defaultResponseFor("/webview/v2/interstitial/get");
    struct Case {
        const char* what;
        std::string path;
        Value body;
        bool pass;
    };
    // A status has to be a number of at least 200 and below 300, fractions included: 299.9 passes,
    // 300 and 199 fail. Text and true are not taken for numbers, and 1e300, beyond the range of
    // the integer types, has to be refused like any other number outside the range. A path without
    // a format of its own is judged by code instead, so {"code", 204} passes there and {"status",
    // 200} does not.
    const Case cases[] = {
        {"status number", "/interstitial/show", {{"status", 200}}, true},
        {"status as text", "/interstitial/show", {{"status", "200"}}, false},
        {"status true", "/interstitial/show", {{"status", true}}, false},
        {"status 299.9", "/interstitial/show", {{"status", 299.9}}, true},
        {"status 300", "/interstitial/show", {{"status", 300}}, false},
        {"status 199", "/api/install", {{"status", 199}}, false},
        {"status null", "/api/install", {{"status", nullptr}}, false},
        {"huge status", "/api/install", {{"status", 1e300}}, false},
        {"post-install event", "/post-install-event/game-score", {{"status", 200}}, true},
        {"extra keys", "/api/config", {{"status", 200}, {"anything", {1, 2}}}, true},
        {"unknown path with code", "/api/unknown", {{"code", 204}}, true},
        {"unknown path with status only", "/api/unknown", {{"status", 200}}, false},
        {"session path", "/api/session", {{"status", 201}}, true},
        {"native ad", "/interstitial/get", nativeAd(), true},
        {"native ad without ux", "/reward/get", with(nativeAd(), {"ux"}, kRemove), true},
        {"ux without controls background", "/interstitial/get",
         with(nativeAd(), {"ux", "video-controls-background"}, kRemove), false},
        {"ux null", "/interstitial/get", with(nativeAd(), {"ux"}, nullptr), false},
        {"optional number as null", "/interstitial/get", with(nativeAd(), {"show_loading"}, nullptr), false},
        {"reward null", "/interstitial/get", with(nativeAd(), {"reward"}, nullptr), true},
        {"toaster position", "/interstitial/get",
         with(nativeAd(), {"ux", "post-video-reward-toaster", "position"}, "middle"), false},
        {"toaster outside-bottom", "/interstitial/get",
         with(nativeAd(), {"ux", "post-video-reward-toaster", "position"}, "outside-bottom"), true},
        {"asset without url", "/interstitial/get",
         with(nativeAd(), {"assets", "ad-landscape", "url"}, kRemove), false},
        {"video asset without local file", "/interstitial/get",
         with(nativeAd(), {"assets", "video-landscape", "local-file"}, kRemove), false},
        {"offset without y", "/interstitial/get",
         with(nativeAd(), {"assets", "ad-landscape", "offset"}, {{"x", 1}}), false},
        {"assets as array", "/interstitial/get", with(nativeAd(), {"assets"}, Value::array()), false},
        {"cell link null", "/more/get", with(more, {"cells", "0", "link"}, nullptr), true},
        {"cell without link", "/more/get", with(more, {"cells", "0", "link"}, kRemove), false},
        {"cell link number", "/more/get", with(more, {"cells", "0", "link"}, 5), false},
        {"more-apps assets text", "/more/get", with(more, {"assets"}, "none"), false},
        {"in-play item without icons", "/inplay/get", with(inplay, {"interstitials", "0", "icons"}, kRemove),
         false},
        {"in-play without status is fine", "/api/get_batch", inplay, true},
        {"in-play icons missing lg", "/inplay/get",
         with(inplay, {"interstitials", "0", "icons", "lg"}, kRemove), false},
        {"web prefetch without cache_assets", "/webview/v2/prefetch",
         with(webPrefetch, {"cache_assets"}, kRemove), false},
        {"web prefetch with empty cache_assets", "/webview/v2/prefetch",
         with(webPrefetch, {"cache_assets"}, Value::object()), true},
        {"template element without type", "/webview/v2/prefetch",
         with(webPrefetch, {"cache_assets", "templates", "0", "elements", "0", "type"}, kRemove), false},
        {"web ad events not object", "/webview/v2/interstitial/get", with(webAd, {"webview", "events"}, 1),
         false},
        {"web ad without elements", "/webview/v2/reward/get", with(webAd, {"webview", "elements"}, kRemove),
         false},
        {"video prefetch element id number",
         "/api/video-prefetch",
         {{"status", 200}, {"videos", {{{"video", "v"}, {"id", 1}}}}},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(passes(c.path, c.body), c.pass);
    }
}

TEST(RZValidationsTest, WebviewMasksFollowTheConfiguredVersion) {
    adstest::ContextGuard context;
    using testsupport::AdServer;
    // The second argument asks the server for the v3 form of the answer, whatever version the
    // context holds.
    const Value prefetch = AdServer::defaultResponseFor("/webview/v3/prefetch", "v3");
    EXPECT_FALSE(passes("/webview/v3/prefetch", prefetch)); // still v2: code format
    // The mask is looked up again at each call, so this change alone turns the verdict on the same
    // body from refused to accepted.
    context->webviewVersion_ = "v3";
    EXPECT_TRUE(passes("/webview/v3/prefetch", prefetch));
    EXPECT_TRUE(
        passes("/webview/v3/reward/get", AdServer::defaultResponseFor("/webview/v3/reward/get", "v3")));
}

TEST(RZValidationsTest, ADictionaryFailureListsEveryFailingKeyAsATree) {
    Value info;
    // One predicate of each kind that nests its failures differently, and e, which passes, to show
    // that good keys stay out of the tree.
    const auto mask = RZVDictionary({{"a", RZVClass(RZVClassKind::String)},
                                     {"b", RZVStatusCode()},
                                     {"c", RZVArray(RZVClass(RZVClassKind::Number))},
                                     {"d", RZVOptional(RZVInSet({"x", "y"}))},
                                     {"e", RZVClass(RZVClassKind::Number)}});
    // a is a number where text is wanted, b is outside the status range, c has text at indexes 1
    // and 3, and d is not in the set. That makes four failing keys; e is in order.
    const Value body = {{"a", 1}, {"b", 500}, {"c", {1, "two", 3, "four"}}, {"d", "z"}, {"e", 2}};
    // The checks below read the tree that a failed test writes into info, so they make sense only
    // after a refusal.
    ASSERT_FALSE(mask->test(&body, &info));
    EXPECT_EQ(info["error"], "dictionary children invalid");
    const Value& failures = info["failures"];
    EXPECT_EQ(failures.size(), 4u);
    EXPECT_EQ(failures["a"]["key"], "a");
    EXPECT_EQ(failures["a"]["error"]["error"], "expecting instance of class NSString");
    // A status code is a union of predicates. A union reports the one part that failed, under the
    // singular "failure", which is where the range message is found.
    EXPECT_EQ(failures["b"]["error"]["error"], "union predicate failed");
    EXPECT_EQ(failures["b"]["error"]["failure"]["error"], "must be a valid status code (>=200 && <300)");
    EXPECT_EQ(failures["c"]["error"]["error"], "array children invalid");
    // Array failures are keyed by the element's index as text: "1" for "two" and "3" for "four".
    // The good elements leave no entry.
    EXPECT_EQ(failures["c"]["error"]["failures"].size(), 2u);
    EXPECT_EQ(failures["c"]["error"]["failures"]["1"]["child"], "two");
    EXPECT_EQ(failures["d"]["error"]["error"], "option predicate failed");
    // RZVOptional was given one predicate yet lists two failures: it reports as an option does, in
    // an array under the plural "failures". The second entry is the one that holds the refused
    // "z".
    EXPECT_EQ(failures["d"]["error"]["failures"].size(), 2u);
    EXPECT_EQ(failures["d"]["error"]["failures"][1]["object"], "z");
    EXPECT_FALSE(failures.contains("e"));
}

TEST(RZValidationsTest, BuildersReportTheirOwnMessages) {
    struct Case {
        const char* what;
        RZVPredicatePtr predicate;
        std::optional<Value> value; // nullopt: an absent key
        bool pass;
        // Compared for failing rows alone, so passing rows leave it empty.
        std::string message;
    };
    // An absent key and a JSON null are not the same to RZVNull: it accepts the first and refuses
    // the second. Given "s", the union fails because one part does, while the option passes
    // because its second part does. A dictionary has separate messages for an absent value and one
    // of the wrong type, and the message of RZVEqual puts the tested value before the expected
    // one.
    const Case cases[] = {
        {"null on absent", RZVNull(), std::nullopt, true, ""},
        {"null on JSON null", RZVNull(), Value(nullptr), false, "must be null"},
        {"class on absent", RZVClass(RZVClassKind::Dictionary), std::nullopt, false,
         "expecting instance of class NSDictionary"},
        {"equal", RZVEqual(5), Value(5), true, ""},
        {"not equal", RZVEqual(5), Value(6), false, "must be equal: 6 != 5"},
        {"in set on absent", RZVInSet({"a"}), std::nullopt, false, "must be in set of values provided"},
        {"array on text", RZVArray(RZVAny()), Value("x"), false, "expecting array"},
        {"dictionary on absent", RZVDictionary({}), std::nullopt, false, "nil dictionary"},
        {"dictionary on array", RZVDictionary({}), Value::array(), false, "expecting dictionary"},
        {"optional of nothing on a value", RZVOptional(nullptr), Value(1), false, "option predicate failed"},
        {"union stops at first failure", RZVUnion({RZVClass(RZVClassKind::Number), RZVEqual(1)}), Value("s"),
         false, "union predicate failed"},
        {"option passes on second", RZVOption({RZVClass(RZVClassKind::Number), RZVEqual("s")}), Value("s"),
         true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Value info;
        // A null pointer is how a predicate is told that the key is absent; a JSON null comes as a
        // pointer to a null value.
        EXPECT_EQ(c.predicate->test(c.value ? &*c.value : nullptr, &info), c.pass);
        if (!c.pass) {
            EXPECT_EQ(info["error"], c.message);
        }
        // Without a reference the verdict is the same.
        EXPECT_EQ(c.predicate->test(c.value ? &*c.value : nullptr, nullptr), c.pass);
    }
    // The same kind of failure through the function that fills an Error: the details a predicate
    // writes into info are read back from the error with RZVPredicateUserInfo.
    plat::Error error;
    EXPECT_FALSE(matchesCBVPredicate(Value(1), *RZVClass(RZVClassKind::String), &error));
    EXPECT_EQ(error.domain, "RZVPredicateError");
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(RZVPredicateUserInfo(error)["error"], "expecting instance of class NSString");
}

TEST(RZAPIJSONResponseSerializerTest, ResponsesAreCheckedAgainstTheirPathsFormat) {
    adstest::ContextGuard context;
    RZAPIJSONResponseSerializer serializer;
    struct Case {
        const char* what;
        std::string path;
        int status;
        std::string type;
        std::string body;
        std::optional<long> code;    // the error's code, nullopt: accepted
        std::string domain;          // of the error on top
        // Independent of the error: a body that parses but fails its mask, or comes with status
        // 500, is returned along with an error. A returned object is therefore no sign of success.
        bool decoded;                // the object reaches the caller
        std::optional<long> beneath; // the code beneath the top error
    };
    // Fits the masks of both paths used below, so where a row with this body is refused, its
    // status or content type is the cause.
    const std::string ok = R"({"status":200})";
    // Code -1011 comes from two domains: the serializer's own for a mask failure or an empty body,
    // the network layer's for status 500. A body that cannot be parsed has the Cocoa read error on
    // top and the -1011 beneath it, whereas an empty body has no parse error at all.
    const Case cases[] = {
        {"json", "/interstitial/show", 200, "application/json", ok, std::nullopt, "", true, std::nullopt},
        {"html with json", "/interstitial/show", 200, "text/html", ok, std::nullopt, "", true, std::nullopt},
        {"mask failure", "/interstitial/show", 200, "application/json", R"({"status":"200"})", -1011,
         RZResponseSerializationErrorDomain, true, std::nullopt},
        {"array body", "/api/config", 200, "application/json", "[1,2]", -1011,
         RZResponseSerializationErrorDomain, true, std::nullopt},
        {"not json", "/api/config", 200, "application/json", "<html>", NSPropertyListReadCorruptError,
         NSCocoaErrorDomain, false, -1011},
        {"empty body", "/api/config", 200, "application/json", "", -1011, RZResponseSerializationErrorDomain,
         false, std::nullopt},
        {"server error", "/api/config", 500, "application/json", ok, -1011, Roriziviva_NetResponseErrorDomain,
         true, std::nullopt},
        {"plain text", "/api/config", 200, "text/plain", ok, -1016, Roriziviva_NetResponseErrorDomain, false,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        adstest::VerboseLog verbose;
        // Made anew for each row and before the serializer runs, so the text read further down
        // belongs to this row.
        adstest::StderrCapture capture;
        const auto response = httpResponse(c.path, c.status, c.type);
        ResponseError error;
        const std::any object = serializer.responseObjectForResponse(&response, c.body, &error);
        EXPECT_EQ(object.has_value(), c.decoded);
        // Has to stop the test on a mismatch, because the lines below dereference both the error
        // and the expected code.
        ASSERT_EQ(error.has_value(), c.code.has_value());
        if (!error)
            continue;
        EXPECT_EQ(error->code, *c.code);
        EXPECT_EQ(error->domain, c.domain);
        if (c.beneath) {
            auto under = Roriziviva_NetUnderlyingError(*error);
            ASSERT_TRUE(under);
            EXPECT_EQ(under->code, *c.beneath);
            EXPECT_EQ(under->domain, RZResponseSerializationErrorDomain);
        }
        const std::string log = capture.text();
        // The row is chosen by its description, so renaming it in the table would silently drop
        // this check.
        if (std::string(c.what) == "mask failure") {
            EXPECT_NE(log.find("failed responseMask"), std::string::npos);
        }
        // These two bodies can be searched for as they stand because they hold nothing the log
        // escapes.
        if (std::string(c.what) == "array body" || std::string(c.what) == "not json") {
            EXPECT_NE(log.find("bad server response. raw data = " + c.body), std::string::npos);
        }
    }
    // A copy has to keep the derived type, and with it the acceptance of text/html that the second
    // row of the table relies on.
    auto copy = serializer.copy();
    EXPECT_NE(dynamic_cast<RZAPIJSONResponseSerializer*>(copy.get()), nullptr);
    EXPECT_TRUE(
        static_cast<RZAPIJSONResponseSerializer&>(*copy).acceptableContentTypes()->count("text/html"));
}

// A body that is not JSON reaches the log escaped and cut short: no control byte of the server's
// reaches the terminal, and a huge body costs a few hundred bytes of log.
TEST(RZAPIJSONResponseSerializerTest, ABodyThatIsNotJSONIsLoggedEscapedAndCut) {
    adstest::ContextGuard context;
    RZAPIJSONResponseSerializer serializer;
    struct Case {
        const char* what;
        std::string body;
        std::string logged; // what the log line holds of it
        bool cut;
    };
    // The length 12 is given because the body contains a zero byte: without it the string would
    // end after nine bytes, and the zero, \xff and backslash would go untested. The large body is
    // 6 + 1048576 bytes, of which just the beginning is looked for.
    const Case cases[] = {
        {"control bytes", std::string("<b>\x1b[2J\r\n\x00\xff\\", 12), "<b>\\x1b[2J\\r\\n\\x00\\xff\\\\",
         false},
        {"a large body", "<html>" + std::string(1 << 20, 'x'), "<html>xxxx", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        adstest::VerboseLog verbose;
        adstest::StderrCapture capture;
        const auto response = httpResponse("/api/config", 200, "application/json");
        ResponseError error;
        serializer.responseObjectForResponse(&response, c.body, &error);
        EXPECT_TRUE(error.has_value());
        const std::string log = capture.text();
        EXPECT_NE(log.find("raw data = " + c.logged), std::string::npos) << log.substr(0, 400);
        // Newlines are allowed because they end log lines. The cast matters where char is signed:
        // a byte such as 0xff would be negative and fail the comparison with 0x20. This loop lets
        // bytes from 0x80 up through; that \xff is escaped is shown by the search above.
        for (char ch : log)
            EXPECT_TRUE(ch == '\n' || (static_cast<unsigned char>(ch) >= 0x20 && ch != 0x7f))
                << "byte " << static_cast<int>(static_cast<unsigned char>(ch)) << " in the log";
        // Measures all that was captured for the row, not just the excerpt of the body.
        EXPECT_LT(log.size(), 2000u);
        // The full size is stated only when the body was cut: "(1048582 bytes)" has to appear for
        // the large one, and "(12 bytes)" must not for the short one.
        EXPECT_EQ(log.find("(" + std::to_string(c.body.size()) + " bytes)") != std::string::npos, c.cut);
    }
}
