// Feeds arbitrary bodies to the image response serializer: its PNG, JPEG (with Exif) and GIF
// decoders in their own layouts, and the drawing of what they give. The first byte picks the
// content type and whether the image is drawn. Whatever comes back must be as large as it says,
// within an ad image's pixel bound, and readable pixel by pixel.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ads/net/RZWebImageCache.h"
#include "ads/net/Roriziviva_NetImageResponseSerializer.h"
#include "platform/net/URLResponse.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    const uint8_t knobs = data[0];
    static const char* kTypes[] = {"image/png", "image/jpeg", "image/gif", "image/x-icon"};
    plat::net::URLResponse response;
    response.url = "https://ads.example/image";
    response.statusCode = 200;
    response.allHeaderFields.set("Content-Type", kTypes[knobs & 3]);
    response.deriveFields();
    static const auto serializer = [] {
        auto s = ads::Roriziviva_NetImageResponseSerializer::serializer();
        s->setImageScale(2);
        return s;
    }();
    serializer->setAutomaticallyInflatesResponseImage((knobs & 4) == 0);
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    ads::ResponseError error;
    const std::any object = serializer->responseObjectForResponse(&response, body, &error);
    const auto* image = std::any_cast<ads::NetImage>(&object);
    if (!image)
        return 0;
    if (image->frames.empty())
        std::abort();
    uint64_t pixels = 0;
    for (const auto& frame : image->frames) {
        if (frame->width <= 0 || frame->height <= 0 ||
            frame->bytes.size() < frame->bytesPerRow * frame->height ||
            frame->bytesPerRow * 8 < static_cast<size_t>(frame->width) * frame->bitsPerPixel)
            std::abort();
        pixels += uint64_t(frame->width) * uint64_t(frame->height);
        (void)frame->pixel(frame->width - 1, frame->height - 1);
    }
    if (pixels > ads::RZWebImageCache::kMaxImagePixels)
        std::abort();
    if (pixels <= 64 * 64)
        (void)image->image();
    return 0;
}
