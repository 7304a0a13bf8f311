// The delegate forwarder: main-thread delivery of what the delegate implements, yes for silent
// queries, and which delegate a callback reaches when the host lets it go in between.
#include <thread>

#include "ClientTestSupport.h"
#include "ads/client/RZHDelegateManger.h"

using namespace clienttest;
using ads::RorizivivaCallback;
using ads::RZHDelegateManger;

namespace {

class DelegateTest : public testing::Test {
protected:
    testsupport::VirtualTime time;
    std::shared_ptr<RZHDelegateManger> manager = std::make_shared<RZHDelegateManger>();
};

TEST_F(DelegateTest, WithoutADelegateNothingIsDeliveredAndEveryQueryAnswersYes) {
    EXPECT_TRUE(manager->shouldRequestInterstitial("L"));
    EXPECT_TRUE(manager->shouldDisplayInterstitial("L"));
    EXPECT_TRUE(manager->shouldDisplayMoreApps("L"));
    EXPECT_TRUE(manager->shouldDisplayRewardedVideo("L"));
    manager->didCacheInterstitial("L");
    manager->didFailToLoadInterstitial("L", 5);
    manager->didInitialize(true);
    time.runUntilIdle(); // nothing to crash on
}

TEST_F(DelegateTest, ADelegateHearsOnlyWhatItImplements) {
    auto delegate = std::make_shared<RecordingDelegate>(std::set{RorizivivaCallback::didCacheInterstitial});
    delegate->allowRequests = false; // would refuse, were it asked
    manager->setDelegate(delegate);
    EXPECT_TRUE(manager->shouldRequestInterstitial("L"));
    manager->didInitialize(true);
    manager->didDisplayInterstitial("L");
    manager->didFailToLoadInterstitial("L", 5);
    manager->willDisplayView();
    manager->didCacheInterstitial("Game Over");
    time.runUntilIdle();
    ASSERT_EQ(delegate->heard().size(), 1u);
    EXPECT_EQ(delegate->heard()[0].callback, "didCacheInterstitial");

    auto asking = std::make_shared<RecordingDelegate>();
    asking->allowRequests = false;
    manager->setDelegate(asking);
    EXPECT_FALSE(manager->shouldRequestInterstitial("L")); // implemented: its answer counts
}

TEST_F(DelegateTest, CallsFromTheMainThreadArriveAtOnceOthersLaterOnTheMainThread) {
    auto delegate = std::make_shared<RecordingDelegate>();
    manager->setDelegate(delegate);
    manager->didCacheInterstitial("now");
    EXPECT_EQ(delegate->count("didCacheInterstitial"), 1); // synchronous on the main thread
    std::thread([&] {
        manager->didCacheInterstitial("Game Over");
        manager->didFailToLoadInterstitial("Game Over", 6);
        manager->didCompleteRewardedVideo("Store", -3);
    }).join();
    EXPECT_EQ(delegate->heard().size(), 1u); // queued, not yet delivered
    time.runUntilIdle();
    const auto heard = delegate->heard();
    ASSERT_EQ(heard.size(), 4u);
    for (const Heard& h : heard)
        EXPECT_TRUE(h.onMain) << h.callback;
    EXPECT_EQ(heard[1].location, "Game Over");
    EXPECT_EQ(heard[2].callback, "didFailToLoadInterstitial"); // in the order they were issued
    EXPECT_EQ(heard[2].code, 6u);
    EXPECT_EQ(heard[3].callback, "didCompleteRewardedVideo");
    EXPECT_EQ(static_cast<int32_t>(heard[3].code), -3); // a plain integer, sign kept
}

// Writes what it hears into a log that outlives it.
struct LoggingDelegate : ads::RorizivivaDelegate {
    std::shared_ptr<std::vector<std::string>> log = std::make_shared<std::vector<std::string>>();
    bool respondsTo(RorizivivaCallback) const override { return true; }
    void didCacheInterstitial(const std::string& l) override { log->push_back("cache " + l); }
    void didFailToLoadInterstitial(const std::string& l, uint64_t) override { log->push_back("fail " + l); }
};

TEST_F(DelegateTest, AReleasedDelegateStillGetsCapturedCallbacksButNotLateOnes) {
    auto delegate = std::make_shared<LoggingDelegate>();
    auto log = delegate->log;
    std::weak_ptr<LoggingDelegate> watch = delegate;
    manager->setDelegate(delegate);
    std::thread([&] {
        manager->didCacheInterstitial("L");
        manager->didFailToLoadInterstitial("L", 5);
    }).join();
    // The host lets its delegate go before the main thread runs the callbacks.
    delegate.reset();
    EXPECT_FALSE(watch.expired()); // the captured callback holds it
    time.runUntilIdle();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(*log, std::vector<std::string>{"cache L"});
    EXPECT_FALSE(manager->delegate());
}

TEST_F(DelegateTest, DidInitializeIsNotQueuedWhenTheDelegateDoesNotImplementItAtTheCall) {
    auto silent = std::make_shared<RecordingDelegate>(std::set{RorizivivaCallback::didCacheInterstitial});
    auto listening = std::make_shared<RecordingDelegate>();
    manager->setDelegate(silent);
    std::thread([&] { manager->didInitialize(true); }).join();
    manager->setDelegate(listening); // too late: nothing was queued
    time.runUntilIdle();
    EXPECT_EQ(listening->count("didInitialize"), 0);

    std::thread([&] { manager->didInitialize(true); }).join();
    time.runUntilIdle();
    EXPECT_EQ(listening->count("didInitialize"), 1);
}

} // namespace
