// The sibling game's offer: the full-screen panel behind table 23's "FREE" lock, the visit to
// the sibling game's store page, and table 23 as its reward on the next return to the game.
#include "game/GameGlobals.h"
#include "menus/LinkOpener.h"
#include "menus/MenuViewController.h"
#include "menus/QuoSubmitReview.h"
#include "platform/Application.h"
#include "platform/UserDefaults.h"
#include "platform/ui/Button.h"
#include "platform/ui/Font.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"

namespace menus {

using game::GameGlobals;
using plat::ui::View;

std::string MenuViewController::zubStoreLink() {
    return std::string("https://") + QuoSubmitReview::kStoreHost + "/us/app/zub!/id" + kZubStoreItemNumber +
           "?ls=1&mt=8";
}

int MenuViewController::isZubDownloaded() {
    return static_cast<int>(plat::UserDefaults::standardUserDefaults().integerForKey(kDownloadZubKey));
}

void MenuViewController::getZub() {
    // The table rewards a visit to the page: a page that could not open earns nothing.
    openLink(zubStoreLink(), [](bool opened) {
        if (!opened)
            return;
        plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults();
        defaults.setUnsigned(kDownloadZubKey, 1);
        defaults.synchronize();
    });
}

void MenuViewController::initZubUpsell() {
    trackEvent("ZUB_UPSELL");
    if (View* earlier = viewWithTag(ZubPanelTag))
        earlier->removeFromSuperview();
    const game::Globals& g = GameGlobals;
    auto panel = std::make_shared<plat::ui::ImageView>(image("zub_overlay", "jpg").value_or(plat::Image{}));
    if (panel->image().isNull())
        panel->setBounds(plat::Rect(0, 0, g.screenWidth, g.screenHeight));
    panel->setCenter({g.screenCentreX, g.screenCentreY});
    panel->setUserInteractionEnabled(true);
    panel->setTag(ZubPanelTag);

    const double width = panel->bounds().width();
    const double left = width / 2 - 0.425 * g.screenWidth;
    initLabel(*panel, -1, text("ZubHeader"), plat::Color::white(), left, 42, 0.85 * g.screenWidth, 24, 22,
              plat::ui::TextAlignment::Center, g.labelFontName, false);
    initLabel(*panel, -1, text("ZubSubHeader"), plat::Color::white(), left, 610, 0.85 * g.screenWidth, 24, 22,
              plat::ui::TextAlignment::Center, g.labelFontName, false);
    struct Choice {
        int tag;
        const char* image;
        const char* key;
        double x, y;
    };
    for (const Choice& c : {Choice{ZubNoTag, "btn_no", "NoThanksKey", 370, 685},
                            Choice{ZubYesTag, "btn_yes", "YesKey", 655, 685}}) {
        const plat::Image art = image(c.image).value_or(plat::Image{});
        const plat::Size size = art.isNull() ? plat::Size{200, 60} : art.size();
        auto button = initButton(*panel, art, text(c.key), c.tag, c.x - size.width / 2, c.y - size.height / 2,
                                 size.width, size.height);
        button->titleLabel().setFont(plat::ui::Font::fontWithName(g.labelFontName, 18));
    }
    view_->addSubview(panel);
}

// The reward, each time the game becomes active again: once the page was visited, the panel
// and the news go and table 23 unlocks (with its sound only the first time).
void MenuViewController::unlockZub() {
    if (isZubDownloaded() == 0)
        return;
    for (int tag : {ZubPanelTag, static_cast<int>(NewsPanelTag)})
        if (View* panel = viewWithTag(tag))
            panel->removeFromSuperview();
    unlockTable(kZubTable);
    showTableButtons();
}

} // namespace menus
