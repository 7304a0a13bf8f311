// Threads start with an alternate signal stack whoever starts them (the signal handler registry
// defines pthread_create), so that a crash on a thread of a small or exhausted stack is still
// reported (CrashDemoTest crashes such threads).
#include <gtest/gtest.h>

#include <csignal>
#include <pthread.h>
#include <thread>

#include "crash/ReduvoCrashSignalHandler.h"

namespace {

stack_t alternateStack() {
    stack_t current{};
    sigaltstack(nullptr, &current);
    return current;
}

void* alternateStackOfThisThread(void* out) {
    *static_cast<stack_t*>(out) = alternateStack();
    return nullptr;
}

} // namespace

TEST(ThreadStartTest, EveryNewThreadHasAnAlternateStackOfTheReportersSize) {
    struct Case {
        const char* what;
        stack_t (*start)();
    };
    const Case cases[] = {
        {"std::thread (pthread_create called from the C++ library)",
         [] {
             stack_t seen{};
             std::thread([&] { seen = alternateStack(); }).join();
             return seen;
         }},
        {"pthread_create with a 16 KiB stack",
         [] {
             stack_t seen{};
             pthread_attr_t attributes;
             pthread_attr_init(&attributes);
             pthread_attr_setstacksize(&attributes, 16384);
             pthread_t thread;
             EXPECT_EQ(pthread_create(&thread, &attributes, alternateStackOfThisThread, &seen), 0);
             pthread_attr_destroy(&attributes);
             pthread_join(thread, nullptr);
             return seen;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const stack_t seen = c.start();
        EXPECT_EQ(seen.ss_flags & SS_DISABLE, 0);
        EXPECT_GE(seen.ss_size, crash::ReduvoCrashSignalHandler::kAlternateStackSize);
    }
}
