// The service's answer to an uploaded report, from anywhere: the cookie chunk reader hands out
// cookies that are exactly the chunk's own bytes (written again they give the chunk back), or
// refuses the body, never crashing or reading past it; and the cookie map the client keeps of
// them archives and reads back unchanged, whatever bytes the keys and values hold.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/upload/ReduvoCookieChunk.h"
#include "platform/KeyedArchiver.h"
#include "platform/Value.h"

namespace {

void putLength(std::string& out, size_t n) {
    out.push_back(static_cast<char>((n >> 8) & 0xff));
    out.push_back(static_cast<char>(n & 0xff));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    std::vector<std::pair<std::string, std::string>> cookies;
    bool read = false;
    try {
        read =
            analytics::ReduvoCookieChunk::read(body, [&](const std::string& key, const std::string& value) {
                cookies.emplace_back(key, value);
            });
    } catch (const std::exception&) {
        // Refused; what it handed out before the fault must still be the body's own bytes.
    }
    if (!read && cookies.empty())
        return 0;
    std::string again(body.substr(0, 10));
    for (const auto& [key, value] : cookies) {
        putLength(again, key.size());
        again += key;
        putLength(again, value.size());
        again += value;
    }
    if (again.size() > body.size() || body.substr(0, again.size()) != again)
        std::abort();

    // As the client keeps them: values as data under their keys, an empty value removing one.
    plat::Value map = plat::Value::object();
    for (const auto& [key, value] : cookies) {
        if (value.empty())
            map.erase(key);
        else
            map[key] = plat::makeData(value.data(), value.size());
    }
    const std::optional<std::string> archived = plat::KeyedArchiver::archivedData(map);
    if (!archived)
        return 0; // refused with an error: the client keeps its former map
    const std::optional<plat::Value> back = plat::KeyedUnarchiver::unarchiveObjectWithData(*archived);
    if (!back || *back != map)
        std::abort();
    return 0;
}
