// The showcase's native kinds as a person runs them (headless GL, no display needed): the image
// ad and the video ad are cached, displayed, played to the end, clicked and closed, and their
// screenshots show the frame and close button, video frames actually drawn, the controls, and
// the post-video screen.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "platform/Paths.h"
#include "platform/gfx/Image.h"

namespace {

struct Box {
    int x0, y0, x1, y1;
};

// Pixels in `box` for which `test` holds.
template <typename F> int count(const plat::Image& shot, Box box, F test) {
    int n = 0;
    for (int y = box.y0; y < box.y1; ++y)
        for (int x = box.x0; x < box.x1; ++x)
            n += test(shot.pixel(x, y));
    return n;
}

bool white(const plat::RGBA8& p) {
    return p.r > 230 && p.g > 230 && p.b > 230;
}
// Magenta or cyan: colours of the clip's bars that the ad's drawn images never use.
bool vivid(const plat::RGBA8& p) {
    return (p.r > 180 && p.b > 180 && p.g < 70) || (p.g > 180 && p.b > 180 && p.r < 70);
}

plat::Image load(const std::string& path) {
    plat::Error error;
    auto shot = plat::Image::load(path, &error);
    EXPECT_TRUE(shot) << path << ": " << error.localizedDescription();
    return shot ? *shot : plat::Image();
}

} // namespace

TEST(NativeShowcaseTest, NativeAdsAreShownPlayedClickedAndClosedAndLookRight) {
    const std::string dir = plat::Paths::tmp() + "/native-shots";
    const std::string command =
        std::string(PINGPONG_AD_SHOWCASE) +
        " --headless --click --kinds native,native-video,native-video-portrait --screenshot '" + dir +
        "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_TRUE(pipe);
    std::string out;
    std::array<char, 256> buf{};
    while (std::fgets(buf.data(), buf.size(), pipe))
        out += buf.data();
    EXPECT_EQ(::pclose(pipe), 0) << out;
    EXPECT_EQ(out, "native: cached, displayed, clicked, closed\n"
                   "native-video: cached, displayed, completed, clicked, closed\n"
                   "native-video-portrait: cached, displayed, completed, clicked, closed\n");

    // The image ad: the close cross at the frame's top right corner (tablet offsets), the ad's
    // yellow headline inside the frame, no video colours.
    const plat::Image image = load(dir + "/native.png");
    ASSERT_FALSE(image.isNull());
    EXPECT_GT(count(image, {872, 79, 912, 119}, white), 60);
    const plat::RGBA8 headline = image.pixel(512, 196);
    EXPECT_GT(headline.r, 200);
    EXPECT_GT(headline.g, 170);
    EXPECT_LT(headline.b, 100);
    EXPECT_LT(count(image, {152, 190, 872, 580}, vivid), 100);

    // The video ad playing inside the ad frame: colour bars drawn from the clip, the progress bar
    // and time label below them, the close button revealed at its delay.
    const plat::Image playing = load(dir + "/native-video.png");
    ASSERT_FALSE(playing.isNull());
    EXPECT_GT(count(playing, {152, 190, 872, 580}, vivid), 8000);
    EXPECT_GT(count(playing, {152, 612, 872, 644}, white), 30) << "the time label and bar's border";
    EXPECT_GT(count(playing, {872, 79, 912, 119}, white), 60);

    // After the end: the ad image is back, the replay button beside the close button, the
    // post-video toaster inside the frame and the reward toaster at the bottom.
    const plat::Image end = load(dir + "/native-video-end.png");
    ASSERT_FALSE(end.isNull());
    EXPECT_LT(count(end, {152, 190, 872, 580}, vivid), 100);
    const plat::RGBA8 replay = end.pixel(840, 99);
    EXPECT_GT(replay.b, 150);
    EXPECT_LT(replay.r, 100);
    const plat::RGBA8 toaster = end.pixel(600, 640);
    EXPECT_GT(toaster.r, 180);
    EXPECT_GT(count(end, {300, 690, 724, 768}, [](const plat::RGBA8& p) { return p.r > 200 && p.g > 200; }),
              5000);

    // A phone in portrait plays over the whole view, on black.
    const plat::Image portrait = load(dir + "/native-video-portrait.png");
    ASSERT_FALSE(portrait.isNull());
    const plat::RGBA8 top = portrait.pixel(160, 40);
    EXPECT_LT(top.r + top.g + top.b, 30);
    EXPECT_GT(count(portrait, {0, 200, 320, 370}, vivid), 2000);
}
