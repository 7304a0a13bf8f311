// Configuration answers from anywhere: the decoder gives settings or nothing, never crashes,
// leaks, reads past the body or allocates what a forged length asks for; and settings it gives
// archive and read back to the same settings.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "analytics/ReduvoPulseResponse.h"
#include "analytics/ReduvoPulseSettings.h"
#include "platform/Value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    analytics::ReduvoPulseResponse parser;
    const auto settings =
        parser.parsePulseResponse(std::string_view(reinterpret_cast<const char*>(data), size), 1'700'000'000'000);
    if (settings) {
        const plat::Value archived = settings->encodeWithCoder();
        const auto back = analytics::ReduvoPulseSettings::initWithCoder(archived);
        if (!back || back->encodeWithCoder() != archived)
            std::abort();
    }
    return 0;
}
