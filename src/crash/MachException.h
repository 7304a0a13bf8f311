#pragma once
// The crash-time half of the Mach exception path: the numbers of the kernel's exception types,
// masks and behaviours, the plain record of a set of exception ports that the crash-time code
// reads, the choice of the previous port an exception is forwarded to, and the conversion of an
// exception into the signal it stands for. Linux has no Mach exceptions: nothing here receives
// one, but the tables are kept, so a report or a port set from that platform reads the same and
// the conversion can be checked. Everything is async-signal-safe.
#include <csignal>
#include <cstdint>

namespace crash {

// Exception types.
enum : uint32_t {
    EXC_BAD_ACCESS = 1,
    EXC_BAD_INSTRUCTION = 2,
    EXC_ARITHMETIC = 3,
    EXC_EMULATION = 4,
    EXC_SOFTWARE = 5,
    EXC_BREAKPOINT = 6,
    EXC_GUARD = 12,
    EXC_TYPES_COUNT = 14,
};

// Exception masks: bit n stands for exception type n.
constexpr uint32_t EXC_MASK_BAD_ACCESS = 1u << EXC_BAD_ACCESS;
constexpr uint32_t EXC_MASK_BAD_INSTRUCTION = 1u << EXC_BAD_INSTRUCTION;
constexpr uint32_t EXC_MASK_ARITHMETIC = 1u << EXC_ARITHMETIC;
constexpr uint32_t EXC_MASK_SOFTWARE = 1u << EXC_SOFTWARE;
constexpr uint32_t EXC_MASK_BREAKPOINT = 1u << EXC_BREAKPOINT;
constexpr uint32_t EXC_MASK_GUARD = 1u << EXC_GUARD;

// Behaviours of an exception port.
constexpr int32_t EXCEPTION_DEFAULT = 1;
constexpr int32_t EXCEPTION_STATE = 2;
constexpr int32_t EXCEPTION_STATE_IDENTITY = 3;
constexpr int32_t MACH_EXCEPTION_CODES = static_cast<int32_t>(0x80000000u);

// Kernel return codes the path answers with.
enum : int32_t {
    KERN_SUCCESS = 0,
    KERN_INVALID_ADDRESS = 1,
    KERN_FAILURE = 5,
    KERN_NOT_SUPPORTED = 46,
};

// Port names: 0 is no port, all ones a dead one.
constexpr uint32_t MACH_PORT_NULL = 0;
constexpr uint32_t MACH_PORT_DEAD = 0xFFFFFFFFu;

// First codes of EXC_SOFTWARE that stand for a particular signal.
constexpr int64_t EXC_SOFT_SIGNAL_SIGSYS = 0x10000;
constexpr int64_t EXC_SOFT_SIGNAL_SIGPIPE = 0x10001;
constexpr int64_t EXC_SOFT_SIGNAL_SIGKILL = 0x10003;

// The exception ports of a task as plain data, copied by value into the crash handler context:
// entry i of the four arrays describes one port.
struct rvcrash_mach_exception_port_set {
    uint32_t count;
    uint32_t masks[EXC_TYPES_COUNT];
    uint32_t ports[EXC_TYPES_COUNT];
    int32_t behaviors[EXC_TYPES_COUNT];
    int32_t flavors[EXC_TYPES_COUNT];
};
static_assert(sizeof(rvcrash_mach_exception_port_set) == 228);

// The signal an exception stands for. False when there are fewer than two codes or the type is not
// one of 1 to 6. Signal numbers are this system's own; it has no SIGEMT, so an emulation exception
// becomes SIGILL here. The address is always the second code.
bool rvcrash_mach_exception_to_siginfo(uint64_t exception_type, const int64_t* codes, uint32_t code_count,
                                       siginfo_t* siginfo);

// The entry of the previous ports an exception of this type goes to: the first one, in stored
// order, whose port is valid and whose mask holds the type's bit. -1 when none does.
int rvcrash_mach_exception_forward_entry(const rvcrash_mach_exception_port_set* ports,
                                         uint64_t exception_type);

// Offers an exception to the previous ports. KERN_FAILURE when no port takes this type or the port
// asks for 64-bit codes or an unknown behaviour. A port that would take it cannot be reached on
// Linux, which has no exception messages: KERN_NOT_SUPPORTED.
int32_t rvcrash_mach_exception_forward(uint32_t task, uint32_t thread, uint64_t exception_type,
                                       const int64_t* codes, uint32_t code_count,
                                       const rvcrash_mach_exception_port_set* ports);

} // namespace crash
