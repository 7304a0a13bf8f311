#include <gtest/gtest.h>

#include "ads/net/Roriziviva_NetJSONRequestSerializer.h"
#include "platform/Plist.h"

using namespace ads;
using plat::Value;

TEST(RequestSerializerTest, AcceptLanguageWeighsAtMostSixLanguages) {
    EXPECT_EQ(Roriziviva_NetAcceptLanguage({"en", "fr", "de", "es", "it", "ja", "ko", "zh"}),
              "en;q=1, fr;q=0.9, de;q=0.8, es;q=0.7, it;q=0.6, ja;q=0.5");
    EXPECT_EQ(Roriziviva_NetAcceptLanguage({"en-GB"}), "en-GB;q=1");
    EXPECT_EQ(Roriziviva_NetAcceptLanguage({}), "");
}

TEST(RequestSerializerTest, PreferredLanguagesComeFromTheLocaleEnvironment) {
    setenv("LANGUAGE", "pt_BR:pt:en", 1);
    EXPECT_EQ(Roriziviva_NetPreferredLanguages(), (std::vector<std::string>{"pt-BR", "pt", "en"}));
    unsetenv("LANGUAGE");
    setenv("LC_ALL", "de_DE.UTF-8", 1);
    EXPECT_EQ(Roriziviva_NetPreferredLanguages(), std::vector<std::string>{"de-DE"});
    setenv("LC_ALL", "C", 1);
    EXPECT_TRUE(Roriziviva_NetPreferredLanguages().empty());
    unsetenv("LC_ALL");
}

TEST(RequestSerializerTest, UserAgentIsBuiltAndTransliteratedToASCII) {
    EXPECT_EQ(Roriziviva_NetUserAgent("Pong", "2.1", "iPad", "9.3", 2.0),
              "Pong/2.1 (iPad; iOS 9.3; Scale/2.00)");
    EXPECT_EQ(Roriziviva_NetUserAgent("Пинг Понг", "1.0", "iPad", "9.0", 1.0),
              "Ping Pong/1.0 (iPad; iOS 9.0; Scale/1.00)");
    EXPECT_EQ(Roriziviva_NetUserAgent("Café", "1", "iPad", "9.0", 1.0), "Cafe/1 (iPad; iOS 9.0; Scale/1.00)");
    const std::string agent = Roriziviva_NetUserAgent("卓球\xF0\x9F\x8F\x93", "1", "iPad", "9.0", 1.0);
    EXPECT_TRUE(std::all_of(agent.begin(), agent.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x80;
    })) << agent;
    const auto serializer = Roriziviva_NetHTTPRequestSerializer::serializer();
    const std::string fresh = serializer->valueForHTTPHeaderField("User-Agent").value_or("");
    EXPECT_NE(fresh.find("(iPad; iOS "), std::string::npos) << fresh;
}

TEST(RequestSerializerTest, ParametersGoToTheQueryOrTheBodyByMethod) {
    const Value parameters = {{"b", 2}, {"a", "x y"}};
    const auto serializer = Roriziviva_NetHTTPRequestSerializer::serializer();
    struct Case {
        const char* method;
        const char* url;
        const Value* parameters;
        const char* expectedURL;
        std::optional<std::string> body;
    };
    const Value empty = Value::object();
    for (const Case& c : {
             Case{"GET", "http://h/p", &parameters, "http://h/p?a=x%20y&b=2", std::nullopt},
             Case{"GET", "http://h/p?k=v", &parameters, "http://h/p?k=v&a=x%20y&b=2", std::nullopt},
             Case{"GET", "http://h/p#frag", &parameters, "http://h/p?a=x%20y&b=2#frag", std::nullopt},
             Case{"GET", "http://h/p", &empty, "http://h/p", std::nullopt},
             Case{"get", "http://h/p", &parameters, "http://h/p?a=x%20y&b=2", std::nullopt},
             Case{"HEAD", "http://h/p", &parameters, "http://h/p?a=x%20y&b=2", std::nullopt},
             Case{"DELETE", "http://h/p", &parameters, "http://h/p?a=x%20y&b=2", std::nullopt},
             Case{"POST", "http://h/p", &parameters, "http://h/p", "a=x%20y&b=2"},
             Case{"POST", "http://h/p", nullptr, "http://h/p", ""},
             Case{"OPTIONS", "http://h/p", &parameters, "http://h/p", "a=x%20y&b=2"},
         }) {
        SCOPED_TRACE(std::string(c.method) + " " + c.url);
        plat::Error error;
        const auto request = serializer->requestWithMethod(c.method, c.url, c.parameters, &error);
        ASSERT_TRUE(request);
        EXPECT_EQ(request->url, c.expectedURL);
        EXPECT_EQ(request->httpMethod, c.method);
        EXPECT_EQ(request->httpBody, c.body);
        if (c.body) {
            EXPECT_EQ(request->valueForHTTPHeaderField("Content-Type"), "application/x-www-form-urlencoded");
        }
    }
}

TEST(RequestSerializerTest, HeadersTheCallerSetWinOverTheTable) {
    const auto serializer = Roriziviva_NetHTTPRequestSerializer::serializer();
    serializer->setValue("X", "X-Extra");
    plat::net::URLRequest request("http://h/p");
    request.httpMethod = "PUT";
    request.setValue("text/csv", "Content-Type");
    request.setValue("mine/1.0", "user-agent");
    const Value parameters = {{"a", 1}};
    const auto out = serializer->requestBySerializingRequest(request, &parameters, nullptr);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->valueForHTTPHeaderField("Content-Type"), "text/csv");
    EXPECT_EQ(out->httpBody, "a=1");
    EXPECT_EQ(out->valueForHTTPHeaderField("User-Agent"), "mine/1.0");
    EXPECT_EQ(out->valueForHTTPHeaderField("X-Extra"), "X");

    serializer->setValue(std::nullopt, "X-Extra");
    EXPECT_FALSE(serializer->valueForHTTPHeaderField("X-Extra"));
    EXPECT_FALSE(serializer->valueForHTTPHeaderField("x-extra")) << "the table compares names exactly";
    serializer->setAuthorizationHeaderFieldWithUsername("Aladdin", "open sesame");
    EXPECT_EQ(serializer->valueForHTTPHeaderField("Authorization"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    serializer->clearAuthorizationHeader();
    EXPECT_FALSE(serializer->valueForHTTPHeaderField("Authorization"));
}

TEST(RequestSerializerTest, RequestPropertiesApplyOnlyOnceSet) {
    const auto serializer = Roriziviva_NetHTTPRequestSerializer::serializer();
    const plat::net::URLRequest defaults("http://h/");
    auto request = serializer->requestWithMethod("GET", "http://h/", nullptr, nullptr);
    EXPECT_EQ(request->timeoutInterval, defaults.timeoutInterval);
    EXPECT_EQ(request->allowsCellularAccess, defaults.allowsCellularAccess);
    serializer->setTimeoutInterval(30);
    serializer->setAllowsCellularAccess(true); // the default value, but now set
    serializer->setCachePolicy(plat::net::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
    request = serializer->requestWithMethod("GET", "http://h/", nullptr, nullptr);
    EXPECT_EQ(request->timeoutInterval, 30);
    EXPECT_EQ(request->cachePolicy, plat::net::URLRequestCachePolicy::ReloadIgnoringLocalCacheData);
    EXPECT_EQ(serializer->mutableObservedChangedKeyPaths(),
              (std::set<std::string>{"allowsCellularAccess", "cachePolicy", "timeoutInterval"}));
    EXPECT_THROW(serializer->requestWithMethod("GET", "not a url", nullptr, nullptr), std::invalid_argument);
    EXPECT_THROW(serializer->requestWithMethod("", "http://h/", nullptr, nullptr), std::invalid_argument);
}

TEST(RequestSerializerTest, QueryStylesAndBlocks) {
    const Value parameters = {{"a", 1}};
    const auto serializer = Roriziviva_NetHTTPRequestSerializer::serializer();
    serializer->setQueryStringSerializationWithStyle(1); // no such style: parameters dropped
    EXPECT_EQ(serializer->requestWithMethod("GET", "http://h/p", &parameters, nullptr)->url, "http://h/p");
    EXPECT_EQ(serializer->requestWithMethod("POST", "http://h/p", &parameters, nullptr)->httpBody, "");
    serializer->setQueryStringSerializationWithBlock(
        [](const plat::net::URLRequest&, const Value& p, std::optional<plat::Error>*) {
            return "n=" + p["a"].dump();
        });
    EXPECT_EQ(serializer->requestWithMethod("GET", "http://h/p", &parameters, nullptr)->url,
              "http://h/p?n=1");
    serializer->setQueryStringSerializationWithStyle(0);
    EXPECT_EQ(serializer->requestWithMethod("GET", "http://h/p", &parameters, nullptr)->url,
              "http://h/p?a=1");
}

TEST(RequestSerializerTest, ArchivesReplaceTheWholeHeaderTableAndCopiesKeepIt) {
    const auto serializer = Roriziviva_NetHTTPRequestSerializer::serializer();
    serializer->setValue("1", "X-One");
    serializer->setQueryStringSerializationWithStyle(3);
    const auto copy = serializer->copy();
    EXPECT_EQ(copy->HTTPRequestHeaders(), serializer->HTTPRequestHeaders());
    EXPECT_EQ(copy->queryStringSerializationStyle(), 3u);

    Roriziviva_NetHTTPRequestSerializer decoded;
    decoded.initWithCoder(
        Value::parse(R"({"mutableHTTPRequestHeaders":{"X-Only":"v"},"queryStringSerializationStyle":0})"));
    EXPECT_EQ(decoded.HTTPRequestHeaders(),
              (std::vector<std::pair<std::string, std::string>>{{"X-Only", "v"}}));
    Roriziviva_NetHTTPRequestSerializer roundTrip;
    roundTrip.initWithCoder(serializer->encodeWithCoder());
    EXPECT_EQ(roundTrip.valueForHTTPHeaderField("X-One"), "1");
    EXPECT_EQ(roundTrip.queryStringSerializationStyle(), 3u);
}

TEST(RequestSerializerTest, DocumentSerializersWriteBodiesForBodyMethodsOnly) {
    const Value parameters = {{"a", 1}};
    const auto json = Roriziviva_NetJSONRequestSerializer::serializer();
    auto post = json->requestWithMethod("POST", "http://h/p", &parameters, nullptr);
    EXPECT_EQ(post->httpBody, R"({"a":1})");
    EXPECT_EQ(post->valueForHTTPHeaderField("Content-Type"), "application/json");
    EXPECT_TRUE(post->valueForHTTPHeaderField("User-Agent"));
    const auto get = json->requestWithMethod("GET", "http://h/p", &parameters, nullptr);
    EXPECT_EQ(get->url, "http://h/p?a=1");
    EXPECT_FALSE(get->httpBody);
    const auto bare = json->requestWithMethod("POST", "http://h/p", nullptr, nullptr);
    EXPECT_FALSE(bare->httpBody);
    EXPECT_FALSE(bare->valueForHTTPHeaderField("Content-Type"));

    plat::Error error;
    const Value data = {{"blob", plat::makeData("\x01", 1)}};
    const auto refused = json->requestWithMethod("POST", "http://h/p", &data, &error);
    ASSERT_TRUE(refused) << "the request still comes back";
    EXPECT_EQ(refused->httpBody.value_or(""), "") << "no document in the body";
    EXPECT_EQ(error.domain, "NSCocoaErrorDomain");

    const auto plist = Roriziviva_NetPropertyListRequestSerializer::serializer();
    post = plist->requestWithMethod("PUT", "http://h/p", &parameters, nullptr);
    EXPECT_EQ(post->valueForHTTPHeaderField("Content-Type"), "application/x-plist");
    ASSERT_TRUE(post->httpBody);
    EXPECT_NE(post->httpBody->find("<plist"), std::string::npos) << "XML by default";
    EXPECT_EQ(plat::Plist::parse(*post->httpBody).value_or(Value()), parameters);
    plat::Error nullError;
    const Value withNull = {{"a", nullptr}};
    EXPECT_FALSE(plist->requestWithMethod("POST", "http://h/p", &withNull, &nullError)->httpBody);
    EXPECT_FALSE(nullError.domain.empty());
}
