/*
 * Plays one sound file at a time through a platform audio player, and keeps its own copy of gain,
 * pan, loops, mute and position so that a new player can be set up to match the old one. Loading
 * creates and prepares the player, playing pushes the kept values into it, and a suspension saves
 * the position so that the resume can build a fresh player from the remembered URL. Fades and pans
 * run as actions against the track, asynchronous loads go through a serial queue, and observers
 * are told by notifications posted to the main queue. One recursive lock guards the state, so
 * methods call one another while holding it.
 */
#include "audio/SNDAudioTrack.h"

#include "audio/SNDAudioTracks.h"
#include "audio/SNDCallAction.h"
#include "audio/SNDLog.h"
#include "audio/SNDPropertyAction.h"
#include "audio/SNDSequentialActions.h"
#include "audio/SNDTools.h"
#include "audio/SND_AsyncAudioTrackOperation.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/OperationQueue.h"

namespace audio {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// The placeholders are filled in order by the sndFormat calls below: the track's description
// first, then the URL, then the error text where there is one. Changing a text's placeholders
// means changing the arguments of each call that uses it.
constexpr const char* kCannotOpenNull = "%s: Cannot open NULL file / url";
constexpr const char* kCouldNotLoad = "%s: Could not load URL %s: %s";
constexpr const char* kFailedToPrepare = "%s: Failed to prepareToPlay: %s";
constexpr const char* kCouldNotReload = "%s: Could not reload URL %s: %s";
constexpr const char* kFailedToPrepareOnResume = "%s: Failed to prepareToPlay on resume: %s";
constexpr const char* kGainKey = "gain";
constexpr const char* kVolumeKey = "volume";
constexpr const char* kPanKey = "pan";

// Shortens a URL for log lines: "music/level1/theme.mp3" has its last slash at index 12, so the
// result starts at 13 and is "theme.mp3". Text without a slash comes back whole.
std::string lastPathComponent(const std::string& url) {
    const size_t slash = url.find_last_of('/');
    return slash == std::string::npos ? url : url.substr(slash + 1);
}

bool isUsableUrl(const std::optional<std::string>& url) {
    return url && !url->empty();
}

// Lets go of a player the track is done with. Tearing a player down waits for OpenAL's mixer
// to give up its source, which takes a mixing period or more (10-40 ms): that wait happens on a
// worker, not on the thread that changes the music. The player says nothing more to the track.
void retire(std::shared_ptr<plat::AudioPlayer> player) {
    // A null player is accepted, so callers can hand over player_ without testing it. Passing it
    // with std::move also leaves player_ null, which the rest of the class reads as "nothing
    // loaded".
    if (!player)
        return;
    player->setDelegate({});
    // The lambda must be mutable because reset() changes its captured pointer. Teardown happens on
    // the worker only if this is the last reference: a caller still holding a pointer obtained
    // from player() keeps the player alive until it lets go.
    plat::DispatchQueue::global().async([player = std::move(player)]() mutable { player.reset(); });
}

} // namespace

// Tracks have to be owned by a shared_ptr: the asynchronous forms call shared_from_this(), and the
// player's delegate, the fade callbacks and the notifications rely on weak_from_this().
std::shared_ptr<SNDAudioTrack> SNDAudioTrack::track() {
    return std::make_shared<SNDAudioTrack>(Key{});
}

SNDAudioTrack::SNDAudioTrack(Key)
    : operationQueue_(std::make_unique<plat::OperationQueue>()),
      suspendHandler([this](bool value) { setSuspended(value); }) {
    // One operation at a time, so two queued loads never run against this track together.
    operationQueue_->setMaxConcurrentOperationCount(1);
    operationQueue_->setName("SNDAudioTrack operations");
    SNDAudioTracks& tracks = SNDAudioTracks::sharedInstance();
    tracks.notifyTrackInitializing(this);
    tracks.addSuspendListener(this);
}

SNDAudioTrack::~SNDAudioTrack() {
    // existingInstance() is used so that a track dying during shutdown does not bring the registry
    // back to life. Unregistering comes first, so the registry no longer reaches a track whose
    // player and actions are being taken apart.
    if (SNDAudioTracks* tracks = SNDAudioTracks::existingInstance()) {
        tracks->removeSuspendListener(this);
        tracks->notifyTrackDeallocating(this);
    }
    // The sound is stopped here and now, because retire() only lets go of the player later, on a
    // worker.
    if (player_)
        player_->stop();
    retire(std::move(player_));
    operationQueue_.reset();
    // The actions were started with a raw pointer to this track, so they have to be stopped before
    // its memory goes.
    stopAndRelease(gainAction);
    stopAndRelease(panAction);
}

// --- Loading and playing.

void SNDAudioTrack::configurePlayer(plat::AudioPlayer& player) {
    // Gives a newly created player everything the track remembers. Mute is expressed as volume 0
    // while gain_ keeps its value, and the delegate is a weak reference, so the player does not
    // keep its track alive.
    player.setVolume(muted_ ? 0.0f : gain_);
    player.setNumberOfLoops(numberOfLoops_);
    player.setMeteringEnabled(meteringEnabled_);
    player.setDelegate(weak_from_this());
    player.setPan(pan_);
}

bool SNDAudioTrack::preloadUrl(const std::optional<std::string>& url, double seekTime) {
    constexpr const char* kMember = "-[SNDAudioTrack preloadUrl:seekTime:]";
    // The URL is checked before anything is touched, so a missing one leaves the current player
    // and its playback as they were.
    if (!isUsableUrl(url)) {
        sndError(kMember, sndFormat(kCannotOpenNull, description().c_str()));
        return false;
    }
    Lock guard(lock_);
    const bool wasPlaying = playing_;
    stopActions();
    if (player_ && (playing_ || paused_))
        player_->stop();
    retire(std::move(player_));
    if (wasPlaying)
        postNotification(SNDAudioTrackStoppedPlayingNotification);

    plat::Error error;
    std::shared_ptr<plat::AudioPlayer> player = plat::AudioPlayer::withContentsOfURL(*url, &error);
    if (!player) {
        sndError(kMember, sndFormat(kCouldNotLoad, description().c_str(), url->c_str(),
                                    error.localizedDescription().c_str()));
        return false;
    }
    player_ = std::move(player);
    configurePlayer(*player_);
    currentlyLoadedUrl_ = url;
    // Goes through the setter to store the position in currentTime_ as well as in the player,
    // because playLocked() seeks to currentTime_ before it starts.
    setCurrentTime(seekTime);
    playing_ = false;
    paused_ = false;
    // A player that fails to prepare stays in player_, but the false result makes playUrl() stop
    // before playing it.
    preloaded_ = player_->prepareToPlay();
    if (preloaded_)
        postNotification(SNDAudioTrackSourceChangedNotification);
    else
        sndError(kMember, sndFormat(kFailedToPrepare, description().c_str(), url->c_str()));
    return preloaded_;
}

bool SNDAudioTrack::preloadFile(const std::string& path, double seekTime) {
    return preloadUrl(SNDTools::urlForPath(path), seekTime);
}

bool SNDAudioTrack::playUrl(const std::optional<std::string>& url, int64_t loops) {
    // Held across loading, setting the loops and starting, so no other thread can swap the player
    // between those steps. The inner calls lock again, which works because the mutex is recursive.
    Lock guard(lock_);
    if (!preloadUrl(url))
        return false;
    // Must follow the preload, which configured the player with the previous count. The new count
    // is kept and also applies to files loaded later.
    setNumberOfLoops(loops);
    return play();
}

bool SNDAudioTrack::playFile(const std::string& path, int64_t loops) {
    return playUrl(SNDTools::urlForPath(path), loops);
}

bool SNDAudioTrack::play() {
    Lock guard(lock_);
    return playLocked(std::nullopt);
}

bool SNDAudioTrack::playAtTime(double deviceTime) {
    Lock guard(lock_);
    return playLocked(deviceTime);
}

// While the engine is suspended nothing starts: the resume restarts what was playing.
bool SNDAudioTrack::playLocked(const std::optional<double>& deviceTime) {
    // The caller holds lock_. A refused start leaves playing_ alone, so the request is not
    // remembered for the resume.
    if (suspended())
        return false;
    // Starting ends a running fade or pan at the value it has reached, so a fade-in has to be
    // started after play(), not before it.
    stopActions();
    if (player_) {
        player_->stop();
        // currentTime_ is the last position that was set or saved, not the one the player has
        // reached. Seek to 12 s, let it play to 30 s, call play() again, and it starts from 12 s.
        player_->setCurrentTime(currentTime_);
        player_->setVolume(muted_ ? 0.0f : gain_);
        player_->setNumberOfLoops(numberOfLoops_);
    }
    paused_ = false;
    playing_ = player_ && (deviceTime ? player_->playAtTime(*deviceTime) : player_->play());
    (void)deviceCurrentTime();
    if (playing_)
        postNotification(SNDAudioTrackStartedPlayingNotification);
    return playing_;
}

bool SNDAudioTrack::playAfterTrack(SNDAudioTrack& track, double timeAdjust) {
    // The start is on the device clock: now, plus what the other track has left, plus the
    // adjustment. At device time 100 with 12 s played of 30 s and an adjustment of -0.5, that is
    // 100 + 18 - 0.5 = 117.5, a half-second overlap.
    const double start = track.deviceCurrentTime() + (track.duration() - track.currentTime()) + timeAdjust;
    return playAtTime(start);
}

// --- Asynchronous forms.

bool SNDAudioTrack::preloadUrlAsync(const std::optional<std::string>& url, double seekTime,
                                    Callback callback) {
    Lock guard(lock_);
    operationQueue_->addOperation(SND_AsyncAudioTrackPreloadOperation::operationWithTrack(
        shared_from_this(), url, seekTime, std::move(callback)));
    // Always false, since the preload has only been queued and has no result to return yet.
    return false;
}

bool SNDAudioTrack::preloadUrlAsync(const std::optional<std::string>& url, Callback callback) {
    return preloadUrlAsync(url, 0.0, std::move(callback));
}

bool SNDAudioTrack::preloadFileAsync(const std::string& path, double seekTime, Callback callback) {
    return preloadUrlAsync(SNDTools::urlForPath(path), seekTime, std::move(callback));
}

bool SNDAudioTrack::preloadFileAsync(const std::string& path, Callback callback) {
    return preloadFileAsync(path, 0.0, std::move(callback));
}

void SNDAudioTrack::playUrlAsync(const std::optional<std::string>& url, int64_t loops, Callback callback) {
    Lock guard(lock_);
    operationQueue_->addOperation(SND_AsyncAudioTrackPlayOperation::operationWithTrack(
        shared_from_this(), url, loops, std::move(callback)));
}

void SNDAudioTrack::playUrlAsync(const std::optional<std::string>& url, Callback callback) {
    playUrlAsync(url, 0, std::move(callback));
}

void SNDAudioTrack::playFileAsync(const std::string& path, int64_t loops, Callback callback) {
    playUrlAsync(SNDTools::urlForPath(path), loops, std::move(callback));
}

void SNDAudioTrack::playFileAsync(const std::string& path, Callback callback) {
    playFileAsync(path, 0, std::move(callback));
}

// --- Ending.

void SNDAudioTrack::stop() {
    Lock guard(lock_);
    stopActions();
    if (player_)
        player_->stop();
    // Posted before the flags change, yet observers that query the track see the final state:
    // delivery is deferred, and the getters wait for this lock.
    if (playing_)
        postNotification(SNDAudioTrackStoppedPlayingNotification);
    // The player and URL are kept while the position goes back to 0, so a later play() starts the
    // same file from its beginning.
    currentTime_ = 0.0;
    if (player_)
        player_->setCurrentTime(0.0);
    paused_ = false;
    playing_ = false;
    preloaded_ = false;
}

// A cleared track has nothing to reload, so it is no longer preloaded either: a later resume
// from suspension leaves it alone instead of failing to reload a file it no longer has.
void SNDAudioTrack::clear() {
    Lock guard(lock_);
    stopActions();
    currentlyLoadedUrl_.reset();
    if (player_)
        player_->stop();
    retire(std::move(player_));
    if (playing_)
        postNotification(SNDAudioTrackStoppedPlayingNotification);
    playing_ = false;
    paused_ = false;
    // Mute is dropped, but gain, pan and loop count survive and are given to the next player by
    // configurePlayer().
    muted_ = false;
    preloaded_ = false;
    currentTime_ = 0.0;
}

// --- Fades and pans.

void SNDAudioTrack::stopAndRelease(std::shared_ptr<SNDAction>& slot) {
    if (slot) {
        // The slot is emptied before the action is stopped, so anything that looks at it during
        // the stop finds no action. The local pointer keeps the action alive until stopAction()
        // returns.
        std::shared_ptr<SNDAction> action = std::move(slot);
        action->stopAction();
    }
}

void SNDAudioTrack::runAction(std::shared_ptr<SNDAction>& slot, std::shared_ptr<SNDAction> property,
                              Callback callback) {
    // The track owns the action and the action owns this callback, so a strong pointer here would
    // form a cycle and neither would ever be freed. If the track is gone by then, the callback is
    // skipped.
    std::weak_ptr<SNDAudioTrack> weak = weak_from_this();
    auto call = SNDCallAction::actionWithCallTarget([weak, callback = std::move(callback)] {
        std::shared_ptr<SNDAudioTrack> track = weak.lock();
        if (track && callback)
            callback(*track);
    });
    // The callback is the second step of the sequence, so it follows the fade or pan instead of
    // running beside it.
    slot = SNDSequentialActions::actions({std::move(property), std::move(call)});
    // A second reference keeps the sequence alive through runWithTarget(), even if the slot is
    // cleared in the meantime, for example by a callback that calls stopFade().
    std::shared_ptr<SNDAction> action = slot;
    action->runWithTarget(this);
}

void SNDAudioTrack::fadeTo(float gain, float duration, Callback callback) {
    Lock guard(lock_);
    // One fade at a time: the old one is stopped first, so two actions do not pull the gain
    // towards different targets. panTo() does the same in its own slot, so a fade and a pan can
    // overlap.
    stopFade();
    runAction(gainAction, SNDPropertyAction::gainActionWithDuration(duration, gain), std::move(callback));
}

void SNDAudioTrack::panTo(float pan, float duration, Callback callback) {
    Lock guard(lock_);
    stopPan();
    runAction(panAction, SNDPropertyAction::panActionWithDuration(duration, pan), std::move(callback));
}

void SNDAudioTrack::stopFade() {
    Lock guard(lock_);
    stopAndRelease(gainAction);
}

void SNDAudioTrack::stopPan() {
    Lock guard(lock_);
    stopAndRelease(panAction);
}

void SNDAudioTrack::stopActions() {
    stopFade();
    stopPan();
}

bool SNDAudioTrack::respondsToFloatProperty(const std::string& key) const {
    // "gain" and "volume" name the same value. Ask here first, because an unknown key reads as 0
    // and writing to it does nothing.
    return key == kGainKey || key == kVolumeKey || key == kPanKey;
}

float SNDAudioTrack::floatProperty(const std::string& key) const {
    if (key == kGainKey || key == kVolumeKey)
        return gain();
    if (key == kPanKey)
        return pan();
    return 0.0f;
}

void SNDAudioTrack::setFloatProperty(const std::string& key, float value) {
    if (key == kGainKey || key == kVolumeKey)
        setGain(value);
    else if (key == kPanKey)
        setPan(value);
}

// --- Properties.

float SNDAudioTrack::gain() const {
    Lock guard(lock_);
    return gain_;
}

void SNDAudioTrack::setGain(float value) {
    Lock guard(lock_);
    gain_ = value;
    // While muted, the new gain is stored but the player stays at volume 0. It becomes audible
    // when the mute is lifted.
    if (player_)
        player_->setVolume(muted_ ? 0.0f : gain_);
}

float SNDAudioTrack::pan() const {
    Lock guard(lock_);
    return pan_;
}

void SNDAudioTrack::setPan(float value) {
    Lock guard(lock_);
    pan_ = value;
    if (player_)
        player_->setPan(value);
}

bool SNDAudioTrack::muted() const {
    Lock guard(lock_);
    return muted_;
}

void SNDAudioTrack::setMuted(bool value) {
    Lock guard(lock_);
    muted_ = value;
    if (value) {
        stopFade();
        stopPan();
    }
    // Setting the gain to itself makes setGain() choose the volume again. With a gain of 0.8,
    // muting sends 0 to the player while gain() still reports 0.8, and unmuting sends 0.8 back.
    // Fades stopped by the mute are not restarted.
    setGain(gain_);
}

int64_t SNDAudioTrack::numberOfLoops() const {
    Lock guard(lock_);
    return numberOfLoops_;
}

void SNDAudioTrack::setNumberOfLoops(int64_t value) {
    Lock guard(lock_);
    numberOfLoops_ = value;
    if (player_)
        player_->setNumberOfLoops(value);
}

bool SNDAudioTrack::paused() const {
    Lock guard(lock_);
    return paused_;
}

// While suspended only the flag changes: the resume pauses or plays the rebuilt player.
void SNDAudioTrack::setPaused(bool value) {
    Lock guard(lock_);
    // Repeating the current state does nothing, which also avoids a second notification.
    if (value == paused_)
        return;
    paused_ = value;
    if (value) {
        if (player_ && !suspended())
            player_->pause();
        // playing_ stays true during a pause. It is what tells the unpausing branch, and a resume
        // from suspension, that there is playback to continue.
        if (playing_)
            postNotification(SNDAudioTrackStoppedPlayingNotification);
    } else if (playing_ && !suspended()) {
        // Calls the player directly instead of play(), which would seek back to currentTime_ and
        // lose the place where the pause began.
        playing_ = player_ && player_->play();
        if (playing_)
            postNotification(SNDAudioTrackStartedPlayingNotification);
    }
}

double SNDAudioTrack::currentTime() const {
    Lock guard(lock_);
    // The live position comes from the player. The stored one answers only when no player is
    // loaded.
    return player_ ? player_->currentTime() : currentTime_;
}

void SNDAudioTrack::setCurrentTime(double value) {
    Lock guard(lock_);
    currentTime_ = value;
    if (player_)
        player_->setCurrentTime(value);
}

bool SNDAudioTrack::meteringEnabled() const {
    Lock guard(lock_);
    return meteringEnabled_;
}

void SNDAudioTrack::setMeteringEnabled(bool value) {
    Lock guard(lock_);
    meteringEnabled_ = value;
    if (player_)
        player_->setMeteringEnabled(value);
}

bool SNDAudioTrack::autoPreload() const {
    Lock guard(lock_);
    return autoPreload_;
}

void SNDAudioTrack::setAutoPreload(bool value) {
    Lock guard(lock_);
    autoPreload_ = value;
}

double SNDAudioTrack::deviceCurrentTime() const {
    Lock guard(lock_);
    return player_ ? player_->deviceCurrentTime() : 0.0;
}

double SNDAudioTrack::duration() const {
    Lock guard(lock_);
    return player_ ? player_->duration() : 0.0;
}

unsigned SNDAudioTrack::numberOfChannels() const {
    Lock guard(lock_);
    return player_ ? player_->numberOfChannels() : 0;
}

void SNDAudioTrack::updateMeters() {
    // Works on a copied pointer, so the lock is not held during the update and the player cannot
    // vanish if another thread replaces it.
    std::shared_ptr<plat::AudioPlayer> player = this->player();
    if (player)
        player->updateMeters();
}

float SNDAudioTrack::averagePowerForChannel(unsigned channel) const {
    Lock guard(lock_);
    return player_ ? player_->averagePowerForChannel(channel) : 0.0f;
}

float SNDAudioTrack::peakPowerForChannel(unsigned channel) const {
    Lock guard(lock_);
    return player_ ? player_->peakPowerForChannel(channel) : 0.0f;
}

bool SNDAudioTrack::playing() const {
    Lock guard(lock_);
    return playing_;
}

bool SNDAudioTrack::preloaded() const {
    Lock guard(lock_);
    return preloaded_;
}

std::shared_ptr<plat::AudioPlayer> SNDAudioTrack::player() const {
    Lock guard(lock_);
    return player_;
}

std::optional<std::string> SNDAudioTrack::currentlyLoadedUrl() const {
    Lock guard(lock_);
    return currentlyLoadedUrl_;
}

std::weak_ptr<plat::AudioPlayerDelegate> SNDAudioTrack::delegate() const {
    Lock guard(lock_);
    return delegate_;
}

void SNDAudioTrack::setDelegate(std::weak_ptr<plat::AudioPlayerDelegate> delegate) {
    Lock guard(lock_);
    delegate_ = std::move(delegate);
}

std::string SNDAudioTrack::description() const {
    Lock guard(lock_);
    return sndFormat("<SNDAudioTrack: %p: %s>", static_cast<const void*>(this),
                     currentlyLoadedUrl_ ? lastPathComponent(*currentlyLoadedUrl_).c_str() : "(null)");
}

// --- Notifications: always later, on the main thread. The block keeps the track alive so the
// sender is still the track when observers look at it.
void SNDAudioTrack::postNotification(const char* name) {
    // The lock() result is null if the last owner has already gone, so the sender's address is
    // captured separately. Only the pointer to the name is captured, so callers must pass a string
    // that lives as long as the program. Delivering later also means no observer runs inside a
    // caller's locked section.
    std::shared_ptr<SNDAudioTrack> self = weak_from_this().lock();
    const void* sender = this;
    plat::DispatchQueue::main().async([self = std::move(self), sender, name] {
        plat::NotificationCenter::defaultCenter().post(name, sender);
    });
}

// --- Suspension.

void SNDAudioTrack::addSuspendListener(SNDSuspendListener* listener) {
    suspendHandler.addSuspendListener(listener);
}
void SNDAudioTrack::removeSuspendListener(SNDSuspendListener* listener) {
    suspendHandler.removeSuspendListener(listener);
}
bool SNDAudioTrack::manuallySuspended() const {
    return suspendHandler.manuallySuspended();
}
void SNDAudioTrack::setManuallySuspended(bool value) {
    suspendHandler.setManuallySuspended(value);
}
bool SNDAudioTrack::interrupted() const {
    return suspendHandler.interrupted();
}
void SNDAudioTrack::setInterrupted(bool value) {
    suspendHandler.setInterrupted(value);
}
bool SNDAudioTrack::suspended() const {
    return suspendHandler.suspended();
}

// Called by suspendHandler when the suspended state changes. Going in, it saves the position and
// stops the sound. Coming out, it replaces the player with a new one for the same URL, at the same
// position and with the same settings.
void SNDAudioTrack::setSuspended(bool value) {
    constexpr const char* kMember = "-[SNDAudioTrack setSuspended:]";
    Lock guard(lock_);
    // A track that is not preloaded is skipped in both directions, so nothing is rebuilt for it.
    if (!preloaded_)
        return;
    if (value) {
        if (player_) {
            // Saved because the resume discards this player: suspended at 42.5 s, the new one is
            // set to 42.5 s. playing_ and paused_ are left unchanged as the record of what to
            // restore.
            currentTime_ = player_->currentTime();
            if (playing_)
                player_->stop();
        }
        return;
    }
    retire(std::move(player_));
    const std::string url = currentlyLoadedUrl_.value_or("");
    plat::Error error;
    std::shared_ptr<plat::AudioPlayer> player =
        url.empty() ? nullptr : plat::AudioPlayer::withContentsOfURL(url, &error);
    bool ok = player != nullptr;
    if (!ok) {
        sndError(kMember,
                 sndFormat(kCouldNotReload, description().c_str(), url.empty() ? "(null)" : url.c_str(),
                           error.localizedDescription().c_str()));
    } else {
        configurePlayer(*player);
        player->setCurrentTime(currentTime_);
        if (!player->prepareToPlay()) {
            sndError(kMember, sndFormat(kFailedToPrepareOnResume, description().c_str(), url.c_str()));
            ok = false;
        }
    }
    if (!ok) {
        // The old player has already gone, so the track is left without one and its flags are
        // cleared to match. The new player may be null here, which retire() accepts.
        retire(std::move(player));
        preloaded_ = false;
        playing_ = false;
        paused_ = false;
        return;
    }
    // Stored only after it has been prepared, so a failed reload never ends up in player_.
    player_ = std::move(player);
    if (playing_) {
        // Uses the player directly, since play() would clear paused_ and stop running fades. A
        // track that was paused is started and then paused at once, so it ends up loaded, holding
        // its place and ready for setPaused(false).
        playing_ = player_->play();
        if (paused_)
            player_->pause();
    }
}

// --- Player delegate.

void SNDAudioTrack::audioPlayerDidFinishPlaying(plat::AudioPlayer& player, bool successfully) {
    constexpr const char* kMember = "-[SNDAudioTrack audioPlayerDidFinishPlaying:successfully:]";
    std::shared_ptr<plat::AudioPlayerDelegate> delegate;
    {
        Lock guard(lock_);
        // A player this track has already let go of says nothing about the track.
        if (&player != player_.get())
            return;
        playing_ = false;
        paused_ = false;
        preloaded_ = false;
        if (autoPreload_) {
            // Prepares the same player again for another play. Without autoPreload_, the finished
            // track counts as not preloaded, and a suspension passes it by.
            preloaded_ = player_->prepareToPlay();
            if (!preloaded_)
                sndError(kMember, sndFormat(kFailedToPrepare, description().c_str(),
                                            currentlyLoadedUrl_.value_or("(null)").c_str()));
        }
        // Only the pointer is fetched under the lock. The delegate is called after the lock is
        // released, so it can wait for another thread that uses this track without a deadlock.
        delegate = delegate_.lock();
    }
    if (delegate)
        delegate->audioPlayerDidFinishPlaying(player, successfully);
    postNotification(SNDAudioTrackFinishedPlayingNotification);
}

void SNDAudioTrack::audioPlayerDecodeErrorDidOccur(plat::AudioPlayer& player, const plat::Error& error) {
    // Here too the delegate is copied under the lock and called outside it. One that has expired
    // is skipped.
    if (auto delegate = this->delegate().lock())
        delegate->audioPlayerDecodeErrorDidOccur(player, error);
}

void SNDAudioTrack::audioPlayerBeginInterruption(plat::AudioPlayer& player) {
    if (auto delegate = this->delegate().lock())
        delegate->audioPlayerBeginInterruption(player);
}

void SNDAudioTrack::audioPlayerEndInterruption(plat::AudioPlayer& player, unsigned options) {
    if (auto delegate = this->delegate().lock())
        delegate->audioPlayerEndInterruption(player, options);
}

} // namespace audio
