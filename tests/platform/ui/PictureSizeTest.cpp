// The size a picture claims in its header, for every format the web engine decodes, and what a
// page may take of them: a picture whose size cannot be read is refused like one too large.
#include "platform/ui/detail/PictureSize.h"

#include <gtest/gtest.h>

#include <string>

#include "support/PictureHeaders.h"

namespace {

using plat::ui::detail::Given;
using plat::ui::detail::kPageDecodedBytes;
using plat::ui::detail::kPictureDecodedBytes;
using plat::ui::detail::pictureRefusal;
using plat::ui::detail::PictureSize;
using plat::ui::detail::readPictureSize;
namespace pic = testsupport::pictures;

PictureSize sizeOf(const std::string& bytes, Given given = Given::WholeFile) {
    return readPictureSize(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), given);
}

TEST(PictureSizeTest, EveryFormatTellsTheSizeItsHeaderClaims) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* format;
        uint32_t width, height;
    };
    const Case cases[] = {
        {"png", pic::png(300, 200), "PNG", 300, 200},
        {"png header", pic::pngHeader(20000, 20000), "PNG", 20000, 20000},
        {"jpeg", pic::jpeg(4000, 3000), "JPEG", 4000, 3000},
        {"jpeg after 300 KB of metadata", pic::jpeg(640, 480, 300000), "JPEG", 640, 480},
        {"gif", pic::gif(65535, 65535), "GIF", 65535, 65535},
        {"gif frame past its screen", pic::gifFrame(10, 30000, 20000), "GIF", 30000, 20000},
        {"webp lossless", pic::webpLossless(16384, 16384), "WebP", 16384, 16384},
        {"webp lossy", pic::webpLossy(16383, 9000), "WebP", 16383, 9000},
        {"webp extended", pic::webpExtended(1 << 24, 3), "WebP", 1 << 24, 3},
        {"bmp", pic::bmp(30000, 30000), "BMP", 30000, 30000},
        {"bmp top-down", pic::bmp(640, uint32_t(-480)), "BMP", 640, 480},
        {"ico whose png says more than its directory", pic::ico(20000, 20000), "ICO", 20000, 20000},
        {"avif", pic::avif(40000, 40000), "AVIF", 40000, 40000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PictureSize p = sizeOf(c.bytes);
        ASSERT_EQ(p.kind, PictureSize::Kind::Sized) << p.why;
        EXPECT_STREQ(p.format, c.format);
        EXPECT_EQ(p.width, c.width);
        EXPECT_EQ(p.height, c.height);
    }
}

TEST(PictureSizeTest, APictureWhoseSizeIsNotInTheBytesIsUnreadableAndAnythingElseIsNoPicture) {
    const std::string png = pic::pngHeader(10, 10);
    const std::string jpeg = pic::jpeg(10, 10);
    for (const std::string& cut :
         {png.substr(0, 20), jpeg.substr(0, 8), pic::webpLossless(9, 9).substr(0, 16),
          pic::bmp(10, 10).substr(0, 20), pic::avif(10, 10).substr(0, 40),
          std::string("\xff\xd8\xff\xda\x00\x08", 6) + jpeg}) {
        SCOPED_TRACE(testing::PrintToString(cut));
        EXPECT_EQ(sizeOf(cut).kind, PictureSize::Kind::Unreadable);
        EXPECT_NE(pictureRefusal(sizeOf(cut), 0), "");
    }
    for (const std::string& other :
         {std::string("<!doctype html>"), std::string("body{margin:0}"), std::string(),
          std::string("\x1a\x45\xdf\xa3 webm", 9), std::string("RIFF\0\0\0\0WAVE", 12)}) {
        SCOPED_TRACE(testing::PrintToString(other));
        EXPECT_EQ(sizeOf(other).kind, PictureSize::Kind::NotAPicture);
        EXPECT_EQ(pictureRefusal(sizeOf(other), kPageDecodedBytes), "");
    }
}

// A file's first bytes tell a GIF's, a WebP's or an AVIF's size only where nothing past them can
// change it: a large frame or item after a small one at the start is no small picture.
TEST(PictureSizeTest, AHeadWhoseFramesGoOnPastItIsUnreadableAndTheWholeFileIsWeighed) {
    constexpr size_t kHead = 4096;
    const std::string filler(6000, '\0');
    // A GIF: a small frame, a comment longer than the head, then a huge frame.
    std::string comment = std::string("\x21\xfe", 2);
    for (size_t left = filler.size(); left > 0; left -= std::min<size_t>(left, 255))
        comment += char(std::min<size_t>(left, 255)) + std::string(std::min<size_t>(left, 255), 'c');
    comment += '\0';
    const std::string gif = "GIF89a" + pic::le16(10) + pic::le16(10) + std::string("\x00\x00\x00", 3) +
                            "\x2c" + pic::le16(0) + pic::le16(0) + pic::le16(10) + pic::le16(10) +
                            std::string("\x00\x02\x02\x44\x01\x00", 6) + comment + "\x2c" + pic::le16(0) +
                            pic::le16(0) + pic::le16(30000) + pic::le16(20000) +
                            std::string("\x00\x02\x02\x44\x01\x00", 6) + "\x3b";
    // A WebP: a small still, then an unknown chunk, then a huge lossless bitstream.
    const std::string lossless = pic::webpLossless(16000, 16000).substr(12);
    const std::string webp = pic::riff(pic::webpLossy(10, 10).substr(12) + "XTRA" +
                                       pic::le32(uint32_t(filler.size())) + filler + lossless);
    // An AVIF: one item's extents in the head, another's past it.
    const auto ispe = [](uint32_t w, uint32_t h) {
        return pic::box("ispe", pic::be32(0) + pic::be32(w) + pic::be32(h));
    };
    const std::string items = ispe(10, 10) + pic::box("free", filler) + ispe(40000, 40000);
    const std::string avif = pic::box("ftyp", "avif" + pic::be32(0) + "mif1avif") +
                             pic::box("meta", pic::be32(0) + pic::box("iprp", pic::box("ipco", items)));
    struct Case {
        const char* name;
        std::string file;
        uint32_t width, height;
    };
    for (const Case& c : {Case{"gif", gif, 30000, 20000}, Case{"webp", webp, 16000, 16000},
                          Case{"avif", avif, 40000, 40000}}) {
        SCOPED_TRACE(c.name);
        ASSERT_GT(c.file.size(), kHead);
        const PictureSize head = sizeOf(c.file.substr(0, kHead), Given::Head);
        EXPECT_EQ(head.kind, PictureSize::Kind::Unreadable) << head.width << " x " << head.height;
        EXPECT_NE(pictureRefusal(head, 0), "");
        const PictureSize whole = sizeOf(c.file);
        ASSERT_EQ(whole.kind, PictureSize::Kind::Sized) << whole.why;
        EXPECT_EQ(whole.width, c.width);
        EXPECT_EQ(whole.height, c.height);
    }
    // A head that reaches the GIF's trailer or the end its RIFF header names holds it all.
    for (const std::string& all : {pic::gifFrame(10, 30000, 20000), pic::webpLossless(16000, 16000)}) {
        const PictureSize head = sizeOf(all + std::string(100, 'x'), Given::Head);
        EXPECT_EQ(head.kind, PictureSize::Kind::Sized) << head.why;
        EXPECT_EQ(head.width, sizeOf(all).width);
    }
}

TEST(PictureSizeTest, APictureMayTakeItsShareAndAPageItsOwnAltogether) {
    const PictureSize fits = sizeOf(pic::pngHeader(4096, 2560)); // exactly a picture's share
    ASSERT_EQ(fits.decodedBytes(), kPictureDecodedBytes);
    EXPECT_EQ(pictureRefusal(fits, 0), "");
    EXPECT_EQ(pictureRefusal(fits, kPageDecodedBytes - kPictureDecodedBytes), "");
    const std::string past = pictureRefusal(fits, kPageDecodedBytes - kPictureDecodedBytes + 1);
    EXPECT_NE(past.find("a page's pictures may take"), std::string::npos) << past;
    const std::string large = pictureRefusal(sizeOf(pic::pngHeader(4096, 2561)), 0);
    EXPECT_NE(large.find("PNG picture of 4096 x 2561 pixels"), std::string::npos) << large;
    EXPECT_NE(large.find("a picture may take"), std::string::npos) << large;
    // Sizes that overflow 32 bits when multiplied still count whole.
    EXPECT_NE(pictureRefusal(sizeOf(pic::webpExtended(1 << 24, 1 << 24)), 0), "");
}

} // namespace
