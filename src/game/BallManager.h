#pragma once
// The rally referee. Contacts arrive as body names (from the ball and the paddles) and become
// one contact code per frame; a sixteen-state machine then places the ball for the serve,
// judges every bounce, net touch and paddle touch, awards points to the rules singleton, plays
// the crowd, names the fault for the head-to-head banner, and starts the next point after a
// pause. Made once by the match object; main thread only.
#include <string>
#include <vector>

#include "game/FrameHandler.h"
#include "game/MatchParts.h"

namespace game {

class BallManager : public RallyReferee, public FrameHandler {
public:
    // Contact codes of a frame (only the last contact of a frame counts).
    enum Code {
        NoContact = 0,
        NearPaddle = 1,
        FarPaddle = 2,
        NetContact = 3,
        FrontTable = 4, // the far half while the side is -1
        BackTable = 5,  // the near half while the side is -1
        UprightTable = 6,
        OutOfBounds = 7,
    };
    // Fault codes shown by the head-to-head banner.
    enum Fault { NoFault = -1, OffTable = 0, InvalidVolley = 1, TooSoft = 2, MissedBall = 3 };

    BallManager();

    unsigned handledEvents() const override { return StartMovie | EnterFrame; }
    void startMovie() override;
    void enterFrame() override;
    void collisionHandler(const Contact& contact);

    int getState() const override { return pState; }
    void setState(int state) override { pState = state; }
    bool hasPointBeenWon() const { return pPointWon; }
    int getRallyHitCount() const { return pRallyHitCount; }
    int getFault() const { return pFault; }
    int getPlayerAtFault() const { return pPlayerAtFault; }
    int getNearTableSide() const;
    int getFarTableSide() const;
    bool ballOffTable() const;

    void setTableFrontName(std::string name) { pTableFrontName = std::move(name); }
    void setTableBackName(std::string name) { pTableBackName = std::move(name); }
    void setTableBackUprightName(std::string name) { pTableBackUprightName = std::move(name); }
    const std::string& getTableBackUprightName() const { return pTableBackUprightName; }
    void setOutOfBoundsObjects(std::vector<std::string> names) { pOutOfBoundsObjects = std::move(names); }

    // The contact code gathered since the last frame (tests read and set it directly).
    int getBallBounce() const { return pBallBounce; }
    bool getOfftable() const { return pOfftable; }
    bool getInPlay() const { return pInPlay; }

private:
    void runState(int bounce);
    void pointTo(int player, int playerAtFault, int fault); // fault -1: leave it as it is
    void let(int playerAtFault);
    void awardPoint(int player);
    void playCrowd(int player);
    void farBallHitMySide(bool hit);

    int pState = 1;
    int pLastState = 0;
    std::string pTableFrontName;
    std::string pTableBackName;
    std::string pTableBackUprightName; // empty: never set
    int pEndPointTimer = 0;
    std::vector<std::string> pOutOfBoundsObjects;
    bool pInPlay = false;
    bool pPointWon = false;
    int pBallBounce = NoContact;
    bool pOfftable = false;
    int pRallyHitCount = 0;
    int pStateTimer = 0;
    bool pDisplayedActivateBall = false;
    float pServeOffset = 0;
    float pDeltaOffset = 0.3f;
    int pFault = NoFault;
    int pPlayerAtFault = 0;
    int pFaultTimer = 0;
};

} // namespace game
