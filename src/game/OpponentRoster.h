#pragma once
// The computer opponents' character and the paddle designs' attributes: constant tables that
// the match object, the computer opponent, the renderer and the menus read. Row 0 of the
// roster is the player's own row; rows 1 to 40 are the opponents, one per country.
#include <array>

namespace game {

struct OpponentRow {
    const char* name;
    int rank;   // 0-4
    int paddle; // paddle design 0-19 of the opponent
    float extraPowerMin;
    float extraPowerMax;
    float speed; // lateral speed of the computer's paddle
    std::array<int, 3> returnSkill;
    std::array<int, 3> hitDirection; // percent per aiming bucket, summing to 100
    std::array<int, 2> spin;         // percent for full and half side spin
    float returnSpeed;
    float returnSpin;
    int rallyLengthAdjustment;
    int unread;         // carried in the data; no behaviour reads it
    int aggressiveness; // 75-100, used as a fraction (x 0.01)
    float returnToCenter;
    int starLevel; // 0-4: strength class, drawn as stars, worth starLevel + 1 Cogs per win
};

inline constexpr int OpponentRosterSize = 41;
inline constexpr int PaddleDesignCount = 20;

// clang-format off
inline constexpr std::array<OpponentRow, OpponentRosterSize> OpponentRoster = {{
    //  name       rk pd  pmin  pmax  speed  return skill      hit dir       spin     rspd rspin rla unr agg  rtc  stars
    {"YOU",        1, 0,  0.0f, 0.0f, 1.0f, {0, 0, 0},       {0, 0, 0},    {0, 0},   0,   0,   0,  0,  0,  0.0f, 0},
    {"Tomas",      0, 0,  0.25f,0.5f, 1.4f, {90, 90, 90},    {20, 60, 20}, {2, 2},   75,  4,   1,  0,  75, 0.1f, 0},
    {"Ana",        0, 0,  0.25f,0.5f, 1.4f, {90, 90, 90},    {15, 70, 15}, {2, 2},   75,  4,   1,  0,  75, 0.1f, 0},
    {"Pieter",     0, 1,  0.25f,0.55f,1.4f, {95, 95, 95},    {5, 80, 15},  {3, 3},   75,  4,   1,  0,  75, 0.2f, 0},
    {"Ingrid",     0, 4,  0.25f,0.5f, 1.6f, {95, 95, 95},    {15, 70, 15}, {6, 6},   80,  6,   2,  0,  80, 0.2f, 0},
    {"Marco",      1, 0,  0.25f,0.6f, 1.6f, {105, 105, 100}, {15, 70, 15}, {5, 5},   85,  4,   2,  1,  80, 0.2f, 1},
    {"Lena",       1, 0,  0.3f, 0.5f, 1.8f, {100, 100, 100}, {35, 20, 45}, {7, 7},   80,  6,   2,  2,  80, 0.2f, 1},
    {"Rafael",     1, 1,  0.35f,0.65f,1.6f, {105, 105, 100}, {15, 50, 35}, {6, 6},   80,  5,   2,  3,  80, 0.4f, 1},
    {"Kenji",      1, 5,  0.3f, 0.4f, 2.0f, {100, 100, 100}, {30, 35, 35}, {9, 9},   80,  9,   3,  8,  85, 0.3f, 1},
    {"Sofia",      2, 0,  0.2f, 0.45f,1.8f, {105, 105, 90},  {40, 30, 30}, {5, 5},   85,  8,   3,  6,  85, 0.2f, 2},
    {"Oskar",      2, 0,  0.2f, 0.4f, 1.8f, {110, 110, 90},  {35, 30, 35}, {8, 8},   85,  12,  3,  6,  85, 0.3f, 2},
    {"Mei",        2, 1,  0.3f, 0.5f, 2.0f, {105, 105, 90},  {35, 30, 35}, {10, 10}, 80,  10,  3,  7,  85, 0.2f, 2},
    {"Dmitri",     2, 6,  0.5f, 0.8f, 2.2f, {110, 110, 90},  {35, 30, 35}, {4, 4},   85,  4,   4,  9,  90, 0.3f, 2},
    {"Amara",      3, 0,  0.5f, 0.85f,2.2f, {105, 105, 105}, {25, 50, 25}, {3, 3},   85,  3,   4,  6,  90, 0.3f, 3},
    {"Lucas",      3, 0,  0.25f,0.5f, 2.2f, {115, 115, 90},  {40, 20, 40}, {6, 6},   80,  7,   5,  7,  90, 0.4f, 3},
    {"Yuki",       3, 1,  0.55f,0.8f, 2.4f, {105, 105, 105}, {25, 50, 25}, {3, 3},   85,  4,   5,  6,  90, 0.3f, 3},
    {"Henrik",     3, 8,  0.3f, 0.4f, 2.0f, {115, 115, 90},  {35, 25, 40}, {14, 14}, 85,  13,  6,  10, 95, 0.4f, 3},
    {"Chen",       4, 0,  0.4f, 0.8f, 2.4f, {120, 110, 90},  {25, 25, 50}, {2, 2},   90,  2,   6,  7,  95, 0.3f, 4},
    {"Petra",      4, 0,  0.2f, 0.7f, 2.4f, {90, 120, 90},   {40, 20, 40}, {12, 12}, 90,  5,   6,  8,  95, 0.3f, 4},
    {"Jonas",      4, 1,  0.55f,0.75f,2.4f, {110, 110, 110}, {25, 50, 25}, {4, 4},   95,  6,   6,  7,  95, 0.4f, 4},
    {"Hana",       4, 9,  0.6f, 0.7f, 2.4f, {120, 120, 90},  {45, 10, 45}, {1, 1},   105, 0,   7,  0,  100,0.4f, 4},
    {"Diego",      1, 0,  0.25f,0.6f, 1.6f, {100, 105, 105}, {25, 50, 25}, {5, 5},   75,  6,   2,  5,  75, 0.3f, 1},
    {"Nadia",      1, 10, 0.5f, 0.5f, 1.8f, {90, 90, 90},    {15, 70, 15}, {6, 6},   95,  8,   3,  6,  80, 0.3f, 1},
    {"Viktor",     2, 0,  0.4f, 0.4f, 1.8f, {90, 95, 115},   {5, 80, 15},  {7, 7},   105, 8,   4,  8,  85, 0.2f, 2},
    {"Elif",       2, 0,  0.3f, 0.55f,1.8f, {95, 95, 95},    {15, 75, 10}, {6, 6},   80,  8,   4,  5,  75, 0.3f, 2},
    {"Bruno",      2, 0,  0.35f,0.6f, 1.8f, {105, 105, 100}, {15, 70, 15}, {5, 5},   100, 4,   4,  7,  80, 0.3f, 2},
    {"Saanvi",     2, 11, 0.4f, 0.4f, 2.0f, {100, 100, 100}, {35, 20, 45}, {8, 8},   80,  8,   4,  9,  80, 0.2f, 2},
    {"Mateo",      3, 0,  0.4f, 0.65f,2.0f, {100, 110, 100}, {15, 50, 35}, {3, 3},   80,  5,   5,  8,  85, 0.3f, 3},
    {"Freya",      3, 12, 0.3f, 0.55f,1.8f, {33, 90, 125},   {15, 35, 50}, {5, 5},   85,  7,   4,  10, 80, 0.2f, 3},
    {"Kwame",      3, 0,  0.6f, 0.65f,2.6f, {105, 105, 90},  {40, 30, 30}, {5, 5},   90,  9,   8,  11, 90, 0.2f, 3},
    {"Irina",      3, 18, 0.4f, 0.6f, 2.0f, {110, 110, 90},  {35, 30, 35}, {15, 15}, 65,  13,  4,  13, 85, 0.3f, 3},
    {"Omar",       3, 0,  0.3f, 0.6f, 2.2f, {105, 105, 90},  {35, 30, 35}, {8, 8},   70,  10,  4,  6,  90, 0.2f, 3},
    {"Linnea",     3, 13, 0.6f, 0.7f, 2.4f, {110, 110, 90},  {35, 30, 35}, {4, 4},   90,  5,   4,  13, 90, 0.3f, 3},
    {"Tariq",      4, 0,  0.5f, 0.85f,2.4f, {105, 105, 105}, {25, 50, 25}, {3, 3},   105, 3,   6,  2,  90, 0.3f, 4},
    {"Paula",      4, 14, 0.55f,0.75f,2.2f, {115, 115, 90},  {40, 20, 40}, {6, 6},   100, 7,   6,  6,  95, 0.4f, 4},
    {"Sven",       4, 0,  0.55f,0.8f, 2.4f, {75, 110, 110},  {10, 45, 45}, {3, 3},   90,  4,   6,  2,  95, 0.3f, 4},
    {"Aiko",       4, 17, 0.7f, 0.85f,2.6f, {115, 115, 70},  {45, 45, 10}, {4, 4},   100, 8,   7,  10, 100,0.3f, 4},
    {"Felipe",     4, 0,  0.5f, 0.75f,2.6f, {110, 110, 110}, {25, 50, 25}, {8, 8},   105, 10,  6,  8,  95, 0.3f, 4},
    {"Zofia",      4, 15, 0.6f, 0.66f,2.4f, {90, 110, 110},  {15, 40, 45}, {8, 8},   90,  12,  7,  8,  100,0.4f, 4},
    {"Arjun",      4, 0,  0.35f,0.7f, 2.4f, {90, 120, 90},   {40, 20, 40}, {6, 6},   100, 4,   7,  6,  100,0.3f, 4},
    {"Greta",      4, 16, 0.2f, 0.7f, 1.8f, {90, 120, 120},  {40, 20, 40}, {10, 10}, 100, 6,   7,  12, 100,0.5f, 4},
}};

// Attributes of the 20 paddle designs: the far paddle takes its roster design's values, both
// paddles take design 0's in head-to-head.
inline constexpr std::array<float, PaddleDesignCount> PaddleBasePower = {
    1.0f, 1.0f, 1.2f, 1.0f, 0.8f, 0.4f, 1.6f, 1.4f, 0.0f, 2.0f,
    1.0f, 0.8f, 1.0f, 1.2f, 1.4f, 1.0f, 0.6f, 1.6f, 0.2f, 1.8f};
inline constexpr std::array<float, PaddleDesignCount> PaddleBaseSpin = {
    1.0f, 1.0f, 0.8f, 1.0f, 1.2f, 1.6f, 0.4f, 0.8f, 2.0f, 0.0f,
    1.0f, 1.2f, 1.0f, 0.8f, 0.6f, 1.0f, 1.4f, 0.4f, 1.8f, 0.2f};
// clang-format on

// Checked access for indices that come from preferences or the menus: an index outside the
// table is logged (naming `what` asked) and answered with nullptr, never read out of bounds.
const OpponentRow* opponentRow(int index, const char* what);
constexpr bool isOpponentIndex(int index) {
    return index >= 0 && index < OpponentRosterSize;
}
constexpr bool isPaddleDesign(int index) {
    return index >= 0 && index < PaddleDesignCount;
}

} // namespace game
