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

plat::NotificationCenter::Token watchSaveFailures() {
    auto told = std::make_shared<bool>(false);
    return plat::NotificationCenter::defaultCenter().addObserver(
        plat::kSaveFailedNotification, nullptr,
        [told](const plat::Notification& n) {
            if (*told)
                return;
            *told = true;
            const auto text = [&](const char* key) {
                return n.userInfo ? n.userInfo->value(key, std::string()) : std::string();
            };
            plat::Bundle& bundle = plat::Bundle::mainBundle();
            auto alert = std::make_shared<plat::ui::AlertView>(
                bundle.localizedString(kSaveFailedTitleKey),
                fillPattern(bundle.localizedString(kSaveFailedMessageKey), {text("folder"), text("reason")}),
                nullptr, bundle.localizedString("OKKey"));
            alert->show();
        },
        &plat::DispatchQueue::main());
}

} // namespace menus
