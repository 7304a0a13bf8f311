#pragma once
// The root of the OpenAL object tree: knows the open output devices, holds the current
// context, loads sound files into buffers (at once, or on its operation queue with the answer
// on the main thread), and sets the mixer output rate and rendering quality. A node of the
// suspend tree below the audio session: while it is suspended no context is current in OpenAL.
// Any thread; in the game everything but buffer loading runs on the main thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/SNDSingleton.h"
#include "audio/SNDSuspendHandler.h"
#include "audio/WeakReferences.h"

namespace plat {
class OperationQueue;
}

namespace audio {

class ALBuffer;
class ALContext;
class ALDevice;

class OpenALManager final : public SNDSuspendManager {
public:
    static OpenALManager& sharedInstance() { return SNDSingleton<OpenALManager>::sharedInstance(); }
    static void purgeSharedInstance() { SNDSingleton<OpenALManager>::purgeSharedInstance(); }
    static OpenALManager* existingInstance() { return SNDSingleton<OpenALManager>::existingInstance(); }

    // Registers with the audio session, creating the session if it does not exist yet.
    explicit OpenALManager(SNDSingleton<OpenALManager>::Key);
    ~OpenALManager() override;
    OpenALManager(const OpenALManager&) = delete;
    OpenALManager& operator=(const OpenALManager&) = delete;

    // Not owned. While the manager is suspended setting does nothing at all.
    ALContext* currentContext() const;
    void setCurrentContext(ALContext* context);

    std::vector<ALDevice*> devices() const;
    std::vector<std::string> availableDevices() const;
    std::vector<std::string> availableCaptureDevices() const;
    std::string defaultDeviceSpecifier() const;
    std::string defaultCaptureDeviceSpecifier() const;

    // Through platform mixer extensions; setters do nothing while suspended.
    double mixerOutputFrequency() const;
    void setMixerOutputFrequency(double frequency);
    int32_t renderingQuality() const;
    void setRenderingQuality(int32_t quality);

    // Decoding on the calling thread, which needs a current context. A file is a bundle
    // resource name or an absolute path (SNDTools::urlForPath). Null when it fails.
    std::shared_ptr<ALBuffer> bufferFromFile(const std::string& filePath, bool reduceToMono = false);
    std::shared_ptr<ALBuffer> bufferFromUrl(const std::optional<std::string>& url, bool reduceToMono = false);

    // Decoding on the operation queue; `target` gets the buffer (or null) later, on the main
    // thread. Returns the URL at once, as the load's key (empty when the file has no URL; the
    // target then gets null).
    using BufferTarget = std::function<void(std::shared_ptr<ALBuffer>)>;
    std::string bufferAsyncFromFile(const std::string& filePath, BufferTarget target);
    std::string bufferAsyncFromFile(const std::string& filePath, bool reduceToMono, BufferTarget target);
    std::string bufferAsyncFromUrl(const std::optional<std::string>& url, BufferTarget target);
    std::string bufferAsyncFromUrl(const std::optional<std::string>& url, bool reduceToMono,
                                   BufferTarget target);
    plat::OperationQueue& operationQueue() { return *operationQueue_; }

    // Every source of every context of every device is cleared (its buffer detached).
    void clearAllBuffers();

    // Held while a source switches the current context to make or delete its OpenAL name.
    std::recursive_mutex& managerLock() const { return lock_; }

    // Called only by ALDevice.
    void notifyDeviceInitializing(ALDevice* device);
    void notifyDeviceDeallocating(ALDevice* device);
    // Called by a context being destroyed: forgets it when it is current, also while the
    // manager is suspended (a resume must not bring back a destroyed context).
    void forgetCurrentContext(ALContext* context);

    void addSuspendListener(SNDSuspendListener* listener) override;
    void removeSuspendListener(SNDSuspendListener* listener) override;
    bool manuallySuspended() const override;
    void setManuallySuspended(bool value) override;
    bool interrupted() const override;
    void setInterrupted(bool value) override;
    bool suspended() const override;

    // The handler's callback: no context is current while suspended; the remembered one is
    // made current again on resume.
    void setSuspended(bool value);

private:
    mutable std::recursive_mutex lock_; // current context, mixer rate, rendering quality
    mutable std::recursive_mutex devicesLock_;
    WeakMutableArray<ALDevice> devices_;
    SNDSuspendHandler suspendHandler;
    std::unique_ptr<plat::OperationQueue> operationQueue_;
    ALContext* realCurrentContext = nullptr;
};

} // namespace audio
