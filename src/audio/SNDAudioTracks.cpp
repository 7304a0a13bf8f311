/*
 * Keeps a list of raw track pointers that tracks enter and leave through the two notify calls, and
 * applies each group operation to a snapshot of it while holding tracksLock_. Suspend state lives
 * in suspendHandler, to which the suspend methods simply forward; setMuted and setPaused consult
 * it before touching anything. The poll timer has to be made and invalidated on the main thread,
 * so construction and destruction do that work directly when already there and post it to the main
 * run loop otherwise.
 */
#include "audio/SNDAudioTracks.h"

#include "audio/SNDAudioSession.h"
#include "audio/SNDAudioTrack.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"

namespace audio {

namespace {
constexpr size_t kInitialTrackCapacity = 10;
using Lock = std::lock_guard<std::recursive_mutex>;
} // namespace

SNDAudioTracks::SNDAudioTracks(SNDSingleton<SNDAudioTracks>::Key) : tracks_(kInitialTrackCapacity) {
    SNDAudioSession::sharedInstance().addSuspendListener(this);
    // The timer belongs to the main run loop, whichever thread made the first track.
    if (plat::RunLoop::isMainThread()) {
        createPoller();
    } else {
        // The posted block captures nothing and looks the registry up when it runs, because the
        // registry may have been purged by then. Until the block runs, deviceTimePoller() returns
        // null.
        plat::RunLoop::main().perform([] {
            if (SNDAudioTracks* tracks = existingInstance())
                tracks->createPoller();
        });
    }
}

SNDAudioTracks::~SNDAudioTracks() {
    if (SNDAudioSession* session = SNDAudioSession::existingInstance())
        session->removeSuspendListener(this);
    std::shared_ptr<plat::Timer> timer;
    {
        Lock guard(tracksLock_);
        // Taking the timer out under the lock leaves the member null and lets the invalidation
        // happen with the lock released.
        timer = std::move(deviceTimePoller_);
    }
    if (!timer)
        return;
    if (plat::RunLoop::isMainThread())
        timer->invalidate();
    else
        plat::RunLoop::main().perform([timer] { timer->invalidate(); });
}

void SNDAudioTracks::createPoller() {
    Lock guard(tracksLock_);
    // A second call keeps the existing timer, so one registry never has two polls running.
    if (deviceTimePoller_)
        return;
    // The callback finds the registry anew each time: it never reaches a purged one.
    deviceTimePoller_ = plat::Timer::scheduled(
        kDeviceTimePollInterval, true,
        [](plat::Timer&) {
            if (SNDAudioTracks* tracks = existingInstance())
                tracks->pollDeviceTime();
        },
        &plat::RunLoop::main());
    // Nothing waits for the poll: it rides along with whatever else wakes the loop within its
    // period, so that an idle game wakes once a second for its timers, not once for each.
    deviceTimePoller_->setTolerance(kDeviceTimePollInterval);
}

std::shared_ptr<plat::Timer> SNDAudioTracks::deviceTimePoller() const {
    Lock guard(tracksLock_);
    return deviceTimePoller_;
}

bool SNDAudioTracks::muted() const {
    Lock guard(tracksLock_);
    return muted_;
}

void SNDAudioTracks::setMuted(bool value) {
    Lock guard(tracksLock_);
    if (suspended())
        return;
    muted_ = value;
    // The lock is recursive, so a track may call back into the registry from this thread during
    // the loop; walking a snapshot keeps such a change to the list from upsetting the iteration.
    for (SNDAudioTrack* track : tracks_.snapshot())
        track->setMuted(value);
}

bool SNDAudioTracks::paused() const {
    Lock guard(tracksLock_);
    return paused_;
}

void SNDAudioTracks::setPaused(bool value) {
    Lock guard(tracksLock_);
    if (suspended())
        return;
    paused_ = value;
    for (SNDAudioTrack* track : tracks_.snapshot())
        track->setPaused(value);
}

void SNDAudioTracks::stopAllTracks() {
    Lock guard(tracksLock_);
    for (SNDAudioTrack* track : tracks_.snapshot())
        track->stop();
}

std::vector<SNDAudioTrack*> SNDAudioTracks::tracks() const {
    Lock guard(tracksLock_);
    return tracks_.snapshot();
}

void SNDAudioTracks::notifyTrackInitializing(SNDAudioTrack* track) {
    Lock guard(tracksLock_);
    track->setMuted(muted_);
    tracks_.addObject(track);
}

void SNDAudioTracks::notifyTrackDeallocating(SNDAudioTrack* track) {
    // Waits for a fan-out or poll running on another thread, which may still be using this track's
    // raw pointer.
    Lock guard(tracksLock_);
    tracks_.removeObject(track);
}

void SNDAudioTracks::pollDeviceTime() {
    Lock guard(tracksLock_);
    // The value is dropped: the call is made only for the read itself. The check keeps index 0
    // valid when no track is registered.
    if (!tracks_.empty())
        (void)tracks_.objectAtIndex(0)->deviceCurrentTime();
}

void SNDAudioTracks::addSuspendListener(SNDSuspendListener* listener) {
    suspendHandler.addSuspendListener(listener);
}
void SNDAudioTracks::removeSuspendListener(SNDSuspendListener* listener) {
    suspendHandler.removeSuspendListener(listener);
}
bool SNDAudioTracks::manuallySuspended() const {
    return suspendHandler.manuallySuspended();
}
void SNDAudioTracks::setManuallySuspended(bool value) {
    suspendHandler.setManuallySuspended(value);
}
bool SNDAudioTracks::interrupted() const {
    return suspendHandler.interrupted();
}
void SNDAudioTracks::setInterrupted(bool value) {
    suspendHandler.setInterrupted(value);
}
bool SNDAudioTracks::suspended() const {
    return suspendHandler.suspended();
}

} // namespace audio
