#pragma once
// A thread that lives on until its process ends, for tests of how a process with more than one
// thread ends. Blocking every signal, nothing can stop or interrupt it.
#include <atomic>
#include <csignal>
#include <pthread.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

namespace crashtest {

// Returns once the thread runs (and blocks what it is to block).
inline void startLingeringThread(bool blockEverySignal) {
    std::atomic<bool> running{false};
    std::thread([&running, blockEverySignal] {
        if (blockEverySignal) {
            sigset_t all;
            sigfillset(&all);
            pthread_sigmask(SIG_BLOCK, &all, nullptr);
        }
        running = true;
        for (;;)
            pause();
    }).detach();
    while (!running)
        sched_yield();
}

} // namespace crashtest
