// The fault sweep as CI runs it: scripts/fault-sweep --sample on this build, whose cases must all
// run and pass; and the sweep's own honesty: a case whose records are lost fails it, a road whose
// program is missing is a failure, not a pass, and every case names its call and fault in a rule
// the fault shim takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "CallList.h"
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

// A road may leave one case in five unreached (a call that comes or not with timing), no more.
TEST(FaultSweepTest, ARoadFailsWithMoreThanOneCaseInFiveNotReached) {
    struct Case {
        size_t notReached, run;
        bool fails;
    };
    for (const Case& c : {Case{0, 0, false}, Case{0, 1, false}, Case{1, 1, true}, Case{1, 4, true},
                          Case{1, 5, false}, Case{2, 5, true}, Case{2, 10, false}, Case{3, 10, true}}) {
        SCOPED_TRACE(std::to_string(c.notReached) + " of " + std::to_string(c.run));
        EXPECT_EQ(sweep::tooManyNotReached(c.notReached, c.run), c.fails);
    }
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
        {{"--random", "some"}, "--random wants a whole number"},
        {{"--seed", "-3"}, "--seed wants a whole number"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        const sweep::Run run = runSweep(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.output.find(std::string("fault-sweep: ") + c.said), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("usage: scripts/fault-sweep"), std::string::npos) << run.output;
    }
}

// Every case of every kind of call, with each of its variants, is named by an id that names it
// again, and says its fault in a rule the shim takes: a rule it refused would end every run of
// that variant at its start, and the case would find only a broken run.
TEST(FaultSweepTest, EveryCaseIsNamedAgainByItsIdAndItsRuleIsTaken) {
    const std::string home = plat::Paths::tmp() + "/fault-sweep-rules/home";
    std::filesystem::create_directories(home);
    for (const char* kind : {"read", "update", "create", "write", "data", "rename", "link", "unlink", "mkdir",
                             "sync", "size", "lock"}) {
        SCOPED_TRACE(kind);
        ASSERT_FALSE(sweep::knownErrors(kind).empty());
        sweep::Call call;
        call.kind = kind;
        call.relative = "Preferences/.pingpong.plist.tmp-Ab12Cd";
        call.pattern = sweep::patternOf(call.relative);
        call.total = 3;
        std::vector<std::string> variants;
        for (const sweep::Case& c : sweep::casesOf("match", call)) {
            SCOPED_TRACE(c.id());
            variants.push_back(c.variant);
            sweep::Case again;
            ASSERT_TRUE(sweep::caseOfId(c.id(), &again));
            EXPECT_EQ(again.id(), c.id());
            EXPECT_EQ(again.rule(home), c.rule(home));
            const sweep::Run run = sweep::runProgram(
                "rule", "/bin/true", {},
                {{"LD_PRELOAD", PINGPONG_FAULT_SHIM}, {"PINGPONG_FAULTS", c.rule(home)}}, 30);
            EXPECT_EQ(run.status, 0) << c.rule(home) << "\n" << run.output;
        }
        // Each error the call can return, once and for the rest of the run, and the kills.
        for (const std::string& error : sweep::knownErrors(kind))
            EXPECT_NE(std::find(variants.begin(), variants.end(), "once:" + error), variants.end()) << error;
        for (const char* variant : {"full", "kill-before", "kill-after"})
            EXPECT_NE(std::find(variants.begin(), variants.end(), variant), variants.end()) << variant;
    }
}

} // namespace
