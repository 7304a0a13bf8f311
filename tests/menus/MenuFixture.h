// The menu controller over the built assets on the virtual clock, with fresh globals and audio
// state and no game behind it: the ground every menu test stands on.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "audio/SNDActionManager.h"
#include "audio/SNDAudioTracks.h"
#include "game/GameGlobals.h"
#include "menus/MenuViewController.h"
#include "platform/Reachability.h"
#include "platform/UserDefaults.h"
#include "platform/audio/AudioSession.h"
#include "platform/audio/MusicPlayer.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/View.h"
#include "support/FreshHome.h"
#include "support/VirtualTime.h"

namespace menutest {

inline plat::UserDefaults& defaults() {
    return plat::UserDefaults::standardUserDefaults();
}

class MenuFixture : public testing::Test {
protected:
    void SetUp() override {
        startWorld();
        buildMenu();
    }
    void TearDown() override {
        while (plat::ui::AlertView* alert = plat::ui::AlertView::current())
            alert->dismissWithClickedButtonIndex(0, false);
        menu.reset();
        time->runFor(1);
        time.reset();
        audio::SNDActionManager::purgeSharedInstance();
        audio::SNDAudioTracks::purgeSharedInstance();
        plat::MusicPlayer::injectPlaybackState(std::nullopt);
        plat::Reachability::setOverride(std::nullopt);
        game::GameGlobals = game::Globals{};
    }

    // The desktop player stands still, the clock is virtual, nothing is stored yet and the globals
    // are those of a cold start (the tablet's screen).
    void startWorld() {
        testsupport::freshHome();
        plat::AudioSession::sharedInstance().resetToDefaults();
        plat::MusicPlayer::injectPlaybackState(plat::MusicPlayer::Stopped);
        time = std::make_unique<testsupport::VirtualTime>();
        game::GameGlobals = game::Globals{};
        game::GameGlobals.setColdStartValues();
    }
    void buildMenu() {
        menu = std::make_shared<menus::MenuViewController>(nullptr, nullptr);
        wire(*menu);
        menu->initMenu(false);
    }
    // What a test connects to the controller before it builds its screens.
    virtual void wire(menus::MenuViewController&) {}

    plat::ui::View* tagged(int tag) { return menu->viewWithTag(tag); }
    bool shown(int tag) {
        plat::ui::View* v = tagged(tag);
        return v && !v->isHidden();
    }

    std::unique_ptr<testsupport::VirtualTime> time;
    std::shared_ptr<menus::MenuViewController> menu;
};

} // namespace menutest
