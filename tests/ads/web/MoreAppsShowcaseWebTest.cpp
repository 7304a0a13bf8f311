// The showcase's more-apps kinds as a person runs them, under Xvfb: the list loads its images
// from the loopback server, shows its header, rows of each kind (the web row drawn by WebKit)
// and scrolls; a row clicks and the close button closes; the host's button shows its badge and
// opens the unit.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "platform/Paths.h"
#include "platform/gfx/Image.h"

namespace {

bool near(plat::RGBA8 p, int r, int g, int b, int tolerance = 40) {
    return std::abs(p.r - r) <= tolerance && std::abs(p.g - g) <= tolerance && std::abs(p.b - b) <= tolerance;
}

int countNear(const plat::Image& shot, plat::Rect area, int r, int g, int b) {
    int n = 0;
    for (int y = static_cast<int>(area.minY()); y < area.maxY(); ++y)
        for (int x = static_cast<int>(area.minX()); x < area.maxX(); ++x)
            n += near(shot.pixel(x, y), r, g, b);
    return n;
}

TEST(MoreAppsShowcaseWebTest, TheListAndTheButtonAreShownClickedAndLookRight) {
    const std::string dir = plat::Paths::tmp() + "/more-apps-shots";
    const std::string command = std::string(PINGPONG_AD_SHOWCASE) +
                                " --headless --click --kinds more-apps,more-apps-button --screenshot '" +
                                dir + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_TRUE(pipe);
    std::string out;
    std::array<char, 256> buf{};
    while (std::fgets(buf.data(), buf.size(), pipe))
        out += buf.data();
    EXPECT_EQ(::pclose(pipe), 0) << out;
    EXPECT_EQ(out, "more-apps: cached, displayed, scrolled, clicked https://store.example/app/3, closed\n"
                   "more-apps-button: badge 12, badge 3, opened at Default\n");

    plat::Error error;
    auto list = plat::Image::load(dir + "/more-apps.png", &error);
    ASSERT_TRUE(list) << error.localizedDescription();
    EXPECT_TRUE(near(list->pixel(200, 20), 0x21, 0xa7, 0xe7)) << "the header's blue";
    EXPECT_GT(countNear(*list, plat::Rect(380, 20, 260, 40), 255, 255, 255), 150) << "its title";
    EXPECT_GT(countNear(*list, plat::Rect(990, 20, 20, 40), 255, 255, 255), 10) << "the close cross";
    EXPECT_TRUE(near(list->pixel(20, 100), 0x1a, 0x73, 0xd9, 60)) << "the featured banner";
    EXPECT_TRUE(near(list->pixel(600, 300), 255, 255, 255, 5)) << "a regular row's white";
    EXPECT_TRUE(near(list->pixel(25, 205), 230, 115, 25, 50)) << "its icon";
    EXPECT_GT(countNear(*list, plat::Rect(130, 205, 200, 30), 0x5d, 0x5d, 0x5d), 60) << "its name";
    EXPECT_GT(countNear(*list, plat::Rect(940, 230, 80, 30), 0x21, 0xa7, 0xe7), 20) << "its Install button";
    EXPECT_TRUE(near(list->pixel(10, 530), 255, 138, 0)) << "the web row, drawn by its page";

    auto scrolled = plat::Image::load(dir + "/more-apps-scrolled.png", &error);
    ASSERT_TRUE(scrolled) << error.localizedDescription();
    EXPECT_TRUE(near(scrolled->pixel(200, 20), 0x21, 0xa7, 0xe7)) << "the header stays";
    EXPECT_FALSE(near(scrolled->pixel(10, 530), 255, 138, 0)) << "the web row moved up";
    int webRows = 0;
    for (int y = 82; y < 768; ++y)
        webRows += near(scrolled->pixel(10, y), 255, 138, 0);
    EXPECT_GT(webRows, 60);

    auto button = plat::Image::load(dir + "/more-apps-button.png", &error);
    ASSERT_TRUE(button) << error.localizedDescription();
    // The badge (33 x 26 at the button's top right) is red with its white count.
    EXPECT_GT(countNear(*button, plat::Rect(951, 645, 33, 26), 255, 0, 0), 250);
    EXPECT_GT(countNear(*button, plat::Rect(951, 645, 33, 26), 255, 255, 255), 30);
}

} // namespace
