#pragma once
// An ad view for the ad client's tests: it answers ready, display, click, close, completion and
// failure on command through the callbacks the client installed, records what the client and
// the presenter ask of it (and on which thread), and counts the live views so that leaks show.
// With autoReady it reports ready by itself after it is prepared, as a real view does once its
// assets are in, on the next turn of the main queue. Main thread only (the counters: any).
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "ads/view/RZViewProtocol.h"
#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"
#include "platform/ui/View.h"

namespace testsupport {

class TestAdView : public plat::ui::View, public ads::RZViewProtocol, public ads::RZInterstitialPlayback {
public:
    explicit TestAdView(const plat::Rect& frame = plat::Rect(0, 0, 1024, 768)) : View(frame) { ++live(); }
    ~TestAdView() override { --live(); }

    static std::atomic<long>& live() {
        static std::atomic<long> count{0};
        return count;
    }

    // Commands: each calls the callback the client installed (nothing when none is).
    void ready(const plat::Value& extra = plat::Value::object()) {
        if (readyToDisplayCallback)
            readyToDisplayCallback(extra);
    }
    void display(const plat::Value& extra = plat::Value::object()) {
        if (displayCallback)
            displayCallback(extra);
    }
    // True when the client took it as the ad's click.
    bool click(const ads::RZHClick& click = ads::RZHClick()) { return clickCallback && clickCallback(click); }
    void close() {
        if (closeCallback)
            closeCallback();
    }
    void completePlayback() {
        if (playbackCompletedCallback)
            playbackCompletedCallback();
    }
    void fail(const ads::RZHError& error) {
        if (failCallback)
            failCallback(error);
    }

    // RZViewProtocol.
    plat::ui::View& adView() override { return *this; }
    bool canDisplay() override { return displayable; }
    plat::Value prepareWithResponse(const plat::Value& response) override {
        prepared = response;
        add("prepare");
        if (autoReady) {
            std::weak_ptr<View> weak = weak_from_this();
            plat::DispatchQueue::main().async([weak] {
                if (auto self = std::dynamic_pointer_cast<TestAdView>(weak.lock()))
                    self->ready();
            });
        }
        return extra;
    }
    void destroy() override {
        add("destroy");
        removeFromSuperview();
    }
    bool shouldAdjustFrameForStatusBar() override { return false; }
    void audioInterruptShouldResume() override { add("resume"); }
    void audioRoutePhoneCall() override { add("phone"); }
    void audioRouteHeadphones() override { add("headphones"); }
    void play() override { add("play"); }
    void pause() override { add("pause"); }
    unsigned supportedOrientations() const override { return orientations; }
    double playTime() const override { return playedSeconds; }
    double playableDuration() const override { return lengthSeconds; }
    void setVideoConfirmationEnabled(bool on) override {
        confirmationEnabled = on;
        add(on ? "confirmation on" : "confirmation off");
    }
    void startPlayback() override { add("start"); }
    void stopPlayback() override { add("stop"); }

    void add(std::string call) {
        calls.push_back(std::move(call));
        onMain.push_back(plat::RunLoop::isMainThread());
    }
    int count(const std::string& call) const {
        int n = 0;
        for (const auto& c : calls)
            n += c == call;
        return n;
    }

    bool autoReady = false;
    bool displayable = true;
    bool confirmationEnabled = true;
    unsigned orientations = ads::RZAllOrientationsMask;
    double playedSeconds = 0, lengthSeconds = 0;
    plat::Value extra = plat::Value::object(); // what prepareWithResponse answers
    plat::Value prepared;
    std::vector<std::string> calls;
    std::vector<bool> onMain;
};

} // namespace testsupport
