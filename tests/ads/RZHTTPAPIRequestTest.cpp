/*
 * Checks how an API request is put together, signed, archived and restored, and which facts it
 * carries. A request takes its headers and body from the shared context when it is created, so the
 * tests set up a ContextGuard first and change the context before calling create(). Signing then
 * adds the reachability, turns the body into bytes and writes a signature header over exactly
 * those bytes, so later changes to the body need a new signature. The web view request goes
 * through the same steps but sorts its facts into sections. Environment variables, user defaults
 * and telephony data belong to the whole process, and several tests change them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AdsTestSupport.h"
#include "ApiTestSupport.h"
#include "ads/net/RZNetworkManager.h"
#include "ads/net/RZWebviewHTTPAPIRequest.h"
#include "platform/Digest.h"
#include "platform/UserDefaults.h"

using namespace ads;
using adstest::ContextGuard;

namespace {

// Works the signature out apart from the request, in the hex spelling that the header is compared
// with.
std::string sha1Hex(const std::string& text) {
    return plat::Digest::hex(plat::Digest::sha1(text));
}

} // namespace

// A server named by hand but mistyped (or the key without a value) chooses no server at all:
// never the default, the real network.
TEST(RZHTTPAPIRequestTest, BaseURLComesFromTheArgumentAfterTheKeyThenTheEnvironmentThenTheDefault) {
    // Wrapped in an optional so that the table can tell the default server from no server at all.
    const std::optional<std::string> def = RZHTTPAPIRequest::kDefaultBaseURL;
    const std::optional<std::string> none;
    struct Case {
        std::vector<std::string> args;
        const char* env;
        std::optional<std::string> expected;
    };
    for (const Case& c : {
             Case{{"game", "rz_endpoint", "http://arg.example"}, "http://env.example", "http://arg.example"},
             Case{{"game"}, "http://env.example", "http://env.example"},
             Case{{"game"}, nullptr, def},
             Case{{"game"}, "", def},
             // The key as the last argument chooses nothing, neither the environment nor the default.
             Case{{"game", "rz_endpoint"}, "http://env.example", none},
             Case{{"game", "rz_endpoint"}, nullptr, none},
             // Values that are no http(s) server URL choose nothing either.
             Case{{"game", "rz_endpoint", "-v"}, nullptr, none},
             Case{{"game", "rz_endpoint", "http//127.0.0.1:8080"}, "http://env.example", none},
             Case{{"game", "rz_endpoint", "http://"}, nullptr, none},
             Case{{"game"}, "ftp://env.example", none},
             Case{{"game"}, "127.0.0.1:8080", none},
             Case{{"game"}, "http:/127.0.0.1:8080", none},
         }) {
        // args.back() needs a non-empty list, which each case has. The null environment is
        // replaced by a text because streaming a null char pointer is undefined.
        SCOPED_TRACE(testing::Message() << c.args.back() << " " << (c.env ? c.env : "(none)"));
        EXPECT_EQ(RZHTTPAPIRequest::chooseBaseURL(c.args, c.env), c.expected);
    }
}

// With no server chosen a request has no URL, so it fails here and goes nowhere.
TEST(RZHTTPAPIRequestTest, AMistypedServerLeavesRequestsWithoutAURL) {
    ContextGuard context;
    // The scheme lacks a "t", so it is neither http nor https. Creating a request still gives an
    // object, and only its URL stays empty.
    adstest::EndpointGuard endpoint("htp://127.0.0.1:9/base/");
    EXPECT_EQ(RZHTTPAPIRequest::baseURL(), std::nullopt);
    EXPECT_EQ(RZHTTPAPIRequest::create("/api/config")->url, "");
}

TEST(RZHTTPAPIRequestTest, ARequestIsAThirtySecondJSONPostUnderTheBaseURL) {
    ContextGuard context;
    adstest::EndpointGuard endpoint("http://127.0.0.1:9/base/");
    auto request = RZHTTPAPIRequest::create("/api/config");
    // The path begins with a slash and so replaces the whole path of the base: "/base/" is dropped
    // rather than put in front.
    EXPECT_EQ(request->url, "http://127.0.0.1:9/api/config");
    EXPECT_EQ(request->httpMethod, "POST");
    EXPECT_EQ(request->timeoutInterval, 30);
    EXPECT_EQ(request->cachePolicy, plat::net::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
    EXPECT_FALSE(request->httpShouldUsePipelining);
    EXPECT_FALSE(request->shouldRetry());
    EXPECT_EQ(request->retryCount(), 0u);
    EXPECT_EQ(request->valueForHTTPHeaderField("X-Roriziviva-App"), "app-123");
    EXPECT_EQ(request->valueForHTTPHeaderField("X-Roriziviva-API"), "6.6.1");
    EXPECT_EQ(request->valueForHTTPHeaderField("Accept"), "application/json; charset=utf-8");
    EXPECT_EQ(request->valueForHTTPHeaderField("Content-Type"), "application/json; charset=utf-8");
    // No framework name: two spaces in a row.
    EXPECT_EQ(request->valueForHTTPHeaderField("X-Roriziviva-Client"), "Roriziviva-iOS-SDK  6.6.1");
    // Creating a request does not sign it. The header appears only with signRequest(), when the
    // body is final.
    EXPECT_FALSE(request->valueForHTTPHeaderField("X-Roriziviva-Signature"));
    EXPECT_FALSE(request->tag().empty());
    EXPECT_EQ(request->tag().find_first_of("/:."), std::string::npos);
    // Two requests for the same path still get different tags, so a tag names one request and not
    // an endpoint.
    EXPECT_NE(RZHTTPAPIRequest::create("/api/config")->tag(), request->tag());

    // The next request must see these changes, as create() reads the context anew. A missing app
    // id removes both the header and the body key instead of sending them empty.
    context->appId_.reset();
    context->framework_ = "Unity";
    auto other = RZHTTPAPIRequest::create("/api/config");
    EXPECT_FALSE(other->valueForHTTPHeaderField("X-Roriziviva-App"));
    EXPECT_FALSE(other->body().contains("app"));
    EXPECT_EQ(other->valueForHTTPHeaderField("X-Roriziviva-Client"), "Roriziviva-iOS-SDK Unity 6.6.1");
}

TEST(RZHTTPAPIRequestTest, TheTestHeaderIsSentOnlyInSandboxModeWithASafeTemplateId) {
    struct Case {
        bool sandboxed;
        std::optional<std::string> guid;
        std::optional<std::string> header;
    };
    for (const Case& c : {
             Case{false, "t-1", std::nullopt},
             Case{true, std::nullopt, std::nullopt},
             Case{true, "", std::nullopt},
             Case{true, "t-1", R"({"debugFilterTemplateId":"t-1"})"},
             Case{true, "a\"b", R"({"debugFilterTemplateId":"a\"b"})"},
             // A line break would end the header and start one of the id's choosing.
             Case{true, "t-1\r\nX-Injected: yes", std::nullopt},
             Case{true, "t-1\nX-Injected: yes", std::nullopt},
         }) {
        SCOPED_TRACE(testing::Message() << c.sandboxed << " " << c.guid.value_or("(none)"));
        // Built again in each round, so no case sees the context or the captured log of the one
        // before.
        ContextGuard context;
        adstest::VerboseLog verbose;
        adstest::StderrCapture capture;
        context->sandboxed = c.sandboxed;
        context->templateGUID = c.guid;
        auto request = RZHTTPAPIRequest::create("/interstitial/get");
        EXPECT_EQ(request->valueForHTTPHeaderField("X-Roriziviva-Test"), c.header);
        EXPECT_FALSE(request->valueForHTTPHeaderField("X-Injected"));
        // Both refused ids contain a line feed, so looking for that alone also finds the one with
        // a carriage return before it.
        const bool injected = c.guid && c.guid->find('\n') != std::string::npos;
        // The log line must appear for a refused id and must be missing in the other cases. A
        // header left out because there is no id, or no sandbox, is not worth a message.
        EXPECT_EQ(capture.text().find("refused header X-Roriziviva-Test") != std::string::npos, injected);
    }
}

TEST(RZHTTPAPIRequestTest, TheStandardBodyCarriesEveryFactWithItsType) {
    ContextGuard context;
    context->customId_ = "custom-7";
    context->userAgent_ = "Mozilla/5.0";
    context->mediation_ = "MoPub 4.0";
    context->configVariant_ = "B";
    // Has to be stored before create(), because the body is filled at that point and "session"
    // takes its number from here.
    plat::UserDefaults::standardUserDefaults().setInteger("RZSessionCountKey", 12);
    auto request = RZHTTPAPIRequest::create("/api/install");
    // A const view, so that looking up a key cannot add it to the body under test.
    const plat::Value& body = request->body();
    // Int asks for a number held as an integer, so 0.0 would fail it. Num takes either form, which
    // suits "scale", a value that may have a fraction.
    enum Kind { Int, Num, Bool, Str, Obj };
    struct Case {
        const char* key;
        Kind kind;
    };
    for (const Case& c : {Case{"retry_count", Int},
                          Case{"session", Int},
                          Case{"app", Str},
                          Case{"session_ID", Str},
                          Case{"bundle_id", Str},
                          Case{"bundle", Str},
                          Case{"ui", Int},
                          Case{"custom_id", Str},
                          Case{"test-mode", Bool},
                          Case{"scale", Num},
                          Case{"device_dimensions", Obj},
                          Case{"identity", Str},
                          Case{"model", Str},
                          Case{"os", Str},
                          Case{"limit_ad_tracking", Bool},
                          Case{"language", Str},
                          Case{"timestamp", Str},
                          Case{"retina", Bool},
                          Case{"is_portrait", Bool},
                          Case{"timezone", Str},
                          Case{"mobile_network", Int},
                          Case{"commit_hash", Str},
                          Case{"bitcode_enabled", Bool},
                          Case{"device_type", Str},
                          Case{"carrier", Obj},
                          Case{"user_agent", Str},
                          Case{"sdk", Str},
                          Case{"mediation", Str},
                          Case{"config_variant", Str}}) {
        SCOPED_TRACE(c.key);
        // Ends the test at a missing key, because the lookup on the next line needs the key to be
        // there.
        ASSERT_TRUE(body.contains(c.key));
        const plat::Value& v = body[c.key];
        switch (c.kind) {
        case Int:
            EXPECT_TRUE(v.is_number_integer());
            break;
        case Num:
            EXPECT_TRUE(v.is_number());
            break;
        case Bool:
            EXPECT_TRUE(v.is_boolean());
            break;
        case Str:
            EXPECT_TRUE(v.is_string());
            break;
        case Obj:
            EXPECT_TRUE(v.is_object());
            break;
        }
    }
    EXPECT_EQ(body["session"], 12);
    EXPECT_EQ(body["app"], "app-123");
    EXPECT_EQ(body["session_ID"], "session-1");
    EXPECT_EQ(body["ui"], 1); // a tablet
    // The width is the larger side, 1024 against 768, in line with "is_portrait" being false
    // below.
    EXPECT_EQ(body["device_dimensions"], (plat::Value{{"width", 1024.0}, {"height", 768.0}}));
    EXPECT_EQ(body["retina"], false);
    EXPECT_EQ(body["is_portrait"], false);
    EXPECT_EQ(body["limit_ad_tracking"], true);
    EXPECT_EQ(body["carrier"], plat::Value::object()); // no telephony
    EXPECT_EQ(body["mobile_network"], 0);
    EXPECT_EQ(body["sdk"], "6.6.1");
    EXPECT_EQ(body["commit_hash"].get<std::string>().size(), 40u);
    // Digits alone: the timestamp is sent as text without sign, fraction or separators, although
    // it stands for a number.
    EXPECT_EQ(body["timestamp"].get<std::string>().find_first_not_of("0123456789"), std::string::npos);
    // Empty facade texts leave their keys out; "reachability" waits for signing.
    for (const char* absent : {"framework_version", "wrapper_version", "reachability", "cache"})
        EXPECT_FALSE(body.contains(absent)) << absent;
}

TEST(RZHTTPAPIRequestTest, OrientationTestModeAndLocaleFacts) {
    struct Case {
        long orientation;
        bool portrait;
    };
    // Orientations 1 and 2 count as portrait, 3 and 4 as landscape. The guard inside the loop
    // gives each case a context of its own.
    for (const Case& c : {Case{1, true}, Case{2, true}, Case{3, false}, Case{4, false}}) {
        ContextGuard context;
        context->orientation_ = c.orientation;
        EXPECT_EQ(RZHTTPAPIRequest::create("/api/track")->body()["is_portrait"], c.portrait) << c.orientation;
    }
    ContextGuard context;
    setenv("RZ_TEST_MODE", "on", 1);
    EXPECT_EQ(RZHTTPAPIRequest::create("/api/track")->body()["test-mode"], true);
    // The comparison minds the case: only "on" turns the mode on. The variable is read for each
    // new request, so the change takes effect without a restart.
    setenv("RZ_TEST_MODE", "ON", 1);
    EXPECT_EQ(RZHTTPAPIRequest::create("/api/track")->body()["test-mode"], false);
    unsetenv("RZ_TEST_MODE");
    // The body takes both facts from this one name: the encoding after the dot is dropped, the
    // part after the underscore gives the country "AT", and the underscore becomes a hyphen in
    // "de-AT".
    setenv("LC_ALL", "de_AT.UTF-8", 1);
    // Cleared so that a language list set on the machine running the tests cannot have a say in
    // the result.
    unsetenv("LANGUAGE");
    auto request = RZHTTPAPIRequest::create("/api/track");
    EXPECT_EQ(request->body()["country"], "AT");
    EXPECT_EQ(request->body()["language"], "de-AT");
    // The "C" locale names no territory, so the key is left out instead of being sent empty.
    setenv("LC_ALL", "C", 1);
    EXPECT_FALSE(RZHTTPAPIRequest::create("/api/track")->body().contains("country"));
    // The environment outlives this test, so the locale is taken back for the ones that run after
    // it.
    unsetenv("LC_ALL");
}

TEST(RZHTTPAPIRequestTest, TimezonesReadAsLocalizedGMTOffsets) {
    struct Case {
        long offset;
        const char* text;
    };
    // Offsets are seconds east of GMT, split into hours and minutes after the sign is taken off:
    // 19800 is 5 * 3600 + 1800 and gives +05:30, and -34200 gives -09:30 rather than -10:30. Zero
    // has no digits at all.
    for (const Case& c : {Case{0, "GMT"}, Case{-8 * 3600, "GMT-08:00"}, Case{19800, "GMT+05:30"},
                          Case{3600, "GMT+01:00"}, Case{-(9 * 3600 + 1800), "GMT-09:30"}})
        EXPECT_EQ(RZHTTPAPIRequest::timezoneText(c.offset), c.text) << c.offset;
}

TEST(RZHTTPAPIRequestTest, WiFiAndCellularSwapNumbersBetweenTheMonitorAndTheRequest) {
    struct Case {
        int64_t monitor;
        int request;
    };
    // 1 and 2 change places, while 0 and -1 stay as they are. Numbers outside that range, such as
    // 7 and -5, come out as -1 and are not passed on.
    for (const Case& c : {Case{-1, -1}, Case{0, 0}, Case{1, 2}, Case{2, 1}, Case{7, -1}, Case{-5, -1}})
        EXPECT_EQ(RZHTTPAPIRequest::networkStatusToCBNetworkStatus(c.monitor), c.request) << c.monitor;
}

TEST(RZHTTPAPIRequestTest, DeviceFamilyFromTheInfoEntry) {
    struct Case {
        plat::Value entry;
        std::optional<std::string> family;
    };
    // Entries may be numbers or digit texts, but their order counts: {1, 2} is "Universal" and {2,
    // 1} is "Unknown". A single unknown number gives no family at all, while a value that is not
    // an array, even "2", gives "Unknown".
    for (const Case& c :
         {Case{plat::Value::array({1}), "iPhone"}, Case{plat::Value::array({"2"}), "iPad"},
          Case{plat::Value::array({3}), std::nullopt}, Case{plat::Value::array({1, 2}), "Universal"},
          Case{plat::Value::array({"1", "2"}), "Universal"}, Case{plat::Value::array({2, 1}), "Unknown"},
          Case{plat::Value::array(), "Unknown"}, Case{plat::Value::array({1, 2, 3}), "Unknown"},
          Case{nullptr, "Unknown"}, Case{"2", "Unknown"}}) {
        SCOPED_TRACE(c.entry.dump());
        EXPECT_EQ(RZHTTPAPIRequest::deviceFamilyFor(c.entry), c.family);
    }
}

TEST(RZHTTPAPIRequestTest, KeyPathsAndBodyValues) {
    EXPECT_EQ(RZHTTPAPIRequest::keyPathWithKeys({"device_dimensions", "width"}), "device_dimensions.width");
    EXPECT_EQ(RZHTTPAPIRequest::keyPathWithKeys({"ad"}), "ad");
    EXPECT_EQ(RZHTTPAPIRequest::keyPathWithKeys({"a", "b", "c"}), "a.b.c");
    // Without keys there is no path, which is not the same as an empty path.
    // appendBodyArgumentKey() ignores a missing key, so the two fit together.
    EXPECT_EQ(RZHTTPAPIRequest::keyPathWithKeys({}), std::nullopt);

    ContextGuard context;
    adstest::VerboseLog verbose;
    adstest::StderrCapture capture;
    auto request = RZHTTPAPIRequest::create("/api/click");
    // A copy and not a reference, because it must keep the old content while the calls below try
    // to change the body.
    const plat::Value before = request->body();
    // Parents are not created on the way: "missing" is not in the body, so the whole call does
    // nothing.
    request->appendBodyArgumentKey("missing.key", plat::Value(1));
    request->appendBodyArgumentKey("app.key", plat::Value(1)); // "app" is a string, not a dictionary
    request->appendBodyArgumentKey("app", std::nullopt);       // nil leaves the value
    request->appendBodyArgumentKey(std::nullopt, plat::Value(1));
    EXPECT_EQ(request->body(), before);

    // JSON has no way to write NaN. Given directly as an argument it is replaced by the integer 0,
    // and the log names the key it happened to.
    request->appendBodyArgumentKey("score", plat::Value(std::nan("")));
    request->appendBodyArgumentKey("device_dimensions.depth", plat::Value(3));
    request->appendShouldCache();
    request->appendCached();
    EXPECT_EQ(request->body()["score"], 0);
    EXPECT_TRUE(request->body()["score"].is_number_integer());
    EXPECT_EQ(request->body()["device_dimensions"]["depth"], 3);
    // The standard body marks caching with the text "1", not with a number or a boolean. The web
    // view request writes true instead.
    EXPECT_EQ(request->body()["cache"], "1");
    EXPECT_EQ(request->body()["cached"], "1");
    EXPECT_NE(capture.text().find("appendBodyArgumentKey was NaN: score set to 0"), std::string::npos);
}

TEST(RZHTTPAPIRequestTest, TheSignatureIsSHA1OfMethodPathSecretAndTheExactBodySent) {
    ContextGuard context;
    adstest::EndpointGuard endpoint("http://127.0.0.1:9");
    auto request = RZHTTPAPIRequest::create("/api/config");
    // Quotes and letters outside ASCII can be written in more than one way in JSON. They make sure
    // that the bytes signed are the bytes sent and not a second, differently escaped version.
    request->appendBodyArgumentKey("note", plat::Value("ünïcode \"quoted\""));
    ASSERT_TRUE(request->signRequest());
    ASSERT_TRUE(request->httpBody);
    const std::string& sent = *request->httpBody;
    EXPECT_EQ(plat::Value::parse(sent), request->body());
    EXPECT_EQ(sent.find('\n'), std::string::npos); // compact
    // The signed text is the method, a space and the path, then the secret and then the body,
    // parted by single line feeds. The path goes in without scheme, host or port, and no line feed
    // follows the body.
    const std::string input = "POST /api/config\n" + context->appSignature_ + "\n" + sent;
    EXPECT_EQ(input.rfind("POST /api/config\n", 0), 0u);
    EXPECT_EQ(request->valueForHTTPHeaderField("X-Roriziviva-Signature"), sha1Hex(input));
    // Reachability is added by signing, so it is part of the signed bytes although a newly created
    // request does not have it.
    EXPECT_TRUE(request->body().contains("reachability"));
}

TEST(RZHTTPAPIRequestTest, SigningAgainReadsReachabilityAgainAndSignsTheNewBody) {
    ContextGuard context;
    adstest::NetworkOverride restore;
    RZNetworkManager::shared(); // starts the shared monitor
    ASSERT_TRUE(adstest::setNetwork(plat::Reachability::kReachable, 2));
    auto request = RZHTTPAPIRequest::create("/api/track");
    ASSERT_TRUE(request->signRequest());
    // The body shows 1 and not the 2 handed to setNetwork(), in line with the swap done by
    // networkStatusToCBNetworkStatus().
    EXPECT_EQ(request->body()["reachability"], 1); // Wi-Fi
    const auto first = request->valueForHTTPHeaderField("X-Roriziviva-Signature");

    ASSERT_TRUE(adstest::setNetwork(0, 0));
    ASSERT_TRUE(request->signRequest());
    EXPECT_EQ(request->body()["reachability"], 0);
    // Only the reachability was changed by the test, and that alone must lead to another
    // signature. A signature kept from the first call would no longer match the body.
    EXPECT_NE(request->valueForHTTPHeaderField("X-Roriziviva-Signature"), first);
    EXPECT_EQ(request->valueForHTTPHeaderField("X-Roriziviva-Signature"),
              sha1Hex("POST /api/track\n" + context->appSignature_ + "\n" + *request->httpBody));

    // Raises both counters and also writes httpBody anew, so the bytes ready to send already hold
    // the new count without another call to signRequest().
    ASSERT_TRUE(request->incrementRetryCount());
    EXPECT_EQ(request->retryCount(), 1u);
    EXPECT_EQ(request->currentRetryCount(), 1u);
    EXPECT_EQ(plat::Value::parse(*request->httpBody)["retry_count"], 1);
}

// The body is serialized once and kept while it stays as it was; every way of changing it
// after a signature must reach the next one.
TEST(RZHTTPAPIRequestTest, EveryChangeToTheBodyAfterSigningIsSignedAgain) {
    struct Case {
        const char* what;
        std::function<void(RZHTTPAPIRequest&)> change;
    };
    // The kept bytes can go out of date in several ways: through a top-level key, a nested one, a
    // reference handed out by body(), or a body replaced as a whole. The third is the hardest to
    // notice, since the edit happens outside the request's own methods.
    const std::vector<Case> cases = {
        {"a new argument",
         [](RZHTTPAPIRequest& r) { r.appendBodyArgumentKey("location", plat::Value("Menu")); }},
        {"a nested argument",
         [](RZHTTPAPIRequest& r) { r.appendBodyArgumentKey("device_dimensions.width", plat::Value(1)); }},
        {"an edit through body()", [](RZHTTPAPIRequest& r) { r.body()["extra"] = 7; }},
        {"a new body",
         [](RZHTTPAPIRequest& r) {
             r.setBody({{"only", true}});
         }},
        {"a fresh body", [](RZHTTPAPIRequest& r) { r.initRequestBody(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ContextGuard context;
        adstest::EndpointGuard endpoint("http://127.0.0.1:9");
        auto request = RZHTTPAPIRequest::create("/api/track");
        ASSERT_TRUE(request->signRequest());
        // Copied, because the next signing may write to the same httpBody.
        const std::string before = *request->httpBody;
        ASSERT_TRUE(request->signRequest()); // nothing changed: the same bytes
        EXPECT_EQ(*request->httpBody, before);
        c.change(*request);
        ASSERT_TRUE(request->signRequest());
        const std::string& sent = *request->httpBody;
        EXPECT_NE(sent, before);
        // as_const picks the read-only body(). The other one hands out a reference that can be
        // edited, as the table above does, and a plain comparison has no need of that.
        EXPECT_EQ(plat::Value::parse(sent), std::as_const(*request).body());
        EXPECT_EQ(request->valueForHTTPHeaderField("X-Roriziviva-Signature"),
                  sha1Hex("POST /api/track\n" + context->appSignature_ + "\n" + sent));
    }
}

TEST(RZHTTPAPIRequestTest, ABodyThatIsNoJSONObjectIsRefusedUnsigned) {
    struct Case {
        const char* what;
        plat::Value value;
    };
    // None of these can be written as JSON: text must be valid UTF-8, and there are no numbers for
    // infinity or NaN. The NaN here sits inside an object, so the replacement by 0 that a direct
    // argument gets does not reach it.
    for (const Case& c : {Case{"text that is not UTF-8", plat::Value(std::string("\xff\xfe"))},
                          Case{"infinity", plat::Value(std::numeric_limits<double>::infinity())},
                          Case{"a nested NaN", plat::Value{{"x", std::nan("")}}},
                          Case{"binary data", plat::makeData("ab", 2)}}) {
        SCOPED_TRACE(c.what);
        ContextGuard context;
        adstest::VerboseLog verbose;
        adstest::StderrCapture capture;
        auto request = RZHTTPAPIRequest::create("/api/track");
        // A good signature comes first on purpose. The refused one must then clear both the body
        // and the header, or the old pair could be sent in place of the new content.
        ASSERT_TRUE(request->signRequest());
        // Adding the value raises no error. It is found only when the body is turned into bytes by
        // signRequest().
        request->appendBodyArgumentKey("bad", c.value);
        plat::Error error;
        EXPECT_FALSE(request->signRequest(&error));
        EXPECT_EQ(error.domain, RZHTTPAPIRequestErrorDomain);
        EXPECT_EQ(error.code, RZHTTPAPIRequestErrorBodyNotJSON);
        EXPECT_FALSE(request->httpBody);
        EXPECT_FALSE(request->valueForHTTPHeaderField("X-Roriziviva-Signature"));
        EXPECT_NE(capture.text().find("NOT a JSON object: URL=" + request->url), std::string::npos);
    }
}

TEST(RZHTTPAPIRequestTest, DescriptionIndentsInnerLines) {
    ContextGuard context;
    auto request = RZHTTPAPIRequest::create("/api/track");
    request->setBody(plat::Value{{"a", 1}});
    request->setTag("tag-1");
    // The two counters get different numbers so that a mix-up would show: 3 belongs to the total
    // and 2 to the current count.
    request->setRetryCount(3);
    request->setCurrentRetryCount(2);
    // The body is printed over several lines, and each line after its first is moved in by four
    // spaces. The key "a" therefore stands at six: two of its own and four from the frame around
    // it.
    EXPECT_EQ(request->description(),
              "<\n    POST: " + request->url +
                  "\n    Tag: tag-1\n    BODY: {\n      \"a\" : 1\n    }\n    CURRENT "
                  "RETRIES: 2\n    TOTAL RETRIES: 3\n>");
}

TEST(RZHTTPAPIRequestTest, AnArchivedRequestComesBackWholeAndABadArchiveIsRefused) {
    ContextGuard context;
    auto request = RZHTTPAPIRequest::create("/reward/get");
    // The values differ from those of a new request, where shouldRetry is false and the count is
    // 0. A field forgotten while archiving would fall back to them and be noticed.
    request->setShouldRetry(true);
    request->setRetries(3);
    ASSERT_TRUE(request->incrementRetryCount());
    auto back = RZHTTPAPIRequest::initWithCoder(request->encodeWithCoder());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->url, request->url);
    EXPECT_EQ(back->body(), request->body());
    EXPECT_EQ(back->httpBody, request->httpBody);
    EXPECT_EQ(back->allHTTPHeaderFields, request->allHTTPHeaderFields);
    EXPECT_EQ(back->tag(), request->tag());
    EXPECT_TRUE(back->shouldRetry());
    EXPECT_EQ(back->retries(), 3u);
    EXPECT_EQ(back->retryCount(), 1u);
    EXPECT_EQ(back->timeoutInterval, 30);

    // Refused are a null, an array, a URL of the wrong type, and an archive whose fields are there
    // but whose body is the number 1. The last shows that the type of the body is checked too, not
    // just its presence.
    for (const plat::Value& bad :
         {plat::Value(nullptr), plat::Value::array(), plat::Value{{"URL", 1}},
          plat::Value{{"URL", "u"}, {"HTTPMethod", "POST"}, {"body", 1}, {"tag", "t"}}}) {
        plat::Error error;
        EXPECT_EQ(RZHTTPAPIRequest::initWithCoder(bad, &error), nullptr) << bad.dump();
        EXPECT_EQ(error.domain, RZHTTPAPIRequestErrorDomain);
    }
}

TEST(RZHTTPAPIRequestTest, TelephonyGivesTheCarrierRecordAndTheRadioCode) {
    ContextGuard context;
    struct Case {
        std::optional<std::string> technology;
        int code;
    };
    // Each known name has its own code. A name that is not known and a missing one both give 0, so
    // the caller need not tell them apart.
    for (const Case& c :
         {Case{"CTRadioAccessTechnologyLTE", 13}, Case{"CTRadioAccessTechnologyHSDPA", 10},
          Case{"CTRadioAccessTechnologyHSUPA", 9}, Case{"CTRadioAccessTechnologyGPRS", 1},
          Case{"CTRadioAccessTechnologyeHRPD", 14}, Case{"Teleport", 0}, Case{std::nullopt, 0}}) {
        RZTelephonyInfo info;
        info.currentRadioAccessTechnology = c.technology;
        RZHTTPAPIRequest::setTelephonyNetworkInfoForTesting(info);
        EXPECT_EQ(RZHTTPAPIRequest::getRadioAccessTechnology(), c.code) << c.technology.value_or("(none)");
    }
    // A new record with only two texts set. The body keeps the other two keys with null as their
    // value, so a receiver finds all four whenever telephony is present.
    RZTelephonyInfo info;
    info.hasProvider = true;
    info.carrierName = "Carrier";
    info.mobileCountryCode = "232";
    RZHTTPAPIRequest::setTelephonyNetworkInfoForTesting(info);
    auto request = RZHTTPAPIRequest::create("/api/track");
    EXPECT_EQ(request->body()["carrier"], (plat::Value{{"carrier-name", "Carrier"},
                                                       {"iso-country-code", nullptr},
                                                       {"mobile-country-code", "232"},
                                                       {"mobile-network-code", nullptr}}));
    // The web view body carries the same facts under other names: underscores where the standard
    // body has hyphens, and within "device" instead of at the top.
    auto web = RZWebviewHTTPAPIRequest::create("/webview/v2/prefetch");
    EXPECT_EQ(web->body()["device"]["carrier"]["carrier_name"], "Carrier");
    EXPECT_EQ(web->body()["device"]["carrier"]["iso_country_code"], nullptr);
    info.hasProvider = false; // no provider: every field null
    RZHTTPAPIRequest::setTelephonyNetworkInfoForTesting(info);
    EXPECT_EQ(RZHTTPAPIRequest::create("/api/track")->body()["carrier"]["carrier-name"], nullptr);
    // The record is held by the class and not by a request. Left in place, it would give later
    // tests a carrier where they expect none.
    RZHTTPAPIRequest::setTelephonyNetworkInfoForTesting(std::nullopt);
}

TEST(RZWebviewHTTPAPIRequestTest, TheBodyIsFourSectionsWithTheirOwnSpellings) {
    ContextGuard context;
    auto request = RZWebviewHTTPAPIRequest::create("/webview/v2/interstitial/get");
    const plat::Value& body = request->body();
    ASSERT_EQ(body.size(), 4u);
    for (const char* section : {"ad", "app", "device", "sdk"})
        EXPECT_TRUE(body[section].is_object()) << section;
    EXPECT_EQ(body["ad"]["amount"], 1);
    EXPECT_EQ(body["ad"]["retry_count"], 0);
    EXPECT_EQ(body["app"]["session_id"], "session-1");
    EXPECT_TRUE(body["app"]["test_mode"].is_boolean());
    EXPECT_EQ(body["device"]["dw"], 1024.0);
    EXPECT_EQ(body["device"]["h"], 768.0);
    EXPECT_EQ(body["sdk"]["sdk"], "6.6.1");
    // The standard body has these keys at the top level. Here nothing may stand beside the four
    // sections.
    for (const char* absent : {"session_ID", "device_dimensions", "commit_hash", "bitcode_enabled"})
        EXPECT_FALSE(body.contains(absent)) << absent;
    // Without telephony the device section has no carrier at all.
    EXPECT_FALSE(body["device"].contains("carrier"));

    // The keys are joined to "ad.location", which reaches into the section that already exists. A
    // path into a missing section would be ignored.
    request->appendBodyArgumentKey(RZHTTPAPIRequest::keyPathWithKeys({"ad", "location"}),
                                   plat::Value("Game Over"));
    request->appendShouldCache();
    EXPECT_EQ(request->body()["ad"]["location"], "Game Over");
    // The same call that writes the text "1" at the top of the standard body writes a boolean into
    // "ad" here, so the two requests cannot share one reader for it.
    EXPECT_EQ(request->body()["ad"]["cache"], true);
    EXPECT_FALSE(request->body().contains("cache"));

    ASSERT_TRUE(request->signRequest());
    EXPECT_TRUE(request->body()["device"].contains("reachability"));
    EXPECT_FALSE(request->body().contains("reachability"));
    EXPECT_EQ(request->valueForHTTPHeaderField("X-Roriziviva-Signature"),
              plat::Digest::hex(plat::Digest::sha1("POST /webview/v2/interstitial/get\n" +
                                                   context->appSignature_ + "\n" + *request->httpBody)));
    // The count lands in "ad" and again shows in httpBody at once, as with the standard request.
    ASSERT_TRUE(request->incrementRetryCount());
    EXPECT_EQ(plat::Value::parse(*request->httpBody)["ad"]["retry_count"], 1);
    auto copy = request->copy();
    // copy() is used through the base type, so the cast gives null if the copy lost its web view
    // part and with it the rules for where keys go.
    EXPECT_NE(dynamic_cast<RZWebviewHTTPAPIRequest*>(copy.get()), nullptr);
}
