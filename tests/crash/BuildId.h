/*
 * Walks the program headers of a 64-bit ELF file loaded whole into memory, searches its PT_NOTE
 * segments for the build-id note and formats the descriptor, giving an empty string when no such
 * note is found.
 */
#pragma once
// The GNU build-id of an ELF file as the file on disk holds it, read independently of the
// reporter's memory readers, in lower-case hex.
#include <cstdint>
#include <cstring>
#include <elf.h>
#include <fstream>
#include <string>
#include <vector>

namespace crashtest {

inline std::string hex(const uint8_t* bytes, size_t size) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 15];
    }
    return out;
}

inline std::string buildIdOfFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    std::vector<char> file(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    in.read(file.data(), static_cast<std::streamsize>(file.size()));
    if (file.size() < sizeof(Elf64_Ehdr))
        return "";
    Elf64_Ehdr header;
    std::memcpy(&header, file.data(), sizeof header);
    for (int i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        // Copied out because nothing guarantees that the header is suitably aligned inside the
        // char buffer.
        std::memcpy(&segment, file.data() + header.e_phoff + i * header.e_phentsize, sizeof segment);
        if (segment.p_type != PT_NOTE)
            continue;
        size_t offset = segment.p_offset;
        while (offset + sizeof(Elf64_Nhdr) <= segment.p_offset + segment.p_filesz) {
            Elf64_Nhdr note;
            std::memcpy(&note, file.data() + offset, sizeof note);
            size_t name = offset + sizeof note;
            // Name and descriptor are each padded to four bytes: with a 4-byte name and a 20-byte
            // descriptor, the descriptor starts 16 bytes after the note's start and the next note
            // 36 bytes after it.
            size_t desc = name + ((note.n_namesz + 3) & ~3u);
            // Note types are numbered per owner, so the name must match too; its four bytes
            // include the terminating zero.
            if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
                std::memcmp(file.data() + name, "GNU", 4) == 0)
                return hex(reinterpret_cast<const uint8_t*>(file.data() + desc), note.n_descsz);
            offset = desc + ((note.n_descsz + 3) & ~3u);
        }
    }
    return "";
}

} // namespace crashtest
