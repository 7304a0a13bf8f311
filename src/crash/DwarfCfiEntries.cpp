// Common information entries and frame description entries: their fields, checked against the
// bounds of the view they stand in, and the linear search of a section for a pc.
#include "crash/DwarfCfiInternal.h"

#include <algorithm>
#include <sys/mman.h>

namespace crash {

namespace {

// Reads the initial length of a CIE or FDE: 4 bytes, or 0xffffffff and 8 more.
int read_length(const rvcrash_async_dwarf_view* view, uint64_t offset, uint64_t* length,
                uint64_t* header_size, bool* is64) {
    uint32_t len32;
    if (!view->read(offset, &len32, 4))
        return RVCRASH_EINVAL;
    // The length counts from the byte after the length field, so an entry takes header_size +
    // length bytes: a first word of 20 gives 4 + 20 = 24. The outputs are written only once every
    // read has succeeded.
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

} // namespace

// `offset` is that of the length field. The fields are read in file order with `pos` moving over
// them, and stored offsets count from the view's start. After an error `info` may be partly
// filled, so it is usable only when the answer is 0.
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
    // A zero length is the section's terminator, not a CIE. Once this passes, `end` is a true
    // bound inside the view, and the later checks against it can be trusted not to have wrapped.
    if (length == 0 || add_overflows(pos, length, &end) || !section->contains(pos, length))
        return RVCRASH_EINVAL;
    // This stands after the length field, not at the entry's start: an entry at 0x40 with a 4-byte
    // length gives 0x44.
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
    // Only 0 and all ones get this far, so one comparison rejects both mismatches: id 0 when
    // reading .debug_frame, and all ones when reading .eh_frame.
    if ((id == 0) == is_debug_frame)
        return RVCRASH_EINVAL;
    // A 32-bit id is kept as read, 0xffffffff, and is not widened to 64 bits as the section walk
    // does for its own comparison.
    info->cie_id = id;

    if (!section->read(pos++, &info->cie_version, 1))
        return RVCRASH_EINVAL;
    // The accepted versions differ in layout below: 4 adds the address and segment sizes, and 1
    // holds the return address register in a single byte instead of a ULEB128.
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
        // Without a leading 'z' no data length follows, so the size of the data could not be known
        // and the instructions could not be located.
        if (aug_len == 0 && c != 'z')
            return RVCRASH_ENOTSUP;
        // At most 15 characters fit, as the last byte is kept for the terminator.
        if (aug_len + 1 >= sizeof(augmentation))
            return RVCRASH_ENOTSUP;
        augmentation[aug_len++] = c;
    }
    augmentation[aug_len] = '\0';
    // This also tells the FDE parser that each FDE of this CIE carries a data length of its own.
    info->has_eh_augmentation = aug_len > 0;

    // Versions 1 and 3 do not state an address size, so the reader's stands in. Version 4
    // overwrites it, and the FDE parser then refuses a size other than the reader's.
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
        // The augmentation data must end within the entry, since `data_end` becomes the start of
        // the instructions.
        if (add_overflows(pos, data_length, &data_end) || data_end > end)
            return RVCRASH_EINVAL;
        // Starts at 1 to pass over the 'z'. The letters' data lie in the order of the letters: for
        // "zPLR", an encoding byte and the personality pointer, then one byte for 'L' and one for
        // 'R'.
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
                // An unknown letter may own data of unknown size, so whatever follows it cannot be
                // placed.
                break;
            }
        }
        // 'S' takes no data, so it may follow the last data byte.
        for (size_t i = 1; i < aug_len; ++i)
            if (augmentation[i] == 'S')
                info->eh_augmentation.signal_frame = true;
        // Set from the stated length and not from what was consumed, so stopping early at a letter
        // does not shift the instructions.
        pos = data_end;
    }
    // The reads above are bounded by the view, not by the entry. Fields that ran on into the next
    // entry are caught here, which also keeps `end - pos` from wrapping; equality leaves no
    // instructions.
    if (pos > end)
        return RVCRASH_EINVAL;
    info->initial_instructions_offset = pos;
    info->initial_instructions_length = end - pos;
    return RVCRASH_ESUCCESS;
}

// Reads just the length and the CIE pointer, so it can be called before the CIE is parsed. The
// result is an address in the view's terms; callers subtract the view's address to get an offset.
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
    // A pointer of 0 would name the field itself, and one larger than the field's address would
    // wrap. A field at 0x1024 holding 0x24 names the CIE at 0x1000.
    if (pointer == 0 || pointer > field)
        return RVCRASH_EINVAL;
    *cie_address = field - pointer;
    return RVCRASH_ESUCCESS;
}

// `cie` must already be parsed and be the one this FDE names: its address size, pointer encoding
// and augmentation flag decide how the bytes here are read, and it is not compared with the FDE's
// own CIE pointer.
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
    // The entry's start, at its length field, is what the index stores and what is needed to parse
    // the FDE again; `fde_offset` is past the length.
    info->entry_offset = offset;
    info->fde_offset = pos;
    info->fde_length = length;
    uint64_t cie_address;
    if ((err = rvcrash_async_dwarf_fde_cie_address(view, offset, is_debug_frame, &cie_address)))
        return err;
    info->cie_offset = cie_address - view->address;
    pos += is64 ? 8 : 4;

    // A segment selector would come before the first pc (no target of ours has segments), and
    // addresses of another size than the image's are not this image's.
    if (cie->segment_size != 0 || cie->address_size != reader->address_size)
        return RVCRASH_ENOTSUP;
    // A CIE without an 'R' in its augmentation, or with no augmentation at all, has plain absolute
    // addresses.
    const uint8_t encoding =
        cie->eh_augmentation.has_pointer_encoding ? cie->eh_augmentation.pointer_encoding : DW_EH_PE_absptr;
    uint64_t size;
    // The reader's "not found" is turned into an invalid entry, because callers take that code to
    // mean that no FDE covers the pc.
    if ((err = reader->read(view, pos, encoding, &info->pc_start, &size)))
        return err == RVCRASH_ENOTFOUND ? RVCRASH_EINVAL : err;
    pos += size;
    uint64_t range;
    // The range uses the format alone, never an application.
    if ((err = reader->read(view, pos, encoding & 0x0f, &range, &size)))
        return err == RVCRASH_ENOTFOUND ? RVCRASH_EINVAL : err;
    pos += size;
    // `pc_end` is exclusive: a start of 0x1000 and a range of 0x40 give 0x1040. A sum that wrapped
    // would put the end below the start.
    if (add_overflows(info->pc_start, range, &info->pc_end))
        return RVCRASH_EINVAL;

    if (cie->has_eh_augmentation) {
        uint64_t data_length;
        if ((err = rvcrash_async_dwarf_read_uleb128(view, pos, &data_length, &size)))
            return err;
        pos += size;
        // The FDE's augmentation data is stepped over by its length without being decoded.
        if (add_overflows(pos, data_length, &pos))
            return RVCRASH_EINVAL;
    }
    if (pos > end)
        return RVCRASH_EINVAL;
    info->instructions_offset = pos;
    info->instructions_length = end - pos;
    return RVCRASH_ESUCCESS;
}

namespace {

// Walks the section's entries in order and calls visit() with each FDE, parsed with its CIE, until
// it answers true: then 0. Otherwise 8 at the terminator or the end, or the error of the first
// entry that cannot be read.
template <class Visit>
int walk_fdes(const rvcrash_async_dwarf_view* section, const gnu_ehptr_reader* reader, bool is_debug_frame,
              rvcrash_async_dwarf_fde_info* fde, rvcrash_async_dwarf_cie_info* cie, Visit&& visit) {
    uint64_t offset = 0;
    // Most FDEs of a section share one CIE: it is parsed again only when another is named.
    bool have_cie = false;
    // Meaningful only with `have_cie`, since 0 is a valid offset for a CIE.
    uint64_t parsed_cie = 0;
    while (offset < section->length) {
        uint64_t length, header;
        bool is64;
        int err = read_length(section, offset, &length, &header, &is64);
        if (err != RVCRASH_ESUCCESS)
            return err;
        if (length == 0)
            return RVCRASH_ENOTFOUND; // terminator
        uint64_t next;
        // With a nonzero length and no overflow, `next` is greater than `offset`, so the walk
        // advances with each entry and must end.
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
            // Widened so that one comparison with all ones recognizes a CIE in both the 32-bit and
            // 64-bit formats.
            id = id32 == 0xffffffffu ? ~0ull : id32;
        }
        const bool is_cie = is_debug_frame ? id == ~0ull : id == 0;
        if (!is_cie) {
            uint64_t cie_address;
            if ((err = rvcrash_async_dwarf_fde_cie_address(section, offset, is_debug_frame, &cie_address)))
                return err;
            const uint64_t cie_offset = cie_address - section->address;
            if (!have_cie || cie_offset != parsed_cie) {
                if ((err =
                         rvcrash_async_dwarf_cie_info_init(cie, section, reader, cie_offset, is_debug_frame)))
                    return err;
                have_cie = true;
                parsed_cie = cie_offset;
            }
            if ((err = rvcrash_async_dwarf_fde_info_init(fde, cie, section, reader, offset, is_debug_frame)))
                return err;
            // When the visitor stops the walk, `fde` and `cie` are left holding the matching pair,
            // which is how the linear search returns its result.
            if (visit(*fde))
                return RVCRASH_ESUCCESS;
        }
        offset = next;
    }
    return RVCRASH_ENOTFOUND;
}

} // namespace

// Answers the first FDE in section order that covers pc. An unreadable entry met earlier ends the
// search with its error, even if a later FDE would match.
int rvcrash_async_dwarf_find_fde_linear(const rvcrash_async_dwarf_view* section,
                                        const gnu_ehptr_reader* reader, bool is_debug_frame, uint64_t pc,
                                        rvcrash_async_dwarf_fde_info* fde,
                                        rvcrash_async_dwarf_cie_info* cie) {
    return walk_fdes(section, reader, is_debug_frame, fde, cie, [pc](const rvcrash_async_dwarf_fde_info& f) {
        return f.pc_start <= pc && pc < f.pc_end;
    });
}

// Answers 0 even when the walk ended in an error, which is kept in `tail`, so the entries read
// before it remain usable. The index owns its mapping and is overwritten here: one already filled
// must be freed first.
int rvcrash_async_dwarf_fde_index_build(const rvcrash_async_dwarf_view* section,
                                        const gnu_ehptr_reader* reader, bool is_debug_frame,
                                        rvcrash_async_dwarf_fde_index* index) {
    using Entry = rvcrash_async_dwarf_fde_index::entry;
    *index = rvcrash_async_dwarf_fde_index{};
    // An FDE takes at least 16 bytes (length, CIE pointer, two 4-byte addresses): room for every
    // one the section can hold; only the pages used cost memory.
    const size_t most = static_cast<size_t>(section->length / 16) + 1;
    // A section of 4096 bytes gets room for 4096 / 16 + 1 = 257 entries.
    const size_t size = most * sizeof(Entry);
    void* mapping =
        mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED)
        return RVCRASH_ENOMEM;
    index->entries = static_cast<Entry*>(mapping);
    index->mapping_size = size;
    rvcrash_async_dwarf_fde_info fde;
    rvcrash_async_dwarf_cie_info cie;
    // Every entry up to where the walk stops; a pc none of them covers gets the walk's answer.
    index->tail = walk_fdes(
        section, reader, is_debug_frame, &fde, &cie, [index, most](const rvcrash_async_dwarf_fde_info& f) {
            if (index->count == most)
                return true;
            index->entries[index->count++] = Entry{f.pc_start, f.pc_end, f.entry_offset, 0};
            return false;
        });
    // The walk succeeds only if the visitor stopped it because the table was full; a lookup must
    // not take that for a found FDE.
    if (index->tail == RVCRASH_ESUCCESS)
        index->tail = RVCRASH_ENOTFOUND;
    std::sort(index->entries, index->entries + index->count, [](const Entry& a, const Entry& b) {
        return a.pc_start != b.pc_start ? a.pc_start < b.pc_start : a.offset < b.offset;
    });
    // Needs the sorted order. Each entry gets the greatest end among itself and those before it:
    // ends 0x100, 0x30, 0x50 give 0x100 three times. The values never decrease, which lets a
    // lookup stop early.
    uint64_t max_end = 0;
    for (size_t i = 0; i < index->count; ++i) {
        if (index->entries[i].pc_end > max_end)
            max_end = index->entries[i].pc_end;
        index->entries[i].max_end = max_end;
    }
    return RVCRASH_ESUCCESS;
}

// Resetting the index makes a second call harmless, and one that was never built is accepted too.
void rvcrash_async_dwarf_fde_index_free(rvcrash_async_dwarf_fde_index* index) {
    if (index->entries != nullptr)
        munmap(index->entries, index->mapping_size);
    *index = rvcrash_async_dwarf_fde_index{};
}

int rvcrash_async_dwarf_fde_index_find(const rvcrash_async_dwarf_fde_index* index, uint64_t pc,
                                       uint64_t* offset) {
    using Entry = rvcrash_async_dwarf_fde_index::entry;
    const Entry* const first = index->entries;
    const Entry* const past = std::upper_bound(
        first, first + index->count, pc, [](uint64_t value, const Entry& e) { return value < e.pc_start; });
    // Back from the last entry starting at or before pc, as long as an entry so far reaches past it:
    // of those covering pc, the first in the section, as a walk finds it.
    bool found = false;
    // With ranges 0x10-0x100, 0x20-0x30 and 0x40-0x50 and pc 0x60, the search starts at the third
    // and passes two that end too soon, but `max_end` 0x100 carries it back to the first. Once
    // `max_end` is at or below pc, no earlier entry can cover it.
    for (const Entry* e = past; e != first && (e - 1)->max_end > pc; --e) {
        const Entry& candidate = *(e - 1);
        if (candidate.pc_start <= pc && pc < candidate.pc_end && (!found || candidate.offset < *offset)) {
            *offset = candidate.offset;
            found = true;
        }
    }
    return found ? RVCRASH_ESUCCESS : index->tail;
}

} // namespace crash
