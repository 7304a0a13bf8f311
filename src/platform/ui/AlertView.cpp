/*
 * Shows modal alerts one at a time from a shared queue whose front is the one on screen. show()
 * queues an alert and presents it when it is alone; present() builds the panel if needed and fades
 * in a layer that holds it over the key window. A tap or key goes through click() to
 * dismissWithClickedButtonIndex(), which fades the layer out and ends in finish(). finish() takes
 * the alert off the queue, tells the delegate and presents the next one. visible_ and dismissing_
 * guard these steps.
 */
#include "platform/ui/AlertView.h"

#include <algorithm>
#include <deque>

#include "platform/Log.h"
#include "platform/gfx/Canvas.h"
#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/Window.h"
#include "platform/ui/detail/Shapes.h"

namespace plat::ui {
namespace {

constexpr double kPadding = 16;
constexpr double kButtonHeight = 42;
constexpr double kButtonGap = 10;
constexpr double kCornerRadius = 10;
constexpr Color kPanelFill{0.09, 0.14, 0.30, 0.94};
constexpr Color kPanelStroke{1, 1, 1, 0.85};
constexpr Color kButtonFill{0.30, 0.38, 0.60, 1};
constexpr Color kCancelFill{0.17, 0.22, 0.40, 1};
constexpr Color kDimming{0, 0, 0, 0.45};

// The alerts up or waiting, the one on screen first.
std::deque<std::shared_ptr<AlertView>>& queue() {
    static auto* q = new std::deque<std::shared_ptr<AlertView>>(); // alerts may outlive static teardown
    return *q;
}

Image buttonImage(const Color& fill) {
    shapes::RoundedRect r;
    r.size = {40, kButtonHeight};
    r.radius = 7;
    r.fill = fill;
    r.stroke = Color::rgba(1, 1, 1, 0.5);
    r.lineWidth = 1;
    r.gloss = Color::rgba(1, 1, 1, 0.35);
    // The 40-wide tile stretches to a button's width, 129 or 268. Both caps exceed the corner
    // radius of 7, which keeps the rounded corners out of the stretched part.
    return r.size.width > 0 ? render(r).stretchableImage(12, 20) : Image();
}

} // namespace

// Dims the window under the alert and swallows every touch that misses the panel.
class AlertView::Layer : public View {
public:
    explicit Layer(AlertView& alert) : View(Rect(0, 0, Window::kWidth, Window::kHeight)), alert_(alert) {
        setBackgroundColor(kDimming);
        setOpaque(false);
    }
    bool isModalLayer() const override { return true; }
    bool keyDown(Key key) override { return alert_.keyDown(key); }
    void touchesBegan(const TouchSet&, const Event&) override {}
    void touchesMoved(const TouchSet&, const Event&) override {}
    void touchesEnded(const TouchSet&, const Event&) override {}
    void touchesCancelled(const TouchSet&, const Event&) override {}

private:
    AlertView& alert_;
};

struct AlertView::Art {
    Image panel;
};

AlertView::AlertView(std::string title, std::string message, AlertViewDelegate* delegate,
                     const std::string& cancelButtonTitle, const std::vector<std::string>& otherButtonTitles)
    : View(Rect(0, 0, kWidth, 100)), title_(std::move(title)), message_(std::move(message)),
      delegate_(delegate), art_(std::make_unique<Art>()) {
    setOpaque(false);
    if (!cancelButtonTitle.empty()) {
        buttons_.push_back(cancelButtonTitle);
        cancelIndex_ = 0;
    }
    for (const std::string& t : otherButtonTitles)
        if (!t.empty())
            buttons_.push_back(t);
}

AlertView::~AlertView() = default;

std::string AlertView::buttonTitleAtIndex(int index) const {
    return index >= 0 && index < numberOfButtons() ? buttons_[static_cast<size_t>(index)] : std::string();
}

int AlertView::firstOtherButtonIndex() const {
    // With only a cancel button this gives 1, which is not below the count of 1, so the result is
    // -1.
    const int first = cancelIndex_ == 0 ? 1 : 0;
    return first < numberOfButtons() ? first : -1;
}

int AlertView::addButtonWithTitle(const std::string& title) {
    buttons_.push_back(title);
    // Makes the next present() lay the panel out again with the new button.
    built_ = false;
    return numberOfButtons() - 1;
}

AlertView* AlertView::current() {
    auto& q = queue();
    return !q.empty() && q.front()->visible_ ? q.front().get() : nullptr;
}

size_t AlertView::waitingCount() {
    auto& q = queue();
    // A front alert that is not yet visible still counts as waiting. finish() can leave the queue
    // like that while it calls the delegate.
    return q.empty() ? 0 : q.size() - (q.front()->visible_ ? 1 : 0);
}

void AlertView::show() {
    auto& q = queue();
    for (const auto& a : q)
        if (a.get() == this)
            return;
    // The queue's reference keeps the alert alive until it is dismissed. shared_from_this() needs
    // a shared owner to exist already.
    q.push_back(std::static_pointer_cast<AlertView>(shared_from_this()));
    if (q.size() == 1)
        present();
}

void AlertView::build() {
    // Loops over a copy, since removing a view changes the list being walked.
    for (const auto& sub : std::vector<std::shared_ptr<View>>(subviews()))
        sub->removeFromSuperview();
    const double inner = kWidth - 2 * kPadding;
    double y = kPadding;
    auto addText = [&](const std::string& text, const Font& font) {
        if (text.empty())
            return;
        auto label = std::make_shared<Label>();
        label->setText(text);
        label->setFont(font);
        label->setTextColor(Color::white());
        label->setTextAlignment(TextAlignment::Center);
        label->setNumberOfLines(0);
        label->setLineBreakMode(LineBreakMode::WordWrap);
        const Size size = label->sizeThatFits({inner, 1000});
        // Text is measured with a height of 1000 to spare but gets at most 400, which bounds the
        // panel's height.
        label->setFrame(Rect(kPadding, y, inner, std::min(size.height, 400.0)));
        addSubview(label);
        y += label->frame().height() + 8;
    };
    addText(title_, Font::boldSystemFontOfSize(18));
    addText(message_, Font::systemFontOfSize(15));
    y += 6;
    // Two buttons side by side, cancel on the left; otherwise one under the other, cancel last.
    const int n = numberOfButtons();
    auto makeButton = [&](int index, const Rect& frame) {
        auto b = std::make_shared<Button>(frame);
        b->setBackgroundImage(buttonImage(index == cancelIndex_ ? kCancelFill : kButtonFill));
        b->setTitle(buttons_[static_cast<size_t>(index)]);
        b->setTitleColor(Color::white());
        b->titleLabel().setFont(index == cancelIndex_ ? Font::systemFontOfSize(17)
                                                      : Font::boldSystemFontOfSize(17));
        b->titleLabel().setAdjustsFontSizeToFitWidth(true);
        b->setTag(index + 1);
        // The alert owns the button and the button owns this action, so a strong pointer here
        // would form a cycle.
        std::weak_ptr<View> weak = weak_from_this();
        b->addTarget(
            [weak, index](Control&) {
                if (auto self = weak.lock())
                    static_cast<AlertView&>(*self).click(index);
            },
            TouchUpInside);
        addSubview(b);
    };
    if (n == 2) {
        // The inner width is 300 - 2 * 16 = 268, so each button is (268 - 10) / 2 = 129 wide. The
        // second runs from 155 to 284, which leaves the padding of 16 on the right.
        const double w = (inner - kButtonGap) / 2;
        makeButton(0, Rect(kPadding, y, w, kButtonHeight));
        makeButton(1, Rect(kPadding + w + kButtonGap, y, w, kButtonHeight));
        y += kButtonHeight + kButtonGap;
    } else {
        for (int i = 0; i < n; ++i) {
            if (i == cancelIndex_)
                continue;
            makeButton(i, Rect(kPadding, y, inner, kButtonHeight));
            y += kButtonHeight + kButtonGap;
        }
        if (cancelIndex_ >= 0) {
            makeButton(cancelIndex_, Rect(kPadding, y, inner, kButtonHeight));
            y += kButtonHeight + kButtonGap;
        }
    }
    // The last button row left a gap of 10 below it; this swaps that for the bottom padding of 16.
    const double height = y - kButtonGap + kPadding;
    setBounds(Rect(0, 0, kWidth, height));
    shapes::RoundedRect panel;
    panel.size = {kWidth, height};
    panel.radius = kCornerRadius;
    panel.fill = kPanelFill;
    panel.stroke = kPanelStroke;
    panel.lineWidth = 2;
    panel.gloss = Color::rgba(1, 1, 1, 0.12);
    art_->panel = shapes::render(panel);
    built_ = true;
}

void AlertView::draw(Canvas& canvas, const Rect& drawn) {
    if (!art_->panel.isNull())
        ImageView::drawImage(canvas, art_->panel, drawn, ContentMode::ScaleToFill);
}

void AlertView::present() {
    visible_ = true;
    dismissing_ = false;
    if (!built_)
        build();
    Window* window = Window::keyWindow();
    if (!window) {
        logf("alert '%s': no window to show it in", title_.c_str());
        return;
    }
    window->cancelAllTouches(); // a finger held elsewhere must not act behind the alert
    if (View* responder = window->firstResponder())
        responder->resignFirstResponder();
    auto layer = std::make_shared<Layer>(*this);
    layer_ = layer;
    setCenter({Window::kWidth / 2, Window::kHeight / 2});
    layer->addSubview(shared_from_this());
    window->addSubview(layer);
    // Set outside the animation block, so that only the change from 0 to 1 is animated.
    layer->setAlpha(0);
    View::beginAnimations("AlertView.show");
    View::setAnimationDuration(kFadeDuration);
    layer->setAlpha(1);
    View::commitAnimations();
}

bool AlertView::keyDown(Key key) {
    if (!visible_ || dismissing_)
        return false;
    if (key == Key::Escape) {
        // Without a cancel button Escape does nothing, but it still counts as handled.
        if (cancelIndex_ >= 0)
            click(cancelIndex_);
        return true;
    }
    if (key == Key::Return) {
        const int index = firstOtherButtonIndex() >= 0 ? firstOtherButtonIndex() : cancelIndex_;
        if (index >= 0)
            click(index);
        return true;
    }
    return false;
}

void AlertView::click(int index) {
    if (!visible_ || dismissing_)
        return;
    // The delegate may dismiss the alert without animation, which drops the queue's reference;
    // this one keeps the object alive until the method returns.
    const std::shared_ptr<View> keep = shared_from_this();
    if (delegate_)
        delegate_->clickedButtonAtIndex(*this, index);
    // Returns early if the delegate's own dismissal is still fading (dismissing_) or has already
    // taken the alert off the queue.
    dismissWithClickedButtonIndex(index, true);
}

void AlertView::dismissWithClickedButtonIndex(int index, bool animated) {
    if (dismissing_)
        return;
    auto& q = queue();
    auto it = std::find_if(q.begin(), q.end(), [this](const auto& a) { return a.get() == this; });
    if (it == q.end())
        return;
    // Erasing the queue entry below may drop the last other owner, and the delegate is still
    // handed this object afterwards.
    const std::shared_ptr<View> keep = shared_from_this();
    if (!visible_) {
        // Still waiting: it leaves the line without ever showing.
        q.erase(it);
        if (delegate_)
            delegate_->didDismissWithButtonIndex(*this, index);
        return;
    }
    // visible_ stays true through the fade, so the alert keeps its place at the front and the next
    // one waits for finish().
    dismissing_ = true;
    if (!animated || !layer_) {
        finish(index);
        return;
    }
    std::weak_ptr<View> weak = weak_from_this();
    View::beginAnimations("AlertView.dismiss");
    View::setAnimationDuration(kFadeDuration);
    View::setAnimationDidStop([weak, index](const std::string&, bool, long) {
        if (auto self = weak.lock())
            static_cast<AlertView&>(*self).finish(index);
    });
    layer_->setAlpha(0);
    View::commitAnimations();
}

void AlertView::finish(int index) {
    if (!visible_)
        return;
    const std::shared_ptr<View> keep = shared_from_this();
    visible_ = false;
    dismissing_ = false;
    // The layer holds this alert as a subview and layer_ holds the layer. Both links are cut here,
    // or the two would keep each other alive.
    removeFromSuperview();
    if (layer_) {
        layer_->removeFromSuperview();
        layer_.reset();
    }
    auto& q = queue();
    // Must come before the delegate call: show() ignores an alert that is still queued, so the
    // delegate could not show this one again from its callback.
    std::erase_if(q, [this](const auto& a) { return a.get() == this; });
    if (delegate_)
        delegate_->didDismissWithButtonIndex(*this, index);
    // If the delegate called show() on an empty queue, that alert is already presented, and the
    // visible_ test stops a second present(). With others waiting, the new alert stays behind
    // them.
    if (!q.empty() && !q.front()->visible_)
        q.front()->present();
}

} // namespace plat::ui
