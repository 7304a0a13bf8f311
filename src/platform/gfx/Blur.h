#pragma once
// A blur on the CPU: three box passes per axis (close to a Gaussian of the same radius) over
// premultiplied RGBA, edges clamped. Used where a frame is blurred behind a view.
#include "platform/gfx/Image.h"

namespace plat {

// `radius` in pixels; 0 or an empty image gives the image back.
Image boxBlur(const Image& image, int radius, int passes = 3);

} // namespace plat
