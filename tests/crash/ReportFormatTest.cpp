/*
 * Table-driven checks of the two async naming functions: each row passes its numbers and a
 * caller-owned buffer, then compares the returned text, which is either a symbolic name or "#"
 * followed by the decimal number.
 */
#include "crash/ReportFormat.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>

namespace crash {
namespace {

TEST(ReportFormatTest, SignalsAreNamedByLinuxNumberAndUnknownOnesByNumber) {
    struct Case {
        int signo;
        const char* name;
    };
    // The literal 7 and 6 pin the Linux numbering independently of the header's macros.
    for (const Case& c :
         {Case{SIGSEGV, "SIGSEGV"}, Case{SIGBUS, "SIGBUS"}, Case{7, "SIGBUS"}, Case{6, "SIGABRT"},
          Case{SIGTRAP, "SIGTRAP"}, Case{SIGILL, "SIGILL"}, Case{SIGFPE, "SIGFPE"}, Case{SIGSYS, "SIGSYS"},
          Case{0, "#0"}, Case{64, "#64"}, Case{-3, "#-3"}}) {
        SCOPED_TRACE(c.signo);
        char buffer[kSignalNameBufferSize];
        EXPECT_EQ(std::string(rvcrash_async_signal_name(c.signo, buffer, sizeof buffer)), c.name);
    }
}

TEST(ReportFormatTest, SignalCodesAreNamedByTheirSignalAndUnknownPairsByNumber) {
    struct Case {
        int signo;
        int code;
        const char* name;
    };
    // A code is read by its signal: 2 is SEGV_ACCERR for SIGSEGV but TRAP_TRACE for SIGTRAP, and 0
    // has a name only for SIGSEGV here. INT32_MIN is the edge where negating the value would
    // overflow an int.
    for (const Case& c :
         {Case{SIGSEGV, 1, "SEGV_MAPERR"}, Case{SIGSEGV, 2, "SEGV_ACCERR"}, Case{SIGSEGV, 0, "SEGV_NOOP"},
          Case{SIGBUS, BUS_ADRERR, "BUS_ADRERR"}, Case{SIGILL, ILL_ILLOPN, "ILL_ILLOPN"},
          Case{SIGFPE, FPE_INTDIV, "FPE_INTDIV"}, Case{SIGTRAP, 2, "TRAP_TRACE"}, Case{SIGTRAP, 0, "#0"},
          Case{SIGABRT, 0, "#0"}, Case{SIGABRT, SI_TKILL, "#-6"}, Case{SIGSEGV, 1000, "#1000"},
          Case{SIGPIPE, 1, "#1"}, Case{SIGSEGV, INT32_MIN, "#-2147483648"}}) {
        SCOPED_TRACE(testing::Message() << c.signo << "/" << c.code);
        char buffer[kSignalNameBufferSize];
        EXPECT_EQ(std::string(rvcrash_async_signal_code_name(c.signo, c.code, buffer, sizeof buffer)),
                  c.name);
    }
}

} // namespace
} // namespace crash
