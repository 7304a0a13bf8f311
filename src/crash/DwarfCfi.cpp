// The byte view over a copied table, its LEB128 and pointer-encoded reads, and the frame reader
// that finds a pc's FDE, runs its CIE's and its own instructions and applies the rules.
#include "crash/DwarfCfiInternal.h"

#include <cstring>

#include "crash/AsyncImageList.h"
#include "crash/AsyncMemory.h"

namespace crash {

// Turns call-frame tables into the caller's registers, one frame per call of the frame reader.
// Table bytes are taken through this bounds check, so a truncated table yields an error code
// instead of a fault; an indirect pointer, which leads out of the copy, is followed by a checked
// read of the task. The number readers keep no state: they report how many bytes they used, so
// that the caller can step on, and set their outputs only on success. The frame reader marks the
// image list as being read for as long as it uses an image record.
bool rvcrash_async_dwarf_view::read(uint64_t offset, void* dest, size_t size) const {
    if (!contains(offset, size))
        return false;
    std::memcpy(dest, local + offset, size);
    return true;
}

// Each byte adds seven bits, lowest group first, and a clear top bit ends the number: 0x80 0x01
// gives 0, then 1 << 7, so 128 with a size of 2.
int rvcrash_async_dwarf_read_uleb128(const rvcrash_async_dwarf_view* view, uint64_t offset, uint64_t* value,
                                     uint64_t* size) {
    uint64_t result = 0;
    unsigned shift = 0;
    for (uint64_t i = 0;; ++i) {
        uint8_t byte;
        // The second test catches an offset that wraps past 2^64 and would continue at the start
        // of the view.
        if (!view->read(offset + i, &byte, 1) || offset + i < offset)
            return RVCRASH_EINVAL;
        const uint64_t bits = byte & 0x7f;
        // The tenth byte lands at shift 63 and may only add 0 or 1; later bytes must be zero
        // padding.
        if (shift >= 64 ? bits != 0 : (shift > 57 && (bits >> (64 - shift)) != 0))
            return RVCRASH_ENOTSUP; // needs more than 64 bits
        // Shifting a 64-bit value by 64 or more is undefined, so padding bytes skip this.
        if (shift < 64)
            result |= bits << shift;
        shift += 7;
        if ((byte & 0x80) == 0) {
            *value = result;
            *size = i + 1;
            return RVCRASH_ESUCCESS;
        }
    }
}

int rvcrash_async_dwarf_read_sleb128(const rvcrash_async_dwarf_view* view, uint64_t offset, int64_t* value,
                                     uint64_t* size) {
    uint64_t result = 0;
    unsigned shift = 0;
    for (uint64_t i = 0;; ++i) {
        uint8_t byte;
        if (!view->read(offset + i, &byte, 1) || offset + i < offset)
            return RVCRASH_EINVAL;
        if (shift >= 64) {
            // Only sign padding may follow the 64th bit.
            if ((byte & 0x7f) != 0 && (byte & 0x7f) != 0x7f)
                return RVCRASH_ENOTSUP;
        } else {
            result |= static_cast<uint64_t>(byte & 0x7f) << shift;
        }
        shift += 7;
        if ((byte & 0x80) == 0) {
            // Bit 0x40 of the last byte is the sign and fills everything above the bits read: 0x80
            // 0x7f collects 0x3f80 at shift 14 and becomes -128.
            if (shift < 64 && (byte & 0x40))
                result |= ~0ull << shift;
            *value = static_cast<int64_t>(result);
            *size = i + 1;
            return RVCRASH_ESUCCESS;
        }
    }
}

// The low four bits of the encoding give the stored format, the 0x70 bits the base to add, and the
// top bit asks for one more load. With 0x1b, a signed 4-byte value relative to its own place, -16
// stored at task address 0x2000 gives 0x1ff0.
int gnu_ehptr_reader::read(const rvcrash_async_dwarf_view* view, uint64_t offset, uint8_t encoding,
                           uint64_t* value, uint64_t* size) const {
    if (encoding == DW_EH_PE_omit)
        return RVCRASH_ENOTFOUND;
    uint64_t base = 0;
    uint64_t skipped = 0;
    switch (encoding & 0x70) {
    case DW_EH_PE_absptr:
        break;
    case DW_EH_PE_pcrel:
        // Relative to where the field lives in the task, not to its place in the local copy.
        base = view->address + offset;
        break;
    case DW_EH_PE_datarel:
        if (!has_data_base)
            return RVCRASH_ENOTSUP;
        base = data_base;
        break;
    case DW_EH_PE_aligned: {
        const uint64_t address = view->address + offset;
        // Rounds up to 8 bytes: a field at 0x1003 is read at 0x1008, and the 5 skipped bytes count
        // in the returned size.
        const uint64_t aligned = (address + 7) & ~7ull;
        if (aligned < address)
            return RVCRASH_EINVAL;
        skipped = aligned - address;
        break;
    }
    // The reader keeps no text or function base, so these are refused rather than resolved
    // wrongly.
    case DW_EH_PE_textrel:
    case DW_EH_PE_funcrel:
    default:
        return RVCRASH_ENOTSUP;
    }
    const uint64_t at = offset + skipped;
    uint64_t raw = 0;
    uint64_t read = 0;
    switch (encoding & 0x0f) {
    case 0x00: // target word
        if (address_size == 4) {
            uint32_t v;
            if (!view->read(at, &v, 4))
                return RVCRASH_EINVAL;
            raw = v;
        } else {
            if (!view->read(at, &raw, 8))
                return RVCRASH_EINVAL;
        }
        read = address_size;
        break;
    case 0x01: {
        const int err = rvcrash_async_dwarf_read_uleb128(view, at, &raw, &read);
        if (err != RVCRASH_ESUCCESS)
            return err;
        break;
    }
    case 0x02: {
        uint16_t v;
        if (!view->read(at, &v, 2))
            return RVCRASH_EINVAL;
        raw = v;
        read = 2;
        break;
    }
    case 0x03: {
        uint32_t v;
        if (!view->read(at, &v, 4))
            return RVCRASH_EINVAL;
        raw = v;
        read = 4;
        break;
    }
    case 0x04:
        if (!view->read(at, &raw, 8))
            return RVCRASH_EINVAL;
        read = 8;
        break;
    case 0x09: {
        int64_t v;
        const int err = rvcrash_async_dwarf_read_sleb128(view, at, &v, &read);
        if (err != RVCRASH_ESUCCESS)
            return err;
        raw = static_cast<uint64_t>(v);
        break;
    }
    case 0x0a: {
        int16_t v;
        if (!view->read(at, &v, 2))
            return RVCRASH_EINVAL;
        // Widened with its sign, so that adding it to a base moves backwards for a negative value.
        raw = static_cast<uint64_t>(static_cast<int64_t>(v));
        read = 2;
        break;
    }
    case 0x0b: {
        int32_t v;
        if (!view->read(at, &v, 4))
            return RVCRASH_EINVAL;
        raw = static_cast<uint64_t>(static_cast<int64_t>(v));
        read = 4;
        break;
    }
    case 0x0c:
        if (!view->read(at, &raw, 8))
            return RVCRASH_EINVAL;
        read = 8;
        break;
    default:
        return RVCRASH_ENOTSUP;
    }
    // A relative value in a signed or full-width format may be negative; one that takes the
    // pointer past either end of the address space is malformed.
    uint64_t result = raw;
    // Absolute and aligned pointers have no base and keep the raw value.
    if (base != 0) {
        const uint8_t format = encoding & 0x0f;
        const bool is_signed = (format & 0x08) != 0 || format == 0x04 || (format == 0x00 && read == 8);
        if (is_signed ? !rvcrash_async_address_apply_offset(base, static_cast<int64_t>(raw), &result)
                      : add_overflows(base, raw, &result))
            return RVCRASH_EINVAL;
    }
    if (encoding & DW_EH_PE_indirect) {
        // Cleared first because a 4-byte load fills only part of it.
        uint64_t target = 0;
        if (rvcrash_async_task_memcpy(rvcrash_async_task_self(), result, 0, &target, address_size) !=
            RVCRASH_ESUCCESS)
            return RVCRASH_EINVAL;
        result = target;
    }
    *value = result;
    *size = skipped + read;
    return RVCRASH_ESUCCESS;
}

int rvcrash_async_dwarf_frame_reader(rvcrash_async_image_list* image_list,
                                     const rvcrash_async_thread_state* current,
                                     const rvcrash_async_thread_state*, rvcrash_async_thread_state* next) {
    if (!rvcrash_async_thread_state_has_reg(current, RVCRASH_REG_IP))
        return RVCRASH_FRAME_EBADFRAME;
    uint64_t pc = rvcrash_async_thread_state_get_reg(current, RVCRASH_REG_IP);
    // A return address may lie past the end of its function (a call to a function that does not
    // return): look up the call instruction instead.
    if (current->pc_is_return_address && pc > 0)
        --pc;
    if (image_list == nullptr)
        return RVCRASH_FRAME_ENOTSUP;

    // Every way out from here on must clear this mark again, the early returns included.
    rvcrash_async_image_list_set_reading(image_list, true);
    const rvcrash_async_image* image = rvcrash_async_image_list_find(image_list, pc);
    if (image == nullptr) {
        rvcrash_async_image_list_set_reading(image_list, false);
        return RVCRASH_FRAME_ENOTSUP;
    }
    uint64_t hdr = 0, eh_frame = 0, eh_frame_size = 0, debug_frame_size = 0;
    // The end of the image, past which no table entry may reach.
    const uint64_t limit = image->header_address + image->text_size;
    // For a 32-bit image the table addresses stay 0, and the next test ends the unwind.
    if (image->is64) {
        hdr = image->eh_frame_hdr_address;
        eh_frame = image->eh_frame_address;
        eh_frame_size = image->eh_frame_size;
        debug_frame_size = image->debug_frame_size;
    }
    if (hdr == 0 && eh_frame == 0 && debug_frame_size == 0) {
        rvcrash_async_image_list_set_reading(image_list, false);
        return RVCRASH_FRAME_ENOFRAME; // no unwind tables in this image
    }
    rvcrash_async_dwarf_entry entry;
    // Starts as not found, so that an image with only .debug_frame goes straight to that lookup.
    int found = RVCRASH_ENOTFOUND;
    if (hdr != 0)
        found = rvcrash_async_dwarf_find_fde_eh_frame_hdr(hdr, limit, pc, &entry);
    else if (eh_frame != 0)
        found = rvcrash_async_dwarf_find_fde_eh_frame(eh_frame, eh_frame_size, limit, pc, &entry);
    // Code that .eh_frame does not describe may be described in the file's .debug_frame. The reader
    // count is held meanwhile: the record names the file.
    if (found != RVCRASH_ESUCCESS && debug_frame_size != 0)
        found = rvcrash_async_dwarf_find_fde_debug_frame(image, pc, &entry);
    // The image record must not be used after this; the entry holds its own copies of the FDE and
    // CIE.
    rvcrash_async_image_list_set_reading(image_list, false);
    if (found != RVCRASH_ESUCCESS)
        return RVCRASH_FRAME_ENOTSUP;
    // The instructions run over the table's own addresses.
    pc -= entry.pc_bias;
    dwarf_cfa_state state;
    const gnu_ehptr_reader reader;
    // The order matters: the CIE's instructions set the initial rules, and the FDE's then change
    // them in the same state up to the pc.
    if (state.eval_program(&entry.cie_view, pc, entry.fde.pc_start, &entry.cie, &reader,
                           entry.cie.initial_instructions_offset,
                           entry.cie.initial_instructions_length) != RVCRASH_ESUCCESS ||
        state.eval_program(&entry.fde_view, pc, entry.fde.pc_start, &entry.cie, &reader,
                           entry.fde.instructions_offset, entry.fde.instructions_length) != RVCRASH_ESUCCESS)
        return RVCRASH_FRAME_ENOTSUP;
    // Expression blocks usually lie inside these copies, which saves reading them again. For
    // .debug_frame the copies are the only source, as no segment loads that section.
    const rvcrash_async_dwarf_view sources[] = {entry.fde_view, entry.cie_view};
    return state.apply_state(&entry.cie, current, next, sources, 2) == RVCRASH_ESUCCESS
               ? RVCRASH_FRAME_ESUCCESS
               : RVCRASH_FRAME_ENOFRAME;
}

} // namespace crash
