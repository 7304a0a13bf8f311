// The compact unwind reader: encoding decode, table lookup on built images, and unwinding frames.
#include "crash/CompactUnwind.h"

#include "crash/AsyncImageList.h"
#include "crash/DwarfCfi.h"
#include "crash/FrameCursor.h"
#include "crash/MachOFormat.h"
#include "crash/MachOImage.h"
#include "crash/ThreadState.h"
#include "crash/UnwindInfoBuilder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace crash;
using namespace crash::macho;
using crashtest::LoadedImage;
using crashtest::MachOImageBuilder;
using crashtest::Ref;
using crashtest::UnwindInfoBuilder;

namespace {

constexpr uint32_t NONE = RVCRASH_ASYNC_CFE_REG_NONE;

#if defined(__x86_64__)
constexpr uint32_t kHostCpu = CPU_TYPE_X86_64;
#else
constexpr uint32_t kHostCpu = CPU_TYPE_ARM64;
#endif

// Names a place in the code section by its offset, so tests need not know where the builder puts
// the section.
Ref text(uint32_t offset) {
    return {"__TEXT", "__text", offset};
}

// The decoded entry in a form that can be written as one row of a test table. The fields after the
// error stay zero or empty when decoding fails.
struct Decoded {
    int error;
    uint32_t type;
    int64_t stackOffset;
    uint32_t adjust;
    uint32_t ra;
    std::vector<uint32_t> regs;
};

Decoded decode(uint32_t cpu, uint32_t encoding) {
    rvcrash_async_cfe_entry e;
    Decoded d{};
    d.error = rvcrash_async_cfe_entry_init(&e, cpu, encoding);
    if (d.error != 0)
        return d;
    d.type = e.type;
    d.stackOffset = e.stack_offset;
    d.adjust = e.stack_adjust;
    d.ra = e.return_address_register;
    // Copies just the counted registers; unused slots inside that count come through as NONE.
    d.regs.assign(e.register_list, e.register_list + e.register_count);
    return d;
}

// Functions of the table used below, as offsets into __text, and their encodings.
constexpr uint32_t kEncA = 0x02010000, kEncB = 0x02020000, kEncC = 0x02030000;
// All seven encodings differ, so the encoding a lookup returns identifies the table entry it came
// from.
constexpr uint32_t kCommonX = 0x02040000, kCommonY = 0x02050000, kPageP0 = 0x02060000, kPageP1 = 0x02070000;

// Two pages share the index: the regular one serves 0x000 to 0x1ff, the compressed one 0x200 to
// 0x37f. The numbers beside the compressed functions are encoding indices. With two common
// encodings, 0 and 1 select those, and 2 and 3 select the page's own first and second.
UnwindInfoBuilder sampleTable() {
    UnwindInfoBuilder t;
    t.common({kCommonX, kCommonY})
        .regularPage({{0x000, kEncA}, {0x040, kEncB}, {0x100, kEncC}})
        .compressedPage({{0x200, 0}, {0x220, 1}, {0x280, 2}, {0x300, 3}}, {kPageP0, kPageP1})
        .end(0x380);
    return t;
}

// The default code size of 0x400 reaches past the table's end marker at 0x380, which leaves
// offsets that are inside the code but described by no entry.
LoadedImage imageWith(const UnwindInfoBuilder& table, uint32_t cpu = kHostCpu, size_t code = 0x400) {
    MachOImageBuilder b(cpu);
    b.section("__TEXT", "__text", std::vector<uint8_t>(code, 0xCC));
    b.section("__TEXT", "__unwind_info", table.build(b), 4);
    return b.load();
}

// Result of one lookup. The function is an offset from the image header, like the offset passed
// in, not one into __text.
struct Lookup {
    int error;
    uint32_t function;
    uint32_t encoding;
};

// Opens the image and its table and looks an offset (from the header) up.
Lookup find(const LoadedImage& loaded, uint64_t offset, int* initError = nullptr) {
    // An error of -1 means that the lookup itself was never reached, because the image, the
    // section or the reader could not be set up.
    Lookup l{-1, 0, 0};
    rvcrash_async_macho image;
    if (rvcrash_async_macho_init(&image, rvcrash_async_task_self(), "t", loaded.address()) != 0)
        return l;
    rvcrash_async_mobject section;
    if (rvcrash_async_macho_map_section(&image, "__TEXT", "__unwind_info", &section) == 0) {
        rvcrash_async_cfe_reader reader;
        const int err =
            rvcrash_async_cfe_reader_init(&reader, &section, rvcrash_async_macho_cpu_type(&image));
        // Written only once the section has been mapped. Callers preset a different value so that
        // they can tell whether the reader was tried at all.
        if (initError)
            *initError = err;
        if (err == 0)
            l.error = rvcrash_async_cfe_reader_find_pc(&reader, offset, &l.function, &l.encoding);
        // The reader was set up over this section, so the mapping is released only after the
        // lookup has finished.
        rvcrash_async_mobject_free(&section);
    }
    rvcrash_async_macho_free(&image);
    return l;
}

} // namespace

// Compares the decoder's output with hand-worked rows for each CPU. Rejected encodings are part of
// the table: unknown modes, register slots that name nothing, and permutation numbers too large
// for their register count.
TEST(CompactUnwindTest, EncodingsOfEveryModeDecode) {
    struct Case {
        const char* what;
        uint32_t cpu, encoding;
        // Values stand in the order error, type, stack offset, stack adjustment, return address
        // register, register list. Registers use DWARF numbers, for example 3 for rbx and 12 for
        // r12 on x86-64. Frame entries for x86 list all five slots, with NONE for an empty one, so
        // that a register's position still gives its place on the stack.
        Decoded expected;
    };
    // In 0x01020011 the top byte selects the frame mode, 0x02 is the distance in 8-byte words,
    // giving -16, and 0x11 splits into the 3-bit slots 1 and 2, rbx and r12. In 0x02040C01 the
    // size is 4 words, or 32 bytes, 0x0C00 holds the count 3, and the low ten bits hold
    // permutation 1. The six-register row uses permutation 0x2CF, which is 719, the last of 720,
    // hence the reversed order. For one register there are only six choices, so permutation 6 is
    // refused.
    const Case cases[] = {
        {"x86-64 none", CPU_TYPE_X86_64, 0, {0, 5, 0, 0, NONE, {}}},
        {"x86-64 frame: rbx, r12 two words below rbp",
         CPU_TYPE_X86_64,
         0x01020011,
         {0, 1, -16, 0, NONE, {3, 12, NONE, NONE, NONE}}},
        {"x86-64 immediate: 32 bytes, rbx r12 r14",
         CPU_TYPE_X86_64,
         0x02040C01,
         {0, 2, 32, 0, NONE, {3, 12, 14}}},
        {"x86-64 immediate: six registers in reverse",
         CPU_TYPE_X86_64,
         0x020A1ACF,
         {0, 2, 80, 0, NONE, {6, 15, 14, 13, 12, 3}}},
        {"x86-64 indirect: size at +0x1c, two words more, rbx",
         CPU_TYPE_X86_64,
         0x031C4400,
         {0, 3, 0x1C, 16, NONE, {3}}},
        {"x86-64 dwarf", CPU_TYPE_X86_64, 0x04001234, {0, 4, 0x1234, 0, NONE, {}}},
        {"x86-64 unknown mode", CPU_TYPE_X86_64, 0x05000000, {4, 0, 0, 0, 0, {}}},
        {"x86-64 frame slot naming register 7", CPU_TYPE_X86_64, 0x01000007, {4, 0, 0, 0, 0, {}}},
        {"x86-64 permutation beyond its registers", CPU_TYPE_X86_64, 0x02000406, {4, 0, 0, 0, 0, {}}},
        {"x86-64 seven registers", CPU_TYPE_X86_64, 0x02001C00, {4, 0, 0, 0, 0, {}}},
        {"x86 frame: ebx, esi three words below ebp",
         CPU_TYPE_X86,
         0x01030029,
         {0, 1, -12, 0, NONE, {3, 6, NONE, NONE, NONE}}},
        {"x86 immediate: 20 bytes, edi ebp", CPU_TYPE_X86, 0x02050813, {0, 2, 20, 0, NONE, {7, 5}}},
        {"arm64 none", CPU_TYPE_ARM64, 0, {0, 5, 0, 0, NONE, {}}},
        {"arm64 frameless: 48 bytes, x19/x20", CPU_TYPE_ARM64, 0x02003001, {0, 2, 48, 0, 30, {20, 19}}},
        {"arm64 frameless leaf", CPU_TYPE_ARM64, 0x02000000, {0, 2, 0, 0, 30, {}}},
        {"arm64 frame: x27/x28 and x19/x20",
         CPU_TYPE_ARM64,
         0x04000011,
         {0, 1, -32, 0, NONE, {28, 27, 20, 19}}},
        {"arm64 frame: every pair",
         CPU_TYPE_ARM64,
         0x0400001F,
         {0, 1, -80, 0, NONE, {28, 27, 26, 25, 24, 23, 22, 21, 20, 19}}},
        {"arm64 dwarf", CPU_TYPE_ARM64, 0x03000ABC, {0, 4, 0xABC, 0, NONE, {}}},
        {"arm64 unknown mode", CPU_TYPE_ARM64, 0x01000000, {4, 0, 0, 0, 0, {}}},
        {"32-bit ARM", CPU_TYPE_ARM, 0x01000000, {4, 0, 0, 0, 0, {}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Decoded d = decode(c.cpu, c.encoding);
        // Ends the whole test on a mismatch, since the remaining fields mean nothing if the error
        // differs.
        ASSERT_EQ(d.error, c.expected.error);
        if (d.error != 0)
            continue;
        EXPECT_EQ(d.type, c.expected.type);
        EXPECT_EQ(d.stackOffset, c.expected.stackOffset);
        EXPECT_EQ(d.adjust, c.expected.adjust);
        EXPECT_EQ(d.ra, c.expected.ra);
        EXPECT_EQ(d.regs, c.expected.regs);
    }
}

TEST(CompactUnwindTest, RegularAndCompressedPagesFindTheFunctionOfAnOffset) {
    const UnwindInfoBuilder table = sampleTable();
    LoadedImage loaded = imageWith(table);
    // The reader takes and returns offsets from the image header, so this base is added to both
    // the question and the expected function.
    const uint64_t base = loaded.offsetOf(text(0));
    struct Case {
        uint32_t at;
        int error;
        uint32_t function;
        uint32_t encoding;
    };
    // Each boundary is tried from both sides: 0x03f still belongs to the first function and 0x040
    // starts the second. For 0x37f the nearest entry at or below it is 0x300 with index 3; less
    // the two common encodings that is 1, the page's second own encoding.
    for (const Case& c :
         {Case{0x000, 0, 0x000, kEncA}, Case{0x03f, 0, 0x000, kEncA}, Case{0x040, 0, 0x040, kEncB},
          // The last function of a page reaches to the next index entry.
          Case{0x1ff, 0, 0x100, kEncC}, Case{0x200, 0, 0x200, kCommonX}, Case{0x250, 0, 0x220, kCommonY},
          // An index equal to the common count takes the page's first own encoding.
          Case{0x280, 0, 0x280, kPageP0}, Case{0x37f, 0, 0x300, kPageP1},
          // The end marker closes the table.
          Case{0x380, RVCRASH_ENOTFOUND, 0, 0}, Case{0x3ff, RVCRASH_ENOTFOUND, 0, 0}}) {
        SCOPED_TRACE(testing::Message() << "text + 0x" << std::hex << c.at);
        const Lookup l = find(loaded, base + c.at);
        EXPECT_EQ(l.error, c.error);
        if (c.error == 0) {
            EXPECT_EQ(l.function, base + c.function);
            EXPECT_EQ(l.encoding, c.encoding);
        }
    }
    // Before the first indexed function (the image's header lies there).
    EXPECT_EQ(find(loaded, 0).error, RVCRASH_ENOTFOUND);
    // One byte below the first function, the closest offset that must still be refused.
    EXPECT_EQ(find(loaded, base - 1).error, RVCRASH_ENOTFOUND);
}

// Overwrites one field of a valid table per case and expects an error code instead of a wrong
// answer or a read past the section. A damaged version shows when the reader is initialised;
// damaged counts and offsets show only in the lookup that uses them.
TEST(CompactUnwindTest, DamagedTablesGiveTheirErrorCodes) {
    const UnwindInfoBuilder table = sampleTable();
    const uint32_t index = table.indexOffset();
    const uint32_t regular = table.pageOffset(0);
    const uint32_t compressed = table.pageOffset(1);
    struct Case {
        const char* what;
        // The header keeps its version at byte 0, the common encoding count at 8 and the index
        // count at 24. A page starts with its kind and has a 16-bit entry count at byte 6.
        uint32_t field; // offset inside the section
        uint32_t value;
        bool halfWord;
        uint32_t at; // looked up at text + at
        int initError;
        int error;
    };
    // The entry at compressed + 12 + 4 is the page's second, behind a 12-byte page header. Its new
    // value keeps the function offset 0x20, hence 0x220, but asks for encoding 9 where two common
    // and two page encodings end at index 3. The lookup at 0x250 lands on exactly this entry.
    const Case cases[] = {
        {"a compressed page whose entry count lies", compressed + 6, 0x7FFF, true, 0x250, 0, RVCRASH_EINVAL},
        {"a regular page whose entry count lies", regular + 6, 0x7FFF, true, 0x10, 0, RVCRASH_EINVAL},
        {"a page of an unknown kind", regular, 7, false, 0x10, 0, RVCRASH_EINVAL},
        {"a page offset past the section", index + 4, 0x100000, false, 0x10, 0, RVCRASH_EINVAL},
        {"an index count past the section", 24, 0x10000, false, 0x10, 0, RVCRASH_EINVAL},
        {"a common count past the section", 8, 0x10000, false, 0x10, 0, RVCRASH_EINVAL},
        {"a compressed entry naming an encoding past the page's", compressed + 12 + 4, (9u << 24) | 0x20,
         false, 0x250, 0, RVCRASH_EINVAL},
        {"an index with only the end marker", 24, 1, false, 0x10, 0, RVCRASH_ENOTFOUND},
        {"an empty index", 24, 0, false, 0x10, 0, RVCRASH_ENOTFOUND},
        {"version 2", 0, 2, false, 0x10, RVCRASH_ENOTSUP, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh image for each case keeps the damage of one from reaching the next.
        LoadedImage loaded = imageWith(table);
        const size_t at = loaded.offsetOf({"__TEXT", "__unwind_info", c.field});
        // A 32-bit write to an entry count would also overwrite the two bytes that follow it.
        if (c.halfWord)
            loaded.put16(at, static_cast<uint16_t>(c.value));
        else
            loaded.put32(at, c.value);
        int initError = -1;
        const Lookup l = find(loaded, loaded.offsetOf(text(c.at)), &initError);
        EXPECT_EQ(initError, c.initError);
        EXPECT_EQ(l.error, c.error);
    }

    // A section too short for its header, and a CPU type the reader does not know.
    MachOImageBuilder shortTable(CPU_TYPE_X86_64);
    // Eight bytes cannot hold a header whose index count alone sits at byte 24, so initialisation
    // fails and the offset passed to the lookup does not matter.
    shortTable.section("__TEXT", "__text", std::vector<uint8_t>(0x10, 0))
        .section("__TEXT", "__unwind_info", std::vector<uint8_t>{1, 0, 0, 0, 28, 0, 0, 0}, 4);
    int initError = -1;
    find(shortTable.load(), 0x10, &initError);
    EXPECT_EQ(initError, RVCRASH_EINVAL);
    find(imageWith(table, CPU_TYPE_ARM), 0x10, &initError);
    EXPECT_EQ(initError, RVCRASH_ENOTSUP);
}

#if defined(__x86_64__)

namespace {

// A thread state of this host with a pc, sp and fp, and rax and r13 set so tests can see which
// registers survive a frame.
rvcrash_async_thread_state state(uint64_t pc, uint64_t sp, uint64_t fp) {
    // A new state has no register set; the test without a pc relies on this too.
    rvcrash_async_thread_state s;
    rvcrash_async_thread_state_set_reg(&s, RVCRASH_REG_IP, pc);
    rvcrash_async_thread_state_set_reg(&s, RVCRASH_REG_SP, sp);
    rvcrash_async_thread_state_set_reg(&s, RVCRASH_REG_FP, fp);
    rvcrash_async_thread_state_set_reg(&s, RVCRASH_X86_64_RAX, 0xAAAA);
    rvcrash_async_thread_state_set_reg(&s, RVCRASH_X86_64_R13, 0x1313);
    return s;
}

uint64_t addr(const void* p) {
    return reinterpret_cast<uint64_t>(p);
}

rvcrash_async_cfe_entry entry(uint32_t encoding) {
    rvcrash_async_cfe_entry e;
    // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
    // returns a value.
    EXPECT_EQ(rvcrash_async_cfe_entry_init(&e, CPU_TYPE_X86_64, encoding), 0);
    return e;
}

} // namespace

TEST(CompactUnwindTest, FrameBasedEntriesRestoreTheCallerFromTheFramePointer) {
    uint64_t stack[8] = {0, 0, 0x1111, 0x1212, /* fp: */ 0x7000, 0x401234, 0, 0};
    // The frame pointer refers to stack[4], which holds the caller's frame pointer, with the
    // return address in stack[5]. The caller's stack pointer is therefore &stack[6]. The saved
    // registers begin 16 bytes lower, rbx in stack[2] and r12 in stack[3].
    const rvcrash_async_thread_state current = state(0x400100, addr(&stack[0]), addr(&stack[4]));
    const rvcrash_async_cfe_entry e = entry(0x01020011); // rbx, r12 at fp - 16
    rvcrash_async_thread_state next;
    ASSERT_EQ(rvcrash_async_cfe_entry_apply(rvcrash_async_task_self(), 0x400000, &current, &e, &next), 0);
    EXPECT_EQ(rvcrash_async_thread_state_get_reg(&next, RVCRASH_REG_IP), 0x401234u);
    EXPECT_EQ(rvcrash_async_thread_state_get_reg(&next, RVCRASH_REG_FP), 0x7000u);
    EXPECT_EQ(rvcrash_async_thread_state_get_reg(&next, RVCRASH_REG_SP), addr(&stack[6]));
    EXPECT_EQ(rvcrash_async_thread_state_get_reg(&next, RVCRASH_X86_64_RBX), 0x1111u);
    EXPECT_EQ(rvcrash_async_thread_state_get_reg(&next, RVCRASH_X86_64_R12), 0x1212u);
    // Callee-preserved registers carry over; volatile ones become unknown.
    EXPECT_EQ(rvcrash_async_thread_state_get_reg(&next, RVCRASH_X86_64_R13), 0x1313u);
    EXPECT_FALSE(rvcrash_async_thread_state_has_reg(&next, RVCRASH_X86_64_RAX));
    // The new pc was taken from the stack, so it points behind the call instruction rather than at
    // it.
    EXPECT_TRUE(next.pc_is_return_address);
}

TEST(CompactUnwindTest, FramelessEntriesFindTheReturnAddressAboveTheirStack) {
    // Immediate: 32 bytes with rbx, r12, r14 below the return address.
    uint64_t stack[8] = {0xB0, 0xC0, 0xE0, 0x405555, 0x99, 0, 0, 0};
    rvcrash_async_thread_state current = state(0x400100, addr(&stack[0]), 0x7000);
    rvcrash_async_thread_state next;
    rvcrash_async_cfe_entry e = entry(0x02040C01);
    ASSERT_EQ(rvcrash_async_cfe_entry_apply(rvcrash_async_task_self(), 0x400000, &current, &e, &next), 0);
    EXPECT_EQ(rvcrash_async_thread_state_get_reg(&next, RVCRASH_REG_IP), 0x405555u);
    // 32 bytes above the stack pointer is &stack[4], the caller's stack pointer. The return
    // address sits in the word below it, and the three saved registers fill stack[0] to stack[2].
    EXPECT_EQ(rvcrash_async_thread_state_get_reg(&next, RVCRASH_REG_SP), addr(&stack[4]));
    EXPECT_EQ(rvcrash_async_thread_state_get_reg(&next, RVCRASH_REG_FP), 0x7000u); // kept: rbp not saved
    EXPECT_EQ(rvcrash_async_thread_state_get_reg(&next, RVCRASH_X86_64_RBX), 0xB0u);
    EXPECT_EQ(rvcrash_async_thread_state_get_reg(&next, RVCRASH_X86_64_R12), 0xC0u);
    EXPECT_EQ(rvcrash_async_thread_state_get_reg(&next, RVCRASH_X86_64_R14), 0xE0u);

    // Indirect: the size (24) is read from the function's code at +0x1c, plus two words.
    uint8_t code[0x40] = {};
    const uint32_t size = 24;
    // The array plays the part of the function's machine code, and its address is passed as the
    // function address below, so the offset 0x1c in the encoding leads to this value.
    std::memcpy(code + 0x1C, &size, sizeof size);
    uint64_t stack2[8] = {0, 0, 0, 0xB1, 0x406666, 0, 0, 0};
    current = state(addr(code) + 0x30, addr(&stack2[0]), 0x7000);
    e = entry(0x031C4400);
    ASSERT_EQ(rvcrash_async_cfe_entry_apply(rvcrash_async_task_self(), addr(code), &current, &e, &next), 0);
    EXPECT_EQ(rvcrash_async_thread_state_get_reg(&next, RVCRASH_REG_IP), 0x406666u);
    // 24 bytes plus two words make 40, or five words: the return address is in stack2[4], rbx just
    // below it in stack2[3], and the caller's stack pointer is &stack2[5].
    EXPECT_EQ(rvcrash_async_thread_state_get_reg(&next, RVCRASH_REG_SP), addr(&stack2[5]));
    EXPECT_EQ(rvcrash_async_thread_state_get_reg(&next, RVCRASH_X86_64_RBX), 0xB1u);
}

// Each entry here decodes without error, so the expected code comes from applying it: a missing
// register or unreadable stack gives RVCRASH_ENOTFOUND, an address that wraps RVCRASH_EINVAL, and
// an entry this method cannot unwind with RVCRASH_ENOTSUP.
TEST(CompactUnwindTest, EntriesThatCannotBeAppliedSayWhy) {
    uint64_t stack[4] = {};
    rvcrash_async_thread_state next;
    struct Case {
        const char* what;
        rvcrash_async_thread_state current;
        uint32_t cpu;
        uint32_t encoding;
        int error;
    };
    rvcrash_async_thread_state noSp = state(0x400100, addr(stack), addr(stack));
    rvcrash_async_thread_state_clear_reg(&noSp, RVCRASH_REG_SP);
    rvcrash_async_thread_state noFp = state(0x400100, addr(stack), addr(stack));
    rvcrash_async_thread_state_clear_reg(&noFp, RVCRASH_REG_FP);
    // The wrapping frame pointer is 2^64 - 9, which leaves nine bytes for the two words that would
    // have to be read there. The frame pointer 16 is a valid number but lies in the unmapped first
    // page.
    const Case cases[] = {
        {"frameless without sp", noSp, CPU_TYPE_X86_64, 0x02040C01, RVCRASH_ENOTFOUND},
        {"frame without fp", noFp, CPU_TYPE_X86_64, 0x01020011, RVCRASH_ENOTFOUND},
        {"frame pointer into unmapped memory", state(0x400100, addr(stack), 16), CPU_TYPE_X86_64, 0x01020011,
         RVCRASH_ENOTFOUND},
        {"frame pointer that wraps", state(0x400100, addr(stack), ~uint64_t{0} - 8), CPU_TYPE_X86_64,
         0x01020011, RVCRASH_EINVAL},
        {"described by DWARF", state(0x400100, addr(stack), addr(stack)), CPU_TYPE_X86_64, 0x04000010,
         RVCRASH_ENOTSUP},
        {"no unwind information", state(0x400100, addr(stack), addr(stack)), CPU_TYPE_X86_64, 0,
         RVCRASH_ENOTSUP},
        {"another CPU's entry", state(0x400100, addr(stack), addr(stack)), CPU_TYPE_ARM64, 0x02000000,
         RVCRASH_ENOTSUP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rvcrash_async_cfe_entry e;
        ASSERT_EQ(rvcrash_async_cfe_entry_init(&e, c.cpu, c.encoding), 0);
        EXPECT_EQ(rvcrash_async_cfe_entry_apply(rvcrash_async_task_self(), 0x400000, &c.current, &e, &next),
                  c.error);
    }
}

namespace {

// The image the cursor's test unwinder reads.
const rvcrash_async_macho* gCursorImage = nullptr;

// A frame reader has no parameter for an image of the test's choosing, so the image comes from the
// global, which must be set before the cursor takes a step.
int imageReader(rvcrash_async_image_list*, const rvcrash_async_thread_state* current,
                const rvcrash_async_thread_state*, rvcrash_async_thread_state* next) {
    return rvcrash_async_cfe_frame_reader_image(rvcrash_async_task_self(), gCursorImage, current, next);
}

} // namespace

TEST(CompactUnwindTest, TheFrameReaderUnwindsThroughAnImageAndHandsOverWhatItCannot) {
    // Code: a frameless leaf at +0x00 (16 bytes of stack), a frame-based function at +0x40, a
    // function without unwind information at +0x80, one described by DWARF at +0xc0.
    UnwindInfoBuilder table;
    // In the leaf's encoding the size field 0x02 means two words, 16 bytes. The frame-based
    // function saves no registers besides the frame pointer.
    table.regularPage({{0x00, 0x02020000}, {0x40, 0x01000000}, {0x80, 0}, {0xC0, 0x04000100}}).end(0x100);
    LoadedImage loaded = imageWith(table, CPU_TYPE_X86_64, 0x100);
    rvcrash_async_macho image;
    ASSERT_EQ(rvcrash_async_macho_init(&image, rvcrash_async_task_self(), "t", loaded.address()), 0);
    gCursorImage = &image;

    // The leaf's caller is the frame-based function; its caller in turn has no unwind information.
    uint64_t stack[8] = {};
    stack[1] = loaded.addressOf(text(0x48)); // the leaf's return address, at sp + 16 - 8
    stack[4] = 0;                            // the frame-based function's frame: caller fp
    stack[5] = loaded.addressOf(text(0x90)); //   and return address
    // The leaf leaves the frame pointer alone, so the value set here already belongs to the
    // frame-based function and is used in the second step.
    const rvcrash_async_thread_state first =
        state(loaded.addressOf(text(0x08)), addr(&stack[0]), addr(&stack[4]));

    rvcrash_async_cursor cursor;
    ASSERT_EQ(rvcrash_async_cursor_init(&cursor, nullptr, &first), 0);
    const rvcrash_async_frame_reader readers[] = {imageReader};
    std::vector<uint64_t> pcs;
    int err = 0;
    // The first step delivers the starting state itself and the next two unwind one frame each.
    // The fourth fails because the pc at 0x90 belongs to the function whose encoding is 0.
    while ((err = rvcrash_async_cursor_next_with(&cursor, readers, 1)) == 0) {
        uint64_t pc = 0;
        rvcrash_async_cursor_get_reg(&cursor, RVCRASH_REG_IP, &pc);
        pcs.push_back(pc);
    }
    EXPECT_EQ(pcs, (std::vector<uint64_t>{loaded.addressOf(text(0x08)), loaded.addressOf(text(0x48)),
                                          loaded.addressOf(text(0x90))}));
    EXPECT_EQ(err, RVCRASH_FRAME_ENOFRAME); // mode 0: nothing to unwind with

    rvcrash_async_thread_state next;
    struct Case {
        const char* what;
        uint64_t pc;
        int error;
    };
    // These all answer RVCRASH_FRAME_ENOTSUP, which leaves the frame to another reader. That
    // differs from the encoding 0 above, where the table does cover the function but describes no
    // frame.
    for (const Case& c :
         {Case{"described by DWARF", loaded.addressOf(text(0xC4)), RVCRASH_FRAME_ENOTSUP},
          Case{"past the last function", loaded.addressOf(text(0x100)), RVCRASH_FRAME_ENOTSUP},
          Case{"before the first function", loaded.address() + 4, RVCRASH_FRAME_ENOTSUP},
          Case{"outside the image", 0x1000, RVCRASH_FRAME_ENOTSUP}}) {
        SCOPED_TRACE(c.what);
        const rvcrash_async_thread_state s = state(c.pc, addr(&stack[0]), addr(&stack[4]));
        EXPECT_EQ(rvcrash_async_cfe_frame_reader_image(rvcrash_async_task_self(), &image, &s, &next),
                  c.error);
    }
    rvcrash_async_thread_state noPc;
    // Without a pc there is nothing to look up, so the frame itself is reported as bad.
    EXPECT_EQ(rvcrash_async_cfe_frame_reader_image(rvcrash_async_task_self(), &image, &noPc, &next),
              RVCRASH_FRAME_EBADFRAME);
    rvcrash_async_macho_free(&image);

    // A table the reader refuses, and an image without one.
    LoadedImage badVersion = imageWith(table, CPU_TYPE_X86_64, 0x100);
    // Changes the version at the start of the section, so the table is found but the reader
    // refuses it.
    badVersion.put32(badVersion.offsetOf({"__TEXT", "__unwind_info", 0}), 2);
    LoadedImage noTable =
        MachOImageBuilder(CPU_TYPE_X86_64).section("__TEXT", "__text", std::vector<uint8_t>(0x100)).load();
    // Both tuples must have the same type to share one braced list, and the casts give the errors
    // the plain int type that the call returns.
    for (auto [what, img, error] : {std::tuple{"bad version", &badVersion, int(RVCRASH_FRAME_EINVAL)},
                                    std::tuple{"no table", &noTable, int(RVCRASH_FRAME_ENOTSUP)}}) {
        SCOPED_TRACE(what);
        ASSERT_EQ(rvcrash_async_macho_init(&image, rvcrash_async_task_self(), "t", img->address()), 0);
        const rvcrash_async_thread_state s =
            state(img->addressOf(text(0x08)), addr(&stack[0]), addr(&stack[4]));
        EXPECT_EQ(rvcrash_async_cfe_frame_reader_image(rvcrash_async_task_self(), &image, &s, &next), error);
        rvcrash_async_macho_free(&image);
    }
}

#endif

TEST(CompactUnwindTest, ImagesOfOtherFormatsAreLeftToTheNextUnwinder) {
    // Every image of this process is ELF: the unwinder hands each frame on.
    rvcrash_async_thread_state s;
    // The address of a function in this test program serves as a pc that lies inside a loaded ELF
    // image.
    rvcrash_async_thread_state_set_reg(&s, RVCRASH_REG_IP, reinterpret_cast<uint64_t>(&decode));
    rvcrash_async_thread_state_set_reg(&s, RVCRASH_REG_SP, reinterpret_cast<uint64_t>(&s));
    rvcrash_async_thread_state next;
    EXPECT_EQ(rvcrash_async_cfe_frame_reader(rvcrash_async_image_list_shared(), &s, nullptr, &next),
              RVCRASH_FRAME_ENOTSUP);
    // Without an image list the answer is the same, so the frame still passes to the next
    // unwinder.
    EXPECT_EQ(rvcrash_async_cfe_frame_reader(nullptr, &s, nullptr, &next), RVCRASH_FRAME_ENOTSUP);
}
