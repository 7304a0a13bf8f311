#pragma once
// The game's block of process-wide variables, shared by the game core and the menus. Every
// field starts at zero when the process starts; the cold start (setColdStartValues) and each
// match start (setMatchStartValues) set the rest. Main thread only, no locks.
//
// Fields written from preferences or the menus that index a table (ball, table, paddle,
// countries) go through the checked setters below, which log and refuse a bad index.
// Objects owned elsewhere are held as pointers to classes declared here only.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plat {
class Image;
class Timer;
} // namespace plat

namespace audio {
class ALBuffer;
class ALChannelSource;
class ALContext;
class ALDevice;
class SNDAudioTrack;
} // namespace audio

namespace menus {
class QuoSubmitReview;
}

namespace game {

class Main;
class PingPongCore;
class Texture2D;
class WindowViewController;

// One table design's record: its price in Cogs and whether it has its own floor and music.
struct TableInfo {
    int price;
    int themed;
};

inline constexpr int TableDesignCount = 24;
inline constexpr int BallDesignCount = 20;
inline constexpr int CountryCount = 41; // countries 1-40; 0 is the player's own row
inline constexpr int TextureCount = 304;

// The constant data copied into the block at cold start.
inline constexpr std::array<TableInfo, TableDesignCount> TableInfoData = {{
    {100, 0}, {100, 0},                                                   // 0-1
    {150, 0}, {150, 0}, {150, 0},                                         // 2-4
    {200, 0}, {200, 0},                                                   // 5-6
    {250, 0}, {250, 0}, {250, 0}, {250, 0}, {250, 0}, {250, 0}, {250, 0}, // 7-13
    {250, 0}, {250, 0}, {250, 0}, {250, 0}, {250, 0}, {250, 0},           // 14-19
    {400, 1}, {400, 1}, {400, 1},                                         // 20-22
    {0, 1},                                                               // 23
}};
inline constexpr std::array<int, BallDesignCount> BallPriceData = {
    100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100, 100};

inline constexpr float DefaultDifficulty = 0.25f;
inline constexpr const char* LabelFontName = "Eurostile LT BoldExtendedTwo";
// Screen projection factors, set with the projection by the renderer.
inline constexpr float LandscapeProjectionScaleX = 0.68f;
inline constexpr float LandscapeProjectionScaleY = 1.178f;
inline constexpr float PortraitProjectionScaleX = 0.63363254f;
inline constexpr float PortraitProjectionScaleY = -0.47481003f;

// A Cogs store product as the store fills it in.
struct CogsProduct {
    std::string title;
    std::string price;
    std::string productId;
    std::string descr;
};

// Run states (GameGlobals.runState), written only by PingPongCore::setState.
enum RunState : unsigned {
    RunStateIdle = 0, // never stored: only before the first match
    RunStateTournamentFinished = 1,
    RunStatePlaying = 2,
    RunStateMatchOver = 3,
    RunStatePaused = 4,
    RunStateQuit = 6,
    RunStateTournamentWon = 7,
    RunStateTournamentLost = 8,
    RunStateGameOverShown = 9,
};

// Match modes (GameGlobals.gameMode).
enum GameMode : unsigned {
    GameModeArcade = 0,
    GameModeTournament = 1,
    GameModeHeadToHead = 2,
    GameModeCareer = 3,
};

// The modes' names in the tooling (match_sim, --match): "arcade", "tournament", "h2h", "career".
const char* gameModeName(unsigned mode); // "unknown" for anything else
std::optional<unsigned> gameModeNamed(std::string_view name);

struct Globals {
    // Object references.
    PingPongCore* core = nullptr; // owned by mainObject; null until Main exists
    Main* mainObject = nullptr;   // owned by the application delegate
    WindowViewController* rootViewController = nullptr;
    std::shared_ptr<menus::QuoSubmitReview> reviewPrompter;
    std::vector<CogsProduct> cogsProducts;
    std::shared_ptr<plat::Timer> gameTimer;
    std::shared_ptr<plat::Timer> ballFrameTimer;
    std::shared_ptr<plat::Timer> netFrameTimer;
    std::shared_ptr<plat::Timer> paddleFrameTimer;
    std::shared_ptr<plat::Timer> anthemTimer;

    // Run state and match mode.
    unsigned runState = 0;
    unsigned gameMode = 0;
    uint8_t landscapeView = 0;
    int tickCount = 0;
    int systemPauseMark = 0;
    unsigned lastPrintedRunState = 0;

    // Selections, tournament and results.
    float difficulty = 0;
    int selectedBall = 0;
    int selectedTable = 0;
    int selectedPaddle = 0;
    int pickedCountry = 0;
    int playerCountry = 0;
    int opponentCountry = 0;
    int tournamentNumber = 0;
    int tournamentRound = 0;
    std::array<std::array<int, 8>, 4> ladder{};
    int ladderRound = 0;
    std::array<std::array<int, 2>, 15> ladderCoords{};
    int tournamentOutcome = 0;
    int tournamentCogs = 0;
    int lastMatchScore = 0;
    int pausedMatchScore = 0;
    int statsMode = 0;
    uint8_t reviewPromptDue = 0;

    // Upgrades screen state.
    int upgradesOpen = 0;
    uint8_t upgradesVisited = 0;
    uint8_t inUpgrades = 0;
    int upgradesTab = 0;
    int editPaddleTag = 0;
    int editPowerLevel = 0;
    int editSpinLevel = 0;
    float editPanelCentreX = 0;
    float editPanelCentreY = 0;
    std::array<uint8_t, 4> busyFlags{}; // entries 1 to 3 used

    // Screen metrics.
    float screenWidth = 0;
    float screenHeight = 0;
    float screenCentreX = 0;
    float screenCentreY = 0;
    float wideOffsetX = 0;
    float menuCentreX = 0;
    float scrollPageWidth = 0;
    std::string labelFontName;
    float projectionScaleX = 0;
    float projectionScaleY = 0;

    // Images and sprite animation.
    std::array<std::shared_ptr<Texture2D>, TextureCount> textures;
    std::array<std::shared_ptr<plat::Image>, CountryCount> flagImages;
    std::array<std::shared_ptr<plat::Image>, 4> starImages;
    std::shared_ptr<plat::Image> optionsButtonImage;
    uint8_t ballAnimationOn = 0;
    int ballFrame = 0;
    int ballFrameStep = 0;
    uint8_t netAnimating = 0;
    int netFrame = 0;
    uint8_t paddleAnimating = 0;
    int paddleFrame = 0;
    int messageBannerState = 0;
    int faultBannerState = 0;

    // Touch state, one entry per player.
    std::array<int, 2> grabOffsetX{};
    std::array<int, 2> grabOffsetY{};
    int nearPaddleScreenX = 0;
    int nearPaddleScreenY = 0;

    // Sound objects, made and released by the menu controller.
    std::shared_ptr<audio::ALDevice> audioDevice;
    std::shared_ptr<audio::ALContext> audioContext;
    std::shared_ptr<audio::ALChannelSource> effectsChannel;
    std::shared_ptr<audio::SNDAudioTrack> musicTrack;
    std::shared_ptr<audio::ALBuffer> addCogsSound;
    std::shared_ptr<audio::ALBuffer> applauseHeavySound;
    std::shared_ptr<audio::ALBuffer> applauseLightSound;
    std::shared_ptr<audio::ALBuffer> applauseMedSound;
    std::shared_ptr<audio::ALBuffer> awwSound;
    std::shared_ptr<audio::ALBuffer> ballBounceSound;
    std::shared_ptr<audio::ALBuffer> buttonSound;
    std::shared_ptr<audio::ALBuffer> greenRingSound;
    std::shared_ptr<audio::ALBuffer> netSound;
    std::shared_ptr<audio::ALBuffer> paddleSound;
    std::shared_ptr<audio::ALBuffer> paddleHardSound;
    std::shared_ptr<audio::ALBuffer> pointOpponentSound;
    std::shared_ptr<audio::ALBuffer> pointPlayerSound;
    std::shared_ptr<audio::ALBuffer> redRingSound;
    std::shared_ptr<audio::ALBuffer> unlockSound;
    std::shared_ptr<audio::ALBuffer> wooshSound;
    std::shared_ptr<audio::ALBuffer> yellowRingSound;

    // Tables copied at cold start.
    std::array<TableInfo, TableDesignCount> tableInfo{};
    std::array<int, BallDesignCount> ballPrices{};

    // The value part of the cold start: screen metrics, font, tables, tournament number 1,
    // statistics mode 0, banners idle, upgrades closed. The delegate also defaults the sound
    // preferences and requests run state 0.
    void setColdStartValues();
    // The values of each match start; the delegate requests run state 2 along with it.
    void setMatchStartValues();

    // Checked writers for indices that come from preferences or the menus. Each returns false,
    // logs and leaves the field when the index is outside its table.
    bool setSelectedBall(int ball);       // 0-19
    bool setSelectedTable(int table);     // 0-23
    bool setSelectedPaddle(int paddle);   // 0-19
    bool setPickedCountry(int country);   // 1-40
    bool setPlayerCountry(int country);   // 0-40 (0 in career)
    bool setOpponentCountry(int country); // 1-40
    // Checked readers of the copied tables: 0 and a log line for a bad index.
    int tablePrice(int table) const;
    bool isThemedTable(int table) const;
    int ballPrice(int ball) const;
};

extern Globals GameGlobals;

} // namespace game
