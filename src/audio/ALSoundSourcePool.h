#pragma once
// An ordered pool of sources that hands out a free one for the next sound, least recently used
// first: index 0 is the source used longest ago and a source handed out moves to the end. A
// channel plays every effect through one. Any thread; one recursive lock per pool, held while
// the pool asks its sources whether they play and stops them (pool before source).
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "audio/ALSoundSource.h"

namespace audio {

class ALSoundSourcePool {
public:
    static std::unique_ptr<ALSoundSourcePool> pool();
    ALSoundSourcePool();

    void addSource(std::shared_ptr<ALSoundSource> source);
    void removeSource(const ALSoundSource* source); // every occurrence
    void moveToHead(uint32_t index);                // to the most recently used end; out of range: nothing
    // The first idle source; failing that, when `attemptToInterrupt`, the first source that is
    // idle or interruptible, stopped. Null when none: the caller drops the sound.
    std::shared_ptr<ALSoundSource> getFreeSource(bool attemptToInterrupt);

    std::vector<std::shared_ptr<ALSoundSource>> sources() const;
    std::recursive_mutex& lock() const { return lock_; } // the lock a channel shares

private:
    mutable std::recursive_mutex lock_;
    std::vector<std::shared_ptr<ALSoundSource>> sources_;
};

} // namespace audio
