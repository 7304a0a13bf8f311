// The error notification's observer (the audio session) takes the session's lock; the session
// resets the engine while holding that lock, and the reset calls into the OpenAL layer. A
// worker that posted while still holding the OpenAL lock would take the two locks in the
// opposite order to the reset and deadlock with it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "AudioTestSupport.h"
#include "audio/ALWrapper.h"
#include "platform/Log.h"

namespace {

using audio::ALWrapper;

// Ends the process if the test does not finish: a deadlock cannot be failed any other way.
class DeadlockWatchdog {
public:
    explicit DeadlockWatchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
                  std::fprintf(stderr, "deadlock: the test did not finish within %lld s\n",
                               static_cast<long long>(limit.count()));
                  std::_Exit(1);
              }
          }) {}
    ~DeadlockWatchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    std::thread thread_;
};

// What a buffer load does through the OpenAL layer, with a format OpenAL rejects.
void failingBufferLoad() {
    const ALuint buffer = ALWrapper::genBuffer();
    const short pcm[64] = {};
    ALWrapper::bufferDataStatic(static_cast<ALint>(buffer), 0x7777, pcm, sizeof pcm, 44100);
    if (buffer != ~ALuint{0})
        ALWrapper::deleteBuffer(buffer);
}

// The error reset: the whole tree suspended and resumed under the session's lock.
void resetTree(std::recursive_mutex& sessionLock) {
    std::lock_guard<std::recursive_mutex> session(sessionLock);
    audio::SNDAudioSession::sharedInstance().setManuallySuspended(true);
    audio::SNDAudioSession::sharedInstance().setManuallySuspended(false);
}

class LockOrderTest : public audiotest::OpenALTest {
protected:
    std::recursive_mutex sessionLock; // stands for the audio session's own lock
};

TEST_F(LockOrderTest, AWorkerErrorIsPostedAfterTheOpenALLockIsReleased) {
    DeadlockWatchdog watchdog(std::chrono::seconds(20));
    plat::LogCapture log;
    const std::thread::id mainThread = std::this_thread::get_id();
    std::mutex enteredMutex;
    std::condition_variable enteredCv;
    bool workerInObserver = false;
    int handled = 0;
    auto token = plat::NotificationCenter::defaultCenter().addObserver(
        audio::SNDAudioErrorNotification, nullptr, [&](const plat::Notification&) {
            if (std::this_thread::get_id() != mainThread) {
                std::lock_guard<std::mutex> lock(enteredMutex);
                workerInObserver = true;
                enteredCv.notify_all();
            }
            std::lock_guard<std::recursive_mutex> session(sessionLock);
            ++handled;
        });

    std::unique_lock<std::recursive_mutex> session(sessionLock);
    std::thread worker(failingBufferLoad);
    {
        std::unique_lock<std::mutex> lock(enteredMutex);
        enteredCv.wait(lock, [&] { return workerInObserver; });
    }
    // The worker now waits for the session inside its observer. The reset must still get
    // through the OpenAL layer.
    audio::SNDAudioSession::sharedInstance().setManuallySuspended(true);
    EXPECT_EQ(ALWrapper::getCurrentContext(), nullptr);
    audio::SNDAudioSession::sharedInstance().setManuallySuspended(false);
    EXPECT_EQ(ALWrapper::getCurrentContext(), context->context());
    session.unlock();
    worker.join();
    EXPECT_GE(handled, 1);
    EXPECT_TRUE(
        log.contains("SND Error: +[ALWrapper bufferDataStatic:format:data:size:frequency:]: Invalid Enum"));
}

TEST_F(LockOrderTest, WorkerLoadsRacingMainThreadResetsNeverDeadlock) {
    DeadlockWatchdog watchdog(std::chrono::seconds(120));
    plat::LogCapture log;
    int handled = 0;
    auto token = plat::NotificationCenter::defaultCenter().addObserver(
        audio::SNDAudioErrorNotification, nullptr, [&](const plat::Notification&) {
            std::lock_guard<std::recursive_mutex> session(sessionLock);
            ++handled;
        });
    constexpr int kRounds = 200;
    std::thread worker([] {
        for (int i = 0; i < kRounds; ++i)
            failingBufferLoad();
    });
    for (int i = 0; i < kRounds; ++i)
        resetTree(sessionLock);
    worker.join();

    EXPECT_GE(handled, kRounds); // every load failed at least once
    EXPECT_FALSE(audio::SNDAudioSession::sharedInstance().suspended());
    EXPECT_EQ(ALWrapper::getCurrentContext(), context->context());
}

} // namespace
