/*
 * Turns PNG and JPEG bytes into premultiplied 8-bit RGBA pixels, and turns those pixels into
 * texture bitmaps or back into a PNG. Loading from a path or from memory meets in decodeAny, which
 * picks a decoder by the leading bytes; both decoders check the header's dimensions before they
 * allocate pixels, then hand the buffer to fromPremultipliedRGBA. An on-demand image holds just a
 * path and what the header said: decodedPixels fills its store once under a lock, while
 * textureBitmap decodes into a buffer of its own and leaves the store empty. The C libraries
 * report errors by longjmp into small helpers, so their callers own the reader objects and the
 * buffers.
 */
#include "platform/gfx/Image.h"

#include <jpeglib.h>
#include <png.h>

#include <algorithm>
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/Log.h"
#include "platform/Paths.h"

namespace plat {

// Decoded pixels, or the file they come from until someone asks for them. Once decoded they
// never change, so a pointer handed out stays good for the life of the image.
struct Image::Pixels {
    std::string path; // on demand: the file; empty for pixels that were there from the start
    // Held during the first decode only, so that two threads asking at once do not both fill rgba.
    mutable std::mutex lock;
    // Set after rgba is complete, with release order. A reader that loads true with acquire order
    // therefore sees all the pixels and needs no lock.
    mutable std::atomic<bool> decoded{false};
    mutable std::vector<uint8_t> rgba;
};

namespace {

// What a header says, for images decoded on demand.
struct Probe {
    int width = 0, height = 0;
    bool alpha = false;
};

// Longest side of a texture in texels; textureBitmap halves an image until both sides fit.
constexpr unsigned kMaxTextureSide = 1024;

Error imageError(long code, const std::string& name, const std::string& what) {
    return Error(Image::kErrorDomain, code, "image '" + name + "': " + what);
}

// Runs between reading the header and allocating pixels, so a tiny file claiming a huge image
// costs no memory. A caller's maxPixels can lower the limit but not raise it past kMaxPixels. The
// product cannot overflow: both decoders pass 32-bit sides, widened here to 64 bits.
std::optional<Error> checkDimensions(uint64_t w, uint64_t h, const std::string& name, uint64_t maxPixels) {
    if (w == 0 || h == 0)
        return imageError(Image::CorruptData, name, "has no pixels");
    if (w > Image::kMaxSide || h > Image::kMaxSide || w * h > std::min(maxPixels, Image::kMaxPixels))
        return imageError(Image::TooLarge, name,
                          "claims " + std::to_string(w) + " x " + std::to_string(h) +
                              " pixels, more than we decode");
    return std::nullopt;
}

// Scales each colour by alpha, rounding to nearest: 200 at alpha 128 gives (25600 + 127) / 255 =
// 100. Opaque pixels would come out unchanged, so they are skipped.
void premultiply(std::vector<uint8_t>& px) {
    for (size_t i = 0; i + 3 < px.size(); i += 4) {
        const unsigned a = px[i + 3];
        if (a == 255)
            continue;
        px[i] = static_cast<uint8_t>((px[i] * a + 127) / 255);
        px[i + 1] = static_cast<uint8_t>((px[i + 1] * a + 127) / 255);
        px[i + 2] = static_cast<uint8_t>((px[i + 2] * a + 127) / 255);
    }
}

// ---- PNG -----------------------------------------------------------------------------------
// libpng reports errors by longjmp. Each function that calls setjmp keeps every C++ object it
// owns fully constructed before the setjmp and unchanged after it, so a jump destroys nothing.

struct PngSource {
    const uint8_t* data;
    size_t size;
    size_t offset;
};

// A plain array rather than a string: the message is written just before a longjmp, which must not
// skip a destructor, and it has to outlive the jump for the caller to report it.
struct PngFailure {
    char message[200] = {};
};

void pngRead(png_structp png, png_bytep out, png_size_t count) {
    auto* src = static_cast<PngSource*>(png_get_io_ptr(png));
    // offset never passes size, so the subtraction cannot wrap, whereas offset + count could for a
    // huge count. png_error does not return, so the copy below runs only when the bytes are there.
    if (count > src->size - src->offset)
        png_error(png, "file ends early (truncated)");
    std::memcpy(out, src->data + src->offset, count);
    src->offset += count;
}

// libpng requires its error handler not to return. The jump lands in the setjmp of whichever
// helper is running, which then returns false.
void pngError(png_structp png, png_const_charp message) {
    auto* failure = static_cast<PngFailure*>(png_get_error_ptr(png));
    std::snprintf(failure->message, sizeof failure->message, "%s", message);
    png_longjmp(png, 1);
}

// A PNG warning lets decoding go on, unlike a JPEG one, which jpegEmitMessage turns into an error.
void pngWarning(png_structp, png_const_charp) {}

struct PngReader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngSource source{};
    PngFailure failure;
    // Also runs when creation failed halfway: libpng accepts null structs here.
    ~PngReader() { png_destroy_read_struct(&png, &info, nullptr); }
};

// Reads the header and sets up the transforms to 8-bit RGBA. False on a libpng error.
bool pngReadHeader(PngReader& r, png_uint_32& w, png_uint_32& h, bool& alpha) {
    // A jump target is valid only while the function that called setjmp is still running. Each
    // helper therefore sets its own before its first libpng call and does not rely on the one from
    // an earlier phase.
    if (setjmp(png_jmpbuf(r.png)))
        return false;
    png_set_read_fn(r.png, &r.source, pngRead);
    png_read_info(r.png, r.info);
    w = png_get_image_width(r.png, r.info);
    h = png_get_image_height(r.png, r.info);
    const int colorType = png_get_color_type(r.png, r.info);
    const bool trns = png_get_valid(r.png, r.info, PNG_INFO_tRNS) != 0;
    // A palette, grey or RGB image can carry transparency in a tRNS chunk without the alpha bit in
    // its colour type, so both are checked. The result decides the image's kind and whether the
    // pixels get premultiplied.
    alpha = (colorType & PNG_COLOR_MASK_ALPHA) != 0 || trns;
    png_set_expand(r.png); // palette to RGB, grey below 8 bits to 8, tRNS to alpha
    png_set_strip_16(r.png);
    if (!(colorType & PNG_COLOR_MASK_COLOR))
        png_set_gray_to_rgb(r.png);
    // Opaque images get a fourth byte of 255, so that every layout ends up as four bytes a pixel.
    if (!alpha)
        png_set_add_alpha(r.png, 0xff, PNG_FILLER_AFTER);
    png_set_interlace_handling(r.png);
    // Updates the info to describe the output of the transforms, so the row size compared below is
    // that of the final RGBA. A longer row would overrun the w * 4 bytes that decodePNG gives each
    // row. A mismatch returns false with no libpng message, which the caller reports as an
    // unsupported layout.
    png_read_update_info(r.png, r.info);
    return png_get_rowbytes(r.png, r.info) == static_cast<size_t>(w) * 4;
}

bool pngReadRows(PngReader& r, png_bytep* rows) {
    if (setjmp(png_jmpbuf(r.png)))
        return false;
    png_read_image(r.png, rows);
    // Reads on to the end of the file's chunks, so damage after the last row also refuses the
    // image.
    png_read_end(r.png, nullptr);
    return true;
}

// libpng allocates a chunk's whole announced length before reading it, and a too-large ancillary
// chunk is only a warning to it: a few bytes claiming a 2 GB text chunk would get 2 GB. A chunk
// longer than what is left of the file makes a truncated file, refused before libpng sees it.
bool pngChunksFit(const uint8_t* data, size_t size) {
    // Starts past the 8-byte signature. A chunk is length, type, data and checksum, 12 bytes plus
    // the data: a header chunk at 8 with length 13 puts the next one at 33. Fewer than 8 bytes
    // left end the walk with true, and libpng then judges the ending itself.
    for (size_t at = 8; at + 8 <= size;) {
        const uint32_t length = (uint32_t{data[at]} << 24) | (uint32_t{data[at + 1]} << 16) |
                                (uint32_t{data[at + 2]} << 8) | uint32_t{data[at + 3]};
        // The loop condition guarantees at + 8 <= size, so this cannot wrap. It also keeps the
        // step below from passing size by more than the 4 checksum bytes.
        if (length > size - at - 8)
            return false;
        // Whatever follows the end chunk is ignored.
        if (std::memcmp(data + at + 4, "IEND", 4) == 0)
            break;
        at += 12 + size_t{length};
    }
    return true;
}

// With a probe: only the header is read, into the probe, and the result is a null image.
std::optional<Image> decodePNG(const uint8_t* data, size_t size, Error* error, const std::string& name,
                               double scale, Probe* probe, uint64_t maxPixels) {
    if (!pngChunksFit(data, size)) {
        setError(error, imageError(Image::CorruptData, name, "PNG chunk longer than the file (truncated)"));
        return std::nullopt;
    }
    // Lives in this frame, outside the helpers that call setjmp, so its destructor frees the
    // libpng structs on every return below.
    PngReader r;
    r.source = {data, size, 0};
    r.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &r.failure, pngError, pngWarning);
    if (r.png)
        r.info = png_create_info_struct(r.png);
    if (!r.png || !r.info) {
        setError(error, imageError(Image::CorruptData, name, "PNG decoder could not start"));
        return std::nullopt;
    }
    png_uint_32 w = 0, h = 0;
    bool alpha = false;
    if (!pngReadHeader(r, w, h, alpha)) {
        setError(error, imageError(Image::CorruptData, name,
                                   std::string("bad PNG header: ") +
                                       (r.failure.message[0] ? r.failure.message : "unsupported layout")));
        return std::nullopt;
    }
    if (auto bad = checkDimensions(w, h, name, maxPixels)) {
        setError(error, *bad);
        return std::nullopt;
    }
    if (probe) {
        *probe = {static_cast<int>(w), static_cast<int>(h), alpha};
        // A null image inside a filled optional means success; nullopt is kept for failure.
        return Image{};
    }
    // Allocated here and not in pngReadRows, since a jump out of libpng must not cross the
    // construction or destruction of these vectors. The rows point into px, so px must not be
    // resized until reading ends.
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
    std::vector<png_bytep> rows(h);
    for (png_uint_32 y = 0; y < h; ++y)
        rows[y] = px.data() + static_cast<size_t>(y) * w * 4;
    if (!pngReadRows(r, rows.data())) {
        setError(error,
                 imageError(Image::CorruptData, name, std::string("corrupt PNG data: ") + r.failure.message));
        return std::nullopt;
    }
    if (alpha)
        premultiply(px);
    return Image::fromPremultipliedRGBA(static_cast<int>(w), static_cast<int>(h), std::move(px),
                                        alpha ? Image::Kind::Alpha : Image::Kind::Opaque, scale);
}

// ---- JPEG ----------------------------------------------------------------------------------

struct JpegErrorManager {
    // Must stay the first member: libjpeg hands back a pointer to base, and jpegErrorExit casts it
    // to the whole struct.
    jpeg_error_mgr base;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX] = {};
};

// libjpeg does not expect this handler to return. The message is formatted before the jump, while
// cinfo still describes the error.
void jpegErrorExit(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<JpegErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->message);
    longjmp(err->jump, 1);
}

// A warning means damaged data (a truncated file is padded with grey): we refuse it.
void jpegEmitMessage(j_common_ptr cinfo, int level) {
    // Warnings come with level -1; levels from 0 up are trace messages and are dropped.
    if (level < 0)
        jpegErrorExit(cinfo);
}

struct JpegReader {
    jpeg_decompress_struct cinfo{};
    JpegErrorManager err{};
    bool created = false;
    ~JpegReader() {
        if (created)
            jpeg_destroy_decompress(&cinfo);
    }
};

bool jpegReadHeader(JpegReader& r, const uint8_t* data, size_t size) {
    if (setjmp(r.err.jump))
        return false;
    jpeg_create_decompress(&r.cinfo);
    // Stays false when the jump comes out of jpeg_create_decompress itself, so the destructor then
    // leaves cinfo alone. The flag lives in the caller's object, so its value survives a later
    // jump.
    r.created = true;
    // libjpeg keeps this pointer and does not copy the bytes, so data has to stay valid until
    // jpegReadRows is done.
    jpeg_mem_src(&r.cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&r.cinfo, TRUE);
    return true;
}

bool jpegReadRows(JpegReader& r, uint8_t* px) {
    if (setjmp(r.err.jump))
        return false;
    // An extension of libjpeg-turbo: rows come out as RGBA with alpha 255, which needs no
    // premultiplying. It must be set after the header is read, which picks a default, and before
    // decompression starts.
    r.cinfo.out_color_space = JCS_EXT_RGBA;
    jpeg_start_decompress(&r.cinfo);
    // Returns without an error message, so decodeJPEG reports an unexpected layout. With any other
    // component count the stride below would be wrong.
    if (r.cinfo.output_components != 4)
        return false;
    const size_t stride = static_cast<size_t>(r.cinfo.output_width) * 4;
    while (r.cinfo.output_scanline < r.cinfo.output_height) {
        JSAMPROW row = px + static_cast<size_t>(r.cinfo.output_scanline) * stride;
        // Each call advances output_scanline, which both ends the loop and places the next row.
        jpeg_read_scanlines(&r.cinfo, &row, 1);
    }
    jpeg_finish_decompress(&r.cinfo);
    return true;
}

std::optional<Image> decodeJPEG(const uint8_t* data, size_t size, Error* error, const std::string& name,
                                double scale, Probe* probe, uint64_t maxPixels) {
    JpegReader r;
    // The error handlers must be in place before jpegReadHeader, because jpeg_create_decompress
    // can already report an error through them.
    r.cinfo.err = jpeg_std_error(&r.err.base);
    r.err.base.error_exit = jpegErrorExit;
    r.err.base.emit_message = jpegEmitMessage;
    if (!jpegReadHeader(r, data, size)) {
        setError(error,
                 imageError(Image::CorruptData, name, std::string("bad JPEG header: ") + r.err.message));
        return std::nullopt;
    }
    const J_COLOR_SPACE space = r.cinfo.jpeg_color_space;
    // CMYK and YCCK files stop here with a clear message instead of failing later in the
    // conversion to RGBA.
    if (space != JCS_GRAYSCALE && space != JCS_YCbCr && space != JCS_RGB) {
        setError(error, imageError(Image::CorruptData, name, "JPEG colour space is not grey or RGB"));
        return std::nullopt;
    }
    if (auto bad = checkDimensions(r.cinfo.image_width, r.cinfo.image_height, name, maxPixels)) {
        setError(error, *bad);
        return std::nullopt;
    }
    const int w = static_cast<int>(r.cinfo.image_width), h = static_cast<int>(r.cinfo.image_height);
    if (probe) {
        *probe = {w, h, false};
        return Image{};
    }
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
    if (!jpegReadRows(r, px.data())) {
        setError(error, imageError(Image::CorruptData, name,
                                   std::string("corrupt JPEG data: ") +
                                       (r.err.message[0] ? r.err.message : "unexpected layout")));
        return std::nullopt;
    }
    return Image::fromPremultipliedRGBA(w, h, std::move(px), Image::Kind::Opaque, scale);
}

// ---- PNG writing ---------------------------------------------------------------------------

void pngWrite(png_structp png, png_bytep data, png_size_t count) {
    auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + count);
}

void pngFlush(png_structp) {}

struct PngWriter {
    png_structp png = nullptr;
    png_infop info = nullptr;
    PngFailure failure;
    ~PngWriter() { png_destroy_write_struct(&png, &info); }
};

bool pngWriteAll(PngWriter& wr, std::vector<uint8_t>* out, png_uint_32 w, png_uint_32 h, bool alpha,
                 png_bytep* rows) {
    // out and rows belong to encodePNG, so a jump back here skips no destructor. Bytes already
    // appended to out stay there, and the caller discards them.
    if (setjmp(png_jmpbuf(wr.png)))
        return false;
    png_set_write_fn(wr.png, out, pngWrite, pngFlush);
    png_set_IHDR(wr.png, wr.info, w, h, 8, alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_set_compression_level(wr.png, 3); // screenshots: speed over size
    png_write_info(wr.png, wr.info);
    png_write_image(wr.png, rows);
    png_write_end(wr.png, nullptr);
    return true;
}

std::optional<Image> decodeAny(const void* data, size_t size, Error* error, const std::string& name,
                               double scale, Probe* probe, uint64_t maxPixels = Image::kMaxPixels) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Written as a negation so that NaN falls back to 1 along with zero and negative scales.
    if (!(scale > 0))
        scale = 1;
    // The format comes from the bytes, not from the file's extension. The size is tested first, so
    // short or empty input is not read past its end.
    if (size >= 8 && png_sig_cmp(bytes, 0, 8) == 0)
        return decodePNG(bytes, size, error, name, scale, probe, maxPixels);
    if (size >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF)
        return decodeJPEG(bytes, size, error, name, scale, probe, maxPixels);
    setError(error,
             imageError(Image::UnknownFormat, name, size == 0 ? "is empty" : "is neither PNG nor JPEG"));
    return std::nullopt;
}

std::string fileName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

double scaleOfFile(const std::string& name) {
    const size_t dot = name.find_last_of('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    return stem.size() >= 3 && stem.compare(stem.size() - 3, 3, "@2x") == 0 ? 2 : 1;
}

// Reads and decodes (or with a probe, reads the header of) a file, logging what goes wrong.
std::optional<Image> loadFile(const std::string& path, Error* error, Probe* probe,
                              uint64_t maxPixels = Image::kMaxPixels) {
    const std::string name = fileName(path);
    std::string bytes, why;
    if (!Paths::readFile(path, bytes, &why)) {
        Error e = imageError(Image::FileUnreadable, name,
                             "cannot be read" + (why.empty() ? std::string() : ": " + why));
        log(e.localizedDescription());
        setError(error, e);
        return std::nullopt;
    }
    // A local error, because the text is logged even when the caller passes no error pointer, as
    // decodeAgain does.
    Error e;
    auto image = decodeAny(bytes.data(), bytes.size(), &e, name, scaleOfFile(name), probe, maxPixels);
    if (!image) {
        log(e.localizedDescription());
        setError(error, e);
    }
    return image;
}

// Gives 1 for 0 and 1, 512 for 300, and leaves exact powers alone. It ends for v up to 2^31, which
// covers every positive int.
unsigned nextPowerOfTwo(unsigned v) {
    unsigned p = 1;
    while (p < v)
        p <<= 1;
    return p;
}

} // namespace

std::optional<Image> Image::load(const std::string& path, Error* error, uint64_t maxPixels) {
    return loadFile(path, error, nullptr, maxPixels);
}

// Reads the file and checks its header, then drops the bytes and keeps the path. Damage in the
// pixel data goes unnoticed here; it shows at the first decode, when decodeAgain supplies
// transparent pixels.
std::optional<Image> Image::loadOnDemand(const std::string& path, Error* error) {
    Probe probe;
    if (!loadFile(path, error, &probe))
        return std::nullopt;
    Image image;
    auto pixels = std::make_shared<Pixels>();
    pixels->path = path;
    image.data_ = std::move(pixels);
    image.width_ = probe.width;
    image.height_ = probe.height;
    image.kind_ = probe.alpha ? Kind::Alpha : Kind::Opaque;
    image.scale_ = scaleOfFile(fileName(path));
    return image;
}

std::optional<Image> Image::decode(const void* data, size_t size, Error* error, const std::string& name,
                                   double scale, uint64_t maxPixels) {
    return decodeAny(data, size, error, name, scale, nullptr, maxPixels);
}

Image Image::fromPremultipliedRGBA(int width, int height, std::vector<uint8_t> pixels, Kind kind,
                                   double scale) {
    Image image;
    // Other methods index the buffer by width and height without checking its length, so a
    // mismatch gives a null image.
    if (width <= 0 || height <= 0 || pixels.size() != static_cast<size_t>(width) * height * 4)
        return image;
    auto store = std::make_shared<Pixels>();
    store->rgba = std::move(pixels);
    // No lock is needed: no other thread can see the store yet.
    store->decoded = true;
    image.data_ = std::move(store);
    image.width_ = width;
    image.height_ = height;
    image.kind_ = kind;
    image.scale_ = scale > 0 ? scale : 1;
    return image;
}

Image Image::mask(int width, int height, const std::vector<uint8_t>& alpha) {
    if (width <= 0 || height <= 0 || alpha.size() != static_cast<size_t>(width) * height)
        return {};
    // Colour stays 0 and the coverage goes into the alpha byte: 128 becomes (0, 0, 0, 128).
    // textureBitmap takes that fourth byte for its A8 format.
    std::vector<uint8_t> px(alpha.size() * 4, 0);
    for (size_t i = 0; i < alpha.size(); ++i)
        px[i * 4 + 3] = alpha[i];
    return fromPremultipliedRGBA(width, height, std::move(px), Kind::Mask);
}

// The pixels of an on-demand image's file, or transparent ones (after a log line) when the file
// no longer gives the image its header promised. The decoded image is ours alone: its buffer is
// taken, not copied (a copy of a full-screen image is 3 MB of fresh pages).
std::vector<uint8_t> Image::decodeAgain(const std::string& path, int width, int height, Kind kind) {
    auto image = loadFile(path, nullptr, nullptr);
    const size_t bytes = static_cast<size_t>(width) * height * 4;
    // The kind must match too, since callers chose their format from the header's kind. The buffer
    // size is compared last because it guards the promise that width * height * 4 bytes come back.
    if (image && image->pixelWidth() == width && image->pixelHeight() == height && image->kind() == kind &&
        image->data_->rgba.size() == bytes)
        return std::move(image->data_->rgba);
    // When the load itself failed, loadFile has already logged the reason.
    if (image)
        log("image '" + fileName(path) + "': changed since it was loaded; drawn transparent");
    return std::vector<uint8_t>(bytes, 0);
}

const std::vector<uint8_t>* Image::decodedPixels() const {
    if (!data_)
        return nullptr;
    // The usual case takes no lock: once decoded is true, rgba no longer changes.
    if (!data_->decoded.load(std::memory_order_acquire)) {
        std::lock_guard<std::mutex> hold(data_->lock);
        // Asked again under the lock, as another thread may have finished decoding while this one
        // waited. The lock gives the ordering here, so a relaxed load is enough.
        if (!data_->decoded.load(std::memory_order_relaxed)) {
            data_->rgba = decodeAgain(data_->path, width_, height_, kind_);
            data_->decoded.store(true, std::memory_order_release);
        }
    }
    return &data_->rgba;
}

const uint8_t* Image::pixels() const {
    const std::vector<uint8_t>* rgba = decodedPixels();
    return rgba ? rgba->data() : nullptr;
}

bool Image::pixelsDecoded() const {
    return data_ && data_->decoded.load(std::memory_order_acquire);
}

// Outside the image, or for a null one, the result is a default RGBA8. Colours are premultiplied,
// and the first call on an on-demand image decodes the whole file.
RGBA8 Image::pixel(int x, int y) const {
    if (!data_ || x < 0 || y < 0 || x >= width_ || y >= height_)
        return {};
    const uint8_t* p = pixels() + (static_cast<size_t>(y) * width_ + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

Image Image::stretchableImage(int leftCapWidth, int topCapHeight) const {
    Image copy = *this;
    // Caps stop one short of the side, leaving at least one pixel to stretch: width 10 with a cap
    // of 12 gives 9. The inner max keeps clamp's upper bound from falling below 0 when the width
    // is 0.
    copy.leftCap_ = std::clamp(leftCapWidth, 0, std::max(0, width_ - 1));
    copy.topCap_ = std::clamp(topCapHeight, 0, std::max(0, height_ - 1));
    return copy;
}

std::optional<TextureBitmap> Image::textureBitmap(bool powerOfTwo) const {
    if (!data_)
        return std::nullopt;
    TextureBitmap t;
    t.format = kind_ == Kind::Mask    ? TextureBitmap::A8
               : kind_ == Kind::Alpha ? TextureBitmap::RGBA8888
                                      : TextureBitmap::RGB565;
    unsigned tw = nextPowerOfTwo(static_cast<unsigned>(width_)),
             th = nextPowerOfTwo(static_cast<unsigned>(height_));
    Size content = size();
    int shift = 0; // the image is drawn at 2^-shift of its pixel size
    // A 1500 x 600 image starts at 2048 x 1024 and is halved once to 1024 x 512, so shift is 1 and
    // block is 2. Both sides shrink together to keep the proportions.
    while (tw > kMaxTextureSide || th > kMaxTextureSide) {
        tw >>= 1;
        th >>= 1;
        content.width *= 0.5;
        content.height *= 0.5;
        ++shift;
    }
    const int block = 1 << shift;
    // The shift still comes from the power-of-two sizes: a width of 1025 rounds to 2048, is
    // halved, and ends as 513 texels. Rounding up keeps the last odd column or row.
    if (!powerOfTwo) {
        tw = static_cast<unsigned>((width_ + block - 1) / block);
        th = static_cast<unsigned>((height_ + block - 1) / block);
    }
    // Halving can take the short side to 0: a 4096 x 1 image is shifted twice, and its height of 1
    // becomes 0.
    t.width = std::max(1u, tw);
    t.height = std::max(1u, th);
    t.contentSize = content;
    t.maxS = static_cast<float>(content.width / t.width);
    t.maxT = static_cast<float>(content.height / t.height);

    // dw x dh is the corner that holds image texels; the rest of the texture is padding.
    const int dw = std::min<int>(static_cast<int>(t.width), (width_ + block - 1) / block);
    const int dh = std::min<int>(static_cast<int>(t.height), (height_ + block - 1) / block);
    // An on-demand image not decoded yet is decoded for this texture alone: what is drawn lives
    // in its texture, not twice.
    std::vector<uint8_t> once;
    if (!pixelsDecoded())
        once = decodeAgain(data_->path, width_, height_, kind_);
    // once is empty only when the shared pixels were already decoded, so pixels() starts no decode
    // here.
    const uint8_t* src = once.empty() ? pixels() : once.data();
    const size_t count = static_cast<size_t>(t.width) * t.height;
    const size_t bpp = t.bytesPerPixel(), rowBytes = static_cast<size_t>(t.width) * bpp;
    // A 500 x 250 opaque image in a 512 x 256 texture needs 1024 bytes a row and 262144 in all,
    // within its 2000 and 500000. At 300 x 200 the same texture exceeds the 240000 bytes decoded,
    // so the copying path below takes it.
    if (block == 1 && !once.empty() && count * bpp <= once.size() &&
        rowBytes <= static_cast<size_t>(width_) * 4) {
        // Decoded for this texture alone, and the texture fits in the decoded buffer: converted
        // where it lies, no second buffer to fault in. A texel's row never starts past its source
        // row (a texture row holds at most as many bytes as an image row), so each write lands
        // on bytes already read; a row's padding ends before the next row's pixels begin, and the
        // padding rows lie past every pixel.
        uint8_t* px = once.data();
        // Rows must go top to bottom and texels left to right; in any other order a write could
        // destroy pixels not yet read.
        for (int y = 0; y < dh; ++y) {
            const uint8_t* from = px + static_cast<size_t>(y) * width_ * 4;
            uint8_t* to = px + static_cast<size_t>(y) * rowBytes;
            if (t.format == TextureBitmap::RGB565) {
                for (int x = 0; x < dw; ++x, from += 4) {
                    // Packs 5, 6 and 5 bits by dropping the low ones: (255, 128, 64) gives 31, 32
                    // and 8, which is 64520. The value is complete before the store below, which
                    // matters because the first texel overwrites its own source.
                    const uint16_t v =
                        static_cast<uint16_t>((from[0] >> 3) << 11 | (from[1] >> 2) << 5 | (from[2] >> 3));
                    std::memcpy(to + static_cast<size_t>(x) * 2, &v, 2);
                }
            } else if (t.format == TextureBitmap::A8) {
                for (int x = 0; x < dw; ++x)
                    to[x] = from[static_cast<size_t>(x) * 4 + 3];
            } // RGBA8888 fits only unpadded, where it already lies
            std::memset(to + static_cast<size_t>(dw) * bpp, 0, rowBytes - static_cast<size_t>(dw) * bpp);
        }
        std::memset(px + static_cast<size_t>(dh) * rowBytes, 0,
                    (t.height - static_cast<size_t>(dh)) * rowBytes);
        // Only ever shrinks, as the condition above made sure, so the buffer is not reallocated.
        once.resize(count * bpp);
        t.pixels = std::move(once);
        return t;
    }
    if (block == 1) {
        // Most images: row by row straight into the texture's format, each byte written once
        // (start-up loads dozens of these).
        t.pixels.resize(count * bpp);
        // Fills just the dw x dh corner; resize has already zeroed the padding to the right and
        // below.
        for (int y = 0; y < dh; ++y) {
            const uint8_t* from = src + static_cast<size_t>(y) * width_ * 4;
            uint8_t* to = t.pixels.data() + static_cast<size_t>(y) * rowBytes;
            if (t.format == TextureBitmap::RGBA8888) {
                std::memcpy(to, from, static_cast<size_t>(dw) * 4);
            } else if (t.format == TextureBitmap::RGB565) {
                for (int x = 0; x < dw; ++x, from += 4) {
                    const uint16_t v =
                        static_cast<uint16_t>((from[0] >> 3) << 11 | (from[1] >> 2) << 5 | (from[2] >> 3));
                    std::memcpy(to + static_cast<size_t>(x) * 2, &v, 2);
                }
            } else {
                for (int x = 0; x < dw; ++x)
                    to[x] = from[static_cast<size_t>(x) * 4 + 3];
            }
        }
        return t;
    }

    // Box-filter the image down by 2^shift into the top-left corner of an RGBA buffer.
    std::vector<uint8_t> rgba(count * 4, 0);
    for (int y = 0; y < dh; ++y) {
        for (int x = 0; x < dw; ++x) {
            unsigned sum[4] = {0, 0, 0, 0}, n = 0;
            // Blocks at the right and bottom edges are cut off at the image, and n counts the
            // pixels really summed. With width 1501 and block 2, the last column averages one
            // source column. n is never 0, since each block starts inside the image. Averaging
            // premultiplied values keeps transparent pixels from adding colour.
            for (int sy = y * block; sy < std::min(height_, (y + 1) * block); ++sy)
                for (int sx = x * block; sx < std::min(width_, (x + 1) * block); ++sx, ++n)
                    for (int c = 0; c < 4; ++c)
                        sum[c] += src[(static_cast<size_t>(sy) * width_ + sx) * 4 + c];
            uint8_t* d = rgba.data() + (static_cast<size_t>(y) * t.width + x) * 4;
            // Adding n / 2 rounds to nearest: a sum of 510 over 4 pixels gives 128, not 127.
            for (int c = 0; c < 4; ++c)
                d[c] = static_cast<uint8_t>((sum[c] + n / 2) / n);
        }
    }
    switch (t.format) {
    case TextureBitmap::RGBA8888:
        t.pixels = std::move(rgba);
        break;
    // Packed only after filtering, so the average is taken at 8 bits and precision is lost once.
    case TextureBitmap::RGB565: {
        t.pixels.resize(count * 2);
        for (size_t i = 0; i < count; ++i) {
            const uint8_t* p = rgba.data() + i * 4;
            const uint16_t v = static_cast<uint16_t>((p[0] >> 3) << 11 | (p[1] >> 2) << 5 | (p[2] >> 3));
            std::memcpy(t.pixels.data() + i * 2, &v, 2);
        }
        break;
    }
    default:
        t.pixels.resize(count);
        for (size_t i = 0; i < count; ++i)
            t.pixels[i] = rgba[i * 4 + 3];
        break;
    }
    return t;
}

std::optional<std::vector<uint8_t>> Image::encodePNG(Error* error) const {
    if (!data_) {
        setError(error, imageError(WriteFailed, "image", "is null"));
        return std::nullopt;
    }
    // A mask is written as RGBA too, black with its coverage as alpha; only opaque images drop the
    // fourth channel.
    const bool alpha = kind_ != Kind::Opaque;
    const size_t channels = alpha ? 4 : 3;
    std::vector<uint8_t> straight(static_cast<size_t>(width_) * height_ * channels);
    const uint8_t* src = pixels();
    for (size_t i = 0, n = static_cast<size_t>(width_) * height_; i < n; ++i) {
        const uint8_t* p = src + i * 4;
        uint8_t* d = straight.data() + i * channels;
        if (!alpha) {
            d[0] = p[0], d[1] = p[1], d[2] = p[2];
            continue;
        }
        const unsigned a = p[3];
        // PNG stores straight colour, so premultiplying is undone: 100 at alpha 128 gives (25500 +
        // 64) / 128 = 199, though it may have started as 200. The clamp catches a colour above its
        // alpha, such as 200 at 100, which would give 510. Alpha 0 has no colour to recover and
        // would divide by zero.
        for (int c = 0; c < 3; ++c)
            d[c] = a ? static_cast<uint8_t>(std::min(255u, (p[c] * 255u + a / 2) / a)) : 0;
        d[3] = p[3];
    }
    std::vector<png_bytep> rows(height_);
    for (int y = 0; y < height_; ++y)
        rows[y] = straight.data() + static_cast<size_t>(y) * width_ * channels;
    PngWriter wr;
    wr.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &wr.failure, pngError, pngWarning);
    if (wr.png)
        wr.info = png_create_info_struct(wr.png);
    // Declared outside pngWriteAll so that a jump there leaves it intact, to be freed here on
    // failure.
    std::vector<uint8_t> out;
    if (!wr.png || !wr.info ||
        !pngWriteAll(wr, &out, static_cast<png_uint_32>(width_), static_cast<png_uint_32>(height_), alpha,
                     rows.data())) {
        setError(error,
                 imageError(WriteFailed, "image", std::string("PNG encoding failed: ") + wr.failure.message));
        return std::nullopt;
    }
    return out;
}

bool Image::writePNG(const std::string& path, Error* error) const {
    // The whole PNG is built in memory before the path is touched, so an encoding failure writes
    // nothing. encodePNG has then already set the error.
    auto bytes = encodePNG(error);
    if (!bytes)
        return false;
    std::string why;
    if (!Paths::writeFileAtomically(path, std::string(bytes->begin(), bytes->end()), &why)) {
        setError(error, imageError(WriteFailed, path, "cannot be written: " + why));
        return false;
    }
    return true;
}

} // namespace plat
