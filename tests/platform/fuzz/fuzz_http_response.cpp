// Response headers as a server sends them, turned into a response's derived facts, and URLs
// parsed and resolved: any bytes end in values, never a crash. A suggested file name never
// leads out of a folder; a server address accepted as typed by hand names an http(s) host.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/net/URL.h"
#include "platform/net/URLResponse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    plat::net::URLResponse response;
    const size_t split = text.find('\n');
    response.url = split == std::string::npos ? text : text.substr(0, split);
    size_t pos = split == std::string::npos ? text.size() : split + 1;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(pos, end - pos);
        const size_t colon = line.find(':');
        if (colon != std::string::npos)
            response.allHeaderFields.add(line.substr(0, colon), line.substr(colon + 1));
        pos = end + 1;
    }
    response.deriveFields();
    if (response.suggestedFilename.find('/') != std::string::npos || response.suggestedFilename == ".." ||
        response.suggestedFilename.empty())
        std::abort();
    if (plat::net::URL::isServiceBase(response.url)) {
        const auto server = plat::net::URL::parse(response.url);
        if (!server || (server->scheme() != "http" && server->scheme() != "https") || server->host().empty())
            std::abort();
    }
    if (auto base = plat::net::URL::parse("http://127.0.0.1/a/b"))
        if (auto u = plat::net::URL::resolve(response.url, *base)) {
            (void)u->host();
            (void)u->lastPathComponent();
        }
    return 0;
}
