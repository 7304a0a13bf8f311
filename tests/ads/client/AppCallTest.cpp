// Deep links into the ad client: which URLs show what, and query parsing that copes with what
// a link may carry.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "AdsTestSupport.h"
#include "ads/client/RZAppCall.h"
#include "ads/client/Roriziviva.h"

namespace {

using ads::RZAppCall;

// The handlers sit in RZAppCall's static state and their lambdas capture this fixture, so TearDown
// has to clear them. A handler left behind would write into a destroyed `shown` when a later test
// opens a link.
class AppCallTest : public testing::Test {
protected:
    void SetUp() override {
        RZAppCall::setShowInterstitial([this](const std::string& l) { shown.push_back("interstitial " + l); });
        RZAppCall::setShowMoreApps([this](const std::string& l) { shown.push_back("more apps " + l); });
    }
    void TearDown() override {
        RZAppCall::setShowInterstitial(nullptr);
        RZAppCall::setShowMoreApps(nullptr);
    }
    std::vector<std::string> shown;
};

TEST_F(AppCallTest, LinksShowWhatTheirPathNames) {
    struct Case {
        std::string url;
        bool handled;
        std::string shows; // empty: nothing
    };
    // The fragment is not part of the query, so "?other=1#location=x" falls back to "Default".
    // Host and path match in any letter case, and more apps gets "Default" even when the link
    // names a location.
    const std::vector<Case> cases = {
        {"pingpong://roriziviva/ui/interstitial?location=Main%20Menu", true, "interstitial Main Menu"},
        {"pingpong://roriziviva/ui/interstitial", true, "interstitial Default"},
        {"pingpong://roriziviva/ui/interstitial?other=1#location=x", true, "interstitial Default"},
        {"pingpong://RORIZIVIVA/UI/MOREAPPS", true, "more apps Default"},
        {"pingpong://roriziviva/ui/moreapps?location=Ignored", true, "more apps Default"},
        {"pingpong://roriziviva/ui/more", false, ""},
        {"pingpong://example.org/ui/interstitial", false, ""},
        {"pingpong:roriziviva/ui/interstitial", false, ""}, // the pattern starts with "//"
        {"no scheme at all", false, ""},
        {"", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        // The list grows across cases; without this, an earlier link's entry would fail the next
        // comparison.
        shown.clear();
        EXPECT_EQ(ads::Roriziviva::handleOpenURL(c.url, std::string("org.example.host")), c.handled);
        // Comparing the whole list also catches a handler that ran twice or the wrong handler
        // running.
        EXPECT_EQ(shown, c.shows.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.shows});
    }
    shown.clear();
    // The scheme takes no part in the match: "x" works like "pingpong". The source application may
    // be absent.
    EXPECT_TRUE(ads::Roriziviva::handleOpenURL("x://roriziviva/ui/interstitial?location=A", std::nullopt, "note"));
    EXPECT_EQ(shown, std::vector<std::string>{"interstitial A"});
}

TEST_F(AppCallTest, ALinkWithNothingToShowItIsHandledAndSaysSo) {
    // This replaces the handler from SetUp, so the link still matches but has nobody to show it.
    RZAppCall::setShowMoreApps(nullptr);
    adstest::VerboseLog verbose;
    adstest::StderrCapture log;
    EXPECT_TRUE(RZAppCall::handleUrl("pingpong://roriziviva/ui/moreapps"));
    EXPECT_NE(log.text().find("deep link to more apps"), std::string::npos);
}

TEST(AppCallQueryTest, QueriesDecodeAndCopeWithWhatDoesNot) {
    using Q = RZAppCall::Query;
    struct Case {
        std::optional<std::string> query;
        Q expected;
    };
    // For a repeated key the last value wins, and a pair splits at its first "=", so "k=a=b" gives
    // "a=b". An empty key or value is kept; a pair that cannot be decoded is dropped without
    // losing its neighbours.
    const std::vector<Case> cases = {
        {std::nullopt, {}},
        {"", {}},
        {"a=1&a=2", {{"a", "2"}}},
        {"location=Level%202&x=%C3%A9", {{"location", "Level 2"}, {"x", "\xC3\xA9"}}},
        {"flag&b=2", {{"b", "2"}}},               // no "=": left out
        {"bad=%zz&c=3&d=%4", {{"c", "3"}}},       // malformed escapes
        {"e=%FF&f=%E2%82%AC", {{"f", "\xE2\x82\xAC"}}}, // not UTF-8: left out
        {"g=&=h", {{"g", ""}, {"", "h"}}},
        {"k=a=b", {{"k", "a=b"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query.value_or("(none)"));
        EXPECT_EQ(RZAppCall::parseQueryString(c.query), c.expected);
    }
    // Leading, doubled and trailing slashes yield no empty parts.
    EXPECT_EQ(RZAppCall::parsePath("/ui//moreapps/"), (std::vector<std::string>{"ui", "moreapps"}));
}

} // namespace
