/*
 * Runs the manager, devices, contexts and listener against OpenAL itself and compares what the
 * objects report with what ALWrapper reads back. The tests share one tree, in which a manager
 * lists devices, a device lists contexts and a context has a listener; suspension travels down it
 * and destruction must remove an object from its parent's list. The fixtures differ in what they
 * start from: OpenALTest supplies a device and a current context, the failure tests start with no
 * device, and the loopback tests build their own device so that rendered sound can be measured.
 */
#include "audio/OpenALManager.h"

#include <gtest/gtest.h>

#include <AL/alext.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "AudioTestSupport.h"
#include "audio/ALCaptureDevice.h"
#include "audio/ALContext.h"
#include "audio/ALDevice.h"
#include "audio/ALListener.h"
#include "audio/ALWrapper.h"
#include "audio/SNDAudioSession.h"
#include "platform/Log.h"

namespace {

using audio::ALContext;
using audio::ALDevice;
using audio::ALWrapper;
using audio::OpenALManager;
using audiotest::countLines;
using audiotest::ErrorNotifications;

class OpenALManagerTest : public audiotest::OpenALTest {};

TEST_F(OpenALManagerTest, TheDefaultDeviceOpensAndAContextBecomesCurrent) {
    OpenALManager& manager = OpenALManager::sharedInstance();
    // The manager's remembered object and the handle current in OpenAL are checked separately,
    // because suspension makes the two differ.
    EXPECT_EQ(manager.currentContext(), context.get());
    EXPECT_EQ(ALWrapper::getCurrentContext(), context->context());
    // The lists hold raw pointers and are compared whole, so a device or context left over from
    // another test would fail here too.
    EXPECT_EQ(manager.devices(), (std::vector<ALDevice*>{device.get()}));
    EXPECT_EQ(device->contexts(), (std::vector<ALContext*>{context.get()}));
    EXPECT_GE(device->majorVersion(), 1);
    EXPECT_FALSE(context->vendor().empty());
    EXPECT_FALSE(context->attributes().empty()); // what the device reports for the new context
    const std::vector<std::string> available = manager.availableDevices();
    EXPECT_NE(std::find(available.begin(), available.end(), manager.defaultDeviceSpecifier()),
              available.end());
    const std::vector<std::string> extensions = device->extensions();
    EXPECT_NE(std::find(extensions.begin(), extensions.end(), "ALC_SOFT_loopback"), extensions.end());
}

TEST_F(OpenALManagerTest, ObjectsLeaveTheirParentsWhenDestroyed) {
    auto second = ALContext::contextOnDevice(device);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(device->contexts().size(), 2u);
    // This drops the test's own reference. The device must then lose its raw pointer to the
    // context, or contexts() would return a dangling one.
    second.reset();
    EXPECT_EQ(device->contexts(), (std::vector<ALContext*>{context.get()}));

    // The context goes before its device, and destroying the current one must clear both the
    // manager's pointer and OpenAL's current context.
    context.reset();
    EXPECT_EQ(OpenALManager::sharedInstance().currentContext(), nullptr);
    EXPECT_EQ(ALWrapper::getCurrentContext(), nullptr);
    device.reset();
    EXPECT_TRUE(OpenALManager::sharedInstance().devices().empty());
}

TEST_F(OpenALManagerTest, SetCurrentContextWhileSuspendedIsIgnoredAndResumeRestoresTheRememberedOne) {
    OpenALManager& manager = OpenALManager::sharedInstance();
    // Creating a context does not make it current: the manager still reports the fixture's context
    // below.
    auto other = ALContext::contextOnDevice(device);
    ASSERT_NE(other, nullptr);

    manager.setManuallySuspended(true);
    EXPECT_EQ(ALWrapper::getCurrentContext(), nullptr);
    // The request is dropped, not queued. If it were kept for later, the resume below would bring
    // up other instead of context.
    manager.setCurrentContext(other.get());
    EXPECT_EQ(manager.currentContext(), context.get());
    EXPECT_EQ(ALWrapper::getCurrentContext(), nullptr);

    manager.setManuallySuspended(false);
    EXPECT_EQ(manager.currentContext(), context.get());
    EXPECT_EQ(ALWrapper::getCurrentContext(), context->context());
}

TEST_F(OpenALManagerTest, DestroyingTheCurrentContextWhileSuspendedLeavesNothingToRestore) {
    OpenALManager& manager = OpenALManager::sharedInstance();
    manager.setManuallySuspended(true);
    // The manager still remembers this context while suspended. Its destruction has to clear that
    // memory, otherwise the resume would try to make a destroyed context current.
    context.reset();
    EXPECT_EQ(manager.currentContext(), nullptr);
    ErrorNotifications notifications;
    manager.setManuallySuspended(false);
    EXPECT_EQ(ALWrapper::getCurrentContext(), nullptr);
    // Resuming with nothing to restore is a normal case and posts no error.
    EXPECT_EQ(notifications.count(), 0);
}

TEST_F(OpenALManagerTest, ASuspendedContextDropsSetterCallsSilentlyAndTakesThemAgainAfterResume) {
    // The values are read before the suspension, so the checks below compare with what this
    // context really started from.
    const int defaultModel = context->distanceModel();
    const float defaultDoppler = context->dopplerFactor();
    const float defaultSpeed = context->speedOfSound();
    audio::ALListener& listener = *context->listener();

    context->setManuallySuspended(true);
    EXPECT_TRUE(listener.suspended());
    {
        plat::LogCapture log;
        ErrorNotifications notifications;
        // These values differ from OpenAL's usual defaults (inverse clamped model, Doppler factor
        // 1, speed of sound 343.3), so a setter that got through would show in the getters.
        context->setDistanceModel(AL_LINEAR_DISTANCE);
        context->setDopplerFactor(3.0f);
        context->setSpeedOfSound(100.0f);
        listener.setGain(0.25f);
        listener.setPosition({1, 2, 3});
        EXPECT_EQ(context->distanceModel(), defaultModel);
        EXPECT_EQ(context->dopplerFactor(), defaultDoppler);
        EXPECT_EQ(context->speedOfSound(), defaultSpeed);
        EXPECT_EQ(listener.gain(), 1.0f);
        // The gain can be read from OpenAL here because a context suspended on its own stays
        // current. The object's value and OpenAL's must both be unchanged.
        EXPECT_EQ(ALWrapper::getListenerf(AL_GAIN), 1.0f);
        EXPECT_EQ(listener.position().x, 0.0f);
        EXPECT_EQ(log.text(), "");
        EXPECT_EQ(notifications.count(), 0);
    }

    context->setManuallySuspended(false);
    EXPECT_FALSE(listener.suspended());
    context->setDistanceModel(AL_LINEAR_DISTANCE);
    context->setDopplerFactor(3.0f);
    listener.setGain(0.25f);
    // The exact comparisons work because 3 and 0.25 have exact binary forms and come back without
    // rounding.
    EXPECT_EQ(context->distanceModel(), AL_LINEAR_DISTANCE);
    EXPECT_EQ(context->dopplerFactor(), 3.0f);
    EXPECT_EQ(ALWrapper::getListenerf(AL_GAIN), 0.25f);
}

TEST_F(OpenALManagerTest, TheSessionSuspendsAndResumesTheWholeTree) {
    audio::SNDAudioSession& session = audio::SNDAudioSession::sharedInstance();
    OpenALManager& manager = OpenALManager::sharedInstance();

    // Only the session is told. The manager, device, context and listener must all follow from
    // this one call, and the manager must also release the current context.
    session.setInterrupted(true);
    EXPECT_TRUE(manager.suspended());
    EXPECT_TRUE(device->suspended());
    EXPECT_TRUE(device->paused()); // the playback device's mixer stops too
    EXPECT_TRUE(context->suspended());
    EXPECT_TRUE(context->listener()->suspended());
    EXPECT_EQ(ALWrapper::getCurrentContext(), nullptr);

    session.setInterrupted(false);
    EXPECT_FALSE(device->paused());
    EXPECT_FALSE(context->listener()->suspended());
    EXPECT_EQ(ALWrapper::getCurrentContext(), context->context());

    // A context suspended on its own stays suspended through the session's suspend and resume.
    context->setManuallySuspended(true);
    // The context's own suspension and the one that comes down from the session are tracked apart,
    // so ending the second must not end the first.
    session.setManuallySuspended(true);
    session.setManuallySuspended(false);
    EXPECT_FALSE(device->suspended());
    EXPECT_TRUE(context->suspended());
    // Being suspended does not stop a context from being current: the resume restores it although
    // its setters are still blocked.
    EXPECT_EQ(ALWrapper::getCurrentContext(), context->context());
}

TEST_F(OpenALManagerTest, EnsureContextIsCurrentMakesItCurrentThroughTheManager) {
    auto other = ALContext::contextOnDevice(device);
    ASSERT_NE(other, nullptr);
    // other was created but never made current, so this call has to switch both the manager's
    // pointer and OpenAL's context away from the fixture's context.
    other->ensureContextIsCurrent();
    EXPECT_EQ(OpenALManager::sharedInstance().currentContext(), other.get());
    EXPECT_EQ(ALWrapper::getCurrentContext(), other->context());
}

// A frequency or refresh of 0 and a source count of -1 mean "not asked for" and leave the key out.
// A source count of 0 is a real request and is listed, and ALC_SYNC is listed even when false.
TEST(ALContextAttributesTest, TheBuilderListsOnlyWhatWasAskedFor) {
    struct Case {
        int frequency, refresh;
        bool sync;
        int mono, stereo;
        std::vector<int32_t> expected;
    };
    // The expected lists are plain key and value pairs without the closing 0 that alcCreateContext
    // needs to find the end, so they cannot be handed to it as they are.
    const std::vector<Case> cases = {
        {0, 0, false, -1, -1, {ALC_SYNC, 0}},
        {44100, 0, false, -1, -1, {ALC_FREQUENCY, 44100, ALC_SYNC, 0}},
        {22050,
         50,
         true,
         0,
         4,
         {ALC_FREQUENCY, 22050, ALC_REFRESH, 50, ALC_SYNC, 1, ALC_MONO_SOURCES, 0, ALC_STEREO_SOURCES, 4}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ALContext::attributesFor(c.frequency, c.refresh, c.sync, c.mono, c.stereo), c.expected);
    }
}

// Starts without a device, so the tests can demand an empty device list and exact counts of log
// lines.
class OpenALFailureTest : public audiotest::AudioTest {};

TEST_F(OpenALFailureTest, ADeviceThatDoesNotOpenIsLoggedAndForgotten) {
    ErrorNotifications notifications;
    plat::LogCapture log;
    // A failed open yields null and two log lines, first from the wrapper and then from the device
    // object.
    EXPECT_EQ(ALDevice::deviceWithDeviceSpecifier("no such device"), nullptr);
    EXPECT_EQ(
        countLines(log.text(), "SND Error: +[ALWrapper openDevice:]: Could not open device no such device"),
        1)
        << log.text();
    EXPECT_EQ(countLines(log.text(), "SND Error: -[ALDevice initWithDeviceSpecifier:]: <ALDevice: 0x"), 1)
        << log.text();
    // This text and the one before it belong to the same log line. They are matched in two pieces
    // because the object's address between them changes from run to run, and the total of 2
    // confirms it.
    EXPECT_EQ(countLines(log.text(), ">: Failed to create OpenAL device no such device"), 1) << log.text();
    EXPECT_EQ(countLines(log.text()), 2) << log.text();
    EXPECT_EQ(notifications.count(), 0);
    EXPECT_TRUE(OpenALManager::sharedInstance().devices().empty());
}

TEST_F(OpenALFailureTest, AContextWithoutADeviceIsLoggedAndNull) {
    plat::LogCapture log;
    EXPECT_EQ(ALContext::contextOnDevice(nullptr), nullptr);
    EXPECT_TRUE(log.contains("SND Error: -[ALContext initOnDevice:attributes:]: <ALContext: 0x"));
    // The object's address stands between the two pieces of text, so they are searched for
    // separately.
    EXPECT_TRUE(log.contains(">: Could not init context: Device is nil"));
}

TEST_F(OpenALFailureTest, AContextTheDeviceRejectsIsLoggedAndLeavesTheDevice) {
    auto device = ALDevice::loopbackDeviceWithFrequency(44100, ALC_STEREO_SOFT, ALC_FLOAT_SOFT);
    ASSERT_NE(device, nullptr);
    ErrorNotifications notifications;
    plat::LogCapture log;
    // The caller's own render type wins over the device's, and this one does not exist.
    EXPECT_EQ(ALContext::contextOnDevice(device, {ALC_FORMAT_TYPE_SOFT, 0x7777}), nullptr);
    // 0xa004 is ALC_INVALID_VALUE. The wrapper logs the OpenAL error, and the context then logs
    // its own failure as the second line.
    EXPECT_EQ(countLines(log.text(),
                         "SND Error: +[ALWrapper createContext:attributes:]: Invalid Value (error code "
                         "0x0000a004)"),
              1)
        << log.text();
    EXPECT_EQ(countLines(log.text(), ">: Failed to create OpenAL context"), 1) << log.text();
    EXPECT_EQ(countLines(log.text()), 2) << log.text();
    // A rejected context raises an OpenAL error and so posts one notification, whereas a device
    // that does not open is only logged.
    EXPECT_EQ(notifications.count(), 1);
    // A context that failed to initialise must not stay in the device's list, which would then
    // point at a destroyed object.
    EXPECT_TRUE(device->contexts().empty());
}

TEST_F(OpenALFailureTest, ACaptureDeviceThatDoesNotOpenIsLoggedWithoutANotification) {
    ErrorNotifications notifications;
    plat::LogCapture log;
    auto capture = audio::ALCaptureDevice::deviceWithDeviceSpecifier("no such capture device", 22050,
                                                                     AL_FORMAT_MONO16, 1024);
    EXPECT_EQ(capture, nullptr);
    EXPECT_EQ(countLines(log.text(),
                         "SND Error: +[ALWrapper openCaptureDevice:frequency:format:bufferSize:]: Could "
                         "not open capture device no such capture device"),
              1)
        << log.text();
    EXPECT_EQ(countLines(log.text(), "SND Error: -[ALCaptureDevice initWithDeviceSpecifier:frequency:format:"
                                     "bufferSize:]: <ALCaptureDevice: 0x"),
              1)
        << log.text();
    EXPECT_EQ(countLines(log.text()), 2) << log.text();
    // As with playback devices, a failed open is logged twice but posts nothing.
    EXPECT_EQ(notifications.count(), 0);
}

class ALListenerTest : public audiotest::OpenALTest {};

TEST_F(ALListenerTest, MuteWritesZeroAndKeepsTheGain) {
    audio::ALListener& listener = *context->listener();
    EXPECT_EQ(listener.gain(), 1.0f);
    EXPECT_FALSE(listener.muted());

    listener.setMuted(true);
    EXPECT_EQ(ALWrapper::getListenerf(AL_GAIN), 0.0f);
    EXPECT_EQ(listener.gain(), 1.0f);

    // While muted, a new gain is stored but not sent to OpenAL, which stays at 0. Unmuting then
    // writes the stored 0.5, not the 1.0 that was in force when the mute began.
    listener.setGain(0.5f);
    EXPECT_EQ(listener.gain(), 0.5f);
    EXPECT_EQ(ALWrapper::getListenerf(AL_GAIN), 0.0f);

    listener.setMuted(false);
    EXPECT_EQ(ALWrapper::getListenerf(AL_GAIN), 0.5f);
}

// The listener starts from its own defaults: it neither reads nor writes OpenAL when made.
TEST_F(ALListenerTest, ANewListenerStartsAtFullGainUnmutedWithoutTouchingOpenAL) {
    // The value is set past the listener object and differs from the default of 1. A listener that
    // read OpenAL when made would report 0.3, and one that wrote to it would change the 0.3 read
    // at the end.
    ASSERT_TRUE(ALWrapper::listenerf(AL_GAIN, 0.3f));
    auto listener = audio::ALListener::listenerForContext(context.get());
    ASSERT_NE(listener, nullptr);
    EXPECT_EQ(listener->gain(), 1.0f);
    EXPECT_FALSE(listener->muted());
    EXPECT_FLOAT_EQ(ALWrapper::getListenerf(AL_GAIN), 0.3f);
}

TEST_F(ALListenerTest, PositionVelocityAndOrientationRoundTripThroughOpenAL) {
    audio::ALListener& listener = *context->listener();
    listener.setPosition({1, 2, 3});
    listener.setVelocity({-1, 0, 4});
    // The first vector is at, the second up. Both differ from OpenAL's default (at 0, 0, -1 and up
    // 0, 1, 0), so unchanged defaults cannot pass for a successful round trip.
    listener.setOrientation({{0, 1, 0}, {0, 0, 1}});
    EXPECT_EQ(listener.position().z, 3.0f);
    EXPECT_EQ(listener.velocity().x, -1.0f);
    const audio::ALOrientation o = listener.orientation();
    EXPECT_EQ((std::vector<float>{o.at.x, o.at.y, o.at.z, o.up.x, o.up.y, o.up.z}),
              (std::vector<float>{0, 1, 0, 0, 0, 1}));
}

TEST_F(ALListenerTest, AListenerNeedsAContext) {
    plat::LogCapture log;
    EXPECT_EQ(audio::ALListener::listenerForContext(nullptr), nullptr);
    EXPECT_TRUE(log.contains("SND Error: -[ALListener initWithContext:]: <ALListener: 0x"));
    EXPECT_TRUE(log.contains(">: Could not init listener: Context is nil"));
}

// The loopback device renders what plays into memory, so output can be measured.
class LoopbackTest : public audiotest::AudioTest {
protected:
    static constexpr int kRate = 44100;

    void SetUp() override {
        AudioTest::SetUp();
        device = ALDevice::loopbackDeviceWithFrequency(kRate, ALC_STEREO_SOFT, ALC_FLOAT_SOFT);
        ASSERT_NE(device, nullptr);
        // Passing no attributes is what AContextWithoutAttributesGetsTheRenderFormat relies on:
        // the frequency it looks for has to come from the device.
        context = ALContext::contextOnDevice(device); // no attributes of its own
        ASSERT_NE(context, nullptr);
        // Creating the context does not make it current, and the buffer, source and listener calls
        // in these tests act on the current one.
        OpenALManager::sharedInstance().setCurrentContext(context.get());
    }
    void TearDown() override {
        // The source goes first because OpenAL refuses to delete a buffer that is still attached
        // to a source. Both need the context, and the context has to go before its device is
        // closed.
        if (source != ~ALuint{0})
            ALWrapper::deleteSource(source);
        if (buffer != ~ALuint{0})
            ALWrapper::deleteBuffer(buffer);
        context.reset();
        device.reset();
        AudioTest::TearDown();
    }

    // Plays a square wave that flips every 50 samples, so at 44100 Hz one period is 100 samples,
    // or 441 Hz. Its amplitude is 12000 / 32768, about 0.37. A failed ASSERT leaves only this
    // helper, and the calling test goes on.
    void playLoopingTone() {
        std::vector<int16_t> pcm(kRate / 10);
        for (size_t i = 0; i < pcm.size(); ++i)
            pcm[i] = (i / 50) % 2 ? 12000 : -12000;
        buffer = ALWrapper::genBuffer();
        source = ALWrapper::genSource();
        ASSERT_TRUE(ALWrapper::bufferDataStatic(static_cast<ALint>(buffer), AL_FORMAT_MONO16, pcm.data(),
                                                static_cast<ALsizei>(pcm.size() * sizeof(int16_t)), kRate));
        ASSERT_TRUE(ALWrapper::sourcei(source, AL_BUFFER, static_cast<ALint>(buffer)));
        ASSERT_TRUE(ALWrapper::sourcei(source, AL_LOOPING, AL_TRUE));
        ASSERT_TRUE(ALWrapper::sourcePlay(source));
    }

    // Peak level of the last quarter of `frames` rendered frames (gain changes fade in first).
    float renderPeak(int frames = 4096) {
        // Two interleaved floats per frame, matching the stereo float format of the device. For
        // 4096 frames that is 8192 values, and the peak is taken from index 6144, which is frame
        // 3072, onwards.
        std::vector<float> out(static_cast<size_t>(frames) * 2);
        EXPECT_TRUE(device->renderSamples(out.data(), frames));
        float peak = 0;
        for (size_t i = out.size() * 3 / 4; i < out.size(); ++i)
            peak = std::max(peak, std::fabs(out[i]));
        return peak;
    }

    // Declared before context, so if SetUp stops early and the members are simply destroyed, the
    // context still goes first.
    std::shared_ptr<ALDevice> device;
    std::shared_ptr<ALContext> context;
    // The value ~0 marks a name that has not been generated, so TearDown skips it in tests that
    // play nothing.
    ALuint buffer = ~ALuint{0};
    ALuint source = ~ALuint{0};
};

TEST_F(LoopbackTest, AContextWithoutAttributesGetsTheRenderFormat) {
    const std::vector<int32_t>& attributes = context->attributes();
    bool frequencyFound = false;
    // Attributes come as key and value pairs, hence the step of 2. Testing i + 1 keeps the read of
    // the value in range when the list has an odd length, for example with a closing 0.
    for (size_t i = 0; i + 1 < attributes.size(); i += 2) {
        if (attributes[i] == ALC_FREQUENCY)
            frequencyFound = attributes[i + 1] == kRate;
    }
    EXPECT_TRUE(frequencyFound);
}

TEST_F(LoopbackTest, MutingTheListenerSilencesTheMixAndUnmutingBringsItBack) {
    playLoopingTone();
    EXPECT_GT(renderPeak(), 0.05f);

    context->listener()->setMuted(true);
    // Exactly 0 can be expected only because renderPeak ignores the first three quarters, where
    // the gain is still fading.
    EXPECT_EQ(renderPeak(), 0.0f);

    context->listener()->setMuted(false);
    EXPECT_GT(renderPeak(), 0.05f);
}

TEST_F(LoopbackTest, RenderingIsRefusedOnAnOrdinaryDevice) {
    auto ordinary = ALDevice::deviceWithDeviceSpecifier();
    ASSERT_NE(ordinary, nullptr);
    plat::LogCapture log;
    // 64 values would hold 32 stereo frames, so the refusal comes from the kind of device and not
    // from a short buffer.
    int16_t out[64];
    EXPECT_FALSE(ordinary->renderSamples(out, 32));
    EXPECT_TRUE(log.contains("Not a loopback device"));
}

} // namespace
