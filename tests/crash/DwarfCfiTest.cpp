// The DWARF unwinder, on call-frame entries built byte by byte and on this process's own stack.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <elf.h>
#include <fstream>
#include <iterator>
#include <thread>
#include <ucontext.h>
#include <vector>

#include "crash/AsyncImageList.h"
#include "crash/DwarfCfi.h"
#include "crash/ElfSymbols.h"
#include "crash/Error.h"
#include "crash/FrameCursor.h"

using namespace crash;

namespace {

// Builds a CIE followed by one FDE in a buffer, as .eh_frame lays them out.
struct EhFrame {
    // The start address that fde() writes is relative to where these bytes lie in memory, so a
    // copy of this object describes a different function address than the object it was copied
    // from.
    std::vector<uint8_t> bytes;
    // Where the FDE's length field begins; parse() starts reading the FDE there. It is 0, the
    // CIE's offset, until fde() has run.
    size_t fde_offset = 0;

    void u8(uint8_t v) { bytes.push_back(v); }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    // Overwrites four bytes that are already in the buffer, low byte first, for a length known
    // only once its entry is complete. The caller sees to it that at + 4 is within the buffer.
    void patch32(size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = static_cast<uint8_t>(v >> (8 * i));
    }
    // CIE: version 1, the given augmentation, code alignment 1, data alignment -8, RA column 16
    // (other alignments as their LEB128 bytes).
    void cie(const char* augmentation, std::vector<uint8_t> augmentation_data,
             std::vector<uint8_t> instructions, std::vector<uint8_t> code_alignment = {1},
             std::vector<uint8_t> data_alignment = {0x78}) {
        // Remembers where the length field lies; the zero written next holds its place until the
        // last line fills it in.
        const size_t start = bytes.size();
        u32(0);
        u32(0); // CIE id
        u8(1);
        for (const char* c = augmentation; *c; ++c)
            u8(static_cast<uint8_t>(*c));
        u8(0);
        for (uint8_t b : code_alignment)
            u8(b);
        for (uint8_t b : data_alignment)
            u8(b);
        u8(16); // return address column
        // Only an augmentation that begins with 'z' has a length and data after the return address
        // column. The length is written as one byte, which is a valid ULEB128 only below 128.
        if (augmentation[0] == 'z') {
            u8(static_cast<uint8_t>(augmentation_data.size()));
            for (uint8_t b : augmentation_data)
                u8(b);
        }
        for (uint8_t b : instructions)
            u8(b);
        // The length does not count its own four bytes. For "zR" with one data byte and three
        // instruction bytes the CIE takes 20 bytes, so 16 is stored.
        patch32(start, static_cast<uint32_t>(bytes.size() - start - 4));
    }
    // FDE with pc-relative signed 4-byte addresses (encoding 0x1b) for the function at
    // [kFunction, kFunction + range) from the buffer's start. The buffer must not move afterwards.
    static constexpr uint64_t kFunction = 0x10000;
    // Needs a single cie() before it, since the CIE pointer written here assumes a CIE at offset
    // 0.
    void fde(uint32_t range, std::vector<uint8_t> instructions) {
        // Comes before data() is read: if the buffer moved after that, base_address and the
        // relative start derived from it would be stale. CIE and FDE together have to fit in these
        // 512 bytes.
        bytes.reserve(512);
        const uint64_t base_address = reinterpret_cast<uint64_t>(bytes.data());
        const uint64_t start = base_address + kFunction;
        fde_offset = bytes.size();
        u32(0);
        // In .eh_frame the CIE pointer is the distance from this field back to the CIE, which for
        // a CIE at offset 0 equals the field's own offset: 24 after a CIE of 20 bytes.
        u32(static_cast<uint32_t>(bytes.size())); // back to the CIE at offset 0
        // Address of the field about to be written, from which a pc-relative value counts. After a
        // CIE of 20 bytes the field is at offset 28, and 0x10000 - 28 = 0xffe4 is stored.
        const uint64_t field = base_address + bytes.size();
        u32(static_cast<uint32_t>(static_cast<int32_t>(static_cast<int64_t>(start - field))));
        // The range is a plain length: the pc-relative part of the encoding applies to the start
        // address only.
        u32(range);
        u8(0); // augmentation data length
        for (uint8_t b : instructions)
            u8(b);
        patch32(fde_offset, static_cast<uint32_t>(bytes.size() - fde_offset - 4));
    }
    // The view's address is the buffer's real one, so the addresses computed while parsing agree
    // with those fde() computed. Take the view after the last write, as it keeps a raw pointer
    // into the vector.
    rvcrash_async_dwarf_view view() const {
        return rvcrash_async_dwarf_view{reinterpret_cast<uint64_t>(bytes.data()), bytes.data(), bytes.size()};
    }
};

int parse(const EhFrame& frame, rvcrash_async_dwarf_cie_info* cie, rvcrash_async_dwarf_fde_info* fde) {
    const rvcrash_async_dwarf_view view = frame.view();
    const gnu_ehptr_reader reader;
    // The CIE is read first because the FDE's addresses are in the encoding that the CIE's
    // augmentation names.
    int err = rvcrash_async_dwarf_cie_info_init(cie, &view, &reader, 0, false);
    if (err)
        return err;
    return rvcrash_async_dwarf_fde_info_init(fde, cie, &view, &reader, frame.fde_offset, false);
}

// Runs the CIE's and the FDE's instructions up to pc.
int run(const EhFrame& frame, uint64_t pc, dwarf_cfa_state* state, rvcrash_async_dwarf_cie_info* cie) {
    // A table that does not parse gives its error here, before any instruction runs, so callers
    // see parse errors and evaluation errors through the same return value.
    rvcrash_async_dwarf_fde_info fde;
    int err = parse(frame, cie, &fde);
    if (err)
        return err;
    const rvcrash_async_dwarf_view view = frame.view();
    const gnu_ehptr_reader reader;
    // Both programs run on the same state, the CIE's first: it sets the rules every function
    // starts with, and the FDE's instructions then change them from pc_start on.
    err = state->eval_program(&view, pc, fde.pc_start, cie, &reader, cie->initial_instructions_offset,
                              cie->initial_instructions_length);
    if (err)
        return err;
    return state->eval_program(&view, pc, fde.pc_start, cie, &reader, fde.instructions_offset,
                               fde.instructions_length);
}

// LEB128 bytes of an operand.
std::vector<uint8_t> uleb(uint64_t v) {
    // Seven bits go into each byte, lowest first, with the top bit set while more follow: 0x100
    // becomes 80 02. The loop body runs at least once, so 0 still gives one byte.
    std::vector<uint8_t> out;
    do {
        const uint8_t byte = v & 0x7f;
        v >>= 7;
        out.push_back(v != 0 ? byte | 0x80 : byte);
    } while (v != 0);
    return out;
}
// Ends only when the bits left are all copies of the sign and bit 6 of the last byte shows that
// same sign. So 64 becomes c0 00, as a lone 40 would read as -64, and -0x2000 becomes 80 40.
std::vector<uint8_t> sleb(int64_t v) {
    std::vector<uint8_t> out;
    for (;;) {
        const uint8_t byte = v & 0x7f;
        v >>= 7; // arithmetic shift
        if ((v == 0 && !(byte & 0x40)) || (v == -1 && (byte & 0x40))) {
            out.push_back(byte);
            return out;
        }
        out.push_back(byte | 0x80);
    }
}
// Lets a case put opcode bytes and operands of variable length side by side in one expression.
std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

#if defined(__x86_64__)
// These are DWARF's register numbers, not those of the machine's instruction encoding: rsp, rbp,
// and 16, the column that stands for the return address.
constexpr uint8_t kSpDwarf = 7;
constexpr uint8_t kFpDwarf = 6;
constexpr uint8_t kRaDwarf = 16;
#else
// On AArch64 these are sp, x29 as the frame pointer and x30, the link register, which holds the
// return address.
constexpr uint8_t kSpDwarf = 31;
constexpr uint8_t kFpDwarf = 29;
constexpr uint8_t kRaDwarf = 30;
#endif

// A .debug_frame section built byte by byte, in the 32-bit or the 64-bit DWARF form: CIEs (id all
// ones, no augmentation) and FDEs whose CIE pointer is the CIE's offset from the section's start and
// whose addresses are absolute 8-byte values.
struct DebugFrame {
    // Has to be set before the first entry is added: the width of lengths, CIE ids and CIE
    // pointers follows from it, and end() uses it to find the length that begin() left room for.
    bool dwarf64 = false;
    std::vector<uint8_t> bytes;

    void u8(uint8_t v) { bytes.push_back(v); }
    // Writes the low `size` bytes, lowest first. A size over 8 would shift by 64 bits or more,
    // which is undefined.
    void put(uint64_t v, int size) {
        for (int i = 0; i < size; ++i)
            bytes.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    // An id of all ones works in both forms: cut to four bytes, ~0ull is 0xffffffff, the CIE id of
    // the 32-bit form.
    void offset(uint64_t v) { put(v, dwarf64 ? 8 : 4); }
    void add(const std::vector<uint8_t>& more) { bytes.insert(bytes.end(), more.begin(), more.end()); }
    // The length field, patched by end().
    size_t begin() {
        // The 64-bit form opens with the escape value 0xffffffff, and its real length follows in
        // eight bytes. The offset returned is that of the whole entry, escape included, which is
        // what CIE pointers refer to.
        const size_t start = bytes.size();
        if (dwarf64)
            put(0xffffffff, 4);
        offset(0);
        return start;
    }
    void end(size_t start) {
        // Bytes ahead of the counted part: four of escape and eight of length in the 64-bit form,
        // four of length in the other. The loop below steps over the escape and fills in only the
        // length.
        const size_t header = dwarf64 ? 12 : 4;
        const uint64_t length = bytes.size() - start - header;
        for (size_t i = 0; i < header - (dwarf64 ? 4 : 0); ++i)
            bytes[start + (dwarf64 ? 4 : 0) + i] = static_cast<uint8_t>(length >> (8 * i));
    }
    // Code alignment 1, data alignment -8; version 4 gives address size 8 and `segment_size`.
    size_t cie(uint8_t version, const std::vector<uint8_t>& instructions, uint8_t segment_size = 0,
               uint64_t id = ~0ull) {
        // The offset goes back to the caller, who passes it to fde() as the CIE pointer.
        const size_t start = begin();
        offset(id);
        u8(version);
        u8(0); // no augmentation
        // Address size and segment selector size exist in the header from version 4 on; an earlier
        // version with these two bytes would have its alignment factors read from the wrong place.
        if (version == 4) {
            u8(8);
            u8(segment_size);
        }
        u8(1);
        u8(0x78);
        // Version 1 stores this column as a plain byte and later versions as ULEB128; for 16 and
        // 30, both below 128, the two are the same byte.
        u8(kRaDwarf);
        add(instructions);
        end(start);
        return start;
    }
    size_t fde(uint64_t cie_pointer, uint64_t first_pc, uint64_t range,
               const std::vector<uint8_t>& instructions) {
        // The CIE pointer is written just as given, without a check, so that tests can make
        // entries that point at the wrong place.
        const size_t start = begin();
        offset(cie_pointer);
        put(first_pc, 8);
        put(range, 8);
        add(instructions);
        end(start);
        return start;
    }
    // With address 0 the address of any byte equals its offset in the section, since this section
    // is not part of a loaded image.
    rvcrash_async_dwarf_view view() const { return rvcrash_async_dwarf_view{0, bytes.data(), bytes.size()}; }
};

} // namespace

// The start field lies 28 bytes into the buffer, after a CIE of 20 bytes and the FDE's length and
// CIE pointer. A reader that counted from the start of the buffer or of the entry instead would
// miss the function by that field's offset there.
TEST(DwarfCfiTest, PcRelativeFdeAddressesCountFromTheFieldItself) {
    EhFrame frame;
    frame.bytes.reserve(512);
    frame.cie("zR", {0x1b}, {0x0c, kSpDwarf, 8});
    frame.fde(0x40, {});
    const uint64_t function = reinterpret_cast<uint64_t>(frame.bytes.data()) + EhFrame::kFunction;
    rvcrash_async_dwarf_cie_info cie;
    rvcrash_async_dwarf_fde_info fde;
    ASSERT_EQ(parse(frame, &cie, &fde), RVCRASH_ESUCCESS);
    EXPECT_TRUE(cie.eh_augmentation.has_pointer_encoding);
    EXPECT_EQ(cie.eh_augmentation.pointer_encoding, 0x1b);
    EXPECT_EQ(fde.pc_start, function);
    EXPECT_EQ(fde.pc_end, function + 0x40);
    // The factor is stored as the single byte 0x78; bit 6 is its sign as SLEB128, so it reads as
    // 0x78 - 0x80 = -8.
    EXPECT_EQ(cie.data_alignment_factor, -8);
}

// A relative pointer is the address of its own field plus the stored offset, and the sum has to
// stay within 64 bits. The low half of the encoding gives the format and whether the offset is
// signed, the 0x10 makes it pc-relative.
TEST(DwarfCfiTest, RelativePointersPastEitherEndOfTheAddressSpaceAreMalformed) {
    struct Case {
        const char* what;
        uint64_t address; // of the value being read
        uint8_t encoding;
        std::vector<uint8_t> bytes;
        int error;
        uint64_t value;
    };
    // Worked through: f0 ff ff ff as a signed four-byte value is -0x10, and 0x1000 - 0x10 = 0xff0.
    // With e0 at address 0x10 the sum would be -0x10, so it is refused. An eight-byte unsigned
    // offset with its top bit set counts as negative too: it is accepted at 0x1000 and refused at
    // 0x8, where it would reach below 0.
    const std::vector<Case> cases = {
        {"pcrel sdata4 forwards", 0x1000, 0x1b, {0x00, 0x01, 0, 0}, RVCRASH_ESUCCESS, 0x1100},
        {"pcrel sdata4 backwards", 0x1000, 0x1b, {0xf0, 0xff, 0xff, 0xff}, RVCRASH_ESUCCESS, 0xff0},
        {"pcrel sdata4 below address 0", 0x10, 0x1b, {0xe0, 0xff, 0xff, 0xff}, RVCRASH_EINVAL, 0},
        {"pcrel udata4 past the top", ~uint64_t{0} - 0x10, 0x13, {0x00, 0x01, 0, 0}, RVCRASH_EINVAL, 0},
        {"pcrel udata8 holding a negative offset",
         0x1000,
         0x14,
         {0xf0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
         RVCRASH_ESUCCESS,
         0xff0},
        {"pcrel udata8 below address 0",
         0x8,
         0x14,
         {0xf0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
         RVCRASH_EINVAL,
         0},
        {"pcrel uleb128 past the top", ~uint64_t{0} - 0x10, 0x11, uleb(0x100), RVCRASH_EINVAL, 0},
        {"absolute udata4 is never relative",
         0x10,
         0x03,
         {0xe0, 0xff, 0xff, 0xff},
         RVCRASH_ESUCCESS,
         0xffffffe0},
    };
    const gnu_ehptr_reader reader;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The value is read at offset 0, so its field address, from which the pc-relative cases
        // count, is the case's address. The bytes themselves lie elsewhere.
        const rvcrash_async_dwarf_view view{c.address, c.bytes.data(), c.bytes.size()};
        uint64_t value = 0, size = 0;
        EXPECT_EQ(reader.read(&view, 0, c.encoding, &value, &size), c.error);
        // After an error neither output is looked at. On success the size has to be the whole
        // encoding, since the reader of an entry uses it to get to the next field.
        if (c.error == RVCRASH_ESUCCESS) {
            EXPECT_EQ(value, c.value);
            EXPECT_EQ(size, c.bytes.size());
        }
    }
}

// Without the 'z' there is no length to skip unknown augmentation data by, so the fields after it
// cannot be located. The answer is ENOTSUP, not the EINVAL of a malformed entry.
TEST(DwarfCfiTest, CieAugmentationNotStartingWithZIsRefused) {
    EhFrame frame;
    frame.cie("eh", {}, {});
    const rvcrash_async_dwarf_view view = frame.view();
    const gnu_ehptr_reader reader;
    rvcrash_async_dwarf_cie_info cie;
    EXPECT_EQ(rvcrash_async_dwarf_cie_info_init(&cie, &view, &reader, 0, false), RVCRASH_ENOTSUP);
}

// The function the .debug_frame tables below describe, at its link-time address: CFA = sp + 8 at
// its start, sp + 16 from its fourth byte on.
constexpr uint64_t kLinkedFunction = 0x1000;
// DW_CFA_def_cfa with sp and 8, then DW_CFA_offset for the return address column with 1, which
// times the data alignment of -8 puts it at CFA - 8.
const std::vector<uint8_t> kLinkedInitial = {0x0c, kSpDwarf, 8, 0x80 | kRaDwarf, 1};
// 0x44 advances the location by 4 and 0x0e sets the CFA offset to 16. A pc less than 4 bytes into
// the function therefore still has the CIE's offset of 8.
const std::vector<uint8_t> kLinkedBody = {0x44, 0x0e, 16};

// A CIE of `version` (with `segment_size` from version 4) and the function's FDE after it, with
// `range` and a CIE pointer `cie_delta` bytes from the CIE's offset.
void describeFunction(DebugFrame& f, uint8_t version, uint64_t range = 0x40, int64_t cie_delta = 0,
                      uint8_t segment_size = 0) {
    // With a delta of 0 the FDE points at its real CIE; any other value makes a pointer that does
    // not refer to the start of that entry.
    const size_t cie = f.cie(version, kLinkedInitial, segment_size);
    f.fde(cie + cie_delta, kLinkedFunction, range, kLinkedBody);
}

// Each case builds a section and looks up one pc in it. Malformed entries give EINVAL, well-formed
// ones the unwinder does not handle give ENOTSUP, and a pc that no FDE covers gives ENOTFOUND. A
// found entry has its instructions run as well, which shows that it was paired with the right CIE.
TEST(DwarfCfiTest, DebugFrameEntriesFollowTheDebugFrameRules) {
    struct Case {
        const char* what;
        void (*make)(DebugFrame&);
        uint64_t pc;
        int error;
    };
    // Eight bytes in is past the advance of 4 in kLinkedBody, so the CFA offset here is 16.
    constexpr uint64_t kInside = kLinkedFunction + 8;
    for (const Case& c : {
             Case{"32-bit form, version 1", [](DebugFrame& f) { describeFunction(f, 1); }, kInside,
                  RVCRASH_ESUCCESS},
             Case{"64-bit form, version 1", [](DebugFrame& f) { f.dwarf64 = true, describeFunction(f, 1); },
                  kInside, RVCRASH_ESUCCESS},
             Case{"version 3", [](DebugFrame& f) { describeFunction(f, 3); }, kInside, RVCRASH_ESUCCESS},
             Case{"version 4, 64-bit form", [](DebugFrame& f) { f.dwarf64 = true, describeFunction(f, 4); },
                  kInside, RVCRASH_ESUCCESS},
             Case{"the FDE of a second CIE, after another function's",
                  [](DebugFrame& f) {
                      // This first CIE has no instructions and its FDE covers 0x800 to 0x8ff. A
                      // lookup that kept the first CIE instead of following the FDE's pointer
                      // would end up without the initial CFA rule.
                      f.fde(f.cie(1, {}), 0x800, 0x100, {});
                      describeFunction(f, 1);
                  },
                  kInside, RVCRASH_ESUCCESS},
             Case{"a pc past the function", [](DebugFrame& f) { describeFunction(f, 1); },
                  kLinkedFunction + 0x40, RVCRASH_ENOTFOUND},
             // What .eh_frame calls a CIE (id 0) is here an FDE whose CIE is itself.
             Case{"a CIE of id 0",
                  [](DebugFrame& f) {
                      f.fde(f.cie(1, kLinkedInitial, 0, 0), kLinkedFunction, 0x40, kLinkedBody);
                  },
                  kInside, RVCRASH_EINVAL},
             // .eh_frame's pointer, back from the field to the CIE: here the FDE's own field.
             Case{"a CIE pointer counted from the field",
                  [](DebugFrame& f) {
                      // The CIE takes 18 bytes, so the FDE begins at 18 and its CIE pointer at 22.
                      // The value stored is 22, which as an offset from the section's start leads
                      // to that very field.
                      const size_t cie = f.cie(1, kLinkedInitial);
                      f.fde(f.bytes.size() + 4 - cie, kLinkedFunction, 0x40, kLinkedBody);
                  },
                  kInside, RVCRASH_EINVAL},
             Case{"a CIE pointer past the section",
                  [](DebugFrame& f) { describeFunction(f, 1, 0x40, 0x10000); }, kInside, RVCRASH_EINVAL},
             Case{"a CIE pointer into its CIE", [](DebugFrame& f) { describeFunction(f, 1, 0x40, 4); },
                  kInside, RVCRASH_EINVAL},
             Case{"a CIE pointer at an FDE",
                  [](DebugFrame& f) {
                      // The pointer leads to the start of a real entry, but that entry holds a CIE
                      // pointer where a CIE has its id, so being at an entry's boundary is not
                      // enough.
                      const size_t other = f.fde(f.cie(1, kLinkedInitial), 0x800, 0x100, {});
                      f.fde(other, kLinkedFunction, 0x40, kLinkedBody);
                  },
                  kInside, RVCRASH_EINVAL},
             Case{"a CIE with segments", [](DebugFrame& f) { describeFunction(f, 4, 0x40, 0, 8); }, kInside,
                  RVCRASH_ENOTSUP},
             Case{"a range past the top of the address space",
                  [](DebugFrame& f) { describeFunction(f, 1, ~0ull); }, kInside, RVCRASH_EINVAL},
             Case{"an FDE longer than an entry's buffer",
                  [](DebugFrame& f) {
                      std::vector<uint8_t> body = kLinkedBody;
                      // The instructions alone now take kFdeBytes, so with the length, the CIE
                      // pointer and the addresses ahead of them the entry is longer than that.
                      body.resize(rvcrash_async_dwarf_entry::kFdeBytes, 0); // DW_CFA_nop
                      f.fde(f.cie(1, kLinkedInitial), kLinkedFunction, 0x40, body);
                  },
                  kInside, RVCRASH_ENOTSUP},
         }) {
        SCOPED_TRACE(c.what);
        DebugFrame frame;
        c.make(frame);
        const rvcrash_async_dwarf_view section = frame.view();
        auto entry = std::make_unique<rvcrash_async_dwarf_entry>();
        ASSERT_EQ(rvcrash_async_dwarf_find_fde_in_debug_frame(&section, c.pc, entry.get()), c.error);
        // The entry's fields are meaningful only after a successful lookup, so a case that expects
        // an error ends here.
        if (c.error != RVCRASH_ESUCCESS)
            continue;
        EXPECT_EQ(entry->fde.pc_start, kLinkedFunction);
        EXPECT_EQ(entry->fde.pc_end, kLinkedFunction + 0x40);
        // A bare section belongs to no loaded image, so nothing has to be added to its link-time
        // addresses.
        EXPECT_EQ(entry->pc_bias, 0u);
        const gnu_ehptr_reader reader;
        // At 0x1000 the advance to 0x1004 already goes past the pc, so evaluation stops with the
        // CIE's offset of 8. At 0x1008 it does not, and the offset of 16 applies.
        for (const auto& [pc, offset] : {std::pair<uint64_t, int64_t>{kLinkedFunction, 8}, {c.pc, 16}}) {
            // A new state for each pc: evaluation changes the rules in place, and those of the
            // first pc would otherwise carry over into the second.
            dwarf_cfa_state state;
            // CIE and FDE are held as two separate copies, each with its own view, and the
            // instruction offsets are relative to the view they belong to. Mixing them up would
            // run the wrong bytes.
            ASSERT_EQ(state.eval_program(&entry->cie_view, pc, entry->fde.pc_start, &entry->cie, &reader,
                                         entry->cie.initial_instructions_offset,
                                         entry->cie.initial_instructions_length),
                      RVCRASH_ESUCCESS);
            ASSERT_EQ(state.eval_program(&entry->fde_view, pc, entry->fde.pc_start, &entry->cie, &reader,
                                         entry->fde.instructions_offset, entry->fde.instructions_length),
                      RVCRASH_ESUCCESS);
            EXPECT_EQ(state.get_cfa_rule().reg, kSpDwarf);
            EXPECT_EQ(state.get_cfa_rule().offset, offset) << "at " << pc;
        }
    }
}

// Every section cut short of its last entry's end: nothing is read past the cut (the sanitizer
// sees to that, the bytes being a copy of the cut's length) and nothing is found.
TEST(DwarfCfiTest, ATruncatedDebugFrameFindsNothing) {
    for (bool dwarf64 : {false, true}) {
        DebugFrame frame;
        frame.dwarf64 = dwarf64;
        describeFunction(frame, 4);
        // The function's FDE is the last entry, so every length below the full one cuts into
        // something the lookup needs.
        for (size_t length = 0; length < frame.bytes.size(); ++length) {
            SCOPED_TRACE(testing::Message() << (dwarf64 ? "64" : "32") << "-bit form cut at " << length);
            const std::vector<uint8_t> cut(frame.bytes.begin(), frame.bytes.begin() + length);
            const rvcrash_async_dwarf_view section{0, cut.data(), cut.size()};
            auto entry = std::make_unique<rvcrash_async_dwarf_entry>();
            const int err =
                rvcrash_async_dwarf_find_fde_in_debug_frame(&section, kLinkedFunction, entry.get());
            // Which error comes depends on the cut: at length 0 or right behind the CIE only whole
            // entries are left and the section merely lacks the FDE, while other cuts go through
            // the middle of an entry.
            EXPECT_TRUE(err == RVCRASH_EINVAL || err == RVCRASH_ENOTFOUND) << "error " << err;
        }
    }
}

// The index of a section's FDEs answers every pc as the walk of the section does: the first FDE in
// the section that covers it, whatever their order, their overlaps and empty ranges, and past an
// entry that cannot be read, the walk's error.
TEST(DwarfCfiTest, TheIndexOfASectionAnswersAsItsWalk) {
    struct Range {
        uint64_t first;
        uint64_t length;
    };
    struct Case {
        const char* what;
        std::vector<Range> fdes; // in section order
        // Adds only a length field, with nothing behind it.
        bool brokenTail;         // an entry whose length runs past the section follows them
    };
    // In the overlapping case pc 0x1024 lies in all four ranges and belongs to the first, while
    // 0x0fff lies only in the third. An index sorted by address has to keep the section order as
    // well to get this right.
    const Case cases[] = {
        {"in address order", {{0x1000, 0x40}, {0x1040, 0x20}, {0x1100, 0x10}}, false},
        {"out of order, with gaps", {{0x1100, 0x10}, {0x1000, 0x40}, {0x1060, 0x20}}, false},
        {"overlapping: the first in the section wins",
         {{0x1000, 0x100}, {0x1010, 0x20}, {0x0f00, 0x180}, {0x1020, 0x8}},
         false},
        {"an empty range and a range at address 0", {{0x1000, 0}, {0, 0x10}, {0x1000, 0x10}}, false},
        {"a broken entry after them", {{0x1040, 0x20}, {0x1000, 0x40}}, true},
        {"nothing but a broken entry", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DebugFrame frame;
        // All FDEs of a case share this one CIE, as they would in a linked section.
        const size_t cie = frame.cie(4, kLinkedInitial);
        for (const Range& r : c.fdes)
            frame.fde(cie, r.first, r.length, kLinkedBody);
        if (c.brokenTail)
            frame.put(0x7fffffff, 4);
        const rvcrash_async_dwarf_view section = frame.view();
        const gnu_ehptr_reader reader;
        rvcrash_async_dwarf_fde_index index;
        // Building succeeds even if the section ends in a broken entry. The error shows up only in
        // a lookup, for a pc that no FDE ahead of the broken entry covers.
        ASSERT_EQ(rvcrash_async_dwarf_fde_index_build(&section, &reader, true, &index), RVCRASH_ESUCCESS);
        // Goes through every address up to well past the highest range, which ends at 0x1110, so
        // the first and last byte of each range and the gaps between them are all compared.
        for (uint64_t pc = 0; pc < 0x1200; ++pc) {
            rvcrash_async_dwarf_fde_info fde;
            rvcrash_async_dwarf_cie_info cieInfo;
            const int walked =
                rvcrash_async_dwarf_find_fde_linear(&section, &reader, true, pc, &fde, &cieInfo);
            uint64_t offset = ~0ull;
            const int indexed = rvcrash_async_dwarf_fde_index_find(&index, pc, &offset);
            ASSERT_EQ(indexed, walked) << "pc " << pc;
            if (walked == RVCRASH_ESUCCESS) {
                // Comparing the entry's offset rather than its addresses tells overlapping FDEs
                // apart.
                ASSERT_EQ(offset, fde.entry_offset) << "pc " << pc;
            }
        }
        rvcrash_async_dwarf_fde_index_free(&index);
    }
}

// The same entries read by the other section's rules are refused: .eh_frame's CIE (id 0) and its
// CIE pointers (back from the field) mean other things in .debug_frame, and the other way round.
TEST(DwarfCfiTest, EntriesOfOneTableAreRefusedByTheOthersRules) {
    const gnu_ehptr_reader reader;
    rvcrash_async_dwarf_fde_info fde;
    rvcrash_async_dwarf_cie_info cie;
    EhFrame eh;
    // The buffer must not move after fde() has written an address relative to it, so room is made
    // up front.
    eh.bytes.reserve(512);
    eh.cie("zR", {0x1b}, {0x0c, kSpDwarf, 8});
    eh.fde(0x40, {});
    const uint64_t function = reinterpret_cast<uint64_t>(eh.bytes.data()) + EhFrame::kFunction;
    const rvcrash_async_dwarf_view eh_view = eh.view();
    // Reading the bytes by their own rules comes first: it shows that the entries are sound, so
    // that the refusal after it can only come from the other rules.
    ASSERT_EQ(rvcrash_async_dwarf_find_fde_linear(&eh_view, &reader, false, function, &fde, &cie),
              RVCRASH_ESUCCESS);
    EXPECT_EQ(rvcrash_async_dwarf_find_fde_linear(&eh_view, &reader, true, function, &fde, &cie),
              RVCRASH_EINVAL);

    DebugFrame debug;
    describeFunction(debug, 1);
    const rvcrash_async_dwarf_view debug_view = debug.view();
    // Same order as above: accepted as .debug_frame first, then refused as .eh_frame, where an id
    // of all ones does not mark a CIE.
    ASSERT_EQ(rvcrash_async_dwarf_find_fde_linear(&debug_view, &reader, true, kLinkedFunction, &fde, &cie),
              RVCRASH_ESUCCESS);
    EXPECT_EQ(rvcrash_async_dwarf_find_fde_linear(&debug_view, &reader, false, kLinkedFunction, &fde, &cie),
              RVCRASH_EINVAL);
}

// .debug_frame is not in the task's memory: the blocks of its expression rules are read from the
// entry's copies, whose addresses are offsets in the section.
TEST(DwarfCfiTest, ExpressionRulesOfADebugFrameEntryAreReadFromItsCopy) {
    // With sp at stack[0] the CFA, sp + 16, is the address of stack[2], and CFA - 8 is that of
    // stack[1], whose value has to become the caller's pc.
    uint64_t stack[4] = {0x1111, 0x5555aaaa, 0, 0};
    // In the instructions below, 0x0f gives the CFA by a two-byte block and 0x10 the place of the
    // return address by another. The second block starts with the CFA already on the stack, then
    // 0x38 pushes 8 and 0x1c subtracts it. The CIE has no rules of its own.
    DebugFrame frame;
    const uint8_t sp_register = static_cast<uint8_t>(0x70 + kSpDwarf); // DW_OP_breg<sp>
    // CFA = sp + 16 as an expression; the return address stored at CFA - 8, as one too.
    frame.fde(frame.cie(1, {}), kLinkedFunction, 0x40,
              {0x0f, 2, sp_register, 16, 0x10, kRaDwarf, 2, 0x38, 0x1c});
    const rvcrash_async_dwarf_view section = frame.view();
    auto entry = std::make_unique<rvcrash_async_dwarf_entry>();
    ASSERT_EQ(rvcrash_async_dwarf_find_fde_in_debug_frame(&section, kLinkedFunction + 4, entry.get()),
              RVCRASH_ESUCCESS);
    const gnu_ehptr_reader reader;
    dwarf_cfa_state state;
    ASSERT_EQ(state.eval_program(&entry->fde_view, kLinkedFunction + 4, entry->fde.pc_start, &entry->cie,
                                 &reader, entry->fde.instructions_offset, entry->fde.instructions_length),
              RVCRASH_ESUCCESS);
    rvcrash_async_thread_state current, next;
    rvcrash_async_thread_state_set_reg(&current, RVCRASH_REG_SP, reinterpret_cast<uint64_t>(&stack[0]));
    rvcrash_async_thread_state_set_reg(&current, RVCRASH_REG_IP, 0x1004);
    // An expression rule records only the address of its block. That address is an offset in the
    // section, so it has to be resolved through one of these views; read as a memory address it
    // would lead nowhere useful. A block may come from the FDE or the CIE, hence both.
    const rvcrash_async_dwarf_view sources[] = {entry->fde_view, entry->cie_view};
    ASSERT_EQ(state.apply_state(&entry->cie, &current, &next, sources, 2), RVCRASH_ESUCCESS);
    EXPECT_EQ(rvcrash_async_thread_state_get_reg(&next, RVCRASH_REG_SP),
              reinterpret_cast<uint64_t>(&stack[2]));
    EXPECT_EQ(rvcrash_async_thread_state_get_reg(&next, RVCRASH_REG_IP), 0x5555aaaau);
}

// The rules are remembered at the function's start, changed one byte on, and restored one byte
// after that. def_cfa_offset changes only the offset, so the register has to stay sp throughout.
TEST(DwarfCfiTest, RememberAndRestoreStateKeepTheRules) {
    EhFrame frame;
    frame.bytes.reserve(512);
    frame.cie("zR", {0x1b}, {0x0c, kSpDwarf, 8});
    // At +0: remember; +1: CFA offset 32 keeps the register; +2: restore to offset 8.
    frame.fde(0x10, {0x0a, 0x41, 0x0e, 32, 0x41, 0x0b});
    const uint64_t function = reinterpret_cast<uint64_t>(frame.bytes.data()) + EhFrame::kFunction;
    struct Case {
        uint64_t pc;
        int64_t offset;
        // States remembered and not yet restored once evaluation has stopped at the pc.
        int depth;
    };
    // At +0 evaluation stops at the first advance, with one state already remembered. At +1 the
    // offset is 32 and that state is still held. At +2 the restore has taken it off again, leaving
    // depth 0 and offset 8.
    for (const Case& c : {Case{0, 8, 1}, Case{1, 32, 1}, Case{2, 8, 0}}) {
        SCOPED_TRACE(c.pc);
        dwarf_cfa_state state;
        rvcrash_async_dwarf_cie_info cie;
        ASSERT_EQ(run(frame, function + c.pc, &state, &cie), RVCRASH_ESUCCESS);
        EXPECT_EQ(state.get_cfa_rule().reg, kSpDwarf);
        EXPECT_EQ(state.get_cfa_rule().offset, c.offset);
        EXPECT_EQ(state.depth(), c.depth);
    }
}

// Six remembered states fit and a seventh is a bad frame, so the store for them is bounded rather
// than growing with the input. The other cases are instructions that make no sense where they
// stand, are not known, or are cut off.
TEST(DwarfCfiTest, InstructionLimitsAndOrderAreErrors) {
    struct Case {
        const char* what;
        std::vector<uint8_t> instructions;
        int error;
    };
    const std::vector<Case> cases = {
        {"six remember_states", {0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a}, RVCRASH_ESUCCESS},
        {"seventh remember_state", {0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a, 0x0a}, RVCRASH_FRAME_EBADFRAME},
        {"restore_state with nothing remembered", {0x0b}, RVCRASH_EINVAL},
        {"def_cfa_offset before def_cfa", {0x0e, 16}, RVCRASH_EINVAL},
        {"unknown opcode", {0x3f}, RVCRASH_ENOTSUP},
        {"operand past the end", {0x0c, kSpDwarf}, RVCRASH_EINVAL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EhFrame frame;
        frame.bytes.reserve(512);
        // No initial instructions, so no CFA rule exists when the FDE's program starts. The
        // def_cfa_offset case depends on this: it has no register to combine its offset with.
        frame.cie("zR", {0x1b}, {});
        frame.fde(0x10, c.instructions);
        dwarf_cfa_state state;
        rvcrash_async_dwarf_cie_info cie;
        EXPECT_EQ(
            run(frame, reinterpret_cast<uint64_t>(frame.bytes.data()) + EhFrame::kFunction + 8, &state, &cie),
            c.error);
    }
}

// Operands of a damaged table may be anything: a product or sum that does not fit in 64 bits
// is a bad frame, never a wrapped (or, signed, undefined) value.
TEST(DwarfCfiTest, OperandsOverflowingSixtyFourBitsAreABadFrame) {
    // The data alignment is -8, so 2^60 gives exactly -2^63, the lowest signed 64-bit value, and
    // still fits. 2^62 gives a magnitude of 2^65, which does not.
    constexpr uint64_t k2to60 = uint64_t{1} << 60, k2to62 = uint64_t{1} << 62;
    struct Case {
        const char* what;
        std::vector<uint8_t> instructions;
        int error;
        // The factor's LEB128 bytes, replaced only by the cases in which an advance is to
        // overflow; the default is 1.
        std::vector<uint8_t> code_alignment = {1};
    };
    // Advances are multiplied by the code alignment: 4 times 2^62 is 2^64, one too many, while 4
    // times 2^60 is 2^62 and fits. In that last case the new location is far beyond the pc, so
    // evaluation ends there with success. The negated form fails at 2^60 because 2^63 is one more
    // than the largest signed value.
    const std::vector<Case> cases = {
        {"offset: largest ULEB times -8", concat({{0x80 | 16}, uleb(INT64_MAX)}), RVCRASH_FRAME_EBADFRAME},
        {"offset: 2^60 times -8 is -2^63 and fits", concat({{0x80 | 16}, uleb(k2to60)}), RVCRASH_ESUCCESS},
        {"offset beyond 2^63 as unsigned", concat({{0x80 | 16}, uleb(UINT64_MAX)}), RVCRASH_FRAME_EBADFRAME},
        {"offset_extended", concat({{0x05, 16}, uleb(k2to62)}), RVCRASH_FRAME_EBADFRAME},
        {"offset_extended_sf", concat({{0x11, 16}, sleb(-int64_t(k2to62))}), RVCRASH_FRAME_EBADFRAME},
        {"def_cfa_sf", concat({{0x12, kSpDwarf}, sleb(int64_t(k2to62))}), RVCRASH_FRAME_EBADFRAME},
        {"def_cfa_offset_sf", concat({{0x0c, kSpDwarf, 8, 0x13}, sleb(INT64_MIN / 2)}),
         RVCRASH_FRAME_EBADFRAME},
        {"val_offset", concat({{0x14, 16}, uleb(k2to62)}), RVCRASH_FRAME_EBADFRAME},
        {"val_offset_sf", concat({{0x15, 16}, sleb(int64_t(k2to62))}), RVCRASH_FRAME_EBADFRAME},
        {"GNU_negative_offset_extended: -(2^60 x -8) is 2^63", concat({{0x2f, 16}, uleb(k2to60)}),
         RVCRASH_FRAME_EBADFRAME},
        {"advance_loc times a huge code alignment", {0x44}, RVCRASH_FRAME_EBADFRAME, uleb(k2to62)},
        {"advance_loc4 times a huge code alignment",
         {0x04, 0xff, 0xff, 0xff, 0xff},
         RVCRASH_FRAME_EBADFRAME,
         uleb(uint64_t{1} << 33)},
        {"advance_loc past the pc stops", {0x44, 0x80 | 16, 1}, RVCRASH_ESUCCESS, uleb(k2to60)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EhFrame frame;
        frame.bytes.reserve(512);
        frame.cie("zR", {0x1b}, {}, c.code_alignment);
        frame.fde(0x10, c.instructions);
        dwarf_cfa_state state;
        rvcrash_async_dwarf_cie_info cie;
        EXPECT_EQ(
            run(frame, reinterpret_cast<uint64_t>(frame.bytes.data()) + EhFrame::kFunction + 8, &state, &cie),
            c.error);
    }
}

TEST(DwarfCfiTest, RulesReachingPastTheAddressSpaceAreABadFrame) {
    // Only 0x10000 below 2^64, so adding 0x10000 or more leaves the address space.
    constexpr uint64_t kHighSp = 0xffffffffffff0000;
    struct Case {
        const char* what;
        std::vector<uint8_t> cie_instructions;
        uint64_t sp;
    };
    // Factored operands are multiplied by -8 first: -0x2000 becomes +0x10000, which takes this sp
    // or the CFA above it past the top, and 0x10 becomes -0x80, which takes an sp of 0x40 below
    // zero.
    const std::vector<Case> cases = {
        {"CFA register plus an unsigned offset", concat({{0x0c, kSpDwarf}, uleb(0x10000)}), kHighSp},
        {"CFA register plus a signed offset", concat({{0x12, kSpDwarf}, sleb(0x10000 / -8)}), kHighSp},
        {"CFA below zero", concat({{0x12, kSpDwarf}, sleb(0x10)}), 0x40},
        {"saved at CFA plus an offset", concat({{0x0c, kSpDwarf, 8, 0x11, 16}, sleb(-0x2000)}), kHighSp},
        {"value CFA plus an offset", concat({{0x0c, kSpDwarf, 8, 0x15, 16}, sleb(-0x2000)}), kHighSp},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EhFrame frame;
        frame.bytes.reserve(512);
        frame.cie("zR", {0x1b}, c.cie_instructions);
        frame.fde(0x10, {});
        dwarf_cfa_state state;
        rvcrash_async_dwarf_cie_info cie;
        // Evaluating the instructions still succeeds, since each offset fits in 64 bits by itself.
        // Only apply_state, which adds a register's value to it, can see the overflow.
        ASSERT_EQ(
            run(frame, reinterpret_cast<uint64_t>(frame.bytes.data()) + EhFrame::kFunction + 8, &state, &cie),
            RVCRASH_ESUCCESS);
        rvcrash_async_thread_state current;
        rvcrash_async_thread_state_set_reg(&current, RVCRASH_REG_SP, c.sp);
        rvcrash_async_thread_state_set_reg(&current, RVCRASH_REG_IP, 0x1004);
        rvcrash_async_thread_state next;
        // The sum must be refused and not wrapped, or the walk would go on from an address that
        // has nothing to do with the stack.
        EXPECT_EQ(state.apply_state(&cie, &current, &next), RVCRASH_FRAME_EBADFRAME);
    }
}

TEST(DwarfCfiTest, ApplyingRulesGivesTheCallersRegisters) {
    // CFA = sp + 16, the return address at CFA - 8, the frame pointer at CFA - 16.
    uint64_t stack[4] = {0x1111, 0x2222, 0x7777, 0x8888};
    EhFrame frame;
    frame.bytes.reserve(512);
    // The rule names column 16 on either architecture, because that is the return address column
    // that EhFrame::cie writes into the CIE. The value saved under it becomes the caller's pc.
    frame.cie("zR", {0x1b}, {0x0c, kSpDwarf, 16, 0x80 | 16, 1});
    // The operand 2 times -8 gives CFA - 16, which is stack[0], as the CFA is the address of
    // stack[2]. The return address comes from stack[1].
    frame.fde(0x10, {0x80 | kFpDwarf, 2});
    dwarf_cfa_state state;
    rvcrash_async_dwarf_cie_info cie;
    ASSERT_EQ(
        run(frame, reinterpret_cast<uint64_t>(frame.bytes.data()) + EhFrame::kFunction + 4, &state, &cie),
        RVCRASH_ESUCCESS);
    rvcrash_async_thread_state current;
    rvcrash_async_thread_state_set_reg(&current, RVCRASH_REG_SP, reinterpret_cast<uint64_t>(&stack[0]));
    rvcrash_async_thread_state_set_reg(&current, RVCRASH_REG_IP, 0x1004);
    rvcrash_async_thread_state next;
    ASSERT_EQ(state.apply_state(&cie, &current, &next), RVCRASH_ESUCCESS);
    // The caller's sp is the CFA itself, without a rule for sp in the table.
    EXPECT_EQ(rvcrash_async_thread_state_get_reg(&next, RVCRASH_REG_SP),
              reinterpret_cast<uint64_t>(&stack[2]));
    EXPECT_EQ(rvcrash_async_thread_state_get_reg(&next, RVCRASH_REG_IP), 0x2222u);
    EXPECT_EQ(rvcrash_async_thread_state_get_reg(&next, RVCRASH_REG_FP), 0x1111u);
    // A return address can be the first byte after the calling function if the call is its last
    // instruction. The flag tells later lookups to search for the byte before it.
    EXPECT_TRUE(next.pc_is_return_address);
}

TEST(DwarfCfiTest, ExpressionsComputeOverRegistersAndMemory) {
    // sp will point at the first word, so breg(sp) with offset 8 and a dereference read the
    // second.
    uint64_t stack[2] = {0x1234, 0xfeedface};
    rvcrash_async_thread_state state;
    rvcrash_async_thread_state_set_reg(&state, RVCRASH_REG_SP, reinterpret_cast<uint64_t>(&stack[0]));
    struct Case {
        const char* what;
        std::vector<uint8_t> block;
        int error;
        uint64_t value;
    };
    // The taken branch skips one byte, the 0x35, so 7 is what remains on the stack. In the endless
    // case the offset is -4 from the end of the branch, which leads back to the dup: the stack
    // never grows, so only a bound on the number of steps can end it.
    const std::vector<Case> cases = {
        {"breg(sp) 8, deref", {static_cast<uint8_t>(0x70 + kSpDwarf), 8, 0x06}, RVCRASH_ESUCCESS, 0xfeedface},
        {"lit3 lit4 mul", {0x33, 0x34, 0x1e}, RVCRASH_ESUCCESS, 12},
        {"branch taken over a lit", {0x31, 0x28, 1, 0, 0x35, 0x37}, RVCRASH_ESUCCESS, 7},
        {"division by zero", {0x31, 0x30, 0x1b}, RVCRASH_EINVAL, 0},
        {"empty stack at the end", {0x96}, RVCRASH_EINVAL, 0},
        {"skip outside the block", {0x2f, 0x40, 0}, RVCRASH_EINVAL, 0},
        {"a branch back to itself forever", {0x31, 0x12, 0x28, 0xfc, 0xff}, RVCRASH_EINVAL, 0},
        {"unsupported DW_OP_addr", {0x03, 0, 0, 0, 0, 0, 0, 0, 0}, RVCRASH_ENOTSUP, 0},
        {"breg(sp) reaching below address 0",
         concat({{static_cast<uint8_t>(0x70 + kSpDwarf)}, sleb(INT64_MIN)}), RVCRASH_FRAME_EBADFRAME, 0},
        {"bregx(sp) reaching below address 0", concat({{0x92, kSpDwarf}, sleb(INT64_MIN)}),
         RVCRASH_FRAME_EBADFRAME, 0},
        {"plus_uconst past the top", concat({{0x11, 0x7f, 0x23}, uleb(2)}), RVCRASH_FRAME_EBADFRAME, 0},
        {"modular plus stays modular", {0x11, 0x7f, 0x32, 0x22}, RVCRASH_ESUCCESS, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The expressions that begin 0x11 0x7f push -1, which is 2^64 - 1 unsigned. plus_uconst
        // with 2 is treated as an address computation and refused, whereas plain plus wraps around
        // to 1.
        uint64_t result = 0;
        // The block is passed by its address in this process, and no views are given, so it is
        // read straight from memory.
        EXPECT_EQ(rvcrash_async_dwarf_expression_eval(&state, reinterpret_cast<uint64_t>(c.block.data()),
                                                      c.block.size(), nullptr, 0, &result),
                  c.error);
        if (c.error == RVCRASH_ESUCCESS) {
            EXPECT_EQ(result, c.value);
        }
    }
}

TEST(DwarfCfiTest, ExpressionStackOverflowIsAnError) {
    // Pushes without a single pop. The stack has a fixed bound, and going over it has an error of
    // its own, EINTERNAL, unlike the EINVAL of a malformed expression.
    std::vector<uint8_t> block(101, 0x30); // 101 x lit0
    rvcrash_async_thread_state state;
    uint64_t result;
    EXPECT_EQ(rvcrash_async_dwarf_expression_eval(&state, reinterpret_cast<uint64_t>(block.data()),
                                                  block.size(), nullptr, 0, &result),
              RVCRASH_EINTERNAL);
}

// ---- This process's own stack ----

namespace {

struct Walk {
    // Runs parallel to pcs, innermost frame first. A frame for which no symbol was found has an
    // empty name, so the indexes of the two stay in step.
    std::vector<std::string> names;
    std::vector<uint64_t> pcs;
};

// Callback of the symbol lookup. The name is copied into the string behind `context`, so it can
// still be used after the lookup returns.
void name_frame(uint64_t, const char* name, void* context) {
    static_cast<std::string*>(context)->assign(name);
}

// `uc` has to describe a function that has not returned yet, or the stack being walked would
// already be reused. With dwarf_only the cursor gets just the DWARF reader, so no other unwinder
// can cover up a failure of it.
Walk walk_from(const ucontext_t* uc, bool dwarf_only) {
    rvcrash_async_thread_state state;
    rvcrash_async_thread_state_mcontext_init(&state, uc);
    rvcrash_async_image_list* images = rvcrash_async_image_list_shared();
    // Brings the shared list up to date with the libraries loaded now; the test that opens
    // libraries relies on this to have them found.
    rvcrash_async_image_list_refresh(images);
    rvcrash_async_cursor cursor;
    rvcrash_async_cursor_init(&cursor, images, &state);
    const rvcrash_async_frame_reader dwarf[] = {rvcrash_async_dwarf_frame_reader};
    Walk walk;
    // The bound makes a walk end even if unwinding went in circles.
    for (int i = 0; i < 64; ++i) {
        const int err = dwarf_only ? rvcrash_async_cursor_next_with(&cursor, dwarf, 1)
                                   : rvcrash_async_cursor_next(&cursor);
        // The regular end of the stack and a failed step both end the loop here, so callers judge
        // a walk by how many frames it has and what they are called.
        if (err != RVCRASH_FRAME_ESUCCESS)
            break;
        uint64_t pc = 0;
        rvcrash_async_cursor_get_reg(&cursor, RVCRASH_REG_IP, &pc);
        walk.pcs.push_back(pc);
        std::string name;
        // The list is marked as being read for as long as the image pointer from it is in use,
        // through the symbol lookup.
        rvcrash_async_image_list_set_reading(images, true);
        // Searches by the cursor's lookup pc rather than the frame's pc, because for a return
        // address the byte before it is the one sure to be in the calling function.
        if (const rvcrash_async_image* image =
                rvcrash_async_image_list_find(images, rvcrash_async_cursor_lookup_pc(&cursor)))
            rvcrash_async_find_symbol(image, RVCRASH_ASYNC_SYMBOL_STRATEGY_SYMBOL_TABLE,
                                      rvcrash_async_cursor_lookup_pc(&cursor), name_frame, &name);
        rvcrash_async_image_list_set_reading(images, false);
        walk.names.push_back(name);
    }
    return walk;
}

} // namespace

// Plain names, which the walk looks up in the symbol table; only C++ calls them.
#ifdef __clang__
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif
extern "C" {
// The three functions call each other in a fixed order so that the walk has known names to find.
// noinline keeps each one a frame of its own.
__attribute__((noinline)) Walk dwarf_test_inner(bool dwarf_only) {
    ucontext_t uc;
    // The captured pc lies in this function, so it is the first name of the walk. The frame stays
    // alive while walk_from runs below it.
    getcontext(&uc);
    Walk walk = walk_from(&uc, dwarf_only);
    // Something left to do after the call keeps the compiler from turning it into a jump, which
    // would take this frame off the stack before the walk.
    asm volatile("" ::: "memory");
    return walk;
}
__attribute__((noinline)) Walk dwarf_test_middle(bool dwarf_only) {
    Walk walk = dwarf_test_inner(dwarf_only);
    asm volatile("" ::: "memory");
    return walk;
}
__attribute__((noinline)) Walk dwarf_test_outer(bool dwarf_only) {
    Walk walk = dwarf_test_middle(dwarf_only);
    asm volatile("" ::: "memory");
    return walk;
}
}
#ifdef __clang__
#pragma clang diagnostic pop
#endif

// Frame 0 is the captured context itself; from frame 1 on, each name shows that one unwinding step
// found the right caller.
TEST(DwarfCfiTest, OwnStackUnwindsThroughEhFrameAndNamesEveryFunction) {
    for (bool dwarf_only : {true, false}) {
        SCOPED_TRACE(dwarf_only ? "DWARF alone" : "DWARF, then frame pointers");
        const Walk walk = dwarf_test_outer(dwarf_only);
        // Ends the test on a short walk, before the fixed indexes below reach past the vector's
        // end.
        ASSERT_GE(walk.names.size(), 4u);
        EXPECT_EQ(walk.names[0], "dwarf_test_inner");
        EXPECT_EQ(walk.names[1], "dwarf_test_middle");
        EXPECT_EQ(walk.names[2], "dwarf_test_outer");
        // The walk reaches the test body and then the test framework and the C library's start.
        EXPECT_GE(walk.names.size(), 8u);
    }
}

namespace {

struct LibraryWalk {
    // Set by the test before the call and read by the callback; the walk comes back the same way,
    // since the library passes on nothing but a void pointer.
    bool dwarf_only = false;
    Walk walk;
};

} // namespace

extern "C" {
// Called from the innermost function of the library, so the walk that starts here has to cross the
// library's frames to get back to the test.
__attribute__((noinline)) void dwarf_test_library_callback(void* context) {
    auto* walk = static_cast<LibraryWalk*>(context);
    ucontext_t uc;
    getcontext(&uc);
    walk->walk = walk_from(&uc, walk->dwarf_only);
    asm volatile("" ::: "memory");
}
__attribute__((noinline)) void dwarf_test_library_caller(int (*outer)(void (*)(void*), void*),
                                                         LibraryWalk* walk) {
    // The library is called from a function with a known name, so the test can tell that the walk
    // came out of the library at the right place.
    outer(dwarf_test_library_callback, walk);
    asm volatile("" ::: "memory");
}
}

namespace {

// A copy of `library` whose .eh_frame_hdr holds no search table, as a linker leaves it when it
// cannot sort the FDEs: the header only points at .eh_frame.
std::string withoutSearchTable(const std::string& library) {
    std::ifstream in(library, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Copied out rather than cast, since a buffer of chars promises no alignment for these
    // structures.
    Elf64_Ehdr header;
    std::memcpy(&header, bytes.data(), sizeof header);
    // Takes the section headers to lie sizeof(Elf64_Shdr) apart from e_shoff on, and the index to
    // be below e_shnum; nothing is checked against the file's size.
    auto section = [&](size_t index) {
        Elf64_Shdr found;
        std::memcpy(&found, bytes.data() + header.e_shoff + index * sizeof found, sizeof found);
        return found;
    };
    // Section names are offsets into this string section, which the ELF header points out by its
    // index.
    const Elf64_Shdr names = section(header.e_shstrndx);
    bool cut = false;
    // The encodings of the count and of the table: omitted.
    for (size_t i = 0; i < header.e_shnum; ++i) {
        const Elf64_Shdr candidate = section(i);
        if (std::strcmp(bytes.data() + names.sh_offset + candidate.sh_name, ".eh_frame_hdr") == 0) {
            // Bytes 2 and 3 of the header are the encodings of the count and of the table, and
            // 0xff means the value is absent. Bytes 0 and 1, the version and the encoding of the
            // pointer to .eh_frame, stay as they are, so the section can still be reached.
            bytes[candidate.sh_offset + 2] = bytes[candidate.sh_offset + 3] = static_cast<char>(0xff);
            cut = true;
        }
    }
    // Without the section the copy would equal the library, and the case would repeat the first
    // one without showing it.
    EXPECT_TRUE(cut) << library << " has no .eh_frame_hdr";
    // PINGPONG_HOME has to be set and name a writable directory: a std::string cannot be made from
    // a null pointer.
    const std::string copy = std::string(getenv("PINGPONG_HOME")) + "/no-search-table.so";
    std::ofstream(copy, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return copy;
}

} // namespace

// The library's functions keep no frame pointers: only its unwind tables lead out of it, found
// through .eh_frame_hdr or, in a library linked without it or whose header has no search table, by
// walking .eh_frame; in a library built without unwind tables but with debugging information, in
// the .debug_frame of its file.
TEST(DwarfCfiTest, ALibraryWithoutEhFrameHdrUnwindsAsOneWithIt) {
    struct Case {
        std::string path;
        std::string prefix;
    };
    // The copy without a search table holds the same code and symbols as the library it was made
    // from, hence the same prefix.
    for (const Case& c : {Case{CRASH_IMAGES_A, "images_a_"}, Case{CRASH_IMAGES_NOHDR, "images_nohdr_"},
                          Case{withoutSearchTable(CRASH_IMAGES_A), "images_a_"},
                          Case{CRASH_IMAGES_DEBUG_FRAME, "images_debug_frame_"}}) {
        void* library = dlopen(c.path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        auto outer =
            reinterpret_cast<int (*)(void (*)(void*), void*)>(dlsym(library, (c.prefix + "outer").c_str()));
        ASSERT_NE(outer, nullptr);
        for (bool dwarf_only : {true, false}) {
            SCOPED_TRACE(c.path + (dwarf_only ? ", DWARF alone" : ", every unwinder"));
            LibraryWalk walk;
            walk.dwarf_only = dwarf_only;
            dwarf_test_library_caller(outer, &walk);
            const std::vector<std::string>& names = walk.walk.names;
            // Four names are needed before the comparison takes the first four from the vector.
            ASSERT_GE(names.size(), 4u);
            // Innermost first: the callback, the two functions of the library, then the function
            // that called into it. A single wrong rule in the library's table would break the
            // sequence.
            EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
                      (std::vector<std::string>{"dwarf_test_library_callback", c.prefix + "inner",
                                                c.prefix + "outer", "dwarf_test_library_caller"}));
            // On through the test framework to the C library's start.
            EXPECT_GE(names.size(), 8u);
        }
        dlclose(library);
    }
}

// The .debug_frame of a library built without unwind tables is read from its file, and only from
// a file that is the image in memory; its addresses are the link-time ones.
TEST(DwarfCfiTest, TheDebugFrameOfAnImageIsReadFromItsOwnFile) {
    void* library = dlopen(CRASH_IMAGES_DEBUG_FRAME, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    void* outer = dlsym(library, "images_debug_frame_outer");
    Dl_info info{};
    // dladdr supplies the address at which the library was loaded, which the image is initialised
    // from.
    ASSERT_NE(dladdr(outer, &info), 0);
    auto image = std::make_unique<rvcrash_async_image>();
    ASSERT_EQ(rvcrash_async_image_init(image.get(), rvcrash_async_task_self(), CRASH_IMAGES_DEBUG_FRAME,
                                       reinterpret_cast<uint64_t>(info.dli_fbase)),
              RVCRASH_ESUCCESS);
    EXPECT_EQ(image->eh_frame_hdr_address, 0u) << "its header indexes no FDE";
    ASSERT_GT(image->debug_frame_size, 0u);
    // Opened at its end, so the position is the file's size.
    std::ifstream file(CRASH_IMAGES_DEBUG_FRAME, std::ios::binary | std::ios::ate);
    const uint64_t file_size = static_cast<uint64_t>(file.tellg());
    // One byte into the function, so the lookup has to match a range and not just a start address.
    const uint64_t pc = reinterpret_cast<uint64_t>(outer) + 1;
    struct Case {
        const char* what;
        void (*change)(rvcrash_async_image*, uint64_t file_size);
        uint64_t pc;
        int error;
    };
    // Each case changes a field or two of a working image. A file that is not the image's own
    // gives ENOTFOUND, as if there were no table, while a section that does not fit its file is
    // malformed and one over the size limit is unsupported.
    for (const Case& c : {
             Case{"its own file", [](rvcrash_async_image*, uint64_t) {}, pc, RVCRASH_ESUCCESS},
             Case{"a pc before its functions", [](rvcrash_async_image*, uint64_t) {}, image->header_address,
                  RVCRASH_ENOTFOUND},
             Case{"another library's file", [](rvcrash_async_image*i, uint64_t) { i->name = CRASH_IMAGES_A; },
                  pc, RVCRASH_ENOTFOUND},
             // Where no build-id tells them apart, the program headers do.
             Case{"another library's file, neither known by a build-id",
                  [](rvcrash_async_image*i, uint64_t) {
                      i->name = CRASH_IMAGES_A;
                      i->uuid_size = 0;
                  },
                  pc, RVCRASH_ENOTFOUND},
             Case{"a section past the file's end",
                  [](rvcrash_async_image*i, uint64_t size) { i->debug_frame_offset = size - 8; }, pc,
                  RVCRASH_EINVAL},
             Case{"a section over 64 MiB",
                  [](rvcrash_async_image*i, uint64_t) { i->debug_frame_size = (64ull << 20) + 1; }, pc,
                  RVCRASH_ENOTSUP},
         }) {
        SCOPED_TRACE(c.what);
        // A fresh copy for each case keeps one case's change from reaching the next.
        auto changed = std::make_unique<rvcrash_async_image>(*image);
        c.change(changed.get(), file_size);
        auto entry = std::make_unique<rvcrash_async_dwarf_entry>();
        ASSERT_EQ(rvcrash_async_dwarf_find_fde_debug_frame(changed.get(), c.pc, entry.get()), c.error);
        if (c.error == RVCRASH_ESUCCESS) {
            // The FDE's addresses are link-time ones; the load bias has to be added before they
            // can be compared with a pc of the running process, as the next two checks do.
            EXPECT_EQ(entry->pc_bias, image->load_bias);
            EXPECT_LE(entry->fde.pc_start + entry->pc_bias, c.pc);
            EXPECT_GT(entry->fde.pc_end + entry->pc_bias, c.pc);
        }
    }
    dlclose(library);
}

namespace {

// The bytes this process has read from files so far, by the kernel's count.
uint64_t bytesRead() {
    // rchar counts what read calls return, even when the data comes from the page cache, so
    // repeated reads of one file are not hidden. Reading this very file adds a little to the
    // count.
    std::ifstream io("/proc/self/io");
    for (std::string line; std::getline(io, line);)
        if (line.rfind("rchar:", 0) == 0)
            return std::stoull(line.substr(6));
    return 0;
}

} // namespace

// During a report, the .debug_frame of an image is read from its file once, however many frames
// are looked up in it, and each lookup finds what a lookup outside a report finds.
TEST(DwarfCfiTest, AReportReadsAnImagesDebugFrameOnce) {
    void* library = dlopen(CRASH_IMAGES_DEBUG_FRAME, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << dlerror();
    Dl_info info{};
    ASSERT_NE(dladdr(dlsym(library, "images_debug_frame_outer"), &info), 0);
    auto image = std::make_unique<rvcrash_async_image>();
    ASSERT_EQ(rvcrash_async_image_init(image.get(), rvcrash_async_task_self(), CRASH_IMAGES_DEBUG_FRAME,
                                       reinterpret_cast<uint64_t>(info.dli_fbase)),
              RVCRASH_ESUCCESS);
    ASSERT_GT(image->debug_frame_size, 0u);
    // Sixteen addresses in a row from each of two functions, 32 in all, so that lookups hit the
    // same FDE repeatedly and also switch between FDEs.
    std::vector<uint64_t> pcs;
    for (const char* name : {"images_debug_frame_outer", "images_debug_frame_inner"})
        for (uint64_t at = 0; at < 16; ++at)
            pcs.push_back(reinterpret_cast<uint64_t>(dlsym(library, name)) + at);
    struct Found {
        int error;
        uint64_t start, end;
    };
    // What the lookups find before the report begins; it serves as the reference for those made
    // during it.
    std::vector<Found> outside;
    auto entry = std::make_unique<rvcrash_async_dwarf_entry>();
    for (uint64_t pc : pcs) {
        const int error = rvcrash_async_dwarf_find_fde_debug_frame(image.get(), pc, entry.get());
        // Stored even after an error, when the addresses mean nothing; the comparison below looks
        // at them only if the lookup succeeded.
        outside.push_back(
            Found{error, entry->fde.pc_start + entry->pc_bias, entry->fde.pc_end + entry->pc_bias});
    }
    constexpr int kRounds = 20;
    // Taken before the report begins, so that the one read of the section falls into the measured
    // span whenever it happens.
    const uint64_t before = bytesRead();
    rvcrash_async_dwarf_lookups_begin();
    for (int round = 0; round < kRounds; ++round)
        for (size_t i = 0; i < pcs.size(); ++i) {
            const int error = rvcrash_async_dwarf_find_fde_debug_frame(image.get(), pcs[i], entry.get());
            ASSERT_EQ(error, outside[i].error) << "pc " << pcs[i];
            if (error == RVCRASH_ESUCCESS) {
                EXPECT_EQ(entry->fde.pc_start + entry->pc_bias, outside[i].start);
                EXPECT_EQ(entry->fde.pc_end + entry->pc_bias, outside[i].end);
            }
        }
    rvcrash_async_dwarf_lookups_end();
    // 20 rounds of 32 addresses make 640 lookups, so reading the section for each of them would
    // cost 640 times its size.
    const uint64_t read = bytesRead() - before;
    // The section once, and the file's headers around it: far less than a read a lookup.
    EXPECT_LT(read, 2 * image->debug_frame_size + 64 * 1024)
        << pcs.size() * kRounds << " lookups read " << read << " bytes of a section of "
        << image->debug_frame_size;
    dlclose(library);
}

TEST(DwarfCfiTest, FramePointerChainRunningBackwardsIsRefused) {
    rvcrash_async_thread_state previous, current, next;
    // A frame record as it lies on the stack: the caller's frame pointer, then the return address.
    uint64_t record[2] = {0, 0x5000};
    // The stack grows downwards, so going outwards each record must lie higher than the last. Here
    // the previous frame's pointer is 64 bytes above the current one, which could otherwise make
    // the walk go in circles.
    rvcrash_async_thread_state_set_reg(&previous, RVCRASH_REG_FP,
                                       reinterpret_cast<uint64_t>(&record[0]) + 64);
    rvcrash_async_thread_state_set_reg(&current, RVCRASH_REG_FP, reinterpret_cast<uint64_t>(&record[0]));
    EXPECT_EQ(rvcrash_async_cursor_read_frame_ptr(nullptr, &current, &previous, &next),
              RVCRASH_FRAME_EBADFRAME);
    // With no previous frame there is nothing to compare with, and the same record is read
    // normally.
    EXPECT_EQ(rvcrash_async_cursor_read_frame_ptr(nullptr, &current, nullptr, &next), RVCRASH_FRAME_ESUCCESS);
    EXPECT_EQ(rvcrash_async_thread_state_get_reg(&next, RVCRASH_REG_IP), 0x5000u);
    // A frame record holds only the frame pointer and the return address, so the caller's other
    // general registers stay unknown instead of keeping the callee's values.
    EXPECT_FALSE(rvcrash_async_thread_state_has_reg(&next, 3)); // a general register
    // A frame pointer of 0 marks the end of the chain: the answer is that there is no further
    // frame, not that the frame is bad.
    rvcrash_async_thread_state_set_reg(&current, RVCRASH_REG_FP, 0);
    EXPECT_EQ(rvcrash_async_cursor_read_frame_ptr(nullptr, &current, nullptr, &next), RVCRASH_FRAME_ENOFRAME);
}

TEST(DwarfCfiTest, CursorEndsAtAPcInTheFirstPage) {
    // A readable record whose return address, 0x10, lies in the first page, where no code is
    // expected.
    uint64_t record[2] = {0, 0x10};
    rvcrash_async_thread_state state;
    rvcrash_async_thread_state_set_reg(&state, RVCRASH_REG_IP, 0x400000);
    rvcrash_async_thread_state_set_reg(&state, RVCRASH_REG_FP, reinterpret_cast<uint64_t>(&record[0]));
    rvcrash_async_cursor cursor;
    rvcrash_async_cursor_init(&cursor, nullptr, &state);
    const rvcrash_async_frame_reader fp[] = {rvcrash_async_cursor_read_frame_ptr};
    // The first step only delivers the state the cursor was given. The second reads the record,
    // finds the pc 0x10 and reports the end of the stack instead of a frame.
    EXPECT_EQ(rvcrash_async_cursor_next_with(&cursor, fp, 1), RVCRASH_FRAME_ESUCCESS); // the initial frame
    EXPECT_EQ(rvcrash_async_cursor_next_with(&cursor, fp, 1), RVCRASH_FRAME_ENOFRAME);
}

namespace {

struct Captured {
    rvcrash_async_thread_state state;
};

// Copies the state out so that the test can look at it after the call. The 42 is an arbitrary mark
// that shows the callback's result being handed back.
int capture(rvcrash_async_thread_state* state, void* context) {
    static_cast<Captured*>(context)->state = *state;
    return 42;
}

} // namespace

extern "C" __attribute__((noinline)) uint64_t current_state_caller(Captured* captured) {
    const int result = rvcrash_thread_state_current(capture, captured);
    // Keeps the call from becoming a jump, so that the captured return address lies in this
    // function and not in its caller.
    asm volatile("" ::: "memory");
    return static_cast<uint64_t>(result);
}

TEST(DwarfCfiTest, CurrentStateIsTheCallersRightAfterTheCall) {
    Captured captured;
    ASSERT_EQ(current_state_caller(&captured), 42u);
    // The pc is a return address inside the caller, so a walk from it names the caller first.
    std::string name;
    rvcrash_async_image_list* images = rvcrash_async_image_list_shared();
    rvcrash_async_image_list_set_reading(images, true);
    const uint64_t pc = rvcrash_async_thread_state_get_reg(&captured.state, RVCRASH_REG_IP);
    // Looks up pc - 1 because the pc is a return address, and the byte before it is sure to belong
    // to the call.
    if (const rvcrash_async_image* image = rvcrash_async_image_list_find(images, pc - 1))
        rvcrash_async_find_symbol(image, RVCRASH_ASYNC_SYMBOL_STRATEGY_SYMBOL_TABLE, pc - 1, name_frame,
                                  &name);
    rvcrash_async_image_list_set_reading(images, false);
    EXPECT_EQ(name, "current_state_caller");
    EXPECT_TRUE(captured.state.pc_is_return_address);
    EXPECT_TRUE(rvcrash_async_thread_state_has_reg(&captured.state, RVCRASH_REG_SP));
}

// ---- A whole image built byte by byte ----

#if defined(__x86_64__)
namespace {

// An ELF image in memory: header, a loadable segment over everything, optionally a
// PT_GNU_EH_FRAME with an .eh_frame_hdr whose table points at one FDE for the "function" at
// kFunction (0x100 bytes): CFA = rsp + 8, return address at CFA - 8.
struct SyntheticImage {
    // Offsets from the start of the image: the ELF header and program headers come first, then
    // .eh_frame_hdr, .eh_frame and the address of the function. No code is needed at kFunction, as
    // only its address is looked up.
    static constexpr size_t kSize = 0x2000, kHdr = 0x200, kEhFrame = 0x400, kFunction = 0x1000;
    // Aligned to a page, as the start of a loaded image is.
    alignas(4096) uint8_t bytes[kSize] = {};

    uint64_t base() const { return reinterpret_cast<uint64_t>(bytes); }
    template <class T> void put(size_t at, T value) { std::memcpy(bytes + at, &value, sizeof(value)); }

    explicit SyntheticImage(bool with_unwind_tables) {
        // The literal is split because a hex escape takes in every hex digit after it, and the E
        // of ELF is one.
        std::memcpy(bytes,
                    "\x7f"
                    "ELF",
                    4);
        bytes[4] = 2; // 64-bit
        bytes[5] = 1; // little-endian
        bytes[6] = 1;
        put<uint16_t>(16, 3);  // ET_DYN
        put<uint16_t>(18, 62); // EM_X86_64
        put<uint64_t>(32, 64); // e_phoff
        put<uint16_t>(54, 56);
        // With a count of 1 only the PT_LOAD is seen and the image has no unwind tables.
        put<uint16_t>(56, with_unwind_tables ? 2 : 1);
        // PT_LOAD over the whole buffer, read and execute.
        put<uint32_t>(64, 1);
        put<uint32_t>(68, 5);
        // File size and memory size of the segment. Its virtual address stays 0, so addresses in
        // the image are offsets from base().
        put<uint64_t>(64 + 32, kSize);
        put<uint64_t>(64 + 40, kSize);
        if (!with_unwind_tables)
            return;
        // The second program header: 64 for the ELF header plus 56 for the first one.
        put<uint32_t>(120, 0x6474e550); // PT_GNU_EH_FRAME
        put<uint64_t>(120 + 16, kHdr);
        // .eh_frame_hdr: version, eh_frame_ptr pc-relative sdata4, count udata4, table datarel sdata4.
        bytes[kHdr] = 1;
        bytes[kHdr + 1] = 0x1b;
        bytes[kHdr + 2] = 0x03;
        bytes[kHdr + 3] = 0x3b;
        // Relative to its own field at 0x204: 0x400 - 0x204 = 0x1fc is stored.
        put<int32_t>(kHdr + 4, static_cast<int32_t>(kEhFrame - (kHdr + 4)));
        put<uint32_t>(kHdr + 8, 1);
        // CIE at kEhFrame: "zR" with pc-relative sdata4 pointers; CFA = rsp + 8, RA at CFA - 8.
        const uint8_t cie[] = {0x14, 0,    0,  0, 0,    0,    0, 0, 1,    'z', 'R', 0,
                               1,    0x78, 16, 1, 0x1b, 0x0c, 7, 8, 0x90, 1,   0,   0};
        std::memcpy(bytes + kEhFrame, cie, sizeof(cie));
        // The CIE takes 24 bytes, its length of 0x14 plus the length field, so the FDE begins at
        // 0x418.
        const size_t fde = kEhFrame + sizeof(cie);
        // Covers the CIE pointer, start, range, the augmentation length and three zero bytes of
        // padding, so the entry ends at fde + 20, where the terminator follows.
        put<uint32_t>(fde, 16);                                             // length
        put<uint32_t>(fde + 4, static_cast<uint32_t>(fde + 4 - kEhFrame));  // back to the CIE
        put<int32_t>(fde + 8, static_cast<int32_t>(kFunction - (fde + 8))); // pc-relative start
        put<uint32_t>(fde + 12, 0x100);                                     // range
        bytes[fde + 16] = 0;                                                // no augmentation data
        put<uint32_t>(fde + 20, 0);                                         // terminator
        // Table entries count from the start of .eh_frame_hdr, not from their own field: 0x1000 -
        // 0x200 = 0xe00 for the function and 0x418 - 0x200 = 0x218 for its FDE.
        put<int32_t>(kHdr + 12, static_cast<int32_t>(kFunction - kHdr));    // table: location
        put<int32_t>(kHdr + 16, static_cast<int32_t>(fde - kHdr));          // table: FDE
    }
};

} // namespace

TEST(DwarfCfiTest, FrameReaderFindsTheFdeThroughTheHeadersTableOfAnImage) {
    struct Case {
        const char* what;
        bool tables;
        uint64_t pc_offset;
        int error;
    };
    // The reader tells an image whose tables do not cover the pc (ENOTSUP) from an image without
    // tables (ENOFRAME). The pc at 0x800 lies below 0x1000, the only start address in the table.
    for (const Case& c : {Case{"pc inside the described function", true, SyntheticImage::kFunction + 0x10,
                               RVCRASH_FRAME_ESUCCESS},
                          Case{"pc in the image but before any FDE", true, 0x800, RVCRASH_FRAME_ENOTSUP},
                          Case{"an image without unwind tables", false, SyntheticImage::kFunction + 0x10,
                               RVCRASH_FRAME_ENOFRAME}}) {
        SCOPED_TRACE(c.what);
        auto image = std::make_unique<SyntheticImage>(c.tables);
        rvcrash_async_image_list list;
        rvcrash_async_image_list_init(&list, rvcrash_async_task_self());
        ASSERT_EQ(rvcrash_async_image_list_append(&list, image->base(), "synthetic"), RVCRASH_ESUCCESS);
        // The CFA is rsp + 8 and the return address is at CFA - 8, so it is read from stack[0] and
        // the caller's sp is the address of stack[1].
        uint64_t stack[2] = {0x5555aaaa, 0};
        rvcrash_async_thread_state current, next;
        rvcrash_async_thread_state_set_reg(&current, RVCRASH_REG_IP, image->base() + c.pc_offset);
        rvcrash_async_thread_state_set_reg(&current, RVCRASH_REG_SP, reinterpret_cast<uint64_t>(&stack[0]));
        ASSERT_EQ(rvcrash_async_dwarf_frame_reader(&list, &current, nullptr, &next), c.error);
        if (c.error == RVCRASH_FRAME_ESUCCESS) {
            EXPECT_EQ(rvcrash_async_thread_state_get_reg(&next, RVCRASH_REG_IP), 0x5555aaaau);
            EXPECT_EQ(rvcrash_async_thread_state_get_reg(&next, RVCRASH_REG_SP),
                      reinterpret_cast<uint64_t>(&stack[1]));
        }
    }
}
#endif

namespace {

// Two CIE and FDE pairs 512 bytes apart, so that both FDEs (and both CIEs) share a slot of every
// cache keyed by address. Each FDE describes a function of its own and is long, so that copying it
// takes a while.
struct CollidingEntries {
    static constexpr size_t kStride = 512, kPairs = 2, kFunction = 0x2000, kFdeLength = 200;
    // Starts out as zeros, and a zero byte is DW_CFA_nop, so whatever the constructor leaves
    // untouched in an FDE is valid padding.
    alignas(4096) uint8_t bytes[0x4000] = {};

    uint64_t base() const { return reinterpret_cast<uint64_t>(bytes); }
    // 24 is the size of the CIE written ahead of each FDE; it has to change together with
    // cie_bytes.
    uint64_t fde(size_t pair) const { return base() + pair * kStride + 24; }
    uint64_t function(size_t pair) const { return base() + kFunction + pair * 0x100; }
    template <class T> void put(size_t at, T value) { std::memcpy(bytes + at, &value, sizeof(value)); }

    CollidingEntries() {
        for (size_t pair = 0; pair < kPairs; ++pair) {
            const size_t cie = pair * kStride;
            const uint8_t cie_bytes[] = {0x14, 0,    0,  0, 0,    0,    0, 0, 1,    'z', 'R', 0,
                                         1,    0x78, 16, 1, 0x1b, 0x0c, 7, 8, 0x90, 1,   0,   0};
            std::memcpy(bytes + cie, cie_bytes, sizeof(cie_bytes));
            const size_t at = cie + sizeof(cie_bytes);
            // The CIE pointer, start, range and augmentation length take 13 of these 200 bytes,
            // which leaves 187 bytes of nops to copy.
            put<uint32_t>(at, kFdeLength);
            put<uint32_t>(at + 4, static_cast<uint32_t>(at + 4 - cie));
            // Relative to its own field, so each FDE yields the address that function() gives for
            // its pair, and the two can be told apart by it.
            put<int32_t>(at + 8, static_cast<int32_t>(kFunction + pair * 0x100 - (at + 8)));
            put<uint32_t>(at + 12, 0x100);
            // augmentation data length 0, then DW_CFA_nop to the end
        }
    }
};

} // namespace

TEST(DwarfCfiTest, EntriesCachedDuringAReportAreWholeWhileAnotherThreadRewritesTheirSlot) {
    auto entries = std::make_unique<CollidingEntries>();
    const uint64_t limit = entries->base() + sizeof(entries->bytes);
    // Entries are kept between lookups only from here to the matching end call, so without it the
    // threads would have no slot to compete for.
    rvcrash_async_dwarf_lookups_begin();
    // Each thread loads both entries in turn, so that one looks an entry up while another is
    // copying that same entry into the slot over the other one.
    std::atomic<int> wrong{0};
    auto load = [&] {
        auto entry = std::make_unique<rvcrash_async_dwarf_entry>();
        for (size_t i = 0; i < 60000; ++i) {
            const size_t pair = i % CollidingEntries::kPairs;
            // A start address other than the pair's own means that the lookup returned the other
            // entry or a mixture of the two.
            if (rvcrash_async_dwarf_entry_load(entry.get(), entries->fde(pair), limit) != RVCRASH_ESUCCESS ||
                entry->fde.pc_start != entries->function(pair))
                ++wrong;
        }
    };
    std::thread second(load);
    std::thread third(load);
    load();
    // Both threads have to be done before the lookups end, since they use the cached entries until
    // their last round.
    second.join();
    third.join();
    rvcrash_async_dwarf_lookups_end();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(DwarfCfiTest, ACallThroughANullPointerIsWalkedToItsCaller) {
    rvcrash_async_image_list* images = rvcrash_async_image_list_shared();
    rvcrash_async_image_list_refresh(images);
    // Any address inside a loaded function will do as the return address, as long as it belongs to
    // an image in the list.
    const uint64_t caller = reinterpret_cast<uint64_t>(&dwarf_test_middle) + 8;
    // On x86-64 a call pushes the return address before the jump, so after a call to address 0 it
    // is still at the top of the stack.
    uint64_t stack[2] = {caller, 0};
    rvcrash_async_thread_state state;
    rvcrash_async_thread_state_set_reg(&state, RVCRASH_REG_IP, 0);
    rvcrash_async_thread_state_set_reg(&state, RVCRASH_REG_SP, reinterpret_cast<uint64_t>(&stack[0]));
#if defined(__aarch64__)
    // On AArch64 a call leaves the return address in the link register instead of on the stack.
    rvcrash_async_thread_state_set_reg(&state, RVCRASH_ARM64_LR, caller);
#endif
    rvcrash_async_thread_state next;
    // A null previous frame marks this one as the innermost, the only place where a pc outside
    // every image is taken for a call through a bad pointer.
    ASSERT_EQ(rvcrash_async_cursor_read_unmapped_pc(images, &state, nullptr, &next), RVCRASH_FRAME_ESUCCESS);
    EXPECT_EQ(rvcrash_async_thread_state_get_reg(&next, RVCRASH_REG_IP), caller);
    EXPECT_TRUE(next.pc_is_return_address);
    // A pc inside an image, or a frame that is not the innermost, is left to the other unwinders.
    rvcrash_async_thread_state_set_reg(&state, RVCRASH_REG_IP, caller);
    EXPECT_EQ(rvcrash_async_cursor_read_unmapped_pc(images, &state, nullptr, &next), RVCRASH_FRAME_ENOTSUP);
    rvcrash_async_thread_state_set_reg(&state, RVCRASH_REG_IP, 0);
    EXPECT_EQ(rvcrash_async_cursor_read_unmapped_pc(images, &state, &state, &next), RVCRASH_FRAME_ENOTSUP);
}
