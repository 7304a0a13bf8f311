/*
 * Connects the application delegate with the menus and the game service. makeServices fills one
 * AppServices with ready links and a factory, and no menu controller exists until that factory is
 * called with a root controller. Calls back into the game go through options.delegate, which is
 * asked at the moment of the event, so the delegate may come into being after the services. The
 * music link likewise looks up the global track on each call and treats a missing one as silent.
 */
#include "menus/MenuServices.h"

#include "audio/SNDAudioTrack.h"
#include "game/GameGlobals.h"
#include "game/MainAppDelegate.h"
#include "game/MatchSetup.h"
#include "menus/GKManager.h"
#include "menus/MenuViewController.h"

namespace menus {

bool TrackMusicLink::playing() const {
    const auto& track = game::GameGlobals.musicTrack;
    return track && track->playing();
}

void TrackMusicLink::stop() {
    const auto& track = game::GameGlobals.musicTrack;
    if (track && track->playing())
        track->stop();
}

game::AppServices makeServices(MenuOptions options) {
    game::AppServices services;
    services.music = std::make_shared<TrackMusicLink>();
    if (options.analytics)
        services.analytics = options.analytics;
    std::shared_ptr<game::Analytics> analytics = services.analytics;
    // The process-wide gateway to the game service; it outlives the delegate.
    GKManager& gk = GKManager::sharedGameCenterManager();
    gk.setAuthenticatedHandler([delegate = options.delegate] {
        if (game::MainAppDelegate* d = delegate ? delegate() : nullptr)
            d->reportEarnedAchievements();
    });
    gk.setSignedInHandler([delegate = options.delegate] {
        if (game::MainAppDelegate* d = delegate ? delegate() : nullptr)
            d->userGameCenterAuthenticated();
    });
    // The gateway is a shared static object, so the empty deleter lets it travel as a shared_ptr
    // without ever being freed.
    services.gameService = std::shared_ptr<game::GameService>(&gk, [](game::GameService*) {});
    // The move comes last: both handlers above have already copied options.delegate, which would
    // be empty after it.
    services.makeMenus = [options = std::move(options), analytics](game::WindowViewController& root) {
        game::MainAppDelegate* delegate = options.delegate ? options.delegate() : nullptr;
        auto controller = std::make_shared<MenuViewController>(&root, delegate);
        controller->setAnalytics(analytics);
        if (options.skipTitle)
            controller->setTitleSkipped(options.skipTitle);
        if (options.mainMenuShown)
            controller->setMainMenuShown(options.mainMenuShown);
        // The hooks and analytics are set first, so they are in place for whatever initMenu
        // starts.
        controller->initMenu(false);
        if (options.built)
            options.built(controller);
        return std::shared_ptr<game::MenuLink>(controller);
    };
    return services;
}

} // namespace menus
