// The native interstitial's video playback: start, progress, the end and the post-video screen,
// replay, and pausing with the application.
#include "ads/view/RZNativeInterstitialView.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ads/net/RZLog.h"
#include "ads/view/RZApplicationActivity.h"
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

using plat::Rect;
using plat::Size;
using plat::ui::View;
using namespace native;

// ---------------------------------------------------------------------------------------------
// Playback

void RZNativeInterstitialView::startPlayback(bool replaying) {
    // A second call while the video plays does nothing, so playCount and the observers stay as
    // they are. A paused video has videoPlaying false and would pass this check; play() is the way
    // to resume one.
    if (mediaType != Video || videoPlaying)
        return;
    // Cleared here because play() refuses to resume a finished video and endPlayback reads the
    // flag to choose the reward toaster.
    videoFinished = false;
    // A replay has already faded the video layer in or covered it with the background, so hiding
    // it here is for a fresh start.
    if (!replaying)
        playerLayer->setAlpha(0);

    // With a confirmation to show, this call ends before any playback state changes: playCount
    // stays the same, displayCallback is not called and no timer or observer is set up.
    if (videoConfirmationEnabled) {
        state = Confirming;
        adUnit->setAlpha(1);
        frameUnit->setAlpha(1);
        track("confirmation-show", {{"kind", kConfirmationKind}, {"adId", adId}});
        videoAdControlsView->setAlpha(videoControlsTogglable ? 0 : 1);
        videoConfirmationView->setHidden(false);
        videoConfirmationView->setAlpha(0);
        // The view is unhidden at alpha 0 first, so the animation has something to fade in.
        animate(kAnimation, [this] { videoConfirmationView->setAlpha(1); });
        return;
    }

    state = Playing;
    // Tested before playCount goes up, so the display is reported for the first run and not for
    // replays.
    if (displayCallback && playCount == 0)
        displayCallback(nullptr);
    playerLayerHack();
    playerLayer->setAlpha(1);
    if (player) {
        // The same player serves each run, so it has to be rewound; after a finished run it would
        // otherwise stand at the end.
        player->seekToStart();
        player->play();
    }
    // Set without looking at whether a player exists. pause(), stopPlayback() and
    // didBecomeActive() all go by this flag.
    videoPlaying = true;
    ++playCount;
    layoutCloseButton();
    track("playback-start", {{"id", videoId}, {"adId", adId}, {"playCount", std::to_string(playCount)}});

    auto weak = weakSelf();
    const plat::Value timer = uxDictionary("timer");
    // On the first run with a delay, the controls start in the opposite of their resting state and
    // change over when the delay ends. Togglable controls start visible and then hide; the others
    // start hidden and then appear.
    if (playCount == 1 && has(timer, "delay")) {
        RZLogVerbose("controls starting %s, setting timer", videoControlsTogglable ? "visible" : "hidden");
        videoControlsViewVisible = videoControlsTogglable;
        videoAdControlsView->setAlpha(videoControlsTogglable ? 1 : 0);
        // A negative delay counts as 0, so the change then comes as soon as the run loop gets to
        // it.
        const double delay = std::max(0.0, number(member(timer, "delay")));
        // The id is kept in delayed_ so that destroy() can cancel it. The weak reference covers a
        // view that is released before the time is up.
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
        // On a replay, or without a delay, the controls go straight to their resting state:
        // togglable ones hidden, the others visible.
        videoControlsViewVisible = !videoControlsTogglable;
        videoAdControlsView->setAlpha(videoControlsTogglable ? 0 : 1);
    }

    // The close button's delay belongs to the first run. On later runs replay() has already made
    // the button touchable and fades it in itself.
    if (playCount == 1) {
        const plat::Value& landscape = asset("close-landscape");
        const plat::Value& portrait = asset("close-portrait");
        // With no delay on either close asset, the button fades out and takes no touches during
        // the video. The end screen in endPlayback brings it back.
        if (!has(landscape, "delay") && !has(portrait, "delay")) {
            animate(kAnimation, [this] { closeButton->setAlpha(0); });
            setCloseInteraction(false);
        } else {
            setCloseInteraction(false);
            closeButton->setAlpha(0);
            const double l = number(member(landscape, "delay")), p = number(member(portrait, "delay"));
            double delay = 0;
            // The portrait delay counts only in the portrait class and when the asset has one;
            // otherwise the landscape delay is used. With 3 for landscape and 5 for portrait, the
            // portrait class waits 5 seconds and the other 3.
            if (l > 0 || p > 0)
                delay = portraitClass() && has(portrait, "delay") ? p : l;
            // The fraction is cut off: 2.9 becomes 2, and 0.9 becomes 0, which shows the button at
            // once. The test for a positive delay also keeps negative values out of the unsigned
            // cast.
            closeButtonDelayInSeconds = delay > 0 ? static_cast<uint64_t>(delay) : 0;
            // Only a zero delay is dealt with here. For a longer one the button stays at alpha 0
            // until updateVideoProgress sees the playing time reach it.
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
    // An unknown, infinite or non-positive duration is stored as 0, which updateVideoProgress
    // takes as a reason to leave the progress bar at 0.
    videoDuration = std::isfinite(d) && d > 0 ? d : 0;
    RZLogInfo("starting video ad playback, 0s / %.2fs", videoDuration);

    observeWhilePlaying();
    // Started while the person is away (the window without the focus): it waits for their return.
    if (RZApplicationIsAway()) {
        RZLogInfo("Video waits for the focus");
        // pause() clears videoPlaying but leaves state at Playing, which is what lets
        // didBecomeActive resume the video through play().
        pause();
    }
    // The old timer has to go before a new one is stored, or two could report progress after a
    // replay.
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

// A request to turn touches off always takes effect; one to turn them on is dropped once closing
// is set.
void RZNativeInterstitialView::setCloseInteraction(bool on) {
    // A view that closes takes no second close, whichever animation ends after it.
    closeButton->setUserInteractionEnabled(on && !closing);
}

void RZNativeInterstitialView::observeWhilePlaying() {
    // Clearing first means a replay ends up with one set of observers and one end callback instead
    // of adding to the old ones.
    stopObserving();
    auto weak = weakSelf();
    // The view owns the player, so a strong reference in this callback would make a cycle that
    // keeps both alive.
    if (player)
        player->setEndCallback([weak] {
            if (auto self = weak.lock())
                self->videoDidPlayToEndTime();
        });
    RZObserveApplicationActivity(observers_, weak, &RZNativeInterstitialView::didBecomeActive,
                                 &RZNativeInterstitialView::willResignActive);
}

void RZNativeInterstitialView::stopObserving() {
    // Removes the player's end callback along with the observers, so a video that was stopped
    // cannot reach videoDidPlayToEndTime afterwards.
    observers_.clear();
    if (player)
        player->setEndCallback(nullptr);
}

// Runs on each tick of the progress timer, also while the video is paused, since pause() leaves
// the timer running.
void RZNativeInterstitialView::updateVideoProgress() {
    double current = player ? player->currentTime() : 0;
    double duration = player ? player->duration() : 0;
    // A NaN or infinite time becomes 0 before it is rounded and cast to long, because casting such
    // a value is undefined.
    current = std::isfinite(current) ? current : 0;
    duration = std::isfinite(duration) ? duration : 0;
    progressIndicator->setCurrentPercentage(videoDuration > 0 ? current / videoDuration : 0);
    const double s = std::floor(current);
    // The label is rebuilt only when the whole second changes, although ticks come once a frame. A
    // time of 75.4 gives second 75 and the text "01:15".
    if (s != currentSecond) {
        currentSecond = s;
        char label[32];
        const long whole = static_cast<long>(s);
        std::snprintf(label, sizeof label, "%02ld:%02ld", whole / 60, whole % 60);
        progressTimer->setText(label);
    }
    // Reveals a delayed close button once the playing time has reached the delay. The alpha test
    // stops later ticks from starting it again, and within kCloseRevealMargin of the end the
    // button is left for the end screen to show.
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

// Can be called with no timer running, so startPlayback, endPlayback and destroy() use it without
// asking first.
void RZNativeInterstitialView::stopVideoProgressTimer() {
    if (videoProgressTimer)
        videoProgressTimer->invalidate();
    videoProgressTimer.reset();
}

void RZNativeInterstitialView::videoDidPlayToEndTime() {
    // Must be set before stopPlayback(), because endPlayback reads it to tell a video that ran to
    // its end from one that was cut off.
    videoFinished = true;
    stopPlayback();
    // Completion is reported for the first run only; a replay has playCount 2 or more.
    if (playbackCompletedCallback && playCount <= 1)
        playbackCompletedCallback();
}

void RZNativeInterstitialView::stopPlayback() {
    // A paused video passes false, so endPlayback then does something only if the view is closing.
    endPlayback(videoPlaying);
}

// The caller's videoPlaying arrives by value, so the choice of branch does not depend on the flag
// that teardown clears.
void RZNativeInterstitialView::endPlayback(bool playing) {
    auto teardown = [this] {
        if (player)
            player->pause();
        videoPlaying = false;
        track("playback-stop", {{"id", videoId}, {"adId", adId}});
        stopObserving();
        stopVideoProgressTimer();
    };
    if (mediaType == Video && playing) {
        teardown();
        auto weak = weakSelf();
        // The reward toaster needs a video that ran to its end on its first run. One stopped
        // early, or a replay, does not show it.
        if (videoFinished && has(ux, "post-video-reward-toaster") && playCount < 2) {
            postVideoNotification->setHidden(false);
            postVideoNotification->showAnimated(true);
            delayed_.push_back(plat::RunLoop::main().performAfter(kRewardToasterTime, [weak] {
                // replay() may have hidden the toaster before this fires, so its state is checked
                // again.
                if (auto self = weak.lock(); self && !self->postVideoNotification->isHidden())
                    self->postVideoNotification->hideAnimated(true);
            }));
        }
        // The ad and its frame are made opaque before the video above them starts to fade, so the
        // fade uncovers them.
        adUnit->setAlpha(1);
        frameUnit->setAlpha(1);
        // True when the video takes the portrait phone layout or the full screen. The close button
        // then has to move, so it is faded out first and laid out again while it cannot be seen.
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
                // The completion may run after this call has returned, so it holds a copy of
                // corner and a weak reference.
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
                        // Touches come back only after the fade, and not if a close began while it
                        // ran.
                        if (auto s = weak.lock(); s && !s->closing)
                            s->setCloseInteraction(true);
                    });
            });
    } else if (closing) {
        // A closing view whose video is not playing still needs its observers and timer stopped,
        // but gets no end screen.
        teardown();
        stopCurrentHudTimer();
    }
}

void RZNativeInterstitialView::replay() {
    // The button's own touch flag guards against a second replay: it goes off here and comes back
    // only when the last fade has completed.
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
            // Lifts the background above its siblings for the transition; the last completion puts
            // it back to 0.
            fullscreenBackground->layer().setZPosition(10);
            // Without a corner layout the video fades in where it is. With one, the background
            // covers the old screen first and the close button takes no touches until the layout
            // has changed.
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
            // The second step hides the end screen's ad and replay button, so they are gone before
            // the video starts.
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
                    s->replayButton->setUserInteractionEnabled(true);
                    // Closed while the replay began: the close stays taken, nothing starts.
                    if (s->closing)
                        return;
                    // Done before startPlayback, which leaves the close button's touches alone
                    // from the second run on.
                    s->setCloseInteraction(true);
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
    // Resumes from the current position without rewinding, counting a run or tracking a start. A
    // confirmation, an end screen or a finished video is left alone.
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
    // state, the observers and the progress timer are kept, so play() has nothing to set up again.
    videoPlaying = false;
}

void RZNativeInterstitialView::delayedPlay() {
    auto weak = weakSelf();
    // The state is checked when the delay ends, since the video may have ended by then. destroy()
    // cancels the call through delayed_.
    delayed_.push_back(plat::RunLoop::main().performAfter(kDelayedPlay, [weak] {
        if (auto self = weak.lock(); self && self->state == Playing)
            self->play();
    }));
}

void RZNativeInterstitialView::didBecomeActive() {
    RZLogInfo("Video didBecomeActive");
    const double rate = player ? player->rate() : 0;
    // Resumes only a video that stands still, and not while the view closes or a loading view or
    // app sheet is up.
    if (!videoPlaying && rate < 1 && !closing && !RZDefaultViewController::shared().loadingView() &&
        !RZPresentationHost::shared().appSheetVisible()) {
        RZLogInfo("Video play");
        play();
    }
}

void RZNativeInterstitialView::willResignActive() {
    RZLogInfo("Video willResignActive");
    // pause() clears videoPlaying here, and didBecomeActive needs it cleared to resume.
    if (videoPlaying && player && player->rate() > 0) {
        RZLogInfo("Video pause");
        pause();
    }
}

void RZNativeInterstitialView::playerLayerHack() {
    // Each call puts its view on top of the earlier ones, so the order matters: video lowest, then
    // the controls, then the close button. Another order could leave the close button covered.
    bringSubviewToFront(playerLayer.get());
    bringSubviewToFront(videoAdControlsView.get());
    bringSubviewToFront(closeButton.get());
    if (superview())
        superview()->bringSubviewToFront(this);
}

double RZNativeInterstitialView::currentItemPlayTime() const {
    // NaN stands for "no player", which a plain 0 would not tell apart from the start of the
    // video. playTime() turns it into 0.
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
    // Without a player that is ready this is NaN, which becomes 0 for callers that need a usable
    // number.
    const double d = currentItemPlayableDuration();
    return std::isfinite(d) ? d : 0;
}

} // namespace ads
