// pointer_player [--road pointer|touch|table] [--mode career|tournament|final] [--seed N] [--miss P]
//                [--difficulty D] [--window WxH] [--virtual-clock] [--headless] [--seconds S]
//                [--linger S] [--script FILE]
// Plays one match of the game in its window with the near paddle in the hand of a player that
// sees the ball as the headless touch player does, and prints one JSON line: the road, the
// score, the winner, the frames and the game time it took. On the pointer road (the default)
// the hand is the X server's pointer, moved and held down through XTest as a mouse is; the
// touch road hands the same touches to the window's touch input, the table road writes them
// into the rules' touch table. Needs an X display (Xvfb will do) for the pointer, --headless
// does without one for the other roads. --window resizes the window (the picture is then scaled
// and letterboxed into it). On the real clock (the default) the match runs as a person plays it;
// --virtual-clock runs it as fast as the machine allows, the hand waiting for each of its events
// to reach the game. The data folder is PINGPONG_HOME, else a fresh temporary one.
//
// The player ends the game as soon as the match is decided; --linger S lets the game run S more
// seconds of game time first (its banners, its end, its next screen), and says "pointer_player:
// decided" on standard error at the decision, so that a measurement can leave the match at a
// moment of its choosing (a signal, the window closed, the display gone). --mode final plays a
// tournament final (the game's --match final). PINGPONG_VERBOSE=1 adds the game's Info lines
// (the match chosen, the result kept) to standard error.
//
// --script plays the taps and drags of a script file (the game's --script format) instead, on
// the pointer or the touch road, until --seconds; the line then also tells the frame on which
// the near player's first serve left (-1 when none did), so that the two roads' serves compare.
#include <SDL.h>
#include <csignal>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <unistd.h>

#include "AnalyticsLink.h"
#include "GameApp.h"
#include "Options.h"
#include "PointerPlayer.h"
#include "PointerScript.h"
#include "Script.h"
#include "game/Ball.h"
#include "game/GameGlobals.h"
#include "game/MatchAccess.h"
#include "game/PingPongCore.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Random.h"
#include "platform/Timer.h"
#include "platform/UserDefaults.h"
#include "platform/gfx/GLSurface.h"

namespace {

constexpr const char* kUsage =
    "usage: pointer_player [--road pointer|touch|table] [--mode career|tournament|final] [--seed N]\n"
    "                      [--miss P] [--difficulty D] [--window WxH] [--virtual-clock] [--headless]\n"
    "                      [--seconds S] [--linger S] [--script FILE]\n";

int fail(const std::string& message) {
    std::fprintf(stderr, "pointer_player: %s\n%s", message.c_str(), kUsage);
    return 2;
}

bool number(const char* text, double low, double high, double& out) {
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(v >= low && v <= high))
        return false;
    out = v;
    return true;
}

// A data folder of its own, gone with the object, when the caller named none.
struct Home {
    std::string made;
    Home() {
        if (std::getenv("PINGPONG_HOME"))
            return;
        char name[] = "/tmp/pointer_player.XXXXXX";
        if (!mkdtemp(name))
            return;
        made = name;
        setenv("PINGPONG_HOME", name, 1);
    }
    ~Home() {
        std::error_code ignored;
        if (!made.empty())
            std::filesystem::remove_all(made, ignored);
    }
};

} // namespace

int main(int argc, char** argv) {
    // As the game: a reader of the output that goes fails a line and ends nothing.
    ::signal(SIGPIPE, SIG_IGN);
    pointerplayer::Road road = pointerplayer::Road::Pointer;
    std::string mode = "career";
    double seed = 1, miss = 0.12, seconds = 900, linger = 0;
    std::optional<double> difficulty;
    int windowWidth = 0, windowHeight = 0;
    bool virtualClock = false, headless = false;
    std::optional<std::string> scriptFile;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--virtual-clock") {
            virtualClock = true;
            continue;
        }
        if (arg == "--headless") {
            headless = true;
            continue;
        }
        static const char* const kTakesValue[] = {"--road",    "--script", "--mode",
                                                  "--seed",    "--miss",   "--difficulty",
                                                  "--seconds", "--linger", "--window"};
        if (std::find(std::begin(kTakesValue), std::end(kTakesValue), arg) == std::end(kTakesValue))
            return fail("unknown option " + arg);
        if (i + 1 >= argc)
            return fail("missing value after " + arg);
        const std::string value = argv[++i];
        const std::string got = ", got '" + value + "'";
        double d = 0;
        if (arg == "--road") {
            if (value == "pointer")
                road = pointerplayer::Road::Pointer;
            else if (value == "touch")
                road = pointerplayer::Road::Touch;
            else if (value == "table")
                road = pointerplayer::Road::Table;
            else
                return fail("--road wants pointer, touch or table" + got);
        } else if (arg == "--script") {
            scriptFile = value;
        } else if (arg == "--mode") {
            if (value != "career" && value != "tournament" && value != "final")
                return fail("--mode wants career, tournament or final" + got);
            mode = value;
        } else if (arg == "--seed") {
            if (!number(value.c_str(), 0, 4294967295.0, d) ||
                d != static_cast<double>(static_cast<long long>(d)))
                return fail("--seed wants a whole number 0..4294967295" + got);
            seed = d;
        } else if (arg == "--miss") {
            if (!number(value.c_str(), 0, 1, miss))
                return fail("--miss wants a chance 0..1" + got);
        } else if (arg == "--difficulty") {
            // The game's own range, as its difficulty slider gives it.
            if (!number(value.c_str(), 0, 0.5, d))
                return fail("--difficulty wants 0..0.5" + got);
            difficulty = d;
        } else if (arg == "--seconds") {
            if (!number(value.c_str(), 1, 86400, seconds))
                return fail("--seconds wants 1..86400" + got);
        } else if (arg == "--linger") {
            if (!number(value.c_str(), 0, 3600, linger))
                return fail("--linger wants 0..3600 seconds" + got);
        } else if (arg == "--window") {
            char end = 0;
            if (std::sscanf(value.c_str(), "%dx%d%c", &windowWidth, &windowHeight, &end) != 2 ||
                windowWidth < 64 || windowHeight < 48 || windowWidth > 8192 || windowHeight > 8192)
                return fail("--window wants WxH, 64x48 to 8192x8192" + got);
        }
    }
    if (headless && road == pointerplayer::Road::Pointer)
        return fail("the pointer road needs a window");
    std::optional<app::Script> script;
    if (scriptFile) {
        if (road == pointerplayer::Road::Table)
            return fail("a script plays on the pointer or the touch road");
        std::string problem;
        script = app::loadScript(*scriptFile, &problem);
        if (!script)
            return fail(problem);
    }

    Home home;
    // Nothing of a player's run goes to the outside services.
    setenv("PINGPONG_ANALYTICS_URL", "http://127.0.0.1:9", 0);
    setenv("ALSOFT_DRIVERS", "null", 0);
    const char* verbose = std::getenv("PINGPONG_VERBOSE");
    plat::setLogThreshold(verbose && *verbose && std::string(verbose) != "0" ? plat::LogLevel::Info
                                                                             : plat::LogLevel::Notice);
    if (virtualClock)
        plat::Clock::setVirtual(true);
    plat::Random::seed(static_cast<uint32_t>(seed));
    if (difficulty)
        plat::UserDefaults::standardUserDefaults().setFloat("difficulty", static_cast<float>(*difficulty));

    app::Options options;
    options.headless = headless;
    options.virtualClock = virtualClock;
    options.seed = static_cast<unsigned>(seed);
    options.match = mode;
    options.noAds = true;
    const bool touchScript = script && road == pointerplayer::Road::Touch;
    std::string error;
    std::unique_ptr<app::GameApp> game =
        app::GameApp::create(options, touchScript ? std::move(script) : std::nullopt, &error);
    if (!game) {
        std::fprintf(stderr, "pointer_player: %s\n", error.c_str());
        return 1;
    }
    if (windowWidth > 0 && !headless)
        SDL_SetWindowSize(SDL_GetWindowFromID(game->surface().windowID()), windowWidth, windowHeight);

    pointerplayer::PointerPlayer player(scriptFile ? pointerplayer::Road::Table : road,
                                        static_cast<uint64_t>(seed), static_cast<float>(miss), game->window(),
                                        game->surface());
    std::unique_ptr<pointerplayer::PointerScript> pointerScript;
    if (script && !touchScript)
        pointerScript = std::make_unique<pointerplayer::PointerScript>(std::move(*script), game->surface());
    const std::string problem = pointerScript ? pointerScript->error() : player.error();
    if (!problem.empty()) {
        std::fprintf(stderr, "pointer_player: %s\n", problem.c_str());
        return 1;
    }
    plat::Application& application = plat::Application::sharedApplication();
    game->attach(application);

    double startedAt = 0, decidedAt = -1;
    int score[2] = {0, 0};
    bool decided = false;
    int winner = -1;
    std::shared_ptr<plat::Timer> watch, sampler;
    long served = -1;
    auto launched = plat::NotificationCenter::defaultCenter().addObserver(
        plat::Application::DidFinishLaunchingNotification, nullptr, [&](const plat::Notification&) {
            startedAt = plat::Clock::now();
            if (pointerScript)
                pointerScript->start();
            else if (!scriptFile)
                player.start();
            // Between frames: the first frame whose ball is in play.
            plat::RunLoop::main().performAfter(1.0 / 120, [&] {
                sampler = plat::Timer::scheduled(
                    1.0 / 60, true,
                    [&](plat::Timer& t) {
                        const game::Ball* ball = game::match::ball();
                        if (ball && ball->getInPlay() && game::GameGlobals.tickCount > 0) {
                            served = static_cast<long>(game::GameGlobals.tickCount);
                            t.invalidate();
                        }
                    },
                    &plat::RunLoop::main());
            });
            watch = plat::Timer::scheduled(
                0.25, true,
                [&](plat::Timer&) {
                    const game::PingPongCore* core = game::GameGlobals.core;
                    // The match as it was decided; what the game does after (--linger) is its own.
                    if (core && !decided) {
                        score[0] = core->getGameScore(0);
                        score[1] = core->getGameScore(1);
                        // Before the match's first frame the rules hold no match to judge.
                        winner = game::GameGlobals.tickCount > 0 ? core->checkForGameover() - 1 : -1;
                        decided = winner >= 0;
                    }
                    if (decided && decidedAt < 0) {
                        decidedAt = plat::Clock::now();
                        if (linger > 0)
                            std::fprintf(stderr, "pointer_player: decided\n");
                    }
                    if ((decided && plat::Clock::now() - decidedAt >= linger) ||
                        plat::Clock::now() - startedAt > seconds)
                        application.terminate(0);
                },
                &plat::RunLoop::main());
        });
    application.run();
    if (watch)
        watch->invalidate();
    if (sampler)
        sampler->invalidate();
    player.stop();
    const double took = plat::Clock::now() - startedAt;
    const long frames = static_cast<long>(game::GameGlobals.tickCount);
    app::AnalyticsLink::finish();
    game.reset();
    plat::Clock::drainBusy(60.0);
    std::printf(
        "{\"road\":\"%s\",\"mode\":\"%s\",\"seed\":%.0f,\"score\":[%d,%d],\"winner\":%d,\"frames\":%ld,"
        "\"served\":%ld,\"seconds\":%.1f,\"clock\":\"%s\"}\n",
        pointerplayer::roadName(road), mode.c_str(), seed, score[0], score[1], winner, frames, served, took,
        virtualClock ? "virtual" : "real");
    return decided || scriptFile ? 0 : 1;
}
