#pragma once
// The web template ad: an HTML page from the prefetch cache's template files with the ad's
// values injected, shown in a web page engine. The page calls the client by navigating to
// "rzsdk://eventhandler/eventtype/<function>/<key>/<value>/..." (never loaded; decoded and
// dispatched, never evaluated) and the client notifies the page through
// Roriziviva.EventHandler.handleNativeEvent(name, text) with both arguments as JSON string
// literals. The page is the authority on video: the view keeps its counters and flags, fires
// the template's tracking URLs, turns clicks into RZHClick for the ad client, and closes,
// fails and tears itself down. Each ad gets a folder of its own for the template's files,
// removed when the view is destroyed. A click, or a URL the page asks to open, counts only when
// it answers a touch on the ad, once per gesture (RZRecentTouch); the page's click tracker (its
// tracking event "click") fires once for each click the ad client took. A click that dismisses
// the ad leaves its page running, out of sight, until it reported that tracker (at most
// kTrackerGrace), so that the advertiser's hit the page was about to send is not lost with it.
//
// Main thread only. Make it with create().
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ads/net/RZAdUnitData.h"
#include "ads/view/RZRecentTouch.h"
#include "ads/view/RZViewProtocol.h"
#include "ads/view/RZWebPage.h"
#include "platform/NotificationCenter.h"
#include "platform/Timer.h"
#include "platform/ui/View.h"

namespace ads {

class RZWebVideoView : public plat::ui::View, public RZViewProtocol, public RZInterstitialPlayback {
public:
    static constexpr const char* kBridgePrefix = "rzsdk://eventhandler/eventtype/";
    static constexpr double kLoadingTimeout = 3.0;
    static constexpr double kHeartbeatInterval = 2.0;
    static constexpr double kDelayedPlay = 3.0;
    // How long after the page handled a touch on the ad it may report a click or open a URL.
    static constexpr double kClickWindow = RZRecentTouch::kClickWindow;
    // The tracking event of the template's click tracker.
    static constexpr const char* kClickTrackerEvent = "click";
    // How long a destroyed page may still report the click tracker of the click the client took.
    static constexpr double kTrackerGrace = 5.0;
    enum State { New = 0, Started = 1, Playing = 2, Completed = 3, Closing = 4 };

    static std::shared_ptr<RZWebVideoView> create(const plat::Rect& frame);
    explicit RZWebVideoView(const plat::Rect& frame);
    ~RZWebVideoView() override;

    // RZViewProtocol.
    plat::ui::View& adView() override { return *this; }
    bool canDisplay() override { return true; }
    plat::Value prepareWithResponse(const plat::Value& response) override;
    void destroy() override;
    bool shouldAdjustFrameForStatusBar() override;
    void audioInterruptShouldResume() override;
    void audioRoutePhoneCall() override;
    void audioRouteHeadphones() override;
    void play() override;
    void pause() override;
    unsigned supportedOrientations() const override { return RZAllOrientationsMask; }
    double playTime() const override { return currentItemPlayTime; }
    double playableDuration() const override { return currentItemPlayableDuration; }
    void setVideoConfirmationEnabled(bool on) override { videoConfirmationEnabled = on; }

    // RZInterstitialPlayback.
    void startPlayback() override;
    void stopPlayback() override;

    static void prefetchAssets(const plat::Value& response);
    void initialize();
    void displayUI();
    void checkTemplateComplete();
    void loadingViewTimerFinished();
    void templateReady();
    void delayedPlay();
    void didBecomeActive();
    void willResignActive();
    void startHeartbeat();
    void heartbeat();
    void stopHeartbeat();
    void videoDidPlayToEndTime();
    void sendTrackingEvent(const plat::Value& args);
    void callTrackingURL(const std::string& url);
    void adClicked();
    void externalClick(const plat::Value& args);
    void close();
    void failWithError(const RZHError& error);
    void failWithJSError(const std::string& message);
    void failWithWebViewError(const std::string& message);
    void wkFailWithMessage(const std::string& message);

    // The bridge.
    static plat::Value parseNativeURL(const std::string& rest);
    bool processURL(const std::string& url);
    void callNativeFunction(const std::string& name, const plat::Value& args);
    // The script evaluated for a page notification (nullopt when the arguments cannot be encoded).
    static std::optional<std::string> scriptForEvent(const std::string& event, const plat::Value* args);
    void callJSFunction(const std::string& event, const plat::Value* args = nullptr);

    // Copy, cut and paste never reach the page; other editing actions do.
    bool canPerformAction(plat::ui::EditingAction action) const;

    // A touch begins here: clicks count for a while after it.
    View* hitTest(plat::Point point) override;
    void layoutSubviews() override;

    // State, read by the ad client and tests.
    int state = New;
    bool videoFinished = false, videoPlaying = false, videoLoadSuccess = false, closing = false;
    bool videoConfirmationEnabled = true;
    uint64_t playCount = 0, completedCount = 0;
    double currentItemPlayableDuration = 0, currentItemPlayTime = 0;
    std::string template_id, ad_id, html;
    std::optional<RZAdUnitData> template_;
    plat::Value trackingEvents;
    std::shared_ptr<plat::Timer> loadingTimer, heartbeatTimer;
    bool usesNewerEngine() const { return newerEngine_; }
    const std::string& wwwFolder() const { return wwwFolder_; }
    RZWebPage* page() const { return page_.get(); }

private:
    void setUp();
    plat::Value metadataDictionary() const;
    plat::Value touchCoordinates(plat::Point at) const; // the click's "x", "y", "w", "h"
    RZHClick clickAt(const RZRecentTouch::Touch& touch, std::optional<std::string> url, bool outside) const;
    // The ad client's verdict on a gesture's click; a click tracker held for it fires when taken.
    void clickDecided(unsigned gesture, bool taken);
    void fireTrackingEvent(const plat::Value& args);
    void queueOnMain(std::function<void(RZWebVideoView&)> work);
    // Whether the page owes the tracker of a click the client took.
    bool clickTrackerDue() const;
    // The page emptied and let go, and the ad's folder removed: the end of destroy.
    void emptyPage();

    std::unique_ptr<RZWebPage> page_;
    bool newerEngine_ = true;
    std::string wwwFolder_;
    std::vector<plat::NotificationCenter::Token> observers_;
    RZRecentTouch touch_;
    std::optional<plat::Value> heldClickTracker_; // reported before its gesture's click was decided
    unsigned heldTrackerGesture_ = 0;
    bool destroyed_ = false; // the page only reports its click tracker now
};

} // namespace ads
