#pragma once
// What the rules core and the physics world need of the match objects built on top of them
// (the match object, the rally referee, the ball, the in-match messages, the cameras and the
// player controllers). The concrete classes implement these; the core holds them by these
// interfaces, so it builds and tests without them.
#include "game/FrameHandler.h"
#include "game/PObject.h"

namespace game {

// The match object (`Game`): assembles a match and is restarted for each one.
class MatchObject : public FrameHandler {
public:
    virtual void setOpponentData() = 0;
    virtual void reset() = 0;
};

// The rally referee (`BallManager`): its state says, among other things, whether a serve is
// awaited (2 near player, 3 far player).
class RallyReferee {
public:
    virtual ~RallyReferee() = default;
    virtual int getState() const = 0;
    virtual void setState(int state) = 0;
};

// The ball (`Ball`), a scene object.
class BallObject : public PObject {
public:
    using PObject::PObject;
    virtual void reset() = 0;
    virtual void adjSideSpin(float spin) = 0;
};

// The in-match messages (`Gui`).
class MatchMessages {
public:
    virtual ~MatchMessages() = default;
    virtual void initServiceBreak() = 0;
};

// The camera manager (`CameraManager`).
class CameraControl {
public:
    virtual ~CameraControl() = default;
    virtual int getActiveCameraName() const = 0;
    virtual void activateCamera(int type) = 0;
};

// A player controller (`Controller`): which scene object (paddle) it drives.
class PlayerController {
public:
    virtual ~PlayerController() = default;
    virtual PObject* getObject() const = 0;
};

} // namespace game
