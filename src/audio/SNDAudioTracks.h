#pragma once
// The registry of live music tracks: mutes or pauses every track at once, stops them all, and
// links them into the suspend tree under the audio session, which it registers with when it
// is created (by the first track). A repeating 1.0 s timer on the main run loop polls the
// device time of the first track.
//
// Any thread; one lock on the track list guards registration, the fan-out and the poll, taken
// before any track's own lock.
#include <memory>
#include <mutex>
#include <vector>

#include "audio/SNDSingleton.h"
#include "audio/SNDSuspendHandler.h"
#include "audio/WeakReferences.h"

namespace plat {
class Timer;
}

namespace audio {

class SNDAudioTrack;

class SNDAudioTracks final : public SNDSuspendManager {
public:
    static SNDAudioTracks& sharedInstance() { return SNDSingleton<SNDAudioTracks>::sharedInstance(); }
    static void purgeSharedInstance() { SNDSingleton<SNDAudioTracks>::purgeSharedInstance(); }
    static SNDAudioTracks* existingInstance() { return SNDSingleton<SNDAudioTracks>::existingInstance(); }

    static constexpr double kDeviceTimePollInterval = 1.0;

    explicit SNDAudioTracks(SNDSingleton<SNDAudioTracks>::Key);
    ~SNDAudioTracks() override;
    SNDAudioTracks(const SNDAudioTracks&) = delete;
    SNDAudioTracks& operator=(const SNDAudioTracks&) = delete;

    // Nothing happens while the registry is suspended (the flag is not stored either).
    bool muted() const;
    void setMuted(bool value);
    bool paused() const;
    void setPaused(bool value);
    void stopAllTracks();

    std::vector<SNDAudioTrack*> tracks() const; // not owned

    // Called only by tracks. A new track takes the registry's muted flag.
    void notifyTrackInitializing(SNDAudioTrack* track);
    void notifyTrackDeallocating(SNDAudioTrack* track);

    // The poll timer's work.
    void pollDeviceTime();
    // The poll timer; null until it is made on the main thread.
    std::shared_ptr<plat::Timer> deviceTimePoller() const;

    void addSuspendListener(SNDSuspendListener* listener) override;
    void removeSuspendListener(SNDSuspendListener* listener) override;
    bool manuallySuspended() const override;
    void setManuallySuspended(bool value) override;
    bool interrupted() const override;
    void setInterrupted(bool value) override;
    bool suspended() const override;

private:
    void createPoller(); // main thread

    mutable std::recursive_mutex tracksLock_;
    WeakMutableArray<SNDAudioTrack> tracks_;
    bool muted_ = false;
    bool paused_ = false;
    std::shared_ptr<plat::Timer> deviceTimePoller_;
    SNDSuspendHandler suspendHandler;
};

} // namespace audio
