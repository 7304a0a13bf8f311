#include "audio/ALDevice.h"

#include <AL/alext.h>

#include "audio/ALContext.h"
#include "audio/ALWrapper.h"
#include "audio/OpenALManager.h"
#include "audio/SNDLog.h"

namespace audio {

namespace {
constexpr size_t kInitialContextCapacity = 5;
}

ALDevice::ALDevice(Key) : contexts_(kInitialContextCapacity) {
    OpenALManager& manager = OpenALManager::sharedInstance();
    manager.notifyDeviceInitializing(this);
    manager.addSuspendListener(this);
}

ALDevice::~ALDevice() {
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
    return ALWrapper::renderSamples(device_, buffer, samples);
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
