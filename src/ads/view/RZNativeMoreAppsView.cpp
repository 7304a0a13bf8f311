/*
 * Shows a scrolling list of advertised games under a header with a close button.
 * prepareWithResponse turns the response into rows and header settings and starts the image loads.
 * The list is reported ready once, when the loads finish or the wait timer runs out, whichever
 * comes first; images that come later are still put in place. Each preparation raises generation_,
 * and callbacks carrying an older number are dropped. layoutSubviews works out the header, close
 * button and table from the current orientation. Taps on a row and clicks from a row's own control
 * both end in click(), which calls the callback and then tracks. Objects must be owned by a
 * shared_ptr.
 */
#include "ads/view/RZNativeMoreAppsView.h"

#include <cmath>

#include "ads/net/RZLog.h"
#include "ads/view/RZColor.h"
#include "ads/view/RZImageSource.h"
#include "ads/view/RZNativeMoreAppsFeaturedCell.h"
#include "ads/view/RZNativeMoreAppsRegularCell.h"
#include "ads/view/RZNativeMoreAppsWebViewCell.h"
#include "ads/view/RZPresentationHost.h"
#include "platform/DispatchGroup.h"
#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "platform/ui/Button.h"
#include "platform/ui/Font.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/Layer.h"

namespace ads {
namespace {

// Values of a cell's "type"; they decide its height in heightForType and its class in
// cellForRowAtIndexPath, so a new kind needs both.
constexpr const char* kFeatured = "featured";
constexpr const char* kRegular = "regular";
constexpr const char* kWebView = "webview";

// For constants of the code only: the result is dereferenced unchecked, so text from a response
// has to take the calls that allow for failure.
plat::Color hex(const char* text) {
    return *RZColor::colorWithHexString(text);
}

// An orientation outside 1 to 4 is neither portrait nor landscape; the layout then uses the images
// that belong to no orientation.
bool isPortrait(int orientation) {
    return orientation == 1 || orientation == 2;
}
bool isLandscape(int orientation) {
    return orientation == 3 || orientation == 4;
}

// A scale from the response: a positive finite number, else nothing (a 0 would divide by zero).
std::optional<double> scaleOf(const plat::Value& asset, const std::string& key) {
    auto it = asset.find("scale");
    if (it == asset.end() || !it->is_number())
        return std::nullopt;
    const double s = it->get<double>();
    // Written as !(s > 0) so that NaN, which fails every comparison, is rejected too.
    if (!(s > 0) || !std::isfinite(s)) {
        RZLogWarn("more apps asset %s: scale %g ignored, 1 is used", RZLog::escapedExcerpt(key).c_str(), s);
        return std::nullopt;
    }
    return s;
}

// The "url" and "checksum" texts of an image asset, when it has both.
std::optional<std::pair<std::string, std::string>> imageSource(const plat::Value& asset) {
    if (!asset.is_object())
        return std::nullopt;
    // A missing field is passed over silently, while one of the wrong type is logged; in both
    // cases nothing is loaded.
    auto url = asset.find("url"), checksum = asset.find("checksum");
    if (url == asset.end() || checksum == asset.end())
        return std::nullopt;
    if (!url->is_string() || !checksum->is_string()) {
        RZLogWarn("more apps image asset whose url or checksum is no text: not loaded");
        return std::nullopt;
    }
    return std::make_pair(url->get<std::string>(), checksum->get<std::string>());
}

} // namespace

// Lets the tap recognizer ask the view whether a tap may begin. The view owns this object and the
// recognizer gets a bare pointer to it, which the destructor clears.
class RZNativeMoreAppsView::TapDelegate : public plat::ui::GestureRecognizerDelegate {
public:
    explicit TapDelegate(RZNativeMoreAppsView& owner) : owner_(owner) {}
    bool gestureRecognizerShouldBegin(plat::ui::GestureRecognizer& r) override {
        return owner_.tapShouldBegin(r);
    }

private:
    RZNativeMoreAppsView& owner_;
};

std::shared_ptr<RZNativeMoreAppsView> RZNativeMoreAppsView::create(const plat::Rect& frame,
                                                                   unsigned statusBarBehavior) {
    return std::make_shared<RZNativeMoreAppsView>(frame, statusBarBehavior);
}

RZNativeMoreAppsView::RZNativeMoreAppsView(const plat::Rect& frame, unsigned statusBarBehavior)
    : View(frame), statusBarBehavior_(statusBarBehavior) {
    RZPresentationHost& host = RZPresentationHost::shared();
    supportedOrientations_ = host.userInterfaceIdiom() != 0 ? 30 : 26;
    orientation_ = host.orientation();

    headerBackgroundView_ = std::make_shared<plat::ui::View>();
    headerBackgroundView_->setContentMode(plat::ui::ContentMode::Center);
    headerBackgroundView_->setClipsToBounds(true);
    headerImageView_ = std::make_shared<plat::ui::ImageView>();
    headerImageView_->setContentMode(plat::ui::ContentMode::ScaleAspectFit);
    headerLabel_ = std::make_shared<plat::ui::Label>();
    closeButton_ = plat::ui::Button::buttonWithType(plat::ui::ButtonType::Custom);
    closeButton_->setAccessibilityIdentifier(kCloseButtonIdentifier);
    // The action captures the bare view pointer, so the button must not deliver taps after the
    // view is gone.
    closeButton_->addTarget([this](plat::ui::Control&) { closeMoreApps(); }, plat::ui::TouchUpInside);
    tableView_ = std::make_shared<plat::ui::TableView>();
    // The table is handed plain pointers to this view; the destructor takes them back in case
    // something else still holds the table.
    tableView_->setDataSource(this);
    tableView_->setTableDelegate(this);
    tableView_->setSeparatorStyle(plat::ui::TableViewCellSeparatorStyle::None);
    tableView_->setBackgroundColor(plat::Color::white());
    tapDelegate_ = std::make_unique<TapDelegate>(*this);
    tap_ = std::make_shared<plat::ui::TapGestureRecognizer>(
        [this](plat::ui::GestureRecognizer& r) { handleTap(r); });
    tap_->setDelegate(tapDelegate_.get());
    tableView_->addGestureRecognizer(tap_);

    // Later subviews lie on top, so the close button comes last. The header label is not added
    // here; layoutSubviews inserts it when there is no header image.
    addSubview(headerBackgroundView_);
    addSubview(headerImageView_);
    addSubview(tableView_);
    addSubview(closeButton_);
}

RZNativeMoreAppsView::~RZNativeMoreAppsView() {
    // Stops a wait that is still running; its block holds the view weakly and would do nothing
    // anyway.
    if (waitTimer_)
        waitTimer_->invalidate();
    tap_->setDelegate(nullptr);
    tableView_->setDataSource(nullptr);
    tableView_->setTableDelegate(nullptr);
}

// Needs a shared_ptr that already owns the view, so it can't be used from the constructor.
std::weak_ptr<RZNativeMoreAppsView> RZNativeMoreAppsView::weakSelf() {
    return std::static_pointer_cast<RZNativeMoreAppsView>(shared_from_this());
}

plat::ui::View& RZNativeMoreAppsView::headerBackgroundView() const {
    return *headerBackgroundView_;
}
plat::ui::ImageView& RZNativeMoreAppsView::headerImageView() const {
    return *headerImageView_;
}
plat::ui::Label& RZNativeMoreAppsView::headerLabel() const {
    return *headerLabel_;
}
plat::ui::Button& RZNativeMoreAppsView::closeButton() const {
    return *closeButton_;
}
plat::ui::TableView& RZNativeMoreAppsView::tableView() const {
    return *tableView_;
}

bool RZNativeMoreAppsView::isTablet() const {
    return RZPresentationHost::shared().userInterfaceIdiom() != 0;
}

// Starts loading one header image into the member that `image` points to. An asset that is missing
// or lacks a usable url and checksum leaves both the image and the scale members as they are.
void RZNativeMoreAppsView::processLoadingAsset(const std::string& assetKey, ImageMember image,
                                               ScaleMember scale, const plat::Value& assets,
                                               plat::DispatchGroup& group) {
    auto it = assets.find(assetKey);
    if (it == assets.end())
        return;
    auto source = imageSource(*it);
    if (!source)
        return;
    // A weak reference and the current generation: a slow load neither keeps the view alive nor
    // writes into a list that has since been prepared again.
    auto weak = weakSelf();
    const unsigned generation = generation_;
    ++imagesAsked_;
    // The last argument tells the image source whether the load is still wanted. It turns false
    // when loadsWanted_ is reset by destroy() or replaced by the next preparation.
    RZImageSource::shared().loadImageWithURL(
        source->first, source->second,
        [weak, image, generation](const plat::Image& loaded) {
            auto self = weak.lock();
            if (self && self->generation_ == generation) {
                (*self).*image = loaded;
                self->imageArrived(generation, false);
            }
        },
        &group, 0, [wanted = std::weak_ptr<const bool>(loadsWanted_)] { return !wanted.expired(); });
    // Several assets share one scale member, and the last usable scale wins: "close" with 2
    // followed by "close-landscape" with 3 leaves closeScale at 3 for all the close images.
    if (auto s = scaleOf(*it, assetKey))
        this->*scale = *s;
}

// Works in numbered steps and returns an empty object on every path; the outcome is told through
// readyToDisplayCallback or failCallback.
plat::Value RZNativeMoreAppsView::prepareWithResponse(const plat::Value& response) {
    // Raised before anything else, so callbacks of the previous response no longer match.
    const unsigned generation = ++generation_;
    if (waitTimer_)
        waitTimer_->invalidate();
    waitTimer_.reset();
    imagesSettled_ = false;
    imagesAsked_ = imagesIn_ = 0;
    // Replacing the token expires the weak references held by the earlier loads, which marks them
    // as no longer wanted.
    loadsWanted_ = std::make_shared<const bool>(true);
    // A named object, because `assets` is a reference and needs something that lives to the end of
    // the method when the response has no usable assets.
    const plat::Value empty = plat::Value::object();
    const plat::Value& assets =
        response.is_object() && response.contains("assets") && response["assets"].is_object()
            ? response["assets"]
            : empty;

    // 1. The header images, all in one group.
    auto group = std::make_shared<plat::DispatchGroup>();
    struct HeaderAsset {
        const char* key;
        ImageMember image;
        ScaleMember scale;
    };
    static const HeaderAsset kHeaderAssets[] = {
        {"close", &RZNativeMoreAppsView::closeImage, &RZNativeMoreAppsView::closeScale},
        {"close-portrait", &RZNativeMoreAppsView::closeImagePortrait, &RZNativeMoreAppsView::closeScale},
        {"close-landscape", &RZNativeMoreAppsView::closeImageLandscape, &RZNativeMoreAppsView::closeScale},
        {"header-portrait", &RZNativeMoreAppsView::headerImagePortrait,
         &RZNativeMoreAppsView::headerScalePortrait},
        {"header-landscape", &RZNativeMoreAppsView::headerImageLandscape,
         &RZNativeMoreAppsView::headerScaleLandscape},
        {"header-tile", &RZNativeMoreAppsView::headerImageTileable,
         &RZNativeMoreAppsView::headerScaleTileable},
        {"header-center", &RZNativeMoreAppsView::headerImageCentered,
         &RZNativeMoreAppsView::headerScaleLabel},
        {"install-button", &RZNativeMoreAppsView::installButtonImage, &RZNativeMoreAppsView::buttonScale},
        {"play-button", &RZNativeMoreAppsView::playButtonImage, &RZNativeMoreAppsView::buttonScale},
    };
    for (const HeaderAsset& a : kHeaderAssets)
        processLoadingAsset(a.key, a.image, a.scale, assets, *group);

    // 2. The header height.
    double height = 0;
    if (auto it = assets.find("header-height"); it != assets.end() && it->is_number())
        height = it->get<double>();
    // An unusable height becomes 0, which below means the default: 80 on a tablet, 40 on a phone.
    if (!std::isfinite(height) || height < 0) {
        RZLogWarn("more apps header-height %g ignored", height);
        height = 0;
    }
    if (height != 0) {
        headerHeight_ = height;
        // The layout prefers this height to that of the header image, so a "header-height" of 60
        // gives a 60-point header whatever the image's size.
        headerHeightOverride_ = height;
    } else {
        headerHeight_ = isTablet() ? 80 : 40;
    }

    // 3. Colours and the header text.
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto it = assets.find(key);
        if (it == assets.end() || !it->is_string())
            return std::nullopt;
        return it->get<std::string>();
    };
    plat::Color headerColour = hex(kDefaultHeaderColor);
    // Stays empty unless the response gives a colour that parses; layoutSubviews then leaves the
    // list's own background clear, while the header still gets its default colour.
    bgColor_.reset();
    if (auto background = text("background-color")) {
        if (auto colour = RZColor::colorWithHexString(*background)) {
            headerColour = *colour;
            bgColor_ = *colour;
        } else {
            RZColor::colorWithHexString(*background, headerColour, "more apps background-color");
        }
    }
    headerBackgroundView_->setBackgroundColor(headerColour);
    headerLabel_->setBackgroundColor(headerColour);
    headerImageView_->setBackgroundColor(headerColour);
    headerLabel_->setText(text("header-text").value_or(kDefaultHeaderText));
    const plat::Color white = hex(kDefaultTextColor);
    if (auto colour = text("text-color"))
        textColor_ = RZColor::colorWithHexString(*colour, white, "more apps text-color");
    else
        textColor_ = white;
    headerLabel_->setTextColor(*textColor_);

    // 4. The cells.
    auto cellsIt = response.is_object() ? response.find("cells") : response.end();
    // Leaves before the group's notification and the wait timer are set up, so such a response
    // reports a failure and never readiness, although the header loads are already under way.
    if (!response.is_object() || cellsIt == response.end() || !cellsIt->is_array()) {
        RZLogVerbose("%s", kCellsNotArrayMessage);
        if (failCallback)
            failCallback(
                RZHError::errorWithCBLoadError(RZLoadErrorInternal, kCellsNotArrayMessage, kPrepareLocation));
        return plat::Value::object();
    }

    // 5. Every dictionary of "cells" becomes a row; the images of its assets load in the group.
    cells_.clear();
    // Entries that are no dictionary are skipped and don't take a row number: in [{...}, 5, {...}]
    // the last entry is row 1.
    for (const plat::Value& element : *cellsIt) {
        if (!element.is_object())
            continue;
        RZMoreAppsCellMeta meta;
        meta.fields = element;
        cells_.push_back(std::move(meta));
    }
    auto weak = weakSelf();
    // A second pass, so that cells_ has its final size before any load starts: the callbacks carry
    // row numbers, and growing the vector would move the dictionaries being read here.
    for (size_t row = 0; row < cells_.size(); ++row) {
        auto cellAssets = cells_[row].fields.find("assets");
        if (cellAssets == cells_[row].fields.end() || !cellAssets->is_object())
            continue;
        // A regular row shows its pictures within its height: kept no larger than that, at twice
        // the points for a screen of two pixels a point.
        const int shownSide = cells_[row].string("type") == kRegular
                                  ? static_cast<int>(std::ceil(2 * RZNativeMoreAppsRegularCell::height()))
                                  : 0;
        // For a regular row, shownSide is 154 on a phone in portrait (twice 77) and 268 where the
        // row is 134 high; other rows pass 0.
        for (const auto& [key, asset] : cellAssets->items()) {
            auto source = imageSource(asset);
            if (!source)
                continue;
            ++imagesAsked_;
            RZImageSource::shared().loadImageWithURL(
                source->first, source->second,
                [weak, row, key = std::string(key), generation](const plat::Image& loaded) {
                    auto self = weak.lock();
                    if (!self || self->generation_ != generation)
                        return;
                    // A null image is not stored, but it still counts as arrived below.
                    if (row < self->cells_.size() && !loaded.isNull())
                        self->cells_[row].assetImages[key] = loaded;
                    // Passes true because a cell's image reaches the screen only when the table
                    // builds its rows again.
                    self->imageArrived(generation, true);
                },
                group.get(), shownSide,
                [wanted = std::weak_ptr<const bool>(loadsWanted_)] { return !wanted.expired(); });
        }
    }

    // 6. Ready once every image is in, or within kReadyWithin with those that came: the images
    // load a few at a time, each within the source's limit, and a list of many slow ones would
    // otherwise keep the person waiting for minutes.
    group->notify(plat::DispatchQueue::main(), [weak, generation, group] {
        // The group and the timer race to report; the first one sets imagesSettled_ and the other
        // then returns. The block also captures the group, so that it outlives this method.
        auto self = weak.lock();
        if (!self || self->generation_ != generation || self->imagesSettled_)
            return;
        self->imagesSettled_ = true;
        self->imagesArrived();
    });
    waitTimer_ = plat::Timer::scheduled(
        kReadyWithin, false,
        [weak, generation](plat::Timer&) {
            // The same checks as in the group's block: the view may be gone, prepared anew or
            // already reported as ready.
            auto self = weak.lock();
            if (!self || self->generation_ != generation || self->imagesSettled_)
                return;
            self->imagesSettled_ = true;
            self->readyWithout();
        },
        &plat::RunLoop::main());

    return plat::Value::object();
}

// Counts an image that came in for the current response. `cell` tells a row's image from a header
// image.
void RZNativeMoreAppsView::imageArrived(unsigned generation, bool cell) {
    if (generation != generation_)
        return;
    ++imagesIn_;
    // Before the list is ready there is nothing to refresh, since imagesArrived() lays out and
    // reloads everything at once.
    if (!imagesSettled_)
        return;
    // The list is ready already: the late image shows where it belongs.
    setNeedsLayout();
    setNeedsDisplay();
    // Header images need only the layout asked for above; reloading for them would rebuild the
    // rows for nothing.
    if (cell)
        tableView_->reloadData();
}

// The common end of both paths to readiness. It stops the timer, refreshes the whole view and then
// calls back with null, meaning no error; the callback comes last, so it finds the list already
// refreshed.
void RZNativeMoreAppsView::imagesArrived() {
    if (waitTimer_)
        waitTimer_->invalidate();
    waitTimer_.reset();
    setNeedsDisplay();
    setNeedsLayout();
    tableView_->reloadData();
    if (readyToDisplayCallback)
        readyToDisplayCallback(nullptr);
}

// The timer's path: it logs how many of the requested images came in, then shows the list as it
// is.
void RZNativeMoreAppsView::readyWithout() {
    RZLogInfo(kReadyWithoutLog, imagesIn_, imagesAsked_, kReadyWithin);
    imagesArrived();
}

void RZNativeMoreAppsView::layoutSubviews() {
    RZPresentationHost& host = RZPresentationHost::shared();
    const bool tablet = isTablet();
    // S is the room kept for the status bar, and 0 when statusBarBehavior_ is 0. It moves the
    // table and the close button down.
    const double S = statusBarBehavior_ != 0 ? host.statusBarHeight() : 0;
    const double margin = tablet ? 14 : 7;

    // 1. The orientation and the frame of the container.
    orientation_ = host.orientation();
    // In a superview the list takes over its frame; without one it keeps its own. This comes
    // before W and H are read, so they are the new size.
    if (superview())
        setFrame(superview()->frame());
    const double W = bounds().width(), H = bounds().height();

    // 2. The header's height.
    const plat::Image* orientationHeader = nullptr;
    double orientationScale = 1;
    if (isPortrait(orientation_) && !headerImagePortrait.isNull()) {
        orientationHeader = &headerImagePortrait;
        orientationScale = headerScalePortrait;
    } else if (isLandscape(orientation_) && !headerImageLandscape.isNull()) {
        orientationHeader = &headerImageLandscape;
        orientationScale = headerScaleLandscape;
    }
    // Image sizes are divided by their scale: a header 120 high at scale 2 takes 60 points.
    // Without an image for the orientation it is 80 or 40.
    double headerHeight =
        orientationHeader ? orientationHeader->size().height / orientationScale : (tablet ? 80 : 40);
    headerBackgroundView_->setFrame(plat::Rect(0, S, W, headerHeight));
    // A height from the response overrides the computed one and also moves the header's background
    // to the very top, without the status bar's offset.
    if (headerHeightOverride_ != 0) {
        headerHeight = headerHeightOverride_;
        headerBackgroundView_->setFrame(plat::Rect(0, 0, W, headerHeight));
    }
    headerHeight_ = headerHeight;

    // 3, 4. The header's content.
    headerLabel_->removeFromSuperview();
    // First choice: the image for this orientation, centred in the header. With W at 320, an image
    // 200 points wide starts at 60.
    if (orientationHeader) {
        const double w = orientationHeader->size().width / orientationScale;
        const double h = orientationHeader->size().height / orientationScale;
        headerImageView_->setFrame(plat::Rect(W / 2 - w / 2, headerHeight / 2 - h / 2, w, h));
        headerImageView_->setImage(*orientationHeader);
        headerBackgroundView_->setFrame(plat::Rect(0, 0, W, headerHeight));
    } else if (!headerImageCentered.isNull()) {
        const plat::Size size{headerImageCentered.size().width / headerScaleLabel,
                              headerImageCentered.size().height / headerScaleLabel};
        // Second choice: the centred image, placed in the middle of the background's frame, so it
        // follows the background wherever the steps above put it.
        const plat::Rect bg = headerBackgroundView_->frame();
        headerImageView_->setFrame(plat::Rect(bg.minX() + bg.width() / 2 - size.width / 2,
                                              bg.minY() + bg.height() / 2 - size.height / 2, size.width,
                                              size.height));
        headerImageView_->setImage(headerImageCentered);
    } else {
        // Last choice: text. The image view is emptied and shrunk to nothing so that an image from
        // an earlier layout doesn't stay over the label.
        headerImageView_->setImage(plat::Image());
        headerImageView_->setFrame({});
        headerLabel_->setFrame(headerBackgroundView_->frame());
        // The defaults here cover a layout that runs before any response has set the text and
        // colours.
        if (headerLabel_->text().empty())
            headerLabel_->setText(kDefaultHeaderText);
        if (!textColor_)
            headerLabel_->setTextColor(hex(kDefaultTextColor));
        if (headerLabel_->backgroundColor().alpha == 0)
            headerLabel_->setBackgroundColor(hex(kDefaultHeaderColor));
        headerLabel_->setFont(plat::ui::Font::fontWithName("HelveticaNeue", tablet ? 30 : 18));
        headerLabel_->setTextAlignment(plat::ui::TextAlignment::Center);
        // Directly above the background, which keeps the label below the close button.
        insertSubviewAbove(headerLabel_, headerBackgroundView_.get());
    }

    // 5. The close button: the image for the orientation, the general one, or an "X".
    closeButton_->setBackgroundImage(plat::Image());
    closeButton_->setTitle("");
    plat::Image close;
    if (isPortrait(orientation_) && !closeImagePortrait.isNull())
        close = closeImagePortrait;
    else if (isLandscape(orientation_) && !closeImageLandscape.isNull())
        close = closeImageLandscape;
    else
        close = closeImage;
    const plat::Rect bg = headerBackgroundView_->frame();
    double imageWidth = 0, imageHeight = 0;
    if (!close.isNull()) {
        closeButton_->setBackgroundImage(close); // drawn at the size the scale gives, filling the button
        imageWidth = close.size().width / closeScale;
        imageHeight = close.size().height / closeScale;
    } else {
        closeButton_->setTitle("X");
        closeButton_->setTitleColor(hex(kDefaultTextColor));
        closeButton_->titleLabel().setFont(
            plat::ui::Font::fontWithName("Verdana-Bold", host.userInterfaceIdiom() == 1 ? 26 : 16));
        closeButton_->titleLabel().setTextAlignment(plat::ui::TextAlignment::Center);
        closeButton_->sizeToFit();
    }
    // Placed by its right edge: in a header 320 wide, a 30-point image with margin 7 starts at
    // 283. The "X" has an image width of 0 here and gets its horizontal place from the centre set
    // below.
    closeButton_->setFrame(plat::Rect(bg.width() - imageWidth - margin, (bg.height() - imageHeight) / 2,
                                      close.isNull() ? headerHeight / 2 : imageWidth,
                                      close.isNull() ? headerHeight / 3 : imageHeight));
    // For the "X" in a 40-point header on a phone 320 wide, the centre becomes (300, 20).
    plat::Point centre = closeButton_->center();
    centre.y = headerHeight / 2;
    if (close.isNull())
        centre.x = bg.width() - (tablet ? 30 : 20);
    closeButton_->setCenter(centre);
    insertSubviewAbove(closeButton_, headerImageView_.get());

    // 6, 7. The table below the header; the close button below the status bar.
    tableView_->setFrame(plat::Rect(0, S + headerHeight, W, H - headerHeight - S));
    // Done last, since the centre above was worked out without the status bar: 20 becomes 40 when
    // S is 20.
    closeButton_->setCenter({closeButton_->center().x, closeButton_->center().y + S});
    setBackgroundColor(bgColor_.value_or(plat::Color::clear()));
}

void RZNativeMoreAppsView::closeMoreApps() {
    auto keep = shared_from_this(); // the callback may let go of the list
    // The view only tells its owner; it doesn't take itself off the screen.
    if (closeCallback)
        closeCallback();
}

void RZNativeMoreAppsView::destroy() {
    removeFromSuperview();
    layer().removeAllAnimations();
    // Its images still waiting for their turn are not fetched: others' loads go first.
    loadsWanted_.reset();
}

// Taps that hit no row, such as those in the empty space below a short list, are not taken by the
// recognizer.
bool RZNativeMoreAppsView::tapShouldBegin(plat::ui::GestureRecognizer& recognizer) const {
    return tableView_->indexPathForRowAtPoint(recognizer.locationInView(tableView_.get())).has_value();
}

void RZNativeMoreAppsView::handleTap(plat::ui::GestureRecognizer& recognizer) {
    if (recognizer.state() != plat::ui::GestureState::Ended)
        return;
    // Looked up again, because the finger or the rows may have moved since the tap was allowed to
    // begin.
    auto indexPath = tableView_->indexPathForRowAtPoint(recognizer.locationInView(tableView_.get()));
    if (!indexPath)
        return;
    tableView_->deselectRowAtIndexPath(*indexPath, false);
    // Stays empty when the table has no cell for the row. Otherwise the point is relative to the
    // whole cell, and the size is under "width" and "height", not the "w" and "h" a regular row's
    // button reports.
    plat::Value coordinates = plat::Value::object();
    if (plat::ui::TableViewCell* cell = tableView_->cellForRowAtIndexPath(*indexPath)) {
        // One touch, one click: the web row's snippet does not report this touch again.
        if (auto* web = dynamic_cast<RZNativeMoreAppsWebViewCell*>(cell))
            web->touchTakenByTheRow();
        const plat::Point p = recognizer.locationInView(cell);
        coordinates = {
            {"x", p.x}, {"y", p.y}, {"width", cell->bounds().width()}, {"height", cell->bounds().height()}};
    }
    const auto row = static_cast<size_t>(indexPath->row);
    if (row >= cells_.size()) {
        tableView_->deselectRowAtIndexPath(*indexPath, true);
        return;
    }
    const RZMoreAppsCellMeta& meta = cells_[row];
    // A tap on the row prefers the deep link if the host can open it and falls back to "link"; a
    // click from the row's own control uses "link" alone.
    std::string url = meta.string("deep-link");
    if (url.empty() || !RZPresentationHost::shared().canOpenURL(url))
        url = meta.string("link");
    tableView_->deselectRowAtIndexPath(*indexPath, true);
    click(row, url.empty() ? std::nullopt : std::optional<std::string>(url), coordinates);
}

// The common end of row taps and control clicks. Both callers check `row` against cells_ first; it
// is not checked again here.
void RZNativeMoreAppsView::click(size_t row, std::optional<std::string> url, const plat::Value& coordinates) {
    // The click may close the list: it stays alive until the click is told and tracked.
    auto keep = shared_from_this();
    // Copies: the click callback may prepare the view anew.
    const RZMoreAppsCellMeta meta = cells_[row];
    // Without a callback, or when the callback returns false, the click is not tracked.
    if (!clickCallback ||
        !clickCallback(RZHClick::initWithUrl(std::move(url), meta.fields, coordinates, false)))
        return;
    RZPresentationHost::shared().track(kClickTrackingKind,
                                       {{"kind", "more-apps"},
                                        {"location", meta.fields.value("location", plat::Value())},
                                        {"ad_id", meta.fields.value("ad_id", plat::Value())},
                                        {"row", row}});
}

// An unknown type gets height 0, which goes with the empty cell that cellForRowAtIndexPath returns
// for it.
double RZNativeMoreAppsView::heightForType(const std::string& type) {
    if (type == kFeatured)
        return RZNativeMoreAppsFeaturedCell::height();
    if (type == kRegular)
        return RZNativeMoreAppsRegularCell::height();
    if (type == kWebView)
        return RZNativeMoreAppsWebViewCell::height();
    return 0;
}

int RZNativeMoreAppsView::numberOfRowsInSection(plat::ui::TableView&, int) {
    return static_cast<int>(cells_.size());
}

double RZNativeMoreAppsView::heightForRowAtIndexPath(plat::ui::TableView&, plat::ui::IndexPath indexPath) {
    const auto row = static_cast<size_t>(indexPath.row);
    return row < cells_.size() ? heightForType(cells_[row].string("type")) : 0;
}

// Finds or makes the cell for a row, fills it and connects its clicks. A row outside cells_ gives
// null.
std::shared_ptr<plat::ui::TableViewCell>
RZNativeMoreAppsView::cellForRowAtIndexPath(plat::ui::TableView& table, plat::ui::IndexPath indexPath) {
    const auto row = static_cast<size_t>(indexPath.row);
    if (row >= cells_.size())
        return nullptr;
    RZMoreAppsCellMeta& meta = cells_[row];
    const std::string type = meta.string("type");
    std::shared_ptr<plat::ui::TableViewCell> cell;
    RZNativeMoreAppsTableViewCellProtocol* rowCell = nullptr;
    // The cell class is a template argument without a matching parameter, hence the explicit
    // operator() calls below. Each class has its own reuse identifier, so a dequeued cell is
    // expected to be of the class asked for; if the cast fails, rowCell stays null and the empty
    // row is used.
    auto make = [&]<typename Cell>(const char* identifier) {
        cell = table.dequeueReusableCellWithIdentifier(identifier);
        if (!cell)
            cell = std::make_shared<Cell>(identifier);
        rowCell = dynamic_cast<Cell*>(cell.get());
    };
    if (type == kFeatured)
        make.operator()<RZNativeMoreAppsFeaturedCell>(RZNativeMoreAppsFeaturedCell::kReuseIdentifier);
    else if (type == kRegular)
        make.operator()<RZNativeMoreAppsRegularCell>(RZNativeMoreAppsRegularCell::kReuseIdentifier);
    else if (type == kWebView)
        make.operator()<RZNativeMoreAppsWebViewCell>(RZNativeMoreAppsWebViewCell::kReuseIdentifier);
    if (!rowCell) {
        // A type of no known kind has height 0: an empty row stands in.
        cell = table.dequeueReusableCellWithIdentifier(kEmptyCellReuseIdentifier);
        return cell ? cell : std::make_shared<plat::ui::TableViewCell>(kEmptyCellReuseIdentifier);
    }
    // The button images belong to the whole list and may arrive after cells_ was filled, so they
    // are copied into the row's data each time a cell is built.
    if (!playButtonImage.isNull())
        meta.playButton = playButtonImage;
    if (!installButtonImage.isNull())
        meta.installButton = installButtonImage;
    rowCell->prepareWithCellMeta(meta, static_cast<long>(row));
    auto weak = weakSelf();
    // Set anew each time, since a reused cell still carries the callback of the row it showed
    // before. The view is held weakly because it owns the table and, through it, the cells.
    rowCell->setClickCallback([weak, row](const std::optional<plat::Value>& coordinates) {
        auto self = weak.lock();
        // The list may have been prepared again with fewer rows since this cell was filled.
        if (!self || row >= self->cells_.size())
            return;
        const std::string link = self->cells_[row].string("link");
        // A row that reports no coordinates, such as the featured one, passes on an empty object.
        self->click(row, link.empty() ? std::nullopt : std::optional<std::string>(link),
                    coordinates.value_or(plat::Value::object()));
    });
    return cell;
}

} // namespace ads
