#pragma once
// Whether the person touched an ad's page a moment ago. A page's script may navigate whenever it
// likes, with or without a touch; a click it reports counts only within kClickWindow seconds of
// a touch beginning on the view that shows it, and one touch gives one click. The web template
// ad and the more-apps list's web row both follow it. Main thread.
#include <optional>

#include "platform/gfx/Geometry.h"

namespace plat::ui {
class View;
}

namespace ads {

class RZRecentTouch {
public:
    // How long after a touch the page may report a click or open a URL.
    static constexpr double kClickWindow = 2.0;

    // From the view's hit test: a touch that begins at `point` (in the view) is remembered; the
    // wheel's look-up, which goes the same way, is not.
    void noteHit(const plat::ui::View* hit, plat::Point point);
    bool recent() const;
    // The touch a click is taken for: where it was, or nothing when no touch is recent. Either way
    // it is used up.
    std::optional<plat::Point> take();

private:
    double time_ = -1e9;
    plat::Point point_;
    bool touched_ = false;
};

} // namespace ads
