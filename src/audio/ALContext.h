#pragma once
// One OpenAL rendering context with its listener and the sources made on it. A node of the
// suspend tree below its device: while suspended its rendering is suspended and its property
// setters (and those of its listener and sources) are dropped without a message. The context
// keeps its device alive; sources keep their context alive.
//
// The property getters and setters act on whichever context is current. Any thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/ALTypes.h"
#include "audio/SNDSuspendHandler.h"
#include "audio/WeakReferences.h"

namespace audio {

class ALDevice;
class ALListener;
class ALSoundSource;

class ALContext final : public SNDSuspendManager, public std::enable_shared_from_this<ALContext> {
    struct Key {
        explicit Key() = default;
    };

public:
    // `attributes`: ALC attribute pairs; empty for none. Null (after an error line) on failure.
    static std::shared_ptr<ALContext> contextOnDevice(std::shared_ptr<ALDevice> device,
                                                      const std::vector<int32_t>& attributes = {});
    static std::shared_ptr<ALContext> contextOnDevice(std::shared_ptr<ALDevice> device,
                                                      int32_t outputFrequency, int32_t refreshIntervals,
                                                      bool synchronousContext, int32_t monoSources,
                                                      int32_t stereoSources);
    // The attribute pairs the second form builds: frequency and refresh only when above 0,
    // the synchronous flag always, the source counts only when 0 or more.
    static std::vector<int32_t> attributesFor(int32_t outputFrequency, int32_t refreshIntervals,
                                              bool synchronousContext, int32_t monoSources,
                                              int32_t stereoSources);

    explicit ALContext(Key);
    ~ALContext() override;
    ALContext(const ALContext&) = delete;
    ALContext& operator=(const ALContext&) = delete;

    ALCcontext* context() const { return context_; }
    const std::shared_ptr<ALDevice>& device() const { return device_; }
    ALListener* listener() const { return listener_.get(); }
    std::vector<ALSoundSource*> sources() const;
    // What the device reports after the context was made.
    const std::vector<int32_t>& attributes() const { return attributes_; }

    std::string alVersion() const;
    std::string vendor() const;
    std::string renderer() const;
    std::vector<std::string> extensions() const;
    bool isExtensionPresent(const std::string& name) const;
    void* getProcAddress(const std::string& name) const;

    int32_t distanceModel() const;
    void setDistanceModel(int32_t value);
    float dopplerFactor() const;
    void setDopplerFactor(float value);
    float speedOfSound() const;
    void setSpeedOfSound(float value);

    void process(); // resumes rendering unless suspended
    void stopAllSounds();
    void clearBuffers();
    void ensureContextIsCurrent();

    // Called only by sources.
    void notifySourceInitializing(ALSoundSource* source);
    void notifySourceDeallocating(ALSoundSource* source);

    void addSuspendListener(SNDSuspendListener* listener) override;
    void removeSuspendListener(SNDSuspendListener* listener) override;
    bool manuallySuspended() const override;
    void setManuallySuspended(bool value) override;
    bool interrupted() const override;
    void setInterrupted(bool value) override;
    bool suspended() const override;

    void setSuspended(bool value); // the handler's callback

private:
    bool init(std::shared_ptr<ALDevice> device, const std::vector<int32_t>& attributes);

    ALCcontext* context_ = nullptr;
    mutable std::recursive_mutex lock_; // the AL properties
    mutable std::recursive_mutex sourcesLock_;
    WeakMutableArray<ALSoundSource> sources_;
    std::vector<int32_t> attributes_;
    std::shared_ptr<ALDevice> device_;
    std::unique_ptr<ALListener> listener_;
    SNDSuspendHandler suspendHandler;
};

} // namespace audio
