#pragma once
// Turns image responses into an image at the screen's scale and, by default, decodes it at once
// into a freshly drawn RGB bitmap of its own (inflation), so that the first draw does no
// decoding. A PNG or JPEG answer is first decoded in its own layout by its type (a CMYK JPEG is
// left to the general decoder); the drawn bitmap keeps the decoded one's size, bits and byte
// order, its alpha rewritten (none becomes an unused first byte, unused bytes stay, any alpha
// becomes premultiplied and first). Animated images, images above 1024 x 1024 pixels and those
// of more than 8 bits per component come back decoded but not drawn. Nothing above an ad
// image's pixel bound is decoded at all. Every decode from data runs under one process-wide lock.
// PNG, JPEG and GIF are decoded; the other listed types give no image.
#include <optional>

#include "ads/net/NetBitmap.h"
#include "ads/net/Roriziviva_NetHTTPResponseSerializer.h"

namespace ads {

class Roriziviva_NetImageResponseSerializer : public Roriziviva_NetHTTPResponseSerializer {
public:
    static constexpr uint64_t kMaximumInflatedPixels = 1024 * 1024;

    static std::shared_ptr<Roriziviva_NetImageResponseSerializer> serializer();
    Roriziviva_NetImageResponseSerializer();

    double imageScale() const { return imageScale_; }
    void setImageScale(double scale) { imageScale_ = scale; }
    bool automaticallyInflatesResponseImage() const { return automaticallyInflatesResponseImage_; }
    void setAutomaticallyInflatesResponseImage(bool on) { automaticallyInflatesResponseImage_ = on; }

    // A NetImage, or nothing for a refused type, an empty body (when inflating) or data that is
    // no image.
    std::any responseObjectForResponse(const plat::net::URLResponse* response, const std::string& data,
                                       ResponseError* error) const override;
    std::shared_ptr<NetURLResponseSerialization> copy() const override;
    plat::Value encodeWithCoder() const override;
    void initWithCoder(const plat::Value& archive) override;

private:
    double imageScale_;
    bool automaticallyInflatesResponseImage_ = true;
};

// Decodes under the process-wide decode lock.
std::optional<NetImage> af_safeImageWithData(const std::string& data);
// Decoded, then a still image given the scale; an animated one comes back as decoded.
std::optional<NetImage> Roriziviva_NetScaledImageFromData(const std::string& data, double scale);

} // namespace ads
