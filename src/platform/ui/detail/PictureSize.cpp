#include "platform/ui/detail/PictureSize.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace plat::ui::detail {
namespace {

// Bounds-checked reads of the bytes given; a read past the end answers false.
// A reader that runs out of the bytes given where more of the file follows cannot judge the
// picture (a later frame may be the largest): it says it was cut short.
class Bytes {
public:
    Bytes(const uint8_t* data, size_t size, bool whole) : data_(data), size_(size), whole_(whole) {}
    size_t size() const { return size_; }
    bool whole() const { return whole_; }
    bool has(size_t at, size_t n) const { return at <= size_ && n <= size_ - at; }
    bool u8(size_t at, uint32_t* v) const {
        if (!has(at, 1))
            return false;
        *v = data_[at];
        return true;
    }
    bool be16(size_t at, uint32_t* v) const {
        if (!has(at, 2))
            return false;
        *v = uint32_t(data_[at]) << 8 | data_[at + 1];
        return true;
    }
    bool be32(size_t at, uint32_t* v) const {
        if (!has(at, 4))
            return false;
        *v = uint32_t(data_[at]) << 24 | uint32_t(data_[at + 1]) << 16 | uint32_t(data_[at + 2]) << 8 |
             data_[at + 3];
        return true;
    }
    bool le16(size_t at, uint32_t* v) const {
        if (!has(at, 2))
            return false;
        *v = data_[at] | uint32_t(data_[at + 1]) << 8;
        return true;
    }
    bool le24(size_t at, uint32_t* v) const {
        if (!has(at, 3))
            return false;
        *v = data_[at] | uint32_t(data_[at + 1]) << 8 | uint32_t(data_[at + 2]) << 16;
        return true;
    }
    bool le32(size_t at, uint32_t* v) const {
        if (!has(at, 4))
            return false;
        *v = data_[at] | uint32_t(data_[at + 1]) << 8 | uint32_t(data_[at + 2]) << 16 |
             uint32_t(data_[at + 3]) << 24;
        return true;
    }
    bool is(size_t at, const char* text) const {
        const size_t n = std::strlen(text);
        return has(at, n) && std::memcmp(data_ + at, text, n) == 0;
    }
    // A part that lies past the end of a head is cut short, and so is the part itself then.
    Bytes from(size_t at, size_t n) const {
        const bool within = has(at, n);
        at = std::min(at, size_);
        return Bytes(data_ + at, std::min(n, size_ - at), whole_ || within);
    }

private:
    const uint8_t* data_;
    size_t size_;
    bool whole_; // the bytes are all there is (of the file, or of the part)
};

PictureSize sized(const char* format, uint32_t width, uint32_t height) {
    PictureSize p;
    p.kind = PictureSize::Kind::Sized;
    p.format = format;
    p.width = width;
    p.height = height;
    return p;
}

PictureSize unreadable(const char* format, std::string why) {
    PictureSize p;
    p.kind = PictureSize::Kind::Unreadable;
    p.format = format;
    p.why = std::move(why);
    return p;
}

PictureSize cutShort(const char* format) {
    return unreadable(format, "its frames go on past the bytes read");
}

// Keeps the largest extent of several (an icon's entries, frames).
struct Largest {
    uint32_t width = 0, height = 0;
    bool any = false;
    void add(uint32_t w, uint32_t h) {
        width = std::max(width, w);
        height = std::max(height, h);
        any = true;
    }
};

bool isPng(const Bytes& b) {
    return b.is(0, "\x89PNG\r\n\x1a\n");
}

PictureSize png(const Bytes& b) {
    uint32_t length = 0, width = 0, height = 0;
    if (!b.be32(8, &length) || !b.is(12, "IHDR") || !b.be32(16, &width) || !b.be32(20, &height))
        return unreadable("PNG", "no header chunk");
    if (length < 13)
        return unreadable("PNG", "a header chunk too short");
    return sized("PNG", width, height);
}

PictureSize jpeg(const Bytes& b) {
    size_t at = 2; // after the start of image
    while (true) {
        uint32_t marker = 0;
        // Fill bytes (0xFF) may stand before a marker.
        while (b.u8(at, &marker) && marker == 0xFF && b.u8(at + 1, &marker) && marker == 0xFF)
            ++at;
        uint32_t ff = 0;
        if (!b.u8(at, &ff) || !b.u8(at + 1, &marker))
            return unreadable("JPEG", "no frame header in the bytes read");
        if (ff != 0xFF)
            return unreadable("JPEG", "a segment that is no marker");
        at += 2;
        if (marker == 0xD9 || marker == 0xDA)
            return unreadable("JPEG", "no frame header before the image data");
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7))
            continue; // no length
        uint32_t length = 0;
        if (!b.be16(at, &length))
            return unreadable("JPEG", "no frame header in the bytes read");
        if (length < 2)
            return unreadable("JPEG", "a segment shorter than its length field");
        const bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame) {
            uint32_t height = 0, width = 0;
            if (!b.be16(at + 3, &height) || !b.be16(at + 5, &width))
                return unreadable("JPEG", "a frame header cut short");
            // A height of 0 comes later in the data (a DNL marker): unknown until decoded.
            if (height == 0 || width == 0)
                return unreadable("JPEG", "a frame header without its size");
            return sized("JPEG", width, height);
        }
        at += length;
    }
}

// The logical screen, and every frame's extent as far as the bytes given go.
PictureSize gif(const Bytes& b) {
    uint32_t width = 0, height = 0, flags = 0;
    if (!b.le16(6, &width) || !b.le16(8, &height) || !b.u8(10, &flags))
        return unreadable("GIF", "no screen descriptor");
    Largest largest;
    largest.add(width, height);
    size_t at = 13;
    if (flags & 0x80)
        at += size_t(3) << ((flags & 7) + 1); // the global colour table
    auto skipSubBlocks = [&b](size_t* at) {
        uint32_t n = 0;
        while (b.u8(*at, &n)) {
            *at += 1 + n;
            if (n == 0)
                return true;
        }
        return false;
    };
    // A decoder reads on to the trailer or to what it cannot read: so does this, and a head that
    // ends before either leaves frames unseen.
    bool ranOut = true;
    for (uint32_t kind = 0; b.u8(at, &kind);) {
        if (kind == 0x3B) { // trailer
            ranOut = false;
            break;
        }
        if (kind == 0x21) { // an extension
            at += 2;
            if (!skipSubBlocks(&at))
                break;
        } else if (kind == 0x2C) { // an image descriptor
            uint32_t left = 0, top = 0, w = 0, h = 0, f = 0;
            if (!b.le16(at + 1, &left) || !b.le16(at + 3, &top) || !b.le16(at + 5, &w) ||
                !b.le16(at + 7, &h) || !b.u8(at + 9, &f))
                break;
            largest.add(left + w, top + h);
            at += 10;
            if (f & 0x80)
                at += size_t(3) << ((f & 7) + 1);
            at += 1; // the LZW code size
            if (!skipSubBlocks(&at))
                break;
        } else {
            ranOut = false; // what a decoder stops at
            break;
        }
    }
    if (ranOut && !b.whole())
        return cutShort("GIF");
    return sized("GIF", largest.width, largest.height);
}

// The VP8X canvas, and every still or frame bitstream's size as far as the bytes given go.
PictureSize webp(const Bytes& b) {
    Largest largest;
    auto bitstream = [&largest](const Bytes& c, const char* fourcc) {
        uint32_t w = 0, h = 0;
        if (std::strcmp(fourcc, "VP8 ") == 0) {
            // A key frame: 3 bytes of frame tag, the start code, then 14-bit width and height.
            if (c.is(3, "\x9d\x01\x2a") && c.le16(6, &w) && c.le16(8, &h))
                largest.add(w & 0x3fff, h & 0x3fff);
        } else if (std::strcmp(fourcc, "VP8L") == 0) {
            uint32_t bits = 0, signature = 0;
            if (c.u8(0, &signature) && signature == 0x2f && c.le32(1, &bits))
                largest.add((bits & 0x3fff) + 1, ((bits >> 14) & 0x3fff) + 1);
        }
    };
    size_t at = 12;
    for (int chunks = 0; chunks < 100000 && b.has(at, 8); ++chunks) {
        uint32_t size = 0;
        b.le32(at + 4, &size);
        const Bytes body = b.from(at + 8, size);
        char fourcc[5] = {};
        for (int i = 0; i < 4; ++i) {
            uint32_t c = 0;
            b.u8(at + size_t(i), &c);
            fourcc[i] = static_cast<char>(c);
        }
        uint32_t w = 0, h = 0;
        if (std::strcmp(fourcc, "VP8X") == 0) {
            if (body.le24(4, &w) && body.le24(7, &h))
                largest.add(w + 1, h + 1);
        } else if (std::strcmp(fourcc, "ANMF") == 0) {
            // A frame: its offset and size, then its own chunks.
            uint32_t x = 0, y = 0;
            if (body.le24(0, &x) && body.le24(3, &y) && body.le24(6, &w) && body.le24(9, &h))
                largest.add(x * 2 + w + 1, y * 2 + h + 1);
            for (size_t in = 16; body.has(in, 8);) {
                uint32_t inner = 0;
                body.le32(in + 4, &inner);
                char kind[5] = {};
                for (int i = 0; i < 4; ++i) {
                    uint32_t c = 0;
                    body.u8(in + size_t(i), &c);
                    kind[i] = static_cast<char>(c);
                }
                bitstream(body.from(in + 8, inner), kind);
                in += 8 + size_t(inner) + (inner & 1);
            }
        } else {
            bitstream(body, fourcc);
        }
        at += 8 + size_t(size) + (size & 1);
    }
    // The file's own length: chunks past the head may hold larger frames.
    uint32_t riffSize = 0;
    if (!b.whole() && (!b.le32(4, &riffSize) || uint64_t(riffSize) + 8 > b.size()))
        return cutShort("WebP");
    if (!largest.any)
        return unreadable("WebP", "no image size in the bytes read");
    return sized("WebP", largest.width, largest.height);
}

// The info header's size (height is doubled in an icon's entries: colour and mask).
bool bmpInfo(const Bytes& b, size_t at, bool inIcon, uint32_t* width, uint32_t* height) {
    uint32_t header = 0;
    if (!b.le32(at, &header))
        return false;
    if (header == 12) { // the OS/2 core header: 16-bit sizes
        uint32_t w = 0, h = 0;
        if (!b.le16(at + 4, &w) || !b.le16(at + 6, &h))
            return false;
        *width = w;
        *height = inIcon ? h / 2 : h;
        return true;
    }
    if (header < 16)
        return false;
    uint32_t w = 0, h = 0;
    if (!b.le32(at + 4, &w) || !b.le32(at + 8, &h))
        return false;
    // Signed: a negative height is a top-down picture, a negative width is none at all.
    const auto absolute = [](uint32_t v) { return v & 0x80000000u ? uint32_t(0) - v : v; };
    *width = absolute(w);
    *height = inIcon ? absolute(h) / 2 : absolute(h);
    return true;
}

PictureSize bmp(const Bytes& b) {
    uint32_t width = 0, height = 0;
    if (!bmpInfo(b, 14, false, &width, &height))
        return unreadable("BMP", "no info header");
    return sized("BMP", width, height);
}

// Every entry, each a PNG or a BMP of its own; a decoder picks one, so the largest counts.
PictureSize ico(const Bytes& b) {
    uint32_t count = 0;
    if (!b.le16(4, &count) || count == 0)
        return unreadable("ICO", "no entries");
    Largest largest;
    for (uint32_t i = 0; i < count; ++i) {
        const size_t entry = 6 + size_t(i) * 16;
        uint32_t w = 0, h = 0, size = 0, offset = 0;
        if (!b.u8(entry, &w) || !b.u8(entry + 1, &h) || !b.le32(entry + 8, &size) ||
            !b.le32(entry + 12, &offset))
            return unreadable("ICO", "an entry cut short");
        largest.add(w ? w : 256, h ? h : 256);
        const Bytes image = b.from(offset, size);
        if (isPng(image)) {
            const PictureSize inner = png(image);
            if (inner.kind != PictureSize::Kind::Sized)
                return unreadable("ICO", "an entry's PNG: " + inner.why);
            largest.add(inner.width, inner.height);
        } else {
            uint32_t iw = 0, ih = 0;
            if (!bmpInfo(image, 0, true, &iw, &ih))
                return unreadable("ICO", "an entry without its picture in the bytes read");
            largest.add(iw, ih);
        }
    }
    return sized("ICO", largest.width, largest.height);
}

bool isIco(const Bytes& b) {
    uint32_t reserved = 0, type = 0, count = 0;
    return b.le16(0, &reserved) && reserved == 0 && b.le16(2, &type) && (type == 1 || type == 2) &&
           b.le16(4, &count) && count > 0 && b.has(6, 16);
}

// ISO base media boxes: the image spatial extents ('ispe') of every item, and the track headers
// of a sequence, inside meta/iprp/ipco and moov/trak/tkhd.
// False when a box runs past the end of a head (what follows it is unseen).
bool avifBoxes(const Bytes& b, int depth, Largest* largest) {
    if (depth >= 8)
        return true;
    for (size_t at = 0; at < b.size();) {
        if (!b.has(at, 8))
            return b.whole();
        uint32_t size32 = 0;
        b.be32(at, &size32);
        uint64_t size = size32;
        size_t header = 8;
        if (size32 == 1) {
            uint32_t hi = 0, lo = 0;
            if (!b.be32(at + 8, &hi) || !b.be32(at + 12, &lo))
                return b.whole();
            size = uint64_t(hi) << 32 | lo;
            header = 16;
        } else if (size32 == 0) {
            if (!b.whole())
                return false; // to the end of a file whose end is unseen
            size = b.size() - at;
        }
        if (size < header)
            return true;
        const Bytes body =
            b.from(at + header, static_cast<size_t>(std::min<uint64_t>(size - header, SIZE_MAX)));
        if (b.is(at + 4, "meta")) {
            // A full box: version and flags first.
            if (!avifBoxes(body.from(4, body.size()), depth + 1, largest))
                return false;
        } else if (b.is(at + 4, "iprp") || b.is(at + 4, "ipco") || b.is(at + 4, "moov") ||
                   b.is(at + 4, "trak")) {
            if (!avifBoxes(body, depth + 1, largest))
                return false;
        } else if (b.is(at + 4, "ispe")) {
            uint32_t w = 0, h = 0;
            if (body.be32(4, &w) && body.be32(8, &h))
                largest->add(w, h);
        } else if (b.is(at + 4, "tkhd")) {
            uint32_t version = 0, w = 0, h = 0;
            const size_t sizes = body.u8(0, &version) && version == 1 ? 88 : 76;
            if (body.be32(sizes, &w) && body.be32(sizes + 4, &h))
                largest->add(w >> 16, h >> 16);
        }
        if (size > b.size() - at)
            return b.whole();
        at += static_cast<size_t>(size);
    }
    return b.whole(); // a head's last box may have others after it
}

bool isAvif(const Bytes& b) {
    if (!b.is(4, "ftyp"))
        return false;
    uint32_t size = 0;
    b.be32(0, &size);
    // The major brand, then the compatible ones.
    for (size_t at = 8; at + 4 <= std::min<size_t>(size, 64) && b.has(at, 4); at += 4) {
        if (at == 12)
            continue; // the minor version
        if (b.is(at, "avif") || b.is(at, "avis"))
            return true;
    }
    return false;
}

PictureSize avif(const Bytes& b) {
    Largest largest;
    if (!avifBoxes(b, 0, &largest))
        return cutShort("AVIF");
    if (!largest.any)
        return unreadable("AVIF", "no image extents in the bytes read");
    return sized("AVIF", largest.width, largest.height);
}

std::string mebibytes(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f MiB", double(bytes) / (1 << 20));
    return text;
}

} // namespace

PictureSize readPictureSize(const uint8_t* data, size_t size, Given given) {
    const Bytes b(data, size, given == Given::WholeFile);
    if (isPng(b))
        return png(b);
    if (b.is(0, "\xff\xd8\xff"))
        return jpeg(b);
    if (b.is(0, "GIF87a") || b.is(0, "GIF89a"))
        return gif(b);
    if (b.is(0, "RIFF") && b.is(8, "WEBP"))
        return webp(b);
    if (b.is(0, "BM"))
        return bmp(b);
    if (isIco(b))
        return ico(b);
    if (isAvif(b))
        return avif(b);
    return {};
}

std::string pictureRefusal(const PictureSize& picture, uint64_t pageTaken) {
    if (picture.kind == PictureSize::Kind::NotAPicture)
        return {};
    if (picture.kind == PictureSize::Kind::Unreadable)
        return std::string(picture.format) + " picture whose size cannot be read (" + picture.why + ")";
    const uint64_t bytes = picture.decodedBytes();
    const std::string what = std::string(picture.format) + " picture of " + std::to_string(picture.width) +
                             " x " + std::to_string(picture.height) + " pixels";
    if (bytes > kPictureDecodedBytes)
        return what + " (" + mebibytes(bytes) + " decoded, more than the " + mebibytes(kPictureDecodedBytes) +
               " a picture may take)";
    if (bytes > kPageDecodedBytes || pageTaken > kPageDecodedBytes - bytes)
        return what + " (" + mebibytes(bytes) + " decoded, past the " + mebibytes(kPageDecodedBytes) +
               " a page's pictures may take; " + mebibytes(pageTaken) + " taken)";
    return {};
}

} // namespace plat::ui::detail
