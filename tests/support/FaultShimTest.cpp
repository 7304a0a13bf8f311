// The preloaded fault shim (FaultShim.c) fails the calls its rules name, and only those, lists
// them, kills the process at one of them, and refuses a rule it cannot read: each case runs this
// program again under the shim, where the child makes a row of calls and says how each ended.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Paths.h"
#include "support/SelfChild.h"

namespace {

constexpr const char* kCalls = "FAULT_SHIM_TEST_CALLS";
constexpr const char* kFolder = "FAULT_SHIM_TEST_FOLDER";
constexpr int kDelayMs = 20; // the slow case's delay=

std::string outcome(int result) {
    if (result >= 0)
        return "ok";
    switch (errno) {
    case EMFILE:
        return "EMFILE";
    case ENOMEM:
        return "ENOMEM";
    case ENOSPC:
        return "ENOSPC";
    case EIO:
        return "EIO";
    case EACCES:
        return "EACCES";
    case EROFS:
        return "EROFS";
    case EDQUOT:
        return "EDQUOT";
    case ENOLCK:
        return "ENOLCK";
    default:
        return std::to_string(errno);
    }
}

// A descriptor for the child's own use, opened past the shim (the rules see only the calls the
// row makes).
int openUnseen(const std::string& path, int flags) {
    return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path.c_str(), flags | O_CLOEXEC, 0600));
}

void unlinkUnseen(const std::string& path) {
    ::syscall(SYS_unlinkat, AT_FDCWD, path.c_str(), 0);
}

// The child: each call of the row, on files of the folder, as "<outcome> " on descriptor 3 as
// soon as it has ended (a kill leaves those before it said). read/update/create <name>: an open
// for that; temp <name>: mkstemp; socket; write <name>: a write to the file; slow <name>: an open
// for reading that says "ok(slow)" if it took the delay; rename <name>: the file renamed onto
// itself; renameat <name>: the same through the folder's descriptor; link <name>: a link to
// "data" under that name, removed again; sync/datasync <name>: fsync, fdatasync; truncate
// <name>: ftruncate to one byte; allocate <name>: posix_fallocate of one byte; data/pdata/vdata
// <name>: read, pread, readv of a byte; unlink/remove <name>: the file (made first, past the
// shim) removed; rmdirat <name>: the folder (made first) removed through the folder's
// descriptor; mkdir <name>: a folder made; flock/fcntllock/lockf <name>: a lock taken; unlock
// <name>: flock's unlock; small <name>: a file system of 1 MiB (tmpfs, in a mount namespace of
// the child's own) on the folder <name>, "ok", or "none" where the child may not make one.
[[noreturn]] void makeCalls(const std::string& folder, const std::string& calls) {
    std::istringstream words(calls);
    std::string call, name;
    const auto say = [](const std::string& outcome) {
        const std::string word = outcome + " ";
        (void)!::write(3, word.data(), word.size());
    };
    while (words >> call) {
        if (call != "socket")
            words >> name;
        const std::string path = folder + "/" + name;
        int result = -1;
        if (call == "read" || call == "slow") {
            const auto began = std::chrono::steady_clock::now();
            result = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            const auto took = std::chrono::steady_clock::now() - began;
            say(outcome(result) +
                (call == "slow" && took >= std::chrono::milliseconds(kDelayMs) ? "(slow)" : ""));
        } else if (call == "update") {
            say(outcome(result = ::open(path.c_str(), O_RDWR | O_CLOEXEC)));
        } else if (call == "create") {
            say(outcome(result = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)));
        } else if (call == "temp") {
            std::string pattern = path + ".tmp-XXXXXX";
            say(outcome(result = ::mkstemp(pattern.data())));
            if (result >= 0)
                unlinkUnseen(pattern);
        } else if (call == "socket") {
            say(outcome(result = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)));
        } else if (call == "rename") {
            say(outcome(::rename(path.c_str(), path.c_str())));
        } else if (call == "renameat") {
            const int dir = openUnseen(folder, O_RDONLY | O_DIRECTORY);
            say(outcome(::renameat(dir, name.c_str(), dir, name.c_str())));
            ::close(dir);
        } else if (call == "link") {
            const int linked = ::link((folder + "/data").c_str(), path.c_str());
            say(outcome(linked));
            if (linked == 0)
                unlinkUnseen(path);
        } else if (call == "unlink" || call == "remove") {
            ::close(openUnseen(path, O_WRONLY | O_CREAT));
            say(outcome(call == "unlink" ? ::unlink(path.c_str()) : ::remove(path.c_str())));
        } else if (call == "rmdirat") {
            ::syscall(SYS_mkdirat, AT_FDCWD, path.c_str(), 0700);
            const int dir = openUnseen(folder, O_RDONLY | O_DIRECTORY);
            say(outcome(::unlinkat(dir, name.c_str(), AT_REMOVEDIR)));
            ::close(dir);
        } else if (call == "small") {
            ::syscall(SYS_mkdirat, AT_FDCWD, path.c_str(), 0700);
            const bool made = ::unshare(CLONE_NEWNS) == 0 &&
                              ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                              ::mount("fault-shim", path.c_str(), "tmpfs", 0, "size=1m") == 0;
            say(made ? "ok" : "none");
        } else if (call == "mkdir") {
            say(outcome(::mkdir(path.c_str(), 0700)));
        } else if (call == "data" || call == "pdata" || call == "vdata" || call == "flock" ||
                   call == "fcntllock" || call == "lockf" || call == "unlock") {
            const int fd = openUnseen(path, O_RDWR);
            char byte = 0;
            iovec part{&byte, 1};
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            if (call == "data")
                say(outcome(static_cast<int>(::read(fd, &byte, 1))));
            else if (call == "pdata")
                say(outcome(static_cast<int>(::pread(fd, &byte, 1, 0))));
            else if (call == "vdata")
                say(outcome(static_cast<int>(::readv(fd, &part, 1))));
            else if (call == "flock")
                say(outcome(::flock(fd, LOCK_EX | LOCK_NB)));
            else if (call == "fcntllock")
                say(outcome(::fcntl(fd, F_SETLK, &lock)));
            else if (call == "lockf")
                say(outcome(::lockf(fd, F_TLOCK, 0)));
            else
                say(outcome(::flock(fd, LOCK_UN)));
            ::close(fd);
        } else if (call == "write" || call == "sync" || call == "datasync" || call == "truncate" ||
                   call == "allocate") {
            const int fd = openUnseen(path, call == "write" ? O_WRONLY | O_APPEND : O_RDWR);
            if (call == "write") {
                say(outcome(static_cast<int>(::write(fd, "x", 1))));
            } else if (call == "sync") {
                say(outcome(::fsync(fd)));
            } else if (call == "datasync") {
                say(outcome(::fdatasync(fd)));
            } else if (call == "truncate") {
                say(outcome(::ftruncate(fd, 1)));
            } else {
                const int failed = ::posix_fallocate(fd, 0, 1);
                errno = failed;
                say(outcome(failed == 0 ? 0 : -1));
            }
            ::close(fd);
        }
        if (result >= 0)
            ::close(result);
    }
    std::_Exit(0);
}

struct ChildRun {
    int status = -1; // the child's exit status
    int signal = 0;  // or the signal that ended it
    pid_t pid = -1;
    std::string said;
};

std::string shimFolder() {
    return plat::Paths::tmp() + "/fault-shim";
}

ChildRun runUnderShim(const std::string& rules, const std::string& calls) {
    const std::string folder = shimFolder();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    for (const char* name : {"data", "log", "other"})
        EXPECT_TRUE(plat::Paths::writeFileAtomically(folder + "/" + name, "x"));
    const testsupport::SelfChild child = testsupport::spawnSelf({{"LD_PRELOAD", PINGPONG_FAULT_SHIM},
                                                                 {"PINGPONG_FAULTS", rules},
                                                                 {kCalls, calls},
                                                                 {kFolder, folder},
                                                                 {"ASAN_OPTIONS", "detect_leaks=0"}});
    ChildRun run;
    run.pid = child.pid;
    if (child.pid <= 0)
        return run;
    char buffer[512];
    for (ssize_t n; (n = ::read(child.reports, buffer, sizeof buffer)) > 0;)
        run.said.append(buffer, static_cast<size_t>(n));
    ::close(child.reports);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return run;
}

TEST(FaultShimTest, EachRuleFailsTheCallsItNamesAndNoOthers) {
    if (const char* calls = std::getenv(kCalls))
        makeCalls(std::getenv(kFolder), calls);
    struct Case {
        const char* rules;
        const char* calls;
        const char* said;
    } cases[] = {
        // A part of the path, every open whatever it opens for: skip one, fail two.
        {"open:/data:1:2:EMFILE", "read data update data create data read data read other",
         "ok EMFILE EMFILE ok ok "},
        {"open:/data:0:-1:EMFILE", "read data temp data socket", "EMFILE ok ok "},
        // A shell pattern over the whole path.
        {"read:*/da?a:0:-1:ENOMEM", "read data read other read log", "ENOMEM ok ok "},
        {"read:da*:0:-1:ENOMEM", "read data", "ok "},
        // Each kind of open on its own.
        {"read:*/data:0:-1:ENOMEM", "read data update data create data temp data", "ENOMEM ok ok ok "},
        {"update:*/data:0:-1:EIO", "read data update data create data", "ok EIO ok "},
        {"update:*/data:1:1:EACCES", "update data update data update data", "ok EACCES ok "},
        {"create:*data*:0:-1:ENOSPC", "read data update data create data temp data", "ok ok ENOSPC ENOSPC "},
        {"socket:socket:1:1:EMFILE", "socket socket socket read data", "ok EMFILE ok ok "},
        // Every one of them, only the first of each three.
        {"any:*/data*:0:-1:EMFILE:every=3",
         "read data temp data update data read data create data temp data read data",
         "EMFILE ok ok EMFILE ok ok EMFILE "},
        {"any:socket:0:-1:EMFILE", "socket read data", "EMFILE ok "},
        // The writes to a file, not its opens.
        {"write:/log:1:1:ENOSPC", "write log write log write log read log", "ok ENOSPC ok ok "},
        // The first rule that matches a call counts it, and only there.
        {"read:*/data:0:1:EMFILE;open:/data:0:-1:EIO", "read data read data update data", "EMFILE ok EIO "},
        // A delay: the call waits, then goes on.
        {"read:*/data:1:1:-:delay=20", "slow data slow data slow data", "ok ok(slow) ok "},
        // Renames and links by their new name, also through a folder's descriptor.
        {"rename:*/data:1:1:ENOSPC", "rename data rename data rename other rename data", "ok ENOSPC ok ok "},
        {"rename:*/fault-shim/other:0:-1:EIO", "renameat other renameat data rename other", "EIO ok EIO "},
        {"link:*/copy:0:1:ENOSPC", "link copy link copy", "ENOSPC ok "},
        // Syncs and size changes by the descriptor's file.
        {"sync:*/log:0:-1:EIO", "sync log datasync log sync data write log", "EIO EIO ok ok "},
        {"size:/data:1:-1:ENOSPC", "truncate data allocate data truncate data allocate other",
         "ok ENOSPC ENOSPC ok "},
        // Every call that needs room, and every call on a file.
        {"writes:/data:0:-1:ENOSPC",
         "read data update data create data temp data write data rename data link data sync data allocate "
         "data",
         "ok ok ENOSPC ENOSPC ENOSPC ENOSPC ENOSPC ENOSPC ENOSPC "},
        {"file:/other:0:-1:EMFILE", "read other update other temp other write other rename other socket",
         "EMFILE EMFILE EMFILE EMFILE EMFILE ok "},
        // then=: once the counted call has failed, the rest of what it names fails too, uncounted.
        {"write:/log:1:-1:ENOSPC:then=writes@*/fault-shim/*",
         "write data write log create other write log write data rename data read data",
         "ok ok ok ENOSPC ENOSPC ENOSPC ok "},
        {"read:/data:0:1:EIO:then=open@/other", "read other read data read other update other read log",
         "ok EIO EIO EIO ok "},
        // A file's bytes read, by the descriptor's path, whichever call reads them; the opens
        // are not reads of bytes.
        {"data:*/data:1:2:EIO", "data data pdata data vdata data read data data other", "ok EIO EIO ok ok "},
        {"data:/log:0:-1:EIO", "vdata log pdata log data data", "EIO EIO ok "},
        // Removals and new folders by their name, also through a folder's descriptor.
        {"unlink:*/gone:0:1:EIO", "unlink gone unlink gone remove gone", "EIO ok ok "},
        {"unlink:/gone:1:-1:EACCES", "remove gone remove gone unlink other rmdirat gone",
         "ok EACCES ok EACCES "},
        {"mkdir:*/sub:0:1:EROFS", "mkdir sub mkdir sub mkdir more", "EROFS ok ok "},
        // A lock taken, by any of the three calls; an unlock passes uncounted.
        {"lock:/data:0:1:ENOLCK", "unlock data flock data flock data", "ok ENOLCK ok "},
        {"lock:/data:0:-1:ENOLCK", "fcntllock data lockf data unlock data flock other",
         "ENOLCK ENOLCK ok ok "},
        // The groups: what a permission refuses, what a read-only file system refuses, every
        // call on a file that reaches the disk, and with the locks what a list takes.
        {"paths:/data:0:-1:EACCES", "read data data data write data rename data mkdir data sync data",
         "EACCES ok ok EACCES EACCES ok "},
        {"changes:/data:0:-1:EROFS",
         "read data data data update data create data write data rename data sync data truncate data",
         "ok ok EROFS EROFS EROFS EROFS EROFS EROFS "},
        {"file:/other:0:-1:EIO", "data other mkdir other unlink other flock other socket",
         "EIO EIO EIO ok ok "},
        {"every:/other:0:-1:ENOLCK", "flock other data other", "ENOLCK ENOLCK "},
        {"writes:/sub:0:-1:EDQUOT", "mkdir sub unlink sub", "EDQUOT ok "},
        {"reads:/log:0:-1:EIO", "read log update log data log write log", "EIO ok EIO ok "},
        // then=: a disk that answers EIO answers it to reads of bytes too; locks are not the disk's.
        {"read:/data:0:1:EIO:then=file@*/fault-shim/*", "read data data other mkdir sub flock other read log",
         "EIO EIO EIO ok EIO "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules);
        const ChildRun run = runUnderShim(c.rules, c.calls);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.said, c.said) << c.calls;
    }
}

TEST(FaultShimTest, ARuleThatDoesNotParseEndsTheProgramAtItsStart) {
    if (const char* calls = std::getenv(kCalls))
        makeCalls(std::getenv(kFolder), calls);
    for (const char* rules : {"opne:/data:0:1:EMFILE",
                              "open:/data:0:1",
                              "open::0:1:EMFILE",
                              "open:/data:x:1:EMFILE",
                              "open:/data:-1:1:EMFILE",
                              "open:/data:0:-2:EMFILE",
                              "open:/data:0:1:EBOGUS",
                              "open:/data:0:1:EMFILE:every=0",
                              "open:/data:0:1:EMFILE:often=2",
                              "open:/data:0:1:EMFILE:",
                              "read:/data:0:1:-",
                              "read:/data:0:1:EMFILE:delay=5",
                              "open:/data:0:1:EMFILE;oops",
                              "open:/data:0:1:list",
                              "open:/data:0:1:EIO:to=/tmp/x",
                              "open:/data:0:1:kill",
                              "open:/data:0:1:kill-before:then=open@x",
                              "open:/data:0:1:EIO:then=open",
                              "open:/data:0:1:EIO:then=opne@x",
                              "open:/data:0:1:EIO:then=@x",
                              "open:/data:0:1:list:to=/nonexistent/list",
                              "open:/data:0:1:fill",
                              "open:/data:0:1:fill:delay=5"}) {
        SCOPED_TRACE(rules);
        const ChildRun run = runUnderShim(rules, "read data");
        EXPECT_EQ(run.status, 97);
        EXPECT_EQ(run.said, "");
    }
}

} // namespace

namespace {

// The kill actions: the process dies just before the call (it is not made) or just after it (it
// is), at the call counted, saying so first.
TEST(FaultShimTest, AKillComesJustBeforeOrJustAfterTheCallCounted) {
    if (const char* calls = std::getenv(kCalls))
        makeCalls(std::getenv(kFolder), calls);
    struct Case {
        const char* rules;
        const char* said; // what the child said before it died
        bool made;        // the file "new" was created
    } cases[] = {
        {"create:*/new:0:1:kill-before", "ok ", false},
        {"create:*/new:0:1:kill-after", "ok ", true},
        {"read:*/data:1:1:kill-before", "ok ok ", true},
        {"data:*/data:0:1:kill-after", "ok ok ok ok ", true},
        {"mkdir:*/sub:0:1:kill-before", "ok ok ok ok ok ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules);
        const ChildRun run =
            runUnderShim(c.rules, "read data create new read data read other data data mkdir sub");
        EXPECT_EQ(run.signal, SIGKILL);
        EXPECT_EQ(run.said, c.said);
        EXPECT_EQ(std::filesystem::exists(shimFolder() + "/new"), c.made);
    }
}

// A filler makes a small file system full at the call counted, and the call and those after it
// meet a disk with no room; a file system of any size that a disk may have is never filled.
TEST(FaultShimTest, AFillerMakesASmallDiskFullAtTheCallCounted) {
    if (const char* calls = std::getenv(kCalls))
        makeCalls(std::getenv(kFolder), calls);
    const std::string folder = shimFolder();
    const ChildRun small = runUnderShim("create:*/small/new:0:1:fill:to=" + folder + "/small/filler",
                                        "small small write log create small/new write small/new");
    if (small.said.starts_with("none"))
        GTEST_SKIP() << "no mount namespace for a small file system here";
    EXPECT_EQ(small.status, 0);
    EXPECT_EQ(small.said, "ok ok ok ENOSPC ");

    const ChildRun large =
        runUnderShim("create:*/new:0:1:fill:to=" + folder + "/filler", "write log create new");
    EXPECT_EQ(large.status, 97);
    EXPECT_EQ(large.said, "ok ");
    std::error_code ec;
    EXPECT_EQ(std::filesystem::file_size(folder + "/filler", ec), 0u) << ec.message();
}

// A list names each call the rule matches, in its window, with its ordinal and process, in a
// file of its own; the calls all go on.
TEST(FaultShimTest, AListNamesEachCallMatchedWithItsOrdinal) {
    if (const char* calls = std::getenv(kCalls))
        makeCalls(std::getenv(kFolder), calls);
    const std::string list = plat::Paths::tmp() + "/fault-shim-list";
    struct Case {
        std::string rules;
        std::vector<std::string> lines; // "<ordinal> <call> <name>", the process left out
    } cases[] = {
        {"every:*/fault-shim/*:0:-1:list:to=" + list,
         {"0 read data", "1 update other", "2 create data.tmp-XXXXXX", "3 write log", "4 rename data",
          "5 sync log", "6 size data", "7 data log", "8 mkdir sub", "9 unlink gone", "10 lock other"}},
        {"file:*/fault-shim/*:2:3:list:to=" + list,
         {"2 create data.tmp-XXXXXX", "3 write log", "4 rename data"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules);
        std::filesystem::remove(list);
        const ChildRun run = runUnderShim(c.rules, "read data update other temp data socket write log rename "
                                                   "data sync log truncate data data log mkdir sub unlink "
                                                   "gone flock other unlock other");
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.said, "ok ok ok ok ok ok ok ok ok ok ok ok ok ");
        std::string text;
        ASSERT_TRUE(plat::Paths::readFile(list, text));
        std::istringstream lines(text);
        std::vector<std::string> got;
        for (std::string ordinal, process, call, path; lines >> ordinal >> process >> call >> path;) {
            EXPECT_EQ(process, std::to_string(run.pid));
            got.push_back(ordinal + " " + call + " " + path.substr(path.rfind('/') + 1));
        }
        EXPECT_EQ(got, c.lines) << text;
    }
}

} // namespace
