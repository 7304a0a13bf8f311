#include "ads/client/RZAlertViewWrapper.h"

#include "ads/net/RZLog.h"

namespace ads {

RZAlertViewWrapper::RZAlertViewWrapper(const std::string& title, const std::string& message,
                                       const std::string& cancelButtonTitle, const std::string& confirmButtonTitle)
    : alertView_(std::make_shared<plat::ui::AlertView>(title, message, this, cancelButtonTitle,
                                                       std::vector<std::string>{confirmButtonTitle})) {}

RZAlertViewWrapper::~RZAlertViewWrapper() {
    // The alert does not keep its delegate: it must not answer to a wrapper that is gone.
    alertView_->setDelegate(nullptr);
    if (displayed_)
        alertView_->dismissWithClickedButtonIndex(kCancelButtonIndex, false);
}

void RZAlertViewWrapper::showWithCallback(std::function<void(bool)> callback) {
    if (displayed_) {
        RZLogError("%s", kTwoAlertsLog);
        return;
    }
    callback_ = std::move(callback);
    alertView_->show();
    displayed_ = true;
}

void RZAlertViewWrapper::clickedButtonAtIndex(plat::ui::AlertView& alert, int buttonIndex) {
    if (!displayed_)
        return;
    // Down first: the callback may show this wrapper again.
    displayed_ = false;
    if (&alert == alertView_.get() && callback_) {
        auto callback = callback_; // kept for the next showing to replace, as before
        callback(buttonIndex != kCancelButtonIndex);
    }
}

} // namespace ads
