// The cost of the audio engine's OpenAL layer: one wrapped call (lock, call, error read)
// against the bare OpenAL call, and opening a device with a current context.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "audio/ALContext.h"
#include "audio/ALDevice.h"
#include "audio/ALWrapper.h"
#include "audio/OpenALManager.h"

namespace {

using audio::ALWrapper;

// One device, context and source shared by the per-call benchmarks.
struct Stage {
    std::shared_ptr<audio::ALDevice> device = audio::ALDevice::deviceWithDeviceSpecifier();
    std::shared_ptr<audio::ALContext> context = audio::ALContext::contextOnDevice(device);
    ALuint source = 0;
    Stage() {
        audio::OpenALManager::sharedInstance().setCurrentContext(context.get());
        source = ALWrapper::genSource();
    }
};

Stage& stage() {
    static Stage s;
    return s;
}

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
    ALCcontext* previous = alcGetCurrentContext();
    for (auto _ : state) {
        ALCdevice* device = alcOpenDevice(nullptr);
        ALCcontext* context = alcCreateContext(device, nullptr);
        alcMakeContextCurrent(context);
        alcMakeContextCurrent(nullptr);
        alcDestroyContext(context);
        alcCloseDevice(device);
    }
    alcMakeContextCurrent(previous);
}
BENCHMARK(BM_RawOpenDeviceAndContext)->Unit(benchmark::kMicrosecond);

void BM_OpenDeviceAndContext(benchmark::State& state) {
    audio::OpenALManager& manager = audio::OpenALManager::sharedInstance();
    audio::ALContext* previous = manager.currentContext();
    for (auto _ : state) {
        auto device = audio::ALDevice::deviceWithDeviceSpecifier();
        auto context = audio::ALContext::contextOnDevice(device);
        manager.setCurrentContext(context.get());
        context.reset();
        device.reset();
    }
    manager.setCurrentContext(previous);
}
BENCHMARK(BM_OpenDeviceAndContext)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    setenv("ALSOFT_DRIVERS", "null", 0); // no sound card needed; an explicit choice wins
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
