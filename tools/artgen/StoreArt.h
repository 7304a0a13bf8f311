#pragma once
// The art of the upgrades and Cogs store screens: the paddle, table and ball item buttons the
// upgrades grid and the selection scrollers show, the locks over them, the gear of the prices,
// the Cogs bank, the tabs, the paddle editor and its meter, the help placard, the pack buttons of
// the store, and the little paddle pictures of the unlock banners. One family, told apart by kind.
#include "ArtCatalog.h"

namespace artgen {

enum StoreArtKind : int {
    kPaddleItem, // "but-paddle%d", frame = design
    kTableItem,  // "but-table%d"
    kBallItem,   // "but-ball%d"
    kLock,       // "lock", "gold_lock", "blue_lock": frame 0, 1, 2
    kGearGold,   // "gear-gold"
    kStoreBackground,
    kCogBankTop,
    kCogBankBottom,
    kLegend,     // "legend-notext": the power and spin swatches
    kMeter,      // the frame over an item's level bars
    kEditButton, // frame 0 power -, 1 power +, 2 spin -, 3 spin +
    kEditClose,
    kEditPlacard,
    kHelpPlacard,  // "cog-placard"
    kTab,          // frame = tab (0 paddles, 1 flags, 2 balls, 3 tables) x 2 + on
    kPackButton,   // "but-cog", "but-cogfb": frame 0, 1
    kUnlockPaddle, // "unlock-paddle%d": the unlock banner's picture
};

// Item buttons share one size so the locks fit every item; the level bars of a paddle item stand
// at y 127 and 142 under its picture.
inline constexpr Size2 kItemButtonSize{130, 160};
inline constexpr Size2 kGearGoldSize{26, 26};
inline constexpr Size2 kCogBankPartSize{240, 46};
inline constexpr Size2 kLegendSize{24, 44};
inline constexpr Size2 kMeterSize{112, 27};
inline constexpr Size2 kEditButtonSize{30, 28};
inline constexpr Size2 kEditCloseSize{24, 24};
inline constexpr Size2 kEditPlacardSize{218, 272};
inline constexpr Size2 kHelpPlacardSize{560, 320};
inline constexpr Size2 kTabSize{180, 60};
inline constexpr Size2 kPackButtonSize{800, 72};
inline constexpr Size2 kUnlockPaddleSize{68, 68};

inline void addStoreArt(std::vector<ArtFile>& out) {
    using detail::format;
    auto add = [&](std::string name, Format fmt, Size2 s, int kind, int frame = 0) {
        out.push_back(ArtFile{std::move(name), Family::Store, fmt, s.width, s.height, kind, frame});
    };
    for (int d = 0; d < kPaddleDesigns; ++d)
        add(format("but-paddle%d.png", d), Format::PngAlpha, kItemButtonSize, kPaddleItem, d);
    for (int t = 0; t < kTableDesigns; ++t)
        add(format("but-table%d.png", t), Format::PngAlpha, kItemButtonSize, kTableItem, t);
    for (int b = 0; b < kBallDesigns; ++b)
        add(format("but-ball%d.png", b), Format::PngAlpha, kItemButtonSize, kBallItem, b);
    add("lock.png", Format::PngAlpha, kItemButtonSize, kLock, 0);
    add("gold_lock.png", Format::PngAlpha, kItemButtonSize, kLock, 1);
    add("blue_lock.png", Format::PngAlpha, kItemButtonSize, kLock, 2);
    add("gear-gold.png", Format::PngAlpha, kGearGoldSize, kGearGold);
    add("store-bkg.jpg", Format::Jpeg, kScreen, kStoreBackground);
    add("cogbank-top.png", Format::PngAlpha, kCogBankPartSize, kCogBankTop);
    add("cogbank-bot.png", Format::PngAlpha, kCogBankPartSize, kCogBankBottom);
    add("legend-notext.png", Format::PngAlpha, kLegendSize, kLegend);
    add("meter.png", Format::PngAlpha, kMeterSize, kMeter);
    const char* editButtons[] = {"but-edit-powerminus.png", "but-edit-powerplus.png",
                                 "but-edit-spinminus.png", "but-edit-spinplus.png"};
    for (int k = 0; k < 4; ++k)
        add(editButtons[k], Format::PngAlpha, kEditButtonSize, kEditButton, k);
    add("but-edit-close.png", Format::PngAlpha, kEditCloseSize, kEditClose);
    add("edit-placard.png", Format::PngAlpha, kEditPlacardSize, kEditPlacard);
    add("cog-placard.png", Format::PngAlpha, kHelpPlacardSize, kHelpPlacard);
    const char* tabs[] = {"paddle", "flag", "ball", "table"};
    for (int k = 0; k < 4; ++k) {
        add(std::string("store-") + tabs[k] + "-off.png", Format::PngAlpha, kTabSize, kTab, 2 * k);
        add(std::string("store-") + tabs[k] + "-on.png", Format::PngAlpha, kTabSize, kTab, 2 * k + 1);
    }
    add("but-cog.png", Format::PngAlpha, kPackButtonSize, kPackButton, 0);
    add("but-cogfb.png", Format::PngAlpha, kPackButtonSize, kPackButton, 1);
    for (int d = 0; d < kPaddleDesigns; ++d)
        add(format("unlock-paddle%d.png", d), Format::PngAlpha, kUnlockPaddleSize, kUnlockPaddle, d);
}

} // namespace artgen
