/*
 * Opens an OpenAL output or loopback device, tracks the contexts made on it, and pauses its output
 * with the suspend tree. A factory first constructs the object, which registers it with
 * OpenALManager, and only then opens the handle, so a failed open is undone by the destructor.
 * Contexts join and leave through the notify calls under contextsLock_. A suspend change arrives
 * in setSuspended through suspendHandler, and on a loopback device paused_ then decides whether
 * renderSamples mixes or writes silence.
 */
#include "audio/ALDevice.h"

#include <AL/alext.h>

#include <algorithm>
#include <cstring>

#include "audio/ALContext.h"
#include "audio/ALWrapper.h"
#include "audio/OpenALManager.h"
#include "audio/SNDLog.h"

namespace audio {

namespace {
constexpr size_t kInitialContextCapacity = 5;
}

// device_ is still null here; the factories fill it afterwards. The callback may capture this
// because the handler is a member and goes with the device.
ALDevice::ALDevice(Key)
    : contexts_(kInitialContextCapacity), suspendHandler([this](bool value) { setSuspended(value); }) {
    OpenALManager& manager = OpenALManager::sharedInstance();
    manager.notifyDeviceInitializing(this);
    manager.addSuspendListener(this);
}

ALDevice::~ALDevice() {
    // The manager can be absent by now, and then there is nothing to leave. Otherwise the suspend
    // listener goes first, before the manager drops the device from its list.
    if (OpenALManager* manager = OpenALManager::existingInstance()) {
        manager->removeSuspendListener(this);
        manager->notifyDeviceDeallocating(this);
    }
    // A device that never opened has nothing to close; closing a null handle would only file
    // an error against the null device and set off an error reset.
    if (device_)
        ALWrapper::closeDevice(device_);
}

std::shared_ptr<ALDevice>
ALDevice::deviceWithDeviceSpecifier(const std::optional<std::string>& deviceSpecifier) {
    auto device = std::make_shared<ALDevice>(Key{});
    // OpenAL takes a null name as a request for the default device, so a missing specifier is
    // passed on as nullptr.
    device->device_ = ALWrapper::openDevice(deviceSpecifier ? deviceSpecifier->c_str() : nullptr);
    if (!device->device_) {
        sndError("-[ALDevice initWithDeviceSpecifier:]",
                 sndFormat("%s: Failed to create OpenAL device %s",
                           sndDescribe("ALDevice", device.get()).c_str(),
                           deviceSpecifier ? deviceSpecifier->c_str() : "(null)"));
        return nullptr;
    }
    return device;
}

std::shared_ptr<ALDevice> ALDevice::loopbackDeviceWithFrequency(int32_t frequency, int32_t channels,
                                                                int32_t type) {
    constexpr const char* member = "-[ALDevice initLoopbackWithFrequency:channels:type:]";
    auto device = std::make_shared<ALDevice>(Key{});
    device->device_ = ALWrapper::loopbackOpenDevice(nullptr);
    if (!device->device_) {
        sndError(member, sndFormat("%s: Failed to create OpenAL loopback device",
                                   sndDescribe("ALDevice", device.get()).c_str()));
        return nullptr;
    }
    // On refusal the local pointer holds the only reference, so returning runs the destructor,
    // which closes the handle just opened.
    if (!ALWrapper::isRenderFormatSupported(device->device_, frequency, channels, type)) {
        sndError(member, sndFormat("%s: Render format %d Hz, channels 0x%04x, type 0x%04x is not supported",
                                   sndDescribe("ALDevice", device.get()).c_str(), frequency, channels, type));
        return nullptr;
    }
    device->loopback_ = true;
    device->loopbackFrequency_ = frequency;
    device->loopbackChannels_ = channels;
    device->loopbackType_ = type;
    return device;
}

std::vector<ALContext*> ALDevice::contexts() const {
    std::lock_guard<std::recursive_mutex> guard(contextsLock_);
    return contexts_.snapshot();
}

std::vector<std::string> ALDevice::extensions() const {
    return ALWrapper::getSpaceSeparatedStringList(device_, ALC_EXTENSIONS);
}
int32_t ALDevice::majorVersion() const {
    return ALWrapper::getInteger(device_, ALC_MAJOR_VERSION);
}
int32_t ALDevice::minorVersion() const {
    return ALWrapper::getInteger(device_, ALC_MINOR_VERSION);
}
bool ALDevice::isExtensionPresent(const std::string& name) const {
    return ALWrapper::isExtensionPresent(device_, name.c_str());
}
void* ALDevice::getProcAddress(const std::string& name) const {
    return ALWrapper::getProcAddress(device_, name.c_str());
}

void ALDevice::clearBuffers() {
    std::lock_guard<std::recursive_mutex> guard(contextsLock_);
    // The walk uses a snapshot because clearing a context may let contexts leave the list.
    // containsObject skips one that has left since, whose pointer must not be followed, and the
    // held lock keeps other threads from removing one between the test and the call.
    for (ALContext* context : contexts_.snapshot()) {
        if (contexts_.containsObject(context))
            context->clearBuffers();
    }
}

void ALDevice::notifyContextInitializing(ALContext* context) {
    std::lock_guard<std::recursive_mutex> guard(contextsLock_);
    contexts_.addObject(context);
}

void ALDevice::notifyContextDeallocating(ALContext* context) {
    std::lock_guard<std::recursive_mutex> guard(contextsLock_);
    // The manager drops the context as its current one before the list forgets it, so it does not
    // go on pointing at a context that is being destroyed.
    if (OpenALManager* manager = OpenALManager::existingInstance())
        manager->forgetCurrentContext(context);
    contexts_.removeObject(context);
}

std::vector<int32_t> ALDevice::loopbackFormatAttributes() const {
    if (!loopback_)
        return {};
    return {ALC_FORMAT_CHANNELS_SOFT, loopbackChannels_, ALC_FORMAT_TYPE_SOFT, loopbackType_, ALC_FREQUENCY,
            loopbackFrequency_};
}

bool ALDevice::renderSamples(void* buffer, int32_t samples) {
    if (!loopback_) {
        sndError("-[ALDevice renderSamples:samples:]",
                 sndFormat("%s: Not a loopback device", sndDescribe("ALDevice", this).c_str()));
        return false;
    }
    // While paused the call still succeeds but leaves OpenAL alone, so the mix does not advance
    // and goes on from the same place after the resume.
    if (paused_) {
        fillSilence(buffer, samples);
        return true;
    }
    return ALWrapper::renderSamples(device_, buffer, samples);
}

// A suspended context goes on mixing in OpenAL Soft, so an interruption pauses the whole
// device. OpenAL Soft will not pause a loopback device; there the caller's renders give
// silence instead, and the mix stands still as a paused device's would.
void ALDevice::setSuspended(bool value) {
    // A repeated value returns early, so OpenAL is not asked to pause twice. On a real device
    // paused_ changes only when OpenAL accepts the call: after a failed pause it stays false, and
    // the later resume has nothing to undo.
    if (!device_ || value == paused_)
        return;
    if (loopback_) {
        paused_ = value;
        return;
    }
    if (value ? ALWrapper::devicePause(device_) : ALWrapper::deviceResume(device_))
        paused_ = value;
}

void ALDevice::fillSilence(void* buffer, int32_t samples) const {
    size_t channels = 2;
    switch (loopbackChannels_) {
    case ALC_MONO_SOFT:
        channels = 1;
        break;
    case ALC_QUAD_SOFT:
        channels = 4;
        break;
    case ALC_5POINT1_SOFT:
        channels = 6;
        break;
    case ALC_6POINT1_SOFT:
        channels = 7;
        break;
    case ALC_7POINT1_SOFT:
        channels = 8;
        break;
    default:
        break;
    }
    // Counts single values, not frames: 256 frames of 5.1 give 6 * 256 = 1536 values, or 3072
    // bytes as shorts. A negative count becomes 0 and writes nothing.
    const size_t values = channels * static_cast<size_t>(std::max(samples, 0));
    switch (loopbackType_) {
    // Unsigned formats rest at the middle of their range; zeros would be their lowest level and
    // not silence.
    case ALC_UNSIGNED_BYTE_SOFT:
        std::fill_n(static_cast<uint8_t*>(buffer), values, uint8_t{0x80});
        break;
    case ALC_UNSIGNED_SHORT_SOFT:
        std::fill_n(static_cast<uint16_t*>(buffer), values, uint16_t{0x8000});
        break;
    case ALC_UNSIGNED_INT_SOFT:
        std::fill_n(static_cast<uint32_t*>(buffer), values, uint32_t{0x80000000u});
        break;
    case ALC_BYTE_SOFT:
        std::memset(buffer, 0, values);
        break;
    case ALC_SHORT_SOFT:
        std::memset(buffer, 0, values * 2);
        break;
    default: // int and float: four bytes of zero
        std::memset(buffer, 0, values * 4);
        break;
    }
}

void ALDevice::addSuspendListener(SNDSuspendListener* listener) {
    suspendHandler.addSuspendListener(listener);
}
void ALDevice::removeSuspendListener(SNDSuspendListener* listener) {
    suspendHandler.removeSuspendListener(listener);
}
bool ALDevice::manuallySuspended() const {
    return suspendHandler.manuallySuspended();
}
void ALDevice::setManuallySuspended(bool value) {
    suspendHandler.setManuallySuspended(value);
}
bool ALDevice::interrupted() const {
    return suspendHandler.interrupted();
}
void ALDevice::setInterrupted(bool value) {
    suspendHandler.setInterrupted(value);
}
bool ALDevice::suspended() const {
    return suspendHandler.suspended();
}

} // namespace audio
