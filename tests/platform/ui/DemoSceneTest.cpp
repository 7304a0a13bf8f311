// The demo scene rendered headless: a label, an image and a button over a GL background, each
// found at its place in the landscape frame. The frame is also written as a PNG (to
// PINGPONG_DEMO_PNG when set, for a look by eye). Plus compositing with drawn values, clipping
// and the display link.
#include <GLES/gl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "UiTestSupport.h"
#include "platform/Paths.h"
#include "platform/ui/ActivityIndicator.h"
#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "support/VirtualTime.h"

using plat::Image;
using plat::Point;
using plat::Rect;
using plat::RGBA8;
using plat::ui::View;

namespace {

constexpr RGBA8 kGreen{0, 102, 0, 255};
constexpr RGBA8 kBlue{0, 0, 255, 255};

// The game's part: a dark green floor and, in the portrait scene's top-left, a blue block.
void drawGLBackground(plat::GLSurface& surface) {
    surface.bindSceneFramebuffer();
    glClearColor(0, 0.4f, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glEnable(GL_SCISSOR_TEST);
    glScissor(0, 0, 100, 100); // portrait (0..100, 0..100) from the top: the screen's bottom-left
    glClearColor(0, 0, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
}

Image checkerboard() {
    std::vector<uint8_t> px(64 * 64 * 4);
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) {
            const bool red = ((x / 32) + (y / 32)) % 2 == 0;
            uint8_t* p = px.data() + (y * 64 + x) * 4;
            p[0] = 255, p[1] = red ? 0 : 255, p[2] = 0, p[3] = 255;
        }
    return Image::fromPremultipliedRGBA(64, 64, std::move(px), Image::Kind::Opaque);
}

bool isWhite(RGBA8 c) {
    return c.r > 200 && c.g > 200 && c.b > 200;
}

TEST(DemoSceneTest, LabelImageAndButtonOverTheGLBackgroundAtTheirPlaces) {
    testsupport::VirtualTime time;
    uitest::Stage stage;
    ASSERT_TRUE(stage.surface);
    drawGLBackground(*stage.surface);

    auto image = std::make_shared<plat::ui::ImageView>(checkerboard());
    image->setCenter({232, 232}); // 200..264 both ways
    stage.window->addSubview(image);

    auto title = std::make_shared<plat::ui::Label>(Rect(400, 50, 400, 80));
    title->setText("PING PONG");
    title->setFont(plat::ui::Font::fontWithName("Eurostile LT BoldExtendedTwo", 48));
    title->setTextColor(plat::Color::white());
    title->setTextAlignment(plat::ui::TextAlignment::Center);
    title->setShadowColor(plat::Color::black());
    title->setShadowOffset({2, 2});
    stage.window->addSubview(title);

    auto button = std::make_shared<plat::ui::Button>(Rect(412, 550, 200, 60));
    button->setBackgroundImage(uitest::solidImage(20, 20, {0, 0, 255, 255}).stretchableImage(8, 8));
    button->setTitle("Play");
    button->setTitleColor(plat::Color::white());
    button->titleLabel().setFont(plat::ui::Font::fontWithName("Eurostile LT BoldExtendedTwo", 22));
    button->setTitleEdgeInsets({2, 13, 0, 13});
    int presses = 0;
    button->addTarget([&](plat::ui::Control&) { ++presses; }, plat::ui::TouchUpInside);
    stage.window->addSubview(button);

    const Image frame = stage.frame();
    const char* out = std::getenv("PINGPONG_DEMO_PNG");
    ASSERT_TRUE(frame.writePNG(out ? out : plat::Paths::tmp() + "/demo.png"));

    // GL background: green everywhere nothing is drawn; the blue block of the portrait scene's
    // top-left shows at the bottom-left of the landscape screen.
    EXPECT_PIXEL(frame, 900, 300, kGreen);
    EXPECT_PIXEL(frame, 50, 718, kBlue);
    // The image: red and yellow quarters.
    EXPECT_PIXEL(frame, 210, 210, RGBA8{255, 0, 0, 255});
    EXPECT_PIXEL(frame, 250, 210, RGBA8{255, 255, 0, 255});
    EXPECT_PIXEL(frame, 250, 250, RGBA8{255, 0, 0, 255});
    EXPECT_PIXEL(frame, 270, 232, kGreen);
    // The label: white text inside its rectangle, centred; nothing outside it.
    const int inLabel = uitest::countPixels(frame, 400, 50, 800, 130, isWhite);
    EXPECT_GT(inLabel, 500);
    EXPECT_EQ(uitest::countPixels(frame, 400, 50, 430, 130, isWhite), 0); // centred: margins empty
    EXPECT_EQ(uitest::countPixels(frame, 770, 50, 800, 130, isWhite), 0);
    EXPECT_EQ(uitest::countPixels(frame, 380, 0, 820, 48, isWhite), 0);
    EXPECT_EQ(uitest::countPixels(frame, 380, 132, 820, 160, isWhite), 0);
    // The button: blue background edge to edge, white title in the middle.
    EXPECT_PIXEL(frame, 415, 553, kBlue);
    EXPECT_PIXEL(frame, 608, 606, kBlue);
    EXPECT_PIXEL(frame, 408, 580, kGreen);
    EXPECT_GT(uitest::countPixels(frame, 462, 560, 562, 600, isWhite), 50);

    // Pressed, the button darkens; released inside, it fires once.
    stage.window->handleTouch(1, plat::ui::TouchPhase::Began, {420, 560}, 0);
    const Image pressed = stage.frame();
    EXPECT_LT(pressed.pixel(415, 553).b, 200);
    stage.window->handleTouch(1, plat::ui::TouchPhase::Ended, {420, 560}, 0.1);
    EXPECT_EQ(presses, 1);
    EXPECT_PIXEL(stage.frame(), 415, 553, kBlue);
}

TEST(DemoSceneTest, CompositeDrawsTheAnimatedValuesAndClipsToBounds) {
    testsupport::VirtualTime time;
    uitest::Stage stage;
    ASSERT_TRUE(stage.surface);
    drawGLBackground(*stage.surface);
    auto block = std::make_shared<View>(Rect(50, 350, 100, 100)); // centre (100, 400)
    block->setBackgroundColor(plat::Color::rgba(1, 0, 0, 1));
    stage.window->addSubview(block);
    View::beginAnimations("slide");
    View::setAnimationDuration(1);
    View::setAnimationCurve(plat::ui::AnimationCurve::Linear);
    block->setCenter({900, 400});
    block->setAlpha(0);
    View::commitAnimations();
    time.runFor(0.5);
    const Image middle = stage.frame();
    // Drawn at x = 500, half faded over the green floor.
    EXPECT_PIXEL(middle, 500, 400, RGBA8{128, 51, 0, 255});
    EXPECT_PIXEL(middle, 100, 400, kGreen);
    EXPECT_PIXEL(middle, 900, 400, kGreen);
    time.runFor(0.6);

    auto clip = std::make_shared<View>(Rect(600, 100, 100, 100));
    clip->setClipsToBounds(true);
    auto inner = std::make_shared<View>(Rect(50, 50, 200, 200));
    inner->setBackgroundColor(plat::Color::white());
    clip->addSubview(inner);
    stage.window->addSubview(clip);
    auto loose = std::make_shared<View>(Rect(600, 300, 100, 100));
    auto spill = std::make_shared<View>(Rect(50, 50, 200, 200));
    spill->setBackgroundColor(plat::Color::white());
    loose->addSubview(spill);
    stage.window->addSubview(loose);
    const Image frame = stage.frame();
    EXPECT_PIXEL(frame, 690, 190, RGBA8{255, 255, 255, 255});
    EXPECT_PIXEL(frame, 720, 220, kGreen);                    // cut off by the clip
    EXPECT_PIXEL(frame, 720, 420, RGBA8{255, 255, 255, 255}); // no clip: it spills over
}

TEST(DemoSceneTest, DisplayLinkPresentsWhileThingsMoveAndStopsAfter) {
    testsupport::VirtualTime time;
    uitest::Stage stage;
    ASSERT_TRUE(stage.surface);
    auto view = std::make_shared<View>(Rect(0, 0, 10, 10));
    stage.window->addSubview(view);
    time.runFor(0.1);
    EXPECT_FALSE(stage.screen->displayLinkRunning()); // the first frame shown, nothing moves
    const uint64_t before = stage.surface->presentCount();

    View::beginAnimations("move");
    View::setAnimationDuration(0.5);
    view->setCenter({500, 500});
    View::commitAnimations();
    EXPECT_TRUE(stage.screen->displayLinkRunning());
    time.runFor(0.5);
    const uint64_t during = stage.surface->presentCount() - before;
    EXPECT_GE(during, 25u);
    EXPECT_LE(during, 31u);
    time.runFor(0.1);
    EXPECT_FALSE(stage.screen->displayLinkRunning());

    // While the game presents every frame itself, the link adds none.
    auto spinner = std::make_shared<plat::ui::ActivityIndicator>();
    stage.window->addSubview(spinner);
    spinner->startAnimating();
    const uint64_t start = stage.surface->presentCount();
    for (int i = 0; i < 30; ++i) {
        stage.surface->present();
        time.runFor(1.0 / 60);
    }
    EXPECT_EQ(stage.surface->presentCount() - start, 30u);
    // Nor while its frames come a little early or late, as timers on a busy machine do.
    const uint64_t jittered = stage.surface->presentCount();
    for (int i = 0; i < 30; ++i) {
        stage.surface->present();
        time.runFor(1.0 / 60 + (i % 2 ? 0.006 : -0.006));
    }
    EXPECT_EQ(stage.surface->presentCount() - jittered, 30u);
    EXPECT_TRUE(stage.screen->displayLinkRunning()); // the spinner keeps wanting frames
    spinner->stopAnimating();
    EXPECT_TRUE(spinner->isHidden());
    time.runFor(0.1);
    EXPECT_FALSE(stage.screen->displayLinkRunning());
}

TEST(DemoSceneTest, ActivityIndicatorSpinsOnTheClock) {
    testsupport::VirtualTime time;
    uitest::Stage stage;
    ASSERT_TRUE(stage.surface);
    drawGLBackground(*stage.surface);
    auto spinner =
        std::make_shared<plat::ui::ActivityIndicator>(plat::ui::ActivityIndicatorStyle::WhiteLarge);
    spinner->setCenter({512, 384});
    stage.window->addSubview(spinner);
    EXPECT_TRUE(spinner->isHidden());
    spinner->startAnimating();
    EXPECT_EQ(spinner->bounds().size, (plat::Size{37, 37}));
    const Image first = stage.frame();
    EXPECT_GT(uitest::countPixels(first, 493, 365, 531, 403, isWhite), 20);
    const int step = spinner->currentStep();
    time.runFor(0.25);
    EXPECT_EQ(spinner->currentStep(), (step + 3) % 12);
    const Image later = stage.frame();
    int changed = 0;
    for (int y = 365; y < 403; ++y)
        for (int x = 493; x < 531; ++x)
            if (!uitest::near(first.pixel(x, y), later.pixel(x, y), 30))
                ++changed;
    EXPECT_GT(changed, 10);
}

} // namespace
