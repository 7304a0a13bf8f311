#pragma once
// Private to the view layer: a web page's picture (cairo ARGB32 rows) turned into the web
// view's texture. Unchanged pictures are noticed and cost no upload.
#include <cstdint>
#include <vector>

namespace plat {
class Texture;
}

namespace plat::ui::detail {

struct PageSnapshot {
    std::vector<uint8_t> rgba; // the last picture, premultiplied RGBA, packed rows
    int width = 0, height = 0;
    unsigned uploads = 0;

    // Takes a new picture; false when it is the same as the last one.
    bool take(const uint8_t* argb, int stride, int width, int height);
    void upload(Texture& texture) const;
};

} // namespace plat::ui::detail
