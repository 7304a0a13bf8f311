#pragma once
// Timed changes of a target over a span of time: a named float property (gain, pan, pitch),
// a 3-D position, or a call at a chosen moment. Actions compose (one after another, side by
// side, pinned to a target, reshaped by an easing curve); a source's fades are a sequence of
// a property action and a call action. A running action of non-zero duration is advanced by
// SNDActionManager, which sends it its completion proportion on every tick of the main run
// loop.
//
// An action goes: created -> prepared (target, and where derived, duration fixed) -> running
// (startAction) -> stopped (stopAction); it may run again once stopped. Actions hold no locks:
// their owners create, run and stop them under their own locks, and the manager's ticks run
// on the main thread. Actions are always owned through std::shared_ptr (the factories).
#include <atomic>
#include <memory>
#include <string>

#include "audio/ALTypes.h"

namespace audio {

// What an action may act on. Property actions need the float properties they name; position
// actions need respondsToSetPosition().
class SNDActionTarget {
public:
    virtual ~SNDActionTarget() = default;

    virtual bool respondsToFloatProperty(const std::string& /*key*/) const { return false; }
    virtual float floatProperty(const std::string& /*key*/) const { return 0.0f; }
    virtual void setFloatProperty(const std::string& /*key*/, float /*value*/) {}

    virtual bool respondsToSetPosition() const { return false; }
    virtual ALVector position() const { return {}; }
    virtual void setPosition(ALVector /*value*/) {}
};

class SNDAction : public std::enable_shared_from_this<SNDAction> {
public:
    static std::shared_ptr<SNDAction> action(float duration = 0.0f);

    explicit SNDAction(float duration = 0.0f);
    virtual ~SNDAction();
    SNDAction(const SNDAction&) = delete;
    SNDAction& operator=(const SNDAction&) = delete;

    // Prepare, start, update with 0; then either hand the action to the manager (duration
    // above 0) or stop it at once, before returning.
    void runWithTarget(SNDActionTarget* target);

    // Throws std::logic_error "Error: Action is already running" while running.
    virtual void prepareWithTarget(SNDActionTarget* target);
    virtual void startAction();
    // `proportion`: 0 to 1 of the whole duration.
    virtual void updateCompletion(float proportion);
    virtual void stopAction();

    float duration() const { return duration_; }
    void setDuration(float value) { duration_ = value; }
    // Seconds since the start, advanced only by the manager. Kept in double precision so that
    // thirty ticks of 1/30 s reach one second.
    double elapsed() const { return elapsed_; }
    void setElapsed(double value) { elapsed_ = value; }
    bool running() const { return running_; }
    bool runningInManager() const { return runningInManager_; }
    SNDActionTarget* target() const { return target_; }

protected:
    float duration_ = 0.0f;

private:
    friend class SNDActionManager;
    double elapsed_ = 0.0;
    // Read by the manager's tick on the main thread; an owner may stop the action elsewhere.
    std::atomic<bool> running_{false};
    std::atomic<bool> runningInManager_{false};
    SNDActionTarget* target_ = nullptr; // not owned
};

} // namespace audio
