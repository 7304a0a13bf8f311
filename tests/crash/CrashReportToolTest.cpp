/*
 * Runs the crash report tool as its own process and checks its exit status and what it prints, for
 * reports that come as files, through a pipe or through a FIFO. The tests put sample bytes into
 * the test temp directory with writeFile, pass the path on a shell command line to runTool, and
 * search the captured text, into which standard error is merged. Status 0 goes with a printed
 * report, 1 with input that cannot be opened, read or decoded, 2 with wrong arguments.
 */
#include "crash/ReportFixture.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace crash {
namespace {

struct ToolRun {
    // Stays -1 when the shell could not be started or did not exit normally. No exit status is
    // negative, so a comparison with 0, 1 or 2 then fails.
    int status = -1;
    std::string out;
};

// Runs the tool through the shell: `before` comes ahead of it (a pipe into it, say).
ToolRun runTool(const std::string& arguments, const std::string& before = "") {
    ToolRun run;
    std::string command = before + std::string(CRASH_REPORT_TOOL) + " " + arguments + " 2>&1";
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
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // whole file is on disk before the path goes to the tool.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return path;
}

TEST(CrashReportToolTest, PrintsAReportAsTextAndRefusesBadFilesWithTheReason) {
    testing_fixture::SampleReport sample;
    std::vector<uint8_t> good = sample.bytes();
    ToolRun printed = runTool(writeFile("good.rvcrash", good));
    EXPECT_EQ(printed.status, 0);
    // Searching backwards from position 0 can only match at the very start, so this asks for a
    // prefix, not just an occurrence.
    EXPECT_EQ(printed.out.rfind("Incident Identifier: 12345678-9ABC-DEF0-0123-456789ABCDEF\n", 0), 0u)
        << printed.out;
    EXPECT_NE(printed.out.find("Exception Codes: SEGV_MAPERR at 0x10\n"), std::string::npos);

    std::vector<uint8_t> badVersion = good;
    // Byte 7 is what the decoder takes as the version, as the 3 in the expected message shows.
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

// A report that comes through a pipe or a FIFO is read to its end; a FIFO that nobody writes to
// keeps the tool waiting only as long as it was told, and then it says so.
TEST(CrashReportToolTest, ReadsAReportFromAPipeOrAFifoAndGivesUpOnAFifoNobodyWritesTo) {
    testing_fixture::SampleReport sample;
    const std::string good = writeFile("streamed.rvcrash", sample.bytes());
    const std::string fifo = testing::TempDir() + "report.fifo";
    // A FIFO left by an earlier run would make mkfifo fail.
    unlink(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* what;
        std::string before;
        std::string arguments;
        int status;
        std::string message;
    };
    // The FIFO's writer runs in the background, as opening a FIFO for writing blocks until a
    // reader opens it; in the foreground the tool would never be started.
    for (const Case& c : {
             Case{"a pipe on standard input", "cat '" + good + "' | ", "/dev/stdin", 0,
                  "Incident Identifier: "},
             Case{"a FIFO with a writer", "(cat '" + good + "' > '" + fifo + "' &); ", "'" + fifo + "'", 0,
                  "Incident Identifier: "},
             Case{"a pipe of no report", "echo nonsense | ", "/dev/stdin", 1, "Could not decode"},
             Case{"a FIFO nobody writes to", "", "--wait 0.2 '" + fifo + "'", 1, "nothing to read for 0.2 s"},
             Case{"a bad wait", "", "--wait forever '" + fifo + "'", 2, "--wait takes seconds"},
         }) {
        SCOPED_TRACE(c.what);
        const ToolRun run = runTool(c.arguments, c.before);
        EXPECT_EQ(run.status, c.status) << run.out;
        EXPECT_NE(run.out.find(c.message), std::string::npos) << run.out;
    }
    unlink(fifo.c_str());
}

} // namespace
} // namespace crash
