/*
 * Decodes PNG, JPEG and GIF bytes held in memory into bitmaps and turns bitmaps into pixels for
 * drawing. NetImage::decode tries the formats in turn; each decoder goes from signature to header,
 * size limit, buffer and rows, and gives nullopt at the first step that fails. The state of the C
 * library sits in a small struct on the decoder's stack, whose destructor releases it on every
 * return. NetBitmap::pixel is the one place that interprets a bitmap's layout, and image and
 * drawnRGB are built on it, so a decoder that produces a new layout needs pixel to understand it
 * first.
 */
#include "ads/net/NetBitmap.h"

#include <gif_lib.h>
#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace ads {

namespace {

constexpr uint32_t kMaxSide = 16384;
// Frames a GIF may have: each costs a record in the decoder besides its pixels.
constexpr size_t kMaxGIFFrames = 1000;
// Where chunks of a PNG other than its pixels may ask for memory: no ancillary chunk needs more.
constexpr png_alloc_size_t kMaxPNGChunkBytes = 1 << 20;

// The sides are tested before the product, which is then at most 16384 x 16384 = 268435456. That
// bound also keeps the later byte counts, at up to 8 bytes a pixel, within range. A zero side is
// refused, so code past this check has at least one pixel.
bool fits(uint64_t width, uint64_t height, uint64_t maxPixels) {
    return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide && width * height <= maxPixels;
}

// An RGB bitmap of 8 bits a component and 32 a pixel, its bytes zeroed.
NetBitmap rgb32(int width, int height, uint32_t info) {
    NetBitmap b;
    b.width = width;
    b.height = height;
    b.bitsPerComponent = 8;
    b.bitsPerPixel = 32;
    b.bytesPerRow = static_cast<size_t>(width) * 4;
    b.bitmapInfo = info;
    b.model = NetBitmap::ColorModel::RGB;
    b.bytes.resize(b.bytesPerRow * static_cast<size_t>(height));
    return b;
}

// Takes the alpha bits alone: callers mask off the byte order first, as a value with order bits
// set would match none of these. An unused leading byte counts too, since it shifts the colours by
// one slot just as alpha does.
bool alphaFirst(uint32_t info) {
    return info == NetBitmap::AlphaPremultipliedFirst || info == NetBitmap::AlphaFirst ||
           info == NetBitmap::AlphaNoneSkipFirst;
}

// ---- PNG ----
// libpng reports errors by longjmp: each function that calls setjmp keeps every C++ object it
// owns fully constructed before the setjmp and unchanged after it, so a jump destroys nothing.

struct PngReader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    const std::string* data = nullptr;
    size_t offset = 0;
    // libpng accepts null pointers here, so this also covers a reader whose png or info was never
    // created.
    ~PngReader() { png_destroy_read_struct(&png, &info, nullptr); }
};

void pngRead(png_structp png, png_bytep out, png_size_t count) {
    auto* r = static_cast<PngReader*>(png_get_io_ptr(png));
    // offset never passes the size, so the subtraction cannot wrap. png_error does not return, so
    // the copy below runs only when all count bytes are there.
    if (count > r->data->size() - r->offset)
        png_error(png, "truncated");
    std::memcpy(out, r->data->data() + r->offset, count);
    r->offset += count;
}

// libpng requires that an error handler never return. The jump lands in whichever of pngHeader and
// pngRows is running, which then returns false.
void pngFail(png_structp png, png_const_charp) {
    png_longjmp(png, 1);
}

void pngQuiet(png_structp, png_const_charp) {}

// Reads everything up to the pixels and sets up the conversions, allocating no pixel buffer, so
// the caller can judge the size first. The values handed back describe the rows as they will be
// delivered: a 2-bit palette image with transparency reports 4 channels of 8 bits. On false the
// output arguments may be unset.
bool pngHeader(PngReader& r, png_uint_32& w, png_uint_32& h, int& channels, int& depth) {
    if (setjmp(png_jmpbuf(r.png)))
        return false;
    png_set_read_fn(r.png, &r, pngRead);
    // The limits have to be in place before png_read_info, which is where the header and the
    // chunks ahead of the pixels are parsed.
    png_set_user_limits(r.png, kMaxSide, kMaxSide);
    png_set_chunk_malloc_max(r.png, kMaxPNGChunkBytes);
    png_read_info(r.png, r.info);
    w = png_get_image_width(r.png, r.info);
    h = png_get_image_height(r.png, r.info);
    const int type = png_get_color_type(r.png, r.info);
    if (type == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(r.png);
    if (type == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(r.png, r.info) < 8)
        png_set_expand_gray_1_2_4_to_8(r.png);
    if (png_get_valid(r.png, r.info, PNG_INFO_tRNS))
        png_set_tRNS_to_alpha(r.png);
    png_set_interlace_handling(r.png);
    // Applies the conversions requested above to the info struct. Channels, depth and row bytes
    // read before this call would be those of the file, and a buffer sized from them could be too
    // small.
    png_read_update_info(r.png, r.info);
    channels = png_get_channels(r.png, r.info);
    depth = png_get_bit_depth(r.png, r.info);
    return true;
}

bool pngRows(PngReader& r, png_bytep* rows) {
    // A new setjmp is needed because the one in pngHeader went stale when that function returned.
    if (setjmp(png_jmpbuf(r.png)))
        return false;
    png_read_image(r.png, rows);
    // Reads on to the end of the file, so a PNG cut off after its last row is refused too.
    png_read_end(r.png, nullptr);
    return true;
}

// ---- JPEG ----

struct JpegFailure {
    jpeg_error_mgr base;
    jmp_buf jump;
};

void jpegFail(j_common_ptr cinfo) {
    longjmp(reinterpret_cast<JpegFailure*>(cinfo->err)->jump, 1);
}

// A warning is damaged data (a truncated file comes padded with grey): refused.
void jpegWarn(j_common_ptr cinfo, int level) {
    if (level < 0)
        jpegFail(cinfo);
}

struct JpegReader {
    jpeg_decompress_struct cinfo{};
    JpegFailure failure{};
    bool created = false;
    // created is set only once jpeg_create_decompress has returned, so a struct that was never set
    // up is not handed to libjpeg for destruction.
    ~JpegReader() {
        if (created)
            jpeg_destroy_decompress(&cinfo);
    }
};

bool jpegHeader(JpegReader& r, const std::string& data) {
    // Set before the first libjpeg call, since creating the decompressor can already fail, for
    // instance on a library version mismatch.
    if (setjmp(r.failure.jump))
        return false;
    jpeg_create_decompress(&r.cinfo);
    r.created = true;
    // libjpeg reads straight from this memory and takes no copy, so data has to outlive jpegRows
    // as well.
    jpeg_mem_src(&r.cinfo, reinterpret_cast<const unsigned char*>(data.data()),
                 static_cast<unsigned long>(data.size()));
    // Exif travels in APP1 markers, which libjpeg drops unless told to keep them before the header
    // is read. 0xffff keeps them at full length.
    jpeg_save_markers(&r.cinfo, JPEG_APP0 + 1, 0xffff);
    jpeg_read_header(&r.cinfo, TRUE);
    return true;
}

// Decodes into px, which must hold output_height rows of stride bytes each. Runs once, after
// jpegHeader has succeeded on the same reader.
bool jpegRows(JpegReader& r, J_COLOR_SPACE out, int components, uint8_t* px, size_t stride) {
    if (setjmp(r.failure.jump))
        return false;
    r.cinfo.out_color_space = out;
    jpeg_start_decompress(&r.cinfo);
    // The caller sized its rows for this many components; a different count would make libjpeg
    // write past the end of a row.
    if (r.cinfo.output_components != components)
        return false;
    // jpeg_read_scanlines advances output_scanline itself, which both ends the loop and picks the
    // next row.
    while (r.cinfo.output_scanline < r.cinfo.output_height) {
        JSAMPROW row = px + static_cast<size_t>(r.cinfo.output_scanline) * stride;
        jpeg_read_scanlines(&r.cinfo, &row, 1);
    }
    jpeg_finish_decompress(&r.cinfo);
    return true;
}

// The orientation tag (0x0112) of an Exif block ("Exif\0\0" then a TIFF header), as NetImage
// numbers orientations; 0 (up) when there is none or the block does not hold together.
int exifOrientation(const jpeg_saved_marker_ptr markers) {
    // Indexed by the Exif value, with slot 0 unused: Exif 6 gives 3 (right) and Exif 8 gives 2
    // (left).
    static const int kOrientation[9] = {0, 0, 4, 1, 5, 6, 3, 7, 2}; // Exif 1..8
    for (auto m = markers; m; m = m->next) {
        // 14 bytes are the 6 of the Exif prefix and the 8 of a TIFF header. APP1 also carries
        // other data, such as XMP, so a block without the prefix is passed over and the search
        // goes on.
        if (m->marker != JPEG_APP0 + 1 || m->data_length < 14 || std::memcmp(m->data, "Exif\0\0", 6) != 0)
            continue;
        const uint8_t* tiff = m->data + 6;
        const size_t size = m->data_length - 6;
        const bool little = tiff[0] == 'I' && tiff[1] == 'I';
        if (!little && !(tiff[0] == 'M' && tiff[1] == 'M'))
            return 0;
        // Reads an integer in the block's byte order: 06 00 in an "II" block and 00 06 in an "MM"
        // block are both 6. It checks no bounds, so each use comes after a test that the bytes
        // exist.
        auto read = [&](size_t at, int bytes) -> uint32_t {
            uint32_t v = 0;
            for (int i = 0; i < bytes; ++i)
                v |= uint32_t{tiff[at + i]} << (8 * (little ? i : bytes - 1 - i));
            return v;
        };
        const uint32_t ifd = read(4, 4);
        // size is at least 8 here, so size - 2 cannot wrap, and the test leaves room for the
        // 2-byte entry count. A directory starting below 8 would overlap the TIFF header.
        if (ifd > size - 2 || ifd < 8)
            return 0;
        const uint32_t count = read(ifd, 2);
        for (uint32_t i = 0; i < count; ++i) {
            // Entries are 12 bytes long: tag at 0, type at 2, count at 4, value at 8. The sum is
            // done in size_t, so a large entry count ends at the size test below and not in a
            // wrapped offset.
            const size_t entry = ifd + 2 + size_t{i} * 12;
            if (entry + 12 > size)
                return 0;
            // Type 3 is a 16-bit integer, which TIFF stores in the first two bytes of the value
            // field in either byte order.
            if (read(entry, 2) == 0x0112 && read(entry + 2, 2) == 3) {
                const uint32_t value = read(entry + 8, 2);
                return value >= 1 && value <= 8 ? kOrientation[value] : 0;
            }
        }
        return 0;
    }
    return 0;
}

// ---- GIF ----

struct GifSource {
    const std::string* data;
    size_t offset;
};

// Hands out what is left when less than count remains, and 0 at the end; giflib takes a short read
// as an error, which is how a truncated file is noticed.
int gifRead(GifFileType* gif, GifByteType* out, int count) {
    auto* src = static_cast<GifSource*>(gif->UserData);
    const size_t n = std::min(static_cast<size_t>(std::max(count, 0)), src->data->size() - src->offset);
    std::memcpy(out, src->data->data() + src->offset, n);
    src->offset += n;
    return static_cast<int>(n);
}

struct GifCloser {
    GifFileType* gif;
    ~GifCloser() {
        int ignored = 0;
        if (gif)
            DGifCloseFile(gif, &ignored);
    }
};

} // namespace

bool NetBitmap::hasAlpha() const {
    const uint32_t info = alphaInfo();
    return info != AlphaNone && info != AlphaNoneSkipLast && info != AlphaNoneSkipFirst;
}

plat::RGBA8 NetBitmap::pixel(int x, int y) const {
    // The component size is tested here because the lines below divide by it.
    if (x < 0 || y < 0 || x >= width || y >= height || (bitsPerComponent != 8 && bitsPerComponent != 16))
        return {};
    const int step = bitsPerComponent / 8;
    const int slots = bitsPerPixel / bitsPerComponent;
    const size_t at = static_cast<size_t>(y) * bytesPerRow + static_cast<size_t>(x) * (bitsPerPixel / 8);
    if (at + static_cast<size_t>(bitsPerPixel / 8) > bytes.size())
        return {};
    // A 32-bit little-endian pixel lies in memory with its four slots back to front. With alpha
    // first the bytes are B, G, R, A, so slot 0 (alpha) is read from index 3 and slot 1 (red) from
    // index 2.
    const bool reversed =
        bitsPerComponent == 8 && bitsPerPixel == 32 && (bitmapInfo & kByteOrderMask) == kByteOrder32Little;
    auto slot = [&](int k) -> unsigned {
        const int index = reversed ? slots - 1 - k : k;
        const size_t byte = at + static_cast<size_t>(index * step);
        // Only the high byte of a 16-bit component is used, and in little-endian order that is the
        // second one.
        if (step == 2 && (bitmapInfo & kByteOrderMask) == kByteOrder16Little)
            return bytes[byte + 1];
        return bytes[byte];
    };
    const uint32_t info = alphaInfo();
    if (info == AlphaOnly)
        return {0, 0, 0, static_cast<uint8_t>(slot(0))};
    // With alpha or an unused byte in front, the colours start at slot 1; otherwise they start at
    // 0 and alpha, if there is one, follows the last colour.
    const int first = alphaFirst(info) ? 1 : 0;
    const int colours = model == ColorModel::Monochrome ? 1 : model == ColorModel::RGB ? 3 : 4;
    unsigned alpha = 255;
    if (hasAlpha())
        alpha = slot(first ? 0 : colours);
    unsigned c[4] = {};
    for (int i = 0; i < colours; ++i)
        c[i] = slot(first + i);
    unsigned r, g, b;
    if (model == ColorModel::Monochrome) {
        r = g = b = c[0];
    } else if (model == ColorModel::RGB) {
        r = c[0], g = c[1], b = c[2];
    } else {
        // Each ink and black take light away in turn: cyan 55 with black 155 leaves 200 * 100 /
        // 255 = 78 of red.
        r = (255 - c[0]) * (255 - c[3]) / 255;
        g = (255 - c[1]) * (255 - c[3]) / 255;
        b = (255 - c[2]) * (255 - c[3]) / 255;
    }
    // Undoes the premultiplication, rounding to nearest: 64 at alpha 128 becomes (64 * 255 + 64) /
    // 128 = 128. Alpha 0 is left out because it would divide by zero, and 255 because nothing
    // would change. The cap at 255 covers a colour greater than its alpha.
    if ((info == AlphaPremultipliedFirst || info == AlphaPremultipliedLast) && alpha > 0 && alpha < 255) {
        r = std::min(255u, (r * 255 + alpha / 2) / alpha);
        g = std::min(255u, (g * 255 + alpha / 2) / alpha);
        b = std::min(255u, (b * 255 + alpha / 2) / alpha);
    }
    return {static_cast<uint8_t>(r), static_cast<uint8_t>(g), static_cast<uint8_t>(b),
            static_cast<uint8_t>(alpha)};
}

plat::Image NetBitmap::image(double scale) const {
    std::vector<uint8_t> px(static_cast<size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const plat::RGBA8 p = pixel(x, y);
            uint8_t* out = px.data() + (static_cast<size_t>(y) * width + x) * 4;
            // Adding 127 rounds the division to nearest. An opaque pixel passes through unchanged,
            // since (c * 255 + 127) / 255 is c.
            out[0] = static_cast<uint8_t>((p.r * p.a + 127) / 255);
            out[1] = static_cast<uint8_t>((p.g * p.a + 127) / 255);
            out[2] = static_cast<uint8_t>((p.b * p.a + 127) / 255);
            out[3] = p.a;
        }
    return plat::Image::fromPremultipliedRGBA(
        width, height, std::move(px), hasAlpha() ? plat::Image::Kind::Alpha : plat::Image::Kind::Opaque,
        scale);
}

std::optional<NetBitmap> NetBitmap::drawnRGB(uint32_t info) const {
    // Layout and byte order are checked apart, because info carries both. Of the byte orders only
    // the default and 32-bit little-endian suit a 32-bit pixel of 8-bit components.
    const uint32_t alpha = info & kAlphaInfoMask;
    const uint32_t order = info & kByteOrderMask;
    if (bitsPerComponent != 8 || width <= 0 || height <= 0 || alpha == AlphaNone || alpha == AlphaOnly ||
        alpha > AlphaOnly || (order != 0 && order != kByteOrder32Little))
        return std::nullopt;
    NetBitmap out = rgb32(width, height, info);
    const bool premultiplied = alpha == AlphaPremultipliedFirst || alpha == AlphaPremultipliedLast;
    const bool keepsAlpha = alpha != AlphaNoneSkipFirst && alpha != AlphaNoneSkipLast;
    const bool first = alphaFirst(alpha);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const plat::RGBA8 p = pixel(x, y);
            // Drawn over the context's cleared (transparent black) pixels.
            const unsigned a = p.a;
            unsigned rgb[3] = {p.r, p.g, p.b};
            // A target with an unused byte cannot record transparency, so its colours are darkened
            // towards black by alpha as well. Only straight alpha keeps the colour as it is.
            if (premultiplied || !keepsAlpha)
                for (unsigned& c : rgb)
                    c = (c * a + 127) / 255;
            const uint8_t fourth = keepsAlpha ? static_cast<uint8_t>(a) : 0xff;
            uint8_t word[4];
            if (first) {
                word[0] = fourth;
                word[1] = static_cast<uint8_t>(rgb[0]);
                word[2] = static_cast<uint8_t>(rgb[1]);
                word[3] = static_cast<uint8_t>(rgb[2]);
            } else {
                word[0] = static_cast<uint8_t>(rgb[0]);
                word[1] = static_cast<uint8_t>(rgb[1]);
                word[2] = static_cast<uint8_t>(rgb[2]);
                word[3] = fourth;
            }
            uint8_t* dst =
                out.bytes.data() + static_cast<size_t>(y) * out.bytesPerRow + static_cast<size_t>(x) * 4;
            // The pixel is assembled in big-endian order and stored backwards for little-endian:
            // A, R, G, B goes out as B, G, R, A, the order pixel undoes when it reads.
            for (int i = 0; i < 4; ++i)
                dst[i] = word[order == kByteOrder32Little ? 3 - i : i];
        }
    return out;
}

std::optional<NetBitmap> NetBitmap::decodePNG(const std::string& data, uint64_t maxPixels) {
    if (data.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(data.data()), 0, 8) != 0)
        return std::nullopt;
    PngReader r;
    r.data = &data;
    // The null pointer is passed to the handlers as their error data, which neither of them uses.
    // r.data is set before this, as pngRead needs it from its first call.
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, pngFail, pngQuiet);
    if (r.png)
        r.info = png_create_info_struct(r.png);
    png_uint_32 w = 0, h = 0;
    int channels = 0, depth = 0;
    // The order matters: pngHeader needs both structs, and w, h, channels and depth mean something
    // only after it has returned true. Nothing is allocated for pixels until fits has agreed.
    if (!r.png || !r.info || !pngHeader(r, w, h, channels, depth) || !fits(w, h, maxPixels) ||
        (depth != 8 && depth != 16) || channels < 1 || channels > 4)
        return std::nullopt;
    NetBitmap b;
    b.width = static_cast<int>(w);
    b.height = static_cast<int>(h);
    b.bitsPerComponent = depth;
    b.bitsPerPixel = channels * depth;
    // A 16-bit RGBA image 100 pixels wide has 100 * (4 * 16 / 8) = 800 bytes a row. libpng's own
    // figure is compared next, since pngRows writes rows of that length into this buffer.
    b.bytesPerRow = static_cast<size_t>(w) * static_cast<size_t>(channels * depth / 8);
    if (png_get_rowbytes(r.png, r.info) != b.bytesPerRow)
        return std::nullopt;
    // After the expansions the channel count alone tells the layout: 1 grey, 2 grey and alpha, 3
    // RGB, 4 RGBA.
    b.model = channels <= 2 ? ColorModel::Monochrome : ColorModel::RGB;
    b.bitmapInfo = channels == 2 || channels == 4 ? AlphaLast : AlphaNone;
    b.bytes.resize(b.bytesPerRow * h);
    // Built before pngRows calls setjmp, so an error while reading rows unwinds past no C++
    // object.
    std::vector<png_bytep> rows(h);
    for (png_uint_32 y = 0; y < h; ++y)
        rows[y] = b.bytes.data() + static_cast<size_t>(y) * b.bytesPerRow;
    if (!pngRows(r, rows.data()))
        return std::nullopt;
    return b;
}

std::optional<NetBitmap> NetBitmap::decodeJPEG(const std::string& data, uint64_t maxPixels,
                                               int* orientation) {
    if (data.size() < 3 || static_cast<uint8_t>(data[0]) != 0xff || static_cast<uint8_t>(data[1]) != 0xd8)
        return std::nullopt;
    JpegReader r;
    // The error handlers have to be installed before jpegHeader creates the decompressor;
    // jpeg_std_error fills in the defaults, so the two replacements come after it.
    r.cinfo.err = jpeg_std_error(&r.failure.base);
    r.failure.base.error_exit = jpegFail;
    r.failure.base.emit_message = jpegWarn;
    if (!jpegHeader(r, data) || !fits(r.cinfo.image_width, r.cinfo.image_height, maxPixels))
        return std::nullopt;
    NetBitmap b;
    J_COLOR_SPACE out = JCS_RGB;
    int components = 3;
    // YCCK is converted to CMYK by libjpeg. The other colour spaces keep the RGB defaults set
    // above, and one that libjpeg cannot convert fails in jpegRows.
    switch (r.cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
        out = JCS_GRAYSCALE, components = 1, b.model = ColorModel::Monochrome;
        break;
    case JCS_CMYK:
    case JCS_YCCK:
        out = JCS_CMYK, components = 4, b.model = ColorModel::CMYK;
        break;
    default:
        break;
    }
    b.width = static_cast<int>(r.cinfo.image_width);
    b.height = static_cast<int>(r.cinfo.image_height);
    b.bitsPerComponent = 8;
    b.bitsPerPixel = components * 8;
    b.bytesPerRow = static_cast<size_t>(b.width) * components;
    b.bitmapInfo = AlphaNone;
    b.bytes.resize(b.bytesPerRow * static_cast<size_t>(b.height));
    // Read before the rows: finishing the decompression frees the saved markers.
    const int turned = exifOrientation(r.cinfo.marker_list);
    if (!jpegRows(r, out, components, b.bytes.data(), b.bytesPerRow))
        return std::nullopt;
    // Adobe's CMYK files store every sample inverted.
    if (b.model == ColorModel::CMYK && r.cinfo.saw_Adobe_marker)
        for (uint8_t& v : b.bytes)
            v = static_cast<uint8_t>(255 - v);
    // Written only on success, so a caller's value survives a failed decode.
    if (orientation)
        *orientation = turned;
    return b;
}

std::optional<std::vector<NetBitmap>> NetBitmap::decodeGIF(const std::string& data, uint64_t maxPixels) {
    if (data.size() < 6 || (data.compare(0, 6, "GIF87a") != 0 && data.compare(0, 6, "GIF89a") != 0))
        return std::nullopt;
    // Declared before the closer and so destroyed after it: giflib holds a pointer to it for as
    // long as the file is open.
    GifSource source{&data, 0};
    int error = 0;
    GifCloser file{DGifOpen(&source, gifRead, &error)};
    GifFileType* gif = file.gif;
    if (!gif || !fits(static_cast<uint64_t>(std::max(gif->SWidth, 0)),
                      static_cast<uint64_t>(std::max(gif->SHeight, 0)), maxPixels))
        return std::nullopt;
    const int w = gif->SWidth, h = gif->SHeight;
    const size_t canvasBytes = static_cast<size_t>(w) * h * 4;
    // canvas is the screen as it builds up from frame to frame, starting out transparent; previous
    // holds the copy that a frame may ask to have restored.
    std::vector<uint8_t> canvas(canvasBytes, 0), previous;
    std::vector<NetBitmap> frames;
    GraphicsControlBlock control{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
    std::vector<GifPixelType> line;
    for (;;) {
        GifRecordType type;
        // A file that ends without its trailer fails here, and the frames decoded so far are
        // dropped with it.
        if (DGifGetRecordType(gif, &type) == GIF_ERROR)
            return std::nullopt;
        if (type == TERMINATE_RECORD_TYPE)
            break;
        if (type == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType* block = nullptr;
            if (DGifGetExtension(gif, &code, &block) == GIF_ERROR)
                return std::nullopt;
            // The first byte of a block is its length, and a graphics control block has 4 bytes of
            // content. It is kept in control for the next image.
            if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4)
                DGifExtensionToGCB(block[0], block + 1, &control);
            // An extension is a chain of blocks, and all of them have to be read before giflib can
            // find the next record.
            while (block)
                if (DGifGetExtensionNext(gif, &block) == GIF_ERROR)
                    return std::nullopt;
            continue;
        }
        if (type != IMAGE_DESC_RECORD_TYPE)
            continue;
        if (frames.size() >= kMaxGIFFrames || DGifGetImageDesc(gif) == GIF_ERROR)
            return std::nullopt;
        const GifImageDesc& desc = gif->Image;
        // Every frame is a whole screen once decoded: the animation as a whole keeps the bound.
        if (!fits(static_cast<uint64_t>(std::max(desc.Width, 0)),
                  static_cast<uint64_t>(std::max(desc.Height, 0)), maxPixels) ||
            (frames.size() + 1) * static_cast<uint64_t>(w) * h > maxPixels)
            return std::nullopt;
        // A frame's own colour table takes precedence over the one shared by the file.
        const ColorMapObject* colours = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
        if (!colours)
            return std::nullopt;
        // Saved before the frame is drawn, since that is the state it wants back afterwards.
        if (control.DisposalMode == DISPOSE_PREVIOUS)
            previous = canvas;
        line.resize(static_cast<size_t>(desc.Width));
        // Interlaced rows arrive in four passes: for a height of 10 they are 0 and 8, then 4, then
        // 2 and 6, then 1, 3, 5, 7 and 9.
        static const int kStart[] = {0, 4, 2, 1}, kStep[] = {8, 8, 4, 2};
        const int passes = desc.Interlace ? 4 : 1;
        for (int pass = 0; pass < passes; ++pass)
            for (int row = desc.Interlace ? kStart[pass] : 0; row < desc.Height;
                 row += desc.Interlace ? kStep[pass] : 1) {
                // Read even when the row lies outside the screen: the rows are one compressed
                // stream, and skipping one would shift all that follow.
                if (DGifGetLine(gif, line.data(), desc.Width) == GIF_ERROR)
                    return std::nullopt;
                const int y = desc.Top + row;
                if (y < 0 || y >= h)
                    continue;
                for (int col = 0; col < desc.Width; ++col) {
                    const int x = desc.Left + col;
                    const int index = line[static_cast<size_t>(col)];
                    // A skipped pixel leaves what earlier frames drew there. NO_TRANSPARENT_COLOR
                    // is negative, so it matches no index.
                    if (x < 0 || x >= w || index == control.TransparentColor || index >= colours->ColorCount)
                        continue;
                    uint8_t* px = canvas.data() + (static_cast<size_t>(y) * w + x) * 4;
                    const GifColorType& c = colours->Colors[index];
                    px[0] = c.Red, px[1] = c.Green, px[2] = c.Blue, px[3] = 255;
                }
            }
        NetBitmap frame = rgb32(w, h, AlphaLast);
        // A copy, because the canvas goes on changing for the frames to come.
        frame.bytes = canvas;
        frames.push_back(std::move(frame));
        // What this frame leaves for the next.
        if (control.DisposalMode == DISPOSE_BACKGROUND) {
            // Clears only the frame's rectangle, cut to the screen, and makes it transparent; the
            // file's background colour is not used.
            for (int y = std::max(desc.Top, 0); y < std::min(desc.Top + desc.Height, h); ++y)
                for (int x = std::max(desc.Left, 0); x < std::min(desc.Left + desc.Width, w); ++x)
                    std::memset(canvas.data() + (static_cast<size_t>(y) * w + x) * 4, 0, 4);
        } else if (control.DisposalMode == DISPOSE_PREVIOUS && previous.size() == canvas.size()) {
            canvas = previous;
        }
        // A graphics control block applies to one image, so its transparency and disposal must not
        // carry over to the next.
        control = GraphicsControlBlock{DISPOSAL_UNSPECIFIED, false, 0, NO_TRANSPARENT_COLOR};
    }
    if (frames.empty())
        return std::nullopt;
    return frames;
}

std::optional<NetImage> NetImage::decode(const std::string& data, uint64_t maxPixels) {
    NetImage image;
    // Each decoder checks the signature first, so data of another format is turned away cheaply. A
    // damaged PNG falls through to the other two, which refuse it by its signature. Only
    // decodeJPEG sets the orientation; for PNG and GIF it stays 0.
    if (auto png = NetBitmap::decodePNG(data, maxPixels)) {
        image.frames.push_back(std::make_shared<const NetBitmap>(std::move(*png)));
    } else if (auto jpeg = NetBitmap::decodeJPEG(data, maxPixels, &image.orientation)) {
        image.frames.push_back(std::make_shared<const NetBitmap>(std::move(*jpeg)));
    } else if (auto gif = NetBitmap::decodeGIF(data, maxPixels)) {
        for (auto& frame : *gif)
            image.frames.push_back(std::make_shared<const NetBitmap>(std::move(frame)));
    } else {
        return std::nullopt;
    }
    return image;
}

} // namespace ads
