#pragma once
// The gesture a web page's click may answer. A page's script may navigate whenever it likes,
// with or without a touch: a click it reports counts only when it answers a touch on the view
// that shows it, and one gesture gives one click (touches that begin closer together than
// kRepeatTapInterval, a double or triple tap, are one gesture).
//
// The click's time is measured from the touch the page answers, not from the person's finger: a
// busy machine may take seconds to hand a touch to the page and to hear the page's report. A
// touch stays open while the page has not yet handled its events (at most kAnswerLimit); once
// the page has (pageAnswered), for kClickWindow more on the main run loop's clock and as long
// again as the page took to answer, and then until the page has answered a check asked after
// those seconds: a slow page is never timed out by a clock it cannot keep up with. The web template ad and
// the more-apps list's web row both follow it. Main thread.
#include <functional>
#include <memory>
#include <optional>

#include "platform/gfx/Geometry.h"

namespace plat::ui {
class View;
}

namespace ads {

class RZRecentTouch {
public:
    // How long after the page handled a touch it may report its click (then until it caught up).
    static constexpr double kClickWindow = 2.0;
    // Touches beginning closer together than this are one gesture.
    static constexpr double kRepeatTapInterval = 0.5;
    // A touch the page has not handled in this long takes no click.
    static constexpr double kAnswerLimit = 30.0;

    // Asks the page to call `caughtUp` once it has run what it had been given so far (its
    // answer to a script run after them). None: the window closes kClickWindow after the answer.
    using Check = std::function<void(std::function<void()> caughtUp)>;

    // The touch a click is taken for.
    struct Touch {
        plat::Point point;
        double touchedAt = 0; // when the gesture's first touch began
        unsigned gesture = 0;
    };
    // What to do with the page's report of a click tracker (its "click" tracking event).
    enum class Tracker { Fire, Hold, Drop };

    explicit RZRecentTouch(Check check = {});

    // From the view's hit test: a touch that begins at `point` (in the view) is remembered; the
    // wheel's look-up, which goes the same way, is not.
    void noteHit(const plat::ui::View* hit, plat::Point point);
    // The page has handled the events of the touch that ended on it.
    void pageAnswered();
    // A new page: the touches on the former one click nothing of it.
    void forget();
    bool recent() const;
    // The gesture's click: its touch, or nothing when no touch is open or the gesture has given
    // its click already.
    std::optional<Touch> take();
    // Whether the open gesture gave its click already: a further report of it answers a real
    // touch, and is no stray click.
    bool clickedAlready() const;
    // The ad client's verdict on the click of `gesture`: taken as the ad's click, or refused.
    void clickDecided(unsigned gesture, bool taken);
    // Whether the page's click tracker may fire now: once for each click that was taken (the
    // open gesture's, or an earlier one whose tracker came late); held while the open gesture's
    // click is still to come or to be decided. `closing`: the ad is closing, and takes no click
    // any more.
    Tracker clickTracked(bool closing = false);
    // The open gesture (0 before the first touch).
    unsigned gesture() const;
    // A click was taken and the page has not reported its tracker yet.
    bool trackerDue() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace ads
