#pragma once
// The listener of one context: hearing position, velocity and orientation, a master gain with
// a mute switch, and the platform's listener reverb. A node of the suspend tree below its
// context: while suspended every setter is dropped and the stored values stay. The OpenAL
// calls act on the listener of whichever context is current. Any thread.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "audio/ALTypes.h"
#include "audio/SNDSuspendHandler.h"

namespace audio {

class ALContext;

class ALListener final : public SNDSuspendManager {
    struct Key {
        explicit Key() = default;
    };

public:
    // Null (after an error line) without a context. Nothing is sent to OpenAL.
    static std::unique_ptr<ALListener> listenerForContext(ALContext* context);

    explicit ALListener(Key);
    ALListener(const ALListener&) = delete;
    ALListener& operator=(const ALListener&) = delete;

    ALContext* context() const { return context_.load(); } // not owned
    void setContext(ALContext* context) { context_.store(context); }

    bool muted() const { return muted_.load(); }
    void setMuted(bool value); // muting writes 0 to OpenAL and keeps gain()
    float gain() const { return gain_.load(); }
    void setGain(float value);

    ALVector position() const;
    void setPosition(ALVector value);
    ALVector velocity() const;
    void setVelocity(ALVector value);
    ALOrientation orientation() const;
    void setOrientation(ALOrientation value);

    // Platform reverb; without the extension the getters give its fallbacks.
    bool reverbOn() const;
    void setReverbOn(bool value);
    float globalReverbLevel() const;
    void setGlobalReverbLevel(float value);
    int32_t reverbRoomType() const;
    void setReverbRoomType(int32_t value);
    float reverbEQGain() const;
    void setReverbEQGain(float value);
    float reverbEQBandwidth() const;
    void setReverbEQBandwidth(float value);
    float reverbEQFrequency() const;
    void setReverbEQFrequency(float value);

    void addSuspendListener(SNDSuspendListener* listener) override;
    void removeSuspendListener(SNDSuspendListener* listener) override;
    bool manuallySuspended() const override;
    void setManuallySuspended(bool value) override;
    bool interrupted() const override;
    void setInterrupted(bool value) override;
    bool suspended() const override;

private:
    mutable std::recursive_mutex lock_;
    std::atomic<ALContext*> context_{nullptr};
    std::atomic<bool> muted_{false};
    std::atomic<float> gain_{1.0f};
    SNDSuspendHandler suspendHandler;
};

} // namespace audio
