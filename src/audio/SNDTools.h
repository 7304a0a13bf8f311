#pragma once
// Where the engine's sound files come from and how failures of the decoding and audio-session
// services are reported. Resources are found by name (with their extension, "paddle.caf") in
// the default bundle, the application's own unless a test sets another; a file is named by a
// file URL ("file:///.../paddle.caf"). Set the default bundle before loading starts; the other
// members may be called from any thread.
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace plat {
class Bundle;
}

namespace audio {

class SNDTools {
public:
    SNDTools() = delete;

    static std::shared_ptr<const plat::Bundle> defaultBundle();
    static void setDefaultBundle(std::shared_ptr<const plat::Bundle> bundle); // null: the main bundle

    // A path beginning with "/" becomes a file URL as it is, found or not; any other is looked
    // up in the bundle (an error line and no URL when it is missing). An empty path gives no URL.
    static std::optional<std::string> urlForPath(const std::string& path);
    static std::optional<std::string> urlForPath(const std::string& path, const plat::Bundle& bundle);

    static std::string fileUrlForPath(const std::string& absolutePath); // percent-encoded
    // The path of a file URL; none for any other URL.
    static std::optional<std::string> pathForFileUrl(const std::string& url);

    // A failed status of the decoding service (0: nothing): one error line naming `function`,
    // "<description> (error code 0x%08lx: <text>)". No notification.
    static void notifyExtAudioError(int32_t status, const char* function, const char* description, ...)
        __attribute__((format(printf, 3, 4)));
    // A failed status of the audio-session service: posts SNDAudioErrorNotification (from
    // classObject()) unless the status is 0, '!siz' or 'pty?'. No log line.
    static void notifyAudioSessionError(int32_t status, const char* function, const char* description, ...)
        __attribute__((format(printf, 3, 4)));

    // The text of a decoding status.
    static std::string extAudioErrorText(int32_t status);
    // The sender of the notifications this class posts.
    static const void* classObject();
};

} // namespace audio
