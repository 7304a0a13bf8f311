#pragma once
// The loaded ELF images of a process, which every frame and every symbol lookup starts from. Each
// record is read out of the image's own memory through checked reads: header, program headers,
// GNU build-id. The list is an rvcrash_async_list, so a signal handler walks it without locks while
// ordinary threads bring it up to date. Linux loaders send no add/remove notifications: the list
// is synchronised with dl_iterate_phdr from safe points (set-up, enabling, live reports), and a
// record whose image was unloaded stays readable until the process ends. Objects loaded since the
// last safe point (a library opened with dlopen later) are found at crash time in the dynamic
// linker's own list, read through checked reads into records made ahead of time.
#include "crash/AsyncList.h"
#include "crash/AsyncMemory.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace crash {

struct rvcrash_async_image {
    rvcrash_async_task_t task = 0;
    uint64_t header_address = 0; // the ELF header in memory: the start of the image's first segment
    uint64_t load_bias = 0;      // memory address minus link-time address (the slide)
    char name[PATH_MAX] = {};    // the image's path; never changed once the record is in a list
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
    void* entry = nullptr; // its list entry, so that iteration can continue from the image
};

// Reads the image at header_address. 0; 6 when the header cannot be read; 5 when it is not an ELF
// header of this machine's kind, or the image has no loadable segment.
rvcrash_error_t rvcrash_async_image_init(rvcrash_async_image* image, rvcrash_async_task_t task,
                                         const char* name, uint64_t header_address);
bool rvcrash_async_image_contains_address(const rvcrash_async_image* image, uint64_t address);

struct rvcrash_async_image_list {
    rvcrash_async_task_t task = 0;
    rvcrash_async_list<rvcrash_async_image*> list;
    // Owns every record ever appended: a record outlives its removal, a reader may hold it.
    std::vector<std::unique_ptr<rvcrash_async_image>> records;
    uint64_t adds = 0; // the loader's counters at the last refresh
    uint64_t subs = 0;
    // Records for objects found in the dynamic linker's list at crash time, walked after the
    // list's own entries. Made at init, filled only by rvcrash_async_image_list_add_loaded.
    static constexpr size_t kLateCapacity = 64;
    std::unique_ptr<rvcrash_async_image[]> late;
    std::atomic<size_t> late_count{0};
};

// Writers: never from a signal handler.
void rvcrash_async_image_list_init(rvcrash_async_image_list* list, rvcrash_async_task_t task);
rvcrash_error_t rvcrash_async_image_list_append(rvcrash_async_image_list* list, uint64_t header_address,
                                                const char* name);
void rvcrash_async_image_list_remove(rvcrash_async_image_list* list, uint64_t header_address);
// Brings a list of the current process up to date with the loader: appends what was loaded and
// removes what was unloaded since the last call, in load order. Cheap when nothing changed.
void rvcrash_async_image_list_refresh(rvcrash_async_image_list* list);

// Async-signal-safe: reads the dynamic linker's list of loaded objects through checked reads and
// adds the ones this list lacks (up to kLateCapacity), so a report made at any moment names every
// library, also one opened after the last refresh. Only one thread may call it at a time (the one
// writing a crash report); it never blocks.
void rvcrash_async_image_list_add_loaded(rvcrash_async_image_list* list);

// Readers, async-signal-safe: hold the reader count from the first next/find until done.
void rvcrash_async_image_list_set_reading(rvcrash_async_image_list* list, bool reading);
rvcrash_async_image* rvcrash_async_image_list_next(rvcrash_async_image_list* list,
                                                   rvcrash_async_image* current);
rvcrash_async_image* rvcrash_async_image_list_find(rvcrash_async_image_list* list, uint64_t address);

// The process-wide list, made and filled by the first call (which must not come from a signal
// handler; later calls may), never destroyed. Refresh it at safe points to follow dlopen/dlclose.
rvcrash_async_image_list* rvcrash_async_image_list_shared();

} // namespace crash
