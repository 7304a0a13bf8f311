/*
 * Exercises a persistent key-value store against real files: typed reads, coalesced and batched
 * writes, recovery from damage, refused values and reported save failures. Files live below the
 * folder named by PINGPONG_HOME, usually in a scratch folder of the test's own, and are read back
 * past the store to see what was really saved. The program also serves as its own child process:
 * started again with two extra environment variables, it acts as a writer in a global test
 * environment's set-up and exits before any test runs. Tests about delays create a virtual clock
 * before the store and move it by hand, so nothing waits for real time.
 */
#include "platform/UserDefaults.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/Plist.h"
#include "platform/SaveFailure.h"
#include "platform/Value.h"
#include "support/SelfChild.h"
#include "support/VirtualTime.h"

namespace {

namespace fs = std::filesystem;
using plat::UserDefaults;
using plat::Value;

// Its presence turns the program from a test run into a child, and its value picks the mode,
// "restart" or "counter".
constexpr const char* kChildMode = "PINGPONG_TEST_DEFAULTS_CHILD";
// Carries the parent's home under a separate name, because PINGPONG_HOME in the child already
// names another folder when SetUp() reads it.
constexpr const char* kChildHome = "PINGPONG_TEST_DEFAULTS_HOME";

// Returns a folder that exists and is empty. Calling it again with the same name deletes what the
// earlier call's user left there, so stores in use together need different names. PINGPONG_HOME
// must be set, since a std::string cannot be built from a null pointer.
std::string scratch(const std::string& name) {
    const std::string dir = std::string(std::getenv("PINGPONG_HOME")) + "/defaults-" + name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// Reads the file itself rather than asking a store, so a change still held in memory does not
// show. A file that is absent or cannot be parsed gives a null Value, which is unequal to any
// dictionary a test expects.
Value onDisk(const std::string& path) {
    auto v = plat::Plist::readFile(path);
    return v ? *v : Value();
}

// Tells whether a name still refers to the same file. A save that puts a new file in place changes
// the number, while bytes overwritten in place leave it alone. When stat() fails the zeroed struct
// gives 0.
ino_t inodeOf(const std::string& path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_ino;
}

// Ties a large value to the counter saved beside it: payload(7) is 65536 times 'x' followed by
// "7". A file whose counter is 7 but whose payload ends in 6 therefore shows a mixture of two
// saves. The size also gives a kill more chance to land during a write.
std::string payload(long long n) {
    return std::string(64 * 1024, 'x') + std::to_string(n);
}

// ---------------------------------------------------------------------------------------------
// Child processes: this test program started again with one of these modes, to check what
// another process finds on disk.

using Child = testsupport::SelfChild;

// The caller has to reap the returned pid with waitpid() and close the reports descriptor.
Child spawnChild(const std::string& mode, const std::string& home) {
    return testsupport::spawnSelf({{kChildMode, mode}, {kChildHome, home}});
}

// Plays the child's part. googletest calls SetUp() before the first test; in the parent it returns
// at once, in a child it never returns. The exit code tells the parent what happened: 0 for a
// finished restart, 5 for a failed save, 6 for a failed report, 7 for an unknown mode and 10 for
// values that were not found.
class DefaultsChild : public testing::Environment {
public:
    void SetUp() override {
        const char* mode = std::getenv(kChildMode);
        if (!mode)
            return;
        // Work in the parent's home, not the fresh one main() made for this process.
        fs::remove_all(std::getenv("PINGPONG_HOME"));
        // Has to come before standardUserDefaults(), so that the store opens the parent's file and
        // not one in the child's own home.
        setenv("PINGPONG_HOME", std::getenv(kChildHome), 1);
        UserDefaults& defaults = UserDefaults::standardUserDefaults();
        // A mismatch leaves through _exit(), which skips exit handlers and static destructors, so
        // a failing child does not go on to save into the shared home.
        if (std::string(mode) == "restart") {
            if (defaults.stringForKey("from parent") != "hello" ||
                defaults.integerForKey("parent count") != 41)
                _exit(10);
            defaults.setString("from child", "written at exit");
            defaults.setUnsigned("minus one as unsigned", 4294967295u);
            defaults.setObject("list", Value::array({1, "two"}));
            std::exit(0); // no synchronize(): a clean exit must still save
        }
        // Runs until the parent kills it or a step fails. Both keys change in each pass before the
        // one synchronize(), so a complete file holds a matching pair.
        if (std::string(mode) == "counter") {
            for (long long i = 1;; ++i) {
                defaults.setInteger("counter", i);
                defaults.setString("payload", payload(i));
                if (!defaults.synchronize())
                    _exit(5);
                // The report follows the successful synchronize(), so a number the parent has read
                // stands for a save that was already finished. It is sent as the raw bytes of a
                // long long, which the parent reads with the same size since both are the same
                // program.
                if (write(3, &i, sizeof i) != sizeof i)
                    _exit(6);
            }
        }
        // An unknown mode must end here: returning would let the child run the whole test suite,
        // including the tests that spawn children.
        _exit(7);
    }
};
// The initializer runs before main(), which is early enough for googletest to know the environment
// when the tests start. googletest takes ownership of the object, so it must not be deleted here.
const auto* const kDefaultsChild = testing::AddGlobalTestEnvironment(new DefaultsChild);

// Passes values from parent to child through the file and back again. The parent calls
// synchronize() because its file must be complete before the child starts; the child relies on its
// exit alone.
TEST(UserDefaultsTest, ValuesSurviveARestartInAnotherProcessWithoutSynchronize) {
    UserDefaults::resetStandardUserDefaults();
    UserDefaults& defaults = UserDefaults::standardUserDefaults();
    EXPECT_EQ(defaults.path(), plat::Paths::preferences() + "/pingpong.plist");
    defaults.setString("from parent", "hello");
    defaults.setInteger("parent count", 41);
    ASSERT_TRUE(defaults.synchronize());
    // Drops the parent's store before the child writes, so that the store asked for afterwards has
    // to read the child's file instead of answering from memory.
    UserDefaults::resetStandardUserDefaults();

    Child child = spawnChild("restart", std::getenv("PINGPONG_HOME"));
    ASSERT_GT(child.pid, 0);
    int status = 0;
    // The child saves while exiting, so the file may be reopened only after this wait has
    // returned.
    waitpid(child.pid, &status, 0);
    close(child.reports);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << "10: the child did not see the parent's values";

    UserDefaults& reopened = UserDefaults::standardUserDefaults();
    EXPECT_EQ(reopened.stringForKey("from child"), "written at exit");
    // 4294967295 is 2^32 - 1, so the unsigned value must come back whole and positive as a 64-bit
    // integer; cut to 32 signed bits, the same value reads as -1.
    EXPECT_EQ(reopened.integerForKey("minus one as unsigned"), 4294967295);
    EXPECT_EQ(static_cast<int32_t>(reopened.integerForKey("minus one as unsigned")), -1);
    EXPECT_EQ(reopened.arrayForKey("list"), Value::array({1, "two"}));
    EXPECT_EQ(reopened.stringForKey("from parent"), "hello");
    UserDefaults::resetStandardUserDefaults();
}

// Kills a process that saves without pause and checks that the file is one complete version, no
// older than the last save it reported. Each child counts from 1 again, and as at least one save
// was reported, the file then holds this round's numbers and not the previous round's.
TEST(UserDefaultsTest, AWriterKilledMidWriteLosesNothingItSynchronized) {
    UserDefaults::resetStandardUserDefaults();
    const std::string path = plat::Paths::preferences() + "/pingpong.plist";
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Child child = spawnChild("counter", std::getenv("PINGPONG_HOME"));
        ASSERT_GT(child.pid, 0);
        long long acknowledged = 0, n = 0;
        // Takes at most 4, 7 and 10 reports in the three rounds, so the kill falls after a
        // different number of saves. A short read means the child has ended, and the loop stops
        // with the last complete number.
        for (int i = 0; i < 4 + 3 * round && read(child.reports, &n, sizeof n) == sizeof n; ++i)
            acknowledged = n;
        kill(child.pid, SIGKILL);
        waitpid(child.pid, nullptr, 0);
        close(child.reports);
        ASSERT_GT(acknowledged, 0) << "the writer failed before it was killed";

        // Set up before the store, because the messages of interest are logged while the
        // constructor reads the file.
        plat::LogCapture log;
        UserDefaults reopened(path);
        EXPECT_FALSE(log.contains("corrupt")) << log.text();
        const long long counter = reopened.integerForKey("counter");
        // The child may finish further saves between its last report read here and the signal, so
        // the counter can be larger than the acknowledged number but not smaller.
        EXPECT_GE(counter, acknowledged);
        EXPECT_EQ(reopened.stringForKey("payload"), payload(counter)) << "the file mixes two versions";
    }
}

// Checks the other half of the promise: when the main file is lost as well, the copy beside it
// still holds a complete and recent version.
TEST(UserDefaultsTest, AfterAKillTheGoodCopyIsAtMostOneSaveBehind) {
    UserDefaults::resetStandardUserDefaults();
    const std::string path = plat::Paths::preferences() + "/pingpong.plist";
    Child child = spawnChild("counter", std::getenv("PINGPONG_HOME"));
    ASSERT_GT(child.pid, 0);
    long long acknowledged = 0, n = 0;
    for (int i = 0; i < 6 && read(child.reports, &n, sizeof n) == sizeof n; ++i)
        acknowledged = n;
    kill(child.pid, SIGKILL);
    waitpid(child.pid, nullptr, 0);
    close(child.reports);
    // Needs at least two finished saves, because the copy is allowed to be one behind and should
    // still hold a counter of this child.
    ASSERT_GT(acknowledged, 1) << "the writer failed before it was killed";

    // Empties the main file without removing it, which forces the reopened store to use the copy.
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    ASSERT_GE(fd, 0);
    close(fd);
    plat::LogCapture log;
    UserDefaults reopened(path);
    EXPECT_TRUE(log.contains("started from the last good copy")) << log.text();
    const long long counter = reopened.integerForKey("counter");
    // With 6 acknowledged, the main file held 6 or more before it was emptied, and the copy must
    // hold 5 or more.
    EXPECT_GE(counter, acknowledged - 1);
    EXPECT_EQ(reopened.stringForKey("payload"), payload(counter)) << "the copy mixes two versions";
}

// ---------------------------------------------------------------------------------------------

TEST(UserDefaultsTest, TypedGettersReadWhatTheSettersStored) {
    UserDefaults d(scratch("typed") + "/prefs.plist");
    d.setString("string", "text");
    d.setInteger("integer", -12);
    d.setUnsigned("unsigned", 4294967295u);
    // 0.1f has no exact binary form, but widening a float to double and narrowing it again is
    // lossless, so the check further down can ask for equality.
    d.setFloat("float", 0.1f);
    d.setDouble("double", 2.5);
    d.setBool("bool", true);
    d.setObject("array", Value::array({1, 2}));
    d.setObject("dict", Value{{"k", "v"}});
    d.setObject("date", plat::makeDate(1e9));
    d.setObject("data", plat::makeData(std::vector<uint8_t>{1, 2, 3}));

    EXPECT_EQ(d.stringForKey("string"), "text");
    EXPECT_EQ(d.integerForKey("integer"), -12);
    EXPECT_EQ(d.integerForKey("unsigned"), 4294967295);
    EXPECT_EQ(d.floatForKey("float"), 0.1f);
    EXPECT_EQ(d.doubleForKey("double"), 2.5);
    EXPECT_TRUE(d.boolForKey("bool"));
    EXPECT_EQ(d.arrayForKey("array"), Value::array({1, 2}));
    EXPECT_EQ(d.dictionaryForKey("dict"), (Value{{"k", "v"}}));
    EXPECT_TRUE(plat::isDate(d.objectForKey("date")));
    EXPECT_TRUE(d.dictionaryForKey("date").is_null()) << "a date is not a dictionary";
    EXPECT_TRUE(d.arrayForKey("data").is_null()) << "data is not an array";

    // Absent keys and keys of another kind.
    EXPECT_TRUE(d.objectForKey("absent").is_null());
    EXPECT_FALSE(d.hasKey("absent"));
    // A number is not turned into text: the string getter answers with an empty string for a value
    // of another kind. The array and dictionary getters answer with null.
    EXPECT_EQ(d.stringForKey("integer"), "");
    EXPECT_EQ(d.integerForKey("absent"), 0);
    EXPECT_FALSE(d.boolForKey("absent"));
    EXPECT_TRUE(d.arrayForKey("dict").is_null());
    EXPECT_TRUE(d.dictionaryForKey("array").is_null());

    ASSERT_TRUE(d.synchronize());
    UserDefaults reopened(d.path());
    // Compares the whole contents after a trip through the file, so the date and the data must
    // keep their kind on disk too.
    EXPECT_EQ(reopened.dictionaryRepresentation().dump(), d.dictionaryRepresentation().dump());
}

TEST(UserDefaultsTest, NumbersAreReadFromStringsAndOtherKindsLikeThePlatform) {
    UserDefaults d(scratch("coerce") + "/prefs.plist");
    struct Case {
        Value stored;
        long long integer;
        double real;
        bool truth;
    };
    // A string counts by its leading number: "  -7 apples" gives -7, and "3.9" gives 3 as an
    // integer because the fraction is cut off toward zero, as -3.9 gives -3. Numbers beyond 64
    // bits stop at the nearest limit instead of wrapping: twenty nines are about 1e20, above the
    // maximum of about 9.22e18. Truth has its own rule, so "YES" and "true" are true although
    // their integer is 0, and an array is read as 0 and false.
    const Case cases[] = {
        {"12", 12, 12.0, true},
        {"  -7 apples", -7, -7.0, true},
        {"3.9", 3, 3.9, true},
        {"abc", 0, 0.0, false},
        {"", 0, 0.0, false},
        {"YES", 0, 0.0, true},
        {"no", 0, 0.0, false},
        {"true", 0, 0.0, true},
        {"0", 0, 0.0, false},
        {"99999999999999999999", std::numeric_limits<long long>::max(), 1e20, true},
        {"-99999999999999999999", std::numeric_limits<long long>::min(), -1e20, true},
        {3.9, 3, 3.9, true},
        {-3.9, -3, -3.9, true},
        {1e300, std::numeric_limits<long long>::max(), 1e300, true},
        {true, 1, 1.0, true},
        {false, 0, 0.0, false},
        {Value::array({1}), 0, 0.0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.dump());
        d.setObject("k", c.stored);
        EXPECT_EQ(d.integerForKey("k"), c.integer);
        EXPECT_DOUBLE_EQ(d.doubleForKey("k"), c.real);
        EXPECT_EQ(d.boolForKey("k"), c.truth);
    }
}

// Registered values form a layer under the stored ones. Difficulty goes from 2 (registered) to 3
// (stored) and back to 2 once the stored value is removed.
TEST(UserDefaultsTest, RegisteredDefaultsAnswerAbsentKeysAndAreNeverWritten) {
    const std::string path = scratch("registered") + "/prefs.plist";
    {
        UserDefaults d(path);
        d.registerDefaults(Value{{"SoundOn", true}, {"Difficulty", 2}});
        EXPECT_TRUE(d.boolForKey("SoundOn"));
        EXPECT_TRUE(d.hasKey("Difficulty"));
        d.setInteger("Difficulty", 3);
        EXPECT_EQ(d.integerForKey("Difficulty"), 3);
        d.removeObjectForKey("Difficulty");
        EXPECT_EQ(d.integerForKey("Difficulty"), 2);
        d.setObject("SoundOn", Value()); // a null value removes, leaving the default
        EXPECT_TRUE(d.boolForKey("SoundOn"));
        d.setBool("Stored", true);
        // The representation merges both layers, whereas the file checked below holds the stored
        // layer alone.
        EXPECT_EQ(d.dictionaryRepresentation(),
                  (Value{{"SoundOn", true}, {"Difficulty", 2}, {"Stored", true}}));
        ASSERT_TRUE(d.synchronize());
    }
    EXPECT_EQ(onDisk(path), (Value{{"Stored", true}}));
}

// Follows one delayed save on the virtual clock: nothing is on disk after 0.05 s, and at 0.11 s
// after the first change the file holds the later changes too, with the second value of "a".
TEST(UserDefaultsTest, ChangesAreWrittenOnceAfterAShortDelay) {
    testsupport::VirtualTime time;
    const std::string path = scratch("coalesced") + "/prefs.plist";
    UserDefaults d(path);
    d.setInteger("a", 1);
    time.runFor(0.05);
    EXPECT_FALSE(fs::exists(path)) << "written before the delay";
    d.setInteger("b", 2);
    d.setInteger("a", 3);
    time.runFor(0.06);
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(onDisk(path), (Value{{"a", 3}, {"b", 2}}));

    // The inode stands in for a write counter: a save puts a new file in place, so an unchanged
    // number after a full second means that no save took place.
    const ino_t written = inodeOf(path);
    d.setInteger("a", 3); // no change
    time.runFor(1.0);
    EXPECT_EQ(inodeOf(path), written) << "rewritten without a change";

    d.setString("c", "later");
    time.runFor(0.2);
    EXPECT_NE(inodeOf(path), written);
    EXPECT_EQ(onDisk(path)["c"], "later");
}

TEST(UserDefaultsTest, SynchronizeWritesAtOnceAndDestructionFlushes) {
    // The clock stands still until the last line, so the files checked before it come from
    // synchronize() and from the destructor, not from the delayed write.
    testsupport::VirtualTime time;
    const std::string dir = scratch("flush");
    {
        UserDefaults d(dir + "/sync.plist");
        d.setInteger("now", 1);
        ASSERT_TRUE(d.synchronize());
        EXPECT_EQ(onDisk(d.path()), (Value{{"now", 1}}));
    }
    {
        UserDefaults d(dir + "/destroyed.plist");
        d.setInteger("at end", 2);
    }
    EXPECT_EQ(onDisk(dir + "/destroyed.plist"), (Value{{"at end", 2}}));
    time.runFor(1.0); // the destroyed stores' pending writes run and must find nothing to do
}

// The changes of a batch reach the file together: a save asked for meanwhile (synchronize, the
// coalesced write, another thread's) waits for the last open batch to close, which writes once.
TEST(UserDefaultsTest, ABatchsChangesReachTheFileTogetherInOneWrite) {
    testsupport::VirtualTime time;
    UserDefaults d(scratch("batch") + "/prefs.plist");
    d.setInteger("before", 1);
    ASSERT_TRUE(d.synchronize());
    const ino_t written = inodeOf(d.path());
    {
        UserDefaults::Batch outer(d);
        d.setInteger("row", 1);
        // Inside a batch the call still returns true although nothing has been written yet; the
        // result only says that no save has failed.
        EXPECT_TRUE(d.synchronize());
        {
            // Closing this inner batch must not write, because the outer one is still open. The
            // join keeps the other thread's request inside both batches.
            UserDefaults::Batch inner(d);
            d.setInteger("other row", 2);
            std::thread([&d] { EXPECT_TRUE(d.synchronize()); }).join();
        }
        // Longer than the coalescing delay, so the delayed write comes due while the outer batch
        // is open and has to be held back.
        time.runFor(0.5);
        d.setInteger("cogs", 3);
        EXPECT_EQ(inodeOf(d.path()), written) << "written before the batch closed";
        EXPECT_EQ(onDisk(d.path()), (Value{{"before", 1}}));
    }
    // No virtual time passes after the batch closes, so the write must have been made by the
    // closing itself.
    EXPECT_NE(inodeOf(d.path()), written);
    EXPECT_EQ(onDisk(d.path()), (Value{{"before", 1}, {"row", 1}, {"other row", 2}, {"cogs", 3}}));
}

TEST(UserDefaultsTest, CorruptFileIsMovedAsideWithALogLineAndTheStoreStartsEmpty) {
    // A real encoded file, needed so that the torn case can begin like a proper property list and
    // then stop halfway.
    const std::string valid =
        plat::Plist::serialize(Value{{"Cogs", 1200}, {"Paddles", Value::array({1, 0})}}).value();
    struct Case {
        const char* name;
        std::string bytes;
    };
    // Covers bytes that cannot be parsed and also a well-formed list whose root is an array, which
    // a key-value store cannot use. None of the cases has a good copy beside it, so the store has
    // nothing to fall back on.
    const Case cases[] = {
        {"garbage", "this is not a property list"},
        {"torn binary", valid.substr(0, valid.size() / 2)},
        {"root is not a dictionary", plat::Plist::serialize(Value::array({1, 2})).value()},
        {"empty file", ""},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder, corrupt0 to corrupt3, because the folder is searched
        // below for exactly one file set aside.
        const std::string dir = scratch("corrupt" + std::to_string(n++));
        const std::string path = dir + "/pingpong.plist";
        ASSERT_TRUE(plat::Paths::writeFileAtomically(path, c.bytes));

        plat::LogCapture log;
        UserDefaults d(path);
        EXPECT_TRUE(log.contains("is corrupt")) << log.text();
        EXPECT_TRUE(log.contains(path));
        EXPECT_TRUE(d.dictionaryRepresentation().empty());
        // The damaged file is renamed away, not copied, so its old name stays free until the next
        // save.
        EXPECT_FALSE(fs::exists(path));
        std::vector<fs::path> aside;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().starts_with("pingpong.plist.corrupt-"))
                aside.push_back(e.path());
        ASSERT_EQ(aside.size(), 1u);
        std::string kept;
        ASSERT_TRUE(plat::Paths::readFile(aside[0].string(), kept));
        // The bytes set aside must be the damaged ones, unaltered, so that they can still be
        // examined or salvaged.
        EXPECT_EQ(kept, c.bytes);

        d.setInteger("fresh", 1);
        ASSERT_TRUE(d.synchronize());
        EXPECT_EQ(UserDefaults(path).integerForKey("fresh"), 1);
    }
}

// Damage done in place, as a faulty disk or another program would: the same file, new bytes.
void damageInPlace(const std::string& path, const std::string& bytes) {
    // Without O_CREAT the file must already exist. Truncating keeps the inode, so every hard link
    // to the file shows the damage too, which is what the tests of the good copy depend on.
    const int fd = open(path.c_str(), O_WRONLY | O_TRUNC);
    // A fatal assertion in a helper leaves only the helper; the test that called it is marked
    // failed but goes on.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    close(fd);
}

// Matches the start of the file name, so "pingpong.plist.corrupt-" does not count a damaged good
// copy, whose name begins with "pingpong.plist.last-good.corrupt-". The order of the result is
// whatever the directory gives.
std::vector<std::string> setAside(const std::string& dir, const std::string& prefix) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(prefix))
            names.push_back(e.path().filename().string());
    return names;
}

// Counts newline characters, so a last line without one is not included.
long long lines(const std::string& text) {
    return std::count(text.begin(), text.end(), '\n');
}

TEST(UserDefaultsTest, ADamagedFileFallsBackOnTheLastGoodCopyWithOneLogLine) {
    struct Case {
        const char* name;
        std::function<void(const std::string&)> damage;
        const char* logged;
    };
    // Damage arrives in two ways: bytes changed in the same file, and a new file put in its place.
    // The large case grows the file to 16 * 1048576 + 1 = 16777217 bytes while its beginning
    // remains a valid list, so the size alone must cause the refusal.
    const Case cases[] = {
        {"garbage", [](const std::string& p) { damageInPlace(p, "this is not a property list"); },
         "is corrupt"},
        {"torn binary", [](const std::string& p) { damageInPlace(p, "bplist00\xd1\x01"); }, "is corrupt"},
        {"emptied", [](const std::string& p) { damageInPlace(p, ""); }, "is corrupt"},
        {"replaced by another dictionary's torn copy",
         [](const std::string& p) { ASSERT_TRUE(plat::Paths::writeFileAtomically(p, "bplist00")); },
         "is corrupt"},
        // Refused before a byte is read: no decoder is handed 17 MB of anything.
        {"implausibly large", [](const std::string& p) { fs::resize_file(p, (16 << 20) + 1); },
         "is too large"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = scratch("lastgood" + std::to_string(n++));
        const std::string path = dir + "/pingpong.plist";
        {
            UserDefaults d(path);
            d.setInteger("Cogs", 5);
            ASSERT_TRUE(d.synchronize());
            d.setInteger("Cogs", 777);
            d.setObject("Paddles", Value::array({1, 1, 0}));
            ASSERT_TRUE(d.synchronize());
            d.setInteger("Best streak", 12); // the last save of the run
        }
        c.damage(path);

        plat::LogCapture log;
        UserDefaults d(path);
        EXPECT_EQ(d.integerForKey("Cogs"), 777);
        EXPECT_EQ(d.arrayForKey("Paddles"), Value::array({1, 1, 0}));
        // This value was saved only by the destructor. Finding it shows that closing a store
        // brings the copy up to date; a copy one save behind would have 777 but no streak.
        EXPECT_EQ(d.integerForKey("Best streak"), 12);
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
        EXPECT_TRUE(log.contains("started from the last good copy")) << log.text();
        EXPECT_EQ(lines(log.text()), 1) << log.text();
        // The main file is whole again at once, and the damaged one kept for inspection.
        EXPECT_EQ(onDisk(path).value("Cogs", 0), 777);
        EXPECT_EQ(setAside(dir, "pingpong.plist.corrupt-").size(), 1u);
    }
}

// Watches by inode how the copy comes about. In the first pass the main file holding 5 is replaced
// by one holding 40, and the copy's name then refers to the very file that held 5.
TEST(UserDefaultsTest, EachSaveKeepsTheFileItReplacesWithoutWritingItAgain) {
    testsupport::VirtualTime time;
    const std::string path = scratch("linked") + "/pingpong.plist";
    const std::string copy = path + ".last-good";
    UserDefaults d(path);
    d.setInteger("Cogs", 5);
    ASSERT_TRUE(d.synchronize());
    EXPECT_EQ(onDisk(copy).value("Cogs", 0), 5) << "the first save has nothing to link and writes a copy";
    for (long long cogs : {40, 777, 900}) {
        SCOPED_TRACE(cogs);
        // Has to be read before the change, since after the save this name refers to the new file.
        const ino_t replaced = inodeOf(path);
        const long long before = onDisk(path).value("Cogs", 0);
        d.setInteger("Cogs", cogs);
        time.runFor(0.2); // the coalesced save
        EXPECT_EQ(inodeOf(copy), replaced) << "the copy is the replaced file itself, not a second write";
        EXPECT_NE(inodeOf(copy), inodeOf(path));
        EXPECT_EQ(onDisk(copy).value("Cogs", 0), before);
        EXPECT_EQ(onDisk(path).value("Cogs", 0), cogs);
    }
}

TEST(UserDefaultsTest, AFileChangedByAnotherHandIsNeverKeptAsTheGoodCopy) {
    const std::string path = scratch("foreign") + "/pingpong.plist";
    UserDefaults d(path);
    d.setInteger("Cogs", 777);
    ASSERT_TRUE(d.synchronize());
    d.setInteger("Cogs", 778);
    ASSERT_TRUE(d.synchronize());
    // Damaged while the game runs; the next save replaces it and must not keep it.
    damageInPlace(path, "garbage");
    d.setInteger("Cogs", 779);
    ASSERT_TRUE(d.synchronize());
    // Before the damage the main file held 778 and the copy 777. The save of 779 replaces the
    // garbage and leaves the copy as it was; linking the replaced file as usual would have put the
    // garbage in the copy.
    EXPECT_EQ(onDisk(path + ".last-good").value("Cogs", 0), 777);
}

// With both files unusable, the store logs a single line, sets both aside under separate names and
// starts empty. The next save has no good file to link, so the copy receives the new value
// straight away.
TEST(UserDefaultsTest, ADamagedCopyLeavesAnEmptyStoreAndIsReplacedByTheNextSave) {
    const std::string dir = scratch("lastgoodbad");
    const std::string path = dir + "/pingpong.plist";
    ASSERT_TRUE(plat::Paths::writeFileAtomically(path, "damaged"));
    ASSERT_TRUE(plat::Paths::writeFileAtomically(path + ".last-good", "damaged too"));
    plat::LogCapture log;
    UserDefaults d(path);
    EXPECT_TRUE(d.dictionaryRepresentation().empty());
    EXPECT_TRUE(log.contains("starting empty")) << log.text();
    EXPECT_EQ(lines(log.text()), 1) << log.text();
    EXPECT_EQ(setAside(dir, "pingpong.plist.corrupt-").size(), 1u);
    EXPECT_EQ(setAside(dir, "pingpong.plist.last-good.corrupt-").size(), 1u);
    d.setInteger("Cogs", 12);
    ASSERT_TRUE(d.synchronize());
    EXPECT_EQ(onDisk(path + ".last-good").value("Cogs", 0), 12);
}

TEST(UserDefaultsTest, AStoreTooLargeToBeReadAgainIsNotWritten) {
    const std::string path = scratch("toolarge") + "/pingpong.plist";
    UserDefaults d(path);
    d.setInteger("Cogs", 777);
    ASSERT_TRUE(d.synchronize());
    // The data alone takes 16777216 bytes, so the encoded file with its keys and structure is
    // larger still.
    d.setObject("blob", plat::makeData(std::vector<uint8_t>(16 << 20, 7)));
    plat::LogCapture log;
    EXPECT_FALSE(d.synchronize());
    EXPECT_TRUE(log.contains("a preferences file may hold")) << log.text();
    // The refusal comes before the existing file is touched, so the last version that can be read
    // stays in place.
    EXPECT_EQ(onDisk(path), (Value{{"Cogs", 777}}));
    // Removing the oversized value is enough to make the store savable again; the refusal leaves
    // no lasting failure behind.
    d.removeObjectForKey("blob");
    EXPECT_TRUE(d.synchronize());
}

// Text that is not UTF-8 is kept with U+FFFD in place of its bad bytes, as the wire formats
// write it; what a property list cannot hold at all is refused. Neither stops later saves.
TEST(UserDefaultsTest, BadTextIsRepairedValuesAFileCannotHoldAreRefusedAndNeitherBlocksLaterWrites) {
    const std::string path = scratch("refused") + "/prefs.plist";
    UserDefaults d(path);
    d.setInteger("good", 1);
    ASSERT_TRUE(d.synchronize());
    plat::LogCapture log;
    // One null inside the array refuses the whole value; the store does not keep the array with
    // the element left out.
    d.setObject("bad", Value::array({1, nullptr}));
    d.setString("bad text", "Ana\xFF\xC3");
    // Repair reaches into nested arrays, dictionaries and their keys. It replaces byte by byte:
    // the two bytes of the cut-off sequence E2 82 become two U+FFFD, not one.
    d.setObject("bad list", Value::array({"\xE2\x82", Value{{"n\xFF", "ok"}}}));
    EXPECT_TRUE(log.contains("not storing key 'bad'")) << log.text();
    EXPECT_FALSE(d.hasKey("bad"));
    EXPECT_EQ(d.stringForKey("bad text"), "Ana\uFFFD\uFFFD");
    ASSERT_TRUE(d.synchronize());
    EXPECT_EQ(onDisk(path), (Value{{"good", 1},
                                   {"bad text", "Ana\uFFFD\uFFFD"},
                                   {"bad list", Value::array({"\uFFFD\uFFFD", Value{{"n\uFFFD", "ok"}}})}}));
}

// A setting refused says what is at fault: the key or the value, with the key shown readably.
TEST(UserDefaultsTest, ARefusedSettingNamesWhetherItsKeyOrItsValueIsAtFault) {
    // The two phrases exclude each other: each case expects one in the log and checks that the
    // other is absent.
    constexpr const char* kKeyAtFault = "the key is not UTF-8 text";
    constexpr const char* kValueAtFault = "the value is not a property-list value";
    struct Case {
        const char* name;
        std::string key;
        Value value;
        std::string line;
        const char* notSaid;
    };
    // The second case has both faults and must name the key, so the key is judged first. A bad key
    // is refused and not repaired like other text, and is repaired only for display in the log
    // line.
    const Case cases[] = {
        {"a key that is not UTF-8", "Cogs\xFF\xC3", Value(5),
         std::string("UserDefaults: not storing key 'Cogs\uFFFD\uFFFD': ") + kKeyAtFault, kValueAtFault},
        {"a key that is not UTF-8, with a bad value too", "k\xFF", Value::array({nullptr}),
         std::string("UserDefaults: not storing key 'k\uFFFD': ") + kKeyAtFault, kValueAtFault},
        {"a value no file can hold", "list", Value::array({1, nullptr}),
         std::string("UserDefaults: not storing key 'list': ") + kValueAtFault, kKeyAtFault},
    };
    const std::string path = scratch("refused-causes") + "/prefs.plist";
    UserDefaults d(path);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case keeps an earlier case's message from satisfying or failing
        // this one.
        plat::LogCapture log;
        d.setObject(c.key, c.value);
        EXPECT_TRUE(log.contains(c.line)) << log.text();
        EXPECT_FALSE(log.contains(c.notSaid)) << log.text();
        EXPECT_FALSE(d.hasKey(c.key));
    }
}

TEST(UserDefaultsTest, AFailedWriteIsReportedAndRetried) {
    const std::string dir = scratch("unwritable");
    // An ordinary file stands where the store needs a folder. Unlike removed permissions, this
    // stops the write even when the tests run as root.
    ASSERT_TRUE(plat::Paths::writeFileAtomically(dir + "/blocker", "a file where a folder should be"));
    UserDefaults d(dir + "/blocker/prefs.plist");
    d.setInteger("x", 1);
    plat::LogCapture log;
    EXPECT_FALSE(d.synchronize());
    EXPECT_TRUE(log.contains("cannot write")) << log.text();
    // The line names the real cause, once however often the write is retried.
    EXPECT_TRUE(log.contains("exists and is not a folder")) << log.text();
    EXPECT_FALSE(log.contains("temporary file")) << log.text();
    d.setInteger("x", 2);
    EXPECT_FALSE(d.synchronize());
    EXPECT_FALSE(d.synchronize());
    const std::string text = log.text();
    // The first and last occurrence are at the same place, so the text appears once. The check
    // above has already shown that it appears at all.
    EXPECT_EQ(text.find("cannot write"), text.rfind("cannot write")) << text;
    // Returns to the value of the first failed save. A store that had taken that save as done
    // would see no change here and write nothing.
    d.setInteger("x", 1);
    fs::remove(dir + "/blocker");
    EXPECT_TRUE(d.synchronize()) << "the change is still pending after a failure";
    EXPECT_EQ(onDisk(d.path()), (Value{{"x", 1}}));
}

// Damage written into the main file in place must never reach its good copy: at no moment,
// however a save is interrupted, may the two names be one file. Watched from another thread
// while large saves run (the copy looked at before and after the main file, so a copy replaced
// in between is not taken for the main file).
TEST(UserDefaultsTest, TheGoodCopyIsNeverTheMainFileItself) {
    const std::string path = scratch("apart") + "/pingpong.plist";
    const std::string copy = path + ".last-good";
    std::atomic<bool> done{false};
    std::atomic<int> looks{0}, shared{0};
    std::thread watcher([&] {
        while (!done) {
            struct stat before {
            }, main{}, after{};
            // Either file may not exist yet, early in the run; such a look proves nothing and is
            // not counted.
            if (stat(copy.c_str(), &before) != 0 || stat(path.c_str(), &main) != 0 ||
                stat(copy.c_str(), &after) != 0)
                continue;
            ++looks;
            // The copy must have the same inode before and after the look at the main file. If it
            // was replaced in between, a match with the main file could come from two different
            // moments.
            if (before.st_ino == after.st_ino && main.st_ino == before.st_ino)
                ++shared;
        }
    });
    {
        UserDefaults d(path);
        for (int i = 0; i < 20 && shared == 0; ++i) {
            // The letter moves on in each pass, 'a' to 't' over twenty passes, so that each
            // synchronize() has a real change to write. 256 KiB lengthens the save and gives the
            // watcher more chances to look during it.
            d.setString("payload", std::string(256 << 10, static_cast<char>('a' + i % 26)));
            ASSERT_TRUE(d.synchronize());
        }
    }
    // Set after the store is gone, so the watcher also sees the closing save.
    done = true;
    watcher.join();
    // Without a single complete look the check below would pass while having observed nothing.
    EXPECT_GT(looks, 0);
    EXPECT_EQ(shared, 0) << "the copy was the main file itself " << shared << " times";
}

// What a save stopped between its steps leaves: the link to the replaced file under its
// temporary name. Once the main file is a new one, that link is the newer good copy; while it is
// still the main file itself, it is dropped, and later damage to the main file leaves the copy.
TEST(UserDefaultsTest, ASaveStoppedBetweenItsStepsLeavesTheCopyApartFromTheFile) {
    struct Case {
        const char* name;
        bool mainReplaced; // the stop came after the new main file was in place
        // The value expected from the copy after the main file is damaged: 40 when the leftover
        // link was dropped, 777 when it became the copy.
        long long copyAfterDamage;
    };
    for (const Case& c : {Case{"stopped before the new file was in place", false, 40},
                          Case{"stopped after the new file was in place", true, 777}}) {
        SCOPED_TRACE(c.name);
        const std::string path =
            scratch(c.mainReplaced ? "stopped-after" : "stopped-before") + "/pingpong.plist";
        const std::string pending = path + ".last-good.new";
        {
            UserDefaults d(path);
            for (long long cogs : {5, 40, 777}) {
                d.setInteger("Cogs", cogs);
                ASSERT_TRUE(d.synchronize());
            }
        } // the copy caught up: 777
        // Puts the copy back one save, to 40, as it stands in a running store whose main file
        // holds 777.
        ASSERT_TRUE(plat::Plist::writeFile(path + ".last-good", Value{{"Cogs", 40}}));
        // Rebuilds the interrupted state by hand: the leftover name and the main file are now one
        // inode holding 777.
        ASSERT_EQ(link(path.c_str(), pending.c_str()), 0);
        // Writing 900 gives the main name a new file, so the leftover link alone still refers to
        // the 777 version and is newer than the copy.
        if (c.mainReplaced) {
            ASSERT_TRUE(plat::Plist::writeFile(path, Value{{"Cogs", 900}}));
        }
        { UserDefaults reopened(path); }
        EXPECT_FALSE(fs::exists(pending));
        EXPECT_NE(inodeOf(path + ".last-good"), inodeOf(path));
        // Written in place on purpose: had the copy been left linked to the main file, this would
        // ruin both and the reopening below would find nothing good.
        damageInPlace(path, "garbage");
        plat::LogCapture log;
        UserDefaults d(path);
        EXPECT_TRUE(log.contains("started from the last good copy")) << log.text();
        EXPECT_EQ(d.integerForKey("Cogs"), c.copyAfterDamage);
    }
}

TEST(UserDefaultsTest, AGoodCopyThatCannotBeKeptIsSaidOnce) {
    const std::string path = scratch("copyblocked") + "/pingpong.plist";
    // A folder with something in it occupies the copy's name, so no file can be linked or renamed
    // over it.
    fs::create_directories(path + ".last-good/in the way");
    plat::LogCapture log;
    {
        UserDefaults d(path);
        for (long long cogs : {5, 777, 8777}) {
            d.setInteger("Cogs", cogs);
            ASSERT_TRUE(d.synchronize()) << "the preferences themselves are kept";
        }
    }
    const std::string text = log.text();
    const size_t first = text.find("cannot keep the last good copy '" + path + ".last-good'");
    EXPECT_NE(first, std::string::npos) << text;
    // Three saves and the closing of the store all meet the obstacle, yet the message may appear
    // once.
    EXPECT_EQ(first, text.rfind("cannot keep the last good copy")) << text;
    EXPECT_EQ(onDisk(path).value("Cogs", 0), 8777);
}

TEST(UserDefaultsTest, AFailedSaveIsReportedForThePlayerOnceWithItsFolder) {
    testsupport::VirtualTime time;
    const std::string dir = scratch("reported");
    ASSERT_TRUE(plat::Paths::writeFileAtomically(dir + "/blocker", "a file where a folder should be"));
    time.runUntilIdle(); // what earlier tests' failures left on the main queue
    std::vector<Value> reports;
    // The observer appends to reports, which is declared before the token and so is destroyed
    // after it.
    auto token = plat::NotificationCenter::defaultCenter().addObserver(
        plat::kSaveFailedNotification, nullptr,
        [&](const plat::Notification& n) { reports.push_back(*n.userInfo); });
    UserDefaults d(dir + "/blocker/prefs.plist");
    plat::LogCapture log;
    for (long long cogs : {195, 196}) {
        d.setInteger("Cogs", cogs);
        EXPECT_FALSE(d.synchronize());
    }
    // The observer is served from the main queue, so a report arrives only when the virtual clock
    // is run.
    time.runFor(1);
    ASSERT_EQ(reports.size(), 1u) << log.text();
    // The folder reported is the one the preferences file belongs in, which here is the path taken
    // by the blocking file.
    EXPECT_EQ(reports[0]["folder"], dir + "/blocker");
    EXPECT_NE(reports[0]["reason"].get<std::string>().find("is not a folder"), std::string::npos)
        << reports[0];
}

// A failure stays outstanding only until the file is written again, whichever store of it
// writes it (the store that failed may be gone, as after a reset).
TEST(UserDefaultsTest, AFailureEndsWhenALaterStoreWritesTheFile) {
    testsupport::VirtualTime time;
    // Clears one outstanding failure per pass, by its path, until none is left; otherwise an
    // earlier test's failure could be mistaken for this one's.
    while (const auto earlier = plat::outstandingSaveFailure()) // what earlier tests left
        plat::reportSaveRecovered((*earlier)["path"].get<std::string>());
    const std::string dir = scratch("mended");
    const std::string path = dir + "/blocker/prefs.plist";
    ASSERT_TRUE(plat::Paths::writeFileAtomically(dir + "/blocker", "a file where a folder should be"));
    {
        UserDefaults d(path);
        d.setInteger("Cogs", 195);
        EXPECT_FALSE(d.synchronize());
    }
    // Asked for after the failing store has been destroyed, which shows that the record is kept
    // outside the store and goes by the file's path.
    const auto failure = plat::outstandingSaveFailure();
    ASSERT_TRUE(failure);
    EXPECT_EQ((*failure)["path"], path);
    fs::remove(dir + "/blocker");
    {
        UserDefaults d(path);
        d.setInteger("Cogs", 196);
        EXPECT_TRUE(d.synchronize());
    }
    // The message dereferences the failure only when the assertion fails, that is, when there is
    // one to show.
    EXPECT_FALSE(plat::outstandingSaveFailure()) << *plat::outstandingSaveFailure();
    // Runs what is still queued while this test's virtual clock exists, so that it does not reach
    // a later test.
    time.runUntilIdle();
}

} // namespace
