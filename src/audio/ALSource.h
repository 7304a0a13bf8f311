#pragma once
// One OpenAL source on one context: plays a buffer or a queue of buffers, carries the
// source's spatial and gain properties, runs timed gain, pan and pitch changes (actions ticked
// by SNDActionManager), and survives suspension of the engine by pausing and, 0.03 s after
// the resume, playing again what was playing.
//
// The source keeps its own idea of the play state (shadowState): OpenAL is asked only while
// that says playing or paused, to notice a sound that ran out. While suspended, setters and
// playback calls are dropped without a message; getters keep working.
//
// Any thread. Each source has one recursive lock; the order is a channel's pool, then the
// source, then the OpenAL lock. The delayed resume runs on the main run loop.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/ALSoundSource.h"
#include "audio/SNDAction.h"
#include "audio/SNDSuspendHandler.h"

namespace audio {

class ALBuffer;
class ALContext;

class ALSource final : public ALSoundSource,
                       public SNDActionTarget,
                       public SNDSuspendManager,
                       public std::enable_shared_from_this<ALSource> {
    struct Key {
        explicit Key() = default;
    };

public:
    // OpenAL play states.
    static constexpr int32_t kInitial = 0x1011;
    static constexpr int32_t kPlaying = 0x1012;
    static constexpr int32_t kPaused = 0x1013;
    static constexpr int32_t kStopped = 0x1014;
    static constexpr uint32_t kNoSource = ~0u;

    using NotificationCallback =
        std::function<void(ALSource& source, uint32_t notificationId, void* userData)>;

    // On the manager's current context. Null (after an error line) when no source can be made.
    static std::shared_ptr<ALSource> source();
    static std::shared_ptr<ALSource> sourceOnContext(std::shared_ptr<ALContext> context);

    explicit ALSource(Key);
    ~ALSource() override;
    ALSource(const ALSource&) = delete;
    ALSource& operator=(const ALSource&) = delete;

    uint32_t sourceId() const { return sourceId_; }
    const std::shared_ptr<ALContext>& context() const { return context_; }

    // --- Playback. The play calls return this source, or null while suspended or when it is
    // busy and not interruptible; a play OpenAL refuses still returns the source, stopped.
    std::shared_ptr<ALSource> play();
    std::shared_ptr<ALSource> play(std::shared_ptr<ALBuffer> buffer) override;
    std::shared_ptr<ALSource> play(std::shared_ptr<ALBuffer> buffer, bool loop) override;
    std::shared_ptr<ALSource> play(std::shared_ptr<ALBuffer> buffer, float gain, float pitch, float pan,
                                   bool loop) override;
    void stop() override;
    void rewind() override;
    bool paused() const override;
    void setPaused(bool value) override;
    bool playing() const override;
    int32_t state() const;
    void setState(int32_t value);
    int32_t shadowState() const;
    void preload(std::shared_ptr<ALBuffer> buffer);
    void clear() override;
    std::shared_ptr<ALBuffer> buffer() const;
    void setBuffer(std::shared_ptr<ALBuffer> buffer);

    // --- Timed changes.
    void fadeTo(float value, float duration, Completion completion) override;
    void stopFade() override;
    void panTo(float value, float duration, Completion completion) override;
    void stopPan() override;
    void pitchTo(float value, float duration, Completion completion) override;
    void stopPitch() override;
    void stopActions() override;

    // --- Buffer queue: false while suspended or when OpenAL refuses. Queued buffers are kept
    // alive until they are unqueued or the queue is cleared.
    bool queueBuffer(std::shared_ptr<ALBuffer> buffer, int32_t repeats = 0);
    bool queueBuffers(const std::vector<std::shared_ptr<ALBuffer>>& buffers, int32_t repeats = 0);
    // OpenAL removes the oldest processed buffers; the arguments give only the count.
    bool unqueueBuffer(const std::shared_ptr<ALBuffer>& buffer);
    bool unqueueBuffers(const std::vector<std::shared_ptr<ALBuffer>>& buffers);
    int32_t buffersQueued() const;
    int32_t buffersProcessed() const;

    // --- Properties kept here.
    bool interruptible() const override { return interruptible_; }
    void setInterruptible(bool value) override { interruptible_ = value; }
    float gain() const override;
    void setGain(float value) override;
    float volume() const override { return gain(); }
    void setVolume(float value) override { setGain(value); }
    bool muted() const override;
    void setMuted(bool value) override;
    float pan() const override;
    void setPan(float value) override;

    // --- Properties read from and written to OpenAL.
    float coneInnerAngle() const override;
    void setConeInnerAngle(float value) override;
    float coneOuterAngle() const override;
    void setConeOuterAngle(float value) override;
    float coneOuterGain() const override;
    void setConeOuterGain(float value) override;
    float pitch() const override;
    void setPitch(float value) override;
    ALVector position() const override;
    void setPosition(ALVector value) override;
    ALVector direction() const override;
    void setDirection(ALVector value) override;
    ALVector velocity() const override;
    void setVelocity(ALVector value) override;
    bool looping() const override;
    void setLooping(bool value) override;
    float minGain() const override;
    void setMinGain(float value) override;
    float maxGain() const override;
    void setMaxGain(float value) override;
    float referenceDistance() const override;
    void setReferenceDistance(float value) override;
    float rolloffFactor() const override;
    void setRolloffFactor(float value) override;
    float maxDistance() const override;
    void setMaxDistance(float value) override;
    float offsetInSeconds() const;
    void setOffsetInSeconds(float value);
    float offsetInSamples() const;
    void setOffsetInSamples(float value);
    float offsetInBytes() const;
    void setOffsetInBytes(float value);
    int32_t sourceRelative() const override;
    void setSourceRelative(int32_t value) override;
    int32_t sourceType() const override;
    void setSourceType(int32_t value);
    float reverbSendLevel() const override;
    void setReverbSendLevel(float value) override;
    float reverbOcclusion() const override;
    void setReverbOcclusion(float value) override;
    float reverbObstruction() const override;
    void setReverbObstruction(float value) override;

    // --- Action target: "gain", "volume", "pan" and "pitch"; the position.
    bool respondsToFloatProperty(const std::string& key) const override;
    float floatProperty(const std::string& key) const override;
    void setFloatProperty(const std::string& key, float value) override;
    bool respondsToSetPosition() const override { return true; }

    // --- Suspend tree. A source is suspended only manually (by itself or its context); an
    // interruption acts on the context, so `interrupted` is always false here.
    void addSuspendListener(SNDSuspendListener* listener) override;
    void removeSuspendListener(SNDSuspendListener* listener) override;
    bool manuallySuspended() const override;
    void setManuallySuspended(bool value) override;
    bool interrupted() const override { return false; }
    void setInterrupted(bool /*value*/) override {}
    bool suspended() const override;
    void setSuspended(bool value); // the handler's callback
    void delayedResumePlayback();

    // --- Notifications of the OpenAL source-notification extension. Registering keeps the
    // callback only when OpenAL accepts the registration.
    bool registerNotification(uint32_t notificationId, NotificationCallback callback, void* userData);
    void unregisterNotification(uint32_t notificationId);
    void unregisterAllNotifications();
    void receiveNotification(uint32_t notificationId, void* userData);
    std::map<uint32_t, NotificationCallback> notificationCallbacks() const;
    void setNotificationCallbacks(std::map<uint32_t, NotificationCallback> callbacks);
    // The registry of live sources by name, through which OpenAL's callbacks find them.
    static void notifySourceAllocated(ALSource* source);
    static void notifySourceDeallocated(ALSource* source);
    // What OpenAL calls: finds the source by name and hands it the notification.
    static void sourceNotificationProc(uint32_t sourceId, uint32_t notificationId, void* userData);

    // Gives up the buffer unless busy (an interruptible busy source is stopped when `stop`).
    bool requestUnreserve(bool stopIfBusy);

    std::string description() const;

private:
    bool init(std::shared_ptr<ALContext> context);
    bool readyToPlay();
    std::shared_ptr<ALSource> startPlayback();
    void startAction(std::shared_ptr<SNDAction>& slot, std::shared_ptr<SNDAction> property,
                     Completion completion);
    static void stopAndRelease(std::shared_ptr<SNDAction>& slot);
    bool prepareQueueing();
    int32_t readState() const;

    mutable std::recursive_mutex lock_;
    uint32_t sourceId_ = kNoSource;
    bool interruptible_ = false;
    float gain_ = 1.0f;
    bool muted_ = false;
    int32_t shadowState_ = kInitial;
    bool abortPlaybackResume = false;
    std::shared_ptr<ALBuffer> buffer_;
    std::shared_ptr<ALContext> context_;
    std::shared_ptr<SNDAction> gainAction;
    std::shared_ptr<SNDAction> panAction;
    std::shared_ptr<SNDAction> pitchAction;
    SNDSuspendHandler suspendHandler;
    std::map<uint32_t, NotificationCallback> notificationCallbacks_;
    std::deque<std::shared_ptr<ALBuffer>> queuedBuffers_;
    uint64_t pendingResume_ = 0; // the main run loop's id of the delayed resume, 0 for none
    bool joinedContext_ = false;
};

} // namespace audio
