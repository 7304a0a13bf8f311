// Feeds arbitrary bytes to the image decoder the image cache runs on every downloaded asset and
// cached file (PNG and JPEG through libpng and libjpeg). A decoded image must be as large as it
// says and convert to texture pixels; anything else must come back as an error, never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "platform/Error.h"
#include "platform/gfx/Image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    plat::Error error;
    auto image = plat::Image::decode(data, size, &error, "asset");
    if (!image) {
        if (error.domain != plat::Image::kErrorDomain)
            std::abort();
        return 0;
    }
    const int width = image->pixelWidth(), height = image->pixelHeight();
    if (width <= 0 || height <= 0 || static_cast<uint64_t>(width) * height > plat::Image::kMaxPixels)
        std::abort();
    // The last pixel is readable, and small images go all the way to texture pixels.
    (void)image->pixel(width - 1, height - 1);
    if (static_cast<uint64_t>(width) * height <= 1024 * 1024 && !image->textureBitmap())
        std::abort();
    return 0;
}
