#pragma once
// Numbers and record sizes of the Mach-O image format, the compact unwind table and the object
// runtime's class metadata. No image of that format is loaded on Linux; the readers need them to
// walk such images in memory, and the tests to lay images out byte by byte.
#include <cstdint>

namespace crash::macho {

// Header magics, as read in host order.
constexpr uint32_t MH_MAGIC = 0xFEEDFACE;
constexpr uint32_t MH_CIGAM = 0xCEFAEDFE;
constexpr uint32_t MH_MAGIC_64 = 0xFEEDFACF;
constexpr uint32_t MH_CIGAM_64 = 0xCFFAEDFE;

constexpr uint32_t kHeaderSize32 = 28;
constexpr uint32_t kHeaderSize64 = 32;

// CPU types.
constexpr uint32_t CPU_ARCH_ABI64 = 0x01000000;
constexpr uint32_t CPU_TYPE_X86 = 7;
constexpr uint32_t CPU_TYPE_X86_64 = CPU_TYPE_X86 | CPU_ARCH_ABI64;
constexpr uint32_t CPU_TYPE_ARM = 12;
constexpr uint32_t CPU_TYPE_ARM64 = CPU_TYPE_ARM | CPU_ARCH_ABI64;

// Load commands.
constexpr uint32_t LC_SEGMENT = 0x1;
constexpr uint32_t LC_SYMTAB = 0x2;
constexpr uint32_t LC_DYSYMTAB = 0xB;
constexpr uint32_t LC_SEGMENT_64 = 0x19;
constexpr uint32_t LC_UUID = 0x1B;

constexpr uint32_t kLoadCommandHeaderSize = 8;
constexpr uint32_t kSegmentCommandSize32 = 56;
constexpr uint32_t kSegmentCommandSize64 = 72;
constexpr uint32_t kSectionSize32 = 68;
constexpr uint32_t kSectionSize64 = 80;
constexpr uint32_t kSymtabCommandSize = 24;
constexpr uint32_t kDysymtabCommandSize = 80;
constexpr uint32_t kUuidCommandSize = 24;
constexpr uint32_t kNameSize = 16; // segment and section names: 16 bytes, NUL-padded

// Symbol table entries.
constexpr uint32_t kNlistSize32 = 12;
constexpr uint32_t kNlistSize64 = 16;
constexpr uint8_t N_STAB = 0xE0;
constexpr uint8_t N_TYPE = 0x0E;
constexpr uint8_t N_EXT = 0x01;
constexpr uint8_t N_SECT = 0x0E;
constexpr uint8_t N_UNDF = 0x00;
constexpr uint16_t N_ARM_THUMB_DEF = 0x0008;

// Compact unwind table.
constexpr uint32_t kUnwindSectionVersion = 1;
constexpr uint32_t kUnwindHeaderSize = 28;
constexpr uint32_t kUnwindIndexEntrySize = 12;
constexpr uint32_t UNWIND_SECOND_LEVEL_REGULAR = 2;
constexpr uint32_t UNWIND_SECOND_LEVEL_COMPRESSED = 3;
constexpr uint32_t kRegularPageHeaderSize = 8;
constexpr uint32_t kRegularEntrySize = 8;
constexpr uint32_t kCompressedPageHeaderSize = 12;
constexpr uint32_t kCompressedEntrySize = 4;

} // namespace crash::macho
