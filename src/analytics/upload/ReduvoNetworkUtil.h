#pragma once
// The analytics client's one view of the network and of its service addresses: reachability of
// the service host turned into a status code (0 not reachable, 2 Wi-Fi, 3 cellular) and
// announced with "ReduvoNetworkStatusChangedNotification", the URLs of the services, and the
// last error of any HTTP transfer. Class methods only; any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/Error.h"

struct sockaddr_in;

namespace plat {
class Reachability;
}

namespace analytics {

// A reachability target of the analytics client: a host name, an IPv4 address or one of the
// fixed keys "InternetConnection" and "LocalWiFiConnection".
class ReduvoReachability {
public:
    enum Status : int { NotReachable = 0, ReachableViaWiFi = 1, ReachableViaWWAN = 2 };
    static constexpr const char* kChangedNotification = "ReduvoReachabilityChangedNotification";

    static std::shared_ptr<ReduvoReachability> reduvoReachabilityWithHostName(const std::string& hostName);
    static std::shared_ptr<ReduvoReachability> reduvoReachabilityWithAddress(const sockaddr_in& address);
    static std::shared_ptr<ReduvoReachability> reduvoReachabilityForInternetConnection();
    static std::shared_ptr<ReduvoReachability> reduvoReachabilityForLocalWiFi();
    // The 32-bit address as held in memory, lowest byte first.
    static std::string reduvoMakeAddressKey(uint32_t address);

    ReduvoReachability(std::unique_ptr<plat::Reachability> ref, std::string key);
    ~ReduvoReachability();

    // Posts the changed notification with this object on every change.
    bool reduvoStartNotifier();
    void reduvoStopNotifier();
    uint32_t reduvoReachabilityFlags() const;
    Status reduvoCurrentReachabilityStatus() const;
    Status reduvoNetworkStatusForFlags(uint32_t flags) const;
    bool isReduvoReachable() const { return reduvoCurrentReachabilityStatus() != NotReachable; }
    bool isReduvoReachableViaWiFi() const { return reduvoCurrentReachabilityStatus() == ReachableViaWiFi; }
    bool isReduvoReachableViaWWAN() const { return reduvoCurrentReachabilityStatus() == ReachableViaWWAN; }
    bool isReduvoConnectionRequired() const;
    bool isReduvoConnectionOnDemand() const;
    bool isReduvoUserInterventionRequired() const;
    bool isReduvoReachabilityEqual(const ReduvoReachability& other) const { return key_ == other.key_; }
    const std::string& key() const { return key_; }

private:
    std::unique_ptr<plat::Reachability> ref_;
    std::string key_;
};

class ReduvoNetworkUtil {
public:
    static constexpr const char* kNetworkStatusChangedNotification = "ReduvoNetworkStatusChangedNotification";
    // The host whose reachability stands for the service's.
    static constexpr const char* kWatchedHost = "ads.reduvo.net";
    static constexpr const char* kDefaultServerURL = "https://data.reduvo.net/aas.do";
    static constexpr const char* kDefaultPulseServerURL = "https://config.reduvo.net/sdk/v1/config";
    static constexpr const char* kDefaultPulseCBServerURL = "https://data.reduvo.net/pcr.do";
    static constexpr const char* kDefaultAdServerURL = "https://ads.reduvo.net/v17/getAds.do";
    static constexpr const char* kDefaultAdLogServerURL = "https://adlog.reduvo.net/postAdLog.do";
    static constexpr const char* kPlainAdLogServerURL = "http://adlog.reduvo.net/postAdLog.do";
    static constexpr const char* kAppCloudServerURL = "https://cloud.reduvo.net/";
    static constexpr const char* kStagingAppCloudServerURL = "https://staging.cloud.reduvo.net/";
    static constexpr const char* kLikelyNotReachableDomain = "kCFErrorDomainCFNetwork";

    // Once per process: watches the service host and reads the first status. Off the main
    // thread it is queued to the main thread and returns.
    static void initNetworkReachability();
    static void updateNetworkStatus(const ReduvoReachability& reachability);
    static bool isNetworkReachable();
    static int networkStatus();

    static void setLastNetworkOperationError(std::optional<plat::Error> error);
    static std::optional<plat::Error> lastNetworkOperationError();
    static void setNetworkLikelyNotReachable();
    static bool isNetworkLikelyNotReachable();

    static void setServerURL(const std::string& url);
    static std::string serverURL();
    static void setPulseServerUrl(const std::string& url);
    static std::string pulseServerUrl();
    static void setPulseCBServerUrl(const std::string& url);
    static std::string pulseCBServerUrl();
    static void setAdServerUrl(const std::string& url);
    static std::string adServerUrl();
    static void setAdLogServerUrl(const std::string& url);
    static std::string adLogServerUrl();
    static void setAppCloudServerToStaging(bool staging);
    static std::string appCloudServerUrl();
    static void setSecureTransportEnabledDeprecated(bool enabled);

    // The three service URLs under one base URL ("<base>/aas.do", "<base>/sdk/v1/config",
    // "<base>/pcr.do"); nullopt for anything but an http or https URL.
    struct ServiceURLs {
        std::string report, configuration, callbackReport;
    };
    static std::optional<ServiceURLs> serviceURLsForBase(const std::string& base);

    // Tests: back to a fresh process (URLs at their defaults, no reachability, no error).
    static void resetForTesting();
};

} // namespace analytics
