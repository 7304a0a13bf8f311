// The preloaded fault shim (FaultShim.c) fails the calls its rules name, and only those, and
// refuses a rule it cannot read: each case runs this program again under the shim, where the
// child makes a row of calls and says how each ended.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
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

// The child: each call of the row, on files of the folder, as "<outcome> " on descriptor 3.
// read/update/create <name>: an open for that; temp <name>: mkstemp; socket; write <name>: a
// write to the file; slow <name>: an open for reading that says "ok(slow)" if it took the delay.
[[noreturn]] void makeCalls(const std::string& folder, const std::string& calls) {
    std::istringstream words(calls);
    std::string said, call, name;
    while (words >> call) {
        if (call != "socket")
            words >> name;
        const std::string path = folder + "/" + name;
        int result = -1;
        if (call == "read" || call == "slow") {
            const auto began = std::chrono::steady_clock::now();
            result = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            const auto took = std::chrono::steady_clock::now() - began;
            said += outcome(result) +
                    (call == "slow" && took >= std::chrono::milliseconds(kDelayMs) ? "(slow)" : "");
        } else if (call == "update") {
            said += outcome(result = ::open(path.c_str(), O_RDWR | O_CLOEXEC));
        } else if (call == "create") {
            said += outcome(result = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        } else if (call == "temp") {
            std::string pattern = path + ".tmp-XXXXXX";
            said += outcome(result = ::mkstemp(pattern.data()));
        } else if (call == "socket") {
            said += outcome(result = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        } else if (call == "write") {
            const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            said += outcome(static_cast<int>(::write(fd, "x", 1)));
            ::close(fd);
        }
        if (result >= 0 && call != "write")
            ::close(result);
        said += " ";
    }
    (void)!::write(3, said.data(), said.size());
    std::_Exit(0);
}

struct ChildRun {
    int status = -1; // the child's exit status
    std::string said;
};

ChildRun runUnderShim(const std::string& rules, const std::string& calls) {
    const std::string folder = plat::Paths::tmp() + "/fault-shim";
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
    if (child.pid <= 0)
        return run;
    char buffer[512];
    for (ssize_t n; (n = ::read(child.reports, buffer, sizeof buffer)) > 0;)
        run.said.append(buffer, static_cast<size_t>(n));
    ::close(child.reports);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
    for (const char* rules : {"opne:/data:0:1:EMFILE", "open:/data:0:1", "open::0:1:EMFILE",
                              "open:/data:x:1:EMFILE", "open:/data:-1:1:EMFILE", "open:/data:0:-2:EMFILE",
                              "open:/data:0:1:EBOGUS", "open:/data:0:1:EMFILE:every=0",
                              "open:/data:0:1:EMFILE:often=2", "open:/data:0:1:EMFILE:", "read:/data:0:1:-",
                              "read:/data:0:1:EMFILE:delay=5", "open:/data:0:1:EMFILE;oops"}) {
        SCOPED_TRACE(rules);
        const ChildRun run = runUnderShim(rules, "read data");
        EXPECT_EQ(run.status, 97);
        EXPECT_EQ(run.said, "");
    }
}

} // namespace
