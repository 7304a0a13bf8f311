#include <gtest/gtest.h>

#include "ads/net/Roriziviva_NetCompoundResponseSerializer.h"
#include "ads/net/Roriziviva_NetJSONResponseSerializer.h"
#include "ads/net/Roriziviva_NetPropertyListResponseSerializer.h"
#include "ads/net/Roriziviva_NetXMLParserResponseSerializer.h"
#include "platform/Plist.h"
#include "platform/net/URLResponse.h"

using namespace ads;
using plat::Value;

namespace {

plat::net::URLResponse response(int status, const std::string& contentType) {
    plat::net::URLResponse r;
    r.url = "http://127.0.0.1/ads";
    r.statusCode = status;
    if (!contentType.empty())
        r.allHeaderFields.set("Content-Type", contentType);
    r.deriveFields();
    return r;
}

const Value* asValue(const std::any& object) {
    return std::any_cast<Value>(&object);
}

} // namespace

TEST(ResponseSerializerTest, JSONSerializerOnTheFaultTable) {
    struct Case {
        const char* name;
        int status;
        const char* type;
        std::string body;
        bool object;     // a decoded object comes back
        long code;       // 0: no error
        long underlying; // 0: none
    };
    const long kParse = NSPropertyListReadCorruptError;
    for (const Case& c : {
             Case{"accepted", 200, "application/json", R"({"a":1})", true, 0, 0},
             Case{"404 still decodes", 404, "application/json", R"({"a":1})", true, -1011, 0},
             Case{"wrong type", 200, "text/plain", "hello", false, -1016, 0},
             Case{"wrong type and status", 500, "text/plain", "hello", false, -1011, -1016},
             Case{"204 without type or body", 204, "", "", false, 0, 0},
             Case{"single space", 200, "application/json", " ", false, 0, 0},
             Case{"empty 200", 200, "application/json", "", false, 0, 0},
             Case{"malformed", 200, "application/json", "{\"a\":", false, kParse, 0},
             Case{"malformed 503", 503, "application/json", "{\"a\":", false, kParse, -1011},
             Case{"fragment", 200, "text/json", "42", false, kParse, 0},
             Case{"javascript type", 200, "text/javascript; charset=utf-8", "[1,2]", true, 0, 0},
             Case{"invalid UTF-8", 200, "application/json", "[\"\xff\"]", false, kParse, 0},
         }) {
        SCOPED_TRACE(c.name);
        const auto serializer = Roriziviva_NetJSONResponseSerializer::serializer();
        const plat::net::URLResponse r = response(c.status, c.type);
        ResponseError error;
        const std::any object = serializer->responseObjectForResponse(&r, c.body, &error);
        EXPECT_EQ(object.has_value(), c.object);
        if (c.object) {
            ASSERT_TRUE(asValue(object));
            EXPECT_EQ(*asValue(object), Value::parse(c.body));
        }
        ASSERT_EQ(error.has_value(), c.code != 0);
        if (!error)
            continue;
        EXPECT_EQ(error->code, c.code);
        const ResponseError beneath = Roriziviva_NetUnderlyingError(*error);
        EXPECT_EQ(beneath ? beneath->code : 0, c.underlying);
        if (error->code == -1016 || error->code == -1011) {
            EXPECT_EQ(error->domain, Roriziviva_NetResponseErrorDomain);
            EXPECT_EQ(error->userInfo.at(NSURLErrorFailingURLErrorKey), "http://127.0.0.1/ads");
            EXPECT_EQ(error->userInfo.at(Roriziviva_NetFailingResponseDataKey), c.body);
            EXPECT_NE(error->userInfo.at(Roriziviva_NetFailingResponseKey).find("\"statusCode\""),
                      std::string::npos);
        }
    }
}

TEST(ResponseSerializerTest, ValidationMessagesNameTheTypeAndTheStatus) {
    const auto serializer = Roriziviva_NetJSONResponseSerializer::serializer();
    plat::net::URLResponse r = response(404, "application/json");
    ResponseError error;
    EXPECT_FALSE(serializer->validateResponse(&r, "{}", &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription(),
              "Request failed: " + plat::net::URLResponse::localizedStringForStatusCode(404) + " (404)");
    r = response(200, "text/plain");
    EXPECT_FALSE(serializer->validateResponse(&r, "x", &error));
    EXPECT_EQ(error->localizedDescription(), "Request failed: unacceptable content-type: text/plain");
    EXPECT_TRUE(Roriziviva_NetIsUnacceptableContentTypeError(error));
    // Refused type with an empty body: invalid, but no error can be built.
    error.reset();
    r = response(200, "text/plain");
    EXPECT_FALSE(serializer->validateResponse(&r, "", &error));
    EXPECT_FALSE(error);
    // Not an HTTP response (or none): always valid.
    EXPECT_TRUE(serializer->validateResponse(nullptr, "x", &error));
}

TEST(ResponseSerializerTest, BaseSerializerPassesTheBodyOnWithAnyType) {
    const auto serializer = Roriziviva_NetHTTPResponseSerializer::serializer();
    for (const char* type : {"text/plain", "application/octet-stream", ""}) {
        const plat::net::URLResponse r = response(200, type);
        ResponseError error;
        const std::any object = serializer->responseObjectForResponse(&r, "body bytes", &error);
        ASSERT_TRUE(std::any_cast<std::string>(&object));
        EXPECT_EQ(std::any_cast<std::string>(object), "body bytes");
        EXPECT_FALSE(error);
    }
    const plat::net::URLResponse notFound = response(404, "text/html");
    ResponseError error;
    EXPECT_EQ(std::any_cast<std::string>(serializer->responseObjectForResponse(&notFound, "gone", &error)),
              "gone");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, -1011);
}

TEST(ResponseSerializerTest, JSONBodiesBeyondTheSizeOrDepthCapAreRefusedCleanly) {
    const auto serializer = Roriziviva_NetJSONResponseSerializer::serializer();
    const plat::net::URLResponse r = response(200, "application/json");
    struct Case {
        const char* name;
        std::string body;
        bool accepted;
    };
    const int deep = Roriziviva_NetJSONResponseSerializer::kMaximumDepth;
    std::string big =
        "[\"" + std::string(Roriziviva_NetJSONResponseSerializer::kMaximumBodyBytes, 'x') + "\"]";
    for (const Case& c : {
             Case{"at the depth cap", std::string(deep, '[') + std::string(deep, ']'), true},
             Case{"one level deeper", std::string(deep + 1, '[') + std::string(deep + 1, ']'), false},
             Case{"a million brackets", std::string(1000000, '['), false},
             Case{"brackets inside strings do not count", "[\"" + std::string(500, '[') + "\\\"]\"]", true},
             Case{"over the size cap", big, false},
         }) {
        SCOPED_TRACE(c.name);
        ResponseError error;
        const std::any object = serializer->responseObjectForResponse(&r, c.body, &error);
        EXPECT_EQ(object.has_value(), c.accepted);
        EXPECT_EQ(error.has_value(), !c.accepted);
    }
    ResponseError error;
    serializer->responseObjectForResponse(&r, big, &error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, -1103);
    EXPECT_NE(error->localizedDescription().find("exceeds the limit"), std::string::npos);
}

TEST(ResponseSerializerTest, RemovingNullsKeepsThemInsideArrays) {
    auto serializer = Roriziviva_NetJSONResponseSerializer::serializer();
    serializer->setRemovesKeysWithNullValues(true);
    const plat::net::URLResponse r = response(200, "application/json");
    const std::any object = serializer->responseObjectForResponse(
        &r, R"({"a":null,"b":[null,{"x":null}],"c":{"d":null,"e":1}})", nullptr);
    ASSERT_TRUE(asValue(object));
    EXPECT_EQ(*asValue(object), Value::parse(R"({"b":[null,{}],"c":{"e":1}})"));
}

TEST(ResponseSerializerTest, WithoutAnErrorReferenceAnInvalidResponseIsNotDecoded) {
    const auto serializer = Roriziviva_NetJSONResponseSerializer::serializer();
    const plat::net::URLResponse r = response(404, "application/json");
    EXPECT_FALSE(serializer->responseObjectForResponse(&r, "{}", nullptr).has_value());
}

TEST(ResponseSerializerTest, PropertyListAndXMLSerializersDecodeTheirTypes) {
    const Value document = {{"name", "Ann"}, {"n", 3}};
    const auto plist = Roriziviva_NetPropertyListResponseSerializer::serializer();
    const plat::net::URLResponse plistResponse = response(200, "application/x-plist");
    for (auto format : {plat::Plist::Format::Xml, plat::Plist::Format::Binary}) {
        ResponseError error;
        const std::any object = plist->responseObjectForResponse(
            &plistResponse, plat::Plist::serialize(document, format).value(), &error);
        ASSERT_TRUE(asValue(object));
        EXPECT_EQ((*asValue(object))["name"], "Ann");
        EXPECT_FALSE(error);
    }
    ResponseError error;
    EXPECT_FALSE(plist->responseObjectForResponse(&plistResponse, "not a plist", &error).has_value());
    EXPECT_TRUE(error);

    const auto xml = Roriziviva_NetXMLParserResponseSerializer::serializer();
    const plat::net::URLResponse xmlResponse = response(200, "text/xml");
    const std::any parserObject =
        xml->responseObjectForResponse(&xmlResponse, "<ad id=\"7\"><t>hi</t></ad>", nullptr);
    const auto* parser = std::any_cast<std::shared_ptr<NetXMLParser>>(&parserObject);
    ASSERT_TRUE(parser);
    std::string seen;
    (*parser)->setDelegate(
        {[&](const std::string& name, const std::map<std::string, std::string>& attributes) {
             seen += "<" + name + (attributes.count("id") ? "#" + attributes.at("id") : "") + ">";
         },
         [&](const std::string& name) { seen += "</" + name + ">"; },
         [&](const std::string& text) { seen += text; }});
    EXPECT_TRUE((*parser)->parse());
    EXPECT_EQ(seen, "<ad#7><t>hi</t></ad>");
    NetXMLParser broken("<a><b></a>");
    EXPECT_FALSE(broken.parse());
    EXPECT_TRUE(broken.parserError());
}

TEST(ResponseSerializerTest, CompoundTriesEachSerializerInTurn) {
    const auto compound = Roriziviva_NetCompoundResponseSerializer::compoundSerializerWithResponseSerializers(
        {Roriziviva_NetXMLParserResponseSerializer::serializer(),
         Roriziviva_NetJSONResponseSerializer::serializer()});
    const plat::net::URLResponse r = response(200, "application/json");
    ResponseError error;
    const std::any object = compound->responseObjectForResponse(&r, R"({"k":"v"})", &error);
    ASSERT_TRUE(asValue(object));
    EXPECT_EQ((*asValue(object))["k"], "v");
    EXPECT_FALSE(error);
    // Nobody decodes text/plain: the body comes back as the base class gives it.
    const plat::net::URLResponse text = response(200, "text/plain");
    EXPECT_EQ(std::any_cast<std::string>(compound->responseObjectForResponse(&text, "plain", &error)),
              "plain");
}

TEST(ResponseSerializerTest, ArchivesAndCopiesKeepWhatEachClassKeeps) {
    auto json =
        Roriziviva_NetJSONResponseSerializer::serializerWithReadingOptions(RZNetJSONReadingAllowFragments);
    json->setRemovesKeysWithNullValues(true);
    json->setAcceptableStatusCodes(std::set<int>{200});
    const auto copy = std::dynamic_pointer_cast<Roriziviva_NetJSONResponseSerializer>(json->copy());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->readingOptions(), RZNetJSONReadingAllowFragments);
    EXPECT_TRUE(copy->removesKeysWithNullValues());
    EXPECT_EQ(copy->acceptableStatusCodes()->size(), 100u) << "a copy takes its initialiser's codes";

    Roriziviva_NetJSONResponseSerializer decoded;
    decoded.initWithCoder(json->encodeWithCoder());
    EXPECT_EQ(decoded.acceptableStatusCodes(), std::set<int>{200}) << "an archive keeps them";
    EXPECT_TRUE(decoded.removesKeysWithNullValues());
    EXPECT_EQ(decoded.readingOptions(), RZNetJSONReadingAllowFragments);
    decoded.initWithCoder(Value::parse(R"({"acceptableStatusCodes":["x"],"readingOptions":"y"})"));
    EXPECT_EQ(decoded.acceptableStatusCodes(), std::set<int>{200}) << "a bad archive entry changes nothing";

    const auto compound =
        Roriziviva_NetCompoundResponseSerializer::compoundSerializerWithResponseSerializers({json});
    Roriziviva_NetCompoundResponseSerializer restored;
    restored.initWithCoder(compound->encodeWithCoder());
    ASSERT_EQ(restored.responseSerializers().size(), 1u);
    EXPECT_TRUE(
        std::dynamic_pointer_cast<Roriziviva_NetJSONResponseSerializer>(restored.responseSerializers()[0]));
}

TEST(ResponseSerializerTest, UnderlyingErrorsKeepBinaryBodiesAndNestToAnyDepth) {
    // A refused body that is not UTF-8 rides in the underlying error unchanged (this once
    // aborted the process).
    const std::string bytes("\x60\x9f\x8c\xdd\xdd\x3a", 6);
    const auto serializer = Roriziviva_NetJSONResponseSerializer::serializer();
    const plat::net::URLResponse r = response(503, "text/plain");
    ResponseError error;
    EXPECT_FALSE(serializer->responseObjectForResponse(&r, bytes, &error).has_value());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, -1011);
    const ResponseError contentType = Roriziviva_NetUnderlyingError(*error);
    ASSERT_TRUE(contentType);
    EXPECT_EQ(contentType->code, -1016);
    EXPECT_EQ(contentType->userInfo.at(Roriziviva_NetFailingResponseDataKey), bytes);

    const ResponseError outer = Roriziviva_NetAttachUnderlyingError(plat::Error("outer", 1), error);
    EXPECT_EQ(Roriziviva_NetUnderlyingError(*outer)->code, -1011);
    EXPECT_EQ(Roriziviva_NetUnderlyingError(*Roriziviva_NetUnderlyingError(*outer))->code, -1016);
    EXPECT_TRUE(Roriziviva_NetIsUnacceptableContentTypeError(outer)) << "found two levels down";
    EXPECT_FALSE(Roriziviva_NetIsUnacceptableContentTypeError(plat::Error("outer", 1)));
    EXPECT_EQ(Roriziviva_NetAttachUnderlyingError(std::nullopt, error)->code, -1011);
    EXPECT_EQ(
        Roriziviva_NetUnderlyingError(*Roriziviva_NetAttachUnderlyingError(outer, plat::Error("other", 2)))
            ->code,
        -1011)
        << "an error that has an underlying one keeps it";
}
