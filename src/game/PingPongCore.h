#pragma once
// The match's rules singleton (GameGlobals.core): both players' points (in arcade the score
// and the lives), the serve, game over and game point, the arcade streak and multiplier, the
// touch table, and the run-state machine: setState() is the only writer of
// GameGlobals.runState. Sounds, music and the end of a match leave through GameBase.
// Indices that arrive from the menus or preferences are checked here: a bad one is logged
// and refused. Main thread only.
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "game/APoint.h"
#include "game/Core.h"

namespace audio {
class ALBuffer;
}

namespace game {

class GameBase;

class PingPongCore : public Core {
public:
    static constexpr int MaxArcadeScore = 999999;
    static constexpr int ArcadeLives = 3;

    PingPongCore();
    ~PingPongCore() override;

    void setHavokActive(bool on) { pHavokActive = on; }
    bool getHavokActive() const { return pHavokActive; }
    void setBall(std::shared_ptr<BallObject> ball) { pBall = std::move(ball); }
    BallObject* getBall() const { return pBall.get(); }
    void setBallManager(std::shared_ptr<RallyReferee> referee) { pBallManager = std::move(referee); }
    RallyReferee* getBallManager() const { return pBallManager.get(); }
    void addPaddle(std::shared_ptr<PObject> paddle) { pPaddleList.push_back(std::move(paddle)); }
    const std::vector<std::shared_ptr<PObject>>& getPaddleList() const { return pPaddleList; }
    int getPaddleCount() const { return static_cast<int>(pPaddleList.size()); }
    PObject* getPaddle(int index) const; // nullptr (and a log line) out of range

    void setPlayerPointSound(int player, int sound);
    int getGameScore(int player) const; // 0 (and a log line) for a bad player
    void setPlayerScore(int player, int score);
    void setWhoServesFirst(int player);
    int getWhosServe() const { return pWhoServedLast; }
    void setWhosServe(int player); // -1, 0 or 1
    int getSide() const { return pPlayerSide; }
    void setGameToXPoints(int points); // at least 1
    int getGameToXPoints() const { return pGameToXPoints; }
    void setChangeServeAfterXPoint(int points); // at least 1
    void setTableHeight(float h) { pTableHeight = h; }
    float getTableHeight() const { return pTableHeight; }
    void setTableRect(const Rect* rect) { pTableRect = rect; } // kept, not copied
    const Rect* getTableRect() const { return pTableRect; }
    void setSpeedupMultiplier(float m) { pSpeedupMultiplier = m; }
    float getSpeedupMultiplier() const; // plus GameGlobals.difficulty
    void setHumanName(std::string name) { pHumanName = std::move(name); }
    const std::string& getHumanName() const { return pHumanName; }
    void setHumanRank(int rank) { pHumanRank = rank; }
    int getHumanRank() const { return pHumanRank; }
    bool setOpponentIndex(int index); // a roster row, 0-40
    int getOpponentIndex() const { return pOpponentIndex; }
    bool setPaddleIndex(int index); // a paddle design, 0-19
    int getPaddleIndex() const { return pPaddleIndex; }
    bool setTableIndex(int index); // a table design, 0-23
    int getTableIndex() const { return pTableIndex; }
    int getArcadeMultiplierToSave() const { return arcadeMultiplier; }
    void setSavedArcadeMuliplier(int streak) { arcadeMultiplier = streak; }
    std::array<int, 2>* getMousePos(int player); // nullptr (and a log line) for a bad player
    void setBase(GameBase* base) { myBase = base; }
    GameBase* getBase() const { return myBase; }

    // Points and games.
    void addPoint(int player);
    void resetPoints();
    int checkForGameover() const; // 0 running, 1 player 0 won (arcade: no lives left), 2 player 1 won
    bool getGamePoint() const;
    void updateWhosServe();
    void switchSides();

    // Arcade.
    int getArcadeMultiplier() const; // 1-5 by the streak
    void addBonusPoints(int power);
    int calcScore() const;

    void startGame() override;
    void restoreOpponentData();
    void setMouseWho(int player, int x, int y);
    // The run-state machine. Values that are no run state (5, above 9, negative) are refused.
    void setState(int state) override;

    void playSound(const std::shared_ptr<audio::ALBuffer>& buffer);
    void stopMusic();
    void adjustSpin(float tilt);

private:
    void scoreChanged(); // tells the match's end (MatchEnd) that the points moved

    bool pHavokActive = true;
    std::shared_ptr<BallObject> pBall;
    std::shared_ptr<RallyReferee> pBallManager;
    std::vector<std::shared_ptr<PObject>> pPaddleList;
    std::array<int, 2> pPoints{}; // arcade: [0] the score, [1] the lives
    float pTableHeight = 0;
    const Rect* pTableRect = nullptr;
    float pSpeedupMultiplier = 1;
    int pServesFirst = 0;
    std::array<int, 2> pPlayerPointSound{};
    int pGameToXPoints = 0;
    int pChangeServeAfterXPoints = 1;
    int pWhoServedLast = -1;
    std::string pHumanName;
    int pHumanRank = 0;
    int pOpponentIndex = 0;
    int pPaddleIndex = 0;
    int pTableIndex = 0;
    int pPlayerSide = -1;     // the near player's side of the table: always -1
    int arcadeMultiplier = 0; // the arcade streak: points in a row
    std::array<std::array<int, 2>, 2> mousePos{};
    GameBase* myBase = nullptr; // the application delegate, not owned
};

} // namespace game
