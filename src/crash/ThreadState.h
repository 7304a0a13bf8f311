#pragma once
// The register model of the crash-time code: one fixed record per frame with a bit per register
// saying whether its value is known. Index 0 is always the instruction pointer, 1 the frame
// pointer and 2 the stack pointer, so the unwinders can work without knowing the architecture.
// Everything here is async-signal-safe: no allocation, no locks.
#include <cstddef>
#include <cstdint>

#include <ucontext.h>

namespace crash {

// Register indices of the host architecture.
#if defined(__x86_64__)
enum : uint32_t {
    RVCRASH_REG_IP = 0, // rip
    RVCRASH_REG_FP = 1, // rbp
    RVCRASH_REG_SP = 2, // rsp
    RVCRASH_X86_64_RAX = 3,
    RVCRASH_X86_64_RBX,
    RVCRASH_X86_64_RCX,
    RVCRASH_X86_64_RDX,
    RVCRASH_X86_64_RSI,
    RVCRASH_X86_64_RDI,
    RVCRASH_X86_64_R8,
    RVCRASH_X86_64_R9,
    RVCRASH_X86_64_R10,
    RVCRASH_X86_64_R11,
    RVCRASH_X86_64_R12,
    RVCRASH_X86_64_R13,
    RVCRASH_X86_64_R14,
    RVCRASH_X86_64_R15,
    RVCRASH_X86_64_RFLAGS,
    RVCRASH_X86_64_CS,
    RVCRASH_X86_64_FS,
    RVCRASH_X86_64_GS,
    RVCRASH_REG_COUNT
};
#elif defined(__aarch64__)
enum : uint32_t {
    RVCRASH_REG_IP = 0, // pc
    RVCRASH_REG_FP = 1, // x29
    RVCRASH_REG_SP = 2,
    RVCRASH_ARM64_X0 = 3, // x0 to x28 follow in order
    RVCRASH_ARM64_LR = 32,
    RVCRASH_ARM64_CPSR = 33,
    RVCRASH_REG_COUNT
};
#else
#error "the crash reporter knows the registers of x86-64 and 64-bit ARM only"
#endif

enum rvcrash_async_stack_direction : int32_t {
    RVCRASH_ASYNC_STACK_DIRECTION_UP = 1,
    RVCRASH_ASYNC_STACK_DIRECTION_DOWN = 2,
};

struct rvcrash_async_thread_state {
    int32_t stack_direction = RVCRASH_ASYNC_STACK_DIRECTION_DOWN;
    uint32_t greg_size = 8;
    uint64_t valid_regs = 0; // bit i: register i holds a value
    uint64_t regs[RVCRASH_REG_COUNT] = {};
    // True when the pc is a return address (a caller frame): lookups then use pc - 1, since the
    // call may be the last instruction of its function. False for the innermost frame and for a
    // frame interrupted by a signal, whose pc is the instruction itself.
    bool pc_is_return_address = false;
};

// Fills the state from a signal's machine context; every register known.
void rvcrash_async_thread_state_mcontext_init(rvcrash_async_thread_state* state, const ucontext_t* uc);

// Captures the registers of the code that calls it as they stand right after the call and hands
// them to the callback; returns the callback's result.
using rvcrash_async_thread_state_callback = int (*)(rvcrash_async_thread_state* state, void* context);
int rvcrash_thread_state_current(rvcrash_async_thread_state_callback callback, void* context);

uint64_t rvcrash_async_thread_state_get_reg(const rvcrash_async_thread_state* state, uint32_t regnum);
bool rvcrash_async_thread_state_has_reg(const rvcrash_async_thread_state* state, uint32_t regnum);
void rvcrash_async_thread_state_set_reg(rvcrash_async_thread_state* state, uint32_t regnum, uint64_t value);
void rvcrash_async_thread_state_clear_reg(rvcrash_async_thread_state* state, uint32_t regnum);
void rvcrash_async_thread_state_clear_all_regs(rvcrash_async_thread_state* state);
// Keeps only the registers a callee must preserve; the others are unknown in a caller's frame.
void rvcrash_async_thread_state_clear_volatile_regs(rvcrash_async_thread_state* state);
size_t rvcrash_async_thread_state_get_reg_count(const rvcrash_async_thread_state* state);
const char* rvcrash_async_thread_state_get_reg_name(const rvcrash_async_thread_state* state, uint32_t regnum);
// DWARF register number to our index; false when the number names no register we keep.
bool rvcrash_async_thread_state_map_dwarf_reg(uint64_t dwarf_reg, uint32_t* regnum);
int32_t rvcrash_async_thread_state_get_stack_direction(const rvcrash_async_thread_state* state);
uint32_t rvcrash_async_thread_state_get_greg_size(const rvcrash_async_thread_state* state);
void rvcrash_async_thread_state_copy(rvcrash_async_thread_state* dest,
                                     const rvcrash_async_thread_state* source);

} // namespace crash
