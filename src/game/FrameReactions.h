#pragma once
// The steps of each rendered frame that are not drawing: where the near paddle shows on the
// screen (the touch input measures grabs from it), the start of the in-match banners and of
// the head-to-head fault banner, and the frame's end step of a match (MatchEnd's). The frame
// driver runs them with the picture; every call to the application goes through GameBase.
// Main thread only.
namespace game {

class FrameReactions {
public:
    // Sprite-pass steps, run while the run state is 2, 3 or 4.
    static void updateNearPaddleScreen();
    static void startFaultBanner(); // head-to-head only
    static void startBanners();
    // Run in every run state, after the sprite pass: a match whose ending run state is set ends.
    static void endOfMatch();
    // One frame of all of the above, in the renderer's order.
    static void runFrame();
};

} // namespace game
