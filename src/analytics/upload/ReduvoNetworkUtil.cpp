/*
 * Turns the reachability of one watched host into a status code that callers can ask for, and
 * keeps the analytics service URLs and the last transfer error. ReduvoReachability wraps a
 * platform reachability target and posts a notification carrying itself when the target reports a
 * change. The observer set up by initNetworkReachability() passes that object to
 * updateNetworkStatus(), which stores the new status and posts a second notification. The shared
 * state sits in one NetState behind one non-recursive mutex, so a function holding it must not
 * call another that locks it.
 */
#include "analytics/upload/ReduvoNetworkUtil.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <mutex>

#include "analytics/ReduvoUtil.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/Reachability.h"
#include "platform/RunLoop.h"
#include "platform/net/URL.h"

namespace analytics {

using R = plat::Reachability;

// ---------------------------------------------------------------------------------------------
// ReduvoReachability

ReduvoReachability::ReduvoReachability(std::unique_ptr<plat::Reachability> ref, std::string key)
    : ref_(std::move(ref)), key_(std::move(key)) {}

// The notifier's callback captures a raw `this`, so it has to be removed before the object goes
// away.
ReduvoReachability::~ReduvoReachability() { reduvoStopNotifier(); }

std::shared_ptr<ReduvoReachability> ReduvoReachability::reduvoReachabilityWithHostName(const std::string& hostName) {
    auto ref = R::withName(hostName);
    if (!ref)
        return nullptr;
    return std::make_shared<ReduvoReachability>(std::move(ref), hostName);
}

// The generic sockaddr is read according to its family, so the caller must have set sin_family.
// The key is built from the IP address alone: two targets that differ only in port compare as
// equal.
std::shared_ptr<ReduvoReachability> ReduvoReachability::reduvoReachabilityWithAddress(const sockaddr_in& address) {
    auto ref = R::withAddress(reinterpret_cast<const sockaddr*>(&address));
    if (!ref)
        return nullptr;
    return std::make_shared<ReduvoReachability>(std::move(ref), reduvoMakeAddressKey(address.sin_addr.s_addr));
}

std::shared_ptr<ReduvoReachability> ReduvoReachability::reduvoReachabilityForInternetConnection() {
    sockaddr_in zero{};
    zero.sin_family = AF_INET;
    auto r = reduvoReachabilityWithAddress(zero);
    if (r)
        r->key_ = "InternetConnection";
    return r;
}

std::shared_ptr<ReduvoReachability> ReduvoReachability::reduvoReachabilityForLocalWiFi() {
    sockaddr_in linkLocal{};
    linkLocal.sin_family = AF_INET;
    linkLocal.sin_addr.s_addr = htonl(0xA9FE0000u); // 169.254.0.0
    auto r = reduvoReachabilityWithAddress(linkLocal);
    if (r)
        r->key_ = "LocalWiFiConnection";
    return r;
}

// Copying the bytes in memory order suits s_addr, which is in network order: its first byte is the
// first number on big- and little-endian hosts alike.
std::string ReduvoReachability::reduvoMakeAddressKey(uint32_t address) {
    uint8_t b[4];
    std::memcpy(b, &address, 4);
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

// Returns false without a platform target, otherwise what schedule() answers. The callback is set
// before scheduling so that no change can arrive without one. It drops the flags it is given; the
// observer in ReduvoNetworkUtil reads them afresh from the posted object.
bool ReduvoReachability::reduvoStartNotifier() {
    if (!ref_)
        return false;
    ref_->setCallback([this](uint32_t) {
        plat::NotificationCenter::defaultCenter().post(kChangedNotification, this);
    });
    return ref_->schedule();
}

// Unscheduled first, so that the callback is not taken away while the target is still scheduled.
void ReduvoReachability::reduvoStopNotifier() {
    if (ref_) {
        ref_->unschedule();
        ref_->setCallback(nullptr);
    }
}

uint32_t ReduvoReachability::reduvoReachabilityFlags() const { return ref_ ? ref_->flags() : 0; }

ReduvoReachability::Status ReduvoReachability::reduvoCurrentReachabilityStatus() const {
    return ref_ ? reduvoNetworkStatusForFlags(ref_->flags()) : NotReachable;
}

// The order of the tests decides the result. Without kReachable no other flag counts; the local
// Wi-Fi target then looks at kIsDirect alone; and the cellular test comes before those that answer
// Wi-Fi, so a transient cellular connection is still reported as cellular.
ReduvoReachability::Status ReduvoReachability::reduvoNetworkStatusForFlags(uint32_t flags) const {
    if (!(flags & R::kReachable))
        return NotReachable;
    if (key_ == "LocalWiFiConnection")
        return (flags & R::kIsDirect) ? ReachableViaWiFi : NotReachable;
    if (flags & R::kIsWWAN)
        return ReachableViaWWAN;
    const uint32_t rest = flags & ~(R::kReachable | R::kIsLocalAddress | R::kIsDirect);
    // The match is exact: a transient connection that still has to be set up, with no further
    // flag, is not reachable. With kConnectionOnDemand set as well, `rest` differs and the next
    // test answers Wi-Fi.
    if (rest == (R::kTransientConnection | R::kConnectionRequired))
        return NotReachable;
    if (flags & R::kTransientConnection)
        return ReachableViaWiFi;
    // Reachable with at most the local-address and direct flags: kReachable | kIsDirect leaves 0
    // here and counts as Wi-Fi.
    if (rest == 0)
        return ReachableViaWiFi;
    return (flags & R::kConnectionRequired) ? ReachableViaWiFi : NotReachable;
}

bool ReduvoReachability::isReduvoConnectionRequired() const {
    return reduvoReachabilityFlags() & R::kConnectionRequired;
}

bool ReduvoReachability::isReduvoConnectionOnDemand() const {
    const uint32_t f = reduvoReachabilityFlags();
    return (f & R::kConnectionRequired) && (f & (R::kConnectionOnTraffic | R::kConnectionOnDemand));
}

bool ReduvoReachability::isReduvoUserInterventionRequired() const {
    const uint32_t f = reduvoReachabilityFlags();
    return (f & R::kConnectionRequired) && (f & R::kInterventionRequired);
}

// ---------------------------------------------------------------------------------------------
// ReduvoNetworkUtil

namespace {

// The mutex guards all the other fields. net() hands out the state unlocked, so each user has to
// take the lock itself.
struct NetState {
    std::mutex mutex;
    // Starts out optimistic: until a first status is applied, isNetworkReachable() answers true
    // although networkStatus() answers 0.
    bool notReachable = false;
    int statusCode = 0;
    bool started = false;
    std::shared_ptr<ReduvoReachability> host;
    plat::NotificationCenter::Token observer;
    std::optional<plat::Error> lastError;
    std::string serverURL = ReduvoNetworkUtil::kDefaultServerURL;
    std::string pulseServerUrl = ReduvoNetworkUtil::kDefaultPulseServerURL;
    std::string pulseCBServerUrl = ReduvoNetworkUtil::kDefaultPulseCBServerURL;
    std::string adServerUrl = ReduvoNetworkUtil::kDefaultAdServerURL;
    std::string adLogServerUrl = ReduvoNetworkUtil::kDefaultAdLogServerURL;
    bool appCloudProduction = true;
};

// Never destroyed: transport threads may still report an outcome while the process exits.
NetState& net() {
    // Initialisation of a local static is thread-safe, so first calls from several threads still
    // share one state.
    static NetState* s = new NetState;
    return *s;
}

// The caller holds s.mutex. The codes differ from the enum's values: Wi-Fi is 1 there and 2 here,
// cellular 2 there and 3 here. An unknown status leaves both fields as they were.
void applyStatus(NetState& s, int status) {
    switch (status) {
    case ReduvoReachability::ReachableViaWWAN:
        s.notReachable = false;
        s.statusCode = 3;
        break;
    case ReduvoReachability::ReachableViaWiFi:
        s.notReachable = false;
        s.statusCode = 2;
        break;
    case ReduvoReachability::NotReachable:
        s.notReachable = true;
        s.statusCode = 0;
        break;
    default:
        break;
    }
}

} // namespace

// The lock is held from the test of `started` until it is set, so two calls cannot both install an
// observer.
void ReduvoNetworkUtil::initNetworkReachability() {
    if (!plat::RunLoop::isMainThread()) {
        plat::DispatchQueue::main().async([] { initNetworkReachability(); });
        return;
    }
    auto& s = net();
    std::lock_guard lock(s.mutex);
    if (s.started)
        return;
    // Registered before the host's notifier starts, so that its first change already finds an
    // observer.
    s.observer = plat::NotificationCenter::defaultCenter().addObserver(
        ReduvoReachability::kChangedNotification, nullptr, [](const plat::Notification& n) {
            if (n.object)
                updateNetworkStatus(*static_cast<const ReduvoReachability*>(n.object));
        });
    s.host = ReduvoReachability::reduvoReachabilityWithHostName(kWatchedHost);
    if (s.host)
        s.host->reduvoStartNotifier();
    // The first status comes from a temporary general target, not from the watched host, and is
    // stored without posting kNetworkStatusChangedNotification.
    if (auto internet = ReduvoReachability::reduvoReachabilityForInternetConnection()) {
        const int status = internet->reduvoCurrentReachabilityStatus();
        ReduvoUtil::log(2, "initial network status [%d] ========= ", status);
        applyStatus(s, status);
    }
    // Set even when no host target could be made, so later calls do not try again.
    s.started = true;
}

void ReduvoNetworkUtil::updateNetworkStatus(const ReduvoReachability& reachability) {
    {
        auto& s = net();
        std::lock_guard lock(s.mutex);
        // Read under the lock, so that of two simultaneous updates the one storing last has also
        // read last.
        const int status = reachability.reduvoCurrentReachabilityStatus();
        ReduvoUtil::log(2, "updated network status [%d] ======== ", status);
        applyStatus(s, status);
    }
    // Posted after the lock is released: an observer run from within post() can call
    // networkStatus(), which would otherwise block on the mutex this thread holds. It is posted on
    // each update, even when the status stayed the same.
    plat::NotificationCenter::defaultCenter().post(kNetworkStatusChangedNotification, &net());
}

bool ReduvoNetworkUtil::isNetworkReachable() {
    std::lock_guard lock(net().mutex);
    return !net().notReachable;
}

int ReduvoNetworkUtil::networkStatus() {
    std::lock_guard lock(net().mutex);
    return net().statusCode;
}

void ReduvoNetworkUtil::setLastNetworkOperationError(std::optional<plat::Error> error) {
    std::lock_guard lock(net().mutex);
    net().lastError = std::move(error);
}

std::optional<plat::Error> ReduvoNetworkUtil::lastNetworkOperationError() {
    std::lock_guard lock(net().mutex);
    return net().lastError;
}

void ReduvoNetworkUtil::setNetworkLikelyNotReachable() {
    // No lock here, since the setter takes it. The marker shares its slot with real transfer
    // errors, so the next setLastNetworkOperationError() replaces or clears it.
    setLastNetworkOperationError(plat::Error(kLikelyNotReachableDomain, 1));
}

bool ReduvoNetworkUtil::isNetworkLikelyNotReachable() {
    std::lock_guard lock(net().mutex);
    if (net().notReachable)
        return true;
    // Only the domain is compared, not the code, so a real transfer error from this domain counts
    // as well as the marker.
    return net().lastError && net().lastError->domain == kLikelyNotReachableDomain;
}

// Each use defines a setter and a getter for one field. The getter returns a copy made under the
// lock, so a later setter cannot change a string the caller is reading. URLs are stored unchecked.
#define REDUVO_URL_ACCESSORS(setter, getter, field)                                                              \
    void ReduvoNetworkUtil::setter(const std::string& url) {                                                     \
        std::lock_guard lock(net().mutex);                                                                       \
        net().field = url;                                                                                       \
    }                                                                                                            \
    std::string ReduvoNetworkUtil::getter() {                                                                    \
        std::lock_guard lock(net().mutex);                                                                       \
        return net().field;                                                                                      \
    }
REDUVO_URL_ACCESSORS(setServerURL, serverURL, serverURL)
REDUVO_URL_ACCESSORS(setPulseServerUrl, pulseServerUrl, pulseServerUrl)
REDUVO_URL_ACCESSORS(setPulseCBServerUrl, pulseCBServerUrl, pulseCBServerUrl)
REDUVO_URL_ACCESSORS(setAdServerUrl, adServerUrl, adServerUrl)
REDUVO_URL_ACCESSORS(setAdLogServerUrl, adLogServerUrl, adLogServerUrl)
#undef REDUVO_URL_ACCESSORS

void ReduvoNetworkUtil::setAppCloudServerToStaging(bool staging) {
    std::lock_guard lock(net().mutex);
    // Only the choice is stored; appCloudServerUrl() picks the address at each call.
    net().appCloudProduction = !staging;
}

std::string ReduvoNetworkUtil::appCloudServerUrl() {
    std::lock_guard lock(net().mutex);
    return net().appCloudProduction ? kAppCloudServerURL : kStagingAppCloudServerURL;
}

// Overwrites URLs set earlier: the server and ad server go back to their defaults for either
// value, and only the ad log address depends on `enabled`. The two pulse URLs are left alone.
void ReduvoNetworkUtil::setSecureTransportEnabledDeprecated(bool enabled) {
    std::lock_guard lock(net().mutex);
    net().serverURL = kDefaultServerURL;
    net().adServerUrl = kDefaultAdServerURL;
    net().adLogServerUrl = enabled ? kDefaultAdLogServerURL : kPlainAdLogServerURL;
}

std::optional<ReduvoNetworkUtil::ServiceURLs> ReduvoNetworkUtil::serviceURLsForBase(const std::string& base) {
    if (!plat::net::URL::isServiceBase(base))
        return std::nullopt;
    // Trailing slashes go so that the joined paths have exactly one: a base ending in "/x//" gives
    // "/x/aas.do".
    std::string root = base;
    while (!root.empty() && root.back() == '/')
        root.pop_back();
    return ServiceURLs{root + "/aas.do", root + "/sdk/v1/config", root + "/pcr.do"};
}

void ReduvoNetworkUtil::resetForTesting() {
    // Declared outside the locked block so that the old host and observer are destroyed after the
    // mutex is released. Destroying the host stops its notifier.
    std::shared_ptr<ReduvoReachability> host;
    plat::NotificationCenter::Token observer;
    {
        auto& s = net();
        std::lock_guard lock(s.mutex);
        host = std::move(s.host);
        observer = std::move(s.observer);
        s.notReachable = false;
        s.statusCode = 0;
        s.started = false;
        s.lastError.reset();
        s.serverURL = kDefaultServerURL;
        s.pulseServerUrl = kDefaultPulseServerURL;
        s.pulseCBServerUrl = kDefaultPulseCBServerURL;
        s.adServerUrl = kDefaultAdServerURL;
        s.adLogServerUrl = kDefaultAdLogServerURL;
        s.appCloudProduction = true;
    }
}

} // namespace analytics
