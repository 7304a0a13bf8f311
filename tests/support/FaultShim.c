// Preloaded into a program under test (LD_PRELOAD), fails chosen calls the way a system short of
// descriptors, memory or room fails them, so that a test sees what the program makes of a
// failure of the moment. PINGPONG_FAULTS holds rules separated by ';':
//
//   <call>:<path part>:<skip>:<count>:<errno>
//
// <call> is "open" (open, open64, openat, openat64) or "write" (write, pwrite, pwrite64; the
// path is the descriptor's). Of the calls whose path contains <path part>, the first <skip>
// pass and the next <count> fail with <errno> (EMFILE, ENFILE, ENOMEM, EINTR, ENOSPC, EIO); a
// count of -1 fails every later one. A rule that does not parse ends the program at its start
// with a line saying so, so that a mistyped rule never runs as no fault at all.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

enum { kMaxRules = 8, kMaxPart = 256 };

struct Rule {
    int write; // 0: open, 1: write
    char part[kMaxPart];
    long skip, count; // count < 0: every later one
    int err;
    long seen; // calls matched so far
};

static struct Rule rules[kMaxRules];
static int ruleCount = 0;
static int anyWriteRule = 0;

static int errnoNamed(const char* name) {
    static const struct {
        const char* name;
        int value;
    } known[] = {{"EMFILE", EMFILE}, {"ENFILE", ENFILE}, {"ENOMEM", ENOMEM},
                 {"EINTR", EINTR},   {"ENOSPC", ENOSPC}, {"EIO", EIO}};
    for (size_t i = 0; i < sizeof known / sizeof known[0]; ++i)
        if (strcmp(name, known[i].name) == 0)
            return known[i].value;
    return 0;
}

static void refuse(const char* text) {
    static const char prefix[] = "FaultShim: PINGPONG_FAULTS does not parse at: ";
    (void)!write(2, prefix, sizeof prefix - 1);
    (void)!write(2, text, strlen(text));
    (void)!write(2, "\n", 1);
    _exit(97);
}

__attribute__((constructor)) static void readRules(void) {
    const char* all = getenv("PINGPONG_FAULTS");
    if (!all)
        return;
    char copy[2048];
    snprintf(copy, sizeof copy, "%s", all);
    char* save = NULL;
    for (char* text = strtok_r(copy, ";", &save); text; text = strtok_r(NULL, ";", &save)) {
        if (ruleCount == kMaxRules)
            refuse(text);
        struct Rule* r = &rules[ruleCount];
        char call[16], part[kMaxPart], err[16];
        if (sscanf(text, "%15[^:]:%255[^:]:%ld:%ld:%15s", call, part, &r->skip, &r->count, err) != 5)
            refuse(text);
        if (strcmp(call, "open") == 0)
            r->write = 0;
        else if (strcmp(call, "write") == 0)
            r->write = anyWriteRule = 1;
        else
            refuse(text);
        r->err = errnoNamed(err);
        if (r->err == 0)
            refuse(text);
        snprintf(r->part, sizeof r->part, "%s", part);
        ++ruleCount;
    }
}

// Whether this call fails, and with what (errno set).
static int fails(int write, const char* path) {
    if (!path)
        return 0;
    for (int i = 0; i < ruleCount; ++i) {
        struct Rule* r = &rules[i];
        if (r->write != write || !strstr(path, r->part))
            continue;
        const long n = __atomic_fetch_add(&r->seen, 1, __ATOMIC_RELAXED);
        if (n >= r->skip && (r->count < 0 || n < r->skip + r->count)) {
            errno = r->err;
            return 1;
        }
        return 0;
    }
    return 0;
}

static int descriptorFails(int fd) {
    if (!anyWriteRule || fd <= 2)
        return 0;
    char link[64], path[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0)
        return 0;
    path[n] = '\0';
    return fails(1, path);
}

typedef int (*OpenFn)(const char*, int, ...);
typedef int (*OpenAtFn)(int, const char*, int, ...);
typedef ssize_t (*WriteFn)(int, const void*, size_t);
typedef ssize_t (*PwriteFn)(int, const void*, size_t, off_t);

// The C library's own function of that name, looked up once.
#define REAL(name, type)                                                                                     \
    static type real_##name;                                                                                 \
    if (!real_##name)                                                                                        \
    real_##name = (type)dlsym(RTLD_NEXT, #name)

static mode_t modeOf(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    REAL(open, OpenFn);
    return fails(0, path) ? -1 : real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    REAL(open64, OpenFn);
    return fails(0, path) ? -1 : real_open64(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    REAL(openat, OpenAtFn);
    return fails(0, path) ? -1 : real_openat(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    REAL(openat64, OpenAtFn);
    return fails(0, path) ? -1 : real_openat64(dir, path, flags, mode);
}

ssize_t write(int fd, const void* data, size_t size) {
    REAL(write, WriteFn);
    return descriptorFails(fd) ? -1 : real_write(fd, data, size);
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t at) {
    REAL(pwrite, PwriteFn);
    return descriptorFails(fd) ? -1 : real_pwrite(fd, data, size, at);
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t at) {
    REAL(pwrite64, PwriteFn);
    return descriptorFails(fd) ? -1 : real_pwrite64(fd, data, size, at);
}
