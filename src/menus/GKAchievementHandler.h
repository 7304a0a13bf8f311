#pragma once
// Achievement banners: a 284 x 52 banner slides down from the top edge, centred, stays 2.5 s and
// slides back up. GKAchievementHandler is the process-wide queue: banners wait in it and show
// one after another, never two at once. GKAchievementNotification is the banner view. Main
// thread only; the slides and the pause run on the run loop's clock.
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "platform/GameService.h"
#include "platform/gfx/Image.h"
#include "platform/ui/View.h"

namespace plat::ui {
class ImageView;
class Label;
} // namespace plat::ui

namespace menus {

class GKAchievementNotification;

// The banner's phases; every callback is optional.
class GKAchievementHandlerDelegate {
public:
    virtual ~GKAchievementHandlerDelegate() = default;
    virtual void willShowAchievementNotification(GKAchievementNotification&) {}
    virtual void didShowAchievementNotification(GKAchievementNotification&) {}
    virtual void willHideAchievementNotification(GKAchievementNotification&) {}
    virtual void didHideAchievementNotification(GKAchievementNotification&) {}
};

class GKAchievementNotification : public plat::ui::View {
public:
    static constexpr double kWidth = 284;
    static constexpr double kHeight = 52;
    static constexpr double kRestY = 10;
    static constexpr double kHiddenY = -53;
    static constexpr double kSlideDuration = 0.4;
    static constexpr double kDisplayDuration = 2.5;
    static constexpr const char* kBackgroundImage = "gk-notification";

    // initWithAchievementDescription / initWithTitle:andMessage: (empty texts are "not set").
    static std::shared_ptr<GKAchievementNotification>
    initWithAchievementDescription(const plat::GameService::AchievementDescription& achievement);
    static std::shared_ptr<GKAchievementNotification> initWithTitle(const std::string& title,
                                                                    const std::string& message);
    GKAchievementNotification(); // use the two makers above
    ~GKAchievementNotification() override;

    const std::optional<plat::GameService::AchievementDescription>& achievement() const {
        return achievement_;
    }
    const std::string& title() const { return title_; }
    const std::string& message() const { return message_; }
    plat::ui::Label& textLabel() { return *textLabel_; }
    plat::ui::Label& detailLabel() { return *detailLabel_; }
    plat::ui::ImageView& background() { return *background_; }
    plat::ui::ImageView* logo() const { return logo_.get(); }
    // Not owned: the handler outlives its banners.
    void setHandlerDelegate(GKAchievementHandlerDelegate* delegate) { handlerDelegate_ = delegate; }

    // Shows (an image) or removes (none) the logo and moves the labels.
    void setImage(const std::optional<plat::Image>& image);
    void animateIn();
    void animateOut();

private:
    void initWithFrame(const plat::Rect& frame);
    enum class Phase { WillShow, DidShow, WillHide, DidHide };
    void delegateCallback(Phase phase);
    void slide(double y, const char* name, bool in);

    std::optional<plat::GameService::AchievementDescription> achievement_;
    std::string title_, message_;
    std::shared_ptr<plat::ui::ImageView> background_, logo_;
    std::shared_ptr<plat::ui::Label> textLabel_, detailLabel_;
    GKAchievementHandlerDelegate* handlerDelegate_ = nullptr;
};

class GKAchievementHandler : public GKAchievementHandlerDelegate {
public:
    static constexpr const char* kIconImage = "gk-icon";

    static GKAchievementHandler& defaultHandler();
    static void purgeSharedInstance(); // drops the queue (tests)
    GKAchievementHandler();
    ~GKAchievementHandler() override;

    void notifyAchievement(const plat::GameService::AchievementDescription& achievement);
    void notifyAchievementTitle(const std::string& title, const std::string& message);
    void notifyAchievementTitle(const std::string& title, const std::string& message,
                                const std::optional<plat::Image>& image);
    void displayNotification(GKAchievementNotification& notification);
    void didHideAchievementNotification(GKAchievementNotification& notification) override;

    const plat::Image& image() const { return image_; }
    void setImage(const plat::Image& image) { image_ = image; }
    // The banners waiting, the one on screen first.
    const std::deque<std::shared_ptr<GKAchievementNotification>>& queue() const { return _queue; }
    // The view the banners go on (by default the root view controller's).
    void setTopView(const std::shared_ptr<plat::ui::View>& view) { _topView = view; }

private:
    void enqueue(std::shared_ptr<GKAchievementNotification> notification);
    std::shared_ptr<plat::ui::View> topView();

    std::weak_ptr<plat::ui::View> _topView;
    std::deque<std::shared_ptr<GKAchievementNotification>> _queue;
    plat::Image image_;
};

} // namespace menus
