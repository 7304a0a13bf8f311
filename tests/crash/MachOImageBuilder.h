#pragma once
// Lays out Mach-O images byte by byte from a short description, and places them in this process's
// memory as a loader would (segments at their addresses plus a slide, pointers rebased), so the
// crash-time readers can be tested on images of a format Linux never loads. Each test states the
// sections, symbols and commands it needs; everything else (header, segment and symbol-table
// commands, string table, layout) follows from that. Damaged images are made by editing the
// placed bytes afterwards.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace crashtest {

// A place inside the image: the start of a section plus an offset. An empty section names the
// start of the segment itself.
struct Ref {
    std::string segment;
    std::string section;
    uint64_t offset = 0;
};

// The bytes of one section, in the image's byte order and pointer size, with the places that
// hold addresses, filled in when the image is placed.
class Blob {
public:
    Blob(bool is64, bool bigEndian) : is64_(is64), bigEndian_(bigEndian) {}

    size_t size() const { return data.size(); }
    size_t u8(uint8_t v);
    size_t u16(uint16_t v);
    size_t u32(uint32_t v);
    size_t u64(uint64_t v);
    size_t word(uint64_t v);                        // pointer-sized
    size_t ptr(const Ref& to, uint64_t orBits = 0); // pointer-sized address of `to` (or the bits) once placed
    size_t imageOffset(const Ref& to);              // 32-bit distance of `to` from the image's header
    size_t str(std::string_view s);                 // the bytes and a NUL
    size_t zeros(size_t n);
    void align(size_t n);
    void put32(size_t at, uint32_t v);

    enum class FixupKind { Pointer, ImageOffset32 };
    struct Fixup {
        size_t at;
        Ref to;
        FixupKind kind;
        uint64_t orBits = 0; // or'ed into a pointer
    };
    std::vector<uint8_t> data;
    std::vector<Fixup> fixups;

private:
    size_t put(uint64_t v, size_t width);
    bool is64_;
    bool bigEndian_;
};

class LoadedImage;

class MachOImageBuilder {
public:
    enum class Binding { Global, Local };

    MachOImageBuilder(uint32_t cpuType, bool is64 = true, bool swapped = false);

    // A blob in this image's pointer size and byte order.
    Blob blob() const { return Blob(is64_, swapped_); }

    MachOImageBuilder& section(const std::string& segment, const std::string& section, Blob content,
                               uint32_t alignment = 16);
    MachOImageBuilder& section(const std::string& segment, const std::string& section,
                               const std::vector<uint8_t>& bytes, uint32_t alignment = 16);
    // A defined symbol in the section of `at` (type N_SECT, plus N_EXT for a global one).
    MachOImageBuilder& symbol(const std::string& name, const Ref& at, Binding binding = Binding::Global,
                              uint16_t desc = 0);
    // An entry of any type at a raw value (stabs, undefined symbols, absolute values).
    MachOImageBuilder& rawSymbol(const std::string& name, uint8_t type, uint8_t sect, uint16_t desc,
                                 uint64_t value, Binding binding = Binding::Global);
    MachOImageBuilder& uuid(const std::vector<uint8_t>& bytes16);
    MachOImageBuilder& withoutSymtab();
    MachOImageBuilder& withoutDysymtab();
    // A load command appended verbatim after the generated ones (cmd and cmdsize included).
    MachOImageBuilder& command(const std::vector<uint8_t>& raw);
    // The preferred address of __TEXT (the slide is the placed address minus this).
    MachOImageBuilder& textAddress(uint64_t vmaddr);
    // Places the image below 4 GiB (always so for 32-bit images, whose pointers must hold addresses).
    MachOImageBuilder& lowAddress();

    // Lays the image out and places it between two inaccessible pages, its last byte against the
    // second, so any read past the image's end fails; the header is 16-byte aligned. `keep` cuts
    // the image to its first bytes (the header is then aligned only if `keep` is a multiple of 16).
    LoadedImage load(size_t keep = SIZE_MAX) const;

    bool is64() const { return is64_; }
    bool swapped() const { return swapped_; }

private:
    friend class LoadedImage;
    struct Section {
        std::string segment, name;
        Blob content;
        uint32_t alignment;
    };
    struct Symbol {
        std::string name;
        uint8_t type;
        uint8_t sect;
        uint16_t desc;
        uint64_t value;
        bool fromRef;
        Ref at;
        Binding binding;
    };
    uint32_t cpuType_;
    bool is64_;
    bool swapped_;
    uint64_t textVmaddr_;
    bool symtab_ = true;
    bool dysymtab_ = true;
    bool low_ = false;
    std::vector<uint8_t> uuid_;
    std::vector<Section> sections_;
    std::vector<Symbol> symbols_;
    std::vector<std::vector<uint8_t>> rawCommands_;
};

// A placed image. Offsets are from the header; the bytes stay writable so tests can damage them.
class LoadedImage {
public:
    // Any bytes placed the same way, against an inaccessible page (fuzzers, raw damage).
    static LoadedImage raw(const uint8_t* bytes, size_t size);

    LoadedImage(LoadedImage&&) noexcept;
    LoadedImage& operator=(LoadedImage&&) = delete;
    ~LoadedImage();

    uint64_t address() const { return reinterpret_cast<uint64_t>(header_); } // of the header
    uint8_t* bytes() { return header_; }
    size_t size() const { return size_; }
    uint64_t textVmaddr() const { return textVmaddr_; }
    uint64_t slide() const { return address() - textVmaddr_; }

    size_t offsetOf(const Ref& at) const;
    uint64_t addressOf(const Ref& at) const { return address() + offsetOf(at); }
    // Offset of the n-th load command of a type, or of the n-th command of any type (cmd 0).
    size_t commandOffset(uint32_t cmd, int nth = 0) const;
    size_t sectionHeaderOffset(const std::string& segment, const std::string& section) const;

    // Writes in the image's byte order.
    void put16(size_t offset, uint16_t v);
    void put32(size_t offset, uint32_t v);
    void put64(size_t offset, uint64_t v);
    uint32_t get32(size_t offset) const;

private:
    friend class MachOImageBuilder;
    LoadedImage() = default;
    void place(bool low);
    struct Placed {
        std::string segment, section;
        size_t offset;
        size_t headerOffset; // of its section header in the load commands; 0 for segments
    };
    void* region_ = nullptr;
    size_t regionSize_ = 0;
    uint8_t* header_ = nullptr;
    size_t size_ = 0;
    uint64_t textVmaddr_ = 0;
    bool bigEndian_ = false;
    std::vector<Placed> places_;
    std::vector<std::pair<uint32_t, size_t>> commands_; // cmd, offset
};

} // namespace crashtest
