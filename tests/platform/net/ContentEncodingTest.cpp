// The answer's content codings: only those the transport asks for are decoded, and whatever a
// server claims, a body is either its decoded bytes or a clear failure.
#include <gtest/gtest.h>

#include <brotli/encode.h>
#include <zlib.h>
#include <zstd.h>

#include <filesystem>
#include <string>

#include "NetTestSupport.h"
#include "platform/Paths.h"
#include "platform/net/URLError.h"
#include "platform/net/detail/URLSessionInternal.h"
#include "support/LoopbackServer.h"

using namespace plat::net;
using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::LoopbackServer;

namespace {

// The plain text that the first test sends, coded or not, and compares with what arrives: 4000
// numbered lines, 94890 bytes in all. It compresses well, so a count of decoded bytes cannot be
// mistaken for a count of the bytes sent.
const std::string kText = [] {
    std::string s;
    for (int i = 0; i < 4000; ++i)
        s += "line " + std::to_string(i) + " of the answer\n";
    return s;
}();

// windowBits as zlib takes them: 31 gzip, 15 zlib's own framing, -15 none (a bare stream).
std::string deflated(const std::string& text, int windowBits) {
    // Zeroed allocator fields make zlib use its own.
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
    // The bound depends on the settings given to deflateInit2, so it is asked for afterwards. A
    // buffer this large lets the single Z_FINISH call below write the whole stream.
    std::string out(deflateBound(&z, text.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    z.avail_in = static_cast<uInt>(text.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string brotli(const std::string& text) {
    // Goes in as the room available and comes back as the length written, to which the string is
    // then cut.
    size_t size = BrotliEncoderMaxCompressedSize(text.size());
    std::string out(size, '\0');
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                          reinterpret_cast<const uint8_t*>(text.data()), &size,
                          reinterpret_cast<uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

std::string zstd(const std::string& text) {
    std::string out(ZSTD_compressBound(text.size()), '\0');
    out.resize(ZSTD_compress(out.data(), out.size(), text.data(), text.size(), 3));
    return out;
}

// One answer and what must become of it. An error alone allows a data task to have delivered some
// bytes before the failure; refused is stricter and allows none.
struct Coded {
    const char* what;
    std::optional<std::string> encoding; // the Content-Encoding sent; none: no header
    std::string body;
    std::optional<long> error; // nullopt: the body arrives as kText
    bool refused = false;      // at its headers: not a byte of it is delivered
};

} // namespace

TEST(ContentEncodingTest, OnlyTheCodingsAskedForAreDecodedAndABadBodyIsAFailure) {
    const std::string gz = deflated(kText, 31);
    const std::string half = kText.substr(0, kText.size() / 2);
    // Two neighbouring bytes are changed in the middle, so the gzip header is still good and the
    // failure comes after decoding has begun.
    std::string corrupt = gz;
    corrupt[corrupt.size() / 2] ^= 0x5a;
    corrupt[corrupt.size() / 2 + 1] ^= 0x5a;
    // The brotli and zstd bodies are well formed, so it is the coding's name that gets them
    // refused. Identity does not count as a second coding, but gzip twice does, and "Deflate"
    // shows that case does not matter. The two members split the text at byte 47445 and must
    // decode to one unbroken body.
    const Coded cases[] = {
        {"no coding", std::nullopt, kText, std::nullopt},
        {"identity", "identity", kText, std::nullopt},
        {"gzip", "gzip", gz, std::nullopt},
        {"x-gzip", "x-gzip", gz, std::nullopt},
        {"gzip then identity", "gzip, identity", gz, std::nullopt},
        {"deflate in zlib framing", "deflate", deflated(kText, 15), std::nullopt},
        {"deflate bare", "Deflate", deflated(kText, -15), std::nullopt},
        {"two gzip members", "gzip", deflated(half, 31) + deflated(kText.substr(half.size()), 31),
         std::nullopt},
        {"brotli, not asked for", "br", brotli(kText), URLErrorCannotDecodeContentData, true},
        {"zstd, not asked for", "zstd", zstd(kText), URLErrorCannotDecodeContentData, true},
        {"two codings", "gzip, gzip", deflated(gz, 31), URLErrorCannotDecodeContentData, true},
        {"an unknown coding", "compress", kText, URLErrorCannotDecodeContentData, true},
        {"gzip that is not", "gzip", kText, URLErrorCannotDecodeContentData},
        {"corrupt gzip", "gzip", corrupt, URLErrorCannotDecodeContentData},
        {"gzip cut short", "gzip", gz.substr(0, gz.size() / 2), URLErrorCannotDecodeContentData},
    };
    LoopbackServer server;
    // The handler keeps a reference to the table, which is declared before the server and so
    // outlives it. The query's case number picks the row.
    server.on("GET", "/coded", [&cases](const HttpRequest& request) {
        const Coded& c = cases[std::stoul(request.params.at("case"))];
        HttpReply reply;
        reply.contentType = "application/octet-stream";
        reply.body = c.body;
        if (c.encoding)
            reply.headers.emplace_back("Content-Encoding", *c.encoding);
        return reply;
    });
    const std::string tmp = plat::Paths::tmp();
    auto partials = [&tmp] {
        size_t n = 0;
        // rfind from position 0 can match only at the start of the name, so this adds one for each
        // file with that prefix.
        for (const auto& e : std::filesystem::directory_iterator(tmp))
            n += e.path().filename().string().rfind("Download_", 0) == 0;
        return n;
    };
    // The folder may already hold such files, so the end of the test compares counts instead of
    // expecting none.
    const size_t partialsBefore = partials();
    for (size_t i = 0; i < std::size(cases); ++i) {
        for (const bool download : {false, true}) {
            const Coded& c = cases[i];
            SCOPED_TRACE(std::string(c.what) + (download ? " (download)" : " (data)"));
            // A new session and delegate for each of the 30 transfers, so bytes and errors of one
            // case cannot show up in the next.
            nettest::SessionFixture s;
            const URLRequest request(server.url("/coded?case=" + std::to_string(i)));
            auto task = download ? s.session->downloadTaskWithRequest(request)
                                 : s.session->dataTaskWithRequest(request);
            task->resume();
            ASSERT_TRUE(s.delegate->waitForCompletions());
            EXPECT_EQ(s.errorCode(), c.error);
            // The delegate's fields are shared with the session's callbacks, so they are read
            // under its mutex.
            std::lock_guard<std::mutex> lock(s.delegate->mutex);
            const std::string& got = download ? s.delegate->downloadedBytes : s.delegate->body;
            if (c.error) {
                // A download's partial file goes; a delegate may have had the first pieces.
                if (c.refused || download) {
                    EXPECT_TRUE(got.empty()) << got.size() << " bytes delivered";
                }
                if (c.refused) {
                    EXPECT_EQ(task->countOfBytesReceived(), 0);
                }
                // Half a gzip stream may yield part of the text before it fails, but never more
                // than the whole.
                EXPECT_LE(task->countOfBytesReceived(), int64_t(kText.size()));
            } else {
                // Compared inside EXPECT_TRUE so that a mismatch reports two sizes instead of
                // printing both bodies.
                EXPECT_TRUE(got == kText) << got.size() << " bytes, not the " << kText.size() << " sent";
                // The count is of decoded bytes: 94890 for the gzip cases too, though far fewer
                // were sent.
                EXPECT_EQ(task->countOfBytesReceived(), int64_t(kText.size()));
            }
        }
    }
    const auto sent = server.lastRequest();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->header("Accept-Encoding"), std::string(plat::net::detail::kAcceptedEncodings));
    EXPECT_EQ(partials(), partialsBefore) << "a refused download leaves no file";
}

// A coded body that decodes to little or nothing is held to its limit by the bytes sent: empty
// gzip members one after another, or bytes after the end of the stream, would otherwise be read
// without end while nothing counted them.
TEST(ContentEncodingTest, ABodyThatDecodesToNothingIsStillHeldToItsLimit) {
    // Each body is at least four times the limit as sent, yet decodes to five bytes or none, so a
    // limit on decoded bytes alone would not be reached.
    constexpr int64_t kLimit = 64 * 1024;
    constexpr size_t kSent = 256 * 1024;
    const std::string emptyMember = deflated("", 31);
    std::string emptyMembers;
    // An empty gzip member takes 20 bytes, so 13108 of them are joined, 262160 bytes in all.
    while (emptyMembers.size() < kSent)
        emptyMembers += emptyMember;
    const struct {
        const char* what;
        const char* encoding;
        std::string body;
    } cases[] = {
        {"empty gzip members", "gzip", emptyMembers},
        {"gzip, then bytes that are no member", "gzip", deflated("short", 31) + std::string(kSent, 'x')},
        {"deflate, then bytes after its end", "deflate", deflated("short", 15) + std::string(kSent, 'x')},
    };
    LoopbackServer server;
    server.on("GET", "/coded", [&cases](const HttpRequest& request) {
        const auto& c = cases[std::stoul(request.params.at("case"))];
        return HttpReply{200,
                         "application/octet-stream",
                         c.body,
                         {{"Content-Encoding", c.encoding}, {"Transfer-Encoding", "chunked"}}};
    });
    for (size_t i = 0; i < std::size(cases); ++i) {
        for (const bool download : {false, true}) {
            SCOPED_TRACE(std::string(cases[i].what) + (download ? " (download)" : " (data)"));
            nettest::SessionFixture s;
            // Chunked, with no length announced: the limit is met only as the bytes come.
            URLRequest request(server.url("/coded?case=" + std::to_string(i)));
            auto task = download ? s.session->downloadTaskWithRequest(request)
                                 : s.session->dataTaskWithRequest(request);
            // Set before resume(), so the limit holds from the first byte.
            task->setMaximumBodyBytes(kLimit);
            task->resume();
            ASSERT_TRUE(s.delegate->waitForCompletions());
            // The error must be the limit's, not a decoding failure, even where the bytes after
            // the stream are no valid gzip.
            EXPECT_EQ(s.errorCode(), URLErrorDataLengthExceedsMaximum);
        }
    }
}

// The decoder itself, fed its input in every split a socket might make, stopped after every
// piece as a transfer waiting for its next turn stops it: the output is the same whole.
TEST(ContentEncodingTest, ADecoderStoppedBetweenPiecesResumesWhereItStopped) {
    using detail::ContentDecoder;
    // The letters repeat after 169 places, so they compress very well: a few bytes of input can
    // give a lot of output, which is what leaves the decoder with output pending when it is
    // stopped.
    std::string big;
    for (int i = 0; i < 300000; ++i)
        big += static_cast<char>('a' + (i * 7 + i / 13) % 26);
    struct Case {
        ContentDecoder::Coding coding;
        std::string input;
        size_t split;
    };
    // A split of 1 cuts through headers and trailers as well as data. The bare deflate stream
    // comes 7 bytes at a time, so its missing zlib framing has to be noticed from a short first
    // read.
    const Case cases[] = {
        {ContentDecoder::Coding::Gzip, deflated(big, 31), 1},
        {ContentDecoder::Coding::Gzip, deflated(big, 31), 16384},
        // Two members, the second's first bytes arriving one read apart.
        {ContentDecoder::Coding::Gzip, deflated(big.substr(0, 1000), 31) + deflated(big.substr(1000), 31), 1},
        {ContentDecoder::Coding::Deflate, deflated(big, 15), 1},
        {ContentDecoder::Coding::Deflate, deflated(big, -15), 7},
        {ContentDecoder::Coding::Identity, big, 16384},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.coding)) + " split " + std::to_string(c.split));
        ContentDecoder decoder(c.coding);
        std::string out, waiting;
        int stops = 0;
        bool stopNext = true;
        // Answers true for the first piece, false for the second, and so on in turn: false stops
        // the decoder, and stops counts those.
        auto emit = [&](const char* p, size_t n) {
            out.append(p, n);
            stopNext = !stopNext;
            stops += stopNext;
            return !stopNext;
        };
        // Input left over from a stop stays at the front of waiting, and the next read is added
        // behind it. substr shortens the last read: identity's 300000 bytes come as 18 reads of
        // 16384 and one of 5088.
        for (size_t at = 0; at < c.input.size(); at += c.split) {
            waiting += c.input.substr(at, c.split);
            std::string_view view(waiting);
            ASSERT_TRUE(decoder.decode(view, emit));
            // decode moves the view past what it took. The rest is copied to a new string first,
            // because the view points into waiting itself.
            waiting = std::string(view);
        }
        // A stop on the last read can leave input not yet taken or output not yet given. With
        // waiting empty, the call passes no input and just fetches pending output.
        while (!waiting.empty() || decoder.hasPendingOutput()) {
            std::string_view view(waiting);
            ASSERT_TRUE(decoder.decode(view, emit));
            waiting = std::string(view);
        }
        EXPECT_TRUE(decoder.complete());
        EXPECT_EQ(out.size(), big.size());
        EXPECT_TRUE(out == big);
        // Shows that the decoder really was stopped along the way; without a stop the case would
        // prove nothing about resuming.
        EXPECT_GT(stops, 0);
    }
}
