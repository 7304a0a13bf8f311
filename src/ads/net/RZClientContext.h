#pragma once
// What the request road needs to know of the client above it: the facade's settings, the
// configuration's values and the tracker. The client installs its implementation at start-up;
// until then every fact reads as unset, so requests can be built (and tested) on their own.
// The defaults are the client's own defaults. Any thread: implementations answer from state
// they guard themselves.
#include <memory>
#include <optional>
#include <string>

#include "platform/ValueFwd.h"

namespace ads {

class RZClientContext {
public:
    virtual ~RZClientContext() = default;

    // The facade.
    virtual std::optional<std::string> appId() const { return std::nullopt; }
    virtual std::string appSignature() const { return {}; }
    virtual bool isSandBoxed() const { return false; }
    virtual std::optional<std::string> currentTemplateGUID() const { return std::nullopt; }
    virtual std::string framework() const { return {}; } // the integration framework's name
    virtual std::optional<std::string> customId() const { return std::nullopt; }
    virtual long orientation() const { return 3; } // interface orientation: landscape
    virtual std::string mediation() const { return {}; }
    virtual std::string frameworkVersion() const { return {}; }
    virtual std::string wrapperVersion() const { return {}; }

    // The tracker.
    virtual std::optional<std::string> sessionID() const { return std::nullopt; }
    virtual void trackRequestEvent(const std::string& event, const std::string& kingdom,
                                   const std::string& phylum, const plat::Value& meta);
    virtual void trackException(const std::string& what, const std::string& className,
                                const std::string& method);

    // The configuration.
    virtual std::optional<std::string> configVariant() const { return std::nullopt; }
    virtual std::optional<std::string> currentUserAgent() const { return std::nullopt; }
    virtual std::string webviewVersion() const { return "v2"; }
    virtual plat::Value trackingLevels() const; // null until a configuration carries them

    std::string getAPIEndpointWebPrefetch() const { return "/webview/" + webviewVersion() + "/prefetch"; }
    std::string getAPIEndpointRewardedWebGet() const {
        return "/webview/" + webviewVersion() + "/reward/get";
    }
    std::string getAPIEndpointInterstitialWebGet() const {
        return "/webview/" + webviewVersion() + "/interstitial/get";
    }

    static std::shared_ptr<RZClientContext> shared();                // never null
    static void setShared(std::shared_ptr<RZClientContext> context); // null: the defaults again
};

} // namespace ads
