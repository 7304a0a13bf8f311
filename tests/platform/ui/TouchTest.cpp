// Touches: hit testing, buttons, the GL view below, multi-touch, the tap recognizer and the
// SDL event translation.
#include <SDL.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "UiTestSupport.h"
#include "platform/ui/Button.h"
#include "platform/ui/GLView.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/Label.h"
#include "platform/ui/Layer.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"
#include "support/VirtualTime.h"

using plat::Point;
using plat::Rect;
using plat::ui::Button;
using plat::ui::Control;
using plat::ui::GLView;
using plat::ui::TouchPhase;
using plat::ui::View;
using plat::ui::Window;

namespace {

// Both phases use the same point, so the touch never moves, and the 0.05 s between them keeps it
// short. Reusing an id is fine because each tap ends its touch before returning.
void tap(Window& window, Point p, long id = 1) {
    window.handleTouch(id, TouchPhase::Began, p, 0);
    window.handleTouch(id, TouchPhase::Ended, p, 0.05);
}

// Counts each kind of control event of one button. The handlers capture `this`, so a `Counted`
// must stay where it was built and must not be copied. In these tests the window is declared
// earlier and may hold the button a little longer than the counters live, so no touch may be sent
// once the `Counted` is gone.
struct Counted {
    std::shared_ptr<Button> button = std::make_shared<Button>(Rect(100, 100, 200, 60));
    int upInside = 0, upOutside = 0, down = 0, cancel = 0;
    Counted() {
        button->setTitle("Play");
        button->addTarget([this](Control&) { ++upInside; }, plat::ui::TouchUpInside);
        button->addTarget([this](Control&) { ++upOutside; }, plat::ui::TouchUpOutside);
        button->addTarget([this](Control&) { ++down; }, plat::ui::TouchDown);
        button->addTarget([this](Control&) { ++cancel; }, plat::ui::TouchCancel);
    }
};

TEST(TouchTest, TapInsideAButtonFiresTouchUpInsideOnce) {
    auto window = std::make_shared<Window>();
    Counted c;
    window->addSubview(c.button);
    // The button spans x 100 to 300 and y 100 to 160, so this point is well inside it.
    tap(*window, {200, 130});
    EXPECT_EQ(c.down, 1);
    EXPECT_EQ(c.upInside, 1);
    EXPECT_EQ(c.upOutside, 0);
    EXPECT_FALSE(c.button->isHighlighted());

    // Down inside, dragged far away, lifted: up-outside.
    window->handleTouch(2, TouchPhase::Began, {200, 130}, 0);
    EXPECT_TRUE(c.button->isHighlighted());
    window->handleTouch(2, TouchPhase::Moved, {700, 600}, 0.1);
    // The highlight goes as soon as the finger is far outside, before it is lifted.
    EXPECT_FALSE(c.button->isHighlighted());
    window->handleTouch(2, TouchPhase::Ended, {700, 600}, 0.2);
    EXPECT_EQ(c.upInside, 1);
    EXPECT_EQ(c.upOutside, 1);
    EXPECT_EQ(window->activeTouchCount(), 0u);
}

TEST(TouchTest, TapOnAButtonThatCannotTakeItDoesNothing) {
    struct Case {
        const char* name;
        std::function<void(Window&, Counted&)> setup;
    };
    // Each setup runs after the tree is built and changes one thing that should keep the button
    // from the tap. The alpha case uses 0.005 and not 0, so a button that is almost transparent
    // has to be passed over as well.
    const std::vector<Case> cases = {
        {"hidden", [](Window&, Counted& c) { c.button->setHidden(true); }},
        {"disabled", [](Window&, Counted& c) { c.button->setEnabled(false); }},
        {"alpha zero", [](Window&, Counted& c) { c.button->setAlpha(0.005); }},
        {"no interaction", [](Window&, Counted& c) { c.button->setUserInteractionEnabled(false); }},
        {"covered", [](Window& w, Counted&) { w.addSubview(std::make_shared<View>(Rect(0, 0, 400, 400))); }},
        {"covered by a sibling added before it and drawn above it",
         [](Window& w, Counted&) {
             auto cover = std::make_shared<View>(Rect(0, 0, 400, 400));
             // The cover goes in at index 0, beneath the button's parent by order alone. Only the
             // depth of 5 brings it on top, so this case fails if hit testing looks at insertion
             // order only.
             cover->layer().setZPosition(5);
             w.insertSubview(cover, 0);
         }},
        {"parent hidden", [](Window&, Counted& c) { c.button->superview()->setHidden(true); }},
        {"outside a clipping parent",
         [](Window&, Counted& c) {
             // The parent shrinks to 150 by 150 points, so the tap at x 250 is still within the
             // button's own frame but beyond the parent's clipped edge.
             c.button->superview()->setFrame(Rect(0, 0, 150, 150));
             c.button->superview()->setClipsToBounds(true);
         }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A new tree for each case keeps one setup from affecting the next.
        auto window = std::make_shared<Window>();
        auto parent = std::make_shared<View>(Rect(0, 0, 1024, 768));
        window->addSubview(parent);
        Counted c;
        parent->addSubview(c.button);
        k.setup(*window, c);
        tap(*window, {250, 130}); // inside the button, outside the 150-point clip
        EXPECT_EQ(c.down, 0);
        EXPECT_EQ(c.upInside, 0);
    }
}

// Siblings take touches in the order they are drawn, their depth first: one drawn above a
// sibling added after it (an overlay over what was put on screen later) takes the taps there.
TEST(TouchTest, ASiblingDrawnAboveByItsDepthTakesTheTap) {
    auto window = std::make_shared<Window>();
    Counted c;
    window->addSubview(c.button);
    // The button is added first, so without this depth the later view would cover it at the tapped
    // point.
    c.button->layer().setZPosition(10);
    auto later = std::make_shared<View>(Rect(0, 0, 400, 400));
    window->addSubview(later);
    tap(*window, {200, 130});
    EXPECT_EQ(c.upInside, 1);
    // Outside the button the later view, the topmost there, takes the touch.
    window->handleTouch(3, TouchPhase::Began, {350, 350}, 0);
    // The touch is left down here, so the window must be tracking exactly one. The point is below
    // the button, which ends at y 160, and inside the 400 by 400 view.
    ASSERT_EQ(window->activeTouchCount(), 1u);
    EXPECT_EQ(window->hitTest({350, 350}), later.get());
    window->handleTouch(3, TouchPhase::Ended, {350, 350}, 0.05);
}

// The game's surface: full screen, turned into the landscape window like the game's GL view.
std::shared_ptr<GLView> glView(std::vector<std::pair<TouchPhase, Point>>& seen) {
    // The frame is portrait, 768 by 1024, and centred on (512, 384), the middle of the 1024 by 768
    // window. A quarter turn about that centre makes it cover the window exactly, and a window
    // point (X, Y) becomes (768 - Y, X) in the view.
    auto gl = std::make_shared<GLView>(Rect(128, -128, 768, 1024));
    gl->setTransform(plat::AffineTransform::rotation(-M_PI / 2));
    // The view keeps this handler, so the handler holds a plain pointer to the view; a
    // `shared_ptr` would form a cycle and the view would never be freed. `seen` is captured by
    // reference and must outlive the sending of touches.
    gl->setTouchHandler(
        [&seen, raw = gl.get()](TouchPhase phase, const plat::ui::TouchSet& touches, const plat::ui::Event&) {
            for (auto* t : touches)
                seen.emplace_back(phase, t->locationInView(raw));
        });
    return gl;
}

TEST(TouchTest, TouchesNotTakenGoToTheGLViewInItsCoordinates) {
    auto window = std::make_shared<Window>();
    std::vector<std::pair<TouchPhase, Point>> seen;
    window->addSubview(glView(seen));
    auto banner = std::make_shared<plat::ui::Label>(Rect(0, 0, 1024, 200)); // labels take no touches
    banner->setText("Game point");
    window->addSubview(banner);
    Counted c;
    window->addSubview(c.button);

    window->handleTouch(1, TouchPhase::Began, {100, 50}, 0); // through the label
    window->handleTouch(1, TouchPhase::Moved, {110, 60}, 0.1);
    window->handleTouch(1, TouchPhase::Ended, {110, 60}, 0.2);
    tap(*window, {200, 130}); // the button takes this one
    // The three entries are the first finger's begin, move and end. The tap on the button adds
    // nothing, so a touch taken by a control does not reach the view beneath as well.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].first, TouchPhase::Began);
    EXPECT_NEAR(seen[0].second.x, 718, 1e-9); // (768 - Y, X)
    EXPECT_NEAR(seen[0].second.y, 100, 1e-9);
    EXPECT_EQ(seen[2].first, TouchPhase::Ended);
    // The finger was lifted at window y 60, which gives 768 - 60 = 708.
    EXPECT_NEAR(seen[2].second.x, 708, 1e-9);
    EXPECT_EQ(c.upInside, 1);
}

TEST(TouchTest, SecondFingerReachesAViewOnlyWithMultipleTouch) {
    for (bool multi : {false, true}) {
        SCOPED_TRACE(multi);
        auto window = std::make_shared<Window>();
        std::vector<std::pair<TouchPhase, Point>> seen;
        auto gl = glView(seen);
        gl->setMultipleTouchEnabled(multi);
        size_t allTouches = 0;
        // Replaces the handler set by `glView` with one that also notes how many touches the event
        // knows of. It captures `gl` by reference, so the view does not end up owning itself.
        gl->setTouchHandler(
            [&](TouchPhase phase, const plat::ui::TouchSet& touches, const plat::ui::Event& event) {
                seen.emplace_back(phase, touches.front()->locationInView(gl.get()));
                allTouches = event.allTouches().size();
            });
        window->addSubview(gl);
        window->handleTouch(1, TouchPhase::Began, {100, 100}, 0);
        window->handleTouch(2, TouchPhase::Began, {900, 100}, 0);
        window->handleTouch(2, TouchPhase::Moved, {910, 100}, 0.1);
        // With multiple touch off, the second finger's begin and move are both held back and only
        // the first begin is seen. With it on, all three arrive.
        EXPECT_EQ(seen.size(), multi ? 3u : 1u);
        // This is the count from the last event delivered. With multiple touch off that was the
        // first finger's begin, when only one touch existed.
        EXPECT_EQ(allTouches, multi ? 2u : 1u);
        window->handleTouch(1, TouchPhase::Ended, {100, 100}, 0.2);
        // The second finger is lifted in both rounds, since the window has to drop it even when
        // the view never heard of it.
        window->handleTouch(2, TouchPhase::Ended, {910, 100}, 0.2);
        EXPECT_EQ(window->activeTouchCount(), 0u);
    }
}

// Answers the recognizer's two questions from flags that a test can flip between taps, so each
// refusal can be tried alone on the same recognizer.
struct Refuser : plat::ui::GestureRecognizerDelegate {
    bool begin = true, receive = true;
    bool gestureRecognizerShouldBegin(plat::ui::GestureRecognizer&) override { return begin; }
    bool gestureRecognizerShouldReceiveTouch(plat::ui::GestureRecognizer&, const plat::ui::Touch&) override {
        return receive;
    }
};

TEST(TouchTest, TapRecognizerFiresOnATapOnlyAndLeavesButtonsTheirTaps) {
    auto window = std::make_shared<Window>();
    auto cog = std::make_shared<View>(Rect(400, 300, 200, 100)); // a touchable image of the store
    window->addSubview(cog);
    int taps = 0;
    Point where;
    auto recognizer = std::make_shared<plat::ui::TapGestureRecognizer>([&](plat::ui::GestureRecognizer& r) {
        ++taps;
        where = r.locationInView(r.view());
    });
    Refuser delegate;
    recognizer->setDelegate(&delegate);
    cog->addGestureRecognizer(recognizer);
    Counted c;
    // This frame is in the cog's coordinates, so in the window the button covers (410, 310) to
    // (490, 350). The tap at (450, 330) hits its middle.
    c.button->setFrame(Rect(10, 10, 80, 40));
    cog->addSubview(c.button);

    tap(*window, {500, 380});
    EXPECT_EQ(taps, 1);
    // The location is relative to the recognizer's view: (500, 380) less the cog's origin (400,
    // 300).
    EXPECT_EQ(where, (Point{100, 80}));

    window->handleTouch(1, TouchPhase::Began, {500, 380}, 0); // a drag is no tap
    window->handleTouch(1, TouchPhase::Moved, {540, 380}, 0.1);
    window->handleTouch(1, TouchPhase::Ended, {540, 380}, 0.2);
    EXPECT_EQ(taps, 1);

    tap(*window, {450, 330}); // on the button inside: the button's
    EXPECT_EQ(taps, 1);
    EXPECT_EQ(c.upInside, 1);

    // First only `begin` refuses, then only `receive`, and the count must stay at 1 through both.
    // The last tap, with both allowed again, shows that a refusal does not leave the recognizer
    // stuck.
    delegate.begin = false;
    tap(*window, {500, 380});
    delegate.begin = true;
    delegate.receive = false;
    tap(*window, {500, 380});
    EXPECT_EQ(taps, 1);
    delegate.receive = true;
    tap(*window, {500, 380});
    EXPECT_EQ(taps, 2);
}

TEST(TouchTest, RecognizedTapCancelsTheViewsTouch) {
    auto window = std::make_shared<Window>();
    std::vector<std::pair<TouchPhase, Point>> seen;
    auto gl = glView(seen);
    window->addSubview(gl);
    int taps = 0;
    gl->addGestureRecognizer(std::make_shared<plat::ui::TapGestureRecognizer>([&](auto&) { ++taps; }));
    tap(*window, {300, 300});
    EXPECT_EQ(taps, 1);
    // The view gets the begin, and then a cancel in place of the end once the tap is recognized. A
    // view's handler therefore has to treat `Cancelled` as a way for a touch to finish.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].first, TouchPhase::Cancelled);
}

// `which` names the mouse the event came from. Passing `SDL_TOUCH_MOUSEID` marks the event as one
// SDL derived from a finger.
SDL_Event mouseButton(Uint32 type, int x, int y, Uint32 which = 0) {
    SDL_Event e{};
    e.type = type;
    e.button.which = which;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.x = x;
    e.button.y = y;
    return e;
}

// SDL gives finger positions as fractions of the window from 0 to 1, not as pixels.
SDL_Event finger(Uint32 type, SDL_FingerID id, float x, float y) {
    SDL_Event e{};
    e.type = type;
    e.tfinger.touchId = 1;
    e.tfinger.fingerId = id;
    e.tfinger.x = x;
    e.tfinger.y = y;
    return e;
}

TEST(TouchTest, SdlMouseIsOneFingerAndSdlFingersAreTouches) {
    testsupport::VirtualTime time;
    uitest::Stage stage;
    // The screen is dereferenced on the next line, so the test has to stop here if the surface
    // could not be made.
    ASSERT_TRUE(stage.screen);
    plat::ui::Screen& screen = *stage.screen;
    std::vector<std::pair<TouchPhase, Point>> seen;
    auto gl = glView(seen);
    gl->setMultipleTouchEnabled(true);
    stage.window->addSubview(gl);
    Counted c;
    stage.window->addSubview(c.button);

    EXPECT_TRUE(screen.handleEvent(mouseButton(SDL_MOUSEBUTTONDOWN, 200, 130)));
    EXPECT_TRUE(screen.handleEvent(mouseButton(SDL_MOUSEBUTTONUP, 200, 130)));
    EXPECT_EQ(c.upInside, 1);
    // Mouse events SDL makes up from touches are not a second finger.
    EXPECT_FALSE(screen.handleEvent(mouseButton(SDL_MOUSEBUTTONDOWN, 200, 130, SDL_TOUCH_MOUSEID)));
    SDL_Event motion{};
    motion.type = SDL_MOUSEMOTION;
    motion.motion.x = 5;
    EXPECT_FALSE(screen.handleEvent(motion)); // no button down: a hover, not a touch

    // Two fingers in window fractions.
    EXPECT_TRUE(screen.handleEvent(finger(SDL_FINGERDOWN, 7, 0.5f, 0.5f)));
    EXPECT_TRUE(screen.handleEvent(finger(SDL_FINGERDOWN, 8, 0.9f, 0.25f)));
    EXPECT_TRUE(screen.handleEvent(finger(SDL_FINGERMOTION, 7, 0.5f, 0.75f)));
    EXPECT_TRUE(screen.handleEvent(finger(SDL_FINGERUP, 7, 0.5f, 0.75f)));
    // The first lift ended finger 7, so a second one matches no touch and is reported as not
    // handled.
    EXPECT_FALSE(screen.handleEvent(finger(SDL_FINGERUP, 7, 0.5f, 0.75f))); // already up
    // Two begins, one move and one end. The mouse click went to the button and left no entry here.
    ASSERT_EQ(seen.size(), 4u);
    // The fractions (0.5, 0.5) are window point (512, 384), which becomes (768 - 384, 512) in the
    // view.
    EXPECT_NEAR(seen[0].second.x, 384, 1e-3); // window (512, 384)
    EXPECT_NEAR(seen[0].second.y, 512, 1e-3);
    // The view's y is the window's x: 0.9 of 1024.
    EXPECT_NEAR(seen[1].second.y, 921.6, 1e-3);
    EXPECT_EQ(seen[2].first, TouchPhase::Moved);
    // The finger moved to 0.75 of 768, window y 576, and 768 - 576 = 192.
    EXPECT_NEAR(seen[2].second.x, 192, 1e-3);
    // Finger 8 is still down, which gives the focus loss below a touch to cancel.
    EXPECT_EQ(stage.window->activeTouchCount(), 1u);

    // Losing focus mid-touch cancels what is down.
    SDL_Event focus{};
    focus.type = SDL_WINDOWEVENT;
    focus.window.event = SDL_WINDOWEVENT_FOCUS_LOST;
    EXPECT_TRUE(screen.handleEvent(focus));
    EXPECT_EQ(stage.window->activeTouchCount(), 0u);
    EXPECT_EQ(seen.back().first, TouchPhase::Cancelled);
    focus.window.event = SDL_WINDOWEVENT_FOCUS_GAINED; // the application's focus as it was
    EXPECT_TRUE(screen.handleEvent(focus));
}

} // namespace
