// Every kind of crash at every moment a program may be in when it crashes (exiting, forked, on a
// small alternate stack of its own, alone or with other threads crashing at once, under a
// system-call filter of its own) leaves a whole report
// and ends the program by the crash's signal. Each cell runs crash_moments in a process of its own;
// a few run at a time.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <future>
#include <map>
#include <sstream>
#include <string>
#include <sys/auxv.h>
#include <sys/wait.h>
#include <vector>

#include "CrashChild.h"
#include "crash/SignalStacks.h"
#include "platform/Sanitizers.h"

#if defined(CRASH_MOMENTS_PATH)

using namespace crashtest;

namespace {

struct Kind {
    const char* name;
    int signo;
    const char* signalName;
    const char* function; // the crashing function, which some frame of the crashed thread names
};

constexpr Kind kKinds[] = {
    {"segv", SIGSEGV, "SIGSEGV", "crashBySegv"},
    {"abort", SIGABRT, "SIGABRT", "crashByAbort"},
    {"exception", SIGABRT, "SIGABRT", "crashByException"},
    {"overflow", SIGSEGV, "SIGSEGV", "crashByOverflow"},
};

const char* const kMoments[] = {
    "main",         "in-exit",          "exit-1ms",          "exit-3ms",
    "exit-10ms",    "eight-exiting",    "forked-worker",     "stack-2k",
    "stack-4k",     "stack-8k",         "stack-sigstksz",    "stack-16k",
    "filter-kills", "filter-kills-own", "filter-takes",      "filter-takes-inherited",
    "together-6k",  "together-8k",      "together-sigstksz",
};

// What crash_moments wrote to facts.txt: each line's first word and the numbers after it.
std::multimap<std::string, std::vector<long>> facts(const ChildRun& run) {
    std::multimap<std::string, std::vector<long>> found;
    std::istringstream lines(readAll(run.folder + "/home/facts.txt"));
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string name;
        words >> name;
        std::vector<long> numbers;
        for (long n; words >> n;)
            numbers.push_back(n);
        found.emplace(name, numbers);
    }
    return found;
}

long fact(const ChildRun& run, const std::string& name, size_t index = 0) {
    const auto all = facts(run);
    const auto it = all.find(name);
    return it != all.end() && index < it->second.size() ? it->second[index] : -1;
}

ChildRun runCell(const std::string& kind, const std::string& moment) {
    return runChild(CRASH_MOMENTS_PATH, {kind, moment});
}

// The run ended by the kind's signal, its report whole: it decodes, names that signal, marks a
// crashed thread whose frames reach the crashing function, carries the uncaught exception where
// there was one, and no temporary file is left beside it.
void expectWholeReport(const ChildRun& run, const Kind& kind) {
    EXPECT_EQ(run.termsig, kind.signo) << "exit status " << run.exitStatus;
    ASSERT_NE(run.report, nullptr) << "no whole report: " << run.error.description;
    EXPECT_EQ(run.report->signalInfo().name(), kind.signalName);
    const crash::ReduvoCrashReportThreadInfo* thread = crashedThread(*run.report);
    ASSERT_NE(thread, nullptr);
    bool named = false;
    for (const auto& frame : thread->stackFrames())
        named = named || (frame.symbolInfo() &&
                          frame.symbolInfo()->symbolName().find(kind.function) != std::string::npos);
    EXPECT_TRUE(named) << "no frame of " << kind.function << " among " << thread->stackFrames().size();
    if (std::string(kind.name) == "exception") {
        ASSERT_TRUE(run.report->hasExceptionInfo());
        EXPECT_NE(run.report->exceptionInfo()->exceptionName().find("runtime_error"), std::string::npos);
    }
    const std::filesystem::path folder = std::filesystem::path(run.reportPath).parent_path();
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

} // namespace

TEST(CrashMomentsTest, EveryKindOfCrashAtEveryMomentLeavesAWholeReportAndEndsByItsSignal) {
    struct Cell {
        const Kind* kind;
        std::string moment;
        std::future<ChildRun> run;
    };
    std::vector<Cell> cells;
    for (const Kind& kind : kKinds)
        for (const char* moment : kMoments)
            cells.push_back(Cell{&kind, moment, {}});
    // A few at a time: each cell is a process of its own, most of its time in the kernel.
    constexpr size_t kAtATime = 4;
    for (size_t first = 0; first < cells.size(); first += kAtATime) {
        const size_t end = std::min(cells.size(), first + kAtATime);
        for (size_t i = first; i < end; ++i)
            cells[i].run =
                std::async(std::launch::async, runCell, std::string(cells[i].kind->name), cells[i].moment);
        for (size_t i = first; i < end; ++i) {
            Cell& cell = cells[i];
            SCOPED_TRACE(std::string(cell.kind->name) + " " + cell.moment);
            const ChildRun run = cell.run.get();
            expectWholeReport(run, *cell.kind);
            if (cell.moment == "forked-worker") {
                // The worker's own report.
                ASSERT_NE(run.report, nullptr);
                ASSERT_TRUE(run.report->hasProcessInfo());
                EXPECT_EQ(static_cast<long>(run.report->processInfo()->processID()), fact(run, "worker"));
            }
            if (cell.moment.rfind("stack-", 0) == 0 || cell.moment.rfind("together-", 0) == 0) {
                // The thread's own stack took the signal where it can take any.
                const long size = fact(run, "altstack");
                ASSERT_GT(size, 0);
                EXPECT_EQ(fact(run, "altstack", 1),
                          static_cast<size_t>(size) >= crash::rvcrash_smallest_alternate_stack() ? 1 : 0);
#if !defined(PINGPONG_ADDRESS_SANITIZER) && !defined(PINGPONG_THREAD_SANITIZER)
                // Any stack that holds the kernel's signal frame and a few hundred bytes is the
                // host's to have: the handler leaves it at once.
                if (static_cast<size_t>(size) >= getauxval(AT_MINSIGSTKSZ) + 512) {
                    EXPECT_EQ(fact(run, "altstack", 1), 1) << size;
                }
#endif
            }
        }
    }
}

// A worker process forked before a crash may crash too, before or after the program: the report
// left is the program's, whichever comes last. A worker that outlives its program replaces a
// report of an earlier run, though, as the program would have.
TEST(CrashMomentsTest, AWorkersCrashNeverReplacesItsProgramsReport) {
    struct Case {
        const char* moment;
        const char* whose; // "program" or "worker"
    };
    for (const Case& c : {Case{"worker-after-parent", "program"}, Case{"worker-before-parent", "program"},
                          Case{"worker-outlives-parent", "worker"}}) {
        SCOPED_TRACE(c.moment);
        const ChildRun run = runCell("segv", c.moment);
        expectWholeReport(run, kKinds[0]);
        ASSERT_NE(run.report, nullptr);
        ASSERT_TRUE(run.report->hasProcessInfo());
        EXPECT_EQ(static_cast<long>(run.report->processInfo()->processID()), fact(run, c.whose));
        // Each crashed by its own signal; the program that outlived nothing exited.
        const bool programExits = std::string(c.moment) == "worker-outlives-parent";
        int ended = 0;
        for (const auto& [name, numbers] : facts(run)) {
            if (name != "ended" || numbers.size() != 2)
                continue;
            ++ended;
            const int status = static_cast<int>(numbers[1]);
            if (numbers[0] == fact(run, "program") && programExits) {
                EXPECT_TRUE(WIFEXITED(status)) << "program status " << status;
            } else {
                EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV)
                    << "process " << numbers[0] << " status " << status;
            }
        }
        EXPECT_EQ(ended, 2);
    }
}

#endif // CRASH_MOMENTS_PATH
