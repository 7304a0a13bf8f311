// The native interstitial's preparation: its response read, its images and video loaded, and
// the readiness decided once they are in or the time limit has passed.
#include "ads/view/RZNativeInterstitialView.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ads/net/RZLog.h"
#include "ads/net/RZVideoPrefetcher.h"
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
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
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

// These locations and the messages below go into the errors passed to failCallback.
constexpr const char* kPrepareLocation = "-[RZNativeInterstitialView prepareWithResponse:]";
constexpr const char* kStatusLocation =
    "-[RZNativeInterstitialView observeValueForKeyPath:ofObject:change:context:]";
constexpr const char* kDisplayUILocation = "__37-[RZNativeInterstitialView displayUI]_block_invoke";
constexpr const char* kNoVideoMessage = "RZLoadErrorInternal: videoUrl is null";
constexpr const char* kDisplayUIFailed = "RZLoadErrorInternal: displayUI failed";
// A printf format: its one %s takes the escaped image URL in loadImage.
constexpr const char* kImageLoadFailed = "RZWebImageCache:loadImageWithURL failed for %s";

} // namespace

using plat::Rect;
using plat::Size;
using plat::ui::View;
using namespace native;

// ---------------------------------------------------------------------------------------------
// Preparation and readiness

void RZNativeInterstitialView::prefetchAssets(const plat::Value& assets) {
    // Keys missing from the assets cost nothing, since prefetchWebImage skips whatever is not an
    // object.
    for (const char* key : kAssetKeys)
        prefetchWebImage(member(assets, key));
}

void RZNativeInterstitialView::prefetchWebImage(const plat::Value& asset) {
    if (!asset.is_object())
        return;
    // The image is dropped and no group is passed, so nothing waits for this load. Its use is to
    // have the image fetched before a view asks for it.
    RZImageSource::shared().loadImageWithURL(
        text(member(asset, "url")), text(member(asset, "checksum")), [](const plat::Image&) {}, nullptr);
}

// Returns an empty object on each path. Success and failure are told through
// readyToDisplayCallback and failCallback, which may come later.
plat::Value RZNativeInterstitialView::prepareWithResponse(const plat::Value& response) {
    adId = text(member(response, "ad_id"));
    // Any other media type leaves mediaType as it was.
    if (text(member(response, "media-type")) == "video")
        mediaType = Video;
    const plat::Value& a = member(response, "assets");
    const plat::Value& u = member(response, "ux");
    // A missing dictionary passes without a warning; one of the wrong type is logged. Both are
    // then treated as empty.
    if (!a.is_null() && !a.is_object())
        RZLogWarn("Native ad %s: \"assets\" is not a dictionary", RZLog::escapedExcerpt(adId).c_str());
    if (!u.is_null() && !u.is_object())
        RZLogWarn("Native ad %s: \"ux\" is not a dictionary", RZLog::escapedExcerpt(adId).c_str());
    assets = a.is_object() ? a : plat::Value::object();
    ux = u.is_object() ? u : plat::Value::object();

    // Portrait counts only with its ad, frame and close images, and adds bits 2 and 4, making 6.
    // Landscape adds 8 and 16, making 24; an ad with both has 30. needsIPhonePortrait() tests bit
    // 2.
    if (has(assets, "ad-portrait") && has(assets, "frame-portrait") && has(assets, "close-portrait"))
        supportedOrientations_ |= 2 | 4;
    // A video ad must also bring its landscape video and replay image to count as landscape; an
    // image ad need not.
    if (has(assets, "ad-landscape") && has(assets, "frame-landscape") && has(assets, "close-landscape") &&
        (mediaType != Video || (has(assets, "video-landscape") && has(assets, "replay-landscape"))))
        supportedOrientations_ |= 8 | 16;

    if (!group_)
        group_ = std::make_shared<plat::DispatchGroup>();
    // Relies on the slots from AdLandscape to ClosePortrait being consecutive and on kAssetKeys
    // having the same order. The loads must join the group before displayUI() asks it for a
    // notice, or readiness would be decided without them.
    for (int slot = AdLandscape; slot <= ClosePortrait; ++slot)
        loadImage(static_cast<Slot>(slot), asset(kAssetKeys[slot]));

    if (mediaType == Video) {
        fullscreen_ = isTrue(member(response, "fullscreen"));
        preroll_popup_fullscreen = isTrue(member(response, "preroll_popup_fullscreen"));
        // The remaining slots are used by video ads only, so an image ad does not wait for them.
        for (int slot = ReplayLandscape; slot < kSlotCount; ++slot)
            loadImage(static_cast<Slot>(slot), asset(kAssetKeys[slot]));

        videoAdControlsView->setHidden(false);
        videoControlsTogglable = isTrue(member(ux, "video-controls-togglable"));
        videoProgressTimerEnabled = isTrue(member(ux, "video-progress-timer-enabled"));
        if (videoControlsTogglable)
            videoAdControlClickButton->setHidden(false);
        if (!has(assets, "video-click-button"))
            videoAdControlsDarkViewTop->setAlpha(0);

        // The landscape video is preferred whatever the current orientation; the portrait one is
        // taken only when there is no landscape one.
        const plat::Value& video =
            has(assets, "video-landscape") ? asset("video-landscape") : asset("video-portrait");
        videoId = text(member(video, "id"));
        // Stays empty unless the response names the file as a string, so the cache can tell "no
        // name" from an empty name.
        std::optional<std::string> localFile;
        if (member(video, "local-file").is_string())
            localFile = text(member(video, "local-file"));
        // Leaving here skips the ux settings below.
        if (!video.is_object() || !loadVideo(localFile))
            return plat::Value::object();

        const plat::Value progress = uxDictionary("progress");
        // The bar's style is applied only when all four keys are there. Within it, a colour that
        // cannot be read keeps the bar's present one.
        if (has(progress, "background-color") && has(progress, "border-color") &&
            has(progress, "progress-color") && has(progress, "radius")) {
            if (auto c = uxColor(progress, "background-color", "the progress bar's background"))
                progressIndicator->bgColor = *c;
            if (auto c = uxColor(progress, "border-color", "the progress bar's border"))
                progressIndicator->borderColor = *c;
            if (auto c = uxColor(progress, "progress-color", "the progress bar"))
                progressIndicator->progressColor = *c;
            // A negative radius becomes 0, and a value that is not a number keeps the present
            // radius.
            progressIndicator->radius =
                std::max(0.0, number(member(progress, "radius"), progressIndicator->radius));
        }
        const plat::Value background = uxDictionary("video-controls-background");
        if (has(background, "color"))
            if (auto c = uxColor(background, "color", "the video controls")) {
                videoAdControlsDarkViewBottom->setBackgroundColor(*c);
                videoAdControlsDarkViewTop->setBackgroundColor(*c);
            }
        const plat::Value toaster = uxDictionary("post-video-toaster");
        // Both texts are needed to turn the toaster on. endPlayback also asks for its button and
        // icon images before showing it.
        if (has(toaster, "title") && has(toaster, "tagline")) {
            postVideoToasterEnabled = true;
            postVideoControlsTitle->setText(text(member(toaster, "title")));
            postVideoControlsTagline->setText(text(member(toaster, "tagline")));
        }
        const plat::Value confirmation = uxDictionary("confirmation");
        if (has(confirmation, "text") && has(confirmation, "color")) {
            // Provisional: decideReadiness turns this off again if the confirmation's button or
            // icon did not load.
            videoConfirmationEnabled = true;
            if (auto c = uxColor(confirmation, "color", "the confirmation"))
                videoConfirmationView->setBackgroundColor(*c);
            videoConfirmationLabel->setText(text(member(confirmation, "text")));
        }
        if (has(ux, "post-video-reward-toaster")) {
            const plat::Value reward = uxDictionary("post-video-reward-toaster");
            postVideoNotificationEnabled = true;
            // Any position other than "inside-top", a missing one included, puts the toaster at
            // the bottom.
            postVideoNotification->setPosition(text(member(reward, "position")) == "inside-top"
                                                   ? RZToasterView::Top
                                                   : RZToasterView::Bottom);
            postVideoNotificationText->setText(text(member(reward, "text")));
        }
    }
    // An image ad needs only its images, so the wait for them starts now. A video ad gets here
    // through playerItemStatusChanged once the player is ready.
    if (mediaType == Image)
        displayUI();
    return plat::Value::object();
}

// The ad's video from the prefetch cache. An ad may come before its video has arrived: while the
// cache is still downloading it, the view waits for it (no longer than the time limit) and
// opens it on arrival. False when there is none to wait for: the view has failed.
bool RZNativeInterstitialView::loadVideo(const std::optional<std::string>& localFile) {
    RZImageSource& source = RZImageSource::shared();
    // A video already in the cache is opened at once, with no wait set up.
    if (auto url = source.videoURLWithID(videoId, localFile)) {
        openVideo(*url);
        return true;
    }
    // Nothing in the cache and nothing on its way means that waiting could not help, so the
    // failure is reported straight away.
    if (!source.videoIsDownloading(videoId, localFile)) {
        if (failCallback)
            failCallback(
                RZHError::errorWithCBLoadError(RZLoadErrorInternal, kNoVideoMessage, kPrepareLocation));
        return false;
    }
    RZLogInfo("Native ad %s: waiting for its video %s", RZLog::escapedExcerpt(adId).c_str(),
              RZLog::escapedExcerpt(videoId).c_str());
    auto weak = weakSelf();
    // Settles once: the video arrived, its download ended without it, or the time ran out.
    auto settle = [weak, localFile](bool timedOut) {
        auto self = weak.lock();
        // videoWait_ doubles as the mark that the wait is still on. Whichever of the notice and
        // the time limit comes second finds it cleared and returns.
        if (!self || !self->videoWait_)
            return;
        RZImageSource& source = RZImageSource::shared();
        auto url = source.videoURLWithID(self->videoId, localFile);
        // The notice is not tied to this video, so the cache is asked again. If another download
        // ended while this one still runs, the wait goes on.
        if (!url && !timedOut && source.videoIsDownloading(self->videoId, localFile))
            return;
        // The wait is ended before the video is opened or the failure reported, so nothing those
        // calls lead to can settle it again.
        self->stopWaitingForVideo();
        if (url) {
            self->openVideo(*url);
            return;
        }
        if (timedOut)
            RZLogWarn("Native ad %s: its video did not arrive within %.0f s",
                      RZLog::escapedExcerpt(self->adId).c_str(), source.timeLimit());
        if (self->failCallback)
            self->failCallback(
                RZHError::errorWithCBLoadError(RZLoadErrorInternal, kNoVideoMessage, kPrepareLocation));
    };
    videoWait_ = plat::NotificationCenter::defaultCenter().addObserver(
        RZDownloadCompleteNotification, nullptr, [settle](const plat::Notification&) { settle(false); },
        &plat::DispatchQueue::main());
    // The limit runs from the start of this wait, not from the start of the download.
    videoWaitLimit_ = plat::RunLoop::main().performAfter(source.timeLimit(), [settle] { settle(true); });
    return true;
}

void RZNativeInterstitialView::stopWaitingForVideo() {
    videoWait_.reset();
    // An id of 0 means that no limit is pending, which lets destroy() call this at any time.
    if (videoWaitLimit_)
        plat::RunLoop::main().cancel(videoWaitLimit_);
    videoWaitLimit_ = 0;
}

void RZNativeInterstitialView::openVideo(const std::string& url) {
    player = std::make_shared<plat::media::VideoPlayer>(url);
    auto weak = weakSelf();
    // The player belongs to the view, so its callback holds the view weakly to avoid a cycle.
    player->setStatusCallback([weak](plat::media::VideoPlayer::Status s) {
        if (auto self = weak.lock())
            self->playerItemStatusChanged(static_cast<int>(s));
    });
    playerLayer->setPlayer(player);
    // A failure to set the audio category does not stop the video from loading.
    plat::Error ignored;
    plat::AudioSession::sharedInstance().setCategory(plat::AudioSession::kCategoryAmbient, &ignored);
    // A player that was ready before the callback was set might report no further change. If both
    // reports come, videoLoadSuccess keeps displayUI() from running twice.
    playerItemStatusChanged(static_cast<int>(player->status())); // the initial status
}

void RZNativeInterstitialView::loadImage(Slot slot, const plat::Value& asset) {
    // A missing asset leaves its slot empty and does not enter the group; decideReadiness finds
    // out whether the slot mattered.
    if (!asset.is_object())
        return;
    const plat::Value& s = member(asset, "scale");
    if (s.is_number()) {
        const double v = s.get<double>();
        // Only a finite scale above 0 replaces the slot's present one. Values such as 0 or -2 are
        // logged and ignored.
        if (std::isfinite(v) && v > 0)
            scales_[slot] = v;
        else
            RZLogWarn("Native ad %s: \"%s\" has scale %g; keeping %g", RZLog::escapedExcerpt(adId).c_str(),
                      kAssetKeys[slot], v, scales_[slot]);
    }
    const std::string url = text(member(asset, "url"));
    auto weak = weakSelf();
    // The load holds the group until it has left it, even when the view is gone by then.
    RZImageSource::shared().loadImageWithURL(
        url, text(member(asset, "checksum")),
        [weak, slot, url, keep = group_](const plat::Image& image) {
            auto self = weak.lock();
            if (!self)
                return;
            // A failed load leaves the slot empty and is only logged. It fails the ad only if
            // neither orientation has its full set of images.
            if (!image.isNull())
                self->images_[slot] = std::make_shared<const plat::Image>(image);
            else
                RZLogInfo(kImageLoadFailed, RZLog::escapedExcerpt(url).c_str());
        },
        group_.get());
}

void RZNativeInterstitialView::playerItemStatusChanged(int status) {
    using Status = plat::media::VideoPlayer::Status;
    switch (static_cast<Status>(status)) {
    case Status::Failed: {
        const std::string error = player ? player->error().localizedDescription() : std::string("no player");
        RZLogError("RZLoadErrorInternal: loading video error: \n%s", RZLog::escapedExcerpt(error).c_str());
        // Cleared so that canDisplay() refuses the ad and a later ready status counts as new.
        videoLoadSuccess = false;
        if (failCallback)
            failCallback(RZHError::errorWithCBLoadError(RZLoadErrorInternal,
                                                        "loading video error: \n" + error, kStatusLocation));
        break;
    }
    case Status::ReadyToPlay:
        // Repeated ready reports are ignored until a failed or unknown status has cleared the
        // flag.
        if (!videoLoadSuccess) {
            videoLoadSuccess = true;
            displayUI();
        }
        break;
    case Status::Unknown:
        RZLogInfo("AVPlayerItem status: AVPlayerStatusUnknown");
        videoLoadSuccess = false;
        break;
    }
}

void RZNativeInterstitialView::displayUI() {
    if (!group_)
        group_ = std::make_shared<plat::DispatchGroup>();
    // The counter is shared by all views and starts handing out numbers at 1, which leaves 0 to
    // mean that no decision is pending.
    static uint64_t rounds = 0;
    const uint64_t round = ++rounds;
    // A newer call replaces an older one: if round 7 is pending and round 8 begins, both the
    // notice and the time limit of round 7 find another number and do nothing.
    readinessRound_ = round;
    auto weak = weakSelf();
    // Runs once the image loads have left the group. This or the time limit decides, whichever
    // comes first.
    group_->notify(plat::DispatchQueue::main(), [weak, round] {
        if (auto self = weak.lock(); self && self->readinessRound_ == round)
            self->decideReadiness(false);
    });
    // A load that never ends must not keep the ad unready for ever.
    delayed_.push_back(plat::RunLoop::main().performAfter(RZImageSource::shared().timeLimit(), [weak, round] {
        if (auto self = weak.lock(); self && self->readinessRound_ == round)
            self->decideReadiness(true);
    }));
}

void RZNativeInterstitialView::decideReadiness(bool timedOut) {
    // Clearing the round makes the other of the two pending calls do nothing, so each round is
    // decided once.
    readinessRound_ = 0;
    // One orientation with its ad, frame and close images is enough; the other may be incomplete.
    const bool complete = (images_[AdLandscape] && images_[FrameLandscape] && images_[CloseLandscape]) ||
                          (images_[AdPortrait] && images_[FramePortrait] && images_[ClosePortrait]);
    // After a time-out the ad fails whatever images are in. A video ad also needs its player to
    // have become ready.
    if (!timedOut && complete && (mediaType == Image || videoLoadSuccess)) {
        setNeedsDisplay();
        setNeedsLayout();
        // Without its button or icon the confirmation is dropped rather than the ad, and
        // startPlayback then goes straight to the video.
        if (videoConfirmationEnabled &&
            (!images_[VideoConfirmationButton] || !images_[VideoConfirmationIcon]))
            videoConfirmationEnabled = false;
        // Readiness can be decided again if the player's status is lost and regained. The layout
        // is refreshed then, but the callback is not repeated.
        if (readyReported_)
            return;
        readyReported_ = true;
        if (readyToDisplayCallback)
            readyToDisplayCallback(nullptr);
        return;
    }
    if (timedOut)
        RZLogWarn("Native ad %s: its images took longer than %.0f s", RZLog::escapedExcerpt(adId).c_str(),
                  RZImageSource::shared().timeLimit());
    if (failCallback)
        failCallback(RZHError::errorWithCBLoadError(RZLoadErrorAssetDownloadFailure, kDisplayUIFailed,
                                                    kDisplayUILocation));
}

bool RZNativeInterstitialView::canDisplay() {
    // Tests what has loaded at this moment, without waiting for the group or asking whether
    // readiness was reported.
    if (mediaType == Video && !videoLoadSuccess)
        return false;
    return (images_[AdLandscape] && images_[FrameLandscape] && images_[CloseLandscape]) ||
           (images_[AdPortrait] && images_[FramePortrait] && images_[ClosePortrait]);
}

void RZNativeInterstitialView::destroy() {
    layer().setZPosition(0);
    removeFromSuperview();
    layer().removeAllAnimations();
    stopCurrentHudTimer();
    stopVideoProgressTimer();
    stopObserving();
    if (player) {
        // The callback goes before the pause, so a status change during the teardown does not
        // reach the view.
        player->setStatusCallback(nullptr);
        player->pause();
    }
    // The group's notice is not cancelled here, so the round is cleared instead; no round has the
    // number 0, and the late call does nothing.
    readinessRound_ = 0;
    stopWaitingForVideo();
    // Covers the control, toaster, delayed play and time limit calls, which were all stored here
    // when they were scheduled.
    for (auto id : delayed_)
        plat::RunLoop::main().cancel(id);
    delayed_.clear();
    // Loads still running hold their own reference to the group and can leave it after the view
    // has let go.
    group_.reset();
    videoAdControlsView->setTouchUpCallback(nullptr);
}

bool RZNativeInterstitialView::needsIPhonePortrait() const {
    const int o = RZPresentationHost::shared().orientation();
    // Orientation 1 with idiom 0 gives true when supportedOrientations_ is 6, and false when it is
    // 24, since bit 2 is then not set.
    return (o == 1 || o == 2) && RZPresentationHost::shared().userInterfaceIdiom() == 0 &&
           (supportedOrientations_ & 2) != 0;
}

bool RZNativeInterstitialView::fullscreen() const {
    // The portrait phone layout takes precedence, so this and needsIPhonePortrait() are never both
    // true. Playback joins the two with "or" to know whether the close button has to move.
    return fullscreen_ && !needsIPhonePortrait();
}

bool RZNativeInterstitialView::shouldAdjustFrameForStatusBar() {
    // Image ads never ask for the adjustment, and a video does so only in the two layouts for
    // which playback also moves the close button.
    return mediaType == Video && RZPresentationHost::shared().statusBarBehavior() == 2 &&
           (needsIPhonePortrait() || fullscreen());
}

} // namespace ads
