/*
 * Holds the one popup in use, made on first request, and turns a question into an alert whose
 * delegate carries the answer callback. A click delivers the answer; the dismissal ends the
 * delegate's life.
 */
#include "ads/view/RZCancelPopup.h"

#include "platform/ui/AlertView.h"

namespace ads {
namespace {

std::shared_ptr<RZCancelPopup>& installed() {
    static std::shared_ptr<RZCancelPopup> popup;
    return popup;
}

// Keeps itself alive while its alert is up (the alert does not own its delegate).
class AlertAnswer : public plat::ui::AlertViewDelegate {
public:
    explicit AlertAnswer(RZCancelPopup::Answer answer) : answer_(std::move(answer)) {}
    // The callback is moved out before it is called, so a second click finds none and the answer
    // is given at most once.
    void clickedButtonAtIndex(plat::ui::AlertView& alert, int index) override {
        auto answer = std::move(answer_);
        answer_ = nullptr;
        if (answer)
            answer(index != alert.cancelButtonIndex());
    }
    void didDismissWithButtonIndex(plat::ui::AlertView& alert, int) override {
        alert.setDelegate(nullptr);
        // Drops the self-reference; the local keeps this object alive until the method returns.
        auto last = std::move(self);
    }
    std::shared_ptr<AlertAnswer> self;

private:
    RZCancelPopup::Answer answer_;
};

} // namespace

RZCancelPopup& RZCancelPopup::shared() {
    auto& popup = installed();
    if (!popup)
        popup = std::make_shared<RZCancelPopup>();
    return *popup;
}

void RZCancelPopup::setShared(std::shared_ptr<RZCancelPopup> popup) {
    installed() = std::move(popup);
}

void RZCancelPopup::show(const std::string& title, const std::string& message, const std::string& cancelTitle,
                         const std::string& confirmTitle, Answer answer) {
    auto delegate = std::make_shared<AlertAnswer>(std::move(answer));
    // The alert gets only a raw pointer, so without this the delegate would die when show()
    // returns.
    delegate->self = delegate;
    auto alert = std::make_shared<plat::ui::AlertView>(title, message, delegate.get(), cancelTitle,
                                                       std::vector<std::string>{confirmTitle});
    alert->show();
}

} // namespace ads
