#pragma once
// View controllers side by side behind a bar of tabs: a tap on a tab asks the delegate whether
// to select it, selects it and tells the delegate; customising the order of the tabs is
// announced to the delegate as it begins and ends. Selecting in code (setSelectedIndex) does not
// ask the delegate. The delegate is held weakly and changes of it are observable.
// Main thread only; make controllers with std::make_shared.
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/NavigationController.h"

namespace plat::ui {

class Button;
class TabBarController;

// Every callback is optional: the defaults do nothing and allow every selection.
class TabBarControllerDelegate {
public:
    using Controllers = std::vector<std::shared_ptr<ViewController>>;
    virtual ~TabBarControllerDelegate() = default;
    virtual bool tabBarControllerShouldSelectViewController(TabBarController&, ViewController&) {
        return true;
    }
    virtual void tabBarControllerDidSelectViewController(TabBarController&, ViewController&) {}
    virtual void tabBarControllerWillBeginCustomizingViewControllers(TabBarController&, const Controllers&) {}
    virtual void tabBarControllerWillEndCustomizingViewControllers(TabBarController&, const Controllers&,
                                                                   bool /*changed*/) {}
    virtual void tabBarControllerDidEndCustomizingViewControllers(TabBarController&, const Controllers&,
                                                                  bool /*changed*/) {}
};

class TabBarController : public ViewController, public DelegateObservers {
public:
    static constexpr double kBarHeight = 49;

    TabBarController();
    ~TabBarController() override;

    // Titles label the tabs; the first controller is selected.
    void setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers,
                            std::vector<std::string> titles = {});
    const std::vector<std::shared_ptr<ViewController>>& viewControllers() const { return controllers_; }
    size_t selectedIndex() const { return selected_; }
    void setSelectedIndex(size_t index);
    ViewController* selectedViewController() const;

    // What a tap on the tab does: asks the delegate, then selects and tells it. True when selected.
    bool tapTab(size_t index);
    // The player rearranging the tabs: the order is replaced, and the delegate hears it.
    void beginCustomizing();
    void endCustomizing(std::vector<std::shared_ptr<ViewController>> order);

    std::shared_ptr<TabBarControllerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<TabBarControllerDelegate> delegate);

protected:
    void loadView() override;

private:
    void layoutTabs(); // the buttons, after the controllers changed
    void showSelected();

    std::vector<std::shared_ptr<ViewController>> controllers_;
    std::vector<std::string> titles_;
    size_t selected_ = 0;
    std::weak_ptr<TabBarControllerDelegate> delegate_;
    std::shared_ptr<View> content_, bar_;
    std::vector<std::shared_ptr<Button>> tabs_;
};

} // namespace plat::ui
