/*
 * Sets and reads the listener of the current OpenAL context and keeps its gain and mute state. The
 * property methods take lock_; a setter then drops its value if the listener is suspended, while
 * the getters answer either way. Gain and mute are held in the object and the other properties in
 * OpenAL, so their getters ask ALWrapper every time. The calls name no context, so the listener's
 * own context has to be current before they are used.
 */
#include "audio/ALListener.h"

#include "audio/ALWrapper.h"
#include "audio/SNDLog.h"

namespace audio {

namespace {
// Each code packs four characters into one number that tells the reverb calls which property to
// read or write.
constexpr ALuint kReverbOn = fourCharCode("rvon");
constexpr ALuint kGlobalReverbLevel = fourCharCode("rvgl");
constexpr ALuint kReverbRoomType = fourCharCode("rvrt");
constexpr ALuint kReverbEQGain = fourCharCode("rveg");
constexpr ALuint kReverbEQBandwidth = fourCharCode("rveb");
constexpr ALuint kReverbEQFrequency = fourCharCode("rvef");
} // namespace

// The handler gets no callback here, unlike in ALDevice and ALSource: nothing has to be paused,
// and the setters ask suspended() themselves.
ALListener::ALListener(Key) {}

std::unique_ptr<ALListener> ALListener::listenerForContext(ALContext* context) {
    // Made before the context is checked so that the error line can describe it; on failure the
    // unique_ptr destroys it again.
    auto listener = std::make_unique<ALListener>(Key{});
    if (!context) {
        sndError("-[ALListener initWithContext:]",
                 sndFormat("%s: Could not init listener: Context is nil",
                           sndDescribe("ALListener", listener.get()).c_str()));
        return nullptr;
    }
    listener->context_ = context;
    return listener;
}

void ALListener::setGain(float value) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (suspended())
        return;
    // gain_ takes the value even when muted, while OpenAL gets 0. With 0.8 set and then muted,
    // gain() still gives 0.8; setting 0.5 while muted is heard only after unmuting.
    gain_ = value;
    ALWrapper::listenerf(AL_GAIN, muted_ ? 0.0f : value);
}

void ALListener::setMuted(bool value) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (suspended())
        return;
    // muted_ has to change first, because setGain reads it to choose between 0 and the kept gain.
    // setGain takes lock_ again, which works only because the mutex is recursive.
    muted_ = value;
    setGain(gain_);
}

ALVector ALListener::position() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    ALVector v;
    ALWrapper::getListener3f(AL_POSITION, &v.x, &v.y, &v.z);
    return v;
}

void ALListener::setPosition(ALVector value) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (suspended())
        return;
    ALWrapper::listener3f(AL_POSITION, value.x, value.y, value.z);
}

ALVector ALListener::velocity() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    ALVector v;
    ALWrapper::getListener3f(AL_VELOCITY, &v.x, &v.y, &v.z);
    return v;
}

void ALListener::setVelocity(ALVector value) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (suspended())
        return;
    ALWrapper::listener3f(AL_VELOCITY, value.x, value.y, value.z);
}

ALOrientation ALListener::orientation() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // OpenAL gives orientation as six floats, the forward vector and then the up vector.
    ALfloat values[6] = {};
    ALWrapper::getListenerfv(AL_ORIENTATION, values);
    return {{values[0], values[1], values[2]}, {values[3], values[4], values[5]}};
}

void ALListener::setOrientation(ALOrientation value) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (suspended())
        return;
    // Must keep the order that orientation() reads: at in 0 to 2, up in 3 to 5.
    const ALfloat values[6] = {value.at.x, value.at.y, value.at.z, value.up.x, value.up.y, value.up.z};
    ALWrapper::listenerfv(AL_ORIENTATION, values);
}

bool ALListener::reverbOn() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return ALWrapper::asaGetListenerb(kReverbOn);
}
void ALListener::setReverbOn(bool value) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // The reverb setters keep no copy, so a value dropped while suspended is lost and has to be
    // set again after the resume.
    if (!suspended())
        ALWrapper::asaListenerb(kReverbOn, value);
}
float ALListener::globalReverbLevel() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return ALWrapper::asaGetListenerf(kGlobalReverbLevel);
}
void ALListener::setGlobalReverbLevel(float value) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!suspended())
        ALWrapper::asaListenerf(kGlobalReverbLevel, value);
}
int32_t ALListener::reverbRoomType() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return ALWrapper::asaGetListeneri(kReverbRoomType);
}
void ALListener::setReverbRoomType(int32_t value) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!suspended())
        ALWrapper::asaListeneri(kReverbRoomType, value);
}
float ALListener::reverbEQGain() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return ALWrapper::asaGetListenerf(kReverbEQGain);
}
void ALListener::setReverbEQGain(float value) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!suspended())
        ALWrapper::asaListenerf(kReverbEQGain, value);
}
float ALListener::reverbEQBandwidth() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return ALWrapper::asaGetListenerf(kReverbEQBandwidth);
}
void ALListener::setReverbEQBandwidth(float value) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!suspended())
        ALWrapper::asaListenerf(kReverbEQBandwidth, value);
}
float ALListener::reverbEQFrequency() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return ALWrapper::asaGetListenerf(kReverbEQFrequency);
}
void ALListener::setReverbEQFrequency(float value) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (!suspended())
        ALWrapper::asaListenerf(kReverbEQFrequency, value);
}

// The suspend calls go straight to the handler and do not take lock_.
void ALListener::addSuspendListener(SNDSuspendListener* listener) {
    suspendHandler.addSuspendListener(listener);
}
void ALListener::removeSuspendListener(SNDSuspendListener* listener) {
    suspendHandler.removeSuspendListener(listener);
}
bool ALListener::manuallySuspended() const {
    return suspendHandler.manuallySuspended();
}
void ALListener::setManuallySuspended(bool value) {
    suspendHandler.setManuallySuspended(value);
}
bool ALListener::interrupted() const {
    return suspendHandler.interrupted();
}
void ALListener::setInterrupted(bool value) {
    suspendHandler.setInterrupted(value);
}
bool ALListener::suspended() const {
    return suspendHandler.suspended();
}

} // namespace audio
