#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "NetTestSupport.h"
#include "platform/net/URLError.h"
#include "platform/net/URLResponse.h"
#include "platform/net/URLSession.h"
#include "platform/net/URLSessionDelegate.h"
#include "support/LoopbackServer.h"

using namespace plat::net;
using nettest::RecordingDelegate;
using testsupport::LoopbackServer;

TEST(URLSessionTest, DataTaskDeliversResponseBodyAndCompletionToTheDelegate) {
    LoopbackServer server;
    auto delegate = std::make_shared<RecordingDelegate>();
    auto session = URLSession::sessionWithConfiguration(
        URLSessionConfiguration::defaultSessionConfiguration(), delegate);
    auto task = session->dataTaskWithRequest(URLRequest(server.url("/ok")));
    ASSERT_TRUE(task);
    EXPECT_EQ(task->state(), URLSessionTaskState::Suspended);
    task->resume();
    ASSERT_TRUE(delegate->waitForCompletions());
    std::lock_guard<std::mutex> lock(delegate->mutex);
    EXPECT_EQ(delegate->events, (std::vector<std::string>{"response 200", "complete ok"}));
    EXPECT_EQ(delegate->body, "{\"ok\":true}");
    ASSERT_TRUE(delegate->response);
    EXPECT_EQ(delegate->response->mimeType, "application/json");
    // The server compressed the JSON: the body arrives decoded and its length is unknown ahead.
    EXPECT_EQ(delegate->response->allHeaderFields.value("Content-Encoding"), "gzip");
    EXPECT_EQ(delegate->response->expectedContentLength, -1);
    EXPECT_EQ(task->state(), URLSessionTaskState::Completed);
    EXPECT_EQ(task->countOfBytesReceived(), 11);
    session->finishTasksAndInvalidate();
}

using Fixture = nettest::SessionFixture;

TEST(URLSessionTest, EveryFaultOfTheTableEndsWithItsErrorCode) {
    LoopbackServer server;
    testsupport::RawFaultServer notHttp(testsupport::RawFaultServer::Mode::NotHttp);
    testsupport::RawFaultServer reset(testsupport::RawFaultServer::Mode::ResetMidBody);
    testsupport::RawFaultServer empty(testsupport::RawFaultServer::Mode::EmptyReply);
    struct Case {
        std::string url;
        std::optional<long> code;
        int status;
    };
    const Case cases[] = {
        {server.url("/fault/garbage"), std::nullopt, 200},
        {server.url("/fault/wrong-type"), std::nullopt, 200},
        {server.url("/status/500"), std::nullopt, 500},
        {server.url("/fault/truncated"), URLErrorNetworkConnectionLost, 200},
        // A reset may overtake the headers in the kernel's buffer: the status is 200 or none.
        {reset.url(), URLErrorNetworkConnectionLost, -1},
        {notHttp.url(), URLErrorBadServerResponse, 0},
        {empty.url(), URLErrorNetworkConnectionLost, 0},
        {"http://127.0.0.1:1/closed", URLErrorCannotConnectToHost, 0},
        {"ftp://127.0.0.1/file", URLErrorUnsupportedURL, 0},
        {"not a url", URLErrorBadURL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Fixture f;
        auto task = f.run(c.url);
        EXPECT_EQ(f.errorCode(), c.code);
        auto response = task->response();
        if (c.status >= 0) {
            EXPECT_EQ(response ? response->statusCode : 0, c.status);
        }
        if (c.code) {
            ASSERT_TRUE(task->error());
            EXPECT_EQ(task->error()->domain, "NSURLErrorDomain");
            EXPECT_EQ(task->error()->userInfo.at(NSErrorFailingURLStringKey), c.url);
        }
    }
}

TEST(URLSessionTest, AnOversizeBodyIsRefusedBeforeItFillsMemory) {
    LoopbackServer server;
    auto config = URLSessionConfiguration::defaultSessionConfiguration();
    config.maximumDataTaskBodyBytes = 100000;
    for (const char* path : {"/fault/oversize?bytes=100001", "/fault/oversize?bytes=100000"}) {
        SCOPED_TRACE(path);
        Fixture f(config);
        f.run(server.url(path));
        const bool over = std::string(path).find("100001") != std::string::npos;
        EXPECT_EQ(f.errorCode(), over ? std::optional<long>(URLErrorDataLengthExceedsMaximum) : std::nullopt);
        std::lock_guard<std::mutex> lock(f.delegate->mutex);
        EXPECT_LE(f.delegate->body.size(), 100000u);
    }
}

// An answer carries at most so many header fields: past that it is refused as the headers
// arrive, with an error that says why. (What a hundred thousand cost: bench/net.cpp.)
TEST(URLSessionTest, AnAnswerWithMoreHeaderFieldsThanTheBoundIsRefusedAsTheyArrive) {
    LoopbackServer server;
    // The server adds a few fields of its own (Content-Type, Content-Length, Keep-Alive...).
    const long own = 10;
    struct Case {
        long count;
        bool refused;
    };
    const Case cases[] = {
        {static_cast<long>(URLResponse::kMaximumHeaderFields) - own, false},
        {static_cast<long>(URLResponse::kMaximumHeaderFields) + 1, true},
        {5000, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        Fixture f;
        auto task = f.run(server.url("/fault/headers?count=" + std::to_string(c.count)));
        if (!c.refused) {
            EXPECT_EQ(f.errorCode(), std::nullopt);
            ASSERT_TRUE(task->response());
            EXPECT_EQ(task->response()->allHeaderFields.value("x-field-" + std::to_string(c.count - 1)),
                      std::to_string(c.count - 1));
            continue;
        }
        EXPECT_EQ(f.errorCode(), URLErrorBadServerResponse);
        ASSERT_TRUE(task->error());
        EXPECT_NE(task->error()->localizedDescription().find("header fields"), std::string::npos)
            << task->error()->localizedDescription();
    }
}

TEST(URLSessionTest, RedirectChainsAreReportedBeforeEachHopAndMethodsChangeAsHTTPSays) {
    LoopbackServer server;
    struct Case {
        int code;
        const char* method;
        const char* finalMethod;
    };
    for (const Case& c : {Case{301, "GET", "GET"}, Case{302, "POST", "GET"}, Case{303, "PUT", "GET"},
                          Case{307, "POST", "POST"}, Case{308, "PUT", "PUT"}}) {
        SCOPED_TRACE(c.code);
        Fixture f;
        URLRequest request(server.url("/redirect/" + std::to_string(c.code) + "/3?to=/echo"));
        request.httpMethod = c.method;
        request.httpBody = "payload";
        auto task = f.run(request);
        EXPECT_EQ(f.errorCode(), std::nullopt);
        std::lock_guard<std::mutex> lock(f.delegate->mutex);
        const std::string r = "redirect " + std::to_string(c.code);
        EXPECT_EQ(f.delegate->events, (std::vector<std::string>{r, r, r, "response 200", "complete ok"}));
        ASSERT_EQ(f.delegate->redirectsTo.size(), 3u);
        EXPECT_EQ(f.delegate->redirectsTo.back(), server.url("/echo"));
        auto echo = nlohmann::json::parse(f.delegate->body);
        EXPECT_EQ(echo["method"], c.finalMethod);
        EXPECT_EQ(echo["body"], std::string(c.finalMethod) == "GET" ? "" : "payload");
        EXPECT_EQ(task->currentRequest().url, server.url("/echo"));
        EXPECT_EQ(task->originalRequest().url, request.url);
    }
}

TEST(URLSessionTest, ADelegateThatStopsARedirectGetsTheRedirectResponseAsTheResult) {
    LoopbackServer server;
    Fixture f;
    f.delegate->onRedirect = [](const URLResponse&, URLRequest&, bool& follow) { follow = false; };
    auto task = f.run(server.url("/redirect/302/2"));
    EXPECT_EQ(f.errorCode(), std::nullopt);
    ASSERT_TRUE(task->response());
    EXPECT_EQ(task->response()->statusCode, 302);
    std::lock_guard<std::mutex> lock(f.delegate->mutex);
    EXPECT_EQ(f.delegate->body, "redirecting");
    EXPECT_EQ(server.requestCount(), 1u);
}

TEST(URLSessionTest, EndlessRedirectsStopWithTooManyRedirects) {
    LoopbackServer server;
    Fixture f;
    f.run(server.url("/redirect/302/40"));
    EXPECT_EQ(f.errorCode(), URLErrorHTTPTooManyRedirects);
}

TEST(URLSessionTest, ACancelledTaskReportsCancelledOnceWhateverItsState) {
    LoopbackServer server;
    for (const char* when : {"before resume", "while stalled", "twice"}) {
        SCOPED_TRACE(when);
        Fixture f;
        auto task = f.session->dataTaskWithRequest(URLRequest(server.url("/fault/stall")));
        if (std::string(when) != "before resume") {
            task->resume();
            ASSERT_TRUE(
                f.delegate->waitFor([&] { return !f.delegate->events.empty(); })); // the response came
        }
        task->cancel();
        if (std::string(when) == "twice")
            task->cancel();
        ASSERT_TRUE(f.delegate->waitForCompletions());
        task->cancel();
        task->resume();
        f.session->finishTasksAndInvalidate();
        ASSERT_TRUE(f.delegate->waitFor([&] { return f.delegate->invalidated; }));
        std::lock_guard<std::mutex> lock(f.delegate->mutex);
        EXPECT_EQ(f.delegate->completions, 1);
        EXPECT_EQ(f.delegate->error->code, URLErrorCancelled);
        EXPECT_EQ(task->state(), URLSessionTaskState::Completed);
    }
}

TEST(URLSessionTest, ResponseDispositionCancelEndsTheTaskAsCancelled) {
    LoopbackServer server;
    Fixture f;
    f.delegate->responseAnswer = ResponseDisposition::Cancel;
    f.run(server.url("/bytes/100000"));
    EXPECT_EQ(f.errorCode(), URLErrorCancelled);
    std::lock_guard<std::mutex> lock(f.delegate->mutex);
    EXPECT_TRUE(f.delegate->body.empty());
}

TEST(URLSessionTest, RequestsCarryTheirHeadersMethodAndBodyAndTheSessionHeaders) {
    LoopbackServer server;
    auto config = URLSessionConfiguration::defaultSessionConfiguration();
    config.HTTPAdditionalHeaders.set("X-Session", "s");
    config.HTTPAdditionalHeaders.set("X-Both", "session");
    Fixture f(config);
    URLRequest request(server.url("/echo?a=1"));
    request.httpMethod = "PATCH";
    request.httpBody = std::string("bin\0ary", 7);
    request.setValue("request", "X-Both");
    request.setValue("application/octet-stream", "Content-Type");
    f.run(request);
    auto received = server.lastRequest();
    ASSERT_TRUE(received);
    EXPECT_EQ(received->method, "PATCH");
    EXPECT_EQ(received->query, "a=1");
    EXPECT_EQ(received->body, std::string("bin\0ary", 7));
    EXPECT_EQ(received->header("X-Session"), "s");
    EXPECT_EQ(received->header("X-Both"), "request");
    EXPECT_EQ(received->header("Content-Type"), "application/octet-stream");
    EXPECT_FALSE(received->header("Expect"));
}

// Transfers one after another reuse curl's handles: nothing of one request may reach the next.
TEST(URLSessionTest, NothingOfOneRequestLeaksIntoTheNext) {
    LoopbackServer server;
    Fixture f;
    URLRequest post(server.url("/echo"));
    post.httpMethod = "PUT";
    post.httpBody = "body";
    post.setValue("one", "X-First");
    URLRequest head(server.url("/echo"));
    head.httpMethod = "HEAD";
    int done = 0;
    for (const URLRequest& before : {post, head}) {
        SCOPED_TRACE(before.httpMethod);
        f.run(before);
        ASSERT_TRUE(f.delegate->waitForCompletions(++done));
        f.run(URLRequest(server.url("/echo?next")));
        ASSERT_TRUE(f.delegate->waitForCompletions(++done));
        auto received = server.lastRequest();
        ASSERT_TRUE(received);
        EXPECT_EQ(received->method, "GET");
        EXPECT_EQ(received->query, "next");
        EXPECT_EQ(received->body, "");
        EXPECT_FALSE(received->header("X-First"));
        EXPECT_FALSE(received->header("Content-Length").value_or("0") != "0");
    }
}

TEST(URLSessionTest, APostWithoutContentTypeGetsNoneInvented) {
    LoopbackServer server;
    Fixture f;
    URLRequest request(server.url("/echo"));
    request.httpMethod = "POST";
    request.httpBody = "x=1";
    f.run(request);
    auto received = server.lastRequest();
    ASSERT_TRUE(received);
    EXPECT_FALSE(received->header("Content-Type"));
    EXPECT_EQ(received->header("Content-Length"), "3");
}

TEST(URLSessionTest, CompletionHandlerTasksGetTheWholeBodyInsteadOfDelegateCallbacks) {
    LoopbackServer server;
    Fixture f;
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::string> got;
    auto task = f.session->dataTaskWithRequest(URLRequest(server.url("/bytes/300000")),
                                               [&](const std::string& data,
                                                   std::shared_ptr<const URLResponse> response,
                                                   const std::optional<plat::Error>& e) {
                                                   std::lock_guard<std::mutex> lock(m);
                                                   got = e ? "error" : data;
                                                   EXPECT_EQ(response->expectedContentLength, 300000);
                                                   cv.notify_all();
                                               });
    task->resume();
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return got.has_value(); }));
    ASSERT_EQ(got->size(), 300000u);
    for (size_t i = 0; i < got->size(); i += 997)
        ASSERT_EQ(static_cast<unsigned char>((*got)[i]), i % 251);
    std::lock_guard<std::mutex> dl(f.delegate->mutex);
    EXPECT_TRUE(f.delegate->events.empty());
}

TEST(URLSessionTest, CredentialsStayWithTheirOriginAcrossRedirects) {
    LoopbackServer first, second;
    for (LoopbackServer* target : {&first, &second}) {
        SCOPED_TRACE(target == &first ? "same origin" : "other origin");
        Fixture f;
        URLRequest request(first.url("/redirect/302/1?to=" + target->url("/echo")));
        request.setValue("Bearer secret", "Authorization");
        request.setValue("X", "X-Custom");
        f.run(request);
        auto received = target->lastRequest();
        ASSERT_TRUE(received);
        EXPECT_EQ(received->path, "/echo");
        EXPECT_EQ(received->header("X-Custom"), "X");
        EXPECT_EQ(received->header("Authorization").has_value(), target == &first);
    }
}

TEST(URLSessionTest, TextThatIsNoURLFailsAsABadURL) {
    for (const char* url : {"http://127.0.0.1/a b", "", "http://"}) {
        SCOPED_TRACE(url);
        Fixture f;
        f.run(URLRequest(url));
        EXPECT_EQ(f.errorCode(), URLErrorBadURL);
    }
}

namespace {
// Destroyed by the exit after the text below (made before it): once it says so, the text is gone.
std::atomic<bool> gTextGone{false};
struct AfterText {
    ~AfterText() { gTextGone = true; }
} gAfterText;
const std::string gText(200, 'x');
} // namespace

// Run only as a child of the test below: exits while a completion handler still reads a global.
TEST(URLSessionExitChild, DISABLED_ExitsWhileACompletionRuns) {
    LoopbackServer server;
    auto session =
        URLSession::sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration());
    std::atomic<bool> inHandler{false};
    auto task = session->dataTaskWithRequest(
        URLRequest(server.url("/ok")),
        [&](const std::string&, std::shared_ptr<const URLResponse>, const std::optional<plat::Error>&) {
            inHandler = true;
            // An exit that does not wait for this call destroys the text meanwhile.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
            while (!gTextGone && std::chrono::steady_clock::now() < until)
                std::this_thread::yield();
            std::printf("read %zu\n", gText.size() + static_cast<size_t>(gText[100]));
            std::fflush(stdout);
        });
    task->resume();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!inHandler && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    ASSERT_TRUE(inHandler);
    std::exit(0);
}

TEST(URLSessionTest, AnExitWaitsForTheDelegateCallUnderWay) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char exe[] = "/proc/self/exe";
        char filter[] = "--gtest_filter=URLSessionExitChild.*";
        char disabled[] = "--gtest_also_run_disabled_tests";
        char* argv[] = {exe, filter, disabled, nullptr};
        ::execv(exe, argv);
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child ended with status " << status;
}
