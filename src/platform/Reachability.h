#pragma once
// Whether a network target (an address or a host name) can be reached, in the flag bits the
// callers test. On a desktop a target is reachable whenever the kernel has a route to it: a
// default route for the internet, an up interface for on-link and local addresses. There is
// no cellular radio, so the WWAN bit is never set. Changes are learnt from a netlink route
// socket on one shared watcher thread and handed to each scheduled target's callback on the
// main queue, only when that target's flags changed.
//
// Tests (and offline runs) replace what the kernel says with setOverride(): every target then
// reports the given flags, and scheduled targets hear of the change.
// Every method may be called from any thread; callbacks run on the main queue.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct sockaddr;

namespace plat {

class Reachability {
public:
    // Flag bits, numbered as the platforms that invented them number them.
    static constexpr uint32_t kTransientConnection = 1u << 0;
    static constexpr uint32_t kReachable = 1u << 1;
    static constexpr uint32_t kConnectionRequired = 1u << 2;
    static constexpr uint32_t kConnectionOnTraffic = 1u << 3;
    static constexpr uint32_t kInterventionRequired = 1u << 4;
    static constexpr uint32_t kConnectionOnDemand = 1u << 5;
    static constexpr uint32_t kIsLocalAddress = 1u << 16;
    static constexpr uint32_t kIsDirect = 1u << 17;
    static constexpr uint32_t kIsWWAN = 1u << 18;
    using Callback = std::function<void(uint32_t flags)>;

    // What the kernel says about the machine's network, as far as reachability needs it.
    struct Interface {
        std::string name;
        int family = 0;               // AF_INET or AF_INET6
        std::vector<uint8_t> address; // 4 or 16 bytes, network order
        int prefixLength = 0;
        bool loopback = false;
    };
    struct Snapshot {
        bool defaultRoute = false;         // IPv4 or IPv6
        std::vector<Interface> interfaces; // up and running ones only
    };
    static Snapshot currentSnapshot();

    // nullptr for an address that is neither IPv4 nor IPv6, or an empty host name.
    static std::unique_ptr<Reachability> withAddress(const sockaddr* address);
    static std::unique_ptr<Reachability> withName(const std::string& hostName);

    ~Reachability(); // unschedules; a callback already queued for the main queue is dropped
    Reachability(const Reachability&) = delete;
    Reachability& operator=(const Reachability&) = delete;

    // The target's flags now (the override when one is set).
    uint32_t flags() const;
    // The flags of this target on a given snapshot.
    uint32_t flagsFor(const Snapshot& snapshot) const;

    void setCallback(Callback callback); // replaces any earlier one; empty clears it
    // Starts (stops) watching for changes. The first change is measured against the flags at
    // the time of scheduling. Scheduling twice is harmless.
    bool schedule();
    void unschedule();
    bool isScheduled() const;

    static void setOverride(std::optional<uint32_t> flags);
    static std::optional<uint32_t> overrideFlags();

    struct State;

private:
    explicit Reachability(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

} // namespace plat
