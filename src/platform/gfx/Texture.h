#pragma once
// An OpenGL texture owned by one object: made from texture pixels (see Image::textureBitmap)
// or from premultiplied RGBA rows, deleted with its owner while the context that made it is
// still the live one. Main thread, with the GL surface's context current.
#include <cstdint>

#include "platform/gfx/Geometry.h"

namespace plat {

struct TextureBitmap;

class Texture {
public:
    Texture() = default;
    explicit Texture(const TextureBitmap& bitmap) { upload(bitmap); }
    ~Texture();
    Texture(Texture&& other) noexcept;
    Texture& operator=(Texture&& other) noexcept;
    Texture(const Texture&) = delete;
    Texture& operator=(const Texture&) = delete;

    // Replaces the contents; keeps the GL name when the size and format stay the same.
    void upload(const TextureBitmap& bitmap);
    // Premultiplied RGBA rows (`stride` bytes apart), placed top-left in a power-of-two texture.
    void uploadRGBA(const uint8_t* pixels, int width, int height, size_t stride);
    void setNearestFiltering(bool nearest);
    void reset();

    bool isValid() const { return name_ != 0; }
    unsigned name() const { return name_; }
    unsigned width() const { return width_; } // pixels, a power of two
    unsigned height() const { return height_; }
    int format() const { return format_; } // TextureBitmap::Format
    Size contentSize() const { return contentSize_; }
    float maxS() const { return maxS_; }
    float maxT() const { return maxT_; }
    // Changes whenever the pixels do (every upload; a new texture never repeats an old one's),
    // so drawing that compares frames can tell a new picture under a reused GL name.
    uint64_t serial() const { return serial_; }

private:
    // True when it made a new texture, filled with `pixels` (unpack alignment 1) where given.
    bool ensure(unsigned width, unsigned height, int format, const void* pixels = nullptr);
    unsigned name_ = 0;
    uint64_t generation_ = 0;
    uint64_t serial_ = 0;
    unsigned width_ = 0, height_ = 0;
    int format_ = 0;
    Size contentSize_;
    float maxS_ = 0, maxT_ = 0;
};

} // namespace plat
