#pragma once
// Decoded images: PNG (RGBA, RGB, grey, palette, any bit depth) and JPEG, held as premultiplied
// RGBA8 rows, top row first, with a point size and scale. Cheap to copy: copies share pixels.
// Also the conversion to texture pixels (power-of-two buffer, halved past 1024, RGBA8888 when the
// image has alpha, RGB565 when it has none, A8 for masks) and a PNG writer for screenshots.
// Bad files never crash: they give nullopt, a plat::Error and a log line. Any thread.
//
// A file image loaded with loadOnDemand holds only its header until its pixels are asked for: a
// screen built but never shown costs no decoded pixels, and a texture made from it decodes into
// the texture's buffer alone, so what is drawn is not also kept decoded.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/gfx/Geometry.h"

namespace plat {

// Pixels ready for glTexImage2D: width and height are powers of two unless asked otherwise; the
// image sits top-left, its top row first.
struct TextureBitmap {
    enum Format : int { RGBA8888 = 1, RGB565 = 2, A8 = 3 };
    int format = RGBA8888;
    unsigned width = 0, height = 0;
    Size contentSize;            // the image's size in points after any halving
    float maxS = 0, maxT = 0;    // content size / texture size per axis
    std::vector<uint8_t> pixels; // 4, 2 (native 16-bit 5:6:5) or 1 byte per pixel

    size_t bytesPerPixel() const { return format == RGBA8888 ? 4 : format == RGB565 ? 2 : 1; }
};

struct RGBA8 {
    uint8_t r = 0, g = 0, b = 0, a = 0;
    friend bool operator==(const RGBA8&, const RGBA8&) = default;
};

class Image {
public:
    // What the pixels carry: colour without alpha, colour with alpha, or alpha alone (a mask).
    enum class Kind { Opaque, Alpha, Mask };

    static constexpr const char* kErrorDomain = "ImageErrorDomain";
    enum ErrorCode : long {
        FileUnreadable = 1,
        UnknownFormat = 2,
        CorruptData = 3,
        TooLarge = 4,
        WriteFailed = 5
    };
    // Largest side and pixel count we agree to decode: checked before anything is allocated.
    static constexpr uint32_t kMaxSide = 16384;
    static constexpr uint64_t kMaxPixels = 64ull * 1024 * 1024;

    Image() = default; // a null image

    // The scale is 2 for a file name ending in "@2x" before its extension, else 1. `maxPixels`
    // (here and in decode) lowers the bound on width x height for a caller that needs fewer:
    // a larger header is refused (TooLarge) before anything is decoded.
    static std::optional<Image> load(const std::string& path, Error* error = nullptr,
                                     uint64_t maxPixels = kMaxPixels);
    // As load, checking the file's header only; the pixels are decoded when pixels(), pixel() or
    // encodePNG first need them (and then kept), and for each textureBitmap() until then. A file
    // that no longer decodes then gives transparent pixels and a log line.
    static std::optional<Image> loadOnDemand(const std::string& path, Error* error = nullptr);
    // PNG or JPEG, told apart by their signatures. `name` only labels errors.
    static std::optional<Image> decode(const void* data, size_t size, Error* error = nullptr,
                                       const std::string& name = "image", double scale = 1,
                                       uint64_t maxPixels = kMaxPixels);
    // From premultiplied RGBA8 rows, top first (size must be width * height * 4).
    static Image fromPremultipliedRGBA(int width, int height, std::vector<uint8_t> pixels,
                                       Kind kind = Kind::Alpha, double scale = 1);
    // A mask: one alpha byte per pixel.
    static Image mask(int width, int height, const std::vector<uint8_t>& alpha);

    bool isNull() const { return !data_; }
    int pixelWidth() const { return width_; }
    int pixelHeight() const { return height_; }
    double scale() const { return scale_; }
    Size size() const { return {width_ / scale_, height_ / scale_}; } // points
    Kind kind() const { return kind_; }
    bool hasAlpha() const { return kind_ != Kind::Opaque; }
    const uint8_t* pixels() const; // premultiplied RGBA8; decodes an on-demand image
    bool pixelsDecoded() const;    // false for a null image and an on-demand image not yet decoded
    RGBA8 pixel(int x, int y) const; // premultiplied; transparent black outside the image
    // Identity of the shared pixel buffer (texture caches key on it); the weak handle tells
    // when the last image sharing it is gone.
    const void* identity() const { return data_.get(); }
    std::weak_ptr<const void> lifetime() const { return data_; }

    // Stretchable image: the caps stay as they are and the one-pixel middle stretches. The right
    // cap is width - left - 1, the bottom cap height - top - 1; a cap of 0 stretches that axis whole.
    Image stretchableImage(int leftCapWidth, int topCapHeight) const;
    int leftCapWidth() const { return leftCap_; }
    int topCapHeight() const { return topCap_; }

    // nullopt for a null image. With `powerOfTwo` false the buffer is the image's own size (after
    // any halving), for a GL that takes such textures: no padding is stored.
    std::optional<TextureBitmap> textureBitmap(bool powerOfTwo = true) const;

    // PNG of the image (straight alpha; RGB when opaque). The file is written atomically.
    std::optional<std::vector<uint8_t>> encodePNG(Error* error = nullptr) const;
    bool writePNG(const std::string& path, Error* error = nullptr) const;

private:
    struct Pixels;
    const std::vector<uint8_t>* decodedPixels() const;
    static std::vector<uint8_t> decodeAgain(const std::string& path, int width, int height, Kind kind);

    std::shared_ptr<const Pixels> data_;
    int width_ = 0, height_ = 0;
    double scale_ = 1;
    Kind kind_ = Kind::Opaque;
    int leftCap_ = 0, topCap_ = 0;
};

} // namespace plat
