// libFuzzer target: any bytes as call-frame information (.eh_frame, .eh_frame_hdr, .debug_frame)
// and DWARF expressions. The unwinder reads a damaged process's tables and the files its images came
// from, so no input may make it fault, hang or read outside what it checked.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#include "crash/DwarfCfi.h"

using namespace crash;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 8)
        return 0;
    const uint64_t base = reinterpret_cast<uint64_t>(data);
    const rvcrash_async_dwarf_view view{base, data, size};
    // The pc to unwind: an offset into the bytes, so FDEs of the input can cover it.
    const uint64_t pc = base + (data[0] | (uint64_t{data[1]} << 8)) % size;

    rvcrash_async_thread_state current;
    for (uint32_t i = 0; i < RVCRASH_REG_COUNT; ++i)
        rvcrash_async_thread_state_set_reg(&current, i, base + 8 * i);

    // A damaged thread's registers may hold anything: the rules are also applied to registers
    // taken from the input's last bytes.
    rvcrash_async_thread_state hostile;
    for (uint32_t i = 0; i < RVCRASH_REG_COUNT; ++i) {
        uint64_t value = 0;
        std::memcpy(&value, data + (size - 8) - (8 * i) % (size - 7), 8);
        rvcrash_async_thread_state_set_reg(&hostile, i, value);
    }

    const gnu_ehptr_reader reader;
    for (bool debug_frame : {false, true}) {
        rvcrash_async_dwarf_fde_info fde;
        rvcrash_async_dwarf_cie_info cie;
        if (rvcrash_async_dwarf_find_fde_linear(&view, &reader, debug_frame, pc, &fde, &cie) != 0)
            continue;
        const rvcrash_async_dwarf_view cie_view{base, data, size};
        dwarf_cfa_state state;
        if (state.eval_program(&cie_view, pc, fde.pc_start, &cie, &reader, cie.initial_instructions_offset,
                               cie.initial_instructions_length) == 0 &&
            state.eval_program(&view, pc, fde.pc_start, &cie, &reader, fde.instructions_offset,
                               fde.instructions_length) == 0) {
            rvcrash_async_thread_state next;
            state.apply_state(&cie, &current, &next, &view, 1);
            state.apply_state(&cie, &hostile, &next, &view, 1);
        }
    }

    // As a .debug_frame read from a file: the entry found is copied out and its rules applied from
    // the copies, at their offsets in the section.
    {
        const rvcrash_async_dwarf_view section{0, data, size};
        rvcrash_async_dwarf_entry entry;
        const uint64_t link_pc = pc - base;
        if (rvcrash_async_dwarf_find_fde_in_debug_frame(&section, link_pc, &entry) == 0) {
            if (entry.fde_view.length > sizeof(entry.fde_bytes) ||
                entry.cie_view.length > sizeof(entry.cie_bytes))
                __builtin_trap();
            dwarf_cfa_state state;
            if (state.eval_program(&entry.cie_view, link_pc, entry.fde.pc_start, &entry.cie, &reader,
                                   entry.cie.initial_instructions_offset,
                                   entry.cie.initial_instructions_length) == 0 &&
                state.eval_program(&entry.fde_view, link_pc, entry.fde.pc_start, &entry.cie, &reader,
                                   entry.fde.instructions_offset, entry.fde.instructions_length) == 0) {
                const rvcrash_async_dwarf_view sources[] = {entry.fde_view, entry.cie_view};
                rvcrash_async_thread_state next;
                state.apply_state(&entry.cie, &current, &next, sources, 2);
                state.apply_state(&entry.cie, &hostile, &next, sources, 2);
            }
        }
    }

    // The same bytes as an .eh_frame_hdr, as an .eh_frame without one, and as one expression block.
    rvcrash_async_dwarf_entry entry;
    rvcrash_async_dwarf_find_fde_eh_frame_hdr(base, base + size, pc, &entry);
    rvcrash_async_dwarf_find_fde_eh_frame(base, size, base + size, pc, &entry);
    uint64_t result;
    rvcrash_async_dwarf_expression_eval(&current, base, size < 512 ? size : 512, &base, 1, &result, &view);
    rvcrash_async_dwarf_expression_eval(&hostile, base, size < 512 ? size : 512, &base, 1, &result, &view);
    return 0;
}
