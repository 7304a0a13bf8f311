/*
 * Finds the compact unwind encoding for a code address in a Mach-O __unwind_info section and uses
 * it to compute the caller's registers. Control runs from the image list to one image, then to its
 * mapped section: the reader is initialized, the address is looked up in a two-level table, the
 * 32-bit encoding is decoded into an entry, and the entry is applied to the current thread state
 * to fill the next one. The reader must be initialized before a lookup, and an entry before it is
 * applied. Entries that point to DWARF data are recognized but not applied here.
 */
#include "crash/CompactUnwind.h"

#include "crash/AsyncImageList.h"
#include "crash/DwarfCfi.h"
#include "crash/MachOFormat.h"
#include "crash/MachOImage.h"
#include "crash/ThreadState.h"

namespace crash {

using namespace macho;

namespace {

// Encoding fields shared by the CPU types.
constexpr uint32_t kModeMask = 0x0F000000;

// x86 and x86-64.
constexpr uint32_t kX86ModeFrame = 0x01000000;
constexpr uint32_t kX86ModeStackImmediate = 0x02000000;
constexpr uint32_t kX86ModeStackIndirect = 0x03000000;
constexpr uint32_t kX86ModeDwarf = 0x04000000;
constexpr uint32_t kX86FrameRegisters = 0x00007FFF;
constexpr uint32_t kX86FrameOffset = 0x00FF0000;
// The same bits as the frame offset; the mode decides which of the two meanings holds.
constexpr uint32_t kX86StackSize = 0x00FF0000;
constexpr uint32_t kX86StackAdjust = 0x0000E000;
constexpr uint32_t kX86StackRegisterCount = 0x00001C00;
constexpr uint32_t kX86StackPermutation = 0x000003FF;
constexpr uint32_t kDwarfSectionOffset = 0x00FFFFFF;

// 64-bit ARM.
constexpr uint32_t kArm64ModeFrameless = 0x02000000;
// Mode numbers are reused between CPU types: 0x03000000 is DWARF here but the indirect stack size
// on x86. An encoding can therefore be read only together with its CPU type.
constexpr uint32_t kArm64ModeDwarf = 0x03000000;
constexpr uint32_t kArm64ModeFrame = 0x04000000;
constexpr uint32_t kArm64FramelessStackSize = 0x00FFF000;

// DWARF register numbers.
constexpr uint32_t kArm64DwarfLr = 30;
constexpr uint32_t kArm64DwarfX19 = 19;

// Shifts the masked bits down to bit 0, so the masks above are enough to describe a field:
// 0x02031400 with mask 0x00FF0000 gives 3, and with 0x00001C00 gives 5. The mask must have at
// least one bit set, or the search for its lowest bit has no end.
uint32_t field(uint32_t encoding, uint32_t mask) {
    uint32_t shift = 0;
    while (((mask >> shift) & 1) == 0)
        ++shift;
    return (encoding & mask) >> shift;
}

// The encoding's register numbers (1 to 6; 0 is none) as DWARF numbers; false for 7.
bool x86Register(uint32_t cpu_type, uint32_t reg, uint32_t* dwarf) {
    // x86-64: rbx, r12, r13, r14, r15, rbp. x86: ebx, ecx, edx, edi, esi, ebp.
    static constexpr uint32_t kX86_64[] = {RVCRASH_ASYNC_CFE_REG_NONE, 3, 12, 13, 14, 15, 6};
    static constexpr uint32_t kX86[] = {RVCRASH_ASYNC_CFE_REG_NONE, 3, 1, 2, 7, 6, 5};
    // A 3-bit slot can hold 7, which names no register and would index past the tables.
    if (reg > 6)
        return false;
    *dwarf = cpu_type == CPU_TYPE_X86_64 ? kX86_64[reg] : kX86[reg];
    return true;
}

// The register list of a frameless function: `count` registers (at most 6) encoded as a
// permutation number, each digit an index among the registers not yet used.
bool decodePermutation(uint32_t cpu_type, uint32_t count, uint32_t permutation,
                       rvcrash_async_cfe_entry* entry) {
    // The count field has three bits and can hold 7, but there are just six registers to save and
    // six places in the arrays below.
    if (count > 6)
        return false;
    uint32_t digits[6] = {};
    // Each position i has (6 - i) choices; the number is read digit by digit from the first.
    uint32_t radix[6] = {};
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t r = 1;
        for (uint32_t j = i + 1; j < count; ++j)
            r *= 6 - j;
        // The weight of digit i is the number of ways to fill the positions after it. For three
        // registers the weights are 20, 4 and 1.
        radix[i] = r;
    }
    for (uint32_t i = 0; i < count; ++i) {
        // With two registers the weights are 5 and 1, so permutation 7 gives the digits 1 and 2.
        digits[i] = permutation / radix[i];
        permutation -= digits[i] * radix[i];
    }
    bool used[7] = {};
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t seen = 0;
        uint32_t reg = 0;
        // Counts through the registers not yet taken until the digit is reached. Digits 1 and 2
        // pick register 2 first; then 1, 3, 4, 5, 6 remain and digit 2 picks 4. On x86-64 that is
        // r12 and r14.
        for (uint32_t u = 1; u <= 6; ++u) {
            if (used[u])
                continue;
            if (seen == digits[i]) {
                reg = u;
                break;
            }
            ++seen;
        }
        // The digit was larger than the number of registers left, as with one register and
        // permutation 9, so the encoding is malformed.
        if (reg == 0)
            return false;
        used[reg] = true;
        if (!x86Register(cpu_type, reg, &entry->register_list[i]))
            return false;
    }
    // Set only once the whole list has decoded, so a failed decode leaves the count as it was.
    entry->register_count = count;
    return true;
}

rvcrash_error_t decodeX86(rvcrash_async_cfe_entry* entry, uint32_t encoding) {
    // Sizes and offsets in x86 encodings are counted in machine words, so the same field gives
    // twice as many bytes on x86-64.
    const uint32_t word = entry->cpu_type == CPU_TYPE_X86_64 ? 8 : 4;
    switch (encoding & kModeMask) {
    case 0:
        entry->type = RVCRASH_ASYNC_CFE_TYPE_NONE;
        return RVCRASH_ESUCCESS;
    case kX86ModeFrame: {
        entry->type = RVCRASH_ASYNC_CFE_TYPE_FRAME_PTR;
        // The saved registers lie below the frame pointer. A field of 2 on x86-64 becomes -16. The
        // product is widened before it is negated, since it is unsigned.
        entry->stack_offset = -static_cast<int64_t>(field(encoding, kX86FrameOffset) * word);
        const uint32_t regs = field(encoding, kX86FrameRegisters);
        // Five 3-bit slots, from the lowest address up; empty slots keep their place.
        entry->register_count = 5;
        for (uint32_t i = 0; i < 5; ++i)
            if (!x86Register(entry->cpu_type, (regs >> (3 * i)) & 0x7, &entry->register_list[i]))
                return RVCRASH_ENOTSUP;
        return RVCRASH_ESUCCESS;
    }
    case kX86ModeStackImmediate:
    case kX86ModeStackIndirect: {
        const bool indirect = (encoding & kModeMask) == kX86ModeStackIndirect;
        entry->type =
            indirect ? RVCRASH_ASYNC_CFE_TYPE_FRAMELESS_INDIRECT : RVCRASH_ASYNC_CFE_TYPE_FRAMELESS_IMMD;
        entry->stack_offset =
            indirect ? field(encoding, kX86StackSize) : field(encoding, kX86StackSize) * word;
        // For the indirect form stack_offset is not a size but the distance from the function's
        // start to a 32-bit size in its code, so it is not scaled by the word. The adjustment is
        // in words: a field of 3 adds 24 bytes on x86-64.
        entry->stack_adjust = indirect ? field(encoding, kX86StackAdjust) * word : 0;
        if (!decodePermutation(entry->cpu_type, field(encoding, kX86StackRegisterCount),
                               field(encoding, kX86StackPermutation), entry))
            return RVCRASH_ENOTSUP;
        return RVCRASH_ESUCCESS;
    }
    case kX86ModeDwarf:
        entry->type = RVCRASH_ASYNC_CFE_TYPE_DWARF;
        // Here stack_offset carries an offset into the DWARF unwind section and has nothing to do
        // with the stack.
        entry->stack_offset = encoding & kDwarfSectionOffset;
        return RVCRASH_ESUCCESS;
    default:
        return RVCRASH_ENOTSUP;
    }
}

// The pairs x19/x20 ... x27/x28 that the encoding says are saved, highest pair first, each pair
// as its odd register then its even one.
void arm64SavedPairs(rvcrash_async_cfe_entry* entry, uint32_t encoding) {
    for (int pair = 4; pair >= 0; --pair) {
        if ((encoding & (1u << pair)) == 0)
            continue;
        const uint32_t low = kArm64DwarfX19 + 2 * static_cast<uint32_t>(pair);
        // Appends at register_count, which entry_init has zeroed. The list runs from the lowest
        // address up, and within a pair the even register comes first: x20, then x19. This puts
        // x19 in the highest slot.
        entry->register_list[entry->register_count++] = low + 1;
        entry->register_list[entry->register_count++] = low;
    }
}

rvcrash_error_t decodeArm64(rvcrash_async_cfe_entry* entry, uint32_t encoding) {
    switch (encoding & kModeMask) {
    case 0:
        entry->type = RVCRASH_ASYNC_CFE_TYPE_NONE;
        return RVCRASH_ESUCCESS;
    case kArm64ModeFrameless:
        entry->type = RVCRASH_ASYNC_CFE_TYPE_FRAMELESS_IMMD;
        // The size is counted in units of 16 bytes, so a field of 2 means 32 bytes.
        entry->stack_offset = field(encoding, kArm64FramelessStackSize) * 16;
        // Tells the apply step to take the caller's address from the link register. Without this
        // it would read it from the top of the stack area, as on x86.
        entry->return_address_register = kArm64DwarfLr;
        arm64SavedPairs(entry, encoding);
        return RVCRASH_ESUCCESS;
    case kArm64ModeDwarf:
        entry->type = RVCRASH_ASYNC_CFE_TYPE_DWARF;
        entry->stack_offset = encoding & kDwarfSectionOffset;
        return RVCRASH_ESUCCESS;
    case kArm64ModeFrame:
        entry->type = RVCRASH_ASYNC_CFE_TYPE_FRAME_PTR;
        arm64SavedPairs(entry, encoding);
        // Needs the register count, so the pairs are decoded first. With x19 to x22 saved the
        // count is 4 and the offset -32: x22 lies at fp - 32 and x19 at fp - 8.
        entry->stack_offset = -8 * static_cast<int64_t>(entry->register_count);
        return RVCRASH_ESUCCESS;
    default:
        return RVCRASH_ENOTSUP;
    }
}

bool knownCpu(uint32_t cpu_type) {
    return cpu_type == CPU_TYPE_X86 || cpu_type == CPU_TYPE_X86_64 || cpu_type == CPU_TYPE_ARM64;
}

// Offsets count from the start of the section, whose address in the task serves as the base. A
// read that fails is reported to the caller and must be checked before the value is used.
rvcrash_error_t readCfe32(const rvcrash_async_cfe_reader* reader, uint64_t offset, uint32_t* value) {
    return rvcrash_async_mobject_read_uint32(reader->mobj, reader->byteorder, reader->mobj->task_address,
                                             static_cast<int64_t>(offset), value);
}

rvcrash_error_t readCfe16(const rvcrash_async_cfe_reader* reader, uint64_t offset, uint16_t* value) {
    return rvcrash_async_mobject_read_uint16(reader->mobj, reader->byteorder, reader->mobj->task_address,
                                             static_cast<int64_t>(offset), value);
}

// Whether count entries of `size` bytes at `offset` of the section lie inside it.
bool tableInside(const rvcrash_async_cfe_reader* reader, uint64_t offset, uint64_t count, uint64_t size) {
    const uint64_t length = count * size; // count and size are below 2^32 each
    // An empty table has no bytes to map, so it is enough that its offset does not lie beyond the
    // section.
    if (length == 0)
        return offset <= reader->mobj->length;
    return rvcrash_async_mobject_remap_address(reader->mobj, reader->mobj->task_address,
                                               static_cast<int64_t>(offset), length) != nullptr;
}

// Entries of `size` bytes at `table` whose first word gives the entry's start: base + (word & mask).
bool startAt(const rvcrash_async_cfe_reader* reader, uint64_t table, uint32_t index, uint32_t size,
             uint64_t base, uint32_t mask, uint64_t* start) {
    uint32_t word = 0;
    if (readCfe32(reader, table + uint64_t(index) * size, &word) != RVCRASH_ESUCCESS)
        return false;
    *start = base + (word & mask);
    return true;
}

// Binary search of `count` such entries, sorted by start: the last one starting at or below target.
// -1 when the first already starts above it, or a read fails.
int64_t searchTable(const rvcrash_async_cfe_reader* reader, uint64_t table, uint32_t count, uint32_t size,
                    uint64_t base, uint32_t mask, uint64_t target) {
    int64_t low = 0;
    int64_t high = static_cast<int64_t>(count) - 1;
    int64_t found = -1;
    while (low <= high) {
        const int64_t mid = low + (high - low) / 2;
        uint64_t start = 0;
        if (!startAt(reader, table, static_cast<uint32_t>(mid), size, base, mask, &start))
            return -1;
        if (start <= target) {
            // This entry may be the answer, but a later one may also start at or below the target,
            // so the search goes on to the right. With starts 0, 16 and 32 and target 20, it notes
            // index 1, rejects index 2 and returns 1.
            found = mid;
            low = mid + 1;
        } else {
            high = mid - 1;
        }
    }
    return found;
}

} // namespace

rvcrash_error_t rvcrash_async_cfe_reader_init(rvcrash_async_cfe_reader* reader,
                                              const rvcrash_async_mobject* mobj, uint32_t cpu_type) {
    reader->mobj = mobj;
    reader->cpu_type = cpu_type;
    reader->byteorder = rvcrash_async_byteorder_direct();
    if (!knownCpu(cpu_type))
        return RVCRASH_ENOTSUP;
    // The whole header must be inside the section before any of its words are read.
    if (rvcrash_async_mobject_remap_address(mobj, mobj->task_address, 0, kUnwindHeaderSize) == nullptr)
        return RVCRASH_EINVAL;
    // The order of this list is the layout in the file: seven 32-bit words, with word i at byte 4
    // * i.
    uint32_t* fields[] = {&reader->header.version,
                          &reader->header.common_encodings_offset,
                          &reader->header.common_encodings_count,
                          &reader->header.personality_offset,
                          &reader->header.personality_count,
                          &reader->header.index_offset,
                          &reader->header.index_count};
    for (uint32_t i = 0; i < 7; ++i)
        if (readCfe32(reader, 4 * i, fields[i]) != RVCRASH_ESUCCESS)
            return RVCRASH_EINVAL;
    if (reader->header.version != kUnwindSectionVersion)
        return RVCRASH_ENOTSUP;
    return RVCRASH_ESUCCESS;
}

// The first-level index picks a page and the page picks the function. The results count only when
// RVCRASH_ESUCCESS is returned. ENOTFOUND means that the table does not cover the address, EINVAL
// that the data cannot be read or makes no sense.
rvcrash_error_t rvcrash_async_cfe_reader_find_pc(const rvcrash_async_cfe_reader* reader, uint64_t pc_offset,
                                                 uint32_t* function_offset, uint32_t* encoding) {
    const rvcrash_async_cfe_header& h = reader->header;
    if (!tableInside(reader, h.common_encodings_offset, h.common_encodings_count, 4) ||
        !tableInside(reader, h.index_offset, h.index_count, kUnwindIndexEntrySize))
        return RVCRASH_EINVAL;
    if (h.index_count < 2) // no entry besides the end marker
        return RVCRASH_ENOTFOUND;

    // First level: entries 0 to count - 2, each covering up to the next one's function offset.
    constexpr uint32_t kAll = 0xFFFFFFFF;
    // The search leaves out the last index entry, which only marks the end of the last range. That
    // is also why entry first + 1 can be read below without going past the table.
    const int64_t first =
        searchTable(reader, h.index_offset, h.index_count - 1, kUnwindIndexEntrySize, 0, kAll, pc_offset);
    if (first < 0)
        return RVCRASH_ENOTFOUND;
    uint64_t firstStart = 0, nextStart = 0;
    uint32_t pageOffset = 0;
    const uint64_t entryAt = uint64_t(h.index_offset) + uint64_t(first) * kUnwindIndexEntrySize;
    if (!startAt(reader, h.index_offset, static_cast<uint32_t>(first), kUnwindIndexEntrySize, 0, kAll,
                 &firstStart) ||
        !startAt(reader, h.index_offset, static_cast<uint32_t>(first + 1), kUnwindIndexEntrySize, 0, kAll,
                 &nextStart) ||
        readCfe32(reader, entryAt + 4, &pageOffset) != RVCRASH_ESUCCESS)
        return RVCRASH_EINVAL;
    // The search has no upper limit, so an address beyond the end marker lands on the last real
    // entry and is rejected here.
    if (pc_offset >= nextStart)
        return RVCRASH_ENOTFOUND;
    if (pageOffset == 0) // an index entry without a page: no function here
        return RVCRASH_ENOTFOUND;

    uint32_t kind = 0;
    if (readCfe32(reader, pageOffset, &kind) != RVCRASH_ESUCCESS)
        return RVCRASH_EINVAL;
    uint16_t entriesOffset = 0, entryCount = 0;
    if (readCfe16(reader, uint64_t(pageOffset) + 4, &entriesOffset) != RVCRASH_ESUCCESS ||
        readCfe16(reader, uint64_t(pageOffset) + 6, &entryCount) != RVCRASH_ESUCCESS)
        return RVCRASH_EINVAL;
    // The offset in the page header counts from the start of the page, not of the section.
    const uint64_t entries = uint64_t(pageOffset) + entriesOffset;

    if (kind == UNWIND_SECOND_LEVEL_REGULAR) {
        if (!tableInside(reader, entries, entryCount, kRegularEntrySize))
            return RVCRASH_EINVAL;
        // Regular entries hold full 32-bit function offsets, so the base is 0 and no bits are
        // masked away. An empty page gives -1 as well.
        const int64_t found = searchTable(reader, entries, entryCount, kRegularEntrySize, 0, kAll, pc_offset);
        if (found < 0)
            return RVCRASH_ENOTFOUND;
        const uint64_t at = entries + uint64_t(found) * kRegularEntrySize;
        if (readCfe32(reader, at, function_offset) != RVCRASH_ESUCCESS ||
            readCfe32(reader, at + 4, encoding) != 0)
            return RVCRASH_EINVAL;
        return RVCRASH_ESUCCESS;
    }
    if (kind != UNWIND_SECOND_LEVEL_COMPRESSED)
        return RVCRASH_EINVAL;

    uint16_t encodingsOffset = 0, encodingsCount = 0;
    if (readCfe16(reader, uint64_t(pageOffset) + 8, &encodingsOffset) != RVCRASH_ESUCCESS ||
        readCfe16(reader, uint64_t(pageOffset) + 10, &encodingsCount) != RVCRASH_ESUCCESS)
        return RVCRASH_EINVAL;
    if (!tableInside(reader, entries, entryCount, kCompressedEntrySize))
        return RVCRASH_EINVAL;
    // A compressed entry packs both values into one word. Its low 24 bits count from the function
    // offset of the first-level entry: with a first-level start of 0x10000, the word 0x05000040
    // means function 0x10040 and encoding index 5.
    constexpr uint32_t kOffsetBits = 0x00FFFFFF; // the rest is the encoding's index
    const int64_t found =
        searchTable(reader, entries, entryCount, kCompressedEntrySize, firstStart, kOffsetBits, pc_offset);
    if (found < 0)
        return RVCRASH_ENOTFOUND;
    uint32_t word = 0;
    if (readCfe32(reader, entries + uint64_t(found) * kCompressedEntrySize, &word) != RVCRASH_ESUCCESS)
        return RVCRASH_EINVAL;
    const uint64_t start = firstStart + (word & kOffsetBits);
    // The sum is formed in 64 bits and can exceed the 32-bit result, which would otherwise be cut
    // to a wrong function.
    if (start > UINT32_MAX)
        return RVCRASH_EINVAL;
    const uint32_t index = word >> 24;
    if (index < h.common_encodings_count) {
        if (readCfe32(reader, uint64_t(h.common_encodings_offset) + 4 * uint64_t(index), encoding) != 0)
            return RVCRASH_EINVAL;
    } else {
        // Indexes below the common count refer to the table shared by the section's pages, and the
        // rest continue in the page's own table. With 3 common encodings, index 5 is the page's
        // entry 2.
        const uint32_t own = index - h.common_encodings_count;
        if (own >= encodingsCount ||
            readCfe32(reader, uint64_t(pageOffset) + encodingsOffset + 4 * uint64_t(own), encoding) != 0)
            return RVCRASH_EINVAL;
    }
    *function_offset = static_cast<uint32_t>(start);
    return RVCRASH_ESUCCESS;
}

rvcrash_error_t rvcrash_async_cfe_entry_init(rvcrash_async_cfe_entry* entry, uint32_t cpu_type,
                                             uint32_t encoding) {
    *entry = {};
    entry->cpu_type = cpu_type;
    entry->return_address_register = RVCRASH_ASYNC_CFE_REG_NONE;
    // Zero can be a real DWARF register number, so unused places are marked with the none value,
    // which the apply step skips.
    for (uint32_t& reg : entry->register_list)
        reg = RVCRASH_ASYNC_CFE_REG_NONE;
    if (cpu_type == CPU_TYPE_X86 || cpu_type == CPU_TYPE_X86_64)
        return decodeX86(entry, encoding);
    if (cpu_type == CPU_TYPE_ARM64)
        return decodeArm64(entry, encoding);
    return RVCRASH_ENOTSUP;
}

} // namespace crash

namespace crash {

namespace {

#if defined(__x86_64__)
constexpr uint32_t kHostCpuType = macho::CPU_TYPE_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t kHostCpuType = macho::CPU_TYPE_ARM64;
#endif

// Reads one stack word in the thread's register size; a 4-byte word is widened with zeros.
rvcrash_error_t readWord(rvcrash_async_task_t task, uint64_t address, uint32_t size, uint64_t* value) {
    if (size == 8)
        return rvcrash_async_task_read_uint64(task, rvcrash_async_byteorder_direct(), address, 0, value);
    uint32_t v = 0;
    const rvcrash_error_t err =
        rvcrash_async_task_read_uint32(task, rvcrash_async_byteorder_direct(), address, 0, &v);
    *value = v;
    return err;
}

uint64_t lookupPc(const rvcrash_async_thread_state* state) {
    const uint64_t pc = rvcrash_async_thread_state_get_reg(state, RVCRASH_REG_IP);
    // A return address points past the call, and when the call is a function's last instruction it
    // already belongs to the next function. One byte back is inside the call: 0x1010 is looked up
    // as 0x100F. The program counter of the interrupted frame is used as it is.
    return state->pc_is_return_address && pc > 0 ? pc - 1 : pc;
}

} // namespace

rvcrash_error_t rvcrash_async_cfe_entry_apply(rvcrash_async_task_t task, uint64_t function_address,
                                              const rvcrash_async_thread_state* current,
                                              const rvcrash_async_cfe_entry* entry,
                                              rvcrash_async_thread_state* next) {
    // Entries for 32-bit x86 can be decoded but are not applied, since the register mapping and
    // thread state are those of the running CPU.
    if (entry->cpu_type != kHostCpuType)
        return RVCRASH_ENOTSUP;
    const uint32_t r = rvcrash_async_thread_state_get_greg_size(current);
    // Starts from the current registers and drops those a call does not preserve; the steps below
    // then overwrite what the frame saved. `next` must be a separate object, because `current` is
    // still read after this. On an error `next` may be left partly filled.
    rvcrash_async_thread_state_copy(next, current);
    rvcrash_async_thread_state_clear_volatile_regs(next);

    uint64_t saved = 0; // address of the first saved-register slot
    switch (entry->type) {
    case RVCRASH_ASYNC_CFE_TYPE_FRAMELESS_IMMD:
    case RVCRASH_ASYNC_CFE_TYPE_FRAMELESS_INDIRECT: {
        if (!rvcrash_async_thread_state_has_reg(current, RVCRASH_REG_SP))
            return RVCRASH_ENOTFOUND;
        const uint64_t sp = rvcrash_async_thread_state_get_reg(current, RVCRASH_REG_SP);
        uint64_t size = static_cast<uint64_t>(entry->stack_offset);
        if (entry->type == RVCRASH_ASYNC_CFE_TYPE_FRAMELESS_INDIRECT) {
            uint32_t coded = 0;
            uint64_t at = 0;
            if (!rvcrash_async_address_apply_offset(function_address, entry->stack_offset, &at))
                return RVCRASH_EINVAL;
            const rvcrash_error_t err =
                rvcrash_async_task_read_uint32(task, rvcrash_async_byteorder_direct(), at, 0, &coded);
            if (err != RVCRASH_ESUCCESS)
                return err;
            // The size stored in the function's code covers just the explicit stack allocation;
            // the adjustment adds the rest. A coded 0x1000 with an adjustment of 24 gives 0x1018.
            size = uint64_t(coded) + entry->stack_adjust;
        }
        uint64_t newSp = 0;
        if (__builtin_add_overflow(sp, size, &newSp))
            return RVCRASH_EINVAL;
        const uint64_t slots = uint64_t(r) * entry->register_count;
        uint64_t pc = 0;
        // No register is named, so the return address is in the top word of the stack area, with
        // the saved registers just below. For sp 0x1000, size 0x20 and two 8-byte registers, the
        // new sp is 0x1020, the return address is at 0x1018 and the registers start at 0x1008.
        if (entry->return_address_register == RVCRASH_ASYNC_CFE_REG_NONE) {
            if (newSp < r + slots)
                return RVCRASH_EINVAL;
            const rvcrash_error_t err = readWord(task, newSp - r, r, &pc);
            if (err != RVCRASH_ESUCCESS)
                return err;
            saved = newSp - r - slots;
        } else {
            uint32_t ra = 0;
            if (!rvcrash_async_thread_state_map_dwarf_reg(entry->return_address_register, &ra) ||
                !rvcrash_async_thread_state_has_reg(current, ra))
                return RVCRASH_ENOTFOUND;
            pc = rvcrash_async_thread_state_get_reg(current, ra);
            // Keeps the subtraction below from wrapping to a huge address when the stack pointer
            // is corrupt.
            if (newSp < slots)
                return RVCRASH_EINVAL;
            // With the return address in a register, the saved registers reach right up to the new
            // stack pointer.
            saved = newSp - slots;
        }
        rvcrash_async_thread_state_set_reg(next, RVCRASH_REG_SP, newSp);
        rvcrash_async_thread_state_set_reg(next, RVCRASH_REG_IP, pc);
        break;
    }
    case RVCRASH_ASYNC_CFE_TYPE_FRAME_PTR: {
        if (!rvcrash_async_thread_state_has_reg(current, RVCRASH_REG_FP))
            return RVCRASH_ENOTFOUND;
        const uint64_t fp = rvcrash_async_thread_state_get_reg(current, RVCRASH_REG_FP);
        uint64_t newSp = 0;
        // The frame pointer points at the caller's frame pointer, followed by the return address.
        // With fp 0x2000 and 8-byte words these are at 0x2000 and 0x2008, and the caller's sp is
        // 0x2010. The overflow check also covers fp + r below.
        if (__builtin_add_overflow(fp, uint64_t(2) * r, &newSp))
            return RVCRASH_EINVAL;
        uint64_t callerFp = 0, pc = 0;
        rvcrash_error_t err = readWord(task, fp, r, &callerFp);
        if (err == RVCRASH_ESUCCESS)
            err = readWord(task, fp + r, r, &pc);
        if (err != RVCRASH_ESUCCESS)
            return err;
        // The offset is zero or negative, so the saved registers are at or below fp: -16 with fp
        // 0x2000 gives 0x1FF0.
        if (!rvcrash_async_address_apply_offset(fp, entry->stack_offset, &saved))
            return RVCRASH_EINVAL;
        rvcrash_async_thread_state_set_reg(next, RVCRASH_REG_SP, newSp);
        rvcrash_async_thread_state_set_reg(next, RVCRASH_REG_FP, callerFp);
        rvcrash_async_thread_state_set_reg(next, RVCRASH_REG_IP, pc);
        break;
    }
    default:
        return RVCRASH_ENOTSUP;
    }

    for (uint32_t i = 0; i < entry->register_count && i < RVCRASH_ASYNC_CFE_SAVED_REGISTER_MAX; ++i) {
        // The address follows from the index, not from the number of registers restored, so an
        // empty slot in an x86 frame still takes up its word.
        const uint64_t slot = saved + uint64_t(i) * r;
        const uint32_t dwarf = entry->register_list[i];
        if (dwarf == RVCRASH_ASYNC_CFE_REG_NONE)
            continue;
        uint32_t index = 0;
        if (!rvcrash_async_thread_state_map_dwarf_reg(dwarf, &index))
            return RVCRASH_ENOTSUP;
        uint64_t value = 0;
        const rvcrash_error_t err = readWord(task, slot, r, &value);
        if (err != RVCRASH_ESUCCESS)
            return err;
        rvcrash_async_thread_state_set_reg(next, index, value);
    }
    // The new program counter was a return address, so the next lookup must step back into the
    // call.
    next->pc_is_return_address = true;
    return RVCRASH_ESUCCESS;
}

int rvcrash_async_cfe_frame_reader_image(rvcrash_async_task_t task, const rvcrash_async_macho* image,
                                         const rvcrash_async_thread_state* current,
                                         rvcrash_async_thread_state* next) {
    if (!rvcrash_async_thread_state_has_reg(current, RVCRASH_REG_IP))
        return RVCRASH_FRAME_EBADFRAME;
    const uint64_t pc = lookupPc(current);
    if (!rvcrash_async_macho_contains_address(image, pc))
        return RVCRASH_FRAME_ENOTSUP;
    rvcrash_async_mobject section;
    // From here on the section is mapped, so each outcome below sets `result` and runs on to the
    // single release at the end.
    if (rvcrash_async_macho_map_section(image, "__TEXT", "__unwind_info", &section) != RVCRASH_ESUCCESS)
        return RVCRASH_FRAME_ENOTSUP;
    int result = RVCRASH_FRAME_ESUCCESS;
    rvcrash_async_cfe_reader reader;
    uint32_t functionOffset = 0, encoding = 0;
    rvcrash_async_cfe_entry entry;
    uint64_t function = 0;
    // The order of the chain matters: each test uses what the one before it filled in, and `entry`
    // holds nothing until entry_init has run. Function offsets in the table count from the image
    // header, hence the subtraction for the lookup and the addition before the apply step. An
    // encoding without unwind data and a failed apply both give ENOFRAME, while DWARF entries give
    // ENOTSUP.
    if (rvcrash_async_cfe_reader_init(&reader, &section, rvcrash_async_macho_cpu_type(image)) != 0)
        result = RVCRASH_FRAME_EINVAL;
    else if (rvcrash_async_cfe_reader_find_pc(&reader, pc - image->header_addr, &functionOffset, &encoding) !=
                 0 ||
             rvcrash_async_cfe_entry_init(&entry, reader.cpu_type, encoding) != 0)
        result = RVCRASH_FRAME_ENOTSUP;
    else if (entry.type == RVCRASH_ASYNC_CFE_TYPE_NONE)
        result = RVCRASH_FRAME_ENOFRAME;
    else if (entry.type == RVCRASH_ASYNC_CFE_TYPE_DWARF)
        result = RVCRASH_FRAME_ENOTSUP;
    else if (__builtin_add_overflow(image->header_addr, uint64_t(functionOffset), &function))
        result = RVCRASH_FRAME_EINVAL;
    else if (rvcrash_async_cfe_entry_apply(task, function, current, &entry, next) != RVCRASH_ESUCCESS)
        result = RVCRASH_FRAME_ENOFRAME;
    rvcrash_async_mobject_free(&section);
    return result;
}

int rvcrash_async_cfe_frame_reader(rvcrash_async_image_list* image_list,
                                   const rvcrash_async_thread_state* current,
                                   const rvcrash_async_thread_state*, rvcrash_async_thread_state* next) {
    if (!rvcrash_async_thread_state_has_reg(current, RVCRASH_REG_IP))
        return RVCRASH_FRAME_EBADFRAME;
    if (image_list == nullptr)
        return RVCRASH_FRAME_ENOTSUP;
    // Marks the list as being read for as long as `found` is in use. The mark must be taken back
    // on each path, so nothing between here and the matching call may return early.
    rvcrash_async_image_list_set_reading(image_list, true);
    int result = RVCRASH_FRAME_ENOTSUP;
    if (const rvcrash_async_image* found = rvcrash_async_image_list_find(image_list, lookupPc(current))) {
        rvcrash_async_macho image;
        // The image is freed only if its initialization succeeded; otherwise the result stays
        // ENOTSUP, as when no image holds the address.
        if (rvcrash_async_macho_init(&image, found->task, found->name, found->header_address) == 0) {
            result = rvcrash_async_cfe_frame_reader_image(found->task, &image, current, next);
            rvcrash_async_macho_free(&image);
        }
    }
    rvcrash_async_image_list_set_reading(image_list, false);
    return result;
}

} // namespace crash
