// Buffers: what a decoded file becomes in OpenAL, slices that share their parent's memory,
// and loading on the manager's queue with the answer on the main thread.
#include "audio/ALBuffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "AudioTestSupport.h"
#include "SoundFiles.h"
#include "audio/OpenALManager.h"
#include "audio/SNDAudioFile.h"
#include "audio/ALWrapper.h"
#include "audio/SNDTools.h"
#include "platform/Bundle.h"
#include "platform/Log.h"
#include "platform/OperationQueue.h"
#include "platform/RunLoop.h"

namespace {

using audio::ALBuffer;
using audio::OpenALManager;
using audio::SNDTools;
using audiotest::countLines;

// The base fixture supplies the device and context these tests use. Buffers are made through the
// shared OpenALManager, so a test that switches the current context also decides whether the loads
// after it can succeed.
class ALBufferTest : public audiotest::OpenALTest {
protected:
    // Writes a 16-bit CAF into the test's own folder and returns its URL, the form bufferFromUrl
    // takes. A failed write is recorded but does not stop the test, so callers still check the
    // loaded buffer for null. Each frame takes channels * 2 bytes, which is where the sizes
    // expected below come from.
    std::string write(const std::string& name, int channels, int64_t frames, int rate) {
        const std::string path = folder.file(name);
        EXPECT_TRUE(
            audiotest::writeSoundFile(path, SF_FORMAT_CAF | SF_FORMAT_PCM_16, channels, frames, rate));
        return SNDTools::fileUrlForPath(path);
    }

    // GoogleTest builds a new fixture object for each test, so tests can reuse a name such as
    // paddle.caf.
    audiotest::TempFolder folder;
};

TEST_F(ALBufferTest, AGeneratedMonoPaddleDecodesToTheEnginesFormat) {
    const std::string url = write("paddle.caf", 1, 4410, 44100);
    auto buffer = OpenALManager::sharedInstance().bufferFromUrl(url);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->format(), ALBuffer::kFormatMono16);
    EXPECT_EQ(buffer->bits(), 16);
    EXPECT_EQ(buffer->channels(), 1);
    EXPECT_EQ(buffer->frequency(), 44100);
    // 4410 frames * 1 channel * 2 bytes = 8820 bytes, and 8820 / (44100 * 2) gives the 0.1 seconds
    // below.
    EXPECT_EQ(buffer->size(), 8820);
    EXPECT_FLOAT_EQ(buffer->duration(), 0.1f);
    EXPECT_TRUE(buffer->freeDataOnDestroy());
    EXPECT_EQ(buffer->name(), url);
    EXPECT_EQ(buffer->device(), device);
    const std::string description = buffer->description();
    EXPECT_EQ(description.rfind("<ALBuffer: 0x", 0), 0u) << description;
    // The 13 characters are a colon, a space, the ten of "paddle.caf" and the closing bracket. The
    // description ends with the bare file name, while name() holds the whole URL.
    EXPECT_EQ(description.substr(description.size() - 13), ": paddle.caf>") << description;
    // The memory behind it is the decoded file.
    EXPECT_EQ(reinterpret_cast<const int16_t*>(buffer->bufferData())[7], audiotest::testSample(7, 0));
}

TEST_F(ALBufferTest, AStereoFileKeepsItsChannelsAndLastsBytesOverRateTimesFour) {
    auto buffer = OpenALManager::sharedInstance().bufferFromUrl(write("stereo.caf", 2, 11025, 22050));
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->format(), ALBuffer::kFormatStereo16);
    // 11025 frames * 4 bytes = 44100 bytes, and 44100 / 88200 = 0.5 seconds.
    EXPECT_FLOAT_EQ(buffer->duration(), static_cast<float>(buffer->size()) / (22050 * 4));
    EXPECT_FLOAT_EQ(buffer->duration(), 0.5f);

    // The second argument asks for a mono reduction, so a file with two channels still comes back
    // as mono.
    auto mono = OpenALManager::sharedInstance().bufferFromUrl(write("stereo2.caf", 2, 100, 22050), true);
    ASSERT_NE(mono, nullptr);
    EXPECT_EQ(mono->format(), ALBuffer::kFormatMono16);
}

TEST_F(ALBufferTest, WithoutACurrentContextNoBufferIsMadeAndNothingIsReset) {
    const std::string url = write("paddle.caf", 1, 100, 22050);
    // The context is cleared before the captures below are set up, so they see only what the
    // refused load itself does.
    OpenALManager::sharedInstance().setCurrentContext(nullptr);
    audiotest::ErrorNotifications notifications;
    plat::LogCapture log;
    // The decoded memory goes with the refusal (the leak checker would name it otherwise).
    EXPECT_EQ(OpenALManager::sharedInstance().bufferFromUrl(url), nullptr);
    EXPECT_EQ(countLines(log.text(),
                         "SND Error: -[ALBuffer initWithName:data:size:format:frequency:]: <ALBuffer: 0x"),
              1)
        << log.text();
    EXPECT_TRUE(log.contains(": paddle.caf>: Cannot allocate a buffer without a current context. Make sure "
                             "[OpenALManager sharedInstance].currentContext is valid"))
        << log.text();
    // Together with the two checks above, this makes the refusal a single line: no second report
    // comes from the manager or the decoder.
    EXPECT_EQ(countLines(log.text()), 1) << log.text();
    // No OpenAL call was made for it, so nothing asks the session to reset the engine.
    EXPECT_EQ(notifications.count(), 0);
}

TEST_F(ALBufferTest, ABufferOutlivingItsDevicesContextGoesQuietly) {
    auto buffer = OpenALManager::sharedInstance().bufferFromUrl(write("paddle.caf", 1, 100, 22050));
    ASSERT_NE(buffer, nullptr);
    // Another device's context is current when the last owner lets go: the name is not that
    // context's to delete.
    auto otherDevice = audio::ALDevice::deviceWithDeviceSpecifier();
    ASSERT_NE(otherDevice, nullptr);
    auto otherContext = audio::ALContext::contextOnDevice(otherDevice);
    ASSERT_NE(otherContext, nullptr);
    // The manager is given a raw pointer while otherContext keeps the ownership here, so the
    // current context has to be changed again before otherContext is reset at the end.
    OpenALManager::sharedInstance().setCurrentContext(otherContext.get());
    {
        // This scope ends both captures before the next load, so that only the release of the
        // buffer is measured.
        audiotest::ErrorNotifications notifications;
        plat::LogCapture log;
        buffer.reset();
        EXPECT_EQ(countLines(log.text()), 0) << log.text();
        EXPECT_EQ(notifications.count(), 0);
    }
    // And with no context at all (the manager purged before a cached buffer went).
    OpenALManager::sharedInstance().setCurrentContext(context.get());
    buffer = OpenALManager::sharedInstance().bufferFromUrl(write("net2.caf", 1, 100, 22050));
    ASSERT_NE(buffer, nullptr);
    OpenALManager::sharedInstance().setCurrentContext(nullptr);
    audiotest::ErrorNotifications notifications;
    plat::LogCapture log;
    buffer.reset();
    EXPECT_EQ(countLines(log.text()), 0) << log.text();
    EXPECT_EQ(notifications.count(), 0);
    // The context goes before the device it was opened on, and by now it is no longer the current
    // one.
    otherContext.reset();
    otherDevice.reset();
}

TEST_F(ALBufferTest, DataOpenALRefusesIsFreedAndReported) {
    audio::PCMData data = audio::allocatePCM(64);
    ASSERT_NE(data, nullptr);
    std::memset(data.get(), 0, 64);
    audiotest::ErrorNotifications notifications;
    plat::LogCapture log;
    // The memory is moved into the call, so the test has nothing left to free when null comes
    // back. The value 0x7777 sits in the format position.
    EXPECT_EQ(ALBuffer::bufferWithName("bad", std::move(data), 64, 0x7777, 22050), nullptr);
    EXPECT_TRUE(log.contains(": bad>: Failed to create an OpenAL buffer")) << log.text();
    EXPECT_EQ(notifications.count(), 1); // the refused call itself
}

TEST_F(ALBufferTest, SlicesShareTheParentsMemoryAndMustLieInsideIt) {
    // A weak pointer watches the parent without adding an owner, so the checks at the end depend
    // on the slice alone.
    std::weak_ptr<ALBuffer> watchParent;
    std::shared_ptr<ALBuffer> slice;
    {
        auto parent = OpenALManager::sharedInstance().bufferFromUrl(write("p.caf", 1, 1000, 22050));
        ASSERT_NE(parent, nullptr);
        watchParent = parent;

        // Offset and size count frames, not bytes: 990 + 10 = 1000 just fits. In mono 16-bit that
        // is byte offset 990 * 2 = 1980 and a size of 10 * 2 = 20 bytes.
        slice = parent->sliceWithName("end", 990, 10); // exactly at the end
        ASSERT_NE(slice, nullptr);
        EXPECT_EQ(slice->bufferData(), parent->bufferData() + 1980);
        EXPECT_EQ(slice->size(), 20);
        EXPECT_EQ(slice->format(), parent->format());
        EXPECT_EQ(slice->frequency(), 22050);
        EXPECT_FALSE(slice->freeDataOnDestroy());
        EXPECT_EQ(slice->parentBuffer(), parent);

        struct Case {
            int32_t offset, size;
            const char* line;
        };
        // Each row breaks one bound of the 1000-frame parent. 991 + 10 = 1001 is one frame too
        // far. The INT32_MAX row guards the sum itself: added in 32 bits it would overflow, and a
        // wrapped negative result would pass a plain comparison with 1000.
        const Case cases[] = {
            {991, 10, ">: Buffer offset+size goes beyond end of buffer (991 + 10 > 1000). Returning nil"},
            {-1, 10, ">: Buffer offset -1 is too small. Returning nil"},
            {0, 0, ">: Buffer size 0 is too small. Returning nil"},
            {INT32_MAX, 10, ">: Buffer offset+size goes beyond end of buffer (2147483647 + 10 > 1000)"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.line);
            plat::LogCapture log;
            EXPECT_EQ(parent->sliceWithName("s", c.offset, c.size), nullptr);
            EXPECT_EQ(
                countLines(log.text(), "SND Error: -[ALBuffer sliceWithName:offset:size:]: <ALBuffer: 0x"), 1)
                << log.text();
            EXPECT_TRUE(log.contains(c.line)) << log.text();
        }
    }
    // The slice keeps its parent, and so the memory it reads, alive.
    EXPECT_FALSE(watchParent.expired());
    // Frame 9 of the slice is frame 990 + 9 = 999 of the parent, its last one.
    EXPECT_EQ(reinterpret_cast<const int16_t*>(slice->bufferData())[9], audiotest::testSample(999, 0));
    // The slice was the last owner, so dropping it must release the parent too; an owner kept
    // elsewhere, for instance in the manager, would fail the next check.
    slice.reset();
    EXPECT_TRUE(watchParent.expired());
}

// Adds control over the main loop, so that a test decides when the answers of queued loads are
// delivered.
class ALBufferAsyncTest : public ALBufferTest {
protected:
    testsupport::VirtualTime time;
};

TEST_F(ALBufferAsyncTest, AnAsyncLoadAnswersOnTheMainThreadWithTheBufferOrNull) {
    // Bare file names are looked up in the default bundle, so pointing it at the test's folder
    // makes "net.caf" resolve to the URL written below.
    SNDTools::setDefaultBundle(std::make_shared<plat::Bundle>(folder.path().string()));
    const std::string url = write("net.caf", 2, 2205, 22050);
    OpenALManager& manager = OpenALManager::sharedInstance();

    struct Answer {
        bool arrived = false;
        bool onMainThread = false;
        std::shared_ptr<ALBuffer> buffer;
    };
    // The callback holds a reference to its Answer, so the Answers must outlive delivery. Only
    // non-fatal checks stand between queueing and running the loop, so the test cannot return
    // early with callbacks still pending.
    auto answerInto = [](Answer& answer) {
        return [&answer](std::shared_ptr<ALBuffer> buffer) {
            answer.arrived = true;
            answer.onMainThread = plat::RunLoop::isMainThread();
            answer.buffer = std::move(buffer);
        };
    };
    Answer stereo, mono, missing;
    // The call returns the resolved URL at once, before the load has finished. For a file that is
    // not found it returns an empty string, yet the callback still comes, with null.
    EXPECT_EQ(manager.bufferAsyncFromFile("net.caf", answerInto(stereo)), url);
    EXPECT_EQ(manager.bufferAsyncFromUrl(url, true, answerInto(mono)), url);
    plat::LogCapture log;
    EXPECT_EQ(manager.bufferAsyncFromFile("nosuch.caf", answerInto(missing)), "");
    // Waiting first means the loads are done and their answers are queued when the main loop runs;
    // otherwise the loop could go idle before an answer was posted.
    manager.operationQueue().waitUntilAllOperationsAreFinished();
    EXPECT_FALSE(stereo.arrived); // not before the main loop runs
    time.runUntilIdle();

    for (Answer* answer : {&stereo, &mono, &missing}) {
        EXPECT_TRUE(answer->arrived);
        EXPECT_TRUE(answer->onMainThread);
    }
    ASSERT_NE(stereo.buffer, nullptr);
    EXPECT_EQ(stereo.buffer->format(), ALBuffer::kFormatStereo16);
    // 2205 frames * 2 channels * 2 bytes = 8820 bytes; the mono load of the same file leaves this
    // one in stereo.
    EXPECT_EQ(stereo.buffer->size(), 2205 * 4);
    ASSERT_NE(mono.buffer, nullptr);
    EXPECT_EQ(mono.buffer->format(), ALBuffer::kFormatMono16);
    EXPECT_EQ(missing.buffer, nullptr);
    EXPECT_TRUE(log.contains("Could not find full path of file nosuch.caf")) << log.text();
}

} // namespace

// OpenAL keeps its own copy of the samples here, so the decoded memory can go: the buffer keeps
// its sound, but a buffer that lent its memory to a slice keeps it.
TEST_F(ALBufferTest, CopiedSamplesAreFreedUnlessASliceReadsThem) {
    auto buffer = OpenALManager::sharedInstance().bufferFromUrl(write("copied.caf", 1, 1000, 22050));
    auto lender = OpenALManager::sharedInstance().bufferFromUrl(write("lender.caf", 1, 1000, 22050));
    ASSERT_TRUE(buffer && lender);
    // Whether OpenAL copies the samples depends on the implementation in use. Where it reads the
    // buffer's memory directly, releasing must be refused, and the rest of the test does not
    // apply.
    if (!audio::ALWrapper::bufferDataIsCopied()) {
        EXPECT_FALSE(buffer->releaseCopiedData()); // OpenAL reads our memory: it stays
        EXPECT_NE(buffer->bufferData(), nullptr);
        return;
    }
    EXPECT_TRUE(buffer->releaseCopiedData());
    EXPECT_EQ(buffer->bufferData(), nullptr);
    EXPECT_FALSE(buffer->freeDataOnDestroy());
    EXPECT_FALSE(buffer->releaseCopiedData()); // nothing left to free
    EXPECT_EQ(buffer->size(), 2000);           // OpenAL's copy is still there
    // The duration still follows from the size kept after the release: 2000 / (22050 * 2).
    EXPECT_FLOAT_EQ(buffer->duration(), 1000.0f / 22050);
    plat::LogCapture log;
    // Frames 0 to 9 would lie inside the original 1000, so it is the missing memory that refuses
    // this slice, not its range.
    EXPECT_EQ(buffer->sliceWithName("late", 0, 10), nullptr);
    EXPECT_TRUE(log.contains("Buffer holds no frames")) << log.text();

    auto slice = lender->sliceWithName("tail", 990, 10);
    ASSERT_NE(slice, nullptr);
    // The slice points into the lender's memory, so the release is refused even though OpenAL has
    // its own copy. The last sample, read through the slice, shows the memory is intact.
    EXPECT_FALSE(lender->releaseCopiedData());
    EXPECT_EQ(reinterpret_cast<const int16_t*>(slice->bufferData())[9], audiotest::testSample(999, 0));
}
