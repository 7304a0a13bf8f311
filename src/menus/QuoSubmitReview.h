#pragma once
// Asks the player, at most once every hoursBetweenPrompts and never again once answered for
// good, to rate the game in the store. The rules and the answers live in the user defaults.
// Main thread only.
#include <memory>
#include <string>

#include "platform/ui/AlertView.h"

namespace menus {

class QuoSubmitReview : public plat::ui::AlertViewDelegate {
public:
    static constexpr const char* kStoreHost = "store.pingpong-game.net";
    enum Answer { Later = 0, Rate = 1, NeverAgain = 2 };

    QuoSubmitReview(std::string appId, std::string title);
    ~QuoSubmitReview() override;

    void setHoursBetweenPrompts(float hours) { hoursBetweenPrompts = hours; }
    bool ShouldAskForReview();
    bool ShouldAskForReviewAtLaunch();
    void AskForReview();
    void didDismissWithButtonIndex(plat::ui::AlertView& alert, int buttonIndex) override;

    std::string reviewURL() const;
    static double absoluteTime(); // seconds on the wall clock

private:
    std::string title;
    std::string appId;
    std::string KeyReviewed = "ReviewRequestReviewedForVersion";
    std::string KeyDontAsk = "ReviewRequestDontAsk";
    std::string KeyNextTimeToAsk = "ReviewRequestNextTimeToAsk";
    std::string KeySessionCountSinceLastAsked = "ReviewRequestSessionCountSinceLastAsked";
    float hoursBetweenPrompts = 23.0f;
    std::weak_ptr<plat::ui::AlertView> alert_;
};

} // namespace menus
