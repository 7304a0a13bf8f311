// The server's configuration: defaults, what a configuration stores, the values the store
// cannot hold, the web-view switch and the one-request-at-a-time rule.
#include "ClientTestSupport.h"
#include "ads/net/RZHURLUtility.h"
#include "platform/DispatchQueue.h"

using namespace clienttest;
using ads::RZConfig;

namespace {

class ConfigTest : public ClientTest {};

TEST_F(ConfigTest, NothingStoredGivesEveryDefault) {
    EXPECT_TRUE(RZConfig::webviewEnabled());
    EXPECT_EQ(RZConfig::webViewType(), 0);
    EXPECT_EQ(RZConfig::webviewDirectories(), (std::vector<std::string>{"templates", "videos"}));
    EXPECT_EQ(RZConfig::webviewVersion(), "v2");
    EXPECT_EQ(RZConfig::cacheTimeToLive(), 864000);
    EXPECT_EQ(RZConfig::cacheMaxBytes(), 50000000);
    EXPECT_EQ(RZConfig::cacheMaxAdUnits(), 10);
    for (bool on : {RZConfig::prefetchDisabled(), RZConfig::publisherDisabled(), RZConfig::autoIAPTrackingEnabled(),
                    RZConfig::retriesEnabled()})
        EXPECT_FALSE(on);
    EXPECT_FALSE(RZConfig::appId());
    EXPECT_FALSE(RZConfig::configVariant());
    EXPECT_FALSE(RZConfig::currentUserAgent());
    EXPECT_TRUE(RZConfig::trackingLevels().is_null());
    EXPECT_TRUE(RZConfig::apiRetryRules().is_null());
    EXPECT_EQ(RZConfig::getAPIEndpointInterstitialWebGet(), "/webview/v2/interstitial/get");
}

TEST_F(ConfigTest, AWebviewSectionSetsTypeVersionAndFolders) {
    struct Case {
        const char* name;
        plat::Value webview;
        int64_t type;
        std::string prefetch;
        std::vector<std::string> directories;
    };
    const Case cases[] = {
        {"wk v3 templates only", {{"type", "wk"}, {"version", "v3"}, {"directories", {"templates"}}}, 1,
         "/webview/v3/prefetch", {"templates", "videos"}},
        {"videos already listed", {{"type", "ui"}, {"directories", {"videos", "extra"}}}, 0, "/webview/v2/prefetch",
         {"videos", "extra"}},
        {"directories not an array", {{"directories", "templates"}}, 0, "/webview/v2/prefetch",
         {"templates", "videos"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RZConfig::shared().processConfig({{"webview", c.webview}});
        EXPECT_EQ(RZConfig::webViewType(), c.type);
        EXPECT_EQ(RZConfig::getAPIEndpointWebPrefetch(), c.prefetch);
        EXPECT_EQ(RZConfig::webviewDirectories(), c.directories);
    }
    RZConfig::shared().processConfig({{"webview", "off"}}); // not a dictionary: every member's default
    EXPECT_TRUE(RZConfig::webviewEnabled());
    EXPECT_EQ(RZConfig::getAPIEndpointRewardedWebGet(), "/webview/v2/reward/get");
}

TEST_F(ConfigTest, KeysMissingLaterAndNullsKeepTheStoredOrDefaultValue) {
    RZConfig::shared().processConfig({{"prefetchDisable", true}, {"configVariant", "b"}, {"custom", 1}});
    RZConfig::shared().processConfig({{"other", 2}});
    EXPECT_TRUE(RZConfig::prefetchDisabled());
    // Nulls are not values: neither an earlier value nor a default is replaced, and the
    // dictionaries around them keep their other members.
    RZConfig::shared().processConfig({{"prefetchDisable", nullptr},
                                      {"configVariant", nullptr},
                                      {"userAgent", nullptr},
                                      {"webview", {{"enabled", nullptr}, {"type", "wk"}, {"cacheTTLs", nullptr}}},
                                      {"trackingLevels", {{"system", true}, {"debug", nullptr}}}});
    EXPECT_TRUE(RZConfig::prefetchDisabled());
    EXPECT_EQ(RZConfig::configVariant().value_or(""), "b");
    EXPECT_FALSE(RZConfig::currentUserAgent());
    EXPECT_TRUE(RZConfig::webviewEnabled());
    EXPECT_EQ(RZConfig::webViewType(), 1);
    EXPECT_EQ(RZConfig::cacheTimeToLive(), 864000);
    EXPECT_EQ(RZConfig::trackingLevels(), (plat::Value{{"system", true}}));
    // Every key is kept, read or not, and outlives the process.
    plat::UserDefaults::resetStandardUserDefaults();
    EXPECT_EQ(plat::UserDefaults::standardUserDefaults().objectForKey(RZConfig::namespacedKey("custom")), 1);
}

TEST_F(ConfigTest, TheWebViewSwitchChangesOnlyAStoredEnabledMember) {
    RZConfig::changeWebviewEnabling(false); // nothing stored: nothing written
    EXPECT_TRUE(RZConfig::webviewEnabled());
    RZConfig::shared().processConfig({{"webview", {{"type", "wk"}}}});
    RZConfig::changeWebviewEnabling(false); // no "enabled" member: nothing written
    EXPECT_TRUE(RZConfig::webviewEnabled());
    RZConfig::shared().processConfig({{"webview", {{"enabled", true}, {"type", "wk"}}}});
    ads::Roriziviva::sharedRoriziviva()->disableWebView();
    EXPECT_FALSE(RZConfig::webviewEnabled());
    EXPECT_EQ(RZConfig::webViewType(), 1); // the rest of the section stays
    ads::Roriziviva::sharedRoriziviva()->enableWebView();
    EXPECT_TRUE(ads::Roriziviva::sharedRoriziviva()->isWebViewEnabled());
}

TEST_F(ConfigTest, KeyPathsStopAtAMissingOrNonDictionaryLevel) {
    auto& defaults = plat::UserDefaults::standardUserDefaults();
    defaults.setObject("a", "text");
    defaults.setObject("d", plat::Value{{"b", {{"c", 3}}}});
    EXPECT_TRUE(ads::RZHUtils::valueForKeyPath(defaults, {"a", "b"}).is_null());
    EXPECT_TRUE(ads::RZHUtils::valueForKeyPath(defaults, {"missing", "b"}).is_null());
    EXPECT_EQ(ads::RZHUtils::valueForKeyPath(defaults, {"d", "b", "c"}), 3);
    ads::RZHUtils::setObject(defaults, 4, {"a", "b"}); // not a dictionary: nothing written
    EXPECT_EQ(defaults.objectForKey("a"), "text");
}

TEST_F(ConfigTest, ASecondRequestWhileOneIsInFlightSendsNothingAndNeverCompletes) {
    ads::Roriziviva::sharedRoriziviva()->setAppSignature(kSignature);
    server.scriptBody("/api/config", {{"status", 200}, {"response", {{"configVariant", "c"}, {"x", 1}}}});
    int first = 0, second = 0;
    RZConfig::requestConfig([&](bool ok) { first += ok ? 1 : 100; });
    RZConfig::requestConfig([&](bool) { ++second; });
    ASSERT_TRUE(until([&] { return first == 1; }));
    settle();
    EXPECT_EQ(second, 0);
    EXPECT_EQ(countOf(server, "/api/config"), 1);
    EXPECT_EQ(RZConfig::configVariant().value_or(""), "c");
    EXPECT_FALSE(RZConfig::shared().isUpdating());
    // A success without "response" stores nothing and still says yes; a failure says no.
    server.scriptBody("/api/config", {{"status", 200}});
    RZConfig::requestConfig([&](bool ok) { first += ok ? 1 : 100; });
    ASSERT_TRUE(until([&] { return first == 2; }));
    server.scriptBody("/api/config", {{"status", 500}}, 500);
    RZConfig::requestConfig([&](bool ok) { first += ok ? 1 : 100; });
    ASSERT_TRUE(until([&] { return first == 102; }));
}

// A first start asks a web view for its user agent, whose page answers from a process that may
// take seconds to start (far longer on a busy machine). The main loop goes on meanwhile; the
// configuration request and the install report wait for the answer, within the question's own
// bound, and carry it whenever it comes in that time; a question given up lets them go without.
TEST_F(ConfigTest, TheUserAgentIsAskedWithoutHoldingTheMainLoopAndEveryRequestCarriesIt) {
    struct Case {
        const char* what;
        double answerAfter; // seconds; negative: never
    };
    // Never answered last: a question given up is not waited for again in the process.
    for (const Case c :
         {Case{"answered at once", 0}, Case{"answered after 30 s", 30}, Case{"never answered", -1}}) {
        SCOPED_TRACE(c.what);
        // A fresh installation for each case.
        settle();
        ads::RZNetworkManager::resetForTesting();
        settle();
        wipeClient();
        server.clear();
        server.scriptBody("/api/config", {{"status", 200}, {"response", {{"configVariant", "c"}}}});
        const size_t installsBefore = server.receivedAt("/api/install").size();
        const size_t configsBefore = server.receivedAt("/api/config").size();
        auto installs = [&] { return server.receivedAt("/api/install").size() - installsBefore; };
        auto configs = [&] { return server.receivedAt("/api/config").size() - configsBefore; };
        std::vector<ads::RZHURLUtility::UserAgentAnswer> asked;
        ads::RZHURLUtility::setUserAgentSourceForTesting(
            [&asked](ads::RZHURLUtility::UserAgentAnswer answer) { asked.push_back(std::move(answer)); });
        RZConfig::setCapturesUserAgent(true);
        start();
        ASSERT_TRUE(until([&] { return !asked.empty(); }));
        // The loop turns while the page has not answered, and no request leaves without it.
        bool turned = false;
        plat::DispatchQueue::main().async([&turned] { turned = true; });
        ASSERT_TRUE(until([&] { return turned; }));
        if (c.answerAfter > 0)
            time.runFor(c.answerAfter);
        EXPECT_FALSE(until([&] { return configs() + installs() > 0; }, 1.0))
            << "a request left without the user agent";
        if (c.answerAfter >= 0) {
            asked.front()("Agent/1 (tablet)");
        } else {
            time.runFor(ads::RZHURLUtility::kUserAgentGiveUp + 1);
            ASSERT_TRUE(until([&] { return configs() == 1; }));
            settle();
            time.runFor(RZConfig::kUserAgentWait + 1); // the start-up's own wait, once
        }
        ASSERT_TRUE(until([&] { return installs() == 1; }));
        settle();
        const std::string expected = c.answerAfter >= 0 ? "Agent/1 (tablet)" : "";
        EXPECT_EQ(RZConfig::currentUserAgent().value_or(""), expected);
        ASSERT_EQ(configs(), 1u);
        ASSERT_EQ(installs(), 1u);
        EXPECT_EQ(server.receivedAt("/api/config").back().body.value("user_agent", ""), expected);
        EXPECT_EQ(server.receivedAt("/api/install").back().body.value("user_agent", ""), expected);
        EXPECT_EQ(asked.size(), c.answerAfter >= 0 ? 1u : 2u)
            << "the configuration asks again after a give-up";
        ads::RZHURLUtility::setUserAgentSourceForTesting(nullptr);
        RZConfig::setCapturesUserAgent(false);
        settle();
    }
}

} // namespace
