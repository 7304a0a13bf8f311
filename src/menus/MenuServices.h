#pragma once
// The services the application delegate is built with: the real menu controller (made at the
// delegate's second start-up stage), its music track as the delegate asks after it, the game
// service gateway (GKManager), and the stand-in of the analytics client. The application adds
// the ad client.
// Main thread only.
#include <functional>
#include <memory>

#include "game/AppServices.h"

namespace game {
class MainAppDelegate;
}

namespace menus {

class MenuViewController;

// The delegate's view of the music track the controller owns.
class TrackMusicLink : public game::MusicLink {
public:
    bool playing() const override;
    void stop() override;
};

struct MenuOptions {
    // The delegate the menus reach the game through; asked when the menus are made.
    std::function<game::MainAppDelegate*()> delegate;
    // Tooling (--match): no title animation and no main menu; this runs instead, on the next
    // turn of the main loop after the menus are built.
    std::function<void()> skipTitle;
    // Tooling: runs when the title animation has ended in the main menu.
    std::function<void()> mainMenuShown;
    // The analytics client the menus report to; none when not given.
    std::shared_ptr<game::Analytics> analytics;
    // Sees the controller once it is built.
    std::function<void(const std::shared_ptr<MenuViewController>&)> built;
};

game::AppServices makeServices(MenuOptions options);

} // namespace menus
