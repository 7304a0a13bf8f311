#pragma once
// What the ad views need of the ad client above them: the facade's visibility flag, its
// orientation, window and status-bar setting, the host delegate's display notices, the store
// sheet, the web-view configuration, tracking, and the network and URL services of the client.
// The client installs its own host; the default one (no client: a showcase, tests) keeps the
// flag itself, reports landscape, uses the key window, tracks into a list and sends tracking
// requests and opens URLs through the ad networking layer. Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ads/view/RZViewProtocol.h"
#include "platform/Value.h"

namespace plat::ui {
class View;
class ViewController;
} // namespace plat::ui

namespace ads {

// One served ad as the presenter sees it (the ad client's impression).
class RZImpressionProtocol {
public:
    enum Type { Interstitial = 1, MoreApps = 2, RewardedVideo = 3, InPlay = 4, VideoInterstitial = 5 };
    enum State { Dismissing = 3, Dismissed = 7 };

    virtual ~RZImpressionProtocol() = default;
    virtual std::shared_ptr<RZViewProtocol> view() = 0;
    virtual const plat::Value& responseContext() const = 0;
    virtual int type() const = 0;
    virtual int state() const = 0;
    virtual void setState(int state) = 0;
    // The host controller that shows a more-apps view modally, else null.
    virtual plat::ui::ViewController* presentingViewController() const { return nullptr; }
};

class RZPresentationHost {
public:
    virtual ~RZPresentationHost() = default;

    static RZPresentationHost& shared();
    static void setShared(std::shared_ptr<RZPresentationHost> host); // null: the default host

    virtual bool isViewVisible() const { return viewVisible_; }
    virtual void setViewIsVisible(bool visible) { viewVisible_ = visible; }
    virtual int orientation() const { return 3; }
    static unsigned orientationMaskForUIInterfaceOrientation(int orientation) {
        return orientation >= 1 && orientation <= 4 ? 1u << orientation : 0u;
    }
    virtual std::shared_ptr<plat::ui::View> window() const; // the key window
    virtual int statusBarBehavior() const { return 0; }
    virtual double statusBarHeight() const { return 20; }
    virtual void willDisplayView() {}
    virtual void didDismissView() {}
    virtual bool appSheetVisible() const { return false; }
    virtual void productViewControllerFinished() {}
    virtual int webViewType() const { return 1; }
    virtual void setCurrentUserAgent(const std::string&) {}

    // Tracking: kind ("webview-error", "webview-critical-error", "webview-warning",
    // "webview-event", "playback-start", "replay", "playback-stop", "open-external-url",
    // "open-external-url-error") and its fields.
    virtual void track(const std::string& kind, const plat::Value& fields);
    // A GET of a tracking URL at high priority, ignoring cached data; done(ok, error text).
    virtual void sendTrackingRequest(const std::string& url,
                                     std::function<void(bool, const std::string&)> done);
    virtual bool openExternalUrlPath(const std::optional<std::string>& url);

    // The native views: the device's interface idiom (0 phone, 1 tablet; sizes depend on it), whether a deep
    // link opens, the orientations the application declares, the more-apps manager's badge
    // count, and showing the more-apps unit at a location (with or without a host controller).
    virtual int userInterfaceIdiom() const;
    virtual bool canOpenURL(const std::string& url) const;
    virtual unsigned supportedOrientationsMask() const { return 24; } // landscape both ways
    virtual unsigned long moreAppsBadgeNumber() const { return 0; }
    virtual void showMoreApps(plat::ui::ViewController* controller, const std::string& location);

    // What the default host tracked (tests, the showcase).
    std::vector<std::pair<std::string, plat::Value>> tracked;

private:
    bool viewVisible_ = false;
};

} // namespace ads
