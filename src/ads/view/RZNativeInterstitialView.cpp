/*
 * Creates the native interstitial's view tree and holds the helpers that the class's other parts
 * share for reading loosely typed response values. The constructor stacks the background, frame,
 * ad, replay, video and close views and connects the buttons to their actions, while the
 * destructor undoes whatever could still call back into the view. The value helpers turn missing
 * or mistyped entries into null, empty or fallback values, so callers can read a response without
 * checking each level first.
 */
#include "ads/view/RZNativeInterstitialView.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "ads/net/RZLog.h"
#include "ads/view/RZBorderedImageView.h"
#include "ads/view/RZCancelPopup.h"
#include "ads/view/RZColor.h"
#include "ads/view/RZDefaultViewController.h"
#include "ads/view/RZFlatProgressBar.h"
#include "ads/view/RZImageSource.h"
#include "ads/view/RZNativeInterstitialViewInternal.h"
#include "ads/view/RZPresentationHost.h"
#include "ads/view/RZToasterView.h"
#include "ads/view/RZTouchCallbackView.h"
#include "platform/Application.h"
#include "platform/DispatchGroup.h"
#include "platform/DispatchQueue.h"
#include "platform/Timer.h"
#include "platform/audio/AudioSession.h"
#include "platform/media/PlayerView.h"
#include "platform/media/VideoPlayer.h"
#include "platform/ui/Font.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/Layer.h"

namespace ads {

using plat::Rect;
using plat::Size;
using plat::ui::View;
using namespace native;

namespace native {

// Runs `changes` as one view animation; `done(finished)` runs when it stops.
void animate(double duration, const std::function<void()>& changes, std::function<void(bool)> done) {
    View::beginAnimations("RZNativeInterstitial");
    View::setAnimationDuration(duration);
    // Set only when there is a callback, since calling an empty std::function would throw.
    if (done)
        View::setAnimationDidStop([done](const std::string&, bool finished, long) { done(finished); });
    // The changes must run between begin and commit to belong to this animation.
    changes();
    View::commitAnimations();
}

// Accepts a boolean, a nonzero number or exactly "true", "1" or "YES". The comparison respects
// case, so "yes" and "True" are false, as are null, arrays and objects.
bool isTrue(const plat::Value& v) {
    if (v.is_boolean())
        return v.get<bool>();
    if (v.is_number())
        return v.get<double>() != 0;
    if (v.is_string())
        return v.get<std::string>() == "true" || v.get<std::string>() == "1" || v.get<std::string>() == "YES";
    return false;
}

std::string text(const plat::Value& v) {
    return v.is_string() ? v.get<std::string>() : std::string();
}

// Returns a reference into `dict`, or to a shared null value when the key is missing or `dict` is
// no object. The result must not outlive `dict`, so do not pass a temporary.
const plat::Value& member(const plat::Value& dict, const char* key) {
    static const plat::Value none;
    if (!dict.is_object())
        return none;
    auto it = dict.find(key);
    return it == dict.end() ? none : *it;
}

// A key that is present but null counts as absent.
bool has(const plat::Value& dict, const char* key) {
    return dict.is_object() && dict.contains(key) && !dict.at(key).is_null();
}

// A finite double of a response value; `fallback` for anything else.
double number(const plat::Value& v, double fallback) {
    double d = fallback;
    if (v.is_number())
        d = v.get<double>();
    else if (v.is_string()) {
        // strtod reads the longest numeric start, so "12px" gives 12; for "abc" it stops where it
        // began and the fallback is used.
        char* end = nullptr;
        const std::string s = v.get<std::string>();
        d = std::strtod(s.c_str(), &end);
        if (end == s.c_str())
            d = fallback;
    }
    // strtod also accepts texts such as "inf" and "nan", which are turned away here.
    return std::isfinite(d) ? d : fallback;
}

// Whole numbers for tracking and coordinates: never NaN or infinity into a report.
double finite(double v) {
    return std::isfinite(v) ? v : 0;
}

} // namespace native

// ---------------------------------------------------------------------------------------------
// RZTouchButton

std::shared_ptr<RZTouchButton> RZTouchButton::make(const std::string& accessibilityIdentifier) {
    auto b = std::make_shared<RZTouchButton>();
    b->accessibilityIdentifier = accessibilityIdentifier;
    return b;
}

void RZTouchButton::touchesEnded(const plat::ui::TouchSet& touches, const plat::ui::Event& event) {
    // Recorded before the base class handles the end of the touch, so that an action run from
    // there finds this tap's place. An empty set keeps the earlier one.
    if (!touches.empty())
        lastTouch = touches.front()->locationInView(this);
    Button::touchesEnded(touches, event);
}

// ---------------------------------------------------------------------------------------------
// Creation

std::shared_ptr<RZNativeInterstitialView> RZNativeInterstitialView::create(const Rect& frame) {
    return std::make_shared<RZNativeInterstitialView>(frame);
}

RZNativeInterstitialView::RZNativeInterstitialView(const Rect& frame) : View(frame) {
    // Layout divides pixel sizes by these scales, so they start at 1 to keep the division defined
    // before an image sets its own.
    scales_.fill(1.0);
    scales_[PostVideoRewardIcon] = 0.0; // drawn at a fixed size; never divided by
    setOpaque(false);
    setBackgroundColor(plat::Color::clear());

    // Views are added back to front: the background, the frame image, the ad and replay buttons,
    // the player's view, and the close button after them so that the video cannot cover it.
    fullscreenBackground = std::make_shared<View>(Rect{});
    fullscreenBackground->setBackgroundColor(plat::Color::black());
    addSubview(fullscreenBackground);

    frameUnit = std::make_shared<plat::ui::ImageView>(Rect{});
    addSubview(frameUnit);

    adUnit = RZTouchButton::make("RZAd");
    // The action holds a plain pointer to this view, so the button must not be used after the view
    // is destroyed; the same goes for the replay and close buttons.
    adUnit->addTarget([this](plat::ui::Control& c) { click(&c); }, plat::ui::TouchUpInside);
    addSubview(adUnit);

    replayButton = RZTouchButton::make("RZReplay");
    replayButton->setOpaque(false);
    // Invisible at first; the view exists from the start, so layout can place it before it is
    // shown.
    replayButton->setAlpha(0);
    replayButton->addTarget([this](plat::ui::Control&) { replay(); }, plat::ui::TouchUpInside);
    addSubview(replayButton);

    initVideo();
    initVideoControls();

    closeButton = RZTouchButton::make("RZClose");
    closeButton->setOpaque(false);
    closeButton->addTarget([this](plat::ui::Control&) { close(); }, plat::ui::TouchUpInside);
    addSubview(closeButton);

    setOrientation(RZPresentationHost::shared().orientation());
    preroll_popup_fullscreen = false;
}

RZNativeInterstitialView::~RZNativeInterstitialView() {
    stopCurrentHudTimer();
    stopVideoProgressTimer();
    // Delayed calls wait in the main run loop, which outlives this view, so they have to be
    // cancelled by id.
    for (auto id : delayed_)
        plat::RunLoop::main().cancel(id);
    if (player) {
        // The player is shared and may outlive the view; without clearing its callbacks it could
        // call into a destroyed object.
        player->setStatusCallback(nullptr);
        player->setEndCallback(nullptr);
    }
}

void RZNativeInterstitialView::initVideo() {
    playerLayer = std::make_shared<plat::media::PlayerView>(Rect{});
    // A clip of another shape than its rectangle is fitted inside it: the bars beside it are
    // black, as a player's are, and the controls' bottom bar lies on them, not on the game.
    playerLayer->setBackgroundColor(plat::Color::black());
    addSubview(playerLayer);
}

std::weak_ptr<RZNativeInterstitialView> RZNativeInterstitialView::weakSelf() {
    // Needs a shared_ptr that already owns the view, so it cannot be used in the constructor. The
    // cast is there because shared_from_this is inherited from a base class.
    return std::static_pointer_cast<RZNativeInterstitialView>(shared_from_this());
}

void RZNativeInterstitialView::track(const std::string& kind, plat::Value fields) {
    RZPresentationHost::shared().track(kind, fields);
}

const plat::Value& RZNativeInterstitialView::asset(const char* key) const {
    return member(assets, key);
}

plat::Value RZNativeInterstitialView::uxDictionary(const char* key) const {
    const plat::Value& v = member(ux, key);
    // Returns a copy, and an empty object for a missing or mistyped entry, so the caller can look
    // up keys in it directly.
    return v.is_object() ? v : plat::Value::object();
}

std::optional<plat::Color> RZNativeInterstitialView::uxColor(const plat::Value& holder, const char* key,
                                                             const char* what) const {
    const plat::Value& v = member(holder, key);
    // A value that is no string reaches the parser as empty text. When the parser refuses, the
    // value is logged as JSON and nullopt tells the caller to keep its default.
    if (auto c = RZColor::colorWithHexString(text(v)))
        return c;
    RZLogWarn("Invalid color value for %s: '%s'; keeping its default colour", what,
              RZLog::escapedJSON(v).c_str());
    return std::nullopt;
}

} // namespace ads
