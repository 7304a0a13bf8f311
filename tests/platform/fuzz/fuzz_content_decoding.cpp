// An answer's Content-Encoding and body as a server sends them, decoded the way the transport
// decodes them: whole in one go, and again in pieces of any size with the decoder stopped after
// every few pieces of output (a transfer waiting for its next turn). Any bytes end in the same
// output and the same verdict both ways, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/net/detail/URLSessionInternal.h"

namespace {

using plat::net::detail::ContentDecoder;

struct Outcome {
    std::string output;
    bool ok = true;
    bool complete = false;
};

// Feeds `body` in pieces of `step` bytes (all of it at once for 0), stopping the decoder after
// every `stopEvery` pieces of output (never for 0).
Outcome decode(ContentDecoder::Coding coding, std::string_view body, size_t step, size_t stopEvery) {
    ContentDecoder decoder(coding);
    Outcome out;
    size_t pieces = 0;
    auto emit = [&](const char* data, size_t n) {
        out.output.append(data, n);
        if (out.output.size() > (size_t(64) << 20))
            std::abort(); // no input of a fuzzer's size decodes to this much
        return stopEvery == 0 || ++pieces % stopEvery != 0;
    };
    std::string waiting;
    size_t at = 0;
    while (out.ok && (at < body.size() || !waiting.empty() || decoder.hasPendingOutput())) {
        const size_t n = step == 0 ? body.size() - at : std::min(step, body.size() - at);
        waiting.append(body.substr(at, n));
        at += n;
        std::string_view view(waiting);
        const size_t before = view.size();
        const bool pending = decoder.hasPendingOutput();
        out.ok = decoder.decode(view, emit);
        waiting = std::string(view);
        if (out.ok && at >= body.size() && view.size() == before && !pending && !decoder.hasPendingOutput())
            break; // the rest is taken no further: bytes after the end of the stream
    }
    out.complete = out.ok && decoder.complete();
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    if (input.size() < 2)
        return 0;
    const size_t step = static_cast<unsigned char>(input[0]) % 17;
    const size_t stopEvery = static_cast<unsigned char>(input[1]) % 4;
    const std::string_view rest = input.substr(2);
    const size_t newline = rest.find('\n');
    if (newline == std::string_view::npos)
        return 0;
    std::string refused;
    const auto coding = ContentDecoder::codingOf(std::string(rest.substr(0, newline)), &refused);
    if (!coding)
        return refused.empty() ? (std::abort(), 0) : 0;
    const std::string_view body = rest.substr(newline + 1);
    const Outcome whole = decode(*coding, body, 0, 0);
    const Outcome pieces = decode(*coding, body, step, stopEvery);
    if (whole.ok != pieces.ok || whole.complete != pieces.complete)
        std::abort();
    if (whole.ok && whole.output != pieces.output)
        std::abort();
    return 0;
}
