// Music tracks and their registry on the platform player, on the virtual clock: loading,
// playing, loops, pauses, fades, the queued forms, and suspension with the rebuilt player.
#include "audio/SNDAudioTrack.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "AudioTestSupport.h"
#include "SoundFiles.h"
#include "audio/SNDActionManager.h"
#include "audio/SNDAudioSession.h"
#include "audio/SNDAudioTracks.h"
#include "audio/SNDTools.h"
#include "platform/Log.h"
#include "platform/Timer.h"

namespace {

using audio::SNDAudioTrack;
using audio::SNDAudioTracks;
using audiotest::countLines;

// The notifications of one track, in the order they were posted.
class TrackNotifications {
public:
    // Observing with &track as the sender keeps posts of other tracks out of the list. The
    // callbacks capture this, so the recorder has to stay where it was built while they are
    // registered.
    explicit TrackNotifications(const SNDAudioTrack& track) {
        for (const char* name :
             {audio::SNDAudioTrackSourceChangedNotification, audio::SNDAudioTrackStartedPlayingNotification,
              audio::SNDAudioTrackStoppedPlayingNotification,
              audio::SNDAudioTrackFinishedPlayingNotification}) {
            tokens_.push_back(plat::NotificationCenter::defaultCenter().addObserver(
                name, &track, [this](const plat::Notification& n) { names.push_back(shortName(n.name)); }));
        }
    }
    // "Started" for SNDAudioTrackStartedPlayingNotification, and so on.
    static std::string shortName(const std::string& name) {
        // The longer tail is tried first because "Notification" also occurs inside
        // "PlayingNotification": "StartedPlayingNotification" becomes "Started", where the shorter
        // tail would leave "StartedPlaying". "SourceChangedNotification" has no "Playing" and
        // falls through to the second tail.
        std::string s = name.substr(std::string("SNDAudioTrack").size());
        for (const char* tail : {"PlayingNotification", "Notification"}) {
            const size_t at = s.find(tail);
            if (at != std::string::npos)
                return s.substr(0, at);
        }
        return s;
    }
    // Hands over the list and leaves it empty, so the next check sees just the posts made after
    // this one.
    std::vector<std::string> take() { return std::exchange(names, {}); }

    std::vector<std::string> names;

private:
    // Declared after names and therefore destroyed before it, so the tokens go while the list
    // their callbacks write to still exists.
    std::vector<plat::NotificationCenter::Token> tokens_;
};

// Counts the player's callbacks. lastSuccess starts out false, so finding it true shows that a
// finish arrived and reported success.
class RecordingPlayerDelegate : public plat::AudioPlayerDelegate {
public:
    void audioPlayerDidFinishPlaying(plat::AudioPlayer&, bool successfully) override {
        ++finished;
        lastSuccess = successfully;
    }
    void audioPlayerBeginInterruption(plat::AudioPlayer&) override { ++interruptions; }
    int finished = 0;
    int interruptions = 0;
    bool lastSuccess = false;
};

class SNDAudioTrackTest : public audiotest::AudioTest {
protected:
    void SetUp() override {
        AudioTest::SetUp();
        time = std::make_unique<testsupport::VirtualTime>();
    }
    void TearDown() override {
        // Taken down in the reverse of SetUp: the clock was made after the base fixture and goes
        // before it.
        time.reset();
        AudioTest::TearDown();
    }
    // A mono tone of `seconds` in the test's folder.
    std::string toneFile(const std::string& name, double seconds) {
        // The length is handed over in frames, so 0.5 seconds become 22050. The write is checked
        // with EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
        // value.
        const std::string path = folder.file(name);
        EXPECT_TRUE(audiotest::writeSoundFile(path, SF_FORMAT_CAF | SF_FORMAT_PCM_16, 1,
                                              static_cast<int64_t>(seconds * 44100), 44100,
                                              audiotest::tone(440, 0.5, 44100)));
        return path;
    }

    audiotest::TempFolder folder;
    std::unique_ptr<testsupport::VirtualTime> time;
};

TEST_F(SNDAudioTrackTest, PreloadPlayAndStopPostTheirNotificationsLaterOnTheMainThread) {
    auto track = SNDAudioTrack::track();
    TrackNotifications notes(*track);
    ASSERT_TRUE(track->preloadFile("live_wire.caf"));
    EXPECT_TRUE(track->preloaded());
    EXPECT_FALSE(track->playing());
    EXPECT_NEAR(track->duration(), 30.0, 1.0);
    EXPECT_EQ(track->numberOfChannels(), 2u);
    EXPECT_TRUE(notes.names.empty()); // not before the call returned
    // Notifications are queued during the call and delivered by the main loop, so each check of
    // the list has to run the loop first.
    time->runUntilIdle();
    EXPECT_EQ(notes.take(), (std::vector<std::string>{"SourceChanged"}));

    ASSERT_TRUE(track->play());
    time->runFor(1.5);
    EXPECT_NEAR(track->currentTime(), 1.5, 1e-6);
    track->stop();
    EXPECT_FALSE(track->playing());
    // stop() rewinds and drops the prepared state but keeps the player, which is why the play()
    // below needs no new load.
    EXPECT_FALSE(track->preloaded());
    EXPECT_DOUBLE_EQ(track->currentTime(), 0.0);
    ASSERT_NE(track->player(), nullptr); // the file is kept

    // A stopped track starts again from the start.
    ASSERT_TRUE(track->play());
    time->runFor(0.5);
    EXPECT_NEAR(track->currentTime(), 0.5, 1e-6);
    // There is no second "SourceChanged": starting again after a stop uses the file that is
    // already loaded.
    EXPECT_EQ(notes.take(), (std::vector<std::string>{"Started", "Stopped", "Started"}));
    EXPECT_EQ(track->description(),
              audio::sndFormat("<SNDAudioTrack: %p: live_wire.caf>", static_cast<const void*>(track.get())));
}

TEST_F(SNDAudioTrackTest, LoadsThatFailSayWhyAndLeaveNoPlayer) {
    auto track = SNDAudioTrack::track();
    plat::LogCapture log;
    EXPECT_FALSE(track->preloadFile("nosuch.caf"));
    // A name that matches no file resolves to no URL, so it is the URL loader that reports the
    // failure. The track describes itself with "(null)" because it has nothing loaded.
    EXPECT_TRUE(log.contains("SND Error: -[SNDAudioTrack preloadUrl:seekTime:]: <SNDAudioTrack: "));
    EXPECT_TRUE(log.contains(": (null)>: Cannot open NULL file / url"));
    EXPECT_FALSE(track->playFile("nosuch.caf", -1));

    const std::string junk = folder.file("junk.caf");
    // This file exists but cannot be decoded, so it gets past the URL check and fails in the
    // player instead, with a different message that names the URL.
    audiotest::writeBytes(junk, "this is not a sound file at all");
    EXPECT_FALSE(track->playUrl(audio::SNDTools::fileUrlForPath(junk)));
    EXPECT_TRUE(log.contains(": Could not load URL file://" + junk + ": "));
    EXPECT_EQ(track->player(), nullptr);
    EXPECT_FALSE(track->playing());
    EXPECT_FALSE(track->play()); // nothing to play
}

TEST_F(SNDAudioTrackTest, ATrackWithoutLoopsFinishesOnceAndOneWithEndlessLoopsNever) {
    auto track = SNDAudioTrack::track();
    auto delegate = std::make_shared<RecordingPlayerDelegate>();
    track->setDelegate(delegate);
    TrackNotifications notes(*track);
    const std::string file = toneFile("short.caf", 0.5);

    ASSERT_TRUE(track->playFile(file, -1));
    // 2.2 seconds are four whole passes of the 0.5 second file and 0.2 of a fifth. The position
    // counts within the current pass, and a wrap to the start is not reported as a finish.
    time->runFor(2.2);
    EXPECT_TRUE(track->playing());
    EXPECT_EQ(delegate->finished, 0);
    EXPECT_NEAR(track->currentTime(), 0.2, 1e-6);

    // Without a loop count the track plays once; the endless setting of the previous playFile does
    // not carry over.
    ASSERT_TRUE(track->playFile(file));
    // Stops 0.01 seconds short of the end, so the next run is the one that crosses it.
    time->runFor(0.49);
    EXPECT_TRUE(track->playing());
    time->runFor(1.0);
    EXPECT_FALSE(track->playing());
    EXPECT_FALSE(track->preloaded());
    EXPECT_EQ(delegate->finished, 1);
    EXPECT_TRUE(delegate->lastSuccess);
    EXPECT_EQ(notes.names.back(), "Finished");
    // The list has not been taken since the track was made, so this count covers the endless
    // playback too.
    EXPECT_EQ(std::count(notes.names.begin(), notes.names.end(), "Finished"), 1);

    // Prepared again by itself when asked to.
    track->setAutoPreload(true);
    // The finished track had lost its prepared state above. With auto preload on, the finish
    // prepares it again, so preloaded() is true after the second end.
    ASSERT_TRUE(track->play());
    time->runFor(1.0);
    EXPECT_EQ(delegate->finished, 2);
    EXPECT_TRUE(track->preloaded());
}

TEST_F(SNDAudioTrackTest, AnEndlessTrackPlaysUntilStoppedClearedOrReplaced) {
    // One way of ending playback, with the notifications it has to post in that order. Loading
    // another file first stops the old one, hence "Stopped" before "SourceChanged".
    struct Case {
        const char* how;
        std::function<void(SNDAudioTrack&)> end;
        std::vector<std::string> notes;
    };
    const std::string file = toneFile("loop.caf", 0.5);
    const Case cases[] = {
        {"stop", [](SNDAudioTrack& t) { t.stop(); }, {"Stopped"}},
        {"clear", [](SNDAudioTrack& t) { t.clear(); }, {"Stopped"}},
        {"new load",
         [](SNDAudioTrack& t) { ASSERT_TRUE(t.preloadFile("live_wire.caf")); },
         {"Stopped", "SourceChanged"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        // Each case gets its own track, so nothing left by the previous ending can affect it.
        auto track = SNDAudioTrack::track();
        TrackNotifications notes(*track);
        ASSERT_TRUE(track->playFile(file, -1));
        time->runFor(3.3); // six and more passes of the file
        EXPECT_TRUE(track->playing());
        ASSERT_NE(track->player(), nullptr);
        EXPECT_TRUE(track->player()->isPlaying());
        // Discards the "SourceChanged" and "Started" of the playFile above, leaving the ending's
        // own posts for the comparison.
        notes.take();
        c.end(*track);
        EXPECT_FALSE(track->playing());
        time->runUntilIdle();
        EXPECT_EQ(notes.take(), c.notes);
    }
}

TEST_F(SNDAudioTrackTest, PausingAndUnpausingPostStopAndStart) {
    auto track = SNDAudioTrack::track();
    TrackNotifications notes(*track);
    track->setPaused(true); // not playing: only the flag
    track->setPaused(false);
    // Gives a queued post the chance to arrive; without this run the empty list would prove
    // nothing.
    time->runUntilIdle();
    EXPECT_TRUE(notes.take().empty());

    ASSERT_TRUE(track->playFile("live_wire.caf"));
    time->runFor(1.0);
    track->setPaused(true);
    EXPECT_TRUE(track->playing()); // a paused track still counts as playing
    // The two levels differ here: the track keeps its playing flag through a pause while the
    // platform player really stands still.
    EXPECT_FALSE(track->player()->isPlaying());
    time->runFor(5.0);
    EXPECT_NEAR(track->currentTime(), 1.0, 1e-6);
    track->setPaused(false);
    EXPECT_TRUE(track->player()->isPlaying());
    time->runFor(0.5);
    EXPECT_NEAR(track->currentTime(), 1.5, 1e-6);
    // Covers everything since the empty take above. The pause is posted as "Stopped" and the
    // unpause as "Started"; there is no separate notification for either.
    EXPECT_EQ(notes.take(), (std::vector<std::string>{"SourceChanged", "Started", "Stopped", "Started"}));
}

TEST_F(SNDAudioTrackTest, GainPanLoopsAndMuteReachThePlayer) {
    auto track = SNDAudioTrack::track();
    // Set while no player exists yet. The track has to remember the values and apply them to the
    // player that the load creates.
    track->setGain(0.5f);
    track->setPan(-0.5f);
    track->setMeteringEnabled(true);
    ASSERT_TRUE(track->playFile("live_wire.caf", 3));
    const std::shared_ptr<plat::AudioPlayer> player = track->player();
    EXPECT_FLOAT_EQ(player->volume(), 0.5f);
    EXPECT_FLOAT_EQ(player->pan(), -0.5f);
    EXPECT_EQ(player->numberOfLoops(), 3);
    EXPECT_TRUE(player->isMeteringEnabled());
    track->setMuted(true);
    // Muting writes 0 to the player and leaves the track's own gain at 0.5, which is what unmuting
    // restores.
    EXPECT_FLOAT_EQ(player->volume(), 0.0f);
    EXPECT_FLOAT_EQ(track->gain(), 0.5f);
    track->setMuted(false);
    EXPECT_FLOAT_EQ(player->volume(), 0.5f);
    EXPECT_FLOAT_EQ(track->volume(), 0.5f);
}

TEST_F(SNDAudioTrackTest, AFadeWritesEveryTickThroughTheGainAndCallsBackAfterTheLastWrite) {
    auto track = SNDAudioTrack::track();
    ASSERT_TRUE(track->playFile("live_wire.caf"));
    std::vector<float> atCall;
    track->fadeTo(0.0f, 2.0f, [&](SNDAudioTrack& faded) {
        EXPECT_EQ(&faded, track.get());
        // Records the gain as the callback sees it. The exact 0.0 expected below holds only if the
        // final value was written before the call.
        atCall.push_back(faded.gain());
    });
    time->runFor(1.0);
    // Half of a two second fade from 1 to 0 is 0.5. The value may lag slightly above that, hence
    // the wide tolerance.
    EXPECT_NEAR(track->gain(), 0.5f, 0.05f); // the first tick advances by 0
    EXPECT_NEAR(track->player()->volume(), track->gain(), 1e-6);
    EXPECT_TRUE(atCall.empty());
    // Brings the total to 2.1 seconds, a little over the fade's length, to make room for that late
    // first tick.
    time->runFor(1.1);
    EXPECT_EQ(atCall, (std::vector<float>{0.0f}));

    // Muting during a fade ends it at once, without its call.
    int calls = 0;
    track->setGain(1.0f);
    track->fadeTo(0.0f, 2.0f, [&](SNDAudioTrack&) { ++calls; });
    track->panTo(1.0f, 2.0f, [&](SNDAudioTrack&) { ++calls; });
    time->runFor(0.5);
    // Half a second into the two seconds the gain is near 0.75 and the pan near 0.25, so both are
    // caught midway. The mute stops the pan as well as the gain.
    track->setMuted(true);
    const float gainAtMute = track->gain();
    const float panAtMute = track->pan();
    // Runs well past the time at which both fades would have ended, so a surviving one would show
    // in the values or in calls.
    time->runFor(3.0);
    EXPECT_EQ(calls, 0);
    EXPECT_FLOAT_EQ(track->gain(), gainAtMute);
    EXPECT_FLOAT_EQ(track->pan(), panAtMute);
    // Shows that the fade stopped partway rather than jumping to its target of 0.
    EXPECT_GT(gainAtMute, 0.5f);
}

TEST_F(SNDAudioTrackTest, QueuedLoadsRunInOrderAndAnswerOnTheMainThread) {
    auto track = SNDAudioTrack::track();
    std::vector<std::string> answers;
    // The false result does not mean failure: the load is queued all the same, and its callback
    // later reports the track as preloaded.
    EXPECT_FALSE(track->preloadFileAsync("live_wire.caf", 2.0, [&](SNDAudioTrack& t) {
        answers.push_back("preload " + std::to_string(t.preloaded()));
    }));
    track->playFileAsync("music_20.caf", -1,
                         [&](SNDAudioTrack& t) { answers.push_back("play " + std::to_string(t.playing())); });
    track->preloadFileAsync("nosuch.caf", [&](SNDAudioTrack& t) {
        answers.push_back("missing " + std::to_string(t.preloaded()));
    });
    EXPECT_TRUE(answers.empty());
    // Steps the clock in hundredths for at most two virtual seconds, so a missing answer ends in a
    // failed comparison and not in an endless wait.
    for (int i = 0; i < 200 && answers.size() < 3; ++i)
        time->runFor(0.01);
    // "missing 1" describes the track, not the request: a name that resolves to nothing leaves the
    // file loaded before it in place, as the URL check below confirms.
    EXPECT_EQ(answers, (std::vector<std::string>{"preload 1", "play 1", "missing 1"}));
    EXPECT_TRUE(track->currentlyLoadedUrl()->ends_with("/music_20.caf"));
    EXPECT_EQ(track->numberOfLoops(), -1);
}

TEST_F(SNDAudioTrackTest, ASuspendedTrackResumesOnARebuiltPlayerWhereItWas) {
    auto playing = SNDAudioTrack::track();
    auto paused = SNDAudioTrack::track();
    ASSERT_TRUE(playing->playFile("live_wire.caf", -1));
    ASSERT_TRUE(paused->playFile("music_21.caf", -1));
    time->runFor(2.0);
    // Gives the two tracks different positions, 2.0 for the paused one and 3.0 for the other after
    // the next second, so that a mix-up would show.
    paused->setPaused(true);
    time->runFor(1.0);
    // Holding the old players keeps their memory in use, so a rebuilt player cannot get the same
    // address and make the inequality checks below fail by chance.
    const auto firstPlayer = playing->player();
    const auto firstPausedPlayer = paused->player();
    // Created after the start notifications were delivered, so it records just what suspending and
    // resuming post.
    TrackNotifications notes(*playing);

    SNDAudioTracks::sharedInstance().setManuallySuspended(true);
    EXPECT_FALSE(firstPlayer->isPlaying());
    EXPECT_TRUE(playing->playing()); // the flags are left alone
    // Time spent suspended must not count: the position is still 3.0 after these four seconds.
    time->runFor(4.0);
    SNDAudioTracks::sharedInstance().setManuallySuspended(false);

    ASSERT_NE(playing->player(), firstPlayer);
    EXPECT_TRUE(playing->player()->isPlaying());
    EXPECT_NEAR(playing->currentTime(), 3.0, 1e-6);
    EXPECT_TRUE(paused->playing());
    // The pause survives the rebuild: the new player is placed at 2.0 but not started.
    EXPECT_TRUE(paused->paused());
    ASSERT_NE(paused->player(), firstPausedPlayer);
    EXPECT_FALSE(paused->player()->isPlaying());
    EXPECT_NEAR(paused->currentTime(), 2.0, 1e-6);
    time->runFor(1.0);
    EXPECT_NEAR(playing->currentTime(), 4.0, 1e-6);
    EXPECT_TRUE(notes.names.empty()); // a resume posts nothing

    // The rebuilt player of the paused track carries on from where it was paused.
    paused->setPaused(false);
    EXPECT_TRUE(paused->player()->isPlaying());
    time->runFor(0.5);
    EXPECT_NEAR(paused->currentTime(), 2.5, 1e-6);
}

TEST_F(SNDAudioTrackTest, AClearedTrackIsLeftAloneByAResume) {
    auto track = SNDAudioTrack::track();
    ASSERT_TRUE(track->playFile("live_wire.caf"));
    // Muted beforehand so that the check after clear() shows the flag being reset.
    track->setMuted(true);
    track->clear();
    EXPECT_FALSE(track->preloaded());
    EXPECT_FALSE(track->muted());
    EXPECT_EQ(track->player(), nullptr);
    EXPECT_EQ(track->currentlyLoadedUrl(), std::nullopt);
    // Capturing starts after the clear, so the zero lines expected below belong to the suspend and
    // resume alone.
    plat::LogCapture log;
    SNDAudioTracks::sharedInstance().setManuallySuspended(true);
    SNDAudioTracks::sharedInstance().setManuallySuspended(false);
    EXPECT_EQ(countLines(log.text()), 0);
    EXPECT_EQ(track->player(), nullptr);

    // A file that went away while suspended empties the track, with the reason.
    const std::string file = toneFile("gone.caf", 5.0);
    ASSERT_TRUE(track->playFile(file));
    SNDAudioTracks::sharedInstance().setManuallySuspended(true);
    // The file has to go between suspend and resume, because it is the resume that opens it again
    // for the new player.
    std::filesystem::remove(file);
    SNDAudioTracks::sharedInstance().setManuallySuspended(false);
    EXPECT_TRUE(log.contains("SND Error: -[SNDAudioTrack setSuspended:]: <SNDAudioTrack: "));
    EXPECT_TRUE(log.contains("gone.caf>: Could not reload URL file://" + file));
    EXPECT_FALSE(track->playing());
    EXPECT_FALSE(track->preloaded());
    EXPECT_EQ(track->player(), nullptr);
}

TEST_F(SNDAudioTrackTest, TheRegistryMutesAndPausesEveryTrackUnlessSuspended) {
    SNDAudioTracks& tracks = SNDAudioTracks::sharedInstance();
    auto first = SNDAudioTrack::track();
    ASSERT_TRUE(first->playFile("live_wire.caf"));
    tracks.setMuted(true);
    tracks.setPaused(true);
    EXPECT_TRUE(first->muted());
    EXPECT_TRUE(first->paused());

    // A new track starts muted (gain kept) but not paused.
    auto second = SNDAudioTrack::track();
    // The registry's mute is applied to a track when it is created; its pause reaches just the
    // tracks that exist at the time.
    EXPECT_TRUE(second->muted());
    EXPECT_FALSE(second->paused());
    EXPECT_FLOAT_EQ(second->gain(), 1.0f);
    ASSERT_TRUE(second->playFile("music_22.caf"));
    EXPECT_FLOAT_EQ(second->player()->volume(), 0.0f);
    // Tracks are listed in the order of their creation, as plain pointers.
    EXPECT_EQ(tracks.tracks(), (std::vector<SNDAudioTrack*>{first.get(), second.get()}));

    tracks.setManuallySuspended(true);
    // While suspended the registry ignores the change: its own flag and the track's both stay
    // muted.
    tracks.setMuted(false);
    EXPECT_TRUE(tracks.muted());
    EXPECT_TRUE(first->muted());
    tracks.setManuallySuspended(false);

    tracks.stopAllTracks();
    EXPECT_FALSE(first->playing());
    EXPECT_FALSE(second->playing());
    second.reset();
    time->runUntilIdle(); // notifications still on their way keep their track
    // The registry does not keep tracks alive: once the last owner is gone, the second one drops
    // out of the list.
    EXPECT_EQ(tracks.tracks(), (std::vector<SNDAudioTrack*>{first.get()}));
}

TEST_F(SNDAudioTrackTest, TheRegistryJoinsTheSessionAndPollsEverySecond) {
    auto track = SNDAudioTrack::track();
    SNDAudioTracks& tracks = SNDAudioTracks::sharedInstance();
    // A shared reference, so the timer can still be examined after the registry that runs it has
    // been purged.
    std::shared_ptr<plat::Timer> poller = tracks.deviceTimePoller();
    ASSERT_NE(poller, nullptr);
    EXPECT_TRUE(poller->isValid());
    EXPECT_TRUE(poller->repeats());
    EXPECT_DOUBLE_EQ(poller->interval(), 1.0);
    const double due = poller->fireDate();
    time->runFor(2.5);
    // 2.5 seconds contain two one-second firings, so the next date has moved by exactly 2.0.
    EXPECT_DOUBLE_EQ(poller->fireDate(), due + 2.0);

    // The session's suspend reaches the track through the registry.
    audio::SNDAudioSession::sharedInstance().setManuallySuspended(true);
    EXPECT_TRUE(track->suspended());
    audio::SNDAudioSession::sharedInstance().setManuallySuspended(false);
    EXPECT_FALSE(track->suspended());

    // Released before the purge so that no track is left when its registry goes.
    track.reset();
    SNDAudioTracks::purgeSharedInstance();
    EXPECT_FALSE(poller->isValid());
}

TEST_F(SNDAudioTrackTest, PlayAfterTrackStartsWhereTheOtherEnds) {
    auto first = SNDAudioTrack::track();
    auto second = SNDAudioTrack::track();
    ASSERT_TRUE(first->playFile(toneFile("first.caf", 2.0)));
    time->runFor(0.5);
    // The second track is loaded ahead of time; playAfterTrack then just schedules its start.
    ASSERT_TRUE(second->preloadFile(toneFile("second.caf", 1.0)));
    ASSERT_TRUE(second->playAfterTrack(*first));
    // The first track has 1.5 of its 2 seconds left. After 1.0 the second still waits at 0; after
    // another 0.75 it is 1.75 - 1.5 = 0.25 seconds in.
    time->runFor(1.0);
    EXPECT_NEAR(second->currentTime(), 0.0, 1e-6);
    time->runFor(0.75);
    EXPECT_FALSE(first->playing());
    EXPECT_NEAR(second->currentTime(), 0.25, 1e-6);
}

} // namespace
