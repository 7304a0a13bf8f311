#pragma once
// The in-match banners as real views: the banner views (built by the application delegate's
// initGameAnimation, found here by tag under the root view) are shown, hidden, given their
// localized texts and moved by view animations, whose stop callbacks hand the match on exactly
// as the headless presenter's timed callbacks do. Main thread only.
#include <memory>

#include "game/BannerPresenter.h"

namespace plat::ui {
class View;
}

namespace game {

class ViewBannerPresenter : public BannerPresenter {
public:
    // Views are looked up under `root` when used, so the presenter can exist before them.
    explicit ViewBannerPresenter(std::weak_ptr<plat::ui::View> root);

    void setHidden(int tag, bool hidden) override;
    void setTextKeys(int tag, std::initializer_list<std::string_view> keys) override;
    void setText(int tag, std::string_view text) override;
    void animate(std::string_view name, std::initializer_list<Change> changes, float duration, float delay,
                 std::function<void()> stopped) override;

private:
    plat::ui::View* find(int tag) const; // null (and a log line) when the view is missing

    std::weak_ptr<plat::ui::View> root_;
};

} // namespace game
