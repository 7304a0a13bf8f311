/*
 * Plays a script's taps and drags through an XPointer, driven by the main run loop. The
 * constructor checks that one pointer can make the whole script, then opens the pointer; any
 * failure leaves error_ set and pointer_ null, so start() needs ready() to be true. start() queues
 * one callback per event, which moves, presses and queues the touch's own moves and its release.
 * The callbacks share touches_ and ending_, by which they tell whether their touch is still the
 * current one and where it ends.
 */
#include "PointerScript.h"

#include <algorithm>

#include "PointerPlayer.h"
#include "XPointer.h"
#include "platform/Clock.h"
#include "platform/Timer.h"
#include "platform/gfx/GLSurface.h"

namespace pointerplayer {

PointerScript::PointerScript(app::Script script, plat::GLSurface& surface)
    : script_(std::move(script)), surface_(surface) {
    double free = 0; // when the pointer is next free
    for (const app::ScriptEvent& e : script_.events) {
        const bool tap = e.kind == app::ScriptEvent::Kind::Tap;
        if (!tap && e.kind != app::ScriptEvent::Kind::Drag) {
            error_ = "line " + std::to_string(e.line) + ": a pointer makes taps and drags only";
            return;
        }
        // Events must come in time order. With a 0.05 s hold, a tap at 1.00 keeps the pointer
        // until 1.05: an event at 1.04 is refused, one at that very instant passes.
        if (e.time < free) {
            error_ = "line " + std::to_string(e.line) + ": begins before the pointer's last touch has ended";
            return;
        }
        free = e.time + (tap ? app::ScriptPlayer::kTapHold : e.duration);
    }
    pointer_ = XPointer::overGame(surface, error_);
}

// The queued callbacks and timers hold a bare `this`, so none may outlive the object.
PointerScript::~PointerScript() {
    for (plat::RunLoop::Id id : pending_)
        plat::RunLoop::main().cancel(id);
    for (auto& timer : moves_)
        timer->invalidate();
}

void PointerScript::moveTo(double x, double y) {
    int wx = 0;
    int wy = 0;
    PointerPlayer::screenToWindow(surface_, x, y, wx, wy);
    // Only moves with the button down wait: the move that opens a touch is followed at once by a
    // press, which does its own waiting.
    pointer_->moveTo(wx, wy, plat::Clock::isVirtual() && pointer_->pressed());
}

void PointerScript::press(bool down) {
    if (down)
        pointer_->press(plat::Clock::isVirtual());
    else
        pointer_->release(plat::Clock::isVirtual());
}

// The last timer tick can fall short of the line's end, so the pointer goes there before the
// button lifts.
void PointerScript::finish() {
    moveTo(ending_.x, ending_.y);
    press(false);
}

void PointerScript::start() {
    plat::RunLoop& loop = plat::RunLoop::main();
    for (const app::ScriptEvent& e : script_.events) {
        pending_.push_back(loop.performAfter(e.time, [this, e] {
            // The last touch ends at this instant (none overlaps): its release comes first.
            if (pointer_->pressed())
                finish();
            // Later callbacks keep this number; once another touch has begun it no longer matches
            // and they do nothing.
            const int touch = ++touches_;
            moveTo(e.from.x, e.from.y);
            press(true);
            if (e.kind == app::ScriptEvent::Kind::Tap) {
                ending_ = {e.from.x, e.from.y};
                pending_.push_back(
                    plat::RunLoop::main().performAfter(app::ScriptPlayer::kTapHold, [this, touch] {
                        if (touch == touches_ && pointer_->pressed())
                            finish();
                    }));
                return;
            }
            ending_ = {e.to.x, e.to.y};
            const double start = plat::Clock::now();
            std::erase_if(moves_, [](const auto& t) { return !t->isValid(); });
            moves_.push_back(plat::Timer::scheduled(
                app::ScriptPlayer::kMoveInterval, true,
                [this, e, start, touch](plat::Timer& t) {
                    // Progress comes from the clock, not from counted ticks, so a late tick still
                    // lands on the right point: 0.05 s into a 0.2 s drag f is 0.25.
                    const double f = (plat::Clock::now() - start) / e.duration;
                    if (f < 1 && touch == touches_)
                        moveTo(e.from.x + (e.to.x - e.from.x) * f, e.from.y + (e.to.y - e.from.y) * f);
                    else
                        t.invalidate();
                },
                &plat::RunLoop::main()));
            pending_.push_back(plat::RunLoop::main().performAfter(e.duration, [this, touch] {
                if (touch == touches_ && pointer_->pressed())
                    finish();
            }));
        }));
    }
}

} // namespace pointerplayer
