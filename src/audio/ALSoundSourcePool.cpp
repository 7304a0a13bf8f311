/*
 * Keeps shared references to sources in a vector ordered by last use and picks the next one to
 * play on. getFreeSource searches from the front and moves its choice to the back, so idle sources
 * take turns. The vector is guarded by lock_, which is recursive because getFreeSource calls
 * moveToHead.
 */
#include "audio/ALSoundSourcePool.h"

#include <algorithm>

namespace audio {

std::unique_ptr<ALSoundSourcePool> ALSoundSourcePool::pool() {
    return std::make_unique<ALSoundSourcePool>();
}

ALSoundSourcePool::ALSoundSourcePool() {
    sources_.reserve(10);
}

void ALSoundSourcePool::addSource(std::shared_ptr<ALSoundSource> source) {
    if (!source)
        return;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    sources_.push_back(std::move(source));
}

void ALSoundSourcePool::removeSource(const ALSoundSource* source) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    sources_.erase(std::remove_if(sources_.begin(), sources_.end(),
                                  [&](const std::shared_ptr<ALSoundSource>& s) { return s.get() == source; }),
                   sources_.end());
}

void ALSoundSourcePool::moveToHead(uint32_t index) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (index >= sources_.size())
        return;
    std::shared_ptr<ALSoundSource> source = std::move(sources_[index]); // kept alive across the move
    sources_.erase(sources_.begin() + index);
    sources_.push_back(std::move(source));
}

std::shared_ptr<ALSoundSource> ALSoundSourcePool::getFreeSource(bool attemptToInterrupt) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (uint32_t i = 0; i < sources_.size(); ++i) {
        if (!sources_[i]->playing()) {
            std::shared_ptr<ALSoundSource> source = sources_[i];
            // With A playing and B and C idle, [A, B, C] gives B and becomes [A, C, B]; the next
            // call gives C if it is still idle.
            moveToHead(i);
            return source;
        }
    }
    if (!attemptToInterrupt)
        return nullptr;
    for (uint32_t i = 0; i < sources_.size(); ++i) {
        std::shared_ptr<ALSoundSource> source = sources_[i];
        // A source that played in the first pass may have ended since, so playing() is asked
        // again. Index order makes the longest unused source the first to be cut off.
        if (!source->playing() || source->interruptible()) {
            source->stop();
            // Find it again: stopping may have let the source leave the pool.
            auto it = std::find(sources_.begin(), sources_.end(), source);
            if (it != sources_.end())
                moveToHead(static_cast<uint32_t>(it - sources_.begin()));
            return source;
        }
    }
    return nullptr;
}

std::vector<std::shared_ptr<ALSoundSource>> ALSoundSourcePool::sources() const {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return sources_;
}

} // namespace audio
