// Preloaded into a program under test (LD_PRELOAD), fails chosen calls the way a system short of
// descriptors, memory or room fails them, or a disk that answers I/O errors, a permission taken
// away, a file system gone read-only, so that a test sees what the program makes of such a
// failure; or lists the calls a run makes, or kills the process at one of them.
// PINGPONG_FAULTS holds rules separated by ';':
//
//   <call>:<path>:<skip>:<count>:<action>[:every=<n>][:delay=<ms>][:to=<file>][:then=<call>@<path>]
//
// <call> is one of:
//   open    every open (open, open64, openat, openat64), whatever it opens for
//   read    an open for reading only
//   update  an open for reading and writing (a journal, a lock file)
//   create  an open for writing only, or the temporary file of an atomic write (mkstemp,
//           mkostemp; the path is the name's template)
//   socket  socket(); its path is "socket"
//   any     all of the above
//   write   write, writev, pwrite, pwrite64; the path is the descriptor's
//   data    read, readv, pread, pread64, preadv, preadv64: a file's bytes read; the path is the
//           descriptor's (reads through the C library's streams, fread, are its own and unseen)
//   rename  rename, renameat, renameat2; the path is the new name
//   link    link, linkat; the path is the new name
//   unlink  unlink, unlinkat, remove, rmdir; the path is the name removed
//   mkdir   mkdir, mkdirat; the path is the new folder
//   sync    fsync, fdatasync; the path is the descriptor's (a folder's, for a folder's sync)
//   size    ftruncate, posix_fallocate, fallocate; the path is the descriptor's
//   lock    flock, lockf and fcntl's record locks, when they take a lock (an unlock is let
//           through); the path is the descriptor's
//   reads   every read: read and data
//   writes  every call that needs room: create, write, rename, link, mkdir, sync and size
//   paths   every call that a folder's permission may refuse: open, create, rename, link,
//           unlink and mkdir
//   changes every call that changes the disk: update, create, write, rename, link, unlink,
//           mkdir, sync and size (what a file system gone read-only refuses)
//   file    every call on a file that reaches the disk: open, create, write, data, rename,
//           link, unlink, mkdir, sync and size
//   every   file and lock: what a list of a run's calls takes
// A <path> with '*', '?' or '[' is a shell pattern (fnmatch) the whole path must match; any
// other is a part the path must contain. A path relative to a folder's descriptor (openat,
// renameat, linkat) is taken as that folder's path, '/', the name. Of the calls a rule matches,
// the first <skip> pass and the next <count> meet the action; a count of -1 means every later
// one. A call is counted by the first rule that matches it, and only there. The <action>:
//   <errno>      the call fails with it (EMFILE, ENFILE, ENOMEM, EINTR, ENOSPC, EDQUOT, EIO,
//                EACCES, EPERM, EROFS, EFBIG, ENOLCK, EBUSY, EAGAIN, EDEADLK)
//   -            with delay=<ms>: the call waits that long, then goes on (a slow disk, which
//                widens the moment between two steps)
//   kill-before  the process is killed (SIGKILL) instead of making the call
//   kill-after   the call is made, then the process is killed
//   list         with to=<file>: the call goes on, and one line is appended to <file>:
//                "<ordinal> <process id> <call> <path>", the ordinal counting the rule's
//                matches from 0 (what a sweep reads to fail or cut each call of a run in turn)
//   fill         with to=<file>: <file> is written with zeros until its file system has no
//                room left, then the call goes on, on a disk that is really full from then on
//                (which no failed call can show: pages of a mapped file that find no room).
//                Only a small file system is filled: one over 1 GiB ends the program, saying
//                so, with nothing written
// every=<n> meets only the first of each <n> of those (a descriptor limit: some calls find one
// free, others none). then=<call>@<path>, on a failing rule: once it has failed a call, every
// later <call> on <path> (a pattern or a part, as above) fails with the same error, uncounted
// (from that call on, the disk is full or the descriptors are gone for every file, not only
// for the one counted). Each failure or kill says "fault: <call> <path>: <errno>" (or "killed
// before", "killed after") on standard error. A rule that does not parse ends the program at
// its start with a line saying so, so that a mistyped rule never runs as no fault at all.
//
// Every wrapper may run on any thread, or in a signal handler: the counters are atomic, and a
// call only reads the rules, formats on the stack and makes system calls (a pattern's fnmatch
// may allocate, in a multibyte locale, for a long path). A list's lines are single appends to
// a file opened once, so lines of threads and of child processes never mix.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum { kMaxRules = 8, kMaxPath = 256 };
static const unsigned long long kMaxFillBytes = 1ULL << 30;

// The kinds of call; a rule takes a set of them.
enum {
    kRead = 1,
    kUpdate = 2,
    kCreate = 4,    // an open for writing only
    kTemporary = 8, // mkstemp, mkostemp
    kSocket = 16,
    kWrite = 32,
    kRename = 64,
    kLink = 128,
    kSync = 256,
    kSize = 512,
    kData = 1024,
    kUnlink = 2048,
    kMkdir = 4096,
    kLock = 8192,
    kOpen = kRead | kUpdate | kCreate,
    kAny = kOpen | kTemporary | kSocket,
    kReads = kRead | kData,
    kWrites = kCreate | kTemporary | kWrite | kRename | kLink | kMkdir | kSync | kSize,
    kPaths = kOpen | kTemporary | kRename | kLink | kUnlink | kMkdir,
    kChanges = kUpdate | kCreate | kTemporary | kWrite | kRename | kLink | kUnlink | kMkdir | kSync | kSize,
    kFile = kOpen | kTemporary | kWrite | kData | kRename | kLink | kUnlink | kMkdir | kSync | kSize,
    kEvery = kFile | kLock,
    kOnDescriptor = kWrite | kData | kSync | kSize | kLock, // their path is read from the descriptor
};

static const struct {
    const char* name;
    int calls;
} kCalls[] = {{"open", kOpen},     {"read", kRead},   {"update", kUpdate},   {"create", kCreate | kTemporary},
              {"socket", kSocket}, {"any", kAny},     {"write", kWrite},     {"data", kData},
              {"rename", kRename}, {"link", kLink},   {"unlink", kUnlink},   {"mkdir", kMkdir},
              {"sync", kSync},     {"size", kSize},   {"lock", kLock},       {"reads", kReads},
              {"writes", kWrites}, {"paths", kPaths}, {"changes", kChanges}, {"file", kFile},
              {"every", kEvery}};

static const struct {
    const char* name;
    int value;
} kErrors[] = {{"EMFILE", EMFILE}, {"ENFILE", ENFILE}, {"ENOMEM", ENOMEM},  {"EINTR", EINTR},
               {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EIO", EIO},        {"EACCES", EACCES},
               {"EPERM", EPERM},   {"EROFS", EROFS},   {"EFBIG", EFBIG},    {"ENOLCK", ENOLCK},
               {"EBUSY", EBUSY},   {"EAGAIN", EAGAIN}, {"EDEADLK", EDEADLK}};

enum Action { kFail, kDelay, kKillBefore, kKillAfter, kList, kFill };

struct Rule {
    int calls;
    int pattern; // path is a shell pattern, not a part
    char path[kMaxPath];
    long skip, count; // count < 0: every later one
    long every;       // 1: each of them
    long delayMs;     // kDelay: how long
    enum Action action;
    int err;
    const char* errName;
    int listFd;              // kList: the file the lines go to
    char fillPath[kMaxPath]; // kFill: the file that takes the room
    int thenCalls;           // with then=: what fails once the rule has failed a call
    int thenPattern;
    char thenPath[kMaxPath];
    int tripped; // the rule has failed a call (atomic)
    long seen;   // calls matched so far (atomic)
};

static struct Rule rules[kMaxRules];
static int ruleCount = 0;
static int descriptorCalls = 0; // the calls on descriptors some rule names: only those look up a path

typedef int (*OpenFn)(const char*, int, ...);
typedef int (*OpenAtFn)(int, const char*, int, ...);
typedef int (*MkostempFn)(char*, int);
typedef int (*MkstempFn)(char*);
typedef int (*SocketFn)(int, int, int);
typedef ssize_t (*WriteFn)(int, const void*, size_t);
typedef ssize_t (*PwriteFn)(int, const void*, size_t, off_t);
typedef ssize_t (*ReadFn)(int, void*, size_t);
typedef ssize_t (*PreadFn)(int, void*, size_t, off_t);
typedef ssize_t (*VectorFn)(int, const struct iovec*, int);
typedef ssize_t (*VectorAtFn)(int, const struct iovec*, int, off_t);
typedef int (*PathFn)(const char*);
typedef int (*UnlinkAtFn)(int, const char*, int);
typedef int (*MkdirFn)(const char*, mode_t);
typedef int (*MkdirAtFn)(int, const char*, mode_t);
typedef int (*FlockFn)(int, int);
typedef int (*FcntlFn)(int, int, ...);
typedef int (*LockfFn)(int, int, off_t);
typedef int (*RenameFn)(const char*, const char*);
typedef int (*RenameAtFn)(int, const char*, int, const char*);
typedef int (*RenameAt2Fn)(int, const char*, int, const char*, unsigned int);
typedef int (*LinkAtFn)(int, const char*, int, const char*, int);
typedef int (*SyncFn)(int);
typedef int (*TruncateFn)(int, off_t);
typedef int (*FallocateFn)(int, off_t, off_t);
typedef int (*FallocateModeFn)(int, int, off_t, off_t);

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

// The set of calls a word names; 0 for none.
static int callsNamed(const char* word) {
    for (size_t i = 0; i < sizeof kCalls / sizeof kCalls[0]; ++i)
        if (strcmp(word, kCalls[i].name) == 0)
            return kCalls[i].calls;
    return 0;
}

// then=<call>@<path>
static int parseThen(struct Rule* r, const char* text) {
    const char* at = strchr(text, '@');
    if (!at || at == text || at[1] == '\0' || (size_t)(at - text) >= 16 ||
        strlen(at + 1) >= sizeof r->thenPath)
        return 0;
    char word[16];
    memcpy(word, text, (size_t)(at - text));
    word[at - text] = '\0';
    r->thenCalls = callsNamed(word);
    memcpy(r->thenPath, at + 1, strlen(at + 1) + 1);
    r->thenPattern = strpbrk(r->thenPath, "*?[") != NULL;
    return r->thenCalls != 0;
}

static void parseRule(char* text) {
    if (ruleCount == kMaxRules)
        refuse(text);
    struct Rule* r = &rules[ruleCount];
    // The fields, split at ':' (a path never holds one here).
    enum { kMaxFields = 9 };
    char* fields[kMaxFields] = {text};
    int n = 1;
    for (char* colon = strchr(text, ':'); colon; colon = strchr(colon + 1, ':')) {
        if (n == kMaxFields)
            refuse(colon);
        *colon = '\0';
        fields[n++] = colon + 1;
    }
    if (n < 5)
        refuse(fields[0]);
    for (int i = 0; i < n; ++i)
        if (*fields[i] == '\0')
            refuse("(an empty field)");
    r->calls = callsNamed(fields[0]);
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
    r->listFd = -1;
    r->thenCalls = 0;
    const char* listTo = NULL;
    for (int i = 5; i < n; ++i) {
        if (strncmp(fields[i], "every=", 6) == 0 && parseNumber(fields[i] + 6, 1, &r->every))
            continue;
        if (strncmp(fields[i], "delay=", 6) == 0 && parseNumber(fields[i] + 6, 1, &r->delayMs))
            continue;
        if (strncmp(fields[i], "to=", 3) == 0 && fields[i][3] != '\0' && !listTo) {
            listTo = fields[i] + 3;
            continue;
        }
        if (strncmp(fields[i], "then=", 5) == 0 && r->thenCalls == 0 && parseThen(r, fields[i] + 5))
            continue;
        refuse(fields[i]);
    }
    // Every text a call says later is one of this file's own: `text` is gone once parsed.
    const char* action = fields[4];
    r->err = 0;
    r->errName = "";
    for (size_t i = 0; i < sizeof kErrors / sizeof kErrors[0]; ++i)
        if (strcmp(action, kErrors[i].name) == 0) {
            r->err = kErrors[i].value;
            r->errName = kErrors[i].name;
        }
    if (r->err != 0)
        r->action = kFail;
    else if (strcmp(action, "-") == 0)
        r->action = kDelay;
    else if (strcmp(action, "kill-before") == 0)
        r->action = kKillBefore;
    else if (strcmp(action, "kill-after") == 0)
        r->action = kKillAfter;
    else if (strcmp(action, "list") == 0)
        r->action = kList;
    else if (strcmp(action, "fill") == 0)
        r->action = kFill;
    else
        refuse(action);
    // Each option belongs to one action: a delay to "-", a file to a list or a filler, then= to
    // a failure.
    if ((r->action == kDelay) != (r->delayMs > 0))
        refuse(action);
    if ((r->action == kList || r->action == kFill) != (listTo != NULL))
        refuse(action);
    if (r->action == kFill) {
        if (strlen(listTo) >= sizeof r->fillPath)
            refuse(listTo);
        memcpy(r->fillPath, listTo, strlen(listTo) + 1);
        listTo = NULL;
    }
    if (r->thenCalls != 0 && r->action != kFail)
        refuse(action);
    if (listTo) {
        REAL(open, OpenFn);
        r->listFd = real_open(listTo, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (r->listFd < 0)
            refuse(listTo);
    }
    descriptorCalls |= (r->calls | r->thenCalls) & kOnDescriptor;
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
    case kRename:
        return "rename";
    case kLink:
        return "link";
    case kSync:
        return "sync";
    case kSize:
        return "size";
    case kData:
        return "data";
    case kUnlink:
        return "unlink";
    case kMkdir:
        return "mkdir";
    case kLock:
        return "lock";
    default:
        return "create";
    }
}

// Appends `parts` as one line to `fd` (standard error when 2), cut to one line's room: a single
// write, so that lines of threads and processes never mix.
static void writeLine(int fd, const char* const* parts, size_t count) {
    char line[512];
    size_t length = 0;
    for (size_t i = 0; i < count; ++i) {
        const size_t n = strlen(parts[i]);
        const size_t room = sizeof line - 1 - length;
        memcpy(line + length, parts[i], n < room ? n : room);
        length += n < room ? n : room;
    }
    line[length++] = '\n';
    REAL(write, WriteFn);
    (void)!real_write(fd, line, length);
}

// `value` in decimal into `out` (room for 24), without the formatted output a signal handler
// may not call.
static const char* decimal(long value, char* out) {
    char digits[24];
    int n = 0;
    unsigned long v = value < 0 ? 0UL - (unsigned long)value : (unsigned long)value;
    do {
        digits[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v > 0);
    size_t at = 0;
    if (value < 0)
        out[at++] = '-';
    while (n > 0)
        out[at++] = digits[--n];
    out[at] = '\0';
    return out;
}

// "fault: <call> <path>: <what>".
static void sayFault(int call, const char* path, const char* what) {
    const char* parts[] = {"fault: ", nameOf(call), " ", path, ": ", what};
    writeLine(STDERR_FILENO, parts, sizeof parts / sizeof parts[0]);
}

static void killNow(int call, const char* path, const char* what) {
    sayFault(call, path, what);
    syscall(SYS_kill, (long)getpid(), (long)SIGKILL);
    for (;;) // SIGKILL cannot be caught: it ends the process before this returns
        pause();
}

// Writes zeros to `path` until its file system is full: large blocks, then pages, so that what
// is left is less than a page.
static void fill(int call, const char* callPath, const char* path) {
    static const char zeros[65536];
    REAL(open, OpenFn);
    REAL(write, WriteFn);
    const int fd = real_open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    struct statvfs disk;
    if (fd < 0 || fstatvfs(fd, &disk) != 0) {
        sayFault(call, callPath, "cannot open the filler");
        _exit(97);
    }
    if ((unsigned long long)disk.f_blocks * disk.f_frsize > kMaxFillBytes) {
        sayFault(call, callPath, "will not fill a file system over 1 GiB");
        _exit(97);
    }
    for (size_t block = sizeof zeros; block >= 512; block /= 8)
        while (real_write(fd, zeros, block) == (ssize_t)block) {
        }
    close(fd);
    sayFault(call, callPath, "disk filled");
}

static int matches(int pattern, const char* rulePath, const char* path) {
    return pattern ? fnmatch(rulePath, path, 0) == 0 : strstr(path, rulePath) != NULL;
}

// What happens to a call: it goes on, fails (errno set), or is killed after it (kKillAfter); a
// delayed one waits here, a listed one is written down, and one killed before dies here.
enum Outcome { kGoOn, kFails, kKillAfterwards };

static enum Outcome decide(int call, const char* path) {
    if (!path)
        return kGoOn;
    for (int i = 0; i < ruleCount; ++i) {
        struct Rule* r = &rules[i];
        if (!(r->calls & call) || !matches(r->pattern, r->path, path)) {
            // Once tripped, a rule with then= fails the rest of what it names, uncounted.
            if (!(r->thenCalls & call) || !__atomic_load_n(&r->tripped, __ATOMIC_ACQUIRE) ||
                !matches(r->thenPattern, r->thenPath, path))
                continue;
            sayFault(call, path, r->errName);
            errno = r->err;
            return kFails;
        }
        const long n = __atomic_fetch_add(&r->seen, 1, __ATOMIC_RELAXED);
        if (n < r->skip || (r->count >= 0 && n >= r->skip + r->count) || (n - r->skip) % r->every != 0)
            return kGoOn;
        switch (r->action) {
        case kDelay: {
            struct timespec wait = {r->delayMs / 1000, (r->delayMs % 1000) * 1000000L};
            const int saved = errno;
            while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
            }
            errno = saved;
            return kGoOn;
        }
        case kList: {
            char ordinal[24], process[24];
            const char* parts[] = {
                decimal(n, ordinal), " ", decimal((long)getpid(), process), " ", nameOf(call), " ", path};
            writeLine(r->listFd, parts, sizeof parts / sizeof parts[0]);
            return kGoOn;
        }
        case kFill:
            fill(call, path, r->fillPath);
            return kGoOn;
        case kKillBefore:
            killNow(call, path, "killed before");
            return kGoOn;
        case kKillAfter:
            return kKillAfterwards;
        case kFail:
            __atomic_store_n(&r->tripped, 1, __ATOMIC_RELEASE);
            sayFault(call, path, r->errName);
            errno = r->err;
            return kFails;
        }
    }
    return kGoOn;
}

// After the call itself: the process is killed there when its rule says so.
static void afterCall(enum Outcome outcome, int call, const char* path) {
    if (outcome == kKillAfterwards)
        killNow(call, path, "killed after");
}

// "/proc/self/fd/<fd>"'s target into `path` (room for `room`); 0 when there is none.
static int descriptorPath(int fd, char* path, size_t room) {
    char link[32] = "/proc/self/fd/", digits[24];
    strcat(link, decimal(fd, digits));
    const int saved = errno;
    const ssize_t length = readlink(link, path, room - 1);
    errno = saved;
    if (length <= 0)
        return 0;
    path[length] = '\0';
    return 1;
}

// The decision on a call made through a descriptor, whose path is looked up only where some rule
// names such calls (a read of a pipe or socket costs nothing then). Apart from the call's own
// frame, so that its room for a path is taken only while it decides: a small stack's thread that
// reads goes through here too.
static __attribute__((noinline)) enum Outcome descriptorOutcome(int call, int fd) {
    if (!(descriptorCalls & call) || fd <= 2)
        return kGoOn;
    char path[4096];
    if (!descriptorPath(fd, path, sizeof path))
        return kGoOn;
    return decide(call, path);
}

// A kill after a descriptor's call names the descriptor's path, looked up again.
static __attribute__((noinline)) void afterDescriptorCall(enum Outcome outcome, int call, int fd) {
    if (outcome != kKillAfterwards)
        return;
    char path[4096];
    if (!descriptorPath(fd, path, sizeof path))
        memcpy(path, "?", 2);
    killNow(call, path, "killed after");
}

// A path an *at() call names: a relative one under a folder's descriptor is that folder's path
// followed by it; any other is the path itself.
static const char* pathAt(int dir, const char* path, char* out, size_t room) {
    if (!path || path[0] == '/' || dir == AT_FDCWD || !descriptorPath(dir, out, room))
        return path;
    const size_t length = strlen(out);
    if (length + 1 + strlen(path) >= room)
        return path;
    out[length] = '/';
    memcpy(out + length + 1, path, strlen(path) + 1);
    return out;
}

static int openCall(int flags) {
    const int access = flags & O_ACCMODE;
    return access == O_RDONLY ? kRead : access == O_RDWR ? kUpdate : kCreate;
}

static mode_t modeOf(int flags, va_list args) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(args, int) : 0;
}

// A call that answers -1 and errno, made unless its rule fails it, then perhaps killed after.
#define FILE_CALL(call, path, made)                                                                          \
    do {                                                                                                     \
        const enum Outcome outcome = decide(call, path);                                                     \
        if (outcome == kFails)                                                                               \
            return -1;                                                                                       \
        const __typeof__(made) result = made;                                                                \
        afterCall(outcome, call, path);                                                                      \
        return result;                                                                                       \
    } while (0)

#define DESCRIPTOR_CALL(call, fd, made)                                                                      \
    do {                                                                                                     \
        const enum Outcome outcome = descriptorOutcome(call, fd);                                            \
        if (outcome == kFails)                                                                               \
            return -1;                                                                                       \
        const __typeof__(made) result = made;                                                                \
        afterDescriptorCall(outcome, call, fd);                                                              \
        return result;                                                                                       \
    } while (0)

int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    REAL(open, OpenFn);
    FILE_CALL(openCall(flags), path, real_open(path, flags, mode));
}

int open64(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    REAL(open64, OpenFn);
    FILE_CALL(openCall(flags), path, real_open64(path, flags, mode));
}

int openat(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    REAL(openat, OpenAtFn);
    char full[4096];
    FILE_CALL(openCall(flags), pathAt(dir, path, full, sizeof full), real_openat(dir, path, flags, mode));
}

int openat64(int dir, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeOf(flags, args);
    va_end(args);
    REAL(openat64, OpenAtFn);
    char full[4096];
    FILE_CALL(openCall(flags), pathAt(dir, path, full, sizeof full), real_openat64(dir, path, flags, mode));
}

// The template is what the rules see (the name it becomes is the call's own doing): a copy, cut
// to the room there is, since the call fills the template in.
static const char* templateOf(const char* name, char* copy, size_t room) {
    if (!name)
        return NULL;
    const size_t length = strlen(name) < room - 1 ? strlen(name) : room - 1;
    memcpy(copy, name, length);
    copy[length] = '\0';
    return copy;
}

int mkostemp(char* name, int flags) {
    REAL(mkostemp, MkostempFn);
    char pattern[4096];
    FILE_CALL(kTemporary, templateOf(name, pattern, sizeof pattern), real_mkostemp(name, flags));
}

int mkstemp(char* name) {
    REAL(mkstemp, MkstempFn);
    char pattern[4096];
    FILE_CALL(kTemporary, templateOf(name, pattern, sizeof pattern), real_mkstemp(name));
}

int socket(int domain, int type, int protocol) {
    REAL(socket, SocketFn);
    FILE_CALL(kSocket, "socket", real_socket(domain, type, protocol));
}

ssize_t write(int fd, const void* data, size_t size) {
    REAL(write, WriteFn);
    DESCRIPTOR_CALL(kWrite, fd, real_write(fd, data, size));
}

ssize_t writev(int fd, const struct iovec* parts, int count) {
    REAL(writev, VectorFn);
    DESCRIPTOR_CALL(kWrite, fd, real_writev(fd, parts, count));
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t at) {
    REAL(pwrite, PwriteFn);
    DESCRIPTOR_CALL(kWrite, fd, real_pwrite(fd, data, size, at));
}

ssize_t pwrite64(int fd, const void* data, size_t size, off_t at) {
    REAL(pwrite64, PwriteFn);
    DESCRIPTOR_CALL(kWrite, fd, real_pwrite64(fd, data, size, at));
}

ssize_t read(int fd, void* data, size_t size) {
    REAL(read, ReadFn);
    DESCRIPTOR_CALL(kData, fd, real_read(fd, data, size));
}

ssize_t readv(int fd, const struct iovec* parts, int count) {
    REAL(readv, VectorFn);
    DESCRIPTOR_CALL(kData, fd, real_readv(fd, parts, count));
}

ssize_t pread(int fd, void* data, size_t size, off_t at) {
    REAL(pread, PreadFn);
    DESCRIPTOR_CALL(kData, fd, real_pread(fd, data, size, at));
}

ssize_t pread64(int fd, void* data, size_t size, off_t at) {
    REAL(pread64, PreadFn);
    DESCRIPTOR_CALL(kData, fd, real_pread64(fd, data, size, at));
}

ssize_t preadv(int fd, const struct iovec* parts, int count, off_t at) {
    REAL(preadv, VectorAtFn);
    DESCRIPTOR_CALL(kData, fd, real_preadv(fd, parts, count, at));
}

ssize_t preadv64(int fd, const struct iovec* parts, int count, off_t at) {
    REAL(preadv64, VectorAtFn);
    DESCRIPTOR_CALL(kData, fd, real_preadv64(fd, parts, count, at));
}

int rename(const char* from, const char* to) {
    REAL(rename, RenameFn);
    FILE_CALL(kRename, to, real_rename(from, to));
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
    REAL(renameat, RenameAtFn);
    char full[4096];
    FILE_CALL(kRename, pathAt(toDir, to, full, sizeof full), real_renameat(fromDir, from, toDir, to));
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags) {
    REAL(renameat2, RenameAt2Fn);
    char full[4096];
    FILE_CALL(kRename, pathAt(toDir, to, full, sizeof full), real_renameat2(fromDir, from, toDir, to, flags));
}

int link(const char* from, const char* to) {
    REAL(link, RenameFn);
    FILE_CALL(kLink, to, real_link(from, to));
}

int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) {
    REAL(linkat, LinkAtFn);
    char full[4096];
    FILE_CALL(kLink, pathAt(toDir, to, full, sizeof full), real_linkat(fromDir, from, toDir, to, flags));
}

int unlink(const char* path) {
    REAL(unlink, PathFn);
    FILE_CALL(kUnlink, path, real_unlink(path));
}

int unlinkat(int dir, const char* path, int flags) {
    REAL(unlinkat, UnlinkAtFn);
    char full[4096];
    FILE_CALL(kUnlink, pathAt(dir, path, full, sizeof full), real_unlinkat(dir, path, flags));
}

// The C library's remove() unlinks within itself: it is seen here, once.
int remove(const char* path) {
    REAL(remove, PathFn);
    FILE_CALL(kUnlink, path, real_remove(path));
}

int rmdir(const char* path) {
    REAL(rmdir, PathFn);
    FILE_CALL(kUnlink, path, real_rmdir(path));
}

int mkdir(const char* path, mode_t mode) {
    REAL(mkdir, MkdirFn);
    FILE_CALL(kMkdir, path, real_mkdir(path, mode));
}

int mkdirat(int dir, const char* path, mode_t mode) {
    REAL(mkdirat, MkdirAtFn);
    char full[4096];
    FILE_CALL(kMkdir, pathAt(dir, path, full, sizeof full), real_mkdirat(dir, path, mode));
}

int flock(int fd, int operation) {
    REAL(flock, FlockFn);
    if (!(operation & (LOCK_SH | LOCK_EX)))
        return real_flock(fd, operation); // an unlock
    DESCRIPTOR_CALL(kLock, fd, real_flock(fd, operation));
}

// The C library's lockf() takes its lock through its own fcntl: seen here, once.
int lockf(int fd, int command, off_t length) {
    REAL(lockf, LockfFn);
    if (command != F_LOCK && command != F_TLOCK)
        return real_lockf(fd, command, length);
    DESCRIPTOR_CALL(kLock, fd, real_lockf(fd, command, length));
}

int lockf64(int fd, int command, off_t length) {
    REAL(lockf64, LockfFn);
    if (command != F_LOCK && command != F_TLOCK)
        return real_lockf64(fd, command, length);
    DESCRIPTOR_CALL(kLock, fd, real_lockf64(fd, command, length));
}

// fcntl's third argument is an int or a pointer, whichever the command takes: passed on as a
// pointer-sized word, as the C library itself reads it. Only a record lock taken is the rules'.
static int takesRecordLock(int command, const void* argument) {
    const int setting =
        command == F_SETLK || command == F_SETLKW || command == F_OFD_SETLK || command == F_OFD_SETLKW;
    return setting && argument && ((const struct flock*)argument)->l_type != F_UNLCK;
}

static int recordLock(const char* name, void** slot, int fd, int command, void* argument) {
    const FcntlFn real = (FcntlFn)realOf(slot, name);
    if (!takesRecordLock(command, argument))
        return real(fd, command, argument);
    DESCRIPTOR_CALL(kLock, fd, real(fd, command, argument));
}

int fcntl(int fd, int command, ...) {
    static void* slot;
    va_list args;
    va_start(args, command);
    void* argument = va_arg(args, void*);
    va_end(args);
    return recordLock("fcntl", &slot, fd, command, argument);
}

int fcntl64(int fd, int command, ...) {
    static void* slot;
    va_list args;
    va_start(args, command);
    void* argument = va_arg(args, void*);
    va_end(args);
    return recordLock("fcntl64", &slot, fd, command, argument);
}

int fsync(int fd) {
    REAL(fsync, SyncFn);
    DESCRIPTOR_CALL(kSync, fd, real_fsync(fd));
}

int fdatasync(int fd) {
    REAL(fdatasync, SyncFn);
    DESCRIPTOR_CALL(kSync, fd, real_fdatasync(fd));
}

int ftruncate(int fd, off_t length) {
    REAL(ftruncate, TruncateFn);
    DESCRIPTOR_CALL(kSize, fd, real_ftruncate(fd, length));
}

int ftruncate64(int fd, off_t length) {
    REAL(ftruncate64, TruncateFn);
    DESCRIPTOR_CALL(kSize, fd, real_ftruncate64(fd, length));
}

int fallocate(int fd, int mode, off_t at, off_t length) {
    REAL(fallocate, FallocateModeFn);
    DESCRIPTOR_CALL(kSize, fd, real_fallocate(fd, mode, at, length));
}

int fallocate64(int fd, int mode, off_t at, off_t length) {
    REAL(fallocate64, FallocateModeFn);
    DESCRIPTOR_CALL(kSize, fd, real_fallocate64(fd, mode, at, length));
}

// posix_fallocate answers the error instead of setting errno.
static int allocate(int fd, off_t at, off_t length, const char* name) {
    static void* slots[2];
    void** slot = &slots[strcmp(name, "posix_fallocate") == 0 ? 0 : 1];
    const FallocateFn real = (FallocateFn)realOf(slot, name);
    const enum Outcome outcome = descriptorOutcome(kSize, fd);
    if (outcome == kFails)
        return errno;
    const int result = real(fd, at, length);
    afterDescriptorCall(outcome, kSize, fd);
    return result;
}

int posix_fallocate(int fd, off_t at, off_t length) {
    return allocate(fd, at, length, "posix_fallocate");
}

int posix_fallocate64(int fd, off_t at, off_t length) {
    return allocate(fd, at, length, "posix_fallocate64");
}
