#pragma once
// The menus' network test: one monitor of a reachability target that answers the status on
// demand and, once started, posts kNetworkReachabilityChangedNotification whenever it changes.
// Two rules turn flags into a status: the internet rule and the local Wi-Fi rule.
// Main thread only.
#include <cstdint>
#include <memory>
#include <string>

namespace plat {
class Reachability;
}

namespace menus {

class Reachability {
public:
    enum NetworkStatus { NotReachable = 0, Reachable = 1 };
    static constexpr const char* kNetworkReachabilityChangedNotification =
        "kNetworkReachabilityChangedNotification";

    // nullptr when the target cannot be made.
    static std::unique_ptr<Reachability> reachabilityWithHostName(const std::string& hostName);
    static std::unique_ptr<Reachability> reachabilityWithAddress(uint32_t ipv4HostOrder);
    static std::unique_ptr<Reachability> reachabilityForInternetConnection(); // 0.0.0.0
    static std::unique_ptr<Reachability> reachabilityForLocalWiFi();          // 169.254.0.0

    ~Reachability(); // stops the notifier
    Reachability(const Reachability&) = delete;
    Reachability& operator=(const Reachability&) = delete;

    bool startNotifier();
    void stopNotifier();
    int currentReachabilityStatus() const;
    bool connectionRequired() const;

    static int localWiFiStatusForFlags(uint32_t flags);
    static int networkStatusForFlags(uint32_t flags);

private:
    Reachability(std::unique_ptr<plat::Reachability> target, bool localWiFi);
    bool localWiFiRef;
    std::unique_ptr<plat::Reachability> reachabilityRef;
};

} // namespace menus
