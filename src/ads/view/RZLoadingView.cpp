/*
 * Builds the overlay's parts, places them around the middle of the view and handles its close
 * cross. Each part is made by its accessor on first use, and the constructor calls the accessors
 * through addParts, so layout can use the members directly. A tap runs from the recognizer to
 * handleCloseButtonTap, which takes the overlay down through the shared controller, informs the
 * presentation host and then calls onClose.
 */
#include "ads/view/RZLoadingView.h"

#include "ads/view/RZDefaultViewController.h"
#include "ads/view/RZPresentationHost.h"
#include <utility>

#include "platform/Bundle.h"
#include "platform/ui/Font.h"

namespace ads {

RZLoadingView::RZLoadingView(const plat::Rect& frame) : View(frame) {
    addParts();
}

void RZLoadingView::addParts() {
    if (partsAdded_)
        return;
    // Subviews stack in the order they are added: the dark layer must come first or it would cover
    // the rest, and the cross last so that nothing here lies over it.
    partsAdded_ = true;
    addSubview(transparentView());
    addSubview(label());
    addSubview(progressBar());
    addSubview(closeButton());
}

const std::shared_ptr<RZCloseButton>& RZLoadingView::closeButton() {
    if (!closeButton_) {
        closeButton_ = std::make_shared<RZCloseButton>(plat::Rect(0, 0, 20, 20));
        // Starts fully transparent; revealCloseButton later animates the alpha to 1.
        closeButton_->setAlpha(0);
        closeButton_->addGestureRecognizer(closeButtonTapRecognizer());
    }
    return closeButton_;
}

const std::shared_ptr<plat::ui::View>& RZLoadingView::transparentView() {
    if (!transparentView_) {
        transparentView_ = std::make_shared<plat::ui::View>();
        transparentView_->setBackgroundColor(plat::Color::rgba(0, 0, 0, 0.75));
        transparentView_->setOpaque(false);
    }
    return transparentView_;
}

const std::shared_ptr<plat::ui::Label>& RZLoadingView::label() {
    if (!label_) {
        label_ = std::make_shared<plat::ui::Label>(plat::Rect(0, 0, 300, 300));
        label_->setText(plat::Bundle::mainBundle().localizedString(kLoadingKey));
        label_->setBackgroundColor(plat::Color::clear());
        label_->setTextColor(plat::Color::white());
        label_->setFont(plat::ui::Font::boldSystemFontOfSize(16));
        // The 300 by 300 frame is only a starting size. Shrinking it to the text matters because
        // layoutSubviews computes the label's position from its height.
        label_->sizeToFit();
    }
    return label_;
}

const std::shared_ptr<RZUnderfinedProgressBar>& RZLoadingView::progressBar() {
    if (!progressBar_)
        progressBar_ = RZUnderfinedProgressBar::create(plat::Rect(0, 60, 280, 30));
    return progressBar_;
}

const std::shared_ptr<plat::ui::TapGestureRecognizer>& RZLoadingView::closeButtonTapRecognizer() {
    if (!tap_) {
        // The recognizer lives in the button, which lives in this view: a plain pointer is safe.
        tap_ = std::make_shared<plat::ui::TapGestureRecognizer>([this](plat::ui::GestureRecognizer& r) {
            if (r.recognized())
                handleCloseButtonTap();
        });
    }
    return tap_;
}

void RZLoadingView::layoutSubviews() {
    const double w = bounds().width(), h = bounds().height();
    label_->setCenter({w / 2, h / 2});
    progressBar_->setCenter({w / 2, h / 2});
    transparentView_->setFrame(plat::Rect(0, 0, w, h));
    transparentView_->setCenter({w / 2, h / 2});
    const plat::Point lc = label_->center();
    // Moves the label up by half its height plus 30, which leaves its bottom edge 30 points above
    // the middle whatever the font's height.
    label_->setCenter({lc.x, lc.y - (label_->bounds().height() / 2 + 30)});
    const plat::Point pc = progressBar_->center();
    // The bar's top edge ends up 10 points above the middle, so 20 points separate it from the
    // label: a bar 30 high has its centre moved down by 15 - 10 = 5.
    progressBar_->setCenter({pc.x, pc.y + (progressBar_->bounds().height() / 2 - 10)});
    const plat::Rect cf = closeButton_->frame();
    // With its width of 20 the cross keeps 5 points from the right edge: in a view 320 wide it
    // spans 295 to 315.
    closeButton_->setFrame(plat::Rect(w - 25, 5, cf.width(), cf.height()));
}

void RZLoadingView::handleCloseButtonTap() {
    // Switched off before anything else, so that a second tap cannot start the dismissal again.
    closeButton()->setUserInteractionEnabled(false);
    auto keep = shared_from_this(); // dismissing lets go of the overlay
    RZDefaultViewController::shared().dismissLoadingView();
    RZPresentationHost::shared().productViewControllerFinished();
    // The callback is emptied before it runs, so it is called at most once even if it leads back
    // here, and it may safely set a new onClose.
    if (auto closed = std::exchange(onClose, nullptr))
        closed();
}

void RZLoadingView::revealCloseButton() {
    // Held weakly, so a pending animation does not keep the button alive after the overlay has
    // gone.
    std::weak_ptr<RZCloseButton> button = closeButton();
    plat::ui::View::beginAnimations("RZLoadingViewCloseButton");
    plat::ui::View::setAnimationDuration(0.5);
    plat::ui::View::setAnimationDidStop([button](const std::string&, bool finished, long) {
        // Taps are enabled only if the fade ran to its end; an interrupted animation leaves the
        // setting as it was.
        if (auto b = button.lock(); b && finished)
            b->setUserInteractionEnabled(true);
    });
    closeButton()->setAlpha(1.0);
    plat::ui::View::commitAnimations();
}

} // namespace ads
