/*
 * Keeps a stack of view controllers and shows the top one's view below a bar with a back button.
 * Push and pop change the stack and then call show, which tells the delegate, swaps the content
 * view's subview and reports again once shown. Before the view is loaded, show only makes the
 * delegate calls; loadView calls it again to put the top view in place.
 */
#include "platform/ui/NavigationController.h"

#include "platform/RunLoop.h"
#include "platform/ui/Button.h"

namespace plat::ui {

DelegateObservers::Token DelegateObservers::observeDelegate(std::function<void()> observer) {
    observers_[next_] = std::move(observer);
    return next_++;
}

void DelegateObservers::removeDelegateObserver(Token token) {
    observers_.erase(token);
}

void DelegateObservers::delegateChanged() {
    // A copy: an observer may set the delegate again, or stop observing.
    auto observers = observers_;
    // The count check skips an observer that an earlier one removed during this round. One added
    // during the round is first called at the next change.
    for (auto& [token, observer] : observers)
        if (observers_.count(token))
            observer();
}

NavigationController::NavigationController(std::shared_ptr<ViewController> root) {
    if (root)
        stack_.push_back(std::move(root));
}

// Pending did-show callbacks share this flag and check it before they use the controller.
NavigationController::~NavigationController() {
    *alive_ = false;
}

void NavigationController::setDelegate(std::weak_ptr<NavigationControllerDelegate> delegate) {
    delegate_ = std::move(delegate);
    delegateChanged();
}

void NavigationController::loadView() {
    ViewController::loadView();
    const Rect bounds = view()->bounds();
    auto bar = std::make_shared<View>(Rect(0, 0, bounds.size.width, kBarHeight));
    bar->setBackgroundColor(Color{0.93, 0.93, 0.95, 1});
    back_ = std::make_shared<Button>(Rect(8, 4, 96, kBarHeight - 8));
    back_->setTitle("Back");
    back_->setTitleColor(Color{0.1, 0.4, 0.9, 1});
    back_->addTarget([this](Control&) { popViewControllerAnimated(true); }, TouchUpInside);
    bar->addSubview(back_);
    content_ =
        std::make_shared<View>(Rect(0, kBarHeight, bounds.size.width, bounds.size.height - kBarHeight));
    view()->addSubview(content_);
    view()->addSubview(bar);
    show(false);
}

void NavigationController::pushViewController(std::shared_ptr<ViewController> controller, bool animated) {
    if (!controller)
        return;
    stack_.push_back(std::move(controller));
    show(animated);
}

std::shared_ptr<ViewController> NavigationController::popViewControllerAnimated(bool animated) {
    // The root is never popped; with one controller or none the caller gets null.
    if (stack_.size() < 2)
        return nullptr;
    auto popped = stack_.back();
    stack_.pop_back();
    show(animated);
    return popped;
}

void NavigationController::show(bool animated) {
    auto top = stack_.empty() ? nullptr : stack_.back();
    if (!top)
        return;
    if (auto d = delegate())
        d->navigationControllerWillShowViewController(*this, *top, animated);
    if (content_) {
        // Loops over a copy, since removing a view changes the content view's own list.
        for (auto subviews = content_->subviews(); auto& v : subviews)
            v->removeFromSuperview();
        auto& v = top->view();
        v->setFrame(content_->bounds());
        content_->addSubview(v);
        back_->setHidden(stack_.size() < 2);
    }
    // Holds the shown controller weakly, so a delayed call neither keeps a popped controller alive
    // nor reports one that is gone. A controller that is still alive is reported even if another
    // has since covered it.
    auto didShow = [this, alive = alive_, shown = std::weak_ptr<ViewController>(top), animated] {
        auto controller = shown.lock();
        if (!*alive || !controller)
            return;
        if (auto d = delegate())
            d->navigationControllerDidShowViewController(*this, *controller, animated);
    };
    // The views are already swapped by now; `animated` only decides whether the did-show call
    // waits for the slide duration or comes before show returns.
    if (animated)
        RunLoop::main().performAfter(kSlideDuration, std::move(didShow));
    else
        didShow();
}

} // namespace plat::ui
