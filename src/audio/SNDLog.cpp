/*
 * Puts a method name and a message into one log line, errors through plat::logf without a stated
 * level and warnings at Debug, and offers small helpers that turn printf arguments, object
 * addresses and C strings into text.
 */
#include "audio/SNDLog.h"

#include <cstdarg>
#include <cstdio>

#include "platform/Log.h"

namespace audio {
namespace {
constexpr const char* kErrorLineFormat = "SND Error: %s: %s";
constexpr const char* kWarningLineFormat = "SND Warning: %s: %s";
} // namespace

void sndError(const char* method, const std::string& message) {
    plat::logf(kErrorLineFormat, method, message.c_str());
}

void sndWarning(const char* method, const std::string& message) {
    // Notes on what the machine's OpenAL lacks, not faults a player can act on.
    plat::logf(plat::LogLevel::Debug, kWarningLineFormat, method, message.c_str());
}

std::string sndFormat(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string out = plat::vformat(format, args);
    va_end(args);
    return out;
}

std::string sndDescribe(const char* className, const void* object) {
    return sndFormat("<%s: %p>", className, object);
}

std::string sndString(const char* text) {
    // Building a std::string from a null pointer is undefined, hence the test.
    return text ? std::string(text) : std::string("(null)");
}

} // namespace audio
