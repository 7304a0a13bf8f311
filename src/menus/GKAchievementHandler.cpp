/*
 * Turns achievements and title/message pairs into banner views and shows them in turn from a
 * queue. A notify call builds a banner, enqueue parks it above the screen and, when nothing else
 * is waiting, displayNotification attaches it and starts the slide in. From then on the animation
 * callbacks drive it: the end of the slide in starts a timed slide out, and the end of that calls
 * didHideAchievementNotification, which pops the front and displays the next. The queue moves on
 * through that last callback, so the front banner has to keep its delegate until then.
 */
#include "menus/GKAchievementHandler.h"

#include "game/GameGlobals.h"
#include "game/WindowViewController.h"
#include "platform/Bundle.h"
#include "platform/DispatchQueue.h"
#include "platform/Log.h"
#include "platform/ui/Font.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"

namespace menus {
namespace {

using game::GameGlobals;
using Description = plat::GameService::AchievementDescription;

// The two layouts share their right edge: 10 + 264 and 45 + 229 both give 274. The logo pushes the
// left edge in by 35 and the labels shrink by the same amount.
const plat::Rect kTextFrame{10, 6, 264, 22};
const plat::Rect kDetailFrame{10, 20, 264, 22};
const plat::Rect kLogoFrame{7, 6, 34, 34};
const plat::Rect kTextFrameWithLogo{45, 6, 229, 22};
const plat::Rect kDetailFrameWithLogo{45, 20, 229, 22};
constexpr double kDetailMinimumScale = 0.4;

// The slot, not the handler, is the static, so purgeSharedInstance can empty it and the next
// defaultHandler call builds a fresh one.
std::unique_ptr<GKAchievementHandler>& sharedSlot() {
    static std::unique_ptr<GKAchievementHandler> instance;
    return instance;
}

// Gives nothing, after a log line, when the file is absent or does not load; callers then go on
// without the picture.
std::optional<plat::Image> bundleImage(const std::string& name) {
    const std::string path = plat::Bundle::mainBundle().pathForResource(name, "png");
    plat::Error error;
    std::optional<plat::Image> image = path.empty() ? std::nullopt : plat::Image::load(path, &error);
    if (!image)
        plat::logf("banners: image '%s.png' missing: %s", name.c_str(),
                   path.empty() ? "not in the bundle" : error.localizedDescription().c_str());
    return image;
}

// The x that centres something of this width: with a screen centre of 240, a 284 wide banner
// starts at 240 - 142 = 98.
double leftOfCentre(double width) {
    return GameGlobals.screenCentreX - width / 2;
}

} // namespace

// ---- the banner ------------------------------------------------------------------------------

GKAchievementNotification::GKAchievementNotification() : View(plat::Rect(0, 0, kWidth, kHeight)) {}

GKAchievementNotification::~GKAchievementNotification() = default;

std::shared_ptr<GKAchievementNotification>
GKAchievementNotification::initWithAchievementDescription(const Description& achievement) {
    // The constructor leaves the label and background pointers null; initWithFrame fills them. The
    // achievement must be stored before that call, which picks the texts from it.
    auto banner = std::make_shared<GKAchievementNotification>();
    banner->achievement_ = achievement;
    banner->initWithFrame(plat::Rect(0, 0, kWidth, kHeight));
    return banner;
}

std::shared_ptr<GKAchievementNotification>
GKAchievementNotification::initWithTitle(const std::string& title, const std::string& message) {
    auto banner = std::make_shared<GKAchievementNotification>();
    banner->title_ = title;
    banner->message_ = message;
    banner->initWithFrame(plat::Rect(0, 0, kWidth, kHeight));
    return banner;
}

void GKAchievementNotification::initWithFrame(const plat::Rect& frame) {
    setFrame(frame);
    setOpaque(false);
    setBackgroundColor(plat::Color::clear());
    // The same rectangle serves as the banner's frame and as its child's, which fits because both
    // makers pass an origin of 0, 0.
    background_ = std::make_shared<plat::ui::ImageView>(frame);
    if (auto art = bundleImage(kBackgroundImage))
        background_->setImage(art->stretchableImage(8, 0));
    background_->setAutoresizingMask(plat::ui::FlexibleWidth);
    // Added before the labels so that they are drawn over it.
    addSubview(background_);

    textLabel_ = std::make_shared<plat::ui::Label>(kTextFrame);
    textLabel_->setTextAlignment(plat::ui::TextAlignment::Center);
    textLabel_->setBackgroundColor(plat::Color::clear());
    textLabel_->setTextColor(plat::Color::white());
    textLabel_->setFont(plat::ui::Font::fontWithName("HelveticaNeue-Bold", 15));
    // A default heading, replaced below by an achievement's title or a title that is not empty.
    textLabel_->setText(plat::Bundle::mainBundle().localizedString("Achievement Unlocked"));

    detailLabel_ = std::make_shared<plat::ui::Label>(kDetailFrame);
    detailLabel_->setTextAlignment(plat::ui::TextAlignment::Center);
    detailLabel_->setBackgroundColor(plat::Color::clear());
    detailLabel_->setTextColor(plat::Color::white());
    detailLabel_->setFont(plat::ui::Font::fontWithName("HelveticaNeue", 11));
    detailLabel_->setAdjustsFontSizeToFitWidth(true);
    detailLabel_->setMinimumScaleFactor(kDetailMinimumScale);

    // An achievement's texts are used as they come, even when empty. Otherwise an empty title
    // keeps the default heading and an empty message leaves the detail label without text.
    if (achievement_) {
        textLabel_->setText(achievement_->title);
        detailLabel_->setText(achievement_->achievedDescription);
    } else {
        if (!title_.empty())
            textLabel_->setText(title_);
        if (!message_.empty())
            detailLabel_->setText(message_);
    }
    addSubview(textLabel_);
    addSubview(detailLabel_);
}

// Needs the labels, so it must follow initWithFrame. It can be called repeatedly: a second image
// reuses the logo view, and passing none restores the wide layout.
void GKAchievementNotification::setImage(const std::optional<plat::Image>& image) {
    if (image) {
        if (!logo_) {
            logo_ = std::make_shared<plat::ui::ImageView>(kLogoFrame);
            logo_->setContentMode(plat::ui::ContentMode::ScaleToFill);
            addSubview(logo_);
        }
        logo_->setImage(*image);
        textLabel_->setFrame(kTextFrameWithLogo);
        detailLabel_->setFrame(kDetailFrameWithLogo);
    } else {
        if (logo_) {
            logo_->removeFromSuperview();
            logo_.reset();
        }
        textLabel_->setFrame(kTextFrame);
        detailLabel_->setFrame(kDetailFrame);
    }
}

// Without a delegate the phases pass silently, so a banner whose handler is gone still slides out
// and removes itself.
void GKAchievementNotification::delegateCallback(Phase phase) {
    if (!handlerDelegate_)
        return;
    switch (phase) {
    case Phase::WillShow:
        handlerDelegate_->willShowAchievementNotification(*this);
        break;
    case Phase::DidShow:
        handlerDelegate_->didShowAchievementNotification(*this);
        break;
    case Phase::WillHide:
        handlerDelegate_->willHideAchievementNotification(*this);
        break;
    case Phase::DidHide:
        handlerDelegate_->didHideAchievementNotification(*this);
        break;
    }
}

// Moves the banner to `y` and carries on from the animation's end. The callbacks hold a weak
// pointer, so neither the slide nor the pause keeps a dropped banner alive; weak_from_this works
// because the makers create banners in a shared_ptr.
void GKAchievementNotification::slide(double y, const char* name, bool in) {
    std::weak_ptr<View> weak = weak_from_this();
    plat::ui::View::beginAnimations(name);
    plat::ui::View::setAnimationDuration(kSlideDuration);
    plat::ui::View::setAnimationBeginsFromCurrentState(true);
    // The callback's own arguments are ignored: the next phase follows however the animation
    // ended.
    plat::ui::View::setAnimationDidStop([weak, in](const std::string&, bool, long) {
        auto self = std::static_pointer_cast<GKAchievementNotification>(weak.lock());
        if (!self)
            return;
        if (in) {
            self->delegateCallback(Phase::DidShow);
            // The pause counts from the end of the slide in, so a banner takes 0.4 + 2.5 + 0.4 =
            // 3.3 s from start to finish.
            plat::DispatchQueue::main().after(kDisplayDuration, [weak] {
                if (auto banner = std::static_pointer_cast<GKAchievementNotification>(weak.lock()))
                    banner->animateOut();
            });
        } else {
            // The handler may drop its hold on the banner here; keep it until it has left.
            self->delegateCallback(Phase::DidHide);
            self->removeFromSuperview();
        }
    });
    // The frame has to change between begin and commit to be animated.
    setFrame(plat::Rect(leftOfCentre(kWidth), y, frame().size.width, frame().size.height));
    plat::ui::View::commitAnimations();
}

void GKAchievementNotification::animateIn() {
    delegateCallback(Phase::WillShow);
    slide(kRestY, "GKAchievementNotification.in", true);
}

// Reached from the timer that the slide in sets; its slide ends in DidHide, which frees the queue
// for the next banner.
void GKAchievementNotification::animateOut() {
    delegateCallback(Phase::WillHide);
    slide(kHiddenY, "GKAchievementNotification.out", false);
}

// ---- the queue -------------------------------------------------------------------------------

GKAchievementHandler& GKAchievementHandler::defaultHandler() {
    auto& slot = sharedSlot();
    if (!slot)
        slot = std::make_unique<GKAchievementHandler>();
    return *slot;
}

void GKAchievementHandler::purgeSharedInstance() {
    sharedSlot().reset();
}

GKAchievementHandler::GKAchievementHandler() {
    // Called for its side effect: it remembers the root view in _topView if there is one already.
    topView();
    image_ = bundleImage(kIconImage).value_or(plat::Image{});
}

// Banners on screen stay until their slide ends; none tells a handler that is gone.
GKAchievementHandler::~GKAchievementHandler() {
    for (const auto& banner : _queue)
        banner->setHandlerDelegate(nullptr);
}

// The root view controller's view when there is one; a window built again later (tests, a
// second session) is found again rather than kept as a dead pointer.
std::shared_ptr<plat::ui::View> GKAchievementHandler::topView() {
    // A view given to setTopView wins for as long as someone else keeps it alive, since the
    // handler holds it weakly.
    std::shared_ptr<plat::ui::View> view = _topView.lock();
    if (!view && GameGlobals.rootViewController) {
        view = GameGlobals.rootViewController->view();
        _topView = view;
    }
    return view;
}

void GKAchievementHandler::notifyAchievement(const Description& achievement) {
    enqueue(GKAchievementNotification::initWithAchievementDescription(achievement));
}

void GKAchievementHandler::notifyAchievementTitle(const std::string& title, const std::string& message) {
    notifyAchievementTitle(title, message, std::nullopt); // no logo: the full-width labels
}

void GKAchievementHandler::notifyAchievementTitle(const std::string& title, const std::string& message,
                                                  const std::optional<plat::Image>& image) {
    // The labels exist once the maker returns, which setImage relies on.
    auto banner = GKAchievementNotification::initWithTitle(title, message);
    banner->setImage(image);
    enqueue(std::move(banner));
}

void GKAchievementHandler::enqueue(std::shared_ptr<GKAchievementNotification> notification) {
    // The x of 18 is provisional, as displayNotification centres the banner. At y -53 a banner 52
    // high ends at -1, just above the screen.
    notification->setFrame(plat::Rect(18, GKAchievementNotification::kHiddenY,
                                      GKAchievementNotification::kWidth, GKAchievementNotification::kHeight));
    notification->setHandlerDelegate(this);
    // Pushed before the size test, so a size of 1 means that nothing was on screen. A banner
    // arriving while another shows makes it 2 and waits for didHideAchievementNotification.
    _queue.push_back(notification);
    if (_queue.size() == 1)
        displayNotification(*notification);
}

void GKAchievementHandler::displayNotification(GKAchievementNotification& notification) {
    plat::Rect frame = notification.frame();
    frame.origin.x = leftOfCentre(frame.size.width);
    notification.setFrame(frame);
    // Attached before the slide starts, so that the movement is visible.
    if (auto top = topView())
        top->addSubview(notification.shared_from_this());
    notification.animateIn();
}

void GKAchievementHandler::didHideAchievementNotification(GKAchievementNotification& notification) {
    // A banner other than the front one must not advance the queue, or the one on screen would be
    // popped early.
    if (_queue.empty() || _queue.front().get() != &notification)
        return;
    // Popping may release the queue's hold on the banner; the slide's callback still holds it, so
    // the reference stays valid. The pop comes before the next display so that the next banner is
    // the front when its own DidHide arrives.
    notification.setHandlerDelegate(nullptr);
    _queue.pop_front();
    if (!_queue.empty())
        displayNotification(*_queue.front());
}

} // namespace menus
