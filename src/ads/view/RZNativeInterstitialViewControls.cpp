// The native interstitial's controls and what the user's touches do: the video's controls built,
// the head-up display, clicks, close with its pop-up, and the confirmation step.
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

// Grey of the toasters' texts. initVideoControls dereferences the parsed colour straight away, so
// this must stay a hex string that RZColor accepts.
constexpr const char* kGrey = "5d5d5d";

} // namespace

using plat::Rect;
using plat::Size;
using plat::ui::View;
using namespace native;

// Builds every video view with an empty rectangle; layoutVideoControlsWithAdFrame later gives them
// their real ones, so nothing here depends on the device's size except two font sizes. The order
// of the addSubview calls matters, since a later sibling is drawn in front of an earlier one. The
// handlers capture a bare `this`, so the controls must not outlive this view.
void RZNativeInterstitialView::initVideoControls() {
    const bool pad = RZPresentationHost::shared().userInterfaceIdiom() == 1;
    const plat::Color grey = *RZColor::colorWithHexString(kGrey);

    videoAdControlsView = std::make_shared<RZTouchCallbackView>(Rect{});
    // Hidden and alpha are two separate switches. hudClick and toggleHudControls animate only the
    // alpha, so neither can show the controls while this flag is set.
    videoAdControlsView->setHidden(true);
    // The null sender makes element() report zeros for position and size. While a togglable video
    // plays, click() drops the tap, because touchesBegan has used it to toggle the controls.
    videoAdControlsView->setTouchUpCallback([this](const plat::ui::Event&) { click(nullptr); });
    addSubview(videoAdControlsView);

    videoAdControlsDarkViewBottom = std::make_shared<View>(Rect{});
    videoAdControlsView->addSubview(videoAdControlsDarkViewBottom);
    videoAdControlsDarkViewTop = std::make_shared<View>(Rect{});
    videoAdControlsView->addSubview(videoAdControlsDarkViewTop);

    videoAdControlClickButton = RZTouchButton::make();
    videoAdControlClickButton->setHidden(true);
    videoAdControlClickButton->addTarget([this](plat::ui::Control& c) { videoAdControlClickButtonTap(&c); },
                                         plat::ui::TouchUpInside);
    // The button lives in the top strip, so its frame is relative to that strip and it fades
    // together with the rest of the controls.
    videoAdControlsDarkViewTop->addSubview(videoAdControlClickButton);

    progressIndicator = std::make_shared<RZFlatProgressBar>(Rect{});
    videoAdControlsDarkViewBottom->addSubview(progressIndicator);

    progressTimer = std::make_shared<plat::ui::Label>(Rect{});
    progressTimer->setText("00:00");
    progressTimer->setTextColor(plat::Color::white());
    progressTimer->setFont(plat::ui::Font::systemFontOfSize(12));
    progressTimer->setBackgroundColor(plat::Color::clear());
    progressTimer->setOpaque(false);
    progressTimer->setTextAlignment(plat::ui::TextAlignment::Center);
    videoAdControlsDarkViewBottom->addSubview(progressTimer);

    postVideoControls = std::make_shared<RZToasterView>(Rect{}, RZToasterView::Bottom);
    postVideoControls->setHidden(true);
    addSubview(postVideoControls);

    postVideoControlsIconImageView = std::make_shared<RZBorderedImageView>(Rect{});
    postVideoControlsIconImageView->setBorderColor(plat::Color::white());
    postVideoControlsIconImageView->setBorderWidth(1);
    postVideoControlsIconImageView->setCornerRadius(10);
    postVideoControlsIconImageView->setClipsToBounds(true);
    // Children of a toaster go into its content view, not into the toaster itself, and are laid
    // out in the toaster's own coordinates.
    postVideoControls->contentView().addSubview(postVideoControlsIconImageView);

    postVideoControlsButton = RZTouchButton::make();
    postVideoControlsButton->addTarget([this](plat::ui::Control& c) { postVideoControlsClick(&c); },
                                       plat::ui::TouchUpInside);
    postVideoControls->contentView().addSubview(postVideoControlsButton);

    postVideoControlsTitle = std::make_shared<plat::ui::Label>(Rect{});
    postVideoControlsTitle->setFont(plat::ui::Font::boldSystemFontOfSize(15));
    postVideoControlsTitle->setTextColor(grey);
    postVideoControlsTitle->setBackgroundColor(plat::Color::clear());
    postVideoControlsTitle->setOpaque(false);
    postVideoControls->contentView().addSubview(postVideoControlsTitle);

    postVideoControlsTagline = std::make_shared<plat::ui::Label>(Rect{});
    postVideoControlsTagline->setFont(plat::ui::Font::systemFontOfSize(12));
    postVideoControlsTagline->setTextColor(grey);
    postVideoControlsTagline->setBackgroundColor(plat::Color::clear());
    postVideoControlsTagline->setOpaque(false);
    postVideoControls->contentView().addSubview(postVideoControlsTagline);

    postVideoNotification = std::make_shared<RZToasterView>(Rect{}, RZToasterView::Bottom);
    postVideoNotification->setHidden(true);
    addSubview(postVideoNotification);

    postVideoNotificationIconImageView = std::make_shared<plat::ui::ImageView>(Rect{});
    postVideoNotification->contentView().addSubview(postVideoNotificationIconImageView);

    postVideoNotificationText = std::make_shared<plat::ui::Label>(Rect{});
    postVideoNotificationText->setFont(plat::ui::Font::fontWithName("HelveticaNeue", pad ? 20 : 15));
    postVideoNotificationText->setTextColor(grey);
    postVideoNotificationText->setBackgroundColor(plat::Color::clear());
    postVideoNotificationText->setOpaque(false);
    postVideoNotification->contentView().addSubview(postVideoNotificationText);

    // Added after the toasters and the controls, so the confirmation step lies in front of them.
    // The layout raises the close button above it again.
    videoConfirmationView = std::make_shared<View>(Rect{});
    videoConfirmationView->setOpaque(false);
    videoConfirmationView->setBackgroundColor(plat::Color::clear());
    videoConfirmationView->setHidden(true);
    addSubview(videoConfirmationView);

    videoConfirmationButton = RZTouchButton::make("RZWatch");
    videoConfirmationButton->addTarget([this](plat::ui::Control&) { videoConfirmationContinue(); },
                                       plat::ui::TouchUpInside);
    videoConfirmationView->addSubview(videoConfirmationButton);

    videoConfirmationLabel = std::make_shared<plat::ui::Label>(Rect{});
    videoConfirmationLabel->setFont(plat::ui::Font::fontWithName("HelveticaNeue-Bold", pad ? 20 : 15));
    videoConfirmationLabel->setTextColor(plat::Color::white());
    videoConfirmationLabel->setBackgroundColor(plat::Color::clear());
    videoConfirmationLabel->setOpaque(false);
    videoConfirmationView->addSubview(videoConfirmationLabel);

    videoConfirmationIconImageView = std::make_shared<plat::ui::ImageView>(Rect{});
    videoConfirmationView->addSubview(videoConfirmationIconImageView);
}

// ---------------------------------------------------------------------------------------------
// Controls and the user's actions

void RZNativeInterstitialView::touchesBegan(const plat::ui::TouchSet& touches, const plat::ui::Event& event) {
    // The touch is used here only when a togglable video is playing; in the other cases it takes
    // the normal view path. The empty check also protects front() below.
    if (!videoControlsTogglable || !videoPlaying || touches.empty()) {
        View::touchesBegan(touches, event);
        return;
    }
    const plat::Point p = touches.front()->locationInView(this);
    // The `||` binds tighter than `?:`, so either condition makes the whole view the target.
    // Otherwise only a touch on the ad's rectangle toggles the controls, and one beside it does
    // nothing.
    const Rect target = needsIPhonePortrait() || fullscreen() ? frame() : adUnit->frame();
    if (target.contains(p)) {
        RZLogVerbose("toggling video controls");
        hudClick();
    }
}

void RZNativeInterstitialView::hudClick() {
    if (!videoControlsTogglable || !videoPlaying)
        return;
    // Sent before the flag flips, so the value is the state being left: "1" means that the
    // controls were visible and this tap hides them.
    track("controls-toggle",
          {{"id", videoId}, {"adId", adId}, {"value", videoControlsViewVisible ? "1" : "0"}});
    videoControlsViewVisible = !videoControlsViewVisible;
    if (videoControlsViewVisible) {
        animate(kHudShow, [this] { videoAdControlsView->setAlpha(1); });
        // The old timer goes before a new one is made, so at most one is pending and an earlier
        // one cannot cut the new display time short.
        stopCurrentHudTimer();
        auto weak = weakSelf();
        // One shot on the main run loop, because the handler changes views. The weak reference
        // lets the view be destroyed while the timer is pending; the handler then does nothing.
        currentHudTimer = plat::Timer::scheduled(
            kHudTime, false,
            [weak](plat::Timer&) {
                if (auto self = weak.lock())
                    self->toggleHudControls();
            },
            &plat::RunLoop::main());
        RZLogVerbose("controls %s automatically from timer", "hidden");
    } else {
        // The user hid the controls first, so the automatic hide is no longer wanted. Left
        // running, it could fire after a later tap had shown them again.
        stopCurrentHudTimer();
        animate(kHudShow, [this] { videoAdControlsView->setAlpha(0); });
    }
}

// Despite its name this only ever hides; it is the end of the timer that hudClick starts.
void RZNativeInterstitialView::toggleHudControls() {
    // The timer has just fired and does not repeat, so dropping the handle is enough and no
    // invalidate is needed.
    currentHudTimer.reset();
    animate(kHudHide, [this] {
        RZLogVerbose("toggling video controls back off after timeout");
        // The flag and the alpha change together. If the controls are already off, both stay as
        // they are, and the next hudClick still flips from the right state.
        if (videoControlsViewVisible) {
            videoAdControlsView->setAlpha(0);
            videoControlsViewVisible = false;
        }
    });
}

void RZNativeInterstitialView::stopCurrentHudTimer() {
    // Invalidate comes before reset, as afterwards no handle is left to stop the timer with.
    // Calling this with no timer pending does nothing.
    if (currentHudTimer)
        currentHudTimer->invalidate();
    currentHudTimer.reset();
}

// A tap counts as a click on the ad unless a togglable video is playing. A playing video without
// togglable controls can therefore be clicked, and so can a togglable one that has stopped.
void RZNativeInterstitialView::click(View* sender) {
    if (!videoControlsTogglable || !videoPlaying)
        approvedClick(sender);
}

// The video holds still while the client decides on the tap: a tap it does not take (the ad had
// its click) leaves the video playing, or a rewarded video would never reach its reward.
bool RZNativeInterstitialView::approvedClick(View* sender) {
    // Read before pause(), since both branches below need the state at the moment of the tap. If
    // nothing was playing, a refused click must not start the video, and an accepted one has no
    // playback to end.
    const bool wasPlaying = videoPlaying;
    pause();
    if (!reportClick(sender, plat::Value::object())) {
        if (wasPlaying)
            play();
        return false;
    }
    if (wasPlaying)
        endPlayback(true);
    return true;
}

// Differs from approvedClick in what follows an accepted click: the video stays paused instead of
// being ended, and the client is told so through "paused". Only a refused click on a playing video
// resumes it.
void RZNativeInterstitialView::videoAdControlClickButtonTap(View* sender) {
    const bool wasPlaying = videoPlaying;
    pause();
    if (!reportClick(sender, plat::Value{{"paused", 1}}) && wasPlaying)
        play();
}

void RZNativeInterstitialView::postVideoControlsClick(View* sender) {
    // A refused click is not tracked at all. For an accepted one reportClick has already sent its
    // "info-button" event, and the event below follows it with "install-button".
    if (!approvedClick(sender))
        return;
    // Stays at the default point when the sender is not an RZTouchButton or has recorded no touch.
    // The dynamic_cast also copes with a null sender.
    plat::Point p;
    if (auto* b = dynamic_cast<RZTouchButton*>(sender); b && b->lastTouch)
        p = *b->lastTouch;
    // finite() runs before the cast, because converting NaN or infinity to long is undefined. The
    // cast drops the fraction, so 12.9 is reported as 12.
    track("install-click", {{"element", "install-button"},
                            {"videoId", videoId},
                            {"adId", adId},
                            {"x", std::to_string(static_cast<long>(finite(p.x)))},
                            {"y", std::to_string(static_cast<long>(finite(p.y)))}});
}

// Asks the client through clickCallback and returns its answer. With no callback set the click
// counts as refused, so callers resume the video just as they do after a refusal.
bool RZNativeInterstitialView::reportClick(View* sender, const plat::Value& moreData) {
    const plat::Value coordinates = element(sender);
    if (!clickCallback || !clickCallback(RZHClick::initWithUrl(std::nullopt, moreData, coordinates, false)))
        return false;
    // Each click the client took, and only those, reports where it was.
    track("install-click", {{"element", "info-button"},
                            {"videoId", videoId},
                            {"adId", adId},
                            {"x", std::to_string(static_cast<long>(coordinates["x"].get<double>()))},
                            {"y", std::to_string(static_cast<long>(coordinates["y"].get<double>()))}});
    return true;
}

// Gives the last touch point and the sender's size under x, y, w and h. A null sender gives no
// touch and no size. reportClick reads x and y back as doubles, so those keys and their type must
// stay.
plat::Value RZNativeInterstitialView::element(View* sender) {
    plat::Point p;
    Size size;
    if (sender) {
        if (auto* b = dynamic_cast<RZTouchButton*>(sender); b && b->lastTouch)
            p = *b->lastTouch;
        size = sender->bounds().size;
    }
    return plat::Value{
        {"x", finite(p.x)}, {"y", finite(p.y)}, {"w", finite(size.width)}, {"h", finite(size.height)}};
}

void RZNativeInterstitialView::closeNow(bool fromPopup) {
    // Set before playback stops, so that code reached from stopPlayback() or from the callback
    // already finds the view closing.
    closing = true;
    state = Closed;
    replayButton->removeFromSuperview();
    stopPlayback();
    // After the pop-up both images vanish at once. This comes after stopPlayback(), because a
    // layout pass with the video stopped can set their alpha back to 1.
    if (fromPopup) {
        adUnit->setAlpha(0);
        frameUnit->setAlpha(0);
    }
    // Kept last: the client is called when the view is closed and stopped, and no member is
    // touched afterwards.
    if (closeCallback)
        closeCallback();
}

void RZNativeInterstitialView::close() {
    // The button's interaction flag doubles as a lock. The first tap clears it, so a second tap
    // during the pop-up or the closing returns here; only choosing to keep watching sets it again
    // in this method.
    if (!closeButton->isUserInteractionEnabled())
        return;
    setCloseInteraction(false);
    const plat::Value popup = uxDictionary("cancel-popup");
    // All four texts must be present and not null. If one is missing there is no question, and
    // even a playing video closes directly.
    const bool asks =
        has(popup, "title") && has(popup, "text") && has(popup, "cancel") && has(popup, "confirm");
    if (videoPlaying && asks) {
        // Goes to the player itself and not through pause(), so the keep-watching branch below
        // resumes the player in the same direct way.
        if (player)
            player->pause();
        // Already true while the question is open, so a confirmation animation that ends meanwhile
        // does not start playback.
        closing = true;
        // From a playCount of 2 on, the user is not asked again and the ad closes as if the pop-up
        // had been confirmed.
        if (playCount > 1) {
            closeNow(true);
            return;
        }
        auto weak = weakSelf();
        RZCancelPopup::shared().show(text(member(popup, "title")), text(member(popup, "text")),
                                     text(member(popup, "cancel")), text(member(popup, "confirm")),
                                     [weak](bool keepWatching) {
                                         // The pop-up is a shared object and may answer after this
                                         // view is gone, so the handler holds only a weak
                                         // reference and then does nothing.
                                         auto self = weak.lock();
                                         if (!self)
                                             return;
                                         if (keepWatching) {
                                             // Both flags are restored before the player runs
                                             // again; with `closing` left true, later steps would
                                             // treat the ad as leaving.
                                             self->videoPlaying = true;
                                             self->closing = false;
                                             if (self->player)
                                                 self->player->play();
                                             // The user may still want to leave later.
                                             self->setCloseInteraction(true);
                                         } else {
                                             self->closeNow(true);
                                         }
                                     });
        return;
    }
    closeNow(false);
}

void RZNativeInterstitialView::videoConfirmationContinue() {
    // The same lock as in close(): the first tap disables the button, so the acceptance is tracked
    // and the animation started only once.
    if (!videoConfirmationButton->isUserInteractionEnabled())
        return;
    videoConfirmationButton->setUserInteractionEnabled(false);
    videoConfirmationEnabled = false;
    adUnit->setAlpha(0);
    track("confirmation-dismiss", {{"kind", kConfirmationKind}, {"adId", adId}, {"accept", "1"}});
    // Checked after the tracking, so an acceptance is still reported when the ad is already
    // closing, but no video starts.
    if (closing)
        return;
    auto weak = weakSelf();
    animate(
        kAnimation,
        [this] {
            videoConfirmationView->setAlpha(0);
            closeButton->setAlpha(0);
            // The close button is disabled along with its fade, so an invisible button cannot take
            // a tap.
            setCloseInteraction(false);
            playerLayer->setAlpha(1);
            if (fullscreen())
                fullscreenBackground->setAlpha(1);
        },
        [weak](bool) {
            // Playback waits for the end of the animation and checks `closing` again, as the ad
            // may have been closed meanwhile. The finished flag is ignored, so an interrupted
            // animation starts the video too.
            if (auto self = weak.lock(); self && !self->closing)
                self->startPlayback();
        });
}

} // namespace ads
