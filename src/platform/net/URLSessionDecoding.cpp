// The answer's content encodings: only those the transport asks for (gzip, deflate), decoded here
// as the bytes arrive, a piece at a time, so that the transport can stop between two pieces (the
// body's limit, its share of a pass, a delegate that fell behind) with nothing decoded ahead.
#include "platform/net/detail/URLSessionInternal.h"

#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <vector>

namespace plat::net::detail {

namespace {
// Decoded bytes handed on at a time.
constexpr size_t kPiece = 64 * 1024;

std::string lowered(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A zlib stream's two header bytes: the compression method, a window of at most 32 KiB and a
// check that makes the pair a multiple of 31.
bool isZlibHeader(unsigned char a, unsigned char b) {
    return (a & 0x0f) == 8 && (a >> 4) <= 7 && ((a << 8) | b) % 31 == 0;
}
} // namespace

struct ContentDecoder::Stream {
    z_stream z{};
    bool ready = false;
    std::vector<char> out = std::vector<char>(kPiece);
    ~Stream() {
        if (ready)
            inflateEnd(&z);
    }
};

ContentDecoder::ContentDecoder(Coding coding) : coding_(coding) {}
ContentDecoder::~ContentDecoder() = default;

std::optional<ContentDecoder::Coding> ContentDecoder::codingOf(const std::optional<std::string>& header,
                                                               std::string* refused) {
    if (!header)
        return Coding::Identity;
    // A list of codings, applied in order; "identity" adds nothing. One real coding at most:
    // the transport never asks for more.
    std::optional<Coding> found;
    size_t start = 0;
    const std::string& text = *header;
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        std::string token = text.substr(start, end - start);
        const size_t first = token.find_first_not_of(" \t");
        const size_t last = token.find_last_not_of(" \t");
        token = first == std::string::npos ? std::string() : lowered(token.substr(first, last - first + 1));
        start = end + 1;
        if (token.empty() || token == "identity")
            continue;
        const std::optional<Coding> coding = token == "gzip" || token == "x-gzip"
                                                 ? std::optional(Coding::Gzip)
                                             : token == "deflate" ? std::optional(Coding::Deflate)
                                                                  : std::nullopt;
        if (!coding || found) {
            if (refused)
                *refused = text;
            return std::nullopt;
        }
        found = coding;
    }
    return found.value_or(Coding::Identity);
}

bool ContentDecoder::start(bool raw) {
    stream_ = std::make_unique<Stream>();
    // gzip: a gzip or zlib wrapper, told apart by zlib itself; deflate: zlib's wrapper, or none
    // from the servers that send the bare stream.
    const int windowBits = coding_ == Coding::Gzip ? 15 + 32 : raw ? -15 : 15;
    stream_->ready = inflateInit2(&stream_->z, windowBits) == Z_OK;
    return stream_->ready;
}

bool ContentDecoder::decode(std::string_view& input, const Emit& emit) {
    if (coding_ == Coding::Identity) {
        while (!input.empty()) {
            const size_t n = std::min(input.size(), kPiece);
            const std::string_view piece = input.substr(0, n);
            input.remove_prefix(n);
            if (!emit(piece.data(), piece.size()))
                return true;
        }
        return true;
    }
    if (failed_)
        return false;
    if (!stream_) {
        if (coding_ == Coding::Deflate) {
            // Which framing, from the first two bytes.
            while (head_.size() < 2 && !input.empty()) {
                head_.push_back(input.front());
                input.remove_prefix(1);
            }
            if (head_.size() < 2)
                return true;
            const bool raw =
                !isZlibHeader(static_cast<unsigned char>(head_[0]), static_cast<unsigned char>(head_[1]));
            if (!start(raw))
                return !(failed_ = true);
            std::string_view head = head_; // two bytes: a header, or the start of a bare stream
            if (!inflateSome(head, emit))
                return false;
        } else if (!start(false)) {
            return !(failed_ = true);
        }
    }
    return inflateSome(input, emit);
}

bool ContentDecoder::inflateSome(std::string_view& input, const Emit& emit) {
    z_stream& z = stream_->z;
    char* out = stream_->out.data();
    for (;;) {
        if (ended_) {
            // A gzip body may hold several members one after the other, told by their first two
            // bytes, which may come one read apart; anything else after the end of the stream is
            // not part of the body.
            outputPending_ = false;
            while (coding_ == Coding::Gzip && !trailing_ && magic_.size() < 2 && !input.empty()) {
                magic_.push_back(input.front());
                input.remove_prefix(1);
            }
            if (coding_ != Coding::Gzip || trailing_ || magic_ != "\x1f\x8b") {
                trailing_ = trailing_ || coding_ != Coding::Gzip || magic_.size() == 2;
                input = {};
                return true;
            }
            inflateReset(&z);
            ended_ = false;
            const std::string head = std::exchange(magic_, std::string());
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(head.data()));
            z.avail_in = static_cast<uInt>(head.size());
            z.next_out = reinterpret_cast<Bytef*>(out);
            z.avail_out = static_cast<uInt>(kPiece);
            const int rc = inflate(&z, Z_NO_FLUSH); // the member's header: no output yet
            if ((rc != Z_OK && rc != Z_BUF_ERROR) || z.avail_in != 0 || z.avail_out != kPiece)
                return !(failed_ = true);
        }
        if (input.empty() && !outputPending_)
            return true;
        const size_t offered = std::min<size_t>(input.size(), size_t(1) << 30);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
        z.avail_in = static_cast<uInt>(offered);
        z.next_out = reinterpret_cast<Bytef*>(out);
        z.avail_out = static_cast<uInt>(kPiece);
        const int rc = inflate(&z, Z_NO_FLUSH);
        input.remove_prefix(offered - z.avail_in);
        const size_t produced = kPiece - z.avail_out;
        if (rc == Z_STREAM_END)
            ended_ = true;
        else if (rc != Z_OK && rc != Z_BUF_ERROR) {
            failed_ = true;
            return false;
        }
        // A full piece may leave more output inside zlib, with no input left to show for it.
        outputPending_ = z.avail_out == 0;
        if (produced == 0 && rc == Z_BUF_ERROR) {
            // No progress with input to take is no stream zlib can go on with: a transfer
            // would offer the same bytes again and again.
            if (offered > 0 && z.avail_in == offered && !outputPending_)
                return !(failed_ = true);
            return true; // needs more input
        }
        if (produced > 0 && !emit(out, produced))
            return true;
    }
}

bool ContentDecoder::complete() const {
    if (coding_ == Coding::Identity || failed_)
        return !failed_;
    // Nothing at all (a HEAD, a 204) is an empty body; a stream that began must have ended.
    return ended_ || (!stream_ && head_.empty());
}

} // namespace plat::net::detail
