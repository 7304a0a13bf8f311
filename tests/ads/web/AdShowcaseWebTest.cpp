// The ad showcase as a person runs it, under Xvfb: every web ad kind is cached, displayed,
// clicked and closed against the built-in loopback ad server, and its screenshot shows the ad's
// panel, the close cross where the template puts it, and the game dimmed behind.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/Paths.h"
#include "platform/gfx/Image.h"

TEST(AdShowcaseWebTest, EveryWebAdKindIsShownClickedAndClosedAndLooksRight) {
    const std::string dir = plat::Paths::tmp() + "/shots";
    const std::string command =
        std::string(PINGPONG_AD_SHOWCASE) + " --headless --click --screenshot '" + dir + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_TRUE(pipe);
    std::string out;
    std::array<char, 256> buf{};
    while (std::fgets(buf.data(), buf.size(), pipe))
        out += buf.data();
    const int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, "interstitial: cached, displayed, clicked, closed\n"
                   "rewarded: cached, displayed, clicked, closed\n"
                   "video: cached, displayed, clicked, closed\n");
    for (const char* kind : {"interstitial", "rewarded", "video"}) {
        SCOPED_TRACE(kind);
        plat::Error error;
        auto shot = plat::Image::load(dir + "/" + kind + ".png", &error);
        ASSERT_TRUE(shot) << error.localizedDescription();
        // The ad's blue panel, not a blank page.
        const plat::RGBA8 panel = shot->pixel(512, 560);
        EXPECT_GT(panel.b, 120);
        EXPECT_LT(panel.r, 80);
        // The close cross: white strokes at the panel's top right corner.
        int white = 0;
        for (int y = 144; y < 184; ++y)
            for (int x = 762; x < 802; ++x) {
                const plat::RGBA8 p = shot->pixel(x, y);
                white += p.r > 230 && p.g > 230 && p.b > 230;
            }
        EXPECT_GT(white, 40);
        // The game behind is dimmed: its orange floor (217, 140, 64) comes out much darker.
        const plat::RGBA8 floor = shot->pixel(40, 700);
        EXPECT_LT(floor.r, 217 * 0.7);
        EXPECT_GT(floor.r, 40) << "dimmed, not blacked out";
    }
}

TEST(AdShowcaseWebTest, KindsNotBuiltYetAndBadArgumentsAreReported) {
    const std::string command =
        std::string(PINGPONG_AD_SHOWCASE) + " --headless --kinds bogus 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_TRUE(pipe);
    std::string out;
    std::array<char, 256> buf{};
    while (std::fgets(buf.data(), buf.size(), pipe))
        out += buf.data();
    EXPECT_NE(::pclose(pipe), 0);
    EXPECT_EQ(out, "bogus: error: unknown kind\n");
    EXPECT_NE(std::system((std::string(PINGPONG_AD_SHOWCASE) + " --kinds 2>/dev/null").c_str()), 0);
}
