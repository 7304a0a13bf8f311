// The Cogs balance and the store screen: the panel that lists the five Cogs packs with their
// titles and prices, buys one on a tap through the purchase manager, and offers 10 free Cogs once
// for a visit to the game's social page.
//
// When the products do not come (the request fails, answers with no packs, or gives no answer
// within kProductsTimeout) the spinner stops and the panel says the store cannot be reached; the
// back button closes it as always.
#include <cstdint>

#include "game/GameGlobals.h"
#include "game/MainAppDelegate.h"
#include "menus/InAppPurchaseManager.h"
#include "menus/LinkOpener.h"
#include "menus/MenuViewController.h"
#include "platform/Application.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/UserDefaults.h"
#include "platform/ui/ActivityIndicator.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/View.h"

namespace menus {

using game::GameGlobals;
using plat::ui::TextAlignment;
using plat::ui::View;

namespace {

// Index into GameGlobals.busyFlags. While that flag is nonzero purchaseFromTap ignores taps; it is
// raised here before a payment and has to be cleared when the purchase ends.
constexpr int kCogsBusyFlag = InAppPurchaseManager::kCogsBusyFlag;
// Centre of the first pack within the list. Pack k is centred k button heights lower: with 72-high
// art that is 106, 178, 250, 322 and 394, and the free offer follows at 466.
constexpr double kFirstPackY = 106;
// Where the balance label sits inside the bank view; closeStore puts it back here after openStore
// has borrowed it.
const plat::Rect kBankLabelFrame{59, 4, 160, 38};
// Only the wording on the button. The amount credited is kFreeCogs, so the two must be changed
// together.
constexpr const char* kFreeCogsTitle = "10 Cogs";
constexpr const char* kStoreUnavailableLog = "menus: the Cogs store is unavailable (%s)";

plat::UserDefaults& defaults() {
    return plat::UserDefaults::standardUserDefaults();
}

// Removes the pack buttons, and the free-Cogs button too when asked.
void removeStoreButtons(View* scroll, bool free) {
    if (!scroll)
        return;
    // Matches are collected first and removed in a second loop, because removing a view while
    // walking its parent's subviews would change the list under the iteration.
    std::vector<std::shared_ptr<View>> gone;
    for (const auto& v : scroll->subviews()) {
        const int tag = v->tag();
        if ((free && tag == MenuViewController::FreeCogsTag) ||
            (tag >= MenuViewController::PackButtonTag && tag < MenuViewController::PackButtonTag + 5))
            gone.push_back(v);
    }
    for (const auto& v : gone)
        v->removeFromSuperview();
}

// Accepts a null root, and either the panel or the scroll view inside it, since the spinner lies
// below both.
plat::ui::ActivityIndicator* spinner(View* root) {
    return root ? dynamic_cast<plat::ui::ActivityIndicator*>(
                      root->viewWithTag(MenuViewController::StoreSpinnerTag))
                : nullptr;
}

} // namespace

// ---- the balance ---------------------------------------------------------------------------

int MenuViewController::getFreeFBPoints() {
    // Keeps the low 32 bits of the stored number as a signed value. Callers only compare it with
    // 0, which means the free Cogs are still to be claimed; lockFreeFBPoints stores 1 when they
    // are.
    return static_cast<int32_t>(static_cast<uint32_t>(defaults().integerForKey(kFreeFBPointsKey)));
}

// The label is found by tag because it changes parents: it lives in the bank view and moves to the
// store panel while the store is open.
void MenuViewController::updatePointsLabel(int points) {
    if (auto* label = dynamic_cast<plat::ui::Label*>(viewWithTag(CogsLabelTag)))
        label->setText(std::to_string(points));
}

// Grants the free Cogs at most once. The button is hidden at once, and the pending flag stops a
// second request while the page is still opening. If the page fails to open, the flag drops and
// nothing is stored, so the next setupInApp offers the button again.
void MenuViewController::lockFreeFBPoints() {
    if (View* free = viewWithTag(FreeCogsTag))
        free->setHidden(true);
    if (getFreeFBPoints() != 0 || freeCogsPending_)
        return;
    // The Cogs are for visiting the page: given once it opened, never for a page that could not.
    freeCogsPending_ = true;
    // The answer may come after the menu has been destroyed; the weak reference lets the callback
    // notice that and do nothing.
    std::weak_ptr<MenuViewController> self = weak_from_this();
    openLink(kSocialPageURL, [self](bool opened) {
        auto menu = self.lock();
        if (!menu)
            return;
        menu->freeCogsPending_ = false;
        // The claim is checked again because it may have been recorded between the request and
        // this answer.
        if (!opened || menu->getFreeFBPoints() != 0)
            return;
        defaults().setUnsigned(kFreeFBPointsKey, 1);
        if (menu->delegate_)
            menu->delegate_->updatePointsFromPurchase(kFreeCogs);
    });
}

// ---- the panel -----------------------------------------------------------------------------

void MenuViewController::initStore() {
    const game::Globals& g = GameGlobals;
    auto panel = storeBackground(StorePanelTag);
    panel->setUserInteractionEnabled(true);
    panel->setHidden(true);
    view_->addSubview(panel);

    // The list runs from 12 to 87 percent of the screen height. The title above ends at 11.5
    // percent, and on a screen 768 high the list ends near 668 while a back button 65 high starts
    // at 696.5.
    auto scroll = std::make_shared<plat::ui::ScrollView>(
        plat::Rect(0, 0.12 * g.screenHeight, g.screenWidth, 0.75 * g.screenHeight));
    scroll->setTag(StoreScrollTag);
    scroll->setDelegate(this);
    panel->addSubview(scroll);

    // The background's band across the top holds the upgrades' tabs elsewhere; here, the title.
    initLabel(*panel, StoreHeaderTag, text("GetMoreKey"), plat::Color::white(), 0, 0.045 * g.screenHeight,
              g.screenWidth, 0.07 * g.screenHeight, 32, TextAlignment::Center, g.labelFontName, true, false,
              false);

    const plat::Size back = butBackgroundOff.isNull() ? plat::Size{335, 65} : butBackgroundOff.size();
    initButton(*panel, butBackgroundOff, text("BackButtonKey"), StoreBackTag, 0.1 * back.width,
               g.screenHeight - 1.1 * back.height, back.width, back.height);
    // The gear is level with the back button: a top at 1.1 heights from the bottom puts the
    // button's middle at 0.6. It spans from two gear widths to one left of the screen centre, and
    // openStore starts the balance label at that right edge.
    auto gear = std::make_shared<plat::ui::ImageView>(gearGold);
    gear->setCenter({g.screenCentreX - 1.5 * gear->bounds().size.width, g.screenHeight - 0.6 * back.height});
    panel->addSubview(gear);

    auto busy = std::make_shared<plat::ui::ActivityIndicator>(plat::ui::ActivityIndicatorStyle::WhiteLarge);
    busy->setTag(StoreSpinnerTag);
    busy->setCenter({panel->bounds().size.width / 2, 0.35 * g.screenHeight});
    busy->setHidden(true);
    scroll->addSubview(busy);
    auto unavailable =
        initLabel(*scroll, StoreUnavailableTag, text("StoreUnavailableKey"), plat::Color::white(),
                  0.15 * g.screenWidth, 0.25 * g.screenHeight, 0.7 * g.screenWidth, 80, 24,
                  TextAlignment::Center, g.labelFontName, false, true, true);
    // The message lies over the list, so it must not take touches meant for the scroll view.
    unavailable->setUserInteractionEnabled(false);
}

bool MenuViewController::storeOpen() const {
    const View* panel = viewWithTag(StorePanelTag);
    return panel && !panel->isHidden();
}

// Shows the panel, borrows the balance label, starts the spinner and asks for the products. The
// spinner then ends in one of three ways: setupInApp fills the list, storeUnavailable shows the
// message, or closeStore stops it.
void MenuViewController::openStore() {
    View* panel = viewWithTag(StorePanelTag);
    if (!panel)
        return;
    panel->setHidden(false);
    const View* back = viewWithTag(StoreBackTag);
    if (View* label = viewWithTag(CogsLabelTag)) {
        // Holds a reference of its own, so the label survives the change of parent.
        std::shared_ptr<View> labelView = label->shared_from_this();
        const plat::Size size = labelView->bounds().size;
        const double x = GameGlobals.screenCentreX - gearGold.size().width;
        const double y = (back ? back->center().y : GameGlobals.screenHeight) - size.height / 2;
        panel->addSubview(labelView);
        labelView->setFrame(plat::Rect(x, y, size.width, size.height));
    }
    if (plat::ui::ActivityIndicator* busy = spinner(panel)) {
        busy->setHidden(false);
        busy->startAnimating();
    }
    setViewHidden(StoreUnavailableTag, true);
    view_->bringSubviewToFront(panel);

    // The products are asked for on every opening; no answer in time counts as none.
    cancelProductsTimeout();
    std::weak_ptr<MenuViewController> self = weak_from_this();
    // The id is zeroed first because the timer is already spent; storeUnavailable would otherwise
    // try to cancel it.
    productsTimeout_ = plat::RunLoop::main().performAfter(kProductsTimeout, [self] {
        if (auto controller = self.lock()) {
            controller->productsTimeout_ = 0;
            plat::logf(kStoreUnavailableLog, "no answer");
            controller->storeUnavailable();
        }
    });
    // Asked for after the timer is set, so even an immediate answer finds a timer to cancel. With
    // no purchaser the timer alone ends the wait.
    if (purchaser)
        purchaser->requestProductData();
}

// An id of 0 means no timer is waiting, so repeated calls do nothing.
void MenuViewController::cancelProductsTimeout() {
    if (productsTimeout_)
        plat::RunLoop::main().cancel(productsTimeout_);
    productsTimeout_ = 0;
}

// The message appears only while the spinner is turning, that is, while an answer is still
// awaited. A failure that arrives after the list was filled or the store closed leaves the panel
// as it is.
void MenuViewController::storeUnavailable() {
    cancelProductsTimeout();
    View* panel = viewWithTag(StorePanelTag);
    if (plat::ui::ActivityIndicator* busy = spinner(panel); busy && busy->isAnimating()) {
        busy->stopAnimating();
        busy->setHidden(true);
        setViewHidden(StoreUnavailableTag, false);
    }
}

void MenuViewController::removeInAppButtons() {
    removeStoreButtons(viewWithTag(StoreScrollTag), true);
}

// Fills the list from GameGlobals.cogsProducts, which must be set before the call. An empty list
// counts as a failed request.
void MenuViewController::setupInApp() {
    const std::vector<game::CogsProduct>& products = GameGlobals.cogsProducts;
    View* scroll = viewWithTag(StoreScrollTag);
    if (!scroll)
        return;
    if (products.empty()) {
        plat::logf(kStoreUnavailableLog, "no products");
        storeUnavailable();
        return;
    }
    // Old buttons go first, the free offer included, so a repeated answer does not stack a second
    // set on top.
    removeInAppButtons();
    cancelProductsTimeout();
    const plat::Image cog = image("but-cog").value_or(plat::Image{});
    const plat::Size art = cog.isNull() ? plat::Size{800, 72} : cog.size();
    const double h = art.height, width = scroll->bounds().size.width;
    // Leaves room for seven rows with a fifth to spare: 1.2 * 72 * 7 is 604.8, while the sixth and
    // last row ends at 502.
    if (auto* list = dynamic_cast<plat::ui::ScrollView*>(scroll))
        list->setContentSize({GameGlobals.screenWidth, 1.2 * h * 7});
    if (plat::ui::ActivityIndicator* busy = spinner(scroll); busy && busy->isAnimating()) {
        busy->stopAnimating();
        busy->setHidden(true);
    }
    setViewHidden(StoreUnavailableTag, true);

    std::weak_ptr<MenuViewController> self = weak_from_this();
    // The helper captures locals by reference because it is used only during this call. The tap
    // handler inside it lives as long as its button, so it holds just a weak copy of the
    // controller and reads the tag from the tapped view.
    auto addButton = [&](const plat::Image& face, int tag, double y, const std::string& left,
                         const std::string& right) {
        auto button = std::make_shared<plat::ui::ImageView>(face);
        // A missing picture would leave a button with no area to tap, so it takes the size the
        // layout was worked out with.
        if (face.isNull())
            button->setBounds(plat::Rect(0, 0, art.width, art.height));
        button->setCenter({width / 2 + 5, y});
        button->setTag(tag);
        button->setUserInteractionEnabled(true);
        button->addGestureRecognizer(
            std::make_shared<plat::ui::TapGestureRecognizer>([self](plat::ui::GestureRecognizer& tap) {
                if (auto controller = self.lock(); controller && tap.view())
                    controller->purchaseFromTap(tap.view()->tag());
            }));
        // Centres the 35-high labels: for a button 72 high, 36 - 17.5 gives a top of 18.5. On
        // 800-wide art the title starts at 112 and the price ends at 786, inside the right edge.
        const double labelY = h / 2 - 17.5;
        initLabel(*button, -1, left, plat::Color::white(), 0.14 * art.width, labelY, 250, 35, 24,
                  TextAlignment::Left, GameGlobals.labelFontName, false);
        initLabel(*button, -1, right, plat::Color::white(), 0.67 * art.width, labelY, 250, 35, 24,
                  TextAlignment::Right, GameGlobals.labelFontName, false);
        scroll->addSubview(button);
    };
    // Entry k is pack 5 + k; a pack the store did not list leaves its place empty.
    for (size_t k = 0; k < products.size() && k < 5; ++k) {
        if (products[k].productId.empty())
            continue;
        addButton(cog, PackButtonTag + static_cast<int>(k), kFirstPackY + static_cast<double>(k) * h,
                  products[k].title, products[k].price);
    }
    // The free offer keeps the sixth place even when packs are missing above it, and is left out
    // once the claim is stored.
    if (getFreeFBPoints() == 0)
        addButton(image("but-cogfb").value_or(plat::Image{}), FreeCogsTag, kFirstPackY + 5 * h,
                  kFreeCogsTitle, text("FreeKey"));
}

// The range is checked before the subtraction is cast to an unsigned index; any tag that is not a
// pack, such as the free offer's, gives an empty id.
std::string MenuViewController::getProductId(int tag) {
    if (tag < PackButtonTag || tag >= PackButtonTag + InAppPurchaseManager::kPackCount)
        return "";
    return InAppPurchaseManager::productIdentifiers()[static_cast<size_t>(tag - PackButtonTag)];
}

// Handles a tap on any row of the list. The connection is checked first, then a purchase under
// way, which drops the tap silently, then whether purchases are possible; the free offer passes
// through the same checks. The click sounds only when the tap will be acted on.
void MenuViewController::purchaseFromTap(int tag) {
    game::Globals& g = GameGlobals;
    if (!connectedToInternet()) {
        alertNoConnection();
        return;
    }
    if (g.busyFlags[kCogsBusyFlag])
        return;
    if (!purchaser || !purchaser->canMakePurchases()) {
        alertNoInApp();
        return;
    }
    if (delegate_)
        delegate_->playButton();
    if (tag == FreeCogsTag) {
        alertFreeFB();
        g.busyFlags[kCogsBusyFlag] = 0;
        return;
    }
    // Set before the payment goes in, so a store that answers at once still clears it.
    g.busyFlags[kCogsBusyFlag] = 1;
    purchaser->purchaseCogs(getProductId(tag));
}

// Undoes openStore. The timer goes first so it cannot fire for a closed store, and the label
// returns to the bank, unless there is no bank view to take it. Stopping the spinner also makes a
// late storeUnavailable call leave the message hidden.
void MenuViewController::closeStore() {
    cancelProductsTimeout();
    View* panel = viewWithTag(StorePanelTag);
    View* bank = viewWithTag(CogsBankTag);
    if (View* label = viewWithTag(CogsLabelTag); label && bank) {
        std::shared_ptr<View> labelView = label->shared_from_this();
        bank->addSubview(labelView);
        labelView->setFrame(kBankLabelFrame);
    }
    if (plat::ui::ActivityIndicator* busy = spinner(panel); busy && busy->isAnimating()) {
        busy->stopAnimating();
        busy->setHidden(true);
    }
    removeStoreButtons(viewWithTag(StoreScrollTag), false); // the free-Cogs button stays
    setViewHidden(StoreUnavailableTag, true);
    if (panel)
        panel->setHidden(true);
}

} // namespace menus
