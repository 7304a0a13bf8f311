/*
 * Creates, fills and moves GL textures. Both upload paths go through ensure, which keeps the
 * current texture when size and format match and otherwise replaces it; they then record the
 * content size, its share of the texture and a fresh serial. The stored context generation tells
 * whether the GL name still means this texture, so names from a lost context are forgotten, not
 * deleted. Code that binds a texture here puts the caller's binding back afterwards.
 */
#include "platform/gfx/Texture.h"

#include <utility>
#include <vector>

#include "platform/gfx/Image.h"
#include "platform/gfx/detail/GL.h"

namespace plat {
namespace {

uint64_t gSerials = 0; // main thread only, as every texture

// Rounds up: 100 gives 128, 64 stays 64. Positive int sizes need at most 2^31, so the shift does
// not overflow.
unsigned nextPowerOfTwo(unsigned v) {
    unsigned p = 1;
    while (p < v)
        p <<= 1;
    return p;
}

void formatToGL(int format, GLenum& glFormat, GLenum& type) {
    switch (format) {
    case TextureBitmap::RGB565:
        glFormat = GL_RGB, type = GL_UNSIGNED_SHORT_5_6_5;
        break;
    case TextureBitmap::A8:
        glFormat = GL_ALPHA, type = GL_UNSIGNED_BYTE;
        break;
    default:
        glFormat = GL_RGBA, type = GL_UNSIGNED_BYTE;
        break;
    }
}

} // namespace

Texture::~Texture() {
    reset();
}

// The members start at their defaults, so the assignment finds no texture of its own to delete.
Texture::Texture(Texture&& other) noexcept {
    *this = std::move(other);
}

Texture& Texture::operator=(Texture&& other) noexcept {
    if (this != &other) {
        reset();
        // Zeroing the source's name passes ownership; otherwise both objects would delete the same
        // texture.
        name_ = std::exchange(other.name_, 0);
        generation_ = other.generation_;
        serial_ = other.serial_;
        width_ = other.width_;
        height_ = other.height_;
        format_ = other.format_;
        contentSize_ = other.contentSize_;
        maxS_ = other.maxS_;
        maxT_ = other.maxT_;
    }
    return *this;
}

void Texture::reset() {
    // In a newer context the same number may belong to another texture, so it is deleted only in
    // its own.
    if (name_ && generation_ == gl::contextGeneration()) {
        GLuint n = name_;
        glDeleteTextures(1, &n);
    }
    name_ = 0;
    width_ = height_ = 0;
    format_ = 0;
}

// False means either that the old texture fits and `pixels` were not used, or that no context is
// live; upload tells the two apart by name_.
bool Texture::ensure(unsigned width, unsigned height, int format, const void* pixels) {
    if (name_ && generation_ != gl::contextGeneration())
        name_ = 0; // its context is gone
    if (name_ && width == width_ && height == height_ && format == format_)
        return false;
    reset();
    if (gl::contextGeneration() == 0)
        return false;
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    GLuint n = 0;
    glGenTextures(1, &n);
    glBindTexture(GL_TEXTURE_2D, n);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    GLenum glFormat, type;
    formatToGL(format, glFormat, type);
    // Given its pixels at once, the texture is not first cleared and then overwritten.
    if (pixels)
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, static_cast<GLint>(glFormat), static_cast<GLsizei>(width),
                 static_cast<GLsizei>(height), 0, glFormat, type, pixels);
    if (pixels)
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    name_ = n;
    generation_ = gl::contextGeneration();
    width_ = width;
    height_ = height;
    format_ = format;
    return true;
}

void Texture::upload(const TextureBitmap& bitmap) {
    // A buffer that is too short would make GL read past its end, so a wrong length is refused
    // before anything changes.
    if (bitmap.pixels.size() != static_cast<size_t>(bitmap.width) * bitmap.height * bitmap.bytesPerPixel())
        return;
    const bool made = ensure(bitmap.width, bitmap.height, bitmap.format, bitmap.pixels.data());
    if (!name_)
        return;
    if (!made) {
        GLint previous = 0;
        glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
        glBindTexture(GL_TEXTURE_2D, name_);
        GLenum glFormat, type;
        formatToGL(bitmap.format, glFormat, type);
        // Rows are packed without padding: at GL's default alignment of 4, an A8 row 3 bytes wide
        // would be read as 4.
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(bitmap.width),
                        static_cast<GLsizei>(bitmap.height), glFormat, type, bitmap.pixels.data());
        glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    }
    serial_ = ++gSerials;
    contentSize_ = bitmap.contentSize;
    maxS_ = bitmap.maxS;
    maxT_ = bitmap.maxT;
}

void Texture::uploadRGBA(const uint8_t* pixels, int width, int height, size_t stride) {
    if (!pixels || width <= 0 || height <= 0)
        return;
    const unsigned tw = nextPowerOfTwo(static_cast<unsigned>(width)),
                   th = nextPowerOfTwo(static_cast<unsigned>(height));
    // A new texture made without pixels has undefined contents; the image and its border are
    // written below whether it is new or reused.
    ensure(tw, th, TextureBitmap::RGBA8888);
    if (!name_)
        return;
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    glBindTexture(GL_TEXTURE_2D, name_);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    if (stride == static_cast<size_t>(width) * 4) {
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels);
    } else {
        // OpenGL ES 1.1 has no unpack row length, so rows with gaps between them go up one at a
        // time.
        for (int y = 0; y < height; ++y)
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, y, width, 1, GL_RGBA, GL_UNSIGNED_BYTE, pixels + y * stride);
    }
    // Clear a one-texel border beyond the content so linear filtering at its edges reads nothing.
    if (static_cast<unsigned>(width) < tw) {
        std::vector<uint8_t> column(static_cast<size_t>(height) * 4, 0);
        glTexSubImage2D(GL_TEXTURE_2D, 0, width, 0, 1, height, GL_RGBA, GL_UNSIGNED_BYTE, column.data());
    }
    // One texel wider than the content, to cover the corner too: 100 x 50 in 128 x 64 clears
    // column 100 for 50 rows, then row 50 for 101 texels.
    if (static_cast<unsigned>(height) < th) {
        std::vector<uint8_t> row(static_cast<size_t>(std::min<unsigned>(tw, width + 1)) * 4, 0);
        glTexSubImage2D(GL_TEXTURE_2D, 0, 0, height, std::min<int>(static_cast<int>(tw), width + 1), 1,
                        GL_RGBA, GL_UNSIGNED_BYTE, row.data());
    }
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
    serial_ = ++gSerials;
    contentSize_ = {static_cast<double>(width), static_cast<double>(height)};
    // The content's far edge in texture coordinates: 100 / 128 = 0.78125.
    maxS_ = static_cast<float>(width) / static_cast<float>(tw);
    maxT_ = static_cast<float>(height) / static_cast<float>(th);
}

// The filter belongs to the GL texture: it survives uploads that reuse it, but one newly made by
// ensure starts linear again.
void Texture::setNearestFiltering(bool nearest) {
    if (!name_ || generation_ != gl::contextGeneration())
        return;
    GLint previous = 0;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &previous);
    glBindTexture(GL_TEXTURE_2D, name_);
    const GLint filter = nearest ? GL_NEAREST : GL_LINEAR;
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(previous));
}

} // namespace plat
