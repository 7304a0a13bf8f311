#pragma once
// One music track: plays one sound file at a time through the platform's audio player, outside
// OpenAL. It loads by URL or by bundle file name, plays once, several times or endlessly,
// pauses, seeks, mutes, meters, fades gain and pan through actions, loads and plays on a queue
// of its own when asked to, and survives suspension of the engine by saving its position and
// rebuilding its player on resume. Every live track is registered with SNDAudioTracks, its
// parent in the suspend tree.
//
// Tracks are made by track() and owned through std::shared_ptr: the player holds its delegate
// (the track) weakly. Any thread; each track has one recursive lock. Notifications and the
// callbacks of the asynchronous forms arrive on the main thread, after the call that caused them.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "audio/SNDAction.h"
#include "audio/SNDSuspendHandler.h"
#include "platform/audio/AudioPlayer.h"

namespace plat {
class OperationQueue;
}

namespace audio {

// Posted on the main thread with the track as sender and no user information.
inline constexpr const char* SNDAudioTrackSourceChangedNotification =
    "SNDAudioTrackSourceChangedNotification";
inline constexpr const char* SNDAudioTrackStartedPlayingNotification =
    "SNDAudioTrackStartedPlayingNotification";
inline constexpr const char* SNDAudioTrackStoppedPlayingNotification =
    "SNDAudioTrackStoppedPlayingNotification";
inline constexpr const char* SNDAudioTrackFinishedPlayingNotification =
    "SNDAudioTrackFinishedPlayingNotification";

class SNDAudioTrack final : public plat::AudioPlayerDelegate,
                            public SNDSuspendManager,
                            public SNDActionTarget,
                            public std::enable_shared_from_this<SNDAudioTrack> {
    struct Key {
        explicit Key() = default;
    };

public:
    // A fade's end or an asynchronous load's answer, with the track; empty calls nothing.
    using Callback = std::function<void(SNDAudioTrack&)>;

    // A new track, registered with SNDAudioTracks (which it creates, with the audio session,
    // when it is the first).
    static std::shared_ptr<SNDAudioTrack> track();

    explicit SNDAudioTrack(Key);
    ~SNDAudioTrack() override;
    SNDAudioTrack(const SNDAudioTrack&) = delete;
    SNDAudioTrack& operator=(const SNDAudioTrack&) = delete;

    // --- Loading. A URL is a file URL; no URL (or an empty one) fails with a log line. A file
    // name is an absolute path or a resource of the default bundle (SNDTools::urlForPath).
    bool preloadUrl(const std::optional<std::string>& url, double seekTime = 0.0);
    bool preloadFile(const std::string& path, double seekTime = 0.0);

    // --- Playing. `loops`: extra plays after the first, -1 endless.
    bool playUrl(const std::optional<std::string>& url, int64_t loops = 0);
    bool playFile(const std::string& path, int64_t loops = 0);
    bool play();
    bool playAtTime(double deviceTime);
    // Starts where `track` ends.
    bool playAfterTrack(SNDAudioTrack& track, double timeAdjust = 0.0);

    // --- The same on the track's own queue, one at a time in order; `callback` gets the track
    // on the main thread afterwards. The preload forms return false at once.
    bool preloadUrlAsync(const std::optional<std::string>& url, double seekTime, Callback callback);
    bool preloadUrlAsync(const std::optional<std::string>& url, Callback callback);
    bool preloadFileAsync(const std::string& path, double seekTime, Callback callback);
    bool preloadFileAsync(const std::string& path, Callback callback);
    void playUrlAsync(const std::optional<std::string>& url, int64_t loops, Callback callback);
    void playUrlAsync(const std::optional<std::string>& url, Callback callback);
    void playFileAsync(const std::string& path, int64_t loops, Callback callback);
    void playFileAsync(const std::string& path, Callback callback);

    // --- Ending. stop() keeps the file and rewinds; clear() lets go of the file.
    void stop();
    void clear();

    // --- Fades and pans, ticked by SNDActionManager on the main thread.
    void fadeTo(float gain, float duration, Callback callback);
    void panTo(float pan, float duration, Callback callback);
    void stopFade();
    void stopPan();
    void stopActions();

    // --- Properties.
    float gain() const;
    void setGain(float value);
    float volume() const { return gain(); }
    void setVolume(float value) { setGain(value); }
    float pan() const;
    void setPan(float value);
    bool muted() const;
    void setMuted(bool value); // muting stops a running fade and pan
    int64_t numberOfLoops() const;
    void setNumberOfLoops(int64_t value);
    bool paused() const;
    void setPaused(bool value);
    double currentTime() const; // the player's position, else the stored one
    void setCurrentTime(double value);
    bool meteringEnabled() const;
    void setMeteringEnabled(bool value);
    bool autoPreload() const;
    void setAutoPreload(bool value); // prepare again after finishing

    // Read from the player; 0 without one.
    double deviceCurrentTime() const;
    double duration() const;
    unsigned numberOfChannels() const;
    void updateMeters();
    float averagePowerForChannel(unsigned channel) const;
    float peakPowerForChannel(unsigned channel) const;

    bool playing() const;
    bool preloaded() const;
    std::shared_ptr<plat::AudioPlayer> player() const;
    std::optional<std::string> currentlyLoadedUrl() const;

    // Receives the player's callbacks; held weakly.
    std::weak_ptr<plat::AudioPlayerDelegate> delegate() const;
    void setDelegate(std::weak_ptr<plat::AudioPlayerDelegate> delegate);

    // "<SNDAudioTrack: 0x...: live_wire.caf>"
    std::string description() const;

    // --- Suspend tree.
    void addSuspendListener(SNDSuspendListener* listener) override;
    void removeSuspendListener(SNDSuspendListener* listener) override;
    bool manuallySuspended() const override;
    void setManuallySuspended(bool value) override;
    bool interrupted() const override;
    void setInterrupted(bool value) override;
    bool suspended() const override;
    // The handler's callback: saves the position and silences the player, or rebuilds it.
    void setSuspended(bool value);

    // --- Player delegate (main thread).
    void audioPlayerDidFinishPlaying(plat::AudioPlayer& player, bool successfully) override;
    void audioPlayerDecodeErrorDidOccur(plat::AudioPlayer& player, const plat::Error& error) override;
    void audioPlayerBeginInterruption(plat::AudioPlayer& player) override;
    void audioPlayerEndInterruption(plat::AudioPlayer& player, unsigned options) override;

    // --- Action target: "gain" (and "volume") and "pan".
    bool respondsToFloatProperty(const std::string& key) const override;
    float floatProperty(const std::string& key) const override;
    void setFloatProperty(const std::string& key, float value) override;

private:
    // The player settings every new player gets; under the lock.
    void configurePlayer(plat::AudioPlayer& player);
    bool playLocked(const std::optional<double>& deviceTime);
    void runAction(std::shared_ptr<SNDAction>& slot, std::shared_ptr<SNDAction> property, Callback callback);
    static void stopAndRelease(std::shared_ptr<SNDAction>& slot);
    void postNotification(const char* name);

    mutable std::recursive_mutex lock_;
    std::shared_ptr<plat::AudioPlayer> player_;
    std::optional<std::string> currentlyLoadedUrl_;
    bool preloaded_ = false;
    bool autoPreload_ = false;
    bool paused_ = false;
    bool muted_ = false;
    bool playing_ = false;
    float gain_ = 1.0f;
    float pan_ = 0.0f;
    int64_t numberOfLoops_ = 0;
    double currentTime_ = 0.0;
    bool meteringEnabled_ = false;
    std::weak_ptr<plat::AudioPlayerDelegate> delegate_;
    std::unique_ptr<plat::OperationQueue> operationQueue_;
    std::shared_ptr<SNDAction> gainAction;
    std::shared_ptr<SNDAction> panAction;
    SNDSuspendHandler suspendHandler;
};

} // namespace audio
