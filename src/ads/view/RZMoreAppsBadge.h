#pragma once
// The red count badge of the more-apps button: a circle (a capsule from 10 up) with a white
// rim showing how many new apps the more-apps unit lists, 99 at most, hidden at 0. It follows
// the more-apps manager's count through the "updateBadge" notification for as long as it
// lives. A new badge has no size, so it shows nothing until the first notification. Main
// thread only; make it with moreAppsBadge().
#include <memory>

#include "platform/NotificationCenter.h"
#include "platform/ui/View.h"

namespace plat::ui {
class Label;
}

namespace ads {

class RZMoreAppsBadge : public plat::ui::View {
public:
    static constexpr const char* kUpdateBadgeNotification = "updateBadge";
    static constexpr double kHeight = 26, kWideWidth = 33;
    static constexpr unsigned long long kMaxShown = 99;

    static std::shared_ptr<RZMoreAppsBadge> moreAppsBadge();
    RZMoreAppsBadge(); // use moreAppsBadge(): the observation needs the shared badge
    ~RZMoreAppsBadge() override;

    plat::ui::Label& badgeLabel() const { return *badgeLabel_; }
    unsigned long long badgeNumber() const { return badgeNumber_; }
    bool userDefinedBadgeNumber() const { return userDefinedBadgeNumber_; }
    void setUserDefinedBadgeNumber(bool on) { userDefinedBadgeNumber_ = on; }

    void updateBadgeNumber();
    void updateBadgeLabel(unsigned long long count);
    void layoutSubviews() override;

protected:
    void draw(plat::Canvas& canvas, const plat::Rect& bounds) override;

private:
    std::shared_ptr<plat::ui::Label> badgeLabel_;
    unsigned long long badgeNumber_ = 0;
    bool userDefinedBadgeNumber_ = false;
    plat::NotificationCenter::Token observer_;
};

} // namespace ads
