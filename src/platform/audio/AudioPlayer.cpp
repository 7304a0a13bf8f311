#include "platform/audio/AudioPlayer.h"
#include "platform/Thread.h"

#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <limits>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/RunLoop.h"
#include "platform/Value.h"
#include "platform/audio/AudioSession.h"

namespace plat {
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
constexpr int kMeterWindowFrames = 1024;
constexpr float kSilenceDb = -160.0f;
constexpr int kMinSampleRate = 1000;
constexpr int kMaxSampleRate = 384000;
constexpr int64_t kMaxFrames = int64_t(1) << 40;

constexpr const char* kNoDeviceLine =
    "AudioPlayer: no sound device could be opened (%s); music plays silently";

std::string fileName(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

Error fileError(long code, const std::string& path, const std::string& what) {
    return Error(AudioPlayer::kErrorDomain, code, "sound file '" + fileName(path) + "': " + what);
}

// "file:///a%20b.caf" and "/a b.caf" give "/a b.caf"; other schemes give "".
std::string pathFromURL(const std::string& url) {
    if (url.find("://") == std::string::npos)
        return url;
    return Paths::pathForFileURL(url).value_or(std::string());
}

float toDb(double amplitude) {
    if (!(amplitude > 0))
        return kSilenceDb;
    return std::clamp(float(20.0 * std::log10(amplitude)), kSilenceDb, 0.0f);
}

struct SndFileCloser {
    void operator()(SNDFILE* f) const {
        if (f)
            sf_close(f);
    }
};
using SndFilePtr = std::unique_ptr<SNDFILE, SndFileCloser>;

// The output device and context the players share. Each streaming thread makes the context
// current for itself only, so the process-wide current context stays the audio engine's.
// While no player plays, the device is paused, so that its mixer does not wake to mix silence.
class OutputDevice {
public:
    static std::shared_ptr<OutputDevice> acquire();
    static void setName(const std::string& name);
    static bool pausedNow(); // the open device rests; false with none open

    OutputDevice(ALCdevice* device, ALCcontext* context, PFNALCSETTHREADCONTEXTPROC setThreadContext)
        : device_(device), context_(context), setThreadContext_(setThreadContext) {
        if (alcIsExtensionPresent(device, "ALC_SOFT_pause_device")) {
            pause_ = reinterpret_cast<LPALCDEVICEPAUSESOFT>(alcGetProcAddress(device, "alcDevicePauseSOFT"));
            resume_ =
                reinterpret_cast<LPALCDEVICERESUMESOFT>(alcGetProcAddress(device, "alcDeviceResumeSOFT"));
        }
        if (pause_ && resume_) {
            pause_(device_);
            paused_ = true;
        }
    }
    ~OutputDevice() {
        alcDestroyContext(context_);
        alcCloseDevice(device_);
    }
    OutputDevice(const OutputDevice&) = delete;
    OutputDevice& operator=(const OutputDevice&) = delete;

    bool makeCurrentOnThisThread() const { return setThreadContext_(context_) == ALC_TRUE; }
    void clearOnThisThread() const { setThreadContext_(nullptr); }

    // A player starts (true) or ends (false) feeding the device; the first wakes it, before its
    // source plays, and the last lets it rest.
    void playing(bool on) {
        std::lock_guard<std::mutex> lock(mutex_);
        players_ += on ? 1 : -1;
        if (!pause_ || !resume_ || paused_ == (players_ == 0))
            return;
        paused_ = players_ == 0;
        if (paused_)
            pause_(device_);
        else // the mixer thread starts again
            nameThreadsStartedBy("alsoft", [&] { resume_(device_); });
    }
    bool paused() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return paused_;
    }

private:
    ALCdevice* device_;
    ALCcontext* context_;
    PFNALCSETTHREADCONTEXTPROC setThreadContext_;
    LPALCDEVICEPAUSESOFT pause_ = nullptr;
    LPALCDEVICERESUMESOFT resume_ = nullptr;
    mutable std::mutex mutex_;
    int players_ = 0;
    bool paused_ = false;
};

struct DeviceRegistry {
    std::mutex mutex;
    std::weak_ptr<OutputDevice> open;
    std::string name;
    bool failed = false; // opening `name` failed: do not try again until the name changes
    bool logged = false; // the failure was logged (once per name)
};

DeviceRegistry& deviceRegistry() {
    static DeviceRegistry* registry = new DeviceRegistry(); // players may outlive static destruction
    return *registry;
}

std::shared_ptr<OutputDevice> OutputDevice::acquire() {
    DeviceRegistry& r = deviceRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (auto device = r.open.lock())
        return device;
    if (r.failed)
        return nullptr;
    const char* reason = nullptr;
    ALCdevice* device = nullptr;
    ALCcontext* context = nullptr;
    auto setThreadContext = reinterpret_cast<PFNALCSETTHREADCONTEXTPROC>(
        alcIsExtensionPresent(nullptr, "ALC_EXT_thread_local_context")
            ? alcGetProcAddress(nullptr, "alcSetThreadContext")
            : nullptr);
    if (!setThreadContext) {
        reason = "OpenAL lacks ALC_EXT_thread_local_context";
    } else if (!(device = alcOpenDevice(r.name.empty() ? nullptr : r.name.c_str()))) {
        reason = "OpenAL opened no device";
    } else {
        // The context starts the device's mixer thread: named as the sound library's.
        nameThreadsStartedBy("alsoft", [&] { context = alcCreateContext(device, nullptr); });
        if (!context) {
            reason = "OpenAL created no context";
            alcCloseDevice(device);
        }
    }
    if (reason) {
        r.failed = true;
        if (!r.logged)
            // The game's own line says there is no sound; this one is for whoever asks why.
            logf(LogLevel::Debug, kNoDeviceLine, reason);
        r.logged = true;
        return nullptr;
    }
    auto shared = std::make_shared<OutputDevice>(device, context, setThreadContext);
    r.open = shared;
    return shared;
}

bool OutputDevice::pausedNow() {
    DeviceRegistry& r = deviceRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto device = r.open.lock();
    return device && device->paused();
}

void OutputDevice::setName(const std::string& name) {
    DeviceRegistry& r = deviceRegistry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (name == r.name)
        return;
    r.name = name;
    r.failed = false;
    r.logged = false;
}

} // namespace

struct AudioPlayer::Impl {
    // Fixed at creation.
    std::string url;
    std::string path;
    int64_t frames = 0;
    int rate = 0;
    int channels = 0;
    double duration = 0;
    SndFilePtr streamFile; // read by the streaming thread only, once it runs
    SndFilePtr probeFile;  // prepare checks and metering, under probeMutex
    std::mutex probeMutex;
    std::weak_ptr<AudioPlayer> self;
    NotificationCenter::Token interruptionToken;

    // Playback state, under mutex. While playing, the progress through the plays (seconds,
    // counting every loop) at clock time t >= anchorClock is anchorAbs + (t - anchorClock);
    // otherwise the player rests at storedPos with loopsDone plays behind it.
    mutable std::mutex mutex;
    std::condition_variable wake; // the streaming thread waits on it
    bool prepared = false;
    bool playing = false;
    bool interrupted = false; // paused by an interruption whose end is still to come
    double storedPos = 0;
    int64_t loopsDone = 0;
    double anchorClock = 0;
    double anchorAbs = 0;
    int64_t numberOfLoops = 0;
    float volume = 1.0f;
    float pan = 0.0f;
    bool metering = false;
    std::vector<float> averageDb;
    std::vector<float> peakDb;
    uint64_t generation = 0; // bumped whenever the stream must restart (play, pause, seek, stop)
    uint64_t finishSerial = 0;
    RunLoop::Id finishTimer = 0;
    bool quit = false;
    std::thread thread;
    std::weak_ptr<AudioPlayerDelegate> delegate;

    // What the streaming thread reports.
    std::atomic<bool> running{false};
    std::atomic<bool> hasDevice{false};
    std::atomic<bool> sourcePlaying{false};
    // The buffer counts change together under one lock, so a reader never sees a buffer
    // counted as played while it still counts as queued.
    struct BufferCounts {
        int queued = 0;
        uint64_t fed = 0;
        uint64_t played = 0;
    };
    mutable std::mutex countsMutex;
    BufferCounts counts;
    void updateCounts(int queued, uint64_t fed, uint64_t played) {
        std::lock_guard<std::mutex> lock(countsMutex);
        counts.queued = queued;
        counts.fed += fed;
        counts.played += played;
    }

    double endAbs() const {
        return numberOfLoops < 0 ? std::numeric_limits<double>::infinity()
                                 : double(numberOfLoops + 1) * duration;
    }
    double absAt(double now) const { return anchorAbs + std::max(0.0, now - anchorClock); }

    // Position and completed plays at `now` while playing; the end of the last play once past it.
    void positionAt(double now, double* pos, int64_t* loops) const {
        const double abs = absAt(now);
        if (abs >= endAbs()) {
            *loops = numberOfLoops;
            *pos = duration;
            return;
        }
        int64_t k = int64_t(std::floor(abs / duration));
        double p = abs - double(k) * duration;
        if (p >= duration) {
            ++k;
            p -= duration;
        }
        *loops = k;
        *pos = std::max(0.0, p);
    }

    double currentTimeLocked(double now) const {
        if (!playing)
            return storedPos;
        double pos;
        int64_t loops;
        positionAt(now, &pos, &loops);
        return pos;
    }

    void freezeLocked(double now) {
        if (playing)
            positionAt(now, &storedPos, &loopsDone);
    }

    void startLocked(double now, double startClock) {
        anchorClock = std::max(now, startClock);
        anchorAbs = double(loopsDone) * duration + storedPos;
        playing = true;
        ++generation;
        scheduleFinishLocked(now);
        wake.notify_all();
    }

    void haltLocked(double now) {
        freezeLocked(now);
        playing = false;
        cancelFinishLocked();
        ++generation;
        wake.notify_all();
    }

    void cancelFinishLocked() {
        ++finishSerial;
        if (finishTimer)
            RunLoop::main().cancel(finishTimer);
        finishTimer = 0;
    }

    // The end of the last play is a timer on the main run loop, so that on the virtual clock a
    // player finishes at exactly the virtual time its length says.
    void scheduleFinishLocked(double now) {
        cancelFinishLocked();
        if (!playing || numberOfLoops < 0)
            return;
        const double when = anchorClock + (endAbs() - anchorAbs);
        const uint64_t serial = finishSerial;
        std::weak_ptr<AudioPlayer> weak = self;
        finishTimer = RunLoop::main().performAfter(std::max(0.0, when - now), [weak, serial] {
            if (auto player = weak.lock())
                player->impl_->onFinishTimer(*player, serial);
        });
    }

    void onFinishTimer(AudioPlayer& player, uint64_t serial) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (serial != finishSerial || !playing)
                return;
            finishTimer = 0;
            playing = false;
            prepared = false;
            storedPos = 0;
            loopsDone = 0;
            ++generation;
            wake.notify_all();
        }
        if (auto d = player.delegate())
            d->audioPlayerDidFinishPlaying(player, true);
    }

    // Hands a delegate call to the main run loop; it is dropped when the player is gone by then.
    void deliver(std::function<void(AudioPlayerDelegate&, AudioPlayer&)> call) {
        std::weak_ptr<AudioPlayer> weak = self;
        RunLoop::main().perform([weak, call = std::move(call)] {
            auto player = weak.lock();
            if (!player)
                return;
            if (auto d = player->delegate())
                call(*d, *player);
        });
    }

    void onInterruption(const Notification& n) {
        if (!n.userInfo || !n.userInfo->is_object())
            return;
        const Value& info = *n.userInfo;
        auto type = info.find(AudioSession::kInterruptionTypeKey);
        if (type == info.end() || !type->is_number_unsigned())
            return;
        if (type->get<unsigned>() == AudioSession::kInterruptionTypeBegan) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (!playing)
                    return;
                haltLocked(Clock::now());
                interrupted = true;
            }
            deliver([](AudioPlayerDelegate& d, AudioPlayer& p) { d.audioPlayerBeginInterruption(p); });
        } else if (type->get<unsigned>() == AudioSession::kInterruptionTypeEnded) {
            unsigned options = 0;
            auto option = info.find(AudioSession::kInterruptionOptionKey);
            if (option != info.end() && option->is_number_unsigned())
                options = option->get<unsigned>();
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (!interrupted)
                    return;
                interrupted = false;
            }
            deliver([options](AudioPlayerDelegate& d, AudioPlayer& p) {
                d.audioPlayerEndInterruption(p, options);
            });
        }
    }

    // Reads `count` frames at `frame` through the probe handle, as floats; false when the file no
    // longer holds them.
    bool probeRead(int64_t frame, int64_t count, std::vector<float>* out) {
        out->assign(size_t(count * channels), 0.0f);
        if (count <= 0)
            return true;
        std::lock_guard<std::mutex> lock(probeMutex);
        if (sf_seek(probeFile.get(), frame, SEEK_SET) != frame)
            return false;
        return sf_readf_float(probeFile.get(), out->data(), count) == count;
    }

    void ensureThreadLocked() {
        if (!thread.joinable())
            thread = plat::startThread([this] {
                pthread_setname_np(pthread_self(), "audio-stream");
                stream();
            });
    }

    void stream();
    void reportDecodeError(uint64_t generationSeen, Error error);
};

namespace {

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

AudioPlayer::AudioPlayer() : impl_(std::make_unique<Impl>()) {}

AudioPlayer::~AudioPlayer() {
    impl_->interruptionToken.reset();
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        impl_->cancelFinishLocked();
        impl_->quit = true;
        impl_->wake.notify_all();
    }
    if (impl_->thread.joinable())
        impl_->thread.join();
}

std::shared_ptr<AudioPlayer> AudioPlayer::withContentsOfURL(const std::string& url, Error* error) {
    const std::string path = pathFromURL(url);
    if (path.empty()) {
        setError(error, Error(kErrorDomain, kErrorCodeFileNotFound, "'" + url + "' is not a file URL"));
        return nullptr;
    }
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        setError(error, fileError(kErrorCodeFileNotFound, path, "no such file"));
        return nullptr;
    }
    SF_INFO info{};
    SndFilePtr stream(sf_open(path.c_str(), SFM_READ, &info));
    if (!stream) {
        setError(error, fileError(kErrorCodeUnsupportedFile, path, sf_strerror(nullptr)));
        return nullptr;
    }
    std::string problem;
    if (info.channels < 1 || info.channels > 2)
        problem = std::to_string(info.channels) + " channels; only mono and stereo play";
    else if (info.samplerate < kMinSampleRate || info.samplerate > kMaxSampleRate)
        problem = "sample rate " + std::to_string(info.samplerate) + " Hz is out of range";
    else if (info.frames <= 0)
        problem = "holds no audio";
    else if (info.frames > kMaxFrames)
        problem = "header claims " + std::to_string(info.frames) + " frames";
    else if (!info.seekable)
        problem = "cannot be seeked";
    if (!problem.empty()) {
        setError(error, fileError(kErrorCodeInvalidFile, path, problem));
        return nullptr;
    }
    SF_INFO probeInfo{};
    SndFilePtr probe(sf_open(path.c_str(), SFM_READ, &probeInfo));
    if (!probe || probeInfo.frames != info.frames || probeInfo.channels != info.channels) {
        setError(error, fileError(kErrorCodeInvalidFile, path, "changed while being opened"));
        return nullptr;
    }

    std::shared_ptr<AudioPlayer> player(new AudioPlayer());
    Impl& impl = *player->impl_;
    impl.url = url;
    impl.path = path;
    impl.frames = info.frames;
    impl.rate = info.samplerate;
    impl.channels = info.channels;
    impl.duration = double(info.frames) / info.samplerate;
    impl.streamFile = std::move(stream);
    impl.probeFile = std::move(probe);
    impl.averageDb.assign(size_t(info.channels), kSilenceDb);
    impl.peakDb.assign(size_t(info.channels), kSilenceDb);
    impl.self = player;
    std::weak_ptr<AudioPlayer> weak = player;
    impl.interruptionToken = NotificationCenter::defaultCenter().addObserver(
        AudioSession::kInterruptionNotification, &AudioSession::sharedInstance(),
        [weak](const Notification& n) {
            if (auto p = weak.lock())
                p->impl_->onInterruption(n);
        });
    return player;
}

const std::string& AudioPlayer::url() const {
    return impl_->url;
}

bool AudioPlayer::prepareToPlay() {
    double pos;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (impl_->prepared)
            return true;
        pos = impl_->currentTimeLocked(Clock::now());
    }
    // The file must still hold the audio where play would start.
    const int64_t frame = std::min(impl_->frames - 1, int64_t(pos * impl_->rate));
    std::vector<float> check;
    if (!impl_->probeRead(frame, std::min<int64_t>(kMeterWindowFrames, impl_->frames - frame), &check)) {
        log("AudioPlayer: " +
            fileError(kErrorCodeInvalidFile, impl_->path, "unreadable at " + std::to_string(pos) + " s")
                .localizedDescription());
        return false;
    }
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->prepared = true;
    impl_->ensureThreadLocked();
    return true;
}

bool AudioPlayer::play() {
    return playAtTime(-std::numeric_limits<double>::infinity());
}

bool AudioPlayer::playAtTime(double deviceTime) {
    if (std::isnan(deviceTime))
        return false;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (impl_->playing)
            return true;
    }
    if (!prepareToPlay())
        return false;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->playing)
        return true;
    impl_->prepared = true;
    impl_->ensureThreadLocked();
    impl_->startLocked(Clock::now(), deviceTime);
    return true;
}

void AudioPlayer::pause() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->playing)
        impl_->haltLocked(Clock::now());
}

void AudioPlayer::stop() {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (impl_->playing)
        impl_->haltLocked(Clock::now());
    impl_->prepared = false;
    impl_->loopsDone = 0;
}

bool AudioPlayer::isPlaying() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->playing;
}

double AudioPlayer::currentTime() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->currentTimeLocked(Clock::now());
}

void AudioPlayer::setCurrentTime(double seconds) {
    if (std::isnan(seconds))
        return;
    seconds = std::clamp(seconds, 0.0, impl_->duration);
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->playing) {
        impl_->storedPos = seconds;
        return;
    }
    const double now = Clock::now();
    const double startClock = impl_->anchorClock; // a start still to come stays where it was
    impl_->freezeLocked(now);
    impl_->storedPos = seconds;
    if (impl_->numberOfLoops >= 0)
        impl_->loopsDone = std::min(impl_->loopsDone, impl_->numberOfLoops);
    impl_->startLocked(now, startClock);
}

double AudioPlayer::deviceCurrentTime() const {
    return Clock::now();
}

double AudioPlayer::duration() const {
    return impl_->duration;
}

unsigned AudioPlayer::numberOfChannels() const {
    return unsigned(impl_->channels);
}

float AudioPlayer::volume() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->volume;
}

void AudioPlayer::setVolume(float volume) {
    if (std::isnan(volume))
        return;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->volume = std::clamp(volume, 0.0f, 1.0f);
}

float AudioPlayer::pan() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->pan;
}

void AudioPlayer::setPan(float pan) {
    if (std::isnan(pan))
        return;
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->pan = std::clamp(pan, -1.0f, 1.0f);
}

int64_t AudioPlayer::numberOfLoops() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->numberOfLoops;
}

void AudioPlayer::setNumberOfLoops(int64_t loops) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->numberOfLoops = loops;
    // The plays already made still count; only the end moves.
    if (impl_->playing)
        impl_->scheduleFinishLocked(Clock::now());
}

bool AudioPlayer::isMeteringEnabled() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->metering;
}

void AudioPlayer::setMeteringEnabled(bool enabled) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->metering = enabled;
    if (!enabled) {
        std::fill(impl_->averageDb.begin(), impl_->averageDb.end(), kSilenceDb);
        std::fill(impl_->peakDb.begin(), impl_->peakDb.end(), kSilenceDb);
    }
}

void AudioPlayer::updateMeters() {
    const auto channels = size_t(impl_->channels);
    std::vector<float> average(channels, kSilenceDb);
    std::vector<float> peak(channels, kSilenceDb);
    double pos = 0;
    float volume = 0;
    bool measure;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        measure = impl_->metering && impl_->playing && Clock::now() >= impl_->anchorClock;
        pos = impl_->currentTimeLocked(Clock::now());
        volume = impl_->volume;
    }
    if (measure) {
        // The window of samples centred on the position, kept inside the file.
        const int64_t window = std::min<int64_t>(kMeterWindowFrames, impl_->frames);
        const int64_t centre = std::min(impl_->frames - 1, int64_t(pos * impl_->rate));
        const int64_t start = std::clamp<int64_t>(centre - window / 2, 0, impl_->frames - window);
        std::vector<float> samples;
        if (impl_->probeRead(start, window, &samples)) {
            for (size_t c = 0; c < channels; ++c) {
                double sumSquares = 0;
                double maxAbs = 0;
                for (int64_t i = 0; i < window; ++i) {
                    const double s = double(samples[size_t(i) * channels + c]) * volume;
                    sumSquares += s * s;
                    maxAbs = std::max(maxAbs, std::abs(s));
                }
                average[c] = toDb(std::sqrt(sumSquares / double(window)));
                peak[c] = toDb(maxAbs);
            }
        }
    }
    std::lock_guard<std::mutex> lock(impl_->mutex);
    if (!impl_->metering)
        return;
    impl_->averageDb = std::move(average);
    impl_->peakDb = std::move(peak);
}

float AudioPlayer::averagePowerForChannel(unsigned channel) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return channel < impl_->averageDb.size() ? impl_->averageDb[channel] : kSilenceDb;
}

float AudioPlayer::peakPowerForChannel(unsigned channel) const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return channel < impl_->peakDb.size() ? impl_->peakDb[channel] : kSilenceDb;
}

std::shared_ptr<AudioPlayerDelegate> AudioPlayer::delegate() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->delegate.lock();
}

void AudioPlayer::setDelegate(std::weak_ptr<AudioPlayerDelegate> delegate) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->delegate = std::move(delegate);
}

AudioPlayer::StreamStatus AudioPlayer::streamStatus() const {
    StreamStatus s;
    s.running = impl_->running;
    s.hasDevice = impl_->hasDevice;
    s.sourcePlaying = impl_->sourcePlaying;
    s.devicePaused = OutputDevice::pausedNow();
    std::lock_guard<std::mutex> lock(impl_->countsMutex);
    s.buffersQueued = impl_->counts.queued;
    s.buffersFed = impl_->counts.fed;
    s.buffersPlayed = impl_->counts.played;
    return s;
}

void AudioPlayer::setOutputDeviceName(const std::string& name) {
    OutputDevice::setName(name);
}

} // namespace plat
