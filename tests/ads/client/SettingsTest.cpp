// The facade's settings, orientation masks and the system events it passes to the ad on screen.
#include <thread>

#include "ClientTestSupport.h"
#include "support/TestAdView.h"
#include "platform/NotificationCenter.h"
#include "platform/audio/AudioSession.h"

using namespace clienttest;
using ads::Roriziviva;

namespace {

// Checks the facade's process-wide settings and the platform events it hands on to whatever is on
// screen. The first three tests call static setters and read the outcome back through the getters.
// The last two put a FakeImpression or FakePresenter behind the facade, raise audio or orientation
// events and compare the calls the fakes recorded. Those events count only once the client has
// started and reports itself initialized, so both tests wait for that before the events whose
// effects they expect. The visible impression and the audio session are shared state and are put
// back at the end.
class SettingsTest : public ClientTest {};

TEST_F(SettingsTest, FrameworkAndMediationNamesComeFromTheirTables) {
    struct Case {
        std::function<void()> set;
        std::string framework, frameworkVersion, mediation, wrapper;
    };
    // Twenty-five digits, to show that a version text is cut to its first 20 characters: "Unity "
    // is followed by 12345678901234567890 and the last five digits are gone. The name in front
    // doesn't count towards the 20.
    const std::string v25 = "1234567890123456789012345";
    // Code 42 is in neither table and falls back to "Other". Without a version the text is the
    // bare name, with no trailing space.
    const Case cases[] = {
        {[] { Roriziviva::setFramework(42); }, "Other", "Other", "", ""},
        {[] { Roriziviva::setFramework(6); }, "Cocos2dx", "Cocos2dx", "", ""},
        {[&] { Roriziviva::setFramework(0, v25); }, "Unity", "Unity 12345678901234567890", "", ""},
        {[&] { Roriziviva::setMediation(42, "7.1"); }, "", "", "Other 7.1", ""},
        {[&] { Roriziviva::setMediation(5, v25); }, "", "", "MoPub 12345678901234567890", ""},
        {[] { Roriziviva::setFrameworkVersion("w1"); }, "", "", "", "w1"},
        {[] {
             // Both setters write the same wrapper text, so the later call wins and "w1" is
             // replaced by "w2". The framework texts stay empty in both cases.
             Roriziviva::setFrameworkVersion("w1");
             Roriziviva::setRorizivivaWrapperVersion("w2");
         },
         "", "", "", "w2"},
    };
    for (const Case& c : cases) {
        forgetClient(); // the texts are the process's: a fresh process each time
        c.set();
        EXPECT_EQ(Roriziviva::getFramework(), c.framework);
        EXPECT_EQ(Roriziviva::frameworkVersion(), c.frameworkVersion);
        EXPECT_EQ(Roriziviva::mediation(), c.mediation);
        EXPECT_EQ(Roriziviva::wrapperVersion(), c.wrapper);
    }
}

TEST_F(SettingsTest, OrientationMasks) {
    // An orientation from 1 to 4 gives the bit 1 << orientation, so 3 gives 8. Values outside that
    // range, here 0 and 5, give an empty mask.
    for (const auto& [orientation, mask] : std::vector<std::pair<long, unsigned long>>{
             {0, 0}, {1, 2}, {2, 4}, {3, 8}, {4, 16}, {5, 0}})
        EXPECT_EQ(Roriziviva::orientationMaskForUIInterfaceOrientation(orientation), mask) << orientation;
    EXPECT_EQ(Roriziviva::orientationsMask(
                  {"UIInterfaceOrientationLandscapeLeft", "UIInterfaceOrientationLandscapeRight"}),
              24u);
    // Entries that aren't known orientation names are skipped. The number 3 is not read as an
    // orientation either, or its bit 8 would make this 10.
    EXPECT_EQ(Roriziviva::orientationsMask({"UIInterfaceOrientationPortrait", "sideways", 3}), 2u);
    // The game's information list names none: no mask, and the store sheet offers all four.
    EXPECT_EQ(Roriziviva::supportedOrientationsMask(), 0u);
    // 30 is 2 + 4 + 8 + 16, the bits of all four orientations.
    EXPECT_EQ(Roriziviva::sharedRoriziviva()->customSupportedInterfaceOrientations(), 30u);
    auto* f = Roriziviva::sharedRoriziviva();
    // 3 is the orientation of a client that was told nothing; the rotation test below relies on it
    // when it expects "rotate 3".
    EXPECT_EQ(f->orientation(), 3);
    f->setOrientation(1);
    EXPECT_EQ(f->orientation(), 1);
    EXPECT_EQ(Roriziviva::deviceOrientationString(4).value_or(""), "UIInterfaceOrientationLandscapeRight");
    EXPECT_FALSE(Roriziviva::deviceOrientationString(0));
}

TEST_F(SettingsTest, PrefetchSwitchesBeforeTheStartAndAgainstTheConfiguration) {
    Roriziviva::setShouldPrefetchVideoContent(false);
    Roriziviva::setShouldPrefetchVideoContent(true); // not started: no cycle, no warning
    settle();
    EXPECT_EQ(server.receivedCount(), 0u);
    EXPECT_TRUE(Roriziviva::sharedRoriziviva()->shouldPrefetchVideoContent());
    // The configuration outranks the host's switch: the host's last word was true, yet the getter
    // now answers false.
    ads::RZConfig::shared().processConfig({{"prefetchDisable", true}});
    EXPECT_FALSE(Roriziviva::sharedRoriziviva()->shouldPrefetchVideoContent());
    EXPECT_FALSE(Roriziviva::isAnyViewVisible()); // started guard
    Roriziviva::setViewIsVisible(true);
    EXPECT_TRUE(Roriziviva::isViewVisible());
    Roriziviva::setCustomId("player-7");
    EXPECT_EQ(Roriziviva::getCustomId().value_or(""), "player-7");
}

// The least an impression needs to count as being on screen. The context has to be a member
// because responseContext() hands out a reference to it.
struct FakeImpression : ads::RZImpressionProtocol {
    int kind = 1;
    std::shared_ptr<testsupport::TestAdView> v = std::make_shared<testsupport::TestAdView>();
    plat::Value context = plat::Value::object();
    int state_ = 2;
    int type() const override { return kind; }
    std::shared_ptr<ads::RZViewProtocol> view() override { return v; }
    const plat::Value& responseContext() const override { return context; }
    int state() const override { return state_; }
    void setState(int state) override { state_ = state; }
};
// Writes each call down as text, so one comparison covers the order, the orientation and whether
// the turn was animated.
struct FakePresenter : ads::RZPresenter {
    std::vector<std::string> calls;
    void rotateImpression(ads::RZImpressionProtocol&, long orientation, bool animated) override {
        calls.push_back("rotate " + std::to_string(orientation) + (animated ? " animated" : ""));
    }
    void rotateLoadingView() override { calls.push_back("loading"); }
};

TEST_F(SettingsTest, AudioEventsReachTheViewOnScreenOnTheMainThread) {
    auto delegate = start();
    ASSERT_TRUE(until([] { return Roriziviva::isInitialized(); }));
    settle();
    auto& session = plat::AudioSession::sharedInstance();
    session.injectRouteChange(3, "Receiver"); // nothing on screen: nothing happens, nothing breaks
    auto shown = std::make_shared<FakeImpression>();
    Roriziviva::sharedRoriziviva()->setVisibleImpression(shown);
    // Raised from a second thread to prove the hop to the main one. The join means that all seven
    // events are in before the wait begins; only four of them should reach the view.
    std::thread([&] {
        session.injectInterruptionBegan();
        session.injectInterruptionEnded(true);
        session.injectInterruptionEnded(false);
        session.injectRouteChange(3, "Receiver");
        session.injectRouteChange(2, "Speaker");
        session.injectRouteChange(1, "Headphones");
        session.injectRouteChange(7, "Speaker");
    }).join();
    // The view hears on the main thread: wait for what it should hear, then for anything more.
    ASSERT_TRUE(until([&] { return shown->v->calls.size() >= 4; }));
    settle();
    EXPECT_EQ(shown->v->calls, (std::vector<std::string>{"resume", "phone", "headphones", "headphones"}));
    // The view notes for each call whether it came on the main thread; a right list of calls alone
    // wouldn't show that.
    for (bool main : shown->v->onMain)
        EXPECT_TRUE(main);
    Roriziviva::sharedRoriziviva()->setVisibleImpression(nullptr);
    session.resetToDefaults();
}

TEST_F(SettingsTest, OrientationChangesReorientWhatIsOnScreenAQuarterSecondLater) {
    auto presenter = std::make_shared<FakePresenter>();
    Roriziviva::setPresenter(presenter);
    auto post = [] { plat::NotificationCenter::defaultCenter().post(Roriziviva::kDeviceOrientationDidChangeNotification); };
    post(); // before the start: nothing
    // A full second is well past the quarter-second delay, so silence here means that nothing was
    // scheduled.
    time.runFor(1);
    EXPECT_TRUE(presenter->calls.empty());
    start();
    ASSERT_TRUE(until([] { return Roriziviva::isInitialized(); }));
    settle();
    post(); // nothing on screen: only the loading view
    // The delay is bracketed: at 0.2 s nothing may have happened, and the further 0.1 s brings the
    // clock to 0.3 s, past the 0.25 s mark.
    time.runFor(0.2);
    EXPECT_TRUE(presenter->calls.empty());
    time.runFor(0.1);
    EXPECT_EQ(presenter->calls, std::vector<std::string>{"loading"});
    auto shown = std::make_shared<FakeImpression>();
    shown->kind = 3; // rewarded videos turn without animation
    Roriziviva::sharedRoriziviva()->setVisibleImpression(shown);
    presenter->calls.clear();
    post();
    time.runFor(0.3);
    // The impression turns before the loading view, and kind 3 leaves out the " animated" suffix.
    EXPECT_EQ(presenter->calls, (std::vector<std::string>{"rotate 3", "loading"}));
    Roriziviva::sharedRoriziviva()->setVisibleImpression(nullptr);
}

} // namespace
