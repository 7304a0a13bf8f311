/*
 * Finds the file on disk behind an image loaded in memory and looks up its sections by name.
 * Opening reads the ELF header, checks the format and compares the file with the image, by
 * build-id where memory has one and by program headers otherwise, so that a file replaced since
 * loading is turned away. The section lookup then relies on that checked header and descriptor.
 * File data goes through one positioned read helper into fixed stack buffers, with no allocation.
 */
#include "crash/ElfFile.h"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "crash/AsyncImageList.h"

namespace crash {

namespace {

// Whether the file carries the build-id of the image in memory; without one in memory, the
// file's header must at least describe the same program headers.
bool file_matches(int fd, const Elf64_Ehdr& eh, const rvcrash_async_image* image) {
    if (eh.e_machine != image->machine || eh.e_phentsize != sizeof(Elf64_Phdr) ||
        eh.e_phnum != image->phdr_count)
        return false;
    for (uint16_t i = 0; i < eh.e_phnum; ++i) {
        Elf64_Phdr ph;
        if (!rvcrash_async_elf_file_read(fd, eh.e_phoff + uint64_t{i} * sizeof(ph), &ph, sizeof(ph)))
            return false;
        // The headers are compared byte for byte, so a single differing offset or size rejects the
        // file.
        if (image->uuid_size == 0) {
            // Without a build-id, every program header as the image in memory has it.
            Elf64_Phdr loaded;
            if (rvcrash_async_task_memcpy(image->task, image->phdr_address,
                                          static_cast<int64_t>(i * sizeof(ph)), &loaded,
                                          sizeof(loaded)) != RVCRASH_ESUCCESS ||
                std::memcmp(&loaded, &ph, sizeof(ph)) != 0)
                return false;
            continue;
        }
        if (ph.p_type != PT_NOTE)
            continue;
        uint8_t notes[512];
        // Only the first 512 bytes of a note segment are searched; a build-id beyond them is not
        // found.
        const size_t size = ph.p_filesz < sizeof(notes) ? ph.p_filesz : sizeof(notes);
        if (!rvcrash_async_elf_file_read(fd, ph.p_offset, notes, size))
            return false;
        for (size_t at = 0; at + 12 <= size;) {
            uint32_t header[3];
            rvcrash_async_memcpy(header, notes + at, 12);
            const size_t name_at = at + 12;
            // Name and descriptor are each padded to 4 bytes. A build-id note at 0 with name size
            // 4 and a 20-byte descriptor has its descriptor at 16 and the next note at 36.
            const size_t desc_at = name_at + ((header[0] + 3u) & ~3u);
            const size_t next = desc_at + ((header[1] + 3u) & ~3u);
            if (next > size || next <= at)
                break;
            if (header[2] == NT_GNU_BUILD_ID && header[0] == 4 &&
                rvcrash_async_strncmp(reinterpret_cast<const char*>(notes + name_at), "GNU", 4) == 0) {
                // The first GNU build-id decides: a different size or byte rejects the file
                // without looking at later notes.
                if (header[1] != image->uuid_size)
                    return false;
                for (uint32_t k = 0; k < header[1]; ++k)
                    if (notes[desc_at + k] != image->uuid[k])
                        return false;
                return true;
            }
            at = next;
        }
    }
    // Reached without a build-id match. That is success only if the image has none, since then
    // every program header compared equal.
    return image->uuid_size == 0;
}

} // namespace

// Fills the whole length or fails. Short reads are continued, while an error or the end of the
// file returns false with dest possibly partly written. The descriptor's own position is not
// moved.
bool rvcrash_async_elf_file_read(int fd, uint64_t offset, void* dest, size_t length) {
    uint8_t* out = static_cast<uint8_t*>(dest);
    while (length > 0) {
        const ssize_t n = pread(fd, out, length, static_cast<off_t>(offset));
        if (n <= 0)
            return false;
        out += n;
        offset += static_cast<uint64_t>(n);
        length -= static_cast<size_t>(n);
    }
    return true;
}

// Returns a descriptor the caller must close, or -1. A name that is not an absolute path is
// refused, as it would depend on the working directory.
int rvcrash_async_elf_file_open(const rvcrash_async_image* image, Elf64_Ehdr* header) {
    if (image->name[0] != '/')
        return -1;
    // A path that names a pipe or a terminal (a damaged loader entry) must not make the crashed
    // process wait at the open: nothing it can read from there is an image anyway.
    const int fd = open(image->name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return -1;
    if (!rvcrash_async_elf_file_read(fd, 0, header, sizeof(*header)) ||
        rvcrash_async_strncmp(reinterpret_cast<const char*>(header->e_ident), ELFMAG, SELFMAG) != 0 ||
        header->e_ident[EI_CLASS] != ELFCLASS64 || header->e_shentsize != sizeof(Elf64_Shdr) ||
        header->e_shnum == 0 || !file_matches(fd, *header, image)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Returns false both when the section is absent and when a header cannot be read; section is
// written only on success.
bool rvcrash_async_elf_file_section(int fd, const Elf64_Ehdr& header, const char* name, Elf64_Shdr* section) {
    Elf64_Shdr names;
    if (header.e_shstrndx == SHN_UNDEF || header.e_shstrndx >= header.e_shnum ||
        !rvcrash_async_elf_file_read(fd, header.e_shoff + uint64_t{header.e_shstrndx} * sizeof(names), &names,
                                     sizeof(names)) ||
        names.sh_type != SHT_STRTAB)
        return false;
    size_t length = 0;
    while (name[length] != '\0')
        ++length;
    char candidate[64];
    // A name of up to 63 characters fits with its NUL; longer ones are reported as not found.
    if (length + 1 > sizeof(candidate))
        return false;
    Elf64_Shdr batch[16];
    for (uint32_t first = 0; first < header.e_shnum; first += 16) {
        // Headers are read 16 at a time to save system calls: 35 sections take reads of 16, 16 and
        // 3.
        const uint32_t count = header.e_shnum - first < 16 ? header.e_shnum - first : 16;
        if (!rvcrash_async_elf_file_read(fd, header.e_shoff + uint64_t{first} * sizeof(Elf64_Shdr), batch,
                                         count * sizeof(Elf64_Shdr)))
            return false;
        // Comparing the NUL as well keeps a longer name from matching: for ".text", six bytes are
        // read and ".text.hot" fails on its sixth.
        for (uint32_t i = 0; i < count; ++i) {
            // The name with its NUL must lie inside the string table.
            if (batch[i].sh_name >= names.sh_size || names.sh_size - batch[i].sh_name < length + 1 ||
                !rvcrash_async_elf_file_read(fd, names.sh_offset + batch[i].sh_name, candidate, length + 1) ||
                candidate[length] != '\0' || rvcrash_async_strncmp(candidate, name, length) != 0)
                continue;
            *section = batch[i];
            return true;
        }
    }
    return false;
}

} // namespace crash
