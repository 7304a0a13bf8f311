#pragma once
// Lays out a compact unwind table (__TEXT,__unwind_info) for a test image: the header, the common
// encodings, a first-level index with its end marker, and regular or compressed second-level pages.
// Functions are named by their offset inside __TEXT,__text, so the table follows wherever the
// image builder puts the code.
#include "crash/MachOImageBuilder.h"

#include <cstdint>
#include <vector>

namespace crashtest {

class UnwindInfoBuilder {
public:
    struct Function {
        uint32_t textOffset; // from the start of __TEXT,__text
        uint32_t encoding;
    };
    struct CompressedEntry {
        uint32_t textOffset;
        uint32_t encodingIndex; // below the common count: common; else the page's own
    };

    UnwindInfoBuilder& common(std::vector<uint32_t> encodings);
    UnwindInfoBuilder& regularPage(std::vector<Function> functions);
    UnwindInfoBuilder& compressedPage(std::vector<CompressedEntry> entries,
                                      std::vector<uint32_t> pageEncodings);
    // Where the last indexed function ends (the end marker's function offset).
    UnwindInfoBuilder& end(uint32_t textOffset);

    Blob build(const MachOImageBuilder& image) const;

    // Offsets inside the built section, for tests that damage it.
    static constexpr uint32_t kHeaderSize = 28;
    uint32_t indexOffset() const { return kHeaderSize + 4 * static_cast<uint32_t>(common_.size()); }
    uint32_t pageOffset(size_t page) const;

private:
    struct Page {
        bool compressed;
        std::vector<Function> functions;      // regular
        std::vector<CompressedEntry> entries; // compressed
        std::vector<uint32_t> encodings;      // compressed: the page's own
        uint32_t size() const;
        uint32_t firstOffset() const {
            return compressed ? entries.front().textOffset : functions.front().textOffset;
        }
    };
    std::vector<uint32_t> common_;
    std::vector<Page> pages_;
    uint32_t end_ = 0;
};

} // namespace crashtest
