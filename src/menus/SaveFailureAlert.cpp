/*
 * Tells the player, through an alert, that a save has failed, whether it fails during the watch or
 * had failed before it. Both paths share one flag, so a watch shows at most one alert.
 */
#include "menus/SaveFailureAlert.h"

#include <memory>
#include <string>

#include "menus/LocalizedPattern.h"
#include "platform/Bundle.h"
#include "platform/DispatchQueue.h"
#include "platform/SaveFailure.h"
#include "platform/Value.h"
#include "platform/ui/AlertView.h"

namespace menus {

namespace {

void tell(const plat::Value& info) {
    // A key that is absent gives an empty string in the message.
    const auto text = [&](const char* key) { return info.value(key, std::string()); };
    plat::Bundle& bundle = plat::Bundle::mainBundle();
    auto alert = std::make_shared<plat::ui::AlertView>(
        bundle.localizedString(kSaveFailedTitleKey),
        fillPattern(bundle.localizedString(kSaveFailedMessageKey), {text("folder"), text("reason")}), nullptr,
        bundle.localizedString("OKKey"));
    alert->show();
}

} // namespace

plat::NotificationCenter::Token watchSaveFailures() {
    // The flag is shared because the observer goes on using it after this function has returned.
    auto told = std::make_shared<bool>(false);
    plat::NotificationCenter::Token token = plat::NotificationCenter::defaultCenter().addObserver(
        plat::kSaveFailedNotification, nullptr,
        [told](const plat::Notification& n) {
            // A notification without details is passed over and does not use up the single alert.
            if (*told || !n.userInfo)
                return;
            *told = true;
            tell(*n.userInfo);
        },
        &plat::DispatchQueue::main());
    // A save that failed before the watch began, and has not succeeded since.
    if (const auto earlier = plat::outstandingSaveFailure()) {
        *told = true;
        tell(*earlier);
    }
    return token;
}

} // namespace menus
