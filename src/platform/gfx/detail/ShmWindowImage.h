#pragma once
// Private to the graphics library: a window's pixels shown through an X shared-memory image on
// an X connection of its own. SDL's window surface does the same but waits for the server at
// every update (a round trip a frame); here a put asks for the server's word that it is done
// and goes on, and only the next write into the image waits for that word, which a frame later
// has long arrived. Completion events come on this connection only, so the event loop on SDL's
// never sees them. Main thread only.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/gfx/Damage.h"

namespace plat::detail {

class ShmWindowImage {
public:
    // Null where the display cannot be opened again, has no shared memory (a remote server), or
    // the window's pixels are not 32-bit with blue in the lowest byte; then SDL's surface serves.
    static std::unique_ptr<ShmWindowImage> create(const char* displayName, unsigned long window, int width,
                                                  int height);
    ~ShmWindowImage();
    ShmWindowImage(const ShmWindowImage&) = delete;
    ShmWindowImage& operator=(const ShmWindowImage&) = delete;

    // The image's pixels (BGRX, top row first, stride() bytes a row), once the server has read
    // the last put: writing them never changes a picture it is still copying. Null when the
    // connection is lost.
    uint8_t* pixels();
    size_t stride() const { return stride_; }
    int width() const { return width_; }
    int height() const { return height_; }
    // Shows these rectangles of the image (window pixels, top row 0) at the same place in the
    // window, without waiting for the server. False when the connection is lost.
    bool put(const std::vector<PixelRect>& rects);
    // Waits until the server has read the last put. False when the connection is lost.
    bool waitForLastPut();

private:
    ShmWindowImage() = default;
    struct X;
    std::unique_ptr<X> x_;
    size_t stride_ = 0;
    int width_ = 0, height_ = 0;
    bool putPending_ = false;
    bool broken_ = false;
};

} // namespace plat::detail
