#include "ads/net/Roriziviva_NetImageResponseSerializer.h"

#include <mutex>

#include "platform/Device.h"
#include "platform/net/URLResponse.h"

namespace ads {

namespace {

std::mutex& Roriziviva_NetImageDecodeLock() {
    static std::mutex lock;
    return lock;
}

// Bits per component as the file declares them: a PNG's IHDR bit depth; 8 for anything else
// (our JPEG decoder reads 8-bit baseline and progressive files only).
int declaredBitsPerComponent(const std::string& data) {
    static const char kPNG[] = "\x89PNG\r\n\x1a\n";
    if (data.size() > 24 && data.compare(0, 8, kPNG, 8) == 0)
        return static_cast<unsigned char>(data[24]);
    return 8;
}

} // namespace

std::optional<plat::Image> af_safeImageWithData(const std::string& data, double scale) {
    std::lock_guard lock(Roriziviva_NetImageDecodeLock());
    plat::Error ignored; // undecodable data gives no error of its own
    return plat::Image::decode(data.data(), data.size(), &ignored, "response image", scale);
}

std::optional<plat::Image> Roriziviva_NetScaledImageFromData(const std::string& data, double scale) {
    std::optional<plat::Image> image = af_safeImageWithData(data, scale);
    if (!image || image->isNull())
        return std::nullopt;
    return image;
}

std::shared_ptr<Roriziviva_NetImageResponseSerializer> Roriziviva_NetImageResponseSerializer::serializer() {
    return std::make_shared<Roriziviva_NetImageResponseSerializer>();
}

Roriziviva_NetImageResponseSerializer::Roriziviva_NetImageResponseSerializer()
    : imageScale_(plat::Device::screenScale()) {
    setAcceptableContentTypes(std::set<std::string>{"image/tiff", "image/jpeg", "image/gif", "image/png",
                                                    "image/ico", "image/x-icon", "image/bmp", "image/x-bmp",
                                                    "image/x-xbitmap", "image/x-win-bitmap"});
}

std::any Roriziviva_NetImageResponseSerializer::responseObjectForResponse(
    const plat::net::URLResponse* response, const std::string& data, ResponseError* error) const {
    if (!passesDecodingGate(response, data, error))
        return {};
    if (!automaticallyInflatesResponseImage_) {
        std::optional<plat::Image> image = Roriziviva_NetScaledImageFromData(data, imageScale_);
        return image ? std::any(*image) : std::any();
    }
    if (data.empty())
        return {};
    std::optional<plat::Image> decoded = Roriziviva_NetScaledImageFromData(data, imageScale_);
    if (!decoded)
        return {};
    const uint64_t pixels = uint64_t(decoded->pixelWidth()) * uint64_t(decoded->pixelHeight());
    if (pixels > kMaximumInflatedPixels || declaredBitsPerComponent(data) > 8)
        return *decoded;
    // Inflate: draw the pixels once into a bitmap of our own (premultiplied, alpha kept), so
    // nothing is decoded again when the image is first drawn.
    const int w = decoded->pixelWidth(), h = decoded->pixelHeight();
    std::vector<uint8_t> bitmap(decoded->pixels(), decoded->pixels() + size_t(w) * size_t(h) * 4);
    return plat::Image::fromPremultipliedRGBA(w, h, std::move(bitmap), decoded->kind(), imageScale_);
}

std::shared_ptr<NetURLResponseSerialization> Roriziviva_NetImageResponseSerializer::copy() const {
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
