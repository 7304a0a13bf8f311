// The preloaded fault shim (FaultShim.c) fails the calls its rules name, and only those, lists
// them, kills the process at one of them, and refuses a rule it cannot read: each case runs this
// program again under the shim, where the child makes a row of calls and says how each ended.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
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
    default:
        return std::to_string(errno);
    }
}

// A descriptor for the child's own use, opened past the shim (the rules see only the calls the
// row makes).
int openUnseen(const std::string& path, int flags) {
    return static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path.c_str(), flags | O_CLOEXEC, 0600));
}

// The child: each call of the row, on files of the folder, as "<outcome> " on descriptor 3 as
// soon as it has ended (a kill leaves those before it said). read/update/create <name>: an open
// for that; temp <name>: mkstemp; socket; write <name>: a write to the file; slow <name>: an open
// for reading that says "ok(slow)" if it took the delay; rename <name>: the file renamed onto
// itself; renameat <name>: the same through the folder's descriptor; link <name>: a link to
// "data" under that name, removed again; sync/datasync <name>: fsync, fdatasync; truncate
// <name>: ftruncate to one byte; allocate <name>: posix_fallocate of one byte.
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
                ::unlink(pattern.c_str());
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
                ::unlink(path.c_str());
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
                              "open:/data:0:1:list:to=/nonexistent/list"}) {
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules);
        const ChildRun run = runUnderShim(c.rules, "read data create new read data read other");
        EXPECT_EQ(run.signal, SIGKILL);
        EXPECT_EQ(run.said, c.said);
        EXPECT_EQ(std::filesystem::exists(shimFolder() + "/new"), c.made);
    }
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
        {"file:*/fault-shim/*:0:-1:list:to=" + list,
         {"0 read data", "1 update other", "2 create data.tmp-XXXXXX", "3 write log", "4 rename data",
          "5 sync log", "6 size data"}},
        {"file:*/fault-shim/*:2:3:list:to=" + list,
         {"2 create data.tmp-XXXXXX", "3 write log", "4 rename data"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rules);
        std::filesystem::remove(list);
        const ChildRun run = runUnderShim(c.rules, "read data update other temp data socket write log rename "
                                                   "data sync log truncate data");
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(run.said, "ok ok ok ok ok ok ok ok ");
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
