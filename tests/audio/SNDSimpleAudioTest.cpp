// The simple-audio facade on the default device (OpenAL's null driver under test): its effect
// cache, the queued loads with their callbacks, unloading, the background track and the switches.
#include "audio/SNDSimpleAudio.h"

#include <gtest/gtest.h>

#include <sndfile.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "AudioTestSupport.h"
#include "SoundFiles.h"
#include "audio/ALBuffer.h"
#include "audio/ALChannelSource.h"
#include "audio/ALListener.h"
#include "audio/ALSource.h"
#include "audio/SNDAudioTrack.h"
#include "platform/Bundle.h"
#include "platform/Log.h"

namespace {

using audio::SNDSimpleAudio;
using audiotest::countLines;

class SNDSimpleAudioTest : public audiotest::AudioTest {
protected:
    void SetUp() override {
        AudioTest::SetUp();
        time = std::make_unique<testsupport::VirtualTime>();
        // Fetched once the virtual clock is in place. A failed assertion in SetUp keeps the test
        // body from running with a null facade.
        simple = SNDSimpleAudio::sharedInstance();
        ASSERT_NE(simple, nullptr);
    }
    void TearDown() override {
        time.reset();
        AudioTest::TearDown();
    }
    std::string effectFile(const std::string& name, double seconds = 0.5) {
        const std::string path = folder.file(name);
        // The default half second gives 22050 frames. EXPECT is used because the function returns
        // a value.
        EXPECT_TRUE(audiotest::writeSoundFile(path, SF_FORMAT_CAF | SF_FORMAT_PCM_16, 1,
                                              static_cast<int64_t>(seconds * 44100), 44100,
                                              audiotest::tone(440, 0.5, 44100)));
        return path;
    }
    // Runs the main loop until `done` or a virtual second has passed.
    template <class Done> void runUntil(Done done) {
        // At most 100 steps of 0.01 seconds. Running out of time is not reported here, so callers
        // check their condition again afterwards.
        for (int i = 0; i < 100 && !done(); ++i)
            time->runFor(0.01);
    }

    audiotest::TempFolder folder;
    std::unique_ptr<testsupport::VirtualTime> time;
    // Not owned: it points to the shared instance and dangles after purgeSharedInstance(), so a
    // test that purges must not use it any more.
    SNDSimpleAudio* simple = nullptr;
};

TEST_F(SNDSimpleAudioTest, CreationOpensADeviceWithACurrentContextAChannelAndATrack) {
    EXPECT_EQ(SNDSimpleAudio::sharedInstance(), simple);
    ASSERT_NE(simple->context(), nullptr);
    EXPECT_EQ(audio::OpenALManager::sharedInstance().currentContext(), simple->context().get());
    EXPECT_EQ(simple->reservedSources(), 32);
    ASSERT_NE(simple->backgroundTrack(), nullptr);
    EXPECT_TRUE(simple->preloadCacheEnabled());
    EXPECT_EQ(simple->preloadCacheCount(), 0u);
    EXPECT_FLOAT_EQ(simple->bgVolume(), 1.0f);
    EXPECT_FLOAT_EQ(simple->effectsVolume(), 1.0f);
    // The session switches are the audio session's.
    simple->setHonorSilentSwitch(false);
    EXPECT_FALSE(audio::SNDAudioSession::sharedInstance().honorSilentSwitch());
    simple->setManuallySuspended(true);
    EXPECT_TRUE(simple->suspended());
    simple->setManuallySuspended(false);

    // The old instance has to go first, so that the call with explicit counts builds a new one and
    // its 8 replaces the 32 seen above.
    SNDSimpleAudio::purgeSharedInstance();
    SNDSimpleAudio* other = SNDSimpleAudio::sharedInstanceWithReservedSources(8, 16, 4);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->reservedSources(), 8);
}

TEST_F(SNDSimpleAudioTest, AnEffectIsDecodedOnceWhateverNameReachesIt) {
    // The same file is reached in two ways, by its bundle name and by its full path. Both have to
    // lead to one cache key, which is why the second load returns the same buffer.
    const std::string path = plat::Bundle::mainBundle().pathForResource("paddle.caf", "");
    ASSERT_FALSE(path.empty());
    auto first = simple->preloadEffect("paddle.caf");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(simple->preloadEffect(path), first);
    EXPECT_EQ(simple->preloadCacheCount(), 1u);
    EXPECT_EQ(first->name(), audio::SNDTools::fileUrlForPath(path));
    EXPECT_EQ(simple->cacheKeyForBuffer(*first), simple->cacheKeyForEffectPath("paddle.caf"));

    // Without the cache every load decodes afresh.
    simple->setPreloadCacheEnabled(false);
    // first still holds its buffer, so the new one cannot share its address and the inequality is
    // meaningful. The count of 0 shows that switching the cache off also dropped the entry that
    // was in it.
    EXPECT_NE(simple->preloadEffect("paddle.caf"), first);
    EXPECT_EQ(simple->preloadCacheCount(), 0u);
}

TEST_F(SNDSimpleAudioTest, AnEffectStillPlayingCannotBeUnloaded) {
    const std::string looped = effectFile("looped.caf");
    const std::string idle = effectFile("idle.caf");
    const std::string never = effectFile("never.caf");
    // Looped so that it cannot run out by itself while the test relies on it being in use.
    ASSERT_NE(simple->playEffect(looped, true), nullptr);
    auto idleSource = simple->playEffect(idle);
    ASSERT_NE(idleSource, nullptr);
    // Stopping leaves the buffer attached to its source, which is the state that
    // unloadAllEffects() looks for.
    idleSource->stop();
    ASSERT_NE(simple->preloadEffect(never), nullptr);
    ASSERT_EQ(simple->preloadCacheCount(), 3u);

    EXPECT_FALSE(simple->unloadEffect(looped));
    EXPECT_EQ(simple->preloadCacheCount(), 3u);

    // Only buffers left on stopped sources go; one never played stays cached.
    simple->unloadAllEffects();
    // Of the three cached effects just idle.caf goes: looped.caf is playing and never.caf was
    // never on a source.
    EXPECT_EQ(simple->preloadCacheCount(), 2u);
    EXPECT_FALSE(simple->unloadEffect(looped));

    simple->stopAllEffects();
    EXPECT_TRUE(simple->unloadEffect(looped));
    EXPECT_EQ(simple->preloadCacheCount(), 1u);
    // Unloading by name does remove an effect that was never played, unlike unloadAllEffects()
    // above.
    EXPECT_TRUE(simple->unloadEffect(never));
    EXPECT_EQ(simple->preloadCacheCount(), 0u);
}

TEST_F(SNDSimpleAudioTest, QueuedLoadsReportProgressOnTheMainQueue) {
    // The missing file sits in the middle to show that a failed load neither stops the queue nor
    // is left out of the processed count.
    const std::vector<std::string> files = {effectFile("a.caf"), folder.file("missing.caf"),
                                            effectFile("c.caf")};
    plat::LogCapture log;
    std::vector<std::tuple<unsigned, unsigned, unsigned>> calls;
    simple->preloadEffects(files, false, [&](unsigned processed, unsigned loaded, unsigned total) {
        calls.emplace_back(processed, loaded, total);
    });
    // All three still count as pending because the main loop has not run since they were queued.
    EXPECT_EQ(simple->pendingLoadCount(), 3u);
    // The cache cannot be switched off while loads are pending.
    simple->setPreloadCacheEnabled(false);
    EXPECT_TRUE(simple->preloadCacheEnabled());
    EXPECT_TRUE(log.contains("Attempted to turn off preload cache while pending loads are queued."));

    runUntil([&] { return calls.size() == 3; });
    ASSERT_EQ(calls.size(), 3u);
    // The loaded count is checked just for the last call. It can already include later loads when
    // an earlier answer runs, so its values in between depend on timing.
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_EQ(std::get<0>(calls[i]), i + 1);
        EXPECT_EQ(std::get<2>(calls[i]), 3u);
    }
    // Two of the three files load; the missing one is processed but not loaded.
    EXPECT_EQ(std::get<1>(calls[2]), 2u);
    EXPECT_EQ(
        countLines(log.text(), "SND Warning: -[SNDSimpleAudio preloadEffects:reduceToMono:progressBlock:]: " +
                                   files[1] + " failed to preload."),
        1);
    EXPECT_EQ(simple->pendingLoadCount(), 0u);
    EXPECT_EQ(simple->preloadCacheCount(), 2u);

    std::vector<std::tuple<unsigned, unsigned, unsigned>> none;
    simple->preloadEffects({}, false,
                           [&](unsigned p, unsigned l, unsigned t) { none.emplace_back(p, l, t); });
    // An empty list is answered within the call itself: the main loop does not run between the
    // call and this check.
    EXPECT_EQ(none, (std::vector<std::tuple<unsigned, unsigned, unsigned>>{{0, 0, 0}}));
    EXPECT_TRUE(log.contains("Preload effects: No files to process"));
}

TEST_F(SNDSimpleAudioTest, OneQueuedLoadAnswersOnTheMainQueueAndASynchronousOneWaitsBehindIt) {
    plat::LogCapture log;
    std::shared_ptr<audio::ALBuffer> answered;
    int answers = 0;
    EXPECT_TRUE(
        simple->preloadEffect(effectFile("queued.caf"), false, [&](std::shared_ptr<audio::ALBuffer> b) {
            answered = std::move(b);
            ++answers;
        }));
    // The synchronous load goes through the same queue and so returns after the queued one is
    // done. That is why both buffers are cached below although the first answer has not been
    // delivered.
    auto sync = simple->preloadEffect(effectFile("sync.caf"));
    EXPECT_NE(sync, nullptr);
    EXPECT_TRUE(log.contains("You are loading an effect synchronously, but have pending async loads"));
    EXPECT_EQ(answers, 0); // the answer waits for the main loop
    EXPECT_EQ(simple->preloadCacheCount(), 2u);
    runUntil([&] { return answers == 1; });
    EXPECT_NE(answered, nullptr);

    int nullAnswers = 0;
    // An empty path is refused without queuing: the callback gets its null buffer before the call
    // returns. The comparison adds 1 for a null buffer and 0 otherwise.
    EXPECT_FALSE(simple->preloadEffect(
        "", false, [&](std::shared_ptr<audio::ALBuffer> b) { nullAnswers += b == nullptr; }));
    EXPECT_EQ(nullAnswers, 1);
    EXPECT_EQ(simple->preloadEffect(""), nullptr);
    EXPECT_EQ(simple->playEffect(""), nullptr);
    EXPECT_FALSE(simple->unloadEffect(""));
    EXPECT_FALSE(simple->playBg(""));
    EXPECT_FALSE(simple->preloadBg(""));
    EXPECT_EQ(simple->playBuffer(nullptr, 1, 1, 0, false), nullptr);
    // One line for each of the six calls with an empty path: two preloadEffect, playEffect,
    // unloadEffect, playBg and preloadBg. playBuffer complains about its buffer instead.
    EXPECT_EQ(countLines(log.text(), "filePath was NULL"), 6);
    EXPECT_TRUE(log.contains("buffer was NULL"));
}

// Answers still queued for the main loop when the facade goes are delivered all the same, and
// touch nothing of the facade.
TEST_F(SNDSimpleAudioTest, AnswersOnTheirWayWhenTheFacadeIsPurgedStillArrive) {
    // The callbacks write to these locals by reference, so both have to outlive the runUntilIdle()
    // that delivers the answers.
    int answers = 0;
    std::vector<std::tuple<unsigned, unsigned, unsigned>> progress;
    EXPECT_TRUE(simple->preloadEffect(effectFile("one.caf"), false,
                                      [&](std::shared_ptr<audio::ALBuffer> b) { answers += b != nullptr; }));
    simple->preloadEffects({effectFile("two.caf"), effectFile("three.caf")}, false,
                           [&](unsigned p, unsigned l, unsigned t) { progress.emplace_back(p, l, t); });
    SNDSimpleAudio::purgeSharedInstance(); // waits for the loads; their answers are still queued
    // The instance is gone; clearing the pointer keeps the rest of the test from reaching it.
    simple = nullptr;
    EXPECT_EQ(answers, 0);
    time->runUntilIdle();
    EXPECT_EQ(answers, 1);
    // Both loads were done before either answer ran, so both answers count two loaded.
    EXPECT_EQ(progress, (std::vector<std::tuple<unsigned, unsigned, unsigned>>{{1, 2, 2}, {2, 2, 2}}));
}

TEST_F(SNDSimpleAudioTest, TheBackgroundTrackLoopsPausesAndMutesWithTheEffects) {
    ASSERT_TRUE(simple->playBg("live_wire.caf", true));
    EXPECT_TRUE(simple->bgPlaying());
    EXPECT_EQ(simple->backgroundTrack()->numberOfLoops(), -1);
    EXPECT_TRUE(simple->backgroundTrackURL()->ends_with("/live_wire.caf"));
    // Looped so that the channel is still busy at resetToDefault() and its stop there can be seen.
    ASSERT_NE(simple->playEffect(effectFile("fx.caf"), true), nullptr);

    simple->setBgPaused(true);
    // The facade counts as paused when background and effects are both paused; one alone is not
    // enough. Setting it to false releases both.
    EXPECT_FALSE(simple->paused());
    simple->setEffectsPaused(true);
    EXPECT_TRUE(simple->paused());
    simple->setPaused(false);
    EXPECT_FALSE(simple->bgPaused());
    EXPECT_FALSE(simple->effectsPaused());

    audio::ALListener* listener = simple->context()->listener();
    simple->setBgMuted(true);
    // The facade's mute and the background's own are separate flags, and the track is silent while
    // either is set. Releasing the first therefore unmutes the listener but not the track.
    simple->setMuted(true);
    EXPECT_TRUE(simple->backgroundTrack()->muted());
    EXPECT_TRUE(listener->muted());
    simple->setMuted(false);
    EXPECT_TRUE(simple->backgroundTrack()->muted()); // still muted on its own
    EXPECT_FALSE(listener->muted());

    simple->setEffectsVolume(0.25f);
    // The effects volume is the gain of the context's listener, so it scales the effects together
    // and leaves the background track alone.
    EXPECT_FLOAT_EQ(listener->gain(), 0.25f);
    ASSERT_TRUE(simple->playBg("music_20.caf", 0.5f, -1.0f, false));
    EXPECT_FLOAT_EQ(simple->bgVolume(), 0.5f);
    EXPECT_EQ(simple->backgroundTrack()->numberOfLoops(), 0);

    simple->resetToDefault();
    EXPECT_FALSE(simple->bgPlaying());
    EXPECT_FALSE(simple->channel()->playing());
    EXPECT_FALSE(simple->bgMuted());
    EXPECT_FLOAT_EQ(simple->bgVolume(), 1.0f);
    // No file is named here, so the reset must have kept the one loaded by the last playBg; it
    // cleared just the playback, mute and volume.
    ASSERT_TRUE(simple->playBgWithLoop(true));
    EXPECT_EQ(simple->backgroundTrack()->numberOfLoops(), -1);
    ASSERT_TRUE(simple->preloadBg("music_21.caf", 3.0));
    EXPECT_NEAR(simple->backgroundTrack()->currentTime(), 3.0, 1e-6);
    // Preloading sets the loop count back to 0, dropping the -1 of the playback before it.
    EXPECT_EQ(simple->backgroundTrack()->numberOfLoops(), 0);
}

} // namespace
