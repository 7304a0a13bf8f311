/*
 * Turns a Mach exception record into the POSIX signal it stands for, and picks which saved
 * exception port would take an exception. The two halves share no state: the conversion reads only
 * its arguments, and the forwarding function asks the entry lookup for an index, then judges that
 * entry's behaviour.
 */
#include "crash/MachException.h"

#include <cstring>

namespace crash {

namespace {

constexpr int kSEGV_MAPERR = 1;
constexpr int kBUS_ADRERR = 2;
constexpr int kTRAP_BRKPT = 1;

} // namespace

bool rvcrash_mach_exception_to_siginfo(uint64_t exception_type, const int64_t* codes, uint32_t code_count,
                                       siginfo_t* siginfo) {
    // A refused exception leaves siginfo untouched. The type range checked here is exactly the set
    // of cases below, so signo is set whenever the switch ends.
    if (code_count < 2 || codes == nullptr || exception_type < EXC_BAD_ACCESS ||
        exception_type > EXC_BREAKPOINT)
        return false;
    int signo = 0;
    int code = 0;
    switch (exception_type) {
    case EXC_BAD_ACCESS:
        // Codes {1, 0x10} give SIGSEGV with code 1 and address 0x10; any other first code, such as
        // 2, gives SIGBUS with code 2.
        if (codes[0] == KERN_INVALID_ADDRESS) {
            signo = SIGSEGV;
            code = kSEGV_MAPERR;
        } else {
            signo = SIGBUS;
            code = kBUS_ADRERR;
        }
        break;
    case EXC_BAD_INSTRUCTION:
        signo = SIGILL;
        break;
    case EXC_ARITHMETIC:
        signo = SIGFPE;
        break;
    case EXC_EMULATION:
#ifdef SIGEMT
        signo = SIGEMT;
#else
        signo = SIGILL;
#endif
        break;
    case EXC_SOFTWARE:
        switch (codes[0]) {
        case EXC_SOFT_SIGNAL_SIGSYS:
            signo = SIGSYS;
            break;
        case EXC_SOFT_SIGNAL_SIGPIPE:
            signo = SIGPIPE;
            break;
        case EXC_SOFT_SIGNAL_SIGKILL:
            signo = SIGKILL;
            break;
        default:
            signo = SIGABRT;
            break;
        }
        break;
    case EXC_BREAKPOINT:
        signo = SIGTRAP;
        code = kTRAP_BRKPT;
        break;
    }
    // Cleared first, so the fields not set below read as zero.
    std::memset(siginfo, 0, sizeof *siginfo);
    siginfo->si_signo = signo;
    siginfo->si_code = code;
    siginfo->si_addr = reinterpret_cast<void*>(static_cast<uintptr_t>(codes[1]));
    return true;
}

int rvcrash_mach_exception_forward_entry(const rvcrash_mach_exception_port_set* ports,
                                         uint64_t exception_type) {
    // Shifting a 32-bit one by 32 or more is undefined, so such types are refused before the
    // shift.
    if (ports == nullptr || exception_type >= 32)
        return -1;
    const uint32_t bit = 1u << exception_type;
    // The stored count is capped at the array size of 14. With masks {0x40, 0x42} and two valid
    // ports, type 1 has bit 0x2 and gets entry 1.
    const uint32_t count = ports->count < EXC_TYPES_COUNT ? ports->count : EXC_TYPES_COUNT;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t port = ports->ports[i];
        if (port != MACH_PORT_NULL && port != MACH_PORT_DEAD && (ports->masks[i] & bit) != 0)
            return static_cast<int>(i);
    }
    return -1;
}

int32_t rvcrash_mach_exception_forward(uint32_t /*task*/, uint32_t /*thread*/, uint64_t exception_type,
                                       const int64_t* /*codes*/, uint32_t /*code_count*/,
                                       const rvcrash_mach_exception_port_set* ports) {
    const int entry = rvcrash_mach_exception_forward_entry(ports, exception_type);
    if (entry < 0)
        return KERN_FAILURE;
    // The message would carry 32-bit codes; a port that asked for 64-bit ones is left alone.
    const int32_t behavior = ports->behaviors[entry];
    if ((behavior & MACH_EXCEPTION_CODES) != 0)
        return KERN_FAILURE;
    switch (behavior) {
    case EXCEPTION_DEFAULT:
    case EXCEPTION_STATE:
    case EXCEPTION_STATE_IDENTITY:
        return KERN_NOT_SUPPORTED;
    default:
        return KERN_FAILURE;
    }
}

} // namespace crash
