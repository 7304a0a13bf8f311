#include "crash/ReduvoCrashReportTextFormatter.h"

#include "crash/ReportFixture.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace crash {
namespace {

using testing_fixture::SampleReport;

std::unique_ptr<ReduvoCrashReport> decode(const SampleReport& sample) {
    std::vector<uint8_t> bytes = sample.bytes();
    ReporterError error;
    auto report = ReduvoCrashReport::initWithData(bytes, &error);
    EXPECT_NE(report, nullptr) << error.description;
    return report;
}

std::string text(const SampleReport& sample) {
    auto report = decode(sample);
    return report ? ReduvoCrashReportTextFormatter::stringValueForCrashReport(*report, 0) : "";
}

std::vector<std::string> linesStartingWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(prefix, 0) == 0)
            out.push_back(line);
    return out;
}

TEST(ReduvoCrashReportTextFormatterTest, AFullReportPrintsTheCrashLogLayout) {
    SampleReport sample;
    const std::string expected = R"(Incident Identifier: 12345678-9ABC-DEF0-0123-456789ABCDEF
CrashReporter Key:   TODO
Hardware Model:      x86_64
Process:         pingpong [4242]
Path:            /usr/games/pingpong
Identifier:      org.example.pingpong
Version:         1.0 (1.0.3)
Code Type:       X86-64
Parent Process:  bash [100]

Date/Time:       2023-11-14 22:13:20 +0000
OS Version:      Linux 6.1.0 (#1 SMP Debian 6.1.55-1)
Report Version:  104

Exception Type:  SIGSEGV
Exception Codes: SEGV_MAPERR at 0x10
Crashed Thread:  0

Thread 0 Crashed:
0   pingpong                            0x0000555555555123 paddle_hit + 35
1   libc.so.6                           0x00007ffff7a00010 0x7ffff7a00000 + 16

Thread 1:
0   ???                                 0x0000000000001234 0x0 + 0

Thread 0 crashed with X86-64 Thread State:
   rip: 0x0000000000001000    rbp: 0x0000000000002000    rsp: 0x0000000000003000    rax: 0x0000000000004000 
   rbx: 0x0000000000005000 

Binary Images:
    0x555555554000 -     0x555555556fff +pingpong x86_64  <01ab> /usr/games/pingpong
    0x7ffff7a00000 -     0x7ffff7b7ffff  libc.so.6 x86_64  <???> /lib/x86_64-linux-gnu/libc.so.6
)";
    EXPECT_EQ(text(sample), expected);
    auto report = decode(sample);
    ReduvoCrashReportTextFormatter formatter;
    EXPECT_EQ(formatter.formatReport(*report, nullptr), expected);
}

TEST(ReduvoCrashReportTextFormatterTest, UnknownValuesPrintQuestionMarks) {
    SampleReport sample;
    sample.report.process_info = nullptr;
    sample.report.machine_info = nullptr;
    sample.report.report_info = nullptr;
    sample.system.os_build = nullptr;
    sample.system.timestamp = 0;
    sample.application.marketing_version = nullptr;
    sample.threads[0].crashed = 0;
    const std::string out = text(sample);
    for (const char* line :
         {"Incident Identifier: ???\n", "Hardware Model:      ???\n", "Process:         ??? [???]\n",
          "Path:            ???\n", "Parent Process:  ??? [???]\n", "Version:         1.0.3\n",
          "Date/Time:       ???\n", "OS Version:      Linux 6.1.0 (??\?)\n"}) {
        SCOPED_TRACE(line);
        EXPECT_NE(out.find(line), std::string::npos);
    }
    // No crashed thread: no crashed-thread line and no register block.
    EXPECT_EQ(out.find("Crashed Thread:"), std::string::npos);
    EXPECT_EQ(out.find("Thread State"), std::string::npos);
    // No image is the process's own any more.
    EXPECT_EQ(out.find(" +pingpong"), std::string::npos);
}

TEST(ReduvoCrashReportTextFormatterTest, SymbolPrefixesAreStrippedOnlyWhereThePlatformAddsThem) {
    struct Case {
        int os;
        const char* name;
        const char* shown;
    };
    for (const Case& c : {Case{RVCRASH_OS_IPHONE_OS, "_main", "main"}, Case{RVCRASH_OS_IPHONE_OS, "_", "_"},
                          Case{RVCRASH_OS_MAC_OS_X, "__cxa_throw", "_cxa_throw"},
                          Case{RVCRASH_OS_IPHONE_SIMULATOR, "_x", "x"},
                          Case{RVCRASH_OS_LINUX, "_start", "_start"}, Case{9, "_odd", "_odd"}}) {
        SCOPED_TRACE(testing::Message() << c.os << " " << c.name);
        SampleReport sample;
        sample.system.operating_system = static_cast<Rvcrash__CrashReport__SystemInfo__OperatingSystem>(c.os);
        sample.symbol.name = const_cast<char*>(c.name);
        auto report = decode(sample);
        ASSERT_NE(report, nullptr);
        std::string line = ReduvoCrashReportTextFormatter::formatStackFrame(
            report->threads()[0].stackFrames()[0], 0, *report, true);
        EXPECT_EQ(line, "0   pingpong                            0x0000555555555123 " + std::string(c.shown) +
                            " + 35\n");
    }
}

TEST(ReduvoCrashReportTextFormatterTest, CppNamesAreDemangledWhenFormattedAndOtherNamesKept) {
    struct Case {
        int os;
        const char* name;
        const char* shown;
    };
    for (const Case& c :
         {Case{RVCRASH_OS_LINUX, "_ZN4plat7RunLoop4Impl8idleWaitEd", "plat::RunLoop::Impl::idleWait(double)"},
          Case{RVCRASH_OS_MAC_OS_X, "__ZN4plat7RunLoop4Impl8idleWaitEd",
               "plat::RunLoop::Impl::idleWait(double)"},
          Case{RVCRASH_OS_LINUX, "_ZN5crash12_GLOBAL__N_14stepEv.cold",
               "crash::(anonymous namespace)::step() [clone .cold]"},
          Case{RVCRASH_OS_LINUX, "_Zoops", "_Zoops"}, Case{RVCRASH_OS_LINUX, "main", "main"}}) {
        SCOPED_TRACE(c.name);
        SampleReport sample;
        sample.system.operating_system = static_cast<Rvcrash__CrashReport__SystemInfo__OperatingSystem>(c.os);
        sample.symbol.name = const_cast<char*>(c.name);
        auto report = decode(sample);
        ASSERT_NE(report, nullptr);
        const std::string line = ReduvoCrashReportTextFormatter::formatStackFrame(
            report->threads()[0].stackFrames()[0], 0, *report, true);
        EXPECT_EQ(line, "0   pingpong                            0x0000555555555123 " + std::string(c.shown) +
                            " + 35\n");
    }
}

TEST(ReduvoCrashReportTextFormatterTest, ThreadsLeftOutOfTheReportAreCountedAfterTheOthers) {
    SampleReport sample;
    EXPECT_EQ(text(sample).find("more threads"), std::string::npos);
    sample.reportInfo.has_omitted_threads = 1;
    sample.reportInfo.omitted_threads = 44;
    const std::string out = text(sample);
    const size_t line = out.find("44 more threads are not in this report.\n");
    ASSERT_NE(line, std::string::npos) << out;
    EXPECT_LT(out.find("Thread 1:"), line);
    EXPECT_LT(line, out.find("Thread State"));
}

TEST(ReduvoCrashReportTextFormatterTest, ThirtyFourRegistersPrintAsEightLinesOfFourAndOneOfTwo) {
    SampleReport sample;
    std::vector<Rvcrash__CrashReport__Thread__RegisterValue> values(34);
    std::vector<Rvcrash__CrashReport__Thread__RegisterValue*> list;
    std::vector<std::string> names;
    for (int i = 0; i < 34; ++i)
        names.push_back("x" + std::to_string(i));
    for (int i = 0; i < 34; ++i) {
        values[i] = RVCRASH__CRASH_REPORT__THREAD__REGISTER_VALUE__INIT;
        values[i].name = names[i].data();
        values[i].value = static_cast<uint64_t>(i);
        list.push_back(&values[i]);
    }
    sample.threads[0].n_registers = 34;
    sample.threads[0].registers = list.data();
    const std::string out = text(sample);
    size_t block = out.find("Thread State:\n");
    ASSERT_NE(block, std::string::npos);
    std::istringstream in(out.substr(block + 14));
    std::vector<size_t> perLine;
    for (std::string line; std::getline(in, line) && !line.empty();)
        perLine.push_back(static_cast<size_t>(std::count(line.begin(), line.end(), ':')));
    EXPECT_EQ(perLine, (std::vector<size_t>{4, 4, 4, 4, 4, 4, 4, 4, 2}));
}

TEST(ReduvoCrashReportTextFormatterTest, AThirtyTwoBitArmReportUsesNarrowAddressesAndCallsR12Ip) {
    SampleReport sample;
    for (auto& type : sample.imageTypes) {
        type.encoding = RVCRASH__CRASH_REPORT__PROCESSOR__TYPE_ENCODING__TYPE_ENCODING_MACH;
        type.type = 12;
        type.subtype = 9;
    }
    sample.processor.encoding = RVCRASH__CRASH_REPORT__PROCESSOR__TYPE_ENCODING__TYPE_ENCODING_MACH;
    sample.processor.type = 12;
    sample.images[0].base_address = 0x2000;
    sample.images[0].size = 0; // printed as one byte: the same address twice
    sample.images[1].base_address = 0x10000;
    sample.frames[0].pc = 0x10123;
    sample.symbol.start_address = 0x10100;
    std::snprintf(sample.registerNames[4], sizeof sample.registerNames[4], "r12");
    const std::string out = text(sample);
    EXPECT_NE(out.find("Code Type:       ARM\n"), std::string::npos);
    EXPECT_NE(out.find("0   pingpong                            0x00010123 paddle_hit + 35\n"),
              std::string::npos);
    EXPECT_NE(out.find("    ip: 0x00005000 \n"), std::string::npos);
    EXPECT_EQ(linesStartingWith(out, "    0x2000 -     0x2000  libc.so.6 armv7  <??\?> ").size(), 1u);
    EXPECT_EQ(linesStartingWith(out, "   0x10000 -    0x12fff +pingpong armv7  <01ab> ").size(), 1u);
}

TEST(ReduvoCrashReportTextFormatterTest, AnUncaughtExceptionPrintsItsReasonAndBacktrace) {
    SampleReport sample;
    Rvcrash__CrashReport__Exception exception = RVCRASH__CRASH_REPORT__EXCEPTION__INIT;
    exception.name = const_cast<char*>("std::runtime_error");
    exception.reason = const_cast<char*>("table collapsed");
    exception.n_frames = 2;
    exception.frames = sample.crashedFrames;
    sample.report.exception = &exception;
    sample.signal.name = const_cast<char*>("SIGABRT");
    sample.signal.code = const_cast<char*>("#-6");
    const std::string out = text(sample);
    const std::string expected =
        "Exception Type:  SIGABRT\nException Codes: #-6 at 0x10\nCrashed Thread:  0\n\n"
        "Application Specific Information:\n"
        "*** Terminating app due to uncaught exception 'std::runtime_error', reason: 'table "
        "collapsed'\n\n"
        "Last Exception Backtrace:\n"
        "0   pingpong                            0x0000555555555123 paddle_hit + 35\n"
        "1   libc.so.6                           0x00007ffff7a00010 0x7ffff7a00000 + 16\n\n"
        "Thread 0 Crashed:\n";
    EXPECT_NE(out.find(expected), std::string::npos) << out;
}

} // namespace
} // namespace crash
