#pragma once
// Where an ad's close and click controls are, so that the showcase taps what a person would tap
// whatever server drew the ad. A web template page is asked through a script: the element that
// navigates to the bridge's "close" or "click" call (its link, its handler, or a script that
// binds one to it), else, said as such, the element that looks like a close control or a call
// to action; with a point of it that the page itself hits (not covered, inside the window). A
// native view is asked through hit tests of the window.
#include <optional>
#include <string>

#include "platform/gfx/Geometry.h"

namespace plat::ui {
class View;
class Window;
} // namespace plat::ui

namespace showcase {

struct PageTarget {
    bool visible = false; // on screen and not covered: `at` is where to tap (in the page)
    plat::Point at;
    bool byLook = false; // found by its look, not by a bridge call the page makes
    std::string what;    // "a#dismiss.btn", for the lines printed
};

struct PageTargets {
    std::optional<PageTarget> close, click;
};

// The script to evaluate in the page; its result is the JSON that parsePageTargets reads.
const std::string& pageTargetsScript();
std::optional<PageTargets> parsePageTargets(const std::string& json);

// A point of `view` (window coordinates) where a touch lands on it or on one of its subviews,
// nothing on top of it: its centre when free, else the first free point of a grid over it.
std::optional<plat::Point> tapPoint(plat::ui::Window& window, const plat::ui::View& view);

} // namespace showcase
