#pragma once
// The state of one AudioPlayer, shared by its public side (AudioPlayer.cpp) and its streaming
// thread (AudioStreamer.cpp). Internal to the player.
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/Error.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/Thread.h"
#include "platform/audio/AudioPlayer.h"

namespace plat {

namespace detail {

struct SndFileCloser {
    void operator()(SNDFILE* f) const {
        if (f)
            sf_close(f);
    }
};
using SndFilePtr = std::unique_ptr<SNDFILE, SndFileCloser>;

// An error of the player's domain naming the file: "sound file 'x.caf': what".
Error fileError(long code, const std::string& path, const std::string& what);

} // namespace detail

struct AudioPlayer::Impl {
    // Fixed at creation.
    std::string url;
    std::string path;
    int64_t frames = 0;
    int rate = 0;
    int channels = 0;
    double duration = 0;
    detail::SndFilePtr streamFile; // read by the streaming thread only, once it runs
    detail::SndFilePtr probeFile;  // prepare checks and metering, under probeMutex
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

    void onInterruption(const Notification& n);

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

} // namespace plat
