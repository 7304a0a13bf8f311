#include "audio/SNDSuspendHandler.h"
#include "platform/Sanitizers.h"

#if defined(PINGPONG_THREAD_SANITIZER)
#include <sanitizer/tsan_interface.h>
#endif

namespace audio {

namespace {
constexpr size_t kInitialListenerCapacity = 10;
}

SNDSuspendHandler::SNDSuspendHandler(StatusChange target)
    : listeners_(kInitialListenerCapacity), suspendStatusChangeTarget_(std::move(target)) {
    manualSuspendStates_.reserve(kInitialListenerCapacity);
}

SNDSuspendHandler::~SNDSuspendHandler() {
#if defined(PINGPONG_THREAD_SANITIZER)
    // libstdc++'s mutexes end without telling the sanitizer, which then keeps this lock's order
    // (parent before child) for the next handler built at the same address, where the roles
    // may be the other way round: a deadlock report about two trees that never met.
    __tsan_mutex_destroy(&lock_, 0);
#endif
}

void SNDSuspendHandler::addSuspendListener(SNDSuspendListener* listener) {
    if (!listener)
        return;
    std::lock_guard<std::recursive_mutex> lock(lock_);
    // A listener joining a suspended parent keeps its own state; record it so the parent's
    // resume leaves it as it was.
    const bool ownState = manualSuspendLock_ ? listener->manuallySuspended() : false;
    listeners_.addObject(listener);
    manualSuspendStates_.push_back(ownState);
}

void SNDSuspendHandler::removeSuspendListener(SNDSuspendListener* listener) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    const size_t index = listeners_.indexOfObject(listener);
    if (index == WeakMutableArray<SNDSuspendListener>::npos)
        return;
    listeners_.removeObjectAtIndex(index);
    manualSuspendStates_.erase(manualSuspendStates_.begin() + static_cast<std::ptrdiff_t>(index));
}

void SNDSuspendHandler::setManuallySuspended(bool value) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    constexpr size_t npos = WeakMutableArray<SNDSuspendListener>::npos;
    if (value) {
        // On a repeated suspend a listener that answers YES was suspended by us the first
        // time: keep the first call's record, or the next resume would wake nobody.
        const bool repeat = manualSuspendLock_;
        for (SNDSuspendListener* listener : listeners_.snapshot()) {
            size_t index = listeners_.indexOfObject(listener);
            if (index == npos)
                continue;
            const bool answer = listener->manuallySuspended();
            if (!answer || !repeat)
                manualSuspendStates_[index] = answer;
            if (!answer)
                listener->setManuallySuspended(true);
        }
    }
    if (value != manualSuspendLock_) {
        manualSuspendLock_ = value;
        if (!interruptLock_ && suspendStatusChangeTarget_)
            suspendStatusChangeTarget_(value);
    }
    if (!value) {
        const std::vector<SNDSuspendListener*> snapshot = listeners_.snapshot();
        for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) {
            const size_t index = listeners_.indexOfObject(*it);
            if (index == npos)
                continue;
            if (!manualSuspendStates_[index] && (*it)->manuallySuspended())
                (*it)->setManuallySuspended(false);
        }
    }
}

void SNDSuspendHandler::setInterrupted(bool value) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (value) {
        for (SNDSuspendListener* listener : listeners_.snapshot()) {
            if (listeners_.containsObject(listener) && !listener->interrupted())
                listener->setInterrupted(true);
        }
    }
    if (value != interruptLock_) {
        interruptLock_ = value;
        if (!manualSuspendLock_ && suspendStatusChangeTarget_)
            suspendStatusChangeTarget_(value);
    }
    if (!value) {
        const std::vector<SNDSuspendListener*> snapshot = listeners_.snapshot();
        for (auto it = snapshot.rbegin(); it != snapshot.rend(); ++it) {
            if (listeners_.containsObject(*it) && (*it)->interrupted())
                (*it)->setInterrupted(false);
        }
    }
}

SNDSuspendHandler::StatusChange SNDSuspendHandler::suspendStatusChangeTarget() const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return suspendStatusChangeTarget_;
}

void SNDSuspendHandler::setSuspendStatusChangeTarget(StatusChange target) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    suspendStatusChangeTarget_ = std::move(target);
}

std::vector<SNDSuspendListener*> SNDSuspendHandler::listeners() const {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return listeners_.snapshot();
}

} // namespace audio
