#pragma once
// Typed access to the match objects that the rules singleton (GameGlobals.core) holds by
// their narrow interfaces. Each answers nullptr when there is no core or the object is not
// the match's own (tests wire fakes into the core), so callers treat it like a message to nil.
namespace game {

class Ball;
class BallManager;
class CameraManager;
class Controller;
class FixedCamera;
class Game;
class Gui;
class Paddle;
class PingPongCore;

namespace match {

PingPongCore* core();
Ball* ball();
BallManager* referee();
Gui* gui();
CameraManager* cameras();
FixedCamera* activeCamera();
Game* game();
Paddle* paddle(int index);         // 0 near, 1 far; nullptr when absent (no log line)
Controller* controller(int index); // the switch of paddle `index`

} // namespace match
} // namespace game
