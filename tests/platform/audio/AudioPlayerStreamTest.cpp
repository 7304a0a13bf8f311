// The player's streaming thread against OpenAL: with the null driver it really queues and plays
// buffers on a context of its own while another context stays current for the process; with
// no device at all the player runs the same, silently.
#include <AL/al.h>
#include <AL/alc.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "ToneFiles.h"
#include "platform/Log.h"
#include "platform/audio/AudioPlayer.h"
#include "support/VirtualTime.h"

using plat::AudioPlayer;
using plat::AudioPlayerDelegate;

namespace {

// Counts finishes from every player it is set on. The success flag is ignored, so a failed finish
// counts as well.
struct FinishCounter : AudioPlayerDelegate {
    int finished = 0;
    void audioPlayerDidFinishPlaying(AudioPlayer&, bool) override { ++finished; }
};

// Resumes the search one character after each hit, so overlapping matches count too: "aa" is found
// twice in "aaa".
int occurrences(const std::string& text, const std::string& fragment) {
    int n = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
        ++n;
    return n;
}

TEST(AudioPlayerStreamTest, FeedsOpenALOnItsOwnContextBesideTheEngines) {
    // The engine's side: a device and context of its own, current for the whole process.
    ALCdevice* engineDevice = alcOpenDevice(nullptr);
    ASSERT_TRUE(engineDevice);
    ALCcontext* engineContext = alcCreateContext(engineDevice, nullptr);
    ASSERT_TRUE(engineContext);
    ASSERT_TRUE(alcMakeContextCurrent(engineContext));
    // Source names belong to a context, so this one source serves later as a probe: it can be
    // recognised only while the engine's context is current.
    ALuint engineSource = 0;
    alGenSources(1, &engineSource);
    // Reading the error also clears it, so the check further down reports only errors raised after
    // this point.
    ASSERT_EQ(alGetError(), AL_NO_ERROR);

    audiotest::Tone tone;
    tone.rate = 44100;
    tone.channels = 2;
    // The lambda runs while the arguments are built: it switches the tone to 16-bit CAF and hands
    // back a copy.
    auto player = AudioPlayer::withContentsOfURL(audiotest::writeTone("stream.caf",
                                                                      [&] {
                                                                          tone.format = SF_FORMAT_CAF |
                                                                                        SF_FORMAT_PCM_16;
                                                                          return tone;
                                                                      }()),
                                                 nullptr);
    ASSERT_TRUE(player);
    // Endless looping keeps the stream from running out, however long the waits below take.
    player->setNumberOfLoops(-1);
    ASSERT_TRUE(player->play());
    ASSERT_TRUE(audiotest::pumpUntil([&] { return player->streamStatus().buffersPlayed >= 2; }))
        << "no buffer was played";
    // One snapshot serves the checks below, so the counts compared belong to the same reading.
    AudioPlayer::StreamStatus status = player->streamStatus();
    EXPECT_TRUE(status.hasDevice);
    EXPECT_TRUE(status.sourcePlaying);
    EXPECT_GT(status.buffersQueued, 0);
    // A buffer that was played or is still queued must have been fed first: with 2 played and 3
    // queued, at least 5 were fed.
    EXPECT_GE(status.buffersFed, status.buffersPlayed + uint64_t(status.buffersQueued));

    // The player changed nothing of the engine's.
    EXPECT_EQ(alcGetCurrentContext(), engineContext);
    // alIsSource asks the current context, so this also depends on the engine's context still
    // being the current one.
    EXPECT_TRUE(alIsSource(engineSource));
    EXPECT_EQ(alGetError(), AL_NO_ERROR);

    // Changes from this thread reach the stream without any OpenAL call here.
    player->setPan(0.5f);
    player->setVolume(0.3f);
    player->setCurrentTime(1.0);
    // The count is taken after the changes, so two more buffers show that the stream goes on after
    // the seek. A fixed total might already have been reached before it.
    const uint64_t played = player->streamStatus().buffersPlayed;
    ASSERT_TRUE(audiotest::pumpUntil([&] { return player->streamStatus().buffersPlayed >= played + 2; }));

    player->pause();
    // The source is halted by the streaming thread some time after pause() returns, hence a wait
    // and not a direct check.
    ASSERT_TRUE(audiotest::pumpUntil([&] { return !player->streamStatus().sourcePlaying; }));
    EXPECT_EQ(player->streamStatus().buffersQueued, 0);
    // The player goes before the context is checked again, so its teardown is covered too: that
    // must not disturb the current context either.
    player.reset();

    EXPECT_EQ(alcGetCurrentContext(), engineContext);
    alDeleteSources(1, &engineSource);
    // A device cannot be closed while it still has contexts, and a context should not be current
    // when it is destroyed. Hence the order: detach, destroy, close.
    alcMakeContextCurrent(nullptr);
    alcDestroyContext(engineContext);
    alcCloseDevice(engineDevice);
}

// The music's device mixes only while a player plays: a paused device plays no buffer, so the
// buffers played show that a play woke it.
TEST(AudioPlayerStreamTest, TheDeviceRestsWhileNoPlayerPlays) {
    audiotest::Tone tone;
    const std::string path = audiotest::writeTone("rest.wav", tone);
    auto first = AudioPlayer::withContentsOfURL(path, nullptr);
    auto second = AudioPlayer::withContentsOfURL(path, nullptr);
    ASSERT_TRUE(first && second);
    first->setNumberOfLoops(-1);
    second->setNumberOfLoops(-1);
    // Preparing is enough to get a device, which must then stay paused because nothing plays yet.
    ASSERT_TRUE(first->prepareToPlay());
    ASSERT_TRUE(audiotest::pumpUntil([&] { return first->streamStatus().hasDevice; }));
    EXPECT_TRUE(first->streamStatus().devicePaused) << "opened for a player that does not play yet";

    // Measures from the count at the moment of the call, so buffers played in an earlier phase
    // cannot satisfy a later check.
    const auto playsOn = [](AudioPlayer& p) {
        const uint64_t played = p.streamStatus().buffersPlayed;
        return audiotest::pumpUntil([&] { return p.streamStatus().buffersPlayed >= played + 2; });
    };
    ASSERT_TRUE(first->play());
    EXPECT_TRUE(playsOn(*first));
    // The second player starts before the first pauses, so at no point between these calls is the
    // device without a playing player.
    ASSERT_TRUE(second->play());
    first->pause();
    EXPECT_TRUE(playsOn(*second)) << "one player's pause stopped the other's device";
    EXPECT_FALSE(second->streamStatus().devicePaused);
    second->stop();
    // With the first player paused, this stop leaves nobody playing. The device may rest a little
    // later, so the test waits for it.
    EXPECT_TRUE(audiotest::pumpUntil([&] { return second->streamStatus().devicePaused; }));
    // The device has rested by now, so this play has to wake it again and not merely keep it
    // running.
    ASSERT_TRUE(first->play());
    EXPECT_TRUE(playsOn(*first));
    EXPECT_FALSE(first->streamStatus().devicePaused);
}

TEST(AudioPlayerStreamTest, WithoutADeviceItPlaysSilentlyOnTheClockAndSaysSoOnce) {
    // Declared before the players, so it is destroyed after them.
    testsupport::VirtualTime time;
    plat::LogCapture log;
    // Set by a static call and not per player, so it holds for both players opened below.
    AudioPlayer::setOutputDeviceName("no such device");
    auto counter = std::make_shared<FinishCounter>();
    audiotest::Tone tone;
    // Half a second with one repeat makes each player sound for 1.0 s in all.
    tone.seconds = 0.5;
    const std::string path = audiotest::writeTone("silent.wav", tone);
    auto first = AudioPlayer::withContentsOfURL(path, nullptr);
    auto second = AudioPlayer::withContentsOfURL(path, nullptr);
    ASSERT_TRUE(first && second);
    for (auto* p : {&first, &second}) {
        (*p)->setDelegate(counter);
        (*p)->setNumberOfLoops(1);
        ASSERT_TRUE((*p)->play());
    }
    // Waits for both streaming threads to run. The exact position checked below relies on this
    // wait leaving the virtual clock where it was.
    ASSERT_TRUE(audiotest::pumpUntil(
        [&] { return first->streamStatus().running && second->streamStatus().running; }));
    EXPECT_FALSE(first->streamStatus().hasDevice);
    EXPECT_FALSE(second->streamStatus().hasDevice);

    time.runFor(0.75);
    // After 0.75 s the first 0.5 s play is over and the second is 0.25 s in.
    EXPECT_NEAR(first->currentTime(), 0.25, 1e-9);
    EXPECT_TRUE(second->isPlaying());
    time.runFor(1.0);
    // Both players share the counter and 1.75 s have passed, more than the 1.0 s each one plays,
    // so each has finished exactly once.
    EXPECT_EQ(counter->finished, 2);
    // Two players went without a device, yet the message must appear once and not once per player.
    EXPECT_EQ(occurrences(log.text(), "music plays silently"), 1) << log.text();
    AudioPlayer::setOutputDeviceName("");
}

} // namespace
