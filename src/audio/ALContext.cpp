/*
 * Owns one OpenAL context from creation on a device to its destruction, and tracks the sources
 * living on it. A factory builds the object and then runs init, which registers with the device,
 * creates the native handle and joins the suspend chain; the destructor undoes these steps.
 * Sources announce their own start and end, and the context keeps plain pointers to them for
 * operations on all sounds. Suspension is decided by a handler that calls back into the context,
 * and several calls do nothing while it lasts.
 */
#include "audio/ALContext.h"

#include <AL/alext.h>

#include <algorithm>

#include "audio/ALDevice.h"
#include "audio/ALListener.h"
#include "audio/ALSoundSource.h"
#include "audio/ALWrapper.h"
#include "audio/OpenALManager.h"
#include "audio/SNDLog.h"

namespace audio {

namespace {
constexpr size_t kInitialSourceCapacity = 32;
constexpr const char* kContextInitMember = "-[ALContext initOnDevice:attributes:]";

// Looks at keys only, stepping over the values, so a value that happens to equal the key does not
// match. A trailing element without a partner is ignored.
bool hasAttribute(const std::vector<ALCint>& pairs, ALCint key) {
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
        if (pairs[i] == key)
            return true;
    }
    return false;
}
} // namespace

// The handler's callback captures `this`, so the object must stay at its address; the factory
// creates it on the heap through make_shared.
ALContext::ALContext(Key)
    : sources_(kInitialSourceCapacity), suspendHandler([this](bool value) { setSuspended(value); }) {}

std::shared_ptr<ALContext> ALContext::contextOnDevice(std::shared_ptr<ALDevice> device,
                                                      const std::vector<int32_t>& attributes) {
    auto context = std::make_shared<ALContext>(Key{});
    // On failure the half-built object is dropped here and its destructor runs, which is why that
    // destructor tests each member before using it.
    if (!context->init(std::move(device), attributes))
        return nullptr;
    return context;
}

std::shared_ptr<ALContext> ALContext::contextOnDevice(std::shared_ptr<ALDevice> device,
                                                      int32_t outputFrequency, int32_t refreshIntervals,
                                                      bool synchronousContext, int32_t monoSources,
                                                      int32_t stereoSources) {
    return contextOnDevice(std::move(device), attributesFor(outputFrequency, refreshIntervals,
                                                            synchronousContext, monoSources, stereoSources));
}

// Zero or less means "leave it to OpenAL" for frequency and refresh, but for the source counts
// only a negative number does, as zero is a valid request. For example (44100, 0, false, -1, 4)
// gives ALC_FREQUENCY 44100, ALC_SYNC 0, ALC_STEREO_SOURCES 4. The terminating zero is added
// later, in init.
std::vector<int32_t> ALContext::attributesFor(int32_t outputFrequency, int32_t refreshIntervals,
                                              bool synchronousContext, int32_t monoSources,
                                              int32_t stereoSources) {
    std::vector<int32_t> attributes;
    attributes.reserve(10);
    if (outputFrequency > 0)
        attributes.insert(attributes.end(), {ALC_FREQUENCY, outputFrequency});
    if (refreshIntervals > 0)
        attributes.insert(attributes.end(), {ALC_REFRESH, refreshIntervals});
    attributes.insert(attributes.end(), {ALC_SYNC, synchronousContext ? 1 : 0});
    if (monoSources >= 0)
        attributes.insert(attributes.end(), {ALC_MONO_SOURCES, monoSources});
    if (stereoSources >= 0)
        attributes.insert(attributes.end(), {ALC_STEREO_SOURCES, stereoSources});
    return attributes;
}

bool ALContext::init(std::shared_ptr<ALDevice> device, const std::vector<int32_t>& attributes) {
    if (!device) {
        sndError(kContextInitMember, sndFormat("%s: Could not init context: Device is nil",
                                               sndDescribe("ALContext", this).c_str()));
        return false;
    }

    std::vector<ALCint> list(attributes.begin(), attributes.end());
    // A loopback device renders only in a format the context names.
    const std::vector<int32_t> format = device->loopbackFormatAttributes();
    // Attributes named by the caller win; the device's format only fills in the keys that are
    // absent.
    for (size_t i = 0; i + 1 < format.size(); i += 2) {
        if (!hasAttribute(list, format[i]))
            list.insert(list.end(), {format[i], format[i + 1]});
    }
    // OpenAL reads the attribute list up to a zero key, so the terminator must come after the last
    // pair. An empty list is passed as null below.
    if (!list.empty())
        list.push_back(0);

    // Stored before the native context is created, so that if creation fails the destructor still
    // finds the device and takes back this registration.
    device_ = std::move(device);
    device_->notifyContextInitializing(this);

    context_ = ALWrapper::createContext(device_->device(), list.empty() ? nullptr : list.data());
    if (!context_) {
        sndError(kContextInitMember,
                 sndFormat("%s: Failed to create OpenAL context", sndDescribe("ALContext", this).c_str()));
        return false;
    }

    listener_ = ALListener::listenerForContext(this);
    attributes_.reserve(5);

    // Reads back what the context really got, which can differ from the request. The size is asked
    // for first because it sets the length of the array; if the second query fails, attributes_
    // stays empty.
    const ALCint size = ALWrapper::getInteger(device_->device(), ALC_ATTRIBUTES_SIZE);
    if (size > 0) {
        std::vector<ALCint> reported(static_cast<size_t>(size));
        if (ALWrapper::getIntegerv(device_->device(), ALC_ALL_ATTRIBUTES, size, reported.data())) {
            attributes_.assign(reported.begin(), reported.end());
        }
    }

    // Suspension travels from the device to this context and on to its listener. Joining comes
    // last, so no suspend call can arrive while context_ is still null.
    if (listener_)
        addSuspendListener(listener_.get());
    device_->addSuspendListener(this);
    return true;
}

// Leaves the suspend chain and the device first, then has the manager forget this context, and
// destroys the handle last, so none of them is left pointing at a destroyed context.
ALContext::~ALContext() {
    if (listener_)
        removeSuspendListener(listener_.get());
    if (device_) {
        device_->removeSuspendListener(this);
        device_->notifyContextDeallocating(this);
    }
    if (OpenALManager* manager = OpenALManager::existingInstance())
        manager->forgetCurrentContext(this);
    // A context that was never made has nothing to destroy; a null handle would only leave an
    // error on the null device for the next, unrelated, error test.
    if (context_)
        ALWrapper::destroyContext(context_);
}

// The copied list holds plain pointers and keeps no source alive; after the lock is released, a
// pointer is good only as long as someone else owns that source.
std::vector<ALSoundSource*> ALContext::sources() const {
    std::lock_guard<std::recursive_mutex> guard(sourcesLock_);
    return sources_.snapshot();
}

std::string ALContext::alVersion() const {
    return ALWrapper::getString(AL_VERSION);
}
std::string ALContext::vendor() const {
    return ALWrapper::getString(AL_VENDOR);
}
std::string ALContext::renderer() const {
    return ALWrapper::getString(AL_RENDERER);
}
std::vector<std::string> ALContext::extensions() const {
    return ALWrapper::getSpaceSeparatedStringList(AL_EXTENSIONS);
}
bool ALContext::isExtensionPresent(const std::string& name) const {
    return ALWrapper::isExtensionPresent(name.c_str());
}
void* ALContext::getProcAddress(const std::string& name) const {
    return ALWrapper::getProcAddress(name.c_str());
}

int32_t ALContext::distanceModel() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return ALWrapper::getInteger(AL_DISTANCE_MODEL);
}

// While suspended, the value is dropped and not kept for later, so it has to be set again after
// resuming. The Doppler and speed of sound setters follow the same rule.
void ALContext::setDistanceModel(int32_t value) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (suspended())
        return;
    ALWrapper::distanceModel(value);
}

float ALContext::dopplerFactor() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return ALWrapper::getFloat(AL_DOPPLER_FACTOR);
}

void ALContext::setDopplerFactor(float value) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (suspended())
        return;
    ALWrapper::dopplerFactor(value);
}

float ALContext::speedOfSound() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return ALWrapper::getFloat(AL_SPEED_OF_SOUND);
}

void ALContext::setSpeedOfSound(float value) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (suspended())
        return;
    ALWrapper::speedOfSound(value);
}

void ALContext::process() {
    if (!suspended())
        ALWrapper::processContext(context_);
}

void ALContext::stopAllSounds() {
    std::lock_guard<std::recursive_mutex> guard(sourcesLock_);
    if (suspended())
        return;
    // Stopping a source may run code that destroys others, which removes them from sources_ on
    // this same thread, as the mutex is recursive. The loop therefore walks a copy and checks that
    // each pointer is still registered before using it.
    for (ALSoundSource* source : sources_.snapshot()) {
        if (sources_.containsObject(source))
            source->stop();
    }
}

void ALContext::clearBuffers() {
    std::lock_guard<std::recursive_mutex> guard(sourcesLock_);
    for (ALSoundSource* source : sources_.snapshot()) {
        if (sources_.containsObject(source))
            source->clear();
    }
}

void ALContext::ensureContextIsCurrent() {
    if (suspended())
        return;
    // Asks OpenAL itself which context is current, and makes the switch through the manager so
    // that its currentContext() is involved too.
    if (ALWrapper::getCurrentContext() != context_)
        OpenALManager::sharedInstance().setCurrentContext(this);
}

// Stores the pointer without taking ownership. Each source must be removed again through
// notifySourceDeallocating before it is gone, or the loops over all sounds would reach a dead
// object.
void ALContext::notifySourceInitializing(ALSoundSource* source) {
    std::lock_guard<std::recursive_mutex> guard(sourcesLock_);
    sources_.addObject(source);
}

void ALContext::notifySourceDeallocating(ALSoundSource* source) {
    std::lock_guard<std::recursive_mutex> guard(sourcesLock_);
    sources_.removeObject(source);
}

// Called by the suspend handler, not by users of the context. Resuming goes through process(),
// which checks suspended() once more before it restarts the native context.
void ALContext::setSuspended(bool value) {
    if (value) {
        ALWrapper::suspendContext(context_);
    } else {
        process();
    }
}

// The context holds no suspend flag of its own: this and the following methods forward to the
// handler, whose suspended() is what the setters and process() consult.
void ALContext::addSuspendListener(SNDSuspendListener* listener) {
    suspendHandler.addSuspendListener(listener);
}
void ALContext::removeSuspendListener(SNDSuspendListener* listener) {
    suspendHandler.removeSuspendListener(listener);
}
bool ALContext::manuallySuspended() const {
    return suspendHandler.manuallySuspended();
}
void ALContext::setManuallySuspended(bool value) {
    suspendHandler.setManuallySuspended(value);
}
bool ALContext::interrupted() const {
    return suspendHandler.interrupted();
}
void ALContext::setInterrupted(bool value) {
    suspendHandler.setInterrupted(value);
}
bool ALContext::suspended() const {
    return suspendHandler.suspended();
}

} // namespace audio
