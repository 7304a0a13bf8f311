/*
 * Keeps the platform's audio session in step with the program's wishes. Flags and category name
 * are two views of one setting: a change to either updates the other, and setAudioMode sends the
 * outcome to the platform. Interruptions and error resets go through the suspend handler, which
 * calls back into setSuspended to switch the session off and on again. Public entry points call
 * one another freely under lock_, which therefore has to be recursive.
 */
#include "audio/SNDAudioSession.h"

#include <condition_variable>

#include "audio/SNDLog.h"
#include "audio/SNDTools.h"
#include "platform/Clock.h"
#include "platform/RunLoop.h"
#include "platform/Value.h"
#include "platform/audio/AudioSession.h"
#include "platform/detail/TimedWait.h"

namespace audio {

namespace {

using plat::AudioSession;

constexpr const char* kUnrecognizedCategory = "%s: Unrecognized audio session category";
constexpr const char* kFailedToSetCategory = "Failed to set audio category: %s";
constexpr const char* kCouldNotActivate = "Could not activate audio session after %d tries: %s";
constexpr const char* kFailedToActivate = "Failed to activate the audio session";
constexpr const char* kCouldNotDeactivate = "Could not deactivate audio session: %s";
constexpr const char* kErrorWhileSuspended =
    "Received audio error notification, but session is suspended. Doing nothing.";
constexpr const char* kResetting = "Received audio error notification. Resetting audio session.";
constexpr const char* kResetTooSoon =
    "Received audio error notification, but last reset was %f seconds ago. Doing nothing.";

// An error as the engine prints one: domain, code and what it says.
std::string describe(const plat::Error& error) {
    return sndFormat("Error Domain=%s Code=%ld \"%s\"", error.domain.c_str(), error.code,
                     error.localizedDescription().c_str());
}

// Blocks the calling thread for `seconds` of the process clock (virtual time in tests).
void sleepFor(double seconds) {
    // The mutex and the condition are local, so nobody can signal them, and the predicate stays
    // false: only the timeout ends the wait.
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock<std::mutex> lock(mutex);
    plat::detail::timedWait(lock, never, seconds, [] { return false; });
}

// Tells sessions apart across purges: a reset queued for one never reaches its successor.
std::atomic<uint64_t> gSessionGeneration{0};

// The categories for which updateFromAudioSessionCategory clears all three mixing and
// silent-switch flags.
bool isRecordingCategory(const std::string& category) {
    return category == AudioSession::kCategoryRecord || category == AudioSession::kCategoryPlayAndRecord ||
           category == AudioSession::kCategoryAudioProcessing;
}

} // namespace

// The category is worked out from the default flags before activation sends it to the platform,
// and both observers are in place before activation, the first step here that can fail with an
// audio error. Each session takes the next generation number.
SNDAudioSession::SNDAudioSession(SNDSingleton<SNDAudioSession>::Key)
    : suspendHandler([this](bool value) { setSuspended(value); }), generation_(++gSessionGeneration) {
    AudioSession& platform = AudioSession::sharedInstance();
    plat::NotificationCenter& center = plat::NotificationCenter::defaultCenter();
    interruptionObserver_ =
        center.addObserver(AudioSession::kInterruptionNotification, &platform,
                           [this](const plat::Notification& n) { handleInterruption(n); });
    updateFromFlags();
    errorObserver_ = center.addObserver(SNDAudioErrorNotification, nullptr,
                                        [this](const plat::Notification& n) { onAudioError(n); });
    // Counts construction as a reset, so an error raised soon after it is judged too recent to act
    // on.
    lastResetTime_ = plat::Clock::now();
    setAudioSessionActive(true);
}

// The observers go first, so that nothing the deactivation sets off calls into an object being
// destroyed. The platform is told directly and not through setAudioSessionActive, which would
// return early when the session already counts as inactive.
SNDAudioSession::~SNDAudioSession() {
    interruptionObserver_.reset();
    errorObserver_.reset();
    plat::Error error;
    if (!AudioSession::sharedInstance().setActive(false, &error))
        sndError("-[SNDAudioSession dealloc]", sndFormat(kCouldNotDeactivate, describe(error).c_str()));
}

// --- Flags and category.

void SNDAudioSession::setAllowIpod(bool value) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    allowIpod_ = value;
    updateFromFlags();
    setAudioMode();
}

void SNDAudioSession::setIpodDucking(bool value) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    ipodDucking_ = value;
    updateFromFlags();
    setAudioMode();
}

// Whether other audio plays is asked when the mode is set, not watched; a later change counts from
// the next setAudioMode.
void SNDAudioSession::setUseHardwareIfAvailable(bool value) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    useHardwareIfAvailable_ = value;
    updateFromFlags();
    setAudioMode();
}

void SNDAudioSession::setHonorSilentSwitch(bool value) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    honorSilentSwitch_ = value;
    updateFromFlags();
    setAudioMode();
}

std::string SNDAudioSession::audioSessionCategory() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return audioSessionCategory_;
}

// The reverse direction: the name is the source and the flags follow. An unknown name is stored
// and sent to the platform all the same; a refusal there is logged in setAudioMode.
void SNDAudioSession::setAudioSessionCategory(const std::string& category) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    audioSessionCategory_ = category;
    updateFromAudioSessionCategory();
    setAudioMode();
}

// Ducking and the hardware preference act only through the mode.
void SNDAudioSession::updateFromFlags() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // With the silent switch not honoured the category is playback whatever allowIpod_ says; the
    // wish to mix then reaches the platform only through the mix property in setAudioMode.
    if (!honorSilentSwitch_)
        audioSessionCategory_ = AudioSession::kCategoryPlayback;
    else
        audioSessionCategory_ =
            allowIpod_ ? AudioSession::kCategoryAmbient : AudioSession::kCategorySoloAmbient;
}

void SNDAudioSession::updateFromAudioSessionCategory() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const std::string& category = audioSessionCategory_;
    if (category == AudioSession::kCategoryAmbient) {
        honorSilentSwitch_ = true;
        allowIpod_ = true;
    } else if (category == AudioSession::kCategorySoloAmbient) {
        honorSilentSwitch_ = true;
        allowIpod_ = false;
    } else if (category == AudioSession::kCategoryPlayback) {
        // Playback can go with or without mixing, so allowIpod_ and the ducking flag keep their
        // values.
        honorSilentSwitch_ = false;
    } else if (isRecordingCategory(category)) {
        honorSilentSwitch_ = false;
        allowIpod_ = false;
        ipodDucking_ = false;
    } else {
        // The flags stay as the last known category or setter left them.
        sndWarning("-[SNDAudioSession updateFromAudioSessionCategory]",
                   sndFormat(kUnrecognizedCategory, category.c_str()));
    }
}

void SNDAudioSession::setAudioMode() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Mixing needs allowIpod_, and is given up when hardware is preferred and nothing else plays.
    // With both flags set: other audio playing gives true, silence gives false. Without the
    // hardware preference allowIpod_ decides alone.
    const bool mixing = allowIpod_ && !(useHardwareIfAvailable_ && !otherAudioPlaying());
    // A copy, so the downgrade below does not alter the stored category; once other audio plays,
    // the next call can send ambient again.
    std::string category = audioSessionCategory_;
    if (!mixing && category == AudioSession::kCategoryAmbient)
        category = AudioSession::kCategorySoloAmbient;
    plat::Error error;
    // A refused category is logged and the properties below are still written.
    if (!AudioSession::sharedInstance().setCategory(category, &error))
        sndError("-[SNDAudioSession setAudioMode]", sndFormat(kFailedToSetCategory, describe(error).c_str()));
    // Which properties are written depends on both values: neither mixing nor ducking writes both
    // as 0, mixing alone writes only the mix override as 1, ducking alone writes only the duck
    // property as 1, and the two together write neither.
    if (!mixing)
        setIntProperty(AudioSession::kPropertyOtherMixableAudioShouldDuck, ipodDucking_ ? 1 : 0);
    if (!ipodDucking_)
        setIntProperty(AudioSession::kPropertyOverrideCategoryMixWithOthers, mixing ? 1 : 0);
}

bool SNDAudioSession::otherAudioPlaying() const {
    return AudioSession::sharedInstance().isOtherAudioPlaying();
}

// --- Activation.

void SNDAudioSession::setAudioSessionActive(bool value) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (value == audioSessionActive_)
        return;
    if (value) {
        // The mode comes first so that the session becomes active with the right category.
        setAudioMode();
        activateAudioSession();
        return;
    }
    plat::Error error;
    if (AudioSession::sharedInstance().setActive(false, &error))
        audioSessionActive_ = false;
    else
        sndError("-[SNDAudioSession setAudioSessionActive:]",
                 sndFormat(kCouldNotDeactivate, describe(error).c_str()));
}

// Logs each failed try with its number and returns at the first success. The lock stays held over
// the tries and the pauses between them, so no other thread changes the mode or the activation
// meanwhile; the caller can be blocked for kActivationTries - 1 pauses. If all fail,
// audioSessionActive_ is left as it was.
void SNDAudioSession::activateAudioSession() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    constexpr const char* kMember = "-[SNDAudioSession activateAudioSession]";
    for (int attempt = 1; attempt <= kActivationTries; ++attempt) {
        plat::Error error;
        if (AudioSession::sharedInstance().setActive(true, &error)) {
            audioSessionActive_ = true;
            return;
        }
        sndError(kMember, sndFormat(kCouldNotActivate, attempt, describe(error).c_str()));
        if (attempt < kActivationTries) // no point waiting after the last try
            sleepFor(kActivationRetryDelay);
    }
    sndError(kMember, kFailedToActivate);
}

// --- Properties.

int32_t SNDAudioSession::getIntProperty(uint32_t property) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Starts at 0, so a failed read that writes nothing comes back as 0; callers cannot tell that
    // from a real 0 except by the reported error.
    int32_t value = 0;
    const int32_t status = AudioSession::sharedInstance().getIntProperty(property, &value);
    SNDTools::notifyAudioSessionError(status, "-[SNDAudioSession getIntProperty:]",
                                      "Failed to get int property %08x", property);
    return value;
}

float SNDAudioSession::getFloatProperty(uint32_t property) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    float value = 0;
    const int32_t status = AudioSession::sharedInstance().getFloatProperty(property, &value);
    SNDTools::notifyAudioSessionError(status, "-[SNDAudioSession getFloatProperty:]",
                                      "Failed to get float property %08x", property);
    return value;
}

std::optional<std::string> SNDAudioSession::getStringProperty(uint32_t property) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::string value;
    const int32_t status = AudioSession::sharedInstance().getStringProperty(property, &value);
    // Unlike the numeric getters, a failure is visible to the caller; hardwareMuted depends on
    // telling an unreadable route from an empty one.
    if (status != 0) {
        SNDTools::notifyAudioSessionError(status, "-[SNDAudioSession getStringProperty:]",
                                          "Failed to get string property %08x", property);
        return std::nullopt;
    }
    return value;
}

// Failure goes to the error reporter and not to the caller, so setAudioMode carries on with its
// next property.
void SNDAudioSession::setIntProperty(uint32_t property, int32_t value) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const int32_t status = AudioSession::sharedInstance().setIntProperty(property, value);
    SNDTools::notifyAudioSessionError(status, "-[SNDAudioSession setIntProperty:value:]",
                                      "Failed to set int property %08x", property);
}

void SNDAudioSession::setFloatProperty(uint32_t property, float value) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const int32_t status = AudioSession::sharedInstance().setFloatProperty(property, value);
    SNDTools::notifyAudioSessionError(status, "-[SNDAudioSession setFloatProperty:value:]",
                                      "Failed to set float property %08x", property);
}

float SNDAudioSession::preferredIOBufferDuration() {
    return getFloatProperty(AudioSession::kPropertyPreferredHardwareIOBufferDuration);
}

void SNDAudioSession::setPreferredIOBufferDuration(float seconds) {
    setFloatProperty(AudioSession::kPropertyPreferredHardwareIOBufferDuration, seconds);
}

bool SNDAudioSession::ipodPlaying() {
    // Any nonzero value counts as playing; a failed read that leaves 0 counts as not playing.
    return getIntProperty(AudioSession::kPropertyOtherAudioIsPlaying) != 0;
}

float SNDAudioSession::hardwareVolume() {
    return getFloatProperty(AudioSession::kPropertyCurrentHardwareOutputVolume);
}

std::optional<std::string> SNDAudioSession::audioRoute() {
    return getStringProperty(AudioSession::kPropertyAudioRoute);
}

// A route that cannot be read is not an empty one.
bool SNDAudioSession::hardwareMuted() {
    const std::optional<std::string> route = audioRoute();
    // True only for a route that was read and is empty; both a named route and a failed read give
    // false.
    return route && route->empty();
}

std::weak_ptr<SNDAudioSessionDelegate> SNDAudioSession::audioSessionDelegate() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return audioSessionDelegate_;
}

// Held weakly: the session does not keep its delegate alive, and a delegate that is gone is simply
// skipped.
void SNDAudioSession::setAudioSessionDelegate(std::weak_ptr<SNDAudioSessionDelegate> delegate) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    audioSessionDelegate_ = std::move(delegate);
}

// --- Interruptions.

void SNDAudioSession::handleInterruption(const plat::Notification& notification) {
    if (!notification.userInfo || !notification.userInfo->is_object())
        return;
    const plat::Value& info = *notification.userInfo;
    auto type = info.find(AudioSession::kInterruptionTypeKey);
    if (type == info.end() || !type->is_number_unsigned())
        return;
    if (type->get<unsigned>() == AudioSession::kInterruptionTypeBegan) {
        beginInterruption();
    } else if (type->get<unsigned>() == AudioSession::kInterruptionTypeEnded) {
        // An end without usable options is still passed on, with flags 0.
        unsigned flags = 0;
        auto option = info.find(AudioSession::kInterruptionOptionKey);
        if (option != info.end() && option->is_number_unsigned())
            flags = option->get<unsigned>();
        endInterruptionWithFlags(flags);
    }
}

// The suspend handler is told before the delegate. With handleInterruptions_ off only the delegate
// hears of it. The locked pointer keeps the delegate alive during the call, and the recursive lock
// lets it call back into the session on the same thread.
void SNDAudioSession::beginInterruption() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (handleInterruptions_)
        setInterrupted(true);
    if (auto delegate = audioSessionDelegate_.lock())
        delegate->beginInterruption();
}

void SNDAudioSession::endInterruption() {
    endInterruption(std::nullopt);
}

void SNDAudioSession::endInterruptionWithFlags(unsigned flags) {
    endInterruption(std::optional<unsigned>(flags));
}

// Takes the same path as an end without flags, so with handleInterruptions_ on it does nothing for
// the delegate unless an interruption is in progress.
void SNDAudioSession::forceEndInterruption() {
    endInterruption(std::nullopt);
}

void SNDAudioSession::endInterruption(std::optional<unsigned> flags) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (handleInterruptions_) {
        // Read before it is cleared, so that repeated ends are dropped: for begin, end, end the
        // delegate hears one end. With handleInterruptions_ off nothing is tracked and each end is
        // passed on.
        const bool wasInterrupted = interrupted();
        setInterrupted(false);
        if (!wasInterrupted)
            return;
    }
    auto delegate = audioSessionDelegate_.lock();
    if (!delegate)
        return;
    // The variant with flags needs both flags to pass and a delegate that takes them; otherwise
    // the plain one is called.
    if (flags && delegate->respondsToEndInterruptionWithFlags())
        delegate->endInterruptionWithFlags(*flags);
    else
        delegate->endInterruption();
}

void SNDAudioSession::inputIsAvailableChanged(bool isInputAvailable) {
    // The accessor copies the weak pointer under the lock and lets go, so unlike the interruption
    // calls this one reaches the delegate without holding lock_ itself.
    if (auto delegate = audioSessionDelegate().lock())
        delegate->inputIsAvailableChanged(isInputAvailable);
}

// --- Error reset.

// Any thread. An error raised while a reset runs (the reset's own calls fail) is dropped here;
// any other goes to the main run loop, which resets the tree on its next turn, outside the
// locks of whatever call failed.
void SNDAudioSession::onAudioError(const plat::Notification& /*notification*/) {
    if (handlingErrorNotification)
        return;
    // Captures the number and not `this`, because the session may be purged before the main loop
    // gets here. If session 3 queued the call and session 4 exists by then, the numbers differ and
    // nothing happens; existingInstance returns what there is, possibly null.
    plat::RunLoop::main().perform([generation = generation_] {
        SNDAudioSession* session = existingInstance();
        if (session && session->generation_ == generation)
            session->resetAfterAudioError();
    });
}

// Main thread.
void SNDAudioSession::resetAfterAudioError() {
    constexpr const char* kMember = "-[SNDAudioSession onAudioError:]";
    // A suspended session is left alone: the cycle below ends by lifting the manual suspension,
    // which would undo one that was set on purpose.
    if (suspended()) {
        sndWarning(kMember, kErrorWhileSuspended);
        return;
    }
    std::lock_guard<std::recursive_mutex> guard(lock_);
    const double sinceLastReset = plat::Clock::now() - lastResetTime_;
    // Tested again under the lock, since a reset may have begun after this call was queued.
    if (handlingErrorNotification)
        return;
    // Errors often come in bursts, each queuing its own call. The first resets; those behind it
    // find a fresh lastResetTime_ and, within the interval, end in the warning below.
    if (sinceLastReset > kMinimumResetInterval) {
        handlingErrorNotification = true;
        sndWarning(kMember, kResetting);
        // Suspending and resuming at once drives setSuspended through the handler, which
        // deactivates the session and activates it again.
        setManuallySuspended(true);
        setManuallySuspended(false);
        // Taken after the cycle, so time spent on activation retries does not count towards the
        // interval.
        lastResetTime_ = plat::Clock::now();
        handlingErrorNotification = false;
    } else {
        sndWarning(kMember, sndFormat(kResetTooSoon, sinceLastReset));
    }
}

double SNDAudioSession::lastResetTime() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return lastResetTime_;
}

// --- Suspend tree. The changes take the session's lock before the handler's, the order the
// interruption entry points and the reset use, so two threads cannot take them crosswise.

void SNDAudioSession::addSuspendListener(SNDSuspendListener* listener) {
    suspendHandler.addSuspendListener(listener);
}
void SNDAudioSession::removeSuspendListener(SNDSuspendListener* listener) {
    suspendHandler.removeSuspendListener(listener);
}
bool SNDAudioSession::manuallySuspended() const {
    return suspendHandler.manuallySuspended();
}
// Goes through the handler even for the session itself: the effect on the platform arrives by its
// callback to setSuspended.
void SNDAudioSession::setManuallySuspended(bool value) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    suspendHandler.setManuallySuspended(value);
}
bool SNDAudioSession::interrupted() const {
    return suspendHandler.interrupted();
}
void SNDAudioSession::setInterrupted(bool value) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    suspendHandler.setInterrupted(value);
}
// Takes no session lock here; resetAfterAudioError asks it before locking.
bool SNDAudioSession::suspended() const {
    return suspendHandler.suspended();
}

// Called by the suspend handler when the suspended state changes, not meant as a switch of its
// own; setManuallySuspended and setInterrupted are the ways in.
void SNDAudioSession::setSuspended(bool value) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (value) {
        // Must be saved before the next line, which clears audioSessionActive_ on success. A
        // session that was inactive before the suspension therefore stays inactive after it, while
        // an active one is reactivated with its mode set afresh.
        audioSessionWasActive = audioSessionActive_;
        setAudioSessionActive(false);
    } else if (audioSessionWasActive) {
        setAudioSessionActive(true);
    }
}

} // namespace audio
