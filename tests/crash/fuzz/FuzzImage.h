#pragma once
// Inputs of the image-reader fuzzers. An input is either raw image bytes, placed against an
// inaccessible page, or a list of patches to a well-formed template image built by the test
// builders (which reaches the deep paths random bytes never would). The template stays at one
// address and is restored before every input, so its absolute pointers stay right.
#include "crash/MachOImageBuilder.h"

#include <cstring>
#include <memory>
#include <vector>

namespace crashtest {

class FuzzImage {
public:
    explicit FuzzImage(LoadedImage image)
        : image_(std::move(image)), pristine_(image_.bytes(), image_.bytes() + image_.size()) {}

    // The image for one input: the first byte chooses raw (even) or patched (odd).
    LoadedImage* prepare(const uint8_t* data, size_t size) {
        raw_.reset();
        if (size == 0 || (data[0] & 1) == 0) {
            raw_ =
                std::make_unique<LoadedImage>(LoadedImage::raw(size ? data + 1 : data, size ? size - 1 : 0));
            return raw_.get();
        }
        std::memcpy(image_.bytes(), pristine_.data(), pristine_.size());
        // Patches of 6 bytes: a 16-bit offset and a 32-bit little-endian value.
        for (size_t i = 1; i + 6 <= size && image_.size() >= 4; i += 6) {
            const size_t offset = (size_t(data[i]) | size_t(data[i + 1]) << 8) % (image_.size() - 3);
            std::memcpy(image_.bytes() + offset, data + i + 2, 4);
        }
        return &image_;
    }

private:
    LoadedImage image_;
    std::vector<uint8_t> pristine_;
    std::unique_ptr<LoadedImage> raw_;
};

} // namespace crashtest
