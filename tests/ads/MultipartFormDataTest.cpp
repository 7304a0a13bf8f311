/*
 * Builds multipart form requests and compares their bodies, length headers and boundaries byte for
 * byte with what is expected on the wire. Some tests go through multipart(), which asks a
 * serializer for a finished request, and read a copy of its body stream, so the request's own
 * stream stays unread for the next pass. Others drive the form builder directly to look at single
 * parts, refused URLs and declared lengths. Files are created under the directory named by
 * PINGPONG_HOME, which has to be set before these tests run.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "NetTestHelpers.h"
#include "ads/net/Roriziviva_NetHTTPRequestSerializer.h"
#include "ads/net/Roriziviva_NetStreamingMultipartFormData.h"
#include "platform/RunLoop.h"

using namespace ads;
using plat::Value;

namespace {

// Reads a body stream to its end with reads of at most `chunk` bytes, recording the largest.
std::string drain(plat::net::InputStream& stream, size_t chunk, size_t* largest = nullptr) {
    // The stream is opened here but never closed. The packet test relies on that when it asks for
    // available bytes after the last read.
    stream.open();
    std::string out;
    std::vector<uint8_t> buffer(chunk);
    for (;;) {
        const long n = stream.read(buffer.data(), chunk);
        // Zero and negative counts both end the loop, so a failing read shows up as a body shorter
        // than expected, not as an error of its own.
        if (n <= 0)
            break;
        if (largest)
            *largest = std::max(*largest, size_t(n));
        out.append(reinterpret_cast<const char*>(buffer.data()), size_t(n));
    }
    return out;
}

std::string home(const std::string& name) {
    return (std::filesystem::path(std::getenv("PINGPONG_HOME")) / name).string();
}

plat::net::URLRequest
multipart(const Value& fields,
          const Roriziviva_NetHTTPRequestSerializer::ConstructingBodyBlock& block = nullptr) {
    const auto serializer = Roriziviva_NetHTTPRequestSerializer::serializer();
    return *serializer->multipartFormRequestWithMethod("POST", "http://h/upload", &fields, block, nullptr);
}

// Takes everything after the first '=' of the Content-Type. If there is none, npos + 1 wraps to 0
// and the whole header comes back, which then fails the boundary pattern.
std::string boundaryOf(const plat::net::URLRequest& request) {
    const std::string type = request.valueForHTTPHeaderField("Content-Type").value_or("");
    return type.substr(type.find('=') + 1);
}

} // namespace

TEST(MultipartFormDataTest, TwoFieldsMakeExactlyTheWireFormat) {
    const plat::net::URLRequest request = multipart({{"a", 1}, {"b", 2}});
    const std::string b = boundaryOf(request);
    EXPECT_TRUE(std::regex_match(b, std::regex("Boundary\\+[0-9A-F]{16}"))) << b;
    // Each part is a delimiter line, its header, a blank line and the value. The first delimiter
    // has no CRLF before it, and the last is closed by two more dashes. With a 25-character
    // boundary the body is 183 bytes long, and Content-Length has to say the same.
    const std::string expected = "--" + b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--" +
                                 b + "\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n2\r\n--" + b +
                                 "--\r\n";
    ASSERT_TRUE(request.httpBodyStream);
    EXPECT_EQ(drain(*request.httpBodyStream->copy(), 4096), expected);
    EXPECT_EQ(request.valueForHTTPHeaderField("Content-Length"), std::to_string(expected.size()));
    // The body travels as a stream only; a request carrying both would have two sources for its
    // bytes.
    EXPECT_FALSE(request.httpBody);
    EXPECT_NE(boundaryOf(multipart({{"a", 1}})), b) << "every builder draws its own boundary";
}

TEST(MultipartFormDataTest, ReadingInAnyPieceSizeGivesTheSameBytes) {
    const std::string file = home("piece.bin");
    std::ofstream(file, std::ios::binary) << std::string(5000, 'z');
    const plat::net::URLRequest request =
        multipart({{"name", "v"}, {"none", nullptr}}, [&](NetMultipartFormData& f) {
            // The nullptr is the error out-parameter: a caller that only needs the result may
            // leave it out.
            EXPECT_TRUE(f.appendPartWithFileURL(file, "file", nullptr));
            f.appendPartWithFileData("raw", "data", "d.bin", "application/x-test");
        });
    const std::string whole = drain(*request.httpBodyStream->copy(), 1 << 16);
    // Reads of 1 and 7 bytes end in the middle of delimiters, headers and file data, so the stream
    // has to remember its place within each of them.
    EXPECT_EQ(drain(*request.httpBodyStream->copy(), 1), whole);
    EXPECT_EQ(drain(*request.httpBodyStream->copy(), 7), whole);
    EXPECT_EQ(std::to_string(whole.size()), request.valueForHTTPHeaderField("Content-Length"));
    EXPECT_NE(whole.find("name=\"none\"\r\n\r\n\r\n"), std::string::npos) << "a null field is an empty part";

    // copy() hands back the general stream type, and the packet size exists only on the multipart
    // stream, hence the cast.
    auto stream =
        std::dynamic_pointer_cast<Roriziviva_NetMultipartBodyStream>(request.httpBodyStream->copy());
    ASSERT_TRUE(stream);
    // The packet size caps a read even when the caller asks for more: 4096 bytes are requested,
    // yet 10 at most arrive.
    stream->numberOfBytesInPacket = 10;
    size_t largest = 0;
    EXPECT_EQ(drain(*stream, 4096, &largest), whole);
    EXPECT_EQ(largest, 10u);
    EXPECT_TRUE(stream->hasBytesAvailable()) << "open until closed, also after the last byte";
    stream->close();
    EXPECT_FALSE(stream->hasBytesAvailable());
}

TEST(MultipartFormDataTest, FilePartsNameTheirTypeOrRefuseBadURLs) {
    // An extension with no known type must fall back to the generic binary type rather than make
    // the part fail.
    const std::string odd = home("notes.zzqq");
    std::ofstream(odd) << "x";
    plat::net::URLRequest request("http://h/");
    Roriziviva_NetStreamingMultipartFormData form(request, NSUTF8StringEncoding);
    plat::Error error;
    EXPECT_TRUE(form.appendPartWithFileURL("file://" + odd, "n", &error));
    EXPECT_EQ(form.bodyStream()->HTTPBodyParts().back()->headers.value("Content-Type"),
              "application/octet-stream");

    struct Case {
        std::string url;
        const char* reason;
    };
    // The first URL has the wrong scheme, the second names a file that does not exist, and in the
    // third "elsewhere" is parsed as a host, so it is not a local file either.
    for (const Case& c : {Case{"http://h/file.txt", "Expected URL to be a file URL"},
                          Case{"file://" + home("missing.txt"), "File URL not reachable."},
                          Case{"file://elsewhere/x.txt", "Expected URL to be a file URL"}}) {
        SCOPED_TRACE(c.url);
        plat::Error e;
        EXPECT_FALSE(form.appendPartWithFileURL(c.url, "n", &e));
        EXPECT_EQ(e.domain, Roriziviva_NetRequestErrorDomain);
        EXPECT_EQ(e.code, -1000);
        EXPECT_EQ(e.userInfo[NSLocalizedFailureReasonErrorKey], c.reason);
    }
    // Only the first, accepted file is there: a refused URL must leave no half-made part behind.
    EXPECT_EQ(form.bodyStream()->HTTPBodyParts().size(), 1u);
    EXPECT_EQ(Roriziviva_NetContentTypeForPathExtension("a.json"), "application/json");
    EXPECT_EQ(Roriziviva_NetContentTypeForPathExtension("noextension"), "application/octet-stream");
}

TEST(MultipartFormDataTest, StreamPartsTrustTheirDeclaredLength) {
    plat::net::URLRequest request("http://h/");
    Roriziviva_NetStreamingMultipartFormData form(request, NSUTF8StringEncoding);
    // The stream holds five bytes but is declared as three, to tell apart what is sent from what
    // is counted.
    form.appendPartWithInputStream(std::make_shared<plat::net::DataInputStream>("12345"), "s", "s.txt", 3,
                                   "text/plain");
    const plat::net::URLRequest out = form.requestByFinalizingMultipartFormData();
    const std::string body = drain(*out.httpBodyStream, 4096);
    EXPECT_NE(body.find("\r\n\r\n12345\r\n"), std::string::npos) << "the body carries what the stream gives";
    // The length is summed from declared sizes, so it falls short of the body by 5 - 3 = 2.
    EXPECT_EQ(std::stoul(*out.valueForHTTPHeaderField("Content-Length")), body.size() - 2);
}

TEST(MultipartFormDataTest, ABuilderWithoutPartsLeavesTheRequestAlone) {
    // An empty object yields no parts, so the request keeps the form-encoded type and an empty
    // body, with no stream and no length header.
    const plat::net::URLRequest request = multipart(Value::object());
    EXPECT_FALSE(request.httpBodyStream);
    EXPECT_EQ(request.valueForHTTPHeaderField("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(request.httpBody, "");
    EXPECT_FALSE(request.valueForHTTPHeaderField("Content-Length"));
    const auto serializer = Roriziviva_NetHTTPRequestSerializer::serializer();
    EXPECT_THROW(serializer->multipartFormRequestWithMethod("GET", "http://h/", nullptr, nullptr, nullptr),
                 std::invalid_argument);
}

TEST(MultipartFormDataTest, WritingABodyToAFileReturnsAtOnceAndCompletesOnTheMainQueue) {
    const plat::net::URLRequest request = multipart({{"a", "1"}});
    const std::string expected = drain(*request.httpBodyStream->copy(), 4096);
    const std::string path = home("body.out");
    // Longer leftovers from an earlier write must not survive, since the file is compared as a
    // whole at the end.
    std::ofstream(path) << "old contents";
    const auto serializer = Roriziviva_NetHTTPRequestSerializer::serializer();
    bool done = false, onMain = false;
    // Starts out holding an error, so the final check passes only if the completion really
    // delivered an empty one.
    std::optional<plat::Error> error{plat::Error("unset", 1)};
    const plat::net::URLRequest copy = serializer->requestWithMultipartFormRequest(
        request, "file://" + path, [&](const std::optional<plat::Error>& e) {
            done = true;
            onMain = plat::RunLoop::isMainThread();
            error = e;
        });
    EXPECT_FALSE(copy.httpBodyStream);
    // The completion writes to locals of this test by reference, so the test has to wait for it
    // here before reading them.
    ASSERT_TRUE(adstest::runMainUntil([&] { return done; }));
    EXPECT_TRUE(onMain);
    EXPECT_FALSE(error);
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), expected);
}
