#pragma once
// The showcase's more-apps kinds: "more-apps" shows the native more-apps list from a local
// fixture response whose images come from a loopback server of this process (through the
// image cache, as the ad client loads them), scrolls it, clicks a row (--click) and closes it;
// "more-apps-button" puts the host's more-apps button with its count badge over the game and
// presses it (--click). Screenshots go to DIR/<kind>.png (and more-apps-scrolled.png).
#include <optional>
#include <string>
#include <vector>

#include "ads/view/RZPresentationHost.h"

namespace plat {
class GLSurface;
}
namespace plat::ui {
class Window;
}

namespace showcase {

// The part of the showcase's host the more-apps kinds drive: the manager's badge count and a
// record of the units asked for.
class MoreAppsShowcaseHost : public ads::RZPresentationHost {
public:
    unsigned long badge = 0;
    std::vector<std::string> moreAppsShown;
    unsigned long moreAppsBadgeNumber() const override { return badge; }
    void showMoreApps(plat::ui::ViewController*, const std::string& location) override {
        moreAppsShown.push_back(location);
    }
};

bool isMoreAppsKind(const std::string& kind);
// One line of the kind's steps ("cached, displayed, ..."), or "error: ..." where it stopped.
std::string showMoreAppsKind(const std::string& kind, const std::optional<std::string>& screenshotDir,
                             bool click, plat::GLSurface& surface, plat::ui::Window& window);

} // namespace showcase
