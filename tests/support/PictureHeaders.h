#pragma once
// Pictures of each format the web engine decodes, as small as their headers: each claims the
// width and height asked, whatever pixels follow (none, or a few). What a hostile server sends to
// make a page decode gigabytes out of a few bytes; `png` makes a whole, valid one.
#include <zlib.h>

#include <cstdint>
#include <string>

namespace testsupport::pictures {

inline std::string be32(uint32_t v) {
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}
inline std::string le16(uint32_t v) {
    return {char(v), char(v >> 8)};
}
inline std::string le24(uint32_t v) {
    return {char(v), char(v >> 8), char(v >> 16)};
}
inline std::string le32(uint32_t v) {
    return {char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
}

inline std::string pngChunk(const std::string& kind, const std::string& data) {
    const std::string body = kind + data;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return be32(static_cast<uint32_t>(data.size())) + body + be32(static_cast<uint32_t>(crc));
}

// A grey PNG whose rows are all zeros: whole and valid, and small however large it claims to be
// (about a thousandth of its pixels, compressed).
inline std::string png(uint32_t width, uint32_t height) {
    std::string ihdr = be32(width) + be32(height) + std::string("\x08\x00\x00\x00\x00", 5);
    z_stream z{};
    deflateInit(&z, 9);
    std::string rows(static_cast<size_t>(width) + 1, '\0'), out;
    char buffer[65536];
    for (uint32_t y = 0; y < height; ++y) {
        z.next_in = reinterpret_cast<Bytef*>(rows.data());
        z.avail_in = static_cast<uInt>(rows.size());
        const int flush = y + 1 == height ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            deflate(&z, flush);
            out.append(buffer, sizeof buffer - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    return std::string("\x89PNG\r\n\x1a\n", 8) + pngChunk("IHDR", ihdr) + pngChunk("IDAT", out) +
           pngChunk("IEND", "");
}

// The rest claim their size only.
inline std::string pngHeader(uint32_t width, uint32_t height) {
    return std::string("\x89PNG\r\n\x1a\n", 8) +
           pngChunk("IHDR", be32(width) + be32(height) + std::string("\x08\x06\x00\x00\x00", 5));
}

// An application segment of `padding` bytes (metadata) ahead of the frame header.
inline std::string jpeg(uint32_t width, uint32_t height, size_t padding = 16) {
    std::string app;
    for (size_t left = padding; left > 0;) {
        const size_t n = left < 60000 ? left : 60000;
        app += "\xff\xe1" + std::string{char((n + 2) >> 8), char(n + 2)} + std::string(n, 'x');
        left -= n;
    }
    return std::string("\xff\xd8", 2) + app + "\xff\xc0" + std::string("\x00\x11\x08", 3) +
           std::string{char(height >> 8), char(height), char(width >> 8), char(width)} +
           std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10) + "\xff\xd9";
}

// A small screen with one frame of `width` x `height` at its corner.
inline std::string gifFrame(uint32_t screen, uint32_t width, uint32_t height) {
    return "GIF89a" + le16(screen) + le16(screen) + std::string("\x00\x00\x00", 3) + "\x2c" + le16(0) +
           le16(0) + le16(width) + le16(height) + std::string("\x00\x02\x02\x44\x01\x00", 6) + "\x3b";
}
inline std::string gif(uint32_t width, uint32_t height) {
    return "GIF89a" + le16(width) + le16(height) + std::string("\x00\x00\x00", 3) + "\x3b";
}

inline std::string riff(const std::string& chunks) {
    return "RIFF" + le32(static_cast<uint32_t>(chunks.size() + 4)) + "WEBP" + chunks;
}
inline std::string webpLossless(uint32_t width, uint32_t height) {
    const uint32_t bits = (width - 1) | (height - 1) << 14;
    const std::string body = "\x2f" + le32(bits) + std::string(5, '\0');
    return riff("VP8L" + le32(static_cast<uint32_t>(body.size())) + body);
}
inline std::string webpLossy(uint32_t width, uint32_t height) {
    const std::string body =
        std::string("\x10\x02\x00\x9d\x01\x2a", 6) + le16(width) + le16(height) + std::string(8, '\0');
    return riff("VP8 " + le32(static_cast<uint32_t>(body.size())) + body);
}
inline std::string webpExtended(uint32_t width, uint32_t height) {
    const std::string body = std::string("\x10\x00\x00\x00", 4) + le24(width - 1) + le24(height - 1);
    return riff("VP8X" + le32(static_cast<uint32_t>(body.size())) + body);
}

inline std::string bmp(uint32_t width, uint32_t height) {
    return "BM" + le32(54) + le32(0) + le32(54) + le32(40) + le32(width) + le32(height) + le16(1) + le16(32) +
           std::string(24, '\0');
}

// One entry whose directory says 16 x 16 and whose PNG says otherwise.
inline std::string ico(uint32_t width, uint32_t height) {
    const std::string image = pngHeader(width, height);
    return le16(0) + le16(1) + le16(1) + std::string("\x10\x10\x00\x00", 4) + le16(1) + le16(32) +
           le32(static_cast<uint32_t>(image.size())) + le32(22) + image;
}

inline std::string box(const std::string& kind, const std::string& body) {
    return be32(static_cast<uint32_t>(body.size() + 8)) + kind + body;
}
inline std::string avif(uint32_t width, uint32_t height) {
    const std::string ispe = box("ispe", be32(0) + be32(width) + be32(height));
    return box("ftyp", "avif" + be32(0) + "mif1avif") +
           box("meta", be32(0) + box("hdlr", std::string(24, '\0')) + box("iprp", box("ipco", ispe)));
}

} // namespace testsupport::pictures
