/*
 * Applies banner changes to views looked up by tag at each call, so nothing but the weak root is
 * held between calls. A missing view costs a log line and is otherwise skipped. animate still
 * arranges for its stop callback when no view is found, by a run loop timer instead of an
 * animation.
 */
#include "game/ViewBannerPresenter.h"

#include <string>

#include "platform/Bundle.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/ui/Label.h"
#include "platform/ui/View.h"

namespace game {

namespace {
constexpr const char* kMissingView = "ViewBannerPresenter: no banner view with tag %d";
}

ViewBannerPresenter::ViewBannerPresenter(std::weak_ptr<plat::ui::View> root) : root_(std::move(root)) {}

plat::ui::View* ViewBannerPresenter::find(int tag) const {
    // The lock ends on return, so the result is a borrowed pointer that callers use at once and do
    // not keep.
    auto root = root_.lock();
    plat::ui::View* view = root ? root->viewWithTag(tag) : nullptr;
    if (!view)
        plat::logf(kMissingView, tag);
    return view;
}

void ViewBannerPresenter::setHidden(int tag, bool hidden) {
    if (plat::ui::View* view = find(tag))
        view->setHidden(hidden);
}

void ViewBannerPresenter::setTextKeys(int tag, std::initializer_list<std::string_view> keys) {
    std::string text;
    for (std::string_view key : keys) {
        // Tests the text so far, not the key's position: an empty first key adds no blank line,
        // while an empty key between two texts does.
        if (!text.empty())
            text += '\n';
        text += key.empty() ? std::string() : plat::Bundle::mainBundle().localizedString(std::string(key));
    }
    setText(tag, text);
}

void ViewBannerPresenter::setText(int tag, std::string_view text) {
    // The cast gives null both for a missing view and for one that is not a label; the second case
    // is ignored without a log line.
    if (auto* label = dynamic_cast<plat::ui::Label*>(find(tag)))
        label->setText(std::string(text));
}

void ViewBannerPresenter::animate(std::string_view name, std::initializer_list<Change> changes,
                                  float duration, float delay, std::function<void()> stopped) {
    bool anyView = false;
    plat::ui::View::beginAnimations(std::string(name));
    plat::ui::View::setAnimationDuration(duration);
    plat::ui::View::setAnimationDelay(delay);
    plat::ui::View::setAnimationCurve(plat::ui::AnimationCurve::EaseIn);
    // Captures a copy, because the timer path below still needs stopped.
    plat::ui::View::setAnimationDidStop([stopped](const std::string&, bool, long) {
        if (stopped)
            stopped();
    });
    for (const Change& change : changes) {
        plat::ui::View* view = find(change.tag);
        if (!view)
            continue;
        anyView = true;
        // Set between begin and commit, so the view animates to these values instead of jumping.
        view->setAlpha(change.alpha);
        if (change.moveCentre)
            view->setCenter({change.centreX, change.centreY});
    }
    if (anyView) {
        plat::ui::View::commitAnimations();
        return;
    }
    // Nothing to move: the banner still takes its time, so the match ends as it would.
    plat::ui::View::setAnimationDidStop({});
    // The block opened above must be closed even when empty; its callback is cleared first so that
    // only the timer runs stopped.
    plat::ui::View::commitAnimations();
    // A delay of 0.5 and a duration of 1.5 run stopped after 2 seconds.
    plat::RunLoop::main().performAfter(static_cast<double>(delay) + static_cast<double>(duration),
                                       [stopped = std::move(stopped)] {
                                           if (stopped)
                                               stopped();
                                       });
}

} // namespace game
