#pragma once
// Reads a Mach-O image in a task's memory without trusting any of it: the header (32 and 64 bit,
// either byte order), the load commands with every bound checked, segments and sections mapped as
// memory objects, and the symbol table with its nearest-symbol rule. On top of it sits the symbol
// lookup that names a pc by the symbol table, by the object runtime's method metadata, or by both,
// as the symbolication strategy says. Linux loads no such image; a record is made for an image
// whose header is of that format, at crash time, so building one allocates nothing and the name
// is borrowed. Everything is async-signal-safe.
#include "crash/AsyncMemory.h"
#include "crash/ElfSymbols.h"

#include <cstdint>

namespace crash {

struct rvcrash_async_objc_cache;

struct rvcrash_async_macho_header {
    uint32_t magic;
    uint32_t cputype;
    uint32_t cpusubtype;
    uint32_t filetype;
    uint32_t ncmds;
    uint32_t sizeofcmds;
    uint32_t flags;
    uint32_t reserved; // 64-bit images only
};

struct rvcrash_async_macho {
    rvcrash_async_task_t task;
    uint64_t header_addr;
    uint64_t vmaddr_slide;             // header address minus __TEXT's preferred address, modulo 2^64
    const char* name;                  // borrowed: must outlive the record
    rvcrash_async_macho_header header; // in host order
    const Reduvorvcrash_async_byteorder* byteorder;
    bool m64;
    uint32_t header_size; // 28 or 32
    uint32_t ncmds;
    rvcrash_async_mobject load_cmds;
    uint64_t text_vmaddr;
    uint64_t text_size;
};

// 0; 6 when the header cannot be read; 5 for an unknown magic, load commands that cannot be mapped
// in full, a __TEXT segment command too short for its kind, or no __TEXT segment.
rvcrash_error_t rvcrash_async_macho_init(rvcrash_async_macho* image, rvcrash_async_task_t task,
                                         const char* name, uint64_t header_addr);
void rvcrash_async_macho_free(rvcrash_async_macho* image);

// header address <= address < header address + __TEXT size.
bool rvcrash_async_macho_contains_address(const rvcrash_async_macho* image, uint64_t address);
uint32_t rvcrash_async_macho_cpu_type(const rvcrash_async_macho* image);

// Load commands as local pointers into the image's load-command mapping; each returned command
// lies wholly inside it and is at least 8 bytes long. Fields are in the image's byte order: read
// them with rvcrash_async_macho_read32/64.
const void* rvcrash_async_macho_next_command(const rvcrash_async_macho* image, const void* previous);
const void* rvcrash_async_macho_find_command(const rvcrash_async_macho* image, uint32_t type);
// The first segment command of the image's kind (LC_SEGMENT_64 or LC_SEGMENT) of that name, long
// enough for its kind.
const void* rvcrash_async_macho_find_segment_cmd(const rvcrash_async_macho* image, const char* segname);
// A field of a load command at `offset`; the caller has checked that it lies inside the command.
uint32_t rvcrash_async_macho_read32(const rvcrash_async_macho* image, const void* command, uint32_t offset);
uint64_t rvcrash_async_macho_read64(const rvcrash_async_macho* image, const void* command, uint32_t offset);

struct rvcrash_async_macho_mapped_segment {
    rvcrash_async_mobject mobj;
    uint64_t fileoff;
    uint64_t filesize;
};

// Maps a segment (its address plus the slide, over its memory size, as much as is readable).
// 0; 8 when there is no such segment; or the mapping's error.
rvcrash_error_t rvcrash_async_macho_map_segment(const rvcrash_async_macho* image, const char* segname,
                                                rvcrash_async_macho_mapped_segment* segment);
void rvcrash_async_macho_mapped_segment_free(rvcrash_async_macho_mapped_segment* segment);

// Maps a section whole. 0; 8 when the segment or the section is missing; 5 when a section header
// lies outside the load commands; or the mapping's error.
rvcrash_error_t rvcrash_async_macho_map_section(const rvcrash_async_macho* image, const char* segname,
                                                const char* sectname, rvcrash_async_mobject* mobj);

// The symbol table, opened per lookup.
struct rvcrash_async_macho_symtab {
    const rvcrash_async_macho* image;
    rvcrash_async_macho_mapped_segment linkedit;
    const uint8_t* symtab; // local pointers into the __LINKEDIT mapping
    uint32_t nsyms;
    const char* strtab;
    uint32_t strsize;
    bool has_ranges; // LC_DYSYMTAB was present
    uint32_t global_start, global_count;
    uint32_t local_start, local_count;
};

// 0; 8 without LC_SYMTAB; 6 when __LINKEDIT cannot be mapped or a table lies outside it; 5 when a
// LC_SYMTAB or LC_DYSYMTAB command is too short or the dynamic ranges run past the symbol count.
rvcrash_error_t rvcrash_async_macho_symtab_init(rvcrash_async_macho_symtab* symtab,
                                                const rvcrash_async_macho* image);
void rvcrash_async_macho_symtab_free(rvcrash_async_macho_symtab* symtab);

// The nearest defined symbol at or below the pc; the callback gets its address (slide applied) and
// its name. 0; 8 when no symbol precedes it; 5 when its name
// is not a terminated string inside the string table; or the symbol table's error.
rvcrash_error_t rvcrash_async_macho_find_symbol_by_pc(const rvcrash_async_macho* image, uint64_t pc,
                                                      rvcrash_async_found_symbol_cb callback, void* context);

// Names the pc by the strategy's sources; the one that starts closest below the pc wins, and a
// method of the metadata wins a tie with a symbol. 0 with the callback called; the symbol table's
// error (8 when it was not asked for) when every source asked failed; 6 when nothing was found.
rvcrash_error_t rvcrash_async_find_symbol(const rvcrash_async_macho* image, int strategy,
                                          rvcrash_async_objc_cache* objc_cache, uint64_t pc,
                                          rvcrash_async_found_symbol_cb callback, void* context);

// The crash-time lookup for an image of the list: by its Mach-O metadata when the image is of
// that format (the strategy's bits 1 and 2 as above, the metadata through the report's cache),
// else by its ELF symbols.
int rvcrash_async_image_find_symbol(const rvcrash_async_image* image, int strategy,
                                    rvcrash_async_objc_cache* objc_cache, uint64_t pc,
                                    rvcrash_async_found_symbol_cb callback, void* context);

} // namespace crash
