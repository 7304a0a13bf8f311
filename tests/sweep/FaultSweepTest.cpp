// The fault sweep as CI runs it: scripts/fault-sweep --sample on this build, whose cases must all
// run and pass; and the sweep's own honesty: a case whose records are lost fails it, and a road
// whose program is missing is a failure, not a pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Process.h"
#include "platform/Paths.h"

namespace {

// The script with `args`, its runs given this build's time (longer under ThreadSanitizer).
sweep::Run runSweep(const std::vector<std::string>& args) {
    std::vector<std::string> all{"--logs", plat::Paths::tmp() + "/fault-sweep-logs", "--time-limit",
                                 std::to_string(FAULT_SWEEP_RUN_SECONDS)};
    all.insert(all.end(), args.begin(), args.end());
    return sweep::runProgram("fault-sweep", PINGPONG_SOURCE_DIR "/scripts/fault-sweep", all, {},
                             FAULT_SWEEP_SECONDS - 60);
}

TEST(FaultSweepTest, TheSampleRunsAndPasses) {
    const sweep::Run run = runSweep({"--sample", "--build", PINGPONG_BUILD_DIR});
    std::printf("%s", run.output.c_str());
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("cases run, 0 failed"), std::string::npos) << run.output;
}

// With no clean start after it, a kill just after the journal took records leaves them on disk,
// undelivered: the ledger counts them lost.
TEST(FaultSweepTest, RecordsLeftUndeliveredAreFoundLost) {
    const sweep::Run run = runSweep({"--build", PINGPONG_BUILD_DIR, "--no-recovery", "--no-dry-run", "--case",
                                     "tracker write Caches/RZTrackDirectory/*-*-*.journal#1 kill-after"});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("lost: "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("1 cases run, 1 failed"), std::string::npos) << run.output;
}

// A build without the road's program: the road cannot be swept, and the sweep fails.
TEST(FaultSweepTest, AMissingProgramFailsTheSweep) {
    const std::string build = plat::Paths::tmp() + "/fault-sweep-build";
    std::filesystem::remove_all(build);
    for (const char* folder : {"/tests/sweep", "/tests/support"})
        std::filesystem::create_directories(build + folder);
    std::filesystem::copy_file(PINGPONG_BUILD_DIR "/tests/sweep/fault_sweep",
                               build + "/tests/sweep/fault_sweep");
    std::filesystem::copy_file(PINGPONG_BUILD_DIR "/tests/support/libfault_shim.so",
                               build + "/tests/support/libfault_shim.so");
    const sweep::Run run = runSweep({"--build", build, "--road", "tracker"});
    EXPECT_EQ(run.status, 1) << run.output;
    EXPECT_NE(run.output.find("cannot sweep: no " + build + "/tools/track_demo/track_demo"),
              std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("1 road(s) could not be swept"), std::string::npos) << run.output;
}

// A command line the script cannot take stops it before anything runs, saying why, with status 2.
TEST(FaultSweepTest, ABadCommandLineIsRefused) {
    struct Case {
        std::vector<std::string> args;
        const char* said;
    } cases[] = {
        {{"--road", "bowling"}, "no road 'bowling'"},
        {{"--jobs", "0"}, "--jobs wants a positive whole number"},
        {{"--case"}, "--case needs a value"},
        {{"--sideways"}, "unknown option '--sideways'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        const sweep::Run run = runSweep(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.output.find(std::string("fault-sweep: ") + c.said), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("usage: scripts/fault-sweep"), std::string::npos) << run.output;
    }
}

} // namespace
