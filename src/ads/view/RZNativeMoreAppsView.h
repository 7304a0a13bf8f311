#pragma once
// The native more-apps list: a full-screen list of promoted games drawn from the ad response,
// with a header bar (an image for the orientation, a centred image, or a text), a close button
// and a table of featured, regular and web rows. Every image comes through the image source in
// one group; the view reports readiness once all have arrived, or at kReadyWithin seconds after
// its preparation with those that have: a row or header whose image comes later shows it as it
// comes, and images still waiting for their turn once the list is gone are not fetched. Each tap
// on a row goes to the ad client, which decides whether it is a click (one at a time, one per
// gesture); only a click it took is tracked. Main thread only; make it with create().
#include <memory>
#include <string>
#include <vector>

#include "ads/view/RZNativeMoreAppsTableViewCellProtocol.h"
#include "ads/view/RZViewProtocol.h"
#include "platform/gfx/Image.h"
#include "platform/ui/TableView.h"
#include "platform/ui/View.h"

namespace plat {
class DispatchGroup;
class Timer;
} // namespace plat

namespace plat::ui {
class Button;
class GestureRecognizer;
class ImageView;
class Label;
class TapGestureRecognizer;
} // namespace plat::ui

namespace ads {

class RZNativeMoreAppsView : public plat::ui::View,
                             public RZViewProtocol,
                             public plat::ui::TableViewDataSource,
                             public plat::ui::TableViewDelegate {
public:
    static constexpr const char* kPrepareLocation = "-[RZNativeMoreAppsView prepareWithResponse:]";
    static constexpr const char* kCellsNotArrayMessage =
        "RZLoadErrorInternal: MoreApps cellsMeta is not an array";
    static constexpr const char* kDefaultHeaderText = "More Free Games";
    static constexpr const char* kDefaultHeaderColor = "#21a7e7";
    static constexpr const char* kDefaultTextColor = "#fff";
    static constexpr const char* kClickTrackingKind = "more-apps-click";
    static constexpr const char* kCloseButtonIdentifier = "rzMoreAppsCloseButton";
    static constexpr const char* kEmptyCellReuseIdentifier = "RZNativeMoreAppsEmptyCellReuseIdentifier";
    // The longest a list waits for its images before it is ready with those that came: one
    // download's time limit, as a person waits for the list, not for every picture in it.
    static constexpr double kReadyWithin = 30;
    static constexpr const char* kReadyWithoutLog =
        "more apps list ready with %zu of its %zu images after %.0f s";

    static std::shared_ptr<RZNativeMoreAppsView> create(const plat::Rect& frame, unsigned statusBarBehavior);
    RZNativeMoreAppsView(const plat::Rect& frame, unsigned statusBarBehavior); // use create()
    ~RZNativeMoreAppsView() override;

    // The ad view contract.
    plat::ui::View& adView() override { return *this; }
    bool canDisplay() override { return true; }
    plat::Value prepareWithResponse(const plat::Value& response) override;
    void destroy() override;
    bool shouldAdjustFrameForStatusBar() override { return true; }
    void audioInterruptShouldResume() override {}
    void audioRoutePhoneCall() override {}
    void audioRouteHeadphones() override {}
    unsigned supportedOrientations() const override { return supportedOrientations_; }

    void layoutSubviews() override;
    void closeMoreApps();
    void handleTap(plat::ui::GestureRecognizer& recognizer);
    // Whether the tap recognizer may take a touch: only on a row.
    bool tapShouldBegin(plat::ui::GestureRecognizer& recognizer) const;

    // The table's data source and delegate.
    int numberOfRowsInSection(plat::ui::TableView&, int section) override;
    double heightForRowAtIndexPath(plat::ui::TableView&, plat::ui::IndexPath indexPath) override;
    std::shared_ptr<plat::ui::TableViewCell> cellForRowAtIndexPath(plat::ui::TableView&,
                                                                   plat::ui::IndexPath indexPath) override;
    void didSelectRowAtIndexPath(plat::ui::TableView&, plat::ui::IndexPath) override {}
    // The row height of a cell type ("featured", "regular", "webview"); 0 for any other.
    static double heightForType(const std::string& type);

    const std::vector<RZMoreAppsCellMeta>& cells() const { return cells_; }
    plat::ui::View& headerBackgroundView() const;
    plat::ui::ImageView& headerImageView() const;
    plat::ui::Label& headerLabel() const;
    plat::ui::Button& closeButton() const;
    plat::ui::TableView& tableView() const;
    double headerHeight() const { return headerHeight_; }
    double headerHeightOverride() const { return headerHeightOverride_; }
    unsigned statusBarBehavior() const { return statusBarBehavior_; }

    // The header images and their scales (1 unless the response says otherwise).
    plat::Image closeImage, closeImagePortrait, closeImageLandscape, headerImagePortrait,
        headerImageLandscape, headerImageTileable, headerImageCentered, installButtonImage, playButtonImage;
    double closeScale = 1, headerScalePortrait = 1, headerScaleLandscape = 1, headerScaleTileable = 1,
           headerScaleLabel = 1, buttonScale = 1;

private:
    class TapDelegate;
    using ImageMember = plat::Image RZNativeMoreAppsView::*;
    using ScaleMember = double RZNativeMoreAppsView::*;

    std::weak_ptr<RZNativeMoreAppsView> weakSelf();
    void processLoadingAsset(const std::string& assetKey, ImageMember image, ScaleMember scale,
                             const plat::Value& assets, plat::DispatchGroup& group);
    void imagesArrived();
    // One image of the generation arrived (or failed): once the list is ready, it shows at once.
    void imageArrived(unsigned generation, bool cell);
    void readyWithout();
    void click(size_t row, std::optional<std::string> url, const plat::Value& coordinates);
    bool isTablet() const;

    std::vector<RZMoreAppsCellMeta> cells_;
    std::shared_ptr<plat::ui::View> headerBackgroundView_;
    std::shared_ptr<plat::ui::ImageView> headerImageView_;
    std::shared_ptr<plat::ui::Label> headerLabel_;
    std::shared_ptr<plat::ui::Button> closeButton_;
    std::shared_ptr<plat::ui::TableView> tableView_;
    std::shared_ptr<plat::ui::TapGestureRecognizer> tap_;
    std::unique_ptr<TapDelegate> tapDelegate_;
    unsigned supportedOrientations_;
    double headerHeight_ = 0, headerHeightOverride_ = 0;
    unsigned statusBarBehavior_;
    std::optional<plat::Color> bgColor_, textColor_;
    std::shared_ptr<plat::Timer> waitTimer_;
    unsigned generation_ = 0;    // of the images being loaded: a later prepare wins
    bool imagesSettled_ = false; // that generation's images all arrived, or the wait ended
    size_t imagesAsked_ = 0, imagesIn_ = 0;
    // Held while the generation's loads are wanted: a new prepare or destroy() lets go of it.
    std::shared_ptr<const bool> loadsWanted_;
};

} // namespace ads
