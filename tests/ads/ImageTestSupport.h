#pragma once
// Image files made byte by byte for the image tests: PNG of any colour type and depth (and a
// blank one of any size, small on the wire however large it decodes), JPEG of grey, RGB or CMYK
// with an Exif orientation, and GIF with frames.
#include <gif_lib.h>
#include <jpeglib.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/LoopbackServer.h"

namespace adstest {

inline void putPNGChunk(std::string& png, const char* type, const std::string& data) {
    auto be32 = [&png](uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8)
            png += static_cast<char>(v >> shift);
    };
    be32(static_cast<uint32_t>(data.size()));
    const std::string typed = std::string(type, 4) + data;
    png += typed;
    be32(static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
}

// A PNG whose IDAT holds `idat` (a zlib stream of the filtered rows); colour type and depth as
// the header is to say.
inline std::string pngWithData(uint32_t width, uint32_t height, int colourType, int depth,
                               const std::string& idat, const std::string& label = {}) {
    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    for (uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8)
            header += static_cast<char>(v >> shift);
    header += static_cast<char>(depth);
    header += static_cast<char>(colourType);
    header += std::string("\0\0\0", 3); // deflate, adaptive filters, no interlace
    putPNGChunk(png, "IHDR", header);
    if (!label.empty())
        putPNGChunk(png, "tEXt", std::string("Comment\0", 8) + label);
    putPNGChunk(png, "IDAT", idat);
    putPNGChunk(png, "IEND", "");
    return png;
}

// A PNG of these samples (rows of `width` pixels, each `channels` samples of `depth` bits,
// 16-bit samples big-endian), colour type 0 grey, 2 RGB, 4 grey and alpha, 6 RGBA.
inline std::string pngOf(uint32_t width, uint32_t height, int colourType, int depth,
                         const std::string& samples) {
    const int channels = colourType == 0 ? 1 : colourType == 2 ? 3 : colourType == 4 ? 2 : 4;
    const size_t row = size_t{width} * channels * depth / 8;
    std::string raw;
    for (uint32_t y = 0; y < height; ++y) {
        raw += '\0';
        raw += samples.substr(y * row, row);
    }
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string idat(size, '\0');
    compress(reinterpret_cast<Bytef*>(idat.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
             static_cast<uLong>(raw.size()));
    idat.resize(size);
    return pngWithData(width, height, colourType, depth, idat);
}

// `count` transparent RGBA PNGs of `width` x `height` pixels, each of `bytes` bytes on the wire
// and its own bytes: their pixels compress to little, and a private chunk that decoders pass over
// makes up the rest. Files as large as icons of many more pixels, made and decoded in moments.
inline std::vector<std::string> paddedPNGs(uint32_t width, uint32_t height, size_t bytes, int count) {
    const uint64_t rows = uint64_t(height) * (1 + uint64_t(width) * 4);
    const std::string idat = testsupport::compressedZeros(rows, testsupport::ZeroFraming::Zlib);
    std::vector<std::string> pngs;
    for (int i = 0; i < count; ++i) {
        std::string png = pngWithData(width, height, 6, 8, idat, "padded " + std::to_string(i));
        const std::string end = png.substr(png.size() - 12); // IEND
        png.resize(png.size() - 12);
        const size_t padding = bytes > png.size() + 24 ? bytes - png.size() - 24 : 0;
        putPNGChunk(png, "paDd", std::string(padding, static_cast<char>(i)));
        png += end;
        pngs.push_back(std::move(png));
    }
    return pngs;
}

// A transparent black RGBA PNG of `width` x `height` pixels, a few hundred kilobytes however
// large it decodes to (its rows are zeros, compressed about a thousand times); `label` makes
// each one's bytes its own.
inline std::string blankPNG(uint32_t width, uint32_t height, const std::string& label) {
    const uint64_t rows = uint64_t(height) * (1 + uint64_t(width) * 4); // a filter byte a row
    return pngWithData(width, height, 6, 8,
                       testsupport::compressedZeros(rows, testsupport::ZeroFraming::Zlib), label);
}

// A JPEG of `components` samples a pixel (1 grey, 3 RGB, 4 CMYK stored as Adobe does, inverted),
// with an Exif orientation tag when `exifOrientation` is 1 to 8.
inline std::string jpegOf(int width, int height, int components, const std::vector<uint8_t>& samples,
                          int exifOrientation = 0) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr err{};
    cinfo.err = jpeg_std_error(&err);
    jpeg_create_compress(&cinfo);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = components;
    cinfo.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, 100, TRUE);
    jpeg_start_compress(&cinfo, TRUE);
    if (exifOrientation > 0) {
        // "Exif\0\0", a big-endian TIFF header, and one IFD entry: orientation, SHORT, 1 value.
        const unsigned char exif[] = {
            'E', 'x', 'i', 'f',  0,    0, 'M', 'M', 0, 42, 0, 0, 0,
            8,   0,   1,   0x01, 0x12, 0, 3,   0,   0, 0,  1, 0, static_cast<unsigned char>(exifOrientation),
            0,   0,   0,   0,    0,    0};
        jpeg_write_marker(&cinfo, JPEG_APP0 + 1, exif, sizeof exif);
    }
    const size_t stride = static_cast<size_t>(width) * components;
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<uint8_t*>(samples.data()) + cinfo.next_scanline * stride;
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::string bytes(reinterpret_cast<char*>(out), size);
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return bytes;
}

// A GIF of a `width` x `height` screen whose frames are each `width` x `height` palette
// indices; colour 0 is transparent, the palette red, green, blue, white.
inline std::string gifOf(int width, int height, const std::vector<std::vector<uint8_t>>& frames) {
    std::string bytes;
    int error = 0;
    GifFileType* gif = EGifOpen(
        &bytes,
        [](GifFileType* g, const GifByteType* data, int n) {
            static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(data), n);
            return n;
        },
        &error);
    GifColorType palette[4] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 255}};
    ColorMapObject* map = GifMakeMapObject(4, palette);
    EGifSetGifVersion(gif, true);
    EGifPutScreenDesc(gif, width, height, 2, 0, map);
    for (const auto& frame : frames) {
        GraphicsControlBlock control{DISPOSE_DO_NOT, false, 10, 0};
        GifByteType extension[4];
        const size_t length = EGifGCBToExtension(&control, extension);
        EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, static_cast<int>(length), extension);
        EGifPutImageDesc(gif, 0, 0, width, height, false, nullptr);
        for (int y = 0; y < height; ++y)
            EGifPutLine(gif, const_cast<GifPixelType*>(frame.data() + static_cast<size_t>(y) * width), width);
    }
    EGifCloseFile(gif, &error);
    GifFreeMapObject(map);
    return bytes;
}

} // namespace adstest
