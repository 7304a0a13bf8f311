/*
 * Chained setters collect encodings, second-level pages and an end offset, and build then writes
 * them in one pass into a blob that the caller adds to the image as a section. The index stores
 * where each page starts before any page is written, so the computed sizes and offsets must agree
 * exactly with the bytes that follow. Pages and their contents go out in the order they were
 * added: nothing sorts or checks them.
 */
#include "crash/UnwindInfoBuilder.h"

#include "crash/MachOFormat.h"

namespace crashtest {

using namespace crash::macho;

uint32_t UnwindInfoBuilder::Page::size() const {
    if (!compressed)
        return kRegularPageHeaderSize + kRegularEntrySize * static_cast<uint32_t>(functions.size());
    // Counts the bytes build writes for a page of this kind. A field added there but not here
    // would shift the stored offset of each later page.
    return kCompressedPageHeaderSize + kCompressedEntrySize * static_cast<uint32_t>(entries.size()) +
           4 * static_cast<uint32_t>(encodings.size());
}

UnwindInfoBuilder& UnwindInfoBuilder::common(std::vector<uint32_t> encodings) {
    common_ = std::move(encodings);
    return *this;
}

UnwindInfoBuilder& UnwindInfoBuilder::regularPage(std::vector<Function> functions) {
    pages_.push_back({false, std::move(functions), {}, {}});
    return *this;
}

UnwindInfoBuilder& UnwindInfoBuilder::compressedPage(std::vector<CompressedEntry> entries,
                                                     std::vector<uint32_t> pageEncodings) {
    pages_.push_back({true, {}, std::move(entries), std::move(pageEncodings)});
    return *this;
}

UnwindInfoBuilder& UnwindInfoBuilder::end(uint32_t textOffset) {
    end_ = textOffset;
    return *this;
}

uint32_t UnwindInfoBuilder::pageOffset(size_t page) const {
    // The extra index entry is the end marker. With two common encodings the index starts at 28 +
    // 8 = 36. Passing the page count itself gives the end of the table; anything larger would
    // index past pages_.
    uint32_t at = indexOffset() + kUnwindIndexEntrySize * static_cast<uint32_t>(pages_.size() + 1);
    for (size_t i = 0; i < page; ++i)
        at += pages_[i].size();
    return at;
}

Blob UnwindInfoBuilder::build(const MachOImageBuilder& image) const {
    auto text = [](uint32_t offset) { return Ref{"__TEXT", "__text", offset}; };
    Blob b = image.blob();
    b.u32(kUnwindSectionVersion);
    b.u32(kHeaderSize);
    b.u32(static_cast<uint32_t>(common_.size()));
    b.u32(0); // no personalities
    b.u32(0);
    b.u32(indexOffset());
    b.u32(static_cast<uint32_t>(pages_.size() + 1));
    for (uint32_t e : common_)
        b.u32(e);
    for (size_t i = 0; i < pages_.size(); ++i) {
        // Takes the page's first function, so a page must have at least one: front() on an empty
        // vector is undefined.
        b.imageOffset(text(pages_[i].firstOffset()));
        b.u32(pageOffset(i));
        b.u32(0);
    }
    // The end marker closes the range of the last page's final function and has no page of its
    // own, hence the zero page offset.
    b.imageOffset(text(end_));
    b.u32(0);
    b.u32(0);
    for (const Page& p : pages_) {
        if (!p.compressed) {
            b.u32(UNWIND_SECOND_LEVEL_REGULAR);
            b.u16(kRegularPageHeaderSize);
            b.u16(static_cast<uint16_t>(p.functions.size()));
            for (const Function& f : p.functions) {
                b.imageOffset(text(f.textOffset));
                b.u32(f.encoding);
            }
            continue;
        }
        const uint32_t entriesSize = kCompressedEntrySize * static_cast<uint32_t>(p.entries.size());
        b.u32(UNWIND_SECOND_LEVEL_COMPRESSED);
        b.u16(kCompressedPageHeaderSize);
        b.u16(static_cast<uint16_t>(p.entries.size()));
        // The page's own encodings start right after its entries, counted from the start of the
        // page.
        b.u16(static_cast<uint16_t>(kCompressedPageHeaderSize + entriesSize));
        b.u16(static_cast<uint16_t>(p.encodings.size()));
        // The low 24 bits hold the distance from the page's first entry, the top 8 the encoding
        // index. In a page starting at 0x100, an entry at 0x140 with index 1 becomes 0x01000040.
        // An index above 255 loses its high bits.
        for (const CompressedEntry& e : p.entries)
            b.u32(((e.textOffset - p.firstOffset()) & 0x00FFFFFF) | (e.encodingIndex << 24));
        for (uint32_t e : p.encodings)
            b.u32(e);
    }
    return b;
}

} // namespace crashtest
