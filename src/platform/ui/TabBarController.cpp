/*
 * Shows one of several controllers' views above a row of buttons, with a delegate that can refuse
 * a tap's choice. The lists and the selection may be set before the view exists: layoutTabs and
 * showSelected return early until loadView has made content_ and bar_, and loadView then runs
 * them. A tap goes through tapTab and setSelectedIndex to showSelected, which swaps the content
 * and recolours the buttons.
 */
#include "platform/ui/TabBarController.h"

#include "platform/ui/Button.h"

namespace plat::ui {

TabBarController::TabBarController() = default;
TabBarController::~TabBarController() = default;

void TabBarController::setDelegate(std::weak_ptr<TabBarControllerDelegate> delegate) {
    delegate_ = std::move(delegate);
    delegateChanged();
}

void TabBarController::setViewControllers(std::vector<std::shared_ptr<ViewController>> controllers,
                                          std::vector<std::string> titles) {
    controllers_ = std::move(controllers);
    titles_ = std::move(titles);
    // Missing titles become empty and extra ones are dropped, so layoutTabs can index titles_ by
    // controller.
    titles_.resize(controllers_.size());
    selected_ = 0;
    layoutTabs();
}

ViewController* TabBarController::selectedViewController() const {
    return selected_ < controllers_.size() ? controllers_[selected_].get() : nullptr;
}

void TabBarController::setSelectedIndex(size_t index) {
    if (index >= controllers_.size())
        return;
    selected_ = index;
    showSelected();
}

bool TabBarController::tapTab(size_t index) {
    if (index >= controllers_.size())
        return false;
    // Shared ownership keeps the controller alive through both delegate calls, even if one of them
    // replaces the list.
    auto controller = controllers_[index];
    auto d = delegate();
    if (d && !d->tabBarControllerShouldSelectViewController(*this, *controller))
        return false;
    setSelectedIndex(index);
    if (d)
        d->tabBarControllerDidSelectViewController(*this, *controller);
    return true;
}

void TabBarController::beginCustomizing() {
    if (auto d = delegate())
        d->tabBarControllerWillBeginCustomizingViewControllers(*this, controllers_);
}

void TabBarController::endCustomizing(std::vector<std::shared_ptr<ViewController>> order) {
    // Compared before order is moved from; the comparison is by pointer, position by position.
    const bool changed = order != controllers_;
    auto d = delegate();
    if (d)
        d->tabBarControllerWillEndCustomizingViewControllers(*this, order, changed);
    if (changed) {
        // The selection follows its controller: with B selected in A, B, C, the order C, A, B
        // gives index 2. A controller no longer in the list leaves index 0.
        auto selected = selectedViewController();
        controllers_ = std::move(order);
        titles_.resize(controllers_.size());
        selected_ = 0;
        for (size_t i = 0; i < controllers_.size(); ++i)
            if (controllers_[i].get() == selected)
                selected_ = i;
        layoutTabs();
    }
    // order may have been moved from by now, so the delegate is given controllers_.
    if (d)
        d->tabBarControllerDidEndCustomizingViewControllers(*this, controllers_, changed);
}

void TabBarController::loadView() {
    ViewController::loadView();
    const Rect bounds = view()->bounds();
    content_ = std::make_shared<View>(Rect(0, 0, bounds.size.width, bounds.size.height - kBarHeight));
    bar_ = std::make_shared<View>(Rect(0, bounds.size.height - kBarHeight, bounds.size.width, kBarHeight));
    bar_->setBackgroundColor(Color{0.93, 0.93, 0.95, 1});
    view()->addSubview(content_);
    view()->addSubview(bar_);
    layoutTabs();
}

void TabBarController::layoutTabs() {
    if (!content_)
        return;
    // Iterates over a local list, because removing a view changes its parent's own.
    for (auto subviews = bar_->subviews(); auto& v : subviews)
        v->removeFromSuperview();
    tabs_.clear();
    // The empty case avoids a division by zero; four controllers on a 320 point bar get 80 each.
    const double width = controllers_.empty() ? 0 : bar_->bounds().size.width / double(controllers_.size());
    for (size_t i = 0; i < controllers_.size(); ++i) {
        auto tab = std::make_shared<Button>(Rect(width * double(i), 0, width, kBarHeight));
        tab->setTitle(titles_[i]);
        // The button keeps its index, so a changed list needs new buttons.
        tab->addTarget([this, i](Control&) { tapTab(i); }, TouchUpInside);
        bar_->addSubview(tab);
        tabs_.push_back(tab);
    }
    showSelected();
}

void TabBarController::showSelected() {
    if (!content_)
        return;
    for (auto subviews = content_->subviews(); auto& v : subviews)
        v->removeFromSuperview();
    if (auto* selected = selectedViewController()) {
        auto& v = selected->view();
        // Fitted on each selection, as the view may have been sized for another place.
        v->setFrame(content_->bounds());
        content_->addSubview(v);
    }
    // Buttons stay while selecting: a tap's own button is never dropped under it.
    for (size_t i = 0; i < tabs_.size(); ++i)
        tabs_[i]->setTitleColor(i == selected_ ? Color{0.1, 0.4, 0.9, 1} : Color{0.4, 0.4, 0.4, 1});
}

} // namespace plat::ui
