#pragma once
// The audio engine's one owner of the platform audio session and the root of its suspend tree:
// the OpenAL manager and the music-track registry register here, and a manual suspend or an
// interruption of the session reaches every device, context, listener, source and track below.
//
// Five flags choose the platform category and the mixing and ducking overrides; activation
// retries while the platform refuses (40 tries, 0.2 s apart on the process clock); platform
// interruptions become an engine-wide interruption; and every SNDAudioErrorNotification resets
// the whole tree, at most once a second. The error observer hands the reset to the main run
// loop, so a failing call on a worker thread never suspends the tree under that worker's feet.
//
// Any thread. One recursive lock guards the setters, activation, the property calls, the
// interruption entry points and the reset; the flag getters take none.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/SNDSingleton.h"
#include "audio/SNDSuspendHandler.h"
#include "platform/NotificationCenter.h"

namespace audio {

// What the application may hear of the platform's interruptions through the session. Every
// method is optional; endInterruptionWithFlags is used only by a delegate that says it has one.
class SNDAudioSessionDelegate {
public:
    virtual ~SNDAudioSessionDelegate() = default;
    virtual void beginInterruption() {}
    virtual void endInterruption() {}
    virtual bool respondsToEndInterruptionWithFlags() const { return false; }
    virtual void endInterruptionWithFlags(unsigned /*flags*/) {}
    virtual void inputIsAvailableChanged(bool /*isInputAvailable*/) {}
};

class SNDAudioSession final : public SNDSuspendManager {
public:
    static SNDAudioSession& sharedInstance() { return SNDSingleton<SNDAudioSession>::sharedInstance(); }
    static void purgeSharedInstance() { SNDSingleton<SNDAudioSession>::purgeSharedInstance(); }
    static SNDAudioSession* existingInstance() { return SNDSingleton<SNDAudioSession>::existingInstance(); }

    static constexpr int kActivationTries = 40;
    static constexpr double kActivationRetryDelay = 0.2;
    static constexpr double kMinimumResetInterval = 1.0;

    // Observes the platform's interruptions and the engine's errors, takes the default flags
    // and activates the platform audio session.
    explicit SNDAudioSession(SNDSingleton<SNDAudioSession>::Key);
    ~SNDAudioSession() override;
    SNDAudioSession(const SNDAudioSession&) = delete;
    SNDAudioSession& operator=(const SNDAudioSession&) = delete;

    // --- Flags. Each setter recomputes the category and applies the mode.
    bool allowIpod() const { return allowIpod_; }
    void setAllowIpod(bool value);
    bool ipodDucking() const { return ipodDucking_; }
    void setIpodDucking(bool value);
    bool useHardwareIfAvailable() const { return useHardwareIfAvailable_; }
    void setUseHardwareIfAvailable(bool value);
    bool honorSilentSwitch() const { return honorSilentSwitch_; }
    void setHonorSilentSwitch(bool value);
    bool handleInterruptions() const { return handleInterruptions_; }
    void setHandleInterruptions(bool value) { handleInterruptions_ = value; }

    // One of plat::AudioSession's category names. Setting it derives the flags from it.
    std::string audioSessionCategory() const;
    void setAudioSessionCategory(const std::string& category);

    bool audioSessionActive() const { return audioSessionActive_; }
    void setAudioSessionActive(bool value);

    // --- Platform properties.
    float preferredIOBufferDuration();
    void setPreferredIOBufferDuration(float seconds);
    bool ipodPlaying();
    float hardwareVolume();
    std::optional<std::string> audioRoute(); // none when it cannot be read
    bool hardwareMuted();

    std::weak_ptr<SNDAudioSessionDelegate> audioSessionDelegate() const;
    void setAudioSessionDelegate(std::weak_ptr<SNDAudioSessionDelegate> delegate);

    // --- Interruptions.
    void beginInterruption();
    void endInterruption();
    void endInterruptionWithFlags(unsigned flags);
    // For an interruption whose end the platform never reported.
    void forceEndInterruption();
    void inputIsAvailableChanged(bool isInputAvailable);

    // --- Suspend tree.
    void addSuspendListener(SNDSuspendListener* listener) override;
    void removeSuspendListener(SNDSuspendListener* listener) override;
    bool manuallySuspended() const override;
    void setManuallySuspended(bool value) override;
    bool interrupted() const override;
    void setInterrupted(bool value) override;
    bool suspended() const override;
    // The handler's callback: the platform session goes inactive after the tree stops and
    // active again before it restarts.
    void setSuspended(bool value);

    // Monotonic time of the last error reset (the creation time before the first).
    double lastResetTime() const;

private:
    void handleInterruption(const plat::Notification& notification);
    void onAudioError(const plat::Notification& notification);
    void resetAfterAudioError();
    void updateFromFlags();
    void updateFromAudioSessionCategory();
    void setAudioMode();
    void activateAudioSession();
    bool otherAudioPlaying() const;
    int32_t getIntProperty(uint32_t property);
    float getFloatProperty(uint32_t property);
    std::optional<std::string> getStringProperty(uint32_t property);
    void setIntProperty(uint32_t property, int32_t value);
    void setFloatProperty(uint32_t property, float value);
    void endInterruption(std::optional<unsigned> flags);

    mutable std::recursive_mutex lock_;
    std::string audioSessionCategory_;
    // Read without the lock, from any thread.
    std::atomic<bool> handlingErrorNotification{false};
    std::atomic<bool> handleInterruptions_{true};
    std::atomic<bool> allowIpod_{true};
    std::atomic<bool> ipodDucking_{false};
    std::atomic<bool> useHardwareIfAvailable_{true};
    std::atomic<bool> honorSilentSwitch_{true};
    std::atomic<bool> audioSessionActive_{false};
    bool audioSessionWasActive = false;
    SNDSuspendHandler suspendHandler;
    double lastResetTime_ = 0.0;
    std::weak_ptr<SNDAudioSessionDelegate> audioSessionDelegate_;
    const uint64_t generation_;
    plat::NotificationCenter::Token interruptionObserver_;
    plat::NotificationCenter::Token errorObserver_;
};

} // namespace audio
