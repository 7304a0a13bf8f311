#pragma once
// Page views counted from the application's navigation and tab-bar controllers: an object of
// ours is placed in front of the controller's delegate, forwards every callback to it and counts
// a page view when a controller has been shown or a tab selected (the session counts at most one
// per 0.3 s). ReduvoPageViewDelegate keeps its controller, follows later changes of its delegate
// and can be removed again; ReduvoPageViewDelegateOld is installed once and stays. One
// interposed delegate per controller: a second installation on the same controller is refused.
// Main thread only, as the controllers call their delegates there.
#include <memory>
#include <string>

#include "platform/ui/NavigationController.h"
#include "platform/ui/TabBarController.h"

namespace analytics {

class ReduvoPageViewForwarder : public plat::ui::NavigationControllerDelegate,
                                public plat::ui::TabBarControllerDelegate {
public:
    using Controllers = plat::ui::TabBarControllerDelegate::Controllers;

    void navigationControllerWillShowViewController(plat::ui::NavigationController& nav,
                                                    plat::ui::ViewController& vc, bool animated) override;
    void navigationControllerDidShowViewController(plat::ui::NavigationController& nav,
                                                   plat::ui::ViewController& vc, bool animated) override;
    bool tabBarControllerShouldSelectViewController(plat::ui::TabBarController& tabs,
                                                    plat::ui::ViewController& vc) override;
    void tabBarControllerDidSelectViewController(plat::ui::TabBarController& tabs,
                                                 plat::ui::ViewController& vc) override;
    void tabBarControllerWillBeginCustomizingViewControllers(plat::ui::TabBarController& tabs,
                                                             const Controllers& all) override;
    void tabBarControllerWillEndCustomizingViewControllers(plat::ui::TabBarController& tabs,
                                                           const Controllers& all, bool changed) override;
    void tabBarControllerDidEndCustomizingViewControllers(plat::ui::TabBarController& tabs,
                                                          const Controllers& all, bool changed) override;

    // The wrapped delegate, which hears every callback.
    std::shared_ptr<plat::ui::NavigationControllerDelegate> navigationDelegate() const { return nav_.lock(); }
    std::shared_ptr<plat::ui::TabBarControllerDelegate> tabBarDelegate() const { return tabs_.lock(); }

protected:
    explicit ReduvoPageViewForwarder(const char* prefix) : prefix_(prefix) {}
    // Takes the target's delegate as the wrapped one and puts this object in its place.
    static void interpose(const std::shared_ptr<ReduvoPageViewForwarder>& self,
                          plat::ui::ViewController& target);
    std::shared_ptr<const void> wrapped() const;
    static bool isTracked(plat::ui::ViewController& target);

    const char* prefix_;
    std::weak_ptr<plat::ui::NavigationControllerDelegate> nav_;
    std::weak_ptr<plat::ui::TabBarControllerDelegate> tabs_;
};

class ReduvoPageViewDelegate : public ReduvoPageViewForwarder,
                               public std::enable_shared_from_this<ReduvoPageViewDelegate> {
public:
    static void createDelegateOnTarget(const std::shared_ptr<plat::ui::ViewController>& target);
    static void destroyDelegateOnTarget(const std::shared_ptr<plat::ui::ViewController>& target);
    static size_t installedCount();
    // Every delegate of both kinds let go, the controllers' own delegates back where this kind
    // stood in front: a fresh process, for the tests.
    static void removeAllForTesting();

    ReduvoPageViewDelegate();
    ~ReduvoPageViewDelegate() override;
    const std::shared_ptr<plat::ui::ViewController>& target() const { return target_; }

private:
    void initWithTarget(std::shared_ptr<plat::ui::ViewController> target);
    void observeValueForKeyPath(); // the target's delegate changed

    std::shared_ptr<plat::ui::ViewController> target_;
    plat::ui::DelegateObservers::Token observation_ = 0;
};

class ReduvoPageViewDelegateOld : public ReduvoPageViewForwarder {
public:
    static void createDelegateOnTarget(const std::shared_ptr<plat::ui::ViewController>& target);

    ReduvoPageViewDelegateOld();
};

} // namespace analytics
