#pragma once
// The game's ad client: the game's AdClient interface served by the ad client's facade. The
// game's delegate hears only didCacheInterstitial; every other callback of the client is left
// unimplemented, so the client skips it and its should-queries count as yes. Main thread.
#include <memory>
#include <optional>
#include <string>

#include "game/AppServices.h"

namespace app {

class RorizivivaAdClient : public game::AdClient {
public:
    // With an endpoint, the client talks to that server whatever the process's arguments say
    // (in-process sessions; the executable's own "rz_endpoint URL" reaches the client anyway).
    explicit RorizivivaAdClient(const std::optional<std::string>& endpoint = std::nullopt);
    ~RorizivivaAdClient() override;
    RorizivivaAdClient(const RorizivivaAdClient&) = delete;
    RorizivivaAdClient& operator=(const RorizivivaAdClient&) = delete;

    void startWithAppId(const std::string& appId, const std::string& appSignature,
                        game::AdClientDelegate* delegate) override;
    void cacheInterstitial(const std::string& location) override;

private:
    struct Bridge;
    std::shared_ptr<Bridge> bridge_; // the client holds it weakly
};

} // namespace app
