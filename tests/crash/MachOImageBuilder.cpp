/*
 * Builds a complete Mach-O image in a scratch vector and copies it against the end of a guarded
 * mapping. Callers fill blobs and chain the setters, which only collect data; load() then sizes
 * the load commands, assigns offsets, maps memory and writes the bytes. That order matters: the
 * first section starts after all the commands, and pointers can be written only once the mapping
 * has an address. The placed image keeps its own record of section and command positions, so its
 * lookups still answer correctly after a test has overwritten the bytes.
 */
#include "crash/MachOImageBuilder.h"

#include "crash/MachOFormat.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>

namespace crashtest {

using namespace crash::macho;

namespace {

constexpr size_t kSegmentAlignment = 0x1000;

// Rounds v up to a multiple of a, which must not be zero but need not be a power of two. With a =
// 0x1000, 0x1040 becomes 0x2000 and 0x2000 stays as it is.
size_t alignUp(size_t v, size_t a) {
    return (v + a - 1) / a * a;
}

// Writes the low `width` bytes of v and drops the rest, which is how 64-bit values end up in
// 32-bit fields. The vector grows when the field reaches past its end, so the same helper both
// appends and overwrites. For v = 0x0102 and width 2, big-endian order gives 01 02 and
// little-endian order 02 01.
void putAt(std::vector<uint8_t>& out, size_t at, uint64_t v, size_t width, bool bigEndian) {
    if (at + width > out.size())
        out.resize(at + width);
    for (size_t i = 0; i < width; ++i) {
        const size_t shift = bigEndian ? (width - 1 - i) * 8 : i * 8;
        out[at + i] = static_cast<uint8_t>(v >> shift);
    }
}

// Copies at most kNameSize bytes and writes no terminator: a shorter name relies on the target
// bytes already being zero, and a name that fills the field has no NUL. The target must already
// lie inside the vector, since nothing grows here.
void putName(std::vector<uint8_t>& out, size_t at, const std::string& name) {
    std::memcpy(out.data() + at, name.data(), std::min<size_t>(name.size(), kNameSize));
}

// Rounds down to a whole exponent: 16 gives 4, 24 also gives 4, and both 0 and 1 give 0. Section
// headers store the alignment in this form.
uint32_t log2Of(uint32_t v) {
    uint32_t n = 0;
    while ((1u << (n + 1)) <= v)
        ++n;
    return n;
}

} // namespace

// Appends at the current end and returns the offset within the blob, which callers can keep for a
// later put32() or a Ref.
size_t Blob::put(uint64_t v, size_t width) {
    const size_t at = data.size();
    putAt(data, at, v, width, bigEndian_);
    return at;
}

size_t Blob::u8(uint8_t v) {
    return put(v, 1);
}
size_t Blob::u16(uint16_t v) {
    return put(v, 2);
}
size_t Blob::u32(uint32_t v) {
    return put(v, 4);
}
size_t Blob::u64(uint64_t v) {
    return put(v, 8);
}
size_t Blob::word(uint64_t v) {
    return put(v, is64_ ? 8 : 4);
}

// Reserves a zero word now and notes where it is, because the target's address is unknown until
// load() has mapped the image. `at` is relative to this blob; load() adds the section's own
// offset.
size_t Blob::ptr(const Ref& to, uint64_t orBits) {
    const size_t at = word(0);
    fixups.push_back({at, to, FixupKind::Pointer, orBits});
    return at;
}

// The distance from the header does not depend on where the image is mapped, but it does depend on
// the layout, so it is deferred like a pointer. The field is 4 bytes wide in 64-bit images too.
size_t Blob::imageOffset(const Ref& to) {
    const size_t at = u32(0);
    fixups.push_back({at, to, FixupKind::ImageOffset32, 0});
    return at;
}

size_t Blob::str(std::string_view s) {
    const size_t at = data.size();
    data.insert(data.end(), s.begin(), s.end());
    data.push_back(0);
    return at;
}

size_t Blob::zeros(size_t n) {
    const size_t at = data.size();
    data.resize(at + n);
    return at;
}

// Pads with zeros relative to the blob's start, so the result is aligned in the image only if the
// section's own alignment is a multiple of n.
void Blob::align(size_t n) {
    data.resize(alignUp(data.size(), n));
}

void Blob::put32(size_t at, uint32_t v) {
    putAt(data, at, v, 4, bigEndian_);
}

MachOImageBuilder::MachOImageBuilder(uint32_t cpuType, bool is64, bool swapped)
    : cpuType_(cpuType), is64_(is64), swapped_(swapped), textVmaddr_(is64 ? 0x100000000ull : 0x4000) {}

MachOImageBuilder& MachOImageBuilder::section(const std::string& segment, const std::string& section,
                                              Blob content, uint32_t alignment) {
    sections_.push_back({segment, section, std::move(content), alignment});
    return *this;
}

MachOImageBuilder& MachOImageBuilder::section(const std::string& segment, const std::string& section,
                                              const std::vector<uint8_t>& bytes, uint32_t alignment) {
    // Plain bytes become a blob without fixups, so load() copies them unchanged.
    Blob b = blob();
    b.data = bytes;
    // The parameter named `section` hides the method, so the call has to go through `this`.
    return this->section(segment, section, std::move(b), alignment);
}

MachOImageBuilder& MachOImageBuilder::symbol(const std::string& name, const Ref& at, Binding binding,
                                             uint16_t desc) {
    // The section ordinal and the value stay 0 here; load() derives both from `at`, as sections
    // may still be added after the symbol that refers to them.
    const uint8_t type = N_SECT | (binding == Binding::Global ? N_EXT : 0);
    symbols_.push_back({name, type, 0, desc, 0, true, at, binding});
    return *this;
}

MachOImageBuilder& MachOImageBuilder::rawSymbol(const std::string& name, uint8_t type, uint8_t sect,
                                                uint16_t desc, uint64_t value, Binding binding) {
    symbols_.push_back({name, type, sect, desc, value, false, {}, binding});
    return *this;
}

MachOImageBuilder& MachOImageBuilder::uuid(const std::vector<uint8_t>& bytes16) {
    uuid_ = bytes16;
    // load() copies exactly 16 bytes, so shorter input is padded with zeros and longer input is
    // cut. Even an empty argument yields a UUID command, because the stored vector is no longer
    // empty.
    uuid_.resize(16);
    return *this;
}

// This drops LC_DYSYMTAB as well, since load() writes that command only together with LC_SYMTAB.
MachOImageBuilder& MachOImageBuilder::withoutSymtab() {
    symtab_ = false;
    return *this;
}

MachOImageBuilder& MachOImageBuilder::withoutDysymtab() {
    dysymtab_ = false;
    return *this;
}

// The bytes go in unchecked and unconverted, so they must already be in the image's byte order and
// carry the right size field.
MachOImageBuilder& MachOImageBuilder::command(const std::vector<uint8_t>& raw) {
    rawCommands_.push_back(raw);
    return *this;
}

MachOImageBuilder& MachOImageBuilder::textAddress(uint64_t vmaddr) {
    textVmaddr_ = vmaddr;
    return *this;
}

// Takes effect only on platforms that define MAP_32BIT; elsewhere the kernel picks the address.
MachOImageBuilder& MachOImageBuilder::lowAddress() {
    low_ = true;
    return *this;
}

// Works in passes over the same description: size the commands, lay out the segments, map the
// memory, then write header, commands, contents and symbols. It is const, so one builder can
// produce several images, for example with different `keep` values.
LoadedImage MachOImageBuilder::load(size_t keep) const {
    const bool big = swapped_;
    const size_t word = is64_ ? 8 : 4;
    const size_t headerSize = is64_ ? kHeaderSize64 : kHeaderSize32;
    const size_t segCmdSize = is64_ ? kSegmentCommandSize64 : kSegmentCommandSize32;
    const size_t sectSize = is64_ ? kSectionSize64 : kSectionSize32;
    const size_t nlistSize = is64_ ? kNlistSize64 : kNlistSize32;

    // Segments in order of first mention, __TEXT first and __LINKEDIT last.
    std::vector<std::string> segments{"__TEXT"};
    for (const Section& s : sections_)
        if (s.segment != "__LINKEDIT" &&
            std::find(segments.begin(), segments.end(), s.segment) == segments.end())
            segments.push_back(s.segment);
    segments.push_back("__LINKEDIT");
    // The pointers lead into sections_, which does not change during load(). They serve as map
    // keys below, so two sections with the same name keep separate offsets.
    auto sectionsOf = [&](const std::string& seg) {
        std::vector<const Section*> out;
        for (const Section& s : sections_)
            if (s.segment == seg)
                out.push_back(&s);
        return out;
    };

    // This sum must match what the command-writing code below emits, byte for byte, because the
    // first section is placed straight after it.
    size_t commandsSize = 0;
    for (const std::string& seg : segments)
        commandsSize += segCmdSize + sectionsOf(seg).size() * sectSize;
    if (symtab_)
        commandsSize += kSymtabCommandSize + (dysymtab_ ? kDysymtabCommandSize : 0);
    if (!uuid_.empty())
        commandsSize += kUuidCommandSize;
    for (const auto& raw : rawCommands_)
        commandsSize += raw.size();

    LoadedImage image;
    image.bigEndian_ = big;
    image.textVmaddr_ = textVmaddr_;

    // Place segments and sections; file offsets equal offsets from the header.
    std::map<std::string, std::pair<size_t, size_t>> segRange; // start, end
    std::map<const Section*, size_t> sectOffset;
    size_t offset = headerSize + commandsSize;
    std::vector<const Symbol*> ordered;
    size_t symoff = 0, stroff = 0, nLocal = 0;
    // The table starts with a NUL, so string index 0 is the empty name and the first real name
    // gets index 1.
    std::vector<uint8_t> strtab{0};
    std::vector<uint32_t> strx;
    for (const std::string& seg : segments) {
        // __TEXT starts at 0 and so contains the header and load commands, with its sections
        // following them. Each later segment starts on a fresh 0x1000 boundary: if __TEXT ends at
        // 0x320, the next one starts at 0x1000.
        const size_t start = seg == "__TEXT" ? 0 : alignUp(offset, kSegmentAlignment);
        offset = seg == "__TEXT" ? offset : start;
        for (const Section* s : sectionsOf(seg)) {
            offset = alignUp(offset, s->alignment);
            sectOffset[s] = offset;
            // The header offset is unknown until the commands are written; 0 marks it as not yet
            // filled in.
            image.places_.push_back({seg, s->name, offset, 0});
            offset += s->content.size();
        }
        if (seg == "__LINKEDIT") {
            // Locals go before globals because LC_DYSYMTAB describes each group as one contiguous
            // range of indexes. Within a group the order of the calls is kept.
            for (const Symbol& s : symbols_)
                if (s.binding == Binding::Local)
                    ordered.push_back(&s);
            nLocal = ordered.size();
            for (const Symbol& s : symbols_)
                if (s.binding == Binding::Global)
                    ordered.push_back(&s);
            symoff = alignUp(offset, 8);
            offset = symoff + (symtab_ ? ordered.size() * nlistSize : 0);
            stroff = offset;
            // strx runs parallel to `ordered`: entry i is the string index of symbol i. Equal
            // names are stored again, not shared.
            for (const Symbol* s : ordered) {
                strx.push_back(static_cast<uint32_t>(strtab.size()));
                strtab.insert(strtab.end(), s->name.begin(), s->name.end());
                strtab.push_back(0);
            }
            if (symtab_)
                offset += strtab.size();
        }
        segRange[seg] = {start, offset};
        // An entry with an empty section name stands for the segment itself, which lets a Ref name
        // a segment's start.
        image.places_.push_back({seg, "", start, 0});
    }
    // A whole number of 16-byte units, so that the header, placed against the end, stays aligned.
    const size_t total = alignUp(offset, 16);
    // place() reads size_ to find where the header goes, so it must be set first. The full image
    // is still built in `out`; only the final copy is cut.
    image.size_ = std::min(keep, total);

    image.place(!is64_ || low_);

    std::vector<uint8_t> out(total);
    auto at = [&](size_t o, uint64_t v, size_t width) { putAt(out, o, v, width, big); };
    auto resolve = [&](const Ref& r) { return image.offsetOf(r); };

    // Header.
    at(0, is64_ ? MH_MAGIC_64 : MH_MAGIC, 4);
    at(4, cpuType_, 4);
    at(8, 0, 4);
    at(12, 6, 4); // a dynamic library
    size_t ncmds = 0;
    at(20, commandsSize, 4);
    at(24, 0, 4);

    // Load commands.
    size_t cmd = headerSize;
    uint32_t sectOrdinal = 0;
    std::map<const Section*, uint32_t> sectIndex;
    for (const std::string& seg : segments) {
        const auto sects = sectionsOf(seg);
        const auto [start, end] = segRange[seg];
        image.commands_.push_back({is64_ ? LC_SEGMENT_64 : LC_SEGMENT, cmd});
        ++ncmds;
        at(cmd, is64_ ? LC_SEGMENT_64 : LC_SEGMENT, 4);
        at(cmd + 4, segCmdSize + sects.size() * sectSize, 4);
        putName(out, cmd + 8, seg);
        size_t f = cmd + 24;
        // __LINKEDIT keeps its exact size because the mapping ends right after it; a rounded size
        // would claim addresses inside the guard page. Other segments are rounded up, so 0x320
        // bytes of __TEXT cover 0x1000 and meet the next segment.
        const size_t vmsize = seg == "__LINKEDIT" ? end - start : alignUp(end - start, kSegmentAlignment);
        for (uint64_t v :
             {uint64_t(textVmaddr_ + start), uint64_t(vmsize), uint64_t(start), uint64_t(end - start)}) {
            at(f, v, word);
            f += word;
        }
        at(f, 5, 4);
        at(f + 4, 5, 4);
        at(f + 8, sects.size(), 4);
        at(f + 12, 0, 4);
        size_t sh = cmd + segCmdSize;
        for (const Section* s : sects) {
            // Ordinals start at 1 and run on across segments, as symbol entries expect; 0 means no
            // section.
            sectIndex[s] = ++sectOrdinal;
            // Fills the first matching record that still lacks a header offset, so sections with
            // the same name get their headers in order.
            for (auto& p : image.places_)
                if (p.segment == seg && p.section == s->name && p.headerOffset == 0) {
                    p.headerOffset = sh;
                    break;
                }
            putName(out, sh, s->name);
            putName(out, sh + 16, seg);
            at(sh + 32, textVmaddr_ + sectOffset[s], word);
            at(sh + 32 + word, s->content.size(), word);
            const size_t g = sh + 32 + 2 * word;
            at(g, sectOffset[s], 4);
            at(g + 4, log2Of(s->alignment), 4);
            sh += sectSize;
        }
        cmd = sh;
    }
    if (symtab_) {
        image.commands_.push_back({LC_SYMTAB, cmd});
        ++ncmds;
        at(cmd, LC_SYMTAB, 4);
        at(cmd + 4, kSymtabCommandSize, 4);
        at(cmd + 8, symoff, 4);
        at(cmd + 12, ordered.size(), 4);
        at(cmd + 16, stroff, 4);
        at(cmd + 20, strtab.size(), 4);
        cmd += kSymtabCommandSize;
        if (dysymtab_) {
            image.commands_.push_back({LC_DYSYMTAB, cmd});
            ++ncmds;
            at(cmd, LC_DYSYMTAB, 4);
            at(cmd + 4, kDysymtabCommandSize, 4);
            at(cmd + 8, 0, 4);
            // The local range starts at index 0 and has nLocal entries; the global range starts
            // where it ends. With one local among five symbols the ranges are 0 to 0 and 1 to 4.
            at(cmd + 12, nLocal, 4);
            at(cmd + 16, nLocal, 4);
            at(cmd + 20, ordered.size() - nLocal, 4);
            cmd += kDysymtabCommandSize;
        }
    }
    if (!uuid_.empty()) {
        image.commands_.push_back({LC_UUID, cmd});
        ++ncmds;
        at(cmd, LC_UUID, 4);
        at(cmd + 4, kUuidCommandSize, 4);
        std::memcpy(out.data() + cmd + 8, uuid_.data(), 16);
        cmd += kUuidCommandSize;
    }
    for (const auto& raw : rawCommands_) {
        // The type is decoded in the image's byte order so that commandOffset() can find the
        // command. Bytes missing from a very short command count as zero.
        uint32_t type = 0;
        for (size_t i = 0; i < 4 && i < raw.size(); ++i)
            type |= uint32_t(raw[i]) << (big ? (3 - i) * 8 : i * 8);
        image.commands_.push_back({type, cmd});
        ++ncmds;
        std::memcpy(out.data() + cmd, raw.data(), raw.size());
        cmd += raw.size();
    }
    // The count is written last because each command above adds to it.
    at(16, ncmds, 4);

    // Section contents with their addresses filled in.
    for (const Section& s : sections_) {
        const size_t o = sectOffset[&s];
        if (s.content.size() != 0)
            std::memcpy(out.data() + o, s.content.data.data(), s.content.size());
        // Runs after the contents are copied, which would otherwise overwrite the results.
        // Pointers get the real mapped address, as if already rebased: a fixup at 8 in a section
        // at 0x220 is written at 0x228. A Ref to an absent section throws.
        for (const Blob::Fixup& fx : s.content.fixups) {
            const size_t target = resolve(fx.to);
            if (fx.kind == Blob::FixupKind::Pointer)
                at(o + fx.at, (image.address() + target) | fx.orBits, word);
            else
                at(o + fx.at, target, 4);
        }
    }

    // Symbols and strings.
    if (symtab_) {
        for (size_t i = 0; i < ordered.size(); ++i) {
            const Symbol& s = *ordered[i];
            const size_t e = symoff + i * nlistSize;
            uint8_t sect = s.sect;
            uint64_t value = s.value;
            if (s.fromRef) {
                // Symbol values use the preferred address, not the mapped one, so a reader must
                // add the slide. With __text at 0x220, offset 0x10 becomes 0x100000230 in a 64-bit
                // image at the default address.
                value = textVmaddr_ + resolve(s.at);
                for (const auto& [sp, idx] : sectIndex)
                    if (sp->segment == s.at.segment && sp->name == s.at.section)
                        sect = static_cast<uint8_t>(idx);
            }
            at(e, strx[i], 4);
            out[e + 4] = s.type;
            out[e + 5] = sect;
            at(e + 6, s.desc, 2);
            at(e + 8, value, word);
        }
        std::memcpy(out.data() + stroff, strtab.data(), strtab.size());
    }

    std::memcpy(image.header_, out.data(), image.size_);
    return image;
}

// Needs size_ to be set. For 0x2080 bytes and 0x1000-byte pages, the middle part is 0x3000 bytes
// and the header sits 0xf80 bytes into it, so the last byte touches the second guard page.
void LoadedImage::place(bool low) {
    // A guard page, the image's pages, a guard page. 32-bit images go below 4 GiB so their
    // pointers can hold real addresses.
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // An empty image still gets one page, so header_ points right at the guard page instead of the
    // middle part vanishing.
    const size_t dataPages = alignUp(std::max<size_t>(size_, 1), page);
    regionSize_ = dataPages + 2 * page;
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_32BIT
    if (low)
        flags |= MAP_32BIT;
#endif
    // The whole region is reserved without access and only the middle is opened afterwards, which
    // leaves a guard page on both sides.
    void* region = mmap(nullptr, regionSize_, PROT_NONE, flags, -1, 0);
    if (region == MAP_FAILED)
        throw std::runtime_error("cannot reserve memory for a test image");
    region_ = region;
    auto* base = static_cast<uint8_t*>(region);
    mprotect(base + page, dataPages, PROT_READ | PROT_WRITE);
    header_ = base + page + dataPages - size_;
}

// No layout is recorded, so offsetOf() and commandOffset() throw on such an image; its preferred
// address is 0 and writes are little-endian.
LoadedImage LoadedImage::raw(const uint8_t* bytes, size_t size) {
    LoadedImage image;
    image.size_ = size;
    image.place(false);
    if (size != 0)
        std::memcpy(image.header_, bytes, size);
    return image;
}

LoadedImage::LoadedImage(LoadedImage&& other) noexcept
    : region_(other.region_), regionSize_(other.regionSize_), header_(other.header_), size_(other.size_),
      textVmaddr_(other.textVmaddr_), bigEndian_(other.bigEndian_), places_(std::move(other.places_)),
      commands_(std::move(other.commands_)) {
    // Ownership rests on region_ alone; clearing it keeps the moved-from object from unmapping
    // memory the new one uses.
    other.region_ = nullptr;
}

LoadedImage::~LoadedImage() {
    if (region_)
        munmap(region_, regionSize_);
}

// The first match wins, and the Ref's offset is added without a check against the section's size.
size_t LoadedImage::offsetOf(const Ref& at) const {
    for (const Placed& p : places_)
        if (p.segment == at.segment && p.section == at.section)
            return p.offset + at.offset;
    throw std::invalid_argument("no section " + at.segment + "," + at.section + " in the test image");
}

size_t LoadedImage::commandOffset(uint32_t cmd, int nth) const {
    // nth goes down only on commands of the wanted type, because && stops before it otherwise.
    // With nth = 2, two matches are passed over and the third is returned.
    for (const auto& [type, offset] : commands_)
        if ((cmd == 0 || type == cmd) && nth-- == 0)
            return offset;
    throw std::invalid_argument("no such load command in the test image");
}

size_t LoadedImage::sectionHeaderOffset(const std::string& segment, const std::string& section) const {
    for (const Placed& p : places_)
        if (p.segment == segment && p.section == section && p.headerOffset)
            return p.headerOffset;
    throw std::invalid_argument("no section header " + segment + "," + section + " in the test image");
}

// Like the other writers, this does no bounds check; the offset must lie within the image.
void LoadedImage::put16(size_t offset, uint16_t v) {
    std::vector<uint8_t> tmp;
    putAt(tmp, 0, v, 2, bigEndian_);
    std::memcpy(header_ + offset, tmp.data(), 2);
}

void LoadedImage::put32(size_t offset, uint32_t v) {
    std::vector<uint8_t> tmp;
    putAt(tmp, 0, v, 4, bigEndian_);
    std::memcpy(header_ + offset, tmp.data(), 4);
}

void LoadedImage::put64(size_t offset, uint64_t v) {
    std::vector<uint8_t> tmp;
    putAt(tmp, 0, v, 8, bigEndian_);
    std::memcpy(header_ + offset, tmp.data(), 8);
}

uint32_t LoadedImage::get32(size_t offset) const {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i)
        v |= uint32_t(header_[offset + i]) << (bigEndian_ ? (3 - i) * 8 : i * 8);
    return v;
}

} // namespace crashtest
