// Preloaded into a program under test (LD_PRELOAD), fails chosen calls the way a system short of
// descriptors, memory or room fails them, so that a test sees what the program makes of a
// failure of the moment. PINGPONG_FAULTS holds rules separated by ';':
//
//   <call>:<path>:<skip>:<count>:<errno>[:every=<n>][:delay=<ms>]
//
// <call> is one of:
//   open    every open (open, open64, openat, openat64), whatever it opens for
//   read    an open for reading only
//   update  an open for reading and writing (a journal, a lock file)
//   create  an open for writing only, or the temporary file of an atomic write (mkstemp,
//           mkostemp; the path is the name's template)
//   socket  socket(); its path is "socket"
//   any     all of the above
//   write   write, pwrite, pwrite64; the path is the descriptor's
// A <path> with '*', '?' or '[' is a shell pattern (fnmatch) the whole path must match; any
// other is a part the path must contain. Of the calls a rule matches, the first <skip> pass and
// the next <count> fail with <errno> (EMFILE, ENFILE, ENOMEM, EINTR, ENOSPC, EIO, EACCES); a count
// of -1 fails every later one. A call is counted by the first rule that matches it, and only there.
// every=<n> fails only the first of each <n> of those (a descriptor limit: some calls find one
// free, others none). delay=<ms> makes them wait that long and go on instead of failing (a slow
// disk, which widens the moment between two steps); its <errno> is "-". Each failure says
// "fault: <call> <path>: <errno>" on standard error. A rule that does not parse ends the program
// at its start with a line saying so, so that a mistyped rule never runs as no fault at all.
//
// Every wrapper may run on any thread, or in a signal handler: the counters are atomic, and a
// call only reads the rules, formats on the stack and makes system calls (a pattern's fnmatch
// may allocate, in a multibyte locale, for a long path).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

enum { kMaxRules = 8, kMaxPath = 256 };

// The kinds of call; a rule takes a set of them.
enum {
    kRead = 1,
    kUpdate = 2,
    kCreate = 4,    // an open for writing only
    kTemporary = 8, // mkstemp, mkostemp
    kSocket = 16,
    kWrite = 32,
    kOpen = kRead | kUpdate | kCreate,
    kAny = kOpen | kTemporary | kSocket,
};

static const struct {
    const char* name;
    int calls;
} kCalls[] = {{"open", kOpen},     {"read", kRead}, {"update", kUpdate}, {"create", kCreate | kTemporary},
              {"socket", kSocket}, {"any", kAny},   {"write", kWrite}};

static const struct {
    const char* name;
    int value;
} kErrors[] = {{"EMFILE", EMFILE}, {"ENFILE", ENFILE}, {"ENOMEM", ENOMEM}, {"EINTR", EINTR},
               {"ENOSPC", ENOSPC}, {"EIO", EIO},       {"EACCES", EACCES}};

struct Rule {
    int calls;
    int pattern; // path is a shell pattern, not a part
    char path[kMaxPath];
    long skip, count; // count < 0: every later one
    long every;       // 1: each of them
    long delayMs;     // > 0: they wait instead of failing
    int err;
    const char* errName;
    long seen; // calls matched so far
};

static struct Rule rules[kMaxRules];
static int ruleCount = 0;
static int anyWriteRule = 0;

typedef int (*OpenFn)(const char*, int, ...);
typedef int (*OpenAtFn)(int, const char*, int, ...);
typedef int (*MkostempFn)(char*, int);
typedef int (*MkstempFn)(char*);
typedef int (*SocketFn)(int, int, int);
typedef ssize_t (*WriteFn)(int, const void*, size_t);
typedef ssize_t (*PwriteFn)(int, const void*, size_t, off_t);

// The C library's own function of that name, looked up at its first use on any thread.
static void* realOf(void** slot, const char* name) {
    void* function = __atomic_load_n(slot, __ATOMIC_ACQUIRE);
    if (!function) {
        function = dlsym(RTLD_NEXT, name);
        __atomic_store_n(slot, function, __ATOMIC_RELEASE);
    }
    return function;
}

#define REAL(name, type)                                                                                     \
    static void* slot_##name;                                                                                \
    const type real_##name = (type)realOf(&slot_##name, #name)

static void say(const char* text) {
    REAL(write, WriteFn);
    (void)!real_write(STDERR_FILENO, text, strlen(text));
}

static void refuse(const char* text) {
    say("FaultShim: PINGPONG_FAULTS does not parse at: ");
    say(text);
    say("\n");
    _exit(97);
}

// A whole decimal number, at least `least`.
static int parseNumber(const char* text, long least, long* value) {
    char* end = NULL;
    errno = 0;
    *value = strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && *value >= least;
}

static void parseRule(char* text) {
    if (ruleCount == kMaxRules)
        refuse(text);
    struct Rule* r = &rules[ruleCount];
    // The fields, split at ':' (a path never holds one here).
    char* fields[7] = {text};
    int n = 1;
    for (char* colon = strchr(text, ':'); colon; colon = strchr(colon + 1, ':')) {
        if (n == 7)
            refuse(colon);
        *colon = '\0';
        fields[n++] = colon + 1;
    }
    if (n < 5)
        refuse(fields[0]);
    for (int i = 0; i < n; ++i)
        if (*fields[i] == '\0')
            refuse("(an empty field)");
    r->calls = 0;
    for (size_t i = 0; i < sizeof kCalls / sizeof kCalls[0]; ++i)
        if (strcmp(fields[0], kCalls[i].name) == 0)
            r->calls = kCalls[i].calls;
    if (r->calls == 0 || strlen(fields[1]) >= sizeof r->path)
        refuse(fields[r->calls == 0 ? 0 : 1]);
    memcpy(r->path, fields[1], strlen(fields[1]) + 1);
    r->pattern = strpbrk(r->path, "*?[") != NULL;
    if (!parseNumber(fields[2], 0, &r->skip))
        refuse(fields[2]);
    if (!parseNumber(fields[3], -1, &r->count))
        refuse(fields[3]);
    r->every = 1;
    r->delayMs = 0;
    for (int i = 5; i < n; ++i) {
        if (strncmp(fields[i], "every=", 6) == 0 && parseNumber(fields[i] + 6, 1, &r->every))
            continue;
        if (strncmp(fields[i], "delay=", 6) == 0 && parseNumber(fields[i] + 6, 1, &r->delayMs))
            continue;
        refuse(fields[i]);
    }
    r->err = 0;
    for (size_t i = 0; i < sizeof kErrors / sizeof kErrors[0]; ++i)
        if (strcmp(fields[4], kErrors[i].name) == 0) {
            r->err = kErrors[i].value;
            r->errName = kErrors[i].name;
        }
    if ((r->delayMs > 0) != (strcmp(fields[4], "-") == 0) || (r->delayMs == 0 && r->err == 0))
        refuse(fields[4]);
    anyWriteRule |= (r->calls & kWrite) != 0;
    ++ruleCount;
}

__attribute__((constructor)) static void readRules(void) {
    const char* all = getenv("PINGPONG_FAULTS");
    if (!all)
        return;
    char copy[2048];
    if (strlen(all) >= sizeof copy)
        refuse("(longer than 2047 characters)");
    memcpy(copy, all, strlen(all) + 1);
    char* save = NULL;
    for (char* text = strtok_r(copy, ";", &save); text; text = strtok_r(NULL, ";", &save))
        parseRule(text);
}

static const char* nameOf(int call) {
    switch (call) {
    case kRead:
        return "read";
    case kUpdate:
        return "update";
    case kSocket:
        return "socket";
    case kWrite:
        return "write";
    default:
        return "create";
    }
}

// "fault: <call> <path>: <errno>", cut to one line's room.
static void sayFault(int call, const char* path, const char* errName) {
    char line[512];
    size_t length = 0;
    const char* parts[] = {"fault: ", nameOf(call), " ", path, ": ", errName, "\n"};
    for (size_t i = 0; i < sizeof parts / sizeof parts[0]; ++i) {
        const size_t n = strlen(parts[i]);
        const size_t room = sizeof line - 1 - length;
        memcpy(line + length, parts[i], n < room ? n : room);
        length += n < room ? n : room;
    }
    line[length - 1] = '\n';
    REAL(write, WriteFn);
    (void)!real_write(STDERR_FILENO, line, length);
}

// Whether this call fails (errno set); a delayed one waits here and does not.
static int fails(int call, const char* path) {
    if (!path)
        return 0;
    for (int i = 0; i < ruleCount; ++i) {
        struct Rule* r = &rules[i];
        if (!(r->calls & call) || (r->pattern ? fnmatch(r->path, path, 0) != 0 : !strstr(path, r->path)))
            continue;
        const long n = __atomic_fetch_add(&r->seen, 1, __ATOMIC_RELAXED);
        if (n < r->skip || (r->count >= 0 && n >= r->skip + r->count) || (n - r->skip) % r->every != 0)
            return 0;
        if (r->delayMs > 0) {
            struct timespec wait = {r->delayMs / 1000, (r->delayMs % 1000) * 1000000L};
            const int saved = errno;
            while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
            }
            errno = saved;
            return 0;
        }
        sayFault(call, path, r->errName);
        errno = r->err;
        return 1;
    }
    return 0;
}

static int descriptorFails(int fd) {
    if (!anyWriteRule || fd <= 2)
        return 0;
    // "/proc/self/fd/<fd>", without the formatted output a signal handler may not call.
    char link[32] = "/proc/self/fd/", digits[12], path[4096];
    int n = 0;
    for (unsigned value = (unsigned)fd; value > 0 || n == 0; value /= 10)
        digits[n++] = (char)('0' + value % 10);
    size_t at = strlen(link);
    while (n > 0)
        link[at++] = digits[--n];
    link[at] = '\0';
    const int saved = errno;
    const ssize_t length = readlink(link, path, sizeof path - 1);
    errno = saved;
    if (length <= 0)
        return 0;
    path[length] = '\0';
    return fails(kWrite, path);
}

static int openCall(int flags) {
    const int access = flags & O_ACCMODE;
    return access == O_RDONLY ? kRead : access == O_RDWR ? kUpdate : kCreate;
}

static mode_t modeOf(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    REAL(open, OpenFn);
    return fails(openCall(flags), path) ? -1 : real_open(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    REAL(open64, OpenFn);
    return fails(openCall(flags), path) ? -1 : real_open64(path, flags, mode);
}

int openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    REAL(openat, OpenAtFn);
    return fails(openCall(flags), path) ? -1 : real_openat(dir, path, flags, mode);
}

int openat64(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    REAL(openat64, OpenAtFn);
    return fails(openCall(flags), path) ? -1 : real_openat64(dir, path, flags, mode);
}

int mkostemp(char* name, int flags) {
    REAL(mkostemp, MkostempFn);
    return fails(kTemporary, name) ? -1 : real_mkostemp(name, flags);
}

int mkstemp(char* name) {
    REAL(mkstemp, MkstempFn);
    return fails(kTemporary, name) ? -1 : real_mkstemp(name);
}

int socket(int domain, int type, int protocol) {
    REAL(socket, SocketFn);
    return fails(kSocket, "socket") ? -1 : real_socket(domain, type, protocol);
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
