#pragma once
// What every sound source of the engine answers, single sources (ALSource) and channels of
// pooled sources (ALChannelSource) alike, so that callers treat a channel like one source. The
// pool picks free sources through it and a context stops and clears its sources through it.
#include <cstdint>
#include <functional>
#include <memory>

#include "audio/ALTypes.h"

namespace audio {

class ALBuffer;
class ALSource;

class ALSoundSource {
public:
    // Called once a timed change (fade, pan, pitch) has reached its end, with the object that
    // was changed.
    using Completion = std::function<void(ALSoundSource&)>;

    virtual ~ALSoundSource() = default;

    // Each returns the source that plays, or null when none does.
    virtual std::shared_ptr<ALSource> play(std::shared_ptr<ALBuffer> buffer) = 0; // not looping
    virtual std::shared_ptr<ALSource> play(std::shared_ptr<ALBuffer> buffer, bool loop) = 0;
    virtual std::shared_ptr<ALSource> play(std::shared_ptr<ALBuffer> buffer, float gain, float pitch,
                                           float pan, bool loop) = 0;
    virtual void stop() = 0;
    virtual void rewind() = 0;
    virtual void clear() = 0; // resume, stop and detach the buffer

    // `value` is reached after `duration` seconds; an empty completion calls nothing.
    virtual void fadeTo(float value, float duration, Completion completion) = 0;
    virtual void stopFade() = 0;
    virtual void panTo(float value, float duration, Completion completion) = 0;
    virtual void stopPan() = 0;
    virtual void pitchTo(float value, float duration, Completion completion) = 0;
    virtual void stopPitch() = 0;
    virtual void stopActions() = 0; // fade, pan, pitch

    virtual bool playing() const = 0; // paused counts as playing
    virtual bool interruptible() const = 0;
    virtual void setInterruptible(bool value) = 0;
    virtual bool paused() const = 0;
    virtual void setPaused(bool value) = 0;
    virtual bool muted() const = 0;
    virtual void setMuted(bool value) = 0;
    virtual bool looping() const = 0;
    virtual void setLooping(bool value) = 0;

    virtual float gain() const = 0;
    virtual void setGain(float value) = 0;
    virtual float volume() const = 0; // gain
    virtual void setVolume(float value) = 0;
    virtual float pitch() const = 0;
    virtual void setPitch(float value) = 0;
    virtual float pan() const = 0; // position's x
    virtual void setPan(float value) = 0;
    virtual float coneInnerAngle() const = 0;
    virtual void setConeInnerAngle(float value) = 0;
    virtual float coneOuterAngle() const = 0;
    virtual void setConeOuterAngle(float value) = 0;
    virtual float coneOuterGain() const = 0;
    virtual void setConeOuterGain(float value) = 0;
    virtual float maxDistance() const = 0;
    virtual void setMaxDistance(float value) = 0;
    virtual float maxGain() const = 0;
    virtual void setMaxGain(float value) = 0;
    virtual float minGain() const = 0;
    virtual void setMinGain(float value) = 0;
    virtual float referenceDistance() const = 0;
    virtual void setReferenceDistance(float value) = 0;
    virtual float rolloffFactor() const = 0;
    virtual void setRolloffFactor(float value) = 0;
    virtual float reverbSendLevel() const = 0;
    virtual void setReverbSendLevel(float value) = 0;
    virtual float reverbOcclusion() const = 0;
    virtual void setReverbOcclusion(float value) = 0;
    virtual float reverbObstruction() const = 0;
    virtual void setReverbObstruction(float value) = 0;

    virtual ALVector position() const = 0;
    virtual void setPosition(ALVector value) = 0;
    virtual ALVector velocity() const = 0;
    virtual void setVelocity(ALVector value) = 0;
    virtual ALVector direction() const = 0;
    virtual void setDirection(ALVector value) = 0;

    virtual int32_t sourceRelative() const = 0;
    virtual void setSourceRelative(int32_t value) = 0;
    virtual int32_t sourceType() const = 0;
};

} // namespace audio
