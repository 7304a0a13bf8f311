// Every test program starts here: each process gets a fresh PINGPONG_HOME, removed at exit,
// so tests never see each other's files or the user's; resources come from the built assets
// and OpenAL uses its null driver unless the caller chose otherwise.
#include <gtest/gtest.h>

#include "platform/Clock.h"

#include <cstdlib>
#include <filesystem>
#include <string>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    std::string pattern = (std::filesystem::temp_directory_path() / "pingpong-test-XXXXXX").string();
    const char* home = mkdtemp(pattern.data());
    if (!home)
        return 2;
    setenv("PINGPONG_HOME", home, 1);
    setenv("PINGPONG_BUNDLE", PINGPONG_TEST_BUNDLE, 0);
    setenv("ALSOFT_DRIVERS", "null", 0);
    // ctest runs many GL tests at once: llvmpipe's default of a thread per core only adds overhead.
    setenv("LP_NUM_THREADS", "2", 0);
    const int result = RUN_ALL_TESTS();
    // Background work (a music player torn down on a worker, say) finishes before the exit's
    // leak check stops the threads.
    plat::Clock::drainBusy(10.0);
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    return result;
}
