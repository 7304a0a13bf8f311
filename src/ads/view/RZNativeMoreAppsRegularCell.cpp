/*
 * Lays out and draws one game row with an icon, up to three lines of text and a play or install
 * button. prepareWithCellMeta copies what the row needs from the cell's dictionary, makes a new
 * button and forces a layout. That layout places the button, then the icon, then the text, because
 * the text takes the width the other two leave. The button records where it was touched, and
 * click() sends that point with the button's size to the click callback. The icon view keeps a
 * rounded copy of its image between draws.
 */
#include "ads/view/RZNativeMoreAppsRegularCell.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "ads/view/RZColor.h"
#include "ads/view/RZPresentationHost.h"
#include "platform/gfx/Canvas.h"
#include "platform/ui/Font.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"

namespace ads {
namespace {

constexpr const char* kTextColor = "5d5d5d";
constexpr const char* kButtonTitleColor = "#21a7e7";
constexpr const char* kLineColor = "#d7d7d7";

// Any idiom but 0 counts here, while isPad() wants exactly 1: margins and text positions follow
// this test, fonts and row height the other.
bool isTablet() {
    return RZPresentationHost::shared().userInterfaceIdiom() != 0;
}
bool isPad() {
    return RZPresentationHost::shared().userInterfaceIdiom() == 1;
}

// The image with its corners cut round (radius in pixels), anti-aliased over one pixel.
plat::Image roundedCopy(const plat::Image& image, double radius) {
    const int w = image.pixelWidth(), h = image.pixelHeight();
    // More than half the shorter side would make the corner circles overlap; a 40 by 20 image gets
    // a radius of 10 at most.
    radius = std::clamp(radius, 0.0, std::min(w, h) / 2.0);
    std::vector<uint8_t> px(image.pixels(), image.pixels() + static_cast<size_t>(w) * h * 4);
    const int r = static_cast<int>(std::ceil(radius));
    auto cut = [&](int x, int y, double cx, double cy) {
        // Measured from the pixel's middle to the corner circle's centre. With radius 10, pixel
        // (0, 0) is 13.4 away and gets coverage 0; pixel (2, 3) is 9.92 away and gets 0.58.
        const double d = std::hypot(x + 0.5 - cx, y + 0.5 - cy);
        const double coverage = std::clamp(radius - d + 0.5, 0.0, 1.0);
        if (coverage >= 1)
            return;
        uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
        // The pixels are premultiplied, so colour and alpha are scaled alike; scaling alpha alone
        // would leave the edge too bright.
        for (int k = 0; k < 4; ++k)
            p[k] = static_cast<uint8_t>(std::lround(p[k] * coverage));
    };
    // Walks the top-left corner square and mirrors each pixel into the other three corners; the
    // min() bounds keep a tiny image's indices inside the buffer.
    for (int y = 0; y < std::min(r, h); ++y)
        for (int x = 0; x < std::min(r, w); ++x) {
            cut(x, y, radius, radius);
            cut(w - 1 - x, y, w - radius, radius);
            cut(x, h - 1 - y, radius, h - radius);
            cut(w - 1 - x, h - 1 - y, w - radius, h - radius);
        }
    return plat::Image::fromPremultipliedRGBA(w, h, std::move(px), plat::Image::Kind::Alpha, image.scale());
}

} // namespace

// The icon: clipped to a rounded rectangle with a border of its own colour.
class RZNativeMoreAppsRegularCell::IconView : public plat::ui::ImageView {
public:
    double cornerRadius = 0, borderWidth = 0;
    plat::Color borderColor = plat::Color::clear();

protected:
    void draw(plat::Canvas& canvas, const plat::Rect& b) override {
        // Goes to View's drawing and not ImageView's, since the picture is drawn below from the
        // rounded copy.
        View::draw(canvas, b);
        if (!image().isNull() && b.width() > 0) {
            // The corner radius is in points but the cut works in pixels: a 126-pixel icon in 63
            // points gives 2, so a radius of 10.5 becomes 21 pixels.
            const double pixelsPerPoint = image().pixelWidth() / b.width();
            const double radius = cornerRadius * pixelsPerPoint;
            // Rounding touches the pixel buffer, so the copy is made again only when the image or
            // the pixel radius has changed.
            if (rounded_.isNull() || source_ != image().identity() || radius != roundedRadius_) {
                rounded_ = roundedCopy(image(), radius);
                source_ = image().identity();
                roundedRadius_ = radius;
            }
            drawImage(canvas, rounded_, b, contentMode());
        }
        // The stroke is centred on its path, so the path is moved in by half the border width to
        // keep the whole line inside the bounds.
        if (borderWidth > 0 && borderColor.alpha > 0)
            canvas.strokeRoundedRect(plat::Rect(b.minX() + borderWidth / 2, b.minY() + borderWidth / 2,
                                                b.width() - borderWidth, b.height() - borderWidth),
                                     cornerRadius, borderWidth, borderColor);
    }

private:
    plat::Image rounded_;
    const void* source_ = nullptr;
    double roundedRadius_ = -1;
};

// The three touch handlers store the point before the base class handles the event, because the
// button's action may run in there and click() reads lastTouch. An empty touch set leaves the
// previous point in place.
void RZNativeMoreAppsRegularCell::ClickButton::touchesBegan(const plat::ui::TouchSet& touches,
                                                            const plat::ui::Event& event) {
    if (!touches.empty())
        lastTouch = touches.front()->locationInView(this);
    Button::touchesBegan(touches, event);
}

void RZNativeMoreAppsRegularCell::ClickButton::touchesMoved(const plat::ui::TouchSet& touches,
                                                            const plat::ui::Event& event) {
    if (!touches.empty())
        lastTouch = touches.front()->locationInView(this);
    Button::touchesMoved(touches, event);
}

void RZNativeMoreAppsRegularCell::ClickButton::touchesEnded(const plat::ui::TouchSet& touches,
                                                            const plat::ui::Event& event) {
    if (!touches.empty())
        lastTouch = touches.front()->locationInView(this);
    Button::touchesEnded(touches, event);
}

// There is no button until prepareWithCellMeta runs; clickButton() returns null and layoutSubviews
// stops early before then.
RZNativeMoreAppsRegularCell::RZNativeMoreAppsRegularCell(const std::string& reuseIdentifier)
    : TableViewCell(reuseIdentifier) {
    setBackgroundColor(plat::Color::clear());
    iconView_ = std::make_shared<IconView>();
    configureConstantLayoutItems();
}

RZNativeMoreAppsRegularCell::~RZNativeMoreAppsRegularCell() = default;

// Defined here because the header only declares IconView, and converting it to its ImageView base
// needs the full class.
plat::ui::ImageView& RZNativeMoreAppsRegularCell::iconView() const {
    return *iconView_;
}

double RZNativeMoreAppsRegularCell::height() {
    if (isPad())
        return 134;
    const int orientation = RZPresentationHost::shared().orientation();
    return orientation == 1 || orientation == 2 ? 77 : 75;
}

// Sets up what stays the same from game to game. Font sizes are chosen once, at construction, so
// they don't follow later changes.
void RZNativeMoreAppsRegularCell::configureConstantLayoutItems() {
    const plat::Color text = RZColor::colorWithHexString(kTextColor, plat::Color::gray(), "label colour");
    auto make = [&](const char* font, double padSize, double phoneSize) {
        auto label = std::make_shared<plat::ui::Label>();
        label->setTextColor(text);
        label->setBackgroundColor(plat::Color::clear());
        label->setAdjustsFontSizeToFitWidth(false);
        label->setLineBreakMode(plat::ui::LineBreakMode::TruncateTail);
        label->setOpaque(false);
        label->setFont(plat::ui::Font::fontWithName(font, isPad() ? padSize : phoneSize));
        return label;
    };
    nameLabel_ = make("HelveticaNeue-Bold", 21, 16);
    publisherLabel_ = make("HelveticaNeue", 16, 10);
    descriptionLabel_ = make("HelveticaNeue", 18, 11);
    descriptionLabel_->setNumberOfLines(2);
}

// Fills the row for one game. It runs again on a reused cell, so each value is overwritten, with
// an empty text or a default when the dictionary lacks it.
void RZNativeMoreAppsRegularCell::prepareWithCellMeta(const RZMoreAppsCellMeta& meta, long index) {
    nameLabel_->setText(meta.string("name"));
    publisherLabel_->setText(meta.string("publisher"));
    descriptionLabel_->setText(meta.string("description"));
    const std::string border = meta.string("border-color");
    iconBorderColor_ = border.empty() ? kDefaultIconBorderColor : border;
    buttonOffset_ = {};
    // A coordinate that is missing, no number or not finite counts as 0: {"x": -5, "y": "3"} gives
    // (-5, 0).
    if (auto it = meta.fields.find("offset"); it != meta.fields.end() && it->is_object()) {
        auto number = [&](const char* key) {
            auto v = it->find(key);
            return v != it->end() && v->is_number() && std::isfinite(v->get<double>()) ? v->get<double>()
                                                                                       : 0.0;
        };
        buttonOffset_ = {number("x"), number("y")};
    }
    // Kept as members because layoutSubviews needs the images later, when the dictionary is no
    // longer at hand.
    playImage_ = meta.playButton;
    installImage_ = meta.installButton;

    // A fresh button each time: a reused row keeps nothing of its last game.
    if (clickButton_)
        clickButton_->removeFromSuperview();
    clickButton_ = std::make_shared<ClickButton>();
    clickButton_->hasTitleOnly = installImage_.isNull() && playImage_.isNull();
    setAccessibilityIdentifier(kCellIdentifierPrefix + std::to_string(index));
    clickButton_->setAccessibilityIdentifier(kButtonIdentifierPrefix + std::to_string(index));
    // Capturing the bare cell pointer relies on the cell owning the button; prepareWithCellMeta
    // also takes the old button out of the view before replacing it.
    clickButton_->addTarget([this](plat::ui::Control&) { click(); }, plat::ui::TouchUpInside);
    const std::string deepLink = meta.string("deep-link");
    // A game counts as installed when its deep link is present and the host can open it.
    const bool installed = !deepLink.empty() && RZPresentationHost::shared().canOpenURL(deepLink);
    const plat::Image& image = installed ? playImage_ : installImage_;
    if (!image.isNull())
        clickButton_->setBackgroundImage(image); // fills the button, at half the image's size
    else
        clickButton_->setTitle(installed ? "Play" : "Install");
    // Set before the layout below, which measures the title in this font to find the button's
    // width.
    clickButton_->titleLabel().setFont(plat::ui::Font::systemFontOfSize(15));

    iconView_->setImage(meta.assetImage("icon"));
    setNeedsLayout();
    // Lays out at once, so the frames are already right when this method returns.
    layoutIfNeeded();
}

// The order matters: cellTextLayout reads the icon's frame and takes the button's width, so it has
// to come last.
void RZNativeMoreAppsRegularCell::layoutSubviews() {
    TableViewCell::layoutSubviews();
    if (!clickButton_)
        return;
    double width, height;
    // With an install image the button gets half that image's size, whatever it shows: 120 by 60
    // becomes 60 by 30. Without one, the width is the title's plus 20 and the height is the row's
    // less 56, which is 21 in a 77-point row.
    if (!installImage_.isNull()) {
        width = installImage_.size().width / 2;
        height = installImage_.size().height / 2;
    } else {
        plat::ui::Label measure;
        measure.setFont(clickButton_->titleLabel().font());
        measure.setText(clickButton_->currentTitle());
        width = measure.sizeThatFits({1e6, 1e6}).width + 20;
        height = bounds().height() - 56;
    }
    cellButtonLayout(height, width);
    cellIconLayout();
    cellTextLayout(width);
}

void RZNativeMoreAppsRegularCell::cellIconLayout() {
    const double m = isTablet() ? 14 : 7;
    // A square within equal margins: a 77-point row with margin 7 gives a side of 63 and a corner
    // radius of 10.5.
    const double side = bounds().height() - 2 * m;
    iconView_->setFrame(plat::Rect(m, m, side, side));
    iconView_->cornerRadius = side / 6;
    iconView_->borderWidth = 1;
    // A border colour that can't be parsed falls back to the default. The default itself is
    // dereferenced unchecked, so that constant has to stay a valid colour.
    iconView_->borderColor = RZColor::colorWithHexString(
        iconBorderColor_, *RZColor::colorWithHexString(kDefaultIconBorderColor), "border-color");
    iconView_->setClipsToBounds(true);
    // The radius and border are plain fields that don't ask for a redraw when they change.
    iconView_->setNeedsDisplay();
    if (iconView_->superview() != &contentView())
        contentView().addSubview(iconView_);
}

void RZNativeMoreAppsRegularCell::cellButtonLayout(double height, double width) {
    const double m = isTablet() ? 14 : 7;
    const plat::Rect b = bounds();
    // Set against the right edge: in a row 320 wide, a 60-point button with margin 7 starts at
    // 253, plus the horizontal offset.
    clickButton_->setFrame(
        plat::Rect(b.width() - width - m + buttonOffset_.x, 14 + buttonOffset_.y, width, height));
    // Centred on the row's middle: only the horizontal offset shows.
    clickButton_->setCenter({clickButton_->center().x, b.height() / 2});
    // If either image is missing the button may show a title, so the title gets its colour.
    if (installImage_.isNull() || playImage_.isNull())
        clickButton_->setTitleColor(*RZColor::colorWithHexString(kButtonTitleColor));
    if (clickButton_->superview() != &contentView())
        contentView().addSubview(clickButton_);
}

void RZNativeMoreAppsRegularCell::cellTextLayout(double buttonWidth) {
    const bool tablet = isTablet();
    const double m = tablet ? 14 : 7, g = tablet ? 30 : 20, d = tablet ? 1 : 1.5;
    const double H = bounds().height();
    const double left = 2 * m + iconView_->frame().width();
    // On a phone, a 320-point row with a 63-point icon and a 60-point button starts the text at 77
    // and leaves it 163.
    const double textWidth = bounds().width() - left - buttonWidth - g;
    // A reused row may still show labels of its last game; taking all three out first means that
    // only those with text come back.
    for (auto* l : {nameLabel_.get(), publisherLabel_.get(), descriptionLabel_.get()})
        l->removeFromSuperview();
    const bool name = !nameLabel_->text().empty(), publisher = !publisherLabel_->text().empty(),
               description = !descriptionLabel_->text().empty();
    // Without a name the row shows no text at all, even if it has a publisher or description.
    if (!name)
        return;
    // The frame fixes the left edge and size; the centre then moves the label vertically only.
    auto place = [&](const std::shared_ptr<plat::ui::Label>& label, double height, double centreY) {
        label->setFrame(plat::Rect(left, 0, textWidth, height));
        label->setCenter({label->center().x, centreY});
        contentView().addSubview(label);
    };
    // The vertical distances are divided by d, which draws the lines closer on a phone. At height
    // 77 the centres are about 19.2, 39.2 and 55.8.
    if (publisher && description) {
        place(nameLabel_, H / 3.5, H / 2 - 26 / d - (tablet ? 0 : 2));
        place(publisherLabel_, 20, H / 2 + 1 / d);
        place(descriptionLabel_, 20, H / 2 + 26 / d);
    } else if (publisher || description) {
        // With one line under the name, the centres at height 77 are about 29.2 and 49.2.
        place(nameLabel_, H / 3.5, H / 2 - 14 / d);
        if (publisher)
            place(publisherLabel_, 20, H / 2 + 16 / d);
        else
            place(descriptionLabel_, 25, H / 2 + 16 / d);
    } else {
        place(nameLabel_, H / 3.5, H / 2 - (tablet ? 2 : 1));
    }
}

// Before the row has a button, the reported size is 0 by 0.
plat::Value RZNativeMoreAppsRegularCell::element(const plat::Point& location) const {
    const plat::Rect b = clickButton_ ? clickButton_->bounds() : plat::Rect();
    return {{"x", location.x}, {"y", location.y}, {"w", b.width()}, {"h", b.height()}};
}

// Runs only as the button's action, so clickButton_ is set here.
void RZNativeMoreAppsRegularCell::click() {
    reportClick(element(clickButton_->lastTouch));
}

void RZNativeMoreAppsRegularCell::draw(plat::Canvas& canvas, const plat::Rect& b) {
    canvas.fillRect(b, plat::Color::white());
    // The parsed constant is dereferenced unchecked, so it has to stay a valid colour.
    const plat::Color line = *RZColor::colorWithHexString(kLineColor);
    canvas.strokeLine({0, 0}, {b.width(), -0.5}, 1, line);
    canvas.strokeLine({0, b.height() + 0.5}, {b.width(), b.height()}, 1, line);
}

} // namespace ads
