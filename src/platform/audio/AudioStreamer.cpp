// The streaming thread of an AudioPlayer: feeds what the clock says into OpenAL.
#include "platform/audio/detail/AudioPlayerImpl.h"
#include "platform/audio/detail/OutputDevice.h"

#include <AL/al.h>

#include <chrono>
#include <deque>

#include "platform/Log.h"

namespace plat {

using detail::fileError;
using detail::OutputDevice;

namespace {

// Four buffers of 4096 frames keep about 0.37 s queued at 44.1 kHz: enough to ride out a late
// wake-up of the streaming thread, little enough that a seek is heard at once.
constexpr int kBufferFrames = 4096;
constexpr int kBufferCount = 4;
// The streaming thread looks at its source this often while playing.
constexpr auto kPollInterval = std::chrono::milliseconds(20);
// The stream is restarted at the clock's position when the two drift further apart than this
// (a virtual clock jumping, or the thread starved).
constexpr double kResyncSeconds = 0.5;
// Encoders pad: a file may end up to this many frames before the length its header gives.
constexpr int64_t kShortEndToleranceFrames = 4096;

// The streaming thread's side of one player: its OpenAL source and buffers and its read position.
class Streamer {
public:
    explicit Streamer(AudioPlayer::Impl& player)
        : p_(player), samples_(size_t(kBufferFrames) * player.channels) {}

    // Takes the shared device, makes its context current on this thread and makes the source.
    void open() {
        device_ = OutputDevice::acquire();
        if (!device_)
            return;
        if (!device_->makeCurrentOnThisThread()) {
            device_.reset();
            return;
        }
        alGetError();
        alGenSources(1, &source_);
        if (alGetError() != AL_NO_ERROR) {
            close();
            return;
        }
        buffers_.resize(kBufferCount);
        alGenBuffers(kBufferCount, buffers_.data());
        if (alGetError() != AL_NO_ERROR) {
            buffers_.clear();
            close();
            return;
        }
        free_ = buffers_;
        alSourcei(source_, AL_SOURCE_RELATIVE, AL_TRUE);
        alSourcef(source_, AL_ROLLOFF_FACTOR, 0.0f);
        alSourcef(source_, AL_GAIN, appliedVolume_);
        p_.hasDevice = true;
    }

    void close() {
        wake(false);
        if (device_) {
            if (source_) {
                alSourceStop(source_);
                alSourcei(source_, AL_BUFFER, 0);
                alDeleteSources(1, &source_);
            }
            if (!buffers_.empty())
                alDeleteBuffers(ALsizei(buffers_.size()), buffers_.data());
            device_->clearOnThisThread();
        }
        source_ = 0;
        buffers_.clear();
        free_.clear();
        queued_.clear();
        device_.reset();
        p_.hasDevice = false;
        p_.sourcePlaying = false;
        p_.updateCounts(0, 0, 0);
    }

    bool hasDevice() const { return device_ != nullptr; }

    // Drops everything queued; the next feed starts at `frame`.
    void restartAt(int64_t frame) {
        if (device_) {
            alSourceStop(source_);
            alSourcei(source_, AL_BUFFER, 0);
            for (const Queued& q : queued_)
                free_.push_back(q.buffer);
            queued_.clear();
            p_.updateCounts(0, 0, 0);
            p_.sourcePlaying = false;
        }
        cursor_ = frame;
    }

    // One look at the source while playing. `logical` is where the clock says the player is,
    // `end` where its last play ends (both in frames over all plays). False on a decode error.
    bool service(bool started, int64_t logical, int64_t end, float volume, float pan, Error* error) {
        const auto resync = int64_t(kResyncSeconds * p_.rate);
        if (!device_) {
            // Silent: read just ahead of the clock, so that a damaged file is found as when heard.
            if (!started)
                return true;
            if (logical - cursor_ > resync || cursor_ - logical > resync + kBufferCount * kBufferFrames)
                cursor_ = logical;
            const int64_t target = std::min(end, logical + int64_t(kBufferCount) * kBufferFrames);
            while (cursor_ < target) {
                if (decode(std::min<int64_t>(kBufferFrames, target - cursor_), pan, error) < 0)
                    return false;
            }
            return true;
        }
        wake(true);
        if (volume != appliedVolume_) {
            alSourcef(source_, AL_GAIN, volume);
            appliedVolume_ = volume;
        }
        if (pan != appliedPan_ && p_.channels == 1) {
            // A mono source at unit distance around the listener: OpenAL pans it.
            alSource3f(source_, AL_POSITION, pan, 0.0f, -std::sqrt(std::max(0.0f, 1.0f - pan * pan)));
        }
        appliedPan_ = pan;
        reclaimPlayed();
        if (started) {
            ALint offset = 0;
            alGetSourcei(source_, AL_SAMPLE_OFFSET, &offset);
            const int64_t heard = queued_.empty() ? cursor_ : queued_.front().start + offset;
            if (std::llabs(heard - logical) > resync)
                restartAt(logical);
        }
        while (!free_.empty() && cursor_ < end) {
            const int64_t start = cursor_;
            const int64_t got = decode(std::min<int64_t>(kBufferFrames, end - cursor_), pan, error);
            if (got < 0)
                return false;
            const ALuint buffer = free_.back();
            free_.pop_back();
            alBufferData(buffer, p_.channels == 1 ? AL_FORMAT_MONO16 : AL_FORMAT_STEREO16, samples_.data(),
                         ALsizei(got * p_.channels * sizeof(int16_t)), p_.rate);
            alSourceQueueBuffers(source_, 1, &buffer);
            queued_.push_back({buffer, start});
            p_.updateCounts(int(queued_.size()), 1, 0);
        }
        ALint state = AL_STOPPED;
        alGetSourcei(source_, AL_SOURCE_STATE, &state);
        // Also restarts after an underrun, which leaves the source stopped.
        if (started && state != AL_PLAYING && !queued_.empty()) {
            alSourcePlay(source_);
            state = AL_PLAYING;
        }
        p_.sourcePlaying = state == AL_PLAYING;
        return true;
    }

    void idle() {
        if (device_)
            restartAt(cursor_);
        wake(false);
    }

private:
    struct Queued {
        ALuint buffer;
        int64_t start; // frame over all plays of the buffer's first sample
    };

    void wake(bool on) {
        if (device_ && awake_ != on) {
            awake_ = on;
            device_->playing(on);
        }
    }

    void reclaimPlayed() {
        ALint processed = 0;
        alGetSourcei(source_, AL_BUFFERS_PROCESSED, &processed);
        while (processed-- > 0 && !queued_.empty()) {
            ALuint buffer = queued_.front().buffer;
            alSourceUnqueueBuffers(source_, 1, &buffer);
            queued_.pop_front();
            free_.push_back(buffer);
            p_.updateCounts(int(queued_.size()), 0, 1);
        }
    }

    // Decodes up to `count` frames at the cursor into samples_, stopping at the end of the file's
    // current play; returns the frames decoded, or -1 (with `error`) when the file fails.
    int64_t decode(int64_t count, float pan, Error* error) {
        const int64_t inFile = cursor_ % p_.frames;
        const int64_t n = std::min(count, p_.frames - inFile);
        if (inFile != filePos_) {
            if (sf_seek(p_.streamFile.get(), inFile, SEEK_SET) != inFile) {
                *error = fileError(AudioPlayer::kErrorCodeInvalidFile, p_.path,
                                   "cannot seek to frame " + std::to_string(inFile) + " of " +
                                       std::to_string(p_.frames));
                filePos_ = -1;
                return -1;
            }
            filePos_ = inFile;
        }
        const int64_t got = sf_readf_short(p_.streamFile.get(), samples_.data(), n);
        const bool reachesEnd = inFile + n == p_.frames;
        if (got < 0 || (got < n && !(reachesEnd && n - got <= kShortEndToleranceFrames))) {
            *error = fileError(AudioPlayer::kErrorCodeInvalidFile, p_.path,
                               "read " + std::to_string(std::max<int64_t>(got, 0)) + " of " +
                                   std::to_string(n) + " frames at frame " + std::to_string(inFile) +
                                   " (header claims " + std::to_string(p_.frames) + ")");
            filePos_ = -1;
            return -1;
        }
        std::fill(samples_.begin() + got * p_.channels, samples_.begin() + n * p_.channels, int16_t(0));
        filePos_ = inFile + got;
        if (p_.channels == 2 && pan != 0.0f) {
            // Stereo is balanced: the far side is turned down, the near one kept.
            const float left = pan > 0 ? 1.0f - pan : 1.0f;
            const float right = pan < 0 ? 1.0f + pan : 1.0f;
            for (int64_t i = 0; i < n; ++i) {
                samples_[size_t(2 * i)] = int16_t(std::lround(samples_[size_t(2 * i)] * left));
                samples_[size_t(2 * i + 1)] = int16_t(std::lround(samples_[size_t(2 * i + 1)] * right));
            }
        }
        cursor_ += n;
        return n;
    }

    AudioPlayer::Impl& p_;
    std::shared_ptr<OutputDevice> device_;
    ALuint source_ = 0;
    std::vector<ALuint> buffers_;
    std::vector<ALuint> free_;
    std::deque<Queued> queued_;
    std::vector<int16_t> samples_;
    bool awake_ = false;  // counted among the device's players
    int64_t cursor_ = 0;  // next frame to feed, over all plays
    int64_t filePos_ = 0; // where the decoder stands in the file; -1 unknown
    float appliedVolume_ = 1.0f;
    float appliedPan_ = 0.0f;
};

} // namespace

void AudioPlayer::Impl::stream() {
    Streamer streamer(*this);
    streamer.open();
    running = true;
    uint64_t seen = ~uint64_t(0);
    std::unique_lock<std::mutex> lock(mutex);
    while (!quit) {
        const double now = Clock::now();
        const bool isPlaying = playing;
        const uint64_t gen = generation;
        const bool started = isPlaying && now >= anchorClock;
        const int64_t logical = isPlaying ? std::llround(absAt(now) * rate) : 0;
        const double end = isPlaying ? endAbs() : 0;
        const int64_t endFrame =
            std::isinf(end) ? std::numeric_limits<int64_t>::max() : std::llround(end * rate);
        const float vol = volume;
        const float pn = pan;
        lock.unlock();

        bool ok = true;
        Error error;
        if (gen != seen) {
            streamer.restartAt(logical);
            seen = gen;
        }
        if (isPlaying)
            ok = streamer.service(started, logical, endFrame, vol, pn, &error);
        else
            streamer.idle();
        if (!ok)
            reportDecodeError(gen, error);

        lock.lock();
        const auto changed = [&] { return quit || generation != seen; };
        if (isPlaying && ok)
            wake.wait_for(lock, kPollInterval, changed);
        else
            wake.wait(lock, changed);
    }
    lock.unlock();
    streamer.close();
}

void AudioPlayer::Impl::reportDecodeError(uint64_t generationSeen, Error error) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (generationSeen != generation || !playing)
            return;
        haltLocked(Clock::now());
        prepared = false;
    }
    log("AudioPlayer: " + error.localizedDescription());
    deliver([error](AudioPlayerDelegate& d, AudioPlayer& p) {
        d.audioPlayerDecodeErrorDidOccur(p, error);
        d.audioPlayerDidFinishPlaying(p, false);
    });
}

} // namespace plat
