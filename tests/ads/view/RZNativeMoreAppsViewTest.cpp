// The native more-apps list on virtual time with fake images and a fake page engine: loading
// and readiness, the header, the close button, the rows of each kind and their heights, the
// clicks with the one-click guard, and the bad inputs of a response.
#include <gtest/gtest.h>

#include "MoreAppsTestSupport.h"
#include "ads/view/RZColor.h"
#include "ads/view/RZMoreAppsViewController.h"
#include "ads/view/RZNativeMoreAppsFeaturedCell.h"
#include "ads/view/RZNativeMoreAppsRegularCell.h"
#include "ads/view/RZNativeMoreAppsView.h"
#include "ads/view/RZNativeMoreAppsWebViewCell.h"
#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"

using ads::RZNativeMoreAppsView;
using plat::Rect;
using plat::ui::TouchPhase;
using namespace moreappstest;

namespace {

plat::Color colorFromHex(const char* text) {
    return *ads::RZColor::colorWithHexString(text);
}

class RZNativeMoreAppsViewTest : public MoreAppsTest {
protected:
    // One row of each kind, and an element that is no dictionary.
    plat::Value response() {
        serve("banner-l", solid(1024, 100));
        serve("banner-p", solid(768, 100));
        serve("icon", solid(120, 120, 30, 160, 60));
        return plat::Value{
            {"assets", plat::Value::object()},
            {"cells",
             {{{"type", "featured"},
               {"link", "http://store.example/featured"},
               {"location", "Default"},
               {"ad_id", "ad-f"},
               {"assets", {{"landscape", image("banner-l")}, {"portrait", image("banner-p")}}}},
              {{"type", "regular"},
               {"link", "http://store.example/regular"},
               {"deep-link", "game://open"},
               {"location", "Default"},
               {"ad_id", "ad-r"},
               {"name", "Table Tennis Pro"},
               {"publisher", "Paddle Games"},
               {"description", "Spin, smash and serve"},
               {"assets", {{"icon", image("icon")}}}},
              {{"type", "webview"},
               {"link", "http://store.example/web"},
               {"location", "Default"},
               {"ad_id", "ad-w"},
               {"html", "<a href='roriziviva://click'>Play now</a>"}},
              "not a cell"}}};
    }

    std::shared_ptr<RZNativeMoreAppsView> prepared(const plat::Value& r, unsigned statusBar = 0) {
        auto v = RZNativeMoreAppsView::create(Rect(0, 0, 1024, 768), statusBar);
        calls.install(*v);
        v->prepareWithResponse(r);
        time.runUntilIdle();
        return v;
    }

    // Prepared and on screen in the host's window, laid out.
    std::shared_ptr<RZNativeMoreAppsView> shown(const plat::Value& r, unsigned statusBar = 0) {
        auto v = prepared(r, statusBar);
        host->window_->addSubview(v);
        host->window_->layoutIfNeeded();
        return v;
    }

    void tap(plat::Point p) {
        host->window_->handleTouch(++touch_, TouchPhase::Began, p, time.now());
        host->window_->handleTouch(touch_, TouchPhase::Ended, p, time.now() + 0.05);
        time.runUntilIdle();
    }

    long touch_ = 0;
};

TEST_F(RZNativeMoreAppsViewTest, AResponseWithoutAnArrayOfCellsFailsAtOnceAndIsNeverReady) {
    for (const plat::Value& cells :
         {plat::Value{{"type", "featured"}}, plat::Value("cells"), plat::Value()}) {
        SCOPED_TRACE(cells.dump());
        calls = {};
        plat::Value r{{"assets", plat::Value::object()}};
        if (!cells.is_null())
            r["cells"] = cells;
        auto v = prepared(r);
        ASSERT_EQ(calls.fails.size(), 1u);
        EXPECT_EQ(calls.fails[0].id, ads::RZLoadErrorInternal);
        EXPECT_EQ(calls.fails[0].message, "RZLoadErrorInternal: MoreApps cellsMeta is not an array");
        EXPECT_EQ(calls.fails[0].codeLocation, "-[RZNativeMoreAppsView prepareWithResponse:]");
        time.runFor(100);
        EXPECT_EQ(calls.ready, 0);
        EXPECT_EQ(calls.fails.size(), 1u);
    }
}

TEST_F(RZNativeMoreAppsViewTest, ReadyOnceEveryImageIsInWithEachImageWhereItBelongs) {
    plat::Value r = response();
    r["assets"] = {
        {"close", image("close", 2)}, {"play-button", image("play")}, {"install-button", image("missing")}};
    serve("close", solid(88, 88, 255, 255, 255, 1));
    serve("play", solid(160, 60));
    images->hold = true;
    auto v = prepared(r);
    EXPECT_EQ(images->asked.size(), 6u); // 3 of the header (one fails), 3 of the cells
    EXPECT_EQ(calls.ready, 0);
    images->release();
    time.runUntilIdle();
    EXPECT_EQ(calls.ready, 1);
    EXPECT_TRUE(calls.lastMoreData.is_null());
    EXPECT_TRUE(calls.fails.empty());
    ASSERT_EQ(v->cells().size(), 3u) << "the element that is no dictionary is dropped";
    EXPECT_FALSE(v->cells()[0].assetImage("landscape").isNull());
    EXPECT_FALSE(v->cells()[0].assetImage("portrait").isNull());
    EXPECT_FALSE(v->cells()[1].assetImage("icon").isNull());
    EXPECT_FALSE(v->closeImage.isNull());
    EXPECT_EQ(v->closeScale, 2);
    EXPECT_FALSE(v->playButtonImage.isNull());
    EXPECT_TRUE(v->installButtonImage.isNull()) << "a failed load is kept as no image";
    time.runFor(100);
    EXPECT_EQ(calls.ready, 1);
    EXPECT_TRUE(calls.fails.empty()) << "the time limit ends with the wait";
}

// A list whose images are late, or never come, is ready at its bound with those that came, and
// never fails for them: an image that comes later shows where it belongs, in its row or header.
TEST_F(RZNativeMoreAppsViewTest, ALateListIsReadyAtItsBoundWithTheImagesThatCameAndTheRestFillIn) {
    plat::Value r = response();
    r["assets"] = {{"close", image("close", 2)}};
    serve("close", solid(88, 88, 255, 255, 255, 1));
    images->hold = true;
    auto v = shown(r);
    ASSERT_EQ(images->asked.size(), 4u); // the close image and the cells' three
    // The close image comes early; the cells' images are late.
    ASSERT_TRUE(images->releaseOne());
    time.runFor(RZNativeMoreAppsView::kReadyWithin - 1);
    EXPECT_EQ(calls.ready, 0) << "ready before its bound without every image";
    time.runFor(2);
    EXPECT_EQ(calls.ready, 1) << "not ready at its bound";
    EXPECT_TRUE(calls.fails.empty()) << "late images fail nothing";
    EXPECT_FALSE(v->closeImage.isNull());
    EXPECT_TRUE(v->cells()[1].assetImage("icon").isNull());
    // The icon comes after the list is ready: its row shows it.
    images->release();
    time.runUntilIdle();
    EXPECT_FALSE(v->cells()[1].assetImage("icon").isNull());
    host->window_->layoutIfNeeded();
    auto* row = dynamic_cast<ads::RZNativeMoreAppsRegularCell*>(
        v->tableView().cellForRowAtIndexPath(plat::ui::IndexPath{0, 1}));
    ASSERT_TRUE(row);
    EXPECT_FALSE(row->iconView().image().isNull()) << "the late icon is not in its row";
    time.runFor(100);
    EXPECT_EQ(calls.ready, 1);
    EXPECT_TRUE(calls.fails.empty());
}

// The bound counts from the list's preparation, not from the last image to come: images that
// keep coming, each within the source's limit, do not hold the list back.
TEST_F(RZNativeMoreAppsViewTest, TheBoundCountsFromThePreparationNotFromTheLastImage) {
    images->hold = true;
    auto v = prepared(response());
    const size_t asked = images->asked.size();
    ASSERT_GE(asked, 3u);
    double waited = 0;
    for (size_t i = 0; i + 1 < asked; ++i) {
        time.runFor(10);
        waited += 10;
        ASSERT_TRUE(images->releaseOne());
        time.runUntilIdle();
    }
    EXPECT_EQ(calls.ready, 0);
    time.runFor(RZNativeMoreAppsView::kReadyWithin - waited + 1);
    EXPECT_EQ(calls.ready, 1);
    EXPECT_TRUE(calls.fails.empty());
}

// Once the list is gone, its images still waiting for their turn are no longer wanted, so that
// they hold up no other ad's images; a list that prepares again gives up its former loads.
TEST_F(RZNativeMoreAppsViewTest, ImagesOfAListThatIsGoneAreNoLongerWanted) {
    images->hold = true;
    auto v = prepared(response());
    const size_t asked = images->asked.size();
    ASSERT_EQ(images->stillWanted(), asked);
    v->prepareWithResponse(response());
    EXPECT_EQ(images->stillWanted(), asked) << "only the second preparation's loads are wanted";
    v->destroy();
    EXPECT_EQ(images->stillWanted(), 0u);
    v.reset();
    images->release();
    time.runUntilIdle();
}

TEST_F(RZNativeMoreAppsViewTest, TheHeaderShowsTheImageOfTheOrientationOrElseItsText) {
    struct Case {
        const char* name;
        int idiom, orientation;
        bool portraitHeader, landscapeHeader;
        double headerHeight; // the header's height on screen
        bool text;           // the header is the text label
    };
    for (const Case& c : {
             Case{"tablet, landscape image", 1, 3, true, true, 60, false},
             Case{"tablet, portrait image", 1, 1, true, false, 90, false},
             Case{"phone in landscape with only a portrait image", 0, 4, true, false, 40, true},
             Case{"tablet without images", 1, 3, false, false, 80, true},
         }) {
        SCOPED_TRACE(c.name);
        calls = {};
        host->idiom = c.idiom;
        host->orientation_ = c.orientation;
        plat::Value r = response();
        serve("header-l", solid(600, 120, 10, 10, 10, 2)); // 300 x 60 points
        serve("header-p", solid(500, 180));                // at scale 2 from the response: 90 high
        if (c.landscapeHeader)
            r["assets"]["header-landscape"] = image("header-l");
        if (c.portraitHeader)
            r["assets"]["header-portrait"] = image("header-p", 2);
        auto v = shown(r);
        EXPECT_EQ(v->supportedOrientations(), c.idiom ? 30u : 26u) << "no upside-down portrait on a phone";
        EXPECT_EQ(v->tableView().frame(), Rect(0, c.headerHeight, 1024, 768 - c.headerHeight));
        EXPECT_EQ(v->headerLabel().superview() == v.get(), c.text);
        if (c.text) {
            EXPECT_EQ(v->headerLabel().text(), "More Free Games");
            EXPECT_EQ(v->headerLabel().textColor(), colorFromHex("#fff"));
            EXPECT_EQ(v->headerLabel().backgroundColor(), colorFromHex("#21a7e7"));
            EXPECT_EQ(v->headerLabel().frame(), Rect(0, 0, 1024, c.headerHeight));
            EXPECT_EQ(v->headerLabel().font().pointSize(), c.idiom ? 30 : 18);
            EXPECT_TRUE(v->headerImageView().image().isNull());
        } else {
            const plat::Rect f = v->headerImageView().frame();
            EXPECT_EQ(f.height(), c.headerHeight);
            EXPECT_EQ(f.minX(), 512 - f.width() / 2);
            EXPECT_EQ(v->headerBackgroundView().frame(), Rect(0, 0, 1024, c.headerHeight));
        }
        v->removeFromSuperview();
    }
}

TEST_F(RZNativeMoreAppsViewTest, ResponseColoursTextAndHeightDriveTheHeaderAndBadOnesFallBack) {
    struct Case {
        plat::Value assets;
        plat::Color header, text;
        std::optional<plat::Color> background; // the view's own
        std::string title;
        double height;
    };
    const plat::Color blue = colorFromHex("#21a7e7"), white = colorFromHex("#fff");
    for (const Case& c : {
             Case{{{"background-color", "#f00"}, {"text-color", "#80000000"}, {"header-text", "Our games"}},
                  colorFromHex("f00"),
                  plat::Color::rgba(0, 0, 0, 128 / 255.0),
                  colorFromHex("f00"),
                  "Our games",
                  80},
             // Lengths no colour has: the defaults, and no exception.
             Case{{{"background-color", "#12345"}, {"text-color", "zz"}},
                  blue,
                  white,
                  std::nullopt,
                  "More Free Games",
                  80},
             Case{{{"header-height", 50}}, blue, white, std::nullopt, "More Free Games", 50},
             Case{{{"header-height", -20}}, blue, white, std::nullopt, "More Free Games", 80},
         }) {
        SCOPED_TRACE(c.assets.dump());
        plat::Value r = response();
        r["assets"] = c.assets;
        auto v = shown(r);
        EXPECT_EQ(v->headerBackgroundView().backgroundColor(), c.header);
        EXPECT_EQ(v->headerLabel().textColor(), c.text);
        EXPECT_EQ(v->headerLabel().text(), c.title);
        EXPECT_EQ(v->backgroundColor(), c.background.value_or(plat::Color::clear()));
        EXPECT_EQ(v->tableView().frame().minY(), c.height);
        v->removeFromSuperview();
    }
}

TEST_F(RZNativeMoreAppsViewTest, AScaleOfZeroIsIgnoredInsteadOfMakingAnEndlessHeader) {
    plat::Value r = response();
    serve("header-l", solid(400, 70));
    r["assets"]["header-landscape"] = image("header-l", 0);
    serve("close", solid(40, 40));
    r["assets"]["close"] = image("close", -1);
    auto v = shown(r);
    EXPECT_EQ(v->headerScaleLandscape, 1);
    EXPECT_EQ(v->closeScale, 1);
    EXPECT_EQ(v->tableView().frame().minY(), 70);
    EXPECT_EQ(v->closeButton().frame().size, (plat::Size{40, 40}));
}

TEST_F(RZNativeMoreAppsViewTest, TheCloseButtonSitsInTheHeaderAndBelowTheStatusBarWhenAsked) {
    struct Case {
        const char* name;
        int idiom;
        bool image;
        unsigned statusBar;
        plat::Rect close, table;
    };
    for (const Case& c : {
             // 44 x 44 pixels at the response's scale 2: 22 points, 14 from the right edge.
             Case{"image", 1, true, 0, Rect(1024 - 22 - 14, 40 - 11, 22, 22), Rect(0, 80, 1024, 688)},
             Case{"text on a tablet", 1, false, 0, Rect(1024 - 30 - 20, 40 - 80.0 / 3 / 2, 40, 80.0 / 3),
                  Rect(0, 80, 1024, 688)},
             Case{"text on a phone", 0, false, 0, Rect(1024 - 20 - 10, 20 - 40.0 / 3 / 2, 20, 40.0 / 3),
                  Rect(0, 40, 1024, 728)},
             Case{"below the status bar", 1, true, 1, Rect(1024 - 22 - 14, 40 - 11 + 20, 22, 22),
                  Rect(0, 100, 1024, 668)},
         }) {
        SCOPED_TRACE(c.name);
        host->idiom = c.idiom;
        plat::Value r = response();
        if (c.image) {
            serve("close", solid(44, 44));
            r["assets"]["close"] = image("close", 2);
        }
        auto v = shown(r, c.statusBar);
        const plat::Rect f = v->closeButton().frame();
        EXPECT_EQ(v->viewWithAccessibilityIdentifier("rzMoreAppsCloseButton"), &v->closeButton());
        EXPECT_NEAR(f.minX(), c.close.minX(), 1e-9);
        EXPECT_NEAR(f.minY(), c.close.minY(), 1e-9);
        EXPECT_NEAR(f.width(), c.close.width(), 1e-9);
        EXPECT_NEAR(f.height(), c.close.height(), 1e-9);
        EXPECT_EQ(v->closeButton().currentTitle(), c.image ? "" : "X");
        EXPECT_EQ(v->tableView().frame(), c.table);
        int closes = calls.close;
        tap({f.minX() + f.width() / 2, f.minY() + f.height() / 2});
        EXPECT_EQ(calls.close, closes + 1);
        v->removeFromSuperview();
    }
}

TEST_F(RZNativeMoreAppsViewTest, RowsTakeTheHeightOfTheirKindAndAnUnknownKindTakesNone) {
    struct Case {
        int idiom, orientation;
        const char* type;
        double height;
    };
    for (const Case& c :
         {Case{1, 3, "featured", 100}, Case{0, 1, "featured", 100}, Case{1, 3, "webview", 100},
          Case{1, 1, "regular", 134}, Case{1, 4, "regular", 134}, Case{0, 1, "regular", 77},
          Case{0, 2, "regular", 77}, Case{0, 3, "regular", 75}, Case{1, 3, "banner", 0}}) {
        SCOPED_TRACE(testing::Message()
                     << c.type << " idiom " << c.idiom << " orientation " << c.orientation);
        host->idiom = c.idiom;
        host->orientation_ = c.orientation;
        EXPECT_EQ(RZNativeMoreAppsView::heightForType(c.type), c.height);
    }
    host->idiom = 1;
    host->orientation_ = 3;
    plat::Value r = response();
    r["cells"].insert(r["cells"].begin() + 1, plat::Value{{"type", "banner"}});
    auto v = shown(r);
    // 100 + 0 + 134 + 100.
    EXPECT_EQ(v->tableView().contentSize().height, 334);
    EXPECT_EQ(v->tableView().visibleCells().size(), 3u);
    EXPECT_TRUE(
        dynamic_cast<ads::RZNativeMoreAppsFeaturedCell*>(v->tableView().cellForRowAtIndexPath({0, 0})));
    EXPECT_TRUE(
        dynamic_cast<ads::RZNativeMoreAppsRegularCell*>(v->tableView().cellForRowAtIndexPath({0, 2})));
    EXPECT_TRUE(
        dynamic_cast<ads::RZNativeMoreAppsWebViewCell*>(v->tableView().cellForRowAtIndexPath({0, 3})));
}

// Every tap on a row goes to the client with the row's link and where it was; the client
// decides whether it is a click (the click road counts them), and only a click it took is
// tracked.
TEST_F(RZNativeMoreAppsViewTest, EachKindOfRowHandsItsTapToTheClientAndTracksOnlyTakenClicks) {
    auto v = shown(response());
    auto& table = v->tableView();
    auto* featured = dynamic_cast<ads::RZNativeMoreAppsFeaturedCell*>(table.cellForRowAtIndexPath({0, 0}));
    auto* regular = dynamic_cast<ads::RZNativeMoreAppsRegularCell*>(table.cellForRowAtIndexPath({0, 1}));
    auto* web = dynamic_cast<ads::RZNativeMoreAppsWebViewCell*>(table.cellForRowAtIndexPath({0, 2}));
    ASSERT_TRUE(featured && regular && web);
    const double top = table.frame().minY(); // 80

    // The featured banner: its button, no coordinates.
    tap({500, top + 50});
    ASSERT_EQ(calls.clicks.size(), 1u);
    EXPECT_EQ(calls.clicks[0].url, "http://store.example/featured");
    EXPECT_EQ(calls.clicks[0].moreData["ad_id"], "ad-f");
    EXPECT_EQ(calls.clicks[0].coordinates, plat::Value::object());
    EXPECT_FALSE(calls.clicks[0].shouldOpenInSafari);
    EXPECT_EQ(host->trackedCount("more-apps-click"), 1u);

    // A tap the client refuses (a repeat) is handed on, tracked as nothing and leaves no row
    // selected.
    calls.takeClicks = false;
    tap({300, top + 100 + 67});
    ASSERT_EQ(calls.clicks.size(), 2u);
    EXPECT_EQ(host->trackedCount("more-apps-click"), 1u);
    EXPECT_FALSE(table.indexPathForSelectedRow());
    calls.takeClicks = true;

    // The regular row off its button: the row's own coordinates, and the deep link is no app here.
    tap({300, top + 100 + 67});
    ASSERT_EQ(calls.clicks.size(), 3u);
    EXPECT_EQ(calls.clicks[2].url, "http://store.example/regular");
    EXPECT_EQ(calls.clicks[2].coordinates,
              (plat::Value{{"x", 300}, {"y", 67}, {"width", 1024}, {"height", 134}}));
    // The regular row's button: the touch in the button, with "w" and "h".
    const plat::Rect button =
        regular->clickButton()->convertRectToView(regular->clickButton()->bounds(), nullptr);
    tap({button.minX() + 5, button.minY() + 6});
    ASSERT_EQ(calls.clicks.size(), 4u);
    EXPECT_EQ(calls.clicks[3].url, "http://store.example/regular");
    EXPECT_EQ(calls.clicks[3].coordinates,
              (plat::Value{{"x", 5}, {"y", 6}, {"w", button.width()}, {"h", button.height()}}));

    // The web row: its snippet's navigation without a touch is no click; a tap on the row is
    // one click, though the snippet follows its link for the same touch.
    pageLog->scripts.clear();
    EXPECT_FALSE(web->shouldStartLoadWithRequest("roriziviva://click/now"));
    EXPECT_EQ(calls.clicks.size(), 4u);
    tap({300, top + 100 + 134 + 50});
    EXPECT_FALSE(web->shouldStartLoadWithRequest("roriziviva://click/now"));
    ASSERT_EQ(calls.clicks.size(), 5u);
    EXPECT_EQ(calls.clicks[4].url, "http://store.example/web");
    EXPECT_EQ(calls.clicks[4].coordinates,
              (plat::Value{{"x", 300}, {"y", 50}, {"width", 1024}, {"height", 100}}));

    ASSERT_EQ(host->trackedCount("more-apps-click"), 4u);
    EXPECT_EQ(host->lastTracked("more-apps-click"),
              (plat::Value{{"kind", "more-apps"}, {"location", "Default"}, {"ad_id", "ad-w"}, {"row", 2}}));
}

TEST_F(RZNativeMoreAppsViewTest, ATapOnARowFollowsItsDeepLinkOnlyWhenItOpens) {
    host->openable = {"game://open"};
    auto v = shown(response());
    tap({300, 80 + 100 + 67});
    ASSERT_EQ(calls.clicks.size(), 1u);
    EXPECT_EQ(calls.clicks[0].url, "game://open");
}

TEST_F(RZNativeMoreAppsViewTest, TheTapRecognizerTakesOnlyTouchesOnRows) {
    plat::Value r = response();
    r["cells"] = plat::Value::array({r["cells"][0]}); // one row, 100 high, then empty table
    auto v = shown(r);
    tap({300, 80 + 400});
    EXPECT_TRUE(calls.clicks.empty());
}

TEST_F(RZNativeMoreAppsViewTest, TheHostControllerShowsTheListAsItsViewInTheDeclaredOrientations) {
    auto v = prepared(response());
    auto imp = adviewtest::impressionFor(v);
    imp->type_ = ads::RZImpressionProtocol::MoreApps;
    auto controller = ads::RZMoreAppsViewController::initWithImpression(*imp);
    ASSERT_TRUE(controller);
    EXPECT_EQ(controller->view().get(), v.get());
    EXPECT_EQ(controller->moreAppsView(), v);
    EXPECT_EQ(controller->supportedInterfaceOrientations(), host->supportedOrientationsMask());
    EXPECT_TRUE(controller->prefersStatusBarHidden());
    auto web = adviewtest::impressionFor(ads::RZWebVideoView::create(Rect(0, 0, 10, 10)));
    EXPECT_FALSE(ads::RZMoreAppsViewController::initWithImpression(*web));
}

TEST_F(RZNativeMoreAppsViewTest, ThePresenterShowsAndDismissesTheList) {
    auto v = prepared(response());
    auto imp = adviewtest::impressionFor(v);
    imp->type_ = ads::RZImpressionProtocol::MoreApps;
    ASSERT_TRUE(ads::RZDefaultViewController::shared().displayMoreApps(*imp));
    host->window_->layoutIfNeeded();
    EXPECT_EQ(v->superview(), host->window_.get());
    EXPECT_EQ(v->tableView().visibleCells().size(), 3u);
    ads::RZDefaultViewController::shared().dismissMoreApps(imp);
    time.runFor(1);
    EXPECT_EQ(imp->state_, ads::RZImpressionProtocol::Dismissed);
    EXPECT_EQ(v->superview(), nullptr);
}

} // namespace
