#include "menus/SoundMenus.h"

#include "menus/MenuViewController.h"

namespace menus {

SoundMenus::SoundMenus(std::shared_ptr<MenuViewController> controller, std::function<void()> titleEnded)
    : game::StandInMenus(nullptr, std::move(titleEnded)), controller_(std::move(controller)) {}

void SoundMenus::playSound(const std::shared_ptr<audio::ALBuffer>& buffer) {
    controller_->playSound(buffer);
}

void SoundMenus::playMusic(int kind) {
    controller_->playMusic(kind);
}

void SoundMenus::clearMusicTrack() {
    controller_->clearMusicTrack();
}

void SoundMenus::onBackgroundFadeOutComplete() {
    controller_->onBackgroundFadeOutComplete();
}

TrackMusicLink::TrackMusicLink(std::shared_ptr<MenuViewController> controller)
    : controller_(std::move(controller)) {}

bool TrackMusicLink::playing() const {
    return controller_->musicPlaying();
}

void TrackMusicLink::stop() {
    controller_->stopMusic();
}

game::AppServices makeServices(std::function<void()> titleEnded) {
    // titleEnded is copied here because the menu factory below still needs it.
    game::AppServices services = game::makeStandInServices(titleEnded);
    auto controller = std::make_shared<MenuViewController>();
    services.music = std::make_shared<TrackMusicLink>(controller);
    // The factory shares the controller with the music link, so both act on the same track. The
    // sound engine is started before the menus that use it are handed out.
    services.makeMenus = [controller, titleEnded = std::move(titleEnded)](game::WindowViewController&) {
        controller->initSoundEngine();
        return std::make_shared<SoundMenus>(controller, titleEnded);
    };
    return services;
}

} // namespace menus
