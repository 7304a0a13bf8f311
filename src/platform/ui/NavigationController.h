#pragma once
// A stack of view controllers shown one at a time under a bar with a back button, and its
// delegate, which hears each controller about to be shown and shown (after the slide when
// animated). The delegate is held weakly; observers hear every change of delegate, so that an
// object placed in front of the delegate can follow the application's later changes.
// Main thread only; make controllers with std::make_shared.
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "platform/ui/ViewController.h"

namespace plat::ui {

class Button;
class NavigationController;

// Every callback is optional: the defaults do nothing.
class NavigationControllerDelegate {
public:
    virtual ~NavigationControllerDelegate() = default;
    virtual void navigationControllerWillShowViewController(NavigationController&, ViewController&,
                                                            bool /*animated*/) {}
    virtual void navigationControllerDidShowViewController(NavigationController&, ViewController&,
                                                           bool /*animated*/) {}
};

// Change observers of a controller's delegate, shared by the navigation and tab-bar controllers.
class DelegateObservers {
public:
    using Token = int;
    Token observeDelegate(std::function<void()> observer);
    void removeDelegateObserver(Token token);

protected:
    void delegateChanged();

private:
    std::map<Token, std::function<void()>> observers_;
    Token next_ = 1;
};

class NavigationController : public ViewController, public DelegateObservers {
public:
    static constexpr double kBarHeight = 44;
    static constexpr double kSlideDuration = 0.35;

    explicit NavigationController(std::shared_ptr<ViewController> root = nullptr);
    ~NavigationController() override;

    void pushViewController(std::shared_ptr<ViewController> controller, bool animated);
    std::shared_ptr<ViewController> popViewControllerAnimated(bool animated); // null at the root
    const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return stack_; }
    ViewController* topViewController() const { return stack_.empty() ? nullptr : stack_.back().get(); }

    std::shared_ptr<NavigationControllerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<NavigationControllerDelegate> delegate);

protected:
    void loadView() override;

private:
    void show(bool animated);

    std::vector<std::shared_ptr<ViewController>> stack_;
    std::weak_ptr<NavigationControllerDelegate> delegate_;
    std::shared_ptr<View> content_;
    std::shared_ptr<Button> back_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace plat::ui
