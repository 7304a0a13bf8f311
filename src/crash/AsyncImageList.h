#pragma once
// The loaded ELF images of a process, which every frame and every symbol lookup starts from. Each
// record is read out of the image's own memory through checked reads: header, program headers,
// GNU build-id, unwind tables. The list is an rvcrash_async_list, so a signal handler walks it
// without locks while ordinary threads bring it up to date. Linux loaders send no add/remove
// notifications: the list is synchronised with dl_iterate_phdr from safe points (set-up, enabling,
// live reports), and a record whose image was unloaded stays readable until the process ends.
// At crash time the dynamic linker's own list stands in for the notifications: read through
// checked reads, it tells which records were unloaded since the last safe point (they are left
// out of the report) and which objects were loaded since (records for them are made then).
#include "crash/AsyncList.h"
#include "crash/AsyncMemory.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace crash {

struct rvcrash_async_loaded_images;

struct rvcrash_async_image {
    rvcrash_async_task_t task = 0;
    uint64_t header_address = 0; // the ELF header in memory: the start of the image's first segment
    uint64_t load_bias = 0;      // memory address minus link-time address (the slide)
    // The image's path, never changed once the record is in a list: the list keeps it (or, for a
    // record of a crash-time pass, the pass's mapping), as long as the record.
    const char* name = "";
    bool is64 = false;
    const Reduvorvcrash_async_byteorder* byteorder = nullptr;
    uint16_t type = 0;         // e_type
    uint16_t machine = 0;      // e_machine
    uint32_t flags = 0;        // e_flags
    uint64_t phdr_address = 0; // program headers in memory
    uint16_t phdr_count = 0;
    uint16_t phdr_size = 0;
    // The code range, the counterpart of a text segment: from the header to the end of the last
    // segment that is not writable. find() answers for addresses in [header, header + text_size).
    uint64_t text_size = 0;
    uint8_t uuid[32] = {}; // the GNU build-id
    uint8_t uuid_size = 0; // 0 when the image has none
    // The dynamic section in memory: with the bias and the path, what the loader's list knows the
    // image by (an image loaded where another was unloaded has the same header address).
    uint64_t dynamic_address = 0;
    // Unwind tables: .eh_frame_hdr in memory (PT_GNU_EH_FRAME) when it holds a search table;
    // otherwise .eh_frame where the file's section headers put it (0 when neither is known), and
    // .debug_frame in the file, which no segment loads (its offset there; size 0: none).
    uint64_t eh_frame_hdr_address = 0;
    uint64_t eh_frame_address = 0;
    uint64_t eh_frame_size = 0;
    uint64_t debug_frame_offset = 0;
    uint64_t debug_frame_size = 0;
    // The last crash-time pass that found the image in the loader's list, and the last that found
    // another image where this one was.
    uint32_t seen_pass = 0;
    uint32_t displaced_pass = 0;
    void* entry = nullptr; // its list entry, so that iteration can continue from the image
    // Set instead of `entry` on a record a crash-time pass made: the set it belongs to.
    const rvcrash_async_loaded_images* loaded_set = nullptr;
};

// Reads the image at header_address; `name` must outlive the record. 0; 6 when the header cannot be
// read; 5 when it is not an ELF header of this machine's kind, or the image has no loadable segment.
rvcrash_error_t rvcrash_async_image_init(rvcrash_async_image* image, rvcrash_async_task_t task,
                                         const char* name, uint64_t header_address);
bool rvcrash_async_image_contains_address(const rvcrash_async_image* image, uint64_t address);

// Records a crash-time pass made for objects the list lacked, in an anonymous mapping of their own
// (no allocation at crash time), walked after the list's own entries.
struct rvcrash_async_loaded_images {
    size_t mapping_size = 0;
    size_t count = 0;
    rvcrash_async_image* images = nullptr; // in the same mapping
    char* names = nullptr;                 // their paths, one after another, in the same mapping
    size_t names_used = 0;
    size_t names_size = 0;
};

struct rvcrash_async_image_list {
    rvcrash_async_list<rvcrash_async_image*> list;
    rvcrash_async_task_t task = 0;
    // Owns every record ever appended and its path: a record outlives its removal, a reader may
    // hold it. A path takes what it needs, not a whole PATH_MAX: a program opens hundreds.
    std::vector<std::unique_ptr<rvcrash_async_image>> records;
    std::vector<std::unique_ptr<char[]>> names;
    uint64_t adds = 0; // the loader's counters at the last refresh
    uint64_t subs = 0;
    // What the last crash-time pass found, until the next refresh: the objects the list lacked,
    // the pass itself (0: none), whose records of images another took the place of are left out,
    // and the pass that read the loader's whole list (0: none did), whose records not seen by it
    // are left out as unloaded.
    std::atomic<rvcrash_async_loaded_images*> loaded{nullptr};
    std::atomic<uint32_t> passes{0};
    std::atomic<uint32_t> checked_pass{0};
    std::atomic<uint32_t> verified_pass{0};

    rvcrash_async_image_list() = default;
    ~rvcrash_async_image_list();
    rvcrash_async_image_list(const rvcrash_async_image_list&) = delete;
    rvcrash_async_image_list& operator=(const rvcrash_async_image_list&) = delete;
};

// A report holds no more images than this (each takes at least 16 of its bytes), so neither does
// a crash-time pass look at more objects of the loader's list.
inline constexpr size_t kMaxReportImages = 16384;

// Writers: never from a signal handler.
void rvcrash_async_image_list_init(rvcrash_async_image_list* list, rvcrash_async_task_t task);
rvcrash_error_t rvcrash_async_image_list_append(rvcrash_async_image_list* list, uint64_t header_address,
                                                const char* name);
void rvcrash_async_image_list_remove(rvcrash_async_image_list* list, uint64_t header_address);
// Brings a list of the current process up to date with the loader: appends what was loaded and
// removes what was unloaded since the last call, in load order. Cheap when nothing changed. Ends
// what the last crash-time pass found.
void rvcrash_async_image_list_refresh(rvcrash_async_image_list* list);

// Async-signal-safe: reads the dynamic linker's list of loaded objects (every namespace) through
// checked reads, so that a report made at any moment names the images loaded now: records are
// made for objects the list lacks, as many as a report can hold, and these come first when a pc
// is looked up; records of images unloaded since the last refresh are left out when the whole
// list could be read, and even while the loader is changing it, those of images whose place an
// object of the list took. Bounded: the walk stops at a list that loops, breaks or runs past
// kMaxReportImages. Only one thread may call it at a time (the one writing a crash report); it
// never blocks, and allocates only by mmap.
void rvcrash_async_image_list_add_loaded(rvcrash_async_image_list* list);
// The same over the loader's list at `r_debug_address` (an r_debug, or an r_debug_extended from
// version 2 on): tests give it lists of their own making.
void rvcrash_async_image_list_add_loaded_from(rvcrash_async_image_list* list, uint64_t r_debug_address);

// Readers, async-signal-safe: hold the reader count from the first next/find until done. next()
// walks the list's records, then the last crash-time pass's; find() asks the pass's first.
void rvcrash_async_image_list_set_reading(rvcrash_async_image_list* list, bool reading);
rvcrash_async_image* rvcrash_async_image_list_next(rvcrash_async_image_list* list,
                                                   rvcrash_async_image* current);
rvcrash_async_image* rvcrash_async_image_list_find(rvcrash_async_image_list* list, uint64_t address);

// The process-wide list, made and filled by the first call (which must not come from a signal
// handler; later calls may), never destroyed. Refresh it at safe points to follow dlopen/dlclose.
// It reads the memory of whichever process uses it, so a child forked without exec reports its
// own images.
rvcrash_async_image_list* rvcrash_async_image_list_shared();

} // namespace crash
