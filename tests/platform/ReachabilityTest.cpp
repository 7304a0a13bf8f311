/*
 * Checks which flags a target reports for a given network state, and when a scheduled target tells
 * its callback of a change. Most flag checks pass a hand-built snapshot to flagsFor, so the
 * machine's own network does not matter. The delivery tests set the static override instead, then
 * drain the main queue on virtual time.
 */
#include "platform/Reachability.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <vector>

#include "support/VirtualTime.h"

using plat::Reachability;

namespace {

sockaddr_in ipv4(const char* text) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, text, &a.sin_addr);
    return a;
}

std::unique_ptr<Reachability> target(const char* text) {
    const sockaddr_in a = ipv4(text);
    return Reachability::withAddress(reinterpret_cast<const sockaddr*>(&a));
}

Reachability::Snapshot machine(bool defaultRoute) {
    Reachability::Snapshot s;
    s.defaultRoute = defaultRoute;
    s.interfaces.push_back({"lo", AF_INET, {127, 0, 0, 1}, 8, true});
    s.interfaces.push_back({"eth0", AF_INET, {192, 168, 1, 20}, 24, false});
    return s;
}

// Lifts the override at scope exit, also when a failed ASSERT returns early, so that later tests
// see the kernel's state again.
struct OverrideReset {
    ~OverrideReset() { Reachability::setOverride(std::nullopt); }
};

} // namespace

TEST(ReachabilityTest, FlagsFollowRoutesAndInterfacesAndNeverSayCellular) {
    constexpr uint32_t R = Reachability::kReachable, L = Reachability::kIsLocalAddress,
                       D = Reachability::kIsDirect;
    struct Case {
        const char* address;
        bool defaultRoute;
        uint32_t flags;
    };
    for (const Case& c :
         {Case{"0.0.0.0", true, R}, Case{"0.0.0.0", false, 0}, Case{"127.0.0.1", false, R | L | D},
          Case{"192.168.1.20", false, R | L | D}, Case{"192.168.1.77", false, R | D},
          Case{"169.254.0.0", false, R | D}, Case{"8.8.8.8", true, R}, Case{"8.8.8.8", false, 0}}) {
        SCOPED_TRACE(testing::Message() << c.address << " route " << c.defaultRoute);
        EXPECT_EQ(target(c.address)->flagsFor(machine(c.defaultRoute)), c.flags);
    }
    Reachability::Snapshot bare; // no interfaces at all, not even loopback
    EXPECT_EQ(target("127.0.0.1")->flagsFor(bare), 0u);
    EXPECT_EQ(target("169.254.0.0")->flagsFor(bare), 0u);
}

TEST(ReachabilityTest, HostNamesNeedTheInternetExceptLiterals) {
    EXPECT_EQ(Reachability::withName("ads.example.com")->flagsFor(machine(true)), Reachability::kReachable);
    EXPECT_EQ(Reachability::withName("ads.example.com")->flagsFor(machine(false)), 0u);
    // Without a default route the name above gets 0, while these two still come out direct.
    EXPECT_NE(Reachability::withName("localhost")->flagsFor(machine(false)) & Reachability::kIsDirect, 0u);
    EXPECT_NE(Reachability::withName("192.168.1.9")->flagsFor(machine(false)) & Reachability::kIsDirect, 0u);
    EXPECT_EQ(Reachability::withName(""), nullptr);
    sockaddr unix{};
    unix.sa_family = AF_UNIX;
    EXPECT_EQ(Reachability::withAddress(&unix), nullptr);
    EXPECT_EQ(Reachability::withAddress(nullptr), nullptr);
}

TEST(ReachabilityTest, TheMachineItselfIsAlwaysReachableOverLoopback) {
    const Reachability::Snapshot now = Reachability::currentSnapshot();
    // Only one bit is compared, as the other flags may depend on the machine running the test.
    EXPECT_EQ(target("127.0.0.1")->flagsFor(now) & Reachability::kReachable, Reachability::kReachable);
    EXPECT_EQ(target("0.0.0.0")->flags() & Reachability::kIsWWAN, 0u);
}

TEST(ReachabilityTest, OverrideReplacesTheKernelAndTellsScheduledTargetsOnlyOfChanges) {
    testsupport::VirtualTime time;
    OverrideReset reset;
    // Set before scheduling, so the state the first change is measured against is known.
    Reachability::setOverride(Reachability::kReachable);
    auto internet = target("0.0.0.0");
    std::vector<uint32_t> seen;
    internet->setCallback([&](uint32_t flags) { seen.push_back(flags); });
    ASSERT_TRUE(internet->schedule());
    EXPECT_TRUE(internet->schedule()); // twice is harmless: still one delivery per change

    // flags() shows the new state at once, but the callback waits until the main queue runs.
    Reachability::setOverride(0);
    EXPECT_EQ(internet->flags(), 0u);
    EXPECT_TRUE(seen.empty()) << "delivered on the main queue, not the caller's thread";
    time.runUntilIdle();
    EXPECT_EQ(seen, std::vector<uint32_t>{0});

    Reachability::setOverride(0); // no change, no call
    time.runUntilIdle();
    EXPECT_EQ(seen.size(), 1u);

    Reachability::setOverride(Reachability::kReachable);
    time.runUntilIdle();
    EXPECT_EQ(seen, (std::vector<uint32_t>{0, Reachability::kReachable}));

    internet->unschedule();
    Reachability::setOverride(0);
    time.runUntilIdle();
    EXPECT_EQ(seen.size(), 2u);
}

TEST(ReachabilityTest, ATargetGoneBeforeItsCallbackRunsIsNotCalled) {
    testsupport::VirtualTime time;
    OverrideReset reset;
    Reachability::setOverride(Reachability::kReachable);
    int calls = 0;
    auto internet = target("0.0.0.0");
    internet->setCallback([&](uint32_t) { ++calls; });
    internet->schedule();
    // The change must come while the target is still alive and scheduled: with the reset first, no
    // delivery would be pending and the test would show nothing.
    Reachability::setOverride(0);
    internet.reset();
    time.runUntilIdle();
    EXPECT_EQ(calls, 0);
}
