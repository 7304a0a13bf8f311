#include "ads/view/RZRecentTouch.h"

#include <algorithm>

#include "platform/Clock.h"
#include "platform/DispatchQueue.h"
#include "platform/ui/PressHitTest.h"

namespace ads {

struct RZRecentTouch::State {
    enum class Click { None, Reported, Taken, Refused };

    Check check;
    bool touched = false;
    unsigned gesture = 0; // the open gesture
    unsigned answers = 0; // every touch and answer: only the latest answer's check closes
    double gestureStart = 0, lastTouch = 0;
    plat::Point point;
    bool answered = false, caughtUp = false;
    double answeredAt = 0;
    Click click = Click::None;
    bool trackerFired = false;
    // A gesture whose click was taken and whose tracker has not come yet: a busy page's report may
    // come after the next touch began (a tap on the close control right after the click).
    unsigned unfiredTaken = 0;

    bool open() const {
        if (!touched)
            return false;
        const double now = plat::Clock::now();
        if (!answered)
            return now - lastTouch <= kAnswerLimit;
        return !caughtUp && now - answeredAt <= kAnswerLimit;
    }
};

RZRecentTouch::RZRecentTouch(Check check) : state_(std::make_shared<State>()) {
    state_->check = std::move(check);
}

void RZRecentTouch::noteHit(const plat::ui::View* hit, plat::Point point) {
    if (!hit || !plat::ui::PressHitTest::active())
        return;
    State& s = *state_;
    const double now = plat::Clock::now();
    if (!s.touched || now - s.lastTouch >= kRepeatTapInterval) {
        ++s.gesture;
        s.gestureStart = now;
        s.click = State::Click::None;
        s.trackerFired = false;
    }
    s.touched = true;
    s.lastTouch = now;
    s.point = point;
    s.answered = s.caughtUp = false;
    ++s.answers; // an earlier answer's check closes nothing of this touch
}

void RZRecentTouch::pageAnswered() {
    State& s = *state_;
    if (!s.touched)
        return;
    const double now = plat::Clock::now();
    s.answered = true;
    s.caughtUp = false;
    s.answeredAt = now;
    // kClickWindow on our clock, and as long again as the page took to answer the touch (a page
    // slow to answer is slow to report), then until the page has run what it had been given by
    // then.
    const double lag = std::max(0.0, now - s.lastTouch);
    std::weak_ptr<State> weak = state_;
    const unsigned answer = ++s.answers;
    auto close = [weak, answer] {
        if (auto live = weak.lock(); live && live->answers == answer)
            live->caughtUp = true;
    };
    plat::DispatchQueue::main().after(kClickWindow + lag, [weak, answer, close] {
        auto live = weak.lock();
        if (!live || live->answers != answer)
            return;
        if (live->check)
            live->check(close);
        else
            close();
    });
}

void RZRecentTouch::forget() {
    auto fresh = std::make_shared<State>();
    fresh->check = state_->check;
    state_ = std::move(fresh);
}

bool RZRecentTouch::recent() const {
    return state_->open();
}

std::optional<RZRecentTouch::Touch> RZRecentTouch::take() {
    State& s = *state_;
    if (!s.open() || s.click != State::Click::None)
        return std::nullopt;
    s.click = State::Click::Reported;
    return Touch{s.point, s.gestureStart, s.gesture};
}

bool RZRecentTouch::clickedAlready() const {
    return state_->open() && state_->click != State::Click::None;
}

void RZRecentTouch::clickDecided(unsigned gesture, bool taken) {
    State& s = *state_;
    if (gesture != s.gesture || s.click != State::Click::Reported)
        return;
    s.click = taken ? State::Click::Taken : State::Click::Refused;
    if (taken)
        s.unfiredTaken = gesture;
}

RZRecentTouch::Tracker RZRecentTouch::clickTracked(bool closing) {
    State& s = *state_;
    const auto fired = [&s](unsigned gesture) {
        if (s.unfiredTaken == gesture)
            s.unfiredTaken = 0;
        if (gesture == s.gesture)
            s.trackerFired = true;
        return Tracker::Fire;
    };
    if (!closing && s.click == State::Click::Taken && !s.trackerFired)
        return fired(s.gesture);
    // The tracker of an earlier click that came late (the ad may have closed since).
    if (s.unfiredTaken && (s.unfiredTaken != s.gesture || closing))
        return fired(s.unfiredTaken);
    if (closing || s.click == State::Click::Taken || s.click == State::Click::Refused)
        return Tracker::Drop;
    return s.open() ? Tracker::Hold : Tracker::Drop;
}

unsigned RZRecentTouch::gesture() const {
    return state_->gesture;
}

bool RZRecentTouch::trackerDue() const {
    return state_->unfiredTaken != 0;
}

} // namespace ads
