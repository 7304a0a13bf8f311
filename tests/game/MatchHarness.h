#pragma once
// A whole match object on the virtual clock, as the application builds it: the dispatcher
// with the rules singleton, the match object with its ball, referee, paddles, controllers and
// cameras, a recording application and the headless banner presenter. Tests drive frames
// themselves, or single objects directly.
#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include "Fakes.h"
#include "game/Ball.h"
#include "game/BallManager.h"
#include "game/CameraManager.h"
#include "game/Controller.h"
#include "game/CpuController.h"
#include "game/FixedCamera.h"
#include "game/FrameReactions.h"
#include "game/Game.h"
#include "game/GameGlobals.h"
#include "game/Gui.h"
#include "game/HeadlessBannerPresenter.h"
#include "game/HumanController.h"
#include "game/Main.h"
#include "game/Paddle.h"
#include "game/PingPongCore.h"
#include "game/Projection.h"
#include "support/VirtualTime.h"

namespace gametest {

// Named effect buffers, so the recorded sounds can be told apart.
inline void installSounds() {
    static int tags[13];
    auto& g = game::GameGlobals;
    std::shared_ptr<audio::ALBuffer>* fields[] = {
        &g.pointPlayerSound,   &g.pointOpponentSound, &g.paddleSound,        &g.paddleHardSound,
        &g.ballBounceSound,    &g.netSound,           &g.applauseHeavySound, &g.applauseMedSound,
        &g.applauseLightSound, &g.awwSound,           &g.redRingSound,       &g.greenRingSound,
        &g.yellowRingSound};
    for (size_t i = 0; i < std::size(fields); ++i)
        *fields[i] = fakeBuffer(tags[i]);
}

class MatchHarness {
public:
    explicit MatchHarness(unsigned mode = game::GameModeCareer, int opponent = 5) {
        resetGlobals();
        game::resetProjectionView();
        installSounds();
        game::GameGlobals.difficulty = game::DefaultDifficulty;
        game::GameGlobals.gameMode = mode;
        presenter = std::make_shared<game::HeadlessBannerPresenter>();
        auto p = presenter;
        main = std::make_unique<game::Main>([p] { return std::make_shared<game::Game>(p); });
        main->setBase(&base);
        core().setOpponentIndex(opponent);
        game::GameGlobals.setOpponentCountry(opponent);
        start();
    }
    ~MatchHarness() {
        main.reset();
        presenter.reset();
        resetGlobals();
        game::resetProjectionView();
    }
    MatchHarness(const MatchHarness&) = delete;
    MatchHarness& operator=(const MatchHarness&) = delete;

    // A new match in the current mode, as beginGame starts one.
    void start() {
        game::GameGlobals.setMatchStartValues();
        core().setState(game::RunStatePlaying);
        base.end.begin();
        main->startGame();
        game::applyProjectionView();
    }

    game::PingPongCore& core() { return main->core(); }
    game::Game& game() { return *dynamic_cast<game::Game*>(core().getGame()); }
    game::Ball& ball() { return *dynamic_cast<game::Ball*>(core().getBall()); }
    game::BallManager& referee() { return *dynamic_cast<game::BallManager*>(core().getBallManager()); }
    game::Gui& gui() { return *game().getGui(); }
    game::Paddle& paddle(int i) { return *game().getPaddle(i); }
    game::CpuController& cpu() { return *game().getCpuController(); }
    game::HumanController& human(int who) { return *game().getHumanController(who); }
    game::FixedCamera& camera() { return *game().getCameraManager()->getActiveCamera(); }

    // One tick of the frame driver: the match frame, then the frame's banner and end steps.
    void frame() {
        const unsigned state = game::GameGlobals.runState;
        if (state == game::RunStatePlaying || state == game::RunStateMatchOver) {
            ++game::GameGlobals.tickCount;
            main->enterFrame();
            main->exitFrame();
        }
        game::FrameReactions::runFrame();
    }
    // Ticks at 60 per second of virtual time, with the run loop (banners) in between.
    void run(double seconds) {
        const int frames = static_cast<int>(seconds * 60 + 0.5);
        for (int i = 0; i < frames; ++i) {
            time.runFor(1.0 / 60);
            frame();
        }
    }

    // A contact of the ball with the body `name`, as the world reports it.
    static game::Contact contact(std::string_view name) { return game::Contact{5, "Ball", name, {}, {}, 0}; }

    bool called(const std::string& entry) const {
        return std::find(calls.begin(), calls.end(), entry) != calls.end();
    }
    long count(const std::string& entry) const { return std::count(calls.begin(), calls.end(), entry); }

    testsupport::VirtualTime time;
    CallLog calls;
    FakeBase base{calls};
    std::shared_ptr<game::HeadlessBannerPresenter> presenter;
    std::unique_ptr<game::Main> main;
};

} // namespace gametest
