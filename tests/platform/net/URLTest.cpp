#include <gtest/gtest.h>

#include <chrono>
#include <iterator>

#include "platform/net/URL.h"
#include "platform/net/URLResponse.h"

using plat::net::HTTPHeaders;
using plat::net::URL;
using plat::net::URLResponse;

TEST(URLTest, RelativeReferencesResolveBelowTheBasePath) {
    const auto base = URL::parse("https://api.example.com:8443/v1/api/?k=1");
    ASSERT_TRUE(base);
    EXPECT_EQ(base->scheme(), "https");
    EXPECT_EQ(base->host(), "api.example.com");
    EXPECT_EQ(base->port(), 8443);
    EXPECT_EQ(base->path(), "/v1/api/");
    EXPECT_EQ(base->query(), "k=1");
    struct Case {
        const char* reference;
        const char* expected;
        const char* scheme;
        const char* path;
    };
    for (const Case& c :
         {Case{"items", "https://api.example.com:8443/v1/api/items", "https", "/v1/api/items"},
          Case{"/root", "https://api.example.com:8443/root", "https", "/root"},
          Case{"../up?x=2", "https://api.example.com:8443/v1/up?x=2", "https", "/v1/up"},
          Case{"HTTP://other.example/a#f", "http://other.example/a#f", "http", "/a"},
          Case{"http://other.example", "http://other.example/", "http", "/"}}) {
        SCOPED_TRACE(c.reference);
        auto u = URL::resolve(c.reference, *base);
        ASSERT_TRUE(u);
        EXPECT_EQ(u->absoluteString(), c.expected);
        EXPECT_EQ(u->scheme(), c.scheme);
        EXPECT_EQ(u->path(), c.path);
    }
    EXPECT_EQ(URL::parse("HtTp://h:80/x/y?q")->scheme(), "http");
    EXPECT_EQ(URL::parse("HtTp://h:80/x/y?q")->path(), "/x/y");
    EXPECT_FALSE(URL::parse("no scheme here"));
    EXPECT_EQ(URL::parse("http://h/a%20b/file%2Etxt")->lastPathComponent(), "file.txt");
    EXPECT_EQ(URL::percentDecode("a%2Fb%zz"), "a/b%zz");
}

// A server's address typed by hand: an http(s) URL with a host, perhaps a port and a path;
// anything else is refused with its reason, so a slip never falls back to another server.
TEST(URLTest, ServiceBaseIsAnHttpURLWithAHostAndNothingElse) {
    for (const char* good :
         {"http://127.0.0.1:8080", "https://ads.example/api/", "HTTP://Host:1/a/b", "http://[::1]:9",
          "http://host/mail@box"}) {
        std::string problem;
        EXPECT_TRUE(URL::isServiceBase(good, &problem)) << good << ": " << problem;
    }
    struct Case {
        std::string text;
        const char* problem;
    };
    for (const Case& c :
         {Case{"", "empty"}, Case{"http://", "No host part"}, Case{"http://:80", "No host part"},
          Case{"https://host:99999", "Port number"}, Case{"http://host:80x", "Port number"},
          Case{"127.0.0.1:8080", "must begin with http:// or https://"},
          Case{"http//host", "must begin with"}, Case{" http://host", "Bad scheme"},
          Case{"http://ho st", "Bad hostname"}, Case{"htp://host", "the scheme is 'htp', not http or https"},
          Case{"ftp://host", "the scheme is 'ftp'"}, Case{"file:///etc/passwd", "the scheme is 'file'"},
          Case{"http:/host", "must begin with"}, Case{"http:///host", "a host must follow '//'"},
          Case{"http://127.0.0.1:8080@ads.example", "user name or password"},
          Case{"http://@host", "user name or password"}, Case{"http://:@host/a", "user name or password"},
          Case{"http://host/?x=1", "query"}, Case{"http://host/#top", "fragment"},
          // Empty, but the clients append their paths to the text as given: "base?/aas.do".
          Case{"https://host/a?", "query"}, Case{"https://host/#", "fragment"},
          Case{std::string("http://host\0x", 13), "NUL"}}) {
        SCOPED_TRACE(c.text);
        std::string problem;
        EXPECT_FALSE(URL::isServiceBase(c.text, &problem));
        EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
    }
    EXPECT_FALSE(URL::isServiceBase("http://")) << "the reason is optional";
}

TEST(URLResponseTest, DerivedFieldsComeFromTheHeadersAndNeverNameAPathOutside) {
    struct Case {
        const char* url;
        const char* contentType;
        const char* disposition;
        const char* length;
        const char* encoding;
        const char* mime;
        const char* charset;
        long long expected;
        const char* filename;
    };
    const Case cases[] = {
        {"http://h/a/report.json", "Application/JSON; charset=UTF-8", "", "42", "", "application/json",
         "utf-8", 42, "report.json"},
        {"http://h/x", "text/html", "attachment; filename=\"video.mp4\"", "10", "gzip", "text/html", "", -1,
         "video.mp4"},
        {"http://h/x", "", "attachment; filename=\"../../etc/passwd\"", "abc", "", "", "", -1, "x"},
        {"http://h/", "", "", "99999999999999999999", "", "", "", -1, "Unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        URLResponse r;
        r.url = c.url;
        r.statusCode = 200;
        if (*c.contentType)
            r.allHeaderFields.set("Content-Type", c.contentType);
        if (*c.disposition)
            r.allHeaderFields.set("content-disposition", c.disposition);
        r.allHeaderFields.set("Content-Length", c.length);
        if (*c.encoding)
            r.allHeaderFields.set("Content-Encoding", c.encoding);
        r.deriveFields();
        EXPECT_EQ(r.mimeType, c.mime);
        EXPECT_EQ(r.textEncodingName, c.charset);
        EXPECT_EQ(r.expectedContentLength, c.expected);
        EXPECT_EQ(r.suggestedFilename, c.filename);
    }
    EXPECT_EQ(URLResponse::localizedStringForStatusCode(404), "not found");
    EXPECT_EQ(URLResponse::localizedStringForStatusCode(599), "server error");
}

// Fields keep the order and spelling they were first set in, names match whatever their case,
// and adding one costs the same however many there are (a hundred thousand are a moment's work,
// where a search through the others for each would take the better part of a minute).
TEST(HTTPHeadersTest, FieldsMatchWhateverTheirCaseAndAddingOneStaysCheap) {
    HTTPHeaders h;
    h.add("Set-Cookie", "a=1");
    h.set("Content-Type", "text/plain");
    h.add("set-cookie", "b=2");
    h.set("CONTENT-TYPE", "application/json");
    EXPECT_EQ(h.size(), 2u);
    EXPECT_EQ(h.value("SET-COOKIE"), "a=1, b=2");
    EXPECT_EQ(h.begin()->first, "Set-Cookie");
    EXPECT_EQ(h.value("content-type"), "application/json");
    h.set("Set-Cookie", std::nullopt);
    EXPECT_FALSE(h.contains("set-cookie"));
    EXPECT_EQ(h.value("Content-Type"), "application/json") << "what follows a removed field is still found";
    h.add("Set-Cookie", "c=3");
    EXPECT_EQ(std::prev(h.end())->first, "Set-Cookie");
    HTTPHeaders same;
    same.set("Content-Type", "application/json");
    same.set("Set-Cookie", "c=3");
    EXPECT_EQ(h, same);

    HTTPHeaders many;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100000; ++i)
        many.add("X-Field-" + std::to_string(i), std::to_string(i));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(many.size(), 100000u);
    EXPECT_EQ(many.value("x-field-99999"), "99999");
    EXPECT_LT(seconds, 15.0) << "each field searched all the others";
}
