#pragma once
// What the files of the DWARF call-frame reader share, and nothing outside them uses:
//   DwarfCfi.cpp            the byte view, LEB128 and pointer encodings, and the frame reader
//   DwarfCfiEntries.cpp     CIEs and FDEs: parsing them and the linear search of a section
//   DwarfCfiLookup.cpp      an FDE by pc through .eh_frame_hdr or a walk of .eh_frame, copied out of
//                           the task and memoised
//   DwarfCfiDebugFrame.cpp  an FDE by pc in .debug_frame, read from the image's file
//   DwarfCfiProgram.cpp     the call-frame instructions and the rules they leave
//   DwarfCfiExpression.cpp  the DWARF expression evaluator
// Crash-time code: async-signal-safe, no allocation.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "crash/DwarfCfi.h"
#include "crash/Error.h"

namespace crash {

// The .debug_frame sections read during a report (DwarfCfiDebugFrame.cpp): from the calling
// thread's lookups_begin to its lookups_end.
void rvcrash_async_dwarf_debug_frames_begin();
void rvcrash_async_dwarf_debug_frames_end();
// Whether the calling thread began the lookups of the report in progress: sections are kept for it.
bool rvcrash_async_dwarf_report_thread();

// DW_EH_PE encodings.
inline constexpr uint8_t DW_EH_PE_omit = 0xff;
inline constexpr uint8_t DW_EH_PE_indirect = 0x80;
inline constexpr uint8_t DW_EH_PE_absptr = 0x00;
inline constexpr uint8_t DW_EH_PE_pcrel = 0x10;
inline constexpr uint8_t DW_EH_PE_textrel = 0x20;
inline constexpr uint8_t DW_EH_PE_datarel = 0x30;
inline constexpr uint8_t DW_EH_PE_funcrel = 0x40;
inline constexpr uint8_t DW_EH_PE_aligned = 0x50;

// Hostile tables may hold any operand: every product and sum on them is checked, and one that
// does not fit makes the frame a bad one instead of wrapping (or, signed, undefined).
inline bool add_overflows(uint64_t a, uint64_t b, uint64_t* sum) {
    return __builtin_add_overflow(a, b, sum);
}

// The whole size of the CIE or FDE whose first `available` bytes are at `head` (its length field:
// 4 bytes, or 0xffffffff and 8 more): 0 and the size, 5 when too few bytes are there to tell, 4 when
// it is larger than `capacity` (at least 12).
inline int entry_total_size(const uint8_t* head, uint64_t available, size_t capacity, uint64_t* total) {
    uint32_t len32;
    if (available < 4)
        return RVCRASH_EINVAL;
    std::memcpy(&len32, head, 4);
    if (len32 != 0xffffffffu) {
        if (len32 > capacity - 4)
            return RVCRASH_ENOTSUP;
        *total = 4 + uint64_t{len32};
        return RVCRASH_ESUCCESS;
    }
    uint64_t len64;
    if (available < 12)
        return RVCRASH_EINVAL;
    std::memcpy(&len64, head + 4, 8);
    if (len64 > capacity - 12)
        return RVCRASH_ENOTSUP;
    *total = 12 + len64;
    return RVCRASH_ESUCCESS;
}

// A read position in [pos, end) of a view, for the operands of call-frame instructions and of
// expressions: every read checks both bounds and moves past what it read, only on success.
struct dwarf_cursor {
    const rvcrash_async_dwarf_view* view;
    uint64_t pos;
    uint64_t end;

    int uleb(uint64_t* v) {
        uint64_t size = 0;
        const int err = rvcrash_async_dwarf_read_uleb128(view, pos, v, &size);
        return advance(err, size);
    }
    int sleb(int64_t* v) {
        uint64_t size = 0;
        const int err = rvcrash_async_dwarf_read_sleb128(view, pos, v, &size);
        return advance(err, size);
    }
    // Moves past `size` bytes just read at pos with result `err`: a failed read stays where it was.
    int advance(int err, uint64_t size) {
        if (err != RVCRASH_ESUCCESS)
            return err;
        if (pos + size > end)
            return RVCRASH_EINVAL;
        pos += size;
        return RVCRASH_ESUCCESS;
    }
    int fixed(void* v, size_t n) {
        if (pos + n > end || !view->read(pos, v, n))
            return RVCRASH_EINVAL;
        pos += n;
        return RVCRASH_ESUCCESS;
    }
};

} // namespace crash
