// A library preloaded into a program (LD_PRELOAD) that makes some of its file calls fail, for the
// tests of what the analytics client does with a write that fails or a read that fails for the
// moment. It is told by the environment:
//   ANALYTICS_FAULT_PATH   a shell pattern (fnmatch) the path must match; without it nothing fails
//   ANALYTICS_FAULT_OP     "read" (an open for reading), "update" (an open for reading and
//                          writing, as the journal and the lock file are), "write" (the temporary
//                          file of an atomic write, mkostemp or mkstemp), or "any"
//   ANALYTICS_FAULT_AT     the first matching call that fails, counted from 1 (default 1)
//   ANALYTICS_FAULT_TIMES  how many matching calls fail from there (default 1; 0: all of them)
//   ANALYTICS_FAULT_EVERY  with n above 1, only every n-th of those fails (a descriptor limit:
//                          some calls find one free, others none)
//   ANALYTICS_FAULT_ERRNO  the error they fail with (default EMFILE)
//   ANALYTICS_FAULT_DELAY_MS  with a value, those calls do not fail: they wait that long first
//                          (a slow disk, which widens the moment between two steps)
// Sockets count as calls on the path "socket" (op "any" only).
// Each failure is said on standard error: "fault: <op> <path>: <error>".
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { OP_READ = 1, OP_UPDATE = 2, OP_WRITE = 4, OP_SOCKET = 8 };

static atomic_long matched;

static int wantedOps(void) {
    const char* op = getenv("ANALYTICS_FAULT_OP");
    if (!op || strcmp(op, "any") == 0)
        return OP_READ | OP_UPDATE | OP_WRITE | OP_SOCKET;
    if (strcmp(op, "read") == 0)
        return OP_READ;
    if (strcmp(op, "update") == 0)
        return OP_UPDATE;
    if (strcmp(op, "write") == 0)
        return OP_WRITE;
    return 0;
}

static long number(const char* name, long fallback) {
    const char* text = getenv(name);
    return text && *text ? strtol(text, NULL, 10) : fallback;
}

// Whether this call fails; errno is set when it does.
static int fails(int op, const char* path) {
    const char* pattern = getenv("ANALYTICS_FAULT_PATH");
    if (!pattern || !path || !(wantedOps() & op) || fnmatch(pattern, path, 0) != 0)
        return 0;
    const long n = atomic_fetch_add(&matched, 1) + 1;
    const long at = number("ANALYTICS_FAULT_AT", 1), times = number("ANALYTICS_FAULT_TIMES", 1);
    const long every = number("ANALYTICS_FAULT_EVERY", 1);
    if (n < at || (times > 0 && n >= at + times) || (every > 1 && (n - at) % every != 0))
        return 0;
    const long delay = number("ANALYTICS_FAULT_DELAY_MS", 0);
    if (delay > 0) {
        struct timespec wait = {delay / 1000, (delay % 1000) * 1000000L};
        while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
        }
        return 0;
    }
    const int error = (int)number("ANALYTICS_FAULT_ERRNO", EMFILE);
    char line[512];
    const int length = snprintf(line, sizeof line, "fault: %s %s: %s\n",
                                op == OP_READ     ? "read"
                                : op == OP_UPDATE ? "update"
                                : op == OP_WRITE  ? "write"
                                                  : "socket",
                                path, strerror(error));
    if (length > 0)
        (void)!write(STDERR_FILENO, line, (size_t)length < sizeof line ? (size_t)length : sizeof line - 1);
    errno = error;
    return 1;
}

static int opOf(int flags) {
    return (flags & O_ACCMODE) == O_RDONLY ? OP_READ : (flags & O_ACCMODE) == O_RDWR ? OP_UPDATE : OP_WRITE;
}

static int modeOf(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
    static int (*real)(const char*, int, ...);
    va_list args;
    va_start(args, flags);
    const int mode = modeOf(flags, args);
    va_end(args);
    if (fails(opOf(flags), path))
        return -1;
    if (!real)
        real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    static int (*real)(const char*, int, ...);
    va_list args;
    va_start(args, flags);
    const int mode = modeOf(flags, args);
    va_end(args);
    if (fails(opOf(flags), path))
        return -1;
    if (!real)
        real = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open64");
    return real(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    static int (*real)(int, const char*, int, ...);
    va_list args;
    va_start(args, flags);
    const int mode = modeOf(flags, args);
    va_end(args);
    if (fails(opOf(flags), path))
        return -1;
    if (!real)
        real = (int (*)(int, const char*, int, ...))dlsym(RTLD_NEXT, "openat");
    return real(dir, path, flags, mode);
}

int mkostemp(char* name, int flags) {
    static int (*real)(char*, int);
    if (fails(OP_WRITE, name))
        return -1;
    if (!real)
        real = (int (*)(char*, int))dlsym(RTLD_NEXT, "mkostemp");
    return real(name, flags);
}

int mkstemp(char* name) {
    static int (*real)(char*);
    if (fails(OP_WRITE, name))
        return -1;
    if (!real)
        real = (int (*)(char*))dlsym(RTLD_NEXT, "mkstemp");
    return real(name);
}

int socket(int domain, int type, int protocol) {
    static int (*real)(int, int, int);
    if (fails(OP_SOCKET, "socket"))
        return -1;
    if (!real)
        real = (int (*)(int, int, int))dlsym(RTLD_NEXT, "socket");
    return real(domain, type, protocol);
}
