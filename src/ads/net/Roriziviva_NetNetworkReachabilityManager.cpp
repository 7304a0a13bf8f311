/*
 * Watches a network target and turns its raw flags into a reachability status. Flags come from the
 * target's callback or from one read queued when monitoring starts. Either way the status is
 * worked out on the thread that has the flags and then carried to the main queue, where it is
 * stored, given to the status block and posted as a notification. Queued work refers weakly to a
 * separate State object, so a manager can be destroyed while reports are pending. The status stays
 * Unknown until the first report has run.
 */
#include "ads/net/Roriziviva_NetNetworkReachabilityManager.h"

#include <netinet/in.h>

#include <atomic>
#include <mutex>

#include "ads/net/NetClient.h"
#include "platform/Bundle.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/Reachability.h"
#include "platform/Value.h"

namespace ads {

// Never destroyed: workers may still read it while the process exits.
const std::string& RZNetReachabilityChangeNotification =
    *new std::string(RZNetName(".networking.reachability.change"));

// The status is atomic and can be read on any thread without the mutex. The mutex guards the block
// alone, since a std::function must not be read while another thread assigns it.
struct Roriziviva_NetNetworkReachabilityManager::State {
    std::atomic<int64_t> status{RZNetNetworkReachabilityStatusUnknown};
    mutable std::mutex mutex;
    StatusBlock block;
};

namespace {

using ReportBlock = std::function<void(int64_t)>;

// Computes the status where the flags were read, then stores and tells on the main queue.
void RZNetPostReachabilityStatusChange(uint32_t flags, ReportBlock report) {
    const int64_t status = Roriziviva_NetNetworkReachabilityManager::statusForFlags(flags);
    plat::DispatchQueue::main().async([report = std::move(report), status] {
        // The status is stored before the notification goes out, so an observer that asks the
        // manager finds the new value.
        report(status);
        plat::NotificationCenter::defaultCenter().post(
            RZNetReachabilityChangeNotification, nullptr,
            plat::Value{{RZNetReachabilityNotificationStatusItem, status}});
    });
}

} // namespace

// Any number other than the three cases, including the Unknown status, gives the "Unknown" text.
// The English words serve as the lookup keys for the localized strings.
std::string RZNetStringFromNetworkReachabilityStatus(int64_t status) {
    const char* key = "Unknown";
    switch (status) {
    case RZNetNetworkReachabilityStatusNotReachable:
        key = "Not Reachable";
        break;
    case RZNetNetworkReachabilityStatusReachableViaWWAN:
        key = "Reachable via WWAN";
        break;
    case RZNetNetworkReachabilityStatusReachableViaWiFi:
        key = "Reachable via WiFi";
        break;
    default:
        break;
    }
    return plat::Bundle::mainBundle().localizedString(key, "NetClient");
}

std::shared_ptr<Roriziviva_NetNetworkReachabilityManager>
Roriziviva_NetNetworkReachabilityManager::sharedManager() {
    // Never released: the monitor outlives every static that could still ask for it.
    static auto* shared = new std::shared_ptr<Roriziviva_NetNetworkReachabilityManager>(manager());
    return *shared;
}

std::shared_ptr<Roriziviva_NetNetworkReachabilityManager>
Roriziviva_NetNetworkReachabilityManager::manager() {
    // An all-zero IPv4 address names no particular host, so this manager follows general
    // connectivity rather than the path to one server.
    sockaddr_in zero{};
    zero.sin_family = AF_INET;
    return managerForAddress(reinterpret_cast<const sockaddr*>(&zero));
}

std::shared_ptr<Roriziviva_NetNetworkReachabilityManager>
Roriziviva_NetNetworkReachabilityManager::managerForDomain(const std::string& domain) {
    auto target = plat::Reachability::withName(domain);
    // A target that cannot be created gives a null manager, which callers must check for.
    return target ? std::make_shared<Roriziviva_NetNetworkReachabilityManager>(std::move(target)) : nullptr;
}

std::shared_ptr<Roriziviva_NetNetworkReachabilityManager>
Roriziviva_NetNetworkReachabilityManager::managerForAddress(const sockaddr* address) {
    auto target = plat::Reachability::withAddress(address);
    return target ? std::make_shared<Roriziviva_NetNetworkReachabilityManager>(std::move(target)) : nullptr;
}

// The unique pointer becomes a shared one, because startMonitoring needs a weak reference to the
// target for its background read.
Roriziviva_NetNetworkReachabilityManager::Roriziviva_NetNetworkReachabilityManager(
    std::unique_ptr<plat::Reachability> reachability)
    : reachability_(std::move(reachability)), state_(std::make_shared<State>()) {}

Roriziviva_NetNetworkReachabilityManager::~Roriziviva_NetNetworkReachabilityManager() {
    stopMonitoring();
}

int64_t Roriziviva_NetNetworkReachabilityManager::networkReachabilityStatus() const {
    return state_->status.load();
}

const plat::Reachability* Roriziviva_NetNetworkReachabilityManager::networkReachability() const {
    return reachability_.get();
}

Roriziviva_NetNetworkReachabilityManager::StatusBlock
Roriziviva_NetNetworkReachabilityManager::networkReachabilityStatusBlock() const {
    // The block is copied out under the lock, so the caller can use its copy while another thread
    // replaces the original.
    std::lock_guard lock(state_->mutex);
    return state_->block;
}

void Roriziviva_NetNetworkReachabilityManager::setReachabilityStatusChangeBlock(StatusBlock block) {
    std::lock_guard lock(state_->mutex);
    // Reports look the block up when they are delivered, so a new block also receives changes that
    // were already queued, and an empty one silences them.
    state_->block = std::move(block);
}

bool Roriziviva_NetNetworkReachabilityManager::isReachable() const {
    return isReachableViaWWAN() || isReachableViaWiFi();
}

bool Roriziviva_NetNetworkReachabilityManager::isReachableViaWWAN() const {
    return networkReachabilityStatus() == RZNetNetworkReachabilityStatusReachableViaWWAN;
}

bool Roriziviva_NetNetworkReachabilityManager::isReachableViaWiFi() const {
    return networkReachabilityStatus() == RZNetNetworkReachabilityStatusReachableViaWiFi;
}

std::string Roriziviva_NetNetworkReachabilityManager::localizedNetworkReachabilityStatusString() const {
    return RZNetStringFromNetworkReachabilityStatus(networkReachabilityStatus());
}

std::set<std::string>
Roriziviva_NetNetworkReachabilityManager::keyPathsForValuesAffectingValueForKey(const std::string& key) {
    // These three values are derived from the status alone, so they can change only when it does.
    if (key == "reachable" || key == "reachableViaWWAN" || key == "reachableViaWiFi")
        return {"networkReachabilityStatus"};
    return {};
}

int64_t Roriziviva_NetNetworkReachabilityManager::statusForFlags(uint32_t flags) {
    using R = plat::Reachability;
    if (!(flags & R::kReachable))
        return RZNetNetworkReachabilityStatusNotReachable;
    // A connection that must first be set up counts only if that can happen without the user.
    // Reachable plus ConnectionRequired alone gives NotReachable; adding ConnectionOnDemand makes
    // it reachable, unless InterventionRequired is set as well.
    const bool needsUser =
        (flags & R::kInterventionRequired) || !(flags & (R::kConnectionOnTraffic | R::kConnectionOnDemand));
    if ((flags & R::kConnectionRequired) && needsUser)
        return RZNetNetworkReachabilityStatusNotReachable;
    // Asked only once the target is known to be usable. Every usable link without the WWAN flag is
    // reported as WiFi, whatever its real kind.
    if (flags & R::kIsWWAN)
        return RZNetNetworkReachabilityStatusReachableViaWWAN;
    return RZNetNetworkReachabilityStatusReachableViaWiFi;
}

void Roriziviva_NetNetworkReachabilityManager::startMonitoring() {
    // Drops an earlier schedule first, so calling start twice does not leave two in place.
    stopMonitoring();
    if (!reachability_)
        return;
    // The report holds the State weakly: it neither keeps it alive nor touches it after the
    // manager is gone.
    std::weak_ptr<State> weak = state_;
    ReportBlock report = [weak](int64_t status) {
        const auto state = weak.lock();
        if (!state)
            return;
        // Stored before the block is called, so a block that reads the manager's status sees the
        // value it was given.
        state->status = status;
        // Copied under the lock but called after its release. A block that calls
        // setReachabilityStatusChangeBlock would otherwise wait forever on the mutex its own
        // thread holds.
        StatusBlock block;
        {
            std::lock_guard lock(state->mutex);
            block = state->block;
        }
        if (block)
            block(status);
    };
    // The callback is set before scheduling, so that no change can arrive without a receiver.
    reachability_->setCallback(
        [report](uint32_t flags) { RZNetPostReachabilityStatusChange(flags, report); });
    reachability_->schedule();
    // One read of the current flags gives a first status without waiting for a change. It runs on
    // a background queue, off the caller's thread; the weak target skips it if the manager has
    // gone, and the lock keeps the target alive while its flags are read.
    std::weak_ptr<plat::Reachability> target = reachability_;
    plat::DispatchQueue::global(plat::DispatchQueue::Priority::Background).async([target, report] {
        if (const auto reachability = target.lock())
            RZNetPostReachabilityStatusChange(reachability->flags(), report);
    });
}

// Reports already queued are not cancelled and may still update the status and call the block. The
// last status is kept, not reset to Unknown.
void Roriziviva_NetNetworkReachabilityManager::stopMonitoring() {
    if (reachability_)
        reachability_->unschedule();
}

} // namespace ads
