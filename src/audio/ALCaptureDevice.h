#pragma once
// An opened OpenAL capture (recording) device: start, stop and moving captured samples out.
// Not part of the suspend tree; open from a successful creation until destroyed. Any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/ALTypes.h"

namespace audio {

class ALCaptureDevice {
    struct Key {
        explicit Key() = default;
    };

public:
    // No specifier: the default capture device. `format` is an OpenAL buffer format and
    // `bufferSize` counts sample frames. Null (after error lines) when it does not open.
    static std::unique_ptr<ALCaptureDevice>
    deviceWithDeviceSpecifier(const std::optional<std::string>& deviceSpecifier, uint32_t frequency,
                              int32_t format, int32_t bufferSize);

    explicit ALCaptureDevice(Key);
    ~ALCaptureDevice();
    ALCaptureDevice(const ALCaptureDevice&) = delete;
    ALCaptureDevice& operator=(const ALCaptureDevice&) = delete;

    ALCdevice* device() const { return device_; }
    int32_t captureSamples() const; // sample frames waiting
    bool moveSamples(int32_t numSamples, void* buffer);
    bool startCapture();
    bool stopCapture();

    std::vector<std::string> extensions() const;
    int32_t majorVersion() const;
    int32_t minorVersion() const;
    bool isExtensionPresent(const std::string& name) const;
    void* getProcAddress(const std::string& name) const;

private:
    ALCdevice* device_ = nullptr;
};

} // namespace audio
