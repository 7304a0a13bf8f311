#pragma once
// A ready-made button for the host that opens the more-apps unit: the host's image in a button
// with the red count badge in its top-right corner. The view is the image plus 13 points each
// way, the room the badge stands out into. The host controller, when given, presents the unit;
// it is not kept alive by the button (it usually holds the button itself). Main thread only.
#include <memory>
#include <optional>
#include <string>

#include "platform/gfx/Image.h"
#include "platform/ui/View.h"

namespace plat::ui {
class Button;
class ViewController;
} // namespace plat::ui

namespace ads {

class RZMoreAppsBadge;

class RZMoreAppsButton : public plat::ui::View {
public:
    static constexpr const char* kDefaultLocation = "Default";
    static constexpr double kBadgeRoom = 13, kBadgeRight = 31, kBadgeTop = 8;

    static std::shared_ptr<RZMoreAppsButton>
    moreAppsButtonWithImage(const plat::Image& image,
                            const std::shared_ptr<plat::ui::ViewController>& viewController,
                            const std::optional<std::string>& location);
    RZMoreAppsButton(const plat::Image& image,
                     const std::shared_ptr<plat::ui::ViewController>& viewController,
                     const std::optional<std::string>& location);
    ~RZMoreAppsButton() override;

    plat::ui::Button& button() const { return *button_; }
    RZMoreAppsBadge& badgeView() const { return *badgeView_; }
    const std::string& location() const { return location_; }
    std::shared_ptr<plat::ui::ViewController> moreAppsVC() const { return moreAppsVC_.lock(); }
    // Kept for the host; the button does not use them.
    plat::Point badgeOrigin;
    long long badgeCount = 0;

    void layoutSubviews() override;
    void launchMoreApps();

private:
    std::shared_ptr<plat::ui::Button> button_;
    std::shared_ptr<RZMoreAppsBadge> badgeView_;
    std::string location_;
    std::weak_ptr<plat::ui::ViewController> moreAppsVC_;
    bool actionAdded_ = false;
};

} // namespace ads
