#include "GameApp.h"

#include "AnalyticsLink.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "RorizivivaAdClient.h"
#include "analytics/Reduvo.h"
#include "analytics/ReduvoWatch.h"
#include "game/EAGLView.h"
#include "game/GameGlobals.h"
#include "game/MainAppDelegate.h"
#include "RorizivivaAdClient.h"
#include "game/MatchEnd.h"
#include "game/MatchSetup.h"
#include "menus/MenuServices.h"
#include "platform/Application.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/gfx/GLSurface.h"
#include "platform/ui/Screen.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace app {

namespace {
constexpr double kLimitMargin = 1e-6;        // seconds
constexpr int kQuietAnalyticsLogLevel = 0;   // not even the client's warnings
constexpr int kVerboseAnalyticsLogLevel = 2; // every diagnostic line
constexpr const char* kNoDisplay = "no display to open a window on; run with --headless to play offscreen";

// What start-up cannot do without: the strings, the title and a sprite of each kind. Without
// them the game would go on with a black screen, raw string keys and hundreds of log lines.
constexpr const char* kInfoPlist = "Info.plist"; // at the top of a bundle
constexpr const char* kEssentialResources[] = {kInfoPlist,
                                               "Localizable.strings",
                                               "title-background.jpg",
                                               "maker-logo.png",
                                               "ball.png",
                                               "but-options.png",
                                               "flag0.png"};

// One line naming the folder and what it lacks; empty when everything is there. A folder
// without its Info.plist at the top is no bundle: it lacks everything, and is refused before a
// search walks it (/tmp, say, or a home folder, whose walk alone takes seconds).
std::string missingResources() {
    const plat::Bundle& bundle = plat::Bundle::mainBundle();
    struct stat info {};
    const bool isBundle =
        ::stat((bundle.resourcePath() + "/" + kInfoPlist).c_str(), &info) == 0 && S_ISREG(info.st_mode);
    std::string missing;
    int count = 0;
    for (const char* name : kEssentialResources) {
        if (isBundle && !bundle.pathForResource(name, "").empty())
            continue;
        if (++count <= 3)
            missing += std::string(count > 1 ? ", " : "") + name;
    }
    if (count == 0)
        return {};
    if (count > 3)
        missing += " and " + std::to_string(count - 3) + " more";
    return "the resource folder '" + bundle.resourcePath() + "' lacks " + missing +
           "; point PINGPONG_BUNDLE at the built assets folder";
}

bool hasDisplay() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "SDL_VIDEODRIVER"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            return true;
    }
    return false;
}
} // namespace

std::unique_ptr<GameApp> GameApp::create(const Options& options, std::optional<Script> script,
                                         std::string* error, TimePoint started) {
    // Without a display server SDL would try each video driver in turn, and some print their
    // own complaints; one line of ours says it better.
    if (!options.headless && !hasDisplay()) {
        if (error)
            *error = kNoDisplay;
        return nullptr;
    }
    if (std::string missing = missingResources(); !missing.empty()) {
        if (error)
            *error = missing;
        return nullptr;
    }
    // On virtual time a replay plays the same game whatever the machine's uptime the clock took
    // its start from: which of a script's event and a frame due at the same instant comes first,
    // and every frame's stamp, are decided by the doubles the start gives.
    if (options.virtualClock)
        plat::Clock::alignVirtual();
    std::unique_ptr<GameApp> app(new GameApp(options, std::move(script), started));
    plat::Error surfaceError;
    // Offscreen on virtual time with no screenshot to take, nobody sees a pixel: drawing then
    // costs no rasterising, so an hour of game runs in moments.
    const bool keepsPicture = !(options.headless && options.virtualClock && !options.screenshot);
    app->surface_ = plat::GLSurface::create({options.headless, "Ping Pong", keepsPicture}, &surfaceError);
    if (!app->surface_) {
        if (error) {
            *error =
                std::string(options.headless ? "cannot render offscreen: " : "cannot open the window: ") +
                surfaceError.localizedDescription() +
                (options.headless ? "" : "; run with --headless to play offscreen");
        }
        return nullptr;
    }
    app->window_ = std::make_shared<plat::ui::Window>();
    app->screen_ = std::make_unique<plat::ui::Screen>(*app->surface_, app->window_);
    if (!options.headless)
        app->screen_->installEventPump();
    app->glView_ = std::make_shared<game::EAGLView>(*app->surface_);

    GameApp* self = app.get();
    menus::MenuOptions menuOptions;
    menuOptions.delegate = [self] { return self->delegate_.get(); };
    if (options.match)
        menuOptions.skipTitle = [self] { self->titleEnded(); };
    menuOptions.mainMenuShown = [self] {
        plat::logf(plat::LogLevel::Info, "pingpong: main menu shown after %.1f ms", self->msSinceStart());
    };
    // The analytics client's diagnostics (no network, no watch to pair) read like faults to a
    // player: a normal start keeps them quiet, --verbose shows them all.
    analytics::Reduvo::setLogLevel(options.verbose ? kVerboseAnalyticsLogLevel : kQuietAnalyticsLogLevel);
    // Before the menus start the analytics session: crash capture is set up at that start.
    analytics::Reduvo::setCrashReportingEnabled(options.crashReporting);
    analytics::ReduvoWatch::load(); // no watch pairing here: one log line, nothing more
    AnalyticsLink::applyServiceFromEnvironment();
    menuOptions.analytics = std::make_shared<AnalyticsLink>();
    game::AppServices services = menus::makeServices(menuOptions);
    if (!options.noAds)
        services.ads = std::make_shared<RorizivivaAdClient>(options.adEndpoint);
    app->delegate_ = std::make_shared<game::MainAppDelegate>(*app->surface_, std::move(services));
    app->delegate_->setWindow(app->window_);
    app->delegate_->setGlView(app->glView_);
    return app;
}

GameApp::GameApp(const Options& options, std::optional<Script> script, TimePoint started)
    : options_(options), script_(std::move(script)), started_(started) {}

GameApp::~GameApp() {
    launchObserver_.reset();
    terminateObserver_.reset();
    player_.reset();
    if (application_ && application_->delegate() == delegate_.get())
        application_->setDelegate(nullptr);
    delegate_.reset();
    glView_.reset();
    screen_.reset();
    window_.reset();
    surface_.reset();
}

double GameApp::msSinceStart() const {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_).count();
}

void GameApp::attach(plat::Application& application) {
    application_ = &application;
    application.setDelegate(delegate_);
    plat::NotificationCenter& center = plat::NotificationCenter::defaultCenter();
    launchObserver_ = center.addObserver(plat::Application::DidFinishLaunchingNotification, nullptr,
                                         [this](const plat::Notification&) { launched(*application_); });
    terminateObserver_ = center.addObserver(plat::Application::WillTerminateNotification, nullptr,
                                            [this](const plat::Notification&) { terminating(); });
}

void GameApp::launched(plat::Application& application) {
    launchObserver_.reset();
    launchedAt_ = plat::Clock::now();
    plat::logf(plat::LogLevel::Info, "pingpong: started (%s, %s clock)",
               options_.headless ? "headless" : "windowed", options_.virtualClock ? "virtual" : "real");
    if (surface_->presentCount() > 0)
        plat::logf(plat::LogLevel::Info, "pingpong: first frame presented after %.1f ms", msSinceStart());

    double limit = -1;
    if (options_.seconds)
        limit = *options_.seconds;
    if (options_.frames)
        limit = static_cast<double>(*options_.frames) / 60.0;
    // The limit often falls exactly on a frame's time; quitting a hair before it keeps the last
    // frame out whatever the rounding of the clock's start, so replays end on the same frame.
    if (limit >= 0)
        plat::RunLoop::main().performAfter(std::max(0.0, limit - kLimitMargin),
                                           [&application] { application.terminate(0); });

    if (script_) {
        player_ = std::make_unique<ScriptPlayer>(std::move(*script_), *window_, application);
        script_.reset();
        player_->start();
    }
}

// --match: the title and the menus are skipped and the match starts at once.
void GameApp::titleEnded() {
    game::MainAppDelegate& d = *delegate_;
    d.initGameCenter();
    game::MatchChoice choice;
    if (!game::matchChoiceNamed(options_.match.value_or(""), choice))
        choice.mode = game::GameModeCareer;
    choice.seed = options_.seed.value_or(1);
    if (!game::prepareMatch(d, choice))
        return;
    d.beginGame();
    // The menus leave the window as their own Play buttons make them.
    if (game::MenuLink* menus = d.menuController())
        if (std::shared_ptr<plat::ui::View> view = menus->view())
            view->removeFromSuperview();
    plat::logf(plat::LogLevel::Info, "pingpong: first match frame after %.1f ms (frame %llu)", msSinceStart(),
               static_cast<unsigned long long>(surface_->presentCount()));
}

void GameApp::terminating() {
    player_.reset();
    std::optional<plat::Error> screenshotError;
    if (options_.screenshot) {
        // One more present, so the picture holds the views as they are now (banners included).
        surface_->present();
        plat::Error error;
        if (!surface_->writeScreenshot(*options_.screenshot, &error))
            screenshotError = error;
    }
    // However the program ends (the window closed, Ctrl-C or any other ending signal the
    // application takes: SIGHUP, SIGQUIT, SIGTERM, ...; the time limit, the display gone), a
    // decided match ends as decided and one under way as the pause screen's Quit ends it: one
    // rule, so no way out escapes a result. After the screenshot, which holds the frame as it was,
    // and before any line: a write to an output whose reader has stopped reading waits, and one
    // whose reader is gone fails, and neither may cost the match.
    if (game::MatchEnd* end = delegate_->matchEnd())
        end->programEnds();
    if (options_.screenshot) {
        if (!screenshotError) {
            plat::logf("pingpong: screenshot written to %s", options_.screenshot->c_str());
        } else {
            plat::logf("pingpong: screenshot '%s' not written: %s", options_.screenshot->c_str(),
                       screenshotError->localizedDescription().c_str());
            failed_ = true;
        }
    }
    plat::logf(plat::LogLevel::Info, "pingpong: ran for %.3f s of game time, %llu frames presented",
               plat::Clock::now() - launchedAt_, static_cast<unsigned long long>(surface_->presentCount()));
}

} // namespace app
