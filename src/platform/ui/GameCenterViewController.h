#pragma once
// The game service's own screens, presented modally and opaque over the game: under a band with
// the screen's title and Done, the player's name, then the leaderboards (each board with the
// player's best score) or the achievements (title, the achieved or unachieved text and the
// progress, one row per described achievement). The rows are read from the service when the
// view loads. Done, or Escape, tells the delegate, which dismisses the screen. Main thread only;
// make it with std::make_shared.
#include <string>
#include <vector>

#include "platform/ui/ViewController.h"

namespace plat {
class GameService;
}

namespace plat::ui {

class GameCenterViewController;

class GameCenterControllerDelegate {
public:
    virtual ~GameCenterControllerDelegate() = default;
    virtual void gameCenterViewControllerDidFinish(GameCenterViewController& controller) = 0;
};

class GameCenterViewController : public ViewController {
public:
    // The default state shows the achievements.
    enum ViewState { Default = -1, Leaderboards = 0, Achievements = 1 };
    static constexpr int kDoneButtonTag = 7701;
    static constexpr int kTableTag = 7702;
    static constexpr int kHeaderTag = 7703;
    static constexpr int kPlayerTag = 7704;

    struct Row {
        std::string title;  // the board's or the achievement's name
        std::string detail; // the achievement's text; none for a board
        std::string value;  // the score, or the achievement's progress ("40 %")
    };

    explicit GameCenterViewController(GameService& service);
    ~GameCenterViewController() override;

    ViewState viewState() const { return state_; }
    void setViewState(ViewState state) { state_ = state; }
    // Not owned: the delegate outlives the controller or is set back to null first.
    void setGameCenterDelegate(GameCenterControllerDelegate* delegate) { delegate_ = delegate; }
    GameCenterControllerDelegate* gameCenterDelegate() const { return delegate_; }

    // "Leaderboards" or "Achievements", localised: the band's title.
    std::string title() const;
    // What the screen lists (filled when the view loads).
    const std::vector<Row>& rows() const { return rows_; }
    // The Done button.
    void done();
    bool escapePressed() override;

protected:
    void loadView() override;

private:
    class Source;
    void collectRows();

    GameService& service_;
    ViewState state_ = Default;
    GameCenterControllerDelegate* delegate_ = nullptr;
    std::vector<Row> rows_;
    std::unique_ptr<Source> source_;
};

} // namespace plat::ui
