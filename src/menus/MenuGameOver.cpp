// The game-over screen of an arcade match, where the player names the score for the arcade
// table, and the mail that challenges a friend to play.
#include "game/GameGlobals.h"
#include "menus/MenuViewController.h"
#include "menus/NameField.h"
#include "menus/PageTemplate.h"
#include "menus/QuoSubmitReview.h"
#include "platform/Value.h"
#include "platform/ui/Font.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/TextField.h"

namespace menus {

using game::GameGlobals;

namespace {
// Builds the panel, moves it into place and takes the name from a text field that later code finds
// again by its tag. Every proposed edit passes through shouldChangeCharactersInRange, which leaves
// its verdict in _validUserName, and submitName reads that verdict before it saves the score. The
// mail half stands apart: launchMailApp fills a text template and hands it to the mail composer,
// whose result comes back through a callback to mailComposeController and is reported as an event.
constexpr double kGameOverY = 394;
constexpr const char* kAffiliateToken = "pQ7Rt*wZ2mX";
constexpr const char* kMailStatusEvent = "SMS_CAF_STATUS";
} // namespace

// Joins the host, the item number and the affiliate token; launchMailApp puts the result into the
// mail body in place of the store mark.
std::string MenuViewController::productStoreLink() {
    return std::string("https://") + QuoSubmitReview::kStoreHost + "/us/app/id" + kStoreItemNumber +
           "?mt=8&uo=4&partnerId=30&tduid=" + kAffiliateToken;
}

// A panel already found by its tag is kept, so a repeated call cannot add a second name field
// under NameFieldTag, which submitName looks up.
void MenuViewController::initGameOver() {
    if (viewWithTag(GameOverTag))
        return;
    auto panel = initPanel(GameOverTag, "placard-lg", kGameOverY, false);
    auto field = std::make_shared<plat::ui::TextField>(plat::Rect(329, 140, 335, 40));
    field->setTag(NameFieldTag);
    field->setDelegate(this);
    field->setBackgroundColor(plat::Color::rgba(0, 0, 0, 0));
    field->setBorderStyle(plat::ui::TextBorderStyle::RoundedRect);
    field->setTextColor(plat::Color::black());
    field->setFont(plat::ui::Font::fontWithName("Verdana-Bold", 28));
    field->setPlaceholder(text("EnterNameKey"));
    panel->addSubview(field);
    initHeader(*panel, "GameOverHeaderKey", true);
    initButton(*panel, butBackgroundOff, text("SubmitButtonKey"), SubmitButtonTag, 329, 200, 335, 65);
    // The tags of both buttons are case labels in buttonPress: SubmitButtonTag leads to
    // submitName, 30 back to the main menu.
    initButton(*panel, butBackgroundOff, text("MainMenuButtonKey"), 30, 329, 275, 335, 65);
}

void MenuViewController::showGameOver() {
    animateObject(viewWithTag(GameOverTag), "gameOver", 0.3, 0, static_cast<int>(GameGlobals.screenCentreX),
                  static_cast<int>(kGameOverY), 1);
}

// ---- the name field ------------------------------------------------------------------------

void MenuViewController::textFieldDidBeginEditing(plat::ui::TextField& field) {
    // A verdict left from an earlier edit must not count for this one, so submitName refuses until
    // an edit has been judged again.
    _validUserName = false;
    field.setPlaceholder("");
}

bool MenuViewController::shouldChangeCharactersInRange(plat::ui::TextField& field, plat::ui::TextRange range,
                                                       const std::string& replacement) {
    // The return value decides whether the edit goes in; the verdict on the name comes back
    // separately through _validUserName.
    return NameField::shouldChangeCharacters(field.text(), range.location, range.length, replacement,
                                             _validUserName);
}

void MenuViewController::textFieldDidEndEditing(plat::ui::TextField& field) {
    if (field.text().empty())
        field.setPlaceholder(text("EnterNameKey"));
}

// Return only ends the editing. The score is saved by the Submit button alone.
bool MenuViewController::textFieldShouldReturn(plat::ui::TextField& field) {
    field.resignFirstResponder();
    return true;
}

void MenuViewController::submitName() {
    auto* field = dynamic_cast<plat::ui::TextField*>(viewWithTag(NameFieldTag));
    // The last edit's verdict, and the name itself: the field's text can also have been set
    // without an edit, and an empty name is never stored.
    if (!field || !_validUserName || !NameField::isValidName(field->text()))
        return;
    field->resignFirstResponder();
    saveArcadeScore();
}

// ---- the challenge mail ----------------------------------------------------------------------

void MenuViewController::launchMailApp() {
    // The connection is tested before the mail account, so a device with neither shows only the
    // connection alert.
    if (!connectedToInternet()) {
        alertNoConnection();
        return;
    }
    if (!plat::Mail::canSendMail()) {
        alertNoEmail();
        return;
    }
    plat::Mail::Message mail;
    mail.subject = text("ChallengeAFriendSubjectKey");
    // The closing asterisks belong to each mark. They keep this one from matching the start of the
    // longer GAMENAMENOTRADE mark in the body, so the order of these replacements does not matter
    // for that pair.
    replaceAll(mail.subject, "**GAMENAME**", text("GameNameIpadKey"));
    replaceAll(mail.subject, "**DEVICE**", text("DeviceIpadKey"));
    mail.body = text("ChallengeAFriendBodyKey");
    replaceAll(mail.body, "**APPSTOREURL**", productStoreLink());
    replaceAll(mail.body, "**DEVICE**", text("DeviceIpadKey"));
    replaceAll(mail.body, "**GAMENAME**", text("GameNameIpadKey"));
    replaceAll(mail.body, "**GAMENAMENOTRADE**", text("GameNameIpadNoTradeKey"));
    replaceAll(mail.body, "**ALTDEVICE**", text("DeviceIphoneKey"));
    replaceAll(mail.body, "**ALTNAME**", text("GameNameIphoneKey"));
    mail.isHTML = true;
    // The composer can outlast this controller. The weak pointer lets the callback find out and do
    // nothing, instead of using a destroyed menu.
    std::weak_ptr<MenuViewController> self = weak_from_this();
    plat::Mail::compose(mail, [self](plat::Mail::Result result) {
        auto menu = self.lock();
        if (!menu)
            return;
        if (result == plat::Mail::Result::Failed)
            menu->alertNoEmail(); // the mail program would not start: the mail is not sent
        // Reached after a failure too, so a failed mail gives both the alert and a "fail" event.
        menu->mailComposeController(result);
    });
}

void MenuViewController::mailComposeController(plat::Mail::Result result) {
    const char* status = nullptr;
    switch (result) {
    case plat::Mail::Result::Cancelled:
        status = "cancel";
        break;
    case plat::Mail::Result::Saved:
        status = "save";
        break;
    case plat::Mail::Result::Sent:
        status = "sent";
        break;
    case plat::Mail::Result::Failed:
        status = "fail";
        break;
    }
    // Still null only for a value outside the four results; then no event is sent.
    if (!status)
        return;
    const plat::Value parameters{{"status", status}};
    trackEvent(kMailStatusEvent, &parameters);
}

} // namespace menus
