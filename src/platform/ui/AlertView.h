#pragma once
// A modal alert: a title, a message and up to three buttons, the cancel button first (index 0)
// and the other buttons after it (indexes 1, 2; from 0 when there is no cancel button). It
// fades in over everything in the key window; touches outside it do nothing. Return presses
// the first other button (or the cancel button when there is none), Escape the cancel button.
// A tapped button tells the delegate (clickedButtonAtIndex) at once; the alert then fades out
// and the delegate hears didDismissWithButtonIndex. Alerts shown while one is up wait their
// turn and show one at a time, in order. A shown alert keeps itself alive until dismissed.
// Main thread only; make alerts with std::make_shared.
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/View.h"

namespace plat::ui {

class AlertView;

class AlertViewDelegate {
public:
    virtual ~AlertViewDelegate() = default;
    virtual void clickedButtonAtIndex(AlertView&, int /*buttonIndex*/) {}
    virtual void didDismissWithButtonIndex(AlertView&, int /*buttonIndex*/) {}
};

class AlertView : public View {
public:
    static constexpr double kWidth = 300;
    static constexpr double kFadeDuration = 0.2;

    // Not owned: the delegate outlives the alert or is set back to null first.
    AlertView(std::string title, std::string message, AlertViewDelegate* delegate,
              const std::string& cancelButtonTitle, const std::vector<std::string>& otherButtonTitles = {});
    ~AlertView() override;

    const std::string& title() const { return title_; }
    const std::string& message() const { return message_; }
    void setDelegate(AlertViewDelegate* delegate) { delegate_ = delegate; }
    AlertViewDelegate* delegate() const { return delegate_; }
    int numberOfButtons() const { return static_cast<int>(buttons_.size()); }
    std::string buttonTitleAtIndex(int index) const;
    int cancelButtonIndex() const { return cancelIndex_; } // -1 without one
    int firstOtherButtonIndex() const;                     // -1 without one
    int addButtonWithTitle(const std::string& title);

    // Shows it now, or after the alerts already up or waiting.
    void show();
    // As a tap on the button, without telling clickedButtonAtIndex.
    void dismissWithClickedButtonIndex(int index, bool animated);
    bool isVisible() const { return visible_; }
    // The alert on screen, if any, and how many wait behind it.
    static AlertView* current();
    static size_t waitingCount();

    bool keyDown(Key key) override;

protected:
    void draw(Canvas& canvas, const Rect& bounds) override;

private:
    class Layer;
    void present();
    void click(int index);
    void finish(int index);
    void build();

    std::string title_, message_;
    AlertViewDelegate* delegate_;
    std::vector<std::string> buttons_;
    int cancelIndex_ = -1;
    bool visible_ = false, dismissing_ = false, built_ = false;
    std::shared_ptr<View> layer_; // the dimming layer over the window that holds the panel
    struct Art;
    std::unique_ptr<Art> art_;
};

} // namespace plat::ui
