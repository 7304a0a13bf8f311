#pragma once
// Our stand-in for the platform's audio player: plays one sound file (anything libsndfile reads:
// CAF, WAV, AIFF, FLAC, Ogg, MP3) once, several times or endlessly, with seeking, volume, pan,
// metering and a delegate.
//
// The position is a function of plat::Clock since play, so on the virtual clock a player moves
// exactly with virtual time and finishes on a timer of the main run loop. A streaming thread of
// the player's own only feeds what the position says into OpenAL, on a device and context shared
// by the players and made current on that thread alone (ALC_EXT_thread_local_context): it never
// takes the audio engine's OpenAL lock nor touches the engine's current context. Without a sound
// device the player runs the same way and is simply not heard.
//
// As on the platform: stop() keeps the position and undoes prepareToPlay(); pause() keeps it and
// the loops played; after finishing the position is 0. A session interruption pauses a playing
// player and tells its delegate.
//
// Every method may be called from any thread. Delegate calls arrive on the main run loop; the
// delegate is held weakly, and a call in flight keeps it (and the player) alive.
#include <cstdint>
#include <memory>
#include <string>

#include "platform/Error.h"

namespace plat {

class AudioPlayer;

class AudioPlayerDelegate {
public:
    virtual ~AudioPlayerDelegate() = default;
    // Playback reached its end; `successfully` is false after a decode error stopped it.
    virtual void audioPlayerDidFinishPlaying(AudioPlayer& /*player*/, bool /*successfully*/) {}
    virtual void audioPlayerDecodeErrorDidOccur(AudioPlayer& /*player*/, const Error& /*error*/) {}
    virtual void audioPlayerBeginInterruption(AudioPlayer& /*player*/) {}
    // `options` carries AudioSession::kInterruptionOptionShouldResume.
    virtual void audioPlayerEndInterruption(AudioPlayer& /*player*/, unsigned /*options*/) {}
};

class AudioPlayer : public std::enable_shared_from_this<AudioPlayer> {
public:
    static constexpr const char* kErrorDomain = "NSOSStatusErrorDomain";
    static constexpr long kErrorCodeFileNotFound = -43;
    static constexpr long kErrorCodeUnsupportedFile = 1954115647; // 'typ?'
    static constexpr long kErrorCodeInvalidFile = 1685348671;     // 'dta?'

    // A file URL ("file:///..."), or a plain path. Null with `error` set when the file cannot
    // be opened or its format is unusable; nothing is read beyond the header.
    static std::shared_ptr<AudioPlayer> withContentsOfURL(const std::string& url, Error* error);
    ~AudioPlayer();
    AudioPlayer(const AudioPlayer&) = delete;
    AudioPlayer& operator=(const AudioPlayer&) = delete;

    const std::string& url() const;

    bool prepareToPlay();
    bool play();
    // Starts at `deviceTime` (deviceCurrentTime() units); a time already past starts now.
    bool playAtTime(double deviceTime);
    void pause();
    void stop();
    bool isPlaying() const;

    double currentTime() const;
    void setCurrentTime(double seconds); // clamped to [0, duration]
    double deviceCurrentTime() const;    // seconds on the process clock, shared by all players
    double duration() const;
    unsigned numberOfChannels() const;

    float volume() const;
    void setVolume(float volume); // 0...1
    // -1 left ... 1 right: mono files are panned, stereo files balanced.
    float pan() const;
    void setPan(float pan);
    int64_t numberOfLoops() const; // extra plays after the first; negative: endless
    void setNumberOfLoops(int64_t loops);

    bool isMeteringEnabled() const;
    void setMeteringEnabled(bool enabled);
    // Measures the output around the current position (file samples times volume); the powers
    // are dB full scale, -160 for silence, when stopped, and when metering is off.
    void updateMeters();
    float averagePowerForChannel(unsigned channel) const;
    float peakPowerForChannel(unsigned channel) const;

    std::shared_ptr<AudioPlayerDelegate> delegate() const;
    void setDelegate(std::weak_ptr<AudioPlayerDelegate> delegate);

    // What the streaming thread has done so far; for tests and diagnostics.
    struct StreamStatus {
        bool running = false;       // the thread has set up (with or without a device)
        bool hasDevice = false;     // a device is open and the thread feeds it
        bool sourcePlaying = false; // the OpenAL source is playing
        bool devicePaused = false;  // the players' device rests: none of them plays
        int buffersQueued = 0;      // buffers waiting in the source now
        uint64_t buffersFed = 0;    // buffers queued since creation
        uint64_t buffersPlayed = 0; // buffers OpenAL finished with since creation
    };
    StreamStatus streamStatus() const;

    // The output device players open ("" for the default). A device that fails to open makes
    // the players silent, said once in the log; it is not tried again until the name changes.
    // A device already open for other players stays in use until they are all gone.
    static void setOutputDeviceName(const std::string& name);

    struct Impl;

private:
    AudioPlayer();
    std::unique_ptr<Impl> impl_;
};

} // namespace plat
