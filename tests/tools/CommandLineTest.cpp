// Every program and script a person starts answers --help (and -h) with its usage on standard
// output and status 0, and refuses an option it does not know on standard error, naming itself
// and showing the usage, with status 2.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "RunCommand.h"

namespace {

using testsupport::runCommand;

struct Program {
    std::string path;
    std::string usage;  // how its usage line names it
    std::string prefix; // how its messages begin
};

std::vector<Program> programs() {
    std::vector<Program> list;
    std::ifstream built(COMMAND_LINE_PROGRAMS);
    for (std::string line; std::getline(built, line);) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos)
            continue;
        const std::string name = line.substr(0, tab);
        list.push_back({line.substr(tab + 1), "usage: " + name, name + ": "});
    }
    const std::string source = PINGPONG_SOURCE_DIR;
    for (const char* script : {"measure-frame", "measure-idle", "measure-memory", "measure-startup"})
        list.push_back({source + "/scripts/" + script, std::string("usage: scripts/") + script,
                        std::string(script) + ": "});
    list.push_back({source + "/scripts/fuzz", "usage: scripts/fuzz", "scripts/fuzz: "});
    list.push_back({source + "/tools/random_taps/soak", "usage: tools/random_taps/soak", "soak: "});
    list.push_back(
        {source + "/tools/random_taps/random_taps.py", "usage: random_taps.py", "random_taps.py: "});
    return list;
}

TEST(CommandLineTest, EveryProgramAnswersHelpAndRefusesAnUnknownOptionAlike) {
    const std::vector<Program> list = programs();
    ASSERT_GE(list.size(), 12u) << "the built programs are listed in " COMMAND_LINE_PROGRAMS;
    for (const Program& p : list) {
        SCOPED_TRACE(p.path);
        const auto help = runCommand({p.path, "--help"});
        EXPECT_EQ(help.status, 0) << help.err;
        EXPECT_EQ(help.out.rfind(p.usage, 0), 0u) << help.out;
        EXPECT_EQ(help.err, "");
        const auto shortHelp = runCommand({p.path, "-h"});
        EXPECT_EQ(shortHelp.status, 0);
        EXPECT_EQ(shortHelp.out, help.out);

        const auto unknown = runCommand({p.path, "--no-such-option"});
        EXPECT_EQ(unknown.status, 2) << unknown.err;
        EXPECT_EQ(unknown.out, "");
        EXPECT_NE(unknown.err.find(p.prefix), std::string::npos) << unknown.err;
        EXPECT_NE(unknown.err.find(p.usage), std::string::npos) << unknown.err;
    }
}

// crash_report takes one file; "--" lets a file whose name begins with '-' through.
TEST(CommandLineTest, CrashReportTakesOneFileAndTheDoubleDashBeforeIt) {
    std::string tool;
    for (const Program& p : programs())
        if (p.prefix == "crash_report: ")
            tool = p.path;
    ASSERT_FALSE(tool.empty());
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* message;
    };
    for (const Case& c : {Case{{}, 2, "crash_report: no report file given\nusage: crash_report"},
                          Case{{"a.rvcrash", "b.rvcrash"}, 2, "crash_report: one report file at a time\n"},
                          Case{{"--", "--help"}, 1, "crash_report: --help: No such file or directory\n"},
                          Case{{"-x"}, 2, "crash_report: unknown option '-x'\n"}}) {
        std::vector<std::string> args{tool};
        args.insert(args.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.message);
        const auto run = runCommand(args);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << run.err;
    }
}

} // namespace
