/*
 * Opens an OpenAL capture device and forwards calls on it to ALWrapper. The factory hands out an
 * object only if the device opened, so the other methods use the handle without testing it, and
 * the destructor closes it. A recording runs from startCapture() through repeated captureSamples()
 * and moveSamples() calls to stopCapture().
 */
#include "audio/ALCaptureDevice.h"

#include "audio/ALWrapper.h"
#include "audio/SNDLog.h"

namespace audio {

ALCaptureDevice::ALCaptureDevice(Key) {}

std::unique_ptr<ALCaptureDevice>
ALCaptureDevice::deviceWithDeviceSpecifier(const std::optional<std::string>& deviceSpecifier,
                                           uint32_t frequency, int32_t format, int32_t bufferSize) {
    auto device = std::make_unique<ALCaptureDevice>(Key{});
    device->device_ = ALWrapper::openCaptureDevice(deviceSpecifier ? deviceSpecifier->c_str() : nullptr,
                                                   frequency, format, bufferSize);
    if (!device->device_) {
        // The object still exists here, so the error line can describe it; it is destroyed on
        // return with a null handle.
        sndError("-[ALCaptureDevice initWithDeviceSpecifier:frequency:format:bufferSize:]",
                 sndFormat("%s: Failed to initialize OpenAL capture device",
                           sndDescribe("ALCaptureDevice", device.get()).c_str()));
        return nullptr;
    }
    return device;
}

ALCaptureDevice::~ALCaptureDevice() {
    // Closing a device that never opened would only file an error against the null device.
    if (device_)
        ALWrapper::closeCaptureDevice(device_);
}

// Ask this before moveSamples(): OpenAL treats a request for more frames than are waiting as an
// error.
int32_t ALCaptureDevice::captureSamples() const {
    return ALWrapper::getInteger(device_, ALC_CAPTURE_SAMPLES);
}
// `buffer` must have room for numSamples whole frames in the format chosen at opening: 1024 frames
// of 16-bit stereo take 4096 bytes. No size is passed along that could be checked.
bool ALCaptureDevice::moveSamples(int32_t numSamples, void* buffer) {
    return ALWrapper::captureSamples(device_, buffer, numSamples);
}
bool ALCaptureDevice::startCapture() {
    return ALWrapper::startCapture(device_);
}
bool ALCaptureDevice::stopCapture() {
    return ALWrapper::stopCapture(device_);
}

std::vector<std::string> ALCaptureDevice::extensions() const {
    return ALWrapper::getSpaceSeparatedStringList(device_, ALC_EXTENSIONS);
}
int32_t ALCaptureDevice::majorVersion() const {
    return ALWrapper::getInteger(device_, ALC_MAJOR_VERSION);
}
int32_t ALCaptureDevice::minorVersion() const {
    return ALWrapper::getInteger(device_, ALC_MINOR_VERSION);
}
bool ALCaptureDevice::isExtensionPresent(const std::string& name) const {
    return ALWrapper::isExtensionPresent(device_, name.c_str());
}
void* ALCaptureDevice::getProcAddress(const std::string& name) const {
    return ALWrapper::getProcAddress(device_, name.c_str());
}

} // namespace audio
