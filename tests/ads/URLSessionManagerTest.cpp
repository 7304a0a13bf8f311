/*
 * Exercises the URL session manager and the HTTP session manager, mostly with tasks aimed at a
 * loopback server. Where traffic is wanted, a test installs its blocks, creates a task, resumes it
 * and then pumps the main run loop until a completion block has set a flag. Other tests only
 * inspect tasks that were never started and cancel them before leaving. A task's description ties
 * it to its manager, and its progress objects act back on it, so several tests check that link
 * rather than the transfer itself.
 */
#include <gtest/gtest.h>

#include "NetTestHelpers.h"
#include "ads/net/Roriziviva_NetHTTPSessionManager.h"
#include "ads/net/Roriziviva_NetJSONResponseSerializer.h"
#include "ads/net/Roriziviva_NetNetworkReachabilityManager.h"
#include "ads/net/Roriziviva_NetSecurityPolicy.h"
#include "platform/NotificationCenter.h"
#include "platform/OperationQueue.h"
#include "platform/RunLoop.h"
#include "platform/net/InputStream.h"
#include "platform/net/URLError.h"
#include "platform/net/URLSession.h"
#include "platform/net/URLSessionTask.h"
#include "support/LoopbackServer.h"

using namespace ads;
using testsupport::LoopbackServer;

TEST(URLSessionManagerTest, ANewManagerHasTheDefaults) {
    Roriziviva_NetURLSessionManager manager;
    EXPECT_TRUE(
        std::dynamic_pointer_cast<Roriziviva_NetJSONResponseSerializer>(manager.responseSerializer()));
    ASSERT_TRUE(manager.securityPolicy());
    EXPECT_EQ(manager.securityPolicy()->SSLPinningMode(), RZNetSSLPinningModeNone);
    EXPECT_EQ(manager.reachabilityManager(), Roriziviva_NetNetworkReachabilityManager::sharedManager());
    // A limit of 1 makes the queue serial: no two of its operations run at the same time.
    EXPECT_EQ(manager.operationQueue()->maxConcurrentOperationCount(), 1);
    EXPECT_FALSE(manager.completionQueue());
    EXPECT_THROW(manager.setResponseSerializer(nullptr), std::invalid_argument);
    // Two managers must not share a description, because it marks which tasks are theirs. The
    // notification test below shows a task with a changed description being passed over.
    EXPECT_NE(manager.taskDescriptionForSessionTasks(),
              Roriziviva_NetURLSessionManager().taskDescriptionForSessionTasks());

    // A copy takes over the configuration but gets a session of its own, so the two do not share
    // tasks through one session.
    const auto copy = manager.copy();
    EXPECT_EQ(copy->sessionConfiguration(), manager.sessionConfiguration());
    EXPECT_NE(copy->session(), manager.session());
}

TEST(URLSessionManagerTest, OptionalCallbacksAreClaimedOnlyWithTheirBlock) {
    Roriziviva_NetURLSessionManager manager;
    const std::string response = "URLSession:dataTask:didReceiveResponse:completionHandler:";
    // The answer depends on the installed blocks, since claiming a callback with nothing behind it
    // would promise a decision nobody makes. It is false here and turns true once updateBlocks has
    // set dataTaskDidReceiveResponse.
    EXPECT_FALSE(manager.respondsToSelector(response));
    EXPECT_FALSE(manager.respondsToSelector(
        "URLSession:task:willPerformHTTPRedirection:newRequest:completionHandler:"));
    EXPECT_FALSE(manager.respondsToSelector("URLSessionDidFinishEventsForBackgroundURLSession:"));
    // Completion is claimed with no block installed, so it does not count among the optional
    // callbacks.
    EXPECT_TRUE(manager.respondsToSelector("URLSession:task:didCompleteWithError:"));
    manager.updateBlocks([](Roriziviva_NetURLSessionManager::Blocks& b) {
        b.dataTaskDidReceiveResponse = [](auto&, auto&, const plat::net::URLResponse&) {
            return plat::net::ResponseDisposition::Allow;
        };
    });
    EXPECT_TRUE(manager.respondsToSelector(response));
}

TEST(URLSessionManagerTest, BodyProgressTakesTheLengthFromContentLengthWhenUnknown) {
    LoopbackServer server;
    server.on("POST", "/up", [](const testsupport::HttpRequest&) { return testsupport::HttpReply{}; });
    Roriziviva_NetURLSessionManager manager;
    manager.setResponseSerializer(Roriziviva_NetHTTPResponseSerializer::serializer());
    // Atomic, so that the block may write it from whichever thread it runs on while the test reads
    // it afterwards.
    std::atomic<int64_t> expected{0};
    manager.updateBlocks([&](Roriziviva_NetURLSessionManager::Blocks& b) {
        b.taskDidSendBodyData = [&](auto&, auto&, int64_t, int64_t, int64_t total) { expected = total; };
    });
    // A stream of unknown length, with the length in the header.
    struct Unsized : plat::net::DataInputStream {
        using DataInputStream::DataInputStream;
        // Here -1 means unknown. The stream still delivers 1234 bytes, but the total has to be
        // taken from the Content-Length header, so the 1234 checked at the end shows that the
        // fallback was used.
        int64_t length() const override { return -1; }
    };
    plat::net::URLRequest request(server.url("/up"));
    request.httpMethod = "POST";
    request.httpBodyStream = std::make_shared<Unsized>(std::string(1234, 'b'));
    request.setValue("1234", "Content-Length");
    bool done = false;
    auto task = manager.uploadTaskWithStreamedRequest(
        request, nullptr, [&](auto, const std::any&, const auto&) { done = true; });
    task->resume();
    ASSERT_TRUE(adstest::runMainUntil([&] { return done; }));
    EXPECT_EQ(expected.load(), 1234);
}

TEST(URLSessionManagerTest, TaskListsAnswerEachKindInOrder) {
    LoopbackServer server;
    Roriziviva_NetURLSessionManager manager;
    // None of the three tasks is resumed, so the lists below must also include tasks that have not
    // started.
    auto data = manager.dataTaskWithRequest(plat::net::URLRequest(server.url("/ok")), nullptr);
    auto download1 =
        manager.downloadTaskWithRequest(plat::net::URLRequest(server.url("/ok")), nullptr, nullptr, nullptr);
    auto download2 =
        manager.downloadTaskWithRequest(plat::net::URLRequest(server.url("/ok")), nullptr, nullptr, nullptr);
    const auto all = manager.tasks();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0], data);
    EXPECT_EQ(manager.downloadTasks().size(), 2u);
    EXPECT_TRUE(manager.uploadTasks().empty());
    // An unrecognised key path gives a result that tests false, unlike uploadTasks(), which
    // answers a known kind without tasks with an empty list.
    EXPECT_FALSE(manager.tasksForKeyPath("other"));
    // A data task has upload progress as well as download progress, even before it starts and with
    // no body set on its request.
    EXPECT_TRUE(manager.uploadProgressForTask(data));
    EXPECT_EQ(manager.downloadProgressForTask(data)->totalUnitCount(), -1) << "unknown until the server says";
    for (const auto& t : all)
        t->cancel();
}

TEST(URLSessionManagerTest, PerTaskNotificationsAreRepostedOnlyByTheOwningManager) {
    LoopbackServer server;
    Roriziviva_NetURLSessionManager owner, other;
    auto task = owner.dataTaskWithRequest(plat::net::URLRequest(server.url("/ok")), nullptr);
    auto foreign = other.dataTaskWithRequest(plat::net::URLRequest(server.url("/ok")), nullptr);
    // The pointers are compared for identity only and not dereferenced.
    std::vector<const void*> resumed;
    auto token = plat::NotificationCenter::defaultCenter().addObserver(
        RZNetTaskResumeNotification, nullptr,
        [&](const plat::Notification& n) { resumed.push_back(n.object); });
    // Two notification names are in play: the test posts the one for session tasks by hand, as if
    // the task had just resumed, and observes the one a manager posts in answer.
    plat::NotificationCenter::defaultCenter().post(RZNetSessionTaskResumeNotification, task.get());
    // The task was created by the second manager, but with this description neither manager
    // recognises it as its own, so its notification must not be reposted.
    foreign->setTaskDescription("someone else's");
    plat::NotificationCenter::defaultCenter().post(RZNetSessionTaskResumeNotification, foreign.get());
    ASSERT_TRUE(adstest::runMainUntil([&] { return !resumed.empty(); }));
    // The first repost ends the wait above, but an unwanted one for the foreign task could still
    // be queued. Draining the loop gives it the chance to arrive before the list is compared.
    plat::RunLoop::main().runUntilIdle();
    EXPECT_EQ(resumed, std::vector<const void*>{task.get()});
    task->cancel();
    foreign->cancel();
}

TEST(URLSessionManagerTest, BaseURLsGetATrailingSlashWhenTheyHaveAPath) {
    struct Case {
        const char* base;
        const char* relative;
        const char* resolved;
    };
    for (const Case& c :
         {Case{"http://h/api", "items", "http://h/api/items"},
          Case{"http://h/api/", "items", "http://h/api/items"}, Case{"http://h", "items", "http://h/items"},
          Case{"http://h/api", "http://other/x", "http://other/x"}}) {
        SCOPED_TRACE(c.base);
        Roriziviva_NetHTTPSessionManager manager(std::string(c.base));
        EXPECT_EQ(manager.resolve(c.relative), c.resolved);
    }
    Roriziviva_NetHTTPSessionManager manager(std::string("http://h/api"));
    EXPECT_EQ(manager.baseURL(), "http://h/api/");
    EXPECT_THROW(manager.setRequestSerializer(nullptr), std::invalid_argument);
    // The archived base already ends in a slash, so restoring it must not add a second one.
    const auto restored = Roriziviva_NetHTTPSessionManager::initWithCoder(manager.encodeWithCoder());
    EXPECT_EQ(restored->baseURL(), manager.baseURL());
    EXPECT_TRUE(
        std::dynamic_pointer_cast<Roriziviva_NetJSONResponseSerializer>(restored->responseSerializer()));
}

TEST(URLSessionManagerTest, CancellingAProgressObjectCancelsItsTask) {
    LoopbackServer server;
    Roriziviva_NetURLSessionManager manager;
    std::optional<plat::Error> error;
    bool done = false;
    // The request has to stay unanswered during the test. If it finished by itself, the states
    // checked below would not hold and the error would not be a cancellation.
    auto task = manager.dataTaskWithRequest(plat::net::URLRequest(server.url("/fault/stall")),
                                            [&](auto, const std::any&, const std::optional<plat::Error>& e) {
                                                done = true;
                                                error = e;
                                            });
    const std::shared_ptr<NetProgress> progress = manager.downloadProgressForTask(task);
    ASSERT_TRUE(progress);
    EXPECT_TRUE(progress->isCancellable());
    EXPECT_TRUE(progress->isPausable());
    // Resumed first, so that pausing has a running task to suspend. The progress object drives the
    // task directly: both states are checked right after the call, without a turn of the run loop.
    task->resume();
    progress->pause();
    EXPECT_EQ(task->state(), plat::net::URLSessionTaskState::Suspended);
    progress->resume();
    EXPECT_EQ(task->state(), plat::net::URLSessionTaskState::Running);
    progress->cancel();
    // Unlike pausing, a cancellation is checked through the completion block, so the main loop
    // must run before the error can be read.
    ASSERT_TRUE(adstest::runMainUntil([&] { return done; }));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, plat::net::URLErrorCancelled);
}
