/*
 * Turns the kernel's routes and interface addresses into reachability flags for one target, and
 * reports changes of those flags. A Snapshot is taken first, then flagsOf() and addressFlags()
 * judge a target against it without asking the kernel again. Scheduled targets share one Watcher,
 * whose thread runs only while its target list is not empty. A netlink message or a new override
 * leads to reevaluate(), which compares each target with its last flags and queues the callback.
 * The State is shared with the Watcher through weak pointers, so a Reachability can go away while
 * a change is in flight.
 */
#include "platform/Reachability.h"
#include "platform/Thread.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/DispatchQueue.h"
#include "platform/Log.h"

namespace plat {

// The target fields are filled in before the State is shared and stay fixed, so flagsOf() reads
// them without a lock. The mutex guards the three fields after it.
struct Reachability::State {
    bool byName = false;
    std::string hostName;
    int family = 0; // address targets
    std::vector<uint8_t> address;

    std::mutex mutex;
    Callback callback;
    bool scheduled = false;
    uint32_t lastFlags = 0;
};

namespace {

std::mutex gOverrideMutex;
// An empty optional means the kernel is asked, while a held 0 forces every target to be
// unreachable.
std::optional<uint32_t> gOverride;

// ---- What the kernel says ----

// Asks the kernel's routing table for a default route over a netlink dump. nullopt when the
// socket can't be used (the caller falls back to /proc).
std::optional<bool> netlinkDefaultRoute() {
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0)
        return std::nullopt;
    struct {
        nlmsghdr header;
        rtmsg route;
    } request{};
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    // Both families are dumped, so a default route of either one sets `found`.
    request.route.rtm_family = AF_UNSPEC;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, &request, request.header.nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) < 0) {
        close(fd);
        return std::nullopt;
    }
    bool found = false;
    std::vector<char> buffer(32768);
    // The dump can span several datagrams, so the answer is given only at NLMSG_DONE. A receive
    // that fails or an error message before that gives nullopt, not false, because a partial dump
    // proves nothing.
    for (;;) {
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            close(fd);
            return std::nullopt;
        }
        int remaining = static_cast<int>(n);
        // The kernel's macro compares the message's unsigned length with the signed remainder.
        const auto messageOk = [](const nlmsghdr* h, int left) {
            return left >= static_cast<int>(sizeof(nlmsghdr)) && h->nlmsg_len >= sizeof(nlmsghdr) &&
                   h->nlmsg_len <= static_cast<unsigned>(left);
        };
        for (auto* h = reinterpret_cast<nlmsghdr*>(buffer.data()); messageOk(h, remaining);
             h = NLMSG_NEXT(h, remaining)) {
            if (h->nlmsg_type == NLMSG_DONE) {
                close(fd);
                return found;
            }
            if (h->nlmsg_type == NLMSG_ERROR) {
                close(fd);
                return std::nullopt;
            }
            if (h->nlmsg_type != RTM_NEWROUTE || h->nlmsg_len < NLMSG_LENGTH(sizeof(rtmsg)))
                continue;
            const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(h));
            // rtm_table is only eight bits wide. A larger table number travels in the RTA_TABLE
            // attribute, which therefore replaces it below.
            uint32_t table = route->rtm_table;
            int attrLength = static_cast<int>(RTM_PAYLOAD(h));
            for (auto* a = RTM_RTA(route); RTA_OK(a, attrLength); a = RTA_NEXT(a, attrLength)) {
                if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= sizeof(uint32_t))
                    std::memcpy(&table, RTA_DATA(a), sizeof table);
            }
            // A destination length of 0 matches every address. The unicast test leaves out routes
            // that refuse traffic, such as unreachable or blackhole ones.
            if (route->rtm_dst_len == 0 && route->rtm_type == RTN_UNICAST && table == RT_TABLE_MAIN)
                found = true;
        }
    }
}

bool procDefaultRoute() {
    std::ifstream in("/proc/net/route");
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface, destination, gateway;
        unsigned flags = 0;
        // The flags column is hexadecimal without a prefix. A line too short or malformed leaves
        // the stream failed and is passed over.
        fields >> iface >> destination >> gateway >> std::hex >> flags;
        if (fields && destination == "00000000" && (flags & RTF_UP))
            return true;
    }
    return false;
}

int prefixLength(const sockaddr* mask) {
    if (!mask)
        return 0;
    const uint8_t* bytes = nullptr;
    size_t size = 0;
    if (mask->sa_family == AF_INET) {
        bytes = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
        size = 4;
    } else if (mask->sa_family == AF_INET6) {
        bytes = reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr.s6_addr;
        size = 16;
    }
    int bits = 0;
    for (size_t i = 0; i < size; ++i)
        bits += __builtin_popcount(bytes[i]);
    return bits;
}

// Writes the outputs only when it returns true. A null address or another family returns false.
bool addressBytes(const sockaddr* address, int* family, std::vector<uint8_t>* bytes) {
    if (!address)
        return false;
    if (address->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        const auto* p = reinterpret_cast<const uint8_t*>(&in->sin_addr);
        *family = AF_INET;
        bytes->assign(p, p + 4);
        return true;
    }
    if (address->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        *family = AF_INET6;
        bytes->assign(in6->sin6_addr.s6_addr, in6->sin6_addr.s6_addr + 16);
        return true;
    }
    return false;
}

bool inPrefix(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, int prefix) {
    if (a.size() != b.size() || prefix <= 0)
        return false;
    for (int bit = 0; bit < prefix && bit < static_cast<int>(a.size()) * 8; ++bit) {
        const uint8_t mask = static_cast<uint8_t>(0x80u >> (bit % 8));
        if ((a[bit / 8] & mask) != (b[bit / 8] & mask))
            return false;
    }
    return true;
}

// Goes from the most specific case to the default route, and the first match decides. `address`
// must have the length of its family, 4 or 16 bytes, since the tests index into it.
uint32_t addressFlags(int family, const std::vector<uint8_t>& address, const Reachability::Snapshot& s) {
    using R = Reachability;
    // The all-zero address stands for the internet at large, so only the default route counts.
    const bool zero = std::all_of(address.begin(), address.end(), [](uint8_t b) { return b == 0; });
    if (zero)
        return s.defaultRoute ? R::kReachable : 0;
    // IPv4 loopback is all of 127.x.x.x, while IPv6 has the single address ::1: fifteen zero
    // bytes, then a 1.
    const bool loopback = family == AF_INET
                              ? address[0] == 127
                              : std::count(address.begin(), address.end() - 1, 0) == 15 && address[15] == 1;
    const auto up = [&](bool wantLoopback) {
        return std::any_of(s.interfaces.begin(), s.interfaces.end(), [&](const R::Interface& i) {
            return i.family == family && i.loopback == wantLoopback;
        });
    };
    if (loopback)
        return up(true) ? R::kReachable | R::kIsLocalAddress | R::kIsDirect : 0;
    // One of the machine's own addresses also lies inside its own prefix, so this test has to come
    // before the prefix loop or kIsLocalAddress would be lost.
    for (const R::Interface& i : s.interfaces) {
        if (i.family == family && i.address == address)
            return R::kReachable | R::kIsLocalAddress | R::kIsDirect;
    }
    const bool linkLocal = family == AF_INET ? address[0] == 169 && address[1] == 254
                                             : address[0] == 0xfe && (address[1] & 0xc0) == 0x80;
    if (linkLocal && up(false))
        return R::kReachable | R::kIsDirect;
    for (const R::Interface& i : s.interfaces) {
        if (i.family == family && !i.loopback && inPrefix(i.address, address, i.prefixLength))
            return R::kReachable | R::kIsDirect;
    }
    return s.defaultRoute ? R::kReachable : 0;
}

// ---- The shared watcher ----

class Watcher {
public:
    static Watcher& shared() {
        static Watcher watcher;
        return watcher;
    }
    ~Watcher() { stopThread(); }

    // The lifecycle lock is held throughout, so a start cannot overlap the stop made by a remove()
    // on another thread.
    void add(const std::shared_ptr<Reachability::State>& state) {
        std::lock_guard lifecycle(lifecycleMutex_);
        {
            std::lock_guard lock(mutex_);
            targets_.push_back(state);
        }
        if (!thread_.joinable())
            startThread();
    }

    // Also sweeps out targets whose State is gone. The list lock is released before stopThread()
    // joins, because the watcher thread may need it in reevaluate() to finish. That thread does
    // not take the lifecycle lock, so holding it here is no deadlock.
    void remove(const Reachability::State* state) {
        std::lock_guard lifecycle(lifecycleMutex_);
        bool empty = false;
        {
            std::lock_guard lock(mutex_);
            std::erase_if(targets_, [&](const std::weak_ptr<Reachability::State>& w) {
                auto s = w.lock();
                return !s || s.get() == state;
            });
            empty = targets_.empty();
        }
        if (empty)
            stopThread();
    }

    // Measures every scheduled target and tells those whose flags changed.
    void reevaluate() {
        // Strong references are copied out so that the list is not locked during the kernel
        // queries.
        std::vector<std::shared_ptr<Reachability::State>> targets;
        {
            std::lock_guard lock(mutex_);
            for (const auto& w : targets_) {
                if (auto s = w.lock())
                    targets.push_back(std::move(s));
            }
        }
        if (targets.empty())
            return;
        const std::optional<uint32_t> forced = Reachability::overrideFlags();
        const Reachability::Snapshot snapshot =
            forced ? Reachability::Snapshot{} : Reachability::currentSnapshot();
        for (const auto& state : targets) {
            const uint32_t flags = forced ? *forced : flagsOf(*state, snapshot);
            {
                std::lock_guard lock(state->mutex);
                // Runs on the watcher thread and on callers of setOverride(). Comparing and
                // storing under one lock keeps two passes that measured the same change from both
                // reporting it.
                if (!state->scheduled || flags == state->lastFlags)
                    continue;
                state->lastFlags = flags;
            }
            std::weak_ptr<Reachability::State> weak = state;
            DispatchQueue::main().async([weak, flags] {
                auto s = weak.lock();
                if (!s)
                    return;
                // Copied out and called without the lock, since the callback may itself call
                // setCallback() or unschedule(), which take the same mutex. It receives the flags
                // as measured, even if they have changed again since.
                Reachability::Callback callback;
                {
                    std::lock_guard lock(s->mutex);
                    if (!s->scheduled)
                        return;
                    callback = s->callback;
                }
                if (callback)
                    callback(flags);
            });
        }
    }

    static uint32_t flagsOf(const Reachability::State& state, const Reachability::Snapshot& snapshot);

private:
    void startThread() {
        wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        routeFd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
        if (routeFd_ >= 0) {
            sockaddr_nl local{};
            local.nl_family = AF_NETLINK;
            // Link, address and route changes of both families can each alter a target's flags.
            local.nl_groups =
                RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
            if (bind(routeFd_, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
                close(routeFd_);
                routeFd_ = -1;
            }
        }
        if (routeFd_ < 0)
            log("Reachability: no netlink route socket; network changes go unnoticed");
        // Without the eventfd nothing could wake the thread from its endless poll(), and the join
        // in stopThread() would hang, so none is started.
        if (wakeFd_ < 0)
            return;
        thread_ = plat::startThread([this] { run(); });
    }

    void stopThread() {
        if (thread_.joinable()) {
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t n = write(wakeFd_, &one, sizeof one);
            // The join comes before the descriptors are closed because run() still uses them until
            // it returns.
            thread_.join();
        }
        if (routeFd_ >= 0)
            close(routeFd_);
        if (wakeFd_ >= 0)
            close(wakeFd_);
        routeFd_ = wakeFd_ = -1;
    }

    void run() {
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {routeFd_, POLLIN, 0}};
        const nfds_t count = routeFd_ >= 0 ? 2 : 1;
        std::vector<char> buffer(16384);
        for (;;) {
            if (poll(fds, count, -1) < 0) {
                if (errno == EINTR)
                    continue;
                return;
            }
            if (fds[0].revents)
                return;
            if (count > 1 && fds[1].revents) {
                // The messages are not parsed, only drained, so a burst of them costs one
                // measurement. Lost ones do no harm, as reevaluate() reads the whole state afresh.
                while (recv(routeFd_, buffer.data(), buffer.size(), MSG_DONTWAIT) > 0) {
                }
                reevaluate();
            }
        }
    }

    std::mutex lifecycleMutex_; // start and stop of the thread
    std::mutex mutex_;          // the target list
    std::vector<std::weak_ptr<Reachability::State>> targets_;
    std::thread thread_;
    int wakeFd_ = -1;
    int routeFd_ = -1;
};

uint32_t Watcher::flagsOf(const Reachability::State& state, const Reachability::Snapshot& snapshot) {
    if (state.byName) {
        std::string host = state.hostName;
        // A fully qualified name may end in a dot: "localhost." is treated as "localhost".
        if (!host.empty() && host.back() == '.')
            host.pop_back();
        std::vector<uint8_t> bytes(16);
        if (host == "localhost")
            return addressFlags(AF_INET, {127, 0, 0, 1}, snapshot);
        if (inet_pton(AF_INET, host.c_str(), bytes.data()) == 1)
            return addressFlags(AF_INET, {bytes.begin(), bytes.begin() + 4}, snapshot);
        if (inet_pton(AF_INET6, host.c_str(), bytes.data()) == 1)
            return addressFlags(AF_INET6, bytes, snapshot);
        // No name lookup: a name is as reachable as the internet is.
        return snapshot.defaultRoute ? Reachability::kReachable : 0;
    }
    return addressFlags(state.family, state.address, snapshot);
}

} // namespace

Reachability::Snapshot Reachability::currentSnapshot() {
    Snapshot snapshot;
    const std::optional<bool> route = netlinkDefaultRoute();
    // The fallback is used only when netlink gave no answer. A definite "no default route" stands.
    snapshot.defaultRoute = route ? *route : procDefaultRoute();
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
        // The list has one entry per address, so an interface with an IPv4 and an IPv6 address
        // yields two Interface records. Entries of other families, or with no address, are
        // skipped.
        for (ifaddrs* i = list; i; i = i->ifa_next) {
            if (!(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_RUNNING))
                continue;
            Interface iface;
            if (!addressBytes(i->ifa_addr, &iface.family, &iface.address))
                continue;
            iface.name = i->ifa_name ? i->ifa_name : "";
            iface.prefixLength = prefixLength(i->ifa_netmask);
            iface.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
            snapshot.interfaces.push_back(std::move(iface));
        }
        freeifaddrs(list);
    }
    return snapshot;
}

std::unique_ptr<Reachability> Reachability::withAddress(const sockaddr* address) {
    auto state = std::make_shared<State>();
    if (!addressBytes(address, &state->family, &state->address))
        return nullptr;
    // The constructor is private, which std::make_unique could not reach.
    return std::unique_ptr<Reachability>(new Reachability(std::move(state)));
}

std::unique_ptr<Reachability> Reachability::withName(const std::string& hostName) {
    if (hostName.empty())
        return nullptr;
    auto state = std::make_shared<State>();
    state->byName = true;
    state->hostName = hostName;
    return std::unique_ptr<Reachability>(new Reachability(std::move(state)));
}

Reachability::Reachability(std::shared_ptr<State> state) : state_(std::move(state)) {}

Reachability::~Reachability() {
    unschedule();
}

uint32_t Reachability::flags() const {
    if (const std::optional<uint32_t> forced = overrideFlags())
        return *forced;
    return flagsFor(currentSnapshot());
}

// Ignores the override, unlike flags().
uint32_t Reachability::flagsFor(const Snapshot& snapshot) const {
    return Watcher::flagsOf(*state_, snapshot);
}

void Reachability::setCallback(Callback callback) {
    std::lock_guard lock(state_->mutex);
    state_->callback = std::move(callback);
}

bool Reachability::schedule() {
    const uint32_t now = flags();
    {
        std::lock_guard lock(state_->mutex);
        if (state_->scheduled)
            return true;
        state_->scheduled = true;
        // The baseline is set before the Watcher learns of the target, so its first pass has
        // something to compare with.
        state_->lastFlags = now;
    }
    Watcher::shared().add(state_);
    return true;
}

void Reachability::unschedule() {
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->scheduled)
            return;
        state_->scheduled = false;
    }
    // Called after the State's lock is released: remove() may join the watcher thread, which could
    // be waiting for that very lock.
    Watcher::shared().remove(state_.get());
}

bool Reachability::isScheduled() const {
    std::lock_guard lock(state_->mutex);
    return state_->scheduled;
}

void Reachability::setOverride(std::optional<uint32_t> flags) {
    {
        std::lock_guard lock(gOverrideMutex);
        gOverride = flags;
    }
    // The override lock must be free by now, because reevaluate() takes it again through
    // overrideFlags(). Clearing the override measures the targets against the kernel again.
    Watcher::shared().reevaluate();
}

std::optional<uint32_t> Reachability::overrideFlags() {
    std::lock_guard lock(gOverrideMutex);
    return gOverride;
}

} // namespace plat
