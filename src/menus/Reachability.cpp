/*
 * Wraps a platform reachability target and reduces its flags to one of two statuses. The factories
 * build the target and return an object only when that worked, so the status methods use it
 * without a null test. Between startNotifier and stopNotifier, flag changes are posted to the
 * default notification center with this object as the sender; the receiver then asks for the
 * status itself.
 */
#include "menus/Reachability.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include "platform/NotificationCenter.h"
#include "platform/Reachability.h"

namespace menus {

using Flags = plat::Reachability;

Reachability::Reachability(std::unique_ptr<plat::Reachability> target, bool localWiFi)
    : localWiFiRef(localWiFi), reachabilityRef(std::move(target)) {}

Reachability::~Reachability() {
    stopNotifier();
}

std::unique_ptr<Reachability> Reachability::reachabilityWithHostName(const std::string& hostName) {
    auto target = plat::Reachability::withName(hostName);
    if (!target)
        return nullptr;
    return std::unique_ptr<Reachability>(new Reachability(std::move(target), false));
}

std::unique_ptr<Reachability> Reachability::reachabilityWithAddress(uint32_t ipv4HostOrder) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = 0;
    // Socket addresses are in network byte order, so 0xA9FE0000 must be stored as the bytes 169,
    // 254, 0, 0.
    address.sin_addr.s_addr = htonl(ipv4HostOrder);
    auto target = plat::Reachability::withAddress(reinterpret_cast<const sockaddr*>(&address));
    if (!target)
        return nullptr;
    return std::unique_ptr<Reachability>(new Reachability(std::move(target), false));
}

std::unique_ptr<Reachability> Reachability::reachabilityForInternetConnection() {
    return reachabilityWithAddress(0);
}

std::unique_ptr<Reachability> Reachability::reachabilityForLocalWiFi() {
    auto monitor = reachabilityWithAddress(0xA9FE0000u); // 169.254.0.0
    // The address factory makes a monitor with the internet rule; this switches it to the local
    // Wi-Fi rule.
    if (monitor)
        monitor->localWiFiRef = true;
    return monitor;
}

bool Reachability::startNotifier() {
    if (!reachabilityRef)
        return false;
    // The callback holds a bare `this`, so it must be gone before the object is; the destructor
    // sees to that. It is set before scheduling so that the first change already finds it.
    reachabilityRef->setCallback([this](uint32_t) {
        plat::NotificationCenter::defaultCenter().post(kNetworkReachabilityChangedNotification, this);
    });
    return reachabilityRef->schedule();
}

void Reachability::stopNotifier() {
    if (!reachabilityRef)
        return;
    reachabilityRef->unschedule();
    reachabilityRef->setCallback(nullptr);
}

int Reachability::currentReachabilityStatus() const {
    const uint32_t flags = reachabilityRef->flags();
    return localWiFiRef ? localWiFiStatusForFlags(flags) : networkStatusForFlags(flags);
}

bool Reachability::connectionRequired() const {
    return (reachabilityRef->flags() & Flags::kConnectionRequired) != 0;
}

int Reachability::localWiFiStatusForFlags(uint32_t flags) {
    // Being reachable is not enough here: a route through a gateway lacks kIsDirect and counts as
    // NotReachable.
    return (flags & Flags::kReachable) && (flags & Flags::kIsDirect) ? Reachable : NotReachable;
}

int Reachability::networkStatusForFlags(uint32_t flags) {
    if (!(flags & Flags::kReachable))
        return NotReachable;
    if (!(flags & Flags::kConnectionRequired))
        return Reachable;
    // A connection still to be made counts as reachable if it comes up by itself. Reachable,
    // required and on demand gives Reachable; with kInterventionRequired added, only kIsWWAN can
    // still give that result.
    const bool automatic = flags & (Flags::kConnectionOnDemand | Flags::kConnectionOnTraffic);
    if (automatic && !(flags & Flags::kInterventionRequired))
        return Reachable;
    if (flags & Flags::kIsWWAN)
        return Reachable;
    return NotReachable;
}

} // namespace menus
