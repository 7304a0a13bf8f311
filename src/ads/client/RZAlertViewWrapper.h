#pragma once
// A two-button confirmation alert that reports the user's answer to a callback: true for the
// confirm button, false for cancel. One answer per showing; a second show while the alert is up
// is refused with an error line and the first callback keeps its place. The wrapper may be
// shown again once answered. Destroying it takes its alert off the screen unanswered.
// Main thread only.
#include <functional>
#include <memory>
#include <string>

#include "platform/ui/AlertView.h"

namespace ads {

class RZAlertViewWrapper : public plat::ui::AlertViewDelegate {
public:
    static constexpr const char* kTwoAlertsLog = "Error:Should not show two alerts at once.";
    static constexpr int kCancelButtonIndex = 0;

    // Only this form: an alert needs its texts (there is no plain constructor).
    RZAlertViewWrapper(const std::string& title, const std::string& message, const std::string& cancelButtonTitle,
                       const std::string& confirmButtonTitle);
    ~RZAlertViewWrapper() override;
    RZAlertViewWrapper(const RZAlertViewWrapper&) = delete;
    RZAlertViewWrapper& operator=(const RZAlertViewWrapper&) = delete;

    void showWithCallback(std::function<void(bool confirmed)> callback);
    bool displayed() const { return displayed_; }
    const std::shared_ptr<plat::ui::AlertView>& alertView() const { return alertView_; }

    // The alert's answer.
    void clickedButtonAtIndex(plat::ui::AlertView& alert, int buttonIndex) override;

private:
    std::shared_ptr<plat::ui::AlertView> alertView_;
    std::function<void(bool)> callback_;
    bool displayed_ = false;
};

} // namespace ads
