/*
 * Turns the machine context that the kernel hands a signal handler into one flat register array
 * with a bit mask beside it, and answers queries about both. Filling goes through the setter,
 * which stores a value and marks its bit, so a register that was never captured can be told from
 * one that held zero. Clearing undoes both together. Names, DWARF numbers and the set of registers
 * that survive a call come from constants chosen per architecture, while the callers use one
 * numbering for both. Nothing here allocates or locks.
 */
#include "crash/ThreadState.h"

namespace crash {

namespace {

#if defined(__x86_64__)
// Indexed directly by register number, so the order must follow the numbering of the RVCRASH
// constants; a register added in one place needs its name at the same position here.
constexpr const char* kRegNames[RVCRASH_REG_COUNT] = {"rip", "rbp", "rsp", "rax",    "rbx", "rcx", "rdx",
                                                      "rsi", "rdi", "r8",  "r9",     "r10", "r11", "r12",
                                                      "r13", "r14", "r15", "rflags", "cs",  "fs",  "gs"};
// rbx, rbp and r12 to r15 survive a call (System V ABI); the stack pointer comes from the CFA.
constexpr uint64_t kCalleePreserved = (1ull << RVCRASH_X86_64_RBX) | (1ull << RVCRASH_REG_FP) |
                                      (1ull << RVCRASH_X86_64_R12) | (1ull << RVCRASH_X86_64_R13) |
                                      (1ull << RVCRASH_X86_64_R14) | (1ull << RVCRASH_X86_64_R15);
// DWARF numbering of the System V x86-64 ABI: rax, rdx, rcx, rbx, rsi, rdi, rbp, rsp, r8 to r15.
constexpr uint32_t kDwarfRegs[] = {
    RVCRASH_X86_64_RAX, RVCRASH_X86_64_RDX, RVCRASH_X86_64_RCX, RVCRASH_X86_64_RBX,
    RVCRASH_X86_64_RSI, RVCRASH_X86_64_RDI, RVCRASH_REG_FP,     RVCRASH_REG_SP,
    RVCRASH_X86_64_R8,  RVCRASH_X86_64_R9,  RVCRASH_X86_64_R10, RVCRASH_X86_64_R11,
    RVCRASH_X86_64_R12, RVCRASH_X86_64_R13, RVCRASH_X86_64_R14, RVCRASH_X86_64_R15};
#elif defined(__aarch64__)
// x0 stands at index 3 here, so x19 to x28 take bits 22 to 31 of the mask below: ten ones (0x3ff)
// shifted left by 3 + 19. The last index is 33, which is why the masks need 64 bits.
constexpr const char* kRegNames[RVCRASH_REG_COUNT] = {
    "pc",  "fp",  "sp",  "x0",  "x1",  "x2",  "x3",  "x4",  "x5",  "x6",  "x7",  "x8",
    "x9",  "x10", "x11", "x12", "x13", "x14", "x15", "x16", "x17", "x18", "x19", "x20",
    "x21", "x22", "x23", "x24", "x25", "x26", "x27", "x28", "lr",  "cpsr"};
// x19 to x28 and the frame pointer survive a call (AAPCS64).
constexpr uint64_t kCalleePreserved =
    (((1ull << 10) - 1) << (RVCRASH_ARM64_X0 + 19)) | (1ull << RVCRASH_REG_FP);
#endif

} // namespace

// The state keeps values only, with no pointer into uc, so it stays usable after the handler has
// returned. uc must not be null.
void rvcrash_async_thread_state_mcontext_init(rvcrash_async_thread_state* state, const ucontext_t* uc) {
    *state = rvcrash_async_thread_state{};
    // The reset above has to come first: the setter only adds bits to the mask, so a reused state
    // would otherwise keep claiming registers from its earlier use.
    const mcontext_t& mc = uc->uc_mcontext;
#if defined(__x86_64__)
    static constexpr struct {
        uint32_t reg;
        int greg;
    } kMap[] = {
        {RVCRASH_REG_IP, REG_RIP},     {RVCRASH_REG_FP, REG_RBP},     {RVCRASH_REG_SP, REG_RSP},
        {RVCRASH_X86_64_RAX, REG_RAX}, {RVCRASH_X86_64_RBX, REG_RBX}, {RVCRASH_X86_64_RCX, REG_RCX},
        {RVCRASH_X86_64_RDX, REG_RDX}, {RVCRASH_X86_64_RSI, REG_RSI}, {RVCRASH_X86_64_RDI, REG_RDI},
        {RVCRASH_X86_64_R8, REG_R8},   {RVCRASH_X86_64_R9, REG_R9},   {RVCRASH_X86_64_R10, REG_R10},
        {RVCRASH_X86_64_R11, REG_R11}, {RVCRASH_X86_64_R12, REG_R12}, {RVCRASH_X86_64_R13, REG_R13},
        {RVCRASH_X86_64_R14, REG_R14}, {RVCRASH_X86_64_R15, REG_R15}, {RVCRASH_X86_64_RFLAGS, REG_EFL}};
    for (const auto& m : kMap)
        rvcrash_async_thread_state_set_reg(state, m.reg, static_cast<uint64_t>(mc.gregs[m.greg]));
    // cs, gs and fs share one 64-bit slot: cs in the low 16 bits, then gs, then fs.
    const uint64_t segments = static_cast<uint64_t>(mc.gregs[REG_CSGSFS]);
    // For example, a slot of 0x0003000200010033 gives cs 0x33, gs 1 and fs 2; the top 16 bits are
    // dropped.
    rvcrash_async_thread_state_set_reg(state, RVCRASH_X86_64_CS, segments & 0xffff);
    rvcrash_async_thread_state_set_reg(state, RVCRASH_X86_64_GS, (segments >> 16) & 0xffff);
    rvcrash_async_thread_state_set_reg(state, RVCRASH_X86_64_FS, (segments >> 32) & 0xffff);
#elif defined(__aarch64__)
    // The loop stops at x28 because the frame pointer and the link register, 29 and 30 in the
    // kernel's array, do not follow x28 in that order in our numbering.
    for (uint32_t i = 0; i <= 28; ++i)
        rvcrash_async_thread_state_set_reg(state, RVCRASH_ARM64_X0 + i, mc.regs[i]);
    rvcrash_async_thread_state_set_reg(state, RVCRASH_REG_FP, mc.regs[29]);
    rvcrash_async_thread_state_set_reg(state, RVCRASH_ARM64_LR, mc.regs[30]);
    rvcrash_async_thread_state_set_reg(state, RVCRASH_REG_SP, mc.sp);
    rvcrash_async_thread_state_set_reg(state, RVCRASH_REG_IP, mc.pc);
    rvcrash_async_thread_state_set_reg(state, RVCRASH_ARM64_CPSR, mc.pstate);
#endif
}

// Zero is returned for a number out of range and for a cleared register alike; has_reg tells those
// from a real zero.
uint64_t rvcrash_async_thread_state_get_reg(const rvcrash_async_thread_state* state, uint32_t regnum) {
    return regnum < RVCRASH_REG_COUNT ? state->regs[regnum] : 0;
}

bool rvcrash_async_thread_state_has_reg(const rvcrash_async_thread_state* state, uint32_t regnum) {
    // The range test must stay first, as shifting a 64-bit value by 64 or more is undefined.
    return regnum < RVCRASH_REG_COUNT && (state->valid_regs & (1ull << regnum)) != 0;
}

void rvcrash_async_thread_state_set_reg(rvcrash_async_thread_state* state, uint32_t regnum, uint64_t value) {
    if (regnum >= RVCRASH_REG_COUNT)
        return;
    state->regs[regnum] = value;
    // Storing zero still marks the register as present.
    state->valid_regs |= 1ull << regnum;
}

void rvcrash_async_thread_state_clear_reg(rvcrash_async_thread_state* state, uint32_t regnum) {
    if (regnum >= RVCRASH_REG_COUNT)
        return;
    // The value is wiped along with its bit, since get_reg does not look at the mask.
    state->regs[regnum] = 0;
    state->valid_regs &= ~(1ull << regnum);
}

// Stack direction and register size are left as they were, so the state can be filled again
// without a new initialization.
void rvcrash_async_thread_state_clear_all_regs(rvcrash_async_thread_state* state) {
    for (uint64_t& r : state->regs)
        r = 0;
    state->valid_regs = 0;
}

// Keeps what a caller's frame can still rely on once a call has been made. The instruction and
// stack pointers are not in the preserved set and are cleared too, so whoever steps to the caller
// must set them afresh.
void rvcrash_async_thread_state_clear_volatile_regs(rvcrash_async_thread_state* state) {
    for (uint32_t i = 0; i < RVCRASH_REG_COUNT; ++i)
        if ((kCalleePreserved & (1ull << i)) == 0)
            rvcrash_async_thread_state_clear_reg(state, i);
}

size_t rvcrash_async_thread_state_get_reg_count(const rvcrash_async_thread_state*) {
    return RVCRASH_REG_COUNT;
}

const char* rvcrash_async_thread_state_get_reg_name(const rvcrash_async_thread_state*, uint32_t regnum) {
    return regnum < RVCRASH_REG_COUNT ? kRegNames[regnum] : "???";
}

// When false is returned, *regnum is left unwritten, so the result must be checked before it is
// used.
bool rvcrash_async_thread_state_map_dwarf_reg(uint64_t dwarf_reg, uint32_t* regnum) {
#if defined(__x86_64__)
    // The table covers 0 to 15, and its order is not the alphabetical one: 1 gives rdx and 3 gives
    // rbx. Number 16, the return address column in this ABI, is refused.
    if (dwarf_reg >= sizeof(kDwarfRegs) / sizeof(kDwarfRegs[0]))
        return false;
    *regnum = kDwarfRegs[dwarf_reg];
    return true;
#elif defined(__aarch64__)
    // Compared in 64 bits before the cast, so that a huge number from the unwind data, such as
    // 0x100000001, is refused and not cut down to x1.
    if (dwarf_reg <= 28)
        *regnum = RVCRASH_ARM64_X0 + static_cast<uint32_t>(dwarf_reg);
    else if (dwarf_reg == 29)
        *regnum = RVCRASH_REG_FP;
    else if (dwarf_reg == 30)
        *regnum = RVCRASH_ARM64_LR;
    else if (dwarf_reg == 31)
        *regnum = RVCRASH_REG_SP;
    else
        return false;
    return true;
#endif
}

int32_t rvcrash_async_thread_state_get_stack_direction(const rvcrash_async_thread_state* state) {
    return state->stack_direction;
}

uint32_t rvcrash_async_thread_state_get_greg_size(const rvcrash_async_thread_state* state) {
    return state->greg_size;
}

// Copies the mask with the values, so registers missing in the source are missing in dest as well,
// whatever it held before.
void rvcrash_async_thread_state_copy(rvcrash_async_thread_state* dest,
                                     const rvcrash_async_thread_state* source) {
    *dest = *source;
}

} // namespace crash
