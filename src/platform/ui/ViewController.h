#pragma once
// A controller of one view, loaded on first use, and modal presentation: a presented
// controller's view slides up from the bottom over everything in the window and back down when
// dismissed; touches and keys go only to it meanwhile. Escape asks the front-most presented
// controller (escapePressed), which by default dismisses itself. A controller presents one
// controller at a time. Main thread only; make controllers with std::make_shared.
#include <functional>
#include <memory>

#include "platform/ui/View.h"

namespace plat::ui {

class ViewController : public std::enable_shared_from_this<ViewController> {
public:
    static constexpr double kTransitionDuration = 0.3;

    ViewController();
    virtual ~ViewController();
    ViewController(const ViewController&) = delete;
    ViewController& operator=(const ViewController&) = delete;

    // Loads the view first when needed (loadView, then viewDidLoad).
    const std::shared_ptr<View>& view();
    bool isViewLoaded() const { return view_ != nullptr; }
    void setView(std::shared_ptr<View> view);

    void presentViewController(std::shared_ptr<ViewController> controller, bool animated,
                               std::function<void()> completion = {});
    // On the presenting controller: dismisses what it presents. On a presented one: itself.
    void dismissViewController(bool animated, std::function<void()> completion = {});
    ViewController* presentedViewController() const { return presented_.get(); }
    ViewController* presentingViewController() const { return presenting_; }
    bool isBeingPresented() const { return transition_ == Transition::Presenting; }
    bool isBeingDismissed() const { return transition_ == Transition::Dismissing; }

    // Escape while this is the front-most presented controller; true when handled.
    virtual bool escapePressed();

protected:
    virtual void loadView(); // a plain full-window view
    virtual void viewDidLoad() {}
    virtual void viewWillAppear(bool /*animated*/) {}
    virtual void viewDidAppear(bool /*animated*/) {}
    virtual void viewWillDisappear(bool /*animated*/) {}
    virtual void viewDidDisappear(bool /*animated*/) {}

private:
    class Layer;
    enum class Transition { None, Presenting, Dismissing };
    void finishDismissal(bool animated, const std::function<void()>& completion);

    std::shared_ptr<View> view_;
    std::shared_ptr<ViewController> presented_;
    ViewController* presenting_ = nullptr;
    std::shared_ptr<View> layer_; // holds this controller's view while it is presented
    Transition transition_ = Transition::None;
};

} // namespace plat::ui
