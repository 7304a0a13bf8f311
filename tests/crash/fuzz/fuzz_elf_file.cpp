// libFuzzer target: any bytes as the file an image was loaded from. The crash-time reader looks
// sections up by name in files on disk, which may be damaged or not what they claim, so no input
// may make it fault, hang or answer a section whose name it did not check.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <sys/mman.h>
#include <unistd.h>

#include "crash/ElfFile.h"

using namespace crash;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < sizeof(Elf64_Ehdr))
        return 0;
    static const int fd = memfd_create("fuzz_elf_file", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size))
        return 0;
    Elf64_Ehdr header;
    std::memcpy(&header, data, sizeof(header));
    for (const char* name : {".eh_frame", ".symtab", ""}) {
        Elf64_Shdr section;
        if (!rvcrash_async_elf_file_section(fd, header, name, &section))
            continue;
        // What was answered is a section header of the table, named as asked.
        Elf64_Shdr names;
        if (!rvcrash_async_elf_file_read(fd, header.e_shoff + uint64_t{header.e_shstrndx} * sizeof(names),
                                         &names, sizeof(names)))
            __builtin_trap();
        char found[64] = {};
        const size_t length = std::strlen(name) + 1;
        if (!rvcrash_async_elf_file_read(fd, names.sh_offset + section.sh_name, found, length) ||
            std::memcmp(found, name, length) != 0)
            __builtin_trap();
    }
    return 0;
}
