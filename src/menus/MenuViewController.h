#pragma once
// The menu controller: the one controller behind every screen outside the match, and the game's
// single owner of sound and analytics.
//
// Its view is the full-screen title background. Every screen is a subview of it, found by its
// integer tag, built once at start-up and parked off-screen to the right until a button slides
// it in. All buttons reach one dispatcher, buttonPress(), that switches on the tag. At the end of
// construction the title animation plays (48 ticks of 1/30 s) and ends in the main menu.
//
// Sound: it opens the default audio device with a current context, sets the audio session's
// behaviour, makes the 28-voice effects channel and the music track, decodes the game's 17
// effects once into GameGlobals, and plays effects, match music and anthems, honouring the
// player's "SFXOff" and "SoundOff" switches on every play. Without a sound device initSoundEngine
// says so in one line, makes no effects channel or buffers, and every effect does nothing; the
// audio session still gets its behaviour and the music track is made, so the music queries
// answer.
//
// The game reaches the menus through game::MenuLink; the menus reach the game through the
// application delegate and GameGlobals.core. Main thread only.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "game/AppServices.h"
#include "platform/Mail.h"
#include "platform/NotificationCenter.h"
#include "platform/ValueFwd.h"
#include "platform/gfx/Geometry.h"
#include "platform/gfx/Image.h"
#include "platform/ui/AlertView.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/TextField.h"
#include "platform/ui/WebView.h"

namespace audio {
class ALBuffer;
class ALSource;
class SNDAudioTrack;
} // namespace audio

namespace plat {
class MusicPlayer;
class Timer;
namespace ui {
class Button;
class GestureRecognizer;
class ImageView;
class Label;
class PageControl;
enum class TextAlignment;
enum class AnimationCurve;
} // namespace ui
} // namespace plat

namespace game {
class MainAppDelegate;
class MatchEnd;
class WindowViewController;
} // namespace game

namespace menus {

class GKManager;
class InAppPurchaseManager;
class Reachability;
class moregamesTableViewController;

class MenuViewController : public game::MenuLink,
                           public plat::ui::AlertViewDelegate,
                           public plat::ui::WebViewDelegate,
                           public plat::ui::TextFieldDelegate,
                           public plat::ui::ScrollViewDelegate,
                           public std::enable_shared_from_this<MenuViewController> {
public:
    // Screens (views of the controller's view, found by tag).
    enum Screen : int {
        TitleLogoTag = 53,
        TitlePaddleTag = 54,
        MainMenuTag = 55,
        FooterTag = 56,
        ModesTag = 57,
        OptionsTag = 58,
        InfoTag = 59,
        MoreGamesTag = 60,
        FlagSelectTag = 61,
        EquipmentTag = 66,
        LadderTag = 67,
        PauseTag = 70,
        GameOverTag = 71,
        StatsTag = 73,
        NewsPanelTag = 79,
        InfoWebViewTag = 80,
        UpgradesTag = 83,
    };
    // Views inside the screens.
    enum Control : int {
        MusicLabelTag = 147,
        SfxLabelTag = 148,
        MusicSwitchTag = 9000,
        SfxSwitchTag = 9001,
        OptionsSliderTag = 100,
        PauseSliderTag = 101,
        NewsLineTag = 95,
        NewsUpArrowTag = 49,
        NewsDownArrowTag = 50,
        NewsHeaderTag = 146,
        NewsCountTag = 99,
        CareerBoardTag = 74,
        TournBoardTag = 75,
        ArcadeBoardTag = 76,
        ScoreBoxTag = 77,
        ScoreValueTag = 8003,
        StatsHeaderTag = 8004,
        InfoTextTag = 8005, // the help text, drawn by us until the web page shows
    };
    // Alert tags.
    enum Alert : int {
        AlertBGMusic = 1,
        AlertClearScores = 3,
        AlertNoConnection = 4,
        AlertNoScores = 5,
        AlertNoEmail = 6,
        AlertQuit = 7,
        AlertNoInApp = 8,
        AlertNotEnoughCogs = 9,
        AlertInvalidSelection = 10,
        AlertFreeFB = 11,
    };
    // Animation contexts.
    static constexpr long kContextPlain = 96;
    static constexpr long kContextPaddleEditClosed = 102;
    static constexpr long kContextStatsClosed = 140;
    static constexpr long kContextStatLinkOpened = 141;

    static constexpr int kEffectsChannelSources = 28;
    static constexpr int kMusicKindMatch = 1; // any other kind plays the player's anthem
    // The device music player's playback state that gives its music priority over ours.
    static constexpr int kPlaybackStatePlaying = 1;
    static constexpr const char* kSoundOffKey = "SoundOff";
    static constexpr const char* kLastSoundOffKey = "LastSoundOff";
    static constexpr const char* kSFXOffKey = "SFXOff";
    static constexpr const char* kLastSFXOffKey = "LastSFXOff";
    static constexpr const char* kDifficultyKey = "difficulty";
    static constexpr const char* kUpgradePointsKey = "UpgradePoints";
    static constexpr const char* kLifetimePointsKey = "LifetimePoints";
    static constexpr const char* kAnalyticsKey = "ZT7RQW2KXB9MNV4PLC8H";
    static constexpr const char* kInfoVersion = "V20170302a";
    static constexpr int kTitleBallFrames = 25;
    static constexpr int kTitlePaddleFrames = 11;
    static constexpr double kTitleAnimDelay = 1.0;
    static constexpr double kTitleAnimInterval = 1.0 / 30;

    struct AnimFrame {
        int width;
        int height;
        float x;
        float y;
    };

    // The sound half alone (tests of the sound hooks): no screens, no delegate.
    MenuViewController();
    // `delegate` may be null (tests): the hooks that reach it do nothing then.
    MenuViewController(game::WindowViewController* rootViewController, game::MainAppDelegate* delegate);
    ~MenuViewController() override;
    MenuViewController(const MenuViewController&) = delete;
    MenuViewController& operator=(const MenuViewController&) = delete;

    // Builds everything, in the start-up order, and starts the title animation. Once.
    void initMenu(bool unused = false);
    // The view, the shared images and every screen (part of initMenu; benchmarks time it alone).
    void buildScreens();
    void didReceiveMemoryWarning();

    // The analytics client the hooks reach; null: events go nowhere.
    void setAnalytics(std::shared_ptr<game::Analytics> analytics) { analytics_ = std::move(analytics); }
    // Tooling: the title animation and the main menu are skipped, and `then` runs on the next
    // turn of the main loop once the menus are built.
    void setTitleSkipped(std::function<void()> then) { skipTitle_ = std::move(then); }
    // Tooling: runs when the title animation has ended in the main menu.
    void setMainMenuShown(std::function<void()> then) { mainMenuShown_ = std::move(then); }
    // The device's music player; by default the desktop's (MPRIS).
    void setMusicPlayer(plat::MusicPlayer* player) { musicPlayer_ = player; }
    // The match's end that the pause screen's Continue and Quit ask; by default the delegate's.
    void setMatchEnd(game::MatchEnd* end) { matchEnd_ = end; }

    // ---- screens -----------------------------------------------------------------------------
    void initMainMenu();
    void initModes();
    void initOptions();
    void initPause();
    void initInfo();
    void initMoreGames();
    void setupInfoWebView();
    // The info page's text and the file URL its images are found under.
    std::string infoHTML() const;
    static std::string fileURLForDirectory(const std::string& path);
    void showModes();
    void showTitle();
    void showMainMenu() override;
    void fadeInTitleImages();
    void fadeOutTitleImages();
    void addTitleImages(int flag);
    void removeTitleImages(int flag);
    void showPause() override;
    void resetOptions() override;
    void diffSliderChanged(plat::ui::View& slider);
    void setDifficulty();
    std::string getModeName() const;
    static std::string appSpotGreystripeApplicationID() { return "7d3f9a2c-5e81-4b06-9c4d-2a8e6f1b3c57"; }

    // ---- widgets and animations ---------------------------------------------------------------
    bool isWideScreen() const;
    std::string getImagePath(const std::string& name) const;
    std::shared_ptr<plat::ui::Label> initLabel(plat::ui::View& parent, int tag, const std::string& text,
                                               const plat::Color& colour, double x, double y, double width,
                                               double height, double fontSize,
                                               plat::ui::TextAlignment alignment, const std::string& fontName,
                                               bool severalLines);
    std::shared_ptr<plat::ui::Label> initLabel(plat::ui::View& parent, int tag, const std::string& text,
                                               const plat::Color& colour, double x, double y, double width,
                                               double height, double fontSize,
                                               plat::ui::TextAlignment alignment, const std::string& fontName,
                                               bool shadow, bool severalLines, bool hidden);
    std::shared_ptr<plat::ui::Button> initButton(plat::ui::View& parent, const plat::Image& background,
                                                 const std::string& title, int tag, double x, double y,
                                                 double width, double height);
    void resetViewPos(int tag, double x, double y);
    void setViewHidden(int tag, bool hidden);
    void animateObject(plat::ui::View* view, const std::string& name, double duration, double delay, int x,
                       int y, double alpha);
    void animateObject(plat::ui::View* view, const std::string& name, double duration, double delay, int x,
                       int y, double alpha, plat::ui::AnimationCurve curve, double rotation, long context);
    void animationEnd(const std::string& name, bool finished, long context);
    plat::ui::View* viewWithTag(int tag) const;

    // ---- buttons ------------------------------------------------------------------------------
    void buttonPress(int tag);
    // A stat board's or the info page's link; false: the web view loads nothing. Only the page's
    // own file is loaded; "career://N" and "tourn://N" with N in 1-40 start a match set-up.
    bool webViewShouldStartLoad(const std::string& url);
    void webViewDidFinishLoad(plat::ui::WebView& webView) override;
    // The help page's text without its markup: paragraphs apart, for a label of our own.
    static std::string infoPlainText(const std::string& html);
    bool shouldStartLoadWithRequest(plat::ui::WebView&, const std::string& url,
                                    plat::ui::NavigationType) override {
        return webViewShouldStartLoad(url);
    }
    void playCareerFromStat(int country);
    void playTournFromStat(int country);

    // ---- title animation and news panel -------------------------------------------------------
    void initTitleAnimIpad();
    void initTitleAnimation();
    void startTitleAnim();
    void animateTitle();
    void initNews();
    void toggleNewsPanel();
    bool titleAnimationRunning() const { return titleTimer_ != nullptr || titleStartCall_ != 0; }
    int titleAnimTicks() const { return titleTicks_; }
    const std::array<AnimFrame, kTitleBallFrames>& titleBallAnim() const { return _titleBallAnim; }
    const std::array<AnimFrame, kTitlePaddleFrames>& titlePaddleAnim() const { return _titlePaddleAnim; }

    // ---- alerts and switches ------------------------------------------------------------------
    void alertBGMusic();
    void alertClearScores();
    void alertNoConnection();
    void alertNoScores();
    void alertNoEmail();
    void alertQuit();
    void alertNoInApp();
    void alertNotEnoughCogs();
    void alertInvalidSelection();
    void alertUnlockItem(int tag);
    void alertFreeFB();
    void alertView(int tag, int buttonIndex); // a button of the alert with that tag was pressed
    void clickedButtonAtIndex(plat::ui::AlertView& alert, int buttonIndex) override;
    void audioToggle();
    void sfxToggle();
    void setSwitches() override;
    // The alerts shown, oldest first (tags), for the tooling.
    const std::vector<int>& alertsShown() const { return alertsShown_; }

    // ---- sound --------------------------------------------------------------------------------
    void initSoundEngine();
    bool soundAvailable() const { return soundAvailable_; }
    // The effect on GameGlobals.effectsChannel unless "SFXOff" is set; the source that plays it,
    // or null (switched off, no free source, no sound).
    std::shared_ptr<audio::ALSource> playSoundOn(const std::shared_ptr<audio::ALBuffer>& buffer);
    std::shared_ptr<audio::ALSource> playSound(const std::shared_ptr<audio::ALBuffer>& buffer, float gain,
                                               float pitch, float pan);
    void playSound(const std::shared_ptr<audio::ALBuffer>& buffer) override { playSoundOn(buffer); }
    // 1: the selected table's music, endlessly; otherwise the player's anthem once. Nothing when
    // "SoundOff" is set or the track already plays; the device music player, when it plays,
    // stops our track instead.
    void playMusic(int kind) override;
    void clearMusicTrack() override;
    void onBackgroundFadeOutComplete() override;
    void onBackgroundFadeInComplete() {}
    void handleMusicPlaying() {}
    bool musicPlaying() const; // GameGlobals.musicTrack as the application delegate asks after it
    void stopMusic();          // stops the track when it plays
    // The device music player's playback state (1 playing).
    int musicPlayerPlaybackState() const;
    static std::string musicFileForKind(int kind); // the file playMusic(kind) plays now

    // ---- analytics ----------------------------------------------------------------------------
    void initTracking();
    void trackEvent(const std::string& name, const plat::Value* parameters = nullptr) override;
    void trackTimedEventStart(const std::string& name) override;
    void trackTimedEventEnd(const std::string& name, const plat::Value* parameters = nullptr) override;

    // ---- the rest of the game's link ----------------------------------------------------------
    std::shared_ptr<plat::ui::View> view() override { return view_; }
    bool hasPauseScreen() const override { return true; }
    void showGameOver() override;
    void showTournament() override;
    void handleSkipButton() override;
    void unlockZub() override;
    void unlockPaddle(int paddle, bool bought) override;
    // A result's records and the board that follows it; book* write the records alone.
    void saveCareer(int opponentCountry, bool won, int pointsFor, int pointsAgainst);
    void saveTourn(int playerCountry, bool won, int pointsFor, int pointsAgainst, int round);
    void bookCareer(int opponentCountry, bool won, int pointsFor, int pointsAgainst) override;
    void bookTourn(int playerCountry, bool won, int pointsFor, int pointsAgainst, int round) override;
    void showCareerStats() override;
    void showTournStats(bool stillIn) override;
    int getUpgradePoints() override;
    void setUpgradePoints(int points) override;
    int getLifetimePoints() override;
    void setLifetimePoints(int points) override;
    void updatePointsLabel(int points) override;
    void closeStore() override;
    void completeTransaction(const std::string& productId) override;
    void setupInApp() override;
    void reportQueuedAchievements() override;

    // ---- progress records ---------------------------------------------------------------------
    void initDefaultCountryLocks();
    void initDefaultArcadeScores();
    int isCountryLocked(int row);
    void setCountryIsLocked(int row, int state);
    // The one writer of a "Countries" row: the row index, then the 36 values in key order.
    void updateCountryLockList(const std::array<int32_t, 37>& values);
    static int getStatValue(int star, int slot, int value);
    void saveCareerStats(int opponentCountry, bool won, int pointsFor, int pointsAgainst);
    void saveTournStats(int playerCountry, bool won, int pointsFor, int pointsAgainst, int round);
    void unlockCountry(int country, bool bought, int lockState);
    static int getPaddleFromCountry(int country);
    static std::string getAchievementCategory(int paddle, int country);
    bool earnedAchievement(int row);
    void saveArcadeScore();
    void storeArcadeScore(const std::string& name, int score);
    void clearScores();
    int getModeScore();
    // The game service gateway (the process-wide one unless a test gives its own).
    GKManager& gkManager();
    void setGKManager(GKManager* manager) { gkManager_ = manager; }
    struct Banner {
        std::string title;
        std::string image;
    };
    // Unlock banners handed to the banner queue, oldest first, for the tooling.
    const std::vector<Banner>& bannersShown() const { return bannersShown_; }

    // ---- stats screen -------------------------------------------------------------------------
    void initStats();
    void initCareerStatBoard();
    void initTournStatBoard();
    void initArcadeStatBoard();
    void setupStatViews(int board);
    void showStats(int board);
    void changeScoreboard(int step);
    void setStatsScore(int score);
    static std::string formatIntWithCommas(int value);
    static std::string escapeHTML(const std::string& text);
    // The one review-prompt hook of the stats screen: promptForReview 0.6 s after it slides in
    // when GameGlobals.reviewPromptDue is set.
    static constexpr double kReviewPromptDelay = 0.6;
    // The page last loaded into a board's web view (tags 74-76), for the tooling.
    std::string boardHTML(int tag) const {
        auto it = lastBoardHTML_.find(tag);
        return it == lastBoardHTML_.end() ? std::string() : it->second;
    }
    // ---- network, review prompt and Cogs purchases ---------------------------------------------
    static constexpr const char* kStoreItemNumber = "604417702";
    bool connectedToInternet();
    void promptForReview();
    InAppPurchaseManager* purchaserObject() const { return purchaser.get(); }

    // ---- game over, challenge mail, sibling game and more games -------------------------------
    static constexpr int NameFieldTag = 9006;
    static constexpr int SubmitButtonTag = 28;
    static constexpr int ZubPanelTag = 143;
    static constexpr int ZubYesTag = 144;
    static constexpr int ZubNoTag = 145;
    static constexpr int kZubTable = 23;
    static constexpr const char* kDownloadZubKey = "DownloadZub";
    static constexpr const char* kZubStoreItemNumber = "731905468";
    // The game's own page in the store, with the maker's affiliate token (the challenge mail).
    static std::string productStoreLink();
    static std::string zubStoreLink();
    void initGameOver();
    // The name field's rules (tag 9006): whether the last edit left a name that may be submitted.
    bool validUserName() const { return _validUserName; }
    void textFieldDidBeginEditing(plat::ui::TextField& field) override;
    bool shouldChangeCharactersInRange(plat::ui::TextField& field, plat::ui::TextRange range,
                                       const std::string& replacement) override;
    void textFieldDidEndEditing(plat::ui::TextField& field) override;
    bool textFieldShouldReturn(plat::ui::TextField& field) override;
    void submitName(); // button 28
    void launchMailApp();
    void mailComposeController(plat::Mail::Result result); // the mail program's answer
    int isZubDownloaded();
    void getZub();
    void initZubUpsell();
    moregamesTableViewController* moreGamesTableController() const { return moreGamesTable.get(); }
    // ---- selection screens and tournament ladder -----------------------------------------------
    // (The flag scroller, its frame, dots and locks, the item views and the Cogs bank are named
    // with the upgrades screen's views below.)
    enum SelectionTag : int {
        OpponentHeaderTag = 62,
        TeamHeaderTag = 63,
        FlagArrowLeftTag = 84,
        FlagArrowRightTag = 85,
        EquipmentFrameTag = 117,
        EquipmentOverlayTag = 118,
        PaddleSelectorTag = 127,
        TableSelectorTag = 128,
        BallSelectorTag = 129,
        PaddleContentTag = 124,
        TableContentTag = 125,
        BallContentTag = 126,
        FlagCellTag = 2100,   // + country
        FlagNameTag = 2300,   // + country
        FlagPriceTag = 2500,  // + country
        FlagStarsTag = 2600,  // + country
        FlagButtonTag = 2800, // + country
        TrophyTag = 72,
        TournamentSelectorTag = 81,
        TournamentLabelTag = 90,
        MatchHeaderTag = 8001,
        CongratulationsTag = 8002,
        MatchupTag = 8000,
    };
    static constexpr int kPaddleItems = 20, kTableItems = 24, kBallItems = 20;
    static constexpr int kTournaments = 10;
    static constexpr int kTrophyFrames = 15;
    // The ten tournaments' seeds, in slot order.
    static const std::array<std::array<int, 8>, kTournaments> kTournamentSeeds;

    void initTeamSelect();
    void initPaddleSelect();
    void initTeamSelectHeader();
    void showTeamFlags(bool showStars);
    void addStarsToFlag(plat::ui::View& parent, int x, int y, int country);
    void handleFlagSelect(int tag);
    void updatePaddleSelectScroll();
    void updateFlagSelectScroll();
    // Puts the Cogs bank (139) at the foot of the placard `panelTag`.
    void moveCogsBankTo(int panelTag);
    // Page arrows answer a click by turning their scroll view's page.
    void makePageArrow(plat::ui::View& arrow);
    void turnPageByArrow(int arrowTag);
    void addPaddlesToSelectScroll();
    void addTablesToSelectScroll();
    void addBallsToSelectScroll();
    int getSelectorPage(const plat::ui::ScrollView& scrollView) const;
    // The item under the centre line for a content offset: whole pitches, a fraction above one
    // half counting as the next item (a half rounds down).
    static int selectorIndex(float offsetY, float pitch);
    float selectorPitch() const; // one item of the equipment scrollers
    void verifySelections();
    // The flag cell of a country, page 0 or 1 of the flag scroller (content coordinates).
    static plat::Point flagCellOrigin(int country, double pageWidth);

    // The equipment scrollers snap to whole items (other scroll views are left alone).
    void adjustSelectorScroll(plat::ui::ScrollView& scrollView);
    void scrollViewWillBeginDragging(plat::ui::ScrollView& scrollView) override;
    void scrollViewDidEndDragging(plat::ui::ScrollView& scrollView, bool willDecelerate) override;

    void initTournament();
    void initLadderElements();
    void initTrophyAnimation();
    void initializeLadder();
    void setupLadder();
    void getLadderCoordsByRound(int round);
    void drawTournamentFlag(int count, int round);
    int getAlternateTeam(int country) const;
    int getUnusedTeam(int skip, int first, int last) const;
    void setMatchupText();
    void setupTournamentSelectView();
    void changeTournament(int step);
    void hideLadder();
    void startTrophyAnim();
    void animateTrophy();
    void stopTrophyAnim();
    void resetTrophy();
    int trophyAnimFrame() const { return _trophyAnimFrame; }
    bool trophyAnimating() const { return _trophyTimer != nullptr; }

    // ---- upgrades, unlocks and the Cogs store ---------------------------------------------------
    // The item and lock views are built once with the upgrades screen and shared with the
    // selection screens, which move them into their own scrollers.
    enum UpgradesView : int {
        FlagScrollTag = 91,
        PaddleScrollTag = 92,
        TableScrollTag = 93,
        BallScrollTag = 94,
        PaddlePagesTag = 103,
        FlagPagesTag = 104,
        TablePagesTag = 105,
        BallPagesTag = 106,
        PaddleTabTag = 107,
        CountryTabTag = 108,
        BallTabTag = 109,
        TableTabTag = 110,
        GetCogsTag = 111,
        CogsLabelTag = 112,
        PaddlePageTag = 113,
        CountryPageTag = 114,
        BallPageTag = 115,
        TablePageTag = 116,
        FlagHolderTag = 119, // the flag-select screen's frame of the flags
        PaddleHolderTag = 120,
        TableHolderTag = 121,
        CountryHolderTag = 122,
        BallHolderTag = 123,
        LeftArrowTag = 88,
        RightArrowTag = 89,
        HelpShadeTag = 133,
        HelpCloseTag = 135,
        HelpTag = 136,
        CogsBankTag = 139,
        EquipmentShadeTag = 142, // the equipment screen's dimming view
        EditPanelTag = 4500,
        EditCloseTag = 44,
        PowerDownTag = 45,
        PowerUpTag = 46,
        SpinDownTag = 47,
        SpinUpTag = 48,
        PaddleItemTag = 4100,
        PaddleLockTag = 4200,
        BadgeGearTag = 4300,
        BadgeLabelTag = 4400,
        PowerBarTag = 4600, // committed levels
        SpinBarTag = 4700,
        PowerNowTag = 4800, // levels now, bought ones included
        SpinNowTag = 4900,
        PaddlePriceTag = 5100,
        PaddleButtonTag = 5200,
        MeterTag = 5300,
        PackButtonTag = 6000,
        TableItemTag = 6100,
        TableLockTag = 6200,
        TablePriceTag = 6500,
        BallItemTag = 10000,
        BallLockTag = 10100,
        BallPriceTag = 10400,
        CountryLockTag = 2200,
        CountryGearTag = 2400,
        StoreSpinnerTag = 98,
        StorePanelTag = 130,
        StoreScrollTag = 131,
        StoreBackTag = 132,
        StoreUnavailableTag = 138,
        StoreHeaderTag = 8006, // the title in the background's band
        FreeCogsTag = 137,
        UpgradesHomeTag = 23,
    };
    static constexpr int kLevelPrice = 5;
    static constexpr int kMaxLevel = 10;
    static constexpr double kLevelWidth = 11; // points of bar a level
    static constexpr int kFreeCogs = 10;
    static constexpr const char* kFreeFBPointsKey = "FreeFBPoints";
    static constexpr const char* kUpgradeFlagKey = "UpgradeFlag";
    static constexpr const char* kPaddlesKey = "Paddles";
    static constexpr const char* kSocialPageURL = "https://www.facebook.com/pingpongtabletgame";
    // How long the store waits for its products before it says the store cannot be reached.
    static constexpr double kProductsTimeout = 15;
    static int paddlePrice(int paddle); // PaddlePrices: 0 outside 0-19

    // Lock records (1 locked, 0 unlocked, -1 a paddle whose achievement awaits reporting).
    void initDefaultPaddleLocks();
    void initDefaultTableLocks();
    void initDefaultBallLocks();
    void initDefaultPaddleUpgrades(); // the levels and the Cogs keys
    int isPaddleLocked(int paddle);
    int isTableLocked(int table);
    int isBallLocked(int ball);
    void unlockTable(int table);
    void unlockBall(int ball);
    // A tap on a lock (the lock's tag): the store when the balance is short, else the confirmation.
    void doUnlockPaddle(int tag);
    void doUnlockTable(int tag);
    void doUnlockBall(int tag);
    void doUnlockCountry(int tag);
    void addPaddleLocksToUpgrades();
    void addTableLocksToUpgrades();
    void addBallLocksToUpgrades();
    void showPaddleButtons();
    void showTableButtons();
    void showBallButtons();
    // The confirmed unlock of the item behind a lock tag; false when the tag names no item.
    bool confirmUnlock(int tag);

    // The upgrades screen and the paddle editor.
    void initUpgrades();
    void addPaddlesToUpgrades() {}
    void setupUpgrades();
    void doUpgradeButtons();
    void exitUpgrades();
    void handlePaddleSelect(int tag);
    void setupEditPaddle(int tag);
    void changePaddlePower(int direction);
    void changePaddleSpin(int direction);
    void updatePowerMeter(int paddle, float level);
    void updateSpinMeter(int paddle, float level);
    void closePaddleEdit();
    void enablePaddleButtons();
    void updatePowerAndSpin();
    void closeUpgradeHelp();
    void showPaddlePrice(bool shown);
    std::shared_ptr<plat::ui::Button> initPaddleButton(plat::ui::View& parent, const plat::Image& image,
                                                       int tag, double x, double y, double width,
                                                       double height);
    float getPaddlePowerUpgrade(int paddle);
    float getPaddleSpinUpgrade(int paddle);
    void setPaddlePowerUpgrade(int paddle, int level);
    void setPaddleSpinUpgrade(int paddle, int level);
    bool paddleEditorOpen() const;

    // Scrolling: arrows and page dots of the paged views.
    void resetScrollViewOffsets();
    void setScrollArrows(plat::ui::ScrollView& scrollView);
    void changePage(plat::ui::View& pageControl);
    // Page dots that turn their scroller to the page tapped.
    std::shared_ptr<plat::ui::PageControl> makePageDots(int tag, int pages, plat::Point centre);
    void scrollViewDidScroll(plat::ui::ScrollView& scrollView) override;
    void scrollViewDidEndDecelerating(plat::ui::ScrollView& scrollView) override;
    static int pageOf(const plat::ui::ScrollView& scrollView);
    void animateObjectWithScale(plat::ui::View* view, const std::string& name, double duration, double delay,
                                int x, int y, double scaleX, double scaleY, double alpha,
                                plat::ui::AnimationCurve curve, double rotation, long context);

    // The Cogs balance and the store.
    int getFreeFBPoints();
    void lockFreeFBPoints();
    void initStore();
    void openStore();
    void removeInAppButtons();
    void purchaseFromTap(int tag);
    static std::string getProductId(int tag);
    bool storeOpen() const;
    // The products did not come (failed, none, or no answer in time): the spinner stops and the
    // panel says the store cannot be reached.
    void storeUnavailable();

private:
    static bool switchedOff(const char* key);
    std::optional<plat::Image> image(const std::string& name, const std::string& type = "png") const;
    std::string text(const std::string& key) const;
    std::shared_ptr<plat::ui::ImageView> initPanel(int tag, const std::string& imageName, double y,
                                                   bool interactive);
    void initHeader(plat::ui::View& panel, const std::string& key, bool large);
    void slideOut(int tag);
    void slideIn(int tag, double delay = 0);
    plat::Point shownCentre(int tag) const;
    void showAlert(int tag, const std::string& titleKey, const std::string& cancelKey,
                   const std::string& otherKey, const std::string& title = {});
    void moveSwitches(int panelTag);
    // Continue or Quit on the pause screen of a decided match (MatchEnd says whether it is): the
    // pause screen goes and the match ends as decided, with its own end screen. False otherwise.
    bool leaveDecidedMatch();
    game::MatchEnd* matchEnd() const; // the delegate's, or null
    // Quit of a match under way (after the alert where it counts as a loss); nothing otherwise.
    void quitMatch();
    void initDifficultySlider(plat::ui::View& panel, int tag);
    void endTitleAnimation();
    void showTitleFrame(int frame);
    void showPaddleFrame(int frame);
    void setSwitch(int tag, bool on);

    game::WindowViewController* rootViewController = nullptr;
    game::MainAppDelegate* delegate_ = nullptr;
    game::MatchEnd* matchEnd_ = nullptr;
    std::shared_ptr<game::Analytics> analytics_;
    plat::MusicPlayer* musicPlayer_ = nullptr;
    std::shared_ptr<plat::ui::View> view_;
    bool built_ = false;

    plat::Image butBackgroundOff, butSmallOff, arrowLeft, arrowRight, butUp, butDown, placardSMImage,
        placardLGImage, scoreShadow;

    std::vector<plat::Image> _titleBallAnimImages, _titlePaddleAnimImages;
    std::array<AnimFrame, kTitleBallFrames> _titleBallAnim{};
    std::array<AnimFrame, kTitlePaddleFrames> _titlePaddleAnim{};
    int _titleAnimFrame = 0, _titlePaddleFrame = 0, _titleAnimDir = 1;
    int titleTicks_ = 0;
    std::shared_ptr<plat::ui::ImageView> titleAnimView, titlePaddleAnimView;
    std::shared_ptr<plat::Timer> titleTimer_;
    uint64_t titleStartCall_ = 0;

    std::function<void()> skipTitle_;
    std::function<void()> mainMenuShown_;
    std::vector<int> alertsShown_;
    bool freeCogsPending_ = false; // the social page is being opened for the free Cogs
    std::vector<std::weak_ptr<plat::ui::AlertView>> alerts_;
    bool soundEngineStarted_ = false;
    bool soundAvailable_ = false;
    bool trackingStarted_ = false;

    int paddleState(int paddle);
    void setPaddleState(int paddle, int state);
    void notifyUnlock(const std::string& titleKey, const std::string& image);
    void playUnlockSound();
    std::string statsPage(const std::string& head, const std::string& rows, const char* colKey,
                          int columns) const;
    void loadBoard(int tag, const std::string& html, bool withBase);
    GKManager* gkManager_ = nullptr;
    std::vector<Banner> bannersShown_;
    std::map<int, std::string> lastBoardHTML_;
    std::shared_ptr<Reachability> reachability;
    std::shared_ptr<InAppPurchaseManager> purchaser;
    // ---- game over and more games ----
    bool _validUserName = false;
    std::shared_ptr<moregamesTableViewController> moreGamesTable;

    // ---- upgrades, unlocks and the Cogs store ---------------------------------------------------
    void loadItemImages();
    void initItemLock(plat::ui::View& parent, int tag, int priceTag, const plat::Image& art,
                      const std::string& price, void (MenuViewController::*onTap)(int));
    void placeInGrid(int count, int itemTag, int lockTag, const std::vector<plat::Image>& art, int scrollTag);
    void showItemLocks(int count, int lockTag, int priceTag, int (MenuViewController::*locked)(int));
    void changePaddleLevel(int direction, bool power);
    void setEditorControlsEnabled(bool enabled);
    void cancelProductsTimeout();
    void sendTapsToDispatcher(plat::ui::Button& button);
    std::shared_ptr<plat::ui::ImageView> storeBackground(int tag);
    // A preference key with an item number ("Table%d_IsLocked").
    static std::string formattedKey(const char* format, int index);
    void animateBlock(const std::string& name, double duration, double delay, plat::ui::AnimationCurve curve,
                      long context, const std::function<void()>& changes);
    std::vector<plat::Image> paddleButs, tableButs, ballButs;
    plat::Image editClose, editPlacard, gearGold, blackThing, itemLock, itemGoldLock, itemBlueLock;
    plat::Image storePaddleOn, storePaddleOff, storeFlagOn, storeFlagOff, storeBallOn, storeBallOff,
        storeTableOn, storeTableOff;
    uint64_t productsTimeout_ = 0;
    plat::NotificationCenter::Token productsFailedObserver_;
    plat::NotificationCenter::Token saveFailedObserver_; // the player hears once that saves fail
    // ---- selection screens and tournament ladder ----
    plat::ui::View* flagCellPart(int base, int country) const;
    void placeSelectorItems(int contentTag, int itemBase, int lockBase, int count, double x, int firstItem);
    std::shared_ptr<plat::ui::View> drawLadderFlag(int country, plat::Point centre, bool withStars);
    void slideLadderTo(double x, double duration);
    void takeLadderOpponent();
    plat::Image trophyOff;
    std::vector<plat::Image> _trophyAnimImages;
    std::shared_ptr<plat::Timer> _trophyTimer;
    int _trophyAnimFrame = 0;
};

} // namespace menus
