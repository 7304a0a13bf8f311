#include "crash/DwarfCfi.h"

#include <atomic>

#include <cstring>

#include <elf.h>

#include "crash/AsyncImageList.h"
#include "crash/AsyncMemory.h"
#include "crash/Error.h"

namespace crash {

namespace {

// DW_EH_PE encodings.
constexpr uint8_t DW_EH_PE_omit = 0xff;
constexpr uint8_t DW_EH_PE_indirect = 0x80;
constexpr uint8_t DW_EH_PE_absptr = 0x00;
constexpr uint8_t DW_EH_PE_pcrel = 0x10;
constexpr uint8_t DW_EH_PE_textrel = 0x20;
constexpr uint8_t DW_EH_PE_datarel = 0x30;
constexpr uint8_t DW_EH_PE_funcrel = 0x40;
constexpr uint8_t DW_EH_PE_aligned = 0x50;

bool add_overflows(uint64_t a, uint64_t b, uint64_t* sum) {
    return __builtin_add_overflow(a, b, sum);
}

// Hostile tables may hold any operand: every product and sum on them is checked, and one that
// does not fit makes the frame a bad one instead of wrapping (or, signed, undefined).

// An offset operand times the data alignment factor.
bool scaled_offset(uint64_t operand, int64_t factor, int64_t* offset) {
    return !__builtin_mul_overflow(operand, factor, offset);
}
bool scaled_offset(int64_t operand, int64_t factor, int64_t* offset) {
    return !__builtin_mul_overflow(operand, factor, offset);
}

// The location moved by `delta` times the code alignment factor.
bool advance_location(uint64_t* location, uint64_t delta, uint64_t factor) {
    uint64_t step;
    return !__builtin_mul_overflow(delta, factor, &step) &&
           !__builtin_add_overflow(*location, step, location);
}

// Reads the initial length of a CIE or FDE: 4 bytes, or 0xffffffff and 8 more.
int read_length(const rvcrash_async_dwarf_view* view, uint64_t offset, uint64_t* length,
                uint64_t* header_size, bool* is64) {
    uint32_t len32;
    if (!view->read(offset, &len32, 4))
        return RVCRASH_EINVAL;
    if (len32 == 0xffffffffu) {
        uint64_t len64;
        if (!view->read(offset + 4, &len64, 8))
            return RVCRASH_EINVAL;
        *length = len64;
        *header_size = 12;
        *is64 = true;
    } else {
        *length = len32;
        *header_size = 4;
        *is64 = false;
    }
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

} // namespace

bool rvcrash_async_dwarf_view::read(uint64_t offset, void* dest, size_t size) const {
    if (!contains(offset, size))
        return false;
    std::memcpy(dest, local + offset, size);
    return true;
}

int rvcrash_async_dwarf_read_uleb128(const rvcrash_async_dwarf_view* view, uint64_t offset, uint64_t* value,
                                     uint64_t* size) {
    uint64_t result = 0;
    unsigned shift = 0;
    for (uint64_t i = 0;; ++i) {
        uint8_t byte;
        if (!view->read(offset + i, &byte, 1) || offset + i < offset)
            return RVCRASH_EINVAL;
        const uint64_t bits = byte & 0x7f;
        if (shift >= 64 ? bits != 0 : (shift > 57 && (bits >> (64 - shift)) != 0))
            return RVCRASH_ENOTSUP; // needs more than 64 bits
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
            if (shift < 64 && (byte & 0x40))
                result |= ~0ull << shift;
            *value = static_cast<int64_t>(result);
            *size = i + 1;
            return RVCRASH_ESUCCESS;
        }
    }
}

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
        base = view->address + offset;
        break;
    case DW_EH_PE_datarel:
        if (!has_data_base)
            return RVCRASH_ENOTSUP;
        base = data_base;
        break;
    case DW_EH_PE_aligned: {
        const uint64_t address = view->address + offset;
        const uint64_t aligned = (address + 7) & ~7ull;
        if (aligned < address)
            return RVCRASH_EINVAL;
        skipped = aligned - address;
        break;
    }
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
    if (base != 0) {
        const uint8_t format = encoding & 0x0f;
        const bool is_signed = (format & 0x08) != 0 || format == 0x04 || (format == 0x00 && read == 8);
        if (is_signed ? !rvcrash_async_address_apply_offset(base, static_cast<int64_t>(raw), &result)
                      : add_overflows(base, raw, &result))
            return RVCRASH_EINVAL;
    }
    if (encoding & DW_EH_PE_indirect) {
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

int rvcrash_async_dwarf_cie_info_init(rvcrash_async_dwarf_cie_info* info,
                                      const rvcrash_async_dwarf_view* section, const gnu_ehptr_reader* reader,
                                      uint64_t offset, bool is_debug_frame) {
    *info = rvcrash_async_dwarf_cie_info{};
    uint64_t length, header;
    bool is64;
    int err = read_length(section, offset, &length, &header, &is64);
    if (err != RVCRASH_ESUCCESS)
        return err;
    uint64_t pos = offset + header;
    uint64_t end;
    if (length == 0 || add_overflows(pos, length, &end) || !section->contains(pos, length))
        return RVCRASH_EINVAL;
    info->cie_offset = pos;
    info->cie_length = length;

    // The id: 0 in .eh_frame, all ones in .debug_frame.
    uint64_t id = 0;
    if (is64) {
        if (!section->read(pos, &id, 8))
            return RVCRASH_EINVAL;
        pos += 8;
        if (id != 0 && id != ~0ull)
            return RVCRASH_EINVAL;
    } else {
        uint32_t id32;
        if (!section->read(pos, &id32, 4))
            return RVCRASH_EINVAL;
        pos += 4;
        if (id32 != 0 && id32 != 0xffffffffu)
            return RVCRASH_EINVAL;
        id = id32;
    }
    if ((id == 0) == is_debug_frame)
        return RVCRASH_EINVAL;
    info->cie_id = id;

    if (!section->read(pos++, &info->cie_version, 1))
        return RVCRASH_EINVAL;
    if (info->cie_version != 1 && info->cie_version != 3 && info->cie_version != 4)
        return RVCRASH_EINVAL;

    // Augmentation string: empty, or beginning with "z".
    char augmentation[16];
    size_t aug_len = 0;
    for (;;) {
        char c;
        if (pos >= end || !section->read(pos++, &c, 1))
            return RVCRASH_EINVAL;
        if (c == '\0')
            break;
        if (aug_len == 0 && c != 'z')
            return RVCRASH_ENOTSUP;
        if (aug_len + 1 >= sizeof(augmentation))
            return RVCRASH_ENOTSUP;
        augmentation[aug_len++] = c;
    }
    augmentation[aug_len] = '\0';
    info->has_eh_augmentation = aug_len > 0;

    info->address_size = reader->address_size;
    if (info->cie_version == 4) {
        if (!section->read(pos, &info->address_size, 1) || !section->read(pos + 1, &info->segment_size, 1))
            return RVCRASH_EINVAL;
        pos += 2;
    }

    uint64_t size;
    if ((err = rvcrash_async_dwarf_read_uleb128(section, pos, &info->code_alignment_factor, &size)))
        return err;
    pos += size;
    if ((err = rvcrash_async_dwarf_read_sleb128(section, pos, &info->data_alignment_factor, &size)))
        return err;
    pos += size;
    if (info->cie_version == 1) {
        uint8_t ra;
        if (!section->read(pos++, &ra, 1))
            return RVCRASH_EINVAL;
        info->return_address_register = ra;
    } else {
        if ((err = rvcrash_async_dwarf_read_uleb128(section, pos, &info->return_address_register, &size)))
            return err;
        pos += size;
    }

    if (info->has_eh_augmentation) {
        uint64_t data_length;
        if ((err = rvcrash_async_dwarf_read_uleb128(section, pos, &data_length, &size)))
            return err;
        pos += size;
        uint64_t data_end;
        if (add_overflows(pos, data_length, &data_end) || data_end > end)
            return RVCRASH_EINVAL;
        for (size_t i = 1; i < aug_len && pos < data_end; ++i) {
            const char c = augmentation[i];
            if (c == 'L') {
                if (!section->read(pos++, &info->eh_augmentation.lsda_encoding, 1))
                    return RVCRASH_EINVAL;
                info->eh_augmentation.has_lsda_encoding = true;
            } else if (c == 'P') {
                uint8_t encoding;
                if (!section->read(pos++, &encoding, 1))
                    return RVCRASH_EINVAL;
                // The personality is never called here; an unreadable one does not stop unwinding.
                if (reader->read(section, pos, encoding, &info->eh_augmentation.personality_address, &size) !=
                    RVCRASH_ESUCCESS)
                    break;
                pos += size;
                info->eh_augmentation.has_personality_address = true;
            } else if (c == 'R') {
                if (!section->read(pos++, &info->eh_augmentation.pointer_encoding, 1))
                    return RVCRASH_EINVAL;
                info->eh_augmentation.has_pointer_encoding = true;
            } else if (c == 'S') {
                info->eh_augmentation.signal_frame = true;
            } else {
                break;
            }
        }
        // 'S' takes no data, so it may follow the last data byte.
        for (size_t i = 1; i < aug_len; ++i)
            if (augmentation[i] == 'S')
                info->eh_augmentation.signal_frame = true;
        pos = data_end;
    }
    if (pos > end)
        return RVCRASH_EINVAL;
    info->initial_instructions_offset = pos;
    info->initial_instructions_length = end - pos;
    return RVCRASH_ESUCCESS;
}

int rvcrash_async_dwarf_fde_cie_address(const rvcrash_async_dwarf_view* view, uint64_t offset,
                                        bool is_debug_frame, uint64_t* cie_address) {
    uint64_t length, header;
    bool is64;
    int err = read_length(view, offset, &length, &header, &is64);
    if (err != RVCRASH_ESUCCESS)
        return err;
    const uint64_t pos = offset + header;
    uint64_t pointer;
    if (is64) {
        if (!view->read(pos, &pointer, 8))
            return RVCRASH_EINVAL;
    } else {
        uint32_t p;
        if (!view->read(pos, &p, 4))
            return RVCRASH_EINVAL;
        pointer = p;
    }
    if (is_debug_frame) // from the section start
        return add_overflows(view->address, pointer, cie_address) ? RVCRASH_EINVAL : RVCRASH_ESUCCESS;
    // Relative to the pointer field itself, pointing backwards.
    const uint64_t field = view->address + pos;
    if (pointer == 0 || pointer > field)
        return RVCRASH_EINVAL;
    *cie_address = field - pointer;
    return RVCRASH_ESUCCESS;
}

int rvcrash_async_dwarf_fde_info_init(rvcrash_async_dwarf_fde_info* info,
                                      const rvcrash_async_dwarf_cie_info* cie,
                                      const rvcrash_async_dwarf_view* view, const gnu_ehptr_reader* reader,
                                      uint64_t offset, bool is_debug_frame) {
    *info = rvcrash_async_dwarf_fde_info{};
    uint64_t length, header;
    bool is64;
    int err = read_length(view, offset, &length, &header, &is64);
    if (err != RVCRASH_ESUCCESS)
        return err;
    uint64_t pos = offset + header;
    uint64_t end;
    if (length == 0 || add_overflows(pos, length, &end) || !view->contains(pos, length))
        return RVCRASH_EINVAL;
    info->fde_offset = pos;
    info->fde_length = length;
    uint64_t cie_address;
    if ((err = rvcrash_async_dwarf_fde_cie_address(view, offset, is_debug_frame, &cie_address)))
        return err;
    info->cie_offset = cie_address - view->address;
    pos += is64 ? 8 : 4;

    const uint8_t encoding =
        cie->eh_augmentation.has_pointer_encoding ? cie->eh_augmentation.pointer_encoding : DW_EH_PE_absptr;
    uint64_t size;
    if ((err = reader->read(view, pos, encoding, &info->pc_start, &size)))
        return err == RVCRASH_ENOTFOUND ? RVCRASH_EINVAL : err;
    pos += size;
    uint64_t range;
    // The range uses the format alone, never an application.
    if ((err = reader->read(view, pos, encoding & 0x0f, &range, &size)))
        return err == RVCRASH_ENOTFOUND ? RVCRASH_EINVAL : err;
    pos += size;
    if (add_overflows(info->pc_start, range, &info->pc_end))
        return RVCRASH_EINVAL;

    if (cie->has_eh_augmentation) {
        uint64_t data_length;
        if ((err = rvcrash_async_dwarf_read_uleb128(view, pos, &data_length, &size)))
            return err;
        pos += size;
        if (add_overflows(pos, data_length, &pos))
            return RVCRASH_EINVAL;
    }
    if (pos > end)
        return RVCRASH_EINVAL;
    info->instructions_offset = pos;
    info->instructions_length = end - pos;
    return RVCRASH_ESUCCESS;
}

int rvcrash_async_dwarf_find_fde_linear(const rvcrash_async_dwarf_view* section,
                                        const gnu_ehptr_reader* reader, bool is_debug_frame, uint64_t pc,
                                        rvcrash_async_dwarf_fde_info* fde,
                                        rvcrash_async_dwarf_cie_info* cie) {
    uint64_t offset = 0;
    while (offset < section->length) {
        uint64_t length, header;
        bool is64;
        int err = read_length(section, offset, &length, &header, &is64);
        if (err != RVCRASH_ESUCCESS)
            return err;
        if (length == 0)
            return RVCRASH_ENOTFOUND; // terminator
        uint64_t next;
        if (add_overflows(offset + header, length, &next))
            return RVCRASH_EINVAL;
        uint64_t id = 0;
        if (is64) {
            if (!section->read(offset + header, &id, 8))
                return RVCRASH_EINVAL;
        } else {
            uint32_t id32;
            if (!section->read(offset + header, &id32, 4))
                return RVCRASH_EINVAL;
            id = id32 == 0xffffffffu ? ~0ull : id32;
        }
        const bool is_cie = is_debug_frame ? id == ~0ull : id == 0;
        if (!is_cie) {
            uint64_t cie_address;
            if ((err = rvcrash_async_dwarf_fde_cie_address(section, offset, is_debug_frame, &cie_address)))
                return err;
            if ((err = rvcrash_async_dwarf_cie_info_init(cie, section, reader, cie_address - section->address,
                                                         is_debug_frame)))
                return err;
            if ((err = rvcrash_async_dwarf_fde_info_init(fde, cie, section, reader, offset, is_debug_frame)))
                return err;
            if (fde->pc_start <= pc && pc < fde->pc_end)
                return RVCRASH_ESUCCESS;
        }
        offset = next;
    }
    return RVCRASH_ENOTFOUND;
}

namespace {

// Copies one CIE or FDE (length field included) into `buffer`. One read of what may be the whole
// entry (never past `limit`, the end of the image), a second only for a longer entry.
int copy_entry(rvcrash_async_task_t task, uint64_t address, uint64_t limit, uint8_t* buffer, size_t capacity,
               rvcrash_async_dwarf_view* view) {
    if (address >= limit)
        return RVCRASH_EINVAL;
    constexpr size_t kFirstRead = 256;
    const size_t first = limit - address < kFirstRead ? static_cast<size_t>(limit - address) : kFirstRead;
    if (first < 4 || rvcrash_async_task_memcpy(task, address, 0, buffer, first) != RVCRASH_ESUCCESS)
        return RVCRASH_EINVAL;
    uint32_t len32;
    rvcrash_async_memcpy(&len32, buffer, 4);
    uint64_t total;
    if (len32 == 0xffffffffu) {
        if (first < 12)
            return RVCRASH_EINVAL;
        uint64_t len64;
        rvcrash_async_memcpy(&len64, buffer + 4, 8);
        if (len64 > capacity - 12)
            return RVCRASH_ENOTSUP;
        total = 12 + len64;
    } else {
        if (len32 > capacity - 4)
            return RVCRASH_ENOTSUP;
        total = 4 + uint64_t{len32};
    }
    if (total > limit - address)
        return RVCRASH_EINVAL;
    if (total > first && rvcrash_async_task_memcpy(task, address, static_cast<int64_t>(first), buffer + first,
                                                   total - first) != RVCRASH_ESUCCESS)
        return RVCRASH_EINVAL;
    *view = rvcrash_async_dwarf_view{address, buffer, total};
    return RVCRASH_ESUCCESS;
}

// The FDEs and CIEs of one report already copied out of the task, by address: short ones only
// (most are), kept while table searches are remembered (rvcrash_async_dwarf_lookups_begin).
struct CopiedEntry {
    static constexpr size_t kBytes = 256;
    uint64_t address;
    uint64_t limit;
    uint64_t length; // 0: free
    uint8_t bytes[kBytes];
};
constexpr size_t kCopiedEntries = 64;
CopiedEntry g_copied_entries[kCopiedEntries];
std::atomic<bool> g_copied_entries_on{false};

// copy_entry, through the entries already copied this report.
int copy_entry_once(rvcrash_async_task_t task, uint64_t address, uint64_t limit, uint8_t* buffer,
                    size_t capacity, rvcrash_async_dwarf_view* view) {
    CopiedEntry* slot = nullptr;
    if (g_copied_entries_on.load(std::memory_order_relaxed)) {
        slot = &g_copied_entries[(address >> 3) % kCopiedEntries];
        if (slot->length != 0 && slot->address == address && slot->limit == limit &&
            slot->length <= capacity) {
            rvcrash_async_memcpy(buffer, slot->bytes, slot->length);
            *view = rvcrash_async_dwarf_view{address, buffer, slot->length};
            return RVCRASH_ESUCCESS;
        }
    }
    const int err = copy_entry(task, address, limit, buffer, capacity, view);
    if (slot && err == RVCRASH_ESUCCESS && view->length <= CopiedEntry::kBytes) {
        slot->address = address;
        slot->limit = limit;
        slot->length = view->length;
        rvcrash_async_memcpy(slot->bytes, buffer, view->length);
    }
    return err;
}

} // namespace

int rvcrash_async_dwarf_entry_load(rvcrash_async_dwarf_entry* entry, uint64_t fde_address, uint64_t limit) {
    const rvcrash_async_task_t task = rvcrash_async_task_self();
    const gnu_ehptr_reader reader;
    int err = copy_entry_once(task, fde_address, limit, entry->fde_bytes, sizeof(entry->fde_bytes),
                              &entry->fde_view);
    if (err != RVCRASH_ESUCCESS)
        return err;
    uint64_t cie_address;
    if ((err = rvcrash_async_dwarf_fde_cie_address(&entry->fde_view, 0, false, &cie_address)))
        return err;
    if ((err = copy_entry_once(task, cie_address, limit, entry->cie_bytes, sizeof(entry->cie_bytes),
                               &entry->cie_view)))
        return err;
    if ((err = rvcrash_async_dwarf_cie_info_init(&entry->cie, &entry->cie_view, &reader, 0, false)))
        return err;
    return rvcrash_async_dwarf_fde_info_init(&entry->fde, &entry->cie, &entry->fde_view, &reader, 0, false);
}

namespace {

// What the table searches of one report found, by pc: a report's threads mostly wait in the
// same few functions, and each search costs a dozen checked reads. Only while a report is
// written (by one thread at a time), since only then can no image come or go.
struct FdeLookup {
    uint64_t hdr_address;
    uint64_t pc;
    uint64_t fde_address; // 0: no entry covers pc
    bool valid;
};
constexpr size_t kFdeLookups = 256;
FdeLookup g_fde_lookups[kFdeLookups];
std::atomic<bool> g_fde_lookups_on{false};

int find_fde_in_table(uint64_t hdr_address, uint64_t limit, uint64_t pc, rvcrash_async_dwarf_entry* entry);

FdeLookup* fde_lookup_slot(uint64_t hdr_address, uint64_t pc) {
    if (!g_fde_lookups_on.load(std::memory_order_relaxed))
        return nullptr;
    return &g_fde_lookups[((pc >> 2) ^ (hdr_address >> 12)) % kFdeLookups];
}

} // namespace

void rvcrash_async_dwarf_lookups_begin() {
    for (FdeLookup& l : g_fde_lookups)
        l.valid = false;
    for (CopiedEntry& e : g_copied_entries)
        e.length = 0;
    g_fde_lookups_on.store(true, std::memory_order_relaxed);
    g_copied_entries_on.store(true, std::memory_order_relaxed);
}

void rvcrash_async_dwarf_lookups_end() {
    g_fde_lookups_on.store(false, std::memory_order_relaxed);
    g_copied_entries_on.store(false, std::memory_order_relaxed);
}

int rvcrash_async_dwarf_find_fde_eh_frame_hdr(uint64_t hdr_address, uint64_t limit, uint64_t pc,
                                              rvcrash_async_dwarf_entry* entry) {
    FdeLookup* slot = fde_lookup_slot(hdr_address, pc);
    if (slot && slot->valid && slot->hdr_address == hdr_address && slot->pc == pc) {
        if (slot->fde_address == 0)
            return RVCRASH_ENOTFOUND;
        const int err = rvcrash_async_dwarf_entry_load(entry, slot->fde_address, limit);
        if (err != RVCRASH_ESUCCESS)
            return err;
        return entry->fde.pc_start <= pc && pc < entry->fde.pc_end ? RVCRASH_ESUCCESS : RVCRASH_ENOTFOUND;
    }
    const int result = find_fde_in_table(hdr_address, limit, pc, entry);
    if (slot && (result == RVCRASH_ESUCCESS || result == RVCRASH_ENOTFOUND)) {
        slot->hdr_address = hdr_address;
        slot->pc = pc;
        slot->fde_address = result == RVCRASH_ESUCCESS ? entry->fde_view.address : 0;
        slot->valid = true;
    }
    return result;
}

namespace {
int find_fde_in_table(uint64_t hdr_address, uint64_t limit, uint64_t pc, rvcrash_async_dwarf_entry* entry) {
    const rvcrash_async_task_t task = rvcrash_async_task_self();
    // version, eh_frame_ptr encoding, fde_count encoding, table encoding, then the two values
    uint8_t head[4 + 16];
    if (hdr_address >= limit || limit - hdr_address < sizeof(head) ||
        rvcrash_async_task_memcpy(task, hdr_address, 0, head, sizeof(head)) != RVCRASH_ESUCCESS ||
        head[0] != 1)
        return RVCRASH_EINVAL;
    // The table is searchable only with data-relative 4-byte entries.
    if (head[2] == DW_EH_PE_omit || head[3] != (DW_EH_PE_datarel | 0x0b))
        return RVCRASH_ENOTSUP;
    const rvcrash_async_dwarf_view hdr{hdr_address, head, sizeof(head)};
    gnu_ehptr_reader reader;
    reader.has_data_base = true;
    reader.data_base = hdr_address;
    uint64_t eh_frame_address, count, size;
    if (reader.read(&hdr, 4, head[1], &eh_frame_address, &size) != RVCRASH_ESUCCESS)
        return RVCRASH_EINVAL;
    uint64_t pos = 4 + size;
    if (reader.read(&hdr, pos, head[2], &count, &size) != RVCRASH_ESUCCESS)
        return RVCRASH_EINVAL;
    pos += size;
    const uint64_t table = hdr_address + pos;
    if (count == 0)
        return RVCRASH_ENOTFOUND;
    if (table >= limit || count > (limit - table) / 8)
        return RVCRASH_EINVAL;

    // Table values count from the header; one reaching past either end of the address space
    // makes the table malformed.
    bool malformed = false;
    auto location = [&](int32_t value) {
        uint64_t address = 0;
        if (!rvcrash_async_address_apply_offset(hdr_address, value, &address))
            malformed = true;
        return address;
    };
    // The last entry whose initial location is at most pc: probe the table until the range is
    // small, then search one copied window of it.
    constexpr uint64_t kWindow = 256;
    uint64_t low = 0, high = count;
    while (high - low > kWindow) {
        const uint64_t mid = low + (high - low) / 2;
        int32_t e[2];
        if (rvcrash_async_task_memcpy(task, table, static_cast<int64_t>(mid * 8), e, 8) != RVCRASH_ESUCCESS)
            return RVCRASH_EINVAL;
        if (location(e[0]) <= pc)
            low = mid;
        else
            high = mid;
        if (malformed)
            return RVCRASH_EINVAL;
    }
    int32_t window[kWindow * 2];
    if (rvcrash_async_task_memcpy(task, table, static_cast<int64_t>(low * 8), window, (high - low) * 8) !=
        RVCRASH_ESUCCESS)
        return RVCRASH_EINVAL;
    uint64_t found = 0;
    for (uint64_t i = 1; i < high - low && location(window[i * 2]) <= pc; ++i)
        found = i;
    const uint64_t fde_address = location(window[found * 2 + 1]);
    const uint64_t start = location(window[found * 2]);
    if (malformed)
        return RVCRASH_EINVAL;
    if (pc < start || fde_address < eh_frame_address || fde_address >= limit)
        return RVCRASH_ENOTFOUND;
    const int err = rvcrash_async_dwarf_entry_load(entry, fde_address, limit);
    if (err != RVCRASH_ESUCCESS)
        return err;
    return entry->fde.pc_start <= pc && pc < entry->fde.pc_end ? RVCRASH_ESUCCESS : RVCRASH_ENOTFOUND;
}

} // namespace

// ---- CFA state ----

dwarf_cfa_state::reg_rule* dwarf_cfa_state::find(uint64_t regnum) {
    for (int i = rule_count_ - 1; i >= 0 && rules_[i].level == level_; --i)
        if (rules_[i].regnum == regnum)
            return &rules_[i];
    return nullptr;
}

const dwarf_cfa_state::reg_rule* dwarf_cfa_state::find(uint64_t regnum) const {
    return const_cast<dwarf_cfa_state*>(this)->find(regnum);
}

bool dwarf_cfa_state::set_register(uint64_t regnum, rvcrash_dwarf_cfa_reg_rule_t rule, int64_t value) {
    if (reg_rule* existing = find(regnum)) {
        existing->rule = rule;
        existing->value = value;
        return true;
    }
    if (rule_count_ >= kMaxRules)
        return false;
    rules_[rule_count_++] = reg_rule{regnum, rule, value, static_cast<uint8_t>(level_)};
    return true;
}

bool dwarf_cfa_state::get_register_rule(uint64_t regnum, rvcrash_dwarf_cfa_reg_rule_t* rule,
                                        int64_t* value) const {
    const reg_rule* r = find(regnum);
    if (!r)
        return false;
    *rule = r->rule;
    *value = r->value;
    return true;
}

void dwarf_cfa_state::remove_register(uint64_t regnum) {
    reg_rule* r = find(regnum);
    if (!r)
        return;
    // Keep the pool packed: the current level's rules are the tail of the pool.
    *r = rules_[rule_count_ - 1];
    --rule_count_;
}

void dwarf_cfa_state::set_cfa_register(uint64_t regnum, uint64_t offset) {
    cfa_[level_] =
        dwarf_cfa_rule{RVCRASH_DWARF_CFA_RULE_REGISTER, regnum, static_cast<int64_t>(offset), 0, 0};
}

void dwarf_cfa_state::set_cfa_register_signed(uint64_t regnum, int64_t offset) {
    cfa_[level_] = dwarf_cfa_rule{RVCRASH_DWARF_CFA_RULE_REGISTER_SIGNED, regnum, offset, 0, 0};
}

void dwarf_cfa_state::set_cfa_expression(uint64_t offset, uint64_t length) {
    cfa_[level_] = dwarf_cfa_rule{RVCRASH_DWARF_CFA_RULE_EXPRESSION, 0, 0, offset, length};
}

bool dwarf_cfa_state::push_state() {
    if (level_ + 1 >= kMaxLevels)
        return false;
    const int first = rule_count_ - rule_count();
    const int n = rule_count();
    if (rule_count_ + n > kMaxRules)
        return false;
    for (int i = 0; i < n; ++i) {
        rules_[rule_count_ + i] = rules_[first + i];
        rules_[rule_count_ + i].level = static_cast<uint8_t>(level_ + 1);
    }
    rule_count_ += n;
    cfa_[level_ + 1] = cfa_[level_];
    ++level_;
    return true;
}

bool dwarf_cfa_state::pop_state() {
    if (level_ == 0)
        return false;
    rule_count_ -= rule_count();
    --level_;
    return true;
}

int dwarf_cfa_state::rule_count() const {
    int n = 0;
    for (int i = rule_count_ - 1; i >= 0 && rules_[i].level == level_; --i)
        ++n;
    return n;
}

const dwarf_cfa_state::reg_rule* dwarf_cfa_state::rule_at(int index) const {
    const int n = rule_count();
    return index >= 0 && index < n ? &rules_[rule_count_ - n + index] : nullptr;
}

int dwarf_cfa_state::eval_program(const rvcrash_async_dwarf_view* view, uint64_t pc, uint64_t location,
                                  const rvcrash_async_dwarf_cie_info* cie, const gnu_ehptr_reader* reader,
                                  uint64_t offset, uint64_t length) {
    uint64_t end;
    if (add_overflows(offset, length, &end) || !view->contains(offset, length))
        return RVCRASH_EINVAL;

    // The rules at entry, for DW_CFA_restore.
    reg_rule initial[kMaxRules];
    const int initial_count = rule_count();
    for (int i = 0; i < initial_count; ++i)
        initial[i] = *rule_at(i);
    auto restore = [&](uint64_t regnum) -> bool {
        for (int i = 0; i < initial_count; ++i)
            if (initial[i].regnum == regnum)
                return set_register(regnum, initial[i].rule, initial[i].value);
        remove_register(regnum);
        return true;
    };
    const uint8_t ptr_encoding = cie->has_eh_augmentation && cie->eh_augmentation.has_pointer_encoding
                                     ? cie->eh_augmentation.pointer_encoding
                                     : DW_EH_PE_absptr;
    const uint64_t caf = cie->code_alignment_factor;
    const int64_t daf = cie->data_alignment_factor;

    dwarf_cursor in{view, offset, end};
    auto reg = [&](uint64_t* v) -> int {
        const int err = in.uleb(v);
        if (err == RVCRASH_ESUCCESS && *v > 0xffffffffu)
            return RVCRASH_ENOTSUP;
        return err;
    };
    auto cfa_is_register = [&]() {
        const auto type = cfa_[level_].type;
        return type == RVCRASH_DWARF_CFA_RULE_REGISTER || type == RVCRASH_DWARF_CFA_RULE_REGISTER_SIGNED;
    };

    while (in.pos < end && (pc == 0 || location <= pc)) {
        uint8_t op;
        if (in.fixed(&op, 1))
            return RVCRASH_EINVAL;
        int err = RVCRASH_ESUCCESS;
        uint64_t r = 0, u = 0;
        int64_t s = 0;
        switch (op & 0xc0) {
        case 0x40: // advance_loc
            if (!advance_location(&location, op & 0x3f, caf))
                return RVCRASH_FRAME_EBADFRAME;
            continue;
        case 0x80: // offset
            if ((err = in.uleb(&u)))
                return err;
            if (!scaled_offset(u, daf, &s) || !set_register(op & 0x3f, RVCRASH_DWARF_CFA_REG_RULE_OFFSET, s))
                return RVCRASH_FRAME_EBADFRAME;
            continue;
        case 0xc0: // restore
            if (!restore(op & 0x3f))
                return RVCRASH_FRAME_EBADFRAME;
            continue;
        }
        switch (op) {
        case 0x00: // nop
            break;
        case 0x01: { // set_loc
            if (cie->segment_size != 0)
                return RVCRASH_ENOTSUP;
            uint64_t size = 0;
            err = reader->read(view, in.pos, ptr_encoding, &location, &size);
            if ((err = in.advance(err, size)))
                return err == RVCRASH_ENOTFOUND ? RVCRASH_EINVAL : err;
            break;
        }
        case 0x02: {
            uint8_t d;
            if ((err = in.fixed(&d, 1)))
                return err;
            if (!advance_location(&location, d, caf))
                return RVCRASH_FRAME_EBADFRAME;
            break;
        }
        case 0x03: {
            uint16_t d;
            if ((err = in.fixed(&d, 2)))
                return err;
            if (!advance_location(&location, d, caf))
                return RVCRASH_FRAME_EBADFRAME;
            break;
        }
        case 0x04: {
            uint32_t d;
            if ((err = in.fixed(&d, 4)))
                return err;
            if (!advance_location(&location, d, caf))
                return RVCRASH_FRAME_EBADFRAME;
            break;
        }
        case 0x05: // offset_extended
            if ((err = reg(&r)) || (err = in.uleb(&u)))
                return err;
            if (!scaled_offset(u, daf, &s) || !set_register(r, RVCRASH_DWARF_CFA_REG_RULE_OFFSET, s))
                return RVCRASH_FRAME_EBADFRAME;
            break;
        case 0x06: // restore_extended
            if ((err = reg(&r)))
                return err;
            if (!restore(r))
                return RVCRASH_FRAME_EBADFRAME;
            break;
        case 0x07: // undefined
            if ((err = reg(&r)))
                return err;
            remove_register(r);
            break;
        case 0x08: // same_value
            if ((err = reg(&r)))
                return err;
            if (!set_register(r, RVCRASH_DWARF_CFA_REG_RULE_SAME_VALUE, 0))
                return RVCRASH_FRAME_EBADFRAME;
            break;
        case 0x09: // register
            if ((err = reg(&r)) || (err = reg(&u)))
                return err;
            if (!set_register(r, RVCRASH_DWARF_CFA_REG_RULE_REGISTER, static_cast<int64_t>(u)))
                return RVCRASH_FRAME_EBADFRAME;
            break;
        case 0x0a: // remember_state
            if (!push_state())
                return RVCRASH_FRAME_EBADFRAME;
            break;
        case 0x0b: // restore_state
            if (!pop_state())
                return RVCRASH_EINVAL;
            break;
        case 0x0c: // def_cfa
            if ((err = reg(&r)) || (err = in.uleb(&u)))
                return err;
            set_cfa_register(r, u);
            break;
        case 0x0d: // def_cfa_register
            if ((err = reg(&r)))
                return err;
            if (!cfa_is_register())
                return RVCRASH_EINVAL;
            cfa_[level_].reg = r;
            break;
        case 0x0e: // def_cfa_offset
            if ((err = in.uleb(&u)))
                return err;
            if (!cfa_is_register())
                return RVCRASH_EINVAL;
            set_cfa_register(cfa_[level_].reg, u);
            break;
        case 0x0f: // def_cfa_expression
            if ((err = in.uleb(&u)))
                return err;
            if (in.pos + u > end || in.pos + u < in.pos)
                return RVCRASH_EINVAL;
            set_cfa_expression(view->address + in.pos, u);
            in.pos += u;
            break;
        case 0x10:   // expression
        case 0x16: { // val_expression
            if ((err = reg(&r)))
                return err;
            // The rule keeps the block with its length in front, as the evaluation reads it.
            const uint64_t block = view->address + in.pos;
            if ((err = in.uleb(&u)))
                return err;
            if (in.pos + u > end || in.pos + u < in.pos)
                return RVCRASH_EINVAL;
            in.pos += u;
            if (!set_register(r,
                              op == 0x10 ? RVCRASH_DWARF_CFA_REG_RULE_EXPRESSION
                                         : RVCRASH_DWARF_CFA_REG_RULE_VAL_EXPRESSION,
                              static_cast<int64_t>(block)))
                return RVCRASH_FRAME_EBADFRAME;
            break;
        }
        case 0x11: // offset_extended_sf
            if ((err = reg(&r)) || (err = in.sleb(&s)))
                return err;
            if (!scaled_offset(s, daf, &s) || !set_register(r, RVCRASH_DWARF_CFA_REG_RULE_OFFSET, s))
                return RVCRASH_FRAME_EBADFRAME;
            break;
        case 0x12: // def_cfa_sf
            if ((err = reg(&r)) || (err = in.sleb(&s)))
                return err;
            if (!scaled_offset(s, daf, &s))
                return RVCRASH_FRAME_EBADFRAME;
            set_cfa_register_signed(r, s);
            break;
        case 0x13: // def_cfa_offset_sf
            if ((err = in.sleb(&s)))
                return err;
            if (!cfa_is_register())
                return RVCRASH_EINVAL;
            if (!scaled_offset(s, daf, &s))
                return RVCRASH_FRAME_EBADFRAME;
            set_cfa_register_signed(cfa_[level_].reg, s);
            break;
        case 0x14: // val_offset
            if ((err = reg(&r)) || (err = in.uleb(&u)))
                return err;
            if (!scaled_offset(u, daf, &s) || !set_register(r, RVCRASH_DWARF_CFA_REG_RULE_VAL_OFFSET, s))
                return RVCRASH_FRAME_EBADFRAME;
            break;
        case 0x15: // val_offset_sf
            if ((err = reg(&r)) || (err = in.sleb(&s)))
                return err;
            if (!scaled_offset(s, daf, &s) || !set_register(r, RVCRASH_DWARF_CFA_REG_RULE_VAL_OFFSET, s))
                return RVCRASH_FRAME_EBADFRAME;
            break;
        case 0x2e: // GNU_args_size: the argument area the callee pops; nothing to unwind
            if ((err = in.uleb(&u)))
                return err;
            break;
        case 0x2f: // GNU_negative_offset_extended
            if ((err = reg(&r)) || (err = in.uleb(&u)))
                return err;
            if (!scaled_offset(u, daf, &s) || __builtin_sub_overflow(int64_t{0}, s, &s) ||
                !set_register(r, RVCRASH_DWARF_CFA_REG_RULE_OFFSET, s))
                return RVCRASH_FRAME_EBADFRAME;
            break;
        default:
            return RVCRASH_ENOTSUP;
        }
    }
    return RVCRASH_ESUCCESS;
}

int dwarf_cfa_state::apply_state(const rvcrash_async_dwarf_cie_info* cie,
                                 const rvcrash_async_thread_state* current, rvcrash_async_thread_state* next,
                                 const rvcrash_async_dwarf_view* sources, size_t source_count) const {
    const rvcrash_async_task_t task = rvcrash_async_task_self();
    // The view already holding an expression block, if any, so it need not be read again.
    auto source_of = [&](uint64_t address) -> const rvcrash_async_dwarf_view* {
        for (size_t i = 0; i < source_count; ++i)
            if (address >= sources[i].address && address - sources[i].address < sources[i].length)
                return &sources[i];
        return nullptr;
    };
    *next = *current;
    rvcrash_async_thread_state_clear_volatile_regs(next);
    next->pc_is_return_address = !cie->eh_augmentation.signal_frame;

    // The CFA.
    uint64_t cfa = 0;
    const dwarf_cfa_rule& rule = cfa_[level_];
    switch (rule.type) {
    case RVCRASH_DWARF_CFA_RULE_REGISTER:
    case RVCRASH_DWARF_CFA_RULE_REGISTER_SIGNED: {
        uint32_t regnum;
        if (!rvcrash_async_thread_state_map_dwarf_reg(rule.reg, &regnum))
            return RVCRASH_ENOTSUP;
        if (!rvcrash_async_thread_state_has_reg(current, regnum))
            return RVCRASH_ENOTFOUND;
        const uint64_t base = rvcrash_async_thread_state_get_reg(current, regnum);
        // An unsigned offset is kept as its bits: past 2^63 it reads negative as signed.
        if (rule.type == RVCRASH_DWARF_CFA_RULE_REGISTER
                ? add_overflows(base, static_cast<uint64_t>(rule.offset), &cfa)
                : !rvcrash_async_address_apply_offset(base, rule.offset, &cfa))
            return RVCRASH_FRAME_EBADFRAME;
        break;
    }
    case RVCRASH_DWARF_CFA_RULE_EXPRESSION: {
        const int err = rvcrash_async_dwarf_expression_eval(current, rule.expression, rule.expression_length,
                                                            nullptr, 0, &cfa, source_of(rule.expression));
        if (err != RVCRASH_ESUCCESS)
            return err;
        break;
    }
    case RVCRASH_DWARF_CFA_RULE_UNDEFINED:
    default:
        return RVCRASH_EINVAL;
    }
    rvcrash_async_thread_state_set_reg(next, RVCRASH_REG_SP, cfa);
    const uint32_t greg_size = current->greg_size;
    auto read_word = [&](uint64_t address, uint64_t* value) -> int {
        if (greg_size == 4) {
            uint32_t v;
            if (rvcrash_async_task_memcpy(task, address, 0, &v, 4) != RVCRASH_ESUCCESS)
                return RVCRASH_EINVAL;
            *value = v;
            return RVCRASH_ESUCCESS;
        }
        return rvcrash_async_task_memcpy(task, address, 0, value, 8) == RVCRASH_ESUCCESS ? RVCRASH_ESUCCESS
                                                                                         : RVCRASH_EINVAL;
    };

    bool pc_set = false;
    for (int i = 0, n = rule_count(); i < n; ++i) {
        const reg_rule* r = rule_at(i);
        uint32_t regnum = 0;
        const bool mapped = rvcrash_async_thread_state_map_dwarf_reg(r->regnum, &regnum);
        const bool is_ra = r->regnum == cie->return_address_register;
        if (!mapped && !is_ra)
            return RVCRASH_EINVAL;
        uint64_t value = 0;
        switch (r->rule) {
        case RVCRASH_DWARF_CFA_REG_RULE_OFFSET:
            if (!rvcrash_async_address_apply_offset(cfa, r->value, &value))
                return RVCRASH_FRAME_EBADFRAME;
            if (int err = read_word(value, &value))
                return err;
            break;
        case RVCRASH_DWARF_CFA_REG_RULE_VAL_OFFSET:
            if (!rvcrash_async_address_apply_offset(cfa, r->value, &value))
                return RVCRASH_FRAME_EBADFRAME;
            break;
        case RVCRASH_DWARF_CFA_REG_RULE_REGISTER: {
            uint32_t source;
            if (!rvcrash_async_thread_state_map_dwarf_reg(static_cast<uint64_t>(r->value), &source))
                return RVCRASH_EINVAL;
            if (!rvcrash_async_thread_state_has_reg(current, source))
                return RVCRASH_ENOTFOUND;
            value = rvcrash_async_thread_state_get_reg(current, source);
            break;
        }
        case RVCRASH_DWARF_CFA_REG_RULE_SAME_VALUE:
            if (!mapped || !rvcrash_async_thread_state_has_reg(current, regnum))
                return RVCRASH_ENOTFOUND;
            value = rvcrash_async_thread_state_get_reg(current, regnum);
            break;
        case RVCRASH_DWARF_CFA_REG_RULE_EXPRESSION:
        case RVCRASH_DWARF_CFA_REG_RULE_VAL_EXPRESSION: {
            // The block's ULEB128 length comes first (at most 10 bytes).
            const uint64_t block = static_cast<uint64_t>(r->value);
            const rvcrash_async_dwarf_view* source = source_of(block);
            uint8_t prefix[10] = {};
            size_t got = 0;
            while (!source && got < sizeof(prefix) &&
                   rvcrash_async_task_memcpy(task, block, static_cast<int64_t>(got), &prefix[got], 1) ==
                       RVCRASH_ESUCCESS &&
                   (prefix[got++] & 0x80))
                ;
            const rvcrash_async_dwarf_view length_view{block, prefix, got};
            uint64_t block_length, size;
            if (int err = source ? rvcrash_async_dwarf_read_uleb128(source, block - source->address,
                                                                    &block_length, &size)
                                 : rvcrash_async_dwarf_read_uleb128(&length_view, 0, &block_length, &size))
                return err;
            if (int err = rvcrash_async_dwarf_expression_eval(current, block + size, block_length, &cfa, 1,
                                                              &value, source))
                return err;
            if (r->rule == RVCRASH_DWARF_CFA_REG_RULE_EXPRESSION)
                if (int err = read_word(value, &value))
                    return err;
            break;
        }
        }
        if (mapped)
            rvcrash_async_thread_state_set_reg(next, regnum, value);
        if (is_ra) {
            // The return-address column is the caller's pc, whether or not it names a register.
            rvcrash_async_thread_state_set_reg(next, RVCRASH_REG_IP, value);
            pc_set = true;
        }
    }
    if (!pc_set) {
        uint32_t regnum;
        if (!rvcrash_async_thread_state_map_dwarf_reg(cie->return_address_register, &regnum) ||
            !rvcrash_async_thread_state_has_reg(current, regnum))
            return RVCRASH_EINVAL;
        rvcrash_async_thread_state_set_reg(next, RVCRASH_REG_IP,
                                           rvcrash_async_thread_state_get_reg(current, regnum));
    }
    return RVCRASH_ESUCCESS;
}

// ---- Expressions ----

int rvcrash_async_dwarf_expression_eval(const rvcrash_async_thread_state* state, uint64_t address,
                                        uint64_t length, const uint64_t* initial, size_t initial_count,
                                        uint64_t* result, const rvcrash_async_dwarf_view* source) {
    const rvcrash_async_task_t task = rvcrash_async_task_self();
    constexpr size_t kStackSize = 100;
    uint64_t stack[kStackSize];
    size_t depth = 0;
    uint8_t block[512];
    if (length > sizeof(block))
        return RVCRASH_ENOTSUP;
    if (source && address >= source->address && source->contains(address - source->address, length)) {
        source->read(address - source->address, block, length);
    } else if (rvcrash_async_task_memcpy(task, address, 0, block, length) != RVCRASH_ESUCCESS) {
        return RVCRASH_EINVAL;
    }
    const rvcrash_async_dwarf_view block_view{address, block, length};
    const rvcrash_async_dwarf_view* view = &block_view;
    const uint64_t offset = 0;
    const uint64_t end = length;
    if (initial_count > kStackSize)
        return RVCRASH_EINTERNAL;
    for (size_t i = 0; i < initial_count; ++i)
        stack[depth++] = initial[i];

    auto push = [&](uint64_t v) -> int {
        if (depth >= kStackSize)
            return RVCRASH_EINTERNAL;
        stack[depth++] = v;
        return RVCRASH_ESUCCESS;
    };
    auto pop = [&](uint64_t* v) -> int {
        if (depth == 0)
            return RVCRASH_EINVAL;
        *v = stack[--depth];
        return RVCRASH_ESUCCESS;
    };
    dwarf_cursor in{view, offset, end};
    auto reg_value = [&](uint64_t dwarf_reg, uint64_t* v) -> int {
        uint32_t regnum;
        if (!rvcrash_async_thread_state_map_dwarf_reg(dwarf_reg, &regnum))
            return RVCRASH_ENOTSUP;
        if (!rvcrash_async_thread_state_has_reg(state, regnum))
            return RVCRASH_ENOTFOUND;
        *v = rvcrash_async_thread_state_get_reg(state, regnum);
        return RVCRASH_ESUCCESS;
    };
    auto deref = [&](uint64_t address, size_t size, uint64_t* v) -> int {
        uint64_t word = 0;
        if (rvcrash_async_task_memcpy(task, address, 0, &word, size) != RVCRASH_ESUCCESS)
            return RVCRASH_EINVAL;
        *v = word; // little-endian: the low bytes hold the value, zero-extended
        return RVCRASH_ESUCCESS;
    };
    // DW_OP_const1u to const8s: a fixed-size operand, sign-extended when its type is signed.
    auto constant = [&](auto sample) -> int {
        decltype(sample) v;
        const int e = in.fixed(&v, sizeof(v));
        return e != RVCRASH_ESUCCESS ? e : push(static_cast<uint64_t>(static_cast<int64_t>(v)));
    };
    auto branch = [&](int16_t delta) -> int {
        const int64_t target = static_cast<int64_t>(in.pos - offset) + delta;
        if (target < 0 || static_cast<uint64_t>(target) > length)
            return RVCRASH_EINVAL;
        in.pos = offset + static_cast<uint64_t>(target);
        return RVCRASH_ESUCCESS;
    };

    // Branches may run backwards: a bounded number of steps keeps a looping block from hanging
    // the crashed process.
    constexpr int kMaxSteps = 10000;
    for (int steps = 0; in.pos < end; ++steps) {
        if (steps >= kMaxSteps)
            return RVCRASH_EINVAL;
        uint8_t op;
        if (in.fixed(&op, 1))
            return RVCRASH_EINVAL;
        int err = RVCRASH_ESUCCESS;
        uint64_t a = 0, b = 0, c = 0;
        if (op >= 0x30 && op <= 0x4f) { // lit0 to lit31
            err = push(op - 0x30u);
        } else if (op >= 0x70 && op <= 0x8f) { // breg0 to breg31
            int64_t delta;
            if ((err = in.sleb(&delta)) || (err = reg_value(op - 0x70u, &a)))
                return err;
            if (!rvcrash_async_address_apply_offset(a, delta, &a))
                return RVCRASH_FRAME_EBADFRAME;
            err = push(a);
        } else {
            switch (op) {
            case 0x06: // deref
            case 0x18: // xderef: the address space is ignored
                if ((err = pop(&a)))
                    return err;
                if (op == 0x18 && (err = pop(&b)))
                    return err;
                if ((err = deref(a, state->greg_size, &a)))
                    return err;
                err = push(a);
                break;
            case 0x08:
                err = constant(uint8_t{});
                break;
            case 0x09:
                err = constant(int8_t{});
                break;
            case 0x0a:
                err = constant(uint16_t{});
                break;
            case 0x0b:
                err = constant(int16_t{});
                break;
            case 0x0c:
                err = constant(uint32_t{});
                break;
            case 0x0d:
                err = constant(int32_t{});
                break;
            case 0x0e:
            case 0x0f:
                err = constant(uint64_t{});
                break;
            case 0x10: // constu
                if (!(err = in.uleb(&a)))
                    err = push(a);
                break;
            case 0x11: { // consts
                int64_t v;
                if (!(err = in.sleb(&v)))
                    err = push(static_cast<uint64_t>(v));
                break;
            }
            case 0x12: // dup
                if (depth == 0)
                    return RVCRASH_EINVAL;
                err = push(stack[depth - 1]);
                break;
            case 0x13: // drop
                err = pop(&a);
                break;
            case 0x14: // over
                if (depth < 2)
                    return RVCRASH_EINVAL;
                err = push(stack[depth - 2]);
                break;
            case 0x15: { // pick
                uint8_t index;
                if ((err = in.fixed(&index, 1)))
                    return err;
                if (index >= depth)
                    return RVCRASH_EINVAL;
                err = push(stack[depth - 1 - index]);
                break;
            }
            case 0x16: // swap
                if (depth < 2)
                    return RVCRASH_EINVAL;
                a = stack[depth - 1];
                stack[depth - 1] = stack[depth - 2];
                stack[depth - 2] = a;
                break;
            case 0x17: // rot: the top moves below the next two
                if (depth < 3)
                    return RVCRASH_EINVAL;
                a = stack[depth - 1];
                stack[depth - 1] = stack[depth - 2];
                stack[depth - 2] = stack[depth - 3];
                stack[depth - 3] = a;
                break;
            case 0x19: // abs
                if ((err = pop(&a)))
                    return err;
                err = push(static_cast<int64_t>(a) < 0 ? 0 - a : a);
                break;
            case 0x1f: // neg
                if ((err = pop(&a)))
                    return err;
                err = push(0 - a);
                break;
            case 0x20: // not
                if ((err = pop(&a)))
                    return err;
                err = push(~a);
                break;
            case 0x23: // plus_uconst
                if ((err = in.uleb(&b)) || (err = pop(&a)))
                    return err;
                if (add_overflows(a, b, &a))
                    return RVCRASH_FRAME_EBADFRAME;
                err = push(a);
                break;
            case 0x1a: // and
            case 0x1b: // div
            case 0x1c: // minus
            case 0x1d: // mod
            case 0x1e: // mul
            case 0x21: // or
            case 0x22: // plus
            case 0x24: // shl
            case 0x25: // shr
            case 0x26: // shra
            case 0x27: // xor
            case 0x29: // eq
            case 0x2a: // ge
            case 0x2b: // gt
            case 0x2c: // le
            case 0x2d: // lt
            case 0x2e: // ne
                if ((err = pop(&b)) || (err = pop(&a)))
                    return err;
                switch (op) {
                case 0x1a:
                    c = a & b;
                    break;
                case 0x1b:
                    if (b == 0)
                        return RVCRASH_EINVAL;
                    // Signed division; the one overflowing case wraps.
                    c = (static_cast<int64_t>(b) == -1)
                            ? 0 - a
                            : static_cast<uint64_t>(static_cast<int64_t>(a) / static_cast<int64_t>(b));
                    break;
                case 0x1c:
                    c = a - b;
                    break;
                case 0x1d:
                    if (b == 0)
                        return RVCRASH_EINVAL;
                    c = a % b;
                    break;
                case 0x1e:
                    c = a * b;
                    break;
                case 0x21:
                    c = a | b;
                    break;
                case 0x22:
                    c = a + b;
                    break;
                case 0x24:
                    c = b >= 64 ? 0 : a << b;
                    break;
                case 0x25:
                    c = b >= 64 ? 0 : a >> b;
                    break;
                case 0x26:
                    c = static_cast<uint64_t>(static_cast<int64_t>(a) >> (b >= 64 ? 63 : b));
                    break;
                case 0x27:
                    c = a ^ b;
                    break;
                case 0x29:
                    c = a == b;
                    break;
                case 0x2a:
                    c = static_cast<int64_t>(a) >= static_cast<int64_t>(b);
                    break;
                case 0x2b:
                    c = static_cast<int64_t>(a) > static_cast<int64_t>(b);
                    break;
                case 0x2c:
                    c = static_cast<int64_t>(a) <= static_cast<int64_t>(b);
                    break;
                case 0x2d:
                    c = static_cast<int64_t>(a) < static_cast<int64_t>(b);
                    break;
                case 0x2e:
                    c = a != b;
                    break;
                }
                err = push(c);
                break;
            case 0x28: { // bra
                int16_t delta;
                if ((err = in.fixed(&delta, 2)) || (err = pop(&a)))
                    return err;
                if (a != 0)
                    err = branch(delta);
                break;
            }
            case 0x2f: { // skip
                int16_t delta;
                if ((err = in.fixed(&delta, 2)))
                    return err;
                err = branch(delta);
                break;
            }
            case 0x92: { // bregx
                int64_t delta;
                if ((err = in.uleb(&b)) || (err = in.sleb(&delta)) || (err = reg_value(b, &a)))
                    return err;
                if (!rvcrash_async_address_apply_offset(a, delta, &a))
                    return RVCRASH_FRAME_EBADFRAME;
                err = push(a);
                break;
            }
            case 0x94:   // deref_size
            case 0x95: { // xderef_size
                uint8_t size;
                if ((err = in.fixed(&size, 1)))
                    return err;
                if (size != 1 && size != 2 && size != 4 && size != 8)
                    return RVCRASH_EINVAL;
                if ((err = pop(&a)))
                    return err;
                if (op == 0x95 && (err = pop(&b)))
                    return err;
                if ((err = deref(a, size, &a)))
                    return err;
                err = push(a);
                break;
            }
            case 0x96: // nop
                break;
            default:
                return RVCRASH_ENOTSUP;
            }
        }
        if (err != RVCRASH_ESUCCESS)
            return err;
    }
    if (depth == 0)
        return RVCRASH_EINVAL;
    *result = stack[depth - 1];
    return RVCRASH_ESUCCESS;
}

} // namespace crash

namespace crash {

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

    rvcrash_async_image_list_set_reading(image_list, true);
    int result = RVCRASH_FRAME_ENOTSUP;
    const rvcrash_async_image* image = rvcrash_async_image_list_find(image_list, pc);
    uint64_t hdr = 0;
    uint64_t limit = 0;
    if (image != nullptr && image->phdr_size == sizeof(Elf64_Phdr)) {
        uint8_t phdrs[64 * sizeof(Elf64_Phdr)];
        const size_t count = image->phdr_count < 64 ? image->phdr_count : 64;
        if (rvcrash_async_task_memcpy(image->task, image->phdr_address, 0, phdrs,
                                      count * sizeof(Elf64_Phdr)) == RVCRASH_ESUCCESS) {
            for (size_t i = 0; i < count; ++i) {
                Elf64_Phdr ph;
                rvcrash_async_memcpy(&ph, phdrs + i * sizeof(Elf64_Phdr), sizeof(ph));
                if (ph.p_type == PT_GNU_EH_FRAME)
                    hdr = ph.p_vaddr + image->load_bias;
            }
        }
        limit = image->header_address + image->text_size;
    }
    rvcrash_async_image_list_set_reading(image_list, false);
    if (image == nullptr)
        return RVCRASH_FRAME_ENOTSUP;
    if (hdr == 0)
        return RVCRASH_FRAME_ENOFRAME; // no unwind tables in this image

    rvcrash_async_dwarf_entry entry;
    if (rvcrash_async_dwarf_find_fde_eh_frame_hdr(hdr, limit, pc, &entry) != RVCRASH_ESUCCESS)
        return RVCRASH_FRAME_ENOTSUP;
    dwarf_cfa_state state;
    const gnu_ehptr_reader reader;
    if (state.eval_program(&entry.cie_view, pc, entry.fde.pc_start, &entry.cie, &reader,
                           entry.cie.initial_instructions_offset,
                           entry.cie.initial_instructions_length) != RVCRASH_ESUCCESS ||
        state.eval_program(&entry.fde_view, pc, entry.fde.pc_start, &entry.cie, &reader,
                           entry.fde.instructions_offset, entry.fde.instructions_length) != RVCRASH_ESUCCESS)
        return RVCRASH_FRAME_ENOTSUP;
    const rvcrash_async_dwarf_view sources[] = {entry.fde_view, entry.cie_view};
    result = state.apply_state(&entry.cie, current, next, sources, 2) == RVCRASH_ESUCCESS
                 ? RVCRASH_FRAME_ESUCCESS
                 : RVCRASH_FRAME_ENOFRAME;
    return result;
}

} // namespace crash
