// Whole crashes in child processes: crash_demo enables the reporter and crashes; the report it
// leaves must decode, name the right signal and the crashed thread's frames, and (where gdb is
// installed) agree with gdb's backtrace of the same crash's core file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "BuildId.h"
#include "CrashChild.h"
#include "crash/ReduvoCrashReport.h"

#if defined(CRASH_DEMO_PATH)

using namespace crash;
using crashtest::crashedThread;

namespace {

using crashtest::readAll;
using Crash = crashtest::ChildRun;

// Runs crash_demo MODE [ARGS] in a folder of its own; with `core`, lets the kernel write a core file
// there. `asanOptions` are added to AddressSanitizer's, where it runs.
Crash runDemo(const std::vector<std::string>& modeAndArgs, bool core = false,
              const std::string& asanOptions = "") {
    return crashtest::runChild(CRASH_DEMO_PATH, modeAndArgs, core, asanOptions);
}

Crash runDemo(const std::string& mode, bool core = false) {
    return runDemo(std::vector<std::string>{mode}, core);
}

std::vector<std::string> frameNames(const ReduvoCrashReportThreadInfo& thread) {
    std::vector<std::string> names;
    for (const auto& frame : thread.stackFrames())
        names.push_back(frame.symbolInfo() ? frame.symbolInfo()->symbolName() : "?");
    return names;
}

bool namesFunction(const std::vector<ReduvoCrashReportStackFrameInfo>& frames, const std::string& function) {
    for (const auto& frame : frames)
        if (frame.symbolInfo() && frame.symbolInfo()->symbolName().find(function) != std::string::npos)
            return true;
    return false;
}

// The report's top-level field numbers in file order, each run of repeated fields once.
std::vector<uint64_t> topLevelFields(const std::string& bytes) {
    std::vector<uint64_t> fields;
    size_t at = 8; // "rvcrash" and the version byte
    auto varint = [&](uint64_t* value) {
        *value = 0;
        for (int shift = 0; at < bytes.size() && shift < 64; shift += 7) {
            const auto byte = static_cast<uint8_t>(bytes[at++]);
            *value |= uint64_t{byte & 0x7fu} << shift;
            if ((byte & 0x80) == 0)
                return true;
        }
        return false;
    };
    uint64_t key = 0, length = 0;
    while (at < bytes.size() && varint(&key)) {
        if ((key & 7) == 2 && varint(&length))
            at += length;
        else if ((key & 7) == 0)
            varint(&length);
        else
            break;
        if (fields.empty() || fields.back() != key >> 3)
            fields.push_back(key >> 3);
    }
    return fields;
}

} // namespace

TEST(CrashDemoTest, NullStoreThreeCallsDeepNamesEveryFrameWithoutFramePointers) {
    const Crash crash = runDemo("segv");
    EXPECT_EQ(crash.termsig, SIGSEGV);
    ASSERT_NE(crash.report, nullptr) << crash.error.description;
    EXPECT_EQ(crash.report->signalInfo().name(), "SIGSEGV");
    EXPECT_EQ(crash.report->signalInfo().code(), "SEGV_MAPERR");
    EXPECT_EQ(crash.report->signalInfo().address(), 0u);
    const ReduvoCrashReportThreadInfo* thread = crashedThread(*crash.report);
    ASSERT_NE(thread, nullptr);
    const std::vector<std::string> names = frameNames(*thread);
    ASSERT_GE(names.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
              (std::vector<std::string>{"f3", "f2", "f1", "main"}));
    EXPECT_FALSE(thread->registers().empty());
}

TEST(CrashDemoTest, UnderAnOpenUmaskEveryFolderAndTheReportArePrivate) {
    const mode_t saved = umask(0);
    const Crash crash = runDemo("segv");
    umask(saved);
    ASSERT_NE(crash.report, nullptr) << crash.error.description;
    const std::string home = crash.folder + "/home";
    std::vector<std::filesystem::path> paths{home};
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home))
        paths.push_back(entry.path());
    bool sawReport = false;
    for (const auto& path : paths) {
        struct stat info {};
        ASSERT_EQ(lstat(path.c_str(), &info), 0) << path;
        EXPECT_EQ(info.st_mode & 0777, S_ISDIR(info.st_mode) ? 0700u : 0600u) << path;
        sawReport = sawReport || path == crash.reportPath;
    }
    EXPECT_TRUE(sawReport) << crash.reportPath;
}

TEST(CrashDemoTest, EachWayOfCrashingLeavesADecodableReportWithItsSignal) {
    struct Case {
        const char* mode;
        int signal;
        const char* name;
        const char* code; // nullptr: not checked
    };
    for (const Case& c :
         {Case{"abort", SIGABRT, "SIGABRT", nullptr}, Case{"exception", SIGABRT, "SIGABRT", nullptr},
          Case{"fpe", SIGFPE, "SIGFPE", "FPE_INTDIV"}, Case{"overflow", SIGSEGV, "SIGSEGV", nullptr}}) {
        SCOPED_TRACE(c.mode);
        const Crash crash = runDemo(c.mode);
        EXPECT_EQ(crash.termsig, c.signal);
        ASSERT_NE(crash.report, nullptr) << crash.error.description;
        EXPECT_EQ(crash.report->signalInfo().name(), c.name);
        if (c.code) {
            EXPECT_EQ(crash.report->signalInfo().code(), c.code);
        }
        if (c.signal == SIGABRT) {
            EXPECT_EQ(crash.report->signalInfo().address(), 0u); // sent, not a fault: no address
        }
        const ReduvoCrashReportThreadInfo* thread = crashedThread(*crash.report);
        ASSERT_NE(thread, nullptr);
        EXPECT_FALSE(thread->stackFrames().empty());
        EXPECT_EQ(crash.report->hasExceptionInfo(), std::string(c.mode) == "exception");
    }
}

TEST(CrashDemoTest, UncaughtExceptionIsRecordedWithItsTypeAndMessage) {
    const Crash crash = runDemo("exception");
    ASSERT_NE(crash.report, nullptr) << crash.error.description;
    ASSERT_TRUE(crash.report->hasExceptionInfo());
    EXPECT_EQ(crash.report->exceptionInfo()->exceptionName(), "std::runtime_error");
    EXPECT_EQ(crash.report->exceptionInfo()->exceptionReason(), "the demo threw and nobody caught it");
    // Report info, system, machine, application, process, threads, images, exception, signal.
    EXPECT_EQ(topLevelFields(readAll(crash.reportPath)), (std::vector<uint64_t>{9, 1, 8, 2, 7, 3, 4, 5, 6}));
    // The throw's stack, through the function that threw.
    bool names_thrower = false;
    for (const auto& frame : crash.report->exceptionInfo()->stackFrames())
        names_thrower |= frame.symbolInfo() &&
                         frame.symbolInfo()->symbolName().find("throw_uncaught") != std::string::npos;
    EXPECT_TRUE(names_thrower);
}

// Two threads throw at the same moment: one of the two exceptions is recorded whole (its type,
// its message and its own stack), on the thread that threw it. Races show up only now and then,
// hence many runs.
TEST(CrashDemoTest, TwoThreadsThrowingTogetherLeaveOneWholeExceptionRecord) {
    struct Thrown {
        const char* type;
        const char* reason;
        const char* thrower;
    };
    const Thrown kinds[] = {{"std::runtime_error", "the demo threw and nobody caught it", "throw_uncaught"},
                            {"std::logic_error", "the second thread threw too", "throw_logic_error"}};
    for (int run = 0; run < 50 && !HasFailure(); ++run) {
        SCOPED_TRACE(run);
        const Crash crash = runDemo("two-exceptions");
        EXPECT_EQ(crash.termsig, SIGABRT);
        ASSERT_NE(crash.report, nullptr) << crash.error.description;
        ASSERT_TRUE(crash.report->hasExceptionInfo());
        const auto& exception = *crash.report->exceptionInfo();
        const Thrown* kind = nullptr;
        for (const Thrown& k : kinds)
            if (exception.exceptionName() == k.type)
                kind = &k;
        ASSERT_NE(kind, nullptr) << "type '" << exception.exceptionName() << "'";
        const Thrown& other = kind == &kinds[0] ? kinds[1] : kinds[0];
        EXPECT_EQ(exception.exceptionReason(), kind->reason);
        EXPECT_TRUE(namesFunction(exception.stackFrames(), kind->thrower));
        EXPECT_FALSE(namesFunction(exception.stackFrames(), other.thrower));
        const ReduvoCrashReportThreadInfo* thread = crashedThread(*crash.report);
        ASSERT_NE(thread, nullptr);
        EXPECT_TRUE(namesFunction(thread->stackFrames(), kind->thrower)) << "the crashed thread threw it";
    }
}

// A library opened after the reporter was enabled is in the report: its frames are named, the walk
// goes on through it to main, and its image carries its path and build-id.
namespace {

std::string besideDemoModule(const std::string& name) {
    const std::string module = CRASH_DEMO_MODULE;
    return module.substr(0, module.rfind('/') + 1) + name;
}

} // namespace

// Libraries opened after enabling (the 70th of them too), one loaded where another was closed
// (also while other threads open and close libraries, the crash coming while the loader says it is
// changing its list: a few runs, as the moment the report reads the list varies), one linked
// without .eh_frame_hdr, one whose only call-frame table is its file's .debug_frame: the report
// names the library the crash is in, its build-id and its frames, and not the library that was
// closed.
TEST(CrashDemoTest, ACrashInALibraryOpenedAfterEnablingNamesItsFramesAndItsImage) {
    struct Case {
        const char* mode;
        std::string image;  // in the demo's home when relative
        const char* caller; // the demo's function that called into the library
        int runs = 1;
    };
    const char* const opened = "crash_in_opened_library";
    const char* const reloaded = "crash_in_reloaded_library";
    for (const Case& c : {Case{"dlopen", CRASH_DEMO_MODULE, opened},
                          Case{"late-libraries", "late-69.so", "crash_in_late_libraries"},
                          Case{"reloaded", besideDemoModule("crash_demo_module_b.so"), reloaded},
                          Case{"reloaded-storm", besideDemoModule("crash_demo_module_b.so"), reloaded, 3},
                          Case{"no-eh-frame-hdr", besideDemoModule("crash_demo_module_nohdr.so"), opened},
                          Case{"debug-frame", besideDemoModule("crash_demo_module_debug_frame.so"), opened}})
        for (int run = 0; run < c.runs; ++run) {
            SCOPED_TRACE(testing::Message() << c.mode << ", run " << run);
            const Crash crash = runDemo(c.mode);
            EXPECT_EQ(crash.termsig, SIGSEGV);
            ASSERT_NE(crash.report, nullptr) << crash.error.description;
            const ReduvoCrashReportThreadInfo* thread = crashedThread(*crash.report);
            ASSERT_NE(thread, nullptr);
            const std::vector<std::string> names = frameNames(*thread);
            ASSERT_GE(names.size(), 4u);
            EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
                      (std::vector<std::string>{"demo_module_inner", "demo_module_outer", c.caller, "main"}));
            const std::string expected =
                c.image[0] == '/'
                    ? c.image
                    : std::filesystem::canonical(crash.folder + "/home").string() + "/" + c.image;
            const ReduvoCrashReportBinaryImageInfo* module = nullptr;
            for (const auto& image : crash.report->images()) {
                if (image.imageName() == expected)
                    module = &image;
                if (std::string(c.mode).starts_with("reloaded")) {
                    EXPECT_NE(image.imageName(), CRASH_DEMO_MODULE) << "the closed library is listed";
                }
            }
            ASSERT_NE(module, nullptr) << "no image " << expected;
            ASSERT_TRUE(module->imageUUID());
            EXPECT_EQ(*module->imageUUID(), crashtest::buildIdOfFile(expected));
            EXPECT_LT(thread->stackFrames()[0].instructionPointer() - module->imageBaseAddress(),
                      module->imageSize());
        }
}

TEST(CrashDemoTest, StackOverflowReportIsCutAtTheFrameLimit) {
    const Crash crash = runDemo("overflow");
    ASSERT_NE(crash.report, nullptr) << crash.error.description;
    const ReduvoCrashReportThreadInfo* thread = crashedThread(*crash.report);
    ASSERT_NE(thread, nullptr);
    EXPECT_LE(thread->stackFrames().size(), 512u);
    EXPECT_GT(thread->stackFrames().size(), 100u);
}

TEST(CrashDemoTest, TwoThreadsCrashingTogetherLeaveOneCompleteReport) {
    const Crash crash = runDemo("two-threads");
    EXPECT_EQ(crash.termsig, SIGSEGV);
    ASSERT_NE(crash.report, nullptr) << crash.error.description;
    int crashed = 0;
    for (const auto& thread : crash.report->threads())
        crashed += thread.crashed() ? 1 : 0;
    EXPECT_EQ(crashed, 1);
    const ReduvoCrashReportThreadInfo* thread = crashedThread(*crash.report);
    ASSERT_NE(thread, nullptr);
    const std::vector<std::string> names = frameNames(*thread);
    ASSERT_GE(names.size(), 3u);
    EXPECT_EQ(names[0], "f3");
    // No temporary file is left beside the report.
    const std::filesystem::path folder = std::filesystem::path(crash.reportPath).parent_path();
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        EXPECT_EQ(entry.path().extension(), entry.is_directory() ? "" : ".rvcrash") << entry.path();
}

// A thread that cannot be stopped (it blocks every signal) ends the process the moment the report
// is begun or while it is written, by each way a process ends itself: the crash still ends the
// process, its report whole and in place.
TEST(CrashDemoTest, AThreadThatBlocksEverySignalCannotEndTheProcessUnderItsReport) {
    // Also 2 ms after the report began, and for _exit 2 s after it.
    for (const char* call : {"exit", "_exit", "exit_group"}) {
        for (const char* when : {"started", "writing", "2", "2000"}) {
            if (std::string(when) == "2000" && std::string(call) != "_exit")
                continue;
            SCOPED_TRACE(std::string(call) + ", report " + when);
            const Crash crash = runDemo({"blocked-exit", call, when});
            EXPECT_EQ(crash.termsig, SIGSEGV) << "exit status " << crash.exitStatus;
            ASSERT_NE(crash.report, nullptr) << crash.error.description;
            const ReduvoCrashReportThreadInfo* thread = crashedThread(*crash.report);
            ASSERT_NE(thread, nullptr);
            EXPECT_EQ(frameNames(*thread).front(), "f3");
        }
    }
}

// Where the kernel takes no system-call filter, exit() itself waits for the report to be done.
TEST(CrashDemoTest, WithoutSystemCallFiltersExitStillWaitsForTheReport) {
    for (const char* when : {"started", "writing"}) {
        SCOPED_TRACE(std::string("report ") + when);
        const Crash crash = runDemo({"blocked-exit", "exit", when, "no-seccomp"});
        EXPECT_EQ(crash.termsig, SIGSEGV) << "exit status " << crash.exitStatus;
        ASSERT_NE(crash.report, nullptr) << crash.error.description;
        EXPECT_NE(crashedThread(*crash.report), nullptr);
    }
}

TEST(CrashDemoTest, TheNewestOfThreeHundredThreadsCannotEndTheProcessUnderTheReport) {
    const Crash crash = runDemo("threads-exit");
    EXPECT_EQ(crash.termsig, SIGSEGV) << "exit status " << crash.exitStatus;
    ASSERT_NE(crash.report, nullptr) << crash.error.description;
    const ReduvoCrashReportThreadInfo* thread = crashedThread(*crash.report);
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(frameNames(*thread).front(), "f3");
    EXPECT_GE(crash.report->threads().size() + crash.report->omittedThreadCount(), 301u);
}

// Threads of a small stack, with no alternate stack of their own making: a crash on one is reported
// like any other, and so is the overflow of its stack. (AddressSanitizer gives every thread an
// alternate stack of its own; the game's release build has no such thing, so neither has the demo.)
TEST(CrashDemoTest, ACrashOnAThreadOfA16KiBStackIsReported) {
    struct Case {
        const char* mode;
        std::vector<std::string> innermost;
    };
    for (const Case& c :
         {Case{"small-stack", {"f3", "f2", "f1"}}, Case{"small-stack-overflow", {"recurse"}}}) {
        SCOPED_TRACE(c.mode);
        const Crash crash = runDemo({c.mode}, false, ":use_sigaltstack=0");
        EXPECT_EQ(crash.termsig, SIGSEGV) << "exit status " << crash.exitStatus;
        ASSERT_NE(crash.report, nullptr) << crash.error.description;
        const ReduvoCrashReportThreadInfo* thread = crashedThread(*crash.report);
        ASSERT_NE(thread, nullptr);
        const std::vector<std::string> names = frameNames(*thread);
        ASSERT_GE(names.size(), c.innermost.size());
        EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + c.innermost.size()), c.innermost);
        EXPECT_FALSE(thread->registers().empty());
    }
}

#if defined(CRASH_GDB_PATH)
TEST(CrashDemoTest, ProgramCountersEqualGdbsBacktraceOfTheCoreFile) {
    const Crash crash = runDemo("segv", true);
    ASSERT_NE(crash.report, nullptr) << crash.error.description;
    std::string core = crash.folder + "/core";
    if (access(core.c_str(), R_OK) != 0) {
        GTEST_SKIP() << "no core file: the kernel's core_pattern sends cores elsewhere";
    }
    const std::string gdbOut = crash.folder + "/gdb.txt";
    const std::string command = std::string(CRASH_GDB_PATH) +
                                " -nx -batch -ex 'frame apply all -q p/x $pc' " + CRASH_DEMO_PATH + " " +
                                core + " > " + gdbOut + " 2>/dev/null";
    ASSERT_EQ(system(command.c_str()), 0);
    std::vector<uint64_t> gdbPcs;
    std::istringstream lines(readAll(gdbOut));
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find("= 0x");
        if (line.rfind("$", 0) == 0 && at != std::string::npos)
            gdbPcs.push_back(std::stoull(line.substr(at + 2), nullptr, 16));
    }
    const ReduvoCrashReportThreadInfo* thread = crashedThread(*crash.report);
    ASSERT_NE(thread, nullptr);
    std::vector<uint64_t> ours;
    for (const auto& frame : thread->stackFrames())
        ours.push_back(frame.instructionPointer());
    ASSERT_GE(gdbPcs.size(), 4u);
    ASSERT_GE(ours.size(), 4u);
    const size_t common = std::min(gdbPcs.size(), ours.size());
    EXPECT_EQ(std::vector<uint64_t>(ours.begin(), ours.begin() + common),
              std::vector<uint64_t>(gdbPcs.begin(), gdbPcs.begin() + common));
}
#endif

#endif // CRASH_DEMO_PATH
