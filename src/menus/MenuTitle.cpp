// The title animation (a flip-book of ball and paddle frames over the title background) and
// the news panel at the foot of the main menu.
#include <cstdio>

#include "game/GameGlobals.h"
#include "game/MainAppDelegate.h"
#include "menus/MenuViewController.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/View.h"

namespace menus {

using game::GameGlobals;

namespace {

// Plays the title as a flip-book, then hands over to the main menu, at whose foot it can also
// build a news strip. initTitleAnimation copies the frame tables, loads the art, places both image
// views and schedules startTitleAnim, whose repeating timer drives animateTitle. The ball runs up
// through its frames and back down, and endTitleAnimation then takes the views away and shows the
// menu. These steps share the frame counters, image lists and views, so they depend on running in
// that order. A table row gives width, height and the centre's x and y.
constexpr MenuViewController::AnimFrame kBallFrames[MenuViewController::kTitleBallFrames] = {
    {398, 396, 211, 364}, {376, 358, 308, 302}, {316, 298, 386, 262}, {271, 252, 447, 244},
    {232, 220, 498, 239}, {203, 192, 539, 247}, {178, 173, 573, 264}, {156, 157, 602, 290},
    {139, 143, 626, 321}, {123, 130, 648, 357}, {109, 119, 668, 396}, {97, 109, 685, 440},
    {88, 92, 706, 416},   {79, 84, 723, 390},   {71, 75, 739, 364},   {63, 67, 754, 340},
    {57, 61, 768, 318},   {52, 55, 782, 298},   {47, 49, 793, 281},   {43, 43, 804, 267},
    {39, 39, 815, 257},   {37, 34, 825, 251},   {35, 29, 834, 248},   {34, 30, 843, 250},
    {34, 30, 843, 250}, // frame 24 is never shown
};
// The paddle's eleven steps are played once, while the ball is on frames 13 to 23 of its way out;
// the paddle then stays on the last one.
constexpr MenuViewController::AnimFrame kPaddleFrames[MenuViewController::kTitlePaddleFrames] = {
    {36, 86, 1006, 180},  {68, 95, 990, 193},   {88, 117, 980, 221},  {87, 113, 967, 235},
    {79, 111, 950, 241},  {77, 111, 936, 245},  {84, 111, 918, 252},  {114, 113, 890, 255},
    {129, 115, 869, 258}, {122, 118, 858, 261}, {120, 118, 860, 261},
};

// The buffer holds 31 characters and a terminator; snprintf cuts a longer name short instead of
// running past it.
std::string frameName(const char* pattern, int frame) {
    char name[32];
    std::snprintf(name, sizeof name, pattern, frame);
    return name;
}

} // namespace

void MenuViewController::initTitleAnimIpad() {
    std::copy(std::begin(kBallFrames), std::end(kBallFrames), _titleBallAnim.begin());
    std::copy(std::begin(kPaddleFrames), std::end(kPaddleFrames), _titlePaddleAnim.begin());
}

void MenuViewController::initTitleAnimation() {
    if (skipTitle_) {
        // Tooling: straight on, as the animation's end would, without the main menu.
        if (delegate_)
            delegate_->stopLoadIndicator();
        // The callback holds a weak reference, so a pending call does not keep the controller
        // alive and does nothing once it is gone.
        std::weak_ptr<MenuViewController> self = weak_from_this();
        titleStartCall_ = plat::RunLoop::main().performAfter(0, [self] {
            if (auto c = self.lock()) {
                // Cleared before the hook runs, so that the handle no longer names a call that has
                // already fired.
                c->titleStartCall_ = 0;
                c->skipTitle_();
            }
        });
        return;
    }
    initTitleAnimIpad();
    // Emptied first because the loops below append: on a second run the old images would otherwise
    // keep the low indices.
    _titleBallAnimImages.clear();
    _titlePaddleAnimImages.clear();
    // An image that fails to load still adds an empty one, which keeps the list index equal to the
    // frame number.
    for (int i = 0; i < kTitleBallFrames; ++i)
        _titleBallAnimImages.push_back(image(frameName("title_ball_%d", i)).value_or(plat::Image{}));
    for (int i = 0; i < kTitlePaddleFrames; ++i)
        _titlePaddleAnimImages.push_back(image(frameName("title_paddle_%d", i)).value_or(plat::Image{}));
    _titleAnimFrame = 0;
    _titlePaddleFrame = 0;
    // 1 means the ball counts up through its frames, -1 that it counts back down.
    _titleAnimDir = 1;
    titleTicks_ = 0;

    const unsigned flexible = plat::ui::FlexibleWidth | plat::ui::FlexibleHeight;
    titleAnimView = std::make_shared<plat::ui::ImageView>(_titleBallAnimImages[0]);
    // Size through the bounds and place through the centre, since the tables give centres and not
    // corners.
    titleAnimView->setBounds(plat::Rect(0, 0, _titleBallAnim[0].width, _titleBallAnim[0].height));
    titleAnimView->setAutoresizingMask(flexible);
    titleAnimView->setCenter({_titleBallAnim[0].x, _titleBallAnim[0].y});
    titlePaddleAnimView = std::make_shared<plat::ui::ImageView>(_titlePaddleAnimImages[0]);
    titlePaddleAnimView->setBounds(plat::Rect(0, 0, _titlePaddleAnim[0].width, _titlePaddleAnim[0].height));
    titlePaddleAnimView->setAutoresizingMask(flexible);
    titlePaddleAnimView->setCenter({_titlePaddleAnim[0].x, _titlePaddleAnim[0].y});
    // Hidden until showPaddleFrame first runs, on the thirteenth tick.
    titlePaddleAnimView->setHidden(true);

    if (delegate_)
        delegate_->stopLoadIndicator();
    // The paddle goes in before the ball, so the ball is drawn in front of it.
    view_->addSubview(titlePaddleAnimView);
    view_->addSubview(titleAnimView);
    std::weak_ptr<MenuViewController> self = weak_from_this();
    titleStartCall_ = plat::RunLoop::main().performAfter(kTitleAnimDelay, [self] {
        if (auto c = self.lock()) {
            c->titleStartCall_ = 0;
            c->startTitleAnim();
        }
    });
}

void MenuViewController::startTitleAnim() {
    std::weak_ptr<MenuViewController> self = weak_from_this();
    // The timer repeats until endTitleAnimation invalidates it; it has no frame limit of its own.
    titleTimer_ = plat::Timer::scheduled(
        kTitleAnimInterval, true,
        [self](plat::Timer&) {
            if (auto c = self.lock())
                c->animateTitle();
        },
        &plat::RunLoop::main());
}

// Swaps in the image and geometry of one ball frame. An index out of range is ignored, as is a
// call after endTitleAnimation, which drops the view together with the image list read here.
void MenuViewController::showTitleFrame(int frame) {
    if (!titleAnimView || frame < 0 || frame >= kTitleBallFrames)
        return;
    const AnimFrame& f = _titleBallAnim[static_cast<size_t>(frame)];
    titleAnimView->setImage(_titleBallAnimImages[static_cast<size_t>(frame)]);
    const plat::Rect old = titleAnimView->frame();
    // The old corner is just a placeholder, as the centre set next decides the position. Frame 0,
    // 398 by 396 about (211, 364), ends up with its corner at (12, 166).
    titleAnimView->setFrame(plat::Rect(old.minX(), old.minY(), f.width, f.height));
    titleAnimView->setCenter({f.x, f.y});
}

void MenuViewController::showPaddleFrame(int frame) {
    if (!titlePaddleAnimView || frame < 0 || frame >= kTitlePaddleFrames)
        return;
    const AnimFrame& f = _titlePaddleAnim[static_cast<size_t>(frame)];
    titlePaddleAnimView->setImage(_titlePaddleAnimImages[static_cast<size_t>(frame)]);
    titlePaddleAnimView->setBounds(plat::Rect(0, 0, f.width, f.height));
    titlePaddleAnimView->setCenter({f.x, f.y});
    // The first call, with paddle frame 0, is what makes the paddle appear.
    titlePaddleAnimView->setHidden(false);
}

// Advances the flip-book by one tick, choosing sounds and paddle steps by the frame being left.
// The whole run takes 48 ticks: 24 on the way out, 23 back to frame 0, and one more that ends it.
void MenuViewController::animateTitle() {
    ++titleTicks_;
    const int old = _titleAnimFrame;
    if (_titleAnimDir == 1) {
        _titleAnimFrame = old + 1;
        if (old == 0 || old == 23) {
            if (delegate_)
                delegate_->playPaddle();
        } else if (old == 12) {
            showPaddleFrame(_titlePaddleFrame);
        } else if (old >= 13 && old <= 22) {
            // Leaving frames 13 to 22 makes ten steps, so the paddle goes from 0 to 10, the last
            // row of its table.
            ++_titlePaddleFrame;
            showPaddleFrame(_titlePaddleFrame);
        }
        // Leaving frame 23 gives 24, which is turned back to 23: that frame is shown for two ticks
        // while the direction flips.
        if (_titleAnimFrame >= 24) {
            _titleAnimDir = -1;
            _titleAnimFrame = 23;
        }
    } else {
        _titleAnimFrame = old - 1;
        // Frame 0 has already had its tick here. The counter is now -1, so the return comes before
        // anything is shown with it.
        if (old == 0) {
            endTitleAnimation();
            return;
        }
    }
    // Frame 11 is the ball's lowest point, at y 440. It is passed once in each direction, so the
    // bounce sounds twice.
    if (_titleAnimFrame == 11 && delegate_)
        delegate_->playBounce();
    showTitleFrame(_titleAnimFrame);
}

// Stops the timer first, so no further tick finds the images gone, then frees the art and brings
// up the main menu. The mainMenuShown_ hook runs last, when the menu has been shown.
void MenuViewController::endTitleAnimation() {
    if (titleTimer_) {
        titleTimer_->invalidate();
        titleTimer_.reset();
    }
    _titleBallAnimImages.clear();
    _titlePaddleAnimImages.clear();
    // Removed from the parent as well as reset: dropping this reference alone would leave the view
    // on screen.
    if (titleAnimView)
        titleAnimView->removeFromSuperview();
    if (titlePaddleAnimView)
        titlePaddleAnimView->removeFromSuperview();
    titleAnimView.reset();
    titlePaddleAnimView.reset();
    showMainMenu();
    if (delegate_)
        delegate_->initGameCenter();
    if (mainMenuShown_)
        mainMenuShown_();
}

// ---- news panel --------------------------------------------------------------------------

void MenuViewController::initNews() {
    // Once the sibling game's page was visited, the news has nothing left to offer.
    plat::ui::View* menu = viewWithTag(MainMenuTag);
    // Without a main menu view there is nothing to attach the panel to.
    if (!menu || isZubDownloaded() == 1)
        return;
    auto panel = std::make_shared<plat::ui::View>(plat::Rect(3, 423, 577, 439));
    panel->setTag(NewsPanelTag);
    panel->setUserInteractionEnabled(true);
    menu->addSubview(panel);

    // A one-point rule along the top edge; the header starts right below it, at y 1.
    auto line = std::make_shared<plat::ui::View>(plat::Rect(0, 0, 577, 1));
    line->setTag(NewsLineTag);
    line->setBackgroundColor(plat::Color::rgba(124 / 255.0, 183 / 255.0, 161 / 255.0, 1));
    line->setUserInteractionEnabled(false);
    panel->addSubview(line);

    auto header = std::make_shared<plat::ui::View>(plat::Rect(0, 1, 577, 25));
    header->setBackgroundColor(plat::Color::rgba(15 / 255.0, 75 / 255.0, 60 / 255.0, 1));
    header->setUserInteractionEnabled(true);
    std::weak_ptr<MenuViewController> self = weak_from_this();
    header->addGestureRecognizer(
        std::make_shared<plat::ui::TapGestureRecognizer>([self](plat::ui::GestureRecognizer&) {
            if (auto c = self.lock())
                c->toggleNewsPanel();
        }));
    panel->addSubview(header);

    // Both arrows take the same place and start hidden. Adding half the width to 518 puts the left
    // edge of either one at 518, whatever the size of its art.
    for (auto [tag, art] : {std::pair{NewsUpArrowTag, &butUp}, std::pair{NewsDownArrowTag, &butDown}}) {
        auto arrow = std::make_shared<plat::ui::ImageView>(*art);
        const plat::Size size = art->size();
        arrow->setCenter({518 + size.width / 2, size.height / 2});
        arrow->setHidden(true);
        arrow->setTag(tag);
        header->addSubview(arrow);
    }
    initLabel(*header, NewsHeaderTag, text("NewsHeader2"), plat::Color::yellow(), 0, 2, 577, 25, 16,
              plat::ui::TextAlignment::Center, GameGlobals.labelFontName, false);
    // The count starts empty. Its box ends at 480 + 38 = 518, exactly where the arrows begin.
    initLabel(*header, NewsCountTag, "", plat::Color::white(), 480, 2, 38, 25, 16,
              plat::ui::TextAlignment::Right, GameGlobals.labelFontName, false);

    // Added to the menu after the panel, so it lies over it. It takes no touches, which leaves the
    // header beneath it open to taps.
    auto mask = std::make_shared<plat::ui::ImageView>(image("mask-placard-sm").value_or(plat::Image{}));
    mask->setCenter({292, 447});
    mask->setUserInteractionEnabled(false);
    menu->addSubview(mask);
}

// Despite the name, a tap opens or closes nothing here: it goes on to getZub. The button sound
// comes first and plays even when the tap leads nowhere.
void MenuViewController::toggleNewsPanel() {
    if (delegate_)
        delegate_->playButton();
    // Tested again because the panel stays in place after the visit that makes initNews skip it.
    if (isZubDownloaded() == 1)
        return;
    trackEvent("SMT_NEWS_ZUB");
    getZub();
}

} // namespace menus
