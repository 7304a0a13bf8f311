/*
 * Puts an object of ours in front of the delegate of a navigation or tab-bar controller, so that
 * each callback passes through the forwarder, which logs it, hands it to the wrapped delegate and
 * counts a page view after a controller was shown or a tab selected. Installing first refuses a
 * controller that already has a forwarder in front, then swaps the delegates and puts the new
 * object in a process-wide array. The observing kind also watches the controller and swaps again
 * when another delegate is set. Its removal must stop that watching before the wrapped delegate is
 * put back.
 */
#include "analytics/ReduvoPageViewDelegate.h"

#include <cstdio>
#include <vector>

#include "analytics/ReduvoImpl.h"
#include "analytics/ReduvoUtil.h"

namespace analytics {

using plat::ui::NavigationController;
using plat::ui::TabBarController;
using plat::ui::ViewController;

namespace {

// The process-wide arrays that keep the interposed delegates alive (controllers hold theirs
// weakly). Main thread only.
std::vector<std::shared_ptr<ReduvoPageViewDelegate>>& installed() {
    static std::vector<std::shared_ptr<ReduvoPageViewDelegate>> delegates;
    return delegates;
}

std::vector<std::shared_ptr<ReduvoPageViewDelegateOld>>& installedOld() {
    static std::vector<std::shared_ptr<ReduvoPageViewDelegateOld>> delegates;
    return delegates;
}

std::string describe(const void* object, const char* kind) {
    if (!object)
        return "(null)";
    // snprintf never writes past the buffer and ends the text with a null, so a longer kind would
    // be shortened rather than overflow.
    char text[64];
    std::snprintf(text, sizeof text, "<%s: %p>", kind, object);
    return text;
}

std::string describe(const ViewController& vc) {
    return describe(&vc, "ViewController");
}

std::string describe(const ReduvoPageViewForwarder::Controllers& all) {
    std::string text = "(";
    // A size above 1 means that an entry already follows the opening parenthesis, so an empty list
    // gives "()" and two controllers are parted by one comma.
    for (const auto& c : all)
        text += (text.size() > 1 ? ", " : "") + describe(c.get(), "ViewController");
    return text + ")";
}

void countPageView() {
    ReduvoImpl::instance()->maybeIncrementPageView();
}

} // namespace

void ReduvoPageViewForwarder::navigationControllerWillShowViewController(NavigationController& nav,
                                                                         ViewController& vc, bool animated) {
    ReduvoUtil::guarded([&] {
        ReduvoUtil::log(2, "%s: navigation controller [%s], view controller [%s], animated [%d]", prefix_,
                        describe(&nav, "NavigationController").c_str(), describe(vc).c_str(), animated);
        // Locking holds the wrapped delegate for the length of the call, even if the callback
        // drops its last other owner. When it is gone or was never set, the callback ends here.
        if (auto d = nav_.lock())
            d->navigationControllerWillShowViewController(nav, vc, animated);
    });
}

void ReduvoPageViewForwarder::navigationControllerDidShowViewController(NavigationController& nav,
                                                                        ViewController& vc, bool animated) {
    ReduvoUtil::guarded([&] {
        // The wrapped delegate hears the callback before the page view is counted, and the count
        // does not depend on there being a delegate.
        if (auto d = nav_.lock())
            d->navigationControllerDidShowViewController(nav, vc, animated);
        ReduvoUtil::log(2, "%s: Navigation View [%s], incremented pageViewCount", prefix_,
                        describe(&nav, "NavigationController").c_str());
        countPageView();
    });
}

bool ReduvoPageViewForwarder::tabBarControllerShouldSelectViewController(TabBarController& tabs,
                                                                         ViewController& vc) {
    return ReduvoUtil::guarded(
        [&] {
            ReduvoUtil::log(2, "%s: tabbar controller [%s] view controller [%s]", prefix_,
                            describe(&tabs, "TabBarController").c_str(), describe(vc).c_str());
            // With no wrapped delegate the tab may be selected, as if nothing stood in front. A
            // false from the delegate is passed on unchanged. Nothing is counted here, because a
            // selection that was only asked about may still be refused; the did-select callback
            // counts it.
            auto d = tabs_.lock();
            return d ? d->tabBarControllerShouldSelectViewController(tabs, vc) : true;
        },
        true);
}

void ReduvoPageViewForwarder::tabBarControllerDidSelectViewController(TabBarController& tabs,
                                                                      ViewController& vc) {
    ReduvoUtil::guarded([&] {
        ReduvoUtil::log(2, "%s:  tabBarController [%s], viewController [%s], incremented pageViewCount",
                        prefix_, describe(&tabs, "TabBarController").c_str(), describe(vc).c_str());
        if (auto d = tabs_.lock())
            d->tabBarControllerDidSelectViewController(tabs, vc);
        countPageView();
    });
}

void ReduvoPageViewForwarder::tabBarControllerWillBeginCustomizingViewControllers(TabBarController& tabs,
                                                                                  const Controllers& all) {
    ReduvoUtil::guarded([&] {
        ReduvoUtil::log(2, "%s: tabBarController [%s], viewController [%s]", prefix_,
                        describe(&tabs, "TabBarController").c_str(), describe(all).c_str());
        // Customizing the tabs is forwarded but not counted, here and in the two callbacks below.
        if (auto d = tabs_.lock())
            d->tabBarControllerWillBeginCustomizingViewControllers(tabs, all);
    });
}

void ReduvoPageViewForwarder::tabBarControllerWillEndCustomizingViewControllers(TabBarController& tabs,
                                                                                const Controllers& all,
                                                                                bool changed) {
    ReduvoUtil::guarded([&] {
        ReduvoUtil::log(2, "%s: tabBarController [%s], viewController [%s], changed [%d]", prefix_,
                        describe(&tabs, "TabBarController").c_str(), describe(all).c_str(), changed);
        if (auto d = tabs_.lock())
            d->tabBarControllerWillEndCustomizingViewControllers(tabs, all, changed);
    });
}

void ReduvoPageViewForwarder::tabBarControllerDidEndCustomizingViewControllers(TabBarController& tabs,
                                                                               const Controllers& all,
                                                                               bool changed) {
    ReduvoUtil::guarded([&] {
        ReduvoUtil::log(2, "%s: tabBarController [%s], viewControllers [%s], changed [%d]", prefix_,
                        describe(&tabs, "TabBarController").c_str(), describe(all).c_str(), changed);
        if (auto d = tabs_.lock())
            d->tabBarControllerDidEndCustomizingViewControllers(tabs, all, changed);
    });
}

// Looks only at the delegate now in front. The cast to the common base recognises both kinds, so
// neither can be installed over the other, and a controller without a delegate gives a null cast
// and thus false.
bool ReduvoPageViewForwarder::isTracked(ViewController& target) {
    if (auto* nav = dynamic_cast<NavigationController*>(&target))
        return dynamic_cast<ReduvoPageViewForwarder*>(nav->delegate().get()) != nullptr;
    if (auto* tabs = dynamic_cast<TabBarController*>(&target))
        return dynamic_cast<ReduvoPageViewForwarder*>(tabs->delegate().get()) != nullptr;
    return false;
}

// The caller must own self elsewhere, since the controller gets only a weak reference to it. The
// wrapped delegate is held weakly too, so its lifetime stays with the application.
void ReduvoPageViewForwarder::interpose(const std::shared_ptr<ReduvoPageViewForwarder>& self,
                                        ViewController& target) {
    if (auto* nav = dynamic_cast<NavigationController*>(&target)) {
        // The old delegate must be read before ours is set; in the other order the forwarder would
        // wrap itself and forward each callback to itself without end.
        self->nav_ = nav->delegate();
        nav->setDelegate(std::weak_ptr<plat::ui::NavigationControllerDelegate>(self));
    } else if (auto* tabs = dynamic_cast<TabBarController*>(&target)) {
        self->tabs_ = tabs->delegate();
        tabs->setDelegate(std::weak_ptr<plat::ui::TabBarControllerDelegate>(self));
    }
}

// A target is of one kind, so interpose fills only one of the two references. The result serves
// the log lines, where null is written as "(null)".
std::shared_ptr<const void> ReduvoPageViewForwarder::wrapped() const {
    if (auto d = nav_.lock())
        return d;
    return tabs_.lock();
}

namespace {

bool isController(const std::shared_ptr<ViewController>& target) {
    return dynamic_cast<NavigationController*>(target.get()) || dynamic_cast<TabBarController*>(target.get());
}

// Gives null for a controller of neither kind. The install functions let such a target through to
// no further step, which is why initWithTarget uses the result unchecked.
plat::ui::DelegateObservers* observersOf(ViewController& target) {
    if (auto* nav = dynamic_cast<NavigationController*>(&target))
        return nav;
    return dynamic_cast<TabBarController*>(&target);
}

constexpr const char* kRefused = "%s: a page-view delegate is on [%s] already; not installed again";

} // namespace

ReduvoPageViewDelegate::ReduvoPageViewDelegate() : ReduvoPageViewForwarder("ReduvoPageViewDelegate") {}

ReduvoPageViewDelegate::~ReduvoPageViewDelegate() {
    // An observation of 0 means that none is left to remove: destroyDelegateOnTarget has already
    // done so, or initWithTarget never ran. The controller is still alive here, because target_ is
    // released only after this body.
    if (target_ && observation_)
        if (auto* observers = observersOf(*target_))
            observers->removeDelegateObserver(observation_);
}

size_t ReduvoPageViewDelegate::installedCount() {
    return installed().size();
}

void ReduvoPageViewDelegate::createDelegateOnTarget(const std::shared_ptr<ViewController>& target) {
    if (!target || !isController(target))
        return;
    // A second forwarder in front of the first would count every page view twice.
    if (isTracked(*target)) {
        ReduvoUtil::log(1, kRefused, "ReduvoPageViewDelegate",
                        describe(target.get(), "ViewController").c_str());
        return;
    }
    // The object must be owned by a shared_ptr before initWithTarget, which calls
    // shared_from_this. The local pointer keeps it alive until the array takes it over.
    auto delegate = std::make_shared<ReduvoPageViewDelegate>();
    delegate->initWithTarget(target);
    installed().push_back(std::move(delegate));
}

void ReduvoPageViewDelegate::initWithTarget(std::shared_ptr<ViewController> target) {
    target_ = std::move(target);
    // Interposing comes before observing, so our own first change of the delegate is not reported
    // back to us.
    interpose(shared_from_this(), *target_);
    std::weak_ptr<ReduvoPageViewDelegate> weak = weak_from_this();
    // The observer holds a weak reference, so the observation alone never keeps this object alive,
    // and a late notification finds nothing to call.
    observation_ = observersOf(*target_)->observeDelegate([weak] {
        if (auto self = weak.lock())
            self->observeValueForKeyPath();
    });
    ReduvoUtil::log(2, "ReduvoPageViewDelegate: delegate[%s] created",
                    describe(wrapped().get(), "Delegate").c_str());
}

// Compares the controller's current delegate with this object. If the application replaces us by a
// delegate D, D becomes the wrapped one and we stand in front of it; if it sets none, we stand
// there with nothing to forward to and still count. Should our own setDelegate notify again, that
// inner call finds ours true and stops.
void ReduvoPageViewDelegate::observeValueForKeyPath() {
    bool ours = true;
    if (auto* nav = dynamic_cast<NavigationController*>(target_.get())) {
        auto current = nav->delegate();
        // This object has two delegate bases at different addresses, so the comparison uses the
        // base that this controller's pointer refers to.
        ours = current.get() == static_cast<plat::ui::NavigationControllerDelegate*>(this);
    } else if (auto* tabs = dynamic_cast<TabBarController*>(target_.get())) {
        auto current = tabs->delegate();
        ours = current.get() == static_cast<plat::ui::TabBarControllerDelegate*>(this);
    }
    // The application set a delegate (a new one, or the wrapped one again): it is wrapped, and
    // we go in front again, so counting never stops behind the application's back.
    if (!ours)
        interpose(shared_from_this(), *target_);
}

// Finds the entry by its controller and undoes the installation. A controller without an entry is
// left as it is, also when the other kind stands in front of it, since only this kind's array is
// searched.
void ReduvoPageViewDelegate::destroyDelegateOnTarget(const std::shared_ptr<ViewController>& target) {
    if (!target)
        return;
    auto& all = installed();
    for (auto it = all.begin(); it != all.end(); ++it) {
        // A copy of the pointer, so that the object outlives its removal from the array below.
        auto delegate = *it;
        if (delegate->target_ != target)
            continue;
        ReduvoUtil::log(2, "ReduvoPageViewDelegate: delegate[%s] destroyed",
                        describe(delegate->wrapped().get(), "Delegate").c_str());
        // The observation ends before the wrapped delegate goes back. Otherwise the change would
        // be taken for one by the application, and we would go in front again.
        observersOf(*target)->removeDelegateObserver(delegate->observation_);
        // Zero keeps the destructor from removing the same observation a second time.
        delegate->observation_ = 0;
        if (auto* nav = dynamic_cast<NavigationController*>(target.get()))
            nav->setDelegate(delegate->nav_);
        else if (auto* tabs = dynamic_cast<TabBarController*>(target.get()))
            tabs->setDelegate(delegate->tabs_);
        // Erasing invalidates the iterators, so the search must end here.
        all.erase(it);
        return;
    }
}

void ReduvoPageViewDelegate::removeAllForTesting() {
    while (!installed().empty()) {
        // A copy, because the call below erases the entry that holds this pointer. Each pass
        // removes one entry, so the loop comes to an end.
        const auto target = installed().back()->target_;
        destroyDelegateOnTarget(target);
    }
    // These are only let go: the controllers' weak references to them expire, and the delegates
    // they wrapped are not set again.
    installedOld().clear();
}

ReduvoPageViewDelegateOld::ReduvoPageViewDelegateOld()
    : ReduvoPageViewForwarder("ReduvoPageViewDelegateOld") {}

void ReduvoPageViewDelegateOld::createDelegateOnTarget(const std::shared_ptr<ViewController>& target) {
    if (!target || !isController(target))
        return;
    if (isTracked(*target)) {
        ReduvoUtil::log(1, kRefused, "ReduvoPageViewDelegateOld",
                        describe(target.get(), "ViewController").c_str());
        return;
    }
    auto delegate = std::make_shared<ReduvoPageViewDelegateOld>();
    // No observation follows, so this object stands in front only until another delegate is set on
    // the controller.
    interpose(delegate, *target);
    ReduvoUtil::log(2, "ReduvoPageViewDelegateOld: delegate[%s] created",
                    describe(delegate->wrapped().get(), "Delegate").c_str());
    installedOld().push_back(std::move(delegate));
}

} // namespace analytics
