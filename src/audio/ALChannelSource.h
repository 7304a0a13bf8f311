#pragma once
// A voice allocator: a group of sources, played as one sound source. Each play request goes to
// a free source of the group's pool (least recently played first), so sounds overlap; when
// none is free the sound is dropped. Property changes fan out to every source of the group;
// a timed change of the group reports its end once, when every source has finished.
//
// The defaults (the property values a reset puts back) come from the first source the channel
// receives, or from another channel. Any thread; the pool's lock is the channel's lock, taken
// before any source's lock.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/ALSoundSource.h"

namespace audio {

class ALBuffer;
class ALContext;
class ALSource;
class ALSoundSourcePool;

class ALChannelSource final : public ALSoundSource, public std::enable_shared_from_this<ALChannelSource> {
    struct Key {
        explicit Key() = default;
    };

public:
    // On the manager's current context, with up to `reservedSources` sources (fewer when
    // OpenAL has no more). Null (after an error line) without a current context.
    static std::shared_ptr<ALChannelSource> channelWithSources(int32_t reservedSources);

    explicit ALChannelSource(Key);
    ~ALChannelSource() override;
    ALChannelSource(const ALChannelSource&) = delete;
    ALChannelSource& operator=(const ALChannelSource&) = delete;

    const std::shared_ptr<ALContext>& context() const { return context_; }
    ALSoundSourcePool& sourcePool() const { return *sourcePool_; }

    // --- Playback: the source that plays, or null when none is free (or it is suspended).
    std::shared_ptr<ALSource> play(); // does nothing: a channel plays buffers
    std::shared_ptr<ALSource> play(std::shared_ptr<ALBuffer> buffer) override;
    std::shared_ptr<ALSource> play(std::shared_ptr<ALBuffer> buffer, bool loop) override;
    std::shared_ptr<ALSource> play(std::shared_ptr<ALBuffer> buffer, float gain, float pitch, float pan,
                                   bool loop) override;
    void stop() override;
    void rewind() override;
    void clear() override;

    // --- Timed changes of the whole group; `completion` gets the channel once every source has
    // finished.
    void fadeTo(float value, float duration, Completion completion) override;
    void stopFade() override;
    void panTo(float value, float duration, Completion completion) override;
    void stopPan() override;
    void pitchTo(float value, float duration, Completion completion) override;
    void stopPitch() override;
    void stopActions() override;
    // The per-source ends of the timed changes.
    void onFadeComplete(ALSoundSource& source);
    void onPanComplete(ALSoundSource& source);
    void onPitchComplete(ALSoundSource& source);

    // --- Group management.
    int32_t reservedSources() const;
    // Adds sources until there are `count`, or frees idle (or interruptible) ones until there
    // are. Stops with an error line when OpenAL has no more sources or none can be freed.
    void setReservedSources(int32_t count);
    // Null: a new source on the current context. Returns false (after an error line) when
    // none could be made.
    bool addSource(std::shared_ptr<ALSource> source);
    // Null: a free source (an idle one, else an interruptible busy one, stopped). The source
    // leaves the pool and is handed to the caller; null when none can be given up.
    std::shared_ptr<ALSource> removeSource(std::shared_ptr<ALSource> source);
    // A new channel on the current context with this channel's defaults and up to `count` of
    // its sources. Null when no channel can be made (no source is moved then).
    std::shared_ptr<ALChannelSource> splitChannelWithSources(int32_t count);
    // Takes every source the other channel can give up.
    void addChannel(ALChannelSource& channel);

    // --- Defaults.
    void setDefaultsFromSource(ALSource& source);
    void setDefaultsFromChannel(const ALChannelSource& channel);
    void resetToDefault();

    // --- Buffers. Detaches the buffers of the idle sources and returns them.
    std::vector<std::shared_ptr<ALBuffer>> clearUnusedBuffers();
    // Detaches buffers of that name from the idle sources; false when a source still plays one.
    bool removeBuffersNamed(const std::string& name);

    // --- Properties: the channel's value; setting fans out to every source of the group.
    bool playing() const override; // any source playing or paused
    bool interruptible() const override;
    void setInterruptible(bool value) override;
    bool paused() const override;
    void setPaused(bool value) override;
    bool muted() const override;
    void setMuted(bool value) override;
    bool looping() const override;
    void setLooping(bool value) override;
    float gain() const override;
    void setGain(float value) override;
    float volume() const override { return gain(); }
    void setVolume(float value) override { setGain(value); }
    float pitch() const override;
    void setPitch(float value) override;
    float pan() const override;
    void setPan(float value) override;
    float coneInnerAngle() const override;
    void setConeInnerAngle(float value) override;
    float coneOuterAngle() const override;
    void setConeOuterAngle(float value) override;
    float coneOuterGain() const override;
    void setConeOuterGain(float value) override;
    float maxDistance() const override;
    void setMaxDistance(float value) override;
    float maxGain() const override;
    void setMaxGain(float value) override;
    float minGain() const override;
    void setMinGain(float value) override;
    float referenceDistance() const override;
    void setReferenceDistance(float value) override;
    float rolloffFactor() const override;
    void setRolloffFactor(float value) override;
    float reverbSendLevel() const override;
    void setReverbSendLevel(float value) override;
    float reverbOcclusion() const override;
    void setReverbOcclusion(float value) override;
    float reverbObstruction() const override;
    void setReverbObstruction(float value) override;
    ALVector position() const override;
    void setPosition(ALVector value) override;
    ALVector velocity() const override;
    void setVelocity(ALVector value) override;
    ALVector direction() const override;
    void setDirection(ALVector value) override;
    int32_t sourceRelative() const override;
    void setSourceRelative(int32_t value) override;
    int32_t sourceType() const override { return current_.sourceType; }

    std::string description() const;

private:
    // The completion of one timed change of the group.
    struct GroupCompletion {
        Completion target;
        int32_t expectedCallbackCount = 0;
        int32_t currentCallbackCount = 0;
    };
    // Values of the properties a new source takes.
    struct Values {
        float pitch = 1, gain = 1, maxDistance = 0, rolloffFactor = 1, referenceDistance = 1, minGain = 0,
              maxGain = 1, coneOuterGain = 0, coneInnerAngle = 360, coneOuterAngle = 360;
        ALVector position, velocity, direction;
        int32_t sourceRelative = 0, sourceType = 0;
        bool looping = false;
    };

    template <class Setter> void fanOut(Setter&& setter);
    void startGroupChange(GroupCompletion& completion, Completion target,
                          void (ALSoundSource::*change)(float, float, Completion),
                          void (ALChannelSource::*onComplete)(ALSoundSource&), float value, float duration);
    void groupChangeEnded(GroupCompletion& completion);
    std::recursive_mutex& lock() const;

    std::unique_ptr<ALSoundSourcePool> sourcePool_;
    std::shared_ptr<ALContext> context_;
    bool defaultsInitialized = false;
    Values current_;
    Values defaults_;
    float reverbSendLevel_ = 0, reverbOcclusion_ = 0, reverbObstruction_ = 0;
    bool interruptible_ = false;
    bool muted_ = false;
    bool paused_ = false;
    GroupCompletion fadeCompletion_;
    GroupCompletion panCompletion_;
    GroupCompletion pitchCompletion_;
};

} // namespace audio
