// A program that links the crash reporter behaves as it would without it until it crashes, and
// then ends by its crash's signal with its report in place: whatever its signal handlers, its
// crash callback and its own system-call filters do. Each case runs crash_host in a process of
// its own.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "CrashChild.h"
#include "crash/LogWriter.h"
#include "platform/Sanitizers.h"

#if defined(CRASH_HOST_PATH)

using namespace crashtest;

namespace {

ChildRun runHost(const std::vector<std::string>& args) {
    return runChild(CRASH_HOST_PATH, args);
}

// The process ended by SIGSEGV with its whole report in place, the crashed thread's first frame
// the NULL store, and no temporary file beside it.
void expectReportedCrash(const ChildRun& run) {
    EXPECT_EQ(run.termsig, SIGSEGV) << "exit status " << run.exitStatus;
    ASSERT_NE(run.report, nullptr) << run.error.description;
    EXPECT_EQ(run.report->signalInfo().name(), "SIGSEGV");
    const crash::ReduvoCrashReportThreadInfo* thread = crashedThread(*run.report);
    ASSERT_NE(thread, nullptr);
    ASSERT_FALSE(thread->stackFrames().empty());
    const auto& symbol = thread->stackFrames().front().symbolInfo();
    EXPECT_TRUE(symbol && symbol->symbolName().find("nullStore") != std::string::npos);
    const std::filesystem::path folder = std::filesystem::path(run.reportPath).parent_path();
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

struct CallbackLine {
    std::string what;
    long result = -2;
    int status = -2;
};

CallbackLine callbackLine(const ChildRun& run) {
    CallbackLine line;
    std::istringstream(readAll(run.folder + "/home/callback.txt")) >> line.what >> line.result >> line.status;
    return line;
}

// What the callback said of the program's global objects: "standing", "destroyed", or empty.
std::string globals(const ChildRun& run) {
    std::istringstream lines(readAll(run.folder + "/home/callback.txt"));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("globals ", 0) == 0)
            return line.substr(8);
    return "";
}

// Whether some frame of the thread names `function`.
bool names(const crash::ReduvoCrashReportThreadInfo& thread, const char* function) {
    for (const auto& frame : thread.stackFrames())
        if (frame.symbolInfo() && frame.symbolInfo()->symbolName().find(function) != std::string::npos)
            return true;
    return false;
}

// Runs each argument list in a host of its own, all at once.
std::vector<ChildRun> runHosts(const std::vector<std::vector<std::string>>& argLists, int boundSeconds) {
    std::vector<std::future<ChildRun>> runs;
    for (const std::vector<std::string>& args : argLists)
        runs.push_back(std::async(std::launch::async, [args, boundSeconds] {
            return runChild(CRASH_HOST_PATH, args, false, "", boundSeconds);
        }));
    std::vector<ChildRun> done;
    for (std::future<ChildRun>& run : runs)
        done.push_back(run.get());
    return done;
}

} // namespace

TEST(CrashHostTest, AnExitFromAHandlerOnTheAlternateStackEndsWithItsStatus) {
    for (const char* thread : {"main", "thread"}) {
        for (const char* reporter : {"linked", "enabled"}) {
            SCOPED_TRACE(std::string(thread) + ", reporter " + reporter);
            const ChildRun run = runHost({"exit-on-altstack", thread, reporter});
            EXPECT_EQ(run.termsig, 0);
            EXPECT_EQ(run.exitStatus, 5);
            if (std::string(reporter) == "enabled") {
                EXPECT_FALSE(std::filesystem::exists(run.reportPath)) << "a report without a crash";
            }
        }
    }
}

TEST(CrashHostTest, ACrashOnTheMainThreadOrAnotherIsReported) {
    for (const char* thread : {"main", "thread"}) {
        SCOPED_TRACE(thread);
        expectReportedCrash(runHost({"crash", thread}));
    }
}

// The callback's child runs on the alternate stack the callback runs on, and calls exit.
TEST(CrashHostTest, AChildThatTheCrashCallbackForksEndsWithTheStatusItAsksFor) {
    const ChildRun run = runHost({"callback", "fork-exit"});
    expectReportedCrash(run);
    const CallbackLine line = callbackLine(run);
    EXPECT_EQ(line.what, "fork-exit");
    EXPECT_TRUE(WIFEXITED(line.status) && WEXITSTATUS(line.status) == 0) << "child status " << line.status;
}

// A helper that the callback starts runs, or the callback learns that it did not. With a thread
// that nothing can stop, the process can no longer execute anything after its crash.
TEST(CrashHostTest, AHelperThatTheCrashCallbackStartsRunsOrTheCallbackIsToldItDidNot) {
    for (const char* how : {"spawn", "fork-exec"}) {
        for (const bool blocked : {false, true}) {
            SCOPED_TRACE(std::string(how) + (blocked ? ", a thread blocks every signal" : ""));
            std::vector<std::string> args{"callback", how};
            if (blocked)
                args.push_back("blocked");
            const ChildRun run = runHost(args);
            expectReportedCrash(run);
            const CallbackLine line = callbackLine(run);
            ASSERT_EQ(line.what, how);
            const bool ran = std::filesystem::exists(run.folder + "/home/helper-ran");
            // posix_spawn's answer says whether the helper started; a forked child's status,
            // whether its execv did.
            const bool toldRan = std::string(how) == "spawn"
                                     ? line.result == 0
                                     : WIFEXITED(line.status) && WEXITSTATUS(line.status) == 0;
            EXPECT_EQ(toldRan, ran) << "told " << line.result << ", status " << line.status;
            if (!blocked) {
                EXPECT_TRUE(ran);
            }
        }
    }
}

// A second thread that crashes while the crash callback runs waits for it: the callback runs to its
// end before anything ends the process.
TEST(CrashHostTest, ASecondCrashWaitsForTheFirstCrashsCallbackToEnd) {
    const ChildRun run = runHost({"callback", "second-crash"});
    expectReportedCrash(run);
    EXPECT_EQ(callbackLine(run).what, "callback-ended");
}

// The main thread calls exit(0) as a long crash callback begins: the whole of the exit waits for
// the callback to end (the program's global objects still stand when it does) and the crash's
// signal ends the process, also under the host's permissive filter, where the reporter puts no
// filter of its own and only that wait holds the exit.
TEST(CrashHostTest, AnExitDuringALongCrashCallbackWaitsForItsEnd) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"long-callback-exit"},
                                                 std::vector<std::string>{"long-callback-exit", "filter"}}) {
        SCOPED_TRACE(args.size() == 1 ? "no filter" : "the host's filter");
        const ChildRun run = runHost(args);
        expectReportedCrash(run);
        EXPECT_EQ(callbackLine(run).what, "callback-ended");
        EXPECT_EQ(globals(run), "standing");
    }
}

// A crash callback that never returns does not keep the process alive: the crash's signal ends it
// at the crash's bound (10 s), whether another thread calls exit meanwhile (it waits no longer
// than that, with or without the host's filter) or nothing else happens.
TEST(CrashHostTest, AHungCrashCallbackEndsTheProcessAtTheCrashsBound) {
    const std::vector<std::vector<std::string>> cases = {
        {"hung-callback"}, {"hung-callback", "exit"}, {"hung-callback", "exit", "filter"}};
    const std::vector<ChildRun> runs = runHosts(cases, 30);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(testing::PrintToString(cases[i]));
        EXPECT_FALSE(runs[i].timedOut);
        expectReportedCrash(runs[i]);
        EXPECT_EQ(callbackLine(runs[i]).what, "callback-began");
    }
}

// Where the crash's bound cannot be armed (the host's filter refuses the timer), the callback is
// not run: nothing could end one that never returns.
TEST(CrashHostTest, ACrashWhoseBoundCannotBeArmedRunsNoCallback) {
    const std::vector<ChildRun> runs = runHosts({{"hung-callback", "no-timer"}}, 30);
    EXPECT_FALSE(runs[0].timedOut);
    expectReportedCrash(runs[0]);
    EXPECT_EQ(callbackLine(runs[0]).what, "");
}

// A child forked from a program with threads has one thread: its report lists that one alone, not
// the threads its parent had started.
TEST(CrashHostTest, AForkedChildsReportListsItsOwnThreadAlone) {
    const ChildRun run = runHost({"forked-crash"});
    expectReportedCrash(run);
    ASSERT_NE(run.report, nullptr);
    EXPECT_EQ(run.report->threads().size(), 1u);
}

TEST(CrashHostTest, AProgramUnderASystemCallFilterOfItsOwnGetsItsReport) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"a filter that kills on seccomp()", {"filter", "kill-seccomp"}},
        {"the same, with a thread that blocks every signal", {"filter", "kill-seccomp", "blocked"}},
        {"a worker with a filter of its own, and a thread that blocks every signal",
         {"filter", "private-worker", "blocked"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        expectReportedCrash(runHost(c.args));
    }
}

// The main thread has begun to exit when another thread crashes, and is past the reporter's exit
// wait: the process still ends by the crash's signal, not by the exit's status nor by a signal of
// a filter. Blocking every signal, it cannot be stopped while the report is written, and is held
// at the end of its exit's work while a crash callback runs; stopped, it stays where it stopped
// while the callback runs, and the program's global objects still stand.
TEST(CrashHostTest, AThreadInsideExitWhenTheCrashComesCannotEndTheProcess) {
    struct Case {
        const char* what;
        const char* how; // crash_host's inside-exit argument, if any
    };
    for (const Case& c :
         {Case{"stoppable, no crash callback", nullptr}, Case{"stoppable, a crash callback runs", "callback"},
          Case{"blocking every signal, a crash callback runs", "blocked"}}) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args{"inside-exit"};
        if (c.how)
            args.push_back(c.how);
        const ChildRun run = runHost(args);
        EXPECT_EQ(run.termsig, SIGSEGV) << "exit status " << run.exitStatus;
        ASSERT_NE(run.report, nullptr) << run.error.description;
        EXPECT_NE(crashedThread(*run.report), nullptr);
        if (c.how) {
            EXPECT_EQ(callbackLine(run).what, "main-held");
        }
        if (c.how && std::string(c.how) == "callback") {
            EXPECT_EQ(globals(run), "standing");
        }
    }
}

// A crash callback that allocates and writes a file of its own while the main thread, stopped in
// its exit work (perhaps inside the allocator), is held there finishes promptly: the C library's
// allocator gives each thread an arena of its own, and the callback waits for nothing the held
// thread has. The sanitizer's allocator has locks of the whole process, which the held thread may
// hold: there the callback may wait for the crash's bound, which still ends the process.
TEST(CrashHostTest, ACallbackThatAllocatesWhileAnotherThreadIsInExitFinishesPromptly) {
    const std::vector<ChildRun> runs = runHosts({{"inside-exit", "allocating"}}, 30);
    const ChildRun& run = runs[0];
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.termsig, SIGSEGV) << "exit status " << run.exitStatus;
    ASSERT_NE(run.report, nullptr) << run.error.description;
    const CallbackLine line = callbackLine(run);
#if defined(PINGPONG_ADDRESS_SANITIZER)
    if (line.what.empty())
        return; // held to the bound, as above
#endif
    ASSERT_EQ(line.what, "allocated");
    EXPECT_LT(line.result, 1000) << "milliseconds";
    EXPECT_NE(readAll(run.folder + "/home/callback.txt").find("main-held"), std::string::npos);
}

// A real-time signal the program handles itself stays its own, whether its handler came before
// the reporter was enabled (the reporter stops threads with another) or after (the reporter then
// takes another as the crash comes): the program's handler gets each of its six signals, and no
// other. So do the real-time signals a program blocks after enabling and takes with sigwaitinfo:
// none of the reporter's reaches it. The other threads are stopped for the report (their frames
// are there) wherever a real-time signal is left to the reporter.
TEST(CrashHostTest, AProgramsOwnRealTimeSignalStaysItsOwn) {
    struct Case {
        const char* how;
        const char* arrivalLine;
        int arrivals;
        bool othersStopped;
    };
    for (const Case& c :
         {Case{"before", "rt-signal", 6, true}, Case{"after", "rt-signal", 6, true},
          Case{"sigwait-one", "rt-sigwait", 0, true}, Case{"sigwait-all", "rt-sigwait", 0, false}}) {
        SCOPED_TRACE(c.how);
        const ChildRun run = runHost({"rt-signal", c.how});
        expectReportedCrash(run);
        std::istringstream lines(readAll(run.folder + "/home/callback.txt"));
        int arrivals = 0;
        for (std::string line; std::getline(lines, line);)
            arrivals += line.rfind(c.arrivalLine, 0) == 0 ? 1 : 0;
        EXPECT_EQ(arrivals, c.arrivals);
        ASSERT_NE(run.report, nullptr);
        size_t withFrames = 0;
        for (const auto& thread : run.report->threads())
            withFrames += !thread.crashed() && !thread.stackFrames().empty() ? 1 : 0;
        if (c.othersStopped) {
            EXPECT_GE(withFrames, 1u);
        }
    }
}

// A thread that blocks every signal but its fault (a graphics driver's worker) crashes, by a fault
// or by abort: every other thread leaves the stop signal open, is stopped, and is in the report
// with its frames.
TEST(CrashHostTest, ACrashOnAThreadThatBlocksEverySignalButItsFaultStillStopsTheOthers) {
    struct Case {
        const char* how;
        int signo;
        const char* function;
    };
    for (const Case& c : {Case{"segv", SIGSEGV, "nullStore"}, Case{"abort", SIGABRT, "abortInTheDriver"}}) {
        SCOPED_TRACE(c.how);
        const ChildRun run = runHost({"driver-mask", c.how});
        EXPECT_EQ(run.termsig, c.signo) << "exit status " << run.exitStatus;
        ASSERT_NE(run.report, nullptr) << run.error.description;
        const crash::ReduvoCrashReportThreadInfo* crashed = crashedThread(*run.report);
        ASSERT_NE(crashed, nullptr);
        EXPECT_TRUE(names(*crashed, c.function));
        EXPECT_EQ(run.report->threads().size(), 6u);
        for (const auto& thread : run.report->threads())
            EXPECT_FALSE(thread.stackFrames().empty()) << "thread " << thread.threadNumber();
    }
}

// A host whose filter traps a call the reporter makes (SECCOMP_RET_TRAP), with a SIGSYS handler on
// the alternate stack that makes the call for it or with none: the crashed thread's frames are
// its own (a handler's frame landing where the crash's did takes nothing from them), and the
// crash's signal ends the process.
TEST(CrashHostTest, ACallTheHostsFilterTrapsCostsNeitherTheFramesNorTheEnd) {
#if defined(__x86_64__)
    std::vector<std::vector<std::string>> cases;
    for (const char* call : {"tgkill", "rt_tgsigqueueinfo", "getdents64"})
        for (const char* handler : {"handler", "no-handler"})
            cases.push_back({"trap", call, handler});
    const std::vector<ChildRun> runs = runHosts(cases, 30);
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i][1] + ", " + cases[i][2]);
        EXPECT_FALSE(runs[i].timedOut);
        expectReportedCrash(runs[i]);
    }
#else
    GTEST_SKIP() << "the host's broker is written for x86-64";
#endif
}

// A thread that blocks every signal and never stops computing cannot answer the stop signal: the
// report does not wait for it, neither for as long as a thread that only waits for a processor
// would be waited for nor for the answers' own bound. The margin is for the report's writing and
// the process's end on busy cores (tens of milliseconds; rarely a few hundred, as the disk syncs).
TEST(CrashHostTest, ABusyThreadThatBlocksEverySignalIsNotWaitedFor) {
    const ChildRun run = runHost({"blocked-busy"});
    expectReportedCrash(run);
    int64_t crashedNs = 0;
    std::ifstream(run.folder + "/home/crash-time") >> crashedNs;
    ASSERT_GT(crashedNs, 0);
    constexpr int64_t kMarginMs = 750;
    EXPECT_LT(run.endedNs - crashedNs, (crash::kThreadStopTimeoutMs + kMarginMs) * 1000000)
        << "the crash took " << (run.endedNs - crashedNs) / 1000000 << " ms";
}

#endif // CRASH_HOST_PATH
