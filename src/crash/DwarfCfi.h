#pragma once
// DWARF call-frame unwinding over an image's .eh_frame, found through .eh_frame_hdr's table or,
// in an image linked without one, by walking the section, and for code that .eh_frame does not
// describe, over the .debug_frame of the image's file: CIE and FDE parsing, the call-frame
// instructions up to a pc, the CFA and register rules, and the expression machine they may call
// for. Every byte is read through a bounds-checked view of memory that was verified readable, and
// all working state lives in fixed arrays of the caller's frame, so it runs inside a signal
// handler of a damaged process. Limits: 100 register rules, 6 remembered states, a 100-word
// expression stack; running out of any is an error.
#include <cstddef>
#include <cstdint>

#include "crash/Error.h"

#include "crash/ThreadState.h"

namespace crash {

// Frame error codes of the unwinders; 5 and 8 are the rvcrash_error_t codes of the same meaning.
enum rvcrash_async_frame_error : int {
    RVCRASH_FRAME_ESUCCESS = 0,
    RVCRASH_FRAME_ENOFRAME = 2,  // end of the stack, or nothing to unwind with
    RVCRASH_FRAME_EBADFRAME = 3, // a needed register is unknown, or the frame runs the wrong way
    RVCRASH_FRAME_ENOTSUP = 4,   // this unwinder does not handle the frame
    RVCRASH_FRAME_EINVAL = 5,
    RVCRASH_FRAME_EINTERNAL = 6,
    RVCRASH_FRAME_ENOTFOUND = 8,
};

// Bytes of the task copied into a local buffer (or a memory object): `address` is where they live
// in the task, `local` where the copy is. Reads outside the range fail instead of faulting.
struct rvcrash_async_dwarf_view {
    uint64_t address = 0;
    const uint8_t* local = nullptr;
    uint64_t length = 0;

    // Copies `size` bytes at view offset `offset`; false when they are not all inside.
    bool read(uint64_t offset, void* dest, size_t size) const;
    bool contains(uint64_t offset, uint64_t size) const {
        return offset <= length && size <= length - offset;
    }
};

int rvcrash_async_dwarf_read_uleb128(const rvcrash_async_dwarf_view* view, uint64_t offset, uint64_t* value,
                                     uint64_t* size);
int rvcrash_async_dwarf_read_sleb128(const rvcrash_async_dwarf_view* view, uint64_t offset, int64_t* value,
                                     uint64_t* size);

// DW_EH_PE encoded pointers. Only the bases an unwinder of this process can know are kept: the
// data base is .eh_frame_hdr's address when its search table is read.
struct gnu_ehptr_reader {
    uint8_t address_size = 8;
    bool has_data_base = false;
    uint64_t data_base = 0;

    int read(const rvcrash_async_dwarf_view* view, uint64_t offset, uint8_t encoding, uint64_t* value,
             uint64_t* size) const;
};

struct rvcrash_async_dwarf_cie_info {
    uint64_t cie_offset = 0; // of the content, after the length
    uint64_t cie_length = 0;
    uint64_t cie_id = 0;
    uint8_t cie_version = 0;
    uint8_t address_size = 0;
    uint8_t segment_size = 0;
    uint64_t code_alignment_factor = 0;
    int64_t data_alignment_factor = 0;
    uint64_t return_address_register = 0;
    bool has_eh_augmentation = false; // the augmentation string began with "z"
    struct {
        bool has_lsda_encoding = false;
        uint8_t lsda_encoding = 0;
        bool has_personality_address = false;
        uint64_t personality_address = 0;
        bool has_pointer_encoding = false;
        uint8_t pointer_encoding = 0;
        bool signal_frame = false;
    } eh_augmentation;
    uint64_t initial_instructions_offset = 0;
    uint64_t initial_instructions_length = 0;
};

struct rvcrash_async_dwarf_fde_info {
    uint64_t entry_offset = 0; // of its length field
    uint64_t fde_offset = 0;   // of the content, after the length
    uint64_t fde_length = 0;
    uint64_t cie_offset = 0; // of the CIE's length field
    uint64_t pc_start = 0;
    uint64_t pc_end = 0;
    uint64_t instructions_offset = 0;
    uint64_t instructions_length = 0;
};

// Parses the CIE whose length field is at `offset` in the section.
int rvcrash_async_dwarf_cie_info_init(rvcrash_async_dwarf_cie_info* info,
                                      const rvcrash_async_dwarf_view* section, const gnu_ehptr_reader* reader,
                                      uint64_t offset, bool is_debug_frame);
// The task address of the CIE of the FDE whose length field is at `offset` (in .debug_frame the
// pointer counts from the view's start, which must be the section's).
int rvcrash_async_dwarf_fde_cie_address(const rvcrash_async_dwarf_view* view, uint64_t offset,
                                        bool is_debug_frame, uint64_t* cie_address);
// Parses the FDE whose length field is at `offset`, with its CIE already parsed.
int rvcrash_async_dwarf_fde_info_init(rvcrash_async_dwarf_fde_info* info,
                                      const rvcrash_async_dwarf_cie_info* cie,
                                      const rvcrash_async_dwarf_view* view, const gnu_ehptr_reader* reader,
                                      uint64_t offset, bool is_debug_frame);
// Walks the section from its start for the FDE covering pc: 0, 8 when none does, 5 when malformed.
int rvcrash_async_dwarf_find_fde_linear(const rvcrash_async_dwarf_view* section,
                                        const gnu_ehptr_reader* reader, bool is_debug_frame, uint64_t pc,
                                        rvcrash_async_dwarf_fde_info* fde, rvcrash_async_dwarf_cie_info* cie);
// The FDEs of a section by address, so that the many lookups of one report in a large .debug_frame
// each cost a binary search instead of a walk of the section. Made by one walk, in an anonymous
// mapping (no heap); answers as the walk would (rvcrash_async_dwarf_find_fde_linear).
struct rvcrash_async_dwarf_fde_index {
    struct entry {
        uint64_t pc_start;
        uint64_t pc_end;
        uint64_t offset;  // of the FDE's length field in the section
        uint64_t max_end; // the largest pc_end of this entry and those before it
    };
    entry* entries = nullptr; // by pc_start, then by offset
    size_t count = 0;
    size_t mapping_size = 0;
    int tail = RVCRASH_ENOTFOUND; // the walk's answer for a pc no entry covers: 8, or the error it met
};
// 0, or 3 when no memory can be mapped for it.
int rvcrash_async_dwarf_fde_index_build(const rvcrash_async_dwarf_view* section,
                                        const gnu_ehptr_reader* reader, bool is_debug_frame,
                                        rvcrash_async_dwarf_fde_index* index);
void rvcrash_async_dwarf_fde_index_free(rvcrash_async_dwarf_fde_index* index);
// The offset of the first FDE in the section that covers pc: 0, or the index's tail.
int rvcrash_async_dwarf_fde_index_find(const rvcrash_async_dwarf_fde_index* index, uint64_t pc,
                                       uint64_t* offset);
// An FDE and its CIE copied out of the task (or out of a file), with the views over the copies.
struct rvcrash_async_dwarf_entry {
    static constexpr size_t kFdeBytes = 4096;
    static constexpr size_t kCieBytes = 1024;
    uint8_t fde_bytes[kFdeBytes];
    uint8_t cie_bytes[kCieBytes];
    rvcrash_async_dwarf_view fde_view;
    rvcrash_async_dwarf_view cie_view;
    rvcrash_async_dwarf_fde_info fde;
    rvcrash_async_dwarf_cie_info cie;
    // The entry's code addresses plus this are the task's: 0 for tables in memory, the image's
    // bias for .debug_frame, which holds the addresses the image was linked at.
    uint64_t pc_bias = 0;
};

// Copies the FDE at `fde_address` and its CIE out of the task and parses both; neither may reach
// past `limit` (the end of the image).
int rvcrash_async_dwarf_entry_load(rvcrash_async_dwarf_entry* entry, uint64_t fde_address, uint64_t limit);
// Finds the FDE covering pc through .eh_frame_hdr's sorted table (binary search, each probe a
// checked read): 0, 8 when no FDE covers pc, 4 when the header has no searchable table, 5 when
// malformed. `limit` is the end of the image: no table entry may point past it.
int rvcrash_async_dwarf_find_fde_eh_frame_hdr(uint64_t hdr_address, uint64_t limit, uint64_t pc,
                                              rvcrash_async_dwarf_entry* entry);
// Finds the FDE covering pc by walking the .eh_frame section at [address, address + size) from its
// start, for an image without .eh_frame_hdr: 0, 8 when no FDE covers pc, 5 when malformed.
// Sections over 64 MiB are refused (4).
int rvcrash_async_dwarf_find_fde_eh_frame(uint64_t address, uint64_t size, uint64_t limit, uint64_t pc,
                                          rvcrash_async_dwarf_entry* entry);
// Finds the FDE covering `link_pc` (an address as the image was linked) in the .debug_frame bytes
// of `section`, whose address stands for the section's start, by the debug-frame rules: a CIE's id
// is all ones and an FDE's CIE pointer counts from the section's start. The FDE and its CIE are copied
// into `entry`, whose views then stand at their offsets in the section: the blocks of expression
// rules are read from them, never from the task. 0, 8 when no FDE covers the pc, 5 when malformed,
// 4 when an entry is larger than the entry's buffers.
int rvcrash_async_dwarf_find_fde_in_debug_frame(const rvcrash_async_dwarf_view* section, uint64_t link_pc,
                                                rvcrash_async_dwarf_entry* entry);
// The same in the .debug_frame of `image`'s file (no segment loads it), read whole into a private
// mapping with the bounded reads used for the file's section headers; entry->pc_bias is the image's
// bias. Sections over 64 MiB are refused (4); a file that is not the image's gives 8. Between
// rvcrash_async_dwarf_lookups_begin and _end, on the thread that began them, each image's section
// is read and indexed once and kept for the later lookups.
struct rvcrash_async_image;
int rvcrash_async_dwarf_find_fde_debug_frame(const rvcrash_async_image* image, uint64_t pc,
                                             rvcrash_async_dwarf_entry* entry);
// Between these, searches are remembered by pc and copied entries by address (while no image can
// come or go): the threads of a report mostly stop in the same functions. Threads may search at
// once; one that finds an entry being rewritten reads the task instead.
void rvcrash_async_dwarf_lookups_begin();
void rvcrash_async_dwarf_lookups_end();

enum rvcrash_dwarf_cfa_reg_rule_t : uint8_t {
    RVCRASH_DWARF_CFA_REG_RULE_OFFSET = 0,         // stored at CFA+N
    RVCRASH_DWARF_CFA_REG_RULE_VAL_OFFSET = 1,     // the value is CFA+N
    RVCRASH_DWARF_CFA_REG_RULE_REGISTER = 2,       // in register N
    RVCRASH_DWARF_CFA_REG_RULE_EXPRESSION = 3,     // stored at the address the expression computes
    RVCRASH_DWARF_CFA_REG_RULE_VAL_EXPRESSION = 4, // the value is what the expression computes
    RVCRASH_DWARF_CFA_REG_RULE_SAME_VALUE = 5,
};

enum rvcrash_dwarf_cfa_rule_type : uint8_t {
    RVCRASH_DWARF_CFA_RULE_UNDEFINED = 0,
    RVCRASH_DWARF_CFA_RULE_EXPRESSION = 1,
    RVCRASH_DWARF_CFA_RULE_REGISTER = 2,
    RVCRASH_DWARF_CFA_RULE_REGISTER_SIGNED = 3,
};

struct dwarf_cfa_rule {
    rvcrash_dwarf_cfa_rule_type type = RVCRASH_DWARF_CFA_RULE_UNDEFINED;
    uint64_t reg = 0;
    int64_t offset = 0;      // register rules; unsigned offsets are stored as their value
    uint64_t expression = 0; // expression rules: task address of the block
    uint64_t expression_length = 0;
};

// The rows of the CFA table at one location: the CFA rule and the register rules, with up to six
// states kept by DW_CFA_remember_state. The register rules of all levels share one pool of 100.
class dwarf_cfa_state {
public:
    static constexpr int kMaxLevels = 1 + 6; // the current rules and six remembered states
    static constexpr int kMaxRules = 100;

    struct reg_rule {
        uint64_t regnum;
        rvcrash_dwarf_cfa_reg_rule_t rule;
        int64_t value; // offset, register number or task address of an expression (its length first)
        uint8_t level;
    };

    // false when the pool is full
    bool set_register(uint64_t regnum, rvcrash_dwarf_cfa_reg_rule_t rule, int64_t value);
    bool get_register_rule(uint64_t regnum, rvcrash_dwarf_cfa_reg_rule_t* rule, int64_t* value) const;
    void remove_register(uint64_t regnum);
    void set_cfa_register(uint64_t regnum, uint64_t offset);
    void set_cfa_register_signed(uint64_t regnum, int64_t offset);
    void set_cfa_expression(uint64_t address, uint64_t length);
    dwarf_cfa_rule get_cfa_rule() const { return cfa_[level_]; }
    bool push_state(); // false with six states remembered or with a full pool
    bool pop_state();  // false with no remembered level
    int depth() const { return level_; }

    // Runs call-frame instructions at [offset, offset+length) of the view until the location
    // passes pc (pc 0: to the end); `location` starts at the function's first pc.
    int eval_program(const rvcrash_async_dwarf_view* view, uint64_t pc, uint64_t location,
                     const rvcrash_async_dwarf_cie_info* cie, const gnu_ehptr_reader* reader, uint64_t offset,
                     uint64_t length);
    // Computes the caller's registers from the rules and the current registers.
    // `sources` are views that may already hold the rules' expression blocks (the FDE and CIE).
    int apply_state(const rvcrash_async_dwarf_cie_info* cie, const rvcrash_async_thread_state* current,
                    rvcrash_async_thread_state* next, const rvcrash_async_dwarf_view* sources = nullptr,
                    size_t source_count = 0) const;

    // Rules of the current level, for iteration.
    int rule_count() const;
    const reg_rule* rule_at(int index) const;

private:
    reg_rule* find(uint64_t regnum);
    const reg_rule* find(uint64_t regnum) const;

    dwarf_cfa_rule cfa_[kMaxLevels];
    reg_rule rules_[kMaxRules];
    int rule_count_ = 0; // used entries of the pool, levels stacked in order
    int level_ = 0;
};

// Evaluates the DWARF expression block at task address [address, address+length) over the
// thread's registers, with `initial` values pushed first; the result is the top of the stack.
// Blocks longer than 512 bytes are refused (4). A `source` view holding the block saves the read.
int rvcrash_async_dwarf_expression_eval(const rvcrash_async_thread_state* state, uint64_t address,
                                        uint64_t length, const uint64_t* initial, size_t initial_count,
                                        uint64_t* result, const rvcrash_async_dwarf_view* source = nullptr);

// The unwinder of the frame cursor: finds the image holding the pc, its FDE, runs the rules and
// fills `next` with the caller's registers.
struct rvcrash_async_image_list;
int rvcrash_async_dwarf_frame_reader(rvcrash_async_image_list* image_list,
                                     const rvcrash_async_thread_state* current,
                                     const rvcrash_async_thread_state* previous,
                                     rvcrash_async_thread_state* next);

} // namespace crash
