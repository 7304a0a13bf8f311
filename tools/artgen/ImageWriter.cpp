/*
 * Turns a canvas into PNG or JPEG bytes in memory, then puts them on disk. Encoding finishes
 * before any file is opened, so a failed encode leaves the disk untouched. Both encoders take
 * their pixels from one conversion step, and both leave a library failure by a long jump back into
 * the encoder, which cleans up. Errors travel as strings, where empty means success.
 */
#include "ImageWriter.h"

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <png.h>
#include <unistd.h>

namespace artgen {
namespace {

constexpr int kJpegQuality = 90;
// zlib's level trades time against size only; the pixels stay lossless.
constexpr int kPngCompression = 3;

std::string writeFile(const std::string& path, const std::vector<unsigned char>& bytes) {
    // The temporary file sits beside the target, so the rename stays within one directory, and the
    // process id keeps parallel runs apart.
    const std::string tmp = path + ".tmp-" + std::to_string(getpid());
    FILE* f = std::fopen(tmp.c_str(), "wb");
    if (!f)
        return "cannot create " + tmp + ": " + std::strerror(errno);
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // Buffered bytes may reach the disk only at fclose, so its result counts too. It is tested
    // first so the file is closed even after a short write.
    if (std::fclose(f) != 0 || !ok) {
        std::remove(tmp.c_str());
        return "cannot write " + tmp;
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        std::remove(tmp.c_str());
        return "cannot rename " + tmp + " to " + path + ": " + std::strerror(errno);
    }
    return {};
}

// Straight RGB(A) rows from cairo's premultiplied native-endian pixels.
std::vector<unsigned char> straightRows(Canvas& canvas, bool alpha) {
    canvas.flush();
    const int w = canvas.width(), h = canvas.height(), ch = alpha ? 4 : 3;
    std::vector<unsigned char> out(static_cast<size_t>(w) * h * ch);
    unsigned char* o = out.data();
    for (int y = 0; y < h; ++y) {
        const uint32_t* row = canvas.row(y);
        for (int x = 0; x < w; ++x) {
            const uint32_t p = row[x];
            // Without alpha the premultiplied colours are kept as they are, which equals the
            // drawing laid over black.
            unsigned a = alpha ? p >> 24 : 255;
            unsigned r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
            if (alpha && a != 255) {
                // Avoids dividing by zero.
                if (a == 0) {
                    r = g = b = 0;
                } else {
                    // Adding a / 2 rounds to nearest: r = 64 at a = 128 gives (16320 + 64) / 128 =
                    // 128. A colour above its alpha would pass 255, hence the clamp below.
                    r = (r * 255 + a / 2) / a;
                    g = (g * 255 + a / 2) / a;
                    b = (b * 255 + a / 2) / a;
                }
            }
            *o++ = static_cast<unsigned char>(r > 255 ? 255 : r);
            *o++ = static_cast<unsigned char>(g > 255 ? 255 : g);
            *o++ = static_cast<unsigned char>(b > 255 ? 255 : b);
            if (alpha)
                *o++ = static_cast<unsigned char>(a);
        }
    }
    return out;
}

// libpng hands over the stream in pieces, so each call appends.
void pngWrite(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<std::vector<unsigned char>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}
void pngFlush(png_structp) {}

// libpng forbids an error handler to return. The message is stored first, then control lands at
// the setjmp in encodePng.
[[noreturn]] void pngError(png_structp png, png_const_charp message) {
    auto* what = static_cast<std::string*>(png_get_error_ptr(png));
    *what = message;
    png_longjmp(png, 1);
}
void pngWarning(png_structp, png_const_charp) {}

std::string encodePng(Canvas& canvas, bool alpha, std::vector<unsigned char>& out) {
    const std::vector<unsigned char> pixels = straightRows(canvas, alpha);
    const int w = canvas.width(), h = canvas.height();
    // These point into pixels, which must outlive the write.
    std::vector<png_const_bytep> rows(h);
    for (int y = 0; y < h; ++y)
        rows[y] = pixels.data() + static_cast<size_t>(y) * w * (alpha ? 4 : 3);
    std::string error;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &error, pngError, pngWarning);
    if (!png)
        return "out of memory";
    png_infop info = png_create_info_struct(png);
    // Objects with destructors are all built above this point, so the jump skips none of them.
    if (!info || setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        // A failed info struct may leave no message, and an empty string would read as success.
        return error.empty() ? "PNG encoder failed" : error;
    }
    png_set_write_fn(png, &out, pngWrite, pngFlush);
    png_set_compression_level(png, kPngCompression);
    png_set_IHDR(png, info, w, h, 8, alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    png_write_image(png, const_cast<png_bytepp>(rows.data()));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return {};
}

struct JpegError {
    // Must stay the first member: jpegError casts the library's pointer to it back to JpegError.
    jpeg_error_mgr mgr;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

[[noreturn]] void jpegError(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegError*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    longjmp(err->jump, 1);
}

std::string encodeJpeg(Canvas& canvas, std::vector<unsigned char>& out) {
    const std::vector<unsigned char> pixels = straightRows(canvas, false);
    jpeg_compress_struct cinfo{};
    JpegError err{};
    cinfo.err = jpeg_std_error(&err.mgr);
    // Set after jpeg_std_error, which fills in every handler.
    err.mgr.error_exit = jpegError;
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&cinfo);
        std::free(buffer);
        return err.message;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = canvas.width();
    cinfo.image_height = canvas.height();
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    // Reads in_color_space and resets the other settings, so it goes between them.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, kJpegQuality, TRUE);
    cinfo.optimize_coding = TRUE;
    jpeg_start_compress(&cinfo, TRUE);
    const size_t stride = static_cast<size_t>(canvas.width()) * 3;
    // jpeg_write_scanlines advances next_scanline.
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(pixels.data() + cinfo.next_scanline * stride);
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    // Only after this do buffer and size describe the whole image.
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    out.assign(buffer, buffer + size);
    std::free(buffer);
    return {};
}

} // namespace

std::string writeImage(const std::string& path, Canvas& canvas, Format format) {
    std::vector<unsigned char> bytes;
    const std::string error = format == Format::Jpeg ? encodeJpeg(canvas, bytes)
                                                     : encodePng(canvas, format == Format::PngAlpha, bytes);
    if (!error.empty())
        return path + ": " + error;
    return writeFile(path, bytes);
}

} // namespace artgen
