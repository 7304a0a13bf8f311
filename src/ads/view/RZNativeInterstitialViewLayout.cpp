// The native interstitial's layout: images centred, buttons at the device's anchors, and a
// video ad's rectangle with its bars, toasters and confirmation step.
#include "ads/view/RZNativeInterstitialView.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ads/net/RZLog.h"
#include "ads/view/RZBorderedImageView.h"
#include "ads/view/RZCancelPopup.h"
#include "ads/view/RZColor.h"
#include "ads/view/RZDefaultViewController.h"
#include "ads/view/RZFlatProgressBar.h"
#include "ads/view/RZImageSource.h"
#include "ads/view/RZNativeInterstitialViewInternal.h"
#include "ads/view/RZPresentationHost.h"
#include "ads/view/RZToasterView.h"
#include "ads/view/RZTouchCallbackView.h"
#include "platform/Application.h"
#include "platform/DispatchGroup.h"
#include "platform/DispatchQueue.h"
#include "platform/Timer.h"
#include "platform/audio/AudioSession.h"
#include "platform/media/PlayerView.h"
#include "platform/media/VideoPlayer.h"
#include "platform/ui/Font.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/Layer.h"

namespace ads {

namespace {

constexpr double kReplayGap = 10; // at least, between the replay and close buttons

} // namespace

using plat::Rect;
using plat::Size;
using plat::ui::View;
using namespace native;

// ---------------------------------------------------------------------------------------------
// Layout

bool RZNativeInterstitialView::portraitClass() const {
    // Values other than 1 and 2 count as landscape and so select the landscape images and anchors.
    return orientation() == 1 || orientation() == 2;
}

// Size in points: pixels divided by the slot's scale, so 640 by 960 pixels at scale 2 give 320 by
// 480. An image that is not there takes no room.
Size RZNativeInterstitialView::imageSize(Slot slot) const {
    const ImagePtr& image = images_[slot];
    if (!image)
        return {0, 0};
    // A scale of zero, below zero, NaN or infinity becomes 1, which keeps the division from
    // producing sizes no frame can use.
    const double s = std::isfinite(scales_[slot]) && scales_[slot] > 0 ? scales_[slot] : 1.0;
    return {image->pixelWidth() / s, image->pixelHeight() / s};
}

// Moves the origin and leaves the size alone. A missing offset, or an x or y that is not a number,
// counts as 0, so an asset without an offset stays where it was.
Rect RZNativeInterstitialView::offsetRect(const Rect& rect, const plat::Value& offsetHolder) {
    const plat::Value& offset = member(offsetHolder, "offset");
    // The value is narrowed to float and widened again, so an offset of 0.1 moves the rectangle by
    // about 0.1000000015.
    const double dx = static_cast<float>(number(member(offset, "x")));
    const double dy = static_cast<float>(number(member(offset, "y")));
    return {rect.origin.x + dx, rect.origin.y + dy, rect.size.width, rect.size.height};
}

// Buttons take their images as background images: drawn into the frame the image's size and
// scale gave, whatever the decoded image's own scale.
void RZNativeInterstitialView::layoutSubviews() {
    // The view takes its superview's frame first, because everything below is measured from
    // bounds().
    if (superview())
        setFrame(superview()->frame());
    const Rect b = bounds();
    const bool portrait = portraitClass();

    // The frame and the ad image are each centred in the view, then moved by their asset's offset.
    auto centred = [&](Slot slot) {
        // With a view 320 wide and an image 280 wide, x is 160 - 140 = 20 before the offset. A
        // missing image gives an empty rectangle at the centre.
        const Size s = imageSize(slot);
        return offsetRect({b.size.width / 2 - s.width / 2, b.size.height / 2 - s.height / 2, s.width, s.height},
                          asset(kAssetKeys[slot]));
    };
    const Slot frameSlot = portrait ? FramePortrait : FrameLandscape;
    frameUnit->setFrame(centred(frameSlot));
    // An empty image is set when the slot has none, so the picture of the previous orientation
    // does not stay on screen.
    frameUnit->setImage(images_[frameSlot] ? *images_[frameSlot] : plat::Image());

    const Slot adSlot = portrait ? AdPortrait : AdLandscape;
    const Rect adRect = centred(adSlot);
    adUnit->setFrame(adRect);
    adUnit->setBackgroundImage(images_[adSlot] ? *images_[adSlot] : plat::Image());

    layoutCloseButton();
    layoutVideoControlsWithAdFrame(adRect);
}

namespace {

struct Anchor {
    double x, y;
};

// Distances from the view's centre to the close button's centre, before the 5-point correction in
// anchoredButtonRect. A negative y lies above the centre.
Anchor closeAnchor(bool pad, bool portrait) {
    if (pad)
        return portrait ? Anchor{280, -375} : Anchor{375, -280};
    return portrait ? Anchor{120, -175} : Anchor{195, -100};
}

} // namespace

// Places a button by its centre, so images of different sizes share one anchor. On a phone in
// portrait, 320 by 480 with a 30 by 30 image, x is 160 + 125 - 15 = 270 and y is 240 - 180 - 15 =
// 45. A shiftX of -40 moves x to 230.
Rect RZNativeInterstitialView::anchoredButtonRect(Slot slot, double shiftX) const {
    const Rect b = bounds();
    const Size s = imageSize(slot);
    const Anchor a = closeAnchor(RZPresentationHost::shared().userInterfaceIdiom() == 1, portraitClass());
    return offsetRect({b.size.width / 2 + (a.x + 5) - s.width / 2 + shiftX,
                       b.size.height / 2 + (a.y - 5) - s.height / 2, s.width, s.height},
                      asset(kAssetKeys[slot]));
}

void RZNativeInterstitialView::layoutCloseButton() {
    const Rect b = bounds();
    const Slot slot = portraitClass() ? ClosePortrait : CloseLandscape;
    const Size s = imageSize(slot);
    Rect r = anchoredButtonRect(slot, 0);
    if (mediaType == Video) {
        // The cases where the button leaves its anchor for the top right corner. With
        // needsIPhonePortrait() that lasts until the video has finished and again during a replay;
        // in fullscreen only while playing; with preroll_popup_fullscreen only before the first
        // play. Once a finished video stands still, the anchor applies again.
        const bool corner = (needsIPhonePortrait() && ((videoPlaying && playCount > 0) || !videoFinished)) ||
                            (fullscreen() && videoPlaying) ||
                            (preroll_popup_fullscreen && !videoFinished && playCount == 0);
        if (corner) {
            // The corner replaces the anchored origin completely, the asset's offset included. The
            // y follows the click button, so the two line up across the top strip.
            r.origin.x = b.size.width - s.width;
            r.origin.y = b.origin.y + videoAdControlClickButton->frame().origin.y;
            if (RZPresentationHost::shared().statusBarBehavior() == 1)
                r.origin.y += RZPresentationHost::shared().statusBarHeight();
        }
    }
    // A button starting beyond the right edge is pulled back inside: in a view 320 wide, an x of
    // 330 with a width of 30 becomes 290.
    if (b.size.width - r.origin.x < 0)
        r.origin.x = b.size.width - s.width;
    closeButton->setFrame(r);
    closeButton->setBackgroundImage(images_[slot] ? *images_[slot] : plat::Image());
}

void RZNativeInterstitialView::layoutReplayButton() {
    const bool portrait = portraitClass();
    const Slot slot = portrait ? ReplayPortrait : ReplayLandscape;
    Rect r = anchoredButtonRect(slot, -40);
    // The 40-point step leaves 10 points between buttons of 30; wider images would overlap the
    // close button (the end screen's two buttons), so the replay button then keeps that gap.
    const Rect close = anchoredButtonRect(portrait ? ClosePortrait : CloseLandscape, 0);
    // Compared with the close button's anchor, not with its current frame, so a close button in
    // the corner does not move this one. With two 60-point images on a phone 320 wide in portrait,
    // close starts at 255 and replay would end at 275, so replay moves to 255 - 10 - 60 = 185.
    if (r.origin.x + r.size.width > close.origin.x)
        r.origin.x = close.origin.x - kReplayGap - r.size.width;
    replayButton->setFrame(r);
    replayButton->setBackgroundImage(images_[slot] ? *images_[slot] : plat::Image());
}

void RZNativeInterstitialView::layoutVideoControlsWithAdFrame(const Rect& A) {
    if (mediaType != Video)
        return;
    const Rect b = bounds();
    const bool nip = needsIPhonePortrait(), fs = fullscreen();
    // R is the rectangle that the player, the controls and the confirmation step share. It starts
    // as the whole view, and only the branches that play inside the ad image change it to A.
    Rect R = b;
    auto imagesAlpha = [&](double alpha) {
        frameUnit->setAlpha(alpha);
        adUnit->setAlpha(alpha);
    };
    // Before the first play: either the dark background fills the view and the images are hidden,
    // or the video's rectangle sits on the visible ad image.
    if (!videoFinished && playCount == 0) {
        if (preroll_popup_fullscreen || (nip && portraitClass())) {
            fullscreenBackground->setFrame(b);
            fullscreenBackground->setAlpha(1);
            imagesAlpha(0);
        } else {
            R = A;
            videoAdControlsView->setFrame(A);
            fullscreenBackground->setAlpha(0);
            imagesAlpha(1);
        }
    } else if (videoPlaying) {
        fullscreenBackground->setFrame(b);
        if (nip || fs) {
            fullscreenBackground->setAlpha(1);
        } else {
            R = A;
            fullscreenBackground->setAlpha(0);
        }
    } else {
        // The video is stopped after a play. The images come back, but the background is cleared
        // only if the video finished, so one stopped midway keeps the background's current alpha.
        if (videoFinished) {
            fullscreenBackground->setAlpha(0);
            fullscreenBackground->setFrame(b);
        }
        imagesAlpha(1);
    }
    // Comes after the branches on purpose of order: during the first play playCount can still be
    // 0, and the branch for that case may just have made the images visible.
    if (videoPlaying)
        imagesAlpha(0);

    playerLayer->setFrame(R);
    videoAdControlsView->setFrame(R);
    // Called after the early return above, so the replay button is laid out only for video ads.
    layoutReplayButton();

    const double w = R.size.width, h = R.size.height;
    videoAdControlsDarkViewBottom->setFrame({0, h - 32.5 + (orientation() == 4 ? 0.25 : 0), w, 32.5});
    const double t = videoProgressTimerEnabled ? 40 : 0;
    // The timer label takes 40 points from the left of the bar, while the right end stays put: at
    // a width of 320 the bar runs from 50 to 310 with the timer and from 10 to 310 without.
    progressIndicator->setFrame({10 + t, 13, w - 20 - t, 10});
    if (videoProgressTimerEnabled)
        progressTimer->setFrame({0, 12, 50, 12});

    if (videoControlsTogglable) {
        const Size cs = imageSize(VideoClickButton);
        // In the full-view modes the button goes to the left, because layoutCloseButton puts the
        // close button in the right corner. Inside the ad image it goes to the right.
        const plat::Point origin = nip || fs ? plat::Point{3, 3} : plat::Point{w - 3 - cs.width, 3};
        videoAdControlClickButton->setFrame(offsetRect({origin, cs}, asset("video-click-button")));
        videoAdControlClickButton->setBackgroundImage(images_[VideoClickButton] ? *images_[VideoClickButton]
                                                                                : plat::Image());
        double y = 0;
        if (!nip && orientation() == 3)
            y = -0.25;
        if (RZPresentationHost::shared().statusBarBehavior() == 1 && (nip || fs))
            y += RZPresentationHost::shared().statusBarHeight();
        // The height leaves 3 points above and below the button, matching its origin of 3. In the
        // full-view modes y can include the status bar's height, which keeps the strip below the
        // bar.
        videoAdControlsDarkViewTop->setFrame({0, y, w, cs.height + 6});
    }

    // The toaster belongs to this view, so R's origin is added; its children below are placed from
    // the toaster's own corner.
    postVideoControls->setFrame({R.origin.x, R.origin.y + h - 50, w, 50});
    const Size bs = imageSize(PostVideoButton);
    postVideoControlsButton->setFrame({w - 5 - bs.width, (50 - bs.height) / 2, bs.width, bs.height});
    postVideoControlsButton->setBackgroundImage(images_[PostVideoButton] ? *images_[PostVideoButton]
                                                                         : plat::Image());
    postVideoControlsIconImageView->setFrame({5, 5, 40, 40});
    postVideoControlsIconImageView->setImage(images_[PostVideoIcon] ? *images_[PostVideoIcon]
                                                                    : plat::Image());
    // The texts end before the button (a narrow toaster cuts them short with an ellipsis).
    const double textWidth = std::max(0.0, postVideoControlsButton->frame().origin.x - 5 - 50);
    // Each label is measured first and then narrowed to the room left. With the button at x 200
    // that room is 145, so a text 180 wide is cut to 145 and ends at 195, 5 points before the
    // button. The height stays as measured.
    for (auto [label, y] :
         {std::pair{postVideoControlsTitle.get(), 7.0}, std::pair{postVideoControlsTagline.get(), 25.0}}) {
        label->sizeToFit();
        const Size fit = label->bounds().size;
        label->setFrame({50, y, std::min(fit.width, textWidth), fit.height});
    }

    const bool pad = RZPresentationHost::shared().userInterfaceIdiom() == 1;
    const double NH = pad ? 80 : 45, IS = pad ? 50 : 30, G = pad ? 14 : 10;
    if (postVideoNotificationEnabled) {
        // Only the exact text "inside-top" puts the notification at the top of the video's
        // rectangle. Another value, or none, puts it along the bottom of the whole view.
        const bool insideTop =
            text(member(uxDictionary("post-video-reward-toaster"), "position")) == "inside-top";
        postVideoNotification->setFrame(insideTop ? Rect{R.origin.x, R.origin.y, w, NH}
                                                  : Rect{0, b.size.height - NH, b.size.width, NH});
        postVideoNotificationText->sizeToFit();
        const Size ts = postVideoNotificationText->bounds().size;
        const double th = postVideoNotification->bounds().size.height;
        // Text and icon are centred as one group. On a phone 320 wide with a 100-point text, the
        // text moves from 110 to 130 and the icon runs from 90 to 120, so the group spans 90 to
        // 230 around 160. Without an icon the text alone is centred.
        double tx = b.size.width / 2 - ts.width / 2;
        if (images_[PostVideoRewardIcon])
            tx += IS / 2 + G / 2;
        postVideoNotificationText->setFrame({tx, th / 2 - ts.height / 2, ts.width, ts.height});
        postVideoNotificationIconImageView->setFrame(
            {b.size.width / 2 - ts.width / 2 - IS / 2 - G / 2, (th - IS) / 2, IS, IS});
        postVideoNotificationIconImageView->setImage(
            images_[PostVideoRewardIcon] ? *images_[PostVideoRewardIcon] : plat::Image());
    }

    videoConfirmationView->setFrame(R);
    // The icon decides whether the step's contents are laid out at all; without it only the
    // container gets its frame. The check also covers the dereference of the icon below.
    if (images_[VideoConfirmationIcon]) {
        // Clears the size left by the last layout pass before the label is measured again.
        videoConfirmationLabel->setBounds({0, 0, 0, 0});
        if (nip)
            videoConfirmationLabel->setNumberOfLines(0);
        videoConfirmationLabel->sizeToFit();
        double lw = videoConfirmationLabel->bounds().size.width,
               lh = videoConfirmationLabel->bounds().size.height;
        // A longer text is held to 180 points, with a fixed height of 50 for its wrapped lines.
        // The line limit was lifted above so that it can wrap.
        if (nip && lw > 180) {
            lw = 180;
            lh = 50;
        }
        const Size bs2 = imageSize(VideoConfirmationButton);
        // Icon and label form a row with the button 15 points below, and the whole block is
        // centred. On a phone with R 320 by 480, a label 100 by 18 and a button 44 high, the row
        // is 145 wide and the block 89 high, so the row starts at x 87.5, y 195.5 and the button
        // at y 240.5.
        const double rowW = IS + 15 + lw, rowH = std::max(IS, lh), blockH = rowH + 15 + bs2.height;
        const double rowX = w / 2 - rowW / 2, top = h / 2 - blockH / 2, cy = top + rowH / 2;
        videoConfirmationIconImageView->setFrame({rowX, cy - IS / 2, IS, IS});
        videoConfirmationIconImageView->setImage(*images_[VideoConfirmationIcon]);
        videoConfirmationLabel->setFrame({rowX + IS + 15, cy - lh / 2, lw, lh});
        videoConfirmationButton->setFrame({w / 2 - bs2.width / 2, top + rowH + 15, bs2.width, bs2.height});
        videoConfirmationButton->setBackgroundImage(
            images_[VideoConfirmationButton] ? *images_[VideoConfirmationButton] : plat::Image());
        // The confirmation view can cover the whole view, so the close button is raised above it
        // to stay visible and within reach of a tap.
        bringSubviewToFront(closeButton.get());
    }
}

} // namespace ads
