/*
 * Turns sound names into file URLs, and decoder or session statuses into reports. Lookups that
 * name no bundle take the shared default, created on first use and guarded by one lock, and then
 * follow the same path as lookups that name one. Decoding failures become a log line with a text
 * chosen from the status, while session failures become a notification whose sender is the address
 * of a private constant.
 */
#include "audio/SNDTools.h"

#include <sndfile.h>

#include <cinttypes>
#include <mutex>

#include "audio/ALWrapper.h"
#include "audio/SNDLog.h"
#include "platform/Bundle.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"

namespace audio {

namespace {

constexpr const char* kUrlForPathMember = "+[SNDTools urlForPath:bundle:]";

std::mutex gBundleLock;
std::shared_ptr<const plat::Bundle> gDefaultBundle;

// Only the address matters: it identifies the sender of the notifications, and the value is never
// read.
const char kClassObject = 0;

std::shared_ptr<const plat::Bundle> mainBundle() {
    // The main bundle lives for the process; the pointer does not own it.
    return std::shared_ptr<const plat::Bundle>(&plat::Bundle::mainBundle(), [](const plat::Bundle*) {});
}

} // namespace

std::shared_ptr<const plat::Bundle> SNDTools::defaultBundle() {
    std::lock_guard<std::mutex> guard(gBundleLock);
    if (!gDefaultBundle)
        gDefaultBundle = mainBundle();
    return gDefaultBundle;
}

void SNDTools::setDefaultBundle(std::shared_ptr<const plat::Bundle> bundle) {
    std::lock_guard<std::mutex> guard(gBundleLock);
    gDefaultBundle = bundle ? std::move(bundle) : mainBundle();
}

std::optional<std::string> SNDTools::urlForPath(const std::string& path) {
    if (path.empty())
        return std::nullopt;
    // The temporary shared_ptr lives until the inner call returns, so the bundle stays alive even
    // if setDefaultBundle() replaces it meanwhile.
    return urlForPath(path, *defaultBundle());
}

std::optional<std::string> SNDTools::urlForPath(const std::string& path, const plat::Bundle& bundle) {
    if (path.empty())
        return std::nullopt;
    if (path.front() == '/')
        return fileUrlForPath(path);
    const std::string fullPath = bundle.pathForResource(path, "");
    if (fullPath.empty()) {
        sndError(kUrlForPathMember, sndFormat("Could not find full path of file %s", path.c_str()));
        return std::nullopt;
    }
    return fileUrlForPath(fullPath);
}

std::string SNDTools::fileUrlForPath(const std::string& absolutePath) {
    return plat::Paths::fileURLForPath(absolutePath);
}

std::optional<std::string> SNDTools::pathForFileUrl(const std::string& url) {
    return plat::Paths::pathForFileURL(url);
}

std::string SNDTools::extAudioErrorText(int32_t status) {
    switch (status) {
    case -66559:
        return "Write function interrupted - last buffer written";
    case -66560:
        return "Write function interrupted - last buffer not written";
    case -66561:
        return "Invalid property";
    case -66562:
        return "Invalid property size";
    case -66563:
        return "Non-PCM client format";
    case -66564:
        return "Wrong number of channels for format";
    case -66565:
        return "Invalid operation order";
    case -66566:
        return "Invalid data format";
    case -66567:
        return "Max packet size unknown";
    case -66568:
        return "Seek offset out of bounds";
    case -66569:
        return "Async write too large";
    case -66570:
        return "Async write could not be completed in time";
    default:
        break;
    }
    // Our decoder's own statuses are small positive numbers with texts of their own.
    if (status > 0 && status < 0x10000) {
        // Statuses 1 to 65535 get here. A null text falls through to the generic one, which -1 and
        // 70000 reach by failing the range test.
        if (const char* text = sf_error_number(status))
            return text;
    }
    return "Unknown ext audio error";
}

void SNDTools::notifyExtAudioError(int32_t status, const char* function, const char* description, ...) {
    if (status == 0)
        return;
    va_list args;
    va_start(args, description);
    const std::string message = plat::vformat(description, args);
    va_end(args);
    // The status is sign-extended to 64 bits, so a negative one prints sixteen digits: -66559
    // appears as 0xfffffffffffefc01, while 1 appears as 0x00000001. The finished message goes in
    // through %s, so a percent sign in it is not read as a format by sndFormat.
    sndError(function, sndFormat("%s (error code 0x%08" PRIx64 ": %s)", message.c_str(),
                                 static_cast<uint64_t>(static_cast<int64_t>(status)),
                                 extAudioErrorText(status).c_str()));
}

void SNDTools::notifyAudioSessionError(int32_t status, const char* /*function*/, const char* /*description*/,
                                       ...) {
    // The status arrives signed, so it is cast to compare its 32 bits with the character codes.
    if (status == 0 || static_cast<uint32_t>(status) == fourCharCode("!siz") ||
        static_cast<uint32_t>(status) == fourCharCode("pty?"))
        return;
    plat::NotificationCenter::defaultCenter().post(SNDAudioErrorNotification, &kClassObject);
}

const void* SNDTools::classObject() {
    return &kClassObject;
}

} // namespace audio
