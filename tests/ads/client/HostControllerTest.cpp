// The host's view controller given to a show is never kept alive by the client and never used
// once the host has let it go: the ad then shows over the key window.
#include "AdClientTest.h"
#include "platform/ui/ViewController.h"

using namespace clienttest;

namespace {

class HostControllerTest : public AdClientTest {};

TEST_F(HostControllerTest, AControllerLetGoWhileItsAdLoadsIsNotUsedAndTheAdShowsInTheWindow) {
    struct Case {
        const char* name;
        bool cachedFirst; // the ad is cached (the show is immediate) or fetched for the show
    };
    for (const Case& c : {Case{"fetched for the show", false}, Case{"cached", true}}) {
        SCOPED_TRACE(c.name);
        auto delegate = c.cachedFirst ? startCached() : startInitialized();
        Roriziviva::setAutoCacheAds(false);
        auto controller = std::make_shared<plat::ui::ViewController>();
        std::weak_ptr<plat::ui::ViewController> watch = controller;
        Roriziviva::showInterstitial(controller.get(), kGameOver);
        controller.reset(); // the host moved on before the ad came
        EXPECT_TRUE(watch.expired()) << "the client kept the host's controller alive";
        ASSERT_TRUE(until([&] { return delegate->count("didDisplayInterstitial") == 1; }));
        settle();
        EXPECT_TRUE(Roriziviva::isViewVisible());
        Roriziviva::dismissRorizivivaView();
        ASSERT_TRUE(until([] { return !Roriziviva::isViewVisible(); }));
        settle();
        TearDown();
        SetUp();
    }
}

TEST_F(HostControllerTest, AControllerTheHostKeepsIsTheOneTheAdShowsOver) {
    auto delegate = startInitialized();
    Roriziviva::setAutoCacheAds(false);
    auto controller = std::make_shared<plat::ui::ViewController>();
    window->addSubview(controller->view());
    Roriziviva::showInterstitial(controller.get(), kGameOver);
    ASSERT_TRUE(until([&] { return delegate->count("didDisplayInterstitial") == 1; }));
    settle();
    auto shown = Roriziviva::sharedRoriziviva()->visibleImpression();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->presentingViewController(), controller.get());
}

} // namespace
