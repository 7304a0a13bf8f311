#include "crash/ReportFixture.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/wait.h>

namespace crash {
namespace {

struct ToolRun {
    int status = -1;
    std::string out;
};

ToolRun runTool(const std::string& arguments) {
    ToolRun run;
    std::string command = std::string(CRASH_REPORT_TOOL) + " " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return run;
    std::array<char, 4096> buffer;
    size_t n = 0;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        run.out.append(buffer.data(), n);
    int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string writeFile(const std::string& name, const std::vector<uint8_t>& bytes) {
    std::string path = testing::TempDir() + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

TEST(CrashReportToolTest, PrintsAReportAsTextAndRefusesBadFilesWithTheReason) {
    testing_fixture::SampleReport sample;
    std::vector<uint8_t> good = sample.bytes();
    ToolRun printed = runTool(writeFile("good.rvcrash", good));
    EXPECT_EQ(printed.status, 0);
    EXPECT_EQ(printed.out.rfind("Incident Identifier: 12345678-9ABC-DEF0-0123-456789ABCDEF\n", 0), 0u)
        << printed.out;
    EXPECT_NE(printed.out.find("Exception Codes: SEGV_MAPERR at 0x10\n"), std::string::npos);

    std::vector<uint8_t> badVersion = good;
    badVersion[7] = 3;
    struct Case {
        std::string arguments;
        int status;
        std::string message;
    };
    for (const Case& c : {Case{writeFile("version.rvcrash", badVersion), 1,
                               "Could not decode unsupported crash report version: 3\n"},
                          Case{writeFile("empty.rvcrash", {}), 1, "Could not decode truncated crash log\n"},
                          Case{testing::TempDir() + "missing.rvcrash", 1, "No such file or directory\n"},
                          Case{"", 2, "usage: "}}) {
        SCOPED_TRACE(c.arguments);
        ToolRun run = runTool(c.arguments);
        EXPECT_EQ(run.status, c.status);
        EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
    }
}

} // namespace
} // namespace crash
