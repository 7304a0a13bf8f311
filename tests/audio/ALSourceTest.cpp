// Single sources on the loopback device: play states, fades, queueing, suspension with the
// delayed resume, and the notification registry.
#include "audio/ALSource.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "AudioTestSupport.h"
#include "audio/ALBuffer.h"
#include "audio/OpenALManager.h"
#include "platform/Log.h"

namespace {

using audio::ALBuffer;
using audio::ALSource;
using audio::ALWrapper;
using audiotest::countLines;

// A buffer of a square wave of `frames` mono frames at the device's rate.
std::shared_ptr<ALBuffer> squareWave(int frames, const std::string& name = "square") {
    // Two bytes for each 16-bit mono frame. The count is widened before it is multiplied, so the
    // product is not formed in int.
    audio::PCMData data = audio::allocatePCM(static_cast<uint64_t>(frames) * 2);
    auto* pcm = reinterpret_cast<int16_t*>(data.get());
    // The sign changes every 25 frames, which makes a period of 50 frames, or 882 Hz at 44100. The
    // level of 12000 is about 0.37 of full scale.
    for (int i = 0; i < frames; ++i)
        pcm[i] = (i / 25) % 2 ? 12000 : -12000;
    return ALBuffer::bufferWithName(name, std::move(data), frames * 2, ALBuffer::kFormatMono16, 44100);
}

class ALSourceTest : public audiotest::LoopbackAudioTest {
protected:
    // Asks OpenAL directly instead of the source object, so a test can see when the two differ, as
    // they do while a source is muted or suspended.
    ALint alState(const ALSource& source) const {
        return ALWrapper::getSourcei(source.sourceId(), AL_SOURCE_STATE);
    }
    float alGain(const ALSource& source) const { return ALWrapper::getSourcef(source.sourceId(), AL_GAIN); }
    // This is not a pure query: it renders 2048 frames, so playback moves on and a short one-shot
    // sound may end during the check.
    bool sounding() { return peak(render(2048), 2048) > 0.05f; }
};

TEST_F(ALSourceTest, ABusySourcePlaysSomethingElseOnlyWhenInterruptible) {
    auto source = ALSource::source();
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->state(), ALSource::kInitial);
    // One second of sound each, far more than the test renders, so the source cannot become free
    // by running out.
    auto first = squareWave(44100, "first");
    auto second = squareWave(44100, "second");

    EXPECT_EQ(source->play(first), source);
    EXPECT_EQ(source->state(), ALSource::kPlaying);
    // A refused play returns null and leaves the attached buffer as it was.
    EXPECT_EQ(source->play(second), nullptr);
    EXPECT_EQ(source->buffer(), first);

    // Paused counts as busy too.
    source->setPaused(true);
    // A paused source answers true to both questions, so playing() means busy and not audible.
    EXPECT_TRUE(source->paused());
    EXPECT_TRUE(source->playing());
    EXPECT_EQ(source->play(second), nullptr);
    EXPECT_FALSE(sounding());

    source->setInterruptible(true);
    // The arguments after the buffer are gain, pitch, pan and loop. The same call also ends the
    // pause, since the source is heard again below.
    EXPECT_EQ(source->play(second, 0.5f, 1.5f, -0.25f, true), source);
    EXPECT_EQ(source->buffer(), second);
    EXPECT_EQ(source->gain(), 0.5f);
    EXPECT_FLOAT_EQ(source->pitch(), 1.5f);
    EXPECT_FLOAT_EQ(source->pan(), -0.25f);
    EXPECT_TRUE(source->looping());
    EXPECT_EQ(source->state(), ALSource::kPlaying);
    EXPECT_TRUE(sounding());
}

TEST_F(ALSourceTest, AOneShotSoundThatRanOutIsStoppedWhileTheShadowStateStillSaysPlaying) {
    auto source = ALSource::source();
    ASSERT_NE(source, nullptr);
    ASSERT_EQ(source->play(squareWave(441)), source);
    // The 441 frames end well inside this block of 4096.
    render(4096);
    // state() follows what OpenAL reports, while the shadow state keeps the last value set through
    // the object. Only the first notices a sound that ended by itself.
    EXPECT_EQ(source->state(), ALSource::kStopped);
    EXPECT_FALSE(source->playing());
    EXPECT_EQ(source->shadowState(), ALSource::kPlaying);
}

TEST_F(ALSourceTest, MutingKeepsTheGainAndCancelsAFadeWithoutItsCall) {
    auto source = ALSource::source();
    ASSERT_NE(source, nullptr);
    source->setGain(0.5f);
    int calls = 0;
    source->fadeTo(0.0f, 1.0f, [&](audio::ALSoundSource&) { ++calls; });
    // The fade is 0.2 s into its one second, so the gain lies between 0.5 and 0 when muting stops
    // it.
    time->runFor(0.2);
    source->setMuted(true);
    const float gainWhenMuted = source->gain();
    EXPECT_GT(gainWhenMuted, 0.0f);
    // Muting sets only OpenAL's gain to 0. The source remembers its own value and writes it back
    // when unmuted.
    EXPECT_EQ(alGain(*source), 0.0f);
    // Goes past the time the fade would have ended, so a callback that was still pending would
    // have been counted.
    time->runFor(2.0);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(source->gain(), gainWhenMuted);
    source->setMuted(false);
    EXPECT_EQ(alGain(*source), gainWhenMuted);
}

TEST_F(ALSourceTest, TimedChangesReachTheirValueAndCallTheirTargetOnce) {
    auto source = ALSource::source();
    ASSERT_NE(source, nullptr);
    std::vector<std::string> calls;
    auto record = [&](const char* what) {
        // The inner lambda copies what, since that parameter is gone once record returns. The list
        // and the source are captured by reference and outlive all the timed changes.
        return [&calls, what, &source](audio::ALSoundSource& changed) {
            EXPECT_EQ(&changed, source.get());
            calls.push_back(what);
        };
    };
    source->fadeTo(0.2f, 0.5f, record("fade"));
    source->panTo(0.75f, 0.25f, record("pan"));
    source->pitchTo(2.0f, 1.0f, record("pitch"));
    // All three changes are still running at 0.1 s, so the gain must lie strictly between its
    // start of 1 and its target of 0.2.
    time->runFor(0.1);
    EXPECT_LT(source->gain(), 1.0f);
    EXPECT_GT(source->gain(), 0.2f);
    time->runFor(1.5);
    // The calls come in the order the changes end, at 0.25 s, 0.5 s and 1 s, and not in the order
    // they were started.
    EXPECT_EQ(calls, (std::vector<std::string>{"pan", "fade", "pitch"}));
    EXPECT_FLOAT_EQ(source->gain(), 0.2f);
    EXPECT_FLOAT_EQ(alGain(*source), 0.2f);
    EXPECT_FLOAT_EQ(source->pan(), 0.75f);
    EXPECT_FLOAT_EQ(source->pitch(), 2.0f);

    // A new fade replaces a running one, whose target is not called.
    source->fadeTo(1.0f, 1.0f, record("replaced"));
    time->runFor(0.3);
    // Starts 0.3 s into the first fade. The run of 1 s below covers the 0.7 s that fade had left,
    // so its callback would show up if it had survived.
    source->fadeTo(0.5f, 0.3f, record("second"));
    time->runFor(1.0);
    EXPECT_EQ(calls.back(), "second");
    // Three calls from the first part and one from the second fade.
    EXPECT_EQ(calls.size(), 4u);
    EXPECT_FLOAT_EQ(source->gain(), 0.5f);
}

TEST_F(ALSourceTest, AResumeIsDelayedAndAStopWithinTheDelayCancelsIt) {
    auto source = ALSource::source();
    ASSERT_NE(source, nullptr);
    ASSERT_EQ(source->play(squareWave(4410), true), source);

    source->setManuallySuspended(true);
    EXPECT_EQ(alState(*source), AL_PAUSED);
    EXPECT_FALSE(sounding());
    source->setManuallySuspended(false);
    EXPECT_EQ(alState(*source), AL_PAUSED); // not yet
    // Still inside the 0.03 s delay, so the resume is pending when the stop arrives.
    time->runFor(0.02);
    source->stop();
    time->runFor(0.1);
    // If the stop left the pending resume in place, it would have come due during the 0.1 s run
    // and started the source again.
    EXPECT_EQ(alState(*source), AL_STOPPED);
    EXPECT_FALSE(sounding());

    // Without the stop, it plays again 0.03 s after the resume.
    ASSERT_EQ(source->play(), source);
    source->setManuallySuspended(true);
    source->setManuallySuspended(false);
    // The two runs lie on either side of the delay: at 0.029 s the source is still paused, at
    // 0.031 s it plays.
    time->runFor(0.029);
    EXPECT_EQ(alState(*source), AL_PAUSED);
    time->runFor(0.002);
    EXPECT_EQ(alState(*source), AL_PLAYING);
    EXPECT_TRUE(sounding());
}

TEST_F(ALSourceTest, SuspendingTheContextSuspendsItsSourcesAndASourcePausedBeforeStaysPaused) {
    auto playing = ALSource::source();
    auto paused = ALSource::source();
    ASSERT_TRUE(playing && paused);
    playing->play(squareWave(4410), true);
    paused->play(squareWave(4410), true);
    // Paused by its own call before the context is suspended. The two reasons for silence are kept
    // apart, so ending the suspension must not end this pause.
    paused->setPaused(true);

    context->setManuallySuspended(true);
    EXPECT_TRUE(playing->suspended());
    // Suspension by hand and interruption are tracked separately, and only the first is set here.
    EXPECT_FALSE(playing->interrupted());
    context->setManuallySuspended(false);
    // Lets the 0.03 s resume delay run out before the states are compared.
    time->runFor(0.1);
    EXPECT_EQ(alState(*playing), AL_PLAYING);
    EXPECT_EQ(alState(*paused), AL_PAUSED);
    EXPECT_TRUE(paused->paused());
}

// The resume is scheduled on the main run loop: a resume that comes on a worker thread would
// otherwise wait for that thread's loop, which never runs.
TEST_F(ALSourceTest, AResumeFromAWorkerThreadStillPlaysAgain) {
    auto source = ALSource::source();
    ASSERT_NE(source, nullptr);
    source->play(squareWave(4410), true);
    source->setManuallySuspended(true);
    std::thread worker([&] { source->setManuallySuspended(false); });
    // The join makes sure the resume has been requested before virtual time moves; the run below
    // then carries it out on this thread.
    worker.join();
    time->runFor(0.1);
    EXPECT_EQ(alState(*source), AL_PLAYING);
}

TEST_F(ALSourceTest, SuspendedAgainBeforeTheDelayRanOutItStaysPaused) {
    auto source = ALSource::source();
    ASSERT_NE(source, nullptr);
    source->play(squareWave(4410), true);
    source->setManuallySuspended(true);
    source->setManuallySuspended(false);
    time->runFor(0.01);
    // Comes 0.01 s into the delay. The earlier resume would fall due 0.02 s later, within the next
    // run, and has to be void by then.
    source->setManuallySuspended(true);
    time->runFor(0.1);
    EXPECT_EQ(alState(*source), AL_PAUSED);
    // A fresh resume still works, so the cancelled one leaves nothing behind that blocks the
    // source.
    source->setManuallySuspended(false);
    time->runFor(0.1);
    EXPECT_EQ(alState(*source), AL_PLAYING);
}

TEST_F(ALSourceTest, WhileSuspendedCallsAreDroppedSilentlyAndGettersWork) {
    auto source = ALSource::source();
    ASSERT_NE(source, nullptr);
    auto buffer = squareWave(441);
    source->setManuallySuspended(true);
    // Both recorders start after the suspension, so they see only what the dropped calls produce.
    audiotest::ErrorNotifications notifications;
    plat::LogCapture log;
    source->setGain(0.3f);
    source->setPitch(2.0f);
    source->setLooping(true);
    EXPECT_EQ(source->play(buffer), nullptr);
    EXPECT_FALSE(source->queueBuffer(buffer));
    source->fadeTo(0.0f, 1.0f, nullptr);
    // Longer than the fade of 1 s. A fade that had merely been put off would have changed the gain
    // by now.
    time->runFor(1.5);
    // The values are the defaults of a new source: the setters had no effect and the getters still
    // answer.
    EXPECT_EQ(source->gain(), 1.0f);
    EXPECT_EQ(source->pitch(), 1.0f);
    EXPECT_FALSE(source->looping());
    EXPECT_EQ(source->buffer(), nullptr);
    EXPECT_EQ(source->state(), ALSource::kInitial);
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(notifications.count(), 0);
}

TEST_F(ALSourceTest, QueueingKeepsTheBuffersAndRepeatsThem) {
    auto source = ALSource::source();
    ASSERT_NE(source, nullptr);
    auto a = squareWave(100, "a");
    auto b = squareWave(100, "b");
    // A static source gives up its buffer before it can queue.
    source->setBuffer(a);
    EXPECT_EQ(source->sourceType(), AL_STATIC);
    // The count is of repeats, not of plays: one entry plus 2 repeats gives 3.
    ASSERT_TRUE(source->queueBuffer(a, 2));
    EXPECT_EQ(source->buffer(), nullptr);
    EXPECT_EQ(source->buffersQueued(), 3);
    EXPECT_EQ(source->sourceType(), AL_STREAMING);
    // Two buffers with one repeat add 2 * (1 + 1) = 4 entries to the 3 already there.
    ASSERT_TRUE(source->queueBuffers({a, b}, 1));
    EXPECT_EQ(source->buffersQueued(), 7);

    // Queued buffers live while queued, even when nobody else holds them.
    std::weak_ptr<ALBuffer> watch = b;
    b.reset();
    EXPECT_FALSE(watch.expired());
    source->play();
    render(2048);
    // Seven buffers of 100 frames make 700, all of them played within the 2048 rendered.
    EXPECT_EQ(source->buffersProcessed(), 7);
    // Seven times a is passed although two of the entries are b. Entries leave the queue by
    // number, from its front, so the list needs the right length and not the right buffers.
    EXPECT_TRUE(source->unqueueBuffers({a, a, a, a, a, a, a}));
    EXPECT_EQ(source->buffersQueued(), 0);
    // The queue held the last references to b, and taking its entries out releases them.
    EXPECT_TRUE(watch.expired());
}

// A repeat count near the 32-bit limit would overflow the count of names (and ask for
// gigabytes of them): the call is refused before anything changes.
TEST_F(ALSourceTest, QueueingRefusesRepeatCountsItCannotHold) {
    auto source = ALSource::source();
    ASSERT_NE(source, nullptr);
    auto a = squareWave(100, "a");
    source->setBuffer(a);
    struct Case {
        std::vector<std::shared_ptr<ALBuffer>> buffers;
        int32_t repeats;
        const char* count;
    };
    // The expected text is buffers * (repeats + 1): 1 * 2147483648, 2 * 2147483648 = 4294967296,
    // and 3 * 1048577 = 3145731. The last one fits easily in 32 bits, so the limit lies lower than
    // the integer range.
    const Case cases[] = {
        {{a}, INT32_MAX, "2147483648"},
        {{a, a}, INT32_MAX, "4294967296"},
        {{a, a, a}, 1 << 20, "3145731"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        plat::LogCapture log;
        EXPECT_FALSE(source->queueBuffers(c.buffers, c.repeats));
        EXPECT_EQ(countLines(log.text(), "SND Error: -[ALSource queueBuffers:repeats:]: <ALSource: 0x"), 1)
            << log.text();
        EXPECT_TRUE(log.contains(std::string(">: Cannot queue ") + c.count + " buffers in one call"))
            << log.text();
        // Queueing normally detaches the static buffer first. That it is still attached shows the
        // refusal comes before that step.
        EXPECT_EQ(source->buffer(), a);
        EXPECT_EQ(source->buffersQueued(), 1); // the attached buffer only
    }
}

TEST_F(ALSourceTest, ASourceNeedsAContextAndAFailedOneDeletesNothing) {
    audiotest::ErrorNotifications notifications;
    plat::LogCapture log;
    EXPECT_EQ(ALSource::sourceOnContext(nullptr), nullptr);
    EXPECT_EQ(countLines(log.text(), "SND Error: -[ALSource initOnContext:]: <ALSource: 0x"), 1)
        << log.text();
    EXPECT_TRUE(log.contains(">: Failed to init source: Context is nil"));
    // The count without a pattern covers the whole log, so a further message from cleaning up the
    // half-made source would fail the test.
    EXPECT_EQ(countLines(log.text()), 1) << log.text();
    EXPECT_EQ(notifications.count(), 0);
}

TEST_F(ALSourceTest, SourcesJoinTheirContextAndAreMadeOnItWhicheverIsCurrent) {
    auto other = audio::ALContext::contextOnDevice(device);
    ASSERT_NE(other, nullptr);
    plat::LogCapture log;
    {
        // The source is made on a context that is not current. The fixture's context has to be the
        // current one again afterwards, both here and once the source is destroyed.
        auto source = ALSource::sourceOnContext(other);
        ASSERT_NE(source, nullptr);
        EXPECT_EQ(audio::OpenALManager::sharedInstance().currentContext(), context.get());
        // The context lists its sources as raw pointers, so a source has to take itself off when
        // it is destroyed. The empty list after the block checks that.
        EXPECT_EQ(other->sources(), (std::vector<audio::ALSoundSource*>{source.get()}));
        EXPECT_TRUE(context->sources().empty());
    }
    EXPECT_TRUE(other->sources().empty());
    EXPECT_EQ(audio::OpenALManager::sharedInstance().currentContext(), context.get());
    EXPECT_EQ(log.text(), ""); // made and deleted with its own context current
}

TEST_F(ALSourceTest, ANotificationKeepsItsCallbackOnlyWhenOpenALTakesTheRegistration) {
    auto source = ALSource::source();
    ASSERT_NE(source, nullptr);
    plat::LogCapture log;
    // OpenAL Soft has no source notifications: the registration is refused.
    EXPECT_FALSE(source->registerNotification(
        1, [](ALSource&, uint32_t, void*) {}, nullptr));
    // A callback kept after a refused registration would wait for notifications that OpenAL never
    // sends.
    EXPECT_TRUE(source->notificationCallbacks().empty());
    EXPECT_TRUE(log.contains("No proc ptr for alSourceAddNotification")) << log.text();
}

TEST_F(ALSourceTest, TheRegistryHandsANotificationToTheSourceOfThatName) {
    int value = 0;
    std::vector<uint32_t> received;
    uint32_t id = 0;
    {
        auto source = ALSource::source();
        ASSERT_NE(source, nullptr);
        // Kept outside the block so that the name can still be used once its source is gone.
        id = source->sourceId();
        // The table is filled directly because OpenAL Soft refuses the registration. The calls
        // below then play the part of OpenAL.
        source->setNotificationCallbacks({{7, [&](ALSource& s, uint32_t notification, void* userData) {
                                               EXPECT_EQ(&s, source.get());
                                               EXPECT_EQ(userData, &value);
                                               received.push_back(notification);
                                           }}});
        // The static function finds the source by its OpenAL name and then the callback by
        // notification number. Of the three calls only this one matches on both, so 7 is recorded
        // once.
        ALSource::sourceNotificationProc(id, 7, &value);
        ALSource::sourceNotificationProc(id, 8, &value);        // nothing registered for it
        ALSource::sourceNotificationProc(id + 1000, 7, &value); // no such source
        EXPECT_EQ(received, (std::vector<uint32_t>{7}));
    }
    // The destroyed source must have left the registry. Otherwise this call would reach a dead
    // object and a callback whose captured source is out of scope.
    ALSource::sourceNotificationProc(id, 7, &value); // the source is gone
    EXPECT_EQ(received.size(), 1u);
}

TEST_F(ALSourceTest, ClearingAndUnreservingDetachTheBuffer) {
    auto idle = ALSource::source();
    auto busy = ALSource::source();
    ASSERT_TRUE(idle && busy);
    idle->setBuffer(squareWave(100));
    busy->play(squareWave(4410), true);

    // A busy source is given up only if the caller allows interruption and the source itself is
    // interruptible. This call lacks the second condition, the next one the first.
    EXPECT_FALSE(busy->requestUnreserve(true)); // not interruptible
    busy->setInterruptible(true);
    EXPECT_FALSE(busy->requestUnreserve(false));
    EXPECT_NE(busy->buffer(), nullptr);
    // An idle source needs neither permission, and its buffer is detached along the way.
    EXPECT_TRUE(idle->requestUnreserve(false));
    EXPECT_EQ(idle->buffer(), nullptr);

    // Clearing every buffer of the engine also wakes a source suspended on its own.
    busy->setManuallySuspended(true);
    // Gives the idle source a buffer again, since the unreserve above took the first one.
    idle->setBuffer(squareWave(100));
    audio::OpenALManager::sharedInstance().clearAllBuffers();
    EXPECT_FALSE(busy->suspended());
    EXPECT_EQ(busy->buffer(), nullptr);
    EXPECT_EQ(idle->buffer(), nullptr);
    // The looping source is stopped as well as woken, because its buffer could not be detached
    // while it played.
    EXPECT_EQ(busy->state(), ALSource::kStopped);
    EXPECT_FALSE(sounding());
}

TEST_F(ALSourceTest, PropertiesRoundTripThroughOpenAL) {
    auto source = ALSource::source();
    ASSERT_NE(source, nullptr);
    // The position has a different value on each axis, so a mixed-up component would show. Its x
    // is also what pan() returns below.
    source->setPosition({1, 2, 3});
    source->setVelocity({0, 0, -4});
    source->setDirection({0, 1, 0});
    source->setReferenceDistance(2.5f);
    source->setRolloffFactor(0.5f);
    source->setConeInnerAngle(90);
    source->setSourceRelative(AL_TRUE);
    EXPECT_EQ(source->position().z, 3.0f);
    EXPECT_EQ(source->pan(), 1.0f);
    EXPECT_EQ(source->velocity().z, -4.0f);
    EXPECT_EQ(source->direction().y, 1.0f);
    EXPECT_EQ(source->referenceDistance(), 2.5f);
    EXPECT_EQ(source->rolloffFactor(), 0.5f);
    EXPECT_EQ(source->coneInnerAngle(), 90.0f);
    EXPECT_EQ(source->sourceRelative(), AL_TRUE);
    // Pan replaces the whole position and not just x: the z of 3 set earlier goes back to 0.
    source->setPan(-0.5f);
    EXPECT_EQ(source->position().x, -0.5f);
    EXPECT_EQ(source->position().z, 0.0f);
    source->setVolume(0.25f);
    EXPECT_EQ(source->gain(), 0.25f);
    // The lookup by name reaches the same value as gain() and setVolume().
    EXPECT_EQ(source->floatProperty("volume"), 0.25f);
}

} // namespace
