#pragma once
// The window's root view controller: a clear, unclipped full-screen view that every layer of
// the game is a subview of (the GL scene's view, the title, the menus, the banners and the
// in-match labels), holding a hidden top strip (tag 100002) for the views that slide in from
// the top. Main thread only.
#include <memory>

namespace plat::ui {
class View;
}

namespace game {

class WindowViewController {
public:
    static constexpr int TopStripTag = 100002;
    static constexpr unsigned SupportedInterfaceOrientations = 24; // both landscape orientations

    WindowViewController(int width, int height);
    ~WindowViewController();
    WindowViewController(const WindowViewController&) = delete;
    WindowViewController& operator=(const WindowViewController&) = delete;

    const std::shared_ptr<plat::ui::View>& view() const { return view_; }
    bool prefersStatusBarHidden() const { return true; }
    unsigned supportedInterfaceOrientations() const { return SupportedInterfaceOrientations; }
    int width() const { return myWidth; }
    int height() const { return myHeight; }

private:
    int myWidth;
    int myHeight;
    std::shared_ptr<plat::ui::View> view_;
};

} // namespace game
