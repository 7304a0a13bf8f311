// The whole suspend tree at work on the loopback device and the virtual clock: a music track
// looping on the platform player and an effect on an OpenAL source, through an interruption and
// through the audio session's error reset.
#include <gtest/gtest.h>

#include <memory>

#include "AudioTestSupport.h"
#include "audio/ALBuffer.h"
#include "audio/ALSource.h"
#include "audio/SNDAudioSession.h"
#include "audio/SNDAudioTrack.h"
#include "platform/Log.h"
#include "platform/audio/AudioSession.h"

namespace {

using audio::ALBuffer;
using audio::ALSource;
using audio::ALWrapper;
using audio::SNDAudioSession;
using audio::SNDAudioTrack;
using audiotest::countLines;

// A looping square wave, loud enough to find in the mix.
std::shared_ptr<ALBuffer> squareTone(int frames) {
    audio::PCMData data = audio::allocatePCM(static_cast<uint64_t>(frames) * 2);
    auto* pcm = reinterpret_cast<int16_t*>(data.get());
    for (int i = 0; i < frames; ++i)
        pcm[i] = (i / 25) % 2 ? 12000 : -12000;
    return ALBuffer::bufferWithName("effect", std::move(data), frames * 2, ALBuffer::kFormatMono16, 44100);
}

class AudioTreeTest : public audiotest::LoopbackAudioTest {
protected:
    void SetUp() override {
        LoopbackAudioTest::SetUp();
        track = SNDAudioTrack::track();
        ASSERT_TRUE(track->playFile("live_wire.caf", -1));
        effect = ALSource::source();
        ASSERT_NE(effect, nullptr);
        ASSERT_EQ(effect->play(squareTone(4410), true), effect);
    }
    void TearDown() override {
        effect.reset();
        track.reset();
        LoopbackAudioTest::TearDown();
    }
    ALint effectState() const { return ALWrapper::getSourcei(effect->sourceId(), AL_SOURCE_STATE); }
    bool effectSounding() { return peak(render(2048), 2048) > 0.05f; }

    std::shared_ptr<SNDAudioTrack> track;
    std::shared_ptr<ALSource> effect;
};

TEST_F(AudioTreeTest, AfterAnInterruptionTheTrackPlaysOnFromWhereItWasAndTheEffectStillPlays) {
    time->runFor(2.0);
    ASSERT_TRUE(effectSounding());
    const auto firstPlayer = track->player();
    plat::AudioSession& platform = plat::AudioSession::sharedInstance();
    SNDAudioSession& session = SNDAudioSession::sharedInstance();

    platform.injectInterruptionBegan();
    EXPECT_TRUE(session.interrupted());
    EXPECT_FALSE(session.audioSessionActive());
    EXPECT_TRUE(context->interrupted());
    EXPECT_EQ(ALWrapper::getCurrentContext(), nullptr); // the manager let go of the context
    EXPECT_FALSE(firstPlayer->isPlaying());
    EXPECT_TRUE(track->playing());
    time->runFor(3.0);
    EXPECT_NEAR(track->currentTime(), 2.0, 1e-6);

    platform.injectInterruptionEnded(true);
    EXPECT_FALSE(session.suspended());
    EXPECT_TRUE(session.audioSessionActive());
    EXPECT_EQ(ALWrapper::getCurrentContext(), context->context());
    ASSERT_NE(track->player(), firstPlayer);
    EXPECT_TRUE(track->player()->isPlaying());
    EXPECT_NEAR(track->currentTime(), 2.0, 1e-6);
    time->runFor(0.5);
    EXPECT_NEAR(track->currentTime(), 2.5, 1e-6);
    // An interruption acts on the context, not on single sources: the effect was never paused.
    EXPECT_EQ(effectState(), AL_PLAYING);
    EXPECT_TRUE(effectSounding());
}

// A suspended context goes on mixing in OpenAL Soft: only the paused device is silent.
TEST_F(AudioTreeTest, AnInterruptionSilencesTheEffectsUntilItEnds) {
    time->runFor(0.5);
    ASSERT_TRUE(effectSounding());
    plat::AudioSession& platform = plat::AudioSession::sharedInstance();

    platform.injectInterruptionBegan();
    EXPECT_TRUE(device->paused());
    EXPECT_FALSE(effectSounding());

    platform.injectInterruptionEnded(true);
    EXPECT_FALSE(device->paused());
    EXPECT_EQ(effectState(), AL_PLAYING); // held with the device, never stopped
    EXPECT_TRUE(effectSounding());
}

TEST_F(AudioTreeTest, TwoAudioErrorsHalfASecondApartGiveOneResetAndOneWarning) {
    time->runFor(1.5); // the first second after the session's creation resets nothing
    plat::LogCapture log;
    const double trackTime = track->currentTime();

    ALWrapper::sourcePlay(0xdead);        // a real OpenAL error
    EXPECT_EQ(effectState(), AL_PLAYING); // the reset waits for the main loop's next turn
    time->runUntilIdle();
    EXPECT_EQ(countLines(log.text(), "Received audio error notification. Resetting audio session."), 1);
    // The effect was paused by the reset and plays again 0.03 s after it.
    EXPECT_EQ(effectState(), AL_PAUSED);
    EXPECT_FALSE(effectSounding());
    time->runFor(0.029);
    EXPECT_EQ(effectState(), AL_PAUSED);
    time->runFor(0.002);
    EXPECT_EQ(effectState(), AL_PLAYING);
    EXPECT_TRUE(effectSounding());
    // The track was rebuilt where it was and plays on.
    EXPECT_TRUE(track->player()->isPlaying());
    EXPECT_NEAR(track->currentTime(), trackTime + 0.031, 1e-6);

    time->runFor(0.469);
    ALWrapper::sourcePlay(0xdead);
    time->runUntilIdle();
    EXPECT_EQ(countLines(log.text(), "Resetting audio session."), 1);
    EXPECT_EQ(countLines(log.text(), "SND Warning: -[SNDAudioSession onAudioError:]: Received audio error "
                                     "notification, but last reset was 0.500000 seconds ago. Doing nothing."),
              1);
    EXPECT_EQ(effectState(), AL_PLAYING);
}

} // namespace
