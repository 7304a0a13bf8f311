/*
 * Puts one shared object in front of the device, context, effects channel, background track and
 * preload cache. create builds it under a class lock; the init functions open device and context
 * before initCommon makes the rest. An effect goes from path to cache key to buffer in
 * internalPreloadEffect and then to the channel, while the preload calls run that same step on the
 * queue and answer on the main queue. lock_ guards the cache and the mute flags; the pending count
 * is atomic because the answers change it without that lock.
 */
#include "audio/SNDSimpleAudio.h"

#include "audio/ALBuffer.h"
#include "audio/ALChannelSource.h"
#include "audio/ALContext.h"
#include "audio/ALDevice.h"
#include "audio/ALListener.h"
#include "audio/ALSource.h"
#include "audio/OpenALManager.h"
#include "audio/SNDAudioSession.h"
#include "audio/SNDAudioTrack.h"
#include "audio/SNDLog.h"
#include "audio/SNDTools.h"
#include "platform/DispatchQueue.h"

namespace audio {

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

constexpr const char* kQueueLabel = "soundengine.simpleaudio.queue";
constexpr const char* kFilePathWasNull = "filePath was NULL";
constexpr const char* kBufferWasNull = "buffer was NULL";
constexpr const char* kFailedToPreload = "%s failed to preload.";
constexpr const char* kPendingLoadsWarning =
    "You are loading an effect synchronously, but have pending async loads that have not completed. Your "
    "load "
    "will happen after those finish. Your thread is now stuck waiting. Next time just load everything async "
    "please.";
constexpr int kOutputFrequency = 44100;
constexpr int kRefreshIntervals = 10;

// Serialises making and purging. It is not recursive and is held while make runs, so nothing in
// the init functions may call back into sharedInstance.
std::mutex gClassLock;
std::atomic<SNDSimpleAudio*> gInstance{nullptr};

// The current context's listener, if any.
ALListener* currentListener() {
    // Looked up on each call and not kept, because the current context can change or be absent.
    // Callers have to test the result for null.
    ALContext* context = OpenALManager::sharedInstance().currentContext();
    return context ? context->listener() : nullptr;
}

} // namespace

// --- The single instance.

SNDSimpleAudio* SNDSimpleAudio::create(const std::function<std::unique_ptr<SNDSimpleAudio>()>& make) {
    // Once the instance exists no lock is taken. The acquire load pairs with the release store
    // below, so a thread that sees the pointer also sees the finished object.
    if (SNDSimpleAudio* instance = gInstance.load(std::memory_order_acquire))
        return instance;
    std::lock_guard<std::mutex> guard(gClassLock);
    // Read again under the lock, because another thread may have built the instance since the
    // first look; without this, two could be made. If make fails, null is stored and the next call
    // starts afresh.
    SNDSimpleAudio* instance = gInstance.load(std::memory_order_relaxed);
    if (!instance) {
        instance = make().release();
        gInstance.store(instance, std::memory_order_release);
    }
    return instance;
}

SNDSimpleAudio* SNDSimpleAudio::sharedInstance() {
    return sharedInstanceWithSources(kDefaultSources);
}

// The count matters only to the call that creates the instance: with one made for 32 sources,
// asking for 16 returns that same object unchanged.
SNDSimpleAudio* SNDSimpleAudio::sharedInstanceWithSources(int sources) {
    return create([sources] { return initWithSources(sources); });
}

SNDSimpleAudio* SNDSimpleAudio::sharedInstanceWithReservedSources(int reservedSources, int monoSources,
                                                                  int stereoSources) {
    return create([=] { return initWithReservedSources(reservedSources, monoSources, stereoSources); });
}

void SNDSimpleAudio::purgeSharedInstance() {
    // Declared outside the locked block so that the destructor, which waits for loads, runs after
    // gClassLock is released. Pointers handed out earlier dangle once the old instance is gone.
    std::unique_ptr<SNDSimpleAudio> old;
    {
        std::lock_guard<std::mutex> guard(gClassLock);
        old.reset(gInstance.exchange(nullptr, std::memory_order_acq_rel));
    }
}

SNDSimpleAudio::SNDSimpleAudio(Key) {}

// A null return destroys the partly built object, which is why the destructor has to cope with a
// missing channel.
std::unique_ptr<SNDSimpleAudio> SNDSimpleAudio::initWithSources(int sources) {
    constexpr const char* kMember = "-[SNDSimpleAudio initWithSources:]";
    auto audio = std::make_unique<SNDSimpleAudio>(Key{});
    audio->device_ = ALDevice::deviceWithDeviceSpecifier();
    if (!audio->device_) {
        sndError(kMember, sndFormat("%s: Could not create OpenAL device", audio->description().c_str()));
        return nullptr;
    }
    audio->context_ = ALContext::contextOnDevice(audio->device_);
    if (!audio->context_) {
        sndError(kMember, sndFormat("%s: Could not create OpenAL contextself", audio->description().c_str()));
        return nullptr;
    }
    return audio->initCommon(sources) ? std::move(audio) : nullptr;
}

// The mono and stereo counts go to the context, while reservedSources sizes the effects channel.
std::unique_ptr<SNDSimpleAudio> SNDSimpleAudio::initWithReservedSources(int reservedSources, int monoSources,
                                                                        int stereoSources) {
    constexpr const char* kMember = "-[SNDSimpleAudio initWithReservedSources:monoSources:stereoSources:]";
    auto audio = std::make_unique<SNDSimpleAudio>(Key{});
    audio->device_ = ALDevice::deviceWithDeviceSpecifier();
    if (!audio->device_) {
        sndError(kMember, sndFormat("%s: Could not create OpenAL device", audio->description().c_str()));
        return nullptr;
    }
    audio->context_ = ALContext::contextOnDevice(audio->device_, kOutputFrequency, kRefreshIntervals, false,
                                                 monoSources, stereoSources);
    if (!audio->context_) {
        sndError(kMember, sndFormat("%s: Could not create OpenAL context", audio->description().c_str()));
        return nullptr;
    }
    return audio->initCommon(reservedSources) ? std::move(audio) : nullptr;
}

// A facade without a channel would fail on every effect: with the engine suspended no context
// can be made current, and then no channel either.
bool SNDSimpleAudio::initCommon(int sources) {
    OpenALManager::sharedInstance().setCurrentContext(context_.get());
    channel_ = ALChannelSource::channelWithSources(sources);
    if (!channel_) {
        sndError("-[SNDSimpleAudio initWithSources:]",
                 sndFormat("%s: Could not create the effects channel", description().c_str()));
        return false;
    }
    // The volume calls below need this track and the listener of the context made current above,
    // so they come after both. create hands out only instances that got past the channel check, so
    // other members use channel_ without testing it.
    backgroundTrack_ = SNDAudioTrack::track();
    snd_dispatch_queue = std::make_unique<plat::DispatchQueue>(kQueueLabel);
    *pendingLoadCount_ = 0;
    setPreloadCacheEnabled(true);
    setBgVolume(1.0f);
    setEffectsVolume(1.0f);
    return true;
}

// Tears down users before what they use. The queue goes first, as its loads call through this
// object and write the cache; the channel is stopped and released before the context and device
// are.
SNDSimpleAudio::~SNDSimpleAudio() {
    snd_dispatch_queue.reset(); // waits for the loads that are running
    backgroundTrack_.reset();
    if (channel_)
        channel_->stop();
    channel_.reset();
    preloadCache_.reset();
    context_.reset();
    device_.reset();
}

std::string SNDSimpleAudio::description() const {
    return sndDescribe("SNDSimpleAudio", this);
}

// --- Session switches.

bool SNDSimpleAudio::allowIpod() const {
    return SNDAudioSession::sharedInstance().allowIpod();
}
// The session setters store nothing here. They change the shared session, so the effect reaches
// beyond this facade, and purging it does not put the old values back.
void SNDSimpleAudio::setAllowIpod(bool value) {
    SNDAudioSession::sharedInstance().setAllowIpod(value);
}
bool SNDSimpleAudio::useHardwareIfAvailable() const {
    return SNDAudioSession::sharedInstance().useHardwareIfAvailable();
}
void SNDSimpleAudio::setUseHardwareIfAvailable(bool value) {
    SNDAudioSession::sharedInstance().setUseHardwareIfAvailable(value);
}
bool SNDSimpleAudio::honorSilentSwitch() const {
    return SNDAudioSession::sharedInstance().honorSilentSwitch();
}
void SNDSimpleAudio::setHonorSilentSwitch(bool value) {
    SNDAudioSession::sharedInstance().setHonorSilentSwitch(value);
}
bool SNDSimpleAudio::manuallySuspended() const {
    return SNDAudioSession::sharedInstance().manuallySuspended();
}
void SNDSimpleAudio::setManuallySuspended(bool value) {
    SNDAudioSession::sharedInstance().setManuallySuspended(value);
}
bool SNDSimpleAudio::interrupted() const {
    return SNDAudioSession::sharedInstance().interrupted();
}
bool SNDSimpleAudio::suspended() const {
    return SNDAudioSession::sharedInstance().suspended();
}

// --- Channel and listener.

int SNDSimpleAudio::reservedSources() const {
    return channel_->reservedSources();
}
void SNDSimpleAudio::setReservedSources(int value) {
    channel_->setReservedSources(value);
}
bool SNDSimpleAudio::effectsPaused() const {
    return channel_->paused();
}
void SNDSimpleAudio::setEffectsPaused(bool value) {
    channel_->setPaused(value);
}

// Gives 0 without a current context, which looks the same as a listener whose gain is 0.
float SNDSimpleAudio::effectsVolume() const {
    ALListener* listener = currentListener();
    return listener ? listener->gain() : 0.0f;
}

void SNDSimpleAudio::setEffectsVolume(float value) {
    Lock guard(lock_);
    if (ALListener* listener = currentListener())
        listener->setGain(value);
}

// --- Background track.

bool SNDSimpleAudio::bgPaused() const {
    return backgroundTrack_->paused();
}
void SNDSimpleAudio::setBgPaused(bool value) {
    backgroundTrack_->setPaused(value);
}
bool SNDSimpleAudio::bgPlaying() const {
    return backgroundTrack_->playing();
}
float SNDSimpleAudio::bgVolume() const {
    return backgroundTrack_->gain();
}
void SNDSimpleAudio::setBgVolume(float value) {
    Lock guard(lock_);
    backgroundTrack_->setGain(value);
}
std::optional<std::string> SNDSimpleAudio::backgroundTrackURL() const {
    return backgroundTrack_->currentlyLoadedUrl();
}

// True only when both halves are paused; pausing just the music leaves it false.
bool SNDSimpleAudio::paused() const {
    Lock guard(lock_);
    return effectsPaused() && bgPaused();
}

void SNDSimpleAudio::setPaused(bool value) {
    Lock guard(lock_);
    setEffectsPaused(value);
    setBgPaused(value);
}

bool SNDSimpleAudio::muted() const {
    Lock guard(lock_);
    return muted_;
}

// Each half is silent when its own flag or the general one is set. With bgMuted_ true, switching
// the general mute on and off again brings back the effects but not the music.
void SNDSimpleAudio::setMuted(bool value) {
    Lock guard(lock_);
    muted_ = value;
    backgroundTrack_->setMuted(bgMuted_ || muted_);
    if (ALListener* listener = currentListener())
        listener->setMuted(effectsMuted_ || muted_);
}

bool SNDSimpleAudio::bgMuted() const {
    Lock guard(lock_);
    return bgMuted_;
}

void SNDSimpleAudio::setBgMuted(bool value) {
    Lock guard(lock_);
    bgMuted_ = value;
    backgroundTrack_->setMuted(bgMuted_ || muted_);
}

bool SNDSimpleAudio::effectsMuted() const {
    Lock guard(lock_);
    return effectsMuted_;
}

void SNDSimpleAudio::setEffectsMuted(bool value) {
    Lock guard(lock_);
    effectsMuted_ = value;
    if (ALListener* listener = currentListener())
        listener->setMuted(effectsMuted_ || muted_);
}

bool SNDSimpleAudio::preloadCacheEnabled() const {
    Lock guard(lock_);
    return preloadCache_.has_value();
}

// Switching off drops the cache's references, while buffers held elsewhere live on. It is refused
// as long as loads are pending, and since queued loads are taken off the count on the main queue,
// that lasts until their answers have run.
void SNDSimpleAudio::setPreloadCacheEnabled(bool value) {
    Lock guard(lock_);
    if (value == preloadCache_.has_value())
        return;
    if (value) {
        preloadCache_.emplace();
        return;
    }
    if (*pendingLoadCount_ != 0) {
        sndWarning("-[SNDSimpleAudio setPreloadCacheEnabled:]",
                   "Attempted to turn off preload cache while pending loads are queued.");
        return;
    }
    preloadCache_.reset();
}

// Gives 0 both for an empty cache and for one that is switched off; preloadCacheEnabled tells them
// apart.
unsigned SNDSimpleAudio::preloadCacheCount() const {
    Lock guard(lock_);
    return preloadCache_ ? static_cast<unsigned>(preloadCache_->size()) : 0u;
}

// --- Background music.

bool SNDSimpleAudio::preloadBg(const std::string& filePath, double seekTime) {
    if (filePath.empty()) {
        sndError("-[SNDSimpleAudio preloadBg:seekTime:]", kFilePathWasNull);
        return false;
    }
    if (!backgroundTrack_->preloadFile(filePath, seekTime))
        return false;
    backgroundTrack_->setNumberOfLoops(0);
    return true;
}

bool SNDSimpleAudio::playBg(const std::string& filePath, bool loop) {
    if (filePath.empty()) {
        sndError("-[SNDSimpleAudio playBg:loop:]", kFilePathWasNull);
        return false;
    }
    return backgroundTrack_->playFile(filePath, loop ? -1 : 0);
}

bool SNDSimpleAudio::playBg(const std::string& filePath, float volume, float pan, bool loop) {
    Lock guard(lock_);
    // Gain and pan are set before playFile so that they apply from the first sound. Nothing here
    // restores the earlier values afterwards.
    backgroundTrack_->setGain(volume);
    backgroundTrack_->setPan(pan);
    return backgroundTrack_->playFile(filePath, loop ? -1 : 0);
}

bool SNDSimpleAudio::playBg() {
    return playBgWithLoop(false);
}

// Takes no path: it plays what the track already holds, for instance from preloadBg, and sets the
// loop count before starting.
bool SNDSimpleAudio::playBgWithLoop(bool loop) {
    Lock guard(lock_);
    backgroundTrack_->setNumberOfLoops(loop ? -1 : 0);
    return backgroundTrack_->play();
}

void SNDSimpleAudio::stopBg() {
    backgroundTrack_->stop();
}

// --- Effects.

std::optional<std::string> SNDSimpleAudio::cacheKeyForEffectPath(const std::string& filePath) const {
    // The key is the URL and not the path as given, so two paths that resolve to the same URL
    // share one cache entry.
    return SNDTools::urlForPath(filePath);
}

std::string SNDSimpleAudio::cacheKeyForBuffer(const ALBuffer& buffer) const {
    return buffer.name();
}

// Runs on the queue for preloads and on the caller's thread for playEffect. The key leaves out
// reduceToMono, so a cache hit returns the buffer as it was first loaded, whatever is asked for
// now.
std::shared_ptr<ALBuffer> SNDSimpleAudio::internalPreloadEffect(const std::string& filePath,
                                                                bool reduceToMono) {
    const std::optional<std::string> key = cacheKeyForEffectPath(filePath);
    if (key) {
        Lock guard(lock_);
        if (preloadCache_) {
            auto found = preloadCache_->find(*key);
            if (found != preloadCache_->end())
                return found->second;
        }
    }
    // Decoding happens outside the lock; a file that is not there has no key and no buffer.
    std::shared_ptr<ALBuffer> buffer =
        key ? OpenALManager::sharedInstance().bufferFromUrl(key, reduceToMono) : nullptr;
    if (!buffer) {
        sndError("-[SNDSimpleAudio internalPreloadEffect:reduceToMono:]",
                 sndFormat("Could not load effect %s", filePath.c_str()));
        return nullptr;
    }
    // The name has to equal the key: unloadEffect removes buffers from the channel by it, and
    // unloadAllEffects turns it back into a cache key.
    buffer->setName(*key);
    Lock guard(lock_);
    // Tested again because the lock was free during decoding and the cache may have been switched
    // off since. If two threads both missed, the later store wins the cache entry and each caller
    // still gets the buffer it loaded.
    if (preloadCache_)
        (*preloadCache_)[*key] = buffer;
    return buffer;
}

std::shared_ptr<ALBuffer> SNDSimpleAudio::preloadEffect(const std::string& filePath, bool reduceToMono) {
    constexpr const char* kMember = "-[SNDSimpleAudio preloadEffect:reduceToMono:]";
    if (filePath.empty()) {
        sndError(kMember, kFilePathWasNull);
        return nullptr;
    }
    if (*pendingLoadCount_ > 0)
        sndWarning(kMember, kPendingLoadsWarning);
    // Counted before the wait, so another thread cannot switch the cache off while this load
    // stands behind earlier ones.
    ++*pendingLoadCount_;
    std::shared_ptr<ALBuffer> buffer;
    snd_dispatch_queue->sync([&] { buffer = internalPreloadEffect(filePath, reduceToMono); });
    --*pendingLoadCount_;
    return buffer;
}

bool SNDSimpleAudio::preloadEffect(const std::string& filePath, bool reduceToMono,
                                   CompletionBlock completion) {
    if (filePath.empty()) {
        sndError("-[SNDSimpleAudio preloadEffect:reduceToMono:completionBlock:]", kFilePathWasNull);
        if (completion)
            completion(nullptr);
        return false;
    }
    ++*pendingLoadCount_;
    snd_dispatch_queue->async([this, filePath, reduceToMono, completion = std::move(completion)] {
        std::shared_ptr<ALBuffer> buffer = internalPreloadEffect(filePath, reduceToMono);
        if (!buffer)
            sndWarning("-[SNDSimpleAudio preloadEffect:reduceToMono:completionBlock:]",
                       sndFormat(kFailedToPreload, filePath.c_str()));
        // The completion runs before the count falls, so inside it pendingLoadCount still includes
        // this load, and switching the cache off there is refused. The answer must go on capturing
        // the counter and not this.
        plat::DispatchQueue::main().async(
            [pending = pendingLoadCount_, buffer = std::move(buffer), completion] {
                if (completion)
                    completion(buffer);
                --*pending;
            });
    });
    return true;
}

void SNDSimpleAudio::preloadEffects(const std::vector<std::string>& filePaths, bool reduceToMono,
                                    ProgressBlock progress) {
    constexpr const char* kMember = "-[SNDSimpleAudio preloadEffects:reduceToMono:progressBlock:]";
    if (filePaths.empty()) {
        sndError(kMember, "Preload effects: No files to process");
        if (progress)
            progress(0, 0, 0);
        return;
    }
    // The batch is counted on at once and off at once, in the answer for the last file. With 3
    // files the count rises by 3, keeps them through two answers and drops them before the third
    // progress call, whereas a single load drops its one after the completion.
    const auto total = static_cast<unsigned>(filePaths.size());
    *pendingLoadCount_ += total;
    snd_dispatch_queue->async([this, filePaths, reduceToMono, progress = std::move(progress), total] {
        // Read by the main-queue calls when they run, so a call reports what has loaded by then.
        auto loaded = std::make_shared<std::atomic<unsigned>>(0);
        for (unsigned i = 0; i < total; ++i) {
            if (internalPreloadEffect(filePaths[i], reduceToMono))
                ++*loaded;
            else
                sndWarning(kMember, sndFormat(kFailedToPreload, filePaths[i].c_str()));
            const unsigned processed = i + 1;
            plat::DispatchQueue::main().async(
                [pending = pendingLoadCount_, loaded, progress, processed, total] {
                    if (processed == total)
                        *pending -= total;
                    // With 3 files of which the second fails, answers that run after the whole
                    // batch is done report (1, 2, 3), (2, 2, 3) and (3, 2, 3).
                    if (progress)
                        progress(processed, loaded->load(), total);
                });
        }
    });
}

bool SNDSimpleAudio::unloadEffect(const std::string& filePath) {
    if (filePath.empty()) {
        sndError("-[SNDSimpleAudio unloadEffect:]", kFilePathWasNull);
        return false;
    }
    Lock guard(lock_);
    const std::optional<std::string> key = cacheKeyForEffectPath(filePath);
    if (!key)
        return false;
    // The channel is asked first: if it removes nothing, the cache entry stays too, so a refused
    // unload leaves the effect ready to play.
    const bool removed = channel_->removeBuffersNamed(*key);
    if (removed && preloadCache_)
        preloadCache_->erase(*key);
    return removed;
}

void SNDSimpleAudio::unloadAllEffects() {
    Lock guard(lock_);
    // Only buffers the channel hands back leave the cache; other entries stay.
    for (const std::shared_ptr<ALBuffer>& buffer : channel_->clearUnusedBuffers()) {
        if (buffer && preloadCache_)
            preloadCache_->erase(cacheKeyForBuffer(*buffer));
    }
}

std::shared_ptr<ALSource> SNDSimpleAudio::playEffect(const std::string& filePath, bool loop) {
    return playEffect(filePath, 1.0f, 1.0f, 0.0f, loop);
}

std::shared_ptr<ALSource> SNDSimpleAudio::playEffect(const std::string& filePath, float volume, float pitch,
                                                     float pan, bool loop) {
    if (filePath.empty()) {
        sndError("-[SNDSimpleAudio playEffect:volume:pitch:pan:loop:]", kFilePathWasNull);
        return nullptr;
    }
    // On a cache miss this decodes on the calling thread, without joining the queue or the pending
    // count. Preloading with the cache on spares the caller that wait.
    std::shared_ptr<ALBuffer> buffer = internalPreloadEffect(filePath, false);
    if (!buffer)
        return nullptr;
    return channel_->play(std::move(buffer), volume, pitch, pan, loop);
}

std::shared_ptr<ALSource> SNDSimpleAudio::playBuffer(const std::shared_ptr<ALBuffer>& buffer, float volume,
                                                     float pitch, float pan, bool loop) {
    if (!buffer) {
        sndError("-[SNDSimpleAudio playBuffer:volume:pitch:pan:loop:]", kBufferWasNull);
        return nullptr;
    }
    return channel_->play(buffer, volume, pitch, pan, loop);
}

void SNDSimpleAudio::stopAllEffects() {
    // Stopped first, so that buffers the sources were playing can count as unused in the next
    // call. The returned list is ignored, so the preload cache keeps its entries, unlike in
    // unloadAllEffects.
    channel_->stop();
    channel_->clearUnusedBuffers();
}

void SNDSimpleAudio::stopEverything() {
    stopAllEffects();
    stopBg();
}

// Playback stops before the settings change. The reserved count becomes 32 even if the instance
// was made with another number. muted_ and effectsMuted_ are not touched, so with the general mute
// on the track stays muted.
void SNDSimpleAudio::resetToDefault() {
    stopEverything();
    channel_->resetToDefault();
    setReservedSources(kDefaultSources);
    setBgMuted(false);
    setBgVolume(1.0f);
}

} // namespace audio
