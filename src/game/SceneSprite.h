#pragma once
// The sprite scene without GL: the texture table's index layout, the ten sprite records the
// renderer fills each frame, their back-to-front order (with the shadows slotted onto the floor
// or the table), the placement of the arcade score and the sprite animation steps. The
// renderer draws what these decide. Main thread only.
#include <array>

#include "game/APoint.h"
#include "game/GameGlobals.h"
#include "game/OpponentRoster.h"
#include "game/Vector.h"

namespace game {

class GameBase;

// Entries of GameGlobals.textures.
namespace TextureIndex {
inline constexpr int Flag = 0;           // 0-40, 0 = the player's own
inline constexpr int FarPaddle = 41;     // + design
inline constexpr int NearPaddle = 61;    // + design
inline constexpr int NearPaddleHit = 81; // + frame 0-3
inline constexpr int Star = 84;          // + stars 1-4
inline constexpr int FlagHighlight = 89;
inline constexpr int Floor = 90;
inline constexpr int BackFlag = 91;
inline constexpr int Table = 92;
inline constexpr int ArcadeTable = 93;
inline constexpr int FloorH2H = 94;
inline constexpr int Net = 95;  // and 96, the shake frame
inline constexpr int Ball = 97; // + frame 0-5
inline constexpr int BallTrans = 103;
inline constexpr int BallShadow = 104;
inline constexpr int PaddleShadow = 105;
inline constexpr int SmallDigit = 108; // + digit
inline constexpr int Comma = 118;
inline constexpr int LifeBall = 119;
inline constexpr int BigDigit = 140;   // + digit
inline constexpr int Multiplier = 149; // + multiplier 1-5
inline constexpr int Rings = 251;      // + ring frame
inline constexpr int Last = TextureCount - 1;
} // namespace TextureIndex

inline constexpr int BallFrameCount = 6;
inline constexpr int NetShakeFrames = 2;
inline constexpr int PaddleHitFrames = 4;
// Paddle designs that have hit frames: none do, so the near paddle always shows its still image.
inline constexpr std::array<int, PaddleDesignCount> PaddleHasHitFrames{};

// One sprite of the scene: texture index (-1 = not drawn), screen position in points (y from
// the top), rotation in degrees about the screen normal, scale.
struct SceneSprite {
    int texture = -1;
    float x = 0;
    float y = 0;
    int rotation = 0;
    float scale = 1;
};

enum SceneRecord : int {
    FloorRecord = 0,
    BackFlagRecord = 1,
    FarPaddleRecord = 2,
    TableRecord = 3,
    NetRecord = 4,
    NearPaddleRecord = 5,
    BallRecord = 6,
    BallShadowRecord = 7,
    NearPaddleShadowRecord = 8,
    FarPaddleShadowRecord = 9,
};
inline constexpr int SceneRecordCount = 10;
using SceneOrder = std::array<int, SceneRecordCount>;

// What the draw order depends on. Depths are camera-space z: more negative is farther away.
struct SceneDepths {
    bool headToHead = false;
    bool landscape = true;
    int side = -1; // the rules' getSide
    float tableHeight = 0;
    Vector ball; // world positions
    Vector farPaddle;
    float ballDepth = 0;
    float nearPaddleDepth = 0;
    float farPaddleDepth = 0;
    bool ballShadowOnTable = false;
    bool nearPaddleShadowOnTable = false;
    bool farPaddleShadowOnTable = false;
};

// The records in drawing order, back first.
SceneOrder sceneDrawOrder(const SceneDepths& d);

// Where a body's shadow falls: straight below it on the table top when its x and y lie on the
// table rectangle (edges included), else on the floor. Returns whether it lies on the table.
bool shadowPoint(const Vector& body, const Rect* tableRect, float tableHeight, Vector& shadow);

// A head-up display sprite, positioned as drawAtPoint takes it (y from the bottom).
struct HudSprite {
    int texture;
    float x;
    float y;
};
// The arcade score (0-999999) in small digits from its highest non-zero place down, with the
// thousands comma; the units digit always shows. Returns the number of sprites written.
int arcadeScoreSprites(int score, float wideOffset2, float screenHeight, std::array<HudSprite, 7>& out);

// The animation steps of one frame; each returns the texture to draw and ends or starts its
// animation in GameGlobals, asking `base` for the timer when a first frame shows. A frame at or
// past the last one ends the animation, so no frame can index past its textures.
int ballTexture(GameBase& base, bool ballActive, bool headToHead);
int netTexture(GameBase& base);
int nearPaddleTexture(GameBase& base, int design, bool hasHitFrames);

} // namespace game
