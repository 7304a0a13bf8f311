#pragma once
// The match's tuning: the paddles' rally and serve tables and constants, the ball's values,
// the rules' values, the touch areas and the body names. The match object hands these out at
// start-up; paddles keep pointers into the tables, so they live here as constant data.
#include <array>

#include "game/APoint.h"
#include "game/Vector.h"

namespace game {

// Rally tables, six entries each, indexed through the return shot's table index.
inline constexpr std::array<float, 6> RallyTilt = {-0.25f, -0.125f, 0.0f, 0.125f, 0.25f, 0.5f};
inline constexpr std::array<float, 6> RallyBasePower = {650, 550, 530, 450, 360, 270};
inline constexpr std::array<float, 6> RallyMouseMultiplier = {90, 60, 44, 36, 35, 35};
inline constexpr std::array<float, 6> RallyPositionMultiplier = {11, 10, 8, 8, 8, 7};

// Serve tables, two entries each.
inline constexpr std::array<Vector, 2> ServeVectors = {Vector(0, 0, -1.25f), Vector(0, 0, -0.55f)};
inline constexpr std::array<float, 2> ServeBasePower = {600, 900};
inline constexpr std::array<float, 2> ServeMouseMultiplier = {30, 45};

// The same for both paddles.
inline constexpr float PaddleDampening = 0.25f;
inline constexpr float PaddleSideHitMultiplier = 0.65f;
inline constexpr float PaddleMaxSideSpin = 23;
inline constexpr float PaddleSideSpinMultiplier = 15;
inline constexpr float PaddleMaxTopSpin = 15;
inline constexpr float PaddleTopSpinMultiplier = 2;
inline constexpr float PaddleReturnHeightMultiplier = 0.75f;
inline constexpr float PaddleReturnDepthMultiplier = 0.045f;
inline constexpr float PaddleReturnMouseMultiplier = 0.33f;
inline constexpr Vector NearPaddleDirection = {0, 0.9f, 0.3f};
inline constexpr Vector FarPaddleDirection = {0, -0.9f, 0.3f};
inline constexpr Vector NearPaddleDefaultPosition = {5.29f, 27.87f, 35.5242f};
inline constexpr Vector FarPaddleDefaultPosition = {-2.0286f, -24.4676f, 37.0995f};

// The ball.
inline constexpr Vector BallGravity = {0, 0, -420};
inline constexpr float BallTopSpinMultiplier = 1.0f;
inline constexpr float BallSideSpinMultiplier = 2.0f;
inline constexpr float BallCollisionSpinMultiplier = 0.25f;
inline constexpr float BallDrag = 0.01f;
inline constexpr float BallAngularDampener = 0.01f;

// The rules.
inline constexpr int GameToPoints = 11;
inline constexpr int ChangeServeAfterPoints = 2;
inline constexpr float SpeedupMultiplier = 1.75f;
inline constexpr Rect TableRect = {-25.5f, -45.5f, 25.5f, 45.5f};
inline constexpr float TableHeight = 26;

// Paddle touch areas in screen points.
inline constexpr Rect SinglePlayerTouchArea = {0, 390, 1024, 768};
inline constexpr Rect HeadToHeadTouchArea0 = {0, 592, 768, 1024};
inline constexpr Rect HeadToHeadTouchArea1 = {0, 0, 768, 432};
inline constexpr Rect TallPhoneHeadToHeadTouchArea0 = {0, 136, 768, 568};
inline constexpr Rect TallPhoneHeadToHeadTouchArea1 = {0, 0, 768, 432};

// Body names of the physics world that the match objects refer to.
inline constexpr const char* BallName = "Ball";
inline constexpr const char* NearPaddleName = "Paddle 1";
inline constexpr const char* FarPaddleName = "Paddle 2";
inline constexpr const char* TableFrontName = "Table surface front";
inline constexpr const char* TableBackName = "Table surface back";
inline constexpr std::array<const char*, 7> OutOfBoundsNames = {"Chair",  "Couch",  "Wall",        "Wall02",
                                                                "Wall03", "Wall04", "Carpet floor"};

} // namespace game
