// An FDE by pc in .debug_frame, the call-frame table of code built without unwind tables but with
// debugging information. No segment loads the section, so it is read from the image's file into a
// private mapping, walked by the debug-frame rules, and the FDE found is copied out with its CIE.
#include "crash/DwarfCfiInternal.h"

#include <sys/mman.h>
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

} // namespace

int rvcrash_async_dwarf_find_fde_in_debug_frame(const rvcrash_async_dwarf_view* section, uint64_t link_pc,
                                                rvcrash_async_dwarf_entry* entry) {
    const gnu_ehptr_reader reader;
    rvcrash_async_dwarf_fde_info fde;
    rvcrash_async_dwarf_cie_info cie;
    int err = rvcrash_async_dwarf_find_fde_linear(section, &reader, true, link_pc, &fde, &cie);
    if (err != RVCRASH_ESUCCESS)
        return err;
    if ((err = copy_from_section(section, fde.entry_offset, entry->fde_bytes, sizeof(entry->fde_bytes),
                                 &entry->fde_view)) ||
        (err = copy_from_section(section, fde.cie_offset, entry->cie_bytes, sizeof(entry->cie_bytes),
                                 &entry->cie_view)))
        return err;
    // Parsed again where they now lie; the FDE's CIE pointer still counts from the section's start.
    if ((err = rvcrash_async_dwarf_cie_info_init(&entry->cie, &entry->cie_view, &reader, 0, true)))
        return err;
    entry->pc_bias = 0;
    return rvcrash_async_dwarf_fde_info_init(&entry->fde, &entry->cie, &entry->fde_view, &reader, 0, true);
}

int rvcrash_async_dwarf_find_fde_debug_frame(const rvcrash_async_image* image, uint64_t pc,
                                             rvcrash_async_dwarf_entry* entry) {
    // The bound of the walk of an .eh_frame without a header.
    constexpr uint64_t kMaxSection = 64ull << 20;
    const uint64_t size = image->debug_frame_size;
    if (size == 0)
        return RVCRASH_ENOTFOUND;
    if (size > kMaxSection)
        return RVCRASH_ENOTSUP;
    Elf64_Ehdr header;
    const int fd = rvcrash_async_elf_file_open(image, &header);
    if (fd < 0)
        return RVCRASH_ENOTFOUND;
    int err = RVCRASH_EINTERNAL;
    void* region = mmap(nullptr, static_cast<size_t>(size), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (region != MAP_FAILED) {
        const rvcrash_async_dwarf_view section{0, static_cast<const uint8_t*>(region), size};
        err = rvcrash_async_elf_file_read(fd, image->debug_frame_offset, region, static_cast<size_t>(size))
                  ? rvcrash_async_dwarf_find_fde_in_debug_frame(&section, pc - image->load_bias, entry)
                  : RVCRASH_EINVAL;
        munmap(region, static_cast<size_t>(size));
    }
    close(fd);
    if (err == RVCRASH_ESUCCESS)
        entry->pc_bias = image->load_bias;
    return err;
}

} // namespace crash
