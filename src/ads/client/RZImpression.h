#pragma once
// One served ad: the server's answer to one get request for one location and kind, with what
// it takes to put it on screen. It decides native or web, starts the asset prefetch, creates
// the ad view on the main thread, hands the view one callback per event (each holding the
// impression weakly, so a view never keeps a finished ad alive) and reads the reward. Its owner
// (the facade or a unit) hears the view's events through RZImpressionDelegate and moves the
// state; the presenter reads it through RZImpressionProtocol.
//
// Threads: built on the owner's thread; the view is created and driven on the main thread. The
// flags and numbers are atomic, the rest sits under the impression's own lock.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ads/client/RZClickRecord.h"
#include "ads/view/RZHClick.h"
#include "ads/view/RZHError.h"
#include "ads/view/RZPresentationHost.h"
#include "platform/Value.h"
#include "platform/gfx/Geometry.h"

namespace ads {

class RZImpression;

enum RZImpressionFormat : int { RZImpressionFormatNative = 0, RZImpressionFormatWeb = 1 };

enum RZImpressionState : int {
    RZImpressionStateNew = 0,
    RZImpressionStateLoadingToShow = 1,
    RZImpressionStateDisplayed = 2,
    RZImpressionStateDismissing = 3,
    RZImpressionStateLoadingToCache = 4,
    RZImpressionStateCached = 5,
    RZImpressionStateReadyToDisplay = 6,
    RZImpressionStateDismissed = 7,
};

// The owner's side of an impression: what its view reports. (RZImpressionProtocol is the
// presenter's side, in the presentation layer.) All on the main thread.
class RZImpressionDelegate {
public:
    using Ptr = std::shared_ptr<RZImpression>;
    virtual ~RZImpressionDelegate() = default;
    virtual void impressionReadyToBeDisplayed(const Ptr& impression, const plat::Value& moreData) = 0;
    virtual void impressionDisplayed(const Ptr& impression, const plat::Value& moreData) = 0;
    virtual void impressionFailedToInitialize(const Ptr& impression, const RZHError& error) = 0;
    virtual void impressionCloseTriggered(const Ptr& impression) = 0;
    virtual void impressionCloseTriggered(const Ptr& impression, bool isDeveloperTriggered) = 0;
    // True when the tap was taken as the ad's click.
    virtual bool impressionClickTriggered(const Ptr& impression, RZHClick click) = 0;
    virtual void playbackCompleted(const Ptr& impression) = 0;
};

class RZImpression : public RZImpressionProtocol, public std::enable_shared_from_this<RZImpression> {
public:
    using Str = std::optional<std::string>;
    // Makes the ad view of a format and type pair (null: none). The default makes the web
    // template view for web interstitials and rewarded videos, the native more-apps list for
    // native more apps and the native interstitial for the other native kinds but in-play;
    // tests install their own.
    using ViewFactory = std::function<std::shared_ptr<RZViewProtocol>(
        int format, int type, const plat::Rect& frame, unsigned long statusBarBehavior)>;
    static void setViewFactory(ViewFactory factory); // null: the default
    // Whether the system can open a URL (the deep-link check); tests install their own.
    static void setURLChecker(std::function<bool(const std::string&)> checker); // null: the application's
    static bool canOpenURL(const std::string& url);

    // Null when a native response of a kind other than more apps has no "link".
    static std::shared_ptr<RZImpression> initWithResponse(const plat::Value& response, int type, Str location,
                                                          std::weak_ptr<RZImpressionDelegate> delegate,
                                                          unsigned long statusBarBehavior);
    ~RZImpression() override;

    // Builds the view, wires the callbacks and prepares it, on the main thread (at once when
    // called there, queued otherwise). The owner hears the outcome through the callbacks.
    void createView();
    void createViewInternal();
    void downloadAssets();
    bool canDisplay();
    Str adId() const;
    void setIsPlayAnotherVideo(bool on);
    bool isPlayAnotherVideo() const { return isPlayAnotherVideo_.load(); }

    // RZImpressionProtocol (the presenter's side).
    std::shared_ptr<RZViewProtocol> view() override;
    const plat::Value& responseContext() const override { return responseContext_; }
    int type() const override { return type_; }
    int state() const override { return state_.load(); }
    void setState(int state) override { state_ = state; }
    // The host's controller, held weakly: one the host let go of while a request or the ad was
    // pending answers null, and the ad shows over the key window instead.
    plat::ui::ViewController* presentingViewController() const override;
    void setPresentingViewController(plat::ui::ViewController* vc);
    static std::weak_ptr<plat::ui::ViewController> weakController(plat::ui::ViewController* vc);

    int format() const { return format_; }
    double responseDate() const { return responseDate_; }
    unsigned long statusBarBehavior() const { return statusBarBehavior_; }
    Str location() const;
    void setLocation(Str location);
    std::shared_ptr<RZImpressionDelegate> delegate() const { return delegate_.lock(); }
    // The reward as the server (or the template) gave it, a whole number staying whole; null
    // before the view is made and for kinds without a reward.
    plat::Value rewardAmount() const;
    Str rewardCurrency() const;

    std::atomic<bool> showLoading{false}, didFail{false}, playbackDidComplete{false}, playbackDidStart{false},
        airFromCache{false};
    // The get request it came from was a cache request (a rewarded video's "/reward/show" says so).
    std::atomic<bool> adDataWasCached{false};
    // Its one click and one close, asked by the click road for every tap and close.
    RZClickRecord clickRecord;

    // The click target: the record's URL or the response's link, a deep link the system can
    // open unless the outside browser is forced.
    void resolveClick(RZHClick& click) const;

    // Live impressions in this process (leak checks).
    static long liveCount();

private:
    RZImpression() = default;
    void wire(RZViewProtocol& view);

    int type_ = 0;
    int format_ = RZImpressionFormatWeb;
    plat::Value responseContext_;
    double responseDate_ = 0;
    unsigned long statusBarBehavior_ = 0;
    std::weak_ptr<RZImpressionDelegate> delegate_;
    std::atomic<int> state_{RZImpressionStateNew};
    std::atomic<bool> isPlayAnotherVideo_{false};
    mutable std::mutex controllerMutex_;
    std::weak_ptr<plat::ui::ViewController> presentingViewController_;

    mutable std::mutex mutex_; // the view, location and reward
    std::shared_ptr<RZViewProtocol> view_;
    Str location_, rewardCurrency_;
    plat::Value rewardAmount_;

    friend struct RZImpressionMaker;
};

} // namespace ads
