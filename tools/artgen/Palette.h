#pragma once
// The colours of each table, paddle and ball design: one row per design the menus offer.
#include "Canvas.h"

namespace artgen {

struct TableStyle {
    Rgb top;   // playing surface
    Rgb lines; // edge and centre lines
    Rgb frame; // apron, legs and net posts
    Rgb mesh;  // net mesh
};

// Tables 0-19 are plain colours; 20-23 match their themed floors.
inline constexpr TableStyle kTableStyles[24] = {
    {hex(0x1f57a4), hex(0xffffff), hex(0x1b2a40), hex(0x14203a)}, // 0 classic blue
    {hex(0x1f7a45), hex(0xffffff), hex(0x1c2b22), hex(0x122018)}, // 1 green
    {hex(0x1b2f6b), hex(0xffffff), hex(0x20232c), hex(0x0e1430)}, // 2 navy
    {hex(0xb22a2a), hex(0xffffff), hex(0x2e1c1c), hex(0x2a0c0c)}, // 3 red
    {hex(0x26282d), hex(0xffffff), hex(0x4a4d55), hex(0x101114)}, // 4 black
    {hex(0x5d2f8e), hex(0xffffff), hex(0x2a1d38), hex(0x1e0f30)}, // 5 purple
    {hex(0x137c80), hex(0xffffff), hex(0x1b3133), hex(0x0b2a2c)}, // 6 teal
    {hex(0xd0651c), hex(0xffffff), hex(0x3a2415), hex(0x2e1608)}, // 7 orange
    {hex(0x5e6670), hex(0xffffff), hex(0x2b2f35), hex(0x1b1e22)}, // 8 grey
    {hex(0xc94f87), hex(0xffffff), hex(0x3a1f2d), hex(0x2c0c1c)}, // 9 pink
    {hex(0x3f8fd2), hex(0xffffff), hex(0x1d3247), hex(0x102a44)}, // 10 sky
    {hex(0x7a1f2e), hex(0xf3d27a), hex(0x2d1418), hex(0x240a10)}, // 11 maroon, gold lines
    {hex(0x5d6b2a), hex(0xffffff), hex(0x2b3016), hex(0x1c200c)}, // 12 olive
    {hex(0x141414), hex(0xe3b93b), hex(0x3a3220), hex(0x0a0a0a)}, // 13 black, gold lines
    {hex(0xe7e9ee), hex(0x1f57a4), hex(0x39414f), hex(0x1c2433)}, // 14 white, blue lines
    {hex(0x8a5a32), hex(0xf5ecd8), hex(0x3b2616), hex(0x26170a)}, // 15 wood
    {hex(0x7cb82f), hex(0xffffff), hex(0x2c3d17), hex(0x1d2a0b)}, // 16 lime
    {hex(0xa3162f), hex(0xf0c040), hex(0x2a1218), hex(0x22060c)}, // 17 crimson, gold lines
    {hex(0x2c2a7a), hex(0x9fd8ff), hex(0x1f1e3a), hex(0x121030)}, // 18 indigo, ice lines
    {hex(0x9aa3ad), hex(0x1b1d22), hex(0x3a3e45), hex(0x23262b)}, // 19 silver, black lines
    {hex(0x2fa7b5), hex(0xfff6d8), hex(0x6b4a2c), hex(0x18393d)}, // 20 beach
    {hex(0x101a3a), hex(0x3ff0ff), hex(0x2a2f4a), hex(0x0a1030)}, // 21 space
    {hex(0x2e8a3b), hex(0xffffff), hex(0x4a3620), hex(0x14301a)}, // 22 garden
    {hex(0x4a1d6e), hex(0xff9a3c), hex(0x23122e), hex(0x1a0828)}, // 23 sunset
};

struct PaddleStyle {
    Rgb front;  // rubber the opponent shows us
    Rgb back;   // rubber on the player's side, seen from behind
    Rgb edge;   // edge tape
    Rgb handle; // handle wood or paint
    Rgb flare;  // second handle colour
    int emblem; // 0 none, 1 band, 2 star, 3 bolt, 4 ring, 5 chevron, 6 dots, 7 fin, 8 eye
    Rgb emblemColour;
};

inline constexpr PaddleStyle kPaddleStyles[20] = {
    {hex(0xc8202a), hex(0x1c1c1e), hex(0x2a2a2a), hex(0xd9b27c), hex(0xa8733e), 0, hex(0xffffff)},
    {hex(0x1c1c1e), hex(0xc8202a), hex(0x555555), hex(0xd9b27c), hex(0x7a4a26), 0, hex(0xffffff)},
    {hex(0xc8202a), hex(0x1c1c1e), hex(0x1d4e9e), hex(0x2c5aa8), hex(0xe8e8e8), 1, hex(0x1d4e9e)},
    {hex(0x1c1c1e), hex(0xc8202a), hex(0xd8d8d8), hex(0x202020), hex(0xc8202a), 1, hex(0xd8d8d8)},
    {hex(0xc8202a), hex(0x1c1c1e), hex(0xf0c020), hex(0xf0c020), hex(0x9a6a10), 2, hex(0xf6d24a)},
    {hex(0x1c1c1e), hex(0xc8202a), hex(0x3a9b3a), hex(0x3a9b3a), hex(0x1a5a1a), 4, hex(0x58c858)},
    {hex(0xc8202a), hex(0x1c1c1e), hex(0x303030), hex(0x1a1a1a), hex(0xf07010), 3, hex(0xffd21a)},
    {hex(0x1c1c1e), hex(0xc8202a), hex(0xc0c0c8), hex(0xc0c0c8), hex(0x606068), 5, hex(0xc8202a)},
    {hex(0xc8202a), hex(0x1c1c1e), hex(0x7a2ac8), hex(0x7a2ac8), hex(0xf0f0f0), 6, hex(0xffffff)},
    {hex(0x1c1c1e), hex(0xc8202a), hex(0xe0b020), hex(0xe0b020), hex(0x1c1c1e), 2, hex(0xe0b020)},
    {hex(0x1e5fbf), hex(0x1c1c1e), hex(0xffffff), hex(0xffffff), hex(0x1e5fbf), 1, hex(0xffffff)},
    {hex(0x2a9a4a), hex(0x1c1c1e), hex(0x1a1a1a), hex(0x707070), hex(0x2a9a4a), 6, hex(0xb0f0b0)},
    {hex(0xe06a10), hex(0x1c1c1e), hex(0x1a1a1a), hex(0x1a1a1a), hex(0xe06a10), 5, hex(0x1a1a1a)},
    {hex(0xc8d8e8), hex(0x9aaabb), hex(0xffffff), hex(0xe8f0f8), hex(0x9aaabb), 8, hex(0x5a7088)},
    {hex(0x5a7d9a), hex(0x1c1c1e), hex(0xe8e8e8), hex(0x5a7d9a), hex(0xe8e8e8), 7, hex(0xe8eef4)},
    {hex(0xe85a9a), hex(0x1c1c1e), hex(0xffffff), hex(0xffffff), hex(0xe85a9a), 4, hex(0xffffff)},
    {hex(0x8ac83a), hex(0x4a7a1a), hex(0x3a5a10), hex(0x6a9a2a), hex(0xc8e87a), 6, hex(0xd8f09a)},
    {hex(0x3a3a3e), hex(0x1c1c1e), hex(0xb0b0b8), hex(0xb0b0b8), hex(0x3a3a3e), 3, hex(0xff3a2a)},
    {hex(0x6a2aa8), hex(0x1c1c1e), hex(0x4af0c8), hex(0x202020), hex(0x4af0c8), 4, hex(0x4af0c8)},
    {hex(0xd4a020), hex(0x1c1c1e), hex(0xfff0b0), hex(0xfff0b0), hex(0xb08010), 2, hex(0xffffff)},
};

struct BallStyle {
    Rgb base;
    Rgb mark;
    int pattern; // 0 band, 1 two spots, 2 halves, 3 three bands, 4 many spots, 5 seam
};

inline constexpr BallStyle kBallStyles[20] = {
    {hex(0xff8a1e), hex(0xffffff), 0}, // 0 orange and white
    {hex(0xf6f6f2), hex(0xff8a1e), 0}, // 1 white and orange
    {hex(0xffd21a), hex(0x202020), 1}, // 2
    {hex(0x39c04a), hex(0xffffff), 0}, // 3
    {hex(0x2f7be0), hex(0xffffff), 5}, // 4
    {hex(0xe23a3a), hex(0xffffff), 4}, // 5
    {hex(0x202024), hex(0xffffff), 1}, // 6
    {hex(0xff7ac0), hex(0xffffff), 3}, // 7
    {hex(0x8a4ae0), hex(0xffd21a), 0}, // 8
    {hex(0xb8bec8), hex(0x4a5058), 5}, // 9 steel
    {hex(0xff8a1e), hex(0x202020), 2}, // 10
    {hex(0xf6f6f2), hex(0x2f7be0), 2}, // 11
    {hex(0x2fd0c8), hex(0xffffff), 3}, // 12
    {hex(0xffe84a), hex(0xe23a3a), 4}, // 13
    {hex(0x7a4a2a), hex(0xf0d8a0), 5}, // 14
    {hex(0xf6f6f2), hex(0xe23a3a), 3}, // 15
    {hex(0x9af03a), hex(0x202020), 4}, // 16
    {hex(0xe8b020), hex(0xfff4c0), 0}, // 17 gold
    {hex(0x202024), hex(0xff3a2a), 2}, // 18
    {hex(0xf6f6f2), hex(0x8a4ae0), 1}, // 19
};

} // namespace artgen
