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
#include "ads/view/RZNativeAssetSource.h"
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

using plat::Rect;
using plat::Size;
using plat::ui::View;

constexpr const char* kPrepareLocation = "-[RZNativeInterstitialView prepareWithResponse:]";
constexpr const char* kStatusLocation =
    "-[RZNativeInterstitialView observeValueForKeyPath:ofObject:change:context:]";
constexpr const char* kDisplayUILocation = "__37-[RZNativeInterstitialView displayUI]_block_invoke";
constexpr const char* kNoVideoMessage = "RZLoadErrorInternal: videoUrl is null";
constexpr const char* kDisplayUIFailed = "RZLoadErrorInternal: displayUI failed";
constexpr const char* kImageLoadFailed = "RZWebImageCache:loadImageWithURL failed for %s";
constexpr const char* kGrey = "5d5d5d";
constexpr double kReplayGap = 10; // at least, between the replay and close buttons

// Runs `changes` as one view animation; `done(finished)` runs when it stops.
void animate(double duration, const std::function<void()>& changes,
             std::function<void(bool)> done = nullptr) {
    View::beginAnimations("RZNativeInterstitial");
    View::setAnimationDuration(duration);
    if (done)
        View::setAnimationDidStop([done](const std::string&, bool finished, long) { done(finished); });
    changes();
    View::commitAnimations();
}

bool isTrue(const plat::Value& v) {
    if (v.is_boolean())
        return v.get<bool>();
    if (v.is_number())
        return v.get<double>() != 0;
    if (v.is_string())
        return v.get<std::string>() == "true" || v.get<std::string>() == "1" || v.get<std::string>() == "YES";
    return false;
}

std::string text(const plat::Value& v) {
    return v.is_string() ? v.get<std::string>() : std::string();
}

const plat::Value& member(const plat::Value& dict, const char* key) {
    static const plat::Value none;
    if (!dict.is_object())
        return none;
    auto it = dict.find(key);
    return it == dict.end() ? none : *it;
}

bool has(const plat::Value& dict, const char* key) {
    return dict.is_object() && dict.contains(key) && !dict.at(key).is_null();
}

// A finite double of a response value; `fallback` for anything else.
double number(const plat::Value& v, double fallback = 0) {
    double d = fallback;
    if (v.is_number())
        d = v.get<double>();
    else if (v.is_string()) {
        char* end = nullptr;
        const std::string s = v.get<std::string>();
        d = std::strtod(s.c_str(), &end);
        if (end == s.c_str())
            d = fallback;
    }
    return std::isfinite(d) ? d : fallback;
}

// Whole numbers for tracking and coordinates: never NaN or infinity into a report.
double finite(double v) {
    return std::isfinite(v) ? v : 0;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// RZTouchButton

std::shared_ptr<RZTouchButton> RZTouchButton::make(const std::string& accessibilityIdentifier) {
    auto b = std::make_shared<RZTouchButton>();
    b->accessibilityIdentifier = accessibilityIdentifier;
    return b;
}

void RZTouchButton::touchesEnded(const plat::ui::TouchSet& touches, const plat::ui::Event& event) {
    if (!touches.empty())
        lastTouch = touches.front()->locationInView(this);
    Button::touchesEnded(touches, event);
}

// ---------------------------------------------------------------------------------------------
// Creation

std::shared_ptr<RZNativeInterstitialView> RZNativeInterstitialView::create(const Rect& frame) {
    return std::make_shared<RZNativeInterstitialView>(frame);
}

RZNativeInterstitialView::RZNativeInterstitialView(const Rect& frame) : View(frame) {
    scales_.fill(1.0);
    scales_[PostVideoRewardIcon] = 0.0; // drawn at a fixed size; never divided by
    setOpaque(false);
    setBackgroundColor(plat::Color::clear());

    fullscreenBackground = std::make_shared<View>(Rect{});
    fullscreenBackground->setBackgroundColor(plat::Color::black());
    addSubview(fullscreenBackground);

    frameUnit = std::make_shared<plat::ui::ImageView>(Rect{});
    addSubview(frameUnit);

    adUnit = RZTouchButton::make("RZAd");
    adUnit->addTarget([this](plat::ui::Control& c) { click(&c); }, plat::ui::TouchUpInside);
    addSubview(adUnit);

    replayButton = RZTouchButton::make("RZReplay");
    replayButton->setOpaque(false);
    replayButton->setAlpha(0);
    replayButton->addTarget([this](plat::ui::Control&) { replay(); }, plat::ui::TouchUpInside);
    addSubview(replayButton);

    initVideo();
    initVideoControls();

    closeButton = RZTouchButton::make("RZClose");
    closeButton->setOpaque(false);
    closeButton->addTarget([this](plat::ui::Control&) { close(); }, plat::ui::TouchUpInside);
    addSubview(closeButton);

    setOrientation(RZPresentationHost::shared().orientation());
    preroll_popup_fullscreen = false;
}

RZNativeInterstitialView::~RZNativeInterstitialView() {
    stopCurrentHudTimer();
    stopVideoProgressTimer();
    for (auto id : delayed_)
        plat::RunLoop::main().cancel(id);
    if (player) {
        player->setStatusCallback(nullptr);
        player->setEndCallback(nullptr);
    }
}

void RZNativeInterstitialView::initVideo() {
    playerLayer = std::make_shared<plat::media::PlayerView>(Rect{});
    // A clip of another shape than its rectangle is fitted inside it: the bars beside it are
    // black, as a player's are, and the controls' bottom bar lies on them, not on the game.
    playerLayer->setBackgroundColor(plat::Color::black());
    addSubview(playerLayer);
}

void RZNativeInterstitialView::initVideoControls() {
    const bool pad = RZPresentationHost::shared().userInterfaceIdiom() == 1;
    const plat::Color grey = *RZColor::colorWithHexString(kGrey);

    videoAdControlsView = std::make_shared<RZTouchCallbackView>(Rect{});
    videoAdControlsView->setHidden(true);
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

std::weak_ptr<RZNativeInterstitialView> RZNativeInterstitialView::weakSelf() {
    return std::static_pointer_cast<RZNativeInterstitialView>(shared_from_this());
}

void RZNativeInterstitialView::track(const std::string& kind, plat::Value fields) {
    RZPresentationHost::shared().track(kind, fields);
}

const plat::Value& RZNativeInterstitialView::asset(const char* key) const {
    return member(assets, key);
}

plat::Value RZNativeInterstitialView::uxDictionary(const char* key) const {
    const plat::Value& v = member(ux, key);
    return v.is_object() ? v : plat::Value::object();
}

std::optional<plat::Color> RZNativeInterstitialView::uxColor(const plat::Value& holder, const char* key,
                                                             const char* what) const {
    const plat::Value& v = member(holder, key);
    if (auto c = RZColor::colorWithHexString(text(v)))
        return c;
    RZLogWarn("Invalid color value for %s: '%s'; keeping its default colour", what, v.dump().c_str());
    return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Preparation and readiness

void RZNativeInterstitialView::prefetchAssets(const plat::Value& assets) {
    for (const char* key : kAssetKeys)
        prefetchWebImage(member(assets, key));
}

void RZNativeInterstitialView::prefetchWebImage(const plat::Value& asset) {
    if (!asset.is_object())
        return;
    RZNativeAssetSource::shared().loadImageWithURL(
        text(member(asset, "url")), text(member(asset, "checksum")), [](RZNativeAssetSource::ImagePtr) {},
        nullptr);
}

plat::Value RZNativeInterstitialView::prepareWithResponse(const plat::Value& response) {
    adId = text(member(response, "ad_id"));
    if (text(member(response, "media-type")) == "video")
        mediaType = Video;
    const plat::Value& a = member(response, "assets");
    const plat::Value& u = member(response, "ux");
    if (!a.is_null() && !a.is_object())
        RZLogWarn("Native ad %s: \"assets\" is not a dictionary", adId.c_str());
    if (!u.is_null() && !u.is_object())
        RZLogWarn("Native ad %s: \"ux\" is not a dictionary", adId.c_str());
    assets = a.is_object() ? a : plat::Value::object();
    ux = u.is_object() ? u : plat::Value::object();

    if (has(assets, "ad-portrait") && has(assets, "frame-portrait") && has(assets, "close-portrait"))
        supportedOrientations_ |= 2 | 4;
    if (has(assets, "ad-landscape") && has(assets, "frame-landscape") && has(assets, "close-landscape") &&
        (mediaType != Video || (has(assets, "video-landscape") && has(assets, "replay-landscape"))))
        supportedOrientations_ |= 8 | 16;

    if (!group_)
        group_ = std::make_shared<plat::DispatchGroup>();
    for (int slot = AdLandscape; slot <= ClosePortrait; ++slot)
        loadImage(static_cast<Slot>(slot), asset(kAssetKeys[slot]));

    if (mediaType == Video) {
        fullscreen_ = isTrue(member(response, "fullscreen"));
        preroll_popup_fullscreen = isTrue(member(response, "preroll_popup_fullscreen"));
        for (int slot = ReplayLandscape; slot < kSlotCount; ++slot)
            loadImage(static_cast<Slot>(slot), asset(kAssetKeys[slot]));

        videoAdControlsView->setHidden(false);
        videoControlsTogglable = isTrue(member(ux, "video-controls-togglable"));
        videoProgressTimerEnabled = isTrue(member(ux, "video-progress-timer-enabled"));
        if (videoControlsTogglable)
            videoAdControlClickButton->setHidden(false);
        if (!has(assets, "video-click-button"))
            videoAdControlsDarkViewTop->setAlpha(0);

        const plat::Value& video =
            has(assets, "video-landscape") ? asset("video-landscape") : asset("video-portrait");
        videoId = text(member(video, "id"));
        std::optional<std::string> localFile;
        if (member(video, "local-file").is_string())
            localFile = text(member(video, "local-file"));
        std::optional<std::string> url;
        if (video.is_object())
            url = RZNativeAssetSource::shared().videoURLWithID(videoId, localFile);
        if (!url) {
            if (failCallback)
                failCallback(
                    RZHError::errorWithCBLoadError(RZLoadErrorInternal, kNoVideoMessage, kPrepareLocation));
            return plat::Value::object();
        }
        player = std::make_shared<plat::media::VideoPlayer>(*url);
        auto weak = weakSelf();
        player->setStatusCallback([weak](plat::media::VideoPlayer::Status s) {
            if (auto self = weak.lock())
                self->playerItemStatusChanged(static_cast<int>(s));
        });
        playerLayer->setPlayer(player);
        plat::Error ignored;
        plat::AudioSession::sharedInstance().setCategory(plat::AudioSession::kCategoryAmbient, &ignored);
        playerItemStatusChanged(static_cast<int>(player->status())); // the initial status

        const plat::Value progress = uxDictionary("progress");
        if (has(progress, "background-color") && has(progress, "border-color") &&
            has(progress, "progress-color") && has(progress, "radius")) {
            if (auto c = uxColor(progress, "background-color", "the progress bar's background"))
                progressIndicator->bgColor = *c;
            if (auto c = uxColor(progress, "border-color", "the progress bar's border"))
                progressIndicator->borderColor = *c;
            if (auto c = uxColor(progress, "progress-color", "the progress bar"))
                progressIndicator->progressColor = *c;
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
        if (has(toaster, "title") && has(toaster, "tagline")) {
            postVideoToasterEnabled = true;
            postVideoControlsTitle->setText(text(member(toaster, "title")));
            postVideoControlsTagline->setText(text(member(toaster, "tagline")));
        }
        const plat::Value confirmation = uxDictionary("confirmation");
        if (has(confirmation, "text") && has(confirmation, "color")) {
            videoConfirmationEnabled = true;
            if (auto c = uxColor(confirmation, "color", "the confirmation"))
                videoConfirmationView->setBackgroundColor(*c);
            videoConfirmationLabel->setText(text(member(confirmation, "text")));
        }
        if (has(ux, "post-video-reward-toaster")) {
            const plat::Value reward = uxDictionary("post-video-reward-toaster");
            postVideoNotificationEnabled = true;
            postVideoNotification->setPosition(text(member(reward, "position")) == "inside-top"
                                                   ? RZToasterView::Top
                                                   : RZToasterView::Bottom);
            postVideoNotificationText->setText(text(member(reward, "text")));
        }
    }
    if (mediaType == Image)
        displayUI();
    return plat::Value::object();
}

void RZNativeInterstitialView::loadImage(Slot slot, const plat::Value& asset) {
    if (!asset.is_object())
        return;
    const plat::Value& s = member(asset, "scale");
    if (s.is_number()) {
        const double v = s.get<double>();
        if (std::isfinite(v) && v > 0)
            scales_[slot] = v;
        else
            RZLogWarn("Native ad %s: \"%s\" has scale %g; keeping %g", adId.c_str(), kAssetKeys[slot], v,
                      scales_[slot]);
    }
    const std::string url = text(member(asset, "url"));
    auto weak = weakSelf();
    // The load holds the group until it has left it, even when the view is gone by then.
    RZNativeAssetSource::shared().loadImageWithURL(
        url, text(member(asset, "checksum")),
        [weak, slot, url, keep = group_](RZNativeAssetSource::ImagePtr image) {
            auto self = weak.lock();
            if (!self)
                return;
            if (image && !image->isNull())
                self->images_[slot] = std::move(image);
            else
                RZLogInfo(kImageLoadFailed, url.c_str());
        },
        group_.get());
}

void RZNativeInterstitialView::playerItemStatusChanged(int status) {
    using Status = plat::media::VideoPlayer::Status;
    switch (static_cast<Status>(status)) {
    case Status::Failed: {
        const std::string error = player ? player->error().localizedDescription() : std::string("no player");
        RZLogError("RZLoadErrorInternal: loading video error: \n%s", error.c_str());
        videoLoadSuccess = false;
        if (failCallback)
            failCallback(RZHError::errorWithCBLoadError(RZLoadErrorInternal,
                                                        "loading video error: \n" + error, kStatusLocation));
        break;
    }
    case Status::ReadyToPlay:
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
    static uint64_t rounds = 0;
    const uint64_t round = ++rounds;
    readinessRound_ = round;
    auto weak = weakSelf();
    group_->notify(plat::DispatchQueue::main(), [weak, round] {
        if (auto self = weak.lock(); self && self->readinessRound_ == round)
            self->decideReadiness(false);
    });
    // A load that never ends must not keep the ad unready for ever.
    delayed_.push_back(
        plat::RunLoop::main().performAfter(RZNativeAssetSource::shared().imageLoadTimeLimit(), [weak, round] {
            if (auto self = weak.lock(); self && self->readinessRound_ == round)
                self->decideReadiness(true);
        }));
}

void RZNativeInterstitialView::decideReadiness(bool timedOut) {
    readinessRound_ = 0;
    const bool complete = (images_[AdLandscape] && images_[FrameLandscape] && images_[CloseLandscape]) ||
                          (images_[AdPortrait] && images_[FramePortrait] && images_[ClosePortrait]);
    if (!timedOut && complete && (mediaType == Image || videoLoadSuccess)) {
        setNeedsDisplay();
        setNeedsLayout();
        if (videoConfirmationEnabled &&
            (!images_[VideoConfirmationButton] || !images_[VideoConfirmationIcon]))
            videoConfirmationEnabled = false;
        if (readyReported_)
            return;
        readyReported_ = true;
        if (readyToDisplayCallback)
            readyToDisplayCallback(nullptr);
        return;
    }
    if (timedOut)
        RZLogWarn("Native ad %s: its images took longer than %.0f s", adId.c_str(),
                  RZNativeAssetSource::shared().imageLoadTimeLimit());
    if (failCallback)
        failCallback(RZHError::errorWithCBLoadError(RZLoadErrorAssetDownloadFailure, kDisplayUIFailed,
                                                    kDisplayUILocation));
}

bool RZNativeInterstitialView::canDisplay() {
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
        player->setStatusCallback(nullptr);
        player->pause();
    }
    readinessRound_ = 0;
    for (auto id : delayed_)
        plat::RunLoop::main().cancel(id);
    delayed_.clear();
    group_.reset();
    videoAdControlsView->setTouchUpCallback(nullptr);
}

bool RZNativeInterstitialView::needsIPhonePortrait() const {
    const int o = RZPresentationHost::shared().orientation();
    return (o == 1 || o == 2) && RZPresentationHost::shared().userInterfaceIdiom() == 0 &&
           (supportedOrientations_ & 2) != 0;
}

bool RZNativeInterstitialView::fullscreen() const {
    return fullscreen_ && !needsIPhonePortrait();
}

bool RZNativeInterstitialView::shouldAdjustFrameForStatusBar() {
    return mediaType == Video && RZPresentationHost::shared().statusBarBehavior() == 2 &&
           (needsIPhonePortrait() || fullscreen());
}

// ---------------------------------------------------------------------------------------------
// Layout

bool RZNativeInterstitialView::portraitClass() const {
    return orientation() == 1 || orientation() == 2;
}

Size RZNativeInterstitialView::imageSize(Slot slot) const {
    const ImagePtr& image = images_[slot];
    if (!image)
        return {0, 0};
    const double s = std::isfinite(scales_[slot]) && scales_[slot] > 0 ? scales_[slot] : 1.0;
    return {image->pixelWidth() / s, image->pixelHeight() / s};
}

Rect RZNativeInterstitialView::offsetRect(const Rect& rect, const plat::Value& offsetHolder) {
    const plat::Value& offset = member(offsetHolder, "offset");
    const double dx = static_cast<float>(number(member(offset, "x")));
    const double dy = static_cast<float>(number(member(offset, "y")));
    return {rect.origin.x + dx, rect.origin.y + dy, rect.size.width, rect.size.height};
}

// Buttons take their images as background images: drawn into the frame the image's size and
// scale gave, whatever the decoded image's own scale.
void RZNativeInterstitialView::layoutSubviews() {
    if (superview())
        setFrame(superview()->frame());
    const Rect b = bounds();
    const bool portrait = portraitClass();

    const Slot frameSlot = portrait ? FramePortrait : FrameLandscape;
    const Size fs = imageSize(frameSlot);
    const Rect frameRect =
        offsetRect({b.size.width / 2 - fs.width / 2, b.size.height / 2 - fs.height / 2, fs.width, fs.height},
                   asset(kAssetKeys[frameSlot]));
    frameUnit->setFrame(frameRect);
    frameUnit->setImage(images_[frameSlot] ? *images_[frameSlot] : plat::Image());

    const Slot adSlot = portrait ? AdPortrait : AdLandscape;
    const Size as = imageSize(adSlot);
    const Rect adRect =
        offsetRect({b.size.width / 2 - as.width / 2, b.size.height / 2 - as.height / 2, as.width, as.height},
                   asset(kAssetKeys[adSlot]));
    adUnit->setFrame(adRect);
    adUnit->setBackgroundImage(images_[adSlot] ? *images_[adSlot] : plat::Image());

    layoutCloseButton();
    layoutVideoControlsWithAdFrame(adRect);
}

namespace {

struct Anchor {
    double x, y;
};

Anchor closeAnchor(bool pad, bool portrait) {
    if (pad)
        return portrait ? Anchor{280, -375} : Anchor{375, -280};
    return portrait ? Anchor{120, -175} : Anchor{195, -100};
}

} // namespace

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
        const bool corner = (needsIPhonePortrait() && ((videoPlaying && playCount > 0) || !videoFinished)) ||
                            (fullscreen() && videoPlaying) ||
                            (preroll_popup_fullscreen && !videoFinished && playCount == 0);
        if (corner) {
            r.origin.x = b.size.width - s.width;
            r.origin.y = b.origin.y + videoAdControlClickButton->frame().origin.y;
            if (RZPresentationHost::shared().statusBarBehavior() == 1)
                r.origin.y += RZPresentationHost::shared().statusBarHeight();
        }
    }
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
    Rect R = b;
    auto imagesAlpha = [&](double alpha) {
        frameUnit->setAlpha(alpha);
        adUnit->setAlpha(alpha);
    };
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
        if (videoFinished) {
            fullscreenBackground->setAlpha(0);
            fullscreenBackground->setFrame(b);
        }
        imagesAlpha(1);
    }
    if (videoPlaying)
        imagesAlpha(0);

    playerLayer->setFrame(R);
    videoAdControlsView->setFrame(R);
    layoutReplayButton();

    const double w = R.size.width, h = R.size.height;
    videoAdControlsDarkViewBottom->setFrame({0, h - 32.5 + (orientation() == 4 ? 0.25 : 0), w, 32.5});
    const double t = videoProgressTimerEnabled ? 40 : 0;
    progressIndicator->setFrame({10 + t, 13, w - 20 - t, 10});
    if (videoProgressTimerEnabled)
        progressTimer->setFrame({0, 12, 50, 12});

    if (videoControlsTogglable) {
        const Size cs = imageSize(VideoClickButton);
        const plat::Point origin = nip || fs ? plat::Point{3, 3} : plat::Point{w - 3 - cs.width, 3};
        videoAdControlClickButton->setFrame(offsetRect({origin, cs}, asset("video-click-button")));
        videoAdControlClickButton->setBackgroundImage(images_[VideoClickButton] ? *images_[VideoClickButton]
                                                                                : plat::Image());
        double y = 0;
        if (!nip && orientation() == 3)
            y = -0.25;
        if (RZPresentationHost::shared().statusBarBehavior() == 1 && (nip || fs))
            y += RZPresentationHost::shared().statusBarHeight();
        videoAdControlsDarkViewTop->setFrame({0, y, w, cs.height + 6});
    }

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
    for (auto [label, y] :
         {std::pair{postVideoControlsTitle.get(), 7.0}, std::pair{postVideoControlsTagline.get(), 25.0}}) {
        label->sizeToFit();
        const Size fit = label->bounds().size;
        label->setFrame({50, y, std::min(fit.width, textWidth), fit.height});
    }

    const bool pad = RZPresentationHost::shared().userInterfaceIdiom() == 1;
    const double NH = pad ? 80 : 45, IS = pad ? 50 : 30, G = pad ? 14 : 10;
    if (postVideoNotificationEnabled) {
        const bool insideTop =
            text(member(uxDictionary("post-video-reward-toaster"), "position")) == "inside-top";
        postVideoNotification->setFrame(insideTop ? Rect{R.origin.x, R.origin.y, w, NH}
                                                  : Rect{0, b.size.height - NH, b.size.width, NH});
        postVideoNotificationText->sizeToFit();
        const Size ts = postVideoNotificationText->bounds().size;
        const double th = postVideoNotification->bounds().size.height;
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
    if (images_[VideoConfirmationIcon]) {
        videoConfirmationLabel->setBounds({0, 0, 0, 0});
        if (nip)
            videoConfirmationLabel->setNumberOfLines(0);
        videoConfirmationLabel->sizeToFit();
        double lw = videoConfirmationLabel->bounds().size.width,
               lh = videoConfirmationLabel->bounds().size.height;
        if (nip && lw > 180) {
            lw = 180;
            lh = 50;
        }
        const Size bs2 = imageSize(VideoConfirmationButton);
        const double rowW = IS + 15 + lw, rowH = std::max(IS, lh), blockH = rowH + 15 + bs2.height;
        const double rowX = w / 2 - rowW / 2, top = h / 2 - blockH / 2, cy = top + rowH / 2;
        videoConfirmationIconImageView->setFrame({rowX, cy - IS / 2, IS, IS});
        videoConfirmationIconImageView->setImage(*images_[VideoConfirmationIcon]);
        videoConfirmationLabel->setFrame({rowX + IS + 15, cy - lh / 2, lw, lh});
        videoConfirmationButton->setFrame({w / 2 - bs2.width / 2, top + rowH + 15, bs2.width, bs2.height});
        videoConfirmationButton->setBackgroundImage(
            images_[VideoConfirmationButton] ? *images_[VideoConfirmationButton] : plat::Image());
        bringSubviewToFront(closeButton.get());
    }
}

// ---------------------------------------------------------------------------------------------
// Playback

void RZNativeInterstitialView::startPlayback(bool replaying) {
    if (mediaType != Video || videoPlaying)
        return;
    videoFinished = false;
    if (!replaying)
        playerLayer->setAlpha(0);

    if (videoConfirmationEnabled) {
        state = Confirming;
        adUnit->setAlpha(1);
        frameUnit->setAlpha(1);
        track("confirmation-show", {{"kind", kConfirmationKind}, {"adId", adId}});
        videoAdControlsView->setAlpha(videoControlsTogglable ? 0 : 1);
        videoConfirmationView->setHidden(false);
        videoConfirmationView->setAlpha(0);
        animate(kAnimation, [this] { videoConfirmationView->setAlpha(1); });
        return;
    }

    state = Playing;
    if (displayCallback && playCount == 0)
        displayCallback(nullptr);
    playerLayerHack();
    playerLayer->setAlpha(1);
    if (player) {
        player->seekToStart();
        player->play();
    }
    videoPlaying = true;
    ++playCount;
    layoutCloseButton();
    track("playback-start", {{"id", videoId}, {"adId", adId}, {"playCount", std::to_string(playCount)}});

    auto weak = weakSelf();
    const plat::Value timer = uxDictionary("timer");
    if (playCount == 1 && has(timer, "delay")) {
        RZLogVerbose("controls starting %s, setting timer", videoControlsTogglable ? "visible" : "hidden");
        videoControlsViewVisible = videoControlsTogglable;
        videoAdControlsView->setAlpha(videoControlsTogglable ? 1 : 0);
        const double delay = std::max(0.0, number(member(timer, "delay")));
        delayed_.push_back(plat::RunLoop::main().performAfter(delay, [weak] {
            auto self = weak.lock();
            if (!self)
                return;
            RZLogVerbose("controls %s automatically from timer",
                         self->videoControlsTogglable ? "hidden" : "shown");
            animate(kAnimation, [&] {
                self->videoControlsViewVisible = !self->videoControlsTogglable;
                self->videoAdControlsView->setAlpha(self->videoControlsTogglable ? 0 : 1);
            });
        }));
    } else {
        videoControlsViewVisible = !videoControlsTogglable;
        videoAdControlsView->setAlpha(videoControlsTogglable ? 0 : 1);
    }

    if (playCount == 1) {
        const plat::Value& landscape = asset("close-landscape");
        const plat::Value& portrait = asset("close-portrait");
        if (!has(landscape, "delay") && !has(portrait, "delay")) {
            animate(kAnimation, [this] { closeButton->setAlpha(0); });
            setCloseInteraction(false);
        } else {
            setCloseInteraction(false);
            closeButton->setAlpha(0);
            const double l = number(member(landscape, "delay")), p = number(member(portrait, "delay"));
            double delay = 0;
            if (l > 0 || p > 0)
                delay = portraitClass() && has(portrait, "delay") ? p : l;
            closeButtonDelayInSeconds = delay > 0 ? static_cast<uint64_t>(delay) : 0;
            if (closeButtonDelayInSeconds == 0)
                animate(
                    kAnimation, [this] { closeButton->setAlpha(1); },
                    [weak](bool) {
                        if (auto self = weak.lock())
                            self->setCloseInteraction(true);
                    });
        }
    }

    const double d = player ? player->duration() : 0;
    videoDuration = std::isfinite(d) && d > 0 ? d : 0;
    RZLogInfo("starting video ad playback, 0s / %.2fs", videoDuration);

    observeWhilePlaying();
    stopVideoProgressTimer();
    // Every frame tick, never a zero interval that would spin the run loop.
    videoProgressTimer = plat::Timer::scheduled(
        plat::media::VideoPlayer::kFrameInterval, true,
        [weak](plat::Timer&) {
            if (auto self = weak.lock())
                self->updateVideoProgress();
        },
        &plat::RunLoop::main());
}

void RZNativeInterstitialView::setCloseInteraction(bool on) {
    closeButton->setUserInteractionEnabled(on);
}

void RZNativeInterstitialView::observeWhilePlaying() {
    stopObserving();
    auto weak = weakSelf();
    if (player)
        player->setEndCallback([weak] {
            if (auto self = weak.lock())
                self->videoDidPlayToEndTime();
        });
    auto& center = plat::NotificationCenter::defaultCenter();
    observers_.push_back(center.addObserver(plat::Application::DidBecomeActiveNotification, nullptr,
                                            [weak](const plat::Notification&) {
                                                if (auto self = weak.lock())
                                                    self->didBecomeActive();
                                            }));
    observers_.push_back(center.addObserver(plat::Application::WillResignActiveNotification, nullptr,
                                            [weak](const plat::Notification&) {
                                                if (auto self = weak.lock())
                                                    self->willResignActive();
                                            }));
}

void RZNativeInterstitialView::stopObserving() {
    observers_.clear();
    if (player)
        player->setEndCallback(nullptr);
}

void RZNativeInterstitialView::updateVideoProgress() {
    double current = player ? player->currentTime() : 0;
    double duration = player ? player->duration() : 0;
    current = std::isfinite(current) ? current : 0;
    duration = std::isfinite(duration) ? duration : 0;
    progressIndicator->setCurrentPercentage(videoDuration > 0 ? current / videoDuration : 0);
    const double s = std::floor(current);
    if (s != currentSecond) {
        currentSecond = s;
        char label[32];
        const long whole = static_cast<long>(s);
        std::snprintf(label, sizeof label, "%02ld:%02ld", whole / 60, whole % 60);
        progressTimer->setText(label);
    }
    if (static_cast<double>(closeButtonDelayInSeconds) <= current && closeButton->alpha() == 0 &&
        closeButtonDelayInSeconds != 0 && duration - current > kCloseRevealMargin) {
        track("close-show",
              {{"id", videoId}, {"adId", adId}, {"delay", std::to_string(closeButtonDelayInSeconds)}});
        auto weak = weakSelf();
        animate(
            kAnimation, [this] { closeButton->setAlpha(1); },
            [weak](bool) {
                if (auto self = weak.lock())
                    self->setCloseInteraction(true);
            });
    }
}

void RZNativeInterstitialView::stopVideoProgressTimer() {
    if (videoProgressTimer)
        videoProgressTimer->invalidate();
    videoProgressTimer.reset();
}

void RZNativeInterstitialView::videoDidPlayToEndTime() {
    videoFinished = true;
    stopPlayback();
    if (playbackCompletedCallback && playCount <= 1)
        playbackCompletedCallback();
}

void RZNativeInterstitialView::stopPlayback() {
    auto teardown = [this] {
        if (player)
            player->pause();
        videoPlaying = false;
        track("playback-stop", {{"id", videoId}, {"adId", adId}});
        stopObserving();
        stopVideoProgressTimer();
    };
    if (mediaType == Video && videoPlaying) {
        teardown();
        auto weak = weakSelf();
        if (videoFinished && has(ux, "post-video-reward-toaster") && playCount < 2) {
            postVideoNotification->setHidden(false);
            postVideoNotification->showAnimated(true);
            delayed_.push_back(plat::RunLoop::main().performAfter(kRewardToasterTime, [weak] {
                if (auto self = weak.lock(); self && !self->postVideoNotification->isHidden())
                    self->postVideoNotification->hideAnimated(true);
            }));
        }
        adUnit->setAlpha(1);
        frameUnit->setAlpha(1);
        const bool corner = needsIPhonePortrait() || fullscreen();
        animate(
            kAnimation,
            [&] {
                playerLayer->setAlpha(0);
                fullscreenBackground->setAlpha(0);
                if (corner) {
                    closeButton->setAlpha(0);
                    setCloseInteraction(false);
                }
            },
            [weak, corner](bool finished) {
                auto self = weak.lock();
                // Closed (or cut short) while the video faded out: the end screen never comes.
                if (!self || !finished || self->closing)
                    return;
                self->state = Finished;
                if (self->postVideoToasterEnabled && self->images_[PostVideoButton] &&
                    self->images_[PostVideoIcon]) {
                    self->postVideoControls->setHidden(false);
                    self->postVideoControls->showAnimated(true);
                }
                if (corner)
                    self->layoutCloseButton();
                animate(
                    kAnimation,
                    [&] {
                        self->videoAdControlsView->setAlpha(0);
                        self->replayButton->setAlpha(1);
                        self->closeButton->setAlpha(1);
                    },
                    [weak](bool) {
                        if (auto s = weak.lock(); s && !s->closing)
                            s->setCloseInteraction(true);
                    });
            });
    } else if (closing) {
        teardown();
        stopCurrentHudTimer();
    }
}

void RZNativeInterstitialView::replay() {
    if (!replayButton->isUserInteractionEnabled())
        return;
    replayButton->setUserInteractionEnabled(false);
    postVideoNotification->hideAnimated(true);
    postVideoControls->hideAnimated(true);
    track("replay", {{"id", videoId}, {"adId", adId}});
    if (videoPlaying)
        stopPlayback();
    playerLayer->setAlpha(0);
    bringSubviewToFront(closeButton.get());
    const bool corner = needsIPhonePortrait() || fullscreen();
    auto weak = weakSelf();
    animate(
        kAnimation,
        [&] {
            fullscreenBackground->layer().setZPosition(10);
            if (!corner) {
                replayButton->setAlpha(0);
                playerLayer->setAlpha(1);
            } else {
                fullscreenBackground->setAlpha(1);
                setCloseInteraction(false);
            }
        },
        [weak, corner](bool finished) {
            auto self = weak.lock();
            if (!self || !finished)
                return;
            animate(
                kAnimation,
                [&] {
                    self->adUnit->setAlpha(0);
                    self->replayButton->setAlpha(0);
                    if (corner)
                        self->closeButton->setAlpha(0);
                },
                [weak](bool finished2) {
                    auto s = weak.lock();
                    if (!s || !finished2)
                        return;
                    s->fullscreenBackground->layer().setZPosition(0);
                    RZLogVerbose("replay initiated");
                    s->setCloseInteraction(true);
                    s->replayButton->setUserInteractionEnabled(true);
                    if (!s->closing)
                        s->startPlayback(true);
                    animate(
                        kCloseReturnAnimation, [&] { s->closeButton->setAlpha(1); },
                        [weak](bool) {
                            if (auto s2 = weak.lock())
                                s2->bringSubviewToFront(s2->closeButton.get());
                        });
                });
        });
}

void RZNativeInterstitialView::play() {
    if (state != Playing || videoFinished)
        return;
    playerLayerHack();
    videoPlaying = true;
    if (player)
        player->play();
}

void RZNativeInterstitialView::pause() {
    if (!videoPlaying)
        return;
    if (player)
        player->pause();
    videoPlaying = false;
}

void RZNativeInterstitialView::delayedPlay() {
    auto weak = weakSelf();
    delayed_.push_back(plat::RunLoop::main().performAfter(kDelayedPlay, [weak] {
        if (auto self = weak.lock(); self && self->state == Playing)
            self->play();
    }));
}

void RZNativeInterstitialView::didBecomeActive() {
    RZLogInfo("Video didBecomeActive");
    const double rate = player ? player->rate() : 0;
    if (!videoPlaying && rate < 1 && !closing && !RZDefaultViewController::shared().loadingView() &&
        !RZPresentationHost::shared().appSheetVisible()) {
        RZLogInfo("Video play");
        play();
    }
}

void RZNativeInterstitialView::willResignActive() {
    RZLogInfo("Video willResignActive");
    if (videoPlaying && player && player->rate() > 0) {
        RZLogInfo("Video pause");
        pause();
    }
}

void RZNativeInterstitialView::playerLayerHack() {
    bringSubviewToFront(playerLayer.get());
    bringSubviewToFront(videoAdControlsView.get());
    bringSubviewToFront(closeButton.get());
    if (superview())
        superview()->bringSubviewToFront(this);
}

double RZNativeInterstitialView::currentItemPlayTime() const {
    return player ? player->currentTime() : std::nan("");
}

double RZNativeInterstitialView::currentItemPlayableDuration() const {
    // The whole clip is local, so what is loaded reaches its end once it is ready.
    if (!player || player->status() != plat::media::VideoPlayer::Status::ReadyToPlay)
        return std::nan("");
    return player->duration();
}

double RZNativeInterstitialView::playTime() const {
    const double t = currentItemPlayTime();
    return std::isfinite(t) ? t : 0;
}

double RZNativeInterstitialView::playableDuration() const {
    const double d = currentItemPlayableDuration();
    return std::isfinite(d) ? d : 0;
}

// ---------------------------------------------------------------------------------------------
// Controls and the user's actions

void RZNativeInterstitialView::touchesBegan(const plat::ui::TouchSet& touches, const plat::ui::Event& event) {
    if (!videoControlsTogglable || !videoPlaying || touches.empty()) {
        View::touchesBegan(touches, event);
        return;
    }
    const plat::Point p = touches.front()->locationInView(this);
    const Rect target = needsIPhonePortrait() || fullscreen() ? frame() : adUnit->frame();
    if (target.contains(p)) {
        RZLogVerbose("toggling video controls");
        hudClick();
    }
}

void RZNativeInterstitialView::hudClick() {
    if (!videoControlsTogglable || !videoPlaying)
        return;
    track("controls-toggle",
          {{"id", videoId}, {"adId", adId}, {"value", videoControlsViewVisible ? "1" : "0"}});
    videoControlsViewVisible = !videoControlsViewVisible;
    if (videoControlsViewVisible) {
        animate(kHudShow, [this] { videoAdControlsView->setAlpha(1); });
        stopCurrentHudTimer();
        auto weak = weakSelf();
        currentHudTimer = plat::Timer::scheduled(
            kHudTime, false,
            [weak](plat::Timer&) {
                if (auto self = weak.lock())
                    self->toggleHudControls();
            },
            &plat::RunLoop::main());
        RZLogVerbose("controls %s automatically from timer", "hidden");
    } else {
        stopCurrentHudTimer();
        animate(kHudShow, [this] { videoAdControlsView->setAlpha(0); });
    }
}

void RZNativeInterstitialView::toggleHudControls() {
    currentHudTimer.reset();
    animate(kHudHide, [this] {
        RZLogVerbose("toggling video controls back off after timeout");
        if (videoControlsViewVisible) {
            videoAdControlsView->setAlpha(0);
            videoControlsViewVisible = false;
        }
    });
}

void RZNativeInterstitialView::stopCurrentHudTimer() {
    if (currentHudTimer)
        currentHudTimer->invalidate();
    currentHudTimer.reset();
}

void RZNativeInterstitialView::click(View* sender) {
    if (!videoControlsTogglable || !videoPlaying)
        approvedClick(sender);
}

void RZNativeInterstitialView::approvedClick(View* sender) {
    if (videoPlaying)
        stopPlayback();
    if (clickCallback)
        clickCallback(RZHClick::initWithUrl(std::nullopt, plat::Value::object(), element(sender), false));
}

void RZNativeInterstitialView::videoAdControlClickButtonTap(View* sender) {
    if (videoPlaying) {
        if (player)
            player->pause();
        videoPlaying = false;
    }
    if (clickCallback)
        clickCallback(
            RZHClick::initWithUrl(std::nullopt, plat::Value{{"paused", 1}}, element(sender), false));
}

void RZNativeInterstitialView::postVideoControlsClick(View* sender) {
    approvedClick(sender);
    plat::Point p;
    if (auto* b = dynamic_cast<RZTouchButton*>(sender); b && b->lastTouch)
        p = *b->lastTouch;
    track("install-click", {{"element", "install-button"},
                            {"videoId", videoId},
                            {"adId", adId},
                            {"x", std::to_string(static_cast<long>(finite(p.x)))},
                            {"y", std::to_string(static_cast<long>(finite(p.y)))}});
}

plat::Value RZNativeInterstitialView::element(View* sender) {
    plat::Point p;
    Size size;
    if (sender) {
        if (auto* b = dynamic_cast<RZTouchButton*>(sender); b && b->lastTouch)
            p = *b->lastTouch;
        size = sender->bounds().size;
    }
    track("install-click", {{"element", "info-button"},
                            {"videoId", videoId},
                            {"adId", adId},
                            {"x", std::to_string(static_cast<long>(finite(p.x)))},
                            {"y", std::to_string(static_cast<long>(finite(p.y)))}});
    return plat::Value{
        {"x", finite(p.x)}, {"y", finite(p.y)}, {"w", finite(size.width)}, {"h", finite(size.height)}};
}

void RZNativeInterstitialView::closeNow(bool fromPopup) {
    closing = true;
    state = Closed;
    replayButton->removeFromSuperview();
    stopPlayback();
    if (fromPopup) {
        adUnit->setAlpha(0);
        frameUnit->setAlpha(0);
    }
    if (closeCallback)
        closeCallback();
}

void RZNativeInterstitialView::close() {
    if (!closeButton->isUserInteractionEnabled())
        return;
    setCloseInteraction(false);
    const plat::Value popup = uxDictionary("cancel-popup");
    const bool asks =
        has(popup, "title") && has(popup, "text") && has(popup, "cancel") && has(popup, "confirm");
    if (videoPlaying && asks) {
        if (player)
            player->pause();
        closing = true;
        if (playCount > 1) {
            closeNow(true);
            return;
        }
        auto weak = weakSelf();
        RZCancelPopup::shared().show(text(member(popup, "title")), text(member(popup, "text")),
                                     text(member(popup, "cancel")), text(member(popup, "confirm")),
                                     [weak](bool keepWatching) {
                                         auto self = weak.lock();
                                         if (!self)
                                             return;
                                         if (keepWatching) {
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
    if (!videoConfirmationButton->isUserInteractionEnabled())
        return;
    videoConfirmationButton->setUserInteractionEnabled(false);
    videoConfirmationEnabled = false;
    adUnit->setAlpha(0);
    track("confirmation-dismiss", {{"kind", kConfirmationKind}, {"adId", adId}, {"accept", "1"}});
    if (closing)
        return;
    auto weak = weakSelf();
    animate(
        kAnimation,
        [this] {
            videoConfirmationView->setAlpha(0);
            closeButton->setAlpha(0);
            setCloseInteraction(false);
            playerLayer->setAlpha(1);
            if (fullscreen())
                fullscreenBackground->setAlpha(1);
        },
        [weak](bool) {
            if (auto self = weak.lock(); self && !self->closing)
                self->startPlayback();
        });
}

} // namespace ads
