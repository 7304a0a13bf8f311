/*
 * Reads Mach-O images in memory and finds the symbol that covers an address. Initialising an image
 * reads its header, fixes the byte order, maps the load commands and derives the slide from
 * __TEXT; the lookups of commands, segments and sections depend on those results. A symbol search
 * maps __LINKEDIT, scans the symbol table for the nearest start at or below the address, and
 * releases the mapping before returning. The combined search lets the symbol table and the object
 * runtime metadata fill one shared result, then reports the nearer start once through the caller's
 * callback.
 */
#include "crash/MachOImage.h"

#include "crash/MachOFormat.h"
#include "crash/ObjcMetadata.h"

namespace crash {

using namespace macho;

namespace {

// Names in the file are padded to 16 bytes and have no terminator when they fill the field, so the
// comparison is bounded by the field size.
bool nameEquals(const uint8_t* field16, const char* name) {
    return rvcrash_async_strncmp(reinterpret_cast<const char*>(field16), name, kNameSize) == 0;
}

// Whether [pointer + offset, + length) lies inside the load commands.
bool insideCommands(const rvcrash_async_macho* image, const void* pointer, uint64_t offset, uint64_t length) {
    return rvcrash_async_mobject_verify_local_pointer(&image->load_cmds, reinterpret_cast<uintptr_t>(pointer),
                                                      static_cast<int64_t>(offset), length);
}

// Only the segment command that matches the image's width is looked at. The other kind is skipped,
// as its fields would sit at different offsets.
uint32_t segmentCommandType(const rvcrash_async_macho* image) {
    return image->m64 ? LC_SEGMENT_64 : LC_SEGMENT;
}
uint32_t segmentCommandSize(const rvcrash_async_macho* image) {
    return image->m64 ? kSegmentCommandSize64 : kSegmentCommandSize32;
}

// A pointer-sized field of a segment or section record: 64-bit in 64-bit images.
uint64_t readWord(const rvcrash_async_macho* image, const void* record, uint32_t offset) {
    return image->m64 ? rvcrash_async_macho_read64(image, record, offset)
                      : rvcrash_async_macho_read32(image, record, offset);
}

struct SegmentFields {
    uint64_t vmaddr, vmsize, fileoff, filesize;
    uint32_t nsects;
};

// The command header and name take the first 24 bytes, then come four words and two 32-bit
// protection fields. With 8-byte words the fields are at 24, 32, 40 and 48 and the section count
// at 64; with 4-byte words they are at 24, 28, 32 and 36, and the count at 48. The caller must
// already have checked the command's size.
SegmentFields segmentFields(const rvcrash_async_macho* image, const void* cmd) {
    const uint32_t w = image->m64 ? 8 : 4;
    SegmentFields f{};
    f.vmaddr = readWord(image, cmd, 24);
    f.vmsize = readWord(image, cmd, 24 + w);
    f.fileoff = readWord(image, cmd, 24 + 2 * w);
    f.filesize = readWord(image, cmd, 24 + 3 * w);
    f.nsects = rvcrash_async_macho_read32(image, cmd, 24 + 4 * w + 8);
    return f;
}

// The local pointer of `length` bytes at `offset` into a mapped segment that starts at its file
// offset, or null when the range is not inside the mapping.
const void* linkeditRange(const rvcrash_async_macho_mapped_segment* seg, uint64_t fileOffset,
                          uint64_t length) {
    // The unsigned difference may wrap here, but it is used only after the next test has ruled
    // that out. For a segment at file offset 0x8000, a table at 0x8100 gives distance 0x100, which
    // is then applied to the segment's address in the task.
    const int64_t distance = static_cast<int64_t>(fileOffset - seg->fileoff);
    if (fileOffset < seg->fileoff)
        return nullptr;
    if (distance < 0) // beyond 2^63: never inside
        return nullptr;
    return rvcrash_async_mobject_remap_address(&seg->mobj, seg->mobj.task_address, distance, length);
}

} // namespace

// Copies the bytes out instead of dereferencing, so the field need not be aligned, then applies
// the image's byte order. No bounds are checked: the caller must know that offset + 4 lies inside
// the record.
uint32_t rvcrash_async_macho_read32(const rvcrash_async_macho* image, const void* command, uint32_t offset) {
    uint32_t v;
    rvcrash_async_memcpy(&v, static_cast<const uint8_t*>(command) + offset, sizeof v);
    return image->byteorder->swap32(v);
}

uint64_t rvcrash_async_macho_read64(const rvcrash_async_macho* image, const void* command, uint32_t offset) {
    uint64_t v;
    rvcrash_async_memcpy(&v, static_cast<const uint8_t*>(command) + offset, sizeof v);
    return image->byteorder->swap64(v);
}

rvcrash_error_t rvcrash_async_macho_init(rvcrash_async_macho* image, rvcrash_async_task_t task,
                                         const char* name, uint64_t header_addr) {
    *image = rvcrash_async_macho{};
    image->task = task;
    image->header_addr = header_addr;
    image->name = name;

    // Seven words are the whole 28-byte header of a 32-bit image. The eighth word of a 64-bit
    // header is read separately below, so a small image is not read past its header.
    uint32_t raw[7];
    if (rvcrash_async_task_memcpy(task, header_addr, 0, raw, sizeof raw) != RVCRASH_ESUCCESS)
        return RVCRASH_EINTERNAL;
    // The raw magic selects the byte order, which must be in place before any other field is
    // decoded, since the read helpers go through it.
    switch (raw[0]) {
    case MH_MAGIC:
    case MH_MAGIC_64:
        image->byteorder = rvcrash_async_byteorder_direct();
        break;
    case MH_CIGAM:
    case MH_CIGAM_64:
        image->byteorder = rvcrash_async_byteorder_swapped();
        break;
    default:
        return RVCRASH_EINVAL;
    }
    uint32_t* fields[] = {&image->header.magic,    &image->header.cputype, &image->header.cpusubtype,
                          &image->header.filetype, &image->header.ncmds,   &image->header.sizeofcmds,
                          &image->header.flags};
    for (int i = 0; i < 7; ++i)
        *fields[i] = image->byteorder->swap32(raw[i]);
    // This tests the magic after swapping, so one comparison covers 64-bit images of both byte
    // orders.
    image->m64 = image->header.magic == MH_MAGIC_64;
    image->header_size = image->m64 ? kHeaderSize64 : kHeaderSize32;
    image->ncmds = image->header.ncmds;
    if (image->m64) {
        uint32_t reserved = 0;
        if (rvcrash_async_task_memcpy(task, header_addr, kHeaderSize32, &reserved, sizeof reserved) != 0)
            return RVCRASH_EINTERNAL;
        image->header.reserved = image->byteorder->swap32(reserved);
    }

    // The commands start right after the header, at header_addr + 32 in a 64-bit image. On failure
    // the object is reset, so a later free sees a zero vm_address and does nothing.
    uint64_t commands = 0;
    if (image->header.sizeofcmds == 0 ||
        !rvcrash_async_address_apply_offset(header_addr, image->header_size, &commands) ||
        rvcrash_async_mobject_init(&image->load_cmds, task, commands, image->header.sizeofcmds, true) != 0) {
        image->load_cmds = rvcrash_async_mobject{};
        return RVCRASH_EINVAL;
    }

    // The walk stops at __TEXT, so segment commands after it have not had their size checked here.
    // This is why the segment lookup repeats that test for itself.
    for (const void* cmd = nullptr; (cmd = rvcrash_async_macho_next_command(image, cmd)) != nullptr;) {
        if (rvcrash_async_macho_read32(image, cmd, 0) != segmentCommandType(image))
            continue;
        if (rvcrash_async_macho_read32(image, cmd, 4) < segmentCommandSize(image)) {
            rvcrash_async_macho_free(image);
            return RVCRASH_EINVAL;
        }
        if (!nameEquals(static_cast<const uint8_t*>(cmd) + 8, "__TEXT"))
            continue;
        const SegmentFields text = segmentFields(image, cmd);
        image->text_vmaddr = text.vmaddr;
        image->text_size = text.vmsize;
        // The slide is what must be added to a file address to get the loaded one. With the header
        // at 0x5000 and __TEXT linked at 0x1000 it is 0x4000; an image loaded below its linked
        // address gets a wrapped value, and the unsigned additions elsewhere wrap back to the
        // right result.
        image->vmaddr_slide = header_addr - text.vmaddr;
        return RVCRASH_ESUCCESS;
    }
    rvcrash_async_macho_free(image);
    return RVCRASH_EINVAL;
}

// A nonzero vm_address marks a live mapping. Resetting the object afterwards makes a second call
// harmless, and the decoded header fields stay readable.
void rvcrash_async_macho_free(rvcrash_async_macho* image) {
    if (image->load_cmds.vm_address != 0)
        rvcrash_async_mobject_free(&image->load_cmds);
    image->load_cmds = rvcrash_async_mobject{};
}

bool rvcrash_async_macho_contains_address(const rvcrash_async_macho* image, uint64_t address) {
    // Comparing the difference avoids computing the end address, which could overflow. For a
    // header at 0x5000 and a size of 0x1000, 0x5FFF is inside and 0x6000 is not.
    return address >= image->header_addr && address - image->header_addr < image->text_size;
}

uint32_t rvcrash_async_macho_cpu_type(const rvcrash_async_macho* image) {
    return image->header.cputype;
}

// Pass null for the first command, then each returned pointer in turn. The walk is bounded by the
// mapped bytes, not by ncmds: every step advances at least 8 bytes, so it ends even when the sizes
// are nonsense. Null means both the normal end and a malformed command, and callers cannot tell
// them apart.
const void* rvcrash_async_macho_next_command(const rvcrash_async_macho* image, const void* previous) {
    const uint8_t* cmd = nullptr;
    if (previous == nullptr) {
        if (image->header.sizeofcmds < kLoadCommandHeaderSize)
            return nullptr;
        cmd = reinterpret_cast<const uint8_t*>(image->load_cmds.address);
    } else {
        const uint32_t size = rvcrash_async_macho_read32(image, previous, 4);
        if (size < kLoadCommandHeaderSize)
            return nullptr;
        const uintptr_t next = reinterpret_cast<uintptr_t>(previous) + size;
        if (next < reinterpret_cast<uintptr_t>(previous))
            return nullptr;
        cmd = reinterpret_cast<const uint8_t*>(next);
    }
    // The 8-byte header must be inside before its size field can be read; only then can the full
    // size be checked. A returned command therefore lies wholly inside the mapping, but it may
    // still be shorter than the record its type calls for, so callers compare its size first.
    if (!insideCommands(image, cmd, 0, kLoadCommandHeaderSize))
        return nullptr;
    const uint32_t size = rvcrash_async_macho_read32(image, cmd, 4);
    if (size < kLoadCommandHeaderSize || !insideCommands(image, cmd, 0, size))
        return nullptr;
    return cmd;
}

const void* rvcrash_async_macho_find_command(const rvcrash_async_macho* image, uint32_t type) {
    for (const void* cmd = nullptr; (cmd = rvcrash_async_macho_next_command(image, cmd)) != nullptr;)
        if (rvcrash_async_macho_read32(image, cmd, 0) == type)
            return cmd;
    return nullptr;
}

// Commands too short for a segment record are passed over, not treated as an error. The first
// match wins, and its fixed fields can be read without further checks.
const void* rvcrash_async_macho_find_segment_cmd(const rvcrash_async_macho* image, const char* segname) {
    for (const void* cmd = nullptr; (cmd = rvcrash_async_macho_next_command(image, cmd)) != nullptr;) {
        if (rvcrash_async_macho_read32(image, cmd, 0) != segmentCommandType(image) ||
            rvcrash_async_macho_read32(image, cmd, 4) < segmentCommandSize(image))
            continue;
        if (nameEquals(static_cast<const uint8_t*>(cmd) + 8, segname))
            return cmd;
    }
    return nullptr;
}

// Maps the segment at its slid address and keeps its file offset, which lets tables located by
// file offset be found inside the mapping. On success the caller must release it; on failure the
// record is left blank.
rvcrash_error_t rvcrash_async_macho_map_segment(const rvcrash_async_macho* image, const char* segname,
                                                rvcrash_async_macho_mapped_segment* segment) {
    *segment = rvcrash_async_macho_mapped_segment{};
    const void* cmd = rvcrash_async_macho_find_segment_cmd(image, segname);
    if (cmd == nullptr)
        return RVCRASH_ENOTFOUND;
    const SegmentFields f = segmentFields(image, cmd);
    const rvcrash_error_t err = rvcrash_async_mobject_init(&segment->mobj, image->task,
                                                           f.vmaddr + image->vmaddr_slide, f.vmsize, false);
    if (err != RVCRASH_ESUCCESS) {
        *segment = rvcrash_async_macho_mapped_segment{};
        return err;
    }
    segment->fileoff = f.fileoff;
    segment->filesize = f.filesize;
    return RVCRASH_ESUCCESS;
}

void rvcrash_async_macho_mapped_segment_free(rvcrash_async_macho_mapped_segment* segment) {
    if (segment->mobj.vm_address != 0)
        rvcrash_async_mobject_free(&segment->mobj);
    *segment = rvcrash_async_macho_mapped_segment{};
}

rvcrash_error_t rvcrash_async_macho_map_section(const rvcrash_async_macho* image, const char* segname,
                                                const char* sectname, rvcrash_async_mobject* mobj) {
    const void* cmd = rvcrash_async_macho_find_segment_cmd(image, segname);
    if (cmd == nullptr)
        return RVCRASH_ENOTFOUND;
    const SegmentFields f = segmentFields(image, cmd);
    const uint32_t sectSize = image->m64 ? kSectionSize64 : kSectionSize32;
    const uint32_t w = image->m64 ? 8 : 4;
    // Section records follow the fixed part of the segment command. The count comes from the
    // image, so each record is checked before it is read, and a count that runs past the load
    // commands ends in RVCRASH_EINVAL.
    const uint8_t* sect = static_cast<const uint8_t*>(cmd) + segmentCommandSize(image);
    for (uint32_t i = 0; i < f.nsects; ++i, sect += sectSize) {
        if (!insideCommands(image, sect, 0, sectSize))
            return RVCRASH_EINVAL;
        if (!nameEquals(sect, sectname))
            continue;
        // Two 16-byte names come first, so the address is at 32 and the size at 40 in 64-bit
        // images or 36 in 32-bit ones.
        const uint64_t addr = readWord(image, sect, 32);
        const uint64_t size = readWord(image, sect, 32 + w);
        return rvcrash_async_mobject_init(mobj, image->task, addr + image->vmaddr_slide, size, true);
    }
    return RVCRASH_ENOTFOUND;
}

// The table keeps a pointer to the image, and its symbol and string pointers lead into the
// __LINKEDIT mapping. The image must therefore outlive the table, and neither pointer may be used
// once the table is freed.
rvcrash_error_t rvcrash_async_macho_symtab_init(rvcrash_async_macho_symtab* symtab,
                                                const rvcrash_async_macho* image) {
    *symtab = rvcrash_async_macho_symtab{};
    symtab->image = image;
    const void* cmd = rvcrash_async_macho_find_command(image, LC_SYMTAB);
    if (cmd == nullptr)
        return RVCRASH_ENOTFOUND;
    if (rvcrash_async_macho_read32(image, cmd, 4) < kSymtabCommandSize)
        return RVCRASH_EINVAL;
    const uint32_t symoff = rvcrash_async_macho_read32(image, cmd, 8);
    const uint32_t nsyms = rvcrash_async_macho_read32(image, cmd, 12);
    const uint32_t stroff = rvcrash_async_macho_read32(image, cmd, 16);
    const uint32_t strsize = rvcrash_async_macho_read32(image, cmd, 20);

    // The dynamic symbol command is optional, but one that is too short fails the whole table.
    // Checking it before the mapping is made means these early returns have nothing to release.
    const void* dysym = rvcrash_async_macho_find_command(image, LC_DYSYMTAB);
    if (dysym != nullptr && rvcrash_async_macho_read32(image, dysym, 4) < kDysymtabCommandSize)
        return RVCRASH_EINVAL;

    if (rvcrash_async_macho_map_segment(image, "__LINKEDIT", &symtab->linkedit) != RVCRASH_ESUCCESS)
        return RVCRASH_EINTERNAL;
    const uint64_t entrySize = image->m64 ? kNlistSize64 : kNlistSize32;
    // The product is taken in 64 bits: 0x10000000 entries of 16 bytes would come to 0 in 32 bits
    // and pass the range check.
    const void* symbols = linkeditRange(&symtab->linkedit, symoff, uint64_t(nsyms) * entrySize);
    const void* strings = linkeditRange(&symtab->linkedit, stroff, strsize);
    // A null pointer is accepted for an empty table, since nothing will be read through it.
    if ((symbols == nullptr && nsyms != 0) || (strings == nullptr && strsize != 0)) {
        rvcrash_async_macho_symtab_free(symtab);
        return RVCRASH_EINTERNAL;
    }
    symtab->symtab = static_cast<const uint8_t*>(symbols);
    symtab->nsyms = nsyms;
    symtab->strtab = static_cast<const char*>(strings);
    symtab->strsize = strsize;

    if (dysym != nullptr) {
        const uint32_t ilocal = rvcrash_async_macho_read32(image, dysym, 8);
        const uint32_t nlocal = rvcrash_async_macho_read32(image, dysym, 12);
        const uint32_t iext = rvcrash_async_macho_read32(image, dysym, 16);
        const uint32_t next = rvcrash_async_macho_read32(image, dysym, 20);
        // Both ranges must lie inside the table, because the search indexes it without further
        // checks. The sums are 64-bit so that a start of 0xFFFFFFFF and a count of 2 cannot wrap
        // to 1.
        if (uint64_t(ilocal) + nlocal > nsyms || uint64_t(iext) + next > nsyms) {
            rvcrash_async_macho_symtab_free(symtab);
            return RVCRASH_EINVAL;
        }
        symtab->has_ranges = true;
        symtab->local_start = ilocal;
        symtab->local_count = nlocal;
        symtab->global_start = iext;
        symtab->global_count = next;
    }
    return RVCRASH_ESUCCESS;
}

void rvcrash_async_macho_symtab_free(rvcrash_async_macho_symtab* symtab) {
    rvcrash_async_macho_mapped_segment_free(&symtab->linkedit);
    symtab->symtab = nullptr;
    symtab->strtab = nullptr;
}

namespace {

struct SymbolEntry {
    uint32_t strx;
    uint8_t type;
    uint16_t desc;
    uint64_t value;
};

// An entry holds the name offset at 0, the type byte at 4, the description at 6 and the value at
// 8, which is 4 or 8 bytes wide. The index must be below nsyms; it is not checked here.
SymbolEntry symbolAt(const rvcrash_async_macho_symtab* symtab, uint32_t index) {
    const rvcrash_async_macho* image = symtab->image;
    const uint8_t* e = symtab->symtab + uint64_t(index) * (image->m64 ? kNlistSize64 : kNlistSize32);
    SymbolEntry s{};
    s.strx = rvcrash_async_macho_read32(image, e, 0);
    s.type = e[4];
    uint16_t desc;
    rvcrash_async_memcpy(&desc, e + 6, sizeof desc);
    s.desc = image->byteorder->swap16(desc);
    s.value = readWord(image, e, 8);
    return s;
}

// The best candidate of [start, start + count) at or below target, improving on `best`
// (index, or -1): a candidate replaces it only when strictly closer.
int64_t searchSymbols(const rvcrash_async_macho_symtab* symtab, uint32_t start, uint32_t count,
                      uint64_t target, int64_t best) {
    uint64_t bestValue = best >= 0 ? symbolAt(symtab, static_cast<uint32_t>(best)).value : 0;
    for (uint32_t i = start; i < start + count; ++i) {
        const SymbolEntry s = symbolAt(symtab, i);
        // The mask keeps the debugging and kind bits and drops the external bit, so local and
        // global symbols both pass. Type 0x0F becomes 0x0E and is accepted; a debugging entry of
        // 0x24 stays 0x24 and is skipped.
        if ((s.type & (N_STAB | N_TYPE)) != N_SECT || s.value > target)
            continue;
        if (best < 0 || s.value > bestValue) {
            best = i;
            bestValue = s.value;
        }
    }
    return best;
}

} // namespace

rvcrash_error_t rvcrash_async_macho_find_symbol_by_pc(const rvcrash_async_macho* image, uint64_t pc,
                                                      rvcrash_async_found_symbol_cb callback, void* context) {
    rvcrash_async_macho_symtab symtab;
    const rvcrash_error_t err = rvcrash_async_macho_symtab_init(&symtab, image);
    if (err != RVCRASH_ESUCCESS)
        return err;
    // Symbol values are unslid, so the address is brought down to them. With slide 0x4000, pc
    // 0x5230 becomes 0x1230; of symbols at 0x1200 and 0x1220 the second is chosen and reported at
    // 0x5220.
    const uint64_t target = pc - image->vmaddr_slide;
    int64_t best = -1;
    if (symtab.has_ranges) {
        // Globals go first, and a later candidate must be strictly closer, so a global name is
        // kept over a local one at the same address.
        best = searchSymbols(&symtab, symtab.global_start, symtab.global_count, target, best);
        best = searchSymbols(&symtab, symtab.local_start, symtab.local_count, target, best);
    } else {
        best = searchSymbols(&symtab, 0, symtab.nsyms, target, best);
    }
    rvcrash_error_t result = RVCRASH_ENOTFOUND;
    if (best >= 0) {
        const SymbolEntry s = symbolAt(&symtab, static_cast<uint32_t>(best));
        bool terminated = false;
        // The name must end inside the string table before it is handed out as a C string. An
        // offset at or past strsize never enters the loop and so counts as unterminated.
        for (uint64_t i = s.strx; i < symtab.strsize; ++i)
            if (symtab.strtab[i] == '\0') {
                terminated = true;
                break;
            }
        if (!terminated) {
            result = RVCRASH_EINVAL;
        } else {
            // A Thumb function is reported with its low bit set, the usual ARM mark of that mode:
            // value 0x1220 becomes 0x1221 before the slide is added.
            const uint64_t address = (s.desc & N_ARM_THUMB_DEF) != 0 ? (s.value | 1) : s.value;
            callback(address + image->vmaddr_slide, symtab.strtab + s.strx, context);
            result = RVCRASH_ESUCCESS;
        }
    }
    // The name passed to the callback points into this mapping, so it is valid only during the
    // call; a callback that needs it longer must copy it.
    rvcrash_async_macho_symtab_free(&symtab);
    return result;
}

namespace {

void appendText(char* buffer, size_t* length, const char* text, size_t limit) {
    for (; *text != '\0' && *length < limit; ++text)
        buffer[(*length)++] = *text;
}

void symbolTableFound(uint64_t address, const char* name, void* context) {
    auto* r = static_cast<rvcrash_async_symbol_result*>(context);
    // A start lower than the one already held is farther from the pc and is ignored. An equal one
    // replaces it.
    if (r->found && address < r->start)
        return;
    size_t length = 0;
    appendText(r->name, &length, name, sizeof r->name - 1);
    r->name[length] = '\0';
    r->found = true;
    r->start = address;
}

// Builds "-[Class method]", or "+[" for a metaclass, cutting it to fit while leaving room for the
// terminator. A class or method string that cannot be read is left out, and the rest is still
// written. As the metadata is searched second, a method that starts where a symbol does takes over
// its name.
void methodFound(bool is_meta_class, rvcrash_async_macho_string* class_name,
                 rvcrash_async_macho_string* method_name, uint64_t imp, void* context) {
    auto* r = static_cast<rvcrash_async_symbol_result*>(context);
    if (r->found && imp < r->start)
        return;
    const size_t limit = sizeof r->name - 1;
    size_t length = 0;
    appendText(r->name, &length, is_meta_class ? "+[" : "-[", limit);
    const char* text = nullptr;
    size_t textLength = 0;
    if (rvcrash_async_macho_string_get_pointer(class_name, &text, &textLength) == RVCRASH_ESUCCESS)
        for (size_t i = 0; i < textLength && length < limit; ++i)
            r->name[length++] = text[i];
    appendText(r->name, &length, " ", limit);
    if (rvcrash_async_macho_string_get_pointer(method_name, &text, &textLength) == RVCRASH_ESUCCESS)
        for (size_t i = 0; i < textLength && length < limit; ++i)
            r->name[length++] = text[i];
    appendText(r->name, &length, "]", limit);
    r->name[length] = '\0';
    r->found = true;
    r->start = imp;
}

} // namespace

rvcrash_error_t rvcrash_async_find_symbol(const rvcrash_async_macho* image, int strategy,
                                          rvcrash_async_objc_cache* objc_cache, uint64_t pc,
                                          rvcrash_async_found_symbol_cb callback, void* context) {
    rvcrash_async_symbol_result result;
    result.name[0] = '\0';
    result.found = false;
    result.start = 0;

    // These starting values describe a source that was not asked for. If both sources fail, the
    // symbol table's error is returned, or RVCRASH_ENOTFOUND when the table was not in the
    // strategy; a failure of the metadata search alone is not reported.
    rvcrash_error_t symbolError = RVCRASH_ENOTFOUND;
    bool symbolFailed = true;
    if ((strategy & RVCRASH_ASYNC_SYMBOL_STRATEGY_SYMBOL_TABLE) != 0) {
        symbolError = rvcrash_async_macho_find_symbol_by_pc(image, pc, symbolTableFound, &result);
        symbolFailed = symbolError != RVCRASH_ESUCCESS;
    }
    bool objcFailed = true;
    if ((strategy & RVCRASH_ASYNC_SYMBOL_STRATEGY_OBJC) != 0)
        objcFailed =
            rvcrash_async_objc_find_method(image, objc_cache, pc, methodFound, &result) != RVCRASH_ESUCCESS;
    if (symbolFailed && objcFailed)
        return symbolError;
    if (!result.found)
        return RVCRASH_EINTERNAL;
    // The caller is called at most once, after both sources have had their say. The name is in a
    // local buffer, so it too must be copied if it is to outlast the callback.
    callback(result.start, result.name, context);
    return RVCRASH_ESUCCESS;
}

int rvcrash_async_image_find_symbol(const rvcrash_async_image* image, int strategy,
                                    rvcrash_async_objc_cache* objc_cache, uint64_t pc,
                                    rvcrash_async_found_symbol_cb callback, void* context) {
    rvcrash_async_macho macho;
    // An image that does not parse as Mach-O goes to the overload that takes the image record
    // itself. A failed initialisation holds no mapping, so only the path below has to free it,
    // after the callback has run.
    if (rvcrash_async_macho_init(&macho, image->task, image->name, image->header_address) !=
        RVCRASH_ESUCCESS)
        return rvcrash_async_find_symbol(image, strategy, pc, callback, context);
    const int err = rvcrash_async_find_symbol(&macho, strategy, objc_cache, pc, callback, context);
    rvcrash_async_macho_free(&macho);
    return err;
}

} // namespace crash
