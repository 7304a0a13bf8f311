// The analytics client's HTTP layer against loopback servers: which callback each outcome
// reaches, the last network error it leaves, redirects, time-outs on the virtual clock,
// cancelling, cookies and the query utilities.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "analytics/upload/ReduvoHttpAsyncTask.h"
#include "analytics/upload/ReduvoNetworkUtil.h"
#include "platform/net/URLError.h"
#include "support/LoopbackServer.h"
#include "support/VirtualTime.h"

namespace analytics {
namespace {

using testsupport::HttpReply;
using testsupport::HttpRequest;
using testsupport::LoopbackServer;

// Hears outcomes on the transport's thread.
class Recorder : public ReduvoHttpAsyncTaskDelegate {
public:
    // Which of the three delegate methods was called.
    enum class Outcome { Success, Fail, Cancel };
    // One callback as it was heard. The values are stored by the recorder, so a test can look at
    // them after the callback has returned.
    struct Heard {
        Outcome outcome;
        ReduvoHTTPResponse response;
        std::string tag;
        std::optional<plat::Error> lastError; // as the callback found it
    };
    void requestDidFail(IReduvoHttpAsyncTask& t, const ReduvoHTTPResponse& r) override {
        add(Outcome::Fail, t, r);
    }
    void requestDidCancel(IReduvoHttpAsyncTask& t, const ReduvoHTTPResponse& r) override {
        add(Outcome::Cancel, t, r);
    }
    void requestSuccessful(IReduvoHttpAsyncTask& t, const ReduvoHTTPResponse& r) override {
        add(Outcome::Success, t, r);
    }
    // Waits (real time) for the first outcome.
    // Ends on the outcome; the bound only ends a hung test, far past what a loaded machine takes
    // (a TLS handshake under load has taken more than 10 s).
    std::optional<Heard> wait(double seconds = 240) {
        std::unique_lock lock(mutex_);
        // The predicate is tested under the lock before sleeping, so an outcome that arrived
        // before wait() was called is not missed.
        cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return !heard_.empty(); });
        return heard_.empty() ? std::nullopt : std::optional<Heard>(heard_.front());
    }
    size_t count() {
        std::lock_guard lock(mutex_);
        return heard_.size();
    }

private:
    // The last network error is read inside the callback, because it is state shared between tasks
    // and may have changed by the time the test thread wakes.
    void add(Outcome o, IReduvoHttpAsyncTask& t, const ReduvoHTTPResponse& r) {
        {
            // The lock is held only for the push and is released before the notification, so the
            // woken thread can take it straight away.
            std::lock_guard lock(mutex_);
            heard_.push_back({o, r, t.tag(), ReduvoNetworkUtil::lastNetworkOperationError()});
        }
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Heard> heard_;
};

// Each test gets its own loopback server, and the network state shared by the process is reset on
// both sides of it.
class ReduvoHttpAsyncTaskTest : public testing::Test {
protected:
    void SetUp() override { ReduvoNetworkUtil::resetForTesting(); }
    void TearDown() override { ReduvoNetworkUtil::resetForTesting(); }
    std::shared_ptr<const ReduvoHttpAsyncTaskClass> connection = ReduvoHttpAsyncTask::taskClass();
    LoopbackServer server;
};

TEST_F(ReduvoHttpAsyncTaskTest, EachOutcomeReachesItsCallbackAndSetsTheLastNetworkError) {
    // What one path must lead to. An empty lastErrorDomain means that the last network error has
    // to be cleared, not merely left alone.
    struct Case {
        std::string path;
        Recorder::Outcome outcome;
        int status;
        std::optional<std::string> lastErrorDomain;
        long lastErrorCode;
        bool responseError;
    };
    const std::vector<Case> cases = {
        {"/ok", Recorder::Outcome::Success, 200, std::nullopt, 0, false},
        {"/status/500", Recorder::Outcome::Fail, 500, "Failed to load url", 4, false},
        {"/status/404", Recorder::Outcome::Fail, 404, "Failed to load url", 4, false},
        // Last: the loopback server's 204 carries a body, which spoils the kept connection.
        {"/status/204", Recorder::Outcome::Success, 204, std::nullopt, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ReduvoNetworkUtil::setNetworkLikelyNotReachable(); // something to clear or replace
        auto recorder = std::make_shared<Recorder>();
        // The final false creates the task without starting it, which leaves time to set the tag
        // before startInRunLoop() below.
        auto task = connection->sendMethod("GET", server.url(c.path), std::nullopt, {}, recorder, false);
        ASSERT_TRUE(task);
        task->setTag("tag-" + c.path);
        task->startInRunLoop();
        auto heard = recorder->wait();
        ASSERT_TRUE(heard);
        EXPECT_EQ(heard->outcome, c.outcome);
        EXPECT_EQ(heard->response.statusCode(), c.status);
        EXPECT_EQ(heard->tag, "tag-" + c.path);
        // An answer with a bad status is no transport error: for 500 the response carries no
        // error, though the last network error is set.
        EXPECT_EQ(heard->response.error().has_value(), c.responseError);
        const auto& last = heard->lastError;
        EXPECT_EQ(last ? std::optional<std::string>(last->domain) : std::nullopt, c.lastErrorDomain);
        if (last) {
            EXPECT_EQ(last->code, c.lastErrorCode);
        }
    }
}

// An answer is cut off at the client's own small cap, whatever the transport would allow, so
// hostile servers answering several tasks at once cannot fill memory.
TEST_F(ReduvoHttpAsyncTaskTest, AnAnswerBeyondTheCapFailsAsATransportError) {
    // The cap itself is still allowed: with 0 extra bytes the whole body arrives, and a single
    // byte more makes the task fail.
    for (const int64_t extra : {0, 1}) {
        SCOPED_TRACE(extra);
        const int64_t bytes = ReduvoHttpAsyncTaskClass::kMaxAnswerBytes + extra;
        auto recorder = std::make_shared<Recorder>();
        ASSERT_TRUE(connection->get(server.url("/fault/chunked?bytes=" + std::to_string(bytes)), recorder));
        auto heard = recorder->wait(60);
        ASSERT_TRUE(heard);
        if (extra == 0) {
            EXPECT_EQ(heard->outcome, Recorder::Outcome::Success);
            ASSERT_TRUE(heard->response.body());
            EXPECT_EQ(static_cast<int64_t>(heard->response.body()->size()), bytes);
        } else {
            EXPECT_EQ(heard->outcome, Recorder::Outcome::Fail);
            ASSERT_TRUE(heard->response.error());
            EXPECT_EQ(heard->response.error()->code, plat::net::URLErrorDataLengthExceedsMaximum);
        }
    }
}

TEST_F(ReduvoHttpAsyncTaskTest, TransportFailuresCarryTheirErrorAndNoResponse) {
    // The three failures come at different stages: a connection that is refused, one that is reset
    // in the middle of the body, and a certificate that is not trusted.
    testsupport::RawFaultServer reset(testsupport::RawFaultServer::Mode::ResetMidBody);
    LoopbackServer untrusted(LoopbackServer::Kind::HttpsUntrusted);
    const std::vector<std::string> urls = {"http://127.0.0.1:1/refused", reset.url("/x"),
                                           untrusted.url("/ok")};
    for (const auto& url : urls) {
        SCOPED_TRACE(url);
        auto recorder = std::make_shared<Recorder>();
        ASSERT_TRUE(connection->post(url, std::string("body"), recorder));
        auto heard = recorder->wait();
        ASSERT_TRUE(heard);
        EXPECT_EQ(heard->outcome, Recorder::Outcome::Fail);
        ASSERT_TRUE(heard->response.error());
        const auto& last = heard->lastError;
        ASSERT_TRUE(last);
        // For a transport failure, the last network error repeats the response's own domain and
        // code, where a bad status gives "Failed to load url" with code 4.
        EXPECT_EQ(last->domain, heard->response.error()->domain);
        EXPECT_EQ(last->code, heard->response.error()->code);
    }
}

TEST_F(ReduvoHttpAsyncTaskTest, RedirectLimitRefusesTheOneBeyondItAndZeroFollowsAll) {
    // The limit given to the task, the redirects the server will send, and the number the task
    // must have counted at the end.
    struct Case {
        int32_t limit;
        int redirects;
        Recorder::Outcome outcome;
        int32_t counted;
    };
    // With a limit of 2 and three redirects, two are followed and the third is refused without
    // being counted, so the count stays at 2. A limit of 0 means no limit, and all seven are
    // followed.
    for (const auto& c : std::vector<Case>{{2, 3, Recorder::Outcome::Fail, 2},
                                           {2, 2, Recorder::Outcome::Success, 2},
                                           {5, 5, Recorder::Outcome::Success, 5},
                                           {5, 6, Recorder::Outcome::Fail, 5},
                                           {0, 7, Recorder::Outcome::Success, 7}}) {
        SCOPED_TRACE(testing::Message() << "limit " << c.limit << " redirects " << c.redirects);
        auto recorder = std::make_shared<Recorder>();
        auto task = connection->sendMethod("GET", server.url("/redirect/302/" + std::to_string(c.redirects)),
                                           std::nullopt, {}, recorder, false);
        // Set between creation and start, so the limit is in force when the first redirect
        // arrives.
        task->setRedirectsLimit(c.limit);
        task->startInRunLoop();
        auto heard = recorder->wait();
        ASSERT_TRUE(heard);
        EXPECT_EQ(heard->outcome, c.outcome);
        // Read only after an outcome was heard, when the task follows no further redirects.
        EXPECT_EQ(task->redirectsCount(), c.counted);
        if (c.outcome == Recorder::Outcome::Fail) {
            // The refused redirect's own response completes the transfer: a failure, though
            // isSuccess holds for its status.
            EXPECT_EQ(heard->response.statusCode(), 302);
            EXPECT_TRUE(heard->response.isSuccess());
            const auto& last = heard->lastError;
            ASSERT_TRUE(last);
            EXPECT_EQ(last->domain, "Failed to load url");
        }
    }
}

TEST_F(ReduvoHttpAsyncTaskTest, A307ResendsTheSameMethodHeadersAndBody) {
    auto recorder = std::make_shared<Recorder>();
    // The length of 13 is given because the text holds a NUL; without it the string would end
    // after "payload" and the test would not cover binary bodies.
    connection->post(server.url("/redirect/307/1?to=/echo"), std::string("payload\0bytes", 13),
                     {{"content-type", "application/octet-stream"}, {"X-Extra", "1"}}, recorder);
    auto heard = recorder->wait();
    ASSERT_TRUE(heard);
    ASSERT_EQ(heard->outcome, Recorder::Outcome::Success);
    // The last request the server saw is the resent one, so these checks compare what arrived
    // after the redirect with what was first posted.
    auto last = server.lastRequest();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->path, "/echo");
    EXPECT_EQ(last->method, "POST");
    EXPECT_EQ(last->body, std::string("payload\0bytes", 13));
    EXPECT_EQ(last->header("content-type"), "application/octet-stream");
    EXPECT_EQ(last->header("x-extra"), "1");
}

TEST_F(ReduvoHttpAsyncTaskTest, HeadersAreFoundUnderLowerCaseNamesAndNoCookieIsKeptOrSent) {
    server.on("GET", "/set-cookie", [](const HttpRequest&) {
        HttpReply reply;
        reply.body = "cookie";
        // The cookie's path of "/" covers /ok on the same server, so a client that kept cookies
        // would send it with the second request.
        reply.headers = {{"Set-Cookie", "session=abc; Path=/"}, {"X-Capital-Name", "Value Kept"}};
        return reply;
    });
    auto first = std::make_shared<Recorder>();
    connection->get(server.url("/set-cookie"), first);
    auto heard = first->wait();
    ASSERT_TRUE(heard);
    // The map holds the names in lower case, while header() finds them under any capitals; the
    // value keeps its own.
    EXPECT_EQ(heard->response.headers().count("x-capital-name"), 1u);
    EXPECT_EQ(heard->response.header("X-Capital-Name"), "Value Kept");
    auto second = std::make_shared<Recorder>();
    connection->get(server.url("/ok"), second);
    ASSERT_TRUE(second->wait());
    auto last = server.lastRequest();
    ASSERT_TRUE(last);
    EXPECT_FALSE(last->header("cookie"));
}

TEST_F(ReduvoHttpAsyncTaskTest, AStalledServerTimesOutAfterTwentySecondsOfTheVirtualClock) {
    // Must exist before the request starts, so that the task's time-out is counted on the virtual
    // clock.
    testsupport::VirtualTime time;
    auto recorder = std::make_shared<Recorder>();
    connection->get(server.url("/fault/slow-headers"), recorder);
    time.runFor(19);
    // The callback comes on another thread, so the test waits a short real time for an early
    // answer before it concludes that there is none.
    EXPECT_FALSE(recorder->wait(0.3)) << "answered before its time-out";
    // Brings the virtual clock to 21 s, one second past the time-out of 20 s.
    time.runFor(2);
    auto heard = recorder->wait();
    ASSERT_TRUE(heard);
    EXPECT_EQ(heard->outcome, Recorder::Outcome::Fail);
    ASSERT_TRUE(heard->response.error());
    EXPECT_EQ(heard->response.error()->code, plat::net::URLErrorTimedOut);
}

TEST_F(ReduvoHttpAsyncTaskTest, CancelIsSilentForTheConnectionClassAndAFailureForTheSessionClass) {
    // Both classes get the same stalled request, so nothing but the cancelling can end it.
    for (bool sessionClass : {false, true}) {
        SCOPED_TRACE(sessionClass ? "session class" : "connection class");
        auto recorder = std::make_shared<Recorder>();
        auto cls = sessionClass ? ReduvoHttpAsyncURLSessionTask::taskClass() : connection;
        auto task = cls->get(server.url("/fault/slow-headers"), recorder);
        ASSERT_TRUE(task);
        task->cancelTask();
        // Silence can only be shown by waiting out the whole time, so that bound is short. The
        // session class ends its wait as soon as the failure arrives, so its bound can be longer.
        auto heard = recorder->wait(sessionClass ? 10 : 0.5);
        if (sessionClass) {
            ASSERT_TRUE(heard);
            EXPECT_EQ(heard->outcome, Recorder::Outcome::Fail);
            ASSERT_TRUE(heard->response.error());
            // Cancelling the session class reaches requestDidFail with a cancelled error, not
            // requestDidCancel.
            EXPECT_EQ(heard->response.error()->code, plat::net::URLErrorCancelled);
        } else {
            EXPECT_FALSE(heard);
        }
    }
}

TEST_F(ReduvoHttpAsyncTaskTest, ABadURLGivesNoTaskAndNoCallback) {
    auto recorder = std::make_shared<Recorder>();
    // The URL is turned down before a task exists, so a caller has to check the returned pointer
    // and cannot rely on its delegate hearing of it.
    EXPECT_FALSE(connection->get("not a url", recorder));
    EXPECT_EQ(recorder->count(), 0u);
}

TEST(ReduvoHttpQueryTest, QueryStringsSplitAndJoinAsTheServiceExpects) {
    using C = ReduvoHttpAsyncTaskClass;
    struct Case {
        std::string text;
        std::map<std::string, std::string> dictionary;
    };
    // The cases fix the edges of splitting: an empty piece between two "&" gives an entry with an
    // empty name, a name without "=" gets an empty value, text after a second "=" is dropped, and
    // the later of two equal names wins.
    for (const auto& c : std::vector<Case>{
             {"a=1&b=2", {{"a", "1"}, {"b", "2"}}},
             {"a=1&&b=2", {{"a", "1"}, {"", ""}, {"b", "2"}}},
             {"flag&a=1", {{"flag", ""}, {"a", "1"}}},
             {"a=1=2", {{"a", "1"}}},
             {"a=1&a=3", {{"a", "3"}}},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(C::stringToQueryDictionary(c.text), c.dictionary);
    }
    // Names and values are joined as they stand, without percent-encoding: the space and the "&"
    // come out unchanged.
    EXPECT_EQ(C::queryDictionaryToString({{"a", "x y"}, {"b", "&"}}), "a=x y&b=&");
    // Without a protocol http is used, port 80 is left out, and the path gets its leading slash.
    EXPECT_EQ(C::urlWithProtocol(std::nullopt, std::string("example.com"), 80, std::string("p/q"),
                                 std::map<std::string, std::string>{{"k", "v"}}),
              "http://example.com/p/q?k=v");
    // A port of 8443 is written out, and a missing path still gives the closing slash, with no "?"
    // when there is no query.
    EXPECT_EQ(C::urlWithProtocol(std::string("https"), std::string("example.com"), 8443, std::nullopt,
                                 std::optional<std::string>()),
              "https://example.com:8443/");
}

TEST(ReduvoHTTPResponseTest, SuccessMeansTwoToThreeHundredsAndTheStoredFileReadsBack) {
    // The pairs sit on both sides of each edge: 199 and 200, 399 and 400. A status of 0 counts as
    // an error.
    for (auto [status, success] : std::vector<std::pair<int, bool>>{
             {199, false}, {200, true}, {302, true}, {399, true}, {400, false}, {0, false}}) {
        ReduvoHTTPResponse r(std::string("b"), status, {}, std::nullopt);
        EXPECT_EQ(r.isSuccess(), success) << status;
        EXPECT_EQ(r.isError(), !success) << status;
    }
    // The low 32 bits of this number are 200, so cutting it to 32 bits would turn it into a
    // success; clamping keeps it far outside the range.
    ReduvoHTTPResponse big(std::string("x"), int64_t(1) << 33 | 200, {}, std::nullopt);
    EXPECT_EQ(big.statusCode(), INT32_MAX) << "a status beyond 32 bits is clamped, not wrapped";
    // The body starts with a NUL and its length is given, so a file format or a reader that treats
    // it as a C string would bring back an empty body.
    ReduvoHTTPResponse saved(std::string("\0body", 5), 201, {{"Content-Type", "a/b"}}, std::nullopt);
    auto path = saved.saveToDisk();
    ASSERT_TRUE(path);
    auto read = ReduvoHTTPResponse::readFromURL(*path);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->statusCode(), 201);
    EXPECT_EQ(read->body(), std::string("\0body", 5));
    EXPECT_EQ(read->header("content-type"), "a/b");
    // The description keeps the NUL as well, so its length is given too: 29 characters up to
    // "body:" and the 5 of the body make 34.
    EXPECT_EQ(saved.description(), std::string("status:201 error:(null) body:\0body", 34));
}

} // namespace
} // namespace analytics
