// The screens of the menu controller: main menu, modes, options, pause, info, more games, and
// the title images shown with the first two.
#include <algorithm>
#include <cctype>

#include "game/GameGlobals.h"
#include "game/MainAppDelegate.h"
#include "game/PingPongCore.h"
#include "menus/MenuViewController.h"
#include "menus/PageTemplate.h"
#include "menus/moregamesTableViewController.h"
#include "platform/Bundle.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/Slider.h"
#include "platform/ui/Switch.h"
#include "platform/ui/View.h"
#include "platform/ui/WebView.h"

namespace menus {

using game::GameGlobals;
using plat::ui::TextAlignment;
using plat::ui::View;

namespace {

// These heights are panel centres, as given to setCenter, and not top edges. Opening, closing and
// parking a panel use the same value, so it moves sideways only.
constexpr double kPanelY = 470;      // small panels
constexpr double kLargePanelY = 394; // large panels
constexpr double kLadderY = 462;
// The width is centred on the 584-wide small panel: (584 - 335) / 2 is 124.5, hence x = 125 in the
// screens below. Rows 75 apart leave a gap of 10 between buttons 65 high.
constexpr double kButtonWidth = 335;
constexpr double kButtonHeight = 65;
// Three icons starting at x = 125, 239 and 353 span 125 to 459, about the width of one button.
constexpr double kIconWidth = 106;
constexpr double kIconHeight = 67;

// The transparent background works together with the clear, non-opaque web view in initInfo, so
// the panel's picture shows behind the text.
constexpr const char* kInfoCSSBody = "body {font-family: Verdana;font-size:18px;line-height:26px;margin: 0;"
                                     "padding: 0;background-color:transparent;color:#FFFFFF;}";
constexpr const char* kInfoCSSDiv = "padding:0 80px 0 80px;";
// The relative image name is resolved against the base folder that setupInfoWebView passes along
// with the page.
constexpr const char* kInfoFlagIcon = "<img src=\"flag0.png\" width=\"91\" height=\"45\" border=\"0\">";

} // namespace

// ---- panels ------------------------------------------------------------------------------

std::shared_ptr<plat::ui::ImageView> MenuViewController::initPanel(int tag, const std::string& imageName,
                                                                   double y, bool interactive) {
    // Any name other than "placard-lg" gets the small picture.
    const plat::Image& art = imageName == "placard-lg" ? placardLGImage : placardSMImage;
    auto panel = std::make_shared<plat::ui::ImageView>(art);
    // Without a picture the panel is given its size by hand, because the labels and buttons inside
    // are placed for 992 x 600 or 584 x 470.
    if (art.isNull())
        panel->setBounds(
            plat::Rect(0, 0, imageName == "placard-lg" ? 992 : 584, imageName == "placard-lg" ? 600 : 470));
    // New panels wait off screen to the right, at the same x that slideOut uses. On a screen 1024
    // wide the centre is at 2048, so even a 992-wide panel starts at 1552, beyond the edge.
    panel->setCenter({2.0 * GameGlobals.screenWidth, y});
    panel->setTag(tag);
    panel->setUserInteractionEnabled(interactive);
    view_->addSubview(panel);
    return panel;
}

// The label is as wide as its panel, so centring the text centres it on the panel. `large` must
// therefore match the picture that initPanel was given.
void MenuViewController::initHeader(View& panel, const std::string& key, bool large) {
    if (large)
        initLabel(panel, -1, text(key), plat::Color::white(), 0, 11, 992, 26, 20, TextAlignment::Center,
                  GameGlobals.labelFontName, false);
    else
        initLabel(panel, -1, text(key), plat::Color::white(), 2, 11, 584, 25, 18, TextAlignment::Center,
                  GameGlobals.labelFontName, false);
}

// The resting place of each panel, shared by slideIn and slideOut. A new large panel needs its tag
// listed here; otherwise it takes the small panels' place at the menu centre.
plat::Point MenuViewController::shownCentre(int tag) const {
    const game::Globals& g = GameGlobals;
    switch (tag) {
    case InfoTag:
    case GameOverTag:
    case FlagSelectTag:
    case EquipmentTag:
    case StatsTag:
        return {g.screenCentreX, kLargePanelY};
    case LadderTag:
        return {g.screenCentreX, kLadderY};
    case UpgradesTag:
        return {g.screenCentreX, g.screenCentreY};
    default:
        return {g.menuCentreX, kPanelY};
    }
}

// Sends the panel back to where initPanel parks it, at its own height. A panel that has not been
// built yet is ignored.
void MenuViewController::slideOut(int tag) {
    View* v = viewWithTag(tag);
    if (!v)
        return;
    animateObject(v, "out", 0.5, 0, static_cast<int>(2 * GameGlobals.screenWidth),
                  static_cast<int>(shownCentre(tag).y), 1);
}

// The delay lets a caller hold this panel back while another one leaves, which takes slideOut half
// a second.
void MenuViewController::slideIn(int tag, double delay) {
    View* v = viewWithTag(tag);
    if (!v)
        return;
    const plat::Point at = shownCentre(tag);
    animateObject(v, "in", 0.5, delay, static_cast<int>(at.x), static_cast<int>(at.y), 1);
}

// ---- main menu and modes -----------------------------------------------------------------

void MenuViewController::initMainMenu() {
    auto logo = std::make_shared<plat::ui::ImageView>(image("title_ball_0").value_or(plat::Image{}));
    // fadeInTitleImages and fadeOutTitleImages repeat this position and the paddle's below. Change
    // them together, or the pictures will drift while they fade.
    logo->setCenter({211, 364});
    // Both title pictures stay hidden until showTitle.
    logo->setHidden(true);
    logo->setTag(TitleLogoTag);
    view_->addSubview(logo);
    auto paddle = std::make_shared<plat::ui::ImageView>(image("title_paddle_10").value_or(plat::Image{}));
    paddle->setCenter({860, 261});
    paddle->setHidden(true);
    paddle->setTag(TitlePaddleTag);
    view_->addSubview(paddle);

    auto panel = initPanel(MainMenuTag, "placard-sm", kPanelY, true);
    panel->setClipsToBounds(true);
    initHeader(*panel, "MainMenuHeaderKey", false);
    // The number after the caption is the button's tag. showModes finds the store button by its
    // tag 2, so renumbering here has to be followed there.
    initButton(*panel, butBackgroundOff, text("PlayButtonKey"), 0, 125, 63, kButtonWidth, kButtonHeight);
    initButton(*panel, butBackgroundOff, text("ScoresButtonKey"), 1, 125, 138, kButtonWidth, kButtonHeight);
    initButton(*panel, butBackgroundOff, text("StoreHeaderKey"), 2, 125, 213, kButtonWidth, kButtonHeight);
    // A picture already held in the globals is preferred; otherwise it is looked up by name, and
    // an empty image stands in if there is none.
    const plat::Image options = GameGlobals.optionsButtonImage ? *GameGlobals.optionsButtonImage
                                                               : image("but-options").value_or(plat::Image{});
    initButton(*panel, options, "", 4, 125, 302, kIconWidth, kIconHeight);
    initButton(*panel, image("but-help").value_or(plat::Image{}), "", 5, 239, 302, kIconWidth, kIconHeight);
    initButton(*panel, image("but-moregames").value_or(plat::Image{}), "", 6, 353, 302, kIconWidth,
               kIconHeight);
    initNews();
}

void MenuViewController::initModes() {
    auto panel = initPanel(ModesTag, "placard-sm", kPanelY, false);
    initHeader(*panel, "ModesHeaderKey", false);
    // The tags 7, 10, 16 and 17 are the ones showModes makes visible again. The five rows run from
    // y = 63 to 363 + 65 = 428, inside the panel's height of 470.
    initButton(*panel, butBackgroundOff, text("CareerKey"), 7, 125, 63, kButtonWidth, kButtonHeight);
    initButton(*panel, butBackgroundOff, text("TournamentKey"), 10, 125, 138, kButtonWidth, kButtonHeight);
    initButton(*panel, butBackgroundOff, text("ArcadeKey"), 16, 125, 213, kButtonWidth, kButtonHeight);
    initButton(*panel, butBackgroundOff, text("HeadToHeadKey"), 17, 125, 288, kButtonWidth, kButtonHeight);
    initButton(*panel, butBackgroundOff, text("BackButtonKey"), 18, 125, 363, kButtonWidth, kButtonHeight);
}

void MenuViewController::showModes() {
    // Moves no panel, whatever the name suggests: it makes controls visible again and restores the
    // tournament button's place. Each lookup is guarded because a panel may not have been built
    // yet.
    for (int tag : {36, 37})
        if (View* stats = viewWithTag(StatsTag))
            if (View* v = stats->viewWithTag(tag))
                v->setHidden(false);
    if (View* modes = viewWithTag(ModesTag)) {
        for (int tag : {7, 10, 16, 17})
            if (View* v = modes->viewWithTag(tag))
                v->setHidden(false);
        // The same frame that initModes gives this button; keep the two in step.
        if (View* tournament = modes->viewWithTag(10))
            tournament->setFrame(plat::Rect(125, 138, kButtonWidth, kButtonHeight));
    }
    if (View* menu = viewWithTag(MainMenuTag))
        if (View* store = menu->viewWithTag(2))
            store->setHidden(false);
}

// ---- options and pause -------------------------------------------------------------------

void MenuViewController::initOptions() {
    auto panel = initPanel(OptionsTag, "placard-sm", kPanelY, false);
    const std::string& font = GameGlobals.labelFontName;
    // The music and sound labels carry tags because moveSwitches carries them to the pause panel.
    // The difficulty label below has none: the pause panel builds its own.
    initLabel(*panel, MusicLabelTag, text("GameMusicToggleKey"), plat::Color::white(), 114, 65, 225, 27, 16,
              TextAlignment::Left, font, false);
    initLabel(*panel, SfxLabelTag, text("SfxToggleKey"), plat::Color::white(), 114, 120, 225, 27, 16,
              TextAlignment::Left, font, false);
    initLabel(*panel, -1, text("DifficultySliderKey"), plat::Color::white(), 114, 175, 225, 27, 16,
              TextAlignment::Left, font, false);

    // Each switch is on while its key is not 1.
    struct Toggle {
        int tag;
        double y;
        const char* key;
        void (MenuViewController::*action)();
    };
    // The handlers hold the controller weakly, so a switch does not keep it alive, and a change
    // that arrives after it is gone does nothing.
    std::weak_ptr<MenuViewController> self = weak_from_this();
    for (const Toggle& t : {Toggle{MusicSwitchTag, 63, kSoundOffKey, &MenuViewController::audioToggle},
                            Toggle{SfxSwitchTag, 118, kSFXOffKey, &MenuViewController::sfxToggle}}) {
        // Each switch sits 2 above the y of its label: 63 beside 65, and 118 beside 120.
        auto toggle = std::make_shared<plat::ui::Switch>(plat::Rect(400, t.y, 0, 0));
        toggle->setTag(t.tag);
        toggle->setOn(plat::UserDefaults::standardUserDefaults().integerForKey(t.key) != 1);
        toggle->addTarget(
            [self, action = t.action](plat::ui::Control&) {
                if (auto c = self.lock())
                    ((*c).*action)();
            },
            plat::ui::ValueChanged);
        panel->addSubview(toggle);
    }

    initDifficultySlider(*panel, OptionsSliderTag);
    initHeader(*panel, "OptionsHeaderKey", false);
    initButton(*panel, butBackgroundOff, text("BackButtonKey"), 22, 125, 380, kButtonWidth, kButtonHeight);
}

// Called once for the options panel and once for the pause panel. Both sliders start from the same
// global; the tag is what tells them apart in diffSliderChanged.
void MenuViewController::initDifficultySlider(View& panel, int tag) {
    std::weak_ptr<MenuViewController> self = weak_from_this();
    auto slider = std::make_shared<plat::ui::Slider>(plat::Rect(360, 173, 150, 20));
    slider->setTag(tag);
    slider->setMinimumValue(0);
    slider->setMaximumValue(game::MainAppDelegate::kDifficultyMax);
    slider->setValue(GameGlobals.difficulty);
    slider->addTarget(
        [self](plat::ui::Control& sender) {
            if (auto c = self.lock())
                c->diffSliderChanged(sender);
        },
        plat::ui::ValueChanged);
    panel.addSubview(slider);
}

// The space above the difficulty row is left free on purpose: moveSwitches brings the music and
// sound rows there, at y = 63 to 147, when the game is paused.
void MenuViewController::initPause() {
    auto panel = initPanel(PauseTag, "placard-sm", kPanelY, true);
    initLabel(*panel, -1, text("DifficultySliderKey"), plat::Color::white(), 114, 175, 225, 27, 16,
              TextAlignment::Left, GameGlobals.labelFontName, false);
    initDifficultySlider(*panel, PauseSliderTag);
    initHeader(*panel, "PauseHeaderKey", false);
    initButton(*panel, butBackgroundOff, text("ContinueButtonKey"), 26, 125, 305, kButtonWidth,
               kButtonHeight);
    initButton(*panel, butBackgroundOff, text("QuitMainMenuButtonKey"), 27, 125, 380, kButtonWidth,
               kButtonHeight);
}

void MenuViewController::moveSwitches(int panelTag) {
    View* panel = viewWithTag(panelTag);
    if (!panel)
        return;
    // There is one set of these four controls for two panels. They are searched from the root view
    // because either panel may hold them, and they keep their positions since both panels use the
    // same small layout.
    for (int tag : {MusicLabelTag, MusicSwitchTag, SfxLabelTag, SfxSwitchTag}) {
        if (View* v = view_->viewWithTag(tag))
            panel->addSubview(v->shared_from_this());
    }
}

void MenuViewController::showPause() {
    // The game is paused before anything moves on screen. Without a running core the panel still
    // opens.
    if (GameGlobals.core)
        GameGlobals.core->setState(game::RunStatePaused);
    // The switches must be in place before the panel slides in, or it would appear without its
    // music and sound rows.
    moveSwitches(PauseTag);
    setViewHidden(PauseTag, false);
    if (View* pause = viewWithTag(PauseTag))
        animateObject(pause, "pause", 0.3, 0, static_cast<int>(GameGlobals.menuCentreX),
                      static_cast<int>(kPanelY), 1);
    fadeInTitleImages();
}

// The counterpart of the move in showPause: until this runs, the music and sound rows are still on
// the pause panel and missing from the options.
void MenuViewController::resetOptions() {
    moveSwitches(OptionsTag);
}

// Carries one slider's value to the global, to the other slider and to the store, in that order. A
// sender that is not a slider is ignored.
void MenuViewController::diffSliderChanged(View& sender) {
    auto* slider = dynamic_cast<plat::ui::Slider*>(&sender);
    if (!slider)
        return;
    GameGlobals.difficulty = slider->value();
    const int other = sender.tag() == OptionsSliderTag ? PauseSliderTag : OptionsSliderTag;
    // The other panel may not exist yet. The cast of a null view is null as well, so the update is
    // simply skipped.
    if (auto* twin = dynamic_cast<plat::ui::Slider*>(viewWithTag(other)))
        twin->setValue(GameGlobals.difficulty);
    setDifficulty();
}

// Stores whatever the global holds, so the global has to be updated before this is called.
void MenuViewController::setDifficulty() {
    plat::UserDefaults::standardUserDefaults().setFloat(kDifficultyKey, GameGlobals.difficulty);
}

// Every mode other than 0 and 1 takes the arcade title, so an unexpected statsMode still gets a
// heading.
std::string MenuViewController::getModeName() const {
    switch (GameGlobals.statsMode) {
    case 0:
        return text("CareerTitleKey");
    case 1:
        return text("TournamentTitleKey");
    default:
        return text("ArcadeTitleKey");
    }
}

// ---- title images ------------------------------------------------------------------------

void MenuViewController::showTitle() {
    setViewHidden(TitleLogoTag, false);
    setViewHidden(TitlePaddleTag, false);
}

// The title pictures are made visible first because initMainMenu builds them hidden. The panel
// then comes in from its parking place while the footer goes to the middle of the screen at y =
// 736.
void MenuViewController::showMainMenu() {
    showTitle();
    const game::Globals& g = GameGlobals;
    animateObject(viewWithTag(MainMenuTag), "mainMenu", 0.3, 0, static_cast<int>(g.menuCentreX),
                  static_cast<int>(kPanelY), 1);
    animateObject(viewWithTag(FooterTag), "footer", 0.5, 0, static_cast<int>(g.screenWidth / 2), 736, 1);
}

// The positions are the resting ones, so the pictures fade where they stand. The 0.4 delay lets
// the panel movement begin first.
void MenuViewController::fadeInTitleImages() {
    const game::Globals& g = GameGlobals;
    animateObject(viewWithTag(TitleLogoTag), "titleIn", 0.5, 0.4, 211, 364, 1);
    animateObject(viewWithTag(TitlePaddleTag), "titleIn", 0.5, 0.4, 860, 261, 1);
    animateObject(viewWithTag(FooterTag), "titleIn", 0.5, 0.4, static_cast<int>(g.screenWidth / 2), 736, 1);
}

void MenuViewController::fadeOutTitleImages() {
    const game::Globals& g = GameGlobals;
    animateObject(viewWithTag(TitleLogoTag), "titleOut", 0.5, 0, 211, 364, 0);
    animateObject(viewWithTag(TitlePaddleTag), "titleOut", 0.5, 0, 860, 261, 0);
    // The footer leaves by moving to 20 below the screen's height, unlike the two pictures, whose
    // last argument drops to 0.
    animateObject(viewWithTag(FooterTag), "titleOut", 0.5, 0, static_cast<int>(g.screenWidth / 2),
                  static_cast<int>(g.screenHeight + 20), 1);
}

// A flag of 0 means the main menu, anything else the modes panel. The delay of 0.3 equals the time
// removeTitleImages takes, so a swap started in one go has the old panel gone before the new one
// moves.
void MenuViewController::addTitleImages(int flag) {
    const int tag = flag ? ModesTag : MainMenuTag;
    animateObject(viewWithTag(tag), flag ? "modes" : "mainMenu", 0.5, 0.3,
                  static_cast<int>(GameGlobals.menuCentreX), static_cast<int>(kPanelY), 1);
    fadeInTitleImages();
}

// Use the same flag here as for addTitleImages, since it chooses which of the two panels is sent
// back to its parking place.
void MenuViewController::removeTitleImages(int flag) {
    const int tag = flag ? ModesTag : MainMenuTag;
    animateObject(viewWithTag(tag), flag ? "modes" : "mainMenu", 0.3, 0,
                  static_cast<int>(2 * GameGlobals.screenWidth), static_cast<int>(kPanelY), 1);
    fadeOutTitleImages();
}

// ---- info and more games -----------------------------------------------------------------

void MenuViewController::initInfo() {
    // Built once; later calls return here, so setupInfoWebView can call this each time without
    // adding a second panel.
    if (viewWithTag(InfoTag))
        return;
    auto panel = initPanel(InfoTag, "placard-lg", kLargePanelY, false);
    initHeader(*panel, "InfoHeaderKey", true);
    auto web = std::make_shared<plat::ui::WebView>(plat::Rect(20, 50, 950, 465));
    web->setTag(InfoWebViewTag);
    web->setBackgroundColor(plat::Color::clear());
    web->setOpaque(false);
    // The controller is told when the page has loaded, and webViewDidFinishLoad then hides the
    // text drawn in its place.
    web->setDelegate(this);
    panel->addSubview(web);
    // WebKit takes seconds to start the first time; until the page shows, the same text is
    // drawn by us at once (and stays where no web engine can run).
    auto standIn = std::make_shared<plat::ui::Label>(plat::Rect(100, 50, 790, 465));
    standIn->setTag(InfoTextTag);
    standIn->setText(infoPlainText(text("InfoTextFullKey")));
    standIn->setTextColor(plat::Color::white());
    standIn->setFont(plat::ui::Font::fontWithName("Verdana", 15));
    // Zero lines means no limit, so the text wraps to as many lines as it needs.
    standIn->setNumberOfLines(0);
    standIn->setLineBreakMode(plat::ui::LineBreakMode::WordWrap);
    standIn->setAdjustsFontSizeToFitWidth(true);
    standIn->setMinimumScaleFactor(0.7);
    const plat::Size fits = standIn->sizeThatFits({790, 465});
    // The label takes the height of its text, up to 465: text needing 300 gets 300, text needing
    // 600 gets 465 and relies on the font shrinking, down to 0.7 of its size.
    standIn->setFrame(plat::Rect(100, 50, 790, std::min(465.0, fits.height)));
    panel->addSubview(standIn);
    // Added after the web view and the text, so the shadow lies over the lower end of both.
    auto shadow = std::make_shared<plat::ui::ImageView>(scoreShadow);
    shadow->setCenter({493, 509});
    panel->addSubview(shadow);
    initButton(*panel, butBackgroundOff, text("BackButtonKey"), 24, 329, 525, kButtonWidth, kButtonHeight);
}

std::string MenuViewController::fileURLForDirectory(const std::string& path) {
    // The platform's file URL escapes "%", "#", "?", spaces and non-ASCII names, so they survive
    // as the same folder; the page's base needs the trailing "/".
    std::string url = plat::Paths::fileURLForPath(path);
    // Without the final slash a relative name is resolved against the parent folder: from
    // ".../res" the page would look for flag0.png beside res and not in it. back() needs a URL
    // that is not empty.
    if (url.back() != '/')
        url += '/';
    return url;
}

std::string MenuViewController::infoHTML() const {
    std::string html = readPageTemplate("info");
    // A missing template yields an empty page rather than one made of leftovers.
    if (html.empty())
        return {};
    // The text goes in first so that placeholders inside it, such as a version mark, are filled by
    // the later replacements.
    replaceAll(html, "**INFOTEXT**", text("InfoTextFullKey"));
    replaceAll(html, "**CSSBODY**", kInfoCSSBody);
    replaceAll(html, "**CSSDIV**", kInfoCSSDiv);
    replaceAll(html, "**FLAGICON**", kInfoFlagIcon);
    replaceAll(html, "**VERSION**", kInfoVersion);
    return html;
}

// Copies the characters outside tags and collects each tag's name in lower case to decide on line
// breaks. "<p>Hi<br>you</p>" becomes "Hi", a newline, "you" and two newlines; the two at the end
// are then removed.
std::string MenuViewController::infoPlainText(const std::string& html) {
    std::string plain;
    bool inTag = false;
    std::string tag;
    for (char c : html) {
        if (inTag) {
            if (c == '>') {
                inTag = false;
                // A heading and a paragraph end their line; a paragraph leaves a blank one.
                if (tag == "/h2" || tag == "/p" || tag == "br" || tag == "br/")
                    plain += tag == "/p" ? "\n\n" : "\n";
            } else {
                // The cast matters: tolower is undefined for negative values, which bytes outside
                // ASCII have where char is signed.
                tag += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
        } else if (c == '<') {
            inTag = true;
            tag.clear();
        } else {
            plain += c;
        }
    }
    // Entities are decoded after the tags are gone, so a "<" that came from "&lt;" is kept as text
    // and not taken for the start of a tag.
    replaceAll(plain, "&amp;", "&");
    replaceAll(plain, "&lt;", "<");
    replaceAll(plain, "&gt;", ">");
    replaceAll(plain, "&quot;", "\"");
    // The last paragraph leaves blank lines that would otherwise add to the height measured in
    // initInfo.
    while (!plain.empty() && plain.back() == '\n')
        plain.pop_back();
    return plain;
}

// Checks the tag so that another web view sharing this delegate does not hide the info text.
void MenuViewController::webViewDidFinishLoad(plat::ui::WebView& webView) {
    if (webView.tag() == InfoWebViewTag)
        if (plat::ui::View* standIn = viewWithTag(InfoTextTag))
            standIn->setHidden(true);
}

// Builds the panel if needed and loads the page again on each call. Until the page is ready,
// either its earlier picture or the plain text is on show.
void MenuViewController::setupInfoWebView() {
    initInfo();
    if (auto* web = dynamic_cast<plat::ui::WebView*>(viewWithTag(InfoWebViewTag))) {
        // A page drawn before keeps its picture while it loads again.
        if (plat::ui::View* standIn = viewWithTag(InfoTextTag))
            standIn->setHidden(web->hasSnapshot());
        // The base is the resource folder, where the page's flag picture is looked up.
        web->loadHTMLString(infoHTML(), fileURLForDirectory(plat::Bundle::mainBundle().resourcePath()));
    }
}

// Like the info panel, this is built once; a repeated call leaves the existing table alone.
void MenuViewController::initMoreGames() {
    if (viewWithTag(MoreGamesTag))
        return;
    auto panel = initPanel(MoreGamesTag, "placard-sm", kPanelY, true);
    moreGamesTable = moregamesTableViewController::initMoreGamesTable(51, 58, 480, 300);
    moreGamesTable->setBgColor(plat::Color::clear());
    // The handler keeps a plain pointer, so the delegate has to outlive the table. Without a
    // delegate no tracker is set, and the table works untracked.
    if (game::MainAppDelegate* d = delegate_)
        moreGamesTable->setTracker([d](const plat::Value& game) { d->trackMoreGames(game); });
    panel->addSubview(moreGamesTable->view());
    // Added after the table so that it lies over the rows: the table ends at y = 58 + 300 = 358,
    // and the shadow is centred at 351.
    auto shadow = std::make_shared<plat::ui::ImageView>(image("mg-shadow").value_or(plat::Image{}));
    shadow->setCenter({291, 351});
    panel->addSubview(shadow);
    initHeader(*panel, "MoreGamesHeaderKey", false);
    initButton(*panel, butBackgroundOff, text("BackButtonKey"), 25, 125, 372, kButtonWidth, kButtonHeight);
}

} // namespace menus
