#pragma once
// The engine base of the rules singleton: references to the physics world, the in-match
// messages, the cameras, the match object and the controllers; the frame clock (time stamps
// from plat::Clock in 64-bit milliseconds, the elapsed frame time and the frame-rate
// multiplier that game objects scale per-frame motion by); the game clock; score and high
// score. Main thread only.
#include <cstdint>
#include <memory>
#include <vector>

#include "game/MatchParts.h"

namespace game {

class Physics;

class Core {
public:
    Core();
    virtual ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    void reset();
    void restartGame();
    int getRunMode() const { return pRunMode; }
    void setGameMode(int mode) { pGameMode = mode; }
    int getGameMode() const { return pGameMode; }

    void setHavok(std::shared_ptr<Physics> world); // also sends it preload
    Physics* getHavok() const { return pHavok.get(); }
    const std::shared_ptr<Physics>& getHavokShared() const { return pHavok; }
    void setGui(std::shared_ptr<MatchMessages> gui) { pGui = std::move(gui); }
    MatchMessages* getGui() const { return pGui.get(); }
    void setCameraManager(std::shared_ptr<CameraControl> cameras) { pCameraManager = std::move(cameras); }
    CameraControl* getCameraManager() const { return pCameraManager.get(); }

    void addController(std::shared_ptr<PlayerController> controller);
    PlayerController* getController(int index) const; // nullptr (and a log line) out of range
    PlayerController* getControllerByObject(const PObject* object) const;
    void deleteControllers() { pControllerList.clear(); }
    PlayerController* getHumanController() const { return pHumanController.get(); }
    int getNumControllers() const { return static_cast<int>(pControllerList.size()); }

    void setRenderFlag(bool on) { pRenderFlag = on; }
    bool getRenderFlag() const { return pRenderFlag; }
    void setNumPlayers(int n) { pNumPlayers = n; }
    int getNumPlayers() const { return pNumPlayers; }
    void setNumHumanPlayers(int n) { pNumHumanPlayers = n; }
    int getNumHumanPlayers() const { return pNumHumanPlayers; }
    int getNumCpuPlayers() const { return pNumPlayers - pNumHumanPlayers; }

    virtual void setState(int state) { pState = state; }
    int getState() const { return pState; }

    // Frame rate and the frame clock.
    void setTargetFrameRate(float rate);
    void setTargetFrameRateMin(float rate); // sets the multiplier's maximum
    void setTargetFrameRateMax(float rate); // sets the multiplier's minimum
    float getTargetFrameRate() const { return 1000.0f / pTargetFrameTime; }
    float getFrameRateMultiplier() const { return pFrameRateMultiplier; }
    static int64_t getMilliseconds();
    // Milliseconds since the core was made or the game last restarted, rounded: frame stamps taken at the
    // same game times give the same differences wherever the clock started (on the virtual clock a frame
    // falls exactly on a millisecond every third tick, and truncating put it on either side).
    int64_t getMillisecondsSinceStart() const;
    void setFrameTimeStamp(); // once per tick
    int getElapsedFrameTime() const { return pElapsedFrameTime; }
    float getFrameRate() const { return pFrameRate; }
    float getAverageFrameRate() const;
    bool isRunningSlow() const { return pRunningSlow; }
    int getRunningSlowValue() const { return pRunningSlowValue; }

    void initPerformanceCounters();
    void updatePerformanceCounters();
    float getPerformanceCounterAverageTime() const { return pPCAveTime; }
    float getPerformanceCounterCurrentTime() const { return pPCCurTime; }
    float getPerformanceCounterAverageFPS() const { return 1000.0f / pPCAveTime; }
    float getPerformanceCounterCurrentFPS() const { return 1000.0f / pPCCurTime; }

    // The game clock: negative until the game starts.
    virtual void startGame() { pGameTime = 0; }
    int getCurrentGameTimeInMilliseconds() const { return pGameTime < 0 ? 0 : pGameTime; }
    int getCurrentDisplayTimeInMilliseconds() const { return getCurrentGameTimeInMilliseconds(); }
    bool isGameStarted() const { return pGameTime >= 0; }
    void setGameTime(int ms) { pGameTime = ms; }
    int getGameTime() const { return pGameTime; }
    void setGameEndTime(int t) { pGameEndTime = t; }
    int getGameEndTime() const { return pGameEndTime; }
    bool isGameOver() const { return pGameEndTime != 0; }

    void setPauseId(int) {}
    void pause() { pPause = !pPause; }
    void stop() { pPause = !pPause; }
    bool getPause() const { return pPause; }
    void help() { pHelp = !pHelp; }
    bool getHelp() const { return pHelp; }

    // Score. The "encrypted" forms store and return the plain integer.
    void resetScore() { pScore = 0; }
    void setEncryptedScore(int score) { pScore = score; }
    int getScore() const { return pScore; }
    int getEncryptedScore() const { return pScore; }
    void addScore(int points) { pScore += points; }
    int getHighScore() const { return pHighScore; }
    int getEncryptedHighScore() const { return pHighScore; }
    void setHighScore(); // raises the high score to the score
    void setHighScoreValue(int value) { pHighScore = value; }
    int getMachineSpeed() const { return pMachineSpeed; }
    void setMachineSpeed(int speed) { pMachineSpeed = speed; }

    void setGame(std::shared_ptr<MatchObject> game) { pGame = std::move(game); }
    MatchObject* getGame() const { return pGame.get(); }
    void setLevel(int level) { pLevel = level; }
    int getLevel() const { return pLevel; }
    void nextLevel() { ++pLevel; }
    void setMaxLevels(int n) { pMaxLevels = n; }
    int getMaxLevels() const { return pMaxLevels; }
    void setScreenCenterX(int x, int y) {
        pScreenCenterX = x;
        pScreenCenterY = y;
    }
    int getScreenCenterX() const { return pScreenCenterX; }
    int getScreenCenterY() const { return pScreenCenterY; }
    float getStageWidth() const { return pStageSize[0]; }
    float getStageHeight() const { return pStageSize[1]; }

protected:
    int pRunMode = 0;
    int pGameMode = 0;
    std::shared_ptr<Physics> pHavok;
    std::shared_ptr<CameraControl> pCameraManager;
    std::shared_ptr<MatchMessages> pGui;
    double pStageSize[2];
    bool pRenderFlag = false;
    int pNumPlayers = 0;
    int pNumHumanPlayers = 0;
    int pState = 0;
    float pTargetFrameTime = 1; // ms
    double pClockOrigin;        // seconds on plat::Clock when the core was made or the game restarted
    int64_t pLastFrameTimeStamp = 0;
    int64_t pFrameTimeStamp = 0;
    int pElapsedFrameTime = 0; // ms, at least 1 once a tick has run
    int pGameEndTime = 0;
    int pGameTime = -1; // ms
    std::vector<std::shared_ptr<PlayerController>> pControllerList;
    bool pPause = false;
    int pPauseSound = -1;
    bool pHelp = false;
    int pHighScore = 0;
    int pMachineSpeed = 0;
    std::shared_ptr<PlayerController> pHumanController;
    int pRunningSlowValue = 0;
    bool pRunningSlow = false;
    int pScreenCenterX = 0;
    int pScreenCenterY = 0;
    int pTotalFrames = 0;
    int pTotalTime = 0;
    std::shared_ptr<MatchObject> pGame;
    int pLevel = 0;
    int pMaxLevels = 0;
    int pScore = 0;
    // Performance counters; stamps stay 64-bit milliseconds.
    int64_t pPCStartTime = 0;
    int64_t pPCLastTimeStamp = 0;
    int pPCFrameCount = 0;
    float pPCAveTime = 0;
    float pPCCurTime = 0;
    float pFrameRate = 0;
    float pFrameRateMax = 60;
    float pFrameRateMin = 15;
    float pFrameRateMultiplier = 1;
    float pFrameRateMultiplierMin = 1;
    float pFrameRateMultiplierMax = 4;
};

} // namespace game
