/*
 * Decides from stored answers and times whether to ask for a store rating, shows the request and
 * records the reply. A true from either ShouldAsk method is the cue for AskForReview; the alert
 * reports its button to didDismissWithButtonIndex, which writes the defaults that the next test
 * reads. Both tests can themselves write to the defaults, so calling one twice is not the same as
 * calling it once.
 */
#include "menus/QuoSubmitReview.h"

#include <cstdio>

#include "menus/LinkOpener.h"
#include "menus/LocalizedPattern.h"
#include "platform/Application.h"
#include "platform/Bundle.h"
#include "platform/Clock.h"
#include "platform/UserDefaults.h"
#include "platform/Value.h"

namespace menus {

namespace {

std::string bundleVersion() {
    const plat::Value v = plat::Bundle::mainBundle().objectForInfoDictionaryKey("CFBundleVersion");
    return v.is_string() ? v.get<std::string>() : std::string();
}

std::string localized(const char* key) {
    return plat::Bundle::mainBundle().localizedString(key);
}

} // namespace

QuoSubmitReview::QuoSubmitReview(std::string appIdValue, std::string titleValue)
    : title(std::move(titleValue)), appId(std::move(appIdValue)) {}

QuoSubmitReview::~QuoSubmitReview() {
    // The alert may outlive this object, so its pointer back here is cleared.
    if (auto alert = alert_.lock())
        alert->setDelegate(nullptr);
}

double QuoSubmitReview::absoluteTime() {
    return plat::Clock::wallTime();
}

bool QuoSubmitReview::ShouldAskForReview() {
    plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults();
    if (defaults.boolForKey(KeyDontAsk))
        return false;
    const std::string version = bundleVersion();
    // The versions must be equal, so a changed CFBundleVersion lets the question come up again.
    if (defaults.hasKey(KeyReviewed) && defaults.stringForKey(KeyReviewed) == version)
        return false;
    if (defaults.hasKey(KeyNextTimeToAsk))
        return absoluteTime() >= defaults.doubleForKey(KeyNextTimeToAsk);
    // With no time stored yet the answer is true, and the next one is 23 * 3600 = 82800 seconds
    // away at the default setting.
    defaults.setDouble(KeyNextTimeToAsk, absoluteTime() + hoursBetweenPrompts * 3600.0);
    return true;
}

bool QuoSubmitReview::ShouldAskForReviewAtLaunch() {
    if (!ShouldAskForReview())
        return false;
    plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults();
    const long long count = defaults.integerForKey(KeySessionCountSinceLastAsked);
    defaults.setInteger(KeySessionCountSinceLastAsked, count + 1);
    // The count from before this launch decides: starting at 0, twelve counted launches return
    // false and the thirteenth, which finds 12, returns true. Launches turned down by the test
    // above are not counted.
    return count > 11;
}

void QuoSubmitReview::AskForReview() {
    auto alert = std::make_shared<plat::ui::AlertView>(
        fillPattern(localized("ReviewRequestHeader"), {title}), localized("ReviewRequestBody"), this,
        localized("ReviewRequestLater"),
        std::vector<std::string>{localized("ReviewRequestOK"), localized("ReviewRequestNeverAgain")});
    alert_ = alert;
    alert->show();
}

std::string QuoSubmitReview::reviewURL() const {
    return std::string("https://") + kStoreHost + "/app/id" + appId;
}

void QuoSubmitReview::didDismissWithButtonIndex(plat::ui::AlertView&, int buttonIndex) {
    plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults();
    switch (buttonIndex) {
    case Later:
        defaults.setDouble(KeyNextTimeToAsk, absoluteTime() + hoursBetweenPrompts * 3600.0);
        break;
    case Rate:
        defaults.setString(KeyReviewed, bundleVersion());
        openLink(reviewURL());
        break;
    case NeverAgain:
        defaults.setBool(KeyDontAsk, true);
        break;
    default:
        break;
    }
    // Whichever button closed the alert, the launch count starts over.
    defaults.setInteger(KeySessionCountSinceLastAsked, 0);
}

} // namespace menus
