#pragma once
// The one presenter of the process: puts an ad view on screen over the dimming background with
// an entry animation, rotates it, shows and removes the loading overlay, fades views out and in,
// pauses and resumes them, and animates them out and destroys them when they close. Only one
// ad view is visible at a time (the host's flag). Main thread only, except dismissLoadingView.
#include <memory>
#include <mutex>

#include "ads/view/RZDefaultBackgroundView.h"
#include "ads/view/RZLoadingView.h"
#include "ads/view/RZPresentationHost.h"

namespace ads {

class RZDefaultViewController {
public:
    static constexpr double kDuration = 0.2555;
    static constexpr double kBackgroundDepth = 110000, kViewDepth = 111000, kLoadingDepth = 120000;
    static constexpr const char* kDisplayInterstitialLocation =
        "-[RZDefaultViewController displayInterstitial:]";

    static RZDefaultViewController& shared();
    // A fresh presenter for the shared one (tests: nothing of the last test's views stays).
    static void purgeSharedInstance();

    bool displayInterstitial(RZImpressionProtocol& impression);
    bool displayMoreApps(RZImpressionProtocol& impression);
    void dismissInterstitial(const std::shared_ptr<RZImpressionProtocol>& impression, bool didClose);
    void dismissMoreApps(const std::shared_ptr<RZImpressionProtocol>& impression);
    void rotateImpression(RZImpressionProtocol& impression, int toOrientation, bool animated);
    plat::Rect adjustFrameForStatusBar(const plat::Rect& rect) const;
    void displayLoadingViewInViewController(plat::ui::ViewController* controller);
    void rotateLoadingView();
    // Any thread. Takes the overlay out under the lock, then removes it on the main thread (at
    // once when called there, queued otherwise): never a wait on the main thread under the lock.
    void dismissLoadingView();
    void showImpression(RZImpressionProtocol& impression);
    void hideImpression(RZImpressionProtocol& impression);
    void pauseImpression(RZImpressionProtocol& impression);
    void resumeImpression(RZImpressionProtocol& impression);
    std::shared_ptr<plat::ui::View> rorizivivaRootView(const RZImpressionProtocol& impression) const;

    std::shared_ptr<RZLoadingView> loadingView() const;
    const std::shared_ptr<RZDefaultBackgroundView>& backgroundView() const { return backgroundView_; }
    const std::shared_ptr<RZDefaultBackgroundView>& reversedBackgroundView() const {
        return reversedBackgroundView_;
    }

    RZDefaultViewController();

private:
    static int animationType(const plat::Value& context, int fallback);
    void dismiss(const std::shared_ptr<RZImpressionProtocol>& impression, int fallbackType);

    mutable std::recursive_mutex mutex_;
    std::shared_ptr<RZLoadingView> loadingView_;
    std::shared_ptr<RZDefaultBackgroundView> backgroundView_;
    std::shared_ptr<RZDefaultBackgroundView> reversedBackgroundView_;
};

} // namespace ads
