/*
 * Hands finished requests and their outcomes straight to the logging helper; no test here sends
 * anything. An outcome can reach three places: an event recorded in the context, text on stderr
 * and a result observer. The context's debug level decides whether a signed request's event
 * carries headers and body. The observer is shared by the whole helper and stays until it is
 * replaced, so a test that sets one has to clear it.
 */
#include <gtest/gtest.h>

#include "AdsTestSupport.h"
#include "ApiTestSupport.h"
#include "ads/net/RZRequestLoggingHelper.h"

using namespace ads;

TEST(RZRequestLoggingHelperTest, ASignedRequestsSuccessIsLoggedAndDescribedByTheDebugLevel) {
    struct Case {
        plat::Value levels;
        bool debug;
    };
    // Just the boolean true turns the level on. False, null and the text "yes" all count as off,
    // so a value of the wrong type leaves headers and body out.
    for (const Case& c : {Case{{{"debug", true}}, true}, Case{{{"debug", false}}, false},
                          Case{nullptr, false}, Case{{{"debug", "yes"}}, false}}) {
        SCOPED_TRACE(c.levels.dump());
        // Built inside the loop so that the single event expected below belongs to this round's
        // request.
        adstest::ContextGuard context;
        context->trackingLevels_ = c.levels;
        adstest::VerboseLog verbose;
        adstest::StderrCapture capture;
        auto request = RZHTTPAPIRequest::create("/api/install");
        request->setShouldRetry(true);
        RZRequestLoggingHelper::logSuccessOfRequest(request.get(), std::any(plat::Value{{"status", 200}}));
        const auto events = context->recordedEvents();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].event, "request_manager");
        EXPECT_EQ(events[0].kingdom, "request");
        EXPECT_EQ(events[0].phylum, "success");
        const plat::Value& described = events[0].meta["request"];
        EXPECT_EQ(described["method"], "POST");
        EXPECT_EQ(described["url"], request->url);
        EXPECT_EQ(described["should_retry"], true);
        EXPECT_EQ(described["max_retries"], 0);
        EXPECT_EQ(described["retry_count"], 0);
        EXPECT_EQ(described["tag"], request->tag());
        EXPECT_EQ(described.contains("headers"), c.debug);
        EXPECT_EQ(described.contains("body"), c.debug);
        if (c.debug) {
            EXPECT_EQ(described["headers"]["X-Roriziviva-API"], "6.6.1");
            EXPECT_EQ(described["body"], request->body());
        }
        EXPECT_FALSE(events[0].meta.contains("error"));
        // The text on stderr does not follow the debug level: the same checks hold in all four
        // rounds.
        const std::string log = capture.text();
        EXPECT_NE(log.find("RZHTTPAPIRequest URL: " + request->url), std::string::npos);
        EXPECT_NE(log.find("Request ID: " + request->tag()), std::string::npos);
        EXPECT_NE(log.find("Success Done."), std::string::npos);
        // The verbose line always shows the full form.
        EXPECT_NE(log.find("\"request\" : {"), std::string::npos);
        EXPECT_NE(log.find("\"headers\""), std::string::npos);
    }
}

TEST(RZRequestLoggingHelperTest, AFailedPlainRequestLogsItsURLAndTheErrorAndDescribesOnlyMethodAndURL) {
    adstest::ContextGuard context;
    context->trackingLevels_ = {{"debug", true}};
    adstest::VerboseLog verbose;
    adstest::StderrCapture capture;
    plat::net::URLRequest request("http://127.0.0.1:9/track?x=1");
    // The value comes first and the header name second, which is why X-Header is the key in the
    // description below.
    request.setValue("v", "X-Header");
    RZRequestLoggingHelper::logFailureOfRequest(&request,
                                                plat::Error("NSURLErrorDomain", -1004, "could not connect"));
    const auto events = context->recordedEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].phylum, "failure");
    EXPECT_EQ(events[0].meta["error"], "could not connect");
    EXPECT_EQ(events[0].meta["error_code"], -1004);
    // Comparing the whole object also proves what is absent: a plain request is described without
    // tag, retry fields or body, even with debug on.
    EXPECT_EQ(events[0].meta["request"],
              (plat::Value{{"headers", {{"X-Header", "v"}}}, {"method", "GET"}, {"url", request.url}}));
    EXPECT_NE(capture.text().find("NSURLRequest URL: http://127.0.0.1:9/track?x=1\n"), std::string::npos);
    EXPECT_NE(capture.text().find("Request failed: could not connect"), std::string::npos);
}

TEST(RZRequestLoggingHelperTest, NothingIsLoggedForNoRequestAndTheDescriptionHasNoRequestPart) {
    adstest::ContextGuard context;
    adstest::VerboseLog verbose;
    adstest::StderrCapture capture;
    // A bare nullptr would not say which request type is meant, so the cast picks the overload.
    RZRequestLoggingHelper::rzLogRequestSuccess(static_cast<const RZHTTPAPIRequest*>(nullptr));
    RZRequestLoggingHelper::rzLogRequestFailure(static_cast<const plat::net::URLRequest*>(nullptr),
                                                plat::Error());
    EXPECT_EQ(RZRequestLoggingHelper::getDictionaryForLoggingWith(
                  static_cast<const RZHTTPAPIRequest*>(nullptr), std::any()),
              plat::Value::object());
    EXPECT_EQ(capture.text(), "");
}

TEST(RZRequestLoggingHelperTest, TheResultObserverHearsEachSignedRequestsPathAndErrorButNotPlainOnes) {
    adstest::ContextGuard context;
    std::vector<std::pair<std::string, std::string>> heard;
    // The observer gets a null error for a success. It writes to the local vector by reference, so
    // it must be cleared before this test returns.
    RZRequestLoggingHelper::setResultObserver([&](const std::string& path, const plat::Error* error) {
        heard.push_back({path, error ? error->localizedDescription() : "ok"});
    });
    auto shown = RZHTTPAPIRequest::create("/interstitial/show");
    auto clicked = RZHTTPAPIRequest::create("/api/click");
    plat::net::URLRequest plain("http://127.0.0.1:9/plain");
    const plat::Error refused("test", 7, "refused");
    RZRequestLoggingHelper::logSuccessOfRequest(shown.get(), std::any(plat::Value{{"status", 200}}));
    RZRequestLoggingHelper::logFailureOfRequest(clicked.get(), refused);
    RZRequestLoggingHelper::logSuccessOfRequest(&plain, std::any());
    RZRequestLoggingHelper::setResultObserver(nullptr);
    RZRequestLoggingHelper::logSuccessOfRequest(shown.get(), std::any());
    // Four outcomes were logged and two are expected: the plain request and the success after
    // clearing are missing, and the others keep their order.
    EXPECT_EQ(heard, (std::vector<std::pair<std::string, std::string>>{{"/interstitial/show", "ok"},
                                                                       {"/api/click", "refused"}}));
}
