// The self-drawn message box: the text wrapped inside the box and the OK button below it, both
// drawn, and a longer message making a taller box rather than running off it.
#include <gtest/gtest.h>

#include <string>

#include "platform/gfx/MessageBox.h"

namespace {

// Pixels in the rectangle darker than the box's light background.
int darkPixels(const plat::MessageBoxPicture& p, int x0, int y0, int x1, int y1) {
    int count = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            const uint32_t c = p.pixels[static_cast<size_t>(y) * p.width + x];
            const int green = (c >> 8) & 0xff;
            count += green < 128 ? 1 : 0;
        }
    return count;
}

TEST(MessageBoxTest, DrawsTheWrappedTextAboveTheButton) {
    const std::string shortText = "Ping Pong is already running.";
    std::string longText;
    for (int i = 0; i < 12; ++i)
        longText += "Only one copy can play at a time, so that nothing bought or won is lost. ";
    const plat::MessageBoxPicture small = plat::drawMessageBox(shortText);
    const plat::MessageBoxPicture tall = plat::drawMessageBox(longText);
    for (const plat::MessageBoxPicture* p : {&small, &tall}) {
        ASSERT_EQ(p->pixels.size(), static_cast<size_t>(p->width) * p->height);
        // The button lies inside the box, at its bottom right.
        EXPECT_GE(p->buttonX, 0);
        EXPECT_LE(p->buttonX + p->buttonWidth, p->width);
        EXPECT_LE(p->buttonY + p->buttonHeight, p->height);
        EXPECT_GT(p->buttonX, p->width / 2);
        // Text above the button, and the button filled.
        EXPECT_GT(darkPixels(*p, 0, 0, p->width, p->buttonY), 50);
        EXPECT_GT(darkPixels(*p, p->buttonX, p->buttonY, p->buttonX + p->buttonWidth, p->buttonY + p->buttonHeight),
                  p->buttonWidth * p->buttonHeight / 2);
        // Nothing drawn in the right margin: the text wraps before the edge.
        EXPECT_EQ(darkPixels(*p, p->width - 8, 0, p->width, p->buttonY), 0);
    }
    EXPECT_EQ(tall.width, small.width);
    EXPECT_GT(tall.height, small.height + 100);
    EXPECT_TRUE(small.buttonContains(small.buttonX + 1, small.buttonY + 1));
    EXPECT_FALSE(small.buttonContains(small.buttonX - 1, small.buttonY + 1));
    // Pressed, the button looks different; the text does not move.
    const plat::MessageBoxPicture pressed = plat::drawMessageBox(shortText, true);
    EXPECT_NE(pressed.pixels, small.pixels);
    EXPECT_EQ(darkPixels(pressed, 0, 0, pressed.width, pressed.buttonY),
              darkPixels(small, 0, 0, small.width, small.buttonY));
}

} // namespace
