/*
 * Presents one controller's view over the window and takes it away again. Presenting links the two
 * controllers, puts the view into a full-window layer, adds that to the window and slides it up.
 * Dismissing slides the layer down, and finishDismissal then undoes the links and the layer. The
 * presenter owns the presented controller, which points back with a plain pointer. The transition
 * state lives in the presented controller and is cleared by the animations' stop callbacks.
 */
#include "platform/ui/ViewController.h"

#include "platform/Log.h"
#include "platform/ui/Window.h"

namespace plat::ui {

// Holds a presented controller's view over the window: takes every touch that misses the view
// and hands Escape to the controller.
class ViewController::Layer : public View {
public:
    explicit Layer(std::weak_ptr<ViewController> controller)
        : View(Rect(0, 0, Window::kWidth, Window::kHeight)), controller_(std::move(controller)) {
        setOpaque(false);
    }
    bool isModalLayer() const override { return true; }
    bool keyDown(Key key) override {
        auto c = controller_.lock();
        // During a slide Escape counts as unhandled, so it can't start a dismissal halfway through
        // a presentation.
        if (key != Key::Escape || !c || c->transition_ != Transition::None)
            return false;
        return c->escapePressed();
    }
    // The empty overrides replace View's handlers, which would pass the touch on to the superview.
    void touchesBegan(const TouchSet&, const Event&) override {}
    void touchesMoved(const TouchSet&, const Event&) override {}
    void touchesEnded(const TouchSet&, const Event&) override {}
    void touchesCancelled(const TouchSet&, const Event&) override {}

private:
    // Weak because the controller owns this layer through layer_; a strong pointer would keep both
    // alive forever.
    std::weak_ptr<ViewController> controller_;
};

ViewController::ViewController() = default;

ViewController::~ViewController() {
    // The window's subview list shares the layer, so dropping layer_ alone would leave it on
    // screen.
    if (layer_)
        layer_->removeFromSuperview();
}

const std::shared_ptr<View>& ViewController::view() {
    if (!view_) {
        loadView();
        // An overridden loadView may leave view_ null; callers still get a view.
        if (!view_)
            view_ = std::make_shared<View>(Rect(0, 0, Window::kWidth, Window::kHeight));
        viewDidLoad();
    }
    return view_;
}

// A view set before the first view() call makes that call skip both loadView and viewDidLoad.
void ViewController::setView(std::shared_ptr<View> view) {
    view_ = std::move(view);
}

void ViewController::loadView() {
    view_ = std::make_shared<View>(Rect(0, 0, Window::kWidth, Window::kHeight));
    view_->setBackgroundColor(Color::white());
}

bool ViewController::escapePressed() {
    dismissViewController(true);
    return true;
}

void ViewController::presentViewController(std::shared_ptr<ViewController> controller, bool animated,
                                           std::function<void()> completion) {
    if (!controller || controller.get() == this)
        return;
    if (presented_ || controller->presenting_) {
        log("view controller: already presenting a controller; the new one is not shown");
        return;
    }
    // Linked before the view loads, so loadView, viewDidLoad and viewWillAppear already see the
    // presenter.
    presented_ = controller;
    controller->presenting_ = this;
    // Reads view_ and not view(), so that presenting doesn't load the presenter's own view.
    Window* window = view_ && view_->window() ? view_->window() : Window::keyWindow();
    const std::shared_ptr<View>& shown = controller->view();
    controller->viewWillAppear(animated);
    auto layer = std::make_shared<Layer>(controller);
    controller->layer_ = layer;
    layer->addSubview(shown);
    if (!window) {
        log("view controller: no window to present in");
    } else {
        window->cancelAllTouches();
        if (View* responder = window->firstResponder())
            responder->resignFirstResponder();
        window->addSubview(layer);
    }
    // Holds the controller weakly: if it is gone when the slide stops, only the completion runs.
    auto done = [weak = std::weak_ptr<ViewController>(controller), animated,
                 completion = std::move(completion)] {
        if (auto c = weak.lock()) {
            c->transition_ = Transition::None;
            c->viewDidAppear(animated);
        }
        if (completion)
            completion();
    };
    if (!animated || !window) {
        done();
        return;
    }
    controller->transition_ = Transition::Presenting;
    const Point rest = layer->center();
    // Set outside the block, so it is the slide's start. Were kHeight 480, the centre would jump
    // from 240 to 720 and animate back to 240.
    layer->setCenter({rest.x, rest.y + Window::kHeight});
    View::beginAnimations("ViewController.present");
    View::setAnimationDuration(kTransitionDuration);
    View::setAnimationCurve(AnimationCurve::EaseOut);
    View::setAnimationDidStop([done](const std::string&, bool, long) { done(); });
    layer->setCenter(rest);
    View::commitAnimations();
}

void ViewController::dismissViewController(bool animated, std::function<void()> completion) {
    if (!presented_) {
        // If A presents B and B presents C, a call on B dismisses C, while a call on C goes to B
        // and also dismisses C.
        if (presenting_)
            presenting_->dismissViewController(animated, std::move(completion));
        return;
    }
    ViewController& shown = *presented_;
    if (shown.transition_ == Transition::Dismissing)
        return;
    if (shown.presented_)
        shown.dismissViewController(false); // what it presents goes with it
    shown.viewWillDisappear(animated);
    View* layer = shown.layer_.get();
    if (!animated || !layer || !layer->window()) {
        finishDismissal(animated, completion);
        return;
    }
    shown.transition_ = Transition::Dismissing;
    std::weak_ptr<ViewController> self = weak_from_this();
    View::beginAnimations("ViewController.dismiss");
    View::setAnimationDuration(kTransitionDuration);
    View::setAnimationCurve(AnimationCurve::EaseIn);
    View::setAnimationDidStop([self, animated, completion](const std::string&, bool, long) {
        if (auto s = self.lock())
            s->finishDismissal(animated, completion);
        else if (completion)
            completion();
    });
    layer->setCenter({layer->center().x, Window::kHeight / 2 + Window::kHeight});
    View::commitAnimations();
}

void ViewController::finishDismissal(bool animated, const std::function<void()>& completion) {
    // Emptied first, so that viewDidDisappear and the completion can present another controller;
    // the local pointer keeps this one alive until the end.
    std::shared_ptr<ViewController> shown = std::move(presented_);
    if (shown) {
        if (shown->layer_) {
            if (shown->view_)
                shown->view_->removeFromSuperview();
            shown->layer_->removeFromSuperview();
            shown->layer_.reset();
        }
        // While this is set, presentViewController refuses the controller, so clearing it lets it
        // be shown again.
        shown->presenting_ = nullptr;
        shown->transition_ = Transition::None;
        shown->viewDidDisappear(animated);
    }
    if (completion)
        completion();
}

} // namespace plat::ui
