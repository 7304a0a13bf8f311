// The player on the virtual clock: its position, loops, pauses, stops and seeks follow time
// exactly, and its delegate hears of the end, interruptions and damaged files on the main loop.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ToneFiles.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/audio/AudioPlayer.h"
#include "platform/audio/AudioSession.h"
#include "support/VirtualTime.h"

using plat::AudioPlayer;
using plat::AudioPlayerDelegate;
using plat::AudioSession;
using plat::Error;

namespace {

// Tolerance in seconds for positions. The times at which callbacks arrive are compared more
// loosely, to 1e-6.
constexpr double kEps = 1e-9;

// Turns each delegate call into a short string, so that a test can compare the whole sequence,
// order and repeats included, with one expected list. Entry n of the times belongs to entry n of
// the events, so a test that reuses the recorder has to clear both lists.
struct Recorder : AudioPlayerDelegate {
    std::vector<std::string> events;
    std::vector<double> times; // clock time of each event
    Error lastError;
    // Once a call arrives off the main thread this stays false; later calls on the right thread do
    // not restore it.
    bool allOnMain = true;

    void note(const std::string& event) {
        events.push_back(event);
        times.push_back(plat::Clock::now());
        if (!plat::RunLoop::isMainThread())
            allOnMain = false;
    }
    // A failed end gets a string of its own, so a test that expects a plain "finished" also proves
    // that the flag was true.
    void audioPlayerDidFinishPlaying(AudioPlayer&, bool ok) override {
        note(ok ? "finished" : "finished:failed");
    }
    void audioPlayerDecodeErrorDidOccur(AudioPlayer&, const Error& e) override {
        lastError = e;
        note("decode-error");
    }
    void audioPlayerBeginInterruption(AudioPlayer&) override { note("begin-interruption"); }
    // The options become part of the event string: a value of 1 reads "end-interruption:1".
    void audioPlayerEndInterruption(AudioPlayer&, unsigned options) override {
        note("end-interruption:" + std::to_string(options));
    }
};

class AudioPlayerTest : public testing::Test {
protected:
    // The session is one object shared by the tests, so an interruption or setting from an earlier
    // test has to be cleared before a player is opened.
    void SetUp() override { AudioSession::sharedInstance().resetToDefaults(); }

    // Writes a tone and opens it with the shared recorder as delegate. The file name carries
    // length and channel count ("tone-2.000000-1.wav"), so different tones do not overwrite each
    // other. A failure is recorded here but does not end the test: the caller gets null and has to
    // check for it before using the player.
    std::shared_ptr<AudioPlayer> open(double seconds, int channels = 1) {
        audiotest::Tone tone;
        tone.seconds = seconds;
        tone.channels = channels;
        const std::string path = audiotest::writeTone(
            "tone-" + std::to_string(seconds) + "-" + std::to_string(channels) + ".wav", tone);
        Error error;
        auto player = AudioPlayer::withContentsOfURL(path, &error);
        EXPECT_TRUE(player) << error.localizedDescription();
        if (player)
            player->setDelegate(recorder);
        return player;
    }

    testsupport::VirtualTime time;
    // The fixture keeps the strong reference to the recorder, because a player does not keep its
    // delegate alive.
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
};

// Plays 0.5 s, rests 1.0 s, then plays 0.25 s. Only the time spent playing counts, which gives
// 0.75 s at the end.
TEST_F(AudioPlayerTest, PositionFollowsTheClockAndPauseKeepsIt) {
    auto player = open(2.0);
    ASSERT_TRUE(player);
    EXPECT_NEAR(player->duration(), 2.0, kEps);
    EXPECT_EQ(player->numberOfChannels(), 1u);
    ASSERT_TRUE(player->play());
    EXPECT_TRUE(player->isPlaying());
    time.runFor(0.5);
    EXPECT_NEAR(player->currentTime(), 0.5, kEps);

    player->pause();
    EXPECT_FALSE(player->isPlaying());
    time.runFor(1.0);
    EXPECT_NEAR(player->currentTime(), 0.5, kEps);

    ASSERT_TRUE(player->play());
    time.runFor(0.25);
    EXPECT_NEAR(player->currentTime(), 0.75, kEps);
    // With 0.75 s of 2.0 s played there is no end to report, and the pause itself must not be
    // reported either.
    EXPECT_TRUE(recorder->events.empty());
}

// A loop count of n means n repeats after the first play, so a 1 s file lasts n + 1 seconds: 3
// loops play for 4 s.
TEST_F(AudioPlayerTest, FinishesOnceAfterItsLoopsOnTheMainLoop) {
    struct Case {
        int64_t loops;
        double playsFor;
    };
    for (const Case& c : {Case{0, 1.0}, Case{1, 2.0}, Case{3, 4.0}}) {
        SCOPED_TRACE(testing::Message() << "loops " << c.loops);
        // The recorder is shared by the cases, so what the previous case left has to go before the
        // new player starts.
        recorder->events.clear();
        recorder->times.clear();
        auto player = open(1.0);
        ASSERT_TRUE(player);
        player->setNumberOfLoops(c.loops);
        // The virtual clock keeps running from case to case, so the finish is measured from this
        // case's own start.
        const double start = plat::Clock::now();
        ASSERT_TRUE(player->play());
        // Stops 0.25 s before the expected end. With 3 loops that is 3.75 s: three whole plays and
        // 0.75 s of the fourth, so the position reads 0.75 in each case.
        time.runFor(c.playsFor - 0.25);
        EXPECT_TRUE(player->isPlaying());
        EXPECT_NEAR(player->currentTime(), 0.75, kEps);
        EXPECT_TRUE(recorder->events.empty());

        // Runs well past the end, so that a second finish or a further loop would show up in the
        // events.
        time.runFor(5.0);
        EXPECT_FALSE(player->isPlaying());
        EXPECT_EQ(recorder->events, std::vector<std::string>{"finished"});
        ASSERT_EQ(recorder->times.size(), 1u);
        EXPECT_NEAR(recorder->times[0] - start, c.playsFor, 1e-6);
        EXPECT_TRUE(recorder->allOnMain);
        EXPECT_EQ(player->currentTime(), 0.0); // the end rewinds, as on the platform
    }
}

TEST_F(AudioPlayerTest, EndlessLoopsUntilTheLoopCountChanges) {
    auto player = open(1.0);
    ASSERT_TRUE(player);
    player->setNumberOfLoops(-1);
    const double start = plat::Clock::now();
    ASSERT_TRUE(player->play());
    // Ten whole plays and a quarter of the eleventh, so the position has wrapped round to 0.25 s.
    time.runFor(10.25);
    EXPECT_TRUE(player->isPlaying());
    EXPECT_NEAR(player->currentTime(), 0.25, 1e-6);
    EXPECT_TRUE(recorder->events.empty());

    // A finite count ends the play in progress once it covers the plays already made.
    player->setNumberOfLoops(0);
    time.runFor(2.0);
    EXPECT_FALSE(player->isPlaying());
    EXPECT_EQ(recorder->events, std::vector<std::string>{"finished"});
    // A count of 0 allows one play and ten are already complete, so the end comes at the moment of
    // the change, 10.25 s in, and not at 11 s when the current play would run out.
    EXPECT_NEAR(recorder->times[0] - start, 10.25, 1e-6);
}

TEST_F(AudioPlayerTest, SeekingMovesTheEnd) {
    auto player = open(2.0);
    ASSERT_TRUE(player);
    // Seeks outside the file are clamped to its ends: -3 becomes 0 and 9 becomes the duration,
    // 2.0. The single "finished" expected at the end of the test also shows that seeking a silent
    // player to its end reports nothing.
    player->setCurrentTime(-3.0);
    EXPECT_EQ(player->currentTime(), 0.0);
    player->setCurrentTime(9.0);
    EXPECT_NEAR(player->currentTime(), 2.0, kEps);
    player->setCurrentTime(0.5);
    ASSERT_TRUE(player->play());
    time.runFor(0.25);
    EXPECT_NEAR(player->currentTime(), 0.75, kEps);

    const double seekAt = plat::Clock::now();
    // Before this seek 1.25 s were left to play, after it 0.25 s. The pending end has to move with
    // the position, or the finish would come a second late.
    player->setCurrentTime(1.75);
    time.runFor(0.1);
    EXPECT_NEAR(player->currentTime(), 1.85, kEps);
    time.runFor(1.0);
    EXPECT_EQ(recorder->events, std::vector<std::string>{"finished"});
    EXPECT_NEAR(recorder->times[0] - seekAt, 0.25, 1e-6);
}

TEST_F(AudioPlayerTest, StopKeepsThePositionButForgetsThePlaysMade) {
    // A 1 s file looped once, halted 1.5 s in (half-way through its second play): after a
    // pause it resumes in the second play; after a stop it starts counting plays again.
    struct Case {
        bool stop;
        // Time left after resuming at 0.5 s. A pause remembers the play already made, so only the
        // last 0.5 s remain. A stop forgets it, so the rest of this play is followed by one more
        // whole repeat: 0.5 + 1.0 = 1.5 s.
        double remaining;
    };
    for (const Case& c : {Case{false, 0.5}, Case{true, 1.5}}) {
        SCOPED_TRACE(c.stop ? "stop" : "pause");
        recorder->events.clear();
        recorder->times.clear();
        auto player = open(1.0);
        ASSERT_TRUE(player);
        player->setNumberOfLoops(1);
        ASSERT_TRUE(player->play());
        time.runFor(1.5);
        if (c.stop)
            player->stop();
        else
            player->pause();
        EXPECT_FALSE(player->isPlaying());
        time.runFor(3.0);
        // The position is the same in both cases, because it lies within the file and does not
        // count plays: 1.5 s into 1 s plays is 0.5 s.
        EXPECT_NEAR(player->currentTime(), 0.5, kEps);
        EXPECT_TRUE(recorder->events.empty());

        // The finish is measured from the resumption, since the 3 s spent halted must not count.
        const double resumed = plat::Clock::now();
        ASSERT_TRUE(player->play());
        time.runFor(5.0);
        EXPECT_EQ(recorder->events, std::vector<std::string>{"finished"});
        ASSERT_FALSE(recorder->times.empty());
        EXPECT_NEAR(recorder->times[0] - resumed, c.remaining, 1e-6);
    }
}

TEST_F(AudioPlayerTest, PlayAtTimeStartsAtThatDeviceTime) {
    auto player = open(1.0);
    ASSERT_TRUE(player);
    const double startAt = player->deviceCurrentTime() + 0.5;
    ASSERT_TRUE(player->playAtTime(startAt));
    // The player counts as playing from the call on, even though its start is still 0.5 s away.
    EXPECT_TRUE(player->isPlaying());
    time.runFor(0.4);
    // At 0.4 s the start is still 0.1 s ahead, so the position has not moved at all.
    EXPECT_EQ(player->currentTime(), 0.0);
    time.runFor(0.35);
    // 0.75 s have passed since the call, 0.5 s of them waiting, which leaves 0.25 s played.
    EXPECT_NEAR(player->currentTime(), 0.25, kEps);
    time.runFor(1.0);
    ASSERT_EQ(recorder->events, std::vector<std::string>{"finished"});
    // Compares a callback's clock time directly with a device time, so the device time has to run
    // on the same scale as plat::Clock.
    EXPECT_NEAR(recorder->times[0], startAt + 1.0, 1e-6);
}

TEST_F(AudioPlayerTest, InterruptionPausesAPlayingPlayerAndTellsItsDelegate) {
    auto playing = open(2.0);
    auto idle = open(2.0);
    ASSERT_TRUE(playing && idle);
    // The idle player gets a recorder of its own in place of the shared one, so that a call made
    // to the wrong player can be told apart.
    auto idleRecorder = std::make_shared<Recorder>();
    idle->setDelegate(idleRecorder);
    ASSERT_TRUE(playing->play());
    time.runFor(0.5);

    AudioSession::sharedInstance().injectInterruptionBegan();
    // Checked before the loop runs again: the pause takes effect within the injection itself,
    // while the delegate is told from the main loop.
    EXPECT_FALSE(playing->isPlaying());
    time.runFor(1.0);
    EXPECT_NEAR(playing->currentTime(), 0.5, kEps);
    // Passing true asks for a resume, which reaches the delegate as option 1.
    AudioSession::sharedInstance().injectInterruptionEnded(true);
    time.runUntilIdle();

    EXPECT_EQ(recorder->events, (std::vector<std::string>{"begin-interruption", "end-interruption:1"}));
    EXPECT_TRUE(recorder->allOnMain);
    EXPECT_TRUE(idleRecorder->events.empty());
    // Resuming is the owner's call, from where the interruption stopped it.
    EXPECT_FALSE(playing->isPlaying());
    ASSERT_TRUE(playing->play());
    time.runFor(0.25);
    EXPECT_NEAR(playing->currentTime(), 0.75, kEps);
}

TEST_F(AudioPlayerTest, CallbacksForAGoneDelegateOrPlayerAreDropped) {
    auto player = open(0.5);
    ASSERT_TRUE(player);
    ASSERT_TRUE(player->play());
    recorder.reset(); // the player held it weakly
    time.runFor(1.0);
    // Reaching the end has to stop the player even when there is no delegate left to tell.
    EXPECT_FALSE(player->isPlaying());

    auto gone = open(0.5);
    ASSERT_TRUE(gone);
    ASSERT_TRUE(gone->play());
    AudioSession::sharedInstance().injectInterruptionBegan(); // a delegate call is now queued
    // The test gives up its player while the end, 0.5 s after the start, is still ahead. No
    // expectation follows: the test passes if running the loop afterwards does no harm.
    gone.reset();
    time.runFor(1.0); // neither the queued call nor the end timer reaches anything
    AudioSession::sharedInstance().injectInterruptionEnded(false);
    time.runUntilIdle();
}

TEST_F(AudioPlayerTest, MetersTheOutputAroundThePosition) {
    // Left at amplitude 0.5, right silent: RMS of a sine is a/sqrt(2).
    audiotest::Tone tone;
    tone.channels = 2;
    tone.amplitude = {0.5, 0.0};
    Error error;
    auto player =
        AudioPlayer::withContentsOfURL(audiotest::writeTone("meter.caf",
                                                            [&] {
                                                                // Works on a copy, so the format change stays out of
                                                                // the outer tone.
                                                                audiotest::Tone t = tone;
                                                                t.format = SF_FORMAT_CAF | SF_FORMAT_PCM_16;
                                                                return t;
                                                            }()),
                                       &error);
    ASSERT_TRUE(player) << error.localizedDescription();

    player->updateMeters(); // metering off
    // -160 is the floor the meters report in every quiet case of this test: metering off, not
    // playing, a silent channel, a channel that does not exist and zero volume.
    EXPECT_EQ(player->averagePowerForChannel(0), -160.0f);

    player->setMeteringEnabled(true);
    player->updateMeters(); // not playing
    EXPECT_EQ(player->peakPowerForChannel(0), -160.0f);

    ASSERT_TRUE(player->play());
    time.runFor(0.3);
    player->updateMeters();
    // 0.5 / sqrt(2) is about 0.354, or -9.03 dB. The peak checked next is the amplitude itself,
    // 0.5 or -6.02 dB.
    EXPECT_NEAR(player->averagePowerForChannel(0), 20 * std::log10(0.5 / std::sqrt(2.0)), 0.1);
    EXPECT_NEAR(player->peakPowerForChannel(0), 20 * std::log10(0.5), 0.1);
    EXPECT_EQ(player->averagePowerForChannel(1), -160.0f);
    EXPECT_EQ(player->averagePowerForChannel(7), -160.0f); // no such channel

    // The meters follow the volume: an amplitude of 0.5 at half volume peaks at 0.25, about -12.04
    // dB.
    player->setVolume(0.5f);
    player->updateMeters();
    EXPECT_NEAR(player->peakPowerForChannel(0), 20 * std::log10(0.25), 0.1);
    // Zero volume would make the logarithm minus infinity; the meters must give the floor instead.
    player->setVolume(0.0f);
    player->updateMeters();
    EXPECT_EQ(player->peakPowerForChannel(0), -160.0f);
}

// Values outside the range are clamped and not refused: volume to 0..1 and pan to -1..1. A value
// within the range comes back unchanged, so exact comparison is right here.
TEST_F(AudioPlayerTest, VolumeAndPanStayInRange) {
    auto player = open(1.0);
    ASSERT_TRUE(player);
    player->setVolume(3.0f);
    player->setPan(-4.0f);
    EXPECT_EQ(player->volume(), 1.0f);
    EXPECT_EQ(player->pan(), -1.0f);
    player->setVolume(-1.0f);
    player->setPan(0.25f);
    EXPECT_EQ(player->volume(), 0.0f);
    EXPECT_EQ(player->pan(), 0.25f);
}

TEST_F(AudioPlayerTest, OpensTheFormatsLibsndfileReadsByPathOrFileURL) {
    struct Case {
        const char* name;
        int format;
        int channels;
    };
    for (const Case& c : {Case{"a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1},
                          Case{"b c.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16, 2},
                          Case{"d.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2},
                          Case{"e.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2}}) {
        SCOPED_TRACE(c.name);
        audiotest::Tone tone;
        tone.format = c.format;
        tone.channels = c.channels;
        tone.rate = 44100;
        const std::string path = audiotest::writeTone(c.name, tone);
        // An empty path means the tone could not be written. The format is then skipped, so the
        // test depends on what this libsndfile can encode.
        if (path.empty())
            continue; // this libsndfile cannot write it
        // Only spaces are escaped, which is enough for the name "b c.caf": it becomes "b%20c.caf",
        // and the player has to decode it to find the file.
        std::string url = "file://";
        for (char ch : path)
            url += ch == ' ' ? std::string("%20") : std::string(1, ch);
        Error error;
        auto player = AudioPlayer::withContentsOfURL(url, &error);
        ASSERT_TRUE(player) << error.localizedDescription();
        // The player gives back the URL as it was passed, escapes included, and not the decoded
        // path.
        EXPECT_EQ(player->url(), url);
        EXPECT_EQ(player->numberOfChannels(), unsigned(c.channels));
        // An MP3 frame holds 1152 samples, about 0.026 s at 44100 Hz, so the tolerance leaves room
        // for two frames of padding.
        EXPECT_NEAR(player->duration(), 1.0, 0.06); // MP3 frames round the length
        EXPECT_TRUE(player->prepareToPlay());
    }
}

TEST_F(AudioPlayerTest, UnusableFilesFailToOpenWithAnError) {
    audiotest::Tone six;
    six.channels = 6;
    const std::string sixChannels = audiotest::writeTone("six.wav", six);
    const std::string tone = audiotest::writeTone("whole.wav", audiotest::Tone{});
    std::string header;
    {
        std::ifstream in(tone, std::ios::binary);
        // The first 20 bytes of a WAV file are the 12-byte RIFF header and the 8-byte head of the
        // format chunk. The cut therefore falls just before the format itself, and the file starts
        // like a WAV but cannot be read as one.
        header.resize(20);
        in.read(header.data(), 20);
    }
    struct Case {
        std::string url;
        long code;
        const char* says;
    };
    // Three kinds of failure are kept apart by code: nothing usable at that place (a directory and
    // a URL of another scheme included), content that is not readable audio, and readable audio
    // with too many channels. The message has to name the cause or the file.
    const std::vector<Case> cases = {
        {audiotest::scratchDir() + "/missing.caf", AudioPlayer::kErrorCodeFileNotFound, "no such file"},
        {audiotest::scratchDir(), AudioPlayer::kErrorCodeFileNotFound, "no such file"},
        {"http://example.invalid/a.caf", AudioPlayer::kErrorCodeFileNotFound, "not a file URL"},
        {audiotest::writeBytes("empty.caf", ""), AudioPlayer::kErrorCodeUnsupportedFile, "empty.caf"},
        {audiotest::writeBytes("noise.caf", std::string(4096, '\x5a')),
         AudioPlayer::kErrorCodeUnsupportedFile, "noise.caf"},
        {audiotest::writeBytes("header.wav", header), AudioPlayer::kErrorCodeUnsupportedFile, "header.wav"},
        {sixChannels, AudioPlayer::kErrorCodeInvalidFile, "6 channels"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        Error error;
        EXPECT_FALSE(AudioPlayer::withContentsOfURL(c.url, &error));
        EXPECT_EQ(error.code, c.code);
        EXPECT_NE(error.localizedDescription().find(c.says), std::string::npos)
            << error.localizedDescription();
    }
}

TEST_F(AudioPlayerTest, DataLostUnderThePlayerIsADecodeError) {
    audiotest::Tone tone;
    tone.seconds = 3.0;
    const std::string path = audiotest::writeTone("shrinking.wav", tone);
    auto player = AudioPlayer::withContentsOfURL(path, nullptr);
    ASSERT_TRUE(player);
    player->setDelegate(recorder);
    // The file loses all but its first 0.2 s after the header was read.
    const auto header = std::filesystem::file_size(path) - 2 * 3 * 22050;
    // At 2 bytes a frame and 22050 frames a second, 3 s of sound take 132300 bytes, and whatever
    // else the file holds is header. Keeping 4410 frames, 8820 bytes, leaves 0.2 s of sound under
    // a header that still promises 3 s.
    std::filesystem::resize_file(path, header + 2 * 4410);
    plat::LogCapture log;
    // Starting succeeds because the first 0.2 s are still there; the loss shows only when the
    // stream reads on.
    ASSERT_TRUE(player->play());
    ASSERT_TRUE(audiotest::pumpUntil([&] { return !recorder->events.empty(); }));
    // The wait ends with the first event, so the loop is run once more to let the second one
    // arrive.
    time.runUntilIdle();
    // The order matters: the error comes first, then the failed finish, so the delegate knows the
    // cause when it hears of the end.
    EXPECT_EQ(recorder->events, (std::vector<std::string>{"decode-error", "finished:failed"}));
    EXPECT_TRUE(recorder->allOnMain);
    EXPECT_EQ(recorder->lastError.code, AudioPlayer::kErrorCodeInvalidFile);
    EXPECT_NE(recorder->lastError.localizedDescription().find("shrinking.wav"), std::string::npos);
    EXPECT_TRUE(log.contains("shrinking.wav"));
    EXPECT_FALSE(player->isPlaying());
    // With the data gone from the start too, preparing fails instead.
    std::filesystem::resize_file(path, header);
    // Back to the start, where the earlier part of the test still found data. Now not even that is
    // left, and both calls report it by returning false.
    player->setCurrentTime(0);
    EXPECT_FALSE(player->prepareToPlay());
    EXPECT_FALSE(player->play());
}

} // namespace
