#pragma once
// The full-screen overlay shown while an ad is being prepared after the user asked for it: a
// dark translucent layer, "Loading...", an indeterminate bar and a close cross that stays
// invisible until the ad client reveals it. A tap on the cross dismisses the overlay once.
// Main thread only; make it with std::make_shared.
#include <functional>
#include <memory>

#include "ads/view/RZCloseButton.h"
#include "ads/view/RZUnderfinedProgressBar.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/Label.h"

namespace plat::ui {
class ViewController;
}

namespace ads {

class RZLoadingView : public plat::ui::View {
public:
    static constexpr const char* kLoadingKey = "Loading...";
    explicit RZLoadingView(const plat::Rect& frame);

    // Created on first use, as the overlay's parts.
    const std::shared_ptr<RZCloseButton>& closeButton();
    const std::shared_ptr<plat::ui::View>& transparentView();
    const std::shared_ptr<plat::ui::Label>& label();
    const std::shared_ptr<RZUnderfinedProgressBar>& progressBar();
    const std::shared_ptr<plat::ui::TapGestureRecognizer>& closeButtonTapRecognizer();
    plat::ui::ViewController* viewController = nullptr;

    void layoutSubviews() override;
    void handleCloseButtonTap();
    // Fades the cross in (0.5 s); it takes taps once it shows.
    void revealCloseButton();
    // Told once the person closed the overlay with its cross (after it was dismissed): what it
    // covered is no longer waited for.
    std::function<void()> onClose;

private:
    void addParts();
    std::shared_ptr<RZCloseButton> closeButton_;
    std::shared_ptr<plat::ui::View> transparentView_;
    std::shared_ptr<plat::ui::Label> label_;
    std::shared_ptr<RZUnderfinedProgressBar> progressBar_;
    std::shared_ptr<plat::ui::TapGestureRecognizer> tap_;
    bool partsAdded_ = false;
};

} // namespace ads
