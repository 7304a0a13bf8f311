// The game as launchers and odd machines start it: an output whose reader stops reading, standard
// descriptors closed at the start, a file size limit, a full disk with Mesa's shader cache on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/UserDefaults.h"
#include "platform/Value.h"
#include "support/ChildEnvironment.h"

namespace {

namespace fs = std::filesystem;

// Exit status of a child that could not be given a full disk of its own (no mount namespace).
constexpr int kNoFullDisk = 125;

// How the game is started.
struct Start {
    std::vector<std::string> args;
    std::vector<std::string> unset;                       // environment variables left out
    std::vector<std::pair<std::string, std::string>> env; // and set
    std::vector<int> closed;                              // standard descriptors closed when it starts
    rlim_t fileSizeLimit = RLIM_INFINITY;
    std::string disk; // where a disk of its own is mounted, `diskBytes` large
    size_t diskBytes = 0;
    bool diskFull = false; // filled before the game starts
    bool outputFullFromTheStart = false;
};

// A started game: its output (standard output and error, one pipe) and a way to fill that pipe
// without touching the description the game writes through.
struct Game {
    pid_t pid = -1;
    int output = -1; // the reader's end
    int filler = -1; // a description of the writer's end of the test's own, that does not block
    std::string home;

    // Full as the game may make its pipe (it grows one to hold more), and then full.
    void fillOutput() const {
        fcntl(filler, F_SETPIPE_SZ, 1 << 20);
        const std::string block(4096, 'f');
        while (write(filler, block.data(), block.size()) > 0) {
        }
        while (write(filler, block.data(), 1) > 0) {
        }
    }
    // Reads one line, or "" at the end of the output.
    std::string readLine() const {
        std::string line;
        char c;
        while (read(output, &c, 1) == 1) {
            if (c == '\n')
                return line;
            line.push_back(c);
        }
        return line;
    }
    // Everything to the end of the output (the test's own writer's end is closed first).
    std::string readAll() {
        if (filler >= 0) {
            close(filler);
            filler = -1;
        }
        std::string all;
        char buffer[65536];
        for (ssize_t n; (n = read(output, buffer, sizeof buffer)) > 0;)
            all.append(buffer, static_cast<size_t>(n));
        return all;
    }
    // The exit status (128 + the signal that ended it), or -1 when it had to be killed after
    // `seconds`.
    int wait(double seconds, bool* signaled = nullptr) const {
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() >= end) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (signaled)
            *signaled = WIFSIGNALED(status);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

// The child's side of a disk of its own: a tmpfs in a mount namespace of its own (as root, or as
// root of a user namespace of its own), filled when asked. Only async-signal-safe calls.
bool mountDisk(const char* where, const char* options, const char* fill, bool full) {
    if (unshare(CLONE_NEWNS) != 0) {
        const uid_t uid = getuid();
        const gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return false;
        char map[64];
        const auto put = [](const char* file, const char* text) {
            const int fd = open(file, O_WRONLY);
            const bool ok = fd >= 0 && write(fd, text, strlen(text)) == static_cast<ssize_t>(strlen(text));
            if (fd >= 0)
                close(fd);
            return ok;
        };
        put("/proc/self/setgroups", "deny");
        snprintf(map, sizeof map, "0 %u 1", uid);
        if (!put("/proc/self/uid_map", map))
            return false;
        snprintf(map, sizeof map, "0 %u 1", gid);
        if (!put("/proc/self/gid_map", map))
            return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", where, "tmpfs", 0, options) != 0)
        return false;
    if (!full)
        return true;
    const int fd = open(fill, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0)
        return false;
    static char zeros[65536];
    while (write(fd, zeros, sizeof zeros) > 0) {
    }
    while (write(fd, zeros, 1) > 0) {
    }
    close(fd);
    return true;
}

Game startGame(const Start& start) {
    Game game;
    game.home =
        start.disk.empty() ? std::string(std::getenv("PINGPONG_HOME")) + "/game" : start.disk + "/home";
    if (start.disk.empty()) {
        fs::remove_all(game.home);
        fs::create_directories(game.home);
    } else {
        fs::create_directories(start.disk);
    }
    testsupport::ChildEnvironment env;
    // The ad client's server: a closed loopback port, so that no run looks outside this machine.
    env.set("rz_endpoint", "http://127.0.0.1:9", false);
    env.set("PINGPONG_HOME", game.home);
    for (const auto& name : start.unset)
        env.unset(name);
    for (const auto& [name, value] : start.env)
        env.set(name, value);
    char** envp = env.envp();
    std::vector<char*> argv{const_cast<char*>(PINGPONG_EXE)};
    for (const auto& a : start.args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string diskOptions = "size=" + std::to_string(start.diskBytes) + ",mode=0777";
    const std::string fillFile = start.disk + "/fill";
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return game;
    const std::string writer = "/proc/self/fd/" + std::to_string(fds[1]);
    game.filler = open(writer.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    game.output = fds[0];
    if (start.outputFullFromTheStart)
        game.fillOutput();
    game.pid = fork();
    if (game.pid == 0) {
        dup2(fds[1], 1);
        dup2(fds[1], 2);
        for (const int fd : start.closed)
            close(fd);
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        if (start.fileSizeLimit != RLIM_INFINITY) {
            const rlimit size{start.fileSizeLimit, start.fileSizeLimit};
            setrlimit(RLIMIT_FSIZE, &size);
        }
        if (!start.disk.empty() &&
            !mountDisk(start.disk.c_str(), diskOptions.c_str(), fillFile.c_str(), start.diskFull))
            _exit(kNoFullDisk);
        execve(PINGPONG_EXE, argv.data(), envp);
        _exit(127);
    }
    close(fds[1]);
    return game;
}

void stop(Game& game) {
    for (int* fd : {&game.output, &game.filler})
        if (*fd >= 0) {
            close(*fd);
            *fd = -1;
        }
}

// Waits (10 s at most) until `sig`, sent to the process `pid`, is no longer pending: taken.
void waitUntilTaken(pid_t pid, int sig) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        bool pending = false;
        for (std::string line; std::getline(status, line);)
            if (line.rfind("ShdPnd:", 0) == 0)
                pending = std::stoull(line.substr(7), nullptr, 16) & (1ull << (sig - 1));
        if (!pending)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// The first row of the career's countries, as the game saved it.
plat::Value firstCountry(const std::string& home) {
    const plat::Value rows =
        plat::UserDefaults(home + "/Preferences/pingpong.plist").arrayForKey("Countries");
    return rows.is_array() && !rows.empty() && rows[0].is_object() ? rows[0] : plat::Value::object();
}

size_t linesContaining(const std::string& output, const std::string& fragment) {
    size_t count = 0;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        count += line.find(fragment) != std::string::npos ? 1 : 0;
    return count;
}

// A launcher that captures the game's output and stops reading it, from the start or in the
// middle of a match: the game plays its frames and ends as it would have (at its frame limit, or
// soon after a second SIGTERM), and the match left is booked as lost.
TEST(OutputTest, AnOutputThatStopsDrainingHoldsNeitherAFrameNorTheWayOut) {
    struct Case {
        const char* name;
        bool fullFromTheStart;
        std::vector<std::string> limit;
    };
    for (const Case& c : {Case{"full from the start", true, {"--frames", "300"}},
                          Case{"stops in the match, then two SIGTERMs", false, {}}}) {
        SCOPED_TRACE(c.name);
        Start start;
        start.args = {"--headless", "--virtual-clock", "--no-ads", "--match", "career"};
        start.args.insert(start.args.end(), c.limit.begin(), c.limit.end());
        start.outputFullFromTheStart = c.fullFromTheStart;
        Game game = startGame(start);
        ASSERT_GT(game.pid, 0);
        ASSERT_GE(game.filler, 0);
        int status = -1;
        if (c.fullFromTheStart) {
            status = game.wait(120);
        } else {
            std::string seen;
            for (std::string line; (line = game.readLine()).find("first match frame") == std::string::npos;) {
                seen += line + "\n";
                if (line.empty()) {
                    ADD_FAILURE() << "the output ended before the match\n" << seen;
                    break;
                }
            }
            game.fillOutput();
            kill(game.pid, SIGTERM);
            // A person who sees no end asks again, once the first was taken (two pending at once
            // are one signal).
            waitUntilTaken(game.pid, SIGTERM);
            const auto second = std::chrono::steady_clock::now();
            kill(game.pid, SIGTERM);
            status = game.wait(30);
            const double seconds =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - second).count();
            // Without a save that waits the end comes in a fraction of a second; a starved machine
            // (two cores shared with busy loops) has taken 6 s. Held, it would never end.
            EXPECT_LT(seconds, 15.0) << "from the second SIGTERM to the end";
            std::cout << "from the second SIGTERM to the end: " << seconds << " s\n";
        }
        EXPECT_TRUE(status == 0 || status == 128 + SIGTERM) << "status " << status;
        const plat::Value country = firstCountry(game.home);
        EXPECT_EQ(country.value("star0loss", 0LL), 1) << country.dump();
        stop(game);
    }
}

// A first start on a full disk, with Mesa's shader cache on as a player has it: the cache stays
// off (it would map its index on blocks the disk does not have, and the game would die of SIGBUS),
// and the game plays and ends as on any disk, saying once that its preferences could not be
// written. On a disk with room the cache is on, and a disk that fills after the start found room
// ends no run either: the index has every block before Mesa maps it.
TEST(OutputTest, AFirstStartOnAFullDiskEndsCleanlyWithTheShaderCacheOff) {
    struct Case {
        const char* name;
        size_t bytes;
        bool full;
        int filledAtIndexOpen;         // the index's opens before the one that fills the disk; -1: none
        const char* disable = nullptr; // MESA_SHADER_CACHE_DISABLE as a person set it
    };
    for (const Case& c : {Case{"full", 2u << 20, true, -1}, Case{"with room", 64u << 20, false, -1},
                          Case{"full, the cache's switch set to false", 2u << 20, true, -1, "false"},
                          Case{"filled as the game makes the cache's index", 64u << 20, false, 0},
                          Case{"filled as Mesa opens the index the game made", 64u << 20, false, 2}}) {
        SCOPED_TRACE(c.name);
        Start start;
        start.args = {"--headless", "--virtual-clock", "--no-ads", "--frames", "30"};
        start.unset = {"MESA_SHADER_CACHE_DISABLE", "MESA_SHADER_CACHE_DIR"};
        if (c.disable)
            start.env.emplace_back("MESA_SHADER_CACHE_DISABLE", c.disable);
        start.disk = std::string(std::getenv("PINGPONG_HOME")) + "/disk-" + (c.full ? "full" : "roomy");
        start.diskBytes = c.bytes;
        start.diskFull = c.full;
        // The disk fills up after the start found room, at an open of Mesa's index (the game's
        // two as it makes one, then Mesa's): a page of the index without a block would end the
        // game as it touched it.
        if (c.filledAtIndexOpen >= 0)
            start.env = {
                {"LD_PRELOAD", PINGPONG_FAULT_SHIM},
                {"PINGPONG_FAULTS", "update:mesa_shader_cache/index:" + std::to_string(c.filledAtIndexOpen) +
                                        ":1:fill:to=" + start.disk + "/fill"}};
        // What the game leaves on a disk of its own is gone with it: it says what it found there.
        start.args.push_back("--verbose");
        Game game = startGame(start);
        ASSERT_GT(game.pid, 0);
        const std::string output = game.readAll();
        bool signaled = true;
        const int status = game.wait(120, &signaled);
        stop(game);
        if (status == kNoFullDisk)
            GTEST_SKIP() << "no mount namespace for a disk of the game's own";
        EXPECT_EQ(status, 0) << output;
        EXPECT_FALSE(signaled);
        if (c.filledAtIndexOpen >= 0) {
            // Before Mesa opened it, the cache is left off; after, the index has its blocks.
            EXPECT_EQ(linesContaining(output, "the shader cache is off: its index"),
                      c.filledAtIndexOpen == 0 ? 1u : 0u)
                << output;
            continue;
        }
        EXPECT_EQ(linesContaining(output, "the shader cache is off"), c.full ? 1u : 0u) << output;
        EXPECT_EQ(linesContaining(output, "cannot write the preferences file"), c.full ? 1u : 0u) << output;
    }
}

// Standard descriptors closed when the game starts are taken by no file of its own: its lines
// do not go into its lock file (nor its preferences), which hold what they should.
TEST(OutputTest, DescriptorsClosedAtTheStartTakeNoFileOfTheGame) {
    struct Case {
        const char* name;
        std::vector<int> closed;
    };
    for (const Case& c : {Case{"standard error", {2}}, Case{"all three", {0, 1, 2}}}) {
        SCOPED_TRACE(c.name);
        Start start;
        start.args = {"--headless", "--virtual-clock", "--no-ads", "--match", "career", "--frames", "60"};
        start.closed = c.closed;
        Game game = startGame(start);
        ASSERT_GT(game.pid, 0);
        const std::string output = game.readAll();
        EXPECT_EQ(game.wait(120), 0) << output;
        stop(game);
        std::ifstream lock(game.home + "/pingpong.lock");
        const std::string held((std::istreambuf_iterator<char>(lock)), std::istreambuf_iterator<char>());
        EXPECT_EQ(held.find_first_not_of("0123456789\n"), std::string::npos) << held.substr(0, 300);
        EXPECT_EQ(firstCountry(game.home).value("star0loss", 0LL), 1) << "the preferences as saved";
    }
}

// A system short of descriptors, memory or lock records for a moment as the game takes its data
// folder's lock does not turn the player away: the lock is tried again. A shortage that lasts
// refuses the folder, once, naming its cause.
TEST(OutputTest, AShortageOfTheMomentAtTheLockDoesNotRefuseTheStart) {
    struct Case {
        const char* rule;
        bool lasts;
    };
    for (const Case& c :
         {Case{"update:pingpong.lock:0:1:EMFILE", false}, Case{"update:pingpong.lock:0:1:ENFILE", false},
          Case{"update:pingpong.lock:0:1:ENOMEM", false}, Case{"lock:pingpong.lock:0:1:ENOLCK", false},
          Case{"lock:pingpong.lock:0:-1:ENOLCK", true}}) {
        SCOPED_TRACE(c.rule);
        Start start;
        start.args = {"--headless", "--virtual-clock", "--no-ads", "--frames", "30"};
        start.env = {{"LD_PRELOAD", PINGPONG_FAULT_SHIM}, {"PINGPONG_FAULTS", c.rule}};
        Game game = startGame(start);
        ASSERT_GT(game.pid, 0);
        const std::string output = game.readAll();
        const int status = game.wait(120);
        stop(game);
        if (c.lasts) {
            EXPECT_GT(linesContaining(output, "fault: lock"), 1u) << "tried again\n" << output;
            EXPECT_EQ(status, 4) << output;
            EXPECT_EQ(linesContaining(output, "cannot be used (cannot lock"), 1u) << output;
            EXPECT_EQ(linesContaining(output, "No locks available, for 3 s"), 1u) << output;
        } else {
            EXPECT_EQ(linesContaining(output, "fault: "), 1u) << output;
            EXPECT_EQ(status, 0) << output;
            EXPECT_EQ(linesContaining(output, "cannot be used"), 0u) << output;
            std::ifstream lock(game.home + "/pingpong.lock");
            long pid = 0;
            EXPECT_TRUE(lock >> pid) << "the lock file holds the game's process id";
            EXPECT_EQ(pid, game.pid);
        }
    }
}

// A file size limit below what the game writes fails those writes, which the game says, rather
// than ending it by the signal the limit sends.
TEST(OutputTest, AFileSizeLimitFailsTheWritesInsteadOfEndingTheGame) {
    Start start;
    start.args = {"--headless", "--virtual-clock", "--no-ads", "--match", "career", "--frames", "60"};
    start.fileSizeLimit = 1024;
    Game game = startGame(start);
    ASSERT_GT(game.pid, 0);
    const std::string output = game.readAll();
    bool signaled = true;
    const int status = game.wait(120, &signaled);
    stop(game);
    EXPECT_FALSE(signaled) << "status " << status << "\n" << output;
    EXPECT_EQ(status, 0) << output;
    EXPECT_GE(linesContaining(output, "File too large"), 1u) << output;
}

} // namespace
