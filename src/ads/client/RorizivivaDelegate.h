#pragma once
// What the host application hears of the ad client. Every callback is optional: a delegate
// says which ones it implements through respondsTo(), and only those reach it (on the main
// thread, through RZHDelegateManger). The four should-queries count as yes when not
// implemented. willDisplayView, didDismissView and didPrefetchVideos sit outside the host's
// protocol; they reach a delegate that answers for them all the same.
#include <cstdint>
#include <string>

namespace ads {

enum class RorizivivaCallback {
    didInitialize,
    shouldRequestInterstitial,
    shouldDisplayInterstitial,
    didDisplayInterstitial,
    didCacheInterstitial,
    didFailToLoadInterstitial,
    didFailToRecordClick,
    didDismissInterstitial,
    didCloseInterstitial,
    didClickInterstitial,
    shouldDisplayMoreApps,
    didDisplayMoreApps,
    didCacheMoreApps,
    didDismissMoreApps,
    didCloseMoreApps,
    didClickMoreApps,
    didFailToLoadMoreApps,
    shouldDisplayRewardedVideo,
    didDisplayRewardedVideo,
    didCacheRewardedVideo,
    didFailToLoadRewardedVideo,
    didDismissRewardedVideo,
    didCloseRewardedVideo,
    didClickRewardedVideo,
    didCompleteRewardedVideo,
    didCacheInPlay,
    didFailToLoadInPlay,
    willDisplayVideo,
    didCompleteAppStoreSheetFlow,
    didPauseClickForConfirmation,
    // Outside the host's protocol.
    willDisplayView,
    didDismissView,
    didPrefetchVideos,
};

class RorizivivaDelegate {
public:
    virtual ~RorizivivaDelegate() = default;
    // Which callbacks this delegate implements; none by default.
    virtual bool respondsTo(RorizivivaCallback) const { return false; }

    virtual void didInitialize(bool) {}
    virtual bool shouldRequestInterstitial(const std::string&) { return true; }
    virtual bool shouldDisplayInterstitial(const std::string&) { return true; }
    virtual void didDisplayInterstitial(const std::string&) {}
    virtual void didCacheInterstitial(const std::string&) {}
    virtual void didFailToLoadInterstitial(const std::string&, uint64_t) {}
    virtual void didFailToRecordClick(const std::string&, uint64_t) {}
    virtual void didDismissInterstitial(const std::string&) {}
    virtual void didCloseInterstitial(const std::string&) {}
    virtual void didClickInterstitial(const std::string&) {}
    virtual bool shouldDisplayMoreApps(const std::string&) { return true; }
    virtual void didDisplayMoreApps(const std::string&) {}
    virtual void didCacheMoreApps(const std::string&) {}
    virtual void didDismissMoreApps(const std::string&) {}
    virtual void didCloseMoreApps(const std::string&) {}
    virtual void didClickMoreApps(const std::string&) {}
    virtual void didFailToLoadMoreApps(const std::string&, uint64_t) {}
    virtual bool shouldDisplayRewardedVideo(const std::string&) { return true; }
    virtual void didDisplayRewardedVideo(const std::string&) {}
    virtual void didCacheRewardedVideo(const std::string&) {}
    virtual void didFailToLoadRewardedVideo(const std::string&, uint64_t) {}
    virtual void didDismissRewardedVideo(const std::string&) {}
    virtual void didCloseRewardedVideo(const std::string&) {}
    virtual void didClickRewardedVideo(const std::string&) {}
    virtual void didCompleteRewardedVideo(const std::string&, int32_t) {}
    virtual void didCacheInPlay(const std::string&) {}
    virtual void didFailToLoadInPlay(const std::string&, uint64_t) {}
    virtual void willDisplayVideo(const std::string&) {}
    virtual void didCompleteAppStoreSheetFlow() {}
    virtual void didPauseClickForConfirmation() {}
    virtual void willDisplayView() {}
    virtual void didDismissView() {}
    virtual void didPrefetchVideos() {}
};

} // namespace ads
