/*
 * Turns bitmaps into GL textures and draws them as textured quads. Each constructor uploads the
 * pixels and scans them once for the largest opaque block and the box of non-zero texels, so no
 * draw has to look at pixels again. The public draw methods only work out four corners; drawQuad
 * then either passes the quad to the active SceneRecorder, with both boxes as texture coordinates,
 * or makes the GL calls itself. A count shared by all instances rises at the end of construction
 * and falls in the destructor.
 */
#include "game/Texture2D.h"

#include <GLES/gl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "game/SceneRecorder.h"
#include "platform/Log.h"
#include "platform/gfx/Image.h"

namespace game {

namespace {
long gLive = 0;

// 0 marks an unknown format; both constructors throw on it before uploading.
size_t bytesPerPixel(int format) {
    switch (format) {
    case Texture2D::RGBA8888:
        return 4;
    case Texture2D::RGB565:
        return 2;
    case Texture2D::A8:
        return 1;
    default:
        return 0;
    }
}
// The largest all-opaque rectangle of the content: per row, the run of opaque texels above each
// column is a histogram, whose largest rectangle a stack finds in one pass.
plat::PixelRect opaqueRect(const plat::TextureBitmap& b) {
    // maxS and maxT are fractions of the texture size, so rounding recovers the whole content
    // size: 128 x 0.78125 = 100.
    const auto w = static_cast<int>(std::lround(b.width * b.maxS));
    const auto h = static_cast<int>(std::lround(b.height * b.maxT));
    // Content wider than the texture would make the scan below run past the end of a row.
    if (w <= 0 || h <= 0 || static_cast<unsigned>(w) > b.width || static_cast<unsigned>(h) > b.height)
        return {};
    if (b.format == plat::TextureBitmap::RGB565)
        return {0, 0, w, h};
    if (b.format != plat::TextureBitmap::RGBA8888 ||
        static_cast<long>(w) * h < Texture2D::kOpaqueSearchArea ||
        b.pixels.size() < static_cast<size_t>(b.width) * b.height * 4)
        return {};
    std::vector<int> run(static_cast<size_t>(w) + 1, 0), stack;
    plat::PixelRect best;
    for (int y = 0; y < h; ++y) {
        const uint8_t* row = b.pixels.data() + static_cast<size_t>(y) * b.width * 4;
        for (int x = 0; x < w; ++x)
            run[static_cast<size_t>(x)] = row[x * 4 + 3] == 255 ? run[static_cast<size_t>(x)] + 1 : 0;
        stack.clear();
        for (int x = 0; x <= w; ++x) { // run[w] stays 0 and empties the stack
            // The stack holds columns of rising run length. A column leaves it when a run no
            // longer than its own arrives, which fixes its rectangle's right edge at x - 1; the
            // left edge lies just after the column now on top. With runs 2, 3, 1, at x = 2 the 3
            // gives an area of 1 x 3, then the 2 gives 2 x 2 from column 0, the best with 4.
            while (!stack.empty() && run[static_cast<size_t>(stack.back())] >= run[static_cast<size_t>(x)]) {
                const int height = run[static_cast<size_t>(stack.back())];
                stack.pop_back();
                const int left = stack.empty() ? 0 : stack.back() + 1;
                const plat::PixelRect r{left, y - height + 1, x - left, height};
                if (r.area() > best.area())
                    best = r;
            }
            stack.push_back(x);
        }
    }
    return best;
}

// The bounding box of the texels that are not all zero, over the whole texture (its padding
// too, which linear sampling at the content's edge reaches). Elsewhere a texel is transparent
// black, which blending over leaves the pixel as it was. The whole texture for opaque formats and
// masks, whose colour comes from the current colour rather than the texel.
plat::PixelRect visibleRect(const plat::TextureBitmap& b) {
    const auto w = static_cast<int>(b.width), h = static_cast<int>(b.height);
    if (b.format != plat::TextureBitmap::RGBA8888 || b.pixels.size() < static_cast<size_t>(w) * h * 4)
        return {0, 0, w, h};
    int x0 = w, x1 = -1, y0 = h, y1 = -1;
    for (int y = 0; y < h; ++y) {
        const uint8_t* row = b.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(w) * 4;
        int first = -1, last = -1;
        for (int x = 0; x < w; ++x) {
            uint32_t texel;
            std::memcpy(&texel, row + 4 * x, 4);
            // All four bytes are tested, not alpha alone, because premultiplied colour with zero
            // alpha can still brighten a pixel.
            if (texel != 0) {
                if (first < 0)
                    first = x;
                last = x;
            }
        }
        if (first < 0)
            continue;
        x0 = std::min(x0, first), x1 = std::max(x1, last);
        y0 = std::min(y0, y), y1 = y;
    }
    if (x1 < 0)
        return {};
    return {x0, y0, x1 - x0 + 1, y1 - y0 + 1};
}

} // namespace

std::unique_ptr<Texture2D> Texture2D::initWithImage(const plat::Image& image) {
    std::optional<plat::TextureBitmap> bitmap = image.textureBitmap();
    if (!bitmap) {
        plat::log(kImageIsNull);
        return nullptr;
    }
    return std::make_unique<Texture2D>(*bitmap);
}

Texture2D::Texture2D(const void* data, int pixelFormat, unsigned width, unsigned height,
                     plat::Size contentSize) {
    const size_t bpp = bytesPerPixel(pixelFormat);
    if (bpp == 0)
        throw std::invalid_argument("");
    plat::TextureBitmap bitmap;
    bitmap.format = pixelFormat;
    bitmap.width = width;
    bitmap.height = height;
    bitmap.contentSize = contentSize;
    bitmap.maxS = width ? static_cast<float>(contentSize.width / width) : 0;
    bitmap.maxT = height ? static_cast<float>(contentSize.height / height) : 0;
    // resize zero-fills, so null data gives an all-zero texture; otherwise data must hold this
    // many bytes, all of which are copied.
    bitmap.pixels.resize(static_cast<size_t>(width) * height * bpp);
    if (data && !bitmap.pixels.empty())
        std::memcpy(bitmap.pixels.data(), data, bitmap.pixels.size());
    texture_.upload(bitmap);
    opaque_ = opaqueRect(bitmap);
    visible_ = visibleRect(bitmap);
    size_ = contentSize;
    width_ = width;
    height_ = height;
    format_ = pixelFormat;
    maxS_ = bitmap.maxS;
    maxT_ = bitmap.maxT;
    // Counted last: a constructor that throws gets no destructor call to take the count back.
    ++gLive;
}

Texture2D::Texture2D(const plat::TextureBitmap& bitmap)
    : size_(bitmap.contentSize), width_(bitmap.width), height_(bitmap.height), format_(bitmap.format),
      maxS_(bitmap.maxS), maxT_(bitmap.maxT) {
    if (bytesPerPixel(bitmap.format) == 0)
        throw std::invalid_argument("");
    texture_.upload(bitmap);
    opaque_ = opaqueRect(bitmap);
    visible_ = visibleRect(bitmap);
    ++gLive;
}

Texture2D::~Texture2D() {
    --gLive;
}

long Texture2D::liveCount() {
    return gLive;
}

void Texture2D::drawQuad(const float vertices[12]) const {
    if (!texture_.isValid())
        return; // no texture to show: unbound texturing would paint a white quad
    // Same order as the vertices, lower y first. Row 0 is the image's top, so t = maxT goes to the
    // lower edge and the image stands upright with y pointing up.
    const GLfloat coordinates[8] = {0, maxT_, maxS_, maxT_, 0, 0, maxS_, 0};
    if (SceneRecorder* recorder = SceneRecorder::active()) {
        recorder->record(texture_.name(), texture_.serial(), nearest_ || pixelExact_, nearest_, vertices,
                         coordinates, opaqueCoordinates(), visibleCoordinates());
        return;
    }
    glBindTexture(GL_TEXTURE_2D, texture_.name());
    glVertexPointer(3, GL_FLOAT, 0, vertices);
    glTexCoordPointer(2, GL_FLOAT, 0, coordinates);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
}

std::array<float, 4> Texture2D::opaqueCoordinates() const {
    // The inset takes two texels off each dimension, so 2 or fewer leave nothing. A 64-texel block
    // at x = 0 in a width of 128 gives 1/128 to 63/128.
    if (opaque_.w <= 2 || opaque_.h <= 2 || width_ == 0 || height_ == 0)
        return {};
    const auto w = static_cast<float>(width_), h = static_cast<float>(height_);
    return {static_cast<float>(opaque_.x + 1) / w, static_cast<float>(opaque_.y + 1) / h,
            static_cast<float>(opaque_.x + opaque_.w - 1) / w,
            static_cast<float>(opaque_.y + opaque_.h - 1) / h};
}

std::array<float, 4> Texture2D::visibleCoordinates() const {
    if (width_ == 0 || height_ == 0 || visible_.isEmpty())
        return {};
    const auto w = static_cast<float>(width_), h = static_cast<float>(height_);
    // These may fall outside 0 to 1: a box filling a width of 128 gives -1/128 to 129/128.
    return {static_cast<float>(visible_.x - 1) / w, static_cast<float>(visible_.y - 1) / h,
            static_cast<float>(visible_.x + visible_.w + 1) / w, static_cast<float>(visible_.y + visible_.h + 1) / h};
}

void Texture2D::drawAtPoint(plat::Point p) const {
    const float w = static_cast<float>(width_) * maxS_;
    const float h = static_cast<float>(height_) * maxT_;
    const float x = static_cast<float>(p.x), y = static_cast<float>(p.y);
    const GLfloat vertices[12] = {x - w / 2, y - h / 2, 0, x + w / 2, y - h / 2, 0,
                                  x - w / 2, y + h / 2, 0, x + w / 2, y + h / 2, 0};
    drawQuad(vertices);
}

void Texture2D::drawAtPixelPoint(plat::Point p) {
    const double w = static_cast<double>(width_) * maxS_, h = static_cast<double>(height_) * maxT_;
    auto whole = [](double v) { return v == std::floor(v); };
    // Textures already set to nearest must leave here, or the reset at the end would turn them
    // linear. The corner must be whole as well as the size: a width of 101 centred at 160 starts
    // at 109.5 and stays linear, while centred at 160.5 it starts at 110.
    if (nearest_ || !whole(w) || !whole(h) || !whole(p.x - w / 2) || !whole(p.y - h / 2)) {
        drawAtPoint(p);
        return;
    }
    if (SceneRecorder::active()) { // the recorder sets the sampling when it draws
        // drawQuad reads the flag during this call; it is cleared at once so that the next
        // drawAtPoint is recorded as linear again.
        pixelExact_ = true;
        drawAtPoint(p);
        pixelExact_ = false;
        return;
    }
    // Filtering belongs to the GL texture object and would outlast this draw, hence the switch
    // back.
    texture_.setNearestFiltering(true);
    drawAtPoint(p);
    texture_.setNearestFiltering(false);
}

void Texture2D::drawInRect(const plat::Rect& r) const {
    const float x0 = static_cast<float>(r.minX()), y0 = static_cast<float>(r.minY());
    const float x1 = static_cast<float>(r.maxX()), y1 = static_cast<float>(r.maxY());
    const GLfloat vertices[12] = {x0, y0, 0, x1, y0, 0, x0, y1, 0, x1, y1, 0};
    drawQuad(vertices);
}

void Texture2D::setNearestFiltering() {
    texture_.setNearestFiltering(true);
    // drawAtPixelPoint and drawQuad read this flag; nothing in the class clears it, so the choice
    // lasts as long as the object.
    nearest_ = true;
}

std::string Texture2D::description() const {
    char line[160];
    std::snprintf(line, sizeof line,
                  "<%s = %8p | Name = %i | Dimensions = %lux%lu | Coordinates = (%.2f, %.2f)>", "Texture2D",
                  static_cast<const void*>(this), static_cast<int>(name()), width_, height_,
                  static_cast<double>(maxS_), static_cast<double>(maxT_));
    return line;
}

} // namespace game
