#include <gtest/gtest.h>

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

std::string png(int width, int height) {
    std::vector<uint8_t> pixels(size_t(width) * size_t(height) * 4, 0xff);
    const std::optional<std::vector<uint8_t>> bytes =
        plat::Image::fromPremultipliedRGBA(width, height, std::move(pixels), plat::Image::Kind::Opaque)
            .encodePNG();
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

} // namespace

TEST(ImageResponseSerializerTest, ImagesComeBackAtTheConfiguredScaleWithOrWithoutInflation) {
    const plat::net::URLResponse r = response("image/png");
    const std::string small = png(4, 3);
    for (const bool inflate : {true, false}) {
        SCOPED_TRACE(inflate);
        auto serializer = Roriziviva_NetImageResponseSerializer::serializer();
        serializer->setAutomaticallyInflatesResponseImage(inflate);
        serializer->setImageScale(2.0);
        ResponseError error;
        const std::any object = serializer->responseObjectForResponse(&r, small, &error);
        const auto* image = std::any_cast<plat::Image>(&object);
        ASSERT_TRUE(image);
        EXPECT_EQ(image->scale(), 2.0);
        EXPECT_EQ(image->pixelWidth(), 4);
        EXPECT_EQ(image->size().width, 2.0);
        EXPECT_FALSE(error);
    }
    // Past the inflation limit the image still comes back, decoded.
    const std::string large = png(1025, 1024);
    const std::any object =
        Roriziviva_NetImageResponseSerializer::serializer()->responseObjectForResponse(&r, large, nullptr);
    ASSERT_TRUE(std::any_cast<plat::Image>(&object));
    EXPECT_EQ(std::any_cast<plat::Image>(object).pixelWidth(), 1025);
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
    EXPECT_FALSE(
        serializer->responseObjectForResponse(&pngResponse, "\x89PNG\r\n\x1a\ngarbage", &error).has_value());
    EXPECT_FALSE(error) << "an undecodable body makes no error of its own";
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
