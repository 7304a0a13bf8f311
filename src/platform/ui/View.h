#pragma once
// The retained view tree laid over the GL scene: geometry (frame, bounds, centre, transform),
// alpha, visibility, colour, clipping, tags, the subview list, layout, touches and gesture
// recognizers, and the view animations (begin/commit blocks with a name and a context).
//
// Animations: setters change the model value at once (reads and hit tests see it); inside an
// open animation block the change is also recorded, and at commit the drawn value starts to
// move from its old value to the model after the block's delay. A newer animation of the same
// property, or a plain set of it, overtakes the running one, whose stop callback then reports
// finished = false. The stop callback runs once per block, on the main run loop, also for a
// zero duration. Time is plat::Clock's, so tests run animations on virtual time.
//
// Main thread only. Views are shared: make them with std::make_shared.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gfx/Geometry.h"
#include "platform/ui/Touch.h"

namespace plat {
class Canvas;
}

namespace plat::ui {

class GestureRecognizer;
class Layer;
class Window;
class Animator;

// Keys the view layer routes: to the first responder (a text field being edited), then to the
// front-most modal layer (an alert, a presented controller).
enum class Key { Return, Escape, Backspace, Delete, Left, Right, Up, Down, Home, End, Tab, PageUp, PageDown };

enum class ContentMode { ScaleToFill = 0, ScaleAspectFit = 1, ScaleAspectFill = 2, Redraw = 3, Center = 4 };
enum class AnimationCurve { EaseInOut = 0, EaseIn = 1, EaseOut = 2, Linear = 3 };

enum AutoresizingMask : unsigned {
    AutoresizingNone = 0,
    FlexibleLeftMargin = 1 << 0,
    FlexibleWidth = 1 << 1,
    FlexibleRightMargin = 1 << 2,
    FlexibleTopMargin = 1 << 3,
    FlexibleHeight = 1 << 4,
    FlexibleBottomMargin = 1 << 5,
};

// The values the compositor draws: the model, or where its running animations have it now.
struct Presentation {
    Point center;
    Rect bounds;
    double alpha = 1;
    AffineTransform transform;
};

class View : public std::enable_shared_from_this<View> {
public:
    using AnimationDidStop = std::function<void(const std::string& animationID, bool finished, long context)>;

    explicit View(const Rect& frame = {});
    virtual ~View();
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    // Geometry (model values). The frame is the bounding box of the transformed bounds.
    Rect frame() const;
    void setFrame(const Rect& frame);
    Rect bounds() const { return bounds_; }
    void setBounds(const Rect& bounds);
    Point center() const { return center_; }
    void setCenter(Point center);
    AffineTransform transform() const { return transform_; }
    void setTransform(const AffineTransform& transform);
    double alpha() const { return alpha_; }
    void setAlpha(double alpha);
    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden);
    Color backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(const Color& color);
    bool isOpaque() const { return opaque_; }
    void setOpaque(bool opaque) { opaque_ = opaque; }
    bool clipsToBounds() const { return clipsToBounds_; }
    void setClipsToBounds(bool clips);
    int tag() const { return tag_; }
    void setTag(int tag) { tag_ = tag; }
    // A name for tests and tools to find the view by; nothing draws it.
    const std::string& accessibilityIdentifier() const { return accessibilityIdentifier_; }
    void setAccessibilityIdentifier(std::string identifier) {
        accessibilityIdentifier_ = std::move(identifier);
    }
    // The view itself when it has the identifier, else the first match depth first.
    View* viewWithAccessibilityIdentifier(const std::string& identifier);
    bool isUserInteractionEnabled() const { return userInteractionEnabled_; }
    void setUserInteractionEnabled(bool enabled) { userInteractionEnabled_ = enabled; }
    bool isMultipleTouchEnabled() const { return multipleTouchEnabled_; }
    void setMultipleTouchEnabled(bool enabled) { multipleTouchEnabled_ = enabled; }
    unsigned autoresizingMask() const { return autoresizingMask_; }
    void setAutoresizingMask(unsigned mask) { autoresizingMask_ = mask; }
    bool autoresizesSubviews() const { return autoresizesSubviews_; }
    void setAutoresizesSubviews(bool on) { autoresizesSubviews_ = on; }
    ContentMode contentMode() const { return contentMode_; }
    void setContentMode(ContentMode mode);

    // The tree. Adding a view that has a superview moves it.
    View* superview() const { return superview_; }
    const std::vector<std::shared_ptr<View>>& subviews() const { return subviews_; }
    void addSubview(std::shared_ptr<View> view);
    void insertSubview(std::shared_ptr<View> view, size_t index);
    void insertSubviewAbove(std::shared_ptr<View> view, const View* sibling);
    void insertSubviewBelow(std::shared_ptr<View> view, const View* sibling);
    void bringSubviewToFront(const View* view);
    void sendSubviewToBack(const View* view);
    void removeFromSuperview();
    bool isDescendantOfView(const View* view) const; // true for the view itself
    // The view itself when it has the tag, else the first match depth first in subview order.
    View* viewWithTag(int tag);
    Window* window() const;

    // Layout: layoutSubviews runs before the next composite when needed; autoresizing runs when
    // the bounds size changes.
    virtual void layoutSubviews() {}
    void setNeedsLayout();
    void layoutIfNeeded();
    bool needsLayout() const { return needsLayout_; }
    virtual Size sizeThatFits(Size) const { return bounds_.size; } // subclasses measure their content
    void sizeToFit();

    // Content: redrawn into its texture before the next composite.
    void setNeedsDisplay();
    bool needsDisplay() const { return needsDisplay_; }

    // Opacity, 3-D transform, anchor point, depth and layer animations, drawn on top of the
    // view's own values.
    Layer& layer() const { return *layer_; }

    Presentation presentation() const; // drawn values at plat::Clock::now()
    bool hasRunningAnimations() const;

    // Coordinates (model geometry). A null view means window coordinates.
    Point convertPointToView(Point point, const View* view) const;
    Point convertPointFromView(Point point, const View* view) const;
    Rect convertRectToView(const Rect& rect, const View* view) const;
    AffineTransform transformToSuperview() const;
    AffineTransform transformToWindow() const;

    // Touches. Hit testing skips hidden views, views with alpha below 0.01, views that take no
    // touches, points outside the bounds (so clipping), and looks at the front-most first.
    virtual bool pointInside(Point point) const;
    virtual View* hitTest(Point point);
    virtual bool acceptsTouches() const { return userInteractionEnabled_; }
    // Unhandled touches go on to the superview.
    virtual void touchesBegan(const TouchSet& touches, const Event& event);
    virtual void touchesMoved(const TouchSet& touches, const Event& event);
    virtual void touchesEnded(const TouchSet& touches, const Event& event);
    virtual void touchesCancelled(const TouchSet& touches, const Event& event);
    // Whether a gesture recognizer of an ancestor may take over a touch that began here.
    virtual bool gestureRecognizerShouldBegin(const GestureRecognizer&) const { return true; }

    // Keyboard focus. Only a view in a window that can become first responder takes it; the
    // one that held it resigns first.
    virtual bool canBecomeFirstResponder() const { return false; }
    bool becomeFirstResponder();
    bool resignFirstResponder();
    bool isFirstResponder() const;
    // Key input; true when handled. Unhandled keys go nowhere else.
    virtual bool keyDown(Key) { return false; }
    virtual bool insertText(const std::string&) { return false; }
    // The mouse wheel over the view, in points to scroll; unhandled goes to the superview.
    virtual bool scrollWheel(double /*dx*/, double /*dy*/) { return false; }
    // A layer over everything (alert, modal): views behind it get no keys while it is up.
    virtual bool isModalLayer() const { return false; }

    void addGestureRecognizer(std::shared_ptr<GestureRecognizer> recognizer);
    void removeGestureRecognizer(const GestureRecognizer* recognizer);
    const std::vector<std::shared_ptr<GestureRecognizer>>& gestureRecognizers() const { return recognizers_; }

    // Animation blocks; blocks nest and start at the outermost commit.
    static void beginAnimations(const std::string& animationID, long context = 0);
    static void commitAnimations();
    static void setAnimationDuration(double seconds); // default 0.2
    static void setAnimationDelay(double seconds);
    static void setAnimationCurve(AnimationCurve curve); // default ease-in-out
    static void setAnimationBeginsFromCurrentState(bool fromCurrent);
    static void setAnimationDidStop(AnimationDidStop callback);
    static size_t runningAnimationBlocks();

protected:
    // Draws the view's own content with the canvas in its bounds space; `bounds` are the drawn
    // bounds. The base fills the background colour.
    virtual void draw(Canvas& canvas, const Rect& bounds);
    // Where draw() may put pixels, in bounds space: the window skips draw() for a view whose area
    // is off the screen, so pictures and text of screens not shown are never made.
    virtual Rect drawingArea(const Rect& bounds) const { return bounds; }
    // True while the view changes with time alone (a spinning indicator): frames keep coming.
    virtual bool animatesContinuously() const { return false; }
    virtual void boundsSizeDidChange(Size oldSize);
    // Tells the window that something visible changed.
    void invalidate() const;
    virtual void didBecomeFirstResponder() {}
    virtual void didResignFirstResponder() {}

private:
    friend class Window;
    friend class Animator;
    friend class Layer;
    enum Property : unsigned { kCenter, kBounds, kAlpha, kTransform, kPropertyCount };
    struct Track;

    void attach(std::shared_ptr<View> view, size_t index);
    View* firstMatch(const std::function<bool(const View&)>& match); // depth first, itself first
    void moveToWindow(Window* window);
    void autoresizeSubviews(Size oldSize);
    void willChange(Property property);

    Point center_;
    Rect bounds_;
    AffineTransform transform_;
    double alpha_ = 1;
    bool hidden_ = false;
    Color backgroundColor_ = Color::clear();
    bool opaque_ = true;
    bool clipsToBounds_ = false;
    int tag_ = 0;
    std::string accessibilityIdentifier_;
    bool userInteractionEnabled_ = true;
    bool multipleTouchEnabled_ = false;
    unsigned autoresizingMask_ = AutoresizingNone;
    bool autoresizesSubviews_ = true;
    ContentMode contentMode_ = ContentMode::ScaleToFill;
    bool needsLayout_ = true;
    bool needsDisplay_ = true;

    View* superview_ = nullptr;
    Window* window_ = nullptr;
    std::vector<std::shared_ptr<View>> subviews_;
    std::vector<std::shared_ptr<GestureRecognizer>> recognizers_;
    std::unique_ptr<Track> tracks_[kPropertyCount];
    std::unique_ptr<Layer> layer_;
};

} // namespace plat::ui
