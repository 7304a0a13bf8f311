// Decoding sound files into the engine's 16-bit PCM, and refusing files that are damaged or
// lie about their size.
#include "audio/SNDAudioFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "AudioTestSupport.h"
#include "SoundFiles.h"
#include "audio/ALBuffer.h"
#include "audio/OpenALManager.h"
#include "audio/SNDTools.h"
#include "platform/Bundle.h"
#include "platform/Log.h"

namespace {

using audio::SNDAudioFile;
using audio::SNDTools;
using audiotest::countLines;
using audiotest::testSample;

const int16_t* samplesOf(const audio::PCMData& data) {
    return reinterpret_cast<const int16_t*>(data.get());
}

class SNDAudioFileTest : public audiotest::OpenALTest {
protected:
    std::string write(const std::string& name, int format, int channels, int64_t frames, int rate = 22050) {
        const std::string path = folder.file(name);
        EXPECT_TRUE(audiotest::writeSoundFile(path, format, channels, frames, rate)) << name;
        return path;
    }
    static std::string url(const std::string& path) { return SNDTools::fileUrlForPath(path); }

    audiotest::TempFolder folder;
};

TEST_F(SNDAudioFileTest, DecodesEachFormatTo16BitPCMAtTheFilesOwnRate) {
    struct Case {
        const char* name;
        int format;
        int channels;
        int rate;
        int tolerance; // per sample, against what was written
    };
    const Case cases[] = {
        {"mono16.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16, 1, 22050, 0},
        {"stereo16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, 0},
        {"stereo24.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_24, 2, 48000, 0},
        {"mono8.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_U8, 1, 8000, 256},
        {"stereo8.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_S8, 2, 11025, 256},
    };
    constexpr int64_t kFrames = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write(c.name, c.format, c.channels, kFrames, c.rate);
        auto file = SNDAudioFile::fileWithUrl(url(path), false);
        ASSERT_NE(file, nullptr);
        const audio::SNDStreamDescription& d = *file->streamDescription();
        EXPECT_EQ(d.sampleRate, c.rate);
        EXPECT_EQ(d.formatId, audio::fourCharCode("lpcm"));
        EXPECT_EQ(d.formatFlags, 12u);
        EXPECT_EQ(d.bitsPerChannel, 16u);
        EXPECT_EQ(d.framesPerPacket, 1u);
        EXPECT_EQ(d.channelsPerFrame, static_cast<uint32_t>(c.channels));
        EXPECT_EQ(d.bytesPerFrame, static_cast<uint32_t>(c.channels * 2));
        EXPECT_EQ(d.bytesPerPacket, d.bytesPerFrame);
        EXPECT_EQ(file->totalFrames(), kFrames);

        uint32_t size = 0;
        audio::PCMData data = file->audioDataWithStartFrame(0, -1, &size);
        ASSERT_NE(data, nullptr);
        ASSERT_EQ(size, kFrames * c.channels * 2);
        int worst = 0;
        for (int64_t i = 0; i < kFrames; ++i) {
            for (int ch = 0; ch < c.channels; ++ch)
                worst = std::max(worst, std::abs(samplesOf(data)[i * c.channels + ch] - testSample(i, ch)));
        }
        EXPECT_LE(worst, c.tolerance);
    }
}

TEST_F(SNDAudioFileTest, DecodesMp3ToItsFullLength) {
    for (int channels : {1, 2}) {
        SCOPED_TRACE(channels);
        const std::string path = folder.file("tone" + std::to_string(channels) + ".mp3");
        constexpr int64_t kFrames = 22050;
        ASSERT_TRUE(audiotest::writeSoundFile(path, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, channels,
                                              kFrames, 44100, audiotest::tone(440, 0.5, 44100)));
        auto file = SNDAudioFile::fileWithUrl(url(path), false);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->totalFrames(), kFrames);
        uint32_t size = 0;
        audio::PCMData data = file->audioDataWithStartFrame(0, -1, &size);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(size, kFrames * channels * 2);
        // A lossy copy of a 440 Hz sine: half a second of it crosses zero about 440 times on
        // each channel, and it is not faint.
        for (int ch = 0; ch < channels; ++ch) {
            int crossings = 0;
            int side = 0; // with hysteresis: coding noise near zero is no crossing
            double sum = 0;
            for (int64_t i = 0; i < kFrames; ++i) {
                const int16_t v = samplesOf(data)[i * channels + ch];
                const int now = v > 4000 ? 1 : v < -4000 ? -1 : side;
                crossings += side != 0 && now != side;
                side = now;
                sum += static_cast<double>(v) * v;
            }
            EXPECT_NEAR(crossings, 440, 6) << ch;
            EXPECT_GT(std::sqrt(sum / kFrames) / 32767.0, 0.2) << ch;
        }
    }
}

TEST_F(SNDAudioFileTest, ReducesToMonoByAveragingAndCapsOtherFilesAtTwoChannels) {
    const std::string six = write("six.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 6, 100);
    {
        plat::LogCapture log;
        auto file = SNDAudioFile::fileWithUrl(url(six), false);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(countLines(log.text(),
                             "SND Warning: -[SNDAudioFile initWithUrl:reduceToMono:]: Audio stream in " +
                                 url(six) + " contains 6 channels. Capping at 2"),
                  1)
            << log.text();
        EXPECT_EQ(file->streamDescription()->channelsPerFrame, 2u);
        audio::PCMData data = file->audioDataWithStartFrame(0, -1, nullptr);
        ASSERT_NE(data, nullptr);
        for (int i = 0; i < 100; ++i) {
            ASSERT_EQ(samplesOf(data)[i * 2], testSample(i, 0));
            ASSERT_EQ(samplesOf(data)[i * 2 + 1], testSample(i, 1));
        }
    }
    {
        plat::LogCapture log;
        auto file = SNDAudioFile::fileWithUrl(url(six), true);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(log.text(), "");
        EXPECT_EQ(file->streamDescription()->channelsPerFrame, 1u);
        audio::PCMData data = file->audioDataWithStartFrame(0, -1, nullptr);
        ASSERT_NE(data, nullptr);
        for (int i = 0; i < 100; ++i) {
            int sum = 0;
            for (int c = 0; c < 6; ++c)
                sum += testSample(i, c);
            ASSERT_EQ(samplesOf(data)[i], sum / 6);
        }
    }

    // Switching afterwards: a stereo file goes to one channel and back; a mono file stays mono.
    auto stereo =
        SNDAudioFile::fileWithUrl(url(write("s.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16, 2, 10)), false);
    ASSERT_NE(stereo, nullptr);
    stereo->setReduceToMono(true);
    EXPECT_EQ(stereo->streamDescription()->bytesPerFrame, 2u);
    audio::PCMData mixed = stereo->audioDataWithStartFrame(0, -1, nullptr);
    ASSERT_NE(mixed, nullptr);
    EXPECT_EQ(samplesOf(mixed)[3], (testSample(3, 0) + testSample(3, 1)) / 2);
    stereo->setReduceToMono(false);
    EXPECT_EQ(stereo->streamDescription()->channelsPerFrame, 2u);

    auto mono = SNDAudioFile::fileWithUrl(url(write("m.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16, 1, 10)), true);
    ASSERT_NE(mono, nullptr);
    EXPECT_EQ(mono->originalChannelsPerFrame(), 1u);
    mono->setReduceToMono(false);
    EXPECT_EQ(mono->streamDescription()->channelsPerFrame, 1u);
}

TEST_F(SNDAudioFileTest, ReadsARangeAndZeroesWhatLiesPastTheEnd) {
    auto file =
        SNDAudioFile::fileWithUrl(url(write("r.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16, 1, 1000)), false);
    ASSERT_NE(file, nullptr);
    uint32_t size = 0;
    audio::PCMData middle = file->audioDataWithStartFrame(100, 50, &size);
    ASSERT_NE(middle, nullptr);
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(samplesOf(middle)[0], testSample(100, 0));
    EXPECT_EQ(samplesOf(middle)[49], testSample(149, 0));

    // 200 frames asked for, 100 there: memory for 200, a byte count for 100.
    audio::PCMData tail = file->audioDataWithStartFrame(900, 200, &size);
    ASSERT_NE(tail, nullptr);
    EXPECT_EQ(size, 200u);
    EXPECT_EQ(samplesOf(tail)[99], testSample(999, 0));
    for (int i = 100; i < 200; ++i)
        ASSERT_EQ(samplesOf(tail)[i], 0) << i;

    auto buffer = file->bufferNamed("tail", 900, 200);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->size(), 200);
}

TEST_F(SNDAudioFileTest, RefusesStartFramesOutsideTheFileAndReadsBeyondTheCap) {
    auto file =
        SNDAudioFile::fileWithUrl(url(write("c.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16, 1, 1000)), false);
    ASSERT_NE(file, nullptr);
    struct Case {
        int64_t start, frames;
        const char* line;
    };
    const Case cases[] = {
        {-1, -1, "Start frame -1 is outside the file's 1000 frames"},
        {1000, -1, "Start frame 1000 is outside the file's 1000 frames"},
        {5000, 10, "Start frame 5000 is outside the file's 1000 frames"},
        {0, 0, "Refusing to decode 0 frames"},
        // 2^31 frames of 2 bytes: 2^32 bytes, which a 32-bit product would make 0.
        {0, int64_t{1} << 31, "Refusing to decode 2147483648 frames"},
        {0, int64_t{1} << 62, "Refusing to decode 4611686018427387904 frames"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        plat::LogCapture log;
        uint32_t size = 12345;
        EXPECT_EQ(file->audioDataWithStartFrame(c.start, c.frames, &size), nullptr);
        EXPECT_EQ(size, 12345u);
        EXPECT_EQ(countLines(log.text(),
                             "SND Error: -[SNDAudioFile audioDataWithStartFrame:numFrames:bufferSize:]: " +
                                 std::string(c.line)),
                  1)
            << log.text();
    }
}

TEST_F(SNDAudioFileTest, DamagedFilesAreALoggedErrorAndNoBuffer) {
    const std::string good = write("good.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16, 1, 1000);
    const std::string goodWav = write("good.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 1000);
    const std::string bytes = audiotest::readBytes(good);

    const std::string truncated = folder.file("truncated.caf");
    audiotest::writeBytes(truncated, bytes.substr(0, bytes.size() - 800));
    const std::string truncatedWav = folder.file("truncated.wav");
    const std::string wavBytes = audiotest::readBytes(goodWav);
    audiotest::writeBytes(truncatedWav, wavBytes.substr(0, wavBytes.size() - 1000));
    const std::string huge = folder.file("huge.caf");
    audiotest::writeBytes(huge, bytes);
    ASSERT_TRUE(audiotest::patchCafDataSize(huge, (uint64_t{1} << 32) + 4)); // 2^31 mono 16-bit frames
    const std::string headerOnly = folder.file("header.caf");
    audiotest::writeBytes(headerOnly, bytes.substr(0, 60));
    const std::string garbage = folder.file("garbage.caf");
    audiotest::writeBytes(garbage, std::string(500, 'x'));
    const std::string empty = folder.file("empty.caf");
    audiotest::writeBytes(empty, "");

    struct Case {
        std::string path;
        std::string line;
    };
    const Case cases[] = {
        {truncated, "Truncated file: header claims 1000 frames, file holds"},
        {truncatedWav, "Truncated file: header claims 1000 frames, file holds 750"},
        {huge, "Could not open url " + url(huge) + " (error code 0x00000003: " + sf_error_number(3) + ")"},
        {headerOnly, "Could not open url " + url(headerOnly) + " (error code 0x00000003"},
        {garbage,
         "Could not open url " + url(garbage) + " (error code 0x00000001: " + sf_error_number(1) + ")"},
        {empty, "Could not open url " + url(empty)},
        {folder.path().string(),
         "Could not open url " + url(folder.path().string()) + " (error code 0x00000002"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        plat::LogCapture log;
        EXPECT_EQ(SNDAudioFile::bufferFromUrl(url(c.path), false), nullptr);
        EXPECT_EQ(countLines(log.text(), "SND Error: -[SNDAudioFile initWithUrl:reduceToMono:]: " + c.line),
                  1)
            << log.text();
        EXPECT_EQ(countLines(log.text()), 1) << log.text();
    }
}

// The header claims 2^31 frames and the file really is that long (a sparse file of silence):
// the claim is refused before anything is allocated.
TEST_F(SNDAudioFileTest, AFileOfTwoToThe31FramesIsRefusedBeforeAnyAllocation) {
    const std::string path = write("long.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16, 1, 1000);
    const uint64_t dataBytes = uint64_t{1} << 32;
    ASSERT_TRUE(audiotest::patchCafDataSize(path, dataBytes + 4));
    ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(audiotest::cafDataStart(path) + dataBytes)), 0);

    auto file = SNDAudioFile::fileWithUrl(url(path), false);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->totalFrames(), int64_t{1} << 31);
    plat::LogCapture log;
    EXPECT_EQ(file->bufferNamed("long", 0, -1), nullptr);
    EXPECT_TRUE(log.contains("Refusing to decode 2147483648 frames (limit 67108864 bytes)")) << log.text();
    // A part of it is fine.
    uint32_t size = 0;
    EXPECT_NE(file->audioDataWithStartFrame((int64_t{1} << 31) - 10, -1, &size), nullptr);
    EXPECT_EQ(size, 20u);
}

TEST_F(SNDAudioFileTest, AMissingBundleFileGivesThreeErrorLinesAndNoBuffer) {
    write("paddle.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16, 1, 100);
    SNDTools::setDefaultBundle(std::make_shared<plat::Bundle>(folder.path().string()));
    audio::OpenALManager& manager = audio::OpenALManager::sharedInstance();
    EXPECT_NE(manager.bufferFromFile("paddle.caf"), nullptr);

    plat::LogCapture log;
    EXPECT_EQ(manager.bufferFromFile("nosuch.caf"), nullptr);
    const std::string expected =
        "SND Error: +[SNDTools urlForPath:bundle:]: Could not find full path of file nosuch.caf\n"
        "SND Error: -[SNDAudioFile initWithUrl:reduceToMono:]: Cannot open NULL file / url\n"
        "SND Error: -[SNDAudioFile bufferNamed:startFrame:numFrames:]: Attempted to read "
        "from closed file. Returning nil (url = (null))\n";
    EXPECT_EQ(log.text(), expected);
}

TEST_F(SNDAudioFileTest, AnAbsolutePathBecomesAUrlEvenWhenMissingAndFailsAtTheOpen) {
    EXPECT_EQ(SNDTools::urlForPath("/no/such dir/x.caf"), "file:///no/such%20dir/x.caf");
    EXPECT_EQ(SNDTools::pathForFileUrl("file:///no/such%20dir/x.caf"), "/no/such dir/x.caf");
    EXPECT_EQ(SNDTools::pathForFileUrl("http://example.com/x.caf"), std::nullopt);
    EXPECT_EQ(SNDTools::urlForPath(""), std::nullopt);

    plat::LogCapture log;
    EXPECT_EQ(audio::OpenALManager::sharedInstance().bufferFromFile("/no/such dir/x.caf"), nullptr);
    EXPECT_EQ(countLines(log.text(), "Could not open url file:///no/such%20dir/x.caf"), 1) << log.text();
    EXPECT_EQ(countLines(log.text()), 1) << log.text();
}

TEST_F(SNDAudioFileTest, AFifoIsRefusedWithoutWaitingForAWriter) {
    const std::string fifo = folder.file("pipe.caf");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    plat::LogCapture log;
    EXPECT_EQ(SNDAudioFile::bufferFromUrl(url(fifo), false), nullptr);
    EXPECT_TRUE(log.contains("Could not open url " + url(fifo))) << log.text();
}

TEST(SNDToolsTest, DecodingStatusesAreLoggedWithTheirTextAndWidenedCode) {
    struct Case {
        int32_t status;
        std::string expected; // "" for no line
    };
    const Case cases[] = {
        {0, ""},
        {-66561, "SND Error: f: read 7 (error code 0xfffffffffffefbff: Invalid property)\n"},
        {-66570, "SND Error: f: read 7 (error code 0xfffffffffffefbf6: Async write could not be completed in "
                 "time)\n"},
        {-1, "SND Error: f: read 7 (error code 0xffffffffffffffff: Unknown ext audio error)\n"},
        {3, std::string("SND Error: f: read 7 (error code 0x00000003: ") + sf_error_number(3) + ")\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        audiotest::ErrorNotifications notifications;
        plat::LogCapture log;
        SNDTools::notifyExtAudioError(c.status, "f", "read %d", 7);
        EXPECT_EQ(log.text(), c.expected);
        EXPECT_EQ(notifications.count(), 0);
    }
}

TEST(SNDToolsTest, AudioSessionStatusesPostTheErrorNotificationExceptTheIgnoredOnes) {
    struct Case {
        int32_t status;
        int posts;
    };
    const Case cases[] = {{0, 0},
                          {static_cast<int32_t>(audio::fourCharCode("!siz")), 0},
                          {static_cast<int32_t>(audio::fourCharCode("pty?")), 0},
                          {-50, 1},
                          {static_cast<int32_t>(audio::fourCharCode("!cat")), 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        audiotest::ErrorNotifications notifications;
        plat::LogCapture log;
        SNDTools::notifyAudioSessionError(c.status, "f", "x");
        EXPECT_EQ(notifications.count(), c.posts);
        if (c.posts) {
            EXPECT_EQ(notifications.lastSender(), SNDTools::classObject());
        }
        EXPECT_EQ(log.text(), "");
    }
}

} // namespace
