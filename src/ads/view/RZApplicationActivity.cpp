#include "ads/view/RZApplicationActivity.h"

#include "platform/Application.h"

namespace ads {

namespace {

// Why the person is away from the ad: the application resigned active, or its window lost the
// focus (another window in front: the match pauses then too). The video stops at the first
// and plays again once neither holds, so a focus loss that outlasts kLongAbsence (the focus's
// loss, then the resignation) pauses once, and its end resumes once.
struct Away {
    bool resigned = false, unfocused = false;
    bool any() const { return resigned || unfocused; }
};

bool resignedNow() {
    const auto& app = plat::Application::sharedApplication();
    // Before its launch the application is inactive only because nothing has started yet.
    return app.hasFinishedLaunching() && app.applicationState() != plat::Application::State::Active;
}

} // namespace

bool RZApplicationIsAway() {
    return resignedNow() || !plat::Application::sharedApplication().windowHasFocus();
}

void RZObserveApplicationActivity(std::vector<plat::NotificationCenter::Token>& tokens,
                                  std::function<void()> didBecomeActive,
                                  std::function<void()> willResignActive) {
    using App = plat::Application;
    auto& center = plat::NotificationCenter::defaultCenter();
    // As things are now: a view that starts while the window has no focus resumes when it comes.
    auto away =
        std::make_shared<Away>(Away{resignedNow(), !plat::Application::sharedApplication().windowHasFocus()});
    auto active = std::make_shared<std::function<void()>>(std::move(didBecomeActive));
    auto resign = std::make_shared<std::function<void()>>(std::move(willResignActive));
    // `always`: the reason's end resumes even when its start went unseen (becoming active does,
    // as it always did; the focus, which comes and goes all the time, only after its loss).
    auto observe = [&](const char* name, bool Away::*reason, bool set, bool always) {
        tokens.push_back(center.addObserver(
            name, nullptr, [away, active, resign, reason, set, always](const plat::Notification&) {
                const bool was = away->any();
                (*away).*reason = set;
                if (set && !was && *resign)
                    (*resign)();
                else if (!set && (was || always) && !away->any() && *active)
                    (*active)();
            }));
    };
    observe(App::DidBecomeActiveNotification, &Away::resigned, false, true);
    observe(App::WillResignActiveNotification, &Away::resigned, true, false);
    observe(App::WindowDidGainFocusNotification, &Away::unfocused, false, false);
    observe(App::WindowDidLoseFocusNotification, &Away::unfocused, true, false);
}

} // namespace ads
