#pragma once
// The native interstitial: a frame image with the ad image inside and a close button, or a
// native video ad (the same images plus a video played inside the ad frame or over the whole
// view, with its control bars, a replay button, an optional confirmation step, a post-video
// toaster and a reward toaster). Images come through RZImageSource (the image cache), the
// video from the prefetch cache, played by plat::media::VideoPlayer on the process clock; an
// ad that comes before its video waits for the cache's download, within the source's time limit.
//
// Readiness is decided once, after every image load has ended (or the source's time limit has
// passed) and, for a video, the clip has opened. Layout: every rectangle comes from the images'
// pixel sizes divided by their scales, a few fixed offsets and the assets' "offset" entries.
//
// Main thread only. Make it with create().
//
// The class is written in parts: RZNativeInterstitialView.cpp (creation), ...Preparation.cpp
// (response, loads, readiness), ...Layout.cpp, ...Playback.cpp and ...Controls.cpp (the control
// views and the user's actions); what they share is in RZNativeInterstitialViewInternal.h.
#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ads/view/RZViewProtocol.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/gfx/Image.h"
#include "platform/ui/Button.h"
#include "platform/ui/View.h"

namespace plat {
class DispatchGroup;
class Timer;
namespace media {
class PlayerView;
class VideoPlayer;
} // namespace media
namespace ui {
class ImageView;
class Label;
} // namespace ui
} // namespace plat

namespace ads {

class RZBorderedImageView;
class RZFlatProgressBar;
class RZToasterView;
class RZTouchCallbackView;

// A button that remembers where the finger lifted, in its own coordinates, so that its action
// can report the click's coordinates.
class RZTouchButton : public plat::ui::Button {
public:
    static std::shared_ptr<RZTouchButton> make(const std::string& accessibilityIdentifier = {});
    std::string accessibilityIdentifier;
    std::optional<plat::Point> lastTouch;
    void touchesEnded(const plat::ui::TouchSet& touches, const plat::ui::Event& event) override;
};

class RZNativeInterstitialView : public plat::ui::View, public RZViewProtocol, public RZInterstitialPlayback {
public:
    enum MediaType { Image = 0, Video = 1 };
    enum State { Prepared = 0, Confirming = 1, Playing = 2, Finished = 3, Closed = 4 };
    // The images, in the order they load and prefetch.
    enum Slot {
        AdLandscape,
        AdPortrait,
        FrameLandscape,
        FramePortrait,
        CloseLandscape,
        ClosePortrait,
        ReplayLandscape,
        ReplayPortrait,
        VideoClickButton,
        PostVideoIcon,
        PostVideoButton,
        VideoConfirmationButton,
        VideoConfirmationIcon,
        PostVideoRewardIcon,
        kSlotCount
    };
    static constexpr const char* kAssetKeys[kSlotCount] = {"ad-landscape",
                                                           "ad-portrait",
                                                           "frame-landscape",
                                                           "frame-portrait",
                                                           "close-landscape",
                                                           "close-portrait",
                                                           "replay-landscape",
                                                           "replay-portrait",
                                                           "video-click-button",
                                                           "post-video-icon",
                                                           "post-video-button",
                                                           "video-confirmation-button",
                                                           "video-confirmation-icon",
                                                           "post-video-reward-icon"};

    static constexpr double kAnimation = 0.2555, kCloseReturnAnimation = 0.511;
    static constexpr double kDelayedPlay = 3.0, kRewardToasterTime = 2.5, kCloseRevealMargin = 3.0;
    static constexpr double kHudTime = 3.0, kHudShow = 0.1, kHudHide = 0.2;
    static constexpr const char* kConfirmationKind = "integrated";
    using ImagePtr = std::shared_ptr<const plat::Image>;

    static std::shared_ptr<RZNativeInterstitialView> create(const plat::Rect& frame);
    explicit RZNativeInterstitialView(const plat::Rect& frame);
    ~RZNativeInterstitialView() override;

    // RZViewProtocol.
    plat::ui::View& adView() override { return *this; }
    bool canDisplay() override;
    plat::Value prepareWithResponse(const plat::Value& response) override;
    void destroy() override;
    bool shouldAdjustFrameForStatusBar() override;
    void audioInterruptShouldResume() override { delayedPlay(); }
    void audioRoutePhoneCall() override { delayedPlay(); }
    void audioRouteHeadphones() override { play(); }
    void play() override;
    void pause() override;
    unsigned supportedOrientations() const override { return supportedOrientations_; }
    // What the ad client sends with its click and video-complete requests: 0, never a NaN, before
    // the clip is ready.
    double playTime() const override;
    double playableDuration() const override;
    void setVideoConfirmationEnabled(bool on) override { videoConfirmationEnabled = on; }

    // RZInterstitialPlayback.
    void startPlayback() override { startPlayback(false); }
    void stopPlayback() override;
    void startPlayback(bool replaying);
    // Stops the video as stopPlayback does, taking it as playing when `playing` (a click pauses
    // it while the client decides on the tap).
    void endPlayback(bool playing);

    static void prefetchAssets(const plat::Value& assets);
    static void prefetchWebImage(const plat::Value& asset);
    void loadImage(Slot slot, const plat::Value& asset);
    void displayUI();
    // The player's status: 0 unknown, 1 ready to play, 2 failed.
    void playerItemStatusChanged(int status);

    bool needsIPhonePortrait() const;
    bool fullscreen() const;

    // Layout.
    void layoutSubviews() override;
    void layoutCloseButton();
    void layoutReplayButton();
    // A button placed like the close button (its image, offset and the device's anchor), moved
    // `shiftX` points across; never in the corner.
    plat::Rect anchoredButtonRect(Slot slot, double shiftX) const;
    void layoutVideoControlsWithAdFrame(const plat::Rect& adFrame);
    static plat::Rect offsetRect(const plat::Rect& rect, const plat::Value& offsetHolder);

    // Playback.
    void delayedPlay();
    void didBecomeActive();
    void willResignActive();
    void updateVideoProgress();
    void stopVideoProgressTimer();
    void videoDidPlayToEndTime();
    void replay();
    void playerLayerHack();
    double currentItemPlayTime() const;
    double currentItemPlayableDuration() const;

    // Controls and the user's actions. A location is in the sender's coordinates; none for a
    // tap on the controls view.
    void touchesBegan(const plat::ui::TouchSet& touches, const plat::ui::Event& event) override;
    void hudClick();
    void toggleHudControls();
    void stopCurrentHudTimer();
    void click(plat::ui::View* sender);
    // True when the ad client took the tap as the ad's click.
    bool approvedClick(plat::ui::View* sender);
    void videoAdControlClickButtonTap(plat::ui::View* sender);
    void postVideoControlsClick(plat::ui::View* sender);
    // The tap's place in the sender and the sender's size ({"x", "y", "w", "h"}).
    plat::Value element(plat::ui::View* sender);
    void close();
    void videoConfirmationContinue();

    // Images and their scales, by slot.
    const ImagePtr& image(Slot slot) const { return images_[slot]; }
    double scale(Slot slot) const { return scales_[slot]; }

    // State, read by the ad client and tests.
    int mediaType = Image, state = Prepared;
    std::string adId, videoId;
    plat::Value assets = plat::Value::object(), ux = plat::Value::object();
    bool videoConfirmationEnabled = false, videoFinished = false, videoPlaying = false,
         videoLoadSuccess = false;
    bool videoControlsViewVisible = false, videoControlsTogglable = false, postVideoToasterEnabled = false;
    bool postVideoNotificationEnabled = false, videoProgressTimerEnabled = false, closing = false;
    bool fullscreen_ = false, preroll_popup_fullscreen = false;
    uint64_t playCount = 0, closeButtonDelayInSeconds = 0;
    double videoDuration = 0, currentSecond = 0;

    std::shared_ptr<plat::ui::View> fullscreenBackground;
    std::shared_ptr<plat::ui::ImageView> frameUnit;
    std::shared_ptr<RZTouchButton> adUnit, replayButton, closeButton;
    std::shared_ptr<plat::media::PlayerView> playerLayer;
    std::shared_ptr<plat::media::VideoPlayer> player;
    std::shared_ptr<RZTouchCallbackView> videoAdControlsView;
    std::shared_ptr<plat::ui::View> videoAdControlsDarkViewBottom, videoAdControlsDarkViewTop;
    std::shared_ptr<RZTouchButton> videoAdControlClickButton, postVideoControlsButton,
        videoConfirmationButton;
    std::shared_ptr<RZFlatProgressBar> progressIndicator;
    std::shared_ptr<plat::ui::Label> progressTimer, postVideoControlsTitle, postVideoControlsTagline;
    std::shared_ptr<plat::ui::Label> postVideoNotificationText, videoConfirmationLabel;
    std::shared_ptr<RZToasterView> postVideoControls, postVideoNotification;
    std::shared_ptr<RZBorderedImageView> postVideoControlsIconImageView;
    std::shared_ptr<plat::ui::ImageView> postVideoNotificationIconImageView;
    std::shared_ptr<plat::ui::ImageView> videoConfirmationIconImageView;
    std::shared_ptr<plat::ui::View> videoConfirmationView;
    std::shared_ptr<plat::Timer> currentHudTimer, videoProgressTimer;

private:
    void initVideo();
    void initVideoControls();
    std::weak_ptr<RZNativeInterstitialView> weakSelf();
    void decideReadiness(bool timedOut);
    void observeWhilePlaying();
    void stopObserving();
    bool loadVideo(const std::optional<std::string>& localFile);
    void openVideo(const std::string& url);
    void stopWaitingForVideo();
    void closeNow(bool leftFromPopup);
    void setCloseInteraction(bool on);
    // Hands a tap to the ad client as a click; true when it was taken.
    bool reportClick(plat::ui::View* sender, const plat::Value& moreData);
    plat::Size imageSize(Slot slot) const;
    bool portraitClass() const;
    const plat::Value& asset(const char* key) const;
    plat::Value uxDictionary(const char* key) const;
    std::optional<plat::Color> uxColor(const plat::Value& holder, const char* key, const char* what) const;
    void track(const std::string& kind, plat::Value fields);

    std::array<ImagePtr, kSlotCount> images_{};
    std::array<double, kSlotCount> scales_{};
    unsigned supportedOrientations_ = 0;
    std::shared_ptr<plat::DispatchGroup> group_;
    uint64_t readinessRound_ = 0; // a decision pending for this round; 0: none
    bool readyReported_ = false;
    std::vector<plat::NotificationCenter::Token> observers_;
    std::vector<plat::RunLoop::Id> delayed_;
    plat::NotificationCenter::Token videoWait_; // the video is still downloading
    plat::RunLoop::Id videoWaitLimit_ = 0;
};

} // namespace ads
