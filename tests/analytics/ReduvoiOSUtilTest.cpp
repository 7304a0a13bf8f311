/*
 * Checks the device and process queries in two ways: against values the tests inject, and against
 * readings of the same machine taken here directly through uname, statvfs and /proc. Injected
 * traits, the cached system version and the log level are process-wide, so the fixture clears them
 * around its tests. The tests after it use plain TEST and have to restore what they change
 * themselves. Environment variables are also shared, and the tests that alter them put them back
 * before they end. Processor load is computed from a temporary folder laid out like a /proc task
 * directory, which makes the expected percentages known in advance.
 */
#include <gtest/gtest.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "analytics/ProcessStatistics.h"
#include "analytics/ReduvoUtil.h"
#include "analytics/ReduvoiOSUtil.h"
#include "platform/Device.h"
#include "platform/Log.h"
#include "platform/Paths.h"

namespace analytics {
namespace {

using Traits = ReduvoiOSUtil::Traits;

// Streams until end of file instead of asking for a size, since /proc files report a size of zero.
// A file that can't be opened yields an empty string, so callers see missing data and not an
// error.
std::string readText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// MemTotal of /proc/meminfo, read here on its own.
uint64_t memTotalBytes() {
    std::istringstream in(readText("/proc/meminfo"));
    std::string key, unit;
    uint64_t kib = 0;
    // Takes three tokens per record, which holds only while lines carry a unit. A line such as
    // HugePages_Total has none and would shift the tokens, so this relies on MemTotal standing
    // near the top.
    while (in >> key >> kib >> unit)
        if (key == "MemTotal:")
            return kib * 1024;
    return 0;
}

// Resetting before and after keeps a test independent of what ran earlier and leaves nothing
// behind for later ones. TearDown also runs when an ASSERT ends a test early.
class ReduvoiOSUtilTest : public testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }
    static void reset() {
        // With no injected traits, queries answer for the real machine, which the ThisMachine test
        // depends on.
        ReduvoiOSUtil::setTraitsForTesting(std::nullopt);
        ReduvoiOSUtil::resetSystemVersionCacheForTesting();
        ReduvoUtil::setLogLevel(1);
    }
    // Portrait baseline at scale 1; tests change just the fields they are about.
    static Traits tablet() {
        Traits t;
        t.idiom = ReduvoiOSUtil::kIdiomTablet;
        t.screen = {768, 1024};
        t.scale = 1.0;
        return t;
    }
};

TEST_F(ReduvoiOSUtilTest, SystemVersionIntegerWeighsTheFirstThreeParts) {
    struct Case {
        const char* version;
        int64_t expected;
    };
    // The weights are 10000, 100 and 1, so 9.3.2 gives 90000 + 300 + 2 = 90302. Missing parts
    // count as zero, a fourth part is ignored, and an empty string or a trailing dot is accepted.
    for (const Case& c : {Case{"9.3.2", 90302}, Case{"10", 100000}, Case{"10.2", 100200}, Case{"12", 120000},
                          Case{"5.1.1.7", 50101}, Case{"", 0}, Case{"7.0.", 70000}}) {
        SCOPED_TRACE(c.version);
        EXPECT_EQ(ReduvoiOSUtil::systemVersionInteger(c.version), c.expected);
    }
}

TEST_F(ReduvoiOSUtilTest, OsReleaseVersionReadsVersionIdQuotedOrNot) {
    struct Case {
        const char* text;
        std::optional<std::string> expected;
    };
    // VERSION and VERSION_CODENAME begin like the wanted key and must not be taken for it. A value
    // that isn't a number, such as "rolling", counts as absent.
    for (const Case& c :
         {Case{"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\n", "12"},
          Case{"ID=ubuntu\nVERSION_ID=22.04\n", "22.04"}, Case{"VERSION_ID='3.18.4'", "3.18.4"},
          Case{"ID=debian\nVERSION_CODENAME=trixie\n", std::nullopt}, // testing: no number
          Case{"VERSION_ID=\"rolling\"\n", std::nullopt}, Case{"", std::nullopt}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ReduvoiOSUtil::osReleaseVersion(c.text), c.expected);
    }
}

TEST_F(ReduvoiOSUtilTest, SystemVersionIsTheDistributionsOnThisMachine) {
    // PINGPONG_SYSTEM_VERSION, the platform's override, is not set in tests.
    ASSERT_EQ(std::getenv(plat::Device::kSystemVersionVariable), nullptr);
    const auto distribution = ReduvoiOSUtil::osReleaseVersion(readText(ReduvoiOSUtil::kOsReleasePath));
    // Rolling or testing distributions may have no number to compare with, so the test is skipped
    // there and not failed.
    if (!distribution)
        GTEST_SKIP() << "this system's os-release carries no numeric VERSION_ID";
    EXPECT_EQ(ReduvoiOSUtil::deviceBuild(), *distribution);
    EXPECT_EQ(ReduvoiOSUtil::getSystemVersionAsAnInteger(),
              ReduvoiOSUtil::systemVersionInteger(*distribution));
    // The kernel's release is something else entirely.
    utsname u{};
    ASSERT_EQ(::uname(&u), 0);
    EXPECT_NE(ReduvoiOSUtil::deviceBuild(), std::string(u.release));
}

TEST_F(ReduvoiOSUtilTest, ConfiguredSystemVersionWinsAndIsCachedOnce) {
    setenv(plat::Device::kSystemVersionVariable, "9.3.2", 1);
    EXPECT_EQ(ReduvoiOSUtil::deviceBuild(), "9.3.2");
    EXPECT_EQ(ReduvoiOSUtil::getSystemVersionAsAnInteger(), 90302);
    // A fresh computation would now give 100000; the unchanged 90302 shows that the first result
    // is kept until the cache is reset.
    setenv(plat::Device::kSystemVersionVariable, "10", 1);
    EXPECT_EQ(ReduvoiOSUtil::getSystemVersionAsAnInteger(), 90302); // computed once
    // SystemVersionIsTheDistributionsOnThisMachine asserts that this variable is unset, so it must
    // not outlive the test.
    unsetenv(plat::Device::kSystemVersionVariable);
}

TEST_F(ReduvoiOSUtilTest, IdiomDecidesPlatformCodeAndPointsPerInch) {
    Traits t = tablet();
    ReduvoiOSUtil::setTraitsForTesting(t);
    EXPECT_EQ(ReduvoiOSUtil::agentPlatform(), 8);
    EXPECT_TRUE(ReduvoiOSUtil::isIPad());
    // Tablets are measured at 132 points per inch: 768 and 1024 give a diagonal of 1280 points,
    // about 9.70 inches.
    EXPECT_NEAR(ReduvoiOSUtil::screenSize(), std::hypot(768 / 132.0, 1024 / 132.0), 1e-4);

    t.idiom = ReduvoiOSUtil::kIdiomPhone;
    t.screen = {320, 568};
    ReduvoiOSUtil::setTraitsForTesting(t);
    EXPECT_EQ(ReduvoiOSUtil::agentPlatform(), 2);
    EXPECT_FALSE(ReduvoiOSUtil::isIPad());
    // Phones use 163 points per inch, which makes 320 by 568 about 4.0 inches.
    EXPECT_NEAR(ReduvoiOSUtil::screenSize(), std::hypot(320 / 163.0, 568 / 163.0), 1e-4);

    // An unknown idiom falls back to the phone's code and density; the screen is still the phone's
    // from the step above.
    t.idiom = ReduvoiOSUtil::kIdiomUnknown;
    ReduvoiOSUtil::setTraitsForTesting(t);
    EXPECT_EQ(ReduvoiOSUtil::agentPlatform(), 2);
    EXPECT_NEAR(ReduvoiOSUtil::screenSize(), std::hypot(320 / 163.0, 568 / 163.0), 1e-4);
}

TEST_F(ReduvoiOSUtilTest, RetinaOnlyAtScaleExactlyTwo) {
    Traits t = tablet();
    // Scale 3 is denser than 2 and still doesn't count, and a missing scale is treated as not
    // retina.
    for (auto [scale, retina] : {std::pair<std::optional<double>, bool>{2.0, true},
                                 {1.0, false},
                                 {3.0, false},
                                 {std::nullopt, false}}) {
        t.scale = scale;
        ReduvoiOSUtil::setTraitsForTesting(t);
        EXPECT_EQ(ReduvoiOSUtil::isRetina(), retina);
    }
}

TEST_F(ReduvoiOSUtilTest, OrientationNamesAndScreenBounds) {
    struct Case {
        int statusBar, device;
        const char* name;
        bool canvasLandscape;
        double width, height;
    };
    // Landscape swaps the sides of the 768 by 1024 screen. The longer side comes back as 1024.1,
    // not 1024, on whichever axis it ends up.
    for (const Case& c :
         {Case{ReduvoiOSUtil::OrientationLandscapeRight, 3, "landscapeRight", true, 1024.1, 768},
          Case{ReduvoiOSUtil::OrientationLandscapeLeft, 4, "landscapeLeft", true, 1024.1, 768},
          Case{ReduvoiOSUtil::OrientationPortraitUpsideDown, 2, "portraitUpsideDown", false, 768, 1024.1},
          Case{ReduvoiOSUtil::OrientationPortrait, 1, "portrait", false, 768, 1024.1}}) {
        SCOPED_TRACE(c.name);
        Traits t = tablet();
        t.statusBarOrientation = c.statusBar;
        t.deviceOrientation = c.device;
        ReduvoiOSUtil::setTraitsForTesting(t);
        EXPECT_EQ(ReduvoiOSUtil::getCanvasOrientation(), c.name);
        EXPECT_EQ(ReduvoiOSUtil::canvasInLandscape(), c.canvasLandscape);
        const plat::Rect r = ReduvoiOSUtil::screenBounds();
        EXPECT_EQ(r.origin.x, 0);
        EXPECT_EQ(r.origin.y, 0);
        EXPECT_DOUBLE_EQ(r.width(), c.width);
        EXPECT_DOUBLE_EQ(r.height(), c.height);
    }
}

TEST_F(ReduvoiOSUtilTest, NamedOrientationIgnoresCaseAndDecidesTheBounds) {
    Traits t = tablet();
    t.statusBarOrientation = ReduvoiOSUtil::OrientationPortrait;
    t.deviceOrientation = ReduvoiOSUtil::OrientationPortrait;
    ReduvoiOSUtil::setTraitsForTesting(t);
    // The status bar says portrait throughout, so a landscape answer can only come from the name
    // passed in.
    EXPECT_TRUE(ReduvoiOSUtil::canvasInLandscape(std::string("LANDSCAPELEFT")));
    EXPECT_TRUE(ReduvoiOSUtil::canvasInLandscapeRight(std::string("LandscapeRight")));
    EXPECT_FALSE(ReduvoiOSUtil::canvasInLandscapeLeft(std::string("landscapeRight")));
    EXPECT_FALSE(ReduvoiOSUtil::canvasInLandscape(std::string("portrait")));
    EXPECT_FALSE(ReduvoiOSUtil::canvasInLandscape(std::nullopt)); // asks the status bar: portrait
    EXPECT_DOUBLE_EQ(ReduvoiOSUtil::screenBounds(std::string("landscapeleft")).width(), 1024.1);
    EXPECT_DOUBLE_EQ(ReduvoiOSUtil::screenBounds(std::string("portrait")).height(), 1024.1);
}

TEST_F(ReduvoiOSUtilTest, ApplicationStateDecidesActivityAndBackground) {
    struct Case {
        int state;
        bool active, background;
    };
    Traits t = tablet();
    ReduvoUtil::setLogLevel(2);
    // Unknown counts as active, while inactive is neither active nor in the background, so the two
    // queries are not opposites.
    for (const Case& c :
         {Case{ReduvoiOSUtil::StateUnknown, true, false}, Case{ReduvoiOSUtil::StateActive, true, false},
          Case{ReduvoiOSUtil::StateInactive, false, false},
          Case{ReduvoiOSUtil::StateBackground, false, true}}) {
        SCOPED_TRACE(c.state);
        t.applicationState = c.state;
        ReduvoiOSUtil::setTraitsForTesting(t);
        // A new capture for each state keeps a line logged for an earlier one from satisfying the
        // check.
        plat::LogCapture capture;
        EXPECT_EQ(ReduvoiOSUtil::theAppIsActive(), c.active);
        // Checks both directions: the line must appear when the app isn't active and must be
        // absent when it is. It has to follow the theAppIsActive call that logs it.
        EXPECT_EQ(capture.contains("ReduvoSession: The App is not active"), !c.active);
        EXPECT_EQ(ReduvoiOSUtil::isInBackground(), c.background);
    }
}

TEST_F(ReduvoiOSUtilTest, ThisMachineIsALandscapeTabletWindow) {
    EXPECT_EQ(ReduvoiOSUtil::agentPlatform(), 8);
    EXPECT_EQ(ReduvoiOSUtil::getCanvasOrientation(), "landscapeRight");
    EXPECT_TRUE(ReduvoiOSUtil::deviceInLandscape());
    EXPECT_FALSE(ReduvoiOSUtil::isRetina());
    // The device's bounds stay unrotated at 768 by 1024 even though the canvas is landscape;
    // screenBounds below applies the rotation.
    const plat::Rect screen = ReduvoiOSUtil::deviceScreenBounds();
    EXPECT_EQ(screen, plat::Rect(0, 0, 768, 1024));
    EXPECT_DOUBLE_EQ(ReduvoiOSUtil::screenBounds().width(), 1024.1);
}

TEST_F(ReduvoiOSUtilTest, ModelIsTheKernelsMachineField) {
    utsname u{};
    ASSERT_EQ(::uname(&u), 0);
    EXPECT_FALSE(ReduvoiOSUtil::devicePlatform().empty());
    EXPECT_EQ(ReduvoiOSUtil::devicePlatform(), u.machine);
    EXPECT_EQ(ReduvoiOSUtil::deviceModel(), u.machine);
    EXPECT_EQ(ReduvoiOSUtil::partnerCode(), "");
}

TEST_F(ReduvoiOSUtilTest, VendorIdentifierIsOneStableUuid) {
    const auto first = ReduvoiOSUtil::getIdentifierForVendor();
    ASSERT_TRUE(first.has_value());
    // The whole string must match: upper-case hexadecimal digits grouped 8-4-4-4-12.
    EXPECT_TRUE(
        std::regex_match(*first, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")));
    EXPECT_EQ(ReduvoiOSUtil::getIdentifierForVendor(), first);
}

TEST_F(ReduvoiOSUtilTest, WatchExtensionNeedsBothMarkersInTheExecutablePath) {
    EXPECT_TRUE(ReduvoiOSUtil::isInWatchExtension("/x/Game.app/PlugIns/W.appex/W"));
    EXPECT_FALSE(ReduvoiOSUtil::isInWatchExtension("/x/Game.app/Game"));
    // An .appex without an enclosing .app folder is refused, and so is the next path, where a
    // separator splits the letters.
    EXPECT_FALSE(ReduvoiOSUtil::isInWatchExtension("/x/W.appex"));
    EXPECT_FALSE(ReduvoiOSUtil::isInWatchExtension("/x/W.ap/pex/"));
    EXPECT_FALSE(ReduvoiOSUtil::isInWatchExtension());
}

TEST_F(ReduvoiOSUtilTest, DiskFiguresAreThoseOfTheDocumentsFileSystem) {
    // The struct keyword is needed because statvfs names a function as well.
    struct statvfs fs {};
    ASSERT_EQ(::statvfs(plat::Paths::documents().c_str(), &fs), 0);
    const uint64_t size = ReduvoiOSUtil::getDiskSize();
    const uint64_t free = ReduvoiOSUtil::getFreeDiskspace();
    // Block counts are in units of f_frsize, not f_bsize. Widening before the multiplication keeps
    // large disks from overflowing where the field is narrower.
    EXPECT_EQ(size, static_cast<uint64_t>(fs.f_blocks) * fs.f_frsize);
    EXPECT_GT(size, 0u);
    // Free space can change between two readings, so it is only bounded by the size and not
    // compared exactly.
    EXPECT_LE(free, size);
}

TEST_F(ReduvoiOSUtilTest, DiskFiguresOfAMissingFolderAreZeroWithTheirLine) {
    ReduvoUtil::setLogLevel(2);
    plat::LogCapture capture;
    const std::string missing = plat::Paths::tmp() + "/no/such/folder";
    EXPECT_EQ(ReduvoiOSUtil::getDiskSize(missing), 0u);
    EXPECT_EQ(ReduvoiOSUtil::getFreeDiskspace(missing), 0u);
    // Code 2 is ENOENT, the error for a path that doesn't exist.
    EXPECT_TRUE(
        capture.contains("Error Obtaining System Memory Info: Domain = NSPOSIXErrorDomain, Code = 2"));
}

TEST_F(ReduvoiOSUtilTest, BootTimeAgreesWithUptime) {
    double uptime = 0;
    std::istringstream(readText("/proc/uptime")) >> uptime;
    const int64_t boot = ReduvoiOSUtil::lastBootTime();
    const double expected = static_cast<double>(std::time(nullptr)) - uptime;
    EXPECT_GT(boot, 0);
    // Three seconds absorb the whole-second rounding of time() and the gap between the readings.
    EXPECT_NEAR(static_cast<double>(boot), expected, 3.0);
}

TEST_F(ReduvoiOSUtilTest, PreferredLanguageFromTheLocaleVariables) {
    struct Case {
        const char* language;
        const char* lang;
        const char* expected;
    };
    const char* names[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};
    // An optional tells a variable that was unset from one that was empty, so each can be restored
    // as it was. The text is copied because setenv may invalidate the pointer from getenv.
    std::optional<std::string> saved[4];
    for (int i = 0; i < 4; ++i)
        if (const char* v = std::getenv(names[i]))
            saved[i] = v;
    // The first entry of LANGUAGE wins over LANG, and an empty one is passed over. The encoding
    // and modifier are cut and the underscore becomes a hyphen; the C locale and no locale both
    // give "en".
    for (const Case& c : {Case{"fr_CA:en", "de_DE.UTF-8", "fr-CA"}, Case{"", "de_DE.UTF-8@euro", "de-DE"},
                          Case{"", "C.UTF-8", "en"}, Case{"", "", "en"}}) {
        SCOPED_TRACE(c.expected);
        // LC_ALL and LC_MESSAGES from the host's environment could otherwise influence the result.
        for (const char* n : names)
            unsetenv(n);
        setenv("LANGUAGE", c.language, 1);
        setenv("LANG", c.lang, 1);
        EXPECT_EQ(ReduvoiOSUtil::preferredLanguage(), c.expected);
    }
    for (int i = 0; i < 4; ++i)
        saved[i] ? setenv(names[i], saved[i]->c_str(), 1) : unsetenv(names[i]);
}

// ---- process and memory figures ----

TEST(ProcessStatisticsTest, MemoryFiguresSplitTheTotalAsTheTableSays) {
    // Wired memory is what remains: 1000 - 100 - 300 - 200 = 400 kB. MemAvailable and Buffers
    // don't enter into it, and Active(anon) must not be mistaken for Active.
    const auto s =
        parseVmStatistics("MemTotal:       1000 kB\nMemFree:         100 kB\nMemAvailable:    500 kB\n"
                          "Buffers:          10 kB\nActive:          300 kB\nInactive:        200 kB\n"
                          "Active(anon):     50 kB\n");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->freeBytes, 100u * 1024);
    EXPECT_EQ(s->activeBytes, 300u * 1024);
    EXPECT_EQ(s->inactiveBytes, 200u * 1024);
    EXPECT_EQ(s->wiredBytes, 400u * 1024); // the rest of the total
}

TEST(ProcessStatisticsTest, DamagedMemoryTablesGiveNothing) {
    // One missing or unreadable figure voids the whole table. The last total is a well-formed
    // number but exceeds 64 bits.
    for (const char* text :
         {"", "MemFree: 1 kB\nActive: 1 kB\nInactive: 1 kB\n", // no total
          "MemTotal: x kB\nMemFree: 1 kB\nActive: 1 kB\nInactive: 1 kB\n",
          "MemTotal: 99999999999999999999999 kB\nMemFree: 1 kB\nActive: 1 kB\nInactive: 1 kB\n"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parseVmStatistics(text).has_value());
    }
}

TEST(ProcessStatisticsTest, UnreadableStatisticsGiveZeroWithTheirLine) {
    ReduvoUtil::setLogLevel(2);
    plat::LogCapture capture;
    const char* missing = "/proc/no-such-meminfo";
    EXPECT_EQ(vmFreeBytes(missing), 0u);
    EXPECT_EQ(vmActiveBytes(missing), 0u);
    EXPECT_EQ(vmInactiveBytes(missing), 0u);
    EXPECT_EQ(vmWiredBytes(missing), 0u);
    EXPECT_TRUE(capture.contains("Failed to fetch vm statistics"));
    // No fixture resets the level here. The checks above are EXPECTs, so this line is reached even
    // when they fail.
    ReduvoUtil::setLogLevel(1);
}

TEST(ProcessStatisticsTest, MemoryOfThisMachineStaysWithinItsTotal) {
    const uint64_t total = memTotalBytes();
    // A zero total means MemTotal wasn't found, and it would also shrink the tolerance below to
    // nothing.
    ASSERT_GT(total, 0u);
    const uint64_t free = vmFreeBytes(), active = vmActiveBytes(), inactive = vmInactiveBytes(),
                   wired = vmWiredBytes();
    EXPECT_GT(free, 0u);
    EXPECT_GT(active + inactive, 0u);
    for (uint64_t v : {free, active, inactive, wired})
        EXPECT_LE(v, total);
    // Read at four moments, so allow for what changed in between.
    const double sum = static_cast<double>(free + active + inactive + wired);
    EXPECT_NEAR(sum, static_cast<double>(total), static_cast<double>(total) * 0.05);
}

// A task folder of hand-written thread statistics.
class TaskFolder {
public:
    // The process id keeps test programs running side by side apart. Two instances in one process
    // would share the path, so only one may exist at a time. Leftovers from an earlier process
    // with the same id are removed first.
    TaskFolder() : path_(plat::Paths::tmp() + "/task-" + std::to_string(::getpid())) {
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TaskFolder() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }
    // A thread alive for `aliveSeconds` that used `busySeconds` of processor time.
    void addThread(int tid, char state, double busySeconds, double aliveSeconds,
                   const std::string& name = "worker") {
        const long hz = ::sysconf(_SC_CLK_TCK);
        double uptime = 0;
        std::istringstream(readText("/proc/uptime")) >> uptime;
        // The start is stored in clock ticks since boot: at 100 ticks per second and an uptime of
        // 1000 s, a thread alive for 10 s starts at 99000. The machine must have been up for at
        // least aliveSeconds, since the result is cast to unsigned.
        const auto start = static_cast<unsigned long long>((uptime - aliveSeconds) * static_cast<double>(hz));
        const auto busy = static_cast<unsigned long long>(busySeconds * static_cast<double>(hz));
        std::ostringstream line;
        // Follows the field order of /proc stat: user and system time are fields 14 and 15, the
        // start is field 22. Busy ticks are split between the two times without losing an odd one,
        // so 25 becomes 12 and 13.
        line << tid << " (" << name << ") " << state << " 1 1 1 0 -1 4194560 100 0 0 0 " << busy / 2 << " "
             << busy - busy / 2 << " 0 0 20 0 1 0 " << start << " 1000 10 18446744073709551615\n";
        write(tid, line.str());
    }
    // Also called directly to plant damaged statistics. The temporary stream closes at the end of
    // its statement, so the text is on disk before anything reads it.
    void write(int tid, const std::string& stat) {
        std::filesystem::create_directories(path_ + "/" + std::to_string(tid));
        std::ofstream(path_ + "/" + std::to_string(tid) + "/stat") << stat;
    }

private:
    std::string path_;
};

TEST(ProcessStatisticsTest, CpuLoadSumsTheNonIdleThreadsShares) {
    TaskFolder task;
    task.addThread(100, 'R', 5, 10);                           // half of one processor
    // The name holds a parenthesis and a space, so fields can only be located from the last
    // closing parenthesis.
    task.addThread(101, 'S', 2.5, 10, "odd) (name");           // a quarter, despite its name
    task.addThread(102, 'I', 10, 10);                          // idle: not counted
    std::filesystem::create_directories(task.path() + "/103"); // ended between listing and reading
    const float load = processCpuLoad(task.path().c_str());
    // 50 + 25 = 75 percent. Threads keep ageing after being written, which lowers the shares; 1.5
    // points allow for roughly 0.2 s of delay.
    EXPECT_NEAR(load, 75.0, 1.5);
}

TEST(ProcessStatisticsTest, CpuLoadOfUnreadableThreadsIsMinusOne) {
    EXPECT_EQ(processCpuLoad("/proc/self/no-such-task-folder"), -1.0f);
    TaskFolder task;
    task.addThread(100, 'R', 5, 10);
    // One cut-off line makes the whole result -1 even though thread 100 is readable, unlike a
    // thread folder with no stat file, which is merely skipped.
    task.write(101, "101 (truncated) R 1 1"); // the statistics stop short
    EXPECT_EQ(processCpuLoad(task.path().c_str()), -1.0f);
}

TEST(ProcessStatisticsTest, CpuLoadOfThisProcessIsPlausible) {
    size_t threads = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++threads;
    const float load = processCpuLoad();
    // This process has been running tests: it has used some processor time.
    EXPECT_GT(load, 0.0f);
    // The load is in percent of one processor and a thread can fill at most one, so the ceiling
    // grows with the number of threads.
    EXPECT_LE(load, 100.0f * static_cast<float>(threads));
}

} // namespace
} // namespace analytics
