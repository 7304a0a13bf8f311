#pragma once
// Watches whether a network target can be reached and reads that as internet availability:
// it keeps the current status and, after every report of plat::Reachability, stores the new
// status, calls the owner's status block and posts RZNetReachabilityChangeNotification, all on
// the main queue. Statuses: -1 unknown (before the first report), 0 not reachable, 1 cellular
// (never on a desktop), 2 Wi-Fi (any usable route).
// Create, start and stop from any thread; the status may be read from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>

struct sockaddr;

namespace plat {
class Reachability;
}

namespace ads {

enum Roriziviva_NetNetworkReachabilityStatus : int64_t {
    RZNetNetworkReachabilityStatusUnknown = -1,
    RZNetNetworkReachabilityStatusNotReachable = 0,
    RZNetNetworkReachabilityStatusReachableViaWWAN = 1,
    RZNetNetworkReachabilityStatusReachableViaWiFi = 2,
};

extern const std::string& RZNetReachabilityChangeNotification;
inline constexpr const char* RZNetReachabilityNotificationStatusItem =
    "RZNetReachabilityNotificationStatusItem";

// The status text (looked up in the main bundle's "NetClient" strings table).
std::string RZNetStringFromNetworkReachabilityStatus(int64_t status);

class Roriziviva_NetNetworkReachabilityManager {
public:
    using StatusBlock = std::function<void(int64_t status)>;

    // The process's monitor of the zero IPv4 address, made on first use and never released.
    static std::shared_ptr<Roriziviva_NetNetworkReachabilityManager> sharedManager();
    static std::shared_ptr<Roriziviva_NetNetworkReachabilityManager> manager(); // the zero IPv4 address
    // Null when no target can be made of the name or address.
    static std::shared_ptr<Roriziviva_NetNetworkReachabilityManager>
    managerForDomain(const std::string& domain);
    static std::shared_ptr<Roriziviva_NetNetworkReachabilityManager>
    managerForAddress(const sockaddr* address);

    // A monitor can only be made with a target (there is no default constructor).
    explicit Roriziviva_NetNetworkReachabilityManager(std::unique_ptr<plat::Reachability> reachability);
    ~Roriziviva_NetNetworkReachabilityManager(); // stops monitoring
    Roriziviva_NetNetworkReachabilityManager(const Roriziviva_NetNetworkReachabilityManager&) = delete;
    Roriziviva_NetNetworkReachabilityManager&
    operator=(const Roriziviva_NetNetworkReachabilityManager&) = delete;

    int64_t networkReachabilityStatus() const;
    const plat::Reachability* networkReachability() const;
    StatusBlock networkReachabilityStatusBlock() const;
    void setReachabilityStatusChangeBlock(StatusBlock block);

    bool isReachable() const;
    bool isReachableViaWWAN() const;
    bool isReachableViaWiFi() const;
    std::string localizedNetworkReachabilityStatusString() const;
    // Observers of the derived values also watch "networkReachabilityStatus".
    static std::set<std::string> keyPathsForValuesAffectingValueForKey(const std::string& key);

    // Starting stops first, so a second start never registers twice. The first status arrives
    // from a read of the current flags on a background queue, even when nothing changes.
    void startMonitoring();
    void stopMonitoring();

    static int64_t statusForFlags(uint32_t flags);

    struct State;

private:
    std::shared_ptr<plat::Reachability> reachability_;
    std::shared_ptr<State> state_;
};

} // namespace ads
