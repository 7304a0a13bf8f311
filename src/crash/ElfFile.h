#pragma once
// The file an ELF image was loaded from, for what the image's memory does not hold (the full
// symbol table, the section headers). Read at crash time with open/pread/close and stack buffers
// only. A file is used only when it is the image in memory: the same build-id or, for an image
// without one, the same program headers.
#include <cstddef>
#include <cstdint>
#include <elf.h>

namespace crash {

struct rvcrash_async_image;

// Opens the image's file (an absolute path) and reads its header: the descriptor, which the caller
// closes, or -1 when the file is not there, not 64-bit ELF with section headers, or not the image.
int rvcrash_async_elf_file_open(const rvcrash_async_image* image, Elf64_Ehdr* header);
// Reads exactly `length` bytes at `offset`; false on a short read.
bool rvcrash_async_elf_file_read(int fd, uint64_t offset, void* dest, size_t length);
// The header of the first section called `name`; false when there is none or the tables cannot
// be read.
bool rvcrash_async_elf_file_section(int fd, const Elf64_Ehdr& header, const char* name, Elf64_Shdr* section);

} // namespace crash
