#include <gtest/gtest.h>

#include "NetTestSupport.h"
#include "platform/net/URLError.h"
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
