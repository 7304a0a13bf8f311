// The view tree: tags, order, geometry under transforms, autoresizing and layout.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "UiTestSupport.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

using plat::AffineTransform;
using plat::Point;
using plat::Rect;
using plat::Size;
using plat::ui::View;
using plat::ui::Window;

namespace {

// Checks the view tree without drawing anything. Small tagged views stand for nodes, so lookups
// and sibling order can be compared as plain numbers, and frames are compared with values worked
// out by hand. The later tests go from a single view's geometry to conversion between views, and
// then to how subviews follow a parent whose size changes.
std::shared_ptr<View> tagged(int tag, const Rect& frame = Rect(0, 0, 10, 10)) {
    auto v = std::make_shared<View>(frame);
    v->setTag(tag);
    return v;
}

TEST(ViewTreeTest, ViewWithTagFindsTheViewItselfFirstThenDepthFirst) {
    auto root = tagged(5);
    // The tree is root(5) with the children a(7) and b(9), and a holds deep(9) and same(5). The
    // doubled tags make the search order visible: going level by level would find b before deep.
    auto a = tagged(7), b = tagged(9), deep = tagged(9), same = tagged(5);
    root->addSubview(a);
    root->addSubview(b);
    a->addSubview(deep);
    a->addSubview(same);
    EXPECT_EQ(root->viewWithTag(5), root.get()); // itself before its child of the same tag
    EXPECT_EQ(root->viewWithTag(9), deep.get()); // a's subtree comes before b
    EXPECT_EQ(a->viewWithTag(7), a.get());
    EXPECT_EQ(b->viewWithTag(7), nullptr);
    EXPECT_EQ(root->viewWithTag(42), nullptr);
    // Identifiers are looked up the same way.
    deep->setAccessibilityIdentifier("close");
    b->setAccessibilityIdentifier("close");
    EXPECT_EQ(root->viewWithAccessibilityIdentifier("close"), deep.get());
    EXPECT_EQ(b->viewWithAccessibilityIdentifier("close"), b.get());
    // The match is case-sensitive.
    EXPECT_EQ(root->viewWithAccessibilityIdentifier("Close"), nullptr);
}

TEST(ViewTreeTest, AddInsertBringToFrontAndRemoveKeepOrderAndOwnership) {
    auto window = std::make_shared<Window>();
    auto a = tagged(1), b = tagged(2), c = tagged(3), d = tagged(4);
    window->addSubview(a);
    window->addSubview(b);
    // Index 0 is the back, so c gives 3, 1, 2; d then goes directly above c, giving 3, 4, 1, 2.
    window->insertSubview(c, 0);
    window->insertSubviewAbove(d, c.get());
    // Tags from back to front, the last one being the frontmost view.
    auto order = [&] {
        std::vector<int> tags;
        for (const auto& v : window->subviews())
            tags.push_back(v->tag());
        return tags;
    };
    EXPECT_EQ(order(), (std::vector<int>{3, 4, 1, 2}));
    window->bringSubviewToFront(c.get());
    EXPECT_EQ(order(), (std::vector<int>{4, 1, 2, 3}));
    window->sendSubviewToBack(b.get());
    EXPECT_EQ(order(), (std::vector<int>{2, 4, 1, 3}));
    window->addSubview(b); // adding again moves it to the front
    EXPECT_EQ(order(), (std::vector<int>{4, 1, 3, 2}));
    EXPECT_EQ(a->window(), window.get());

    a->addSubview(c); // moving between parents
    EXPECT_EQ(c->superview(), a.get());
    EXPECT_EQ(order(), (std::vector<int>{4, 1, 2}));
    // From here on only a's list of subviews keeps c alive. Once a has left the window and its
    // last pointer is dropped, both must go; a strong pointer from child to parent would keep them
    // alive.
    std::weak_ptr<View> weak = c;
    c.reset();
    a->removeFromSuperview();
    EXPECT_EQ(a->window(), nullptr);
    // Leaving the window counts for the whole subtree, not just for the view removed.
    EXPECT_EQ(a->subviews().front()->window(), nullptr);
    a.reset();
    EXPECT_TRUE(weak.expired()); // the tree was its only owner
    EXPECT_EQ(order(), (std::vector<int>{4, 2}));

    window->addSubview(window); // cycles are refused
    auto child = tagged(8);
    d->addSubview(child);
    // d already holds child, so this would put d below its own descendant. The refusal must leave
    // d where it was, under the window.
    child->addSubview(d);
    EXPECT_EQ(d->superview(), window.get());
}

TEST(ViewTreeTest, FrameFollowsCentreBoundsAndTransform) {
    View v(Rect(10, 20, 100, 50));
    EXPECT_EQ(v.center(), (Point{60, 45}));
    EXPECT_EQ(v.bounds(), Rect(0, 0, 100, 50));
    v.setTransform(AffineTransform::scale(2, 2));
    // Scaling works about the centre (60, 45): 100 x 50 becomes 200 x 100, so the origin is (60 -
    // 100, 45 - 50) = (-40, -5).
    EXPECT_EQ(v.frame(), Rect(-40, -5, 200, 100));
    v.setTransform(AffineTransform::identity());
    v.setFrame(Rect(0, 0, 30, 40));
    EXPECT_EQ(v.center(), (Point{15, 20}));

    // The GL view of the game: centred on the screen, turned by -90 degrees, framed to the
    // screen; its bounds become the portrait surface.
    View gl(Rect(0, 0, 1024, 768));
    gl.setCenter({512, 384});
    gl.setTransform(AffineTransform::rotation(-1.5707963705062866));
    // Setting a frame on a turned view works back through the transform, so a 1024 x 768 frame
    // needs bounds of 768 x 1024.
    gl.setFrame(Rect(0, 0, 1024, 768));
    EXPECT_EQ(gl.bounds().size, (Size{768, 1024}));
    const Rect f = gl.frame();
    // The angle is about 4.4e-8 past a quarter turn, which makes the frame wider by some 3e-5;
    // hence the tolerance.
    EXPECT_NEAR(f.width(), 1024, 1e-3);
    EXPECT_NEAR(f.height(), 768, 1e-3);
}

TEST(ViewTreeTest, PointsConvertThroughTurnedViews) {
    auto window = std::make_shared<Window>();
    // Centred on (512, 384), the point the turn leaves in place. The window point (100, 700) is
    // (-412, 316) from it, which turned back is (-316, -412) from the view's own centre (384,
    // 512), giving (68, 100).
    auto gl = std::make_shared<View>(Rect(128, -128, 768, 1024));
    gl->setTransform(AffineTransform::rotation(-M_PI / 2));
    window->addSubview(gl);
    // A window point (X, Y) is the portrait point (768 - Y, X).
    const Point p = gl->convertPointFromView({100, 700}, nullptr);
    EXPECT_NEAR(p.x, 68, 1e-9);
    EXPECT_NEAR(p.y, 100, 1e-9);
    const Point back = gl->convertPointToView(p, nullptr);
    EXPECT_NEAR(back.x, 100, 1e-9);
    EXPECT_NEAR(back.y, 700, 1e-9);
}

TEST(ViewTreeTest, AutoresizingAndLayoutFollowTheBounds) {
    struct Probe : View {
        using View::View;
        int layouts = 0;
        void layoutSubviews() override { ++layouts; }
    };
    auto parent = std::make_shared<Probe>(Rect(0, 0, 200, 100));
    auto stretch = std::make_shared<View>(Rect(10, 10, 180, 20));
    stretch->setAutoresizingMask(plat::ui::FlexibleWidth);
    auto pinned = std::make_shared<View>(Rect(150, 70, 40, 20));
    // The flexible margins take up the growth, so the distances to the right and bottom edges stay
    // at 10 each.
    pinned->setAutoresizingMask(plat::ui::FlexibleLeftMargin | plat::ui::FlexibleTopMargin);
    auto fixed = std::make_shared<View>(Rect(0, 0, 50, 50));
    parent->addSubview(stretch);
    parent->addSubview(pinned);
    parent->addSubview(fixed);
    parent->layoutIfNeeded();
    EXPECT_EQ(parent->layouts, 1);
    parent->layoutIfNeeded();
    EXPECT_EQ(parent->layouts, 1); // only when needed

    // Grows by 100 x 50. The subviews are resized at once, before any layout pass: stretch gets
    // 180 + 100 = 280 wide, and pinned moves to (150 + 100, 70 + 50). The parent's own layout is
    // only marked as needed and waits for layoutIfNeeded.
    parent->setFrame(Rect(0, 0, 300, 150));
    EXPECT_EQ(stretch->frame(), Rect(10, 10, 280, 20));
    EXPECT_EQ(pinned->frame(), Rect(250, 120, 40, 20));
    EXPECT_EQ(fixed->frame(), Rect(0, 0, 50, 50));
    EXPECT_TRUE(parent->needsLayout());
    parent->layoutIfNeeded();
    EXPECT_EQ(parent->layouts, 2);

    auto image = std::make_shared<plat::ui::ImageView>(uitest::solidImage(37, 21, {1, 2, 3, 255}));
    EXPECT_EQ(image->bounds().size, (Size{37, 21}));
    image->setFrame(Rect(5, 5, 1, 1));
    // Fits the size to the image and keeps the origin. Keeping the centre (5.5, 5.5) instead would
    // move the origin to (-13, -5).
    image->sizeToFit();
    EXPECT_EQ(image->frame(), Rect(5, 5, 37, 21));
}

} // namespace
