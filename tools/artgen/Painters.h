#pragma once
// One painter per image family. Each draws one catalog entry into a canvas of its size.
#include "ArtCatalog.h"
#include "Canvas.h"

namespace artgen {

// Flags.cpp
void paintFlag(Canvas& c, const ArtFile& f);
void paintBackFlag(Canvas& c, const ArtFile& f);
// Draws country `country`'s flag into the rectangle (x, y, w, h) of any context.
void drawFlag(cairo_t* cr, int country, double x, double y, double w, double h);

// Paddles.cpp
void paintPaddle(Canvas& c, const ArtFile& f); // far and near views
void paintPaddleShadow(Canvas& c, const ArtFile& f);

// Balls.cpp
void paintBall(Canvas& c, const ArtFile& f); // spin frames, the head-to-head ball, balltrans, a life
void paintBallShadow(Canvas& c, const ArtFile& f);

// Tables.cpp
void paintTable(Canvas& c, const ArtFile& f); // table1 and table2
void paintNet(Canvas& c, const ArtFile& f);   // still and shaking
void paintH2HFloor(Canvas& c, const ArtFile& f);

// Floors.cpp
void paintFloor(Canvas& c, const ArtFile& f); // pp_floor and the themed bg_%d
void paintTitleBackground(Canvas& c, const ArtFile& f);

// Hud.cpp
void paintDigit(Canvas& c, const ArtFile& f); // small and big digits
void paintComma(Canvas& c, const ArtFile& f);
void paintMultiplier(Canvas& c, const ArtFile& f);
void paintStars(Canvas& c, const ArtFile& f);
void paintFlagHighlight(Canvas& c, const ArtFile& f);
void paintGearAward(Canvas& c, const ArtFile& f);
void paintOptionsButton(Canvas& c, const ArtFile& f);
void paintLogo(Canvas& c, const ArtFile& f);
// The rounded blue face of the menu's 106 x 67 image buttons.
void iconButtonBackground(cairo_t* cr, double w, double h);
// Fills the current path with that blue face, `h` high, and rims it in white.
void fillButtonFace(cairo_t* cr, double h);

// Rings.cpp
void paintRing(Canvas& c, const ArtFile& f); // glow steps and ring frames
void paintScorePop(Canvas& c, const ArtFile& f);
void paintRingFlash(Canvas& c, const ArtFile& f);

// Menus.cpp
void paintTextButton(Canvas& c, const ArtFile& f); // text and small buttons
void paintIconButton(Canvas& c, const ArtFile& f);
void paintArrow(Canvas& c, const ArtFile& f); // the scroll arrows and the news arrows
void paintPlacard(Canvas& c, const ArtFile& f);
void paintPlacardMask(Canvas& c, const ArtFile& f);
void paintShadow(Canvas& c, const ArtFile& f);
void paintTitleBall(Canvas& c, const ArtFile& f);
void paintTitlePaddle(Canvas& c, const ArtFile& f);

// MoreGames.cpp
void paintSiblingPanel(Canvas& c, const ArtFile& f);
void paintSiblingButton(Canvas& c, const ArtFile& f);
void paintMoreGamesButton(Canvas& c, const ArtFile& f);
void paintMoreGamesIcon(Canvas& c, const ArtFile& f);
// Selection.cpp
void paintFlagLock(Canvas& c, const ArtFile& f);
void paintUnlockFlag(Canvas& c, const ArtFile& f);
void paintBlackThing(Canvas& c, const ArtFile& f);
void paintBlackThingOverlay(Canvas& c, const ArtFile& f);
void paintLadderBackground(Canvas& c, const ArtFile& f);
void paintTrophy(Canvas& c, const ArtFile& f); // the turning frames and the unlit trophy
void paintSelectorArrow(Canvas& c, const ArtFile& f);

// StatsArt.cpp
void paintScoreBox(Canvas& c, const ArtFile& f);
void paintStatButton(Canvas& c, const ArtFile& f);
void paintGKNotification(Canvas& c, const ArtFile& f);
void paintGKIcon(Canvas& c, const ArtFile& f);

// StoreArt.cpp
void paintStoreArt(Canvas& c, const ArtFile& f);

} // namespace artgen
