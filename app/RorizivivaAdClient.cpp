#include "RorizivivaAdClient.h"

#include <cstdlib>

#include "ads/client/Roriziviva.h"
#include "ads/client/RorizivivaDelegate.h"
#include "ads/net/RZHTTPAPIRequest.h"
#include "ads/net/RZLog.h"
#include "platform/Log.h"

namespace app {

struct RorizivivaAdClient::Bridge : ads::RorizivivaDelegate {
    game::AdClientDelegate* game = nullptr; // cleared when the client object goes

    bool respondsTo(ads::RorizivivaCallback callback) const override {
        return callback == ads::RorizivivaCallback::didCacheInterstitial;
    }
    void didCacheInterstitial(const std::string& location) override {
        if (game)
            game->didCacheInterstitial(location);
    }
};

RorizivivaAdClient::RorizivivaAdClient(const std::optional<std::string>& endpoint)
    : bridge_(std::make_shared<Bridge>()) {
    if (endpoint)
        ads::RZHTTPAPIRequest::initEndpointOverride({"pingpong", ads::RZHTTPAPIRequest::kEndpointOverrideKey, *endpoint});
}

RorizivivaAdClient::~RorizivivaAdClient() {
    // A callback already queued may still hold the bridge: it must find no game behind it.
    bridge_->game = nullptr;
}

void RorizivivaAdClient::startWithAppId(const std::string& appId, const std::string& appSignature,
                                        game::AdClientDelegate* delegate) {
    bridge_->game = delegate;
    // A server out of reach is a warning: a player's start keeps it quiet (the game plays on
    // and the client tries again), tooling and --verbose show it, errors always go out.
    // RZ_LOG_LEVEL chooses otherwise.
    if (!std::getenv("RZ_LOG_LEVEL"))
        ads::RZLog::setLogLevel(plat::logThreshold() == plat::LogLevel::Notice ? ads::RZLogLevelError
                                                                               : ads::RZLogLevelWarning);
    ads::Roriziviva::startWithAppId(appId, appSignature, bridge_);
}

void RorizivivaAdClient::cacheInterstitial(const std::string& location) {
    ads::Roriziviva::cacheInterstitial(location);
}

} // namespace app
