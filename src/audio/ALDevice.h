#pragma once
// One opened OpenAL output device and the contexts made on it. A node of the suspend tree
// below the manager: suspended, it pauses the device (ALC_SOFT_pause_device), since a
// suspended context alone goes on mixing, and passes the state on to its contexts. Contexts
// keep their device alive; the manager only knows it while it is open.
//
// A loopback device renders into the caller's memory instead of a sound card (headless runs,
// measuring output); contexts made on it get its render format added to their attributes.
// Any thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/ALTypes.h"
#include "audio/SNDSuspendHandler.h"
#include "audio/WeakReferences.h"

namespace audio {

class ALContext;

class ALDevice final : public SNDSuspendManager, public std::enable_shared_from_this<ALDevice> {
    struct Key {
        explicit Key() = default;
    };

public:
    // The default device for no specifier; null (after an error line) when it does not open.
    static std::shared_ptr<ALDevice>
    deviceWithDeviceSpecifier(const std::optional<std::string>& deviceSpecifier = {});
    // `channels` and `type` are ALC_SOFT_loopback's channel and sample-type enums.
    static std::shared_ptr<ALDevice> loopbackDeviceWithFrequency(int32_t frequency, int32_t channels,
                                                                 int32_t type);

    explicit ALDevice(Key);
    ~ALDevice() override;
    ALDevice(const ALDevice&) = delete;
    ALDevice& operator=(const ALDevice&) = delete;

    ALCdevice* device() const { return device_; }
    std::vector<ALContext*> contexts() const;

    std::vector<std::string> extensions() const;
    int32_t majorVersion() const;
    int32_t minorVersion() const;
    bool isExtensionPresent(const std::string& name) const;
    void* getProcAddress(const std::string& name) const;

    void clearBuffers();

    // Called only by ALContext.
    void notifyContextInitializing(ALContext* context);
    void notifyContextDeallocating(ALContext* context);

    bool isLoopback() const { return loopback_; }
    // The attribute pairs a context on this loopback device needs; empty for other devices.
    std::vector<int32_t> loopbackFormatAttributes() const;
    // Loopback only: renders `samples` sample frames of the current mix into `buffer`.
    bool renderSamples(void* buffer, int32_t samples);

    void addSuspendListener(SNDSuspendListener* listener) override;
    void removeSuspendListener(SNDSuspendListener* listener) override;
    bool manuallySuspended() const override;
    void setManuallySuspended(bool value) override;
    bool interrupted() const override;
    void setInterrupted(bool value) override;
    bool suspended() const override;
    // Whether the device is paused now (suspended, and the pause took).
    bool paused() const { return paused_; }

private:
    void setSuspended(bool value);
    void fillSilence(void* buffer, int32_t samples) const;

    ALCdevice* device_ = nullptr;
    mutable std::recursive_mutex contextsLock_;
    WeakMutableArray<ALContext> contexts_;
    SNDSuspendHandler suspendHandler;
    bool loopback_ = false;
    int32_t loopbackFrequency_ = 0;
    int32_t loopbackChannels_ = 0;
    int32_t loopbackType_ = 0;
    bool paused_ = false;
};

} // namespace audio
