// Writing the report file at crash time: a new report replaces the previous one only once it is
// complete; a write that fails half-way leaves the previous report whole.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "crash/CrashHandler.h"
#include "crash/Error.h"
#include "crash/ReduvoCrashReport.h"
#include "platform/Paths.h"

using namespace crash;

namespace {

std::string readAll(const std::string& path) {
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
        const std::string bytes = readAll(report);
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
