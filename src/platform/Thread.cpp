#include "platform/Thread.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

namespace plat {

namespace {

size_t pageSize() {
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// The alternate stack this thread got from us; on thread exit the stack it had before comes back
// (a runtime that made that one frees it itself) and ours is unmapped, unless the thread is still
// running on it.
struct ThreadStack {
    void* mapping = nullptr; // the guard page, then the stack
    size_t length = 0;
    stack_t previous{};
    ~ThreadStack() {
        if (mapping == nullptr)
            return;
        char* const begin = static_cast<char*>(mapping);
        // A thread that ends inside a handler on this stack (exit() or pthread_exit() called from
        // it) runs on it to its last instruction: the stack is left mapped, as the thread's last
        // small loss, rather than pulled from under it.
        const char* const frame = static_cast<const char*>(__builtin_frame_address(0));
        if (frame >= begin && frame < begin + length)
            return;
        stack_t current{};
        if (sigaltstack(nullptr, &current) != 0)
            return; // cannot tell whether the kernel still delivers signals onto it
        if (current.ss_sp == begin + pageSize() && (current.ss_flags & SS_DISABLE) == 0) {
            stack_t off{};
            off.ss_flags = SS_DISABLE;
            if (sigaltstack((previous.ss_flags & SS_DISABLE) != 0 ? &off : &previous, nullptr) != 0)
                return; // still the kernel's to deliver signals onto
        }
        // Otherwise the thread installed a stack of its own since, which stays; ours is no
        // longer the kernel's to use.
        munmap(mapping, length);
        mapping = nullptr;
    }
};
thread_local ThreadStack t_stack;

} // namespace

bool installAlternateSignalStack(size_t size, size_t minimum) {
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0)
        return false;
    if ((current.ss_flags & SS_ONSTACK) != 0 ||
        ((current.ss_flags & SS_DISABLE) == 0 && current.ss_size >= minimum))
        return true;
    const size_t page = pageSize();
    const bool fresh = t_stack.mapping == nullptr;
    if (fresh) {
        const size_t length = size + page;
        void* mapping =
            mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
        if (mapping == MAP_FAILED)
            return false;
        // A guard page below the stack: a handler that overruns it faults instead of writing over memory.
        mprotect(mapping, page, PROT_NONE);
        t_stack.mapping = mapping;
        t_stack.length = length;
        t_stack.previous = current;
    }
    // Ours again if someone took it away since.
    stack_t ours{};
    ours.ss_sp = static_cast<char*>(t_stack.mapping) + page;
    ours.ss_size = t_stack.length - page;
    ours.ss_flags = 0;
    if (sigaltstack(&ours, nullptr) != 0) {
        const int failure = errno;
        if (fresh) {
            munmap(t_stack.mapping, t_stack.length);
            t_stack.mapping = nullptr;
        }
        errno = failure;
        return false;
    }
    return true;
}

std::thread startThread(std::function<void()> body) {
    return std::thread([body = std::move(body)] {
        installAlternateSignalStack();
        body();
    });
}

namespace {
std::set<long> liveThreads() {
    std::set<long> tids;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (const dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.')
                tids.insert(std::strtol(entry->d_name, nullptr, 10));
        closedir(dir);
    }
    return tids;
}
} // namespace

void nameThreadsStartedBy(const char* name, const std::function<void()>& call) {
    const std::set<long> before = liveThreads();
    call();
    for (long tid : liveThreads()) {
        if (before.count(tid))
            continue;
        const std::string path = "/proc/self/task/" + std::to_string(tid) + "/comm";
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0)
            continue; // ended meanwhile
        [[maybe_unused]] const ssize_t written = write(fd, name, std::strlen(name));
        close(fd);
    }
}

} // namespace plat
