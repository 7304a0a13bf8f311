// The channel of pooled sources the game plays its effects on, measured on the loopback
// device with the virtual clock.
#include "audio/ALChannelSource.h"

#include <gtest/gtest.h>

#include <set>

#include "AudioTestSupport.h"
#include "SoundFiles.h"
#include "audio/ALBuffer.h"
#include "audio/ALSoundSourcePool.h"
#include "audio/ALSource.h"
#include "audio/OpenALManager.h"
#include "audio/SNDTools.h"
#include "platform/Clock.h"
#include "platform/Log.h"

namespace {

using audio::ALBuffer;
using audio::ALChannelSource;
using audio::ALSource;
using audiotest::countLines;

// Each test gets a fresh folder for its generated sound files, while the context, the virtual time
// and render() come from the base fixture. Sound moves forward only when a test renders, so a
// source that was just played stays busy until then.
class ALChannelSourceTest : public audiotest::LoopbackAudioTest {
protected:
    // A mono effect decoded from a generated file, at the device's rate.
    std::shared_ptr<ALBuffer> effect(const std::string& name, int frames) {
        const std::string path = folder.file(name);
        // The check is EXPECT and not ASSERT because ASSERT returns without a value, which does
        // not compile in a function that returns a buffer. A failed write therefore carries on to
        // the load below, and tests that depend on the result check it for null.
        EXPECT_TRUE(audiotest::writeSoundFile(path, SF_FORMAT_CAF | SF_FORMAT_PCM_16, 1, frames, kRate,
                                              audiotest::tone(700, 0.6, kRate)));
        return audio::OpenALManager::sharedInstance().bufferFromUrl(audio::SNDTools::fileUrlForPath(path));
    }
    // Returns a copy of the pool's list in its present order, the source used longest ago first.
    // The copy does not follow later plays, so a test can take it once and go on naming sources by
    // their first positions while the pool reorders itself.
    static std::vector<std::shared_ptr<ALSource>> sourcesOf(const ALChannelSource& channel) {
        std::vector<std::shared_ptr<ALSource>> out;
        for (const auto& s : channel.sourcePool().sources())
            out.push_back(std::dynamic_pointer_cast<ALSource>(s));
        return out;
    }

    audiotest::TempFolder folder;
};

// Nothing is rendered between the plays, so none of the 28 sounds can end and free its source
// early.
TEST_F(ALChannelSourceTest, TwentyNinePlaysOnTwentyEightSourcesGiveTwentyEightSourcesThenNone) {
    auto channel = ALChannelSource::channelWithSources(28);
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->reservedSources(), 28);
    EXPECT_EQ(context->sources().size(), 28u);
    auto paddle = effect("paddle.caf", 4410);
    ASSERT_NE(paddle, nullptr);

    // A set of raw pointers shows up repeats: had any source been handed out twice, the size would
    // fall below 28 although every play succeeded.
    std::set<ALSource*> playing;
    for (int i = 0; i < 28; ++i) {
        std::shared_ptr<ALSource> source = channel->play(paddle);
        ASSERT_NE(source, nullptr) << i;
        playing.insert(source.get());
    }
    EXPECT_EQ(playing.size(), 28u);
    // Both forms of play must refuse in the same way. The long form takes gain, pitch, pan and
    // loop after the buffer.
    EXPECT_EQ(channel->play(paddle), nullptr);
    EXPECT_EQ(channel->play(paddle, 1.0f, 1.0f, 0.0f, false), nullptr);
    EXPECT_TRUE(channel->playing());

    // Once they have run out, every source is free again.
    render(8192);
    // The 8192 rendered frames go past the 4410 of the effect, so all 28 sounds have ended.
    EXPECT_FALSE(channel->playing());
    EXPECT_NE(channel->play(paddle), nullptr);
}

// A single block of 8192 frames holds the whole sound and the silence after it, so the sounding
// part can be measured in one go. With 2205 frames played, a length from 2201 to 2209 passes.
TEST_F(ALChannelSourceTest, RenderedSamplesAfterAPlayAreNotSilentAndLastAsLongAsTheBuffer) {
    auto channel = ALChannelSource::channelWithSources(28);
    ASSERT_NE(channel, nullptr);
    auto paddle = effect("paddle.caf", 2205);
    ASSERT_NE(paddle, nullptr);
    ASSERT_NE(channel->play(paddle), nullptr);
    const std::vector<float> out = render(8192);
    EXPECT_GT(peak(out), 0.2f);
    EXPECT_NEAR(static_cast<double>(soundingFrames(out)), 2205.0, 4.0);
    EXPECT_FALSE(channel->playing());
}

TEST_F(ALChannelSourceTest, PausedSourcesAreBusySoAFullyPausedChannelDropsThePlay) {
    auto channel = ALChannelSource::channelWithSources(2);
    ASSERT_NE(channel, nullptr);
    auto loop = effect("loop.caf", 4410);
    for (int i = 0; i < 2; ++i)
        ASSERT_NE(channel->play(loop, true), nullptr);
    channel->setPaused(true);
    for (const auto& source : sourcesOf(*channel))
        EXPECT_TRUE(source->paused());
    // With both sources paused, the channel has no free one and is not yet allowed to interrupt,
    // so the play is dropped.
    EXPECT_EQ(channel->play(loop), nullptr);
    // The refused play did not ask for looping. Had it taken over a source, that source's looping
    // flag would now be false, as it is after the cut-off in the interruptible test below.
    for (const auto& source : sourcesOf(*channel))
        EXPECT_TRUE(source->looping()); // nothing was cut off

    // Made interruptible, the paused source played longest ago is the one cut off.
    const auto s = sourcesOf(*channel);
    channel->setInterruptible(true);
    // The two plays rotated the pool of two once round, so s[0] is at the front again and is the
    // first candidate. Playing on it ends its pause only; s[1] keeps the pause set through the
    // channel.
    EXPECT_EQ(channel->play(loop), s[0]);
    EXPECT_FALSE(s[0]->paused());
    EXPECT_TRUE(s[1]->paused());
}

TEST_F(ALChannelSourceTest, PlaysTakeTheIdleSourceThatPlayedLongestAgo) {
    auto channel = ALChannelSource::channelWithSources(3);
    ASSERT_NE(channel, nullptr);
    // Taken before the first play, so s[0] to s[2] keep standing for the original order in all the
    // checks below.
    const auto s = sourcesOf(*channel);
    auto blip = effect("blip.caf", 100);
    auto loop = effect("loop.caf", 4410);

    EXPECT_EQ(channel->play(blip), s[0]);
    EXPECT_EQ(channel->play(loop, true), s[1]);
    // Each play moves its source to the back: s0 s1 s2 becomes s1 s2 s0 after the blip, then s2 s0
    // s1 after the loop.
    EXPECT_EQ(sourcesOf(*channel), (std::vector<std::shared_ptr<ALSource>>{s[2], s[0], s[1]}));
    render(1024); // the blip ends; the loop goes on
    // The idle sources are now s[2], never played, and s[0], whose 100 frames ended within the
    // 1024 rendered. s[2] is nearer the front and goes first, then s[0]. The third play finds both
    // new blips still unrendered and s[1] looping, so there is nothing to hand out.
    EXPECT_EQ(channel->play(blip), s[2]);
    EXPECT_EQ(channel->play(blip), s[0]);
    EXPECT_EQ(channel->play(blip), nullptr);
}

TEST_F(ALChannelSourceTest, AnInterruptibleChannelCutsOffTheSourcePlayedLongestAgo) {
    auto channel = ALChannelSource::channelWithSources(3);
    ASSERT_NE(channel, nullptr);
    const auto s = sourcesOf(*channel);
    auto loop = effect("loop.caf", 4410);
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(channel->play(loop, true), nullptr);
    // All three sources loop, so they never run out by themselves. Until the channel is made
    // interruptible the play has to fail.
    EXPECT_EQ(channel->play(loop), nullptr);

    // Setting the flag on the channel sets it on the sources it holds at that moment, which the
    // next line reads back from one of them.
    channel->setInterruptible(true);
    EXPECT_TRUE(s[0]->interruptible());
    // Three plays brought the pool back to s0 s1 s2, so s[0] is cut off. It then moves to the
    // back, and its looping flag follows the new play, which did not ask for a loop.
    EXPECT_EQ(channel->play(loop), s[0]);
    EXPECT_FALSE(s[0]->looping());
    EXPECT_EQ(sourcesOf(*channel).back(), s[0]);

    // A source added later is not interruptible: the fallback goes by each source's own flag.
    auto late = ALSource::source();
    ASSERT_TRUE(channel->addSource(late));
    // Played directly and not through the channel, late becomes busy without changing its place:
    // the pool stands at s1 s2 s0 late. If it were left idle, the next play would take it as a
    // free source and interrupt nothing.
    late->play(loop, true);
    EXPECT_FALSE(late->interruptible());
    EXPECT_EQ(channel->play(loop), s[1]);
}

TEST_F(ALChannelSourceTest, PropertiesReachEverySourceAndNewSourcesGetTheChannelsValues) {
    auto channel = ALChannelSource::channelWithSources(3);
    ASSERT_NE(channel, nullptr);
    auto loop = effect("loop.caf", 4410);
    // One source is playing and two are idle, so the setters below have to reach both kinds.
    auto busy = channel->play(loop, true);
    ASSERT_NE(busy, nullptr);

    channel->setGain(0.3f);
    channel->setPitch(1.25f);
    channel->setPosition({1, 0, 0});
    channel->setMuted(true);
    channel->setLooping(true);
    for (const auto& source : sourcesOf(*channel)) {
        EXPECT_EQ(source->gain(), 0.3f);
        EXPECT_FLOAT_EQ(source->pitch(), 1.25f);
        EXPECT_EQ(source->position().x, 1.0f);
        EXPECT_TRUE(source->muted());
        EXPECT_TRUE(source->looping());
    }
    EXPECT_EQ(channel->gain(), 0.3f);
    EXPECT_EQ(channel->volume(), 0.3f);
    // Pan is read from the x of the position, so the position {1, 0, 0} set above comes back as a
    // pan of 1. In the same way volume and gain are one value under two names.
    EXPECT_EQ(channel->pan(), 1.0f);
    EXPECT_TRUE(channel->muted());

    // Given null, the channel makes a source of its own and puts it at the back of the pool, where
    // the next line picks it up.
    ASSERT_TRUE(channel->addSource(nullptr));
    const auto added = sourcesOf(*channel).back();
    EXPECT_EQ(added->gain(), 0.3f);
    EXPECT_FLOAT_EQ(added->pitch(), 1.25f);
    EXPECT_TRUE(added->looping());
    EXPECT_FALSE(added->muted()); // mute, pause, interruptibility are not passed on

    // The reset covers the source added afterwards as well as the first three: its gain goes from
    // 0.3 back to 1 and its looping is cleared.
    channel->resetToDefault();
    EXPECT_EQ(channel->gain(), 1.0f);
    EXPECT_EQ(added->gain(), 1.0f);
    EXPECT_FALSE(added->looping());
    EXPECT_EQ(channel->sourceType(), AL_UNDETERMINED);
}

TEST_F(ALChannelSourceTest, AOneSecondFadeOverFourSourcesCallsItsTargetOnceOnTheFirstTickAtOrAfterOneSecond) {
    auto channel = ALChannelSource::channelWithSources(4);
    ASSERT_NE(channel, nullptr);
    auto loop = effect("loop.caf", 4410);
    for (int i = 0; i < 4; ++i)
        ASSERT_NE(channel->play(loop, true), nullptr);

    std::vector<double> calls;
    const double start = plat::Clock::now();
    // Four sources fade, but the callback is for the group: it receives the channel itself and not
    // one of its sources. Both captured locals are declared before the fade starts and outlive the
    // run below.
    channel->fadeTo(0.0f, 1.0f, [&](audio::ALSoundSource& faded) {
        EXPECT_EQ(&faded, channel.get());
        calls.push_back(plat::Clock::now());
    });
    // Three seconds is far longer than the fade, so extra calls made by single sources would be
    // counted too.
    time->runFor(3.0);
    ASSERT_EQ(calls.size(), 1u);
    // Ticks every 1/30 s from the start; the first advances by 0, so the fade ends one
    // second after it.
    const double firstTick = start + audio::SNDActionManager::kStepInterval;
    EXPECT_GE(calls[0] - firstTick, 1.0 - 1e-9);
    EXPECT_LT(calls[0] - firstTick, 1.0 + audio::SNDActionManager::kStepInterval - 1e-9);
    for (const auto& source : sourcesOf(*channel))
        EXPECT_EQ(source->gain(), 0.0f);
    // The test has stopped none of the loops, so the silence has to come from the gain.
    EXPECT_LT(peak(render(2048)), 1e-4f);
}

TEST_F(ALChannelSourceTest, StoppingAChannelFadeCancelsEverySourcesFadeAndNoCallFollows) {
    auto channel = ALChannelSource::channelWithSources(4);
    ASSERT_NE(channel, nullptr);
    int calls = 0;
    channel->fadeTo(0.0f, 1.0f, [&](audio::ALSoundSource&) { ++calls; });
    // Half of the one-second fade from 1 to 0 has passed. The later bounds of 0.2 and 0.8 only ask
    // that each gain was left somewhere in the middle.
    time->runFor(0.5);
    channel->stopFade();
    // Runs well past the time the fade would have ended. A source whose fade was not cancelled
    // would have reached 0 by now and failed the lower bound.
    time->runFor(2.0);
    EXPECT_EQ(calls, 0);
    for (const auto& source : sourcesOf(*channel)) {
        EXPECT_GT(source->gain(), 0.2f);
        EXPECT_LT(source->gain(), 0.8f);
    }

    // Pan and pitch report the same way, once for the group.
    int panned = 0;
    channel->panTo(1.0f, 0.2f, [&](audio::ALSoundSource&) { ++panned; });
    time->runFor(1.0);
    EXPECT_EQ(panned, 1);
    // Looks at a source other than the first, to show that the change reached beyond the front of
    // the pool.
    EXPECT_FLOAT_EQ(sourcesOf(*channel)[2]->pan(), 1.0f);
}

TEST_F(ALChannelSourceTest, RemovingBuffersByNameLeavesAPlayingSourcesBufferAttached) {
    auto channel = ALChannelSource::channelWithSources(3);
    ASSERT_NE(channel, nullptr);
    auto blip = effect("blip.caf", 100);
    auto other = effect("other.caf", 100);
    channel->play(blip);
    channel->play(other);
    render(1024); // both ran out
    // The pool stands at s2 s0 s1 after the first two plays, so this one takes the third source.
    // The blip is now attached twice: to the source where it ran out, which still keeps it, and to
    // this playing one.
    auto busy = channel->play(blip, true);
    ASSERT_NE(busy, nullptr);

    // False means that at least one source kept the buffer. The finished source has let go of it
    // all the same, which is why exactly one holder is counted below.
    EXPECT_FALSE(channel->removeBuffersNamed(blip->name()));
    EXPECT_EQ(busy->buffer(), blip);
    int holding = 0;
    for (const auto& source : sourcesOf(*channel))
        holding += source->buffer() == blip;
    EXPECT_EQ(holding, 1);

    busy->stop();
    EXPECT_TRUE(channel->removeBuffersNamed(blip->name()));
    EXPECT_EQ(busy->buffer(), nullptr);

    // Only the source that played the second effect still has a buffer, so that is the one entry
    // returned. The second call finds nothing left to detach.
    const std::vector<std::shared_ptr<ALBuffer>> cleared = channel->clearUnusedBuffers();
    EXPECT_EQ(cleared, (std::vector<std::shared_ptr<ALBuffer>>{other}));
    EXPECT_TRUE(channel->clearUnusedBuffers().empty());
}

TEST_F(ALChannelSourceTest, PlayWithoutABufferOnlyWarns) {
    auto channel = ALChannelSource::channelWithSources(2);
    ASSERT_NE(channel, nullptr);
    plat::LogCapture log;
    EXPECT_EQ(channel->play(), nullptr);
    // The match stops at 0x because the object's address differs from run to run. The text after
    // the address is checked separately.
    EXPECT_EQ(countLines(log.text(), "SND Warning: -[ALChannelSource play]: <ALChannelSource: 0x"), 1)
        << log.text();
    EXPECT_TRUE(
        log.contains(">: \"play\" does nothing in ChannelSource.  Use \"play:(ALBuffer*) buffer loop:(bool) "
                     "loop\" instead."))
        << log.text();
    EXPECT_FALSE(channel->playing());
}

TEST_F(ALChannelSourceTest, AChannelNeedsACurrentContext) {
    // The channel makes its sources on the current context, so without one even a small count
    // fails, and the caller gets null instead of an empty channel.
    audio::OpenALManager::sharedInstance().setCurrentContext(nullptr);
    plat::LogCapture log;
    EXPECT_EQ(ALChannelSource::channelWithSources(4), nullptr);
    EXPECT_TRUE(log.contains("SND Error: -[ALChannelSource initWithSources:]: <ALChannelSource: 0x"))
        << log.text();
    EXPECT_TRUE(log.contains(">: Could not initialize channel: Context is nil")) << log.text();
}

TEST_F(ALChannelSourceTest, ReservingStopsWithALineWhenNoSourceCanBeFreed) {
    auto channel = ALChannelSource::channelWithSources(4);
    ASSERT_NE(channel, nullptr);
    auto loop = effect("loop.caf", 4410);
    for (int i = 0; i < 3; ++i)
        channel->play(loop, true);

    channel->setReservedSources(6);
    EXPECT_EQ(channel->reservedSources(), 6);
    // Six sources with three looping leave three idle: the one never played and the two just
    // added. Removing them also takes them off the context's own list, so the count there falls to
    // 3.
    channel->setReservedSources(3); // three idle ones go
    EXPECT_EQ(channel->reservedSources(), 3);
    EXPECT_EQ(context->sources().size(), 3u);

    plat::LogCapture log;
    // The request would need two more sources gone. The channel gives up at the first it cannot
    // free, keeps all three, and logs one line and not one for each missing step.
    channel->setReservedSources(1); // all three busy and not interruptible
    EXPECT_EQ(channel->reservedSources(), 3);
    EXPECT_EQ(
        countLines(log.text(), "SND Error: -[ALChannelSource setReservedSources:]: <ALChannelSource: 0x"), 1)
        << log.text();
    EXPECT_TRUE(log.contains(">: Could not free a source: all are busy. Holding 3 instead of 1"))
        << log.text();
}

TEST_F(ALChannelSourceTest, ReservingStopsWithALineWhenOpenALHasNoMoreSources) {
    // A device of its own, whose source limit (256 in OpenAL Soft 1.19) this channel reaches.
    auto small = audio::ALDevice::loopbackDeviceWithFrequency(kRate, ALC_STEREO_SOFT, ALC_FLOAT_SOFT);
    ASSERT_NE(small, nullptr);
    auto smallContext = audio::ALContext::contextOnDevice(small);
    ASSERT_NE(smallContext, nullptr);
    // New sources go to the current context, so the separate one has to be current before the
    // channel is made. The fixture's device is then not the one that is filled up.
    audio::OpenALManager::sharedInstance().setCurrentContext(smallContext.get());
    {
        // A count of zero is valid and gives an empty channel. The inner block destroys it, with
        // its sources, while their own context is still current.
        auto channel = ALChannelSource::channelWithSources(0);
        ASSERT_NE(channel, nullptr);
        plat::LogCapture log;
        channel->setReservedSources(100000);
        const int32_t reserved = channel->reservedSources();
        EXPECT_GT(reserved, 28);
        EXPECT_LT(reserved, 100000);
        // One line from each level shows that reserving ends at the first failure instead of
        // trying the rest of the 100000. The sources made up to then are kept and counted.
        EXPECT_EQ(countLines(log.text(), "Failed to create OpenAL source"), 1) << log.text();
        EXPECT_EQ(countLines(log.text(), "Could not create an OpenAL source"), 1) << log.text();
        EXPECT_TRUE(log.contains("SND Error: -[ALChannelSource setReservedSources:]: <ALChannelSource: 0x"))
            << log.text();
        EXPECT_TRUE(log.contains(">: Could only reserve " + std::to_string(reserved) + " of 100000 sources"))
            << log.text();
    }
    // The manager is given a raw pointer, so the fixture's context is put back before the local
    // one goes out of scope.
    audio::OpenALManager::sharedInstance().setCurrentContext(context.get());
}

TEST_F(ALChannelSourceTest, SplittingAndMergingMoveFreeSourcesWithTheReceiversValues) {
    auto channel = ALChannelSource::channelWithSources(6);
    ASSERT_NE(channel, nullptr);
    auto loop = effect("loop.caf", 4410);
    auto busy = channel->play(loop, true);
    // Gives the sources a value that differs from the default, so that the later checks can tell
    // whose gain a moved source has taken.
    channel->setGain(0.4f);

    // Asking for 10 is not an error. Of the six sources one is playing and stays behind, so the
    // new channel gets five.
    auto split = channel->splitChannelWithSources(10); // only the five free ones can go
    ASSERT_NE(split, nullptr);
    EXPECT_EQ(split->reservedSources(), 5);
    EXPECT_EQ(channel->reservedSources(), 1);
    EXPECT_EQ(sourcesOf(*channel).front(), busy);
    EXPECT_EQ(split->gain(), 1.0f); // the defaults, not the current values
    for (const auto& source : sourcesOf(*split))
        EXPECT_EQ(source->gain(), 1.0f);

    busy->stop();
    // The argument gives up its sources and the receiver's values are applied to them: busy goes
    // from 0.4 to the 1.0 of split. It was stopped first because only free sources move.
    split->addChannel(*channel);
    EXPECT_EQ(split->reservedSources(), 6);
    EXPECT_EQ(channel->reservedSources(), 0);
    EXPECT_EQ(busy->gain(), 1.0f);
    split->addChannel(*split); // nothing to take from itself
    EXPECT_EQ(split->reservedSources(), 6);
}

} // namespace
