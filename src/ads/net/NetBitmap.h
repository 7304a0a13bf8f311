#pragma once
// Images as the image response serializer reads them: a bitmap in the layout its decoder gave it
// (bits per component and per pixel, where alpha sits, byte order, colour model), not converted
// on the way in, and the frames of an animated image. PNG and JPEG are read in their own layout
// (libpng, libjpeg), a GIF's frames composed as a viewer shows them one after another (giflib).
// Every decoder reads the header first and refuses an image of more than `maxPixels` (for a
// GIF, all its frames together) before it allocates a pixel; damaged data gives nullopt. Any thread.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/gfx/Image.h"

namespace ads {

struct NetBitmap {
    enum class ColorModel { Monochrome, RGB, CMYK };
    // The low five bits of bitmapInfo: whether there is alpha (or an unused byte), where, and
    // whether the colour is premultiplied by it.
    enum AlphaInfo : uint32_t {
        AlphaNone = 0,
        AlphaPremultipliedLast = 1,
        AlphaPremultipliedFirst = 2,
        AlphaLast = 3,
        AlphaFirst = 4,
        AlphaNoneSkipLast = 5,
        AlphaNoneSkipFirst = 6,
        AlphaOnly = 7,
    };
    static constexpr uint32_t kAlphaInfoMask = 0x1f;
    // Byte order of 16- and 32-bit pixels; the default (0) is big-endian, as the files store them.
    static constexpr uint32_t kByteOrderMask = 0x7000;
    static constexpr uint32_t kByteOrder16Little = 1u << 12;
    static constexpr uint32_t kByteOrder32Little = 2u << 12;

    int width = 0, height = 0;
    int bitsPerComponent = 8; // 8 or 16
    int bitsPerPixel = 0;
    size_t bytesPerRow = 0;
    uint32_t bitmapInfo = AlphaNone;
    ColorModel model = ColorModel::RGB;
    std::vector<uint8_t> bytes; // bytesPerRow x height

    uint32_t alphaInfo() const { return bitmapInfo & kAlphaInfoMask; }
    bool hasAlpha() const;
    // One pixel as straight (not premultiplied) 8-bit RGBA: grey and CMYK made RGB, 16 bits cut
    // to their high 8.
    plat::RGBA8 pixel(int x, int y) const;
    // The pixels for drawing: premultiplied RGBA at the given scale.
    plat::Image image(double scale) const;
    // Drawn into a bitmap context of device RGB with the same size and bits per component, 32 bits
    // a pixel and the given bitmap information; nullopt when no such context can be made (other
    // than 8 bits per component, or a layout that has no alpha or unused byte beside RGB).
    std::optional<NetBitmap> drawnRGB(uint32_t bitmapInfo) const;

    // PNG in its own layout: grey, grey and alpha, RGB or RGBA, 8 or 16 bits (palettes and low
    // bit depths expanded to 8 bits, a transparent colour to alpha).
    static std::optional<NetBitmap> decodePNG(const std::string& data, uint64_t maxPixels);
    // JPEG as grey, RGB or CMYK (CMYK and YCCK files, Adobe's inverted samples set right); its
    // Exif orientation, when asked for, as NetImage numbers it.
    static std::optional<NetBitmap> decodeJPEG(const std::string& data, uint64_t maxPixels,
                                               int* orientation = nullptr);
    // A GIF's frames, each the whole logical screen as RGBA after that frame is shown.
    static std::optional<std::vector<NetBitmap>> decodeGIF(const std::string& data, uint64_t maxPixels);
};

// An image decoded from data: one bitmap, or the frames of an animated image, with its scale and
// orientation (up 0, down 1, left 2, right 3, and the same mirrored 4 to 7).
struct NetImage {
    std::vector<std::shared_ptr<const NetBitmap>> frames;
    double scale = 1;
    int orientation = 0;

    bool hasFrames() const { return frames.size() > 1; }
    const NetBitmap& bitmap() const { return *frames.front(); }
    plat::Image image() const { return bitmap().image(scale); }

    // PNG, JPEG or GIF, told apart by their signatures; nullopt for anything else.
    static std::optional<NetImage> decode(const std::string& data, uint64_t maxPixels);
};

} // namespace ads
