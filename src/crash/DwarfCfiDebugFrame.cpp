// An FDE by pc in .debug_frame, the call-frame table of code built without unwind tables but with
// debugging information. No segment loads the section, so it is read from the image's file into a
// private mapping, walked by the debug-frame rules, and the FDE found is copied out with its CIE.
// During a report each image's section is read and indexed once: a report unwinds many frames
// through one library, and a large section read and walked for each would cost seconds.
#include "crash/DwarfCfiInternal.h"

#include <atomic>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "crash/AsyncImageList.h"
#include "crash/ElfFile.h"

namespace crash {

namespace {

// Copies the entry whose length field is at `offset` of the section into `buffer`; its view then
// stands where the entry does in the section.
int copy_from_section(const rvcrash_async_dwarf_view* section, uint64_t offset, uint8_t* buffer,
                      size_t capacity, rvcrash_async_dwarf_view* view) {
    if (offset > section->length)
        return RVCRASH_EINVAL;
    uint64_t total;
    if (const int err = entry_total_size(section->local + offset, section->length - offset, capacity, &total))
        return err;
    uint64_t address;
    if (!section->read(offset, buffer, total) || add_overflows(section->address, offset, &address))
        return RVCRASH_EINVAL;
    *view = rvcrash_async_dwarf_view{address, buffer, total};
    return RVCRASH_ESUCCESS;
}

// Copies the FDE at `fde_offset` of the section and its CIE into `entry` and parses them where they
// now lie; the FDE's CIE pointer still counts from the section's start.
int copy_out(const rvcrash_async_dwarf_view* section, uint64_t fde_offset, rvcrash_async_dwarf_entry* entry) {
    const gnu_ehptr_reader reader;
    uint64_t cie_address;
    int err = rvcrash_async_dwarf_fde_cie_address(section, fde_offset, true, &cie_address);
    if (err)
        return err;
    if ((err = copy_from_section(section, fde_offset, entry->fde_bytes, sizeof(entry->fde_bytes),
                                 &entry->fde_view)) ||
        (err = copy_from_section(section, cie_address - section->address, entry->cie_bytes,
                                 sizeof(entry->cie_bytes), &entry->cie_view)))
        return err;
    if ((err = rvcrash_async_dwarf_cie_info_init(&entry->cie, &entry->cie_view, &reader, 0, true)))
        return err;
    entry->pc_bias = 0;
    return rvcrash_async_dwarf_fde_info_init(&entry->fde, &entry->cie, &entry->fde_view, &reader, 0, true);
}

// The bound of a section read whole.
constexpr uint64_t kMaxDebugFrame = 64ull << 20;

// An image's section read from its file into a private mapping: 0, or the error every lookup in it
// answers (8 without a section or a matching file, 4 when too large, 5 when the read fails, 6 when
// no memory can be mapped).
int read_section(const rvcrash_async_image* image, uint8_t** bytes) {
    const uint64_t size = image->debug_frame_size;
    if (size == 0)
        return RVCRASH_ENOTFOUND;
    if (size > kMaxDebugFrame)
        return RVCRASH_ENOTSUP;
    Elf64_Ehdr header;
    const int fd = rvcrash_async_elf_file_open(image, &header);
    if (fd < 0)
        return RVCRASH_ENOTFOUND;
    int err = RVCRASH_EINTERNAL;
    void* region = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region != MAP_FAILED) {
        if (rvcrash_async_elf_file_read(fd, image->debug_frame_offset, region, static_cast<size_t>(size))) {
            *bytes = static_cast<uint8_t*>(region);
            err = RVCRASH_ESUCCESS;
        } else {
            munmap(region, static_cast<size_t>(size));
            err = RVCRASH_EINVAL;
        }
    }
    close(fd);
    return err;
}

// The sections of the report in progress, read and indexed once each. Only the thread that began
// the report's lookups uses them (another searching meanwhile reads the file as ever).
struct DebugFrameSection {
    const rvcrash_async_image* image; // the record, and what it said of the section
    uint64_t header_address;
    uint64_t offset;
    uint64_t size;
    int error; // what every lookup in it answers, when not 0
    uint8_t* bytes;
    rvcrash_async_dwarf_fde_index index;
};
constexpr size_t kDebugFrameSections = 8;
DebugFrameSection g_debug_frames[kDebugFrameSections];
size_t g_debug_frame_count = 0;
size_t g_debug_frame_next = 0; // the one to give up next when all are taken
std::atomic<pid_t> g_debug_frames_owner{0};

pid_t debug_frame_thread() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

void forget(DebugFrameSection* section) {
    if (section->bytes != nullptr)
        munmap(section->bytes, static_cast<size_t>(section->size));
    rvcrash_async_dwarf_fde_index_free(&section->index);
    *section = DebugFrameSection{};
}

DebugFrameSection* kept_section(const rvcrash_async_image* image) {
    for (size_t i = 0; i < g_debug_frame_count; ++i) {
        DebugFrameSection& s = g_debug_frames[i];
        if (s.image == image && s.header_address == image->header_address &&
            s.offset == image->debug_frame_offset && s.size == image->debug_frame_size)
            return &s;
    }
    DebugFrameSection* slot;
    if (g_debug_frame_count < kDebugFrameSections) {
        slot = &g_debug_frames[g_debug_frame_count++];
    } else {
        slot = &g_debug_frames[g_debug_frame_next];
        g_debug_frame_next = (g_debug_frame_next + 1) % kDebugFrameSections;
        forget(slot);
    }
    *slot = DebugFrameSection{image,
                              image->header_address,
                              image->debug_frame_offset,
                              image->debug_frame_size,
                              RVCRASH_ESUCCESS,
                              nullptr,
                              {}};
    slot->error = read_section(image, &slot->bytes);
    if (slot->error == RVCRASH_ESUCCESS) {
        const rvcrash_async_dwarf_view view{0, slot->bytes, slot->size};
        const gnu_ehptr_reader reader;
        if (rvcrash_async_dwarf_fde_index_build(&view, &reader, true, &slot->index) != RVCRASH_ESUCCESS)
            slot->error = RVCRASH_EINTERNAL;
    }
    return slot;
}

} // namespace

void rvcrash_async_dwarf_debug_frames_begin() {
    g_debug_frames_owner.store(debug_frame_thread(), std::memory_order_release);
}

bool rvcrash_async_dwarf_report_thread() {
    return g_debug_frames_owner.load(std::memory_order_acquire) == debug_frame_thread();
}

void rvcrash_async_dwarf_debug_frames_end() {
    if (g_debug_frames_owner.load(std::memory_order_acquire) != debug_frame_thread())
        return;
    for (size_t i = 0; i < g_debug_frame_count; ++i)
        forget(&g_debug_frames[i]);
    g_debug_frame_count = 0;
    g_debug_frame_next = 0;
    g_debug_frames_owner.store(0, std::memory_order_release);
}

int rvcrash_async_dwarf_find_fde_in_debug_frame(const rvcrash_async_dwarf_view* section, uint64_t link_pc,
                                                rvcrash_async_dwarf_entry* entry) {
    const gnu_ehptr_reader reader;
    rvcrash_async_dwarf_fde_info fde;
    rvcrash_async_dwarf_cie_info cie;
    const int err = rvcrash_async_dwarf_find_fde_linear(section, &reader, true, link_pc, &fde, &cie);
    if (err != RVCRASH_ESUCCESS)
        return err;
    return copy_out(section, fde.entry_offset, entry);
}

int rvcrash_async_dwarf_find_fde_debug_frame(const rvcrash_async_image* image, uint64_t pc,
                                             rvcrash_async_dwarf_entry* entry) {
    int err;
    if (g_debug_frames_owner.load(std::memory_order_acquire) == debug_frame_thread()) {
        const DebugFrameSection* kept = kept_section(image);
        if (kept->error != RVCRASH_ESUCCESS)
            return kept->error;
        const rvcrash_async_dwarf_view section{0, kept->bytes, kept->size};
        uint64_t offset = 0;
        err = rvcrash_async_dwarf_fde_index_find(&kept->index, pc - image->load_bias, &offset);
        if (err == RVCRASH_ESUCCESS)
            err = copy_out(&section, offset, entry);
    } else {
        uint8_t* bytes = nullptr;
        if ((err = read_section(image, &bytes)) != RVCRASH_ESUCCESS)
            return err;
        const rvcrash_async_dwarf_view section{0, bytes, image->debug_frame_size};
        err = rvcrash_async_dwarf_find_fde_in_debug_frame(&section, pc - image->load_bias, entry);
        munmap(bytes, static_cast<size_t>(image->debug_frame_size));
    }
    if (err == RVCRASH_ESUCCESS)
        entry->pc_bias = image->load_bias;
    return err;
}

} // namespace crash
