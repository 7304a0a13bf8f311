// Every test program starts here: each process gets a fresh PINGPONG_HOME, removed at exit,
// so tests never see each other's files or the user's; resources come from the built assets
// and OpenAL uses its null driver unless the caller chose otherwise. A test that stalls has its
// process's stacks printed before the run's time limit ends it (see StallWatch).
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/Clock.h"
#include "platform/Sanitizers.h"
#include "platform/detail/WorkerPool.h"
#include "support/ThreadStacks.h"

#if defined(PINGPONG_ADDRESS_SANITIZER)
#include <sanitizer/lsan_interface.h>
#endif

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#if defined(PINGPONG_ADDRESS_SANITIZER)
// The suppressions hold wherever the program is started from: ctest, scripts/test or by hand.
extern "C" const char* __ubsan_default_options() {
    return "print_stacktrace=1:suppressions=" PINGPONG_TESTS_DIR "/ubsan.supp";
}
#endif

namespace {

// ctest ends a test at its time limit with SIGKILL, which leaves nothing to say where it hung: a
// test still running after `seconds` has every thread's stack printed, once, and runs on. The
// default stays under ctest's usual 300 s; a program given a longer limit passes
// --stall_seconds=N (tests/CMakeLists.txt).
class StallWatch : public testing::EmptyTestEventListener {
public:
    // Returns once the watch runs: a thread still starting allocates, and a test that forks and
    // runs code in the child (the crash tests) could fork while it holds the allocator's lock.
    explicit StallWatch(double seconds) : seconds_(seconds), thread_([this] { watch(); }) {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return started_; });
    }
    ~StallWatch() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    void OnTestStart(const testing::TestInfo& test) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            name_ = std::string(test.test_suite_name()) + "." + test.name();
            deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds_));
            running_ = true;
        }
        wake_.notify_all();
    }
    void OnTestEnd(const testing::TestInfo&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
    }

private:
    using Clock = std::chrono::steady_clock;
    void watch() {
        std::unique_lock<std::mutex> lock(mutex_);
        started_ = true;
        wake_.notify_all();
        while (!stop_) {
            if (!running_) {
                wake_.wait(lock);
                continue;
            }
            if (Clock::now() < deadline_) {
                wake_.wait_until(lock, deadline_);
                continue;
            }
            const std::string name = name_;
            running_ = false; // once per test
            lock.unlock();
            std::fprintf(stderr, "%s still running after %g s; every thread's stack:\n", name.c_str(), seconds_);
            testsupport::printThreadStacks(::getpid());
            lock.lock();
        }
    }

    const double seconds_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::string name_;
    Clock::time_point deadline_{};
    bool started_ = false;
    bool running_ = false;
    bool stop_ = false;
    std::thread thread_;
};

// Takes --stall_seconds=N out of the arguments (Google Test has left only its unknown ones).
double stallSeconds(int& argc, char** argv) {
    double seconds = 270;
    constexpr const char* flag = "--stall_seconds=";
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], flag, std::strlen(flag)) != 0)
            continue;
        char* end = nullptr;
        const double value = std::strtod(argv[i] + std::strlen(flag), &end);
        if (end != argv[i] + std::strlen(flag) && *end == '\0' && value > 0)
            seconds = value;
        else
            std::fprintf(stderr, "ignored %s: not a positive number of seconds\n", argv[i]);
        for (int j = i; j + 1 < argc; ++j)
            argv[j] = argv[j + 1];
        --argc;
        --i;
    }
    return seconds;
}

} // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const double stall = stallSeconds(argc, argv);
    std::string pattern = (std::filesystem::temp_directory_path() / "pingpong-test-XXXXXX").string();
    const char* home = mkdtemp(pattern.data());
    if (!home)
        return 2;
    setenv("PINGPONG_HOME", home, 1);
    setenv("PINGPONG_BUNDLE", PINGPONG_TEST_BUNDLE, 0);
    setenv("ALSOFT_DRIVERS", "null", 0);
    // ctest runs many GL tests at once, so llvmpipe rasterises on the drawing thread itself: its
    // worker threads only add overhead, and one caught mid-exit can crash LeakSanitizer's tracer.
    setenv("LP_NUM_THREADS", "0", 0);
    // Mesa's shader disk cache writes from a thread of its own that ends whenever it likes, which
    // can crash LeakSanitizer's tracer too; the tests gain nothing from the cache.
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
    // A game started by a test reports its analytics to a port nobody listens on (a test that
    // wants them points this at its loopback service): nothing leaves the machine.
    setenv("PINGPONG_ANALYTICS_URL", "http://127.0.0.1:1", 0);
    // Started once the environment is set: no thread runs beside setenv.
    auto stallWatch = std::make_unique<StallWatch>(stall);
    testing::UnitTest::GetInstance()->listeners().Append(stallWatch.get());
    const int result = RUN_ALL_TESTS();
    testing::UnitTest::GetInstance()->listeners().Release(stallWatch.get());
    stallWatch.reset();
    // Background work (a music player torn down on a worker, say) finishes before the exit's
    // leak check stops the threads.
    plat::Clock::drainBusy(10.0);
#if defined(PINGPONG_ADDRESS_SANITIZER)
    // Check for leaks now, while every thread is idle: exit-time destructors stop library
    // threads (OpenAL's mixer, the music streamer), and LeakSanitizer's tracer can crash on a
    // thread caught mid-exit, so idle workers stop ending. This replaces the check at exit.
    plat::detail::WorkerPool::shared().keepIdleWorkers();
    __lsan_do_leak_check();
#endif
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return result;
}
