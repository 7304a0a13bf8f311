// Image decoding, texture conversion and the PNG writer. Fixtures are made here: PNGs by a small
// independent encoder (stored deflate, so every colour type and bit depth can be produced),
// JPEGs by libjpeg, plus damaged copies of both.
#include <gtest/gtest.h>
#include <jpeglib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/gfx/Image.h"

using plat::Image;
using plat::RGBA8;
using plat::TextureBitmap;

namespace {

using Bytes = std::vector<uint8_t>;

// Bitwise CRC-32 in its reflected form. Complementing on entry and again on exit lets a result be
// passed back in as crc to continue over more bytes, and makes empty input with the default start
// return 0.
uint32_t crc32(const uint8_t* p, size_t n, uint32_t crc = 0) {
    crc = ~crc;
    for (size_t i = 0; i < n; ++i) {
        crc ^= p[i];
        // Each round shifts out one bit. Subtracting the low bit from zero gives a mask of all
        // ones or all zeros, so the polynomial is mixed in only when the bit shifted out was 1.
        for (int k = 0; k < 8; ++k)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// Appends v with its highest byte first, the order PNG uses for lengths, sizes and CRCs and zlib
// for its checksum: 13 becomes 0, 0, 0, 13.
void put32(Bytes& out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(static_cast<uint8_t>(v >> s));
}

// Appends one PNG chunk: length, type, data, CRC. The length counts the data alone, while the CRC
// covers type and data but not the length, so a test can falsify a length and leave the CRC valid.
// Exactly four characters are read from type.
void chunk(Bytes& out, const char* type, const Bytes& data) {
    put32(out, static_cast<uint32_t>(data.size()));
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    put32(out, crc32(body.data(), body.size()));
}

// zlib stream of stored (uncompressed) blocks.
Bytes zlibStored(const Bytes& raw) {
    // The zlib header: read as one big-endian number, 0x7801 is 30721 = 31 x 991, and a decoder
    // rejects a header that is not a multiple of 31.
    Bytes z{0x78, 0x01};
    size_t pos = 0;
    // The body runs at least once because a deflate stream needs a final block: empty input still
    // gets one, of length 0.
    do {
        // A stored block has a 16-bit length, so longer input is split into blocks of at most
        // 65535 bytes.
        const size_t n = std::min<size_t>(65535, raw.size() - pos);
        // The lowest bit marks the last block and the two bits above it, both zero, mean "stored".
        // The length then starts on the next byte boundary, so a whole byte serves as the block
        // header.
        z.push_back(pos + n == raw.size() ? 1 : 0);
        z.push_back(static_cast<uint8_t>(n));
        z.push_back(static_cast<uint8_t>(n >> 8));
        // The length is repeated with its bits inverted, low byte first like the length itself: 18
        // is written as 12 00 ED FF in hex.
        z.push_back(static_cast<uint8_t>(~n));
        z.push_back(static_cast<uint8_t>(~n >> 8));
        z.insert(z.end(), raw.begin() + static_cast<long>(pos), raw.begin() + static_cast<long>(pos + n));
        pos += n;
    } while (pos < raw.size());
    // Adler-32 over the uncompressed bytes, not over the blocks. Reducing at each step keeps both
    // sums below 65521, so b fits in the upper half of the word when the two are joined. It is
    // stored high byte first, unlike the block lengths.
    uint32_t a = 1, b = 0;
    for (uint8_t c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    put32(z, b << 16 | a);
    return z;
}

// What encodePng needs for one picture. Nothing is validated: depth and colour type go into the
// header as given, which is how a PNG with an impossible depth is made. The rows must all have the
// same byte length.
struct PngLayout {
    uint32_t width, height;
    uint8_t bitDepth, colorType;
    Bytes rows; // packed rows without filter bytes
    // An empty vector leaves its chunk out. The palette holds RGB triples; trns holds one alpha
    // per palette entry for indexed images, or a 16-bit sample value to be made transparent for
    // grey ones.
    Bytes palette, trns;
};

// Builds a complete PNG in memory. The height must not be zero, since the row length is found by
// dividing by it.
Bytes encodePng(const PngLayout& s) {
    Bytes out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    Bytes ihdr;
    put32(ihdr, s.width);
    put32(ihdr, s.height);
    // The three zeros are the compression method, the filter method and no interlacing.
    ihdr.insert(ihdr.end(), {s.bitDepth, s.colorType, 0, 0, 0});
    chunk(out, "IHDR", ihdr);
    // The chunk order matters: a palette has to come before its transparency, and both before the
    // image data.
    if (!s.palette.empty())
        chunk(out, "PLTE", s.palette);
    if (!s.trns.empty())
        chunk(out, "tRNS", s.trns);
    // Deriving the row length from the data spares any arithmetic on depth and channels: eight
    // 1-bit pixels in one row are simply 1 byte / 1 row.
    const size_t stride = s.rows.size() / s.height;
    Bytes raw;
    for (uint32_t y = 0; y < s.height; ++y) {
        // Each row is preceded by its filter type, and 0 means the bytes are unfiltered. A 2 x 2
        // RGBA image therefore has 2 x (1 + 8) = 18 raw bytes.
        raw.push_back(0);
        raw.insert(raw.end(), s.rows.begin() + static_cast<long>(y * stride),
                   s.rows.begin() + static_cast<long>((y + 1) * stride));
    }
    chunk(out, "IDAT", zlibStored(raw));
    chunk(out, "IEND", {});
    return out;
}

// Compresses a picture through libjpeg into memory. paint is called once per pixel, row by row
// from the top, and must fill components bytes at px: one for grey, otherwise three for RGB.
Bytes encodeJpeg(int w, int h, int components, const std::function<void(int x, int y, uint8_t* px)>& paint) {
    jpeg_compress_struct c{};
    jpeg_error_mgr err{};
    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    // Starting from null and 0 makes libjpeg allocate the output buffer itself. It may move to a
    // larger one while compressing, so mem and size are to be read only after
    // jpeg_finish_compress.
    unsigned char* mem = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = static_cast<JDIMENSION>(w);
    c.image_height = static_cast<JDIMENSION>(h);
    c.input_components = components;
    c.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // The defaults are chosen from in_color_space, so that has to be set first; the quality comes
    // afterwards because the defaults would overwrite it.
    jpeg_set_defaults(&c);
    // A high quality keeps the compression loss small enough for the tests to compare colours
    // within a narrow tolerance.
    jpeg_set_quality(&c, 98, TRUE);
    jpeg_start_compress(&c, TRUE);
    Bytes row(static_cast<size_t>(w) * components);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x)
            paint(x, y, row.data() + x * components);
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    // The bytes are copied out before the buffer is freed. Destroying the compressor does not
    // release a memory destination's buffer, hence the separate free.
    Bytes out(mem, mem + size);
    jpeg_destroy_compress(&c);
    free(mem);
    return out;
}

// Left half red, right half blue. The edge at x = 16 lies on a boundary of the 8-pixel JPEG
// blocks, so no block mixes the two colours.
Bytes redBlueJpeg() {
    return encodeJpeg(32, 16, 3, [](int x, int, uint8_t* p) {
        p[0] = x < 16 ? 255 : 0;
        p[1] = 0;
        p[2] = x < 16 ? 0 : 255;
    });
}

// The bytes carry straight alpha, as PNG requires. The transparent pixel still has the colour 10,
// 20, 30, which lets a test see whether the decoder drops it.
Bytes rgbaPng() {
    // 2 x 2: opaque red, half-transparent white, transparent, opaque blue.
    return encodePng(
        {2, 2, 8, 6, {255, 0, 0, 255, 255, 255, 255, 128, 10, 20, 30, 0, 0, 0, 255, 255}, {}, {}});
}

// Compares channel by channel, so a failure shows which one is off. The tolerance is inclusive,
// and the default of 0 demands equality.
void expectNear(RGBA8 got, RGBA8 want, int tolerance = 0) {
    EXPECT_NEAR(got.r, want.r, tolerance);
    EXPECT_NEAR(got.g, want.g, tolerance);
    EXPECT_NEAR(got.b, want.b, tolerance);
    EXPECT_NEAR(got.a, want.a, tolerance);
}

// Names are fixed, so a test that reuses one overwrites the file left by an earlier use.
std::string tempPath(const std::string& name) {
    return plat::Paths::tmp() + "/" + name;
}

// A failed ASSERT here returns from this helper only: the failure is recorded, but the calling
// test carries on.
void writeFile(const std::string& path, const Bytes& bytes) {
    ASSERT_TRUE(plat::Paths::writeFileAtomically(path, std::string(bytes.begin(), bytes.end())));
}

// Runs one small image per colour type, bit depth and form of transparency through the decoder.
// Comparing the last pixel as well as the first catches samples unpacked wrongly or rows read at
// the wrong offset.
TEST(ImageTest, DecodesEveryPngColourTypeToPremultipliedRgba) {
    struct Case {
        const char* name;
        PngLayout layout;
        Image::Kind kind;
        RGBA8 first, last; // pixels (0, 0) and (w - 1, h - 1)
    };
    // The less obvious expectations: 16-bit 0x8000 comes out as 128. In "grey-trns" the sample 0,
    // 7 makes grey 7 transparent and the image Alpha. In "palette-trns" the byte 0x01 holds two
    // 4-bit indices, 0 and 1: entry 0 has alpha 51, so its red is 255 x 51 / 255 = 51, while entry
    // 1 lies past the end of the list and stays opaque.
    const std::vector<Case> cases = {
        {"rgba8",
         {2, 2, 8, 6, {255, 0, 0, 255, 255, 255, 255, 128, 10, 20, 30, 0, 0, 0, 255, 255}, {}, {}},
         Image::Kind::Alpha,
         {255, 0, 0, 255},
         {0, 0, 255, 255}},
        {"rgb8",
         {2, 1, 8, 2, {10, 20, 30, 200, 100, 50}, {}, {}},
         Image::Kind::Opaque,
         {10, 20, 30, 255},
         {200, 100, 50, 255}},
        {"rgb16",
         {1, 1, 16, 2, {0xFF, 0x00, 0x80, 0x00, 0x00, 0xFF}, {}, {}},
         Image::Kind::Opaque,
         {255, 128, 0, 255},
         {255, 128, 0, 255}},
        {"grey8", {2, 1, 8, 0, {0, 200}, {}, {}}, Image::Kind::Opaque, {0, 0, 0, 255}, {200, 200, 200, 255}},
        {"grey1",
         {8, 1, 1, 0, {0b10000001}, {}, {}},
         Image::Kind::Opaque,
         {255, 255, 255, 255},
         {255, 255, 255, 255}},
        {"grey-alpha",
         {1, 2, 8, 4, {100, 255, 200, 0}, {}, {}},
         Image::Kind::Alpha,
         {100, 100, 100, 255},
         {0, 0, 0, 0}},
        {"grey-trns", {2, 1, 8, 0, {7, 9}, {}, {0, 7}}, Image::Kind::Alpha, {0, 0, 0, 0}, {9, 9, 9, 255}},
        {"palette",
         {2, 1, 8, 3, {1, 0}, {255, 0, 0, 0, 255, 0}, {}},
         Image::Kind::Opaque,
         {0, 255, 0, 255},
         {255, 0, 0, 255}},
        {"palette-trns",
         {2, 1, 4, 3, {0x01}, {255, 0, 0, 0, 0, 255}, {51}},
         Image::Kind::Alpha,
         {51, 0, 0, 51},
         {0, 0, 255, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes png = encodePng(c.layout);
        plat::Error error;
        // The case's name is passed as the image name.
        auto image = Image::decode(png.data(), png.size(), &error, c.name);
        ASSERT_TRUE(image) << error.localizedDescription();
        EXPECT_EQ(image->pixelWidth(), static_cast<int>(c.layout.width));
        EXPECT_EQ(image->pixelHeight(), static_cast<int>(c.layout.height));
        EXPECT_EQ(image->kind(), c.kind);
        expectNear(image->pixel(0, 0), c.first);
        expectNear(image->pixel(image->pixelWidth() - 1, image->pixelHeight() - 1), c.last);
    }
}

// White at alpha 128 becomes 255 x 128 / 255 = 128 in each colour channel.
TEST(ImageTest, HalfTransparentPixelIsPremultiplied) {
    const Bytes png = rgbaPng();
    auto image = Image::decode(png.data(), png.size());
    ASSERT_TRUE(image);
    expectNear(image->pixel(1, 0), {128, 128, 128, 128});
    expectNear(image->pixel(0, 1), {0, 0, 0, 0}); // colour of a transparent pixel is dropped
}

TEST(ImageTest, DecodesRgbAndGreyJpegAsOpaque) {
    const Bytes rgb = redBlueJpeg();
    auto image = Image::decode(rgb.data(), rgb.size());
    ASSERT_TRUE(image);
    EXPECT_EQ(image->kind(), Image::Kind::Opaque);
    EXPECT_EQ(image->pixelWidth(), 32);
    EXPECT_EQ(image->pixelHeight(), 16);
    // Both samples lie well away from the colour edge, and the tolerance allows for JPEG loss.
    expectNear(image->pixel(4, 8), {255, 0, 0, 255}, 12);
    expectNear(image->pixel(28, 8), {0, 0, 255, 255}, 12);

    // With a single component, the one grey value has to appear in all three colour channels, with
    // full alpha.
    const Bytes grey = encodeJpeg(8, 8, 1, [](int, int, uint8_t* p) { p[0] = 90; });
    image = Image::decode(grey.data(), grey.size());
    ASSERT_TRUE(image);
    expectNear(image->pixel(3, 3), {90, 90, 90, 255}, 3);
}

// Every damaged input must give no image and an error with the right domain, code and image name.
// The damage is made by editing good files at known offsets, so each case breaks one particular
// thing.
TEST(ImageTest, CorruptOrTruncatedFilesAreErrorsNotCrashes) {
    const Bytes png = rgbaPng();
    const Bytes jpeg = redBlueJpeg();
    Bytes badCrc = png;
    // Offset 21 is 8 bytes of signature, 8 of length and type, then 5 into the data: the second
    // byte of the height, so 2 turns into 0x400002. The stored CRC is left as it was and no longer
    // matches.
    badCrc[8 + 8 + 5] ^= 0x40; // a byte of the IHDR data
    Bytes huge = encodePng({1, 1, 8, 2, {1, 2, 3}, {}, {}});
    // IHDR claims 100000 x 100000 (CRC fixed up so only the size is wrong).
    Bytes hugeIhdr;
    put32(hugeIhdr, 100000);
    put32(hugeIhdr, 100000);
    hugeIhdr.insert(hugeIhdr.end(), {8, 2, 0, 0, 0});
    // The IHDR data begins at 16, after the signature (8), length (4) and type (4). The new 13
    // bytes replace exactly the old 13, so nothing behind them moves.
    std::copy(hugeIhdr.begin(), hugeIhdr.end(), huge.begin() + 16);
    // The CRC covers the type and data, 4 + 13 = 17 bytes from offset 12, and is itself stored
    // right after them at 29. Without renewing it the decoder could fail on the checksum and never
    // reach the size check.
    const uint32_t crc = crc32(huge.data() + 12, 17);
    for (int i = 0; i < 4; ++i)
        huge[29 + i] = static_cast<uint8_t>(crc >> (24 - 8 * i));
    Bytes badDepth = encodePng({1, 1, 3, 2, {1, 2, 3}, {}, {}}); // RGB at 3 bits does not exist
    Bytes noIdat = png;
    // 33 is the 8-byte signature plus the whole IHDR chunk: 4 + 4 + 13 + 4.
    noIdat.resize(33); // signature and IHDR only
    chunk(noIdat, "IEND", {});
    Bytes jpegGarbage = jpeg;
    // The first third and the last two bytes, the end-of-image marker, stay intact, so this case
    // tests spoiled data and not a cut file.
    for (size_t i = jpeg.size() / 3; i < jpeg.size() - 2; ++i)
        jpegGarbage[i] = 0xFF;
    // A text chunk after IHDR that claims 2 GB: refused before the decoder allocates its length.
    Bytes hugeText(png.begin(), png.begin() + 33);
    chunk(hugeText, "tEXt", {'a', 0, 'b'});
    // Overwrites the chunk's length, which begins at 33, with 0x7fffffff. The CRC stays valid
    // because it does not cover the length.
    for (int i = 0; i < 4; ++i)
        hugeText[33 + i] = i == 0 ? 0x7f : 0xff;
    // The remaining chunks follow as usual, so the length is the only thing wrong.
    hugeText.insert(hugeText.end(), png.begin() + 33, png.end());

    struct Case {
        const char* name;
        Bytes bytes;
        long code;
    };
    // UnknownFormat is for bytes that match no known signature; once the start is recognised, even
    // from three JPEG bytes, the answer is CorruptData. "png cut in IDAT" loses 12 bytes of IEND,
    // the 4-byte CRC and the 4-byte Adler sum: all the pixels are still there, yet the file is
    // refused.
    const std::vector<Case> cases = {
        {"empty", {}, Image::UnknownFormat},
        {"text", Bytes{'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}, Image::UnknownFormat},
        {"png signature only", Bytes(png.begin(), png.begin() + 8), Image::CorruptData},
        {"png cut in IHDR", Bytes(png.begin(), png.begin() + 20), Image::CorruptData},
        {"png cut in IDAT", Bytes(png.begin(), png.end() - 20), Image::CorruptData},
        {"png without IEND", Bytes(png.begin(), png.end() - 12), Image::CorruptData},
        {"png bad IHDR crc", badCrc, Image::CorruptData},
        {"png too large", huge, Image::TooLarge},
        {"png bad bit depth", badDepth, Image::CorruptData},
        {"png without IDAT", noIdat, Image::CorruptData},
        {"jpeg header only", Bytes(jpeg.begin(), jpeg.begin() + 3), Image::CorruptData},
        {"jpeg cut in half", Bytes(jpeg.begin(), jpeg.begin() + static_cast<long>(jpeg.size() / 2)),
         Image::CorruptData},
        {"jpeg garbage data", jpegGarbage, Image::CorruptData},
        {"png chunk longer than the file", hugeText, Image::CorruptData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        plat::Error error;
        auto image = Image::decode(c.bytes.data(), c.bytes.size(), &error, "x.png");
        EXPECT_FALSE(image);
        EXPECT_EQ(error.domain, Image::kErrorDomain);
        EXPECT_EQ(error.code, c.code) << error.localizedDescription();
        EXPECT_NE(error.localizedDescription().find("image 'x.png'"), std::string::npos);
    }
    // CorruptData alone does not tell which check refused the chunk, so the message is examined
    // too.
    plat::Error error;
    EXPECT_FALSE(Image::decode(hugeText.data(), hugeText.size(), &error, "x.png"));
    EXPECT_NE(error.localizedDescription().find("longer than the file"), std::string::npos)
        << error.localizedDescription();
}

// The scale comes from the "@2x" in the file name, not from the contents: both files hold the same
// 2 x 2 pixels, and the second one reports a size of 2 / 2 = 1 point each way.
TEST(ImageTest, LoadReadsFilesTakesScaleFromNameAndLogsFailures) {
    const std::string plain = tempPath("ball.png"), retina = tempPath("ball@2x.png");
    writeFile(plain, rgbaPng());
    writeFile(retina, rgbaPng());
    auto one = Image::load(plain);
    auto two = Image::load(retina);
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->scale(), 1);
    EXPECT_EQ(two->scale(), 2);
    EXPECT_EQ(two->size(), (plat::Size{1, 1}));

    plat::LogCapture logs;
    plat::Error error;
    EXPECT_FALSE(Image::load(tempPath("missing.png"), &error));
    EXPECT_EQ(error.code, Image::FileUnreadable);
    const std::string broken = tempPath("broken.jpg");
    const Bytes jpeg = redBlueJpeg();
    // Forty bytes are enough to be recognised as a JPEG but end long before the image data, hence
    // CorruptData.
    writeFile(broken, Bytes(jpeg.begin(), jpeg.begin() + 40));
    EXPECT_FALSE(Image::load(broken, &error));
    EXPECT_EQ(error.code, Image::CorruptData);
    EXPECT_TRUE(logs.contains("image 'missing.png'"));
    EXPECT_TRUE(logs.contains("image 'broken.jpg'"));
}

// An on-demand image answers like a loaded one but holds no pixels until they are asked for; a
// texture made before then decodes for itself alone; a file changed behind it draws transparent.
TEST(ImageTest, OnDemandImageDecodesWhenPixelsAreAskedFor) {
    // Declared first so that it also captures the line logged at the very end of the test.
    plat::LogCapture logs;
    const std::string png = tempPath("demand@2x.png"), jpeg = tempPath("demand.jpg");
    writeFile(png, rgbaPng());
    writeFile(jpeg, redBlueJpeg());
    // Sizes that are not powers of two: a texture that fits in the decoded buffer is converted
    // there, padding and all (24 x 12 and 32 x 12 fit as 32 x 16 texels of 2 bytes, 24 x 10 does not).
    const std::string oddPng = tempPath("demand-odd.png");
    // 3 x 2 pixels take 24 bytes decoded, while the 4 x 2 texture needs 32, so this one does not
    // fit in the decoded buffer.
    writeFile(oddPng, encodePng({3,
                                 2,
                                 8,
                                 6,
                                 {255, 0, 0,   255, 255, 255, 255, 128, 10, 20, 30, 0,
                                  0,   0, 255, 255, 0,   200, 0,   255, 40, 40, 40, 40},
                                 {},
                                 {}}));
    std::vector<std::string> odd = {oddPng};
    // For 24 x 10 the decoded pixels take 24 x 10 x 4 = 960 bytes and the texture 32 x 16 x 2 =
    // 1024, just too many. At 24 x 12 there are 1152 bytes, which is enough.
    for (const auto& [w, h] : {std::pair{24, 10}, std::pair{24, 12}, std::pair{32, 12}}) {
        odd.push_back(tempPath("demand-odd-" + std::to_string(w) + "x" + std::to_string(h) + ".jpg"));
        // Red and blue change along the row and green from row to row, so a texel written to the
        // wrong place changes the result. The largest green is 11 x 20 = 220, within a byte.
        writeFile(odd.back(), encodeJpeg(w, h, 3, [](int x, int y, uint8_t* p) {
                      p[0] = x < 12 ? 255 : 0;
                      p[1] = static_cast<uint8_t>(y * 20);
                      p[2] = x < 12 ? 0 : 255;
                  }));
    }
    for (const std::string& path : odd) {
        SCOPED_TRACE(path);
        auto eager = Image::load(path);
        ASSERT_TRUE(eager);
        // A new on-demand image is opened for each texture size, so each conversion starts with
        // nothing decoded. The eagerly loaded image is the reference.
        for (bool powerOfTwo : {true, false}) {
            SCOPED_TRACE(powerOfTwo);
            auto lazy = Image::loadOnDemand(path);
            ASSERT_TRUE(lazy);
            auto fromLazy = lazy->textureBitmap(powerOfTwo), fromEager = eager->textureBitmap(powerOfTwo);
            ASSERT_TRUE(fromLazy && fromEager);
            EXPECT_EQ(fromLazy->width, fromEager->width);
            EXPECT_EQ(fromLazy->height, fromEager->height);
            EXPECT_EQ(fromLazy->format, fromEager->format);
            // Whole buffers are compared, so stale decoded pixels left in the padding would show
            // up here.
            EXPECT_EQ(fromLazy->pixels, fromEager->pixels);
        }
    }
    for (const std::string& path : {png, jpeg}) {
        SCOPED_TRACE(path);
        auto eager = Image::load(path);
        auto lazy = Image::loadOnDemand(path);
        ASSERT_TRUE(eager && lazy);
        EXPECT_FALSE(lazy->isNull());
        // Checked before the size, scale and kind are compared, and again after the texture is
        // made: neither may leave decoded pixels behind.
        EXPECT_FALSE(lazy->pixelsDecoded());
        EXPECT_EQ(lazy->pixelWidth(), eager->pixelWidth());
        EXPECT_EQ(lazy->pixelHeight(), eager->pixelHeight());
        EXPECT_EQ(lazy->scale(), eager->scale());
        EXPECT_EQ(lazy->kind(), eager->kind());

        auto fromLazy = lazy->textureBitmap(), fromEager = eager->textureBitmap();
        ASSERT_TRUE(fromLazy && fromEager);
        EXPECT_EQ(fromLazy->pixels, fromEager->pixels);
        EXPECT_FALSE(lazy->pixelsDecoded()); // the texture's decode is not kept

        const Image copy = *lazy; // copies share the decode
        // Asking the copy for a pixel decodes for the original as well, which the next check
        // confirms.
        EXPECT_EQ(copy.pixel(1, 0), eager->pixel(1, 0));
        EXPECT_TRUE(lazy->pixelsDecoded());
        const size_t bytes = size_t(eager->pixelWidth()) * eager->pixelHeight() * 4;
        EXPECT_EQ(std::memcmp(lazy->pixels(), eager->pixels(), bytes), 0);
    }

    plat::Error error;
    EXPECT_FALSE(Image::loadOnDemand(tempPath("missing.png"), &error));
    EXPECT_EQ(error.code, Image::FileUnreadable);
    const std::string broken = tempPath("broken-demand.png");
    const Bytes whole = rgbaPng();
    // Twelve bytes are the signature and the length of the first chunk. The error has to come from
    // loadOnDemand itself, not from a later request for pixels.
    writeFile(broken, Bytes(whole.begin(), whole.begin() + 12));
    EXPECT_FALSE(Image::loadOnDemand(broken, &error));
    EXPECT_EQ(error.code, Image::CorruptData);

    // The file is replaced by another image after loading: no crash, transparent pixels, a line.
    auto replaced = Image::loadOnDemand(png);
    ASSERT_TRUE(replaced);
    // The replacement must happen before any pixel is requested; otherwise the old pixels would
    // already be in memory and the change would go unnoticed.
    writeFile(png, redBlueJpeg());
    EXPECT_EQ(replaced->pixel(0, 0), RGBA8{});
    EXPECT_TRUE(logs.contains("image 'demand@2x.png': changed since it was loaded"));
}

// Makes an image of two flat halves; the colours must already be premultiplied. The split is at w
// / 2 rounded down, so an image 1 pixel wide takes only the right colour.
Image solid(int w, int h, RGBA8 left, RGBA8 right, Image::Kind kind) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const RGBA8 c = x < w / 2 ? left : right;
            uint8_t* p = px.data() + (static_cast<size_t>(y) * w + x) * 4;
            p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
        }
    return Image::fromPremultipliedRGBA(w, h, std::move(px), kind);
}

// Valid only for RGBA8888 textures, as it assumes 4 bytes per texel. Rows are stepped by the
// texture's width, padding included, and the coordinates are not checked.
RGBA8 texel(const TextureBitmap& t, unsigned x, unsigned y) {
    const uint8_t* p = t.pixels.data() + (static_cast<size_t>(y) * t.width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

// Sides are halved together until both are at most 1024. 5000 x 40 takes three halvings to 625 x
// 5, then 1024 x 8 as powers of two. 1025 x 10 halves once to 512.5 x 5: the content size keeps
// the fraction, while the buffer rounds up to 513 columns.
TEST(ImageTest, TextureBitmapRoundsUpToPowersOfTwoOrKeepsItsSizeAndHalvesPast1024) {
    struct Case {
        int w, h;
        unsigned tw, th; // powers of two
        unsigned nw, nh; // the image's own size
        double cw, ch;
    };
    for (const Case& c :
         {Case{100, 60, 128, 64, 100, 60, 100, 60}, Case{2000, 600, 1024, 512, 1000, 300, 1000, 300},
          Case{1, 1, 1, 1, 1, 1, 1, 1}, Case{1024, 1024, 1024, 1024, 1024, 1024, 1024, 1024},
          Case{1025, 10, 1024, 8, 513, 5, 512.5, 5}, Case{5000, 40, 1024, 8, 625, 5, 625, 5}}) {
        for (const bool powerOfTwo : {true, false}) {
            SCOPED_TRACE(testing::Message()
                         << c.w << "x" << c.h << (powerOfTwo ? " power of two" : " own size"));
            auto t = solid(c.w, c.h, {255, 0, 0, 255}, {0, 0, 255, 255}, Image::Kind::Alpha)
                         .textureBitmap(powerOfTwo);
            ASSERT_TRUE(t);
            const unsigned tw = powerOfTwo ? c.tw : c.nw, th = powerOfTwo ? c.th : c.nh;
            EXPECT_EQ(t->format, TextureBitmap::RGBA8888);
            EXPECT_EQ(t->width, tw);
            EXPECT_EQ(t->height, th);
            EXPECT_DOUBLE_EQ(t->contentSize.width, c.cw);
            EXPECT_DOUBLE_EQ(t->contentSize.height, c.ch);
            // maxS and maxT are the share of the texture the image covers: 100 pixels in 128
            // texels give 0.78125.
            EXPECT_FLOAT_EQ(t->maxS, static_cast<float>(c.cw / tw));
            EXPECT_FLOAT_EQ(t->maxT, static_cast<float>(c.ch / th));
            EXPECT_EQ(t->pixels.size(), static_cast<size_t>(tw) * th * 4);
        }
    }
    // At its own size the halved image fills the buffer: red left, blue right to the last texel.
    auto own = solid(2000, 600, {255, 0, 0, 255}, {0, 0, 255, 255}, Image::Kind::Alpha).textureBitmap(false);
    expectNear(texel(*own, 10, 10), {255, 0, 0, 255});
    expectNear(texel(*own, 999, 299), {0, 0, 255, 255});
    // The 2000 x 600 image lands top-left at half size: red left, blue right, nothing beyond.
    auto t = solid(2000, 600, {255, 0, 0, 255}, {0, 0, 255, 255}, Image::Kind::Alpha).textureBitmap();
    expectNear(texel(*t, 10, 10), {255, 0, 0, 255});
    expectNear(texel(*t, 990, 299), {0, 0, 255, 255});
    // Column 1010 is past the 1000 used but inside the 1024 allocated, and row 310 is past 300 but
    // inside 512, so both read padding.
    expectNear(texel(*t, 1010, 10), {0, 0, 0, 0});
    expectNear(texel(*t, 10, 310), {0, 0, 0, 0});
}

// The image's kind decides the format, not its pixel values: the same fully opaque pixels become
// RGB565 when marked Opaque and RGBA8888 when marked Alpha.
TEST(ImageTest, TextureFormatFollowsAlpha) {
    // 100 x 60, top row first: the top-left texel is the image's top-left pixel.
    std::vector<uint8_t> px(100 * 60 * 4, 0);
    for (size_t i = 0; i < px.size(); i += 4)
        px[i + 1] = 255, px[i + 3] = 255; // green
    px[0] = 255, px[1] = 0, px[2] = 0;    // (0, 0) red
    auto opaque = Image::fromPremultipliedRGBA(100, 60, px, Image::Kind::Opaque).textureBitmap();
    ASSERT_TRUE(opaque);
    EXPECT_EQ(opaque->format, TextureBitmap::RGB565);
    ASSERT_EQ(opaque->pixels.size(), 128u * 64 * 2);
    uint16_t first, second;
    // Each texel is one 16-bit value with 5 bits of red on top, 6 of green and 5 of blue: full red
    // is 31 << 11 = 0xF800 and full green 63 << 5 = 0x07E0.
    std::memcpy(&first, opaque->pixels.data(), 2);
    std::memcpy(&second, opaque->pixels.data() + 2, 2);
    EXPECT_EQ(first, 0xF800);  // red
    EXPECT_EQ(second, 0x07E0); // green

    auto alpha = Image::fromPremultipliedRGBA(100, 60, px, Image::Kind::Alpha).textureBitmap();
    EXPECT_EQ(alpha->format, TextureBitmap::RGBA8888);

    // A mask has one coverage byte per pixel. Its 4 x 2 size is already made of powers of two, so
    // no padding shifts the bytes and index 1 is still pixel (1, 0).
    std::vector<uint8_t> coverage(4 * 2, 0);
    coverage[1] = 200;
    auto mask = Image::mask(4, 2, coverage).textureBitmap();
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->format, TextureBitmap::A8);
    EXPECT_EQ(mask->width, 4u);
    EXPECT_EQ(mask->pixels.size(), 4u * 2);
    EXPECT_EQ(mask->pixels[1], 200);

    EXPECT_FALSE(Image().textureBitmap());
}

// PNG stores straight alpha while Image holds premultiplied colour, so translucent pixels are
// converted twice and may round; the comparison allows a difference of 1.
TEST(ImageTest, PngWriterRoundTripsThroughTheDecoder) {
    const Bytes png = rgbaPng();
    auto source = Image::decode(png.data(), png.size());
    ASSERT_TRUE(source);
    const std::string path = tempPath("shots/round.png");
    // The folder has to exist first: writing into a missing one fails, as the end of this test
    // checks.
    std::filesystem::create_directories(tempPath("shots"));
    ASSERT_TRUE(source->writePNG(path));
    auto back = Image::load(path);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kind(), Image::Kind::Alpha);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 2; ++x)
            expectNear(back->pixel(x, y), source->pixel(x, y), 1);

    auto opaque = solid(6, 3, {1, 2, 3, 255}, {250, 251, 252, 255}, Image::Kind::Opaque);
    auto bytes = opaque.encodePNG();
    ASSERT_TRUE(bytes);
    // Index 25 is the start of the IHDR data at 16, plus 8 bytes of width and height and 1 of bit
    // depth.
    EXPECT_EQ((*bytes)[25], 2); // IHDR colour type: RGB, no alpha channel
    auto decoded = Image::decode(bytes->data(), bytes->size());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->kind(), Image::Kind::Opaque);
    // Opaque colours need no alpha conversion, so here the match must be exact.
    expectNear(decoded->pixel(5, 2), {250, 251, 252, 255});

    plat::Error error;
    EXPECT_FALSE(opaque.writePNG(tempPath("no/such/folder/x.png"), &error));
    EXPECT_EQ(error.code, Image::WriteFailed);
    EXPECT_FALSE(Image().writePNG(tempPath("null.png"), &error));
}

// A left cap of 50 on a 20-pixel-wide image is limited to 19, which leaves one column to stretch,
// and a negative cap becomes 0. The result differs from the base only in its caps.
TEST(ImageTest, StretchableCapsAreClampedToTheImage) {
    const Image base = solid(20, 10, {0, 0, 0, 255}, {0, 0, 0, 255}, Image::Kind::Opaque);
    const Image s = base.stretchableImage(8, 0);
    EXPECT_EQ(s.leftCapWidth(), 8);
    EXPECT_EQ(s.topCapHeight(), 0);
    EXPECT_EQ(s.identity(), base.identity()); // pixels shared
    const Image clamped = base.stretchableImage(50, -3);
    EXPECT_EQ(clamped.leftCapWidth(), 19);
    EXPECT_EQ(clamped.topCapHeight(), 0);
}

} // namespace
