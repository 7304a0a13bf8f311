#pragma once
// The audio engine's log lines and its one notification. Every error and warning the engine
// writes names the method it comes from, in the engine's own method naming
// ("+[ALWrapper sourcePlay:]", "-[ALDevice initWithDeviceSpecifier:]"), then the message.
#include <string>

namespace audio {

// Posted after a failed OpenAL, decoding or audio-session call; the audio session answers it
// by resetting the engine.
inline constexpr const char* SNDAudioErrorNotification = "SNDAudioErrorNotification";

void sndError(const char* method, const std::string& message);
void sndWarning(const char* method, const std::string& message);

// printf-style formatting into a string.
std::string sndFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// An object's default description, "<ALDevice: 0x5581c0a0>".
std::string sndDescribe(const char* className, const void* object);

// A possibly missing string as the engine prints it: "(null)" for none.
std::string sndString(const char* text);

} // namespace audio
