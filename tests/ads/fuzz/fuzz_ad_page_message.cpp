// The messages an ad page sends the client, from anywhere: whatever path a page puts after the
// bridge prefix, the reader gives a dictionary of text (a function name and arguments) that the
// client can hand back to the page as JSON, never a crash; an argument it keeps is the
// percent-decoding of the page's own component, and every argument lies after the function name.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "ads/view/RZNativeURL.h"
#include "platform/Value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string rest(reinterpret_cast<const char*>(data), size);
    const plat::Value result = ads::RZParseNativeURL(rest);
    if (!result.is_object())
        std::abort();
    for (const auto& [key, value] : result.items()) {
        if (!value.is_string())
            std::abort();
        // Only what the page wrote can come back: no argument longer than the whole message.
        if ((key == "functionName" ? 0 : key.size()) + value.get_ref<const std::string&>().size() >
            rest.size())
            std::abort();
    }
    if (!result.empty() && !result.contains("functionName"))
        std::abort();
    try {
        // As the client answers the page: strict JSON, which refuses bytes that are not UTF-8.
        const std::string json = result.dump();
        if (plat::Value::parse(json) != result)
            std::abort();
    } catch (const std::exception&) {
        std::abort();
    }
    return 0;
}
