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
#include <utility>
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
    "main",         "in-exit",           "exit-20000us",  "eight-exit-20000us",     "forked-worker",
    "stack-2k",     "stack-4k",          "stack-8k",      "stack-sigstksz",         "stack-16k",
    "filter-kills", "filter-kills-own",  "filter-exits",  "filter-exits-inherited", "together-6k",
    "together-8k",  "together-sigstksz", "together-none",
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

ChildRun runCell(const std::string& kind, const std::string& moment, const std::string& asanOptions = "") {
    return runChild(CRASH_MOMENTS_PATH, {kind, moment}, false, asanOptions);
}

// Whether some frame of the thread names `function`.
bool names(const crash::ReduvoCrashReportThreadInfo& thread, const char* function) {
    for (const auto& frame : thread.stackFrames())
        if (frame.symbolInfo() && frame.symbolInfo()->symbolName().find(function) != std::string::npos)
            return true;
    return false;
}

// Empty when the report of the run is whole: it decodes, names the kind's signal, marks a crashed
// thread whose frames reach the crashing function, carries the uncaught exception where there was
// one, and no temporary file is left beside it; otherwise what is wrong with it.
std::string whatIsNotWhole(const ChildRun& run, const Kind& kind) {
    if (run.report == nullptr)
        return "no whole report: " + run.error.description;
    if (run.report->signalInfo().name() != kind.signalName)
        return "the report names " + run.report->signalInfo().name();
    const crash::ReduvoCrashReportThreadInfo* thread = crashedThread(*run.report);
    if (thread == nullptr)
        return "no crashed thread";
    if (!names(*thread, kind.function))
        return "no frame of " + std::string(kind.function) + " among " +
               std::to_string(thread->stackFrames().size());
    if (std::string(kind.name) == "exception" &&
        (!run.report->hasExceptionInfo() ||
         run.report->exceptionInfo()->exceptionName().find("runtime_error") == std::string::npos))
        return "no record of the exception";
    const std::filesystem::path folder = std::filesystem::path(run.reportPath).parent_path();
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".tmp")
            return "a temporary file is left: " + entry.path().string();
    return "";
}

// The run reached the reporter in time and held the exiting threads: its report is whole, no
// global object went while the crash was in progress, and an exiting main thread was stopped in
// the read its last microseconds of exit work wait in: at the read's system call itself (the stop
// signal interrupted it), or just past it (the read was over, but the thread had not run on
// since, as a busy machine's thread may not for milliseconds).
bool heldInTime(const ChildRun& run, const std::string& cell) {
    if (fact(run, "late") == 1 || run.termsig != SIGSEGV || !whatIsNotWhole(run, kKinds[0]).empty() ||
        fact(run, "destroyed-under-crash") == 1)
        return false;
    if (cell.rfind("exit-", 0) != 0)
        return true;
    const auto& threads = run.report->threads();
    if (threads.empty() || threads.front().stackFrames().empty())
        return false;
    const auto& top = threads.front().stackFrames().front();
    return top.symbolInfo() && top.symbolInfo()->symbolName() == "exit_work_read_call";
}

// The run ended by the kind's signal, its report whole.
void expectWholeReport(const ChildRun& run, const Kind& kind) {
    EXPECT_EQ(run.termsig, kind.signo) << "exit status " << run.exitStatus;
    EXPECT_EQ(whatIsNotWhole(run, kind), "");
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
            cells[i].run = std::async(std::launch::async, runCell, std::string(cells[i].kind->name),
                                      cells[i].moment, "");
        for (size_t i = first; i < end; ++i) {
            Cell& cell = cells[i];
            SCOPED_TRACE(std::string(cell.kind->name) + " " + cell.moment);
            const ChildRun run = cell.run.get();
            // An exit that ended before the crash reached the reporter at all (see below) is no
            // reporter's to hold.
            if (fact(run, "late") == 1)
                continue;
            expectWholeReport(run, *cell.kind);
            if (cell.moment == "forked-worker") {
                // The worker's own report.
                ASSERT_NE(run.report, nullptr);
                ASSERT_TRUE(run.report->hasProcessInfo());
                EXPECT_EQ(static_cast<long>(run.report->processInfo()->processID()), fact(run, "worker"));
            }
            if (cell.moment.rfind("together-", 0) == 0 && run.report != nullptr) {
                // Every thread is listed with its frames: the writer's, each one that crashed too
                // and waits for its report (stopped where it waits), and each one stopped before
                // its own crash came.
                for (const auto& thread : run.report->threads())
                    EXPECT_FALSE(thread.stackFrames().empty()) << "thread " << thread.threadNumber();
            }
            if ((cell.moment.rfind("stack-", 0) == 0 || cell.moment.rfind("together-", 0) == 0) &&
                cell.moment != "together-none") {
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

// A crash while other threads end the process, N microseconds after the fault: the main thread
// with that much of its exit work left, or eight threads that call exit(3) that long after it;
// without a system-call filter and under the host's permissive one. The threads are held in time
// (the crash stops them before anything slow, and an exit that begins or ends meanwhile waits for
// the crash), so the crash, not their exit, ends the process, its report whole. A run in which the
// crash had not yet reached the reporter when the exit work ended is one no reporter could hold:
// the kernel hands a fault's signal to the program, and lets the crashed thread run, in tens of
// microseconds on an idle machine but in milliseconds on a busy one or under the sanitizers. Such
// a run is counted apart and asserts nothing. The others are whole, and some are held in time: no
// global object of the program's went while the crash was in progress, and the exiting main thread
// was stopped inside its last microseconds of exit work (the eight exiting threads wait at their
// exits' start). Each cell runs four times at a time until it has kHeldWanted held runs, at most
// kMostRuns, and of all the in-time whole runs of the main thread's cells at least half are held:
// a crash that is slow to hold the threads (one that does slow work before it claims the crash or
// sends its stop signals) lets a main thread that has a processor go on with its exit.
TEST(CrashMomentsTest, ACrashWhileOtherThreadsExitIsReportedAndItsSignalEndsTheProcess) {
    // AddressSanitizer's leak check would add tens of milliseconds to the end of every exit; the
    // exits here end as quickly as a program's do.
    const std::string kShortExit = ":detect_leaks=0";
    constexpr int kRunsARound = 4;
    constexpr int kHeldWanted = 2;
    constexpr size_t kMostRuns = 24;
    // The main thread's cells run more rounds while fewer than half of their in-time whole runs
    // held it, up to this many runs in all: on a busy machine a thread that the crash stopped in
    // time may not have run since, and one that was stopped late may not have run on meanwhile.
    constexpr size_t kMostMainRuns = 128;
    std::vector<std::string> cells;
    for (const int us : {100, 250, 500, 1000})
        for (const char* who : {"exit-", "eight-exit-"})
            for (const char* filter : {"", "-filter"})
                cells.push_back(who + std::to_string(us) + "us" + filter);
    auto mainCell = [&](size_t c) { return cells[c].rfind("exit-", 0) == 0; };
    constexpr size_t kAtATime = 4;
    std::vector<std::vector<ChildRun>> done(cells.size());
    std::vector<int> held(cells.size(), 0);
    size_t mainRuns = 0;
    int mainWhole = 0; // the main thread's cells' in-time whole runs
    int mainHeld = 0;
    for (;;) {
        std::vector<size_t> order;
        for (size_t c = 0; c < cells.size(); ++c)
            if (held[c] < kHeldWanted && done[c].size() < kMostRuns)
                for (int i = 0; i < kRunsARound; ++i)
                    order.push_back(c);
        if (order.empty() && 2 * mainHeld < mainWhole && mainRuns < kMostMainRuns)
            for (size_t c = 0; c < cells.size(); ++c)
                for (int i = 0; mainCell(c) && i < kRunsARound; ++i)
                    order.push_back(c);
        if (order.empty())
            break;
        for (size_t first = 0; first < order.size(); first += kAtATime) {
            const size_t end = std::min(order.size(), first + kAtATime);
            std::vector<std::future<ChildRun>> batch;
            for (size_t i = first; i < end; ++i)
                batch.push_back(std::async(std::launch::async, runCell, "segv", cells[order[i]], kShortExit));
            for (size_t i = first; i < end; ++i) {
                const size_t c = order[i];
                ChildRun run = batch[i - first].get();
                const bool runHeld = heldInTime(run, cells[c]);
                held[c] += runHeld ? 1 : 0;
                if (mainCell(c)) {
                    ++mainRuns;
                    mainHeld += runHeld ? 1 : 0;
                    mainWhole += fact(run, "late") != 1 && whatIsNotWhole(run, kKinds[0]).empty() ? 1 : 0;
                }
                done[c].push_back(std::move(run));
            }
        }
    }
    for (size_t c = 0; c < cells.size(); ++c) {
        SCOPED_TRACE(cells[c]);
        int late = 0;
        int whole = 0;
        for (const ChildRun& run : done[c]) {
            if (fact(run, "late") == 1) {
                ++late;
                continue;
            }
            SCOPED_TRACE(run.folder);
            EXPECT_EQ(run.termsig, SIGSEGV) << "exit status " << run.exitStatus;
            const std::string why = whatIsNotWhole(run, kKinds[0]);
            EXPECT_EQ(why, "");
            whole += why.empty() ? 1 : 0;
        }
        EXPECT_GE(held[c], kHeldWanted) << "of " << done[c].size() << " runs, " << late << " late";
        RecordProperty(cells[c], std::to_string(held[c]) + " held, " + std::to_string(whole) + " whole, " +
                                     std::to_string(late) + " late of " + std::to_string(done[c].size()));
    }
    RecordProperty("exit-main-held", std::to_string(mainHeld) + " of " + std::to_string(mainWhole));
    EXPECT_GE(2 * mainHeld, mainWhole)
        << mainHeld << " of " << mainWhole << " in-time whole runs held the exiting main thread";
}

// A filter of the program's own, put before enabling, that refuses what the reporter may try
// costs no report, and the program runs as it would without the reporter until it crashes: one
// that traps or kills the caller (or the whole process) for anything that would start a process,
// one that traps or refuses every clone in a program of one thread (the reporter starts nothing
// under a filter of the program's own), one that refuses sigaltstack (the reporter does without
// the stacks it cannot have).
TEST(CrashMomentsTest, AFilterThatRefusesWhatTheReporterMayTryCostsNoReport) {
    for (const char* moment : {"filter-traps-fork", "filter-kills-fork", "filter-kills-process-fork",
                               "filter-traps-clone", "filter-fails-clone", "filter-refuses-sigaltstack"}) {
        SCOPED_TRACE(moment);
        // AddressSanitizer's own thread start would fail its check of sigaltstack's answer.
        expectWholeReport(runCell("segv", moment, ":use_sigaltstack=0"), kKinds[0]);
    }
}

#endif // CRASH_MOMENTS_PATH
