// Stopping the other threads of the process with the reserved signal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <fstream>
#include <iterator>
#include <linux/futex.h>
#include <memory>
#include <pthread.h>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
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
    // A thread that blocks every signal is not sent one: it is listed without registers.
    std::atomic<pid_t> blocked_tid{0};
    std::atomic<bool> release_blocked{false};
    std::thread blocked([&] {
        sigset_t set;
        sigfillset(&set);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        blocked_tid = rvcrash_async_gettid();
        while (!release_blocked.load())
            asm volatile("" ::: "memory");
    });
    while (spinner_tid == 0 || blocked_tid == 0)
        std::this_thread::yield();

    auto list = std::make_unique<rvcrash_async_thread_list>(); // too big for a test's stack
    // The spinner must answer within the bound even on a busy machine, where a running thread can
    // wait a tenth of a second for its turn.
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
        // Blocked past the program's mask calls, which a thread's request would wait for otherwise.
        const uint64_t bit = uint64_t{1} << (signo - 1);
        syscall(SYS_rt_sigprocmask, SIG_BLOCK, &bit, nullptr, sizeof bit);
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
        syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &bit, nullptr,
                sizeof bit); // the pending request stops it here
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

// The state letter of the thread `tid` of this process (R, S, D, ...); 0 when it cannot be read.
char thread_state(pid_t tid) {
    std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : 0;
}

} // namespace

// Past the bound, a thread that has not answered only because it cannot run yet (it waits in the
// kernel, uninterruptibly, as on a page fault; on a busy machine, for a processor) is waited for on,
// up to the longer bound. The thread here waits for the child it vforked, which ends only once the
// writer has given the others the bound (0 ms) and waits on.
TEST(ThreadListTest, AThreadThatCannotRunYetIsWaitedForPastTheBound) {
    ASSERT_TRUE(rvcrash_async_thread_list_install_handler());
    const pid_t writer = rvcrash_async_gettid();
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    std::atomic<pid_t> late_tid{0};
    std::atomic<bool> begun{false};
    std::atomic<bool> done{false};
    std::thread late([&] {
        late_tid = rvcrash_async_gettid();
        const pid_t child = vfork();
        if (child == 0) {
            char byte = 0;
            while (syscall(SYS_read, gate[0], &byte, 1) < 0 && errno == EINTR)
                ;
            _exit(0);
        }
        if (child > 0)
            waitpid(child, nullptr, 0);
        while (!done.load())
            std::this_thread::yield();
    });
    // Not stopped itself (it blocks every signal), it opens the gate once the writer waits.
    std::thread opener([&] {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        while (!done.load() && !(begun.load() && in_futex_wait(writer)))
            std::this_thread::yield();
        const char byte = 1;
        EXPECT_EQ(write(gate[1], &byte, 1), 1);
    });
    while (late_tid == 0 || thread_state(late_tid) != 'D')
        std::this_thread::yield();

    auto list = std::make_unique<rvcrash_async_thread_list>();
    begun = true;
    ASSERT_EQ(rvcrash_async_thread_list_stop_begin(list.get()), RVCRASH_ESUCCESS);
    rvcrash_async_thread_list_stop_end(list.get(), 0, 60000);
    bool answered = false;
    for (size_t i = 0; i < list->count; ++i)
        if (list->threads[i].tid == late_tid)
            answered = list->threads[i].has_state;
    rvcrash_async_thread_list_resume(list.get());
    done = true;
    opener.join();
    late.join();
    close(gate[0]);
    close(gate[1]);
    EXPECT_TRUE(answered);
}

// A thread that waits with the signal let in asks for it (and is stopped with its registers where it
// waits) when it was sent the signal and lost it (the kernel could not put the handler's frame on
// its exhausted stack and raised a fault in its place; played by taking the pending signal with
// sigtimedwait, the signal blocked past the program's mask calls), or was not sent it as its
// mask blocked every real-time signal.
TEST(ThreadListTest, AThreadThatLetsTheSignalInAsksForItAndIsStopped) {
    ASSERT_TRUE(rvcrash_async_thread_list_install_handler());
    for (const bool noted : {false, true}) {
        SCOPED_TRACE(noted ? "not sent, as its mask blocked it" : "sent, and lost on the way");
        const int signo = rvcrash_async_thread_list_signal();
        std::atomic<pid_t> asking_tid{0};
        std::atomic<bool> begun{false};
        std::atomic<bool> done{false};
        std::thread asking([&] {
            sigset_t blocked;
            sigemptyset(&blocked);
            if (noted) {
                for (int rt = SIGRTMIN; rt <= SIGRTMAX; ++rt)
                    sigaddset(&blocked, rt);
                pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
            } else {
                sigaddset(&blocked, signo);
                const uint64_t bit = uint64_t{1} << (signo - 1);
                syscall(SYS_rt_sigprocmask, SIG_BLOCK, &bit, nullptr, sizeof bit);
            }
            asking_tid = rvcrash_async_gettid();
            while (!begun.load())
                std::this_thread::yield();
            if (!noted) {
                siginfo_t info{};
                const timespec generous{10, 0};
                if (sigtimedwait(&blocked, &info, &generous) != signo)
                    return;
            }
            pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
            rvcrash_async_thread_list_ask_again();
            while (!done.load())
                std::this_thread::yield();
        });
        while (asking_tid == 0)
            std::this_thread::yield();

        auto list = std::make_unique<rvcrash_async_thread_list>();
        ASSERT_EQ(rvcrash_async_thread_list_stop_begin(list.get()), RVCRASH_ESUCCESS);
        EXPECT_EQ(list->signo, signo);
        begun = true;
        // Not sent the signal, it is not waited for unless it asked before the writer looks: once it
        // has, it waits in the stop signal's handler.
        while (noted && !in_futex_wait(asking_tid))
            std::this_thread::yield();
        rvcrash_async_thread_list_stop_end(list.get(), 10000);
        bool answered = false;
        for (size_t i = 0; i < list->count; ++i)
            if (list->threads[i].tid == asking_tid)
                answered = list->threads[i].has_state;
        rvcrash_async_thread_list_resume(list.get());
        done = true;
        asking.join();
        EXPECT_TRUE(answered);
    }
}
