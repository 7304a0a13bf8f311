/*
 * Checks where the program's folders lie, how private they are, and that file writes are all or
 * nothing. The tests work in scratch folders under PINGPONG_HOME, and those that need other
 * folders change the environment through EnvOverride, which puts it back. The last test runs this
 * same program again as a child that writes one file without end, kills it, and looks at what is
 * left. A global test environment turns the process into that writer when kChildMode is set in its
 * environment.
 */
#include "platform/Paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/SelfChild.h"

namespace {

namespace fs = std::filesystem;
using plat::Paths;

// Serves as both switch and argument: when the variable is set the process acts as the writer, and
// its value is the path to write.
constexpr const char* kChildMode = "PINGPONG_TEST_PATHS_CHILD";

// Sets (or unsets) environment variables for one test and restores them afterwards.
class EnvOverride {
public:
    void set(const char* name, const std::optional<std::string>& value) {
        // Only the first change of a name saves its value. XDG_DATA_HOME is set twice in one test
        // below, and the second call must not take the first override for the original.
        if (!saved_.count(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    // Runs also when an ASSERT leaves the test early, so later tests see the environment they
    // expect.
    ~EnvOverride() {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    // An empty optional means the variable was not set, which differs from being set to an empty
    // string.
    std::map<std::string, std::optional<std::string>> saved_;
};

// Needs PINGPONG_HOME to be set, since a std::string cannot be made from a null pointer.
std::string testHome() {
    return std::getenv("PINGPONG_HOME");
}

std::string scratch(const std::string& name) {
    const std::string dir = testHome() + "/scratch-" + name;
    // Leftovers go first, because some tests compare the folder's whole contents. Two tests using
    // the same name would wipe each other's files.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    // Drops the file type and keeps the permission bits. The struct starts zeroed, so a path that
    // cannot be read gives mode 0.
    return st.st_mode & 07777;
}

// Names come in the order the file system gives them, so a caller expecting more than one must
// sort.
std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    return names;
}

std::string readAll(const std::string& path) {
    std::string bytes;
    Paths::readFile(path, bytes);
    return bytes;
}

TEST(PathsTest, EveryFolderLivesUnderPingpongHomeAndIsCreated) {
    const std::string home = testHome();
    const std::vector<std::string> folders = {
        Paths::documents(),   Paths::caches(), Paths::applicationSupport(),
        Paths::preferences(), Paths::tmp(),    Paths::keychain()};
    EXPECT_EQ(Paths::home(), home);
    for (const std::string& f : folders) {
        SCOPED_TRACE(f);
        EXPECT_TRUE(f.starts_with(home + "/"));
        EXPECT_TRUE(fs::is_directory(f));
        // A count of one means that no two of the six folders are the same.
        EXPECT_EQ(std::count(folders.begin(), folders.end(), f), 1);
    }
}

TEST(PathsTest, WithoutOverrideFoldersFollowXdgAndIgnoreRelativeValues) {
    // Must come before PINGPONG_HOME is unset, because scratch builds its path from it.
    const std::string root = scratch("xdg");
    EnvOverride env;
    env.set("PINGPONG_HOME", std::nullopt);
    env.set("HOME", root + "/user");
    env.set("XDG_DATA_HOME", root + "/data");
    env.set("XDG_CACHE_HOME", root + "/cache");
    EXPECT_EQ(Paths::home(), root + "/data/pingpong");
    EXPECT_TRUE(Paths::documents().starts_with(root + "/data/pingpong/"));
    EXPECT_TRUE(Paths::preferences().starts_with(root + "/data/pingpong/"));
    EXPECT_TRUE(Paths::caches().starts_with(root + "/cache/pingpong"));
    EXPECT_TRUE(Paths::tmp().starts_with(root + "/cache/pingpong"));
    // The keychain outlives the application's folders, as the platform's does.
    EXPECT_EQ(Paths::keychain(), root + "/data/pingpong-keychain");

    // A relative value is treated as if it were unset, so the home falls back to .local/share
    // under HOME, just as the missing cache variable falls back to .cache.
    env.set("XDG_DATA_HOME", "relative/data");
    env.set("XDG_CACHE_HOME", std::nullopt);
    EXPECT_EQ(Paths::home(), root + "/user/.local/share/pingpong");
    EXPECT_TRUE(Paths::caches().starts_with(root + "/user/.cache/pingpong"));
}

TEST(PathsTest, KeychainFolderIsPrivateEvenWhenCreatedOpen) {
    const std::string keychain = testHome() + "/keychain";
    fs::create_directories(keychain);
    // Set explicitly, since the mode create_directories gives depends on the umask. Asking for the
    // path must then tighten 0755 to 0700.
    chmod(keychain.c_str(), 0755);
    EXPECT_EQ(Paths::keychain(), keychain);
    EXPECT_EQ(modeOf(keychain), 0700u);
    for (const std::string& app : {Paths::documents(), Paths::caches(), Paths::applicationSupport()})
        EXPECT_FALSE(keychain.starts_with(app));
}

TEST(PathsTest, TheGamesFoldersArePrivateWhateverTheUmaskAndEvenWhenMadeOpenBefore) {
    const std::string root = scratch("private");
    EnvOverride env;
    env.set("PINGPONG_HOME", std::nullopt);
    env.set("HOME", root + "/user");
    env.set("XDG_DATA_HOME", root + "/data");
    env.set("XDG_CACHE_HOME", root + "/cache");
    // An earlier run under a loose umask left an open folder behind.
    fs::create_directories(root + "/data/pingpong/Documents");
    // chmod is not subject to the umask, so the folder really is open to everyone, whatever umask
    // the tests run under.
    chmod((root + "/data/pingpong/Documents").c_str(), 0777);
    // With no bits masked, a folder made with a loose mode would show it; a stricter umask could
    // hide the mistake.
    const mode_t saved = umask(0);
    const std::vector<std::string> folders = {
        Paths::home(),        Paths::documents(), Paths::caches(),         Paths::applicationSupport(),
        Paths::preferences(), Paths::tmp(),       root + "/cache/pingpong"};
    std::string error;
    const bool made = Paths::createDirectories(root + "/data/pingpong/Documents/a/b", &error);
    // The umask belongs to the whole process, so it is restored before the ASSERT below can leave
    // the test.
    umask(saved);
    ASSERT_TRUE(made) << error;
    for (const std::string& f : folders) {
        SCOPED_TRACE(f);
        EXPECT_EQ(modeOf(f), 0700u);
    }
    // The intermediate folder must be private too, not just the last one asked for.
    EXPECT_EQ(modeOf(root + "/data/pingpong/Documents/a"), 0700u);
    EXPECT_EQ(modeOf(root + "/data/pingpong/Documents/a/b"), 0700u);
}

TEST(PathsTest, AtomicWriteReplacesContentKeepsModeAndLeavesNoTemporaries) {
    const std::string dir = scratch("atomic");
    const std::string path = dir + "/file.bin";
    std::string error;
    // The length is given because the text holds a NUL: 5 + 1 + 8 = 14 bytes. Without it the
    // string would end at "first".
    ASSERT_TRUE(Paths::writeFileAtomically(path, std::string("first\0with nul", 14), &error)) << error;
    EXPECT_EQ(readAll(path), std::string("first\0with nul", 14));
    EXPECT_EQ(modeOf(path) & 077, 0u) << "new files must not be readable by others";

    // A mode unlike the one a new file gets, so that the next write shows whether it was kept.
    chmod(path.c_str(), 0640);
    ASSERT_TRUE(Paths::writeFileAtomically(path, "second", &error)) << error;
    EXPECT_EQ(readAll(path), "second");
    EXPECT_EQ(modeOf(path), 0640u);
    ASSERT_TRUE(Paths::writeFileAtomically(path, "", &error)) << error;
    EXPECT_EQ(readAll(path), "");
    // Three writes later only the target is there, so no temporary file stayed behind.
    EXPECT_EQ(filesIn(dir), std::vector<std::string>{"file.bin"});
}

TEST(PathsTest, FailedWritesReportWhyAndLeaveTheOldFileAlone) {
    const std::string dir = scratch("failures");
    const std::string folderInTheWay = dir + "/taken";
    // The child makes the folder non-empty, so the check further down also shows that its contents
    // survived.
    fs::create_directories(folderInTheWay + "/child");
    const std::string fileAsFolder = dir + "/plain";
    ASSERT_TRUE(Paths::writeFileAtomically(fileAsFolder, "keep me"));

    struct Case {
        const char* name;
        std::string path;
    };
    for (const Case& c :
         {Case{"target is a folder", folderInTheWay}, Case{"parent is missing", dir + "/no/such/file"},
          Case{"parent is a file", fileAsFolder + "/file"}, Case{"no name", dir + "/"}}) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(Paths::writeFileAtomically(c.path, "new", &error));
        // Each message must name the path as the caller gave it, including the one that ends in a
        // slash.
        EXPECT_NE(error.find(c.path), std::string::npos) << error;
    }
    EXPECT_TRUE(fs::is_directory(folderInTheWay + "/child"));
    EXPECT_EQ(readAll(fileAsFolder), "keep me");
    auto names = filesIn(dir);
    std::sort(names.begin(), names.end());
    // Neither a temporary file nor the missing parent "no" may have been created by the failed
    // writes.
    EXPECT_EQ(names, (std::vector<std::string>{"plain", "taken"}));
}

TEST(PathsTest, ReadAndCreateReportWhatWentWrong) {
    // Starts non-empty to show that a failed read clears the buffer instead of leaving old bytes
    // in it.
    std::string bytes = "stale", error;
    EXPECT_FALSE(Paths::readFile(testHome() + "/missing", bytes, &error));
    EXPECT_TRUE(bytes.empty());
    EXPECT_NE(error.find("missing"), std::string::npos);
    // A folder can be opened for reading on Linux, so it needs its own error rather than passing
    // as an empty file.
    EXPECT_FALSE(Paths::readFile(Paths::documents(), bytes, &error));
    EXPECT_NE(error.find("folder"), std::string::npos);
    // A file larger than the caller takes is refused; one of just that size is read.
    const std::string hundred = scratch("limit") + "/hundred";
    ASSERT_TRUE(Paths::writeFileAtomically(hundred, std::string(100, 'x')));
    EXPECT_TRUE(Paths::readFile(hundred, bytes, &error, 100));
    EXPECT_EQ(bytes.size(), 100u);
    const bool read = Paths::readFile(hundred, bytes, &error, 99);
    // Copied at once, because the test macros may make calls that change errno.
    const int failure = errno;
    EXPECT_FALSE(read);
    EXPECT_EQ(failure, EFBIG);
    EXPECT_NE(error.find("more than 99 bytes"), std::string::npos) << error;

    const std::string file = scratch("create") + "/file";
    ASSERT_TRUE(Paths::writeFileAtomically(file, "x"));
    EXPECT_FALSE(Paths::createDirectories(file, &error));
    EXPECT_NE(error.find("not a folder"), std::string::npos) << error;
    // Here the file stands in the middle of the path, and the error must name it.
    EXPECT_FALSE(Paths::createDirectories(file + "/sub", &error));
    EXPECT_NE(error.find(file), std::string::npos) << error;
}

// ---------------------------------------------------------------------------------------------
// A writer killed at a random moment: the file must always be one whole version.

std::string version(char fill) {
    // 262144 equal letters and a 16-byte ending, 262160 bytes in all. The ending names the letter,
    // so a file cut short or mixed from two versions equals neither.
    return std::string(256 * 1024, fill) + "end of version " + fill;
}

// In the child process: writes the two versions in turn forever, reporting each finished write
// on file descriptor 3, until the parent kills it.
class AtomicWriterChild : public testing::Environment {
public:
    // googletest calls this before the first test. In a normal run the variable is missing and it
    // returns; in the child it never returns, so no test runs there.
    void SetUp() override {
        const char* path = std::getenv(kChildMode);
        if (!path)
            return;
        // This process is killed, never cleans up: drop the fresh home its main() made.
        fs::remove_all(std::getenv("PINGPONG_HOME"));
        // Even rounds write 'a' and odd ones 'b', so each write replaces the other version.
        for (unsigned i = 0;; ++i) {
            if (!Paths::writeFileAtomically(path, version(i % 2 ? 'b' : 'a')))
                _exit(3);
            // One byte for each finished write lets the parent count them. The exit codes 3 and 4
            // tell a failed write from a failed report.
            if (write(3, "w", 1) != 1)
                _exit(4);
        }
    }
};
// Registered while globals are initialised, before the tests start. googletest takes ownership and
// deletes the object.
const auto* const kAtomicWriterChild = testing::AddGlobalTestEnvironment(new AtomicWriterChild);

TEST(PathsTest, KilledWriterNeverLeavesATornFile) {
    const std::string dir = scratch("killed");
    const std::string path = dir + "/data.bin";
    // A whole version is in place before the child starts, so the file can be compared even if the
    // first kill comes early.
    ASSERT_TRUE(Paths::writeFileAtomically(path, version('a')));
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const testsupport::SelfChild child = testsupport::spawnSelf({{kChildMode, path}});
        ASSERT_GT(child.pid, 0);
        // Let it finish a few writes, then kill it in the middle of the next one.
        char buffer[3 + 2 * 5];
        size_t got = 0;
        // Waits for 3, 5, 7, 9 and 11 writes in the five rounds, so the kills fall at different
        // points. The buffer's 13 bytes cover the largest.
        const size_t want = 3 + 2 * static_cast<size_t>(round);
        while (got < want) {
            const ssize_t n = read(child.reports, buffer, want - got);
            // Zero means that the writer has closed its end, most likely by exiting; the count
            // check after the kill then fails the test.
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        kill(child.pid, SIGKILL);
        int status = 0;
        // Waits for the child to be gone, so nothing can write while the file is read, and no
        // zombie is left.
        waitpid(child.pid, &status, 0);
        close(child.reports);
        ASSERT_EQ(got, want) << "the writer failed before it was killed";
        // Death by signal, as opposed to one of the writer's own exit codes.
        ASSERT_TRUE(WIFSIGNALED(status));
        const std::string now = readAll(path);
        EXPECT_TRUE(now == version('a') || now == version('b')) << "torn file of " << now.size() << " bytes";
    }
}

} // namespace
