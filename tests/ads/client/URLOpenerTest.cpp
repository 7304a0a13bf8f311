// Opening click addresses: redirect chains end in one platform open of their last address,
// loops and dead servers end in urlFailedToOpen, and addresses outside the web go to the
// platform at once.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "AdsTestSupport.h"
#include "NetTestHelpers.h"
#include "ads/client/RZURLOpener.h"
#include "ads/net/RZHURLUtility.h"
#include "platform/Application.h"
#include "platform/RunLoop.h"
#include "support/LoopbackServer.h"
#include "support/OpenedURLs.h"
#include "support/VirtualTime.h"

namespace {

using ads::RZURLOpener;

// Records the address the opener holds at each callback, so a test can check both which outcome
// came and how often. Addresses are appended and not overwritten, which makes a second callback
// visible as a second entry.
struct OpenerDelegate : ads::RZUrlOpenerDelegate {
    explicit OpenerDelegate(bool hearsFailures = true) : hearsFailures(hearsFailures) {}
    void urlWillOpen(RZURLOpener& opener) override {
        willOpen.push_back(opener.lastUrl());
        // Once a callback has come on another thread this stays false, whatever thread later ones
        // use.
        onMain = onMain && plat::RunLoop::isMainThread();
    }
    void urlFailedToOpen(RZURLOpener& opener) override {
        failed.push_back(opener.lastUrl());
        onMain = onMain && plat::RunLoop::isMainThread();
    }
    // Stands for an optional callback. When it answers false, the opener is expected to skip
    // urlFailedToOpen and the log line that goes with it.
    bool respondsToUrlFailedToOpen() const override { return hearsFailures; }
    // Either outcome ends a wait, so a test that gets the wrong one fails on its checks at once
    // instead of running into the time limit.
    bool done() const { return !willOpen.empty() || !failed.empty(); }

    bool hearsFailures;
    bool onMain = true;
    std::vector<std::string> willOpen, failed;
};

class URLOpenerTest : public testing::Test {
protected:
    // What the platform was asked to open since the test began.
    std::vector<std::string> opened() const { return openedURLs.since(); }
    bool waitFor(const std::shared_ptr<OpenerDelegate>& d) {
        return adstest::runMainUntil([&] { return d->done(); });
    }
    // Lets whatever the opener still does land, so a late open would show up.
    void drain() { time.runFor(1); }

    testsupport::VirtualTime time;
    testsupport::LoopbackServer server;
    adstest::VerboseLog verbose;
    testsupport::OpenedURLs openedURLs;
};

TEST_F(URLOpenerTest, ARedirectChainOpensOnlyItsLastAddressOnce) {
    for (int hops : {1, 2, 3}) {
        SCOPED_TRACE(hops);
        // opened() reports what came after the latest mark, so each pass sees only its own opens.
        openedURLs.mark();
        auto delegate = std::make_shared<OpenerDelegate>();
        auto opener = RZURLOpener::openerWithDelegate(delegate);
        // For three hops this is "/redirect/302/3?to=/landing": three redirects, then the landing
        // page. redirectCount must therefore equal the number in the path.
        const std::string start = server.url("/redirect/302/" + std::to_string(hops) + "?to=/landing");
        ASSERT_TRUE(opener->open(start));
        ASSERT_TRUE(waitFor(delegate));
        // Runs on after the first callback, so that a second open or callback would still be
        // counted by the exact comparisons below.
        drain();
        EXPECT_EQ(delegate->willOpen, std::vector<std::string>{server.url("/landing")});
        EXPECT_TRUE(delegate->failed.empty());
        EXPECT_EQ(opened(), std::vector<std::string>{server.url("/landing")});
        EXPECT_EQ(opener->redirectCount(), hops);
        EXPECT_EQ(opener->originalUrl(), start);
        EXPECT_TRUE(delegate->onMain);
    }
}

TEST_F(URLOpenerTest, RedirectRequestsKeepTheFirstRequestsForm) {
    auto delegate = std::make_shared<OpenerDelegate>();
    auto opener = RZURLOpener::openerWithDelegate(delegate);
    // A 307 asks the client to repeat the request with the same method, so each hop should reach
    // the server as the same GET.
    ASSERT_TRUE(opener->open(server.url("/redirect/307/2?to=/echo")));
    ASSERT_TRUE(waitFor(delegate));
    for (const auto& r : server.requests())
        EXPECT_EQ(r.method, "GET") << r.path;
    EXPECT_EQ(server.lastRequest()->path, "/echo");
}

TEST_F(URLOpenerTest, ARedirectLoopEndsInAFailureNotAHang) {
    server.on("GET", "/loop", [](const testsupport::HttpRequest&) {
        testsupport::HttpReply reply;
        reply.status = 302;
        // The address is relative and leads back to this handler, so the chain ends only when the
        // opener stops following it.
        reply.headers = {{"Location", "/loop"}};
        return reply;
    });
    // The capture starts before open, so that no line written on the way is missed.
    adstest::StderrCapture log;
    auto delegate = std::make_shared<OpenerDelegate>();
    auto opener = RZURLOpener::openerWithDelegate(delegate);
    ASSERT_TRUE(opener->open(server.url("/loop")));
    ASSERT_TRUE(waitFor(delegate));
    drain();
    EXPECT_EQ(delegate->failed.size(), 1u);
    EXPECT_TRUE(delegate->willOpen.empty());
    EXPECT_TRUE(opened().empty());
    // The first request plus one for each redirect that may be followed is the most the server
    // should see.
    EXPECT_LE(server.requestCount(), static_cast<size_t>(RZURLOpener::kMaxRedirects + 1));
    EXPECT_NE(log.text().find("URL failed to open: " + server.url("/loop")), std::string::npos);
}

TEST_F(URLOpenerTest, AServerThatIsNotThereEndsInAFailure) {
    std::string dead;
    {
        // The inner server picks a port and is destroyed at the end of this block, which leaves a
        // well-formed address that nobody answers.
        testsupport::LoopbackServer gone;
        dead = gone.url("/click");
    }
    adstest::StderrCapture log;
    auto delegate = std::make_shared<OpenerDelegate>();
    ASSERT_TRUE(RZURLOpener::openerWithDelegate(delegate)->open(dead)); // nobody else keeps it alive
    ASSERT_TRUE(waitFor(delegate));
    drain();
    // No redirect took place, so the last address is still the one that was passed in.
    EXPECT_EQ(delegate->failed, std::vector<std::string>{dead});
    EXPECT_TRUE(opened().empty());
    const std::string text = log.text();
    EXPECT_NE(text.find("Roriziviva (E)"), std::string::npos) << text;
    EXPECT_NE(text.find("URL failed to open: " + dead), std::string::npos) << text;
}

TEST_F(URLOpenerTest, ADelegateWithoutTheFailureCallbackHearsNothingAndNothingIsLogged) {
    std::string dead;
    {
        testsupport::LoopbackServer gone;
        dead = gone.url("/click");
    }
    adstest::StderrCapture log;
    auto delegate = std::make_shared<OpenerDelegate>(false);
    auto opener = RZURLOpener::openerWithDelegate(delegate);
    ASSERT_TRUE(opener->open(dead));
    // No callback will tell when the load is over. The running load holds a reference to the
    // opener, so a count of one, the test's own pointer, is the sign that it has ended.
    ASSERT_TRUE(adstest::runMainUntil([&] { return opener.use_count() == 1; })); // the load let it go
    drain();
    // The same silence is checked on the other way to fail, where open itself refuses the address
    // before loading anything.
    EXPECT_FALSE(opener->open("no scheme here"));
    EXPECT_TRUE(delegate->failed.empty());
    EXPECT_TRUE(delegate->willOpen.empty());
    EXPECT_EQ(log.text().find("URL failed to open"), std::string::npos);
}

TEST_F(URLOpenerTest, AddressesOutsideTheWebGoToThePlatformAtOnce) {
    struct Case {
        std::string url;
        bool opens;
    };
    // The first entry is a web address in capitals, which is handed over as written and not
    // loaded. The last two have no scheme and must fail.
    const std::vector<Case> cases = {
        {"HTTP://127.0.0.1:1/capitals-are-not-followed", true},
        {"market://details?id=org.example.game", true},
        {"pingpong://roriziviva/ui/interstitial", true},
        {"no scheme here", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        openedURLs.mark();
        adstest::StderrCapture log;
        auto delegate = std::make_shared<OpenerDelegate>();
        auto opener = RZURLOpener::openerWithDelegate(delegate);
        EXPECT_EQ(opener->open(c.url), c.opens);
        // Heard before open returns: nothing is loaded first.
        if (c.opens) {
            // Checked with no wait in between, because the callback has to come from inside open.
            EXPECT_EQ(delegate->willOpen, std::vector<std::string>{c.url});
            EXPECT_TRUE(delegate->failed.empty());
            EXPECT_EQ(opened(), std::vector<std::string>{c.url});
        } else {
            EXPECT_EQ(delegate->failed, std::vector<std::string>{c.url});
            EXPECT_TRUE(delegate->willOpen.empty());
            EXPECT_TRUE(opened().empty());
            const std::string text = log.text();
            // An address that is turned down at once is logged as a warning, while a load that
            // fails is logged as an error.
            EXPECT_NE(text.find("Roriziviva (W)"), std::string::npos) << text;
            EXPECT_NE(text.find("URL failed to open: " + c.url), std::string::npos) << text;
        }
    }
    // Covers the whole table: no entry may have caused a request to the test's server.
    EXPECT_EQ(server.requestCount(), 0u);
}

TEST_F(URLOpenerTest, ARedirectIntoAnApplicationsSchemeOpensThatAddress) {
    server.on("GET", "/to-store", [](const testsupport::HttpRequest&) {
        testsupport::HttpReply reply;
        reply.status = 302;
        reply.headers = {{"Location", "market://details?id=org.example.game"}};
        return reply;
    });
    auto delegate = std::make_shared<OpenerDelegate>();
    auto opener = RZURLOpener::openerWithDelegate(delegate);
    // Two redirects in a row: the first leads to the handler above, the second out of the web. The
    // opener cannot load a market address, so it has to pass it on as the chain's last one.
    ASSERT_TRUE(opener->open(server.url("/redirect/302/1?to=/to-store")));
    ASSERT_TRUE(waitFor(delegate));
    drain();
    EXPECT_EQ(opened(), std::vector<std::string>{"market://details?id=org.example.game"});
    EXPECT_EQ(delegate->willOpen, std::vector<std::string>{"market://details?id=org.example.game"});
}

TEST_F(URLOpenerTest, APageThatNeverEndsIsOpenedOnceItAnswers) {
    // Headers, then a body that never comes: the address is known, the body is not needed.
    auto delegate = std::make_shared<OpenerDelegate>();
    auto opener = RZURLOpener::openerWithDelegate(delegate);
    ASSERT_TRUE(opener->open(server.url("/redirect/302/1?to=/fault/stall")));
    ASSERT_TRUE(waitFor(delegate));
    EXPECT_EQ(delegate->willOpen, std::vector<std::string>{server.url("/fault/stall")});
    // An open that came only after the load had timed out would also satisfy the checks above, so
    // the elapsed virtual time has to be below the limit.
    EXPECT_LT(time.now() - time.start(), RZURLOpener::kTimeoutInterval);
}

TEST_F(URLOpenerTest, ADelegateThatWentAwayStillLetsTheAddressOpen) {
    auto delegate = std::make_shared<OpenerDelegate>();
    auto opener = RZURLOpener::openerWithDelegate(delegate);
    ASSERT_TRUE(opener->open(server.url("/redirect/302/1?to=/ok")));
    delegate.reset(); // held weakly
    // With the delegate gone there are no callbacks to poll, so the wait watches the platform's
    // list instead.
    ASSERT_TRUE(adstest::runMainUntil([&] { return !opened().empty(); }));
    EXPECT_EQ(opened(), std::vector<std::string>{server.url("/ok")});
}

TEST_F(URLOpenerTest, AddressesAnAdMayNotOpenAreRefusedWithALineAndNeverReachThePlatform) {
    // "FILE:" stands beside "file:" because the scheme has to be recognised whatever its case.
    const char* const refused[] = {"file:///etc/passwd", "FILE:///home", "javascript:alert(1)",
                                   "data:text/html,<b>x</b>", "ftp://127.0.0.1/x", "smb://host/share",
                                   "ssh://host"};
    for (const char* url : refused) {
        SCOPED_TRACE(url);
        openedURLs.mark();
        adstest::StderrCapture log;
        auto delegate = std::make_shared<OpenerDelegate>();
        auto opener = RZURLOpener::openerWithDelegate(delegate);
        EXPECT_FALSE(opener->open(url));
        EXPECT_EQ(delegate->failed, std::vector<std::string>{url});
        // The utility has to refuse on its own too, for callers that do not go through an opener.
        // The empty list checked next covers both attempts.
        EXPECT_FALSE(ads::RZHURLUtility::openExternalUrl(std::string(url)));
        EXPECT_TRUE(opened().empty());
        EXPECT_NE(log.text().find("Refusing to open '"), std::string::npos);
    }
    // The other side of the rule: store, application and web schemes pass, again whatever their
    // case. This only asks the question and opens nothing.
    for (const char* url : {"itms-apps://itunes.example/app/id42", "ITMS://x", "market://details?id=a.b",
                            "pingpong://roriziviva/ui/more", "https://127.0.0.1:1/x"})
        EXPECT_TRUE(ads::RZHURLUtility::isOpenableClickAddress(url)) << url;

    // A redirect out of the web into a refused address ends in a failure, not an open.
    server.on("GET", "/to-file", [](const testsupport::HttpRequest&) {
        testsupport::HttpReply reply;
        reply.status = 302;
        // The click address itself is an ordinary web address, so open accepts it. The refusal can
        // come only when the redirect is followed.
        reply.headers = {{"Location", "file:///etc/passwd"}};
        return reply;
    });
    openedURLs.mark();
    auto delegate = std::make_shared<OpenerDelegate>();
    auto opener = RZURLOpener::openerWithDelegate(delegate);
    ASSERT_TRUE(opener->open(server.url("/to-file")));
    ASSERT_TRUE(waitFor(delegate));
    drain();
    // The failure names the address that was refused, not the one that was clicked.
    EXPECT_EQ(delegate->failed, std::vector<std::string>{"file:///etc/passwd"});
    EXPECT_TRUE(delegate->willOpen.empty());
    EXPECT_TRUE(opened().empty());
}

} // namespace
