// The reporter's object interface: paths, pending reports, enabling once per process, live
// reports. A test that enables runs in a process of its own (OwnProcess.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "OwnProcess.h"
#include "crash/LogWriter.h"
#include "crash/ReduvoCrashReport.h"
#include "crash/ReduvoCrashReporter.h"
#include "crash/ThreadList.h"
#include "platform/Bundle.h"
#include "platform/Paths.h"

using namespace crash;

namespace {

// Constructing a reporter does not enable it, so a test may build several in one process. The
// version "12" given here is what the live report test reads back as the application version.
ReduvoCrashReporter makeReporter(const std::string& identifier = "net.pingpong.test") {
    return ReduvoCrashReporter(
        identifier, "12", std::nullopt,
        ReduvoCrashReporterConfig(ReduvoCrashReporterConfig::SignalHandlerTypeBSD,
                                  ReduvoCrashReporterConfig::SymbolicationStrategyAll));
}

// A bundle folder with the given Info.plist (XML), or none when the text is empty.
std::string bundleWith(const std::string& name, const std::string& plistBody) {
    // Give each case its own name: the folder may already exist, and with an empty body no plist
    // is written, so a plist left by an earlier case would still be found there.
    const std::string root = plat::Paths::home() + "/" + name;
    std::filesystem::create_directories(root);
    if (!plistBody.empty()) {
        // The unnamed stream is closed at the end of this statement, so the plist is complete on
        // disk before the caller opens the bundle.
        std::ofstream(root + "/Info.plist")
            << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" << plistBody
            << "</dict></plist>\n";
    }
    return root;
}

// Writes the first `count` bytes (all: npos) as a file last changed `age` ago.
void writeFile(const std::string& path, const std::vector<uint8_t>& bytes, size_t count = std::string::npos,
               std::chrono::hours age = std::chrono::hours(0)) {
    // npos is the largest size_t, so std::min falls back to the whole size; a smaller count cuts
    // the file short. The unnamed stream is closed at the semicolon, which must come before the
    // time is set below: a later flush would stamp the file with the present time again.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(std::min(count, bytes.size())));
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
}

} // namespace

TEST(ReduvoCrashReporterTest, ReportFolderIsUnderTheCachesWithSlashesReplaced) {
    // The identifier has to become a single path component. Left as it is, "net.pingpong/odd/name"
    // would be three nested folders; with both slashes replaced it is the one folder
    // net.pingpong_odd_name.
    const ReduvoCrashReporter reporter = makeReporter("net.pingpong/odd/name");
    EXPECT_EQ(reporter.crashReportDirectory(), plat::Paths::caches() + "/" +
                                                   ReduvoCrashReporter::kCrashReporterFolder +
                                                   "/net.pingpong_odd_name");
    EXPECT_EQ(reporter.crashReportPath(), reporter.crashReportDirectory() + "/live_report.rvcrash");
    EXPECT_EQ(reporter.queuedCrashReportDirectory(), reporter.crashReportDirectory() + "/queued_reports");
}

TEST(ReduvoCrashReporterTest, BundleFactsAndTheirFallbacks) {
    struct Case {
        const char* what;
        std::string plist;
        bool identifierFromBundle;
        std::string version;
    };
    const std::vector<Case> cases = {
        {"full",
         "<key>CFBundleIdentifier</key><string>net.pingpong.b</string>"
         "<key>CFBundleVersion</key><string>42</string>",
         true, "42"},
        {"no version", "<key>CFBundleIdentifier</key><string>net.pingpong.b</string>", true, ""},
        {"no identifier: the process name", "<key>CFBundleVersion</key><string>9</string>", false, "9"},
    };
    // A running number gives each case a folder of its own (bundle0, bundle1, bundle2), so no case
    // reads the plist of another.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        plat::Bundle bundle(bundleWith("bundle" + std::to_string(n++), c.plist));
        const ReduvoCrashReporter reporter(bundle, ReduvoCrashReporterConfig());
        // The last component of the report folder is the identifier the reporter settled on, so it
        // shows which source was used. In the fallback case it is the name of the running process,
        // which ties this test to a test program called crash_tests.
        const std::string folder = std::filesystem::path(reporter.crashReportDirectory()).filename();
        if (c.identifierFromBundle)
            EXPECT_EQ(folder, "net.pingpong.b");
        else
            EXPECT_EQ(folder, "crash_tests");
    }
}

TEST(ReduvoCrashReporterTest, PendingReportIsLoadedAndPurged) {
    ReduvoCrashReporter reporter = makeReporter();
    // The first half needs a folder with no report in it. A missing report is an error for
    // loading, with ENOENT as the underlying code, and purging fails as well instead of counting
    // as done.
    EXPECT_FALSE(reporter.hasPendingCrashReport());
    ReporterError error;
    EXPECT_FALSE(reporter.loadPendingCrashReportData(&error).has_value());
    EXPECT_EQ(error.code, RVCrashReporterErrorOperatingSystem);
    EXPECT_EQ(error.underlyingCode, ENOENT);
    EXPECT_FALSE(reporter.purgePendingCrashReport(&error));

    std::filesystem::create_directories(reporter.crashReportDirectory());
    // The hex escape ends at the "r", which is no hex digit, so these two pieces and the single
    // literal compared below are the same 12 bytes: 7 letters, the byte 1, and "rest". Loading
    // hands them back unchanged.
    std::ofstream(reporter.crashReportPath(), std::ios::binary) << "rvcrash\x01"
                                                                << "rest";
    EXPECT_TRUE(reporter.hasPendingCrashReport());
    const auto data = reporter.loadPendingCrashReportData(&error);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(std::string(data->begin(), data->end()), std::string("rvcrash\x01rest"));
    // Purging deletes the file itself, so the same reporter object sees at once that nothing is
    // pending.
    EXPECT_TRUE(reporter.purgePendingCrashReport(&error));
    EXPECT_FALSE(reporter.hasPendingCrashReport());
}

// No report is larger than the writer's limit: a larger pending file is damage from outside, set
// aside unread, while a file of just the limit is read like any other.
TEST(ReduvoCrashReporterTest, APendingFileLargerThanAnyReportIsSetAsideUnread) {
    ReduvoCrashReporter reporter = makeReporter();
    std::filesystem::create_directories(reporter.crashReportDirectory());
    // The oversized file is kept beside the pending path under a suffix. It no longer counts as
    // pending, yet its bytes stay on disk.
    const std::string aside = reporter.crashReportPath() + ReduvoCrashReporter::kOversizedReportSuffix;
    struct Case {
        uint64_t size;
        bool loads;
    };
    // The two sizes sit on either side of the boundary: the limit itself still loads, one byte
    // more does not. This pins the comparison as "larger than", not "at least".
    for (const Case& c : {Case{kReportByteLimit, true}, Case{kReportByteLimit + 1, false}}) {
        SCOPED_TRACE(c.size);
        std::string bytes(c.size, '\0');
        // Replaces 8 bytes with 8 bytes, so the total stays exactly c.size. Both files begin with
        // the same header, which leaves the size as the only difference between the cases.
        bytes.replace(0, 8, "rvcrash\x01", 8);
        std::ofstream(reporter.crashReportPath(), std::ios::binary) << bytes;
        ReporterError error;
        const auto data = reporter.loadPendingCrashReportData(&error);
        EXPECT_EQ(data.has_value(), c.loads) << error.description;
        EXPECT_EQ(reporter.hasPendingCrashReport(), c.loads);
        // Exactly one of the two paths exists after the load: the pending one if it was read, the
        // other one if it was set aside.
        EXPECT_EQ(std::filesystem::exists(aside), !c.loads);
        if (c.loads) {
            EXPECT_EQ(data->size(), c.size);
        } else {
            // EFBIG tells this failure from the ENOENT of a missing report. The equal file size
            // shows that the file was moved whole, not truncated.
            EXPECT_EQ(error.underlyingCode, EFBIG);
            EXPECT_EQ(std::filesystem::file_size(aside), c.size);
        }
        // Clears both places for the next case. One of the two calls finds nothing, which is
        // harmless: the purge result is ignored, and remove returns false for a missing file
        // without throwing.
        reporter.purgePendingCrashReport();
        std::filesystem::remove(aside);
    }
}

TEST(ReduvoCrashReporterTest, EnablingIsOncePerProcessEvenAfterAFailure) {
    // Enabling can be done once per process, so this body must not share its process with another
    // test that enables. Where the call returns false, the test ends here without doing anything.
    if (!crashtest::inOwnProcess())
        return;
    // Several reporters may exist side by side; it is enabling that is limited, and the limit
    // covers the process, not the object or its identifier.
    ReduvoCrashReporter first = makeReporter();
    ReduvoCrashReporter second = makeReporter("net.pingpong.other");
    // The first attempt fails (type 1 has no Mach exception server here) and still uses the once.
    ReduvoCrashReporter mach("net.pingpong.mach", "1", std::nullopt,
                             ReduvoCrashReporterConfig(ReduvoCrashReporterConfig::SignalHandlerTypeMach, 1));
    ReporterError error;
    EXPECT_FALSE(mach.enableCrashReporter(&error));
    EXPECT_EQ(error.code, RVCrashReporterErrorOperatingSystem);
    EXPECT_EQ(error.underlyingCode, ENOTSUP);
    // The list includes the reporter whose own attempt failed. It now gets "busy" and not ENOTSUP
    // again, so the once is tested before the handler type is looked at. The other two have not
    // been tried before and are refused all the same.
    for (ReduvoCrashReporter* reporter : {&first, &second, &mach}) {
        ReporterError again;
        EXPECT_FALSE(reporter->enableCrashReporter(&again));
        EXPECT_EQ(again.code, RVCrashReporterErrorResourceBusy);
        EXPECT_EQ(again.description, "A RVCrashReporter instance has already been enabled");
    }
}

TEST(ReduvoCrashReporterTest, EnablingMakesTheFoldersAndRefusesLaterCallbacks) {
    if (!crashtest::inOwnProcess())
        return;
    ReduvoCrashReporter reporter = makeReporter();
    ReporterError error;
    RVCrashReporterCallbacks callbacks;
    // Callbacks are accepted as long as the reporter is not enabled. The same call with the same
    // value throws at the end of the test, so enabling is the only thing that changed.
    EXPECT_NO_THROW(reporter.setCrashCallbacks(callbacks));
    ASSERT_TRUE(reporter.enableCrashReporter(&error)) << error.description;
    EXPECT_TRUE(std::filesystem::is_directory(reporter.queuedCrashReportDirectory()));
    EXPECT_FALSE(reporter.hasPendingCrashReport());
    EXPECT_THROW(reporter.setCrashCallbacks(callbacks), ReduvoCrashReporterException);
}

TEST(ReduvoCrashReporterTest, EnablingRemovesTemporaryReportsOfProcessesThatEnded) {
    if (!crashtest::inOwnProcess())
        return;
    ReduvoCrashReporter reporter = makeReporter();
    // A child that exits at once supplies a pid that belonged to a real process and is free again.
    // It uses _exit so that it does not run the exit handlers or flush the buffers copied from the
    // test.
    const pid_t ended = fork();
    if (ended == 0)
        _exit(0);
    // The child must be reaped here: until then it is a zombie and its pid is still taken, so its
    // file could pass for that of a live writer.
    waitpid(ended, nullptr, 0);
    std::filesystem::create_directories(reporter.crashReportDirectory());
    const std::string base = reporter.crashReportPath();
    // Pairs a file in the report folder with whether it must still be there after enabling.
    struct Case {
        std::string path;
        bool kept;
    };
    // Only names of the form report path, dot, pid, ".tmp" are candidates for removal. This
    // process has written no report yet, so a file with its own pid must be a leftover. The parent
    // is alive and started before the file was written, so it may still be writing. "notes" is no
    // pid, so that file is left alone.
    const std::vector<Case> cases = {
        {base + "." + std::to_string(ended) + ".tmp", false},    // its writer was killed
        {base + "." + std::to_string(getpid()) + ".tmp", false}, // an earlier process of this pid
        {base + "." + std::to_string(getppid()) + ".tmp", true}, // a live process writes it
        {base, true},                                            // the pending report
        {base + ".notes.tmp", true},
    };
    // The text is no complete report, so a leftover has nothing worth taking up and can only be
    // deleted.
    for (const Case& c : cases)
        std::ofstream(c.path) << "partial";
    ReporterError error;
    ASSERT_TRUE(reporter.enableCrashReporter(&error)) << error.description;
    for (const Case& c : cases)
        EXPECT_EQ(std::filesystem::exists(c.path), c.kept) << c.path;
}

TEST(ReduvoCrashReporterTest, LiveReportDecodesAsATraceTrapOfTheCallingThread) {
    // A live report needs no enabling, so this test can share its process with others.
    ReduvoCrashReporter reporter = makeReporter();
    ReporterError error;
    const auto data = reporter.generateLiveReport(&error);
    ASSERT_TRUE(data.has_value()) << error.description;
    // The bytes go through the real decoder, so writer and reader are checked against each other.
    auto report = ReduvoCrashReport::initWithData(*data, &error);
    ASSERT_NE(report, nullptr) << error.description;
    EXPECT_EQ(report->signalInfo().name(), "SIGTRAP");
    EXPECT_EQ(report->signalInfo().code(), "TRAP_TRACE");
    EXPECT_EQ(report->applicationInfo().applicationVersion(), "12");
    // Counts the marked threads instead of stopping at the first, so a report that marks none or
    // two fails as well.
    int crashed = 0;
    for (const auto& thread : report->threads())
        crashed += thread.crashed() ? 1 : 0;
    EXPECT_EQ(crashed, 1);
    // Nothing is left in the temporary folder.
    for (const auto& entry : std::filesystem::directory_iterator(plat::Paths::tmp()))
        EXPECT_EQ(entry.path().filename().string().rfind("live_crash_report.", 0), std::string::npos);
}

TEST(ReduvoCrashReporterTest, LiveReportOfAnotherThreadMarksThatThreadWithItsRegisters) {
    ReduvoCrashReporter reporter = makeReporter();
    std::atomic<bool> stop{false};
    // 0 is no valid thread id, so it stands for "not started yet". The id has to be published by
    // the thread itself, since std::thread offers only a pthread handle and not the kernel's id.
    std::atomic<pid_t> tid{0};
    // The thread waits in the kernel: the stop signal wakes it at once, where a thread that spins
    // may wait longer than the writer's bound for a processor on a busy machine.
    std::thread waiter([&] {
        tid = rvcrash_async_gettid();
        stop.wait(false);
    });
    while (tid == 0)
        std::this_thread::yield();
    ReporterError error;
    const auto data = reporter.generateLiveReportWithThread(tid, &error);
    // The flag is set before the notify, so a thread that has not begun to wait yet sees true and
    // returns at once. The join comes before the first ASSERT: a failed ASSERT returns from the
    // test, and destroying a joinable std::thread ends the whole program.
    stop = true;
    stop.notify_one();
    waiter.join();
    ASSERT_TRUE(data.has_value()) << error.description;
    auto report = ReduvoCrashReport::initWithData(*data, &error);
    ASSERT_NE(report, nullptr) << error.description;
    int crashed = 0;
    for (const auto& thread : report->threads()) {
        if (!thread.crashed())
            continue;
        ++crashed;
        // The marked thread is not the one that wrote the report, so its registers and frames had
        // to be collected from another running thread.
        EXPECT_FALSE(thread.registers().empty());
        EXPECT_FALSE(thread.stackFrames().empty());
    }
    EXPECT_EQ(crashed, 1);
}

TEST(ReduvoCrashReporterTest, EnablingTakesUpACompleteReportLeftBeforeItsRename) {
    if (!crashtest::inOwnProcess())
        return;
    ReduvoCrashReporter reporter = makeReporter();
    ReporterError error;
    // A live report serves as the content of a complete crash report. It is made before enabling,
    // and its bytes are compared with the pending report at the end.
    const auto complete = reporter.generateLiveReport(&error);
    ASSERT_TRUE(complete.has_value()) << error.description;
    const pid_t ended = fork();
    if (ended == 0)
        _exit(0);
    waitpid(ended, nullptr, 0);
    std::filesystem::create_directories(reporter.crashReportDirectory());
    const std::string base = reporter.crashReportPath();
    // Two leftovers, both from writers that count as gone: one has the pid of the reaped child,
    // the other the pid of this process, which has not written there itself.
    const std::string left = base + "." + std::to_string(ended) + ".tmp";
    const std::string partial = base + "." + std::to_string(getpid()) + ".tmp";
    std::ofstream(base, std::ios::binary) << "an older report";
    // Set back one hour so that the leftover written below is clearly the newer of the two. With
    // equal times the outcome would hang on the clock's resolution.
    std::filesystem::last_write_time(base,
                                     std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    writeFile(left, *complete);
    writeFile(partial, *complete, complete->size() / 2); // newer still, but no report

    ASSERT_TRUE(reporter.enableCrashReporter(&error)) << error.description;
    // Both temporary files are gone, for different reasons: the complete one became the pending
    // report, the half one was deleted.
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_FALSE(std::filesystem::exists(partial));
    ASSERT_TRUE(reporter.hasPendingCrashReport());
    const auto pending = reporter.loadPendingCrashReportData(&error);
    ASSERT_TRUE(pending.has_value()) << error.description;
    // The older pending report has been replaced, and being newest was not enough for the half
    // file to win.
    EXPECT_EQ(*pending, *complete);
}

// The pid of a crashed writer is taken by a later process (after a restart, say): its complete
// report is still taken up, since that process started after the report's last change.
TEST(ReduvoCrashReporterTest, EnablingTakesUpACompleteReportWhosePidALaterProcessHas) {
    if (!crashtest::inOwnProcess())
        return;
    ReduvoCrashReporter reporter = makeReporter();
    ReporterError error;
    const auto complete = reporter.generateLiveReport(&error);
    ASSERT_TRUE(complete.has_value()) << error.description;
    // The pipe keeps the child alive while the reporter is enabled: it blocks in read until the
    // parent closes the write end, and then gets 0 bytes.
    int gate[2];
    ASSERT_EQ(pipe(gate), 0);
    const pid_t later = fork();
    if (later == 0) {
        char byte;
        // The child must drop its inherited copy of the write end. While it held one, its own read
        // would not see the end of the pipe and the waitpid below would hang.
        close(gate[1]);
        _exit(read(gate[0], &byte, 1) == 0 ? 0 : 1);
    }
    close(gate[0]);
    std::filesystem::create_directories(reporter.crashReportDirectory());
    const std::string left = reporter.crashReportPath() + "." + std::to_string(later) + ".tmp";
    // The file was last changed an hour ago and the child started just now, so the child cannot
    // have written it. Without this age it would look like the file of a live writer, which
    // enabling leaves alone.
    writeFile(left, *complete, std::string::npos, std::chrono::hours(1));
    // The result is kept and asserted only after the child has been released and reaped, so a
    // failure does not leave it behind.
    const bool enabled = reporter.enableCrashReporter(&error);
    close(gate[1]);
    waitpid(later, nullptr, 0);
    ASSERT_TRUE(enabled) << error.description;
    EXPECT_FALSE(std::filesystem::exists(left));
    const auto pending = reporter.loadPendingCrashReportData(&error);
    ASSERT_TRUE(pending.has_value()) << error.description;
    EXPECT_EQ(*pending, *complete);
}

TEST(ReduvoCrashReporterTest, ANewerPendingReportIsKeptOverALeftTemporaryOne) {
    if (!crashtest::inOwnProcess())
        return;
    ReduvoCrashReporter reporter = makeReporter();
    ReporterError error;
    const auto complete = reporter.generateLiveReport(&error);
    ASSERT_TRUE(complete.has_value()) << error.description;
    std::filesystem::create_directories(reporter.crashReportDirectory());
    const std::string base = reporter.crashReportPath();
    // The pid of this process marks the file as a leftover, as in the tests above.
    const std::string left = base + "." + std::to_string(getpid()) + ".tmp";
    // The ages are the reverse of the earlier test: the leftover is an hour old and the pending
    // file is written now. The leftover is complete, so only its age can rule it out.
    writeFile(left, *complete, std::string::npos, std::chrono::hours(1));
    std::ofstream(base, std::ios::binary) << "the newer report";
    ASSERT_TRUE(reporter.enableCrashReporter(&error)) << error.description;
    // Losing to the pending report does not spare the leftover; it is removed either way.
    EXPECT_FALSE(std::filesystem::exists(left));
    std::ifstream in(base);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the newer report");
}

TEST(ReduvoCrashReporterTest, ReportFoldersArePrivateWhateverTheUmask) {
    if (!crashtest::inOwnProcess())
        return;
    // A umask of 0 removes no bits, so a folder made with a wider mode would show it in full. The
    // mask belongs to the whole process, so it is put back before any assertion can leave the
    // test.
    const mode_t saved = umask(0);
    // An identifier of its own, so that enabling has to create the folders and does not meet ones
    // made earlier with some other mode.
    ReduvoCrashReporter reporter = makeReporter("net.pingpong.umask");
    ReporterError error;
    const bool enabled = reporter.enableCrashReporter(&error);
    umask(saved);
    ASSERT_TRUE(enabled) << error.description;
    for (const std::string& folder :
         {reporter.crashReportDirectory(), reporter.queuedCrashReportDirectory()}) {
        struct stat info {};
        ASSERT_EQ(stat(folder.c_str(), &info), 0) << folder;
        // The mask drops the file type bits from st_mode and leaves the permissions, which must be
        // exactly 0700: all rights for the owner, none for group and others.
        EXPECT_EQ(info.st_mode & 0777, 0700u) << folder;
    }
}

TEST(ReduvoCrashReporterTest, AReportOfMoreThreadsThanItListsCountsThoseLeftOut) {
    ReduvoCrashReporter reporter = makeReporter();
    // Must be more threads than a report lists, or nothing would be omitted and the check near the
    // end would fail.
    constexpr int kExtra = 300;
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    int started = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < kExtra; ++i)
        threads.emplace_back([&] {
            std::unique_lock<std::mutex> lock(mutex);
            ++started;
            // Starters and the test wait on the same condition variable, so this must be
            // notify_all: notify_one could wake another parked thread and leave the test asleep.
            cv.notify_all();
            cv.wait(lock, [&] { return done; });
        });
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits until all 300 threads have started, so that the count below and the report see the
        // same set of threads. Waiting releases the mutex, which lets the next thread in.
        cv.wait(lock, [&] { return started == kExtra; });
    }
    // Linux shows one entry per thread of the process here, so this counts the main thread too: at
    // least 301.
    size_t tasks = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++tasks;
    ReporterError error;
    const auto data = reporter.generateLiveReport(&error);
    {
        // The flag changes under the mutex; otherwise a thread between testing it and going to
        // sleep could miss the wake-up and the join would hang.
        std::lock_guard<std::mutex> lock(mutex);
        done = true;
    }
    cv.notify_all();
    // Joined before the first ASSERT, since returning with joinable threads would end the program.
    for (auto& t : threads)
        t.join();
    ASSERT_TRUE(data.has_value()) << error.description;
    auto report = ReduvoCrashReport::initWithData(*data, &error);
    ASSERT_NE(report, nullptr) << error.description;
    EXPECT_GT(report->omittedThreadCount(), 0u);
    // Listed and omitted threads together give the kernel's count, so none is lost or counted
    // twice: with 301 tasks and n listed, 301 - n must be reported as left out.
    EXPECT_EQ(report->threads().size() + report->omittedThreadCount(), tasks);
}
