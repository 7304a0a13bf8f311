// A program that links the crash reporter behaves as it would without it until it crashes, and
// then ends by its crash's signal with its report in place: whatever its signal handlers, its
// crash callback and its own system-call filters do. Each case runs crash_host in a process of
// its own.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "CrashChild.h"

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

// The main thread calls exit(0) as a long crash callback begins: the exit waits for the callback
// to end and the crash's signal ends the process, also under the host's permissive filter, where
// the reporter puts no filter of its own and only that wait holds the exit.
TEST(CrashHostTest, AnExitDuringALongCrashCallbackWaitsForItsEnd) {
    for (const std::vector<std::string>& args : {std::vector<std::string>{"long-callback-exit"},
                                                 std::vector<std::string>{"long-callback-exit", "filter"}}) {
        SCOPED_TRACE(args.size() == 1 ? "no filter" : "the host's filter");
        const ChildRun run = runHost(args);
        expectReportedCrash(run);
        EXPECT_EQ(callbackLine(run).what, "callback-ended");
    }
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
// handler: the process still ends by the crash's signal, not by the exit's status nor by a
// signal of a filter. Blocking every signal, it cannot be stopped while the report is written;
// stopped, it goes on while a crash callback runs, and reaches the end of its exit before the
// callback returns.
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
            EXPECT_EQ(callbackLine(run).what, "main-ended");
        }
    }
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

#endif // CRASH_HOST_PATH
