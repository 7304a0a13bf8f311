#pragma once
// Every image the game loads by name: file name, format and pixel size. The generator draws
// exactly this list and the tests check the built assets against it, so the two cannot drift.
// The names are the ones the sprite renderer's texture table, the title view, the in-match
// banners and the menus ask the bundle for; sizes follow the match camera (about 16.5 art pixels
// per inch across, 20 per inch up, at depth scale 1) and the fixed screen positions of the
// 1024 x 768 landscape view.
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

namespace artgen {

enum class Format {
    PngAlpha,  // RGBA PNG: the image has transparent parts
    PngOpaque, // RGB PNG
    Jpeg,      // baseline JPEG, opaque
};

enum class Family {
    Flag,            // "flag%d" 0-40, 0 = the player's own
    FarPaddle,       // "paddle%d" 0-19, the opponent's bat facing the camera
    NearPaddle,      // "paddle%dt" 0-19, the player's bat seen from behind
    Star,            // "star%d" 0-3: badge of d + 1 stars
    FlagHighlight,   // "flag-highlight": frame behind a HUD flag
    ThemedFloor,     // "bg_%d" of a themed table
    Floor,           // "pp_floor"
    BackFlag,        // "back_flag%d" 0-40: board on the back wall
    Table,           // "table1_%d" 0-23: table of tournament and career
    ArcadeTable,     // "table2_%d" 0-23: arcade table, far half standing up
    H2HFloor,        // "floorH2H": floor and table seen from above
    Net,             // "net%d_1" 0-23
    NetShake,        // "net%d_2" 0-23
    BallFrame,       // "ball%d_%d": design 0-19, spin frame 0-5
    Ball,            // "ball": head-to-head ball
    BallTrans,       // "balltrans": ball while not in play
    BallShadow,      // "ballshadow"
    PaddleShadow,    // "paddleshadow"
    SmallDigit,      // "gui_%d" 0-9
    Comma,           // "gui_comma"
    LifeBall,        // "gui_ball": an arcade life
    BigDigit,        // "pp_bignum_%d" 0-9
    Multiplier,      // "multiplier_%dx" 1-5
    RingGlow,        // "%s_g%d": colour, glow step 0-3 (0 brightest)
    Ring,            // "%sring%d": colour, frame 0-5 (0 waiting, 1-5 bursting)
    ScorePop,        // "score%s_%d": 25/50/100, frame 0-5 (0 full, then fading)
    RingFlash,       // "r_ring%d" 1-4: white flash of a hit
    TitleBackground, // "title-background"
    Logo,            // "maker-logo": the maker's logo on the title view
    OptionsButton,   // "but-options"
    GearAward,       // "gear-award": the Cogs badge of the congratulations banner
    // The menus.
    TextButton,  // "but-background-off": background of every text button
    SmallButton, // "but-small-off"
    IconButton,  // "but-help", "but-moregames": index 0, 1
    Arrow,       // "arrow-left", "arrow-right": index 0, 1
    NewsArrow,   // "but-up", "but-down": index 0, 1
    Placard,     // "placard-sm", "placard-lg": index 0, 1
    PlacardMask, // "mask-placard-sm": the main menu's lower edge over the news strip
    Shadow,      // "score-shadow", "mg-shadow": index 0, 1
    TitleBall,   // "title_ball_%d" 0-24: the title animation's ball, frame 0 the logo
    TitlePaddle, // "title_paddle_%d" 0-10: the paddle swinging in
    // The sibling game's panel and the more-games list.
    SiblingPanel,    // "zub_overlay": the full-screen invitation to the sibling game
    SiblingButton,   // "btn_no", "btn_yes": index 0, 1
    MoreGamesButton, // "moreGames_buyFull": a row's buy button
    MoreGamesIcon,   // kMoreGamesIcons[index]: 0 the default icon, then one per listed game
    // The stats screen and the game service.
    ScoreBox,       // "score-box": behind the career or tournament score
    StatButton,     // "but-home", "but-email", "but-gamecenter", "but-gamecenter2", "but-upgrades"
    GKNotification, // "gk-notification": the achievement banner, stretched sideways
    GKIcon,         // "gk-icon"
    Store,          // the upgrades and Cogs store screens (StoreArt.h): index = kind
    // The selection screens and the tournament ladder.
    FlagLock,          // "flag-lock": a locked country's cell
    UnlockFlag,        // "unlock-flag%d" 1-40: the badge of a country's unlock banner
    BlackThing,        // "blackthing": the scrollers' frame
    BlackThingOverlay, // "blackthing_overlay": shading and the selection band over it
    LadderBackground,  // "ladder-bg": the bracket
    Trophy,            // "trophy%d" 0-14: the turning trophy
    TrophyOff,         // "trophy-off": the trophy not yet won
    SelectorArrow,     // "but-left", "but-right": index 0, 1
};

struct ArtFile {
    std::string name; // file name with extension, as the bundle finds it
    Family family;
    Format format;
    int width, height;
    int index = 0; // design, country, digit, colour...
    int frame = 0; // animation frame where the family has frames
};

struct Size2 {
    int width, height;
};

// Counts of the designs the game offers (tables, paddles and balls of the menus, countries of the
// opponent roster).
inline constexpr int kCountries = 41; // 0 = the player, 1-40 the opponents
inline constexpr int kPaddleDesigns = 20;
inline constexpr int kTableDesigns = 24;
inline constexpr int kBallDesigns = 20;
inline constexpr int kBallFrames = 6;
// Tables with their own floor image "bg_%d" (the themed flag of the table records).
inline constexpr int kThemedTables[] = {20, 21, 22, 23};
// The table the sibling game's offer gives away: the last one, which players know as table 24.
inline constexpr int kSiblingRewardTable = 23;
// The number a player knows a design by (the cards count from 1; the files from 0).
inline std::string itemNumber(int design) {
    return std::to_string(design + 1);
}

inline constexpr const char* kRingColours[3] = {"red", "green", "yellow"}; // ring types 0, 1, 2
inline constexpr const char* kRingScores[3] = {"25", "50", "100"};

// Screen positions (points, y from the top of the landscape view) where the renderer centres the
// full-scene sprites; their art is drawn through the match camera around these points.
inline constexpr double kTableCentre[2] = {512, 494};
inline constexpr double kArcadeTableCentre[2] = {512, 384};
inline constexpr double kNetCentre[2] = {512, 314};

inline constexpr Size2 kScreen{1024, 768};
inline constexpr Size2 kH2HScreen{768, 1024}; // the portrait head-to-head view
inline constexpr Size2 kFlagSize{91, 45};     // also the flag buttons and the info page's icon
inline constexpr Size2 kFlagHighlightSize{101, 55};
inline constexpr Size2 kBackFlagSize{400, 68};
inline constexpr Size2 kFarPaddleSize{104, 288};  // blade centre at the image centre
inline constexpr Size2 kNearPaddleSize{140, 388}; // blade centre at the image centre
inline constexpr Size2 kTableSize{672, 560};
inline constexpr Size2 kArcadeTableSize{672, 768};
inline constexpr Size2 kNetSize{544, 72};
inline constexpr Size2 kBallSize{26, 26};
inline constexpr Size2 kH2HBallSize{20, 20};
inline constexpr Size2 kBallShadowSize{28, 14};
inline constexpr Size2 kPaddleShadowSize{104, 28};
// The renderer sets score digits side by side 40 points apart (43 in arcade): each cell is as wide
// as the closer step, so the glyphs can fill it.
inline constexpr Size2 kSmallDigitSize{40, 46};
inline constexpr Size2 kCommaSize{14, 22};
inline constexpr Size2 kLifeBallSize{28, 28};
inline constexpr Size2 kBigDigitSize{40, 60};
inline constexpr Size2 kMultiplierSize{46, 36};
// Rings: the ring's outer edge is its hit radius as the match camera projects it on the upright
// half (about 45 x 59, 34 x 45 and 27 x 35 points of radius); the canvas leaves room for the
// burst frames, which grow to 1.25 times that.
inline constexpr Size2 kRingSize[3] = {{118, 152}, {90, 116}, {72, 92}};
inline constexpr Size2 kScorePopSize{84, 44};
inline constexpr Size2 kRingFlashSize{122, 158};
inline constexpr Size2 kLogoSize{256, 256};
inline constexpr Size2 kOptionsButtonSize{106, 67}; // the menu's image buttons are 106 x 67
inline constexpr Size2 kGearAwardSize{124, 68};     // its count label sits at (66, 10, 52, 48)
// The menus: text buttons are 335 x 65, the small panels 584 wide (header, buttons at x 125), the
// large ones 992 (header, a 950-point page at x 20, the back button at y 525).
inline constexpr Size2 kTextButtonSize{335, 65};
inline constexpr Size2 kSmallButtonSize{160, 50};
inline constexpr Size2 kArrowSize{60, 80};
inline constexpr Size2 kNewsArrowSize{22, 22};
inline constexpr Size2 kPlacardSmSize{584, 470};
inline constexpr Size2 kPlacardLgSize{992, 600};
inline constexpr Size2 kPlacardMaskSize{584, 48};
inline constexpr Size2 kScoreShadowSize{600, 40};
inline constexpr Size2 kMoreGamesShadowSize{480, 20};
inline constexpr Size2 kSiblingButtonSize{240, 64};
inline constexpr Size2 kMoreGamesButtonSize{150, 40};
inline constexpr Size2 kMoreGamesIconSize{80, 80};
// The icons of assets/localMoreGames.plist, after the default one shown for a missing icon.
inline constexpr const char* kMoreGamesIcons[] = {"moreGames_default.png", "moreGames_zub.png",
                                                  "moreGames_golf.png", "moreGames_bowling.png",
                                                  "moreGames_hockey.png"};
inline constexpr Size2 kScoreBoxSize{203, 62};
inline constexpr Size2 kStatButtonSize{55, 55};
inline constexpr Size2 kGKNotificationSize{17, 52}; // caps of 8, one column stretched
inline constexpr Size2 kGKIconSize{34, 34};
// The stats screen's round buttons; its board arrows are the selector's "but-left" and "but-right".
inline constexpr const char* kStatButtons[5] = {"but-home", "but-email", "but-gamecenter", "but-gamecenter2",
                                                "but-upgrades"};
// The title animation's frames, at the sizes its frame table shows them (frame 24 is never shown
// and takes frame 23's size).
inline constexpr Size2 kTitleBallSizes[25] = {{398, 396}, {376, 358}, {316, 298}, {271, 252}, {232, 220},
                                              {203, 192}, {178, 173}, {156, 157}, {139, 143}, {123, 130},
                                              {109, 119}, {97, 109},  {88, 92},   {79, 84},   {71, 75},
                                              {63, 67},   {57, 61},   {52, 55},   {47, 49},   {43, 43},
                                              {39, 39},   {37, 34},   {35, 29},   {34, 30},   {34, 30}};
inline constexpr Size2 kTitlePaddleSizes[11] = {{36, 86},   {68, 95},   {88, 117}, {87, 113},
                                                {79, 111},  {77, 111},  {84, 111}, {114, 113},
                                                {129, 115}, {122, 118}, {120, 118}};

inline constexpr Size2 kUnlockBadgeSize{68, 68};  // shown at 34 x 34 in the unlock banner
inline constexpr Size2 kBlackThingSize{786, 381}; // its height sets the scrollers' item pitch
// Centred at y 462, 612 high: from y 156 to the screen's bottom edge, so its rim shows all round
// and the tournament selector (down to y 610 in it) stays inside.
inline constexpr Size2 kLadderSize{992, 612};
inline constexpr Size2 kTrophySize{150, 230};
inline constexpr Size2 kSelectorArrowSize{55, 55};

inline Size2 starBadgeSize(int stars) {
    return {17 * stars + 5, 20};
}

namespace detail {
inline std::string format(const char* fmt, int a) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, a);
    return buf;
}
inline std::string format(const char* fmt, int a, int b) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}
inline std::string format(const char* fmt, const char* s, int a) {
    char buf[64];
    std::snprintf(buf, sizeof buf, fmt, s, a);
    return buf;
}
} // namespace detail

inline void addStoreArt(std::vector<ArtFile>& out); // StoreArt.h

// The whole list, in a fixed order.
inline std::vector<ArtFile> catalog() {
    using detail::format;
    std::vector<ArtFile> out;
    auto add = [&](std::string name, Family f, Format fmt, Size2 s, int index = 0, int frame = 0) {
        out.push_back(ArtFile{std::move(name), f, fmt, s.width, s.height, index, frame});
    };
    for (int i = 0; i < kCountries; ++i)
        add(format("flag%d.png", i), Family::Flag, Format::PngOpaque, kFlagSize, i);
    for (int d = 0; d < kPaddleDesigns; ++d) {
        add(format("paddle%d.png", d), Family::FarPaddle, Format::PngAlpha, kFarPaddleSize, d);
        add(format("paddle%dt.png", d), Family::NearPaddle, Format::PngAlpha, kNearPaddleSize, d);
    }
    for (int s = 0; s < 4; ++s)
        add(format("star%d.png", s), Family::Star, Format::PngAlpha, starBadgeSize(s + 1), s);
    add("flag-highlight.png", Family::FlagHighlight, Format::PngAlpha, kFlagHighlightSize);
    for (int t : kThemedTables)
        add(format("bg_%d.jpg", t), Family::ThemedFloor, Format::Jpeg, kScreen, t);
    add("pp_floor.jpg", Family::Floor, Format::Jpeg, kScreen);
    for (int i = 0; i < kCountries; ++i)
        add(format("back_flag%d.jpg", i), Family::BackFlag, Format::Jpeg, kBackFlagSize, i);
    for (int t = 0; t < kTableDesigns; ++t) {
        add(format("table1_%d.png", t), Family::Table, Format::PngAlpha, kTableSize, t);
        add(format("table2_%d.png", t), Family::ArcadeTable, Format::PngAlpha, kArcadeTableSize, t);
        add(format("net%d_1.png", t), Family::Net, Format::PngAlpha, kNetSize, t);
        add(format("net%d_2.png", t), Family::NetShake, Format::PngAlpha, kNetSize, t);
    }
    add("floorH2H.jpg", Family::H2HFloor, Format::Jpeg, kH2HScreen);
    for (int b = 0; b < kBallDesigns; ++b)
        for (int f = 0; f < kBallFrames; ++f)
            add(format("ball%d_%d.png", b, f), Family::BallFrame, Format::PngAlpha, kBallSize, b, f);
    add("ball.png", Family::Ball, Format::PngAlpha, kH2HBallSize);
    add("balltrans.png", Family::BallTrans, Format::PngAlpha, kBallSize);
    add("ballshadow.png", Family::BallShadow, Format::PngAlpha, kBallShadowSize);
    add("paddleshadow.png", Family::PaddleShadow, Format::PngAlpha, kPaddleShadowSize);
    for (int d = 0; d < 10; ++d)
        add(format("gui_%d.png", d), Family::SmallDigit, Format::PngAlpha, kSmallDigitSize, d);
    add("gui_comma.png", Family::Comma, Format::PngAlpha, kCommaSize);
    add("gui_ball.png", Family::LifeBall, Format::PngAlpha, kLifeBallSize);
    for (int d = 0; d < 10; ++d)
        add(format("pp_bignum_%d.png", d), Family::BigDigit, Format::PngAlpha, kBigDigitSize, d);
    for (int m = 1; m <= 5; ++m)
        add(format("multiplier_%dx.png", m), Family::Multiplier, Format::PngAlpha, kMultiplierSize, m);
    for (int c = 0; c < 3; ++c) {
        for (int k = 0; k < 4; ++k)
            add(format("%s_g%d.png", kRingColours[c], k), Family::RingGlow, Format::PngAlpha, kRingSize[c], c,
                k);
        for (int k = 0; k < 6; ++k)
            add(format("%sring%d.png", kRingColours[c], k), Family::Ring, Format::PngAlpha, kRingSize[c], c,
                k);
    }
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 6; ++k)
            add(format("score%s_%d.png", kRingScores[c], k), Family::ScorePop, Format::PngAlpha,
                kScorePopSize, c, k);
    for (int k = 1; k <= 4; ++k)
        add(format("r_ring%d.png", k), Family::RingFlash, Format::PngAlpha, kRingFlashSize, 0, k);
    add("title-background.jpg", Family::TitleBackground, Format::Jpeg, kScreen);
    add("maker-logo.png", Family::Logo, Format::PngAlpha, kLogoSize);
    add("but-options.png", Family::OptionsButton, Format::PngAlpha, kOptionsButtonSize);
    add("gear-award.png", Family::GearAward, Format::PngAlpha, kGearAwardSize);
    add("but-background-off.png", Family::TextButton, Format::PngAlpha, kTextButtonSize);
    add("but-small-off.png", Family::SmallButton, Format::PngAlpha, kSmallButtonSize);
    add("but-help.png", Family::IconButton, Format::PngAlpha, kOptionsButtonSize, 0);
    add("but-moregames.png", Family::IconButton, Format::PngAlpha, kOptionsButtonSize, 1);
    add("arrow-left.png", Family::Arrow, Format::PngAlpha, kArrowSize, 0);
    add("arrow-right.png", Family::Arrow, Format::PngAlpha, kArrowSize, 1);
    add("but-up.png", Family::NewsArrow, Format::PngAlpha, kNewsArrowSize, 0);
    add("but-down.png", Family::NewsArrow, Format::PngAlpha, kNewsArrowSize, 1);
    add("placard-sm.png", Family::Placard, Format::PngAlpha, kPlacardSmSize, 0);
    add("placard-lg.png", Family::Placard, Format::PngAlpha, kPlacardLgSize, 1);
    add("mask-placard-sm.png", Family::PlacardMask, Format::PngAlpha, kPlacardMaskSize);
    add("score-shadow.png", Family::Shadow, Format::PngAlpha, kScoreShadowSize, 0);
    add("mg-shadow.png", Family::Shadow, Format::PngAlpha, kMoreGamesShadowSize, 1);
    for (int f = 0; f < 25; ++f)
        add(format("title_ball_%d.png", f), Family::TitleBall, Format::PngAlpha, kTitleBallSizes[f], 0, f);
    for (int f = 0; f < 11; ++f)
        add(format("title_paddle_%d.png", f), Family::TitlePaddle, Format::PngAlpha, kTitlePaddleSizes[f], 0,
            f);
    add("zub_overlay.jpg", Family::SiblingPanel, Format::Jpeg, kScreen);
    add("btn_no.png", Family::SiblingButton, Format::PngAlpha, kSiblingButtonSize, 0);
    add("btn_yes.png", Family::SiblingButton, Format::PngAlpha, kSiblingButtonSize, 1);
    add("moreGames_buyFull.png", Family::MoreGamesButton, Format::PngAlpha, kMoreGamesButtonSize);
    for (int i = 0; i < static_cast<int>(std::size(kMoreGamesIcons)); ++i)
        add(kMoreGamesIcons[i], Family::MoreGamesIcon, Format::PngAlpha, kMoreGamesIconSize, i);
    add("score-box.png", Family::ScoreBox, Format::PngAlpha, kScoreBoxSize);
    for (int i = 0; i < static_cast<int>(std::size(kStatButtons)); ++i)
        add(std::string(kStatButtons[i]) + ".png", Family::StatButton, Format::PngAlpha, kStatButtonSize, i);
    add("gk-notification.png", Family::GKNotification, Format::PngAlpha, kGKNotificationSize);
    add("gk-icon.png", Family::GKIcon, Format::PngAlpha, kGKIconSize);
    addStoreArt(out);
    add("flag-lock.png", Family::FlagLock, Format::PngAlpha, kFlagSize);
    for (int i = 1; i < kCountries; ++i)
        add(format("unlock-flag%d.png", i), Family::UnlockFlag, Format::PngAlpha, kUnlockBadgeSize, i);
    add("blackthing.png", Family::BlackThing, Format::PngAlpha, kBlackThingSize);
    add("blackthing_overlay.png", Family::BlackThingOverlay, Format::PngAlpha, kBlackThingSize);
    add("ladder-bg.png", Family::LadderBackground, Format::PngAlpha, kLadderSize);
    for (int f = 0; f < 15; ++f)
        add(format("trophy%d.png", f), Family::Trophy, Format::PngAlpha, kTrophySize, 0, f);
    add("trophy-off.png", Family::TrophyOff, Format::PngAlpha, kTrophySize);
    add("but-left.png", Family::SelectorArrow, Format::PngAlpha, kSelectorArrowSize, 0);
    add("but-right.png", Family::SelectorArrow, Format::PngAlpha, kSelectorArrowSize, 1);
    return out;
}

// The countries the flags show, by roster row (row 0 is the player). Localized country names
// ("FlagKey%d") should follow this list.
inline constexpr const char* kCountryNames[kCountries] = {
    "You",      "Ireland",   "Finland",     "Mexico",      "Canada",         "Spain",   "Norway",
    "Italy",    "England",   "Netherlands", "Brazil",      "Belgium",        "Denmark", "Poland",
    "Greece",   "France",    "Sweden",      "South Korea", "Japan",          "Germany", "China",
    "Portugal", "Argentina", "Iceland",     "Switzerland", "Czech Republic", "Hungary", "Austria",
    "Romania",  "Croatia",   "Estonia",     "India",       "Egypt",          "USA",     "Thailand",
    "Nigeria",  "Colombia",  "Chile",       "Singapore",   "Taiwan",         "Ukraine"};

} // namespace artgen

#include "StoreArt.h"
