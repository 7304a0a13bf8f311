#include "crash/SignalStacks.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "crash/ThreadList.h"
#include "platform/Sanitizers.h"

#ifndef MADV_GUARD_INSTALL
#define MADV_GUARD_INSTALL 102 // Linux 6.13: a guard page that does not split the mapping
#endif

// Calls fn(arg) with the stack pointer at `top` (aligned down to 16 bytes) and comes back to the
// caller's stack. The frame keeps the caller's stack in the frame pointer, described to unwinders.
extern "C" void rvcrash_call_on_stack(void* top, void (*fn)(void*), void* arg);

// What ends a signal handled on another stack: the stack pointer at which the kernel's sigreturn
// finds the signal's frame, and the word to clear just before (null: none).
struct rvcrash_signal_end {
    void* sp;
    void* release;
};
// Calls fn(arg) with the stack pointer at `top` (aligned down to 16 bytes), then finish(arg), and
// ends the signal as finish answers: clears its word and returns from the signal through the
// kernel, with no memory touched in between. Never comes back. Its frame keeps the caller's stack
// in the frame pointer, described to unwinders, as rvcrash_call_on_stack's does.
extern "C" [[noreturn]] void rvcrash_run_then_sigreturn(void* top, void (*fn)(void*), void* arg,
                                                        rvcrash_signal_end (*finish)(void*));

#if defined(__x86_64__)
asm(R"(
    .text
    .p2align 4
    .globl rvcrash_call_on_stack
    .hidden rvcrash_call_on_stack
    .type rvcrash_call_on_stack, @function
rvcrash_call_on_stack:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    andq $-16, %rdi
    movq %rdi, %rsp
    movq %rdx, %rdi
    callq *%rsi
    movq %rbp, %rsp
    .cfi_def_cfa_register %rsp
    popq %rbp
    .cfi_def_cfa_offset 8
    retq
    .cfi_endproc
    .size rvcrash_call_on_stack, . - rvcrash_call_on_stack

    .p2align 4
    .globl rvcrash_run_then_sigreturn
    .hidden rvcrash_run_then_sigreturn
    .type rvcrash_run_then_sigreturn, @function
rvcrash_run_then_sigreturn:
    .cfi_startproc
    pushq %rbp
    .cfi_def_cfa_offset 16
    .cfi_offset %rbp, -16
    movq %rsp, %rbp
    .cfi_def_cfa_register %rbp
    andq $-16, %rdi
    movq %rdi, %rsp
    subq $16, %rsp
    movq %rdx, 0(%rsp)
    movq %rcx, 8(%rsp)
    movq %rdx, %rdi
    callq *%rsi
    movq 0(%rsp), %rdi
    callq *8(%rsp)
    testq %rdx, %rdx
    jz 1f
    movq $0, (%rdx)
1:
    movq %rax, %rsp
    movl $15, %eax
    syscall
    ud2
    .cfi_endproc
    .size rvcrash_run_then_sigreturn, . - rvcrash_run_then_sigreturn
)");
#elif defined(__aarch64__)
asm(R"(
    .text
    .p2align 2
    .globl rvcrash_call_on_stack
    .hidden rvcrash_call_on_stack
    .type rvcrash_call_on_stack, %function
rvcrash_call_on_stack:
    .cfi_startproc
    stp x29, x30, [sp, #-16]!
    .cfi_def_cfa_offset 16
    .cfi_offset x29, -16
    .cfi_offset x30, -8
    mov x29, sp
    .cfi_def_cfa_register x29
    and x0, x0, #-16
    mov sp, x0
    mov x0, x2
    blr x1
    mov sp, x29
    .cfi_def_cfa_register sp
    ldp x29, x30, [sp], #16
    .cfi_def_cfa_offset 0
    .cfi_restore x29
    .cfi_restore x30
    ret
    .cfi_endproc
    .size rvcrash_call_on_stack, . - rvcrash_call_on_stack

    .p2align 2
    .globl rvcrash_run_then_sigreturn
    .hidden rvcrash_run_then_sigreturn
    .type rvcrash_run_then_sigreturn, %function
rvcrash_run_then_sigreturn:
    .cfi_startproc
    stp x29, x30, [sp, #-16]!
    .cfi_def_cfa_offset 16
    .cfi_offset x29, -16
    .cfi_offset x30, -8
    mov x29, sp
    .cfi_def_cfa_register x29
    and x0, x0, #-16
    mov sp, x0
    stp x2, x3, [sp, #-16]!
    mov x0, x2
    blr x1
    ldp x0, x3, [sp]
    blr x3
    cbz x1, 1f
    stlr xzr, [x1]
1:
    mov sp, x0
    mov x8, #139
    svc #0
    brk #0
    .cfi_endproc
    .size rvcrash_run_then_sigreturn, . - rvcrash_run_then_sigreturn
)");
#else
#error "rvcrash_call_on_stack is written for x86-64 and 64-bit ARM"
#endif

namespace crash {

namespace {

size_t stacksPageSize() {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

// The alternate stack through the kernel itself: this library defines sigaltstack (below).
__attribute__((always_inline, no_sanitize("address", "thread", "undefined"))) inline long
kernelAltstack(const stack_t* stack, stack_t* old) {
    return syscall(SYS_sigaltstack, stack, old);
}

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22 // Linux 5.14
#define MADV_POPULATE_WRITE 23
#endif

// Puts the pages of [address, address + length) in the page tables now (writable ones as written),
// where the kernel can; otherwise each is touched.
void populate(const void* address, size_t length, bool writable) {
    const uintptr_t page = stacksPageSize();
    const uintptr_t first = reinterpret_cast<uintptr_t>(address) & ~(page - 1);
    const uintptr_t end = (reinterpret_cast<uintptr_t>(address) + length + page - 1) & ~(page - 1);
    if (madvise(reinterpret_cast<void*>(first), end - first,
                writable ? MADV_POPULATE_WRITE : MADV_POPULATE_READ) == 0)
        return;
    for (uintptr_t at = first; at < end; at += page) {
        if (writable)
            *reinterpret_cast<volatile char*>(at) = 0;
        else
            (void)*reinterpret_cast<const volatile char*>(at);
    }
}

// ---- Landing slots ----------------------------------------------------------------------------

// A mapping of kSlots slots, each a guard page below a stack of kLandingStackSize. Chunks are made
// as threads need them and never unmapped; a slot is free when its bit is clear.
constexpr size_t kSlots = 64;
constexpr size_t kMaxLandingChunks = 1024; // 65536 threads at once

struct LandingChunk {
    char* base = nullptr;
    std::atomic<uint64_t> used{0};
    std::atomic<uint64_t> populated{0}; // slots whose top is in memory
};

// How much of a slot's top is put in memory as a thread first takes it: where the kernel writes a
// signal's frame and the handler takes its first steps. A page's first touch costs a trip through
// the kernel, on the way from a crash to its handler's claim.
constexpr size_t kLandingPopulated = 8192;

LandingChunk g_chunks[kMaxLandingChunks];
std::atomic<size_t> g_chunkCount{0};
std::mutex g_grow;
pthread_key_t g_slotKey;
std::once_flag g_slotKeyOnce;
bool g_slotKeyMade = false;

// The key whose value is a thread's slot, and whose destructor gives it back: made by the first
// thread that takes a slot, whichever comes first (a thread a static constructor starts, say).
bool slotKey();

size_t landingSlotSpan() {
    return stacksPageSize() + kLandingStackSize;
}

char* landingSlotStack(const LandingChunk& chunk, size_t slot) {
    return chunk.base + slot * landingSlotSpan() + stacksPageSize();
}

// Maps a new chunk with its guard pages: where the kernel lays guards without splitting the
// mapping, one mapping in all; elsewhere each guard is a mapping of its own, made once here.
bool growLanding(size_t seen) {
    std::lock_guard<std::mutex> lock(g_grow);
    const size_t count = g_chunkCount.load(std::memory_order_acquire);
    if (count != seen)
        return true; // another thread grew it meanwhile
    if (count == kMaxLandingChunks) {
        errno = ENOMEM;
        return false;
    }
    const size_t length = kSlots * landingSlotSpan();
    void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED)
        return false;
    char* base = static_cast<char*>(mapping);
    for (size_t i = 0; i < kSlots; ++i) {
        char* guard = base + i * landingSlotSpan();
        if (madvise(guard, stacksPageSize(), MADV_GUARD_INSTALL) != 0)
            mprotect(guard, stacksPageSize(), PROT_NONE);
    }
    g_chunks[count].base = base;
    g_chunkCount.store(count + 1, std::memory_order_release);
    return true;
}

// A free slot, marked used: its chunk and index.
bool claimLanding(size_t* chunkIndex, size_t* slot) {
    for (;;) {
        const size_t count = g_chunkCount.load(std::memory_order_acquire);
        for (size_t c = 0; c < count; ++c) {
            LandingChunk& chunk = g_chunks[c];
            uint64_t used = chunk.used.load(std::memory_order_relaxed);
            while (used != ~uint64_t{0}) {
                const int bit = __builtin_ctzll(~used);
                if (chunk.used.compare_exchange_weak(used, used | (uint64_t{1} << bit),
                                                     std::memory_order_acq_rel)) {
                    *chunkIndex = c;
                    *slot = static_cast<size_t>(bit);
                    return true;
                }
            }
        }
        if (!growLanding(count))
            return false;
    }
}

// The slot's key value: chunk and slot, plus one (a key's value 0 is "none").
void* landingKeyValue(size_t chunk, size_t slot) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(chunk * kSlots + slot + 1));
}

// The calling thread's slot, and whether the kernel delivers onto it now: every change of a
// thread's alternate stack passes through sigaltstack (below) or through here, so the thread knows
// without asking the kernel (each question a system call, at every thread's start and end).
// Under a sanitizer, whose runtime sets alternate stacks of its own past sigaltstack, the kernel
// is asked.
thread_local char* t_landingSlot = nullptr;
thread_local bool t_landingCurrent = false;
#if defined(PINGPONG_ADDRESS_SANITIZER) || defined(PINGPONG_THREAD_SANITIZER)
constexpr bool kAskTheKernel = true;
#else
constexpr bool kAskTheKernel = false;
#endif

// When a thread that had a slot ends: the slot is taken from the kernel and given back, unless
// the thread still runs on it (it ends from a handler on its alternate stack), which keeps it.
void releaseLandingSlot(void* value) {
    const uintptr_t index = reinterpret_cast<uintptr_t>(value) - 1;
    LandingChunk& chunk = g_chunks[index / kSlots];
    const size_t slot = index % kSlots;
    char* const stack = landingSlotStack(chunk, slot);
    const char* const frame = static_cast<const char*>(__builtin_frame_address(0));
    if (frame >= stack - stacksPageSize() && frame < stack + kLandingStackSize)
        return;
    bool current = t_landingCurrent;
    if (kAskTheKernel) {
        stack_t now{};
        if (kernelAltstack(nullptr, &now) != 0)
            return; // cannot tell whether the kernel still delivers onto it
        current = now.ss_sp == stack && (now.ss_flags & SS_DISABLE) == 0;
    }
    if (current) {
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        if (kernelAltstack(&off, nullptr) != 0)
            return;
        t_landingCurrent = false;
    }
    chunk.used.fetch_and(~(uint64_t{1} << slot), std::memory_order_acq_rel);
}

bool slotKey() {
    std::call_once(g_slotKeyOnce,
                   [] { g_slotKeyMade = pthread_key_create(&g_slotKey, releaseLandingSlot) == 0; });
    return g_slotKeyMade;
}

// The main thread gets its slot before main() runs.
[[gnu::constructor]] void rvcrash_landing_stacks_init() {
    rvcrash_landing_stack_install();
}

// The kernel's own figure for its signal frame, where it gives one (Linux 5.14 on x86), and room
// for a handler's first steps. Uninstrumented: a sanitizer's runtime sets its own alternate
// stacks through sigaltstack (below) before it can take instrumented code.
__attribute__((always_inline, no_sanitize("address", "thread", "undefined"))) inline size_t
smallestAlternateStack() {
    const size_t frame = static_cast<size_t>(getauxval(AT_MINSIGSTKSZ));
    const size_t traditional = 2048; // the frame's size before the processors' large register files
    // The handler only moves off the stack its signal landed on: a few hundred bytes. A host's
    // 4 KiB stack, which the kernel takes, must not be refused for want of more (a host may end
    // when its sigaltstack fails). A sanitizer's interception of the signal takes more.
#if defined(PINGPONG_ADDRESS_SANITIZER) || defined(PINGPONG_THREAD_SANITIZER)
    constexpr size_t kHandlerRoom = 2048;
#else
    constexpr size_t kHandlerRoom = 512;
#endif
    return (frame > traditional ? frame : traditional) + kHandlerRoom;
}

// ---- The handler stack ------------------------------------------------------------------------

#if defined(PINGPONG_ADDRESS_SANITIZER) || defined(PINGPONG_THREAD_SANITIZER)
constexpr size_t kHandlerStackSize = size_t{2} << 20; // instrumented frames are several times larger
#else
constexpr size_t kHandlerStackSize = size_t{512} << 10;
#endif

// How much of the handler stack's top is put in memory as it is made.
constexpr size_t kHandlerStackPopulated = size_t{32} << 10;

std::atomic<char*> g_handlerStack{nullptr}; // its lowest usable byte; a guard page lies below
// The thread that has it, by the address of a thread-local word of its own: known to a signal
// handler without a system call, which could hold the thread between the signal and the claim.
std::atomic<uintptr_t> g_handlerOwner{0};
thread_local char t_handlerClaimant;
// Its process (g_handlerProcess, with the moves below), once the owner has asked (0 until then): a
// child forked meanwhile has a copy of the owner, but no crash to wait for.

uintptr_t handlerClaimant() {
    return reinterpret_cast<uintptr_t>(&t_handlerClaimant);
}
// Whether the owner runs on it now (g_handlerRunning, with the moves below): a fault inside the
// handler must not land on its frames. Only the owner reads or writes it.
std::mutex g_handlerMaking;

// The signals a handler on the handler stack takes as they come: those of faults, which cannot
// wait, and abort's. The C library's own two (cancellation, set-id broadcast) stay open as well.
uint64_t signalsHeldOnHandlerStack() {
    uint64_t mask = ~uint64_t{0};
    for (int signo : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGSYS, SIGABRT, 32, 33})
        mask &= ~(uint64_t{1} << (signo - 1));
    return mask;
}

// Claims a free slot for the calling thread, keyed so that it goes back when the thread ends;
// null with errno set when none can be had.
char* takeLandingSlot() {
    const bool keyed = slotKey();
    size_t chunk = 0, slot = 0;
    if (!claimLanding(&chunk, &slot))
        return nullptr;
    if (keyed && pthread_setspecific(g_slotKey, landingKeyValue(chunk, slot)) != 0) {
        const int failure = errno;
        g_chunks[chunk].used.fetch_and(~(uint64_t{1} << slot), std::memory_order_acq_rel);
        errno = failure;
        return nullptr;
    }
    LandingChunk& taken = g_chunks[chunk];
    t_landingSlot = landingSlotStack(taken, slot);
    const uint64_t bit = uint64_t{1} << slot;
    if ((taken.populated.fetch_or(bit, std::memory_order_relaxed) & bit) == 0)
        populate(t_landingSlot + kLandingStackSize - kLandingPopulated, kLandingPopulated, true);
    return t_landingSlot;
}

// A handler that waits for another thread's report, once off the stack its signal landed on: the
// writer's stop signal may come now (it lands where the thread runs). The other asynchronous ones
// stay held, as a handler of the program's on the alternate stack would land where the interrupted
// frames are.
__attribute__((no_sanitize("address", "thread"))) void openToTheStopSignal() {
    const int stop = rvcrash_async_thread_list_signal();
    if (stop != 0) {
        const uint64_t bit = uint64_t{1} << (stop - 1);
        syscall(SYS_rt_sigprocmask, SIG_UNBLOCK, &bit, nullptr, sizeof bit);
        rvcrash_async_thread_list_note_mask(); // so that the writer sends it the signal
    }
}

// ---- A signal's frame, moved off the stack it landed on -----------------------------------------

// The most bytes of a signal's frame that are moved: the kernel's frame with the largest register
// state of today's processors is a few kilobytes.
constexpr size_t kMaxFrameBytes = 65536;

// Where the kernel laid a signal's frame: from its lowest byte (x86-64: the return address to the
// restorer, just below the context; 64-bit ARM: the siginfo) to the end of the context's register
// state, and the stack pointer at which sigreturn finds it again. False where the pointers do not
// look like one frame: nothing is moved then.
__attribute__((no_sanitize("address", "thread", "undefined"))) bool
signalFrameBounds(const rvcrash_signal_frame& frame, char** low, char** high, char** sigreturnSp) {
    char* const context = reinterpret_cast<char*>(frame.uap);
    char* const info = reinterpret_cast<char*>(frame.info);
    if (context == nullptr || info == nullptr)
        return false;
#if defined(__x86_64__)
    if (info < context)
        return false;
    *low = context - 8;
    *high = info + sizeof(siginfo_t);
    *sigreturnSp = context;
    if (char* const fp = reinterpret_cast<char*>(frame.uap->uc_mcontext.fpregs)) {
        // The extended state's size is told in the legacy area's words the processor leaves to
        // software (its first a mark), else it is the legacy area alone.
        size_t size = 512;
        const uint32_t mark = *reinterpret_cast<const volatile uint32_t*>(fp + 464);
        const uint32_t extended = *reinterpret_cast<const volatile uint32_t*>(fp + 468);
        if (mark == 0x46505853u && extended >= 512 && extended <= kMaxFrameBytes)
            size = extended;
        if (fp < context)
            return false;
        if (fp + size > *high)
            *high = fp + size;
    }
#elif defined(__aarch64__)
    if (context < info)
        return false;
    *low = info;
    *high = context + sizeof(ucontext_t);
    *sigreturnSp = info;
#endif
    return static_cast<size_t>(*high - *low) <= kMaxFrameBytes;
}

// What a signal moved to another stack carries there: kept on that stack, as the one it landed on
// may be written over by the time it is needed.
struct Move {
    void (*fn)(rvcrash_signal_frame*);
    rvcrash_signal_frame frame; // the copy's
    uint64_t* from;             // the frame's words where the kernel laid them
    uint64_t* to;               // the copy
    size_t words;
    void* fpregs; // the context's pointer to its register state, as the kernel wrote it
    void* sigreturnSp;
    void* release; // the handler stack's claim, when the move was to that stack
    int savedErrno;
};

__attribute__((no_sanitize("address", "thread", "undefined"))) void
copyWords(uint64_t* to, const uint64_t* from, size_t words) {
    volatile uint64_t* const out = to;
    const volatile uint64_t* const in = from;
    for (size_t i = 0; i < words; ++i)
        out[i] = in[i];
}

// Copies the signal's frame below `top` and fills in the move (at the top), or answers null where
// the frame cannot be told. Makes no system call.
__attribute__((no_sanitize("address", "thread", "undefined"))) Move*
moveFrame(char* top, void (*fn)(rvcrash_signal_frame*), const rvcrash_signal_frame& frame) {
    char* low = nullptr;
    char* high = nullptr;
    char* sigreturnSp = nullptr;
    if (!signalFrameBounds(frame, &low, &high, &sigreturnSp))
        return nullptr;
    auto* const move =
        reinterpret_cast<Move*>((reinterpret_cast<uintptr_t>(top) - sizeof(Move)) & ~uintptr_t{63});
    char* const first = reinterpret_cast<char*>(reinterpret_cast<uintptr_t>(low) & ~uintptr_t{7});
    char* const end = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(high) + 7) & ~uintptr_t{7});
    // A whole number of 64-byte steps, so that the register state keeps its alignment.
    const intptr_t delta =
        (reinterpret_cast<intptr_t>(move) - 64 - reinterpret_cast<intptr_t>(end)) & ~intptr_t{63};
    move->fn = fn;
    move->from = reinterpret_cast<uint64_t*>(first);
    move->to = reinterpret_cast<uint64_t*>(first + delta);
    move->words = static_cast<size_t>(end - first) / 8;
    move->sigreturnSp = sigreturnSp;
    move->release = nullptr;
    move->savedErrno = errno;
    copyWords(move->to, move->from, move->words);
    move->frame.signo = frame.signo;
    move->frame.info = reinterpret_cast<siginfo_t*>(reinterpret_cast<char*>(frame.info) + delta);
    move->frame.uap = reinterpret_cast<ucontext_t*>(reinterpret_cast<char*>(frame.uap) + delta);
#if defined(__x86_64__)
    move->fpregs = frame.uap->uc_mcontext.fpregs;
    if (move->fpregs != nullptr)
        move->frame.uap->uc_mcontext.fpregs =
            reinterpret_cast<fpregset_t>(reinterpret_cast<char*>(move->fpregs) + delta);
#else
    move->fpregs = nullptr;
#endif
    return move;
}

__attribute__((no_sanitize("address", "thread"))) void runMoved(void* raw) {
    auto* const move = static_cast<Move*>(raw);
    move->fn(&move->frame);
}

__attribute__((no_sanitize("address", "thread"))) void runMovedStoppable(void* raw) {
    openToTheStopSignal();
    runMoved(raw);
}

std::atomic<bool> g_handlerRunning{false};
std::atomic<pid_t> g_handlerProcess{0};

// As the handler's work is done: the frame (as the work left it) goes back where the kernel laid
// it, and the kernel's sigreturn restores it from there.
__attribute__((no_sanitize("address", "thread", "undefined"))) rvcrash_signal_end finishMoved(void* raw) {
    auto* const move = static_cast<Move*>(raw);
#if defined(__x86_64__)
    if (move->fpregs != nullptr)
        move->frame.uap->uc_mcontext.fpregs = static_cast<fpregset_t>(move->fpregs);
#endif
    copyWords(move->from, move->to, move->words);
    errno = move->savedErrno;
    if (move->release != nullptr) {
        g_handlerRunning.store(false, std::memory_order_relaxed);
        g_handlerProcess.store(0, std::memory_order_relaxed);
    }
    return rvcrash_signal_end{move->sigreturnSp, move->release};
}

// ---- A host's filter that traps a call ----------------------------------------------------------

// A call a host's system-call filter traps (SECCOMP_RET_TRAP) is not made: as the SIGSYS handler
// returns, the caller finds its answer in the register the call answers in. This one fails it.
__attribute__((no_sanitize("address", "thread", "undefined"))) void refuseTrappedCall(int, siginfo_t* info,
                                                                                      void* raw) {
    constexpr int kTrapped = 1; // SYS_SECCOMP: the si_code of a filter's trap
    if (info == nullptr || info->si_code != kTrapped || raw == nullptr)
        return;
    auto* const context = static_cast<ucontext_t*>(raw);
#if defined(__x86_64__)
    context->uc_mcontext.gregs[REG_RAX] = -ENOSYS;
#elif defined(__aarch64__)
    context->uc_mcontext.regs[0] = static_cast<uint64_t>(-ENOSYS);
#endif
}

// Where the program leaves SIGSYS to its default action (it has no broker of trapped calls), a
// trapped call of the crash's would end the process before its report: from now on such a call
// fails instead. The handler lands where the thread runs, not on its alternate stack.
__attribute__((no_sanitize("address", "thread"))) void failTrappedCalls() {
    struct sigaction current {};
    if (sigaction(SIGSYS, nullptr, &current) != 0 || (current.sa_flags & SA_SIGINFO) != 0 ||
        (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN))
        return;
    struct sigaction refuse {};
    refuse.sa_sigaction = refuseTrappedCall;
    refuse.sa_flags = SA_SIGINFO;
    sigemptyset(&refuse.sa_mask);
    sigaction(SIGSYS, &refuse, nullptr);
}

} // namespace

void rvcrash_landing_signal_mask(sigset_t* set) {
    sigfillset(set);
    const uint64_t held = signalsHeldOnHandlerStack();
    for (int signo = 1; signo <= 64; ++signo)
        if ((held & (uint64_t{1} << (signo - 1))) == 0)
            sigdelset(set, signo);
}

bool rvcrash_landing_stack_install(bool fresh_thread) {
    // A thread just started has no alternate stack (the kernel gives none to a new thread), unless
    // a sanitizer's start gave it one.
    if (!fresh_thread || kAskTheKernel) {
        stack_t current{};
        if (kernelAltstack(nullptr, &current) != 0)
            return false;
        if ((current.ss_flags & SS_ONSTACK) != 0 ||
            ((current.ss_flags & SS_DISABLE) == 0 && current.ss_size >= kLandingKeptSize))
            return true;
    }
    stack_t ours{};
    ours.ss_size = kLandingStackSize;
    if (t_landingSlot != nullptr) {
        // Its slot, taken away since: given back to the kernel.
        ours.ss_sp = t_landingSlot;
        t_landingCurrent = kernelAltstack(&ours, nullptr) == 0;
        return t_landingCurrent;
    }
    char* const stack = takeLandingSlot();
    if (stack == nullptr)
        return false;
    ours.ss_sp = stack;
    t_landingCurrent = kernelAltstack(&ours, nullptr) == 0;
    return t_landingCurrent;
}

size_t rvcrash_smallest_alternate_stack() {
    return smallestAlternateStack();
}

bool rvcrash_handler_stack_prepare() {
    std::lock_guard<std::mutex> lock(g_handlerMaking);
    if (g_handlerStack.load(std::memory_order_acquire) != nullptr)
        return true;
    const size_t length = stacksPageSize() + kHandlerStackSize;
    void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (mapping == MAP_FAILED)
        return false;
    if (madvise(mapping, stacksPageSize(), MADV_GUARD_INSTALL) != 0)
        mprotect(mapping, stacksPageSize(), PROT_NONE);
    char* const stack = static_cast<char*>(mapping) + stacksPageSize();
    // The top of it, where a crash's first steps run, is in memory from now on: a page's first
    // touch costs a trip through the kernel, and a crash holds the other threads only once it has
    // made its first few.
    populate(stack + kHandlerStackSize - kHandlerStackPopulated, kHandlerStackPopulated, true);
    // So is the word a crash claims the stack by, which nothing writes before.
    g_handlerOwner.store(0, std::memory_order_relaxed);
    g_handlerProcess.store(0, std::memory_order_relaxed);
    g_handlerRunning.store(false, std::memory_order_relaxed);
    g_handlerStack.store(stack, std::memory_order_release);
    return true;
}

void rvcrash_populate_code(const void* address) {
    populate(address, 2 * stacksPageSize(), false);
}

// Kept small and uninstrumented: it runs where the signal landed, which may leave it a few hundred
// bytes. Nothing before a frame is moved makes a system call.
__attribute__((no_sanitize("address", "thread"))) void
rvcrash_run_on_handler_stack(void (*fn)(rvcrash_signal_frame*), rvcrash_signal_frame* frame) {
    char* const stack = g_handlerStack.load(std::memory_order_acquire);
    const uintptr_t self = handlerClaimant();
    uintptr_t expected = 0;
    const bool taken = stack != nullptr &&
                       (g_handlerOwner.compare_exchange_strong(expected, self, std::memory_order_acq_rel) ||
                        (expected == self && !g_handlerRunning.load(std::memory_order_relaxed)));
    if (!taken) {
        // Another thread has it (its crash is being reported), or this one runs on it (a fault
        // inside the handler). The signal may have landed on a host's small stack, where the wait for the
        // other report, and the stop signal's frame on top of it, would not fit: the thread's own
        // landing slot holds it, unless it runs there already.
        char* const slot = t_landingSlot;
        const char* const here = static_cast<const char*>(__builtin_frame_address(0));
        Move* const move = slot == nullptr || (here >= slot && here < slot + kLandingStackSize)
                               ? nullptr
                               : moveFrame(slot + kLandingStackSize, fn, *frame);
        if (move != nullptr)
            rvcrash_run_then_sigreturn(move->to, runMovedStoppable, move, finishMoved);
        openToTheStopSignal();
        fn(frame);
        return;
    }
    Move* const move = moveFrame(stack + kHandlerStackSize, fn, *frame);
    failTrappedCalls();
    g_handlerProcess.store(static_cast<pid_t>(syscall(SYS_getpid)), std::memory_order_release);
    const uint64_t block = signalsHeldOnHandlerStack();
    uint64_t previous = 0;
    const bool masked = syscall(SYS_rt_sigprocmask, SIG_BLOCK, &block, &previous, sizeof block) == 0;
    g_handlerRunning.store(true, std::memory_order_relaxed);
    if (move != nullptr) {
        // The mask stays as it is until sigreturn restores the signal's own.
        move->release = &g_handlerOwner;
        rvcrash_run_then_sigreturn(move->to, runMoved, move, finishMoved);
    }
    struct Call {
        void (*fn)(rvcrash_signal_frame*);
        rvcrash_signal_frame* frame;
    } call{fn, frame};
    rvcrash_call_on_stack(
        stack + kHandlerStackSize,
        [](void* raw) { static_cast<Call*>(raw)->fn(static_cast<Call*>(raw)->frame); }, &call);
    g_handlerRunning.store(false, std::memory_order_relaxed);
    if (masked)
        syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous, nullptr, sizeof previous);
    g_handlerProcess.store(0, std::memory_order_relaxed);
    g_handlerOwner.store(0, std::memory_order_release);
}

bool rvcrash_handler_stack_reserve() {
    const uintptr_t self = handlerClaimant();
    uintptr_t expected = 0;
    if (!g_handlerOwner.compare_exchange_strong(expected, self, std::memory_order_acq_rel) &&
        expected != self)
        return false;
    g_handlerProcess.store(static_cast<pid_t>(syscall(SYS_getpid)), std::memory_order_release);
    return true;
}

bool rvcrash_handler_stack_held_by_another() {
    const uintptr_t owner = g_handlerOwner.load(std::memory_order_acquire);
    if (owner == 0 || owner == handlerClaimant())
        return false;
    const pid_t process = g_handlerProcess.load(std::memory_order_acquire);
    return process == 0 || process == static_cast<pid_t>(syscall(SYS_getpid));
}

bool rvcrash_on_handler_stack() {
    const char* const stack = g_handlerStack.load(std::memory_order_acquire);
    const char* const frame = static_cast<const char*>(__builtin_frame_address(0));
    return stack != nullptr && frame >= stack && frame < stack + kHandlerStackSize;
}

} // namespace crash

// A thread may put an alternate stack of its own in place of its landing slot; one too small to
// take the kernel's signal frame and a handler's first steps would lose every signal delivered
// onto it (the kernel ends the process instead), a crash's first. Such a stack is refused, as the
// kernel itself refuses it where it checks sizes strictly; any other goes to the kernel as asked.
// Exported with pthread_create, so that libraries opened at run time bind to it too; a sanitizer's
// runtime calls it before it is ready for instrumented code.
extern "C" __attribute__((no_sanitize("address", "thread", "undefined"))) int
sigaltstack(const stack_t* stack, stack_t* old) {
    if (stack != nullptr && (stack->ss_flags & SS_DISABLE) == 0 &&
        stack->ss_size < crash::smallestAlternateStack()) {
        errno = ENOMEM;
        return -1;
    }
    const long result = crash::kernelAltstack(stack, old);
    if (result == 0 && stack != nullptr) {
        const bool enabled = (stack->ss_flags & SS_DISABLE) == 0;
        crash::t_landingCurrent = enabled && stack->ss_sp == crash::t_landingSlot;
        // A thread that kept a large stack of its own (a sanitizer's), or started past
        // pthread_create, has no slot: one now, where a crash waiting for another thread's report
        // goes rather than stay on this small stack.
        if (enabled && stack->ss_size < crash::kLandingKeptSize && crash::t_landingSlot == nullptr) {
            const int saved = errno;
            crash::takeLandingSlot();
            errno = saved;
        }
    }
    return static_cast<int>(result);
}
