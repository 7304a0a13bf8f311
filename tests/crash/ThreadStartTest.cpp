// Threads start with an alternate signal stack whoever starts them (the signal handler registry
// defines pthread_create), so that a crash on a thread of a small or exhausted stack is still
// reported (CrashDemoTest crashes such threads).
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <dlfcn.h>
#include <fstream>
#include <functional>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/mman.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "crash/ReduvoCrashSignalHandler.h"
#include "platform/Sanitizers.h"
#include "platform/Thread.h"

#if defined(PINGPONG_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#endif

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

namespace {

size_t mappingCount() {
    std::ifstream maps("/proc/self/maps");
    size_t lines = 0;
    for (std::string line; std::getline(maps, line);)
        ++lines;
    return lines;
}

// Installs an alternate stack of the thread's own over the one it started with, and takes it
// down again before it ends.
void runOnAStackOfItsOwn() {
    constexpr size_t kSize = 65536;
    void* own = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    ASSERT_NE(own, MAP_FAILED);
    stack_t stack{};
    stack.ss_sp = own;
    stack.ss_size = kSize;
    ASSERT_EQ(sigaltstack(&stack, nullptr), 0);
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    EXPECT_EQ(sigaltstack(&off, nullptr), 0);
    munmap(own, kSize);
}

void* runOnAStackOfItsOwn(void*) {
    runOnAStackOfItsOwn();
    return nullptr;
}

} // namespace

// The stack a thread started with is given back when the thread ends, also when the thread put
// one of its own in its place meanwhile.
TEST(ThreadStartTest, AThreadThatInstallsAStackOfItsOwnLeavesNoMappingBehind) {
    struct Case {
        const char* what;
        std::function<void()> startAndJoin;
    };
    const Case cases[] = {
        {"std::thread", [] { std::thread([] { runOnAStackOfItsOwn(); }).join(); }},
        {"plat::startThread", [] { plat::startThread([] { runOnAStackOfItsOwn(); }).join(); }},
        {"pthread_create with a 16 KiB stack",
         [] {
             pthread_attr_t attributes;
             pthread_attr_init(&attributes);
             pthread_attr_setstacksize(&attributes, 16384);
             pthread_t thread;
             ASSERT_EQ(pthread_create(&thread, &attributes, runOnAStackOfItsOwn, nullptr), 0);
             pthread_attr_destroy(&attributes);
             pthread_join(thread, nullptr);
         }},
    };
    // Each leaked stack would leave two mappings (the stack and its guard page).
    constexpr size_t kThreads = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (size_t i = 0; i < kThreads / 2; ++i) // the thread library's stack cache fills first
            c.startAndJoin();
        const size_t before = mappingCount();
        for (size_t i = 0; i < kThreads; ++i)
            c.startAndJoin();
        EXPECT_LT(mappingCount(), before + kThreads / 4);
    }
}

namespace {

// As an outside library's thread ends itself: from code without sanitizer checks, never returning
// to the function that started it.
__attribute__((noinline, no_sanitize("address"))) void* exitWithoutReturning(void*) {
    pthread_exit(nullptr);
}

__attribute__((noinline, no_sanitize("address"))) void* waitToBeCancelled(void*) {
    for (;;)
        pause();
}

} // namespace

// A thread that never returns to its start (it exits or is cancelled) ends cleanly: nothing our
// start left on its stack trips the sanitizer's own clean-up as the thread ends.
TEST(ThreadStartTest, AThreadThatEndsWithoutReturningEndsCleanly) {
    for (const bool cancelled : {false, true}) {
        SCOPED_TRACE(cancelled ? "cancelled" : "pthread_exit");
        pthread_t thread;
        ASSERT_EQ(
            pthread_create(&thread, nullptr, cancelled ? waitToBeCancelled : exitWithoutReturning, nullptr),
            0);
        if (cancelled) {
            EXPECT_EQ(pthread_cancel(thread), 0);
        }
        void* result = nullptr;
        EXPECT_EQ(pthread_join(thread, &result), 0);
        EXPECT_EQ(result, cancelled ? PTHREAD_CANCELED : nullptr);
    }
}

namespace {

using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

#if defined(PINGPONG_ADDRESS_SANITIZER) || defined(PINGPONG_THREAD_SANITIZER)
extern "C" int __interceptor_pthread_create(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
#endif

// The thread start past this program's own: the C library's, or the sanitizer's around it.
CreateFunction nextThreadStart() {
#if defined(PINGPONG_ADDRESS_SANITIZER) || defined(PINGPONG_THREAD_SANITIZER)
    return &__interceptor_pthread_create;
#else
    return reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
#endif
}

struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
};

// The mappings that `count` threads started by `create` add while they all live.
double mappingsPerLiveThread(CreateFunction create, size_t count) {
    Gate gate;
    const size_t before = mappingCount();
    std::vector<pthread_t> threads(count);
    for (pthread_t& t : threads)
        EXPECT_EQ(create(
                      &t, nullptr,
                      [](void* raw) -> void* {
                          auto* g = static_cast<Gate*>(raw);
                          std::unique_lock<std::mutex> lock(g->mutex);
                          g->opened.wait(lock, [g] { return g->open; });
                          return nullptr;
                      },
                      &gate),
                  0);
    const size_t during = mappingCount();
    {
        std::lock_guard<std::mutex> lock(gate.mutex);
        gate.open = true;
    }
    gate.opened.notify_all();
    for (pthread_t& t : threads)
        pthread_join(t, nullptr);
    return (static_cast<double>(during) - static_cast<double>(before)) / static_cast<double>(count);
}

} // namespace

// A thread's landing stack is a slot of mappings made once, not a mapping (and a guard page) of
// its own: threads started through this program's pthread_create cost no more mappings than the
// same threads started past it.
TEST(ThreadStartTest, AThreadsAlternateStackCostsNoMappingOfItsOwn) {
    constexpr size_t kThreads = 64;
    const CreateFunction next = nextThreadStart();
    ASSERT_NE(next, nullptr);
    // Both starts warm up first: the thread library's stack cache, and the slots.
    mappingsPerLiveThread(&pthread_create, kThreads);
    mappingsPerLiveThread(next, kThreads);
    const double ours = mappingsPerLiveThread(&pthread_create, kThreads);
    const double plain = mappingsPerLiveThread(next, kThreads);
    EXPECT_LT(ours - plain, 0.25) << ours << " mappings a thread through ours, " << plain << " past it";
}

namespace {

// The allocator calls each thread has made, as far as this build sees them: through the
// sanitizer's hooks, or through free itself, which this program then defines.
thread_local int t_allocatorCalls = 0;

#if defined(PINGPONG_ADDRESS_SANITIZER) || defined(PINGPONG_THREAD_SANITIZER)
// Both sanitizers' runtimes have it; g++ ships no header that declares it.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, size_t),
                                                         void (*)(const volatile void*));

void countMalloc(const volatile void*, size_t) {
    ++t_allocatorCalls;
}
void countFree(const volatile void*) {
    ++t_allocatorCalls;
}
[[maybe_unused]] const int g_counting = __sanitizer_install_malloc_and_free_hooks(countMalloc, countFree);
#endif

void* allocatorCallsOfThisThread(void* out) {
    *static_cast<int*>(out) = t_allocatorCalls;
    return nullptr;
}

} // namespace

#if !defined(PINGPONG_ADDRESS_SANITIZER) && !defined(PINGPONG_THREAD_SANITIZER)
extern "C" void __libc_free(void*);
extern "C" void free(void* p) {
    ++t_allocatorCalls;
    __libc_free(p);
}
#endif

// A thread started through our pthread_create calls the allocator no more often before its routine
// runs than one started past it (a sanitizer's own start makes a few calls): its first call would
// give it an allocator arena of its own (64 MiB of address space) even where the routine never
// allocates.
TEST(ThreadStartTest, ANewThreadCallsNoAllocatorBeforeItsRoutine) {
    const auto callsBeforeTheRoutine = [](CreateFunction create) {
        int seen = -1;
        pthread_t thread;
        EXPECT_EQ(create(&thread, nullptr, allocatorCallsOfThisThread, &seen), 0);
        pthread_join(thread, nullptr);
        return seen;
    };
    const CreateFunction next = nextThreadStart();
    ASSERT_NE(next, nullptr);
    const int past = callsBeforeTheRoutine(next);
    ASSERT_GE(past, 0);
    EXPECT_EQ(callsBeforeTheRoutine(&pthread_create), past);
    int seen = -1;
    std::thread([&] { seen = t_allocatorCalls; }).join();
    EXPECT_EQ(seen, past) << "std::thread";
}

#if defined(PINGPONG_ADDRESS_SANITIZER)
namespace {

// What the sanitizer makes of an address on this thread's stack: "stack" when it saw the thread
// start (it then scans the stack for the leak check and knows its bounds).
void* sanitizersViewOfThisStack(void* out) {
    volatile char local[8] = {};
    char name[64] = {};
    void* region = nullptr;
    size_t size = 0;
    *static_cast<std::string*>(out) =
        __asan_locate_address(const_cast<char*>(local), name, sizeof name, &region, &size);
    return nullptr;
}

} // namespace

// The sanitizer sees every thread start that passes through our pthread_create.
TEST(ThreadStartTest, TheSanitizerSeesEveryThreadStart) {
    struct Case {
        const char* what;
        std::string (*start)();
    };
    const Case cases[] = {
        {"std::thread",
         [] {
             std::string seen;
             std::thread([&] { sanitizersViewOfThisStack(&seen); }).join();
             return seen;
         }},
        {"pthread_create",
         [] {
             std::string seen;
             pthread_t thread;
             EXPECT_EQ(pthread_create(&thread, nullptr, sanitizersViewOfThisStack, &seen), 0);
             pthread_join(thread, nullptr);
             return seen;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.start(), "stack");
    }
}
#endif
