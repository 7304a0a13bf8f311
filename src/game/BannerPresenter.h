#pragma once
// Where the in-match banners are shown. The message object (Gui) decides what a banner says,
// where its views move and for how long; a presenter owns the banner views (found by tag) and
// runs the animations, then calls back on the main run loop when one stops. The drawing
// presenter animates real views; HeadlessBannerPresenter only waits on the run loop's clock.
#include <functional>
#include <initializer_list>
#include <string_view>

namespace game {

class BannerPresenter {
public:
    // The banner views.
    enum Tag : int {
        GameBanner = 9506,      // landscape banner container
        GameBannerLabel = 9507, //   its text
        H2HBanner1 = 9508,      // head-to-head banner for one player
        H2HBanner2 = 9509,      // and for the other
        H2HLabel1 = 9510,
        H2HLabel2 = 9511,
        FaultBanner1 = 9512,
        FaultBanner2 = 9513,
        FaultLabel1 = 9514,
        FaultLabel2 = 9515,
        CogsLabel = 9516, // the number of Cogs awarded
        CogsBadge = 9517, // the Cogs badge in the landscape banner
    };

    // One view's animated values: its alpha, and its centre when `moveCentre` is set.
    struct Change {
        int tag;
        float alpha;
        bool moveCentre = false;
        float centreX = 0;
        float centreY = 0;
    };

    virtual ~BannerPresenter() = default;

    virtual void setHidden(int tag, bool hidden) = 0;
    // The label shows the localized strings of `keys`, one per line; no keys empties it.
    virtual void setTextKeys(int tag, std::initializer_list<std::string_view> keys) = 0;
    // The label shows `text` as it is (the Cogs count).
    virtual void setText(int tag, std::string_view text) = 0;
    // After `delay` seconds the views move to `changes` over `duration` seconds (ease-in);
    // `stopped` runs on the main run loop when the animation stops.
    virtual void animate(std::string_view name, std::initializer_list<Change> changes, float duration,
                         float delay, std::function<void()> stopped) = 0;
};

} // namespace game
