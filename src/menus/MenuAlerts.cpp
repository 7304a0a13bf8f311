// The menus' alerts, what their confirmed buttons do, and the music and effects switches.
#include <string>

#include "game/GameGlobals.h"
#include "game/MainAppDelegate.h"
#include "game/MatchEnd.h"
#include "game/OpponentRoster.h"
#include "menus/LocalizedPattern.h"
#include "menus/MenuViewController.h"
#include "menus/PageTemplate.h"
#include "platform/UserDefaults.h"
#include "platform/audio/MusicPlayer.h"
#include "platform/ui/Switch.h"
#include "platform/ui/View.h"

namespace menus {

using game::GameGlobals;

namespace {

// The cancel button has index 0 and the first other button index 1, so an alert shown without an
// other button cannot confirm anything.
constexpr int kConfirm = 1;

// Both keys get the same value, where 1 means switched off and 0 switched on, the sense in which
// setSwitches() reads it.
void writeSwitch(const char* key, const char* lastKey, unsigned value) {
    plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults();
    defaults.setUnsigned(key, value);
    defaults.setUnsigned(lastKey, value);
}

// The localised pattern is outside input: its "%@" and "%d" are filled in by hand, never handed
// to printf.
std::string format(const std::string& pattern, const std::string& name, int number) {
    std::string text = pattern;
    // The number goes in before the name: in the other order, a "%d" inside the name would be
    // replaced as well.
    replaceAll(text, "%d", std::to_string(number));
    return fillPattern(text, {name});
}

} // namespace

// The tag is what later selects the confirmed action in alertView(). An empty `otherKey` gives an
// alert with the cancel button alone, and a non-empty `title` is shown as it is instead of looking
// up `titleKey`.
void MenuViewController::showAlert(int tag, const std::string& titleKey, const std::string& cancelKey,
                                   const std::string& otherKey, const std::string& title) {
    alertsShown_.push_back(tag);
    std::vector<std::string> others;
    if (!otherKey.empty())
        others.push_back(text(otherKey));
    auto alert = std::make_shared<plat::ui::AlertView>(title.empty() ? text(titleKey) : title, "", this,
                                                       text(cancelKey), others);
    alert->setTag(tag);
    alerts_.push_back(alert);
    alert->show();
}

// Only the tag and the index are passed on, so the confirmed actions do not depend on the alert
// object.
void MenuViewController::clickedButtonAtIndex(plat::ui::AlertView& alert, int buttonIndex) {
    alertView(alert.tag(), buttonIndex);
}

void MenuViewController::alertBGMusic() {
    showAlert(AlertBGMusic, "BGMusicAlertMessageKey", "BGMusicAlertCancelKey", "BGMusicAlertOKKey");
}
void MenuViewController::alertClearScores() {
    showAlert(AlertClearScores, "ClearScoresAlertMessageKey", "ClearScoresAlertCancelKey",
              "ClearScoresAlertOKKey");
}
void MenuViewController::alertNoConnection() {
    showAlert(AlertNoConnection, "NotConnectedAlertMessageKey", "NotConnectedAlertCancelKey", "");
}
void MenuViewController::alertNoScores() {
    showAlert(AlertNoScores, "NoScoresAlertMessageKey", "NoScoresAlertCancelKey", "");
}
void MenuViewController::alertNoEmail() {
    showAlert(AlertNoEmail, "NoEmailAlertMessageKey", "NoEmailAlertCancelKey", "");
}
void MenuViewController::alertQuit() {
    showAlert(AlertQuit, "QuitAlertMessageKey", "QuitAlertCancelKey", "QuitAlertOKKey");
}
void MenuViewController::alertNoInApp() {
    showAlert(AlertNoInApp, "NoInAppAlertMessageKey", "NoInAppAlertCancelKey", "");
}
void MenuViewController::alertNotEnoughCogs() {
    showAlert(AlertNotEnoughCogs, "NotEnoughMessageKey", "OKKey", "");
}
void MenuViewController::alertInvalidSelection() {
    showAlert(AlertInvalidSelection, "InvalidSelectionKey", "OKKey", "");
}
// The caller's tag comes back through the default case of alertView() to confirmUnlock(), so it
// must differ from the tags that have a case of their own there.
void MenuViewController::alertUnlockItem(int tag) {
    showAlert(tag, "UnlockItem", "CancelKey", "OKKey");
}
// The title is passed ready filled, with the game's name for "%@" and 10 for "%d", because
// showAlert() looks a key up without filling its places.
void MenuViewController::alertFreeFB() {
    showAlert(AlertFreeFB, "FreeFBPointsMessage", "CancelKey", "OKKey",
              format(text("FreeFBPointsMessage"), text("GameNameIphoneNoTradeKey"), 10));
}

void MenuViewController::alertView(int tag, int buttonIndex) {
    if (buttonIndex != kConfirm)
        return;
    switch (tag) {
    case AlertBGMusic:
        (musicPlayer_ ? *musicPlayer_ : plat::MusicPlayer::systemMusicPlayer()).pause();
        // The 0 turns the game's music on, the change audioToggle() held back until the player
        // agreed; the player's own music is paused before it.
        writeSwitch(kSoundOffKey, kLastSoundOffKey, 0);
        setSwitches();
        break;
    case AlertClearScores:
        clearScores();
        break;
    // A match already decided is left with its result; only when leaveDecidedMatch() declines is
    // the match given up through quitMatch().
    case AlertQuit:
        if (!leaveDecidedMatch())
            quitMatch();
        break;
    case AlertFreeFB:
        lockFreeFBPoints();
        break;
    default:
        // A tag without a case is taken as an item to unlock, as alertUnlockItem() passes it.
        confirmUnlock(tag);
        break;
    }
}

// A match end set on this controller takes precedence over the delegate's. The result is null when
// there is neither, so callers check it.
game::MatchEnd* MenuViewController::matchEnd() const {
    if (matchEnd_)
        return matchEnd_;
    return delegate_ ? delegate_->matchEnd() : nullptr;
}

// False means nothing was touched, so the caller can still quit the match; true means the leaving
// is done.
bool MenuViewController::leaveDecidedMatch() {
    game::MatchEnd* end = matchEnd();
    if (!end || !end->isDecided())
        return false;
    const game::Globals& g = GameGlobals;
    animateObject(viewWithTag(PauseTag), "pause", 0, 0, static_cast<int>(2 * g.screenWidth), 470, 1);
    resetOptions();
    // The pause brought the title images in; the end screens of these modes show without them,
    // while a head-to-head match ends on the main menu, which keeps them.
    if (g.gameMode != game::GameModeHeadToHead)
        fadeOutTitleImages();
    end->leave();
    return true;
}

void MenuViewController::quitMatch() {
    game::MatchEnd* end = matchEnd();
    if (!end || !end->isUnderWay())
        return; // ended already: nothing more to book
    game::Globals& g = GameGlobals;
    resetOptions();
    if (g.gameMode == game::GameModeCareer || g.gameMode == game::GameModeTournament) {
        removeTitleImages(0);
        animateObject(viewWithTag(PauseTag), "pause", 0.3, 0, static_cast<int>(2 * g.screenWidth), 470, 1);
    }
    // A career or tournament match counts as lost, with no points for and the paused score against.
    end->quit(g.pausedMatchScore);
    // Cleared only after quit() has been given it, or the match would be quit with a score of 0.
    g.pausedMatchScore = 0;
}

// ---- switches ----------------------------------------------------------------------------

void MenuViewController::setSwitch(int tag, bool on) {
    // The cast gives null when no view has the tag or the view is not a switch, and then nothing
    // is set.
    if (auto* control = dynamic_cast<plat::ui::Switch*>(viewWithTag(tag)))
        control->setOn(on, false);
}

// Brings the controls in line with the preferences: only a stored 1 shows as off. This also puts
// back a control the player has moved when the preference stayed the same.
void MenuViewController::setSwitches() {
    plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults();
    setSwitch(MusicSwitchTag, defaults.integerForKey(kSoundOffKey) != 1);
    setSwitch(SfxSwitchTag, defaults.integerForKey(kSFXOffKey) != 1);
}

// Works from the stored preference, not the control's position. Only switching on can clash with
// the player's music; if that alert is cancelled, nothing is written and the music stays off.
void MenuViewController::audioToggle() {
    const bool off = switchedOff(kSoundOffKey);
    if (off && musicPlayerPlaybackState() == kPlaybackStatePlaying) {
        // The player's own music plays: ask before ours takes over, and leave the switch as it was.
        setSwitches();
        alertBGMusic();
        return;
    }
    // A switch that was off stores 0 and then shows on; one that was on stores 1 and shows off.
    writeSwitch(kSoundOffKey, kLastSoundOffKey, off ? 0 : 1);
    setSwitches();
}

// Flips the stored value at once, with no question asked, since the player's own music matters
// only to the music switch.
void MenuViewController::sfxToggle() {
    writeSwitch(kSFXOffKey, kLastSFXOffKey, switchedOff(kSFXOffKey) ? 0 : 1);
    setSwitches();
}

} // namespace menus
