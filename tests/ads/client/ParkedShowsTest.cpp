// Shows parked while the prefetch cache fills: what the retried request becomes.
#include <gtest/gtest.h>

#include "ads/client/RZParkedShows.h"
#include "platform/ui/ViewController.h"

using namespace ads;

namespace {

// Parks show requests under a location and checks what resume() makes of a later request for that
// location. Request has just the fields these tests need; its defaults describe a cache request
// without a controller, and its weak pointer leaves the host free to let the controller go.
// resume() changes the request it is given in place and uses up the parked show.
struct Request {
    bool isPlayAnother = false;
    bool shouldCache = true;
    std::weak_ptr<plat::ui::ViewController> viewController;
};

TEST(RZParkedShowsTest, AParkedShowTurnsTheRetriedCacheIntoThatShowOnce) {
    RZParkedShows parked;
    auto host = std::make_shared<plat::ui::ViewController>();
    parked.park("menu", Request{true, false, host});

    // The fields are play-another, should-cache and controller. The parked {true, false, host}
    // turns {false, true, none} into {false, false, host}: the first field is not carried over.
    Request retried{false, true, {}};
    parked.resume("menu", retried);
    EXPECT_FALSE(retried.shouldCache);
    EXPECT_EQ(retried.viewController.lock(), host);
    EXPECT_FALSE(retried.isPlayAnother); // the request's own fields stay its own

    // The first resume took the entry out, so a second retry for "menu" stays a plain cache.
    Request again{false, true, {}};
    parked.resume("menu", again);
    EXPECT_TRUE(again.shouldCache);
    EXPECT_TRUE(again.viewController.expired());
}

TEST(RZParkedShowsTest, OnlyShowsParkAndTheLatestShowPerLocationWins) {
    RZParkedShows parked;
    auto first = std::make_shared<plat::ui::ViewController>();
    auto second = std::make_shared<plat::ui::ViewController>();
    auto cacher = std::make_shared<plat::ui::ViewController>();
    // Its should-cache field is true, so nothing is parked. The controller stays alive through the
    // test, so an expired pointer after resume() means it was not handed over.
    parked.park("cache-only", Request{false, true, cacher});
    parked.park("menu", Request{false, false, first});
    parked.park("menu", Request{false, false, second});

    Request cacheRetry{};
    parked.resume("cache-only", cacheRetry);
    EXPECT_TRUE(cacheRetry.shouldCache);
    EXPECT_TRUE(cacheRetry.viewController.expired());

    // A location with nothing parked leaves the request as it was, even while "menu" has a show
    // waiting.
    Request elsewhere{};
    parked.resume("level-end", elsewhere);
    EXPECT_TRUE(elsewhere.shouldCache);

    Request menu{};
    parked.resume("menu", menu);
    EXPECT_EQ(menu.viewController.lock(), second);
}

TEST(RZParkedShowsTest, TheHostIsNotKeptAlive) {
    RZParkedShows parked;
    auto host = std::make_shared<plat::ui::ViewController>();
    std::weak_ptr<plat::ui::ViewController> watch = host;
    parked.park("menu", Request{false, false, host});
    host.reset();
    EXPECT_TRUE(watch.expired());

    Request retried{};
    parked.resume("menu", retried);
    EXPECT_FALSE(retried.shouldCache); // still a show: the unit decides what a show without a host does
    EXPECT_TRUE(retried.viewController.expired());
}

} // namespace
