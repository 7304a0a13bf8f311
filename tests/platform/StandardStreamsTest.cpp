// Lines to an output whose reader stopped reading: dropped at once rather than waited for,
// counted, and the count said once the output takes lines again; the starter's own end of the
// output keeps its flags.
#include "platform/StandardStreams.h"
#include "platform/Log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "support/SelfChild.h"

namespace {

using plat::StandardStream;

// An output standard error is pointed at for the life of the object, with nobody reading it:
// `write` is the end standard error gets, `read` the reader's.
class StalledOutput {
public:
    enum class Kind { Pipe, Socket, Terminal };

    explicit StalledOutput(Kind kind) : kind_(kind) {
        int fds[2] = {-1, -1};
        bool made = false;
        switch (kind) {
        case Kind::Pipe:
            made = pipe2(fds, O_CLOEXEC) == 0;
            std::swap(fds[0], fds[1]); // [0] the write end
            break;
        case Kind::Socket:
            made = socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0;
            break;
        case Kind::Terminal:
            // The terminal's side the program writes to, and the emulator's that reads it.
            made = openpty(&fds[1], &fds[0], nullptr, nullptr, nullptr) == 0;
            break;
        }
        if (!made)
            return;
        write_ = fds[0];
        read_ = fds[1];
        std::fflush(stderr);
        saved_ = dup(2);
        dup2(write_, 2);
    }
    ~StalledOutput() {
        if (saved_ >= 0) {
            dup2(saved_, 2);
            close(saved_);
        }
        for (const int fd : {write_, read_})
            if (fd >= 0)
                close(fd);
    }
    StalledOutput(const StalledOutput&) = delete;
    StalledOutput& operator=(const StalledOutput&) = delete;

    bool made() const { return saved_ >= 0; }
    int writeEnd() const { return write_; }

    // The reader stops taking lines: a pipe or socket is filled until it takes nothing more,
    // through a description of the test's own (standard error's is left as the program would
    // find it); a terminal is stopped, as Ctrl-S stops it.
    void stop() {
        if (kind_ == Kind::Terminal) {
            tcflow(write_, TCOOFF);
            return;
        }
        const std::string path = "/proc/self/fd/" + std::to_string(write_);
        const int own = kind_ == Kind::Pipe ? open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC) : -1;
        const auto put = [&](const char* data, size_t size) {
            return own >= 0 ? write(own, data, size) : send(write_, data, size, MSG_DONTWAIT);
        };
        const std::string block(4096, 'f');
        while (put(block.data(), block.size()) > 0) {
        }
        while (put(block.data(), 1) > 0) { // what room a block did not fit in
        }
        if (own >= 0)
            close(own);
    }

    // The reader takes lines again: it reads what there is (a terminal is started again first)
    // until what it got ends with `ending` (none: what there is now), 10 s at most.
    std::string resume(const std::string& ending = {}) {
        if (kind_ == Kind::Terminal)
            tcflow(write_, TCOON);
        std::string got;
        char buffer[65536];
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            if (kind_ == Kind::Terminal)
                got.erase(std::remove(got.begin(), got.end(), '\r'), got.end()); // its line ends
            const bool complete =
                ending.empty() || (got.size() >= ending.size() &&
                                   got.compare(got.size() - ending.size(), ending.size(), ending) == 0);
            const int wait = complete ? 0 : 50;
            if (!complete && std::chrono::steady_clock::now() >= end)
                break;
            pollfd ready{read_, POLLIN, 0};
            if (poll(&ready, 1, wait) != 1 || !(ready.revents & POLLIN)) {
                if (complete)
                    break;
                continue;
            }
            const ssize_t n = read(read_, buffer, sizeof buffer);
            if (n <= 0)
                break;
            got.append(buffer, static_cast<size_t>(n));
        }
        return got;
    }

private:
    Kind kind_;
    int write_ = -1, read_ = -1, saved_ = -1;
};

// `write` on a thread of its own, so that a write that waits fails the test instead of holding
// it: the output is drained until the write comes back.
bool within(StalledOutput& output, const std::function<bool()>& write, bool* returnedInTime) {
    auto written = std::async(std::launch::async, write);
    *returnedInTime = written.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    while (written.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
        output.resume();
    return written.get();
}

bool writeLineWithin(StalledOutput& output, const std::string& line, bool* returnedInTime) {
    return within(
        output, [line] { return plat::writeLine(StandardStream::Error, line); }, returnedInTime);
}

std::string noteFor(size_t count) {
    return std::string(program_invocation_short_name) + ": " + std::to_string(count) + " line" +
           (count == 1 ? "" : "s") + " to standard error dropped: its reader did not take " +
           (count == 1 ? "it" : "them") + " in time\n";
}

// A pipe, a socket or a terminal that nobody reads any more: each line is dropped at once, and
// once the reader takes lines again the next line comes after the count of those dropped. The
// end the program was given keeps blocking for whoever else writes through it.
TEST(StandardStreamsTest, AnOutputNobodyReadsDropsLinesAndCountsThemOnceItReadsAgain) {
    struct Case {
        const char* name;
        StalledOutput::Kind kind;
    };
    for (const Case& c :
         {Case{"pipe", StalledOutput::Kind::Pipe}, Case{"socket", StalledOutput::Kind::Socket},
          Case{"terminal", StalledOutput::Kind::Terminal}}) {
        SCOPED_TRACE(c.name);
        StalledOutput output(c.kind);
        ASSERT_TRUE(output.made());
        const int flagsBefore = fcntl(output.writeEnd(), F_GETFL);
        output.stop();
        bool inTime = false;
        EXPECT_FALSE(writeLineWithin(output, "first dropped", &inTime));
        EXPECT_TRUE(inTime) << "a line waited for the reader";
        // The log's lines go the same way.
        within(
            output, [] { return plat::log("second dropped"), false; }, &inTime);
        EXPECT_TRUE(inTime) << "the log waited for the reader";
        EXPECT_EQ(plat::droppedLines(StandardStream::Error), 2u);
        EXPECT_EQ(fcntl(output.writeEnd(), F_GETFL), flagsBefore);

        const std::string filler = output.resume();
        EXPECT_EQ(filler.find_first_not_of('f'), std::string::npos) << filler.substr(0, 200);
        EXPECT_TRUE(writeLineWithin(output, "taken", &inTime));
        EXPECT_TRUE(writeLineWithin(output, "taken too", &inTime));
        EXPECT_EQ(output.resume("taken too\n"), noteFor(2) + "taken\ntaken too\n");
        EXPECT_EQ(plat::droppedLines(StandardStream::Error), 0u);
    }
}

// A line longer than the room left goes out in part: the rest is dropped, and what comes next
// starts on a line of its own, the count first (the cut line among the dropped).
TEST(StandardStreamsTest, ALineCutShortIsEndedBeforeTheNextOne) {
    StalledOutput output(StalledOutput::Kind::Pipe);
    ASSERT_TRUE(output.made());
    // Two pages: one filled, one free, so that a line of more than a page goes out in part.
    const long page = sysconf(_SC_PAGESIZE);
    ASSERT_GE(fcntl(output.writeEnd(), F_SETPIPE_SZ, 2 * page), 2 * page);
    const std::string filler(static_cast<size_t>(page), 'f');
    ASSERT_EQ(write(output.writeEnd(), filler.data(), filler.size()), page);
    const std::string longLine(static_cast<size_t>(page) + 1000, 'x');
    bool inTime = false;
    EXPECT_FALSE(writeLineWithin(output, longLine, &inTime));
    EXPECT_TRUE(inTime);
    EXPECT_EQ(output.resume(), filler + std::string(static_cast<size_t>(page), 'x'));
    EXPECT_TRUE(writeLineWithin(output, "next", &inTime));
    EXPECT_EQ(output.resume("next\n"), "\n" + noteFor(1) + "next\n");
}

// The lines a signal handler writes (the frame count on SIGUSR1) are counted alike when dropped.
TEST(StandardStreamsTest, ALineFromASignalHandlerIsCountedWhenDropped) {
    StalledOutput output(StalledOutput::Kind::Pipe);
    ASSERT_TRUE(output.made());
    output.stop();
    const char line[] = "from a handler\n";
    plat::writeFromSignalHandler(StandardStream::Error, line, sizeof line - 1);
    EXPECT_EQ(plat::droppedLines(StandardStream::Error), 1u);
    output.resume();
    plat::writeFromSignalHandler(StandardStream::Error, line, sizeof line - 1);
    bool inTime = false;
    EXPECT_TRUE(writeLineWithin(output, "after", &inTime));
    EXPECT_EQ(output.resume("after\n"), std::string(line) + noteFor(1) + "after\n");
}

constexpr const char* kPrepareChild = "PINGPONG_TEST_PREPARE_CHILD";

// The child's part: started with descriptors 0 and 2 closed and 1 a pipe, it prepares its
// streams as a program does first, then says on descriptor 3 what it found, one letter each:
// 'n' descriptor 2 is /dev/null, 'f' a file opened next got a number above 2, 'b' standard
// output does not block, 'p' and 'x' SIGPIPE and SIGXFSZ are ignored.
class PrepareChild : public testing::Environment {
public:
    void SetUp() override {
        if (!std::getenv(kPrepareChild))
            return;
        plat::prepareStandardStreams();
        std::string told;
        struct stat err {
        }, null{};
        if (fstat(2, &err) == 0 && stat("/dev/null", &null) == 0 && err.st_rdev == null.st_rdev &&
            S_ISCHR(err.st_mode))
            told += 'n';
        const int file = open("/proc/self/status", O_RDONLY);
        if (file > 2)
            told += 'f';
        const int flags = fcntl(1, F_GETFL);
        if (flags >= 0 && (flags & O_NONBLOCK))
            told += 'b';
        struct sigaction action {};
        if (sigaction(SIGPIPE, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
            told += 'p';
        if (sigaction(SIGXFSZ, nullptr, &action) == 0 && action.sa_handler == SIG_IGN)
            told += 'x';
        _exit(write(3, told.data(), told.size()) == static_cast<ssize_t>(told.size()) ? 0 : 1);
    }
};
const auto* const kPrepareChildEnvironment = testing::AddGlobalTestEnvironment(new PrepareChild);

// A program started with standard input and error closed and its output a pipe: no file it opens
// takes a standard number, its output no longer blocks while the pipe's end its starter holds
// still does, and a broken pipe or the file size limit no longer end it.
TEST(StandardStreamsTest, AProgramsStartFillsClosedDescriptorsAndTakesAnOutputOfItsOwn) {
    int reports[2], out[2];
    ASSERT_EQ(pipe2(reports, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    testsupport::ChildEnvironment env;
    env.set(kPrepareChild, "1");
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::string exe = "/proc/self/exe";
    std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
    std::vector<char*> argv = {exe.data(), filter.data(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, reports[1], 3);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, 0);
    posix_spawn_file_actions_addclose(&actions, 2);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), env.envp());
    posix_spawn_file_actions_destroy(&actions);
    close(reports[1]);
    ASSERT_EQ(spawned, 0);
    std::string told;
    char c;
    while (read(reports[0], &c, 1) == 1)
        told.push_back(c);
    close(reports[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(told, "nfbpx");
    EXPECT_FALSE(fcntl(out[1], F_GETFL) & O_NONBLOCK) << "the starter's end of the pipe was changed";
    close(out[0]);
    close(out[1]);
}

} // namespace
