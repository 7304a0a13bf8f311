#pragma once
// The compact unwind reader: finds the function that holds a pc in an image's __TEXT,__unwind_info
// table (a first-level index over regular and compressed second-level pages), decodes its 32-bit
// unwind encoding for x86, x86-64 and 64-bit ARM, and computes the caller's registers from it. It is
// the first unwinder the frame cursor tries; frames it cannot handle go to DWARF and then to the
// frame-pointer chain. Everything is read through memory objects or checked reads and nothing is
// allocated: async-signal-safe.
#include "crash/AsyncMemory.h"

#include <cstdint>

namespace crash {

struct rvcrash_async_image_list;
struct rvcrash_async_macho;
struct rvcrash_async_thread_state;

// The table's header as read.
struct rvcrash_async_cfe_header {
    uint32_t version;
    uint32_t common_encodings_offset;
    uint32_t common_encodings_count;
    uint32_t personality_offset;
    uint32_t personality_count;
    uint32_t index_offset;
    uint32_t index_count; // the last entry is an end marker
};

struct rvcrash_async_cfe_reader {
    const rvcrash_async_mobject* mobj; // over __unwind_info; not owned
    uint32_t cpu_type;
    const Reduvorvcrash_async_byteorder* byteorder;
    rvcrash_async_cfe_header header;
};

// Starts a reader on a section. 0; 4 for a CPU type other than x86, x86-64 and 64-bit ARM, or a
// version other than 1; 5 when the header does not lie inside the section.
rvcrash_error_t rvcrash_async_cfe_reader_init(rvcrash_async_cfe_reader* reader,
                                              const rvcrash_async_mobject* mobj, uint32_t cpu_type);

// The function covering pc_offset (from the image's header) and its encoding. 0; 8 when no entry
// covers it; 5 for tables that do not lie inside the section or pages of another kind.
rvcrash_error_t rvcrash_async_cfe_reader_find_pc(const rvcrash_async_cfe_reader* reader, uint64_t pc_offset,
                                                 uint32_t* function_offset, uint32_t* encoding);

enum rvcrash_async_cfe_type : uint32_t {
    RVCRASH_ASYNC_CFE_TYPE_FRAME_PTR = 1,          // saved registers found from the frame pointer
    RVCRASH_ASYNC_CFE_TYPE_FRAMELESS_IMMD = 2,     // stack size in the encoding
    RVCRASH_ASYNC_CFE_TYPE_FRAMELESS_INDIRECT = 3, // stack size read from the function's code
    RVCRASH_ASYNC_CFE_TYPE_DWARF = 4,              // described by the function's DWARF FDE
    RVCRASH_ASYNC_CFE_TYPE_NONE = 5,               // no unwind information
};

constexpr uint32_t RVCRASH_ASYNC_CFE_SAVED_REGISTER_MAX = 10;
// A register slot that holds nothing to restore, and "no return-address register".
constexpr uint32_t RVCRASH_ASYNC_CFE_REG_NONE = UINT32_MAX;

// A decoded encoding. Registers are the DWARF numbers of the encoding's CPU, so one decoded entry
// means the same on any host; they become thread-state indices when the entry is applied.
struct rvcrash_async_cfe_entry {
    uint32_t cpu_type;
    rvcrash_async_cfe_type type;
    // Type 1: offset of the saved registers from the frame pointer (negative). Type 2: the stack
    // size in bytes. Type 3: offset within the function of the 32-bit stack size. Type 4: offset
    // of the FDE in the DWARF section.
    int64_t stack_offset;
    uint32_t stack_adjust;            // type 3: bytes added to the size read from the code
    uint32_t return_address_register; // DWARF number, or none: the pc is on the stack
    uint32_t register_count;          // slots, in stack order from the lowest address
    uint32_t register_list[RVCRASH_ASYNC_CFE_SAVED_REGISTER_MAX];
};

// 0, or 4 for an encoding it cannot decode (unknown mode, register or CPU type).
rvcrash_error_t rvcrash_async_cfe_entry_init(rvcrash_async_cfe_entry* entry, uint32_t cpu_type,
                                             uint32_t encoding);

// The caller's registers from an entry: the new state is the current one with the volatile
// registers cleared, then sp, fp, pc and the saved registers as the entry says. Only entries of
// the host's CPU type can be applied (4 otherwise: the thread state holds the host's registers).
// 0; 8 when a register it needs is unknown; 5 on overflow; 4 for types 4 and 5; or a read's error.
rvcrash_error_t rvcrash_async_cfe_entry_apply(rvcrash_async_task_t task, uint64_t function_address,
                                              const rvcrash_async_thread_state* current,
                                              const rvcrash_async_cfe_entry* entry,
                                              rvcrash_async_thread_state* next);

// The unwinder for a frame in one Mach-O image, as frame error codes: 0; 2 the function has no
// unwind information or its entry cannot be applied; 3 no pc; 4 no table, no entry, or an entry
// that DWARF describes; 5 a damaged table.
int rvcrash_async_cfe_frame_reader_image(rvcrash_async_task_t task, const rvcrash_async_macho* image,
                                         const rvcrash_async_thread_state* current,
                                         rvcrash_async_thread_state* next);

// The unwinder of the frame cursor: the image holding the pc, when it is a Mach-O image, through
// rvcrash_async_cfe_frame_reader_image; 4 for any other image (all of them on Linux, whose images
// are ELF), so the cursor goes on to DWARF.
int rvcrash_async_cfe_frame_reader(rvcrash_async_image_list* image_list,
                                   const rvcrash_async_thread_state* current,
                                   const rvcrash_async_thread_state* previous,
                                   rvcrash_async_thread_state* next);

} // namespace crash
