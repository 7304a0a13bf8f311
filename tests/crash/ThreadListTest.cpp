// Stopping the other threads of the process with the reserved signal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <fstream>
#include <linux/futex.h>
#include <memory>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "crash/Error.h"
#include "crash/ThreadList.h"

using namespace crash;

namespace {

std::atomic<bool> g_stop_spinning{false};

__attribute__((noinline)) void spin_until_told() {
    while (!g_stop_spinning.load(std::memory_order_relaxed))
        asm volatile("" ::: "memory");
}

} // namespace

TEST(ThreadListTest, StopsEveryOtherThreadWithItsRegistersAndLetsThemGo) {
    ASSERT_TRUE(rvcrash_async_thread_list_install_handler());
    g_stop_spinning = false;
    std::atomic<pid_t> spinner_tid{0};
    std::thread spinner([&] {
        spinner_tid = rvcrash_async_gettid();
        spin_until_told();
    });
    // A thread that blocks the signal never answers: it is listed without registers.
    std::atomic<pid_t> blocked_tid{0};
    std::atomic<bool> release_blocked{false};
    std::thread blocked([&] {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, rvcrash_async_thread_list_signal());
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        blocked_tid = rvcrash_async_gettid();
        while (!release_blocked.load())
            asm volatile("" ::: "memory");
    });
    while (spinner_tid == 0 || blocked_tid == 0)
        std::this_thread::yield();

    auto list = std::make_unique<rvcrash_async_thread_list>(); // too big for a test's stack
    // The blocked thread holds the stop for the whole bound; the spinner must answer within it
    // even on a busy machine, where a running thread can wait a tenth of a second for its turn.
    ASSERT_EQ(rvcrash_async_thread_list_stop(list.get(), 2000), RVCRASH_ESUCCESS);
    bool saw_self = false, saw_spinner = false, saw_blocked = false;
    for (size_t i = 0; i < list->count; ++i) {
        const rvcrash_async_thread_entry& t = list->threads[i];
        if (t.tid == rvcrash_async_gettid()) {
            saw_self = true;
            EXPECT_FALSE(t.has_state);
        } else if (t.tid == spinner_tid) {
            saw_spinner = true;
            ASSERT_TRUE(t.has_state);
            EXPECT_TRUE(rvcrash_async_thread_state_has_reg(&t.state, RVCRASH_REG_SP));
            EXPECT_NE(rvcrash_async_thread_state_get_reg(&t.state, RVCRASH_REG_IP), 0u);
        } else if (t.tid == blocked_tid) {
            saw_blocked = true;
            EXPECT_FALSE(t.has_state);
        }
    }
    rvcrash_async_thread_list_resume(list.get());
    EXPECT_TRUE(saw_self);
    EXPECT_TRUE(saw_spinner);
    EXPECT_TRUE(saw_blocked);

    // Released threads run on: the spinner sees the flag and ends.
    g_stop_spinning = true;
    release_blocked = true;
    spinner.join();
    blocked.join();
}

// Threads past the list's room are stopped too, though not listed: none of them goes on until the
// threads are let go. Each waits at a gate that opens while they are stopped.
TEST(ThreadListTest, ThreadsPastTheListAreStoppedToo) {
    ASSERT_TRUE(rvcrash_async_thread_list_install_handler());
    constexpr size_t kThreads = rvcrash_async_thread_list::kMaxThreads + 44;
    std::atomic<uint32_t> gate{0};
    std::atomic<size_t> waiting{0}, passed{0};
    auto futex = [](std::atomic<uint32_t>* word, int op, uint32_t value) {
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, nullptr, nullptr, 0);
    };
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kThreads; ++i)
        threads.emplace_back([&] {
            waiting.fetch_add(1);
            while (gate.load() == 0)
                futex(&gate, FUTEX_WAIT_PRIVATE, 0);
            passed.fetch_add(1);
        });
    while (waiting.load() < kThreads)
        std::this_thread::yield();

    auto list = std::make_unique<rvcrash_async_thread_list>();
    ASSERT_EQ(rvcrash_async_thread_list_stop(list.get(), 5000), RVCRASH_ESUCCESS);
    EXPECT_EQ(list->count, rvcrash_async_thread_list::kMaxThreads);
    EXPECT_GE(list->total, kThreads + 1);
    EXPECT_EQ(list->answered, list->total - 1);
    gate = 1;
    futex(&gate, FUTEX_WAKE_PRIVATE, INT_MAX);
    // A thread that was not stopped is through the gate at its next turn; a tenth of a second is
    // many turns.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
    while (passed.load() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    EXPECT_EQ(passed.load(), 0u) << "threads went on while the others were stopped";
    rvcrash_async_thread_list_resume(list.get());
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(passed.load(), kThreads);
}

// A thread that had not stopped yet when the threads were listed may start another before it
// stops: the new one is found by listing again, and is stopped and listed with its registers too.
TEST(ThreadListTest, AThreadStartedWhileTheOthersStopIsStoppedAndListedToo) {
    ASSERT_TRUE(rvcrash_async_thread_list_install_handler());
    const int signo = rvcrash_async_thread_list_signal();
    std::atomic<pid_t> child_tid{0};
    std::atomic<bool> blocking{false}, done{false};
    std::thread parent([&] {
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, signo);
        pthread_sigmask(SIG_BLOCK, &stop, nullptr);
        blocking = true;
        // The stop request is pending once this thread was listed; its child is not in that list.
        for (sigset_t pending; sigpending(&pending) == 0 && !sigismember(&pending, signo);)
            std::this_thread::yield();
        std::thread child([&] {
            // Named before it can stop: it starts with its parent's mask, and a listing still under
            // way may have found it and sent it the request already, which it takes as it unblocks
            // (its parent, waiting for the name, would then never stop, and the stop would run to
            // its bound).
            child_tid = rvcrash_async_gettid();
            pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
            while (!done.load())
                asm volatile("" ::: "memory");
        });
        while (child_tid == 0)
            std::this_thread::yield();
        pthread_sigmask(SIG_UNBLOCK, &stop, nullptr); // the pending request stops it here
        child.join();
    });

    while (!blocking)
        std::this_thread::yield();
    auto list = std::make_unique<rvcrash_async_thread_list>();
    ASSERT_EQ(rvcrash_async_thread_list_stop(list.get(), 5000), RVCRASH_ESUCCESS);
    const pid_t child = child_tid.load();
    bool listed = false, registers = false;
    for (size_t i = 0; i < list->count; ++i) {
        if (list->threads[i].tid == child) {
            listed = true;
            registers = list->threads[i].has_state;
        }
    }
    rvcrash_async_thread_list_resume(list.get());
    done = true;
    parent.join();
    EXPECT_NE(child, 0);
    EXPECT_TRUE(listed) << "the thread started after the first listing was not found";
    EXPECT_TRUE(registers);
}

// Whether a report can count on stopping every other thread: not when one of them blocks the
// signal, nor when something else took the signal over.
TEST(ThreadListTest, EveryOtherThreadCanBeStoppedUnlessOneBlocksTheSignalOrItIsTakenOver) {
    ASSERT_TRUE(rvcrash_async_thread_list_install_handler());
    const int signo = rvcrash_async_thread_list_signal();
    struct Case {
        const char* what;
        bool blocking_thread;
        bool taken_over;
        bool can_stop_all;
    };
    for (const Case& c : {Case{"threads that take the signal", false, false, true},
                          Case{"one of them blocks it", true, false, false},
                          Case{"its action was replaced", false, true, false}}) {
        SCOPED_TRACE(c.what);
        std::atomic<int> ready{0};
        std::atomic<bool> done{false};
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; ++i)
            threads.emplace_back([&, i] {
                if (c.blocking_thread && i == 1) {
                    sigset_t stop;
                    sigemptyset(&stop);
                    sigaddset(&stop, signo);
                    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
                }
                ready.fetch_add(1);
                while (!done.load())
                    std::this_thread::yield();
            });
        while (ready.load() < 3)
            std::this_thread::yield();
        struct sigaction saved {};
        if (c.taken_over) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            sigaction(signo, &ignore, &saved);
        }
        // A thread that an earlier test left starting or ending has every signal blocked for a
        // moment (the C library's own start and exit): the answer may be no until it is through.
        bool canStopAll = rvcrash_async_thread_list_can_stop_all();
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (c.can_stop_all && !canStopAll && std::chrono::steady_clock::now() < giveUp) {
            std::this_thread::yield();
            canStopAll = rvcrash_async_thread_list_can_stop_all();
        }
        EXPECT_EQ(canStopAll, c.can_stop_all);
        if (c.taken_over)
            sigaction(signo, &saved, nullptr);
        done = true;
        for (std::thread& t : threads)
            t.join();
    }
}

namespace {

// Whether the thread `tid` of this process sleeps in a futex wait now.
bool in_futex_wait(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return file >> number && number == SYS_futex;
}

} // namespace

// Past the bound, a thread that has not answered only because it has not run yet (on a busy
// machine it may wait that long for a processor) is waited for on, up to the longer bound. The
// thread here stands for one: it runs with the signal held until the writer has given the others
// the bound (0 ms) and waits on, and only then lets it in.
TEST(ThreadListTest, AThreadThatOnlyWaitsForItsTurnIsWaitedForPastTheBound) {
    ASSERT_TRUE(rvcrash_async_thread_list_install_handler());
    const int signo = rvcrash_async_thread_list_signal();
    const pid_t writer = rvcrash_async_gettid();
    std::atomic<pid_t> late_tid{0};
    std::atomic<bool> begun{false};
    std::atomic<bool> done{false};
    std::thread late([&] {
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, signo);
        pthread_sigmask(SIG_BLOCK, &stop, nullptr);
        late_tid = rvcrash_async_gettid();
        while (!begun.load())
            asm volatile("" ::: "memory");
        while (!done.load() && !in_futex_wait(writer))
            asm volatile("" ::: "memory");
        pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
        while (!done.load())
            asm volatile("" ::: "memory");
    });
    while (late_tid == 0)
        std::this_thread::yield();

    auto list = std::make_unique<rvcrash_async_thread_list>();
    ASSERT_EQ(rvcrash_async_thread_list_stop_begin(list.get()), RVCRASH_ESUCCESS);
    begun = true;
    rvcrash_async_thread_list_stop_end(list.get(), 0, 60000);
    bool answered = false;
    for (size_t i = 0; i < list->count; ++i)
        if (list->threads[i].tid == late_tid)
            answered = list->threads[i].has_state;
    rvcrash_async_thread_list_resume(list.get());
    done = true;
    late.join();
    EXPECT_TRUE(answered);
}

// A thread sent the signal that lost it (the kernel could not put the handler's frame on its
// exhausted stack and raised a fault in its place) and now waits with the signal let in asks for it
// again, and is stopped with its registers where it waits. The loss is played by taking the
// pending signal with sigtimedwait.
TEST(ThreadListTest, AThreadThatLostTheSignalAsksAgainAndIsStopped) {
    ASSERT_TRUE(rvcrash_async_thread_list_install_handler());
    const int signo = rvcrash_async_thread_list_signal();
    std::atomic<pid_t> lost_tid{0};
    std::atomic<bool> begun{false};
    std::atomic<bool> done{false};
    std::thread lost([&] {
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, signo);
        pthread_sigmask(SIG_BLOCK, &stop, nullptr);
        lost_tid = rvcrash_async_gettid();
        while (!begun.load())
            std::this_thread::yield();
        siginfo_t info{};
        const timespec generous{10, 0};
        if (sigtimedwait(&stop, &info, &generous) != signo)
            return;
        pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
        rvcrash_async_thread_list_ask_again();
        while (!done.load())
            std::this_thread::yield();
    });
    while (lost_tid == 0)
        std::this_thread::yield();

    auto list = std::make_unique<rvcrash_async_thread_list>();
    ASSERT_EQ(rvcrash_async_thread_list_stop_begin(list.get()), RVCRASH_ESUCCESS);
    begun = true;
    rvcrash_async_thread_list_stop_end(list.get(), 10000);
    bool answered = false;
    for (size_t i = 0; i < list->count; ++i)
        if (list->threads[i].tid == lost_tid)
            answered = list->threads[i].has_state;
    rvcrash_async_thread_list_resume(list.get());
    done = true;
    lost.join();
    EXPECT_TRUE(answered);
}
