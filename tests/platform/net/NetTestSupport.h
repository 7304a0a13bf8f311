/*
 * Lets a test start network tasks and then check, from its own thread, what the session reported.
 * Callbacks store their results under one mutex and notify a condition variable, and the test
 * blocks on that variable until a predicate over the same fields holds. A fixture pairs a session
 * with such a delegate and ties the session's end to its own scope. The knobs are read without the
 * lock, so set them before resuming a task.
 */
#pragma once
// A delegate that records every callback of a session, and waits bounded in real time for
// what the transport delivers on the delegate queue.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/URLSession.h"
#include "platform/net/URLSessionDelegate.h"

namespace nettest {

using namespace plat::net;

struct RecordingDelegate : URLSessionDelegate {
    mutable std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> events; // in delivery order
    std::string body;
    std::optional<URLResponse> response;
    // Counts over the delegate's whole life and is not reset between tasks, so a wait for a second
    // task must ask for 2.
    int completions = 0;
    std::optional<plat::Error> error;
    std::vector<std::string> redirectsTo;
    std::string downloadedBytes; // what the finished file held
    bool invalidated = false;

    // Knobs.
    std::function<void(const URLResponse&, URLRequest&, bool& follow)> onRedirect;
    // Left empty, the challenge goes to the base class's handling and is still recorded.
    std::optional<AuthChallengeDisposition> challengeAnswer;
    std::optional<ResponseDisposition> responseAnswer;
    std::function<void(const std::string& location)> onDownloaded;

    void record(std::string e) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(std::move(e));
        cv.notify_all();
    }

    void didBecomeInvalidWithError(URLSession&, const std::optional<plat::Error>&) override {
        std::lock_guard<std::mutex> lock(mutex);
        invalidated = true;
        events.push_back("invalid");
        cv.notify_all();
    }
    void didReceiveChallenge(URLSession& s, URLSessionTask& t, const AuthenticationChallenge& c,
                             ChallengeCompletion completion) override {
        record("challenge");
        // A credential built from the challenge's trust goes with whichever disposition was
        // chosen, so a test varies the disposition alone.
        if (challengeAnswer)
            completion(*challengeAnswer, c.protectionSpace.serverTrust
                                             ? std::optional<URLCredential>(URLCredential::credentialForTrust(
                                                   c.protectionSpace.serverTrust))
                                             : std::nullopt);
        else
            URLSessionDelegate::didReceiveChallenge(s, t, c, std::move(completion));
    }
    void willPerformHTTPRedirection(URLSession&, URLSessionTask&, const URLResponse& r, URLRequest next,
                                    std::function<void(std::optional<URLRequest>)> completion) override {
        // `next` is a copy the hook may edit: the edited request is both recorded and followed.
        // Clearing `follow` answers with no request, yet the redirect is still recorded.
        bool follow = true;
        if (onRedirect)
            onRedirect(r, next, follow);
        {
            std::lock_guard<std::mutex> lock(mutex);
            redirectsTo.push_back(next.url);
            events.push_back("redirect " + std::to_string(r.statusCode));
            cv.notify_all();
        }
        completion(follow ? std::optional<URLRequest>(next) : std::nullopt);
    }
    void didReceiveResponse(URLSession&, URLSessionTask&, const URLResponse& r,
                            std::function<void(ResponseDisposition)> completion) override {
        {
            std::lock_guard<std::mutex> lock(mutex);
            response = r;
            events.push_back("response " + std::to_string(r.statusCode));
            cv.notify_all();
        }
        // Runs after the lock is released: std::mutex is not recursive, so a callback made on this
        // thread from inside the completion would otherwise deadlock.
        completion(responseAnswer.value_or(ResponseDisposition::Allow));
    }
    void didReceiveData(URLSession&, URLSessionTask&, const std::string& bytes) override {
        std::lock_guard<std::mutex> lock(mutex);
        // Adds no event, so `events` stays the same however the body is split into pieces.
        body += bytes;
        cv.notify_all();
    }
    void didFinishDownloadingToURL(URLSession&, URLSessionTask&, const std::string& location) override {
        // The file is read before the hook runs, so the hook may move or delete it. A file that
        // cannot be opened leaves the bytes empty, and "downloaded" is recorded all the same.
        std::string bytes;
        if (FILE* f = std::fopen(location.c_str(), "rb")) {
            char buf[65536];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
                bytes.append(buf, n);
            std::fclose(f);
        }
        if (onDownloaded)
            onDownloaded(location);
        std::lock_guard<std::mutex> lock(mutex);
        downloadedBytes = bytes;
        events.push_back("downloaded");
        cv.notify_all();
    }
    void didWriteData(URLSession&, URLSessionTask&, int64_t, int64_t, int64_t) override { cv.notify_all(); }
    void didCompleteWithError(URLSession&, URLSessionTask&, const std::optional<plat::Error>& e) override {
        // Count, error and event change in one locked step, so a waiter woken by the count also
        // sees the other two.
        std::lock_guard<std::mutex> lock(mutex);
        ++completions;
        error = e;
        events.push_back(e ? "complete " + std::to_string(e->code) : "complete ok");
        cv.notify_all();
    }

    // Waits (real time, bounded) until `n` tasks completed.
    bool waitForCompletions(int n = 1, double seconds = 20) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return completions >= n; });
    }
    // The predicate runs with the mutex held: it reads the fields directly and must not lock the
    // mutex itself. The result is false if it still does not hold when the time is up.
    bool waitFor(const std::function<bool()>& pred, double seconds = 20) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::duration<double>(seconds), pred);
    }
};

// A session with a recording delegate, cancelled and invalidated on the way out.
struct SessionFixture {
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<URLSession> session;
    explicit SessionFixture(
        URLSessionConfiguration config = URLSessionConfiguration::defaultSessionConfiguration()) {
        session = URLSession::sessionWithConfiguration(config, delegate);
    }
    ~SessionFixture() { session->invalidateAndCancel(); }
    // Runs a data task to its end.
    URLSession::TaskPtr run(const URLRequest& request) {
        auto task = session->dataTaskWithRequest(request);
        task->resume();
        // Waits for a first completion only, so a fixture serves one run; a second would find the
        // count already at 1.
        EXPECT_TRUE(delegate->waitForCompletions());
        return task;
    }
    URLSession::TaskPtr run(const std::string& url) { return run(URLRequest(url)); }
    // Empty both after a success and before any completion, so call it once a wait has succeeded.
    std::optional<long> errorCode() {
        std::lock_guard<std::mutex> lock(delegate->mutex);
        return delegate->error ? std::optional<long>(delegate->error->code) : std::nullopt;
    }
};

} // namespace nettest
