#pragma once
// The contract between the ad client and every ad view. The client creates the view, installs
// its callbacks, calls prepareWithResponse and from then on drives it only through this
// contract, RZInterstitialPlayback and the presenter; the callbacks are the only way a view
// reports back. Main thread only.
#include <functional>

#include "ads/view/RZHClick.h"
#include "ads/view/RZHError.h"
#include "platform/Value.h"

namespace plat::ui {
class View;
}

namespace ads {

// Interface orientations (1 portrait, 2 portrait upside down, 3 landscape right, 4 landscape
// left) and the mask of all four.
inline constexpr unsigned RZAllOrientationsMask = 30;

class RZViewProtocol {
public:
    using Callback = std::function<void()>;
    using DataCallback = std::function<void(const plat::Value&)>;
    // Answers whether the ad client took the tap as the ad's click (a further tap of one already
    // clicked is not one): a view reports and tracks only a click that was taken.
    using ClickCallback = std::function<bool(const RZHClick&)>;
    using FailCallback = std::function<void(const RZHError&)>;

    virtual ~RZViewProtocol() = default;

    // The view on screen (the object itself).
    virtual plat::ui::View& adView() = 0;

    virtual bool canDisplay() = 0;
    virtual plat::Value prepareWithResponse(const plat::Value& response) = 0;
    virtual void destroy() = 0;
    virtual bool shouldAdjustFrameForStatusBar() = 0;
    virtual void audioInterruptShouldResume() = 0;
    virtual void audioRoutePhoneCall() = 0;
    virtual void audioRouteHeadphones() = 0;
    // The interstitial-type views answer these (the presenter's pause and resume).
    virtual void play() {}
    virtual void pause() {}
    // Views with a video: the seconds played so far and the video's length (0 without one), and
    // the play-confirmation step.
    virtual double playTime() const { return 0; }
    virtual double playableDuration() const { return 0; }
    virtual void setVideoConfirmationEnabled(bool) {}

    virtual int orientation() const { return orientation_; }
    virtual void setOrientation(int orientation) { orientation_ = orientation; }
    virtual unsigned supportedOrientations() const = 0;

    Callback closeCallback, playbackCompletedCallback;
    ClickCallback clickCallback;
    DataCallback readyToDisplayCallback, displayCallback;
    FailCallback failCallback;
    Callback closeNoRetryCallback; // declared for the client; no view calls it

    void setCloseCallback(Callback c) { closeCallback = std::move(c); }
    void setClickCallback(ClickCallback c) { clickCallback = std::move(c); }
    void setReadyToDisplayCallback(DataCallback c) { readyToDisplayCallback = std::move(c); }
    void setDisplayCallback(DataCallback c) { displayCallback = std::move(c); }
    void setPlaybackCompletedCallback(Callback c) { playbackCompletedCallback = std::move(c); }
    void setFailCallback(FailCallback c) { failCallback = std::move(c); }

protected:
    int orientation_ = 3;
};

// Views with a video phase.
class RZInterstitialPlayback {
public:
    virtual ~RZInterstitialPlayback() = default;
    virtual void startPlayback() = 0;
    virtual void stopPlayback() = 0;
};

} // namespace ads
