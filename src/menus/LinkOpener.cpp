/*
 * Hands the address to the application and waits for its answer in a handler that owns the
 * caller's callback, so the callback outlives this call. A refusal shows a one-button alert first,
 * and an empty callback is skipped.
 */
#include "menus/LinkOpener.h"

#include <memory>

#include "platform/Application.h"
#include "platform/Bundle.h"
#include "platform/ui/AlertView.h"

namespace menus {

void openLink(const std::string& url, std::function<void(bool opened)> then) {
    plat::Application::sharedApplication().openURL(url, [then = std::move(then)](bool opened) {
        if (!opened) {
            plat::Bundle& bundle = plat::Bundle::mainBundle();
            auto alert = std::make_shared<plat::ui::AlertView>(bundle.localizedString(kLinkNotOpenedKey), "",
                                                               nullptr, bundle.localizedString("OKKey"));
            alert->show();
        }
        if (then)
            then(opened);
    });
}

} // namespace menus
