// The cost of the audio engine: one wrapped OpenAL call (lock, call, error read) against the
// bare call, opening a device with a current context, decoding sound files, playing effects
// on the game's channel of 28 sources, loading music tracks, the processor time a streaming
// track takes, and suspending and resuming the whole tree.
#include <benchmark/benchmark.h>

#include <AL/alext.h>
#include <sndfile.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "audio/ALBuffer.h"
#include "audio/ALChannelSource.h"
#include "audio/ALContext.h"
#include "audio/ALDevice.h"
#include "audio/ALSource.h"
#include "audio/ALWrapper.h"
#include "audio/OpenALManager.h"
#include "audio/SNDAudioFile.h"
#include "audio/SNDAudioSession.h"
#include "audio/SNDAudioTrack.h"
#include "audio/SNDTools.h"
#include "platform/RunLoop.h"
#include "platform/audio/AudioPlayer.h"

namespace {

using audio::ALWrapper;

// One device, context and source shared by the per-call benchmarks.
struct Stage {
    // Members are built in this order, so the device exists before the context that is made on it,
    // and they are released in reverse.
    std::shared_ptr<audio::ALDevice> device = audio::ALDevice::deviceWithDeviceSpecifier();
    std::shared_ptr<audio::ALContext> context = audio::ALContext::contextOnDevice(device);
    ALuint source = 0;
    Stage() {
        // OpenAL calls act on the current context, so it has to be set before the source can be
        // generated in it.
        audio::OpenALManager::sharedInstance().setCurrentContext(context.get());
        source = ALWrapper::genSource();
    }
};

// The stage is built on the first call and kept until exit. Each benchmark calls this before its
// loop, so building the device and switching contexts stay out of the timing.
Stage& stage() {
    static Stage s;
    audio::OpenALManager::sharedInstance().setCurrentContext(s.context.get()); // others use a loopback one
    return s;
}

// The baseline for BM_WrappedSourcef: the same call with the same arguments, followed by the error
// read the wrapper also does. The difference between the two results is what the wrapper adds.
void BM_RawSourcef(benchmark::State& state) {
    const ALuint source = stage().source;
    for (auto _ : state) {
        alSourcef(source, AL_GAIN, 0.5f);
        benchmark::DoNotOptimize(alGetError());
    }
}
BENCHMARK(BM_RawSourcef);

void BM_WrappedSourcef(benchmark::State& state) {
    const ALuint source = stage().source;
    for (auto _ : state)
        benchmark::DoNotOptimize(ALWrapper::sourcef(source, AL_GAIN, 0.5f));
}
BENCHMARK(BM_WrappedSourcef);

// A query instead of a setter. The value has to be consumed through DoNotOptimize, as nothing else
// reads it.
void BM_RawGetSourcei(benchmark::State& state) {
    const ALuint source = stage().source;
    for (auto _ : state) {
        ALint value = 0;
        alGetSourcei(source, AL_SOURCE_STATE, &value);
        benchmark::DoNotOptimize(value);
        benchmark::DoNotOptimize(alGetError());
    }
}
BENCHMARK(BM_RawGetSourcei);

void BM_WrappedGetSourcei(benchmark::State& state) {
    const ALuint source = stage().source;
    for (auto _ : state)
        benchmark::DoNotOptimize(ALWrapper::getSourcei(source, AL_SOURCE_STATE));
}
BENCHMARK(BM_WrappedGetSourcei);

void BM_RawOpenDeviceAndContext(benchmark::State& state) {
    // Opening contexts below replaces the current one. It may be null here, if no benchmark has
    // made a context current yet, and null is a valid value to restore.
    ALCcontext* previous = alcGetCurrentContext();
    for (auto _ : state) {
        ALCdevice* device = alcOpenDevice(nullptr);
        ALCcontext* context = alcCreateContext(device, nullptr);
        alcMakeContextCurrent(context);
        // The context is made non-current before it is destroyed, and the device is closed last,
        // once it has no context left.
        alcMakeContextCurrent(nullptr);
        alcDestroyContext(context);
        alcCloseDevice(device);
    }
    alcMakeContextCurrent(previous);
}
BENCHMARK(BM_RawOpenDeviceAndContext)->Unit(benchmark::kMicrosecond);

// The same cycle as BM_RawOpenDeviceAndContext through the project's classes, including whatever
// bookkeeping the manager does when the current context changes.
void BM_OpenDeviceAndContext(benchmark::State& state) {
    audio::OpenALManager& manager = audio::OpenALManager::sharedInstance();
    audio::ALContext* previous = manager.currentContext();
    for (auto _ : state) {
        auto device = audio::ALDevice::deviceWithDeviceSpecifier();
        auto context = audio::ALContext::contextOnDevice(device);
        manager.setCurrentContext(context.get());
        // The references are dropped by hand, context first and then device, as in the raw
        // version. Left to scope exit the order would be the same; here it is explicit.
        context.reset();
        device.reset();
    }
    manager.setCurrentContext(previous);
}
BENCHMARK(BM_OpenDeviceAndContext)->Unit(benchmark::kMicrosecond);

// --- Decoding and playing effects.

// Sound files written once per run into a folder of their own.
class SoundFolder {
public:
    // mkdtemp overwrites the six X characters in place, hence the writable string. path_ is set
    // only if the folder was really made.
    SoundFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "bench-audio-XXXXXX").string();
        if (mkdtemp(pattern.data()))
            path_ = pattern;
    }
    // The error_code form of remove_all reports failure without a filesystem exception, which must
    // not leave a destructor. The folder is a static of sounds(), so this runs at normal exit.
    ~SoundFolder() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    // `seconds` of a decaying tone; MP3 is written from floats (libsndfile 1.2.0 garbles
    // stereo MP3 written from shorts).
    std::string write(const std::string& name, int format, int channels, double seconds, int rate = 44100) {
        const std::string file = (path_ / name).string();
        SF_INFO info{};
        // For writing, libsndfile takes rate, channels and format from this struct; the extension
        // in the name plays no part. An unsupported combination makes sf_open return null, and the
        // caller gets an empty path.
        info.samplerate = rate;
        info.channels = channels;
        info.format = format;
        SNDFILE* out = sf_open(file.c_str(), SFM_WRITE, &info);
        if (!out)
            return {};
        // For 2 s at 44100 Hz this is 88,200 frames, so a stereo file needs 176,400 floats.
        const auto frames = static_cast<sf_count_t>(seconds * rate);
        std::vector<float> data(static_cast<size_t>(frames) * static_cast<size_t>(channels));
        // Samples are interleaved: frame i, channel c sits at i * channels + c. Channel 0 carries
        // 330 Hz and channel 1 440 Hz, so the two differ. The tone starts at 0.6 of full scale and
        // has fallen to about 0.03 after one second.
        for (sf_count_t i = 0; i < frames; ++i) {
            const double t = static_cast<double>(i) / rate;
            for (int c = 0; c < channels; ++c)
                data[static_cast<size_t>(i * channels + c)] =
                    static_cast<float>(0.6 * std::exp(-3 * t) * std::sin(2 * M_PI * (330 + 110 * c) * t));
        }
        // The count is in frames, not samples; passing data.size() would read past the end of a
        // stereo buffer.
        sf_writef_float(out, data.data(), frames);
        // Closing completes the header and writes out what is buffered, so it has to happen before
        // the path is handed to a decoder.
        sf_close(out);
        return file;
    }

private:
    std::filesystem::path path_;
};

SoundFolder& sounds() {
    static SoundFolder folder;
    return folder;
}

// A loopback device: nothing plays until rendered, so busy sources stay busy.
struct LoopbackStage {
    // Stereo float at 44100 Hz. The device comes before the context for the same reason as in
    // Stage.
    std::shared_ptr<audio::ALDevice> device =
        audio::ALDevice::loopbackDeviceWithFrequency(44100, ALC_STEREO_SOFT, ALC_FLOAT_SOFT);
    std::shared_ptr<audio::ALContext> context = audio::ALContext::contextOnDevice(device);
    void makeCurrent() { audio::OpenALManager::sharedInstance().setCurrentContext(context.get()); }
};

// Makes its context current on every call, not just the first, because stage() and the device
// benchmarks change the manager's current context in between.
LoopbackStage& loopback() {
    static LoopbackStage s;
    s.makeCurrent();
    return s;
}

// Body shared by the four decode benchmarks. Format and channel count go into the file name, so
// each combination has its own file. The file is written before the loop, and only opening and
// decoding are timed.
void decode(benchmark::State& state, int format, int channels) {
    const std::string file = sounds().write(
        "decode" + std::to_string(format) + "_" + std::to_string(channels), format, channels, 2.0);
    const std::string url = audio::SNDTools::fileUrlForPath(file);
    uint64_t bytes = 0;
    for (auto _ : state) {
        auto sound = audio::SNDAudioFile::fileWithUrl(url, false);
        uint32_t size = 0;
        // A file that did not open and one that did not decode both end up as a null pcm, so one
        // check covers both.
        audio::PCMData pcm = sound ? sound->audioDataWithStartFrame(0, -1, &size) : nullptr;
        if (!pcm) {
            state.SkipWithError("decoding failed");
            return;
        }
        benchmark::DoNotOptimize(pcm.get());
        bytes += size;
    }
    // The total over all iterations; the library divides it by the measured time to print a rate.
    state.SetBytesProcessed(static_cast<int64_t>(bytes)); // bytes of PCM out
}

void BM_DecodeCafMono(benchmark::State& state) {
    decode(state, SF_FORMAT_CAF | SF_FORMAT_PCM_16, 1);
}
BENCHMARK(BM_DecodeCafMono)->Unit(benchmark::kMicrosecond);
void BM_DecodeCafStereo(benchmark::State& state) {
    decode(state, SF_FORMAT_CAF | SF_FORMAT_PCM_16, 2);
}
BENCHMARK(BM_DecodeCafStereo)->Unit(benchmark::kMicrosecond);
// MP3 support is optional when libsndfile is built. Without it write() returns an empty path
// instead of a file.
void BM_DecodeMp3Mono(benchmark::State& state) {
    decode(state, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 1);
}
BENCHMARK(BM_DecodeMp3Mono)->Unit(benchmark::kMicrosecond);
void BM_DecodeMp3Stereo(benchmark::State& state) {
    decode(state, SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2);
}
BENCHMARK(BM_DecodeMp3Stereo)->Unit(benchmark::kMicrosecond);

// The game's start-up decode: 17 stereo 16-bit CAF effects of 0.1 to 2.5 s into buffers.
void BM_DecodeAllSeventeenEffects(benchmark::State& state) {
    // Buffers are generated in the current context, so one must be set before bufferFromUrl is
    // called.
    loopback();
    // About 12 s of sound in all, which is roughly 2.1 MB of 16-bit stereo PCM for each pass over
    // the list.
    const double lengths[17] = {0.15, 2.5, 2.0, 1.5, 0.12, 0.2, 0.12, 0.15, 0.6,
                                0.6,  0.4, 0.4, 0.4, 1.0,  0.8, 0.7,  0.35};
    std::vector<std::string> urls;
    for (int i = 0; i < 17; ++i) {
        urls.push_back(audio::SNDTools::fileUrlForPath(sounds().write(
            "effect" + std::to_string(i) + ".caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16, 2, lengths[i])));
    }
    for (auto _ : state) {
        for (const std::string& url : urls) {
            auto buffer = audio::OpenALManager::sharedInstance().bufferFromUrl(url);
            if (!buffer) {
                state.SkipWithError("decoding failed");
                return;
            }
            benchmark::DoNotOptimize(buffer.get());
        }
    }
}
BENCHMARK(BM_DecodeAllSeventeenEffects)->Unit(benchmark::kMillisecond);

// Loaded once, into the context that is current at the first call, so callers run loopback()
// first. A failed load is kept as null too and not retried. The static holds one reference for the
// rest of the run, which shows up in use_count().
std::shared_ptr<audio::ALBuffer> shortEffect() {
    static std::shared_ptr<audio::ALBuffer> buffer =
        audio::OpenALManager::sharedInstance().bufferFromUrl(audio::SNDTools::fileUrlForPath(
            sounds().write("paddle.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16, 1, 0.1)));
    return buffer;
}

// One effect played on the 28-source channel with `busy` sources already playing; the
// returned source is stopped again outside the timing. p50 and p99 of the play call itself.
void BM_ChannelPlayLatency(benchmark::State& state) {
    loopback();
    const int busy = static_cast<int>(state.range(0));
    auto channel = audio::ALChannelSource::channelWithSources(28);
    auto effect = shortEffect();
    // The channel may reserve fewer sources than asked for; the busy counts below mean something
    // only with the full 28.
    if (!channel || channel->reservedSources() != 28 || !effect) {
        state.SkipWithError("no channel");
        return;
    }
    for (int i = 0; i < busy; ++i)
        channel->play(effect, true);
    std::vector<double> micros;
    // Room for 1,048,576 samples, so that growing the vector does not disturb the loop.
    micros.reserve(1 << 20);
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::shared_ptr<audio::ALSource> source = channel->play(effect);
        const auto end = std::chrono::steady_clock::now();
        // With UseManualTime this value is the iteration's time. It spans the play call alone, not
        // the stop or the bookkeeping after it.
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        // Stopping the source gives it back, so the next iteration meets the same number of busy
        // ones. A null source counts as an error only while fewer than 28 are busy; with all 28
        // taken it is an accepted answer.
        if (source)
            source->stop();
        else if (busy < 28)
            state.SkipWithError("no free source");
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty()) {
        // After sorting, 200 samples give index 100 for p50 and index 198 for p99. A single sample
        // gives index 0 for both.
        state.counters["p50_us"] = micros[micros.size() / 2];
        state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    }
}
BENCHMARK(BM_ChannelPlayLatency)
    ->Arg(0)
    ->Arg(14)
    ->Arg(27)
    ->Arg(28)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// 100,000 play/stop cycles: the sources of the context and the references to the buffer are
// the same afterwards as before.
void BM_PlayStopCycles(benchmark::State& state) {
    LoopbackStage& stage = loopback();
    auto channel = audio::ALChannelSource::channelWithSources(28);
    auto effect = shortEffect();
    if (!channel || !effect) {
        state.SkipWithError("no channel");
        return;
    }
    constexpr int kCycles = 100000;
    // Both counts are taken after the channel has reserved its sources and before the first play.
    // The reference count already includes the static in shortEffect() and the local copy.
    const auto sourcesBefore = static_cast<double>(stage.context->sources().size());
    const auto buffersBefore = static_cast<double>(effect.use_count());
    for (auto _ : state) {
        for (int i = 0; i < kCycles; ++i) {
            // The local reference ends with each cycle, so whatever growth the counters show was
            // kept elsewhere.
            std::shared_ptr<audio::ALSource> source = channel->play(effect);
            if (!source) {
                state.SkipWithError("no free source");
                return;
            }
            source->stop();
        }
    }
    channel->clear();
    state.counters["cycles"] = kCycles;
    state.counters["sources_before"] = sourcesBefore;
    state.counters["sources_after"] = static_cast<double>(stage.context->sources().size());
    state.counters["buffer_refs_before"] = buffersBefore;
    state.counters["buffer_refs_after"] = static_cast<double>(effect.use_count());
    // Asks OpenAL itself whether the buffer's name still exists; 1 means it survived the cycles.
    state.counters["alive_after"] = static_cast<double>(audio::ALWrapper::isBuffer(effect->bufferId()));
}
// One iteration already holds all 100,000 cycles, so the printed time is for the lot: 100 ms would
// mean 1 µs a cycle.
BENCHMARK(BM_PlayStopCycles)->Iterations(1)->Unit(benchmark::kMillisecond);

// --- Music tracks.

// A track's load of a music file: opening the file and making the player (the part that fails
// on a bad file), then preparing it. Counters split the two.
void trackPreload(benchmark::State& state, const std::string& url) {
    auto track = audio::SNDAudioTrack::track();
    double openSeconds = 0;
    double prepareSeconds = 0;
    for (auto _ : state) {
        if (!track->preloadUrl(url)) {
            state.SkipWithError("preload failed");
            return;
        }
        state.PauseTiming();
        const auto start = std::chrono::steady_clock::now();
        plat::Error error;
        auto player = plat::AudioPlayer::withContentsOfURL(url, &error);
        const auto opened = std::chrono::steady_clock::now();
        // A null player short-circuits to false, so a failed open is reported by the same check as
        // a failed prepare.
        const bool prepared = player && player->prepareToPlay();
        const auto end = std::chrono::steady_clock::now();
        openSeconds += std::chrono::duration<double>(opened - start).count();
        prepareSeconds += std::chrono::duration<double>(end - opened).count();
        // The extra player is destroyed while the timer is still paused, which keeps its teardown
        // out of the result.
        player.reset();
        state.ResumeTiming();
        if (!prepared) {
            state.SkipWithError("prepare failed");
            return;
        }
    }
    const double n = static_cast<double>(state.iterations());
    // Totals in seconds become averages in microseconds: 0.05 s over 1000 iterations gives 50.
    state.counters["open_us"] = openSeconds / n * 1e6;
    state.counters["prepare_us"] = prepareSeconds / n * 1e6;
    track->clear();
}

// Written on first use and then shared by the preload, streaming and suspend benchmarks, so
// repeated runs of a benchmark do not write the 30 s file (about 5.3 MB) again.
std::string musicCafUrl() {
    static const std::string url = audio::SNDTools::fileUrlForPath(
        sounds().write("music.caf", SF_FORMAT_CAF | SF_FORMAT_PCM_16, 2, 30.0));
    return url;
}

std::string anthemMp3Url() {
    static const std::string url = audio::SNDTools::fileUrlForPath(
        sounds().write("anthem.mp3", SF_FORMAT_MPEG | SF_FORMAT_MPEG_LAYER_III, 2, 20.0));
    return url;
}

void BM_TrackPreloadCaf(benchmark::State& state) {
    trackPreload(state, musicCafUrl());
}
BENCHMARK(BM_TrackPreloadCaf)->Unit(benchmark::kMicrosecond);

void BM_TrackPreloadMp3(benchmark::State& state) {
    trackPreload(state, anthemMp3Url());
}
BENCHMARK(BM_TrackPreloadMp3)->Unit(benchmark::kMicrosecond);

// This clock adds up all threads of the process, so decoding and mixing done off the main thread
// are counted.
double processCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Processor time of the whole process, in percent of one core, while the main thread sleeps for
// `seconds` of real time.
double cpuPercentOver(double seconds) {
    const double cpu0 = processCpuSeconds();
    const auto wall0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // The real elapsed time is the divisor, since sleep_for may sleep longer than asked. 0.03 s of
    // processor time over 3 s gives 1 percent; several busy threads can push the figure above 100.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    return (processCpuSeconds() - cpu0) / wall * 100.0;
}

// A looping track streaming in real time (decoding, feeding OpenAL, the output device's mixer):
// the process's processor use with it, without it (the idle baseline) and the difference.
void BM_StreamingTrackCpu(benchmark::State& state) {
    const double seconds = static_cast<double>(state.range(0));
    // The second argument picks the file: 0 for CAF, 1 for MP3. It is resolved before the loop so
    // that writing or encoding it does not count towards the idle baseline.
    const std::string url = state.range(1) ? anthemMp3Url() : musicCafUrl();
    for (auto _ : state) {
        auto track = audio::SNDAudioTrack::track();
        // Measured with the track object in place but before it plays, so the difference below is
        // the cost of playing. With little load, noise can make that difference slightly negative.
        state.counters["idle_pct"] = cpuPercentOver(seconds);
        if (!track->playUrl(url, -1)) {
            state.SkipWithError("play failed");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // past the first fill
        const double playing = cpuPercentOver(seconds);
        state.counters["streaming_pct"] = playing;
        state.counters["track_pct"] = playing - state.counters["idle_pct"];
        // Read while the track still plays, before clear(). The two counters tell whether a device
        // was really there and being fed, without which the percentages say little.
        const auto status = track->player()->streamStatus();
        state.counters["has_device"] = status.hasDevice ? 1 : 0;
        state.counters["buffers_fed"] = static_cast<double>(status.buffersFed);
        track->clear();
    }
}
// One iteration takes at least 6.2 s: two windows of 3 s and the 200 ms wait. Real time is used
// because the main thread sleeps through nearly all of it.
BENCHMARK(BM_StreamingTrackCpu)
    ->Args({3, 0})
    ->Args({3, 1})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// The error reset's work: the whole tree (the session, the manager, a loopback device and
// context with the game's 28 sources all playing, and a looping music track) suspended and
// resumed. Resuming rebuilds the track's player at its position.
void BM_SuspendResumeWholeTree(benchmark::State& state) {
    LoopbackStage& stage = loopback();
    auto channel = audio::ALChannelSource::channelWithSources(28);
    auto effect = shortEffect();
    auto track = audio::SNDAudioTrack::track();
    // playUrl stands last in the condition, so the music starts only once the channel and the
    // effect are known to be good.
    if (!channel || channel->reservedSources() != 28 || !effect || !track->playUrl(musicCafUrl(), -1)) {
        state.SkipWithError("no tree");
        return;
    }
    for (int i = 0; i < 28; ++i)
        channel->play(effect, true);
    audio::SNDAudioSession& session = audio::SNDAudioSession::sharedInstance();
    std::vector<double> micros;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        session.setManuallySuspended(true);
        const auto suspended = std::chrono::steady_clock::now();
        session.setManuallySuspended(false);
        const auto end = std::chrono::steady_clock::now();
        // The iteration's time is suspend plus resume; the suspend half alone goes into micros for
        // its own median.
        state.SetIterationTime(std::chrono::duration<double>(end - start).count());
        micros.push_back(std::chrono::duration<double, std::micro>(suspended - start).count());
        state.PauseTiming();
        // Without running the loop here the delayed resumes would still be pending at the next
        // suspend, which would then find sources not yet playing, and the final count would miss
        // them.
        plat::RunLoop::main().runFor(0.035); // the sources' delayed resumes
        state.ResumeTiming();
    }
    std::sort(micros.begin(), micros.end());
    if (!micros.empty())
        state.counters["suspend_p50_us"] = micros[micros.size() / 2];
    double playing = 0;
    // Goes through all sources of the context, not just what play() returned; 28 is the figure if
    // each of the channel's sources came back and no other source is playing.
    for (audio::ALSoundSource* source : stage.context->sources())
        playing += source->playing() ? 1 : 0;
    state.counters["sources_playing"] = playing;
    // The track's own state and its player's must agree, as resuming puts a new player behind the
    // track.
    state.counters["track_playing"] = track->playing() && track->player()->isPlaying() ? 1 : 0;
    // The loopback context outlives this benchmark, so the looping sources and the track are
    // stopped by hand.
    channel->stop();
    track->clear();
}
// The count is fixed because each iteration also waits 35 ms outside the measured time: 50 of them
// spend at least 1.75 s waiting.
BENCHMARK(BM_SuspendResumeWholeTree)->Iterations(50)->UseManualTime()->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    // Has to precede the first OpenAL call, as OpenAL Soft reads the variable when it sets up its
    // drivers. Devices are created lazily inside stage(), loopback() and the benchmarks, so none
    // exists yet.
    setenv("ALSOFT_DRIVERS", "null", 0); // no sound card needed; an explicit choice wins
    // Initialize removes the flags it knows from argv, so whatever is left is a mistyped or
    // unknown option and ends the program with 1.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
