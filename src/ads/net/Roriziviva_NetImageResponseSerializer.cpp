/*
 * Builds a NetImage from a response body once the inherited gate has let the response through.
 * With inflation off, a single general decode is the whole path. With it on, a PNG or JPEG is
 * decoded twice: first as a bitmap to draw from, then generally for the orientation and for the
 * fallback answer when drawing is skipped or fails. Other bodies are drawn from the general
 * decode's own bitmap. The scale and the inflation switch are the settings that copying and
 * archiving carry over.
 */
#include "ads/net/Roriziviva_NetImageResponseSerializer.h"

#include <mutex>

#include "ads/net/RZWebImageCache.h"
#include "platform/Device.h"
#include "platform/net/URLResponse.h"

namespace ads {

namespace {

std::mutex& Roriziviva_NetImageDecodeLock() {
    static std::mutex lock;
    return lock;
}

// The pixel rule of the drawing context: no alpha becomes an unused first byte; unused bytes
// stay where they are; any alpha becomes premultiplied and first. The other bits (byte order)
// stay.
uint32_t inflatedBitmapInfo(uint32_t info) {
    uint32_t alpha = info & NetBitmap::kAlphaInfoMask;
    if (alpha == NetBitmap::AlphaNone)
        alpha = NetBitmap::AlphaNoneSkipFirst;
    else if (alpha != NetBitmap::AlphaNoneSkipLast && alpha != NetBitmap::AlphaNoneSkipFirst)
        alpha = NetBitmap::AlphaPremultipliedFirst;
    return (info & ~NetBitmap::kAlphaInfoMask) | alpha;
}

} // namespace

std::optional<NetImage> af_safeImageWithData(const std::string& data) {
    // The lock is held until the result is built, so the whole decode runs inside it. The mutex is
    // not recursive: nothing that runs under it may call this function again.
    std::lock_guard lock(Roriziviva_NetImageDecodeLock());
    return NetImage::decode(data, RZWebImageCache::kMaxImagePixels);
}

std::optional<NetImage> Roriziviva_NetScaledImageFromData(const std::string& data, double scale) {
    std::optional<NetImage> image = af_safeImageWithData(data);
    if (image && !image->hasFrames())
        image->scale = scale;
    return image;
}

std::shared_ptr<Roriziviva_NetImageResponseSerializer> Roriziviva_NetImageResponseSerializer::serializer() {
    return std::make_shared<Roriziviva_NetImageResponseSerializer>();
}

// The screen scale is read once, here; a later change of screen is not followed unless
// setImageScale is called.
Roriziviva_NetImageResponseSerializer::Roriziviva_NetImageResponseSerializer()
    : imageScale_(plat::Device::screenScale()) {
    setAcceptableContentTypes(std::set<std::string>{"image/tiff", "image/jpeg", "image/gif", "image/png",
                                                    "image/ico", "image/x-icon", "image/bmp", "image/x-bmp",
                                                    "image/x-xbitmap", "image/x-win-bitmap"});
}

// The size limit counts pixels in total, not per side: 2048 by 512 is exactly 1048576 and is still
// drawn, while 1025 by 1024 is returned as decoded.
std::any Roriziviva_NetImageResponseSerializer::responseObjectForResponse(
    const plat::net::URLResponse* response, const std::string& data, ResponseError* error) const {
    if (!passesDecodingGate(response, data, error))
        return {};
    // Turns a missing image into an empty any, so callers test has_value and never find an any
    // that holds an empty optional.
    auto answer = [](std::optional<NetImage> image) {
        return image ? std::any(std::move(*image)) : std::any();
    };
    if (!automaticallyInflatesResponseImage_)
        return answer(Roriziviva_NetScaledImageFromData(data, imageScale_));
    if (data.empty())
        return {};
    // 1. Decoded in its own layout by its type; a CMYK JPEG is not drawn from here.
    std::optional<NetBitmap> bitmap;
    // Without a response the type is an empty string, which matches neither branch and leaves the
    // work to the general decode.
    const std::string type = response ? response->mimeType : std::string();
    if (type == "image/png") {
        bitmap = NetBitmap::decodePNG(data, RZWebImageCache::kMaxImagePixels);
    } else if (type == "image/jpeg") {
        bitmap = NetBitmap::decodeJPEG(data, RZWebImageCache::kMaxImagePixels);
        if (bitmap && bitmap->model == NetBitmap::ColorModel::CMYK)
            bitmap.reset();
    }
    // 2. The general decode: the orientation, and what is answered when nothing is drawn.
    std::optional<NetImage> decoded = Roriziviva_NetScaledImageFromData(data, imageScale_);
    // 3.
    if (!bitmap) {
        // Reached for other types, a failed typed decode or a dropped CMYK bitmap. With no image
        // or an animated one there is nothing to draw, so the general result is the answer.
        if (!decoded || decoded->hasFrames())
            return answer(std::move(decoded));
        bitmap = decoded->bitmap();
    }
    // 4.
    if (uint64_t(bitmap->width) * uint64_t(bitmap->height) > kMaximumInflatedPixels ||
        bitmap->bitsPerComponent > 8)
        return answer(std::move(decoded));
    // 5, 6.
    std::optional<NetBitmap> drawn = bitmap->drawnRGB(inflatedBitmapInfo(bitmap->bitmapInfo));
    // A failed draw is not reported as an error; the caller gets the undrawn image instead.
    if (!drawn)
        return answer(std::move(decoded));
    // 7.
    NetImage inflated;
    inflated.frames.push_back(std::make_shared<const NetBitmap>(std::move(*drawn)));
    inflated.scale = imageScale_;
    // Only the general decode is asked for an orientation; if it failed while the typed decode
    // succeeded, zero is used.
    inflated.orientation = decoded ? decoded->orientation : 0;
    return inflated;
}

std::shared_ptr<NetURLResponseSerialization> Roriziviva_NetImageResponseSerializer::copy() const {
    // The constructor puts in the screen's scale and the standard type list; the source's two
    // settings then replace the defaults.
    auto copy = std::make_shared<Roriziviva_NetImageResponseSerializer>();
    copy->imageScale_ = imageScale_;
    copy->automaticallyInflatesResponseImage_ = automaticallyInflatesResponseImage_;
    return copy;
}

plat::Value Roriziviva_NetImageResponseSerializer::encodeWithCoder() const {
    plat::Value archive = Roriziviva_NetHTTPResponseSerializer::encodeWithCoder();
    archive["imageScale"] = imageScale_;
    archive["automaticallyInflatesResponseImage"] = automaticallyInflatesResponseImage_;
    return archive;
}

// A missing key or a value of the wrong kind leaves the current setting alone. An archived scale
// of 0 or below is ignored too, so the scale from the constructor stays.
void Roriziviva_NetImageResponseSerializer::initWithCoder(const plat::Value& archive) {
    Roriziviva_NetHTTPResponseSerializer::initWithCoder(archive);
    if (!archive.is_object())
        return;
    if (const auto it = archive.find("imageScale");
        it != archive.end() && it->is_number() && it->get<double>() > 0)
        imageScale_ = it->get<double>();
    if (const auto it = archive.find("automaticallyInflatesResponseImage");
        it != archive.end() && it->is_boolean())
        automaticallyInflatesResponseImage_ = it->get<bool>();
}

} // namespace ads
