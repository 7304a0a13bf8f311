#pragma once
// Turns image responses into a plat::Image at the screen's scale and, by default, decodes it at
// once into a freshly drawn bitmap of its own (inflation), so that the first draw does no
// decoding. Images above 1024 x 1024 pixels or with more than 8 bits per component are handed
// back decoded but not inflated. Every decode of this file runs under one process-wide lock.
// PNG and JPEG are decoded (plat::Image); the other listed types give no image.
#include <optional>

#include "ads/net/Roriziviva_NetHTTPResponseSerializer.h"
#include "platform/gfx/Image.h"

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

    // A plat::Image, or nothing for a refused type, an empty body (when inflating) or data
    // that is no image.
    std::any responseObjectForResponse(const plat::net::URLResponse* response, const std::string& data,
                                       ResponseError* error) const override;
    std::shared_ptr<NetURLResponseSerialization> copy() const override;
    plat::Value encodeWithCoder() const override;
    void initWithCoder(const plat::Value& archive) override;

private:
    double imageScale_;
    bool automaticallyInflatesResponseImage_ = true;
};

// Decodes under the process-wide decode lock, at the given scale.
std::optional<plat::Image> af_safeImageWithData(const std::string& data, double scale = 1);
// Decoded at the scale; nullopt for data that is no PNG or JPEG.
std::optional<plat::Image> Roriziviva_NetScaledImageFromData(const std::string& data, double scale);

} // namespace ads
