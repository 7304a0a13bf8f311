// The views laid over the match: the banner views, the player name labels and the info button.
#include <numbers>
#include <optional>
#include <vector>

#include "game/BannerPresenter.h"
#include "game/GameGlobals.h"
#include "game/MainAppDelegate.h"
#include "game/WindowViewController.h"
#include "platform/Bundle.h"
#include "platform/Log.h"
#include "platform/gfx/Image.h"
#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"

namespace game {

namespace {

constexpr const char* kArialBold = "Arial-BoldMT";
constexpr const char* kGearImage = "gear-award";
// Both sides of the options image are multiplied by this, so a 100 by 50 image gives a 74 by 37
// button.
constexpr double kInfoButtonScale = 0.74;

double radians(double degrees) {
    return degrees * std::numbers::pi / 180;
}

// Only the size of the frame lasts: setCenter comes after it and moves the view, so the zero
// origins the callers pass have no effect. A caller that turns the view does so afterwards, which
// leaves this centre where it is.
std::shared_ptr<plat::ui::View> container(int tag, const plat::Rect& frame, plat::Point centre) {
    auto view = std::make_shared<plat::ui::View>(frame);
    view->setTag(tag);
    view->setOpaque(false);
    view->setCenter(centre);
    return view;
}

} // namespace

// Writes the matrix with exact zeros and ones, where the cosine of 90 degrees worked out from
// radians would leave a tiny remainder. Only the sign of the argument counts: -90 and -1 give the
// same turn, and 0 counts as positive.
plat::AffineTransform MainAppDelegate::quarterTurn(int sign) {
    const double s = sign < 0 ? -1 : 1;
    return {0, s, -s, 0, 0, 0};
}

// Builds one label and adds it to the parent. The callers here drop the returned pointer and rely
// on the parent to keep the label. A tag of -1 leaves the tag unset. The position and size
// describe the label before it is turned, and the rotation is in degrees.
std::shared_ptr<plat::ui::Label>
MainAppDelegate::initLabel(plat::ui::View& parent, int tag, const std::string& text,
                           const plat::Color& colour, int x, int y, int width, int height, float fontSize,
                           int alignment, const std::string& fontName, bool hidden, int rotation, bool shadow,
                           bool severalLines) {
    auto label = std::make_shared<plat::ui::Label>(plat::Rect(x, y, width, height));
    label->setText(text);
    label->setBackgroundColor(plat::Color::clear());
    label->setOpaque(false);
    if (tag != -1)
        label->setTag(tag);
    // Without a shadow the gray is still set, but the zero offset puts it straight behind the
    // text.
    label->setShadowColor(shadow ? plat::Color::black() : plat::Color::gray());
    label->setShadowOffset(shadow ? plat::Size{1, 1} : plat::Size{0, 0});
    label->setTextColor(colour);
    label->setHidden(hidden);
    if (severalLines) {
        label->setLineBreakMode(plat::ui::LineBreakMode::WordWrap);
        // Zero lifts the limit on lines, so the text wraps to as many as it needs.
        label->setNumberOfLines(0);
    } else {
        label->setNumberOfLines(1);
    }
    label->setFont(plat::ui::Font::fontWithName(fontName, fontSize));
    label->setAdjustsFontSizeToFitWidth(true);
    label->setTextAlignment(alignment == 1   ? plat::ui::TextAlignment::Center
                            : alignment == 2 ? plat::ui::TextAlignment::Right
                                             : plat::ui::TextAlignment::Left);
    // Quarter turns take the exact matrix, other angles go through radians, and 0 leaves the
    // transform alone. The label turns about its centre: one of 150 by 22 at (-60, 685) has its
    // centre at (15, 696), so after a quarter turn it covers x 4 to 26 and y 621 to 771.
    if (rotation == 90 || rotation == -90)
        label->setTransform(quarterTurn(rotation));
    else if (rotation != 0)
        label->setTransform(plat::AffineTransform::identity().rotated(radians(rotation)));
    parent.addSubview(label);
    return label;
}

// Builds five banners with empty labels and leaves them at alpha 0. Their tags are the way back to
// them, since no pointer is kept here. Without a root view nothing is built.
void MainAppDelegate::initGameAnimation() {
    plat::ui::View* rootPtr = rootView();
    if (!rootPtr)
        return;
    plat::ui::View& root = *rootPtr;
    const float sw = GameGlobals.screenWidth;
    const float sh = GameGlobals.screenHeight;
    const float cx = GameGlobals.screenCentreX;
    const float cy = GameGlobals.screenCentreY;
    const std::string& font = GameGlobals.labelFontName;
    const int centred = 1;

    // A missing gear image is logged but does not stop the setup: its height counts as 0 and the
    // badge becomes an empty image view, so the tagged badge and its label exist either way.
    std::optional<plat::Image> gear;
    if (const std::string path = plat::Bundle::mainBundle().pathForResource(kGearImage, "png"); !path.empty())
        gear = plat::Image::load(path);
    if (!gear)
        plat::logf("MainAppDelegate: image '%s.png' missing or unreadable", kGearImage);
    const double gearHeight = gear ? gear->size().height : 0;

    std::vector<std::shared_ptr<plat::ui::View>> banners;

    // The label takes the top 40 points and the badge the space below it. With a gear 100 high,
    // the banner is 140 high and the badge's centre lies at 90, so it spans 40 to 140.
    auto game = container(BannerPresenter::GameBanner, plat::Rect(0, 0, sw, gearHeight + 40), {cx, 354});
    // Unlike the four banners below, this one is hidden as well as transparent, so raising its
    // alpha alone does not show it.
    game->setHidden(true);
    initLabel(*game, BannerPresenter::GameBannerLabel, "", plat::Color::yellow(), 0, 0, static_cast<int>(sw),
              40, 27, centred, font, false, 0, true, true);
    auto badge =
        gear ? std::make_shared<plat::ui::ImageView>(*gear) : std::make_shared<plat::ui::ImageView>();
    badge->setTag(BannerPresenter::CogsBadge);
    badge->setCenter({cx, gearHeight * 0.5 + 40});
    badge->setHidden(true);
    game->addSubview(badge);
    // Being a child of the badge, this label is hidden and shown with it, and its position counts
    // from the badge's corner.
    initLabel(*badge, BannerPresenter::CogsLabel, "", plat::Color::yellow(), 66, 10, 52, 48, 30, centred,
              font, false, 0, false, false);
    banners.push_back(game);

    // The long side is the screen height because these views are turned a quarter: each ends up
    // 100 wide and as tall as the screen.
    const plat::Rect wide(0, 0, sh, 100);
    struct Side {
        int tag, label, turn;
        plat::Point centre;
        float size;
        plat::Color colour;
        bool severalLines;
    };
    const plat::Color faultColour = plat::Color::rgba(0, 1, 234.0 / 255, 1);
    // The two head-to-head banners share one centre and turn opposite ways, so they read from
    // opposite sides. The fault banners turn the same two ways, 240 to the left and right of the
    // centre.
    for (const Side& s : {Side{BannerPresenter::H2HBanner1,
                               BannerPresenter::H2HLabel1,
                               -1,
                               {cx, cy},
                               30,
                               plat::Color::yellow(),
                               true},
                          Side{BannerPresenter::H2HBanner2,
                               BannerPresenter::H2HLabel2,
                               1,
                               {cx, cy},
                               30,
                               plat::Color::yellow(),
                               true},
                          Side{BannerPresenter::FaultBanner1,
                               BannerPresenter::FaultLabel1,
                               -1,
                               {cx - 240, cy},
                               32,
                               faultColour,
                               false},
                          Side{BannerPresenter::FaultBanner2,
                               BannerPresenter::FaultLabel2,
                               1,
                               {cx + 240, cy},
                               32,
                               faultColour,
                               false}}) {
        auto view = container(s.tag, wide, s.centre);
        view->setTransform(quarterTurn(s.turn));
        // The label turns with its parent, so its own rotation stays 0; a second turn here would
        // add to the first.
        initLabel(*view, s.label, "", s.colour, 0, 0, static_cast<int>(sh), 100, s.size, centred, font, false,
                  0, true, s.severalLines);
        banners.push_back(view);
    }

    // Later entries end up in front, so the order in the vector is the stacking order, with the
    // game banner at the back.
    for (auto& view : banners) {
        view->setAlpha(0);
        root.addSubview(view);
        root.bringSubviewToFront(view.get());
    }
}

// Creates six name labels, all hidden; setupPlayerNames then shows the set that suits the mode.
// The turned ones are for reading from the sides.
void MainAppDelegate::initGameGuiItems() {
    plat::ui::View* root = rootView();
    if (!root)
        return;
    // Cut to whole points because initLabel takes int coordinates; adjustGameGui later places the
    // two upright labels without this rounding.
    const int w2 = static_cast<int>(2 * GameGlobals.wideOffsetX);
    const int sh = static_cast<int>(GameGlobals.screenHeight);
    const std::string eurostile = LabelFontName;
    const auto& bundle = plat::Bundle::mainBundle();
    const std::string one = bundle.localizedString("Player1Key");
    const std::string two = bundle.localizedString("Player2Key");
    struct Name {
        int tag;
        const std::string& text;
        plat::Color colour;
        int x, y, width;
        std::string font;
        int rotation;
    };
    const plat::Color yellow = plat::Color::yellow();
    const plat::Color white = plat::Color::white();
    for (const Name& n : {Name{9500, one, yellow, -2, sh - 759, 180, eurostile, 0},
                          Name{9501, two, yellow, w2 + 845, sh - 759, 180, eurostile, 0},
                          Name{9502, one, yellow, -60, 685, 150, kArialBold, -90},
                          Name{9503, two, white, -60, 57, 150, kArialBold, -90},
                          Name{9504, one, white, w2 + 933, 685, 150, kArialBold, 90},
                          Name{9505, two, yellow, w2 + 933, 60, 150, kArialBold, 90}})
        initLabel(*root, n.tag, n.text, n.colour, n.x, n.y, n.width, 22, 20, 1, n.font, true, n.rotation,
                  false, false);
}

void MainAppDelegate::setPlayerNameVisibility(int tag, bool visible) {
    if (plat::ui::View* label = viewWithTag(tag))
        label->setHidden(!visible);
}

// Shows one set of names and hides the other; a mode that is neither tournament, career nor
// head-to-head hides both. The loops count through the tags, so the tags within each set must stay
// consecutive and match those given to the labels.
void MainAppDelegate::setupPlayerNames() {
    const unsigned mode = GameGlobals.gameMode;
    const bool landscapeNames = mode == GameModeTournament || mode == GameModeCareer;
    const bool h2hNames = mode == GameModeHeadToHead;
    for (int tag = Player1NameTag; tag <= Player2NameTag; ++tag)
        setPlayerNameVisibility(tag, landscapeNames);
    for (int tag = H2HNameTag; tag <= H2HNameTag + 3; ++tag)
        setPlayerNameVisibility(tag, h2hNames);
}

// Puts the two upright labels back in place from the current screen values, keeping their sizes.
// It uses the same offsets as initGameGuiItems, so a change to one belongs in both. At a screen
// height of 768 the y is 9.
void MainAppDelegate::adjustGameGui() {
    const double w2 = 2 * GameGlobals.wideOffsetX;
    const double y = GameGlobals.screenHeight - 759;
    if (plat::ui::View* one = viewWithTag(Player1NameTag)) {
        const plat::Rect f = one->frame();
        one->setFrame(plat::Rect(-2, y, f.width(), f.height()));
    }
    if (plat::ui::View* two = viewWithTag(Player2NameTag)) {
        const plat::Rect f = two->frame();
        two->setFrame(plat::Rect(w2 + 845, y, f.width(), f.height()));
    }
}

// Needs glView_ and the options image to be set beforehand: without the view no button is made,
// and without the image its size stays 0 by 0.
void MainAppDelegate::initInfoButton() {
    if (!glView_)
        return;
    auto button = plat::ui::Button::buttonWithType(plat::ui::ButtonType::Custom);
    plat::Size size{0, 0};
    if (GameGlobals.optionsButtonImage && !GameGlobals.optionsButtonImage->isNull()) {
        const plat::Size image = GameGlobals.optionsButtonImage->size();
        size = {image.width * kInfoButtonScale, image.height * kInfoButtonScale};
        button->setBackgroundImage(*GameGlobals.optionsButtonImage);
    }
    button->setFrame(plat::Rect(575, 2 * GameGlobals.wideOffsetX + 935, size.width, size.height));
    button->setContentHorizontalAlignment(plat::ui::ContentHorizontalAlignment::Center);
    button->setTag(InfoButtonTag);
    // The handler captures this, so the delegate must outlive the button.
    button->addTarget([this](plat::ui::Control&) { doInfo(); }, plat::ui::TouchUpInside);
    glView_->addSubview(button);
    glView_->bringSubviewToFront(button.get());
}

// Turns the button and moves it by its centre, which a transform does not disturb as it does the
// frame. The pair 575 and 935 is the centre here, while initInfoButton uses it for the top left
// corner.
void MainAppDelegate::positionInfoButton() {
    plat::ui::View* button = glView_ ? glView_->viewWithTag(InfoButtonTag) : nullptr;
    if (!button)
        return;
    button->setTransform(quarterTurn(1));
    if (GameGlobals.gameMode == GameModeHeadToHead)
        button->setCenter({720, GameGlobals.wideOffsetX + 512});
    else
        button->setCenter({575, 2 * GameGlobals.wideOffsetX + 935});
}

} // namespace game
