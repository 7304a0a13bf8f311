#pragma once
// A banner presenter without views: it keeps each banner view's hidden flag, text and alpha,
// and lets every animation stop after its delay plus duration on the main run loop, so on the
// virtual clock a match's banners complete in the times the game gives them. It keeps a log
// of what was shown for tests and tools that ask for it (setKeepsLog). Main thread only.
#include <map>
#include <string>
#include <vector>

#include "game/BannerPresenter.h"
#include "platform/RunLoop.h"

namespace game {

class HeadlessBannerPresenter : public BannerPresenter {
public:
    struct View {
        bool hidden = true;
        float alpha = 0;
        std::string text;
    };

    HeadlessBannerPresenter() = default;
    ~HeadlessBannerPresenter() override; // cancels animations still running
    HeadlessBannerPresenter(const HeadlessBannerPresenter&) = delete;
    HeadlessBannerPresenter& operator=(const HeadlessBannerPresenter&) = delete;

    void setHidden(int tag, bool hidden) override;
    void setTextKeys(int tag, std::initializer_list<std::string_view> keys) override;
    void setText(int tag, std::string_view text) override;
    void animate(std::string_view name, std::initializer_list<Change> changes, float duration, float delay,
                 std::function<void()> stopped) override;

    const View& view(int tag) const;
    int runningAnimations() const { return static_cast<int>(pending_.size()); }
    // One line per event: "show 9506", "hide 9506", "text 9507 AnimServiceBreakKey",
    // "animate gameAnim 0.5+0", "stop gameAnim".
    const std::vector<std::string>& log() const { return log_; }
    void clearLog() { log_.clear(); }
    // On by default; a run of many matches that reads no log turns it off (it grows by a few
    // kilobytes a match).
    void setKeepsLog(bool keep) {
        keepsLog_ = keep;
        if (!keep)
            log_.clear();
    }

private:
    std::map<int, View> views_;
    std::vector<plat::RunLoop::Id> pending_;
    std::vector<std::string> log_;
    bool keepsLog_ = true;
};

} // namespace game
