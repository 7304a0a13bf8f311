#pragma once
// The menus as the application delegate reaches them while only the menu controller's sound half
// exists: effects and music go to the MenuViewController, everything else (screens, records,
// Cogs) to the logging stand-ins. Main thread only.
#include <functional>
#include <memory>

#include "game/AppServices.h"
#include "game/StandInServices.h"

namespace menus {

class MenuViewController;

class SoundMenus : public game::StandInMenus {
public:
    SoundMenus(std::shared_ptr<MenuViewController> controller, std::function<void()> titleEnded);

    void playSound(const std::shared_ptr<audio::ALBuffer>& buffer) override;
    void playMusic(int kind) override;
    void clearMusicTrack() override;
    void onBackgroundFadeOutComplete() override;

private:
    std::shared_ptr<MenuViewController> controller_;
};

// The delegate's view of the music track the controller owns.
class TrackMusicLink : public game::MusicLink {
public:
    explicit TrackMusicLink(std::shared_ptr<MenuViewController> controller);
    bool playing() const override;
    void stop() override;

private:
    std::shared_ptr<MenuViewController> controller_;
};

// The stand-in services with the real sound: the controller's sound engine starts when the
// delegate makes the menus, at the second start-up stage.
game::AppServices makeServices(std::function<void()> titleEnded);

} // namespace menus
