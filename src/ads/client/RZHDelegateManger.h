#pragma once
// The ad client's only road to the host's delegate, held weakly. Notifications run on the main
// thread (at once when called there, else queued in call order) and reach the delegate only
// when it implements them; the should-queries run on the calling thread and answer yes when the
// delegate is gone or silent. Notifications with at most a location read the delegate when
// called and keep it alive until delivered; the failure and reward callbacks read it when
// delivered. Any thread.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "ads/client/RorizivivaDelegate.h"

namespace ads {

class RZHDelegateManger : public std::enable_shared_from_this<RZHDelegateManger> {
public:
    void setDelegate(std::weak_ptr<RorizivivaDelegate> delegate);
    std::shared_ptr<RorizivivaDelegate> delegate() const;

    void didInitialize(bool status);
    bool shouldRequestInterstitial(const std::string& location);
    bool shouldDisplayInterstitial(const std::string& location);
    bool shouldDisplayMoreApps(const std::string& location);
    bool shouldDisplayRewardedVideo(const std::string& location);

    void didDisplayInterstitial(const std::string& location);
    void didCacheInterstitial(const std::string& location);
    void didDismissInterstitial(const std::string& location);
    void didCloseInterstitial(const std::string& location);
    void didClickInterstitial(const std::string& location);
    void didDisplayMoreApps(const std::string& location);
    void didCacheMoreApps(const std::string& location);
    void didDismissMoreApps(const std::string& location);
    void didCloseMoreApps(const std::string& location);
    void didClickMoreApps(const std::string& location);
    void didDisplayRewardedVideo(const std::string& location);
    void didCacheRewardedVideo(const std::string& location);
    void didDismissRewardedVideo(const std::string& location);
    void didCloseRewardedVideo(const std::string& location);
    void didClickRewardedVideo(const std::string& location);
    void didCacheInPlay(const std::string& location);
    void willDisplayVideo(const std::string& location);
    void didCompleteAppStoreSheetFlow();
    void didPauseClickForConfirmation();
    void willDisplayView();
    void didDismissView();
    void didPrefetchVideos();

    void didFailToLoadInterstitial(const std::string& location, uint64_t error);
    void didFailToRecordClick(const std::string& location, uint64_t error);
    void didFailToLoadMoreApps(const std::string& location, uint64_t error);
    void didFailToLoadRewardedVideo(const std::string& location, uint64_t error);
    void didFailToLoadInPlay(const std::string& location, uint64_t error);
    void didCompleteRewardedVideo(const std::string& location, int32_t reward);

private:
    using Send = void (*)(RorizivivaDelegate&, const std::string&);
    using SendCode = void (*)(RorizivivaDelegate&, const std::string&, uint64_t);
    using Ask = bool (*)(RorizivivaDelegate&, const std::string&);
    void captured(RorizivivaCallback callback, std::string location, Send send);
    void late(RorizivivaCallback callback, std::string location, uint64_t code, SendCode send);
    bool query(RorizivivaCallback callback, const std::string& location, Ask ask);

    mutable std::mutex mutex_;
    std::weak_ptr<RorizivivaDelegate> delegate_;
};

} // namespace ads
