#pragma once
// What the rows of the native more-apps list share: the cell dictionary with the images loaded
// for it, the protocol every kind of row adopts (fill from the dictionary, report a click with
// optional touch coordinates), and the background every banner-like row draws. Main thread.
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "platform/Value.h"
#include "platform/gfx/Geometry.h"
#include "platform/gfx/Image.h"

namespace plat {
class Canvas;
}

namespace ads {

// One cell dictionary of the response with its images: each entry of its "assets" that loaded,
// by asset key ("portrait", "landscape", "icon"), and the list's own button images.
struct RZMoreAppsCellMeta {
    plat::Value fields = plat::Value::object();
    std::map<std::string, plat::Image> assetImages;
    plat::Image playButton, installButton; // null when the list has none

    plat::Image assetImage(const std::string& key) const {
        auto it = assetImages.find(key);
        return it == assetImages.end() ? plat::Image() : it->second;
    }
    // The string under `key`, empty when it is missing or not a string.
    std::string string(const std::string& key) const {
        auto it = fields.find(key);
        return it != fields.end() && it->is_string() ? it->get<std::string>() : std::string();
    }
};

class RZNativeMoreAppsTableViewCellProtocol {
public:
    // Coordinates of the touch ("x", "y", "w", "h"), when the row knows them.
    using ClickCallback = std::function<void(const std::optional<plat::Value>& coordinates)>;

    virtual ~RZNativeMoreAppsTableViewCellProtocol() = default;
    virtual void prepareWithCellMeta(const RZMoreAppsCellMeta& meta, long index) = 0;
    const ClickCallback& clickCallback() const { return clickCallback_; }
    void setClickCallback(ClickCallback callback) { clickCallback_ = std::move(callback); }

protected:
    void reportClick(const std::optional<plat::Value>& coordinates) const {
        if (clickCallback_)
            clickCallback_(coordinates);
    }

private:
    ClickCallback clickCallback_;
};

// A vertical grey gradient over the rectangle's height.
void RZMoreAppsDrawCellGradient(plat::Canvas& canvas, const plat::Rect& rect);
// A light line along the top and a darker one along the bottom of the rectangle.
void RZMoreAppsDrawCellSeparators(plat::Canvas& canvas, const plat::Rect& rect);

} // namespace ads
