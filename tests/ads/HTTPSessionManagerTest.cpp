/*
 * Drives the HTTP session manager and the URL session manager beneath it against a real server on
 * the loopback interface. A test builds a request, lets the blocks it passes write into local
 * variables by reference, and pumps the main queue with runMainUntil until those variables show
 * the end. It then compares what the caller received with what the server recorded. Those locals
 * therefore have to outlive the request. Calls on the HTTP manager start their task themselves,
 * while tasks made directly on the URL session manager stay idle until resume.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "NetTestHelpers.h"
#include "ads/net/Roriziviva_NetHTTPSessionManager.h"
#include "ads/net/Roriziviva_NetJSONRequestSerializer.h"
#include "ads/net/Roriziviva_NetJSONResponseSerializer.h"
#include "ads/net/Roriziviva_NetSecurityPolicy.h"
#include "ads/net/Roriziviva_NetStreamingMultipartFormData.h"
#include "platform/DispatchGroup.h"
#include "platform/DispatchQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/net/URLError.h"
#include "platform/net/URLSessionTask.h"
#include "support/LoopbackServer.h"
#include "support/TestCA.h"

using namespace ads;
using adstest::runMainUntil;
using plat::Value;
using testsupport::LoopbackServer;

namespace {

// What a request's completion left behind. A failed request shows as done without succeeded, while
// one still under way has neither, so tests wait on done and only then read the rest.
struct Outcome {
    bool done = false;
    bool succeeded = false;
    bool onMainThread = false;
    std::any object;
    std::optional<plat::Error> error;
    Roriziviva_NetURLSessionManager::TaskPtr task;
};

// The block keeps a reference to the Outcome, not a copy, so the Outcome must stay in scope until
// the block has run. The error is left empty here.
Roriziviva_NetHTTPSessionManager::Success onSuccess(Outcome& o) {
    return [&o](const Roriziviva_NetURLSessionManager::TaskPtr& task, const std::any& object) {
        o.done = o.succeeded = true;
        o.onMainThread = plat::RunLoop::isMainThread();
        o.object = object;
        o.task = task;
    };
}

// Leaves succeeded false and the object empty. The task is stored as it comes, and may be null
// when no request could be built.
Roriziviva_NetHTTPSessionManager::Failure onFailure(Outcome& o) {
    return [&o](const Roriziviva_NetURLSessionManager::TaskPtr& task, const plat::Error& error) {
        o.done = true;
        o.onMainThread = plat::RunLoop::isMainThread();
        o.error = error;
        o.task = task;
    };
}

// PINGPONG_HOME has to be set before the tests run: getenv gives null for an unset variable, and a
// path cannot be built from null.
std::string tempPath(const std::string& name) {
    return (std::filesystem::path(std::getenv("PINGPONG_HOME")) / name).string();
}

void writeFile(const std::string& path, const std::string& bytes) {
    // The stream is a temporary, so it is flushed and closed at the end of the statement and the
    // file is complete before an upload reads it. Binary mode keeps CR and LF bytes as given.
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

} // namespace

TEST(HTTPSessionManagerTest, EachVerbSendsItsParametersWhereTheyBelong) {
    // Set before the manager exists, because the Accept-Language header checked below follows from
    // it. The first language gets quality 1 and the second 0.9, and fr_FR is written fr-FR. The
    // setting stays in place for the rest of the process.
    setenv("LANGUAGE", "fr_FR:en", 1);
    LoopbackServer server;
    for (const char* method : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"})
        server.on(method, "/api/items",
                  [](const testsupport::HttpRequest&) { return testsupport::HttpReply{}; });
    // The base has no trailing slash. Plain URL resolution of "items" against it would replace
    // "api" and give /items; the path check below demands /api/items.
    Roriziviva_NetHTTPSessionManager manager(server.baseURL() + "/api");
    // The routes above answer with a default-built reply, not JSON, so the plain serializer
    // replaces the one that decodes JSON in the next test.
    manager.setResponseSerializer(Roriziviva_NetHTTPResponseSerializer::serializer());
    const Value parameters = {{"name", "Ann Lee"}, {"q", "a&b=c+d"}, {"tags", {"x", "y"}}};
    // A space becomes %20 and not a plus, and the reserved characters inside a value are escaped:
    // & as %26, = as %3D, + as %2B. An array repeats its key once per element with [] appended,
    // itself escaped as %5B%5D.
    const std::string encoded = "name=Ann%20Lee&q=a%26b%3Dc%2Bd&tags%5B%5D=x&tags%5B%5D=y";
    struct Case {
        const char* verb;
        bool inQuery;
    };
    // The same string must travel in the query for the first three verbs and in the body for the
    // others, with the unused place empty.
    for (const Case& c : {Case{"GET", true}, Case{"HEAD", true}, Case{"DELETE", true}, Case{"POST", false},
                          Case{"PUT", false}, Case{"PATCH", false}}) {
        SCOPED_TRACE(c.verb);
        Outcome o;
        const std::string verb = c.verb;
        Roriziviva_NetURLSessionManager::TaskPtr task;
        // The verbs are separate methods, so the name picks the call. HEAD takes a success block
        // without an object, since such a response has no body, and so cannot use onSuccess.
        if (verb == "GET")
            task = manager.GET("items", &parameters, onSuccess(o), onFailure(o));
        else if (verb == "HEAD")
            task = manager.HEAD(
                "items", &parameters,
                [&o](const Roriziviva_NetURLSessionManager::TaskPtr&) { o.done = o.succeeded = true; },
                onFailure(o));
        else if (verb == "DELETE")
            task = manager.DELETE("items", &parameters, onSuccess(o), onFailure(o));
        else if (verb == "POST")
            task = manager.POST("items", &parameters, onSuccess(o), onFailure(o));
        else if (verb == "PUT")
            task = manager.PUT("items", &parameters, onSuccess(o), onFailure(o));
        else
            task = manager.PATCH("items", &parameters, onSuccess(o), onFailure(o));
        ASSERT_TRUE(task);
        // Compares with Suspended and not with Running, because a fast loopback task may already
        // have moved past running.
        EXPECT_NE(task->state(), plat::net::URLSessionTaskState::Suspended) << "verbs return running tasks";
        // The blocks hold a reference to this pass's Outcome, so the wait also keeps it alive
        // until they have run.
        ASSERT_TRUE(runMainUntil([&] { return o.done; }));
        EXPECT_TRUE(o.succeeded) << (o.error ? o.error->localizedDescription() : "");
        const auto request = server.lastRequest();
        ASSERT_TRUE(request);
        EXPECT_EQ(request->method, verb);
        EXPECT_EQ(request->path, "/api/items") << "relative strings resolve below the base path";
        if (c.inQuery) {
            EXPECT_EQ(request->query, encoded);
            EXPECT_EQ(request->body, "");
        } else {
            EXPECT_EQ(request->query, "");
            EXPECT_EQ(request->body, encoded);
            EXPECT_EQ(request->header("Content-Type"), "application/x-www-form-urlencoded");
        }
        EXPECT_TRUE(request->header("User-Agent").has_value());
        EXPECT_EQ(request->header("Accept-Language"), "fr-FR;q=1, en;q=0.9");
    }
}

TEST(HTTPSessionManagerTest, JSONResponsesArriveDecodedOnTheMainQueueAndFailuresCarryTheirTask) {
    LoopbackServer server;
    Roriziviva_NetHTTPSessionManager manager;
    // Only the request side is changed to JSON; the response serializer stays the manager's
    // default, which is the one that yields a Value here.
    manager.setRequestSerializer(Roriziviva_NetJSONRequestSerializer::serializer());
    const Value body = {{"a", 1}, {"b", "two"}};
    Outcome ok;
    manager.POST(server.url("/echo"), &body, onSuccess(ok), onFailure(ok));
    ASSERT_TRUE(runMainUntil([&] { return ok.done; }));
    ASSERT_TRUE(ok.succeeded);
    EXPECT_TRUE(ok.onMainThread);
    // The pointer form of any_cast gives null on a type mismatch instead of throwing, so a wrong
    // object fails the assertion rather than ending the test with an exception.
    const Value* echo = std::any_cast<Value>(&ok.object);
    ASSERT_TRUE(echo);
    // The echo holds the received body as a string, so this compares the exact bytes sent: compact
    // JSON, with 1 as a number and "two" quoted.
    EXPECT_EQ((*echo)["body"], R"({"a":1,"b":"two"})");
    EXPECT_EQ(server.lastRequest()->header("Content-Type"), "application/json");

    // The server does answer here, but with a content type the serializer refuses. Code -1016 is
    // the URL error for content that cannot be decoded, and the failure block still gets the task
    // because a request was made.
    Outcome refused;
    manager.GET(server.url("/fault/wrong-type"), nullptr, onSuccess(refused), onFailure(refused));
    ASSERT_TRUE(runMainUntil([&] { return refused.done; }));
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code, -1016);
    EXPECT_TRUE(refused.task);

    // Here the failure comes from parsing the body, so the error has the Cocoa domain. The domain
    // is what tells a parse failure from a refused content type.
    Outcome garbage;
    manager.GET(server.url("/fault/garbage"), nullptr, onSuccess(garbage), onFailure(garbage));
    ASSERT_TRUE(runMainUntil([&] { return garbage.done; }));
    ASSERT_TRUE(garbage.error);
    EXPECT_EQ(garbage.error->domain, NSCocoaErrorDomain);
}

TEST(HTTPSessionManagerTest, ARequestThatCannotBeBuiltFailsLaterWithoutATask) {
    Roriziviva_NetHTTPSessionManager manager;
    auto serializer = Roriziviva_NetHTTPRequestSerializer::serializer();
    // The block reports failure by filling the error pointer, and its empty result is not meant as
    // a query. Code 7 must reach the failure block unchanged.
    serializer->setQueryStringSerializationWithBlock(
        [](const plat::net::URLRequest&, const Value&, std::optional<plat::Error>* error) {
            *error = plat::Error("test", 7, "cannot encode");
            return std::string();
        });
    manager.setRequestSerializer(serializer);
    Outcome o;
    int failures = 0;
    const Value parameters = {{"a", 1}};
    // No server listens for this test, since encoding fails before anything could be sent. The
    // null result tells the caller at once that there is no task to hold or cancel.
    const auto task =
        manager.GET("http://127.0.0.1:9/x", &parameters, onSuccess(o),
                    [&](const Roriziviva_NetURLSessionManager::TaskPtr& t, const plat::Error& e) {
                        // Counts the calls before passing them on, because done alone would look
                        // the same if the failure were reported twice.
                        ++failures;
                        onFailure(o)(t, e);
                    });
    EXPECT_FALSE(task);
    // The main thread has not yet returned to its loop, so a block queued there cannot have run. A
    // caller can thus finish its setup after GET returns, even when the request is bad.
    EXPECT_FALSE(o.done) << "the failure block runs later, on the completion queue";
    ASSERT_TRUE(runMainUntil([&] { return o.done; }));
    EXPECT_EQ(failures, 1);
    EXPECT_FALSE(o.succeeded);
    EXPECT_FALSE(o.task);
    EXPECT_EQ(o.error->code, 7);
}

TEST(HTTPSessionManagerTest, MultipartUploadWithTwoFilePartsArrivesWhole) {
    LoopbackServer server;
    Roriziviva_NetHTTPSessionManager manager;
    manager.setResponseSerializer(Roriziviva_NetHTTPResponseSerializer::serializer());
    const std::string first = tempPath("first.txt"), second = tempPath("second.png");
    // The line break inside the content checks that a part ends at its boundary and not at the
    // first CRLF.
    writeFile(first, "first file\r\nwith a CRLF inside");
    // Eight signature bytes and 3000 filler bytes, 3008 in all. That is no decodable picture, so
    // the image/png expected below cannot depend on decoding one.
    std::string png = "\x89PNG\r\n\x1a\n";
    png += std::string(3000, '\x7f');
    writeFile(second, png);
    const Value fields = {{"title", "two files"}};
    server.on("POST", "/upload", [](const testsupport::HttpRequest&) { return testsupport::HttpReply{}; });
    Outcome o;
    manager.POST(
        server.url("/upload"), &fields,
        [&](NetMultipartFormData& form) {
            plat::Error error;
            EXPECT_TRUE(form.appendPartWithFileURL("file://" + first, "doc", &error));
            EXPECT_TRUE(form.appendPartWithFileURL(second, "image", &error));
        },
        onSuccess(o), onFailure(o));
    ASSERT_TRUE(runMainUntil([&] { return o.done; }));
    const auto request = server.lastRequest();
    ASSERT_TRUE(request);
    const std::string type = request->header("Content-Type").value_or("");
    // rfind with position 0 can match only at the start, which makes it a prefix test. The rest of
    // the boundary is left open.
    ASSERT_EQ(type.rfind("multipart/form-data; boundary=Boundary+", 0), 0u) << type;
    EXPECT_TRUE(o.succeeded) << (o.error ? o.error->localizedDescription() : "");
    // The server parsed the body back into its parts.
    std::map<std::string, testsupport::HttpRequest::FormPart> parts;
    for (const auto& part : request->formParts)
        parts[part.name] = part;
    // The map is keyed by part name, so three entries mean three distinct names: the plain field
    // and the two files.
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts["title"].content, "two files");
    // An ordinary field must carry no filename, which is how it differs from a file part.
    EXPECT_EQ(parts["title"].filename, "");
    EXPECT_EQ(parts["doc"].filename, "first.txt");
    EXPECT_EQ(parts["doc"].contentType, "text/plain");
    EXPECT_EQ(parts["doc"].content, readFile(first));
    EXPECT_EQ(parts["image"].filename, "second.png");
    EXPECT_EQ(parts["image"].contentType, "image/png");
    EXPECT_EQ(parts["image"].content, png);
}

TEST(HTTPSessionManagerTest, CompletionsRunInTheGroupAndTheNotificationFollowsOnTheMainQueue) {
    LoopbackServer server;
    Roriziviva_NetURLSessionManager manager;
    auto queue = std::make_shared<plat::DispatchQueue>("test.completion");
    auto group = std::make_shared<plat::DispatchGroup>();
    manager.setCompletionQueue(queue);
    manager.setCompletionGroup(group);
    // Atomic because the handler writes them on the custom queue while the main thread reads them.
    // handlerOnMain starts true, so finding it false proves the handler ran and overwrote it.
    std::atomic<bool> handled{false}, handlerOnMain{true};
    std::vector<std::string> order;
    std::optional<Value> userInfo;
    plat::net::URLSessionTask* taskSeen = nullptr;
    // The task does not start by itself, which leaves time to register the observer on its address
    // before any notification can be posted.
    auto task =
        manager.dataTaskWithRequest(plat::net::URLRequest(server.url("/ok")),
                                    [&](auto, const std::any& object, const std::optional<plat::Error>& e) {
                                        handlerOnMain = plat::RunLoop::isMainThread();
                                        EXPECT_FALSE(e);
                                        EXPECT_TRUE(std::any_cast<Value>(&object));
                                        handled = true;
                                    });
    ASSERT_TRUE(task);
    EXPECT_EQ(task->taskDescription(), manager.taskDescriptionForSessionTasks());
    // Only this task: a late completion of another manager's task is not this one's.
    auto token = plat::NotificationCenter::defaultCenter().addObserver(
        RZNetTaskCompleteNotification, task.get(), [&](const plat::Notification& n) {
            // Records the order as seen at the moment of delivery: handled is already true only if
            // the completion handler ran first.
            order.push_back(handled ? "notification after handler" : "notification first");
            taskSeen = static_cast<plat::net::URLSessionTask*>(const_cast<void*>(n.object));
            // Copied, since the checks below run after the notification is gone. Filling it is
            // also what ends the wait, so it is assigned last.
            userInfo = *n.userInfo;
        });
    // The manager keeps a delegate for the task from its creation, before resume, and drops it on
    // completion; the last check of this test waits for that.
    EXPECT_TRUE(manager.delegateForTask(task));
    task->resume();
    ASSERT_TRUE(runMainUntil([&] { return userInfo.has_value(); }));
    EXPECT_FALSE(handlerOnMain) << "the handler ran on the custom queue";
    EXPECT_TRUE(group->wait(5)); // it leaves right after the handler returns
    EXPECT_EQ(order, std::vector<std::string>{"notification after handler"});
    EXPECT_EQ(taskSeen, task.get());
    // The raw body is {"ok":true}, which is 11 bytes: two braces, four for the quoted key, one
    // colon and four for true.
    EXPECT_EQ((*userInfo)[RZNetTaskCompleteResponseDataKey].get_binary().size(), 11u);
    EXPECT_EQ((*userInfo)[RZNetTaskCompleteSerializedResponseKey], Value::parse(R"({"ok":true})"));
    EXPECT_FALSE(userInfo->contains(RZNetTaskCompleteErrorKey));
    EXPECT_TRUE(runMainUntil([&] { return !manager.delegateForTask(task); }, 5))
        << "the delegate leaves the map on completion";
}

TEST(HTTPSessionManagerTest, ATransportErrorNeverReachesTheSerializer) {
    LoopbackServer server;
    const std::string url = server.url("/ok");
    Roriziviva_NetURLSessionManager manager;
    std::optional<Value> userInfo;
    Outcome o;
    auto task =
        manager.dataTaskWithRequest(plat::net::URLRequest(server.url("/fault/stall")),
                                    [&](auto, const std::any& object, const std::optional<plat::Error>& e) {
                                        o.done = true;
                                        o.object = object;
                                        o.error = e;
                                    });
    // This task's notification only: an earlier test's tasks still post theirs on the main queue.
    auto token = plat::NotificationCenter::defaultCenter().addObserver(
        RZNetTaskCompleteNotification, task.get(),
        [&](const plat::Notification& n) { userInfo = *n.userInfo; });
    task->resume();
    // Cancelled straight after starting, so the task ends with a transport error and there is no
    // complete response to decode.
    task->cancel();
    // Waits for both the handler and the notification, so the test does not depend on which
    // arrives first.
    ASSERT_TRUE(runMainUntil([&] { return o.done && userInfo; }));
    EXPECT_FALSE(o.object.has_value());
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->code, plat::net::URLErrorCancelled);
    // The notification must agree with the handler: it has the error key, and the serialized
    // response key is absent rather than present with an empty value.
    EXPECT_TRUE(userInfo->contains(RZNetTaskCompleteErrorKey));
    EXPECT_FALSE(userInfo->contains(RZNetTaskCompleteSerializedResponseKey));
}

TEST(HTTPSessionManagerTest, DownloadsMoveToTheDestinationEvenWhenTheMoveFails) {
    LoopbackServer server;
    Roriziviva_NetURLSessionManager manager;
    manager.setResponseSerializer(Roriziviva_NetHTTPResponseSerializer::serializer());
    const std::string destination = tempPath("download.bin");
    Outcome o;
    auto task = manager.downloadTaskWithRequest(
        plat::net::URLRequest(server.url("/bytes/5000")), nullptr,
        [&](const std::string&, std::shared_ptr<const plat::net::URLResponse>) {
            return "file://" + destination;
        },
        [&](auto, const std::any& object, const std::optional<plat::Error>& e) {
            o.done = true;
            o.object = object;
            o.error = e;
        });
    task->resume();
    ASSERT_TRUE(runMainUntil([&] { return o.done; }));
    EXPECT_FALSE(o.error);
    // The object of a download is the location of the file and not its bytes, even though a
    // response serializer is set.
    ASSERT_TRUE(std::any_cast<NetFileURL>(&o.object));
    EXPECT_EQ(std::any_cast<NetFileURL>(o.object).path, destination);
    EXPECT_EQ(std::filesystem::file_size(destination), 5000u);

    // The same destination again: the file is in the way, so the move fails. Only the
    // notification says so; the completion still reports the destination.
    bool moveFailed = false;
    auto token = plat::NotificationCenter::defaultCenter().addObserver(
        RZNetDownloadFileManagerErrorNotification, nullptr,
        [&](const plat::Notification&) { moveFailed = true; });
    Outcome again;
    task = manager.downloadTaskWithRequest(
        plat::net::URLRequest(server.url("/bytes/10")), nullptr,
        [&](const std::string&, std::shared_ptr<const plat::net::URLResponse>) { return destination; },
        [&](auto, const std::any& object, const std::optional<plat::Error>& e) {
            again.done = true;
            again.object = object;
            again.error = e;
        });
    task->resume();
    ASSERT_TRUE(runMainUntil([&] { return again.done; }));
    // Read without a further wait, so the failed move has to be announced no later than the
    // completion is handled.
    EXPECT_TRUE(moveFailed);
    EXPECT_FALSE(again.error);
    EXPECT_EQ(std::any_cast<NetFileURL>(again.object).path, destination);
    // The second response has 10 bytes, so a size still at 5000 shows that nothing was
    // overwritten.
    EXPECT_EQ(std::filesystem::file_size(destination), 5000u) << "the earlier file is intact";
}

TEST(HTTPSessionManagerTest, AManagerGoneBeforeCompletionAnswersOnTheMainQueueWithoutAnObject) {
    LoopbackServer server;
    // Declared outside the inner block because the completion runs after the manager is destroyed
    // and still writes here.
    Outcome o;
    {
        Roriziviva_NetURLSessionManager manager;
        auto task = manager.dataTaskWithRequest(
            plat::net::URLRequest(server.url("/ok")),
            [&](auto, const std::any& object, const std::optional<plat::Error>& e) {
                o.done = true;
                o.onMainThread = plat::RunLoop::isMainThread();
                o.object = object;
                o.error = e;
            });
        // The manager goes out of scope right after this, before the main thread has pumped its
        // queue. The started task must still answer its caller.
        task->resume();
    }
    ASSERT_TRUE(runMainUntil([&] { return o.done; }));
    EXPECT_TRUE(o.onMainThread);
    // With neither an object nor an error, the call itself is the only sign that the task ended.
    // Callers that may outlive their manager have to expect this pair.
    EXPECT_FALSE(o.object.has_value());
    EXPECT_FALSE(o.error);
}

TEST(HTTPSessionManagerTest, ProgressBlocksFollowTheTaskCounters) {
    LoopbackServer server;
    Roriziviva_NetHTTPSessionManager manager;
    manager.setResponseSerializer(Roriziviva_NetHTTPResponseSerializer::serializer());
    // Atomic so that the progress block may run on another thread than the one that reads the
    // values.
    std::atomic<double> lastFraction{0};
    std::atomic<int> calls{0};
    Outcome o;
    auto task = manager.GET(
        server.url("/bytes/200000"), nullptr,
        [&](NetProgress& p) {
            ++calls;
            lastFraction = p.fractionCompleted();
        },
        onSuccess(o), onFailure(o));
    ASSERT_TRUE(runMainUntil([&] { return o.done; }));
    EXPECT_TRUE(o.succeeded);
    // The number of calls depends on how the 200000 bytes arrive, so only one or more is required,
    // while the last call must report the whole.
    EXPECT_GT(calls.load(), 0);
    EXPECT_DOUBLE_EQ(lastFraction.load(), 1.0);
}

TEST(HTTPSessionManagerTest, PinningAcceptsThePinnedCertificateAndRefusesAnotherValidOne) {
    const testsupport::TestCA& ca = testsupport::TestCA::shared();
    // Makes the test CA's chains valid for this process. Without it the pinning cases could be
    // refused for an untrusted issuer, and would say nothing about the pin.
    ca.trustInThisProcess();
    struct Case {
        const char* name;
        LoopbackServer::Kind kind;
        uint64_t mode;
        bool accepted;
    };
    // The server behind the two "other valid server" cases has a good certificate, just not the
    // pinned one, so those refusals can only come from the pin. The wrong host and the untrusted
    // CA fail with no pin at all.
    for (const Case& c : {
             Case{"default policy, trusted server", LoopbackServer::Kind::Https, RZNetSSLPinningModeNone,
                  true},
             Case{"default policy, wrong host", LoopbackServer::Kind::HttpsWrongHost, RZNetSSLPinningModeNone,
                  false},
             Case{"default policy, untrusted CA", LoopbackServer::Kind::HttpsUntrusted,
                  RZNetSSLPinningModeNone, false},
             Case{"certificate pin, pinned server", LoopbackServer::Kind::Https,
                  RZNetSSLPinningModeCertificate, true},
             Case{"certificate pin, other valid server", LoopbackServer::Kind::HttpsServerTwo,
                  RZNetSSLPinningModeCertificate, false},
             Case{"key pin, pinned server", LoopbackServer::Kind::Https, RZNetSSLPinningModePublicKey, true},
             Case{"key pin, other valid server", LoopbackServer::Kind::HttpsServerTwo,
                  RZNetSSLPinningModePublicKey, false},
         }) {
        SCOPED_TRACE(c.name);
        LoopbackServer server(c.kind);
        Roriziviva_NetHTTPSessionManager manager;
        // Without pinning the manager keeps its own default policy, so the first three cases test
        // what a caller gets with no setup. The pinned modes are both given the first server's
        // certificate in DER form.
        if (c.mode != RZNetSSLPinningModeNone)
            manager.setSecurityPolicy(
                Roriziviva_NetSecurityPolicy::policyWithPinningMode(c.mode, {ca.server.certDer}));
        Outcome o;
        manager.GET(server.url("/ok"), nullptr, onSuccess(o), onFailure(o));
        ASSERT_TRUE(runMainUntil([&] { return o.done; }));
        EXPECT_EQ(o.succeeded, c.accepted) << (o.error ? o.error->localizedDescription() : "");
        if (!c.accepted) {
            ASSERT_TRUE(o.error);
            // A refused certificate surfaces as a URL error from the connection, so no response
            // was there to be serialized.
            EXPECT_EQ(o.error->domain, plat::net::NSURLErrorDomain);
        }
    }
}
