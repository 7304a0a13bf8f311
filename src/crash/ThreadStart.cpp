// Every thread starts with an alternate signal stack, whoever starts it: the crash handlers run on
// it, so a thread whose own stack is small (16 KiB is allowed) or exhausted still gets its report;
// the kernel cannot deliver a fault on a stack that has no room left, and a handler on a small
// stack runs out of it. The program itself defines pthread_create, which the dynamic linker binds
// ahead of the C library's for every caller: our code, std::thread and the outside libraries
// (the web engine, media, sound, GL, those opened later too). Each new thread installs its stack
// before it runs its own code and gives it back when it ends. Threads the C library starts for
// itself, and threads made with clone directly, do not pass here and keep what they have.
#include <atomic>
#include <cerrno>
#include <dlfcn.h>
#include <memory>
#include <new>
#include <pthread.h>

#include "platform/Thread.h"

namespace {

using CreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

struct Start {
    void* (*routine)(void*);
    void* argument;
};

// The next definition after ours: the C library's, or a sanitizer's that wraps it.
CreateFunction nextCreate() {
    static std::atomic<CreateFunction> next{nullptr};
    CreateFunction create = next.load(std::memory_order_acquire);
    if (create == nullptr) {
        create = reinterpret_cast<CreateFunction>(dlsym(RTLD_NEXT, "pthread_create"));
        next.store(create, std::memory_order_release);
    }
    return create;
}

void* startWithAlternateStack(void* raw) {
    const Start start = *std::unique_ptr<Start>(static_cast<Start*>(raw));
    // Without one (no memory) the thread still runs: a crash on it is reported unless it
    // exhausted its stack.
    plat::installAlternateSignalStack();
    return start.routine(start.argument);
}

} // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*routine)(void*),
                              void* argument) {
    const CreateFunction create = nextCreate();
    if (create == nullptr)
        return EAGAIN;
    std::unique_ptr<Start> start(new (std::nothrow) Start{routine, argument});
    if (!start)
        return create(thread, attributes, routine, argument);
    const int result = create(thread, attributes, startWithAlternateStack, start.get());
    if (result == 0)
        start.release(); // the thread owns it now
    return result;
}
