/*
 * Checks which observers a post reaches, how an observation ends, and on which thread the block
 * runs. Each test builds its own center, so no observer carries over to the next one. addObserver
 * hands back a token that owns the observation, and matching observers are called in the order
 * they were added. Given a queue, the center leaves the block to that queue, which here runs only
 * once the virtual time is pumped.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/Value.h"
#include "support/VirtualTime.h"

using plat::Notification;
using plat::NotificationCenter;

namespace {

TEST(NotificationCenterTest, MatchesByNameAndSender) {
    NotificationCenter center;
    int senderA = 0;
    int senderB = 0;
    std::vector<std::string> seen;
    auto any = center.addObserver("Ping", nullptr, [&](const Notification& n) {
        seen.push_back("any:" + std::string(n.object == &senderA ? "A" : "B"));
    });
    auto onlyA = center.addObserver("Ping", &senderA, [&](const Notification&) { seen.push_back("onlyA"); });
    // An empty name matches every name, just as a null sender matches every sender.
    auto all =
        center.addObserver("", nullptr, [&](const Notification& n) { seen.push_back("all:" + n.name); });
    center.post("Ping", &senderA);
    center.post("Ping", &senderB);
    center.post("Pong", &senderA);
    // Ping from A reaches all three observers, Ping from B skips onlyA, and Pong reaches only the
    // observer with the empty name.
    EXPECT_EQ(seen,
              (std::vector<std::string>{"any:A", "onlyA", "all:Ping", "any:B", "all:Ping", "all:Pong"}));
}

TEST(NotificationCenterTest, ObserverRemovedDuringAPostIsNotCalledAfter) {
    NotificationCenter center;
    std::vector<std::string> seen;
    // Declared ahead of the first observer because that block captures the token by reference and
    // resets it.
    NotificationCenter::Token second;
    auto first = center.addObserver("Go", nullptr, [&](const Notification&) {
        seen.push_back("first");
        second.reset(); // removes an observer that this very post would reach next
    });
    second = center.addObserver("Go", nullptr, [&](const Notification&) { seen.push_back("second"); });
    NotificationCenter::Token self;
    self = center.addObserver("Go", nullptr, [&](const Notification&) {
        seen.push_back("self");
        self.reset(); // removing itself while running is safe
    });
    center.post("Go");
    center.post("Go");
    // The first post runs "first", which removes "second", then "self", which removes itself; the
    // second post finds only "first".
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "self", "first"}));
}

TEST(NotificationCenterTest, TokenEndsTheObservationWhenDestroyed) {
    NotificationCenter center;
    int calls = 0;
    {
        auto token = center.addObserver("X", nullptr, [&](const Notification&) { ++calls; });
        center.post("X");
    }
    center.post("X");
    EXPECT_EQ(calls, 1);
}

TEST(NotificationCenterTest, UserInfoAndQueueDelivery) {
    testsupport::VirtualTime time;
    NotificationCenter center;
    std::string got;
    bool onMain = false;
    auto token = center.addObserver(
        "Info", nullptr,
        [&](const Notification& n) {
            got = n.userInfo ? (*n.userInfo)["key"].get<std::string>() : "";
            onMain = plat::RunLoop::isMainThread();
        },
        &plat::DispatchQueue::main());
    std::thread poster([&] { center.post("Info", nullptr, plat::Value{{"key", "value"}}); });
    // After the join the post has returned, so the empty string seen next shows that the block was
    // deferred, not merely slow.
    poster.join();
    EXPECT_EQ(got, "") << "posted from another thread: delivered later on the main queue";
    time.runUntilIdle();
    EXPECT_EQ(got, "value");
    EXPECT_TRUE(onMain);
}

} // namespace
