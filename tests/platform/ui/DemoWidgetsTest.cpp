// The demo scene's widget screens, rendered headless and written as PNGs (into
// PINGPONG_DEMO_DIR when set, for a look by eye): a paged scroll view of flags with page dots,
// switches, a slider, text fields and a list; then an alert over a presented sheet. Each
// widget is found at its place. Plus the SDL keys, text and wheel reaching them.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "UiTestSupport.h"
#include "platform/Paths.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/PageControl.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/Slider.h"
#include "platform/ui/Switch.h"
#include "platform/ui/TableView.h"
#include "platform/ui/TextField.h"
#include "platform/ui/ViewController.h"
#include "support/VirtualTime.h"

using plat::Color;
using plat::Image;
using plat::Rect;
using plat::RGBA8;
using plat::ui::View;

namespace {

constexpr RGBA8 kFloor{20, 40, 90, 255};

std::string outputPath(const std::string& name) {
    const char* dir = std::getenv("PINGPONG_DEMO_DIR");
    return (dir ? std::string(dir) : plat::Paths::tmp()) + "/" + name;
}

std::shared_ptr<View> floorView() {
    auto floor = std::make_shared<View>(Rect(0, 0, 1024, 768));
    floor->setBackgroundColor(Color::rgba(kFloor.r / 255.0, kFloor.g / 255.0, kFloor.b / 255.0, 1));
    return floor;
}

// A flag: three stripes, hued by its number.
std::shared_ptr<View> flag(int n) {
    auto f = std::make_shared<View>(Rect(0, 0, 91, 45));
    const double hue = (n % 7) / 7.0;
    for (int i = 0; i < 3; ++i) {
        auto stripe = std::make_shared<View>(Rect(0, 15.0 * i, 91, 15));
        stripe->setBackgroundColor(i == 1 ? Color::white() : Color::rgba(hue, 0.3, 1 - hue, 1));
        stripe->setUserInteractionEnabled(false);
        f->addSubview(stripe);
    }
    return f;
}

struct Rows : plat::ui::TableViewDataSource {
    int numberOfRowsInSection(plat::ui::TableView&, int) override { return 5; }
    std::shared_ptr<plat::ui::TableViewCell> cellForRowAtIndexPath(plat::ui::TableView& t,
                                                                   plat::ui::IndexPath ip) override {
        auto cell = t.dequeueReusableCellWithIdentifier("row");
        if (!cell) {
            cell = std::make_shared<plat::ui::TableViewCell>("row");
            auto buy = std::make_shared<plat::ui::Button>(Rect(0, 0, 90, 34));
            buy->setBackgroundColor(Color::rgba(0.9, 0.6, 0.1, 1));
            buy->setTitle("Buy");
            cell->setAccessoryView(buy);
            cell->textLabel().setTextColor(Color::white());
        }
        cell->imageView().setImage(uitest::solidImage(60, 60, {200, 40, 40, 255}));
        cell->textLabel().setText("More game " + std::to_string(ip.row + 1));
        return cell;
    }
};

TEST(DemoWidgetsTest, TheWidgetScreenShowsEveryWidgetInItsPlace) {
    testsupport::VirtualTime time;
    uitest::Stage stage;
    ASSERT_TRUE(stage.surface);
    stage.window->addSubview(floorView());

    // Flags in a paged scroll view, 786 wide, with page dots under it: the selection screen.
    auto flags = std::make_shared<plat::ui::ScrollView>(Rect(20, 20, 786, 350));
    flags->setPagingEnabled(true);
    flags->setContentSize({2 * 786, 350});
    flags->setBackgroundColor(Color::rgba(0, 0, 0, 0.5));
    for (int k = 0; k < 40; ++k) {
        auto f = flag(k);
        const int page = k / 20;
        f->setFrame(Rect(45 + 150 * (k % 5) + page * 786, 15 + 80 * ((k % 20) / 5), 91, 45));
        flags->addSubview(f);
        auto name = std::make_shared<plat::ui::Label>(
            Rect(45 + 150 * (k % 5) + page * 786 - 55, 65 + 80 * ((k % 20) / 5), 200, 20));
        name->setText("Country " + std::to_string(k + 1));
        name->setTextColor(Color::white());
        name->setFont(plat::ui::Font::systemFontOfSize(12));
        name->setTextAlignment(plat::ui::TextAlignment::Center);
        flags->addSubview(name);
    }
    stage.window->addSubview(flags);
    auto dots = std::make_shared<plat::ui::PageControl>(Rect(381, 372, 64, 20));
    dots->setNumberOfPages(2);
    stage.window->addSubview(dots);

    auto on = std::make_shared<plat::ui::Switch>(Rect(850, 40, 0, 0));
    on->setOn(true);
    auto off = std::make_shared<plat::ui::Switch>(Rect(850, 90, 0, 0));
    auto slider = std::make_shared<plat::ui::Slider>(Rect(830, 150, 150, 20));
    slider->setMaximumValue(0.5f);
    slider->setValue(0.25f);
    for (auto v : std::initializer_list<std::shared_ptr<View>>{on, off, slider})
        stage.window->addSubview(v);

    auto name = std::make_shared<plat::ui::TextField>(Rect(20, 420, 335, 40));
    name->setBorderStyle(plat::ui::TextBorderStyle::RoundedRect);
    name->setFont(plat::ui::Font::fontWithName("Verdana-Bold", 28));
    name->setPlaceholder("Enter name");
    auto typed = std::make_shared<plat::ui::TextField>(Rect(20, 480, 335, 40));
    typed->setBorderStyle(plat::ui::TextBorderStyle::RoundedRect);
    typed->setFont(plat::ui::Font::fontWithName("Verdana-Bold", 28));
    stage.window->addSubview(name);
    stage.window->addSubview(typed);
    typed->becomeFirstResponder();
    stage.window->handleText("PLAYER1");

    Rows rows;
    auto list = std::make_shared<plat::ui::TableView>(Rect(420, 420, 480, 300));
    list->setRowHeight(100);
    list->setDataSource(&rows);
    stage.window->addSubview(list);

    const Image frame = stage.frame();
    ASSERT_TRUE(frame.writePNG(outputPath("demo-widgets.png")));
    // The first flag's top stripe at (65, 35) + 20; the second page's flags are out of view.
    EXPECT_PIXEL(frame, 20 + 45 + 45, 20 + 15 + 7, RGBA8{0, 77, 255, 255});
    EXPECT_PIXEL(frame, 20 + 45 + 45, 20 + 15 + 22, RGBA8{255, 255, 255, 255});
    // Page dots: the current one (left) white, the other faint.
    const auto dot0 = frame.pixel(381 + 24, 382), dot1 = frame.pixel(381 + 40, 382);
    EXPECT_GT(dot0.r, 200);
    EXPECT_LT(dot1.r, dot0.r);
    // Switches: the on one blue at its left, the off one grey at its right.
    EXPECT_GT(frame.pixel(850 + 15, 40 + 13).b, 180);
    EXPECT_LT(frame.pixel(850 + 15, 40 + 13).r, 100);
    EXPECT_TRUE(uitest::near(frame.pixel(850 + 60, 90 + 13), {217, 217, 219, 255}, 25));
    // The slider: blue left of the thumb at the middle, grey right of it.
    EXPECT_GT(frame.pixel(830 + 30, 160).b, 180);
    EXPECT_TRUE(uitest::near(frame.pixel(830 + 125, 160), {199, 199, 204, 255}, 25));
    // Text fields: white boxes; grey placeholder text in the first, black text in the second.
    EXPECT_PIXEL(frame, 25, 440, RGBA8{255, 255, 255, 255});
    auto dark = [](RGBA8 c) { return c.r < 60 && c.g < 60 && c.b < 60; };
    auto grey = [](RGBA8 c) { return c.r > 100 && c.r < 180 && std::abs(c.r - c.b) < 10; };
    EXPECT_GT(uitest::countPixels(frame, 28, 425, 340, 455, grey), 50);
    EXPECT_GT(uitest::countPixels(frame, 28, 485, 340, 515, dark), 100);
    // The list: three rows in view with their red icons and orange buttons.
    EXPECT_PIXEL(frame, 420 + 30, 420 + 50, RGBA8{200, 40, 40, 255});
    EXPECT_PIXEL(frame, 420 + 30, 620 + 50, RGBA8{200, 40, 40, 255});
    EXPECT_GT(frame.pixel(900 - 10 - 45, 420 + 50 - 12).r, 200);
    list->setDataSource(nullptr);
}

struct Sheet : plat::ui::ViewController {
    void loadView() override {
        auto v = std::make_shared<View>(Rect(0, 0, 1024, 768));
        v->setBackgroundColor(Color::rgba(0.95, 0.95, 0.95, 1));
        auto title = std::make_shared<plat::ui::Label>(Rect(0, 20, 1024, 40));
        title->setText("New Message");
        title->setFont(plat::ui::Font::boldSystemFontOfSize(24));
        title->setTextAlignment(plat::ui::TextAlignment::Center);
        v->addSubview(title);
        setView(v);
    }
};

TEST(DemoWidgetsTest, AnAlertShowsOverAPresentedSheetAndEscapeTakesThemAwayInTurn) {
    testsupport::VirtualTime time;
    uitest::Stage stage;
    ASSERT_TRUE(stage.surface);
    stage.window->addSubview(floorView());
    auto root = std::make_shared<plat::ui::ViewController>();
    root->setView(std::make_shared<View>(Rect(0, 0, 1024, 768)));
    stage.window->addSubview(root->view());
    auto sheet = std::make_shared<Sheet>();
    root->presentViewController(sheet, true);
    time.runFor(1);
    auto alert =
        std::make_shared<plat::ui::AlertView>("Quit the match?", "Your progress in this match is lost.",
                                              nullptr, "Cancel", std::vector<std::string>{"Quit"});
    alert->show();
    time.runFor(1);
    const Image frame = stage.frame();
    ASSERT_TRUE(frame.writePNG(outputPath("demo-alert.png")));
    // Dimmed sheet around the alert; the dark blue panel in the middle with white text.
    const RGBA8 dimmed = frame.pixel(100, 700);
    EXPECT_LT(dimmed.r, 160);
    EXPECT_GT(dimmed.r, 100);
    const RGBA8 panel = frame.pixel(512 - 140, 384);
    EXPECT_LT(panel.r, 60);
    EXPECT_GT(panel.b, 60);
    auto white = [](RGBA8 c) { return c.r > 200 && c.g > 200 && c.b > 200; };
    EXPECT_GT(uitest::countPixels(frame, 362, 300, 662, 384, white), 100);

    // Escape: first the alert, then the sheet.
    SDL_Event escape{};
    escape.type = SDL_KEYDOWN;
    escape.key.keysym.sym = SDLK_ESCAPE;
    EXPECT_TRUE(stage.screen->handleEvent(escape));
    time.runFor(1);
    EXPECT_FALSE(alert->isVisible());
    EXPECT_TRUE(sheet->view()->window());
    EXPECT_TRUE(stage.screen->handleEvent(escape));
    time.runFor(1);
    EXPECT_FALSE(sheet->view()->window());
    EXPECT_FALSE(stage.screen->handleEvent(escape));
    EXPECT_PIXEL(stage.frame(), 100, 700, kFloor);
}

TEST(DemoWidgetsTest, SDLTextAndWheelEventsReachTheFocusedFieldAndTheScrollViewUnderThePointer) {
    testsupport::VirtualTime time;
    uitest::Stage stage;
    ASSERT_TRUE(stage.surface);
    auto field = std::make_shared<plat::ui::TextField>(Rect(400, 20, 200, 40));
    stage.window->addSubview(field);
    field->becomeFirstResponder();
    SDL_Event text{};
    text.type = SDL_TEXTINPUT;
    std::snprintf(text.text.text, sizeof text.text.text, "%s", "Hi");
    EXPECT_TRUE(stage.screen->handleEvent(text));
    SDL_Event back{};
    back.type = SDL_KEYDOWN;
    back.key.keysym.sym = SDLK_BACKSPACE;
    EXPECT_TRUE(stage.screen->handleEvent(back));
    EXPECT_EQ(field->text(), "H");
    SDL_Event enter = back;
    enter.key.keysym.sym = SDLK_RETURN;
    EXPECT_TRUE(stage.screen->handleEvent(enter));
    EXPECT_FALSE(field->isEditing());

    // Without a video subsystem the pointer reads as (0, 0): a list there takes the wheel.
    auto list = std::make_shared<plat::ui::ScrollView>(Rect(0, 0, 200, 200));
    list->setContentSize({200, 1000});
    stage.window->addSubview(list);
    SDL_Event wheel{};
    wheel.type = SDL_MOUSEWHEEL;
    wheel.wheel.y = -2;
    wheel.wheel.preciseY = -2;
    EXPECT_TRUE(stage.screen->handleEvent(wheel));
    EXPECT_DOUBLE_EQ(list->contentOffset().y, 2 * plat::ui::Screen::kWheelStep);
    time.runFor(1);
}

} // namespace
