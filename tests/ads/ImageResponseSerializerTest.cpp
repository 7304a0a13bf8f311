#include <gtest/gtest.h>

#include "ImageTestSupport.h"
#include "ads/net/RZWebImageCache.h"
#include "ads/net/Roriziviva_NetImageResponseSerializer.h"
#include "platform/net/URLResponse.h"

using namespace ads;

namespace {

plat::net::URLResponse response(const std::string& type) {
    plat::net::URLResponse r;
    r.url = "http://127.0.0.1/img";
    r.statusCode = 200;
    r.allHeaderFields.set("Content-Type", type);
    r.deriveFields();
    return r;
}

std::optional<NetImage> serialize(const std::string& type, const std::string& body, bool inflate = true,
                                  double scale = 2) {
    auto serializer = Roriziviva_NetImageResponseSerializer::serializer();
    serializer->setAutomaticallyInflatesResponseImage(inflate);
    serializer->setImageScale(scale);
    const plat::net::URLResponse r = response(type);
    ResponseError error;
    const std::any object = serializer->responseObjectForResponse(&r, body, &error);
    EXPECT_FALSE(error) << error->localizedDescription();
    if (const auto* image = std::any_cast<NetImage>(&object))
        return *image;
    return std::nullopt;
}

std::string repeated(const std::string& sample, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i)
        out += sample;
    return out;
}

std::vector<uint8_t> bytesOf(const std::string& s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

// The drawn bitmap's first pixel, as its four bytes in memory.
std::string firstWord(const NetBitmap& b) {
    return std::string(b.bytes.begin(), b.bytes.begin() + 4);
}

} // namespace

// Each kind of image the serializer meets, and what it answers: a still image comes back drawn
// into a 32-bit RGB bitmap whose alpha is the decoded one's rewritten (none: an unused first byte;
// any alpha: premultiplied and first), at the serializer's scale; an animated one, one larger than
// 1024 x 1024 pixels or of 16 bits a component comes back as decoded.
TEST(ImageResponseSerializerTest, EachKindOfImageIsDrawnOrPassedOnAsTheRulesSay) {
    const std::string rgba = std::string("\xff\x00\x00\x80", 4); // half-transparent red
    struct Case {
        const char* what;
        const char* type;
        std::string body;
        bool drawn;
        uint32_t alphaInfo;
        std::string word; // first pixel's bytes, or the decoded bitmap's bits per component
        int frames = 1;
        int orientation = 0;
    };
    const std::vector<uint8_t> cmyk = {0, 255, 255, 0}; // red, stored as Adobe does (inverted)
    std::vector<uint8_t> adobe;
    for (uint8_t v : cmyk)
        adobe.push_back(static_cast<uint8_t>(255 - v));
    const Case cases[] = {
        {"RGBA PNG", "image/png", adstest::pngOf(4, 3, 6, 8, repeated(rgba, 12)), true,
         NetBitmap::AlphaPremultipliedFirst, std::string("\x80\x80\x00\x00", 4)},
        {"RGB PNG", "image/png", adstest::pngOf(4, 3, 2, 8, repeated(std::string("\x00\x80\xff", 3), 12)),
         true, NetBitmap::AlphaNoneSkipFirst, std::string("\xff\x00\x80\xff", 4)},
        {"grey PNG", "image/png", adstest::pngOf(2, 2, 0, 8, "\x40\x40\x40\x40"), true,
         NetBitmap::AlphaNoneSkipFirst, std::string("\xff\x40\x40\x40", 4)},
        {"PNG sent as a JPEG", "image/jpeg", adstest::pngOf(2, 2, 0, 8, "\x40\x40\x40\x40"), true,
         NetBitmap::AlphaNoneSkipFirst, std::string("\xff\x40\x40\x40", 4)},
        {"16-bit PNG", "image/png", adstest::pngOf(2, 1, 2, 16, std::string(12, '\x7f')), false,
         NetBitmap::AlphaNone, "16"},
        {"PNG of 1024 x 1024", "image/png", adstest::blankPNG(1024, 1024, "a"), true,
         NetBitmap::AlphaPremultipliedFirst, std::string(4, '\0')},
        {"PNG of 1025 x 1024", "image/png", adstest::blankPNG(1025, 1024, "b"), false, NetBitmap::AlphaLast,
         "8"},
        {"RGB JPEG turned right", "image/jpeg", adstest::jpegOf(8, 8, 3, std::vector<uint8_t>(192, 0xff), 6),
         true, NetBitmap::AlphaNoneSkipFirst, std::string("\xff\xff\xff\xff", 4), 1, 3},
        {"CMYK JPEG", "image/jpeg",
         adstest::jpegOf(8, 8, 4, bytesOf(repeated(std::string(adobe.begin(), adobe.end()), 64))), true,
         NetBitmap::AlphaNoneSkipFirst, std::string("\xff\xff\x00\x00", 4)},
        {"still GIF", "image/gif", adstest::gifOf(2, 1, {{1, 0}}), true, NetBitmap::AlphaPremultipliedFirst,
         std::string("\xff\x00\xff\x00", 4)},
        {"animated GIF", "image/gif", adstest::gifOf(2, 1, {{1, 2}, {3, 0}}), false, NetBitmap::AlphaLast,
         "8", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto image = serialize(c.type, c.body);
        ASSERT_TRUE(image);
        ASSERT_EQ(static_cast<int>(image->frames.size()), c.frames);
        EXPECT_EQ(image->orientation, c.orientation);
        const NetBitmap& b = image->bitmap();
        EXPECT_EQ(b.alphaInfo(), c.alphaInfo);
        // An animated image comes back as decoded, not rescaled; a still one at the scale.
        EXPECT_EQ(image->scale, c.frames > 1 ? 1.0 : 2.0);
        if (c.drawn) {
            EXPECT_EQ(b.model, NetBitmap::ColorModel::RGB);
            EXPECT_EQ(b.bitsPerPixel, 32);
            EXPECT_EQ(b.bytesPerRow, static_cast<size_t>(b.width) * 4);
            EXPECT_EQ(firstWord(b), c.word);
        } else {
            EXPECT_EQ(std::to_string(b.bitsPerComponent), c.word);
        }
    }
    // The animation's frames as a viewer shows them: green and blue, then white where the second
    // frame draws and the blue left where it is transparent.
    const auto animated = serialize("image/gif", adstest::gifOf(2, 1, {{1, 2}, {3, 0}}));
    ASSERT_TRUE(animated);
    ASSERT_EQ(animated->frames.size(), 2u);
    EXPECT_EQ(animated->frames[1]->pixel(0, 0), (plat::RGBA8{255, 255, 255, 255}));
    EXPECT_EQ(animated->frames[1]->pixel(1, 0), (plat::RGBA8{0, 0, 255, 255}));
}

// Without inflation every image comes back as decoded, in its own layout, at the scale; an image
// above an ad image's pixel bound is not decoded by either road.
TEST(ImageResponseSerializerTest, WithoutInflationImagesComeBackAsDecodedAndNothingTooLargeIsDecoded) {
    const auto png =
        serialize("image/png", adstest::pngOf(3, 1, 2, 8, "\x01\x02\x03\x04\x05\x06\x07\x08\x09"), false, 3);
    ASSERT_TRUE(png);
    EXPECT_EQ(png->scale, 3);
    EXPECT_EQ(png->bitmap().bitsPerPixel, 24);
    EXPECT_EQ(png->bitmap().alphaInfo(), NetBitmap::AlphaNone);
    EXPECT_EQ(png->image().size().width, 1.0);

    const std::string huge = adstest::blankPNG(8192, 8192, "huge");
    for (const bool inflate : {true, false}) {
        SCOPED_TRACE(inflate);
        EXPECT_FALSE(serialize("image/png", huge, inflate));
    }
    const uint32_t side = 2048;
    ASSERT_EQ(uint64_t(side) * side, RZWebImageCache::kMaxImagePixels);
    EXPECT_TRUE(serialize("image/png", adstest::blankPNG(side, side, "bound"), false));
}

TEST(ImageResponseSerializerTest, RefusedTypesEmptyBodiesAndNonImagesGiveNothing) {
    const auto serializer = Roriziviva_NetImageResponseSerializer::serializer();
    const plat::net::URLResponse webp = response("image/webp");
    ResponseError error;
    EXPECT_FALSE(serializer->responseObjectForResponse(&webp, "RIFF....WEBP", &error).has_value());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, -1016);

    const plat::net::URLResponse pngResponse = response("image/png");
    error.reset();
    EXPECT_FALSE(serializer->responseObjectForResponse(&pngResponse, "", &error).has_value());
    EXPECT_FALSE(error);
    for (const std::string& body : {std::string("\x89PNG\r\n\x1a\ngarbage"), std::string("GIF89a\x01"),
                                    std::string("\xff\xd8\xff\xe0 no more")}) {
        EXPECT_FALSE(serializer->responseObjectForResponse(&pngResponse, body, &error).has_value());
        EXPECT_FALSE(error) << "an undecodable body makes no error of its own";
    }
}

TEST(ImageResponseSerializerTest, CopiesAndArchivesKeepScaleAndInflation) {
    auto serializer = Roriziviva_NetImageResponseSerializer::serializer();
    serializer->setImageScale(3);
    serializer->setAutomaticallyInflatesResponseImage(false);
    const auto copy = std::dynamic_pointer_cast<Roriziviva_NetImageResponseSerializer>(serializer->copy());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->imageScale(), 3);
    EXPECT_FALSE(copy->automaticallyInflatesResponseImage());
    Roriziviva_NetImageResponseSerializer decoded;
    decoded.initWithCoder(serializer->encodeWithCoder());
    EXPECT_EQ(decoded.imageScale(), 3);
    EXPECT_FALSE(decoded.automaticallyInflatesResponseImage());
    EXPECT_EQ(decoded.acceptableContentTypes()->count("image/jpeg"), 1u);
}
