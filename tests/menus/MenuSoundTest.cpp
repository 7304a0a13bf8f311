// The menu controller's sound half over the real engine: the default device (OpenAL's null
// driver under test), the generated effects and music of the build's assets, the virtual clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "audio/ALBuffer.h"
#include "audio/ALChannelSource.h"
#include "audio/ALContext.h"
#include "audio/ALSource.h"
#include "audio/ALWrapper.h"
#include "audio/OpenALManager.h"
#include "audio/SNDActionManager.h"
#include "audio/SNDAudioSession.h"
#include "audio/SNDAudioTrack.h"
#include "audio/SNDAudioTracks.h"
#include "audio/SNDTools.h"
#include "game/GameGlobals.h"
#include "menus/MenuViewController.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"
#include "platform/audio/AudioSession.h"
#include "platform/audio/MusicPlayer.h"
#include "support/VirtualTime.h"

namespace {

using game::GameGlobals;
using menus::MenuViewController;

// An empty optional counts as no match. The size test has to come before compare, because size()
// is unsigned: a text shorter than the tail would make the subtraction wrap and compare would
// throw. Callers put a slash before the file name, so "/paddle.caf" cannot match a longer name
// that merely ends in the same letters.
bool endsWith(const std::optional<std::string>& text, const std::string& tail) {
    return text && text->size() >= tail.size() &&
           text->compare(text->size() - tail.size(), tail.size(), tail) == 0;
}

// The keys hold "off" values: 1 silences, 0 lets sounds through. Writing straight to the defaults,
// past the controller's own toggles, lets a test change a switch under a controller that is
// already built.
void setSwitch(const char* key, unsigned value) {
    plat::UserDefaults::standardUserDefaults().setUnsigned(key, value);
}

// Every test gets a freshly built engine. The engine objects live in GameGlobals and in singletons
// rather than in the controller alone, so both ends of a test must put that shared state in order.
class MenuSoundTest : public testing::Test {
protected:
    // The virtual clock must exist before the controller is built, and the globals and switches
    // must be in their starting state before initSoundEngine runs. The final assertion is fatal,
    // so a test body never runs against an engine that failed to open; TearDown still does.
    void SetUp() override {
        audio::ALWrapper::initialize();
        plat::AudioSession::sharedInstance().resetToDefaults();
        // The injected state is static and outlives a test. Left at Playing, it would make
        // playMusic refuse to start our track in the next one.
        plat::MusicPlayer::injectPlaybackState(plat::MusicPlayer::Stopped);
        time = std::make_unique<testsupport::VirtualTime>();
        GameGlobals.setColdStartValues();
        setSwitch(MenuViewController::kSoundOffKey, 0);
        setSwitch(MenuViewController::kSFXOffKey, 0);
        menu = std::make_unique<MenuViewController>();
        menu->initSoundEngine();
        ASSERT_TRUE(menu->soundAvailable());
    }
    // The controller goes first, because destroying it releases the device, context, channel and
    // buffers held in GameGlobals. The singletons are purged after that, so the next SetUp starts
    // with new ones.
    void TearDown() override {
        menu.reset();
        time.reset();
        audio::SNDActionManager::purgeSharedInstance();
        audio::SNDAudioTracks::purgeSharedInstance();
        audio::OpenALManager::purgeSharedInstance();
        audio::SNDAudioSession::purgeSharedInstance();
    }

    std::unique_ptr<testsupport::VirtualTime> time;
    std::unique_ptr<MenuViewController> menu;
};

TEST_F(MenuSoundTest, InitSoundEngineBuildsEverySoundObjectOnTheSessionTheGameWants) {
    EXPECT_NE(GameGlobals.audioDevice, nullptr);
    ASSERT_NE(GameGlobals.audioContext, nullptr);
    EXPECT_EQ(audio::OpenALManager::sharedInstance().currentContext(), GameGlobals.audioContext.get());
    ASSERT_NE(GameGlobals.effectsChannel, nullptr);
    // The channel reserves its 28 sources when it is built, and it must sit on the same context
    // that the manager has made current.
    EXPECT_EQ(GameGlobals.effectsChannel->reservedSources(), 28);
    EXPECT_EQ(GameGlobals.effectsChannel->context(), GameGlobals.audioContext);
    ASSERT_NE(GameGlobals.musicTrack, nullptr);
    EXPECT_FALSE(GameGlobals.musicTrack->playing());

    // The pairs copy the shared pointers, so each buffer stays alive while the table is in scope.
    // The row order matters, as the loop below checks the buffer names against it.
    const std::pair<std::shared_ptr<audio::ALBuffer>, const char*> effects[] = {
        {GameGlobals.buttonSound, "menu_button.caf"},
        {GameGlobals.applauseHeavySound, "applause_heavy.caf"},
        {GameGlobals.applauseMedSound, "applause_med.caf"},
        {GameGlobals.applauseLightSound, "applause_light.caf"},
        {GameGlobals.ballBounceSound, "ball_bounce.caf"},
        {GameGlobals.netSound, "net.caf"},
        {GameGlobals.paddleSound, "paddle.caf"},
        {GameGlobals.paddleHardSound, "paddle_hard.caf"},
        {GameGlobals.pointPlayerSound, "point_player.caf"},
        {GameGlobals.pointOpponentSound, "point_opponent.caf"},
        {GameGlobals.redRingSound, "red_ring.caf"},
        {GameGlobals.greenRingSound, "green_ring.caf"},
        {GameGlobals.yellowRingSound, "yellow_ring.caf"},
        {GameGlobals.awwSound, "aww.caf"},
        {GameGlobals.unlockSound, "unlock.caf"},
        {GameGlobals.addCogsSound, "addcogs.caf"},
        {GameGlobals.wooshSound, "woosh.caf"},
    };
    // OpenAL hands out the lowest free buffer name, so on a fresh device the names rise in the
    // order the effects were decoded: the table's order.
    uint32_t previousId = 0;
    // Starting from 0 works because 0 is OpenAL's name for "no buffer", so a real one is at least
    // 1. The comparison is strict: two globals sharing one buffer would fail, as would two effects
    // decoded in swapped order.
    for (const auto& [buffer, file] : effects) {
        SCOPED_TRACE(file);
        ASSERT_NE(buffer, nullptr);
        EXPECT_TRUE(endsWith(buffer->name(), std::string("/") + file)) << buffer->name();
        EXPECT_GT(buffer->duration(), 0.0f);
        EXPECT_GT(buffer->bufferId(), previousId) << "decoded out of order";
        previousId = buffer->bufferId();
    }

    // Interruptions on, silent switch honoured, mixing with other audio: the ambient category
    // with the mix override on.
    audio::SNDAudioSession& session = audio::SNDAudioSession::sharedInstance();
    EXPECT_TRUE(session.handleInterruptions());
    EXPECT_TRUE(session.honorSilentSwitch());
    EXPECT_FALSE(session.ipodDucking());
    EXPECT_TRUE(session.allowIpod());
    EXPECT_FALSE(session.useHardwareIfAvailable());
    EXPECT_TRUE(session.audioSessionActive());
    plat::AudioSession& platform = plat::AudioSession::sharedInstance();
    EXPECT_EQ(platform.category(), plat::AudioSession::kCategoryAmbient);
    // Starting at -1 shows that the call really wrote the value, since neither 0 nor 1 could be
    // left over. The call itself returns 0 on success.
    int32_t mix = -1;
    EXPECT_EQ(platform.getIntProperty(plat::AudioSession::kPropertyOverrideCategoryMixWithOthers, &mix), 0);
    EXPECT_EQ(mix, 1);
}

// The switch is flipped twice with no new initSoundEngine in between, so a value cached at
// start-up would fail one half or the other.
TEST_F(MenuSoundTest, SfxOffIsReadOnEveryPlay) {
    setSwitch(MenuViewController::kSFXOffKey, 1);
    // With effects off the play calls return a null source, so callers must be ready for null even
    // when the buffer is loaded.
    EXPECT_EQ(menu->playSoundOn(GameGlobals.paddleSound), nullptr);
    EXPECT_EQ(menu->playSound(GameGlobals.netSound, 0.5f, 1.5f, -1.0f), nullptr);
    EXPECT_FALSE(GameGlobals.effectsChannel->playing());

    setSwitch(MenuViewController::kSFXOffKey, 0);
    std::shared_ptr<audio::ALSource> source = menu->playSoundOn(GameGlobals.paddleSound);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->buffer(), GameGlobals.paddleSound);

    // The arguments after the buffer are gain, pitch and pan, in that order; a pan of -1 is fully
    // left. No virtual time has passed since the first effect, so this one needs a source of its
    // own.
    std::shared_ptr<audio::ALSource> tuned = menu->playSound(GameGlobals.netSound, 0.5f, 1.5f, -1.0f);
    ASSERT_NE(tuned, nullptr);
    EXPECT_NE(tuned, source);
    EXPECT_FLOAT_EQ(tuned->gain(), 0.5f);
    EXPECT_FLOAT_EQ(tuned->pitch(), 1.5f);
    EXPECT_FLOAT_EQ(tuned->pan(), -1.0f);
    EXPECT_FALSE(tuned->looping());
}

TEST_F(MenuSoundTest, PlayMusicChoosesTheTablesMusicOrTheAnthem) {
    struct Case {
        int table, country, kind;
        const char* file;
        int64_t loops;
    };
    // Table 21 is themed and gets its own file, while table 3 falls back to the shared
    // live_wire.caf. Kind 2 ignores the table and goes by country, so table 21 with country 7
    // gives anthem7.mp3. A loop count of -1 repeats without end; 0 plays once.
    for (const Case& c : {Case{21, 5, 1, "music_21.caf", -1}, Case{3, 5, 1, "live_wire.caf", -1},
                          Case{23, 9, 1, "music_23.caf", -1}, Case{21, 7, 2, "anthem7.mp3", 0}}) {
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(GameGlobals.setSelectedTable(c.table));
        ASSERT_TRUE(GameGlobals.setPlayerCountry(c.country));
        menu->playMusic(c.kind);
        // This is a reference to the global pointer, not a copy, so it adds no owner and follows
        // whatever the global holds.
        const std::shared_ptr<audio::SNDAudioTrack>& track = GameGlobals.musicTrack;
        EXPECT_TRUE(track->playing());
        EXPECT_TRUE(menu->musicPlaying());
        EXPECT_TRUE(endsWith(track->currentlyLoadedUrl(), std::string("/") + c.file));
        EXPECT_EQ(track->numberOfLoops(), c.loops);
        ASSERT_NE(track->player(), nullptr);
        EXPECT_TRUE(track->player()->isPlaying());
        // Clearing between cases is required: playMusic leaves a playing track alone, so without
        // this the second case would still find music_21.caf loaded. Clearing also drops the
        // player, not just the playback.
        menu->clearMusicTrack();
        EXPECT_FALSE(track->playing());
        EXPECT_EQ(track->player(), nullptr);
    }
}

// The generated assets follow the game's tables: every table's music and every country's anthem
// is there to play, themed tables with their own loop.
TEST_F(MenuSoundTest, EveryTableHasItsMusicAndEveryCountryItsAnthem) {
    for (int table = 0; table < game::TableDesignCount; ++table) {
        SCOPED_TRACE(testing::Message() << "table " << table);
        ASSERT_TRUE(GameGlobals.setSelectedTable(table));
        // The static lookup takes its table from GameGlobals, which is why setSelectedTable must
        // succeed first. Table numbers start at 0, country numbers at 1.
        const std::string file = MenuViewController::musicFileForKind(1);
        EXPECT_EQ(file, GameGlobals.tableInfo[static_cast<size_t>(table)].themed
                            ? "music_" + std::to_string(table) + ".caf"
                            : std::string("live_wire.caf"));
        EXPECT_TRUE(audio::SNDTools::urlForPath(file)) << file << " is not in the assets";
    }
    // Country numbers run from 1 to 40 inclusive and go into the file name without padding, so
    // country 7 gives anthem7.mp3.
    for (int country = 1; country <= 40; ++country) {
        SCOPED_TRACE(testing::Message() << "country " << country);
        ASSERT_TRUE(GameGlobals.setPlayerCountry(country));
        const std::string file = MenuViewController::musicFileForKind(2);
        EXPECT_EQ(file, "anthem" + std::to_string(country) + ".mp3");
        EXPECT_TRUE(audio::SNDTools::urlForPath(file)) << file << " is not in the assets";
    }
}

TEST_F(MenuSoundTest, ASecondPlayMusicWhileTheTrackPlaysChangesNothing) {
    ASSERT_TRUE(GameGlobals.setSelectedTable(21));
    menu->playMusic(1);
    const std::shared_ptr<audio::SNDAudioTrack>& track = GameGlobals.musicTrack;
    // This one is a copy on purpose. It keeps the first player alive, so a replacement could not
    // be allocated at the same address and pass for it.
    const std::shared_ptr<plat::AudioPlayer> player = track->player();
    ASSERT_NE(player, nullptr);
    time->runFor(2.0);
    // Both kinds are tried because asking for the anthem must not switch a running track either.
    // No time passes inside the loop, so the position stays near 2.0 on both rounds.
    for (int kind : {1, 2}) {
        menu->playMusic(kind);
        EXPECT_EQ(track->player(), player);
        EXPECT_TRUE(endsWith(track->currentlyLoadedUrl(), "/music_21.caf"));
        EXPECT_NEAR(track->currentTime(), 2.0, 0.05); // not restarted
    }
}

TEST_F(MenuSoundTest, SoundOffIsReadOnEveryPlay) {
    setSwitch(MenuViewController::kSoundOffKey, 1);
    menu->playMusic(1);
    EXPECT_FALSE(menu->musicPlaying());
    // With music off nothing is even loaded: the track object exists but has no player.
    EXPECT_EQ(GameGlobals.musicTrack->player(), nullptr);

    setSwitch(MenuViewController::kSoundOffKey, 0);
    menu->playMusic(1);
    EXPECT_TRUE(menu->musicPlaying());
}

TEST_F(MenuSoundTest, TheDeviceMusicPlayerTakesPriorityAndStopsOurTrack) {
    menu->playMusic(1);
    ASSERT_TRUE(menu->musicPlaying());
    plat::MusicPlayer::injectPlaybackState(plat::MusicPlayer::Playing);
    // Nothing tells the controller that the device's player has started. It finds out on the next
    // playMusic, which then stops our running track instead of leaving it alone.
    menu->playMusic(1);
    EXPECT_FALSE(menu->musicPlaying());
    // Here our track is already stopped, so this covers the refusal to start as distinct from the
    // stopping above.
    menu->playMusic(2);
    EXPECT_FALSE(menu->musicPlaying());

    plat::MusicPlayer::injectPlaybackState(plat::MusicPlayer::Stopped); // our music may start again
    menu->playMusic(1);
    EXPECT_TRUE(menu->musicPlaying());
    menu->stopMusic();
    EXPECT_FALSE(menu->musicPlaying());
}

TEST_F(MenuSoundTest, AFadeOutEndingInTheFadeCallbackClearsTheTrack) {
    menu->playMusic(1);
    const std::shared_ptr<audio::SNDAudioTrack>& track = GameGlobals.musicTrack;
    int calls = 0;
    // The callback clears the very track whose fade is just finishing, so the fade code must
    // tolerate its player being unloaded from inside the call. The counter shows that the callback
    // runs once only.
    track->fadeTo(0.0f, 1.0f, [&](audio::SNDAudioTrack&) {
        ++calls;
        menu->onBackgroundFadeOutComplete();
    });
    time->runFor(0.5);
    EXPECT_TRUE(track->playing());
    // Half a second into a one-second fade the gain should be around the middle; the wide limits
    // leave room for the step size.
    EXPECT_GT(track->gain(), 0.3f);
    EXPECT_LT(track->gain(), 0.7f);
    // This brings the total to 1.1 seconds, just past the end of the fade. The track must then be
    // unloaded as well as silent, with no player and no URL.
    time->runFor(0.6);
    EXPECT_EQ(calls, 1);
    EXPECT_FLOAT_EQ(track->gain(), 0.0f);
    EXPECT_FALSE(track->playing());
    EXPECT_EQ(track->player(), nullptr);
    EXPECT_EQ(track->currentlyLoadedUrl(), std::nullopt);
}

TEST_F(MenuSoundTest, AnAnthemPlaysOnceAndEnds) {
    ASSERT_TRUE(GameGlobals.setPlayerCountry(12));
    menu->playMusic(2);
    const std::shared_ptr<audio::SNDAudioTrack>& track = GameGlobals.musicTrack;
    ASSERT_TRUE(track->playing());
    // The length is read while the anthem is still loaded. Running half a second beyond it would
    // expose a loop, because a repeating track would still be playing.
    const double length = track->duration();
    EXPECT_GT(length, 10.0);
    time->runFor(length + 0.5);
    EXPECT_FALSE(track->playing());
    EXPECT_FALSE(menu->musicPlaying());
}

TEST_F(MenuSoundTest, ReleasingTheControllerReleasesTheSoundObjects) {
    // A weak pointer does not keep the context alive, so its expiry proves that no other owner is
    // left, neither the channel nor the manager.
    std::weak_ptr<audio::ALContext> context = GameGlobals.audioContext;
    // TearDown resets the same pointer again, which does nothing once it is empty.
    menu.reset();
    EXPECT_EQ(GameGlobals.audioDevice, nullptr);
    EXPECT_EQ(GameGlobals.effectsChannel, nullptr);
    EXPECT_EQ(GameGlobals.musicTrack, nullptr);
    EXPECT_EQ(GameGlobals.paddleSound, nullptr);
    EXPECT_TRUE(context.expired());
    EXPECT_EQ(audio::OpenALManager::sharedInstance().currentContext(), nullptr);
}

// Without a sound device: one line says so and no effect plays, but the session still gets its
// behaviour and the music track exists, so the music queries answer. The child process starts
// afresh with an OpenAL driver list that opens nothing.
TEST(MenuSoundWithoutDeviceTest, TheGameRunsSilentlyAndSaysSoOnce) {
    // The threadsafe style runs the test binary again for the child instead of continuing in a
    // bare fork, so the child has no audio state inherited from earlier tests.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const char* saved = std::getenv("ALSOFT_DRIVERS");
    // The value is copied because the pointer from getenv may become invalid once setenv changes
    // the variable.
    const std::string previous = saved ? saved : "";
    setenv("ALSOFT_DRIVERS", "nosuchdriver", 1);
    // The statement runs in the child, where failed expectations would not reach the parent's
    // report. All verdicts are therefore folded into the exit code: 0 when each one holds,
    // otherwise 1.
    EXPECT_EXIT(
        {
            plat::LogCapture log;
            GameGlobals.setColdStartValues();
            auto menu = std::make_unique<MenuViewController>();
            menu->initSoundEngine();
            menu->playSound(GameGlobals.paddleSound);
            menu->playMusic(1);
            menu->playMusic(2);
            menu->clearMusicTrack();
            menu->initSoundEngine(); // never a second notice
            int notices = 0;
            for (size_t at = 0; (at = log.text().find("no audio device", at)) != std::string::npos; ++at)
                ++notices;
            const bool silent = !menu->soundAvailable() && !menu->musicPlaying() &&
                                !GameGlobals.effectsChannel && !GameGlobals.paddleSound;
            audio::SNDAudioSession& session = audio::SNDAudioSession::sharedInstance();
            const bool sessionSet = session.handleInterruptions() && session.honorSilentSwitch() &&
                                    !session.ipodDucking() && session.allowIpod() &&
                                    !session.useHardwareIfAvailable();
            const bool trackMade = GameGlobals.musicTrack && !GameGlobals.musicTrack->playing();
            // _Exit: the verdict is in; exit-time teardown of the streaming thread under the leak
            // checker can deadlock inside the sanitizer runtime.
            std::_Exit(notices == 1 && silent && sessionSet && trackMade ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
    // A variable that was not set before is removed again rather than left as an empty string, so
    // later tests see the environment as it was.
    if (saved)
        setenv("ALSOFT_DRIVERS", previous.c_str(), 1);
    else
        unsetenv("ALSOFT_DRIVERS");
}

} // namespace
