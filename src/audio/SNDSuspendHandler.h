#pragma once
// The suspend tree. Every node of the audio engine (session, OpenAL manager, devices,
// contexts, listener, sources, music tracks) can be suspended manually or by an interruption;
// it hands both to its own SNDSuspendHandler, which passes each change down to the node's
// listeners, remembers which listeners were already suspended on their own (so a resume does
// not wake them) and tells its owner when the combined state changes.
//
// Children are suspended before the owner is told; the owner is told of a resume before its
// children resume, in reverse order of registration. Walks go over a snapshot of the
// listeners, so a listener may leave (or join) the handler from inside a call; one that leaves
// during a walk is not called after it left. Any thread; each handler has one recursive lock,
// held across the calls into listeners and the owner, so locks go parent before child.
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "audio/WeakReferences.h"

namespace audio {

class SNDSuspendListener {
public:
    virtual ~SNDSuspendListener() = default;
    virtual bool manuallySuspended() const = 0;
    virtual void setManuallySuspended(bool value) = 0;
    virtual bool interrupted() const = 0;
    virtual void setInterrupted(bool value) = 0;
};

class SNDSuspendManager : public SNDSuspendListener {
public:
    virtual void addSuspendListener(SNDSuspendListener* listener) = 0;
    virtual void removeSuspendListener(SNDSuspendListener* listener) = 0;
    virtual bool suspended() const = 0;
};

class SNDSuspendHandler final : public SNDSuspendManager {
public:
    // Called with the new combined state whenever it changes; empty for a node that only
    // passes the state on.
    using StatusChange = std::function<void(bool suspended)>;

    explicit SNDSuspendHandler(StatusChange target = nullptr);
    ~SNDSuspendHandler() override;
    SNDSuspendHandler(const SNDSuspendHandler&) = delete;
    SNDSuspendHandler& operator=(const SNDSuspendHandler&) = delete;

    void addSuspendListener(SNDSuspendListener* listener) override;
    void removeSuspendListener(SNDSuspendListener* listener) override; // unknown: nothing

    bool manuallySuspended() const override { return manualSuspendLock_.load(); }
    void setManuallySuspended(bool value) override;
    bool interrupted() const override { return interruptLock_.load(); }
    void setInterrupted(bool value) override;
    bool suspended() const override { return manualSuspendLock_.load() || interruptLock_.load(); }

    StatusChange suspendStatusChangeTarget() const;
    void setSuspendStatusChangeTarget(StatusChange target);

    std::vector<SNDSuspendListener*> listeners() const;

private:
    mutable std::recursive_mutex lock_;
    WeakMutableArray<SNDSuspendListener> listeners_;
    // Per listener, same order: it was manually suspended on its own before this handler
    // suspended it.
    std::vector<bool> manualSuspendStates_;
    StatusChange suspendStatusChangeTarget_;
    std::atomic<bool> manualSuspendLock_{false};
    std::atomic<bool> interruptLock_{false};
};

} // namespace audio
