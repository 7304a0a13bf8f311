/*
 * Answers audio session queries and changes from one block of stored state, Impl, guarded by a
 * single mutex that is not recursive. Property calls by code go through Impl::check, which turns
 * away injected failures, unknown codes, writes to read-only codes and wrong value types before a
 * value moves; the named setters for rate and buffer duration go through the same path and turn a
 * status into an Error. Category and activation changes first ask a Refusal whether this call has
 * to fail. Interruptions and route changes store the new state, release the mutex and only then
 * post a notification, so an observer that calls back in finds the new state and no held lock.
 */
#include "platform/audio/AudioSession.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "platform/NotificationCenter.h"
#include "platform/Value.h"

namespace plat {
namespace {

// What a machine without session arbitration looks like: one stereo output at 44.1 kHz fed in
// periods of 1024 frames, nothing else playing, the speaker as route.
constexpr double kDefaultSampleRate = 44100.0;
// About 23.2 ms: 1024 / 44100 = 0.02322 s.
constexpr double kDefaultIOBufferDuration = 1024.0 / kDefaultSampleRate;
constexpr double kMinIOBufferDuration = 0.005;
constexpr double kMaxIOBufferDuration = 0.5;
constexpr double kLowestSessionRate = 8000.0;
constexpr double kHighestSessionRate = 192000.0;
constexpr const char* kDefaultRoute = "Speaker";

// Names the typed accessor pair a property belongs to; an access through another pair is turned
// away with kStatusBadPropertySize.
enum class Type { Int, Float, Double, String };

struct PropertySpec {
    Type type;
    bool writable;
};

// Built on first use and only read afterwards. A new property needs a row here and a branch in the
// getter of its type: with the row alone, the int, float and double getters would report success
// with the value 0.
const std::map<uint32_t, PropertySpec>& propertySpecs() {
    static const std::map<uint32_t, PropertySpec> specs = {
        {AudioSession::kPropertyPreferredHardwareIOBufferDuration, {Type::Float, true}},
        {AudioSession::kPropertyCurrentHardwareIOBufferDuration, {Type::Float, false}},
        {AudioSession::kPropertyPreferredHardwareSampleRate, {Type::Double, true}},
        {AudioSession::kPropertyCurrentHardwareSampleRate, {Type::Double, false}},
        {AudioSession::kPropertyCurrentHardwareOutputLatency, {Type::Float, false}},
        {AudioSession::kPropertyCurrentHardwareOutputVolume, {Type::Float, false}},
        {AudioSession::kPropertyCurrentHardwareOutputNumberChannels, {Type::Int, false}},
        {AudioSession::kPropertyOtherAudioIsPlaying, {Type::Int, false}},
        {AudioSession::kPropertyAudioRoute, {Type::String, false}},
        {AudioSession::kPropertyOverrideCategoryMixWithOthers, {Type::Int, true}},
        {AudioSession::kPropertyOtherMixableAudioShouldDuck, {Type::Int, true}},
    };
    return specs;
}

bool isKnownCategory(const std::string& category) {
    for (const char* known : {AudioSession::kCategoryAmbient, AudioSession::kCategorySoloAmbient,
                              AudioSession::kCategoryPlayback, AudioSession::kCategoryRecord,
                              AudioSession::kCategoryPlayAndRecord, AudioSession::kCategoryAudioProcessing}) {
        if (category == known)
            return true;
    }
    return false;
}

// A countdown of calls that must fail. With remaining at 2, the next two calls fail and the third
// goes through; a negative count is never decremented, so it refuses until it is replaced.
struct Refusal {
    int remaining = 0; // -1: always
    Error error;

    // True (and *out set) when this call is to fail.
    bool take(Error* out, const char* what) {
        if (remaining == 0)
            return false;
        if (remaining > 0)
            --remaining;
        // Works on a copy, so the stored error serves again for the next refusal. An error without
        // a domain counts as not given and becomes the busy error, with the caller's text as its
        // message.
        Error e = error;
        if (e.domain.empty())
            e = Error(AudioSession::kErrorDomain, AudioSession::kErrorCodeIsBusy, what);
        setError(out, std::move(e));
        return true;
    }
};

} // namespace

// The methods here do not lock: the mutex must already be held by the AudioSession method that
// calls them. The constructor is the exception, as nothing else can reach the object yet.
struct AudioSession::Impl {
    mutable std::mutex mutex;
    std::string category;
    bool active = false;
    bool interrupted = false;
    bool otherAudioPlaying = false;
    double preferredSampleRate = kDefaultSampleRate;
    double preferredIOBufferDuration = kDefaultIOBufferDuration;
    float outputVolume = 1.0f;
    std::string route;
    int32_t mixWithOthers = 0;
    int32_t duckOthers = 0;
    // Activation and deactivation count down separately, so a test can let a session start and
    // then refuse to let it stop.
    Refusal activation, deactivation, categoryChange;
    // Injected statuses by property code. An entry stays until it is erased or everything is
    // reset; it is not used up by calls.
    std::map<uint32_t, int32_t> failures;
    int setActiveCalls = 0;
    int setCategoryCalls = 0;

    // Construction and resetToDefaults() share one list of defaults. A field added to Impl must be
    // set in reset() too, or it would carry over from one test to the next.
    Impl() { reset(); }

    void reset() {
        category = AudioSession::kCategorySoloAmbient; // the platform's default
        active = false;
        interrupted = false;
        otherAudioPlaying = false;
        preferredSampleRate = kDefaultSampleRate;
        preferredIOBufferDuration = kDefaultIOBufferDuration;
        outputVolume = 1.0f;
        route = kDefaultRoute;
        mixWithOthers = 0;
        duckOthers = 0;
        activation = deactivation = categoryChange = Refusal{};
        failures.clear();
        setActiveCalls = setCategoryCalls = 0;
    }

    // The hardware takes the preferred values as they are; the range checks happen on writing.
    double sampleRate() const { return preferredSampleRate; }
    // Kept in seconds and independent of the rate: after a change from 44100 to 48000 Hz the
    // default 0.02322 s stays, which then spans about 1115 frames instead of 1024.
    double ioBufferDuration() const { return preferredIOBufferDuration; }
    double outputLatency() const { return preferredIOBufferDuration; } // one period in flight

    // Status of an access of `property` as `type`, before any value moves.
    int32_t check(uint32_t property, Type type, bool writing) const {
        // An injected failure wins over the table, so it also applies to codes the table does not
        // know. After that the order decides the status: writing the read-only current sample rate
        // as a float gives kStatusUnsupportedProperty, while reading it as a float gives
        // kStatusBadPropertySize.
        auto failure = failures.find(property);
        if (failure != failures.end())
            return failure->second;
        auto spec = propertySpecs().find(property);
        if (spec == propertySpecs().end())
            return kStatusUnsupportedProperty;
        if (writing && !spec->second.writable)
            return kStatusUnsupportedProperty;
        if (spec->second.type != type)
            return kStatusBadPropertySize;
        return 0;
    }
};

AudioSession& AudioSession::sharedInstance() {
    static AudioSession* instance = new AudioSession(); // never destroyed: players observe it
    return *instance;
}

AudioSession::AudioSession() : impl_(std::make_unique<Impl>()) {}
AudioSession::~AudioSession() = default;

std::string AudioSession::category() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->category;
}

bool AudioSession::setCategory(const std::string& category, Error* error) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Counted before anything can fail, so that refused and invalid calls show up in
    // setCategoryCallCount().
    ++impl_->setCategoryCalls;
    // Asked before the name is checked, so a call with an unknown category also uses up one
    // refusal.
    if (impl_->categoryChange.take(error, "The audio session category could not be set"))
        return false;
    if (!isKnownCategory(category)) {
        setError(error, Error(kErrorDomain, kErrorCodeBadParam,
                              "Unknown audio session category '" + category + "'"));
        return false;
    }
    // Compared before the new category is stored. Setting the current category again therefore
    // keeps the override.
    if (category != impl_->category)
        impl_->mixWithOthers = 0;
    impl_->category = category;
    return true;
}

bool AudioSession::isActive() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->active;
}

bool AudioSession::setActive(bool active, unsigned /*options*/, Error* error) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    ++impl_->setActiveCalls;
    // A reference, because take() has to count down the stored refusal and not a copy. A call that
    // would not change the state still counts and can still be refused.
    Refusal& refusal = active ? impl_->activation : impl_->deactivation;
    if (refusal.take(error, active ? "The audio session could not be activated"
                                   : "The audio session could not be deactivated"))
        return false;
    impl_->active = active;
    return true;
}

bool AudioSession::isOtherAudioPlaying() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->otherAudioPlaying;
}

double AudioSession::sampleRate() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->sampleRate();
}

double AudioSession::preferredSampleRate() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->preferredSampleRate;
}

// Takes no lock itself: setDoubleProperty() locks the mutex, and locking it twice on one thread
// would deadlock. A status injected with failProperty() for this code comes out as the error's
// code.
bool AudioSession::setPreferredSampleRate(double hz, Error* error) {
    const int32_t status = setDoubleProperty(kPropertyPreferredHardwareSampleRate, hz);
    if (status != 0)
        setError(error, Error(kErrorDomain, status, "The preferred sample rate could not be set"));
    return status == 0;
}

double AudioSession::IOBufferDuration() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->ioBufferDuration();
}

double AudioSession::preferredIOBufferDuration() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->preferredIOBufferDuration;
}

bool AudioSession::setPreferredIOBufferDuration(double seconds, Error* error) {
    // The property is a float, so the duration is rounded on the way: 0.01 reads back as about
    // 0.0099999998. Compare it with a tolerance.
    const int32_t status = setFloatProperty(kPropertyPreferredHardwareIOBufferDuration, float(seconds));
    if (status != 0)
        setError(error, Error(kErrorDomain, status, "The preferred IO buffer duration could not be set"));
    return status == 0;
}

double AudioSession::outputLatency() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->outputLatency();
}

float AudioSession::outputVolume() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->outputVolume;
}

int AudioSession::outputNumberOfChannels() const {
    return 2;
}

std::string AudioSession::audioRoute() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->route;
}

int32_t AudioSession::getIntProperty(uint32_t property, int32_t* value) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (const int32_t status = impl_->check(property, Type::Int, false))
        return status;
    int32_t v = 0;
    // Can be called with the mutex held because outputNumberOfChannels() returns a constant and
    // does not lock; it must stay that way.
    if (property == kPropertyCurrentHardwareOutputNumberChannels)
        v = outputNumberOfChannels();
    if (property == kPropertyOtherAudioIsPlaying)
        v = impl_->otherAudioPlaying ? 1 : 0;
    if (property == kPropertyOverrideCategoryMixWithOthers)
        v = impl_->mixWithOthers;
    if (property == kPropertyOtherMixableAudioShouldDuck)
        v = impl_->duckOthers;
    // With a null pointer the call still reports the status, so it can be used to probe a
    // property.
    if (value)
        *value = v;
    return 0;
}

int32_t AudioSession::getFloatProperty(uint32_t property, float* value) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (const int32_t status = impl_->check(property, Type::Float, false))
        return status;
    float v = 0;
    if (property == kPropertyPreferredHardwareIOBufferDuration)
        v = float(impl_->preferredIOBufferDuration);
    if (property == kPropertyCurrentHardwareIOBufferDuration)
        v = float(impl_->ioBufferDuration());
    if (property == kPropertyCurrentHardwareOutputLatency)
        v = float(impl_->outputLatency());
    if (property == kPropertyCurrentHardwareOutputVolume)
        v = impl_->outputVolume;
    if (value)
        *value = v;
    return 0;
}

int32_t AudioSession::getDoubleProperty(uint32_t property, double* value) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (const int32_t status = impl_->check(property, Type::Double, false))
        return status;
    double v = 0;
    if (property == kPropertyPreferredHardwareSampleRate)
        v = impl_->preferredSampleRate;
    if (property == kPropertyCurrentHardwareSampleRate)
        v = impl_->sampleRate();
    if (value)
        *value = v;
    return 0;
}

int32_t AudioSession::getStringProperty(uint32_t property, std::string* value) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (const int32_t status = impl_->check(property, Type::String, false))
        return status;
    if (value)
        *value = impl_->route; // the only string property
    return 0;
}

int32_t AudioSession::setIntProperty(uint32_t property, int32_t value) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (const int32_t status = impl_->check(property, Type::Int, true))
        return status;
    // Flags are normalised: writing 5 reads back as 1.
    if (property == kPropertyOverrideCategoryMixWithOthers)
        impl_->mixWithOthers = value != 0 ? 1 : 0;
    if (property == kPropertyOtherMixableAudioShouldDuck)
        impl_->duckOthers = value != 0 ? 1 : 0;
    return 0;
}

// Past check() the code is no longer looked at, and the value goes to the preferred buffer
// duration. A second writable float in the table would need a branch here. A NaN passes both range
// comparisons, hence the isfinite test; a rejected value leaves the old one in place.
int32_t AudioSession::setFloatProperty(uint32_t property, float value) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (const int32_t status = impl_->check(property, Type::Float, true))
        return status;
    // The only writable float.
    if (!std::isfinite(value) || value < kMinIOBufferDuration || value > kMaxIOBufferDuration)
        return kStatusBadParam;
    impl_->preferredIOBufferDuration = value;
    return 0;
}

// Like setFloatProperty(), it stores without looking at the code again. 48000 is taken, while 4000
// gives kStatusBadParam and keeps the previous rate.
int32_t AudioSession::setDoubleProperty(uint32_t property, double value) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (const int32_t status = impl_->check(property, Type::Double, true))
        return status;
    // The only writable double.
    if (!std::isfinite(value) || value < kLowestSessionRate || value > kHighestSessionRate)
        return kStatusBadParam;
    impl_->preferredSampleRate = value;
    return 0;
}

void AudioSession::setOtherAudioPlaying(bool playing) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->otherAudioPlaying = playing;
}

void AudioSession::setAudioRoute(const std::string& route) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->route = route;
}

void AudioSession::setOutputVolume(float volume) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // 1.5 becomes 1 and -0.2 becomes 0. NaN and both infinities give full volume; they are caught
    // first because clamp would let a NaN through.
    impl_->outputVolume = std::isfinite(volume) ? std::clamp(volume, 0.0f, 1.0f) : 1.0f;
}

void AudioSession::refuseActivation(int times, Error error) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Replaces the earlier count and error instead of adding to them, so a count of 0 ends a
    // refusal early.
    impl_->activation = Refusal{times, std::move(error)};
}

void AudioSession::refuseDeactivation(int times, Error error) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->deactivation = Refusal{times, std::move(error)};
}

void AudioSession::refuseCategory(int times, Error error) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->categoryChange = Refusal{times, std::move(error)};
}

void AudioSession::failProperty(uint32_t property, int32_t status) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // 0 means success to the callers of check(), so it removes the entry instead of being stored.
    if (status == 0)
        impl_->failures.erase(property);
    else
        impl_->failures[property] = status;
}

int AudioSession::setActiveCallCount() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->setActiveCalls;
}

int AudioSession::setCategoryCallCount() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->setCategoryCalls;
}

void AudioSession::injectInterruptionBegan() {
    {
        // The inner block ends the lock before the post. An observer that asks isActive() during
        // the post would otherwise wait for a mutex its own thread holds.
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->interrupted = true;
        impl_->active = false;
    }
    postInterruption(kInterruptionTypeBegan, 0);
}

void AudioSession::injectInterruptionEnded(bool shouldResume) {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        // Only the interrupted flag is cleared. The session stays inactive until someone calls
        // setActive(true), even when shouldResume is set.
        impl_->interrupted = false;
    }
    postInterruption(kInterruptionTypeEnded, shouldResume ? kInterruptionOptionShouldResume : 0);
}

void AudioSession::injectRouteChange(unsigned reason, const std::string& route) {
    // Locks and unlocks by itself, so the new route is readable and the mutex free when the
    // notification goes out.
    setAudioRoute(route);
    Value info = Value::object();
    info[kRouteChangeReasonKey] = reason;
    NotificationCenter::defaultCenter().post(kRouteChangeNotification, this, info);
}

bool AudioSession::isInterrupted() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->interrupted;
}

void AudioSession::resetToDefaults() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    // Also drops pending refusals, injected failures and the call counts. It posts nothing, so
    // observers are not told that an interruption or a route has gone.
    impl_->reset();
}

void AudioSession::postInterruption(unsigned type, unsigned options) {
    Value info = Value::object();
    info[kInterruptionTypeKey] = type;
    // The option key is present only when an interruption ends; an observer of a beginning must
    // not expect it.
    if (type == kInterruptionTypeEnded)
        info[kInterruptionOptionKey] = options;
    NotificationCenter::defaultCenter().post(kInterruptionNotification, this, info);
}

} // namespace plat
