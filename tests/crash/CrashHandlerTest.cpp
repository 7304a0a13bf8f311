// Writing the report file at crash time: a new report replaces the previous one only once it is
// complete; a write that fails half-way leaves the previous report whole; no other thread runs
// before the report is in place, and the report is for the user alone.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "LingeringThread.h"
#include "crash/CrashHandler.h"
#include "crash/Error.h"
#include "crash/ReduvoCrashReport.h"
#include "crash/ReduvoCrashReporter.h"
#include "crash/ReduvoCrashSignalHandler.h"
#include "crash/ThreadList.h"
#include "platform/Paths.h"
#include "support/OddThings.h"

using namespace crash;

namespace {

std::string fileBytes(const std::string& path) {
    std::string bytes;
    plat::Paths::readFile(path, bytes);
    return bytes;
}

int writeWithState(rvcrash_async_thread_state* state, void*) {
    const rvcrash_crash_record record{SIGBUS, BUS_ADRERR, 0x40};
    return rvcrash_write_report_file(rvcrash_handler_context_shared(), state, &record);
}

// Writes a report in a child process whose files may not grow past `file_limit` bytes (0: no limit);
// answers the write's result.
int writeInChild(const std::string& report, uint64_t file_limit) {
    const pid_t pid = fork();
    if (pid == 0) {
        rvcrash_handler_context* context = rvcrash_handler_context_shared();
        strncpy(context->report_path, report.c_str(), sizeof(context->report_path) - 1);
        strncpy(context->temp_path, (report + ".tmp").c_str(), sizeof(context->temp_path) - 1);
        rvcrash_log_writer_init(&context->writer, "net.pingpong.handler", "3", nullptr, 1, false);
        if (file_limit > 0) {
            signal(SIGXFSZ, SIG_IGN); // a write past the limit fails instead of killing the process
            const rlimit limit{file_limit, file_limit};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        alarm(20); // a write held by a FIFO ends the child instead of the run
        _exit(rvcrash_thread_state_current(writeWithState, nullptr));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

TEST(CrashHandlerTest, ANewReportReplacesThePreviousOnlyWhenComplete) {
    const std::string folder = std::string(getenv("PINGPONG_HOME")) + "/handler";
    std::filesystem::create_directories(folder);
    const std::string report = folder + "/live_report.rvcrash";
    struct Case {
        const char* what;
        uint64_t file_limit;
        int result;
        bool replaced;
    };
    for (const Case& c : {Case{"the disk fills half-way", 600, RVCRASH_EINTERNAL, false},
                          Case{"a complete write", 0, RVCRASH_ESUCCESS, true}}) {
        SCOPED_TRACE(c.what);
        std::ofstream(report, std::ios::binary) << "the previous report";
        EXPECT_EQ(writeInChild(report, c.file_limit), c.result);
        const std::string bytes = fileBytes(report);
        if (!c.replaced) {
            EXPECT_EQ(bytes, "the previous report");
        } else {
            ReporterError error;
            auto decoded = ReduvoCrashReport::initWithData(
                std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                &error);
            ASSERT_NE(decoded, nullptr) << error.description;
            EXPECT_EQ(decoded->signalInfo().name(), "SIGBUS");
            EXPECT_EQ(decoded->signalInfo().address(), 0x40u);
        }
        EXPECT_FALSE(std::filesystem::exists(report + ".tmp"));
    }
}

// Whatever stands at the temporary file's name (a FIFO would hold the crashing process for ever,
// a link would have the report written elsewhere) gives way to a file of the handler's own; only
// a folder, which cannot be taken away at crash time, costs the report, and the previous stays.
TEST(CrashHandlerTest, AnOddThingAtTheTemporaryNameNeitherHoldsNorRedirectsTheReport) {
    const std::string folder = std::string(getenv("PINGPONG_HOME")) + "/handler-odd";
    std::filesystem::create_directories(folder);
    const std::string report = folder + "/live_report.rvcrash";
    for (const auto& thing : testsupport::oddThings()) {
        SCOPED_TRACE(thing.name);
        const bool folderThere = std::string(thing.name) == "a folder";
        std::ofstream(report, std::ios::binary) << "the previous report";
        thing.put(report + ".tmp");
        const std::string pointedAt = std::filesystem::is_symlink(report + ".tmp")
                                          ? std::filesystem::read_symlink(report + ".tmp").string()
                                          : "";
        EXPECT_EQ(writeInChild(report, 0), folderThere ? RVCRASH_EINTERNAL : RVCRASH_ESUCCESS);
        if (folderThere) {
            EXPECT_EQ(fileBytes(report), "the previous report");
        } else {
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(report)));
            EXPECT_EQ(fileBytes(report).rfind("the previous report", 0), std::string::npos);
        }
        if (!pointedAt.empty() && pointedAt != "/dev/zero") {
            EXPECT_FALSE(std::filesystem::is_regular_file(pointedAt)) << "written through the link";
        }
        testsupport::oddthings::clear(report + ".tmp");
    }
}

TEST(CrashHandlerTest, TheReportIsPrivateWhateverTheUmask) {
    const std::string folder = std::string(getenv("PINGPONG_HOME")) + "/handler-mode";
    std::filesystem::create_directories(folder);
    const std::string report = folder + "/live_report.rvcrash";
    for (bool earlier : {false, true}) {
        SCOPED_TRACE(earlier ? "over an earlier report of mode 0644" : "a new report");
        std::filesystem::remove(report);
        if (earlier) {
            std::ofstream(report) << "earlier";
            chmod(report.c_str(), 0644);
        }
        const mode_t saved = umask(0);
        const int result = writeInChild(report, 0);
        umask(saved);
        ASSERT_EQ(result, RVCRASH_ESUCCESS);
        struct stat info {};
        ASSERT_EQ(stat(report.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
}

// A child forked after the reporter was prepared writes its report through a temporary file of
// its own: the one its parent would write (or is writing) stays as it is.
TEST(CrashHandlerTest, AForkedChildWritesThroughATemporaryFileOfItsOwn) {
    const std::string folder = std::string(getenv("PINGPONG_HOME")) + "/handler-forked";
    std::filesystem::create_directories(folder);
    const std::string report = folder + "/live_report.rvcrash";
    enum Outcome { kBothWhole = 0, kChildFailed, kParentsFileTouched, kNoReport };
    const pid_t parent = fork();
    if (parent == 0) {
        // Prepared as enabling prepares it, for this process.
        rvcrash_handler_context* context = rvcrash_handler_context_shared();
        const std::string parentsTemp = report + "." + std::to_string(getpid()) + ".tmp";
        strncpy(context->report_path, report.c_str(), sizeof(context->report_path) - 1);
        strncpy(context->temp_path, parentsTemp.c_str(), sizeof(context->temp_path) - 1);
        context->temp_pid = getpid();
        rvcrash_log_writer_init(&context->writer, "net.pingpong.handler", "3", nullptr, 1, false);
        rvcrash_async_thread_list_install_handler();
        std::ofstream(parentsTemp) << "the parent's report in the making";
        const pid_t child = fork();
        if (child == 0)
            _exit(rvcrash_thread_state_current(writeWithState, nullptr));
        int status = 0;
        waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != RVCRASH_ESUCCESS)
            _exit(kChildFailed);
        if (fileBytes(parentsTemp) != "the parent's report in the making")
            _exit(kParentsFileTouched);
        _exit(std::filesystem::exists(report) ? kBothWhole : kNoReport);
    }
    int status = 0;
    ASSERT_EQ(waitpid(parent, &status, 0), parent);
    ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
    EXPECT_NE(WEXITSTATUS(status), kChildFailed);
    EXPECT_NE(WEXITSTATUS(status), kParentsFileTouched) << "the child wrote through its parent's file";
    EXPECT_EQ(WEXITSTATUS(status), kBothWhole);
}

namespace {

bool nonEmptyFile(const char* path) {
    struct stat info {};
    return stat(path, &info) == 0 && info.st_size > 0;
}

} // namespace

TEST(CrashHandlerTest, OtherThreadsStayStoppedUntilTheReportIsInPlace) {
    // A second thread ends the process the moment it runs while the report is being written
    // but not yet renamed into place (bytes in the temporary file, no report): as a thread that
    // calls exit would. The process must instead end the way its crash ends it.
    const std::string folder = std::string(getenv("PINGPONG_HOME")) + "/handler-resume";
    std::filesystem::create_directories(folder);
    const std::string report = folder + "/live_report.rvcrash";
    constexpr int kCrashStatus = 42;
    for (int run = 0; run < 5; ++run) {
        SCOPED_TRACE(run);
        std::filesystem::remove(report);
        const pid_t pid = fork();
        if (pid == 0) {
            rvcrash_handler_context* context = rvcrash_handler_context_shared();
            strncpy(context->report_path, report.c_str(), sizeof(context->report_path) - 1);
            strncpy(context->temp_path, (report + ".tmp").c_str(), sizeof(context->temp_path) - 1);
            rvcrash_log_writer_init(&context->writer, "net.pingpong.handler", "3", nullptr, 1, false);
            rvcrash_async_thread_list_install_handler();
            static std::atomic<bool> watching{false};
            std::thread([context] {
                watching = true;
                for (;;)
                    if (nonEmptyFile(context->temp_path) && access(context->report_path, F_OK) != 0)
                        _exit(0);
            }).detach();
            while (!watching)
                ;
            const int result = rvcrash_thread_state_current(writeWithState, nullptr);
            _exit(result == RVCRASH_ESUCCESS ? kCrashStatus : 1);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), kCrashStatus) << "a thread ran before the report was in place";
        EXPECT_TRUE(std::filesystem::exists(report));
        EXPECT_FALSE(std::filesystem::exists(report + ".tmp"));
    }
}

namespace {

constexpr int kCallbackStatus = 43;

} // namespace

// The crash callback runs once the report is written, and may end the process with _exit: the
// process ends then, with the callback's status, and does not linger with its crashed thread
// gone. Where a thread that blocks every signal kept exits barred since the report began, the
// kernel cannot let that status through: the process ends as the barred call ends it.
TEST(CrashHandlerTest, ACrashCallbackThatExitsEndsTheProcess) {
    const std::string folder = std::string(getenv("PINGPONG_HOME")) + "/handler-callback";
    std::filesystem::create_directories(folder);
    const std::string report = folder + "/live_report.rvcrash";
    for (const bool blocking : {false, true}) {
        SCOPED_TRACE(blocking ? "another thread blocks every signal" : "every other thread can be stopped");
        std::filesystem::remove(report);
        const pid_t pid = fork();
        if (pid == 0) {
            alarm(10); // ends a process that lingers
            const rlimit noCore{0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
            rvcrash_handler_context* context = rvcrash_handler_context_shared();
            strncpy(context->report_path, report.c_str(), sizeof(context->report_path) - 1);
            strncpy(context->temp_path, (report + ".tmp").c_str(), sizeof(context->temp_path) - 1);
            rvcrash_log_writer_init(&context->writer, "net.pingpong.handler", "3", nullptr, 1, false);
            rvcrash_async_thread_list_install_handler();
            RVCrashReporterCallbacks callbacks;
            callbacks.handleSignal = [](siginfo_t*, ucontext_t*, void*) { _exit(kCallbackStatus); };
            rvcrash_set_crash_callbacks(callbacks);
            if (!ReduvoCrashSignalHandler::sharedHandler().registerHandlerForSignal(
                    SIGSEGV, rvcrash_signal_callback, context, nullptr))
                _exit(1);
            // Another thread that lives on: the process ends only when the whole of it does.
            crashtest::startLingeringThread(blocking);
            raise(SIGSEGV);
            _exit(2);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_FALSE(WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
            << "the process lingered after its report";
        if (blocking) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGSYS) << "status " << status;
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kCallbackStatus) << "status " << status;
        }
        const std::string bytes = fileBytes(report);
        ReporterError error;
        auto decoded = ReduvoCrashReport::initWithData(
            std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), &error);
        ASSERT_NE(decoded, nullptr) << error.description;
        EXPECT_EQ(decoded->signalInfo().name(), "SIGSEGV");
    }
}
