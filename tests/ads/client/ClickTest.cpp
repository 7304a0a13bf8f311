// Clicks on a shown interstitial: the host's age gate, the click report's fields and their
// order, and the opening of the target through its redirects, also when they never end.
#include "AdClientTest.h"
#include "platform/Application.h"
#include "support/LoopbackServer.h"

using namespace clienttest;

namespace {

class ClickTest : public AdClientTest {
protected:
    // A started client showing "Game Over" in the test view; the delegate has heard nothing yet.
    std::shared_ptr<RecordingDelegate> showing(plat::Value answer = nullptr) {
        if (!answer.is_null())
            server.scriptBody("/interstitial/get", answer);
        auto delegate = startInitialized();
        Roriziviva::setAutoCacheAds(false);
        Roriziviva::showInterstitial(kGameOver);
        EXPECT_TRUE(until([&] { return delegate->count("didDisplayInterstitial") == 1; }));
        settle();
        delegate->clear();
        return delegate;
    }
    std::vector<std::string> opened() const {
        auto all = plat::Application::sharedApplication().openedURLs();
        return {all.begin() + static_cast<long>(openedBefore), all.end()};
    }
    // The click report's own fields, in the order they stand in its body.
    std::vector<std::string> clickFields() const {
        static const std::set<std::string> own = {"retarget_reinstall", "to", "cgn", "creative", "ad_id", "location",
                                                  "click_coordinates", "user_agent", "type", "more_type", "metadata",
                                                  "in_app_store", "total_time", "playback_time"};
        std::vector<std::string> out;
        const auto clicks = requestsTo("/api/click");
        if (clicks.empty())
            return out;
        for (const auto& [key, value] : clicks.back().body.items())
            if (own.count(key))
                out.push_back(key);
        return out;
    }
    static plat::Value answerLinkingTo(const std::string& link) {
        plat::Value answer = testsupport::AdServer::defaultResponseFor("/interstitial/get");
        answer["link"] = link;
        return answer;
    }

    testsupport::LoopbackServer pages;
    size_t openedBefore = plat::Application::sharedApplication().openedURLs().size();
};

TEST_F(ClickTest, WithTheAgeGateNothingIsReportedUntilTheHostLetsTheClickThrough) {
    Roriziviva::setShouldPauseClickForConfirmation(true);
    auto delegate = showing(answerLinkingTo(pages.url("/ok")));
    Roriziviva::didPassAgeGate(true); // nothing pending: nothing happens
    ads::RZHClick click;
    click.moreData = {{"cgn", "cgn-from-click"}, {"type", "banner"}};
    click.coordinates = {{"x", 10}, {"y", 20}};
    views[0]->click(click);
    time.runFor(0.5);
    settle();
    EXPECT_EQ(delegate->sequence({"didDismissView"}),
              (std::vector<std::string>{"didClickInterstitial", "didDismissInterstitial", "didPauseClickForConfirmation"}));
    EXPECT_EQ(countOf(server, "/api/click"), 0);
    EXPECT_TRUE(opened().empty());

    Roriziviva::didPassAgeGate(true);
    ASSERT_TRUE(until([&] { return countOf(server, "/api/click") == 1; }));
    ASSERT_TRUE(until([&] { return opened().size() == 1; }));
    EXPECT_EQ(opened()[0], pages.url("/ok"));
    const auto body = requestsTo("/api/click")[0].body;
    EXPECT_EQ(clickFields(), (std::vector<std::string>{"retarget_reinstall", "to", "cgn", "creative", "ad_id",
                                                       "location", "click_coordinates", "type", "in_app_store"}));
    EXPECT_EQ(body["retarget_reinstall"], true);
    EXPECT_EQ(body["to"], "app-1");
    EXPECT_EQ(body["cgn"], "cgn-from-click") << "the click's own campaign wins";
    EXPECT_EQ(body["location"], kGameOver);
    EXPECT_EQ(body["click_coordinates"], (plat::Value{{"x", 10}, {"y", 20}}));
    EXPECT_EQ(body["in_app_store"], false);
    EXPECT_TRUE(requestsTo("/api/click")[0].signatureValid);
    Roriziviva::didPassAgeGate(true); // answered already: nothing more
    time.runFor(1);
    settle();
    EXPECT_EQ(countOf(server, "/api/click"), 1);
}

TEST_F(ClickTest, ADeclinedAgeGateSendsNothingAndReportsClickError2) {
    Roriziviva::setShouldPauseClickForConfirmation(true);
    auto delegate = showing(answerLinkingTo(pages.url("/ok")));
    views[0]->click();
    time.runFor(0.5);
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
    time.runFor(1);
    settle();
    EXPECT_EQ(opened(), std::vector<std::string>{pages.url("/landing")});
    EXPECT_EQ(countOf(server, "/api/click"), 1);
    EXPECT_EQ(delegate->count("didFailToRecordClick"), 0);
    EXPECT_FALSE(Roriziviva::sharedRoriziviva()->clickHandlingInProgress());
}

TEST_F(ClickTest, ARedirectLoopEndsInAClickErrorNotAHang) {
    pages.on("GET", "/loop", [](const testsupport::HttpRequest&) {
        testsupport::HttpReply reply;
        reply.status = 302;
        reply.headers = {{"Location", "/loop"}};
        return reply;
    });
    auto delegate = showing(answerLinkingTo(pages.url("/loop")));
    views[0]->click();
    ASSERT_TRUE(until([&] { return delegate->count("didFailToRecordClick") == 1; }));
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
    EXPECT_EQ(opened()[0], pages.url("/landing") + "?id=%7Bad_id%7D&name=a%20b");
}

} // namespace
