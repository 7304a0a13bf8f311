#pragma once
// A one-object entry to the audio engine for callers that want sound effects and one background
// track without handling devices, contexts and sources: it opens the default device with a
// current context, plays effects on one channel of pooled sources, keeps decoded effects in a
// cache keyed by file URL, loads effects at once or on a serial queue of its own (answers on the
// main queue), plays the background music on one track, and turns the audio session's and the
// listener's switches into plain properties. The game itself drives the engine's objects
// directly and never makes one.
//
// Callers are expected on the main thread; effect loads run on the facade's queue.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace plat {
class DispatchQueue;
}

namespace audio {

class ALBuffer;
class ALChannelSource;
class ALContext;
class ALDevice;
class ALSource;
class SNDAudioTrack;

class SNDSimpleAudio {
    struct Key {
        explicit Key() = default;
    };

public:
    static constexpr int kDefaultSources = 32;
    static constexpr size_t kPreloadCacheCapacity = 64;

    // The instance, created on first use; null (after an error line) when no device, context or
    // source channel could be made; the next call tries again.
    static SNDSimpleAudio* sharedInstance();
    static SNDSimpleAudio* sharedInstanceWithSources(int sources);
    static SNDSimpleAudio* sharedInstanceWithReservedSources(int reservedSources, int monoSources,
                                                             int stereoSources);
    static void purgeSharedInstance();

    explicit SNDSimpleAudio(Key);
    ~SNDSimpleAudio();
    SNDSimpleAudio(const SNDSimpleAudio&) = delete;
    SNDSimpleAudio& operator=(const SNDSimpleAudio&) = delete;

    // --- The audio session's switches.
    bool allowIpod() const;
    void setAllowIpod(bool value);
    bool useHardwareIfAvailable() const;
    void setUseHardwareIfAvailable(bool value);
    bool honorSilentSwitch() const;
    void setHonorSilentSwitch(bool value);
    bool manuallySuspended() const;
    void setManuallySuspended(bool value);
    bool interrupted() const;
    bool suspended() const;

    // --- Effects channel and listener.
    int reservedSources() const;
    void setReservedSources(int value);
    bool effectsPaused() const;
    void setEffectsPaused(bool value);
    float effectsVolume() const; // the current context's listener gain
    void setEffectsVolume(float value);

    // --- Background track.
    bool bgPaused() const;
    void setBgPaused(bool value);
    bool bgPlaying() const;
    float bgVolume() const;
    void setBgVolume(float value);
    std::optional<std::string> backgroundTrackURL() const;

    // Both effects and background.
    bool paused() const;
    void setPaused(bool value);
    bool muted() const;
    void setMuted(bool value);
    bool bgMuted() const;
    void setBgMuted(bool value);
    bool effectsMuted() const;
    void setEffectsMuted(bool value);

    bool preloadCacheEnabled() const;
    void setPreloadCacheEnabled(bool value);
    unsigned preloadCacheCount() const;

    const std::shared_ptr<ALDevice>& device() const { return device_; }
    const std::shared_ptr<ALContext>& context() const { return context_; }
    const std::shared_ptr<ALChannelSource>& channel() const { return channel_; }
    const std::shared_ptr<SNDAudioTrack>& backgroundTrack() const { return backgroundTrack_; }

    // --- Background music. A path is an absolute path or a bundle resource name; an empty
    // one fails with a log line.
    bool preloadBg(const std::string& filePath, double seekTime = 0.0);
    bool playBg(const std::string& filePath, bool loop = false);
    bool playBg(const std::string& filePath, float volume, float pan, bool loop);
    bool playBg();
    bool playBgWithLoop(bool loop);
    void stopBg();

    // --- Effects.
    using CompletionBlock = std::function<void(std::shared_ptr<ALBuffer>)>;
    // processed, loaded, total
    using ProgressBlock = std::function<void(unsigned, unsigned, unsigned)>;

    // Waits for every load already queued; null when the effect cannot be loaded.
    std::shared_ptr<ALBuffer> preloadEffect(const std::string& filePath, bool reduceToMono = false);
    // On the facade's queue; the completion runs on the main queue. False (after calling the
    // completion with null) for an empty path.
    bool preloadEffect(const std::string& filePath, bool reduceToMono, CompletionBlock completion);
    void preloadEffects(const std::vector<std::string>& filePaths, bool reduceToMono, ProgressBlock progress);
    // False while a source still plays the effect.
    bool unloadEffect(const std::string& filePath);
    void unloadAllEffects();

    // The source that plays, or null (no free source, or the effect cannot be loaded).
    std::shared_ptr<ALSource> playEffect(const std::string& filePath, bool loop = false);
    std::shared_ptr<ALSource> playEffect(const std::string& filePath, float volume, float pitch, float pan,
                                         bool loop);
    std::shared_ptr<ALSource> playBuffer(const std::shared_ptr<ALBuffer>& buffer, float volume, float pitch,
                                         float pan, bool loop);
    void stopAllEffects();
    void stopEverything();
    void resetToDefault();

    // The description of the effect's file URL; none when the file cannot be found.
    std::optional<std::string> cacheKeyForEffectPath(const std::string& filePath) const;
    std::string cacheKeyForBuffer(const ALBuffer& buffer) const;

    uint32_t pendingLoadCount() const { return pendingLoadCount_->load(); }
    std::string description() const;

private:
    static SNDSimpleAudio* create(const std::function<std::unique_ptr<SNDSimpleAudio>()>& make);
    static std::unique_ptr<SNDSimpleAudio> initWithSources(int sources);
    static std::unique_ptr<SNDSimpleAudio> initWithReservedSources(int reservedSources, int monoSources,
                                                                   int stereoSources);
    bool initCommon(int sources);
    std::shared_ptr<ALBuffer> internalPreloadEffect(const std::string& filePath, bool reduceToMono);

    mutable std::recursive_mutex lock_;
    std::shared_ptr<ALDevice> device_;
    std::shared_ptr<ALContext> context_;
    std::shared_ptr<ALChannelSource> channel_;
    std::optional<std::map<std::string, std::shared_ptr<ALBuffer>>> preloadCache_;
    std::unique_ptr<plat::DispatchQueue> snd_dispatch_queue;
    // Shared with the answers queued for the main loop, which may run after the facade is gone.
    std::shared_ptr<std::atomic<uint32_t>> pendingLoadCount_ = std::make_shared<std::atomic<uint32_t>>(0);
    std::shared_ptr<SNDAudioTrack> backgroundTrack_;
    bool muted_ = false;
    bool bgMuted_ = false;
    bool effectsMuted_ = false;
};

} // namespace audio
