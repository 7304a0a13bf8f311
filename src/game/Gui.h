#pragma once
// The match's message object. It notices the end of a game, keeps the three banner requests
// the renderer starts banners from (service break, game point, game over) and plays the banners
// through a BannerPresenter. The end of a match is not its to decide (MatchEnd holds it): the
// banners show the result, and the end of the last one hands the match on to its end.
// Main thread; banner callbacks arrive on the main run loop.
#include <array>
#include <memory>

#include "game/FrameHandler.h"
#include "game/MatchParts.h"

namespace game {

class BannerPresenter;

class Gui : public MatchMessages, public FrameHandler, public std::enable_shared_from_this<Gui> {
public:
    // Banner types.
    enum Banner {
        ServiceBreak = 1,
        Congratulations = 2,
        Sorry = 3, // eliminated, or sorry in career
        GameOver = 4,
        GamePoint = 5,
        CongratulationsWithCogs = 6,
    };
    // End-of-match stages (getGameOverFrame).
    enum GameOverStage { Idle = -1, JustOver = 0, Won = 1, Lost = 2, FinalWon = 3, ArcadeOver = 4 };

    explicit Gui(std::shared_ptr<BannerPresenter> presenter);

    unsigned handledEvents() const override { return StartMovie | EnterFrame; }
    void startMovie() override { pGameoverQuit = 0; }
    void enterFrame() override;
    void reset();

    void setGamePointOn(bool on);
    void initServiceBreak() override;
    void setClickYourMouseOn(bool) {}
    void setLetServeOn(bool) {}
    void setActivateBallOn(bool) {}

    const std::array<int, 6>& getServiceBreakPos() const { return service; }
    int getGamePointFrame() const { return pGamePointFrame; }
    int getServicesFrame() const { return pGamePointFrame >= 0 ? -1 : pServicesFrame; }
    int getGameOverFrame() const { return pGameOverFrame; }
    bool getGameover() const { return pGameover; }
    int getGameoverQuit() const { return pGameoverQuit; }

    bool runGamePoint() const;
    bool runServiceBreak() const; // only asks the referee for a fault
    void runGameOver();
    void setMatchOver(); // the last banner has run out

    // The banners: type, duration and delay in seconds, the alpha to reach, phase 1 for the
    // first half (fade in) and 0 for the second (fade out).
    void animateGameMessage(int type, float duration, float delay, float alpha, int phase);
    void animateGameMessageH2H(int type, float duration, float delay, float alpha, int phase);
    void animateFaultMessage(int type, float duration, float delay, float alpha, int phase);

    BannerPresenter* getPresenter() const { return presenter_.get(); }

private:
    void animationPause(int type);
    void animationEnded(int type);
    void animationPauseH2H(int type);
    void animationEndedH2H(int type);
    void animationFaultPause();
    void animationFaultEnded();
    void gameOverBannerEnded();
    void advanceGameOverStage(); // JustOver to Won, Lost or FinalWon by the result
    // A callback that does nothing once the message object is gone.
    template <typename F> std::function<void()> later(F f);

    int pServicesFrame = -1;
    int pGamePointFrame = -1;
    int pGameOverFrame = Idle;
    std::array<int, 6> service{};
    bool pGameover = false;
    int pauseTime = 0;
    int pGameoverQuit = 0;
    std::shared_ptr<BannerPresenter> presenter_;
};

} // namespace game
