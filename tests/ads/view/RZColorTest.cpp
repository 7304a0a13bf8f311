// Colours from the hex texts of ad responses: every form reads, and a bad text (wrong length,
// a digit that is not hexadecimal) reads as nothing, with a named error or the caller's default.
#include <gtest/gtest.h>

#include <optional>

#include "ads/view/RZColor.h"

namespace {

using ads::RZColor;

// Hash signs are skipped wherever they stand, and what is left must be 3, 4, 6 or 8 hexadecimal
// digits. With 4 or 8 digits the alpha comes first, and in the short forms each digit is doubled:
// "#8f00" reads as alpha 0x88, red 0xff, green 0 and blue 0. "##12#3456" reads as 123456.
TEST(RZColorTest, EveryFormReadsAndOtherTextsReadAsNothing) {
    struct Case {
        const char* text;
        std::optional<plat::Color> want;
    };
    for (const Case& c : {
             Case{"#fff", plat::Color::rgba(1, 1, 1, 1)},
             Case{"#FFF", plat::Color::rgba(1, 1, 1, 1)},
             Case{"21A7E7", plat::Color::rgba(0x21 / 255.0, 0xa7 / 255.0, 0xe7 / 255.0, 1)},
             Case{"00ff00", plat::Color::rgba(0, 1, 0, 1)},
             Case{"#8f00", plat::Color::rgba(1, 0, 0, 0x88 / 255.0)},
             Case{"#8000", plat::Color::rgba(0, 0, 0, 0x88 / 255.0)},
             Case{"##80ff0000", plat::Color::rgba(1, 0, 0, 0x80 / 255.0)},
             Case{"##12#3456", plat::Color::rgba(0x12 / 255.0, 0x34 / 255.0, 0x56 / 255.0, 1)},
             Case{"#12345", std::nullopt},
             Case{"", std::nullopt},
             Case{"#", std::nullopt},
             Case{"#ggg", std::nullopt},
             Case{"#ZZZ", std::nullopt},
             Case{"#12345g", std::nullopt},
             Case{"#1234567", std::nullopt},
             Case{"#123456789", std::nullopt},
         }) {
        SCOPED_TRACE(c.text);
        auto got = RZColor::colorWithHexString(c.text);
        // This stops the test on a mismatch, so the wanted colour below is not read when there is
        // none.
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (got) {
            EXPECT_NEAR(got->red, c.want->red, 1e-9);
            EXPECT_NEAR(got->green, c.want->green, 1e-9);
            EXPECT_NEAR(got->blue, c.want->blue, 1e-9);
            EXPECT_NEAR(got->alpha, c.want->alpha, 1e-9);
        }
    }
}

// The list holds both kinds of bad text: a wrong number of digits, as in "#12345", and a right
// number with a bad digit, as in "#12x456". The message must quote the text as given, hash sign
// included.
TEST(RZColorTest, ABadTextIsRefusedWithANamedErrorNotAnAbort) {
    for (const char* text : {"#12345", "", "#", "#1234567", "123456789", "#ZZZ", "#12x456"}) {
        SCOPED_TRACE(text);
        plat::Error error;
        EXPECT_FALSE(RZColor::colorWithHexString(text, &error));
        EXPECT_EQ(error.domain, RZColor::kErrorDomain);
        EXPECT_EQ(error.userInfo["name"], "Invalid color value");
        EXPECT_NE(error.localizedDescription().find(std::string("Color value ") + text + " is invalid."),
                  std::string::npos);
    }
}

TEST(RZColorTest, ABadTextGivesTheCallersDefault) {
    for (const char* text : {"#1234567", "#zzz", ""}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(RZColor::colorWithHexString(text, plat::Color::yellow(), "test"), plat::Color::yellow());
    }
    // A good text must win over the default: black comes back here although yellow is offered.
    EXPECT_EQ(RZColor::colorWithHexString("#000", plat::Color::yellow(), "test"), plat::Color::black());
}

} // namespace
