// The Mach exception tables, port sets and the server's answer on a system without Mach.
#include "crash/MachException.h"
#include "crash/ReduvoCrashHostInfo.h"
#include "crash/ReduvoCrashMachExceptionPort.h"
#include "crash/ReduvoCrashMachExceptionServer.h"

#include "platform/Log.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <stdexcept>

using namespace crash;

namespace {

// What the conversion answers for a type and two codes: signal, code and address, or -1.
struct Converted {
    int signo, code;
    uint64_t address;
};

// The second code is the one that becomes the address; the default serves callers that do not care
// about it.
Converted convert(uint64_t type, int64_t first, int64_t second = 0x1234) {
    const int64_t codes[] = {first, second};
    siginfo_t info;
    if (!rvcrash_mach_exception_to_siginfo(type, codes, 2, &info))
        return {-1, -1, 0};
    return {info.si_signo, info.si_code, reinterpret_cast<uint64_t>(info.si_addr)};
}

// Builds a set from triples of mask, port and behaviour, with the same flavour for each. The
// triples are 64 bits wide so that unsigned 32-bit values such as MACH_PORT_DEAD fit without
// narrowing. Nothing here checks the number of entries, so callers must stay within the 14 the
// arrays hold.
rvcrash_mach_exception_port_set portSet(std::initializer_list<std::array<int64_t, 3>> entries) {
    rvcrash_mach_exception_port_set set{};
    for (const auto& e : entries) {
        set.masks[set.count] = static_cast<uint32_t>(e[0]);
        set.ports[set.count] = static_cast<uint32_t>(e[1]);
        set.behaviors[set.count] = static_cast<int32_t>(e[2]);
        set.flavors[set.count] = 1;
        ++set.count;
    }
    return set;
}

} // namespace

TEST(MachExceptionTest, ExceptionsBecomeTheSignalsTheyStandFor) {
    struct Case {
        uint64_t type;
        int64_t first;
        int signo, code;
    };
    // SIGEMT is not defined on each architecture; where it is missing, SIGILL takes its place.
    const int emulation =
#ifdef SIGEMT
        SIGEMT;
#else
        SIGILL;
#endif
    // For a bad access the first code decides: an invalid address is SIGSEGV, while other values,
    // here 2 and 0, give SIGBUS. Software exceptions have four codes with a signal of their own,
    // 0x10000 to 0x10003; another number, such as 0xdeadbeef, falls back to SIGABRT.
    for (const Case& c : {
             Case{EXC_BAD_ACCESS, KERN_INVALID_ADDRESS, SIGSEGV, 1},
             Case{EXC_BAD_ACCESS, 2, SIGBUS, 2},
             Case{EXC_BAD_ACCESS, 0, SIGBUS, 2},
             Case{EXC_BAD_INSTRUCTION, 1, SIGILL, 0},
             Case{EXC_ARITHMETIC, 1, SIGFPE, 0},
             Case{EXC_EMULATION, 0, emulation, 0},
             Case{EXC_SOFTWARE, 0x10000, SIGSYS, 0},
             Case{EXC_SOFTWARE, 0x10001, SIGPIPE, 0},
             Case{EXC_SOFTWARE, 0x10002, SIGABRT, 0},
             Case{EXC_SOFTWARE, 0x10003, SIGKILL, 0},
             Case{EXC_SOFTWARE, 0xdeadbeef, SIGABRT, 0},
             Case{EXC_BREAKPOINT, 1, SIGTRAP, 1},
         }) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " code " << c.first);
        const Converted got = convert(c.type, c.first, 0x7fff0040);
        EXPECT_EQ(got.signo, c.signo);
        EXPECT_EQ(got.code, c.code);
        // The second code has to arrive as the address whatever the type, not just for bad
        // accesses.
        EXPECT_EQ(got.address, 0x7fff0040u);
    }
}

TEST(MachExceptionTest, ConversionNeedsTwoCodesAndAKnownType) {
    siginfo_t info;
    const int64_t codes[] = {KERN_INVALID_ADDRESS, 0x10};
    // The array does hold two codes; it is the count passed in that has to be obeyed, so that a
    // short message is not read past its end.
    EXPECT_FALSE(rvcrash_mach_exception_to_siginfo(EXC_BAD_ACCESS, codes, 1, &info));
    EXPECT_FALSE(rvcrash_mach_exception_to_siginfo(EXC_BAD_ACCESS, codes, 0, &info));
    // Zero lies below the known types, and the last value sets all 64 bits, so a type cut down to
    // fewer bits or used unchecked as a shift would show.
    for (uint64_t type : {uint64_t{0}, uint64_t{7}, uint64_t{EXC_GUARD}, ~uint64_t{0}})
        EXPECT_FALSE(rvcrash_mach_exception_to_siginfo(type, codes, 2, &info)) << type;
}

TEST(MachExceptionTest, ForwardingPicksTheFirstValidPortWhoseMaskHoldsTheType) {
    // For a bad access, entry 0 has the wrong mask, 1 a null port and 2 a dead one. Entry 3 is the
    // first that is both valid and matching, although its mask also holds another type; entry 4
    // would match too but comes later. The answer is therefore index 3.
    const auto set = portSet({
        {EXC_MASK_ARITHMETIC, 10, EXCEPTION_DEFAULT},
        {EXC_MASK_BAD_ACCESS, MACH_PORT_NULL, EXCEPTION_DEFAULT},
        {EXC_MASK_BAD_ACCESS, MACH_PORT_DEAD, EXCEPTION_DEFAULT},
        {EXC_MASK_BAD_ACCESS | EXC_MASK_SOFTWARE, 11, EXCEPTION_STATE},
        {EXC_MASK_BAD_ACCESS, 12, EXCEPTION_DEFAULT},
    });
    EXPECT_EQ(rvcrash_mach_exception_forward_entry(&set, EXC_BAD_ACCESS), 3);
    EXPECT_EQ(rvcrash_mach_exception_forward_entry(&set, EXC_ARITHMETIC), 0);
    EXPECT_EQ(rvcrash_mach_exception_forward_entry(&set, EXC_BREAKPOINT), -1);
    // A mask has 32 bits, so type 40 has no bit in it and must be answered with -1 without
    // shifting that far.
    EXPECT_EQ(rvcrash_mach_exception_forward_entry(&set, 40), -1);

    // A count that lies past the arrays is not followed.
    auto lying = set;
    lying.count = 1000;
    // The search still finds the same entry, so an excessive count does not make the set unusable.
    EXPECT_EQ(rvcrash_mach_exception_forward_entry(&lying, EXC_BAD_ACCESS), 3);
}

TEST(MachExceptionTest, PortsAskingFor64BitCodesOrUnknownBehavioursAreNeverForwardedTo) {
    const int64_t codes[] = {1, 0x10};
    struct Case {
        int32_t behavior;
        int32_t answer;
    };
    // The two answers tell how far the call got. KERN_FAILURE means the port was ruled out by its
    // behaviour, either for the MACH_EXCEPTION_CODES flag or for an unknown value such as 7.
    // KERN_NOT_SUPPORTED means the port was acceptable and only the sending is impossible.
    for (const Case& c :
         {Case{EXCEPTION_DEFAULT | MACH_EXCEPTION_CODES, KERN_FAILURE},
          Case{EXCEPTION_STATE_IDENTITY | MACH_EXCEPTION_CODES, KERN_FAILURE}, Case{7, KERN_FAILURE},
          // A port that would take it: no exception messages exist here.
          Case{EXCEPTION_DEFAULT, KERN_NOT_SUPPORTED}, Case{EXCEPTION_STATE, KERN_NOT_SUPPORTED},
          Case{EXCEPTION_STATE_IDENTITY, KERN_NOT_SUPPORTED}}) {
        SCOPED_TRACE(c.behavior);
        const auto set = portSet({{EXC_MASK_BAD_ACCESS, 10, c.behavior}});
        EXPECT_EQ(rvcrash_mach_exception_forward(1, 2, EXC_BAD_ACCESS, codes, 2, &set), c.answer);
    }
    // With no entries there is no port to choose, which is answered like a port that was ruled
    // out.
    const auto none = portSet({});
    EXPECT_EQ(rvcrash_mach_exception_forward(1, 2, EXC_BAD_ACCESS, codes, 2, &none), KERN_FAILURE);
}

TEST(MachExceptionTest, PortSetsHoldUpToFourteenPortsInOrder) {
    ReduvoCrashMachExceptionPortSet::Ports ports;
    // Number, mask and flavour differ from port to port, so a swapped or repeated entry shows. The
    // last one, i = 13, has port 113, mask 0x2000 and flavour 18.
    for (uint32_t i = 0; i < EXC_TYPES_COUNT; ++i)
        ports.push_back(
            std::make_shared<ReduvoCrashMachExceptionPort>(100 + i, 1u << i, EXCEPTION_STATE, 5 + i));
    const ReduvoCrashMachExceptionPortSet set(ports);
    const auto& rep = set.asyncSafeRepresentation();
    ASSERT_EQ(rep.count, EXC_TYPES_COUNT);
    for (uint32_t i = 0; i < EXC_TYPES_COUNT; ++i) {
        EXPECT_EQ(rep.ports[i], 100 + i);
        EXPECT_EQ(rep.masks[i], 1u << i);
        EXPECT_EQ(rep.behaviors[i], EXCEPTION_STATE);
        EXPECT_EQ(rep.flavors[i], static_cast<int32_t>(5 + i));
    }

    // Back from the plain record: one port object per entry, in order.
    const ReduvoCrashMachExceptionPortSet copy(rep);
    ASSERT_EQ(copy.set().size(), EXC_TYPES_COUNT);
    uint32_t i = 0;
    for (const auto& port : copy) {
        EXPECT_EQ(port->server_port(), 100 + i);
        EXPECT_EQ(port->mask(), 1u << i);
        EXPECT_EQ(port->flavor(), static_cast<int32_t>(5 + i));
        ++i;
    }
    // Compares the whole record, count included, so the trip from objects to plain record and back
    // must lose nothing.
    EXPECT_EQ(std::memcmp(&copy.asyncSafeRepresentation(), &rep, sizeof rep), 0);

    // One more than fits. The constructor has to throw before it copies, and FAIL is reached only
    // if it did not.
    ports.push_back(std::make_shared<ReduvoCrashMachExceptionPort>(1, 1, 1, 1));
    try {
        ReduvoCrashMachExceptionPortSet tooMany(ports);
        FAIL() << "15 ports accepted";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "Set size of 15 exceeds EXC_TYPES_COUNT (14)");
    }
    // Here the arrays still have 14 entries and only the count claims 15, so the constructor has
    // to judge by the count before reading. Its message differs from the one above, which tells
    // the two checks apart.
    rvcrash_mach_exception_port_set lying = rep;
    lying.count = 15;
    try {
        ReduvoCrashMachExceptionPortSet tooMany(lying);
        FAIL() << "a count of 15 accepted";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "Count of 15 exceeds EXC_TYPES_COUNT (14)");
    }
}

TEST(MachExceptionTest, TheServerAndThePortCallsAnswerOperationNotSupported) {
    ReporterError error;
    // The handler would answer success, but create returns null, so the failure tested here comes
    // from setting up the server and not from the handler.
    auto server = ReduvoCrashMachExceptionServer::create(
        [](uint32_t, uint32_t, uint64_t, const int64_t*, uint32_t, void*) { return int32_t{KERN_SUCCESS}; },
        nullptr, &error);
    EXPECT_EQ(server, nullptr);
    EXPECT_EQ(error.domain, "RVCrashReporterErrorDomain");
    EXPECT_EQ(error.code, 1);
    EXPECT_EQ(error.description, "Failed to allocate exception server's port");
    // The error has two layers: the reporter's own domain and code outside, and the system's
    // reason, ENOTSUP, beneath.
    EXPECT_EQ(error.underlyingDomain, "NSPOSIXErrorDomain");
    EXPECT_EQ(error.underlyingCode, ENOTSUP);

    const ReduvoCrashMachExceptionPort port(7, EXC_MASK_BAD_ACCESS, EXCEPTION_DEFAULT | MACH_EXCEPTION_CODES,
                                            1);
    std::shared_ptr<ReduvoCrashMachExceptionPortSet> previous;
    // Wraps calls that return a pointer and calls that return a bool into one shape, where false
    // means failure.
    struct Case {
        const char* what;
        std::function<bool(ReporterError*)> call;
        const char* message;
    };
    for (const Case& c : {
             Case{"task ports",
                  [](ReporterError* e) {
                      return ReduvoCrashMachExceptionPort::exceptionPortsForTask(1, 0x6E, e) != nullptr;
                  },
                  "Failed to fetch mach exception ports"},
             Case{"thread ports",
                  [](ReporterError* e) {
                      return ReduvoCrashMachExceptionPort::exceptionPortsForThread(1, 0x6E, e) != nullptr;
                  },
                  "Failed to swap mach exception ports"},
             Case{"register task", [&](ReporterError* e) { return port.registerForTask(1, &previous, e); },
                  "Failed to swap mach exception ports"},
             Case{"register thread",
                  [&](ReporterError* e) { return port.registerForThread(1, &previous, e); },
                  "Failed to swap mach exception ports"},
         }) {
        SCOPED_TRACE(c.what);
        // Fresh for each case, so that a call that leaves the error unset cannot pass on what an
        // earlier one wrote.
        ReporterError e;
        EXPECT_FALSE(c.call(&e));
        EXPECT_EQ(e.domain, "RVCrashReporterErrorDomain");
        EXPECT_EQ(e.code, 1);
        EXPECT_EQ(e.description, c.message);
    }
    // A registration that fails must leave the caller's pointer to the previous ports alone.
    EXPECT_EQ(previous, nullptr);
}

TEST(MachExceptionTest, HostVersionIsParsedFromTheKernelRelease) {
    struct Case {
        const char* release;
        uint64_t major, minor, revision;
        bool warned;
    };
    // Three numbers are wanted, and text after the third, as in 6.1.0-18-amd64, is ignored without
    // a warning. With fewer, those found are kept and the rest are zero: 16.7 gives 16, 7, 0 and a
    // warning. If the first part is not a number, or is too large for 64 bits, the whole version
    // is zero, even though valid numbers follow.
    for (const Case& c : {Case{"16.7.0", 16, 7, 0, false}, Case{"6.1.0-18-amd64", 6, 1, 0, false},
                          Case{"16", 16, 0, 0, true}, Case{"16.7", 16, 7, 0, true}, Case{"", 0, 0, 0, true},
                          Case{"x.1.2", 0, 0, 0, true}, Case{"99999999999999999999999.1.1", 0, 0, 0, true}}) {
        SCOPED_TRACE(c.release);
        // Has to exist before the host info is built, since the constructor does the parsing and
        // logs. One capture per row keeps an earlier warning from counting for a later one.
        plat::LogCapture log;
        const ReduvoCrashHostInfo info(c.release);
        EXPECT_EQ(info.darwinVersion().major, c.major);
        EXPECT_EQ(info.darwinVersion().minor, c.minor);
        EXPECT_EQ(info.darwinVersion().revision, c.revision);
        // Compared with the flag rather than just expected, so a warning for a well-formed release
        // fails as well.
        EXPECT_EQ(log.contains(std::string("Unexpected kern.osrelease string format: ") + c.release),
                  c.warned);
    }
    const auto current = ReduvoCrashHostInfo::currentHostInfo();
    ASSERT_TRUE(current.has_value());
    EXPECT_GT(current->darwinVersion().major, 0u);
}
