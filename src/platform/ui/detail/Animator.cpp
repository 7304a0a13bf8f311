/*
 * Runs the view animations that are described as blocks. Between begin and commit, willChange
 * notes in the innermost open block where each changed property starts; the outermost commit
 * starts the collected blocks, which put a track on each view and property. A track ends by the
 * block's timer (finish), by a newer change to the same property (overtake) or with its view, and
 * stop then reports the block's end once.
 */
#include "platform/ui/detail/Animator.h"

#include <algorithm>
#include <cmath>

#include "platform/Clock.h"

namespace plat::ui {
namespace {

// The timing curves of view animations, as cubic Béziers from (0, 0) to (1, 1).
double bezier(double x1, double y1, double x2, double y2, double x) {
    // The end points (0, 0) and (1, 1) are built in: the first term vanishes and the last is t
    // cubed.
    auto at = [](double p1, double p2, double t) {
        const double u = 1 - t;
        return 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t;
    };
    // Finds the t whose x is the wanted one by halving, which works because x grows with t for
    // these curves. For ease-in, x = 0.6575 leads to t = 0.5 and the result 0.5.
    double lo = 0, hi = 1, t = x;
    for (int i = 0; i < 40; ++i) {
        t = (lo + hi) / 2;
        if (at(x1, x2, t) < x)
            lo = t;
        else
            hi = t;
    }
    return at(y1, y2, t);
}

double ease(AnimationCurve curve, double p) {
    switch (curve) {
    case AnimationCurve::EaseIn:
        return bezier(0.42, 0, 1, 1, p);
    case AnimationCurve::EaseOut:
        return bezier(0, 0, 0.58, 1, p);
    case AnimationCurve::EaseInOut:
        return bezier(0.42, 0, 0.58, 1, p);
    case AnimationCurve::Linear:
        break;
    }
    return p;
}

} // namespace

Animator& Animator::shared() {
    static Animator* animator = new Animator(); // outlives every view
    return *animator;
}

// block.start already includes the delay, so progress stays 0 while waiting. A linear block
// starting at 10 for 0.4 s is at 0.25 when now is 10.1.
double Animator::progress(const AnimationBlock& block, double now) {
    if (now <= block.start)
        return 0;
    if (block.duration <= 0 || now >= block.start + block.duration)
        return 1;
    return ease(block.curve, (now - block.start) / block.duration);
}

void Animator::begin(const std::string& id, long context) {
    auto block = std::make_shared<AnimationBlock>();
    block->id = id;
    block->context = context;
    open_.push_back(std::move(block));
}

void Animator::commit() {
    if (open_.empty())
        return;
    auto block = std::move(open_.back());
    open_.pop_back();
    // Inner blocks commit first and so start first. If an outer block changes the same property,
    // its start overtakes the inner track.
    waiting_.push_back(std::move(block));
    if (!open_.empty())
        return;
    auto blocks = std::move(waiting_);
    waiting_.clear();
    for (auto& b : blocks)
        start(b);
}

// Must run before the new value is stored, since the starting value is read from the view here.
// Setting alpha from 1 to 0.5 and then 0 in one block animates from 1.
void Animator::willChange(View& view, unsigned property) {
    if (open_.empty()) {
        overtake(view, property); // a plain set shows the new value at once
        return;
    }
    AnimationBlock& block = *open_.back();
    for (const auto& change : block.changes)
        if (change.raw == &view && change.property == property)
            return; // first value wins
    AnimationBlock::Change change;
    change.view = view.weak_from_this();
    change.raw = &view;
    change.property = property;
    if (change.view.expired())
        return; // not shared yet (being built): nothing to animate
    change.from = block.fromCurrentState
                      ? view.presentation()
                      : Presentation{view.center_, view.bounds_, view.alpha_, view.transform_};
    block.changes.push_back(change);
}

// The block counts as running from here until its stop callback is about to run, even with nothing
// to animate.
void Animator::start(const std::shared_ptr<AnimationBlock>& block) {
    block->started = true;
    ++running_;
    if (block->duration <= 0) {
        for (const auto& change : block->changes)
            if (auto view = change.view.lock())
                overtake(*view, change.property);
        // Reported from the run loop, so didStop does not run inside the caller's commit.
        stop(block, true);
        return;
    }
    block->start = Clock::now() + std::max(0.0, block->delay);
    for (const auto& change : block->changes) {
        auto view = change.view.lock();
        if (!view)
            continue;
        overtake(*view, change.property);
        auto track = std::make_unique<View::Track>();
        track->block = block;
        track->from = change.from;
        view->tracks_[change.property] = std::move(track);
        ++block->liveTracks;
        view->invalidate();
    }
    // No changes, or every changed view is gone: the block ends on the run loop without waiting
    // out its duration.
    if (block->liveTracks == 0) {
        stop(block, true);
        return;
    }
    block->timer = RunLoop::main().performAfter(std::max(0.0, block->delay) + block->duration,
                                                [this, block] { finish(block); });
}

void Animator::finish(const std::shared_ptr<AnimationBlock>& block) {
    block->timer = 0;
    for (const auto& change : block->changes) {
        auto view = change.view.lock();
        if (!view)
            continue;
        auto& track = view->tracks_[change.property];
        // A newer block may own this track by now; only this block's own tracks are removed.
        if (track && track->block == block) {
            track.reset();
            --block->liveTracks;
            view->invalidate();
        }
    }
    stop(block, false);
}

void Animator::overtake(View& view, unsigned property) {
    auto& track = view.tracks_[property];
    if (!track)
        return;
    // Taken out of the track first, since the track may hold the last reference to the block
    // besides the timer.
    std::shared_ptr<AnimationBlock> block = std::move(track->block);
    track.reset();
    view.invalidate();
    block->finished = false;
    // A block that still has other tracks runs on to its timer and then reports finished as false;
    // one that lost its last track stops early.
    if (--block->liveTracks == 0 && !block->stopped) {
        if (block->timer)
            RunLoop::main().cancel(block->timer);
        block->timer = 0;
        stop(block, true);
    }
}

void Animator::viewDestroyed(View& view) {
    for (auto& track : view.tracks_) {
        if (!track)
            continue;
        --track->block->liveTracks; // its timer still ends the block on time
        track.reset();
    }
}

void Animator::stop(const std::shared_ptr<AnimationBlock>& block, bool later) {
    if (block->stopped)
        return;
    block->stopped = true;
    auto call = [this, block] {
        // Lowered before didStop, so the callback sees a count without this block.
        --running_;
        if (block->didStop)
            block->didStop(block->id, block->finished, block->context);
    };
    if (later)
        RunLoop::main().perform(std::move(call));
    else
        call();
}

} // namespace plat::ui
