// A picture's first bytes as a server or a folder hands them to a page: its size is read, or it is
// found unreadable or no picture, within the bytes given and never past them; a size read is the
// one the verdict weighs. A size read from the bytes as a file's head is the one they give as the
// whole file (the head's reader never guessed at what follows).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "platform/ui/detail/PictureSize.h"

using plat::ui::detail::Given;
using plat::ui::detail::pictureRefusal;
using plat::ui::detail::PictureSize;
using plat::ui::detail::readPictureSize;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly `size` bytes, so that a read past them is the sanitizer's to see.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[size ? size : 1]);
    if (size)
        std::memcpy(bytes.get(), data, size);
    const PictureSize p = readPictureSize(bytes.get(), size, Given::WholeFile);
    const PictureSize head = readPictureSize(bytes.get(), size, Given::Head);
    if (head.kind == PictureSize::Kind::Sized &&
        (p.kind != PictureSize::Kind::Sized || p.width != head.width || p.height != head.height))
        std::abort();
    const std::string verdict = pictureRefusal(p, 0);
    switch (p.kind) {
    case PictureSize::Kind::NotAPicture:
        if (!verdict.empty() || p.decodedBytes() != 0)
            std::abort();
        break;
    case PictureSize::Kind::Unreadable:
        if (verdict.empty() || p.why.empty())
            std::abort();
        break;
    case PictureSize::Kind::Sized:
        if (p.decodedBytes() != uint64_t(p.width) * p.height * 4)
            std::abort();
        if (verdict.empty() != (p.decodedBytes() <= plat::ui::detail::kPictureDecodedBytes))
            std::abort();
        break;
    }
    return 0;
}
