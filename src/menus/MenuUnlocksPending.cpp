// Interim lock queries until the unlocks screen lands: removed by its merge.
#include <cstdio>

#include "menus/MenuViewController.h"
#include "platform/UserDefaults.h"
#include "platform/ui/ScrollView.h"

namespace menus {

// Answers lock queries straight from the stored records and passes a country tap directly to the
// confirmation, with no test of balance or gear; the three button refreshes do nothing.
int MenuViewController::isPaddleLocked(int paddle) {
    return paddleState(paddle);
}

int MenuViewController::isTableLocked(int table) {
    char key[32];
    std::snprintf(key, sizeof key, "Table%d_IsLocked", table);
    return static_cast<int>(plat::UserDefaults::standardUserDefaults().integerForKey(key));
}

int MenuViewController::isBallLocked(int ball) {
    char key[32];
    std::snprintf(key, sizeof key, "Ball%d_IsLocked", ball);
    return static_cast<int>(plat::UserDefaults::standardUserDefaults().integerForKey(key));
}

void MenuViewController::doUnlockCountry(int tag) {
    alertUnlockItem(tag);
}

void MenuViewController::showPaddleButtons() {}
void MenuViewController::showTableButtons() {}
void MenuViewController::showBallButtons() {}

// Sends four scrollers back to their start without animation. The cast skips a tag that finds no
// view or a view of another type.
void MenuViewController::resetScrollViewOffsets() {
    for (int tag : {92, 93, 94, 91})
        if (auto* scroll = dynamic_cast<plat::ui::ScrollView*>(viewWithTag(tag)))
            scroll->setContentOffset({0, 0}, false);
}

} // namespace menus
