// Clicks on a shown interstitial: the host's age gate, the click report's fields and their
// order, and the opening of the target through its redirects, also when they never end.
#include "AdClientTest.h"
#include "platform/Application.h"
#include "platform/ui/StoreProductViewController.h"
#include "support/LoopbackServer.h"
#include "support/OpenedURLs.h"

using namespace clienttest;

namespace {

// Adds a loopback server for link targets and product pages, and a record of the addresses handed
// to the opener. Tests script an answer, show it, click its view and then compare the reports on
// the ad server with the opened addresses.
class ClickTest : public AdClientTest {
protected:
    void SetUp() override {
        AdClientTest::SetUp();
        // The store's product pages come from the loopback server: "/app/id<number>".
        pages.on("GET", "/app/id42", [](const testsupport::HttpRequest&) {
            testsupport::HttpReply reply;
            reply.headers = {{"Content-Type", "text/html"}};
            // The title carries an HTML entity so that the store test can check it arrives
            // decoded, as "Table Tennis & Friends".
            reply.body = "<html><head><title>Table Tennis &amp; Friends</title></head><body>42</body></html>";
            return reply;
        });
        // The product id is appended to this base, so id 42 asks for "/app/id42", the page
        // registered above.
        plat::ui::StoreProductViewController::setPageBase(pages.url("/app/id"));
    }
    void TearDown() override {
        // The page base is static and would otherwise point later tests at a server that has gone.
        plat::ui::StoreProductViewController::setPageBase(std::nullopt);
        AdClientTest::TearDown();
    }
    std::vector<std::string> opened() const { return openedURLs.since(); }
    // The click report's own fields, in the order they stand in its body.
    std::vector<std::string> clickFields() const {
        // Fields outside this set are skipped, so the comparison covers the click's own fields and
        // not whatever else the request body carries.
        static const std::set<std::string> own = {
            "retarget_reinstall", "to",           "cgn",  "creative",  "ad_id",    "location",
            "click_coordinates",  "user_agent",   "type", "more_type", "metadata", "in_app_store",
            "total_time",         "playback_time"};
        std::vector<std::string> out;
        const auto clicks = server.receivedAt("/api/click");
        if (clicks.empty())
            return out;
        // Reads the latest report and walks the body in its own order; the set is used just for
        // lookup, so its sorting does not affect the result.
        for (const auto& [key, value] : clicks.back().body.items())
            if (own.count(key))
                out.push_back(key);
        return out;
    }
    // Starts from the default interstitial answer and replaces its link alone, so the other values
    // a test expects, such as "app-1", come from that default.
    static plat::Value answerLinkingTo(const std::string& link) {
        plat::Value answer = testsupport::AdServer::defaultResponseFor("/interstitial/get");
        answer["link"] = link;
        return answer;
    }

    testsupport::LoopbackServer pages;
    testsupport::OpenedURLs openedURLs;
};

TEST_F(ClickTest, WithTheAgeGateNothingIsReportedUntilTheHostLetsTheClickThrough) {
    Roriziviva::setShouldPauseClickForConfirmation(true);
    auto delegate = showing(answerLinkingTo(pages.url("/ok")));
    // An early answer must not be stored as consent: the click below still has to stop at the
    // gate.
    Roriziviva::didPassAgeGate(true); // nothing pending: nothing happens
    ads::RZHClick click;
    // This campaign competes with the one in the answer, and the report must carry the click's.
    click.moreData = {{"cgn", "cgn-from-click"}, {"type", "banner"}};
    click.coordinates = {{"x", 10}, {"y", 20}};
    views[0]->click(click);
    time.runFor(0.5);
    settle();
    EXPECT_EQ(delegate->sequence({"didDismissView"}),
              (std::vector<std::string>{"didClickInterstitial", "didDismissInterstitial",
                                        "didPauseClickForConfirmation"}));
    // The host has already heard of the click and the dismissal here, yet neither the report nor
    // the open may start before its answer.
    EXPECT_EQ(countOf(server, "/api/click"), 0);
    EXPECT_TRUE(opened().empty());

    Roriziviva::didPassAgeGate(true);
    // Report and open are awaited separately, so the test does not depend on which finishes first.
    ASSERT_TRUE(until([&] { return countOf(server, "/api/click") == 1; }));
    ASSERT_TRUE(until([&] { return opened().size() == 1; }));
    EXPECT_EQ(opened()[0], pages.url("/ok"));
    const auto body = server.receivedAt("/api/click")[0].body;
    EXPECT_EQ(clickFields(),
              (std::vector<std::string>{"retarget_reinstall", "to", "cgn", "creative", "ad_id", "location",
                                        "click_coordinates", "type", "in_app_store"}));
    EXPECT_EQ(body["retarget_reinstall"], true);
    EXPECT_EQ(body["to"], "app-1");
    EXPECT_EQ(body["cgn"], "cgn-from-click") << "the click's own campaign wins";
    EXPECT_EQ(body["location"], kGameOver);
    EXPECT_EQ(body["click_coordinates"], (plat::Value{{"x", 10}, {"y", 20}}));
    EXPECT_EQ(body["in_app_store"], false);
    EXPECT_TRUE(server.receivedAt("/api/click")[0].signatureValid);
    Roriziviva::didPassAgeGate(true); // answered already: nothing more
    // Running on for a second gives a wrongly repeated report time to arrive before the count is
    // checked.
    time.runFor(1);
    settle();
    EXPECT_EQ(countOf(server, "/api/click"), 1);
}

TEST_F(ClickTest, ADeclinedAgeGateSendsNothingAndReportsClickError2) {
    Roriziviva::setShouldPauseClickForConfirmation(true);
    auto delegate = showing(answerLinkingTo(pages.url("/ok")));
    views[0]->click();
    time.runFor(0.5);
    // Declining ends the pending click as a failure the host hears, not in silence.
    Roriziviva::didPassAgeGate(false);
    ASSERT_TRUE(until([&] { return delegate->count("didFailToRecordClick") == 1; }));
    settle();
    EXPECT_EQ(delegate->heard().back().code, 2u);
    EXPECT_EQ(countOf(server, "/api/click"), 0);
    EXPECT_TRUE(opened().empty());
}

TEST_F(ClickTest, ARedirectChainEndsInOneOpenOfItsLastAddress) {
    auto delegate = showing(answerLinkingTo(pages.url("/redirect/302/3?to=/landing")));
    views[0]->click();
    ASSERT_TRUE(until([&] { return opened().size() == 1; }));
    // The extra second would let an open of an intermediate address, or a second open of the last
    // one, show up before the exact comparison.
    time.runFor(1);
    settle();
    EXPECT_EQ(opened(), std::vector<std::string>{pages.url("/landing")});
    EXPECT_EQ(countOf(server, "/api/click"), 1);
    EXPECT_EQ(delegate->count("didFailToRecordClick"), 0);
    // A click left in progress after its open would mean the flow never finished.
    EXPECT_FALSE(Roriziviva::sharedRoriziviva()->clickHandlingInProgress());
}

TEST_F(ClickTest, ARedirectLoopEndsInAClickErrorNotAHang) {
    // The page redirects to itself, so following it has no natural end; the client must give up by
    // itself for the wait below to succeed.
    pages.on("GET", "/loop", [](const testsupport::HttpRequest&) {
        testsupport::HttpReply reply;
        reply.status = 302;
        reply.headers = {{"Location", "/loop"}};
        return reply;
    });
    auto delegate = showing(answerLinkingTo(pages.url("/loop")));
    views[0]->click();
    ASSERT_TRUE(until([&] { return delegate->count("didFailToRecordClick") == 1; }));
    // The host hears the same code 0 as for a link that nothing can open.
    EXPECT_EQ(delegate->heard().back().code, 0u);
    EXPECT_TRUE(opened().empty());
}

TEST_F(ClickTest, AServerLinkIsOpenedOnlyOnAClickAndWithItsMacrosEscaped) {
    auto delegate = showing(answerLinkingTo(pages.url("/landing") + "?id={ad_id}&name=a b"));
    time.runFor(2);
    settle();
    EXPECT_TRUE(opened().empty()) << "showing an ad opens nothing";
    views[0]->click();
    ASSERT_TRUE(until([&] { return opened().size() == 1; }));
    // The macro is not filled in: its braces become %7B and %7D and the space becomes %20, while
    // "?", "&" and "=" keep their meaning in the query.
    EXPECT_EQ(opened()[0], pages.url("/landing") + "?id=%7Bad_id%7D&name=a%20b");
}

// ---- the store sheet -----------------------------------------------------------------------

using plat::ui::StoreProductViewController;

// Builds an answer that leads to the store sheet with its loading overlay. The id 42 matches the
// page registered in SetUp. `extra` is applied last, so it can add fields or override those set
// here.
plat::Value storeAnswer(const std::string& link, plat::Value extra = plat::Value::object()) {
    plat::Value answer = testsupport::AdServer::defaultResponseFor("/interstitial/get");
    answer["link"] = link;
    answer["itunes_id"] = "42";
    answer["show_loading"] = true;
    for (const auto& [key, value] : extra.items())
        answer[key] = value;
    return answer;
}

// `inAppStore` is the value expected in the report. It does not tell by itself whether the sheet
// appears, since an id known from the click alone is reported as true but opens the link.
struct SheetCase {
    const char* name;
    bool idInAnswer, idInClick, pagesExist;
    bool inAppStore;
};

class StoreReportTest : public ClickTest, public testing::WithParamInterface<SheetCase> {};

TEST_P(StoreReportTest, TheClickReportSaysWhetherTheStoreSheetCanShowTheClick) {
    const SheetCase& c = GetParam();
    // Overrides the base chosen in SetUp, and must happen before the click because the report
    // depends on it; TearDown resets it.
    plat::ui::StoreProductViewController::setPageBase(c.pagesExist ? pages.url("/app/id") : "");
    plat::Value answer = answerLinkingTo(pages.url("/ok"));
    if (c.idInAnswer)
        answer["itunes_id"] = "42";
    auto delegate = showing(answer);
    ads::RZHClick click;
    if (c.idInClick)
        click.moreData = {{"itunes_id", "42"}};
    views.back()->click(click);
    ASSERT_TRUE(until([&] { return countOf(server, "/api/click") == 1; }));
    EXPECT_EQ(server.receivedAt("/api/click")[0].body["in_app_store"], c.inAppStore);
    // An interstitial's store id is its answer's: an id only in the click opens the link.
    const bool sheet = c.idInAnswer && c.pagesExist;
    // Waits for the outcome this case expects. For IdInTheClick, `sheet` is false although the
    // report says true, so the wait is for an opened link.
    ASSERT_TRUE(
        until([&] { return sheet ? Roriziviva::sharedRoriziviva()->appSheetVisible() : !opened().empty(); }));
    settle();
    // Sheet and link exclude each other: opened addresses must be absent exactly when the sheet is
    // expected.
    EXPECT_EQ(opened().empty(), sheet);
    EXPECT_EQ(delegate->count("didFailToRecordClick"), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, StoreReportTest,
                         testing::Values(SheetCase{"IdInTheAnswer", true, false, true, true},
                                         SheetCase{"IdInTheClick", false, true, true, true},
                                         SheetCase{"NoIdKnown", false, false, true, false},
                                         SheetCase{"NoStorePages", true, false, false, false}),
                         [](const testing::TestParamInfo<SheetCase>& info) {
                             // GoogleTest accepts just letters, digits and underscores in these
                             // names, and they must be unique within the suite.
                             return std::string(info.param.name);
                         });

TEST_F(ClickTest, AStoreClickShowsTheProductPageOverABlankControllerUntilTheUserIsDone) {
    auto delegate = showing(storeAnswer(pages.url("/ok")));
    views.back()->click();
    // Checked straight after the click, before the loop runs again, so the overlay must go up
    // within the click itself.
    EXPECT_TRUE(ads::RZDefaultViewController::shared().loadingView()) << "the overlay while the page loads";
    ASSERT_TRUE(until([] { return Roriziviva::sharedRoriziviva()->appSheetVisible(); }));
    auto sheet = Roriziviva::sharedRoriziviva()->storeProductViewController();
    ASSERT_TRUE(sheet);
    EXPECT_EQ(sheet->productURL(), pages.url("/app/id42"));
    EXPECT_EQ(sheet->productTitle(), "Table Tennis & Friends");
    EXPECT_FALSE(ads::RZDefaultViewController::shared().loadingView());
    ASSERT_TRUE(sheet->presentingViewController());
    EXPECT_EQ(sheet->presentingViewController()->view()->superview(), window.get())
        << "a blank controller in the window presents it";
    EXPECT_TRUE(until([&] { return countOf(server, "/api/click") == 1; })) << "the click is reported as well";
    EXPECT_TRUE(opened().empty()) << "the sheet, not the link";
    // Taken now because the sheet has no presenting controller once it is done; the check that the
    // blank view left the window needs it.
    auto blank = sheet->presentingViewController()->view();

    sheet->done(); // the sheet's Done button
    // Done is complete when the host hears of it; the following second lets the dismissal finish
    // before the state is checked.
    ASSERT_TRUE(until([&] { return delegate->count("didCompleteAppStoreSheetFlow") == 1; }));
    time.runFor(1);
    settle();
    EXPECT_FALSE(Roriziviva::sharedRoriziviva()->appSheetVisible());
    EXPECT_FALSE(sheet->presentingViewController());
    EXPECT_FALSE(Roriziviva::sharedRoriziviva()->storeProductViewController());
    EXPECT_FALSE(blank->superview()) << "the blank controller is gone";
    EXPECT_FALSE(Roriziviva::sharedRoriziviva()->clickHandlingInProgress());
    EXPECT_EQ(delegate->count("didFailToRecordClick"), 0);
}

TEST_F(ClickTest, AProductPageThatDoesNotLoadEndsInClickError3WithTheOverlayGone) {
    plat::Value answer = storeAnswer(pages.url("/ok"));
    // No page is registered for "/app/id404", so the load fails while the id itself still sends
    // the click towards the sheet.
    answer["itunes_id"] = "404";
    auto delegate = showing(answer);
    views.back()->click();
    ASSERT_TRUE(until([&] { return delegate->count("didFailToRecordClick") == 1; }));
    EXPECT_EQ(delegate->heard().back().code, 3u);
    settle();
    EXPECT_FALSE(ads::RZDefaultViewController::shared().loadingView());
    EXPECT_FALSE(Roriziviva::sharedRoriziviva()->appSheetVisible());
    EXPECT_TRUE(opened().empty());
    // Five seconds outlast the 3 s default that applies here, since this answer sets no
    // "loading_view_timer".
    time.runFor(5); // the overlay's timer was stopped: nothing to reveal, nothing fails
    settle();
    EXPECT_EQ(delegate->count("didFailToRecordClick"), 1);
}

class OverlayTimerTest : public ClickTest, public testing::WithParamInterface<double> {};

// The answer's "loading_view_timer", or 3 s without one (0 here).
TEST_P(OverlayTimerTest, TheOverlaysCloseButtonAppearsAfterItsTimeAndEndsASheetThatNeverLoaded) {
    // The id ends up in the query, so the product request goes to the stalling address whatever
    // the id is, and the overlay stays up.
    plat::ui::StoreProductViewController::setPageBase(pages.url("/fault/stall?item="));
    plat::Value extra = plat::Value::object();
    // A parameter of 0 leaves the field out altogether, which tests the default and not a timer of
    // zero.
    if (GetParam() > 0)
        extra["loading_view_timer"] = GetParam();
    const double seconds = GetParam() > 0 ? GetParam() : 3.0;
    auto delegate = showing(storeAnswer(pages.url("/ok"), extra));
    views.back()->click();
    auto overlay = ads::RZDefaultViewController::shared().loadingView();
    ASSERT_TRUE(overlay);
    auto button = overlay->closeButton();
    // Sends a real touch through the window, so hit testing and the button's enabled state count
    // too. Layout must run first, or the button's centre could be computed from stale bounds.
    auto tap = [&] {
        overlay->layoutIfNeeded();
        const plat::Point center = button->convertPointToView(
            {button->bounds().width() / 2, button->bounds().height() / 2}, nullptr);
        window->handleTouch(1, plat::ui::TouchPhase::Began, center, plat::Clock::now());
        window->handleTouch(1, plat::ui::TouchPhase::Ended, center, plat::Clock::now() + 0.05);
    };
    // Stops a tenth of a second early, at 2.9 s for the default, where the button must still be
    // fully transparent.
    time.runFor(seconds - 0.1);
    EXPECT_EQ(button->presentation().alpha, 0);
    tap(); // not yet revealed: the tap does nothing
    EXPECT_TRUE(ads::RZDefaultViewController::shared().loadingView());
    // The first 0.1 s reaches the reveal and the next 0.25 s is half of the fade, so alpha should
    // be near 0.5; the limits of 0.3 and 0.7 leave room for frame steps and easing.
    time.runFor(0.1 + 0.25);
    EXPECT_GT(button->presentation().alpha, 0.3);
    EXPECT_LT(button->presentation().alpha, 0.7) << "a half-second fade";
    // Brings the fade to 0.55 s, just past its half second, so the button is opaque and takes
    // touches.
    time.runFor(0.3);
    EXPECT_EQ(button->presentation().alpha, 1);
    EXPECT_TRUE(button->isUserInteractionEnabled());
    tap();
    time.runFor(0.5);
    EXPECT_FALSE(ads::RZDefaultViewController::shared().loadingView());
    // Closing the overlay ends the flow with the same callback as the sheet's Done button, and not
    // as a click error.
    EXPECT_EQ(delegate->count("didCompleteAppStoreSheetFlow"), 1);
    EXPECT_FALSE(Roriziviva::sharedRoriziviva()->storeProductViewController());
    EXPECT_FALSE(Roriziviva::sharedRoriziviva()->clickHandlingInProgress());
    // A long wait, so that a late result of the abandoned load would still be caught raising a
    // sheet or a failure.
    time.runFor(40); // the page never comes, and nothing shows up late
    settle();
    EXPECT_FALSE(Roriziviva::sharedRoriziviva()->appSheetVisible());
    EXPECT_EQ(delegate->count("didFailToRecordClick"), 0);
}

// 0.0 runs the 3 s default; 5.0 differs from it, so the test would fail if the answer's value were
// ignored.
INSTANTIATE_TEST_SUITE_P(Timers, OverlayTimerTest, testing::Values(0.0, 5.0));

} // namespace
