/*
 * Stands in for on-screen banners by recording their state and timing their ends. Setters write
 * straight into a map of views by tag, and an animation sets its final alphas at once, then leaves
 * one delayed call on the main run loop. That call takes itself off the pending list, logs the
 * stop and runs the caller's callback, which is how a chain of banners moves on.
 */
#include "game/HeadlessBannerPresenter.h"

#include <algorithm>
#include <cstdio>

namespace game {

HeadlessBannerPresenter::~HeadlessBannerPresenter() {
    // Each pending call holds a raw this, so none may outlive the object.
    for (plat::RunLoop::Id id : pending_)
        plat::RunLoop::main().cancel(id);
}

void HeadlessBannerPresenter::setHidden(int tag, bool hidden) {
    views_[tag].hidden = hidden;
    if (keepsLog_)
        log_.push_back((hidden ? "hide " : "show ") + std::to_string(tag));
}

void HeadlessBannerPresenter::setTextKeys(int tag, std::initializer_list<std::string_view> keys) {
    std::string text;
    for (std::string_view key : keys) {
        // The separator goes in only once there is text, so keys A and B give "A\nB" with no
        // newline at either end.
        if (!text.empty())
            text += '\n';
        text += key;
    }
    setText(tag, text);
}

void HeadlessBannerPresenter::setText(int tag, std::string_view text) {
    views_[tag].text = std::string(text);
    if (keepsLog_)
        log_.push_back("text " + std::to_string(tag) + " " + std::string(text));
}

void HeadlessBannerPresenter::animate(std::string_view name, std::initializer_list<Change> changes,
                                      float duration, float delay, std::function<void()> stopped) {
    // Stays empty when the log is off at the start, so a log switched on midway gets no stop
    // without its animate line.
    std::string stopLine;
    if (keepsLog_) {
        char line[96];
        std::snprintf(line, sizeof line, "animate %.*s %g+%g", static_cast<int>(name.size()), name.data(),
                      static_cast<double>(delay), static_cast<double>(duration));
        log_.push_back(line);
        stopLine = "stop " + std::string(name);
    }
    // The views take their end values at once; only the stop waits for the animation's time.
    for (const Change& change : changes)
        views_[change.tag].alpha = change.alpha;
    // The call needs its own id, which is known only once performAfter returns, so both share this
    // box.
    auto id = std::make_shared<plat::RunLoop::Id>(0);
    *id = plat::RunLoop::main().performAfter(static_cast<double>(delay) + static_cast<double>(duration),
                                             [this, id, stopLine, stopped = std::move(stopped)] {
                                                 // Removed before stopped runs, so a callback that
                                                 // starts the next animation or counts the running
                                                 // ones no longer sees this one.
                                                 std::erase(pending_, *id);
                                                 if (keepsLog_ && !stopLine.empty())
                                                     log_.push_back(stopLine);
                                                 if (stopped)
                                                     stopped();
                                             });
    pending_.push_back(*id);
}

const HeadlessBannerPresenter::View& HeadlessBannerPresenter::view(int tag) const {
    static const View kNone;
    // Looks up without inserting; an unknown tag reads as a default view, hidden with alpha 0.
    auto it = views_.find(tag);
    return it == views_.end() ? kNone : it->second;
}

} // namespace game
