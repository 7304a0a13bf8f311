// Every test program starts here: each process gets a fresh PINGPONG_HOME, removed at exit,
// so tests never see each other's files or the user's; resources come from the built assets
// and OpenAL uses its null driver unless the caller chose otherwise.
#include <gtest/gtest.h>

#include "platform/Clock.h"
#include "platform/detail/WorkerPool.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdlib>
#include <filesystem>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
// The suppressions hold wherever the program is started from: ctest, scripts/test or by hand.
extern "C" const char* __ubsan_default_options() {
    return "print_stacktrace=1:suppressions=" PINGPONG_TESTS_DIR "/ubsan.supp";
}
#endif

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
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
    const int result = RUN_ALL_TESTS();
    // Background work (a music player torn down on a worker, say) finishes before the exit's
    // leak check stops the threads.
    plat::Clock::drainBusy(10.0);
#if defined(__SANITIZE_ADDRESS__)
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
