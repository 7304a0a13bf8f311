#include "platform/Timer.h"

#include <algorithm>
#include <cmath>

#include "platform/Clock.h"
#include "platform/RunLoop.h"

namespace plat {
namespace {
constexpr double kMinimumRepeatInterval = 0.0001; // a zero interval would spin the loop
}

std::shared_ptr<Timer> Timer::scheduled(double interval, bool repeats, Callback callback, RunLoop* loop) {
    auto timer =
        std::make_shared<Timer>(interval, repeats, std::move(callback), loop ? *loop : RunLoop::current());
    timer->phase_ = Clock::now();
    timer->fires_ = 1;
    timer->fireDate_ = timer->phase_ + timer->interval_;
    timer->self_ = timer;
    timer->arm();
    return timer;
}

Timer::Timer(double interval, bool repeats, Callback callback, RunLoop& loop)
    : interval_(repeats ? std::max(interval, kMinimumRepeatInterval) : std::max(interval, 0.0)),
      repeats_(repeats), callback_(std::move(callback)), loop_(loop) {}

Timer::~Timer() {
    if (pending_)
        loop_.cancel(pending_);
}

void Timer::arm() {
    if (pending_)
        loop_.cancel(pending_);
    std::weak_ptr<Timer> weak = weak_from_this();
    pending_ = loop_.schedule(
        fireDate_,
        [weak] {
            if (auto t = weak.lock())
                t->onFire();
        },
        tolerance_);
}

void Timer::onFire() {
    pending_ = 0;
    if (!valid_)
        return;
    auto keep = shared_from_this();
    if (repeats_) {
        // Keep the phase; skip intervals that passed while we were late rather than bursting.
        // Each date is reckoned from the phase: dates that added up each interval's rounding
        // would drift from it.
        const double now = Clock::now();
        ++fires_;
        if (phase_ + interval_ * static_cast<double>(fires_) <= now)
            fires_ = static_cast<uint64_t>(std::floor((now - phase_) / interval_)) + 1;
        fireDate_ = phase_ + interval_ * static_cast<double>(fires_);
        if (fireDate_ <= now) // rounding at the very instant of a date
            fireDate_ = phase_ + interval_ * static_cast<double>(++fires_);
        arm();
    } else {
        valid_ = false;
        self_.reset();
    }
    runCallback();
}

// An invalidated timer drops its callback (and what it captured), but never while it runs.
void Timer::runCallback() {
    if (callback_ && !firing_) {
        firing_ = true;
        callback_(*this);
        firing_ = false;
    }
    if (!valid_)
        callback_ = nullptr;
}

void Timer::invalidate() {
    if (!valid_)
        return;
    valid_ = false;
    if (pending_) {
        loop_.cancel(pending_);
        pending_ = 0;
    }
    auto keep = shared_from_this();
    self_.reset();
    if (!firing_)
        callback_ = nullptr;
}

bool Timer::isValid() const {
    return valid_;
}

void Timer::fire() {
    if (!valid_)
        return;
    auto keep = shared_from_this();
    if (!repeats_) {
        valid_ = false;
        if (pending_)
            loop_.cancel(pending_);
        pending_ = 0;
        self_.reset();
    }
    runCallback();
}

void Timer::setTolerance(double seconds) {
    tolerance_ = std::isfinite(seconds) ? std::max(0.0, seconds) : 0.0;
    if (valid_ && pending_)
        arm();
}

void Timer::setFireDate(double date) {
    if (!valid_)
        return;
    fireDate_ = phase_ = date;
    fires_ = 0;
    arm();
}

} // namespace plat
