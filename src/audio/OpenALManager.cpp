/*
 * Keeps one remembered context and a list of devices, and passes context changes to OpenAL through
 * ALWrapper. The remembered context outlives a suspension: suspending clears only what OpenAL
 * sees, and resuming puts the remembered one back. Two locks split the state, one for the context,
 * mixer settings and queueing of loads, the other for the device list. Devices and contexts are
 * held as plain pointers, so they must report their own end here before they go.
 */
#include "audio/OpenALManager.h"

#include "audio/ALBuffer.h"
#include "audio/ALContext.h"
#include "audio/ALDevice.h"
#include "audio/ALWrapper.h"
#include "audio/SNDAudioFile.h"
#include "audio/SNDAudioSession.h"
#include "audio/SNDTools.h"
#include "audio/SND_AsyncALBufferLoadOperation.h"
#include "platform/OperationQueue.h"

namespace audio {

namespace {
constexpr size_t kInitialDeviceCapacity = 5;
}

OpenALManager::OpenALManager(SNDSingleton<OpenALManager>::Key)
    : devices_(kInitialDeviceCapacity), suspendHandler([this](bool value) { setSuspended(value); }),
      operationQueue_(std::make_unique<plat::OperationQueue>()) {
    operationQueue_->setName("OpenALManager buffer loads");
    // Comes last, when the handler and the queue already exist, because from here on the session
    // can reach this object as a listener.
    SNDAudioSession::sharedInstance().addSuspendListener(this);
}

OpenALManager::~OpenALManager() {
    // Asks for an existing session only, so that teardown does not create one just to unregister
    // from it.
    if (SNDAudioSession* session = SNDAudioSession::existingInstance())
        session->removeSuspendListener(this);
    // Loads not started yet are dropped; running ones finish (and answer) first.
    operationQueue_.reset();
}

std::shared_ptr<ALBuffer> OpenALManager::bufferFromFile(const std::string& filePath, bool reduceToMono) {
    return bufferFromUrl(SNDTools::urlForPath(filePath), reduceToMono);
}

std::shared_ptr<ALBuffer> OpenALManager::bufferFromUrl(const std::optional<std::string>& url,
                                                       bool reduceToMono) {
    return SNDAudioFile::bufferFromUrl(url, reduceToMono);
}

std::string OpenALManager::bufferAsyncFromFile(const std::string& filePath, BufferTarget target) {
    return bufferAsyncFromFile(filePath, false, std::move(target));
}

std::string OpenALManager::bufferAsyncFromFile(const std::string& filePath, bool reduceToMono,
                                               BufferTarget target) {
    return bufferAsyncFromUrl(SNDTools::urlForPath(filePath), reduceToMono, std::move(target));
}

std::string OpenALManager::bufferAsyncFromUrl(const std::optional<std::string>& url, BufferTarget target) {
    return bufferAsyncFromUrl(url, false, std::move(target));
}

// The lock covers only the queueing; the decoding happens later in the operation. The returned key
// is the URL itself, so two loads of the same file get equal keys.
std::string OpenALManager::bufferAsyncFromUrl(const std::optional<std::string>& url, bool reduceToMono,
                                              BufferTarget target) {
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        operationQueue_->addOperation(
            SND_AsyncALBufferLoadOperation::operationWithUrl(url, reduceToMono, std::move(target)));
    }
    return url.value_or(std::string());
}

// Gives the remembered context, which during a suspension differs from OpenAL's own current
// context (none).
ALContext* OpenALManager::currentContext() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return realCurrentContext;
}

void OpenALManager::setCurrentContext(ALContext* context) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Leaves before the pointer is stored, so the request is dropped, not postponed: with A
    // remembered, setting B while suspended still brings back A on resume.
    if (suspended())
        return;
    // Stored without ownership and dereferenced again on resume, so a context must pass through
    // forgetCurrentContext before it is destroyed.
    realCurrentContext = context;
    ALWrapper::makeContextCurrent(context ? context->context() : nullptr,
                                  context ? context->device()->device() : nullptr);
}

void OpenALManager::forgetCurrentContext(ALContext* context) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // A context that is not the remembered one must not disturb the one that is.
    if (!context || realCurrentContext != context)
        return;
    // Cleared even during a suspension; OpenAL has no current context then, so only the call below
    // is skipped.
    realCurrentContext = nullptr;
    if (!suspended())
        ALWrapper::makeContextCurrent(nullptr);
}

// Acts on the value passed in and leaves realCurrentContext untouched, which is what lets a later
// call with false restore both the context and its device.
void OpenALManager::setSuspended(bool value) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (value) {
        ALWrapper::makeContextCurrent(nullptr);
    } else {
        ALWrapper::makeContextCurrent(realCurrentContext ? realCurrentContext->context() : nullptr,
                                      realCurrentContext ? realCurrentContext->device()->device() : nullptr);
    }
}

// The list is a copy, but its pointers own nothing: once the lock is released a device may go
// away, so the caller must know that it still lives.
std::vector<ALDevice*> OpenALManager::devices() const {
    std::lock_guard<std::recursive_mutex> guard(devicesLock_);
    return devices_.snapshot();
}

std::vector<std::string> OpenALManager::availableDevices() const {
    // With a null device OpenAL answers this query with several names in one block, separated by
    // null characters, hence the list reader; the default specifiers below are single strings.
    return ALWrapper::getNullSeparatedStringList(nullptr, ALC_DEVICE_SPECIFIER);
}

std::vector<std::string> OpenALManager::availableCaptureDevices() const {
    return ALWrapper::getNullSeparatedStringList(nullptr, ALC_CAPTURE_DEVICE_SPECIFIER);
}

std::string OpenALManager::defaultDeviceSpecifier() const {
    return ALWrapper::getString(nullptr, ALC_DEFAULT_DEVICE_SPECIFIER);
}

std::string OpenALManager::defaultCaptureDeviceSpecifier() const {
    return ALWrapper::getString(nullptr, ALC_CAPTURE_DEFAULT_DEVICE_SPECIFIER);
}

double OpenALManager::mixerOutputFrequency() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return ALWrapper::getMixerOutputDataRate();
}

void OpenALManager::setMixerOutputFrequency(double frequency) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // A rate set during a suspension is lost and must be set again after the resume, while reading
    // it is not held back.
    if (suspended())
        return;
    ALWrapper::setMixerOutputDataRate(frequency);
}

int32_t OpenALManager::renderingQuality() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return ALWrapper::getRenderingQuality();
}

void OpenALManager::setRenderingQuality(int32_t quality) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (suspended())
        return;
    ALWrapper::setRenderingQuality(quality);
}

void OpenALManager::clearAllBuffers() {
    std::lock_guard<std::recursive_mutex> guard(devicesLock_);
    // Walks a copy because clearing a device may change the list. The lock is recursive, so a
    // device ending on this thread can remove itself meanwhile, and the check then skips it: with
    // A and B copied, if clearing A ends B, B is not touched.
    for (ALDevice* device : devices_.snapshot()) {
        if (devices_.containsObject(device))
            device->clearBuffers();
    }
}

void OpenALManager::notifyDeviceInitializing(ALDevice* device) {
    std::lock_guard<std::recursive_mutex> guard(devicesLock_);
    devices_.addObject(device);
}

// A device ending on another thread waits here while clearAllBuffers runs, so it cannot leave the
// list between the check and the clearing.
void OpenALManager::notifyDeviceDeallocating(ALDevice* device) {
    std::lock_guard<std::recursive_mutex> guard(devicesLock_);
    devices_.removeObject(device);
}

// The suspend state lives in the handler, and these calls only forward to it; its effect on OpenAL
// comes back through the callback given in the constructor, which calls setSuspended.
void OpenALManager::addSuspendListener(SNDSuspendListener* listener) {
    suspendHandler.addSuspendListener(listener);
}
void OpenALManager::removeSuspendListener(SNDSuspendListener* listener) {
    suspendHandler.removeSuspendListener(listener);
}
bool OpenALManager::manuallySuspended() const {
    return suspendHandler.manuallySuspended();
}
void OpenALManager::setManuallySuspended(bool value) {
    suspendHandler.setManuallySuspended(value);
}
bool OpenALManager::interrupted() const {
    return suspendHandler.interrupted();
}
void OpenALManager::setInterrupted(bool value) {
    suspendHandler.setInterrupted(value);
}
bool OpenALManager::suspended() const {
    return suspendHandler.suspended();
}

} // namespace audio
