// The sprite renderer headless on Mesa's software rasteriser, in career match play.
// - BM_RenderScene: one frame per iteration (the match ticks untimed in between). Counters:
//   renderScene's main-thread CPU time (projection, ordering, GL calls, the frame reactions and
//   present's submission), present measured alone (its CPU, and its wall time to glFinish: the
//   scene copied into the screen), and the whole frame's wall time to glFinish (rasterising
//   included), p50 and p99.
// - BM_WindowFrame: the same frames in a window, with frames a second and CPU a frame.
// - BM_LoadStartUpTextures: loadAssets, then one match start's loadBackFlag and loadGameItems.
// - BM_LoadEveryImage: every PNG and JPEG of the bundle decoded and made into a texture.
#include <GLES/gl.h>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "game/GameGlobals.h"
#include "game/MatchSimulator.h"
#include "game/SpriteRenderer.h"
#include "game/Texture2D.h"
#include "platform/Bundle.h"
#include "platform/gfx/GLSurface.h"
#include "platform/gfx/Image.h"

namespace {

double threadSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double processSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// A career match with the renderer's textures loaded, ticked without drawing.
struct Stage {
    game::MatchSimulator sim;
    std::unique_ptr<plat::GLSurface> surface;
    std::unique_ptr<game::SpriteRenderer> renderer;
    game::MatchSetup setup;

    explicit Stage(plat::GLSurface::Options options = {}) {
        plat::Error error;
        surface = plat::GLSurface::create(options, &error);
        if (!surface)
            return;
        renderer = std::make_unique<game::SpriteRenderer>(*surface, sim.base());
        renderer->initOpenGl();
        renderer->loadAssets();
        setup.mode = game::GameModeCareer;
        setup.seed = 11;
        begin();
    }
    void begin() {
        sim.setRenderer(renderer.get());
        sim.begin(setup);
        sim.setRenderer(nullptr);
    }
};

void BM_RenderScene(benchmark::State& state) {
    Stage s;
    if (!s.surface) {
        state.SkipWithError("no GL surface");
        return;
    }
    std::vector<double> sceneCpu, presentCpu, presentWall, frame;
    long frames = 0;
    for (auto _ : state) {
        s.sim.tick();
        if (++frames % 3000 == 0) { // a fresh match before this one ends: every frame is match play
            ++s.setup.seed;
            s.begin();
        }
        glFinish(); // nothing of the last frame left in flight
        const double w0 = wallSeconds(), c0 = threadSeconds();
        s.renderer->renderScene();
        const double c1 = threadSeconds();
        glFinish();
        const double w1 = wallSeconds();
        state.SetIterationTime(w1 - w0);
        sceneCpu.push_back(c1 - c0);
        frame.push_back(w1 - w0);
        const double pw0 = wallSeconds(), p0 = threadSeconds();
        s.surface->present();
        presentCpu.push_back(threadSeconds() - p0);
        glFinish();
        presentWall.push_back(wallSeconds() - pw0);
    }
    state.counters["renderScene_cpu_us_p50"] = percentile(sceneCpu, 0.5) * 1e6;
    state.counters["renderScene_cpu_us_p99"] = percentile(sceneCpu, 0.99) * 1e6;
    state.counters["present_cpu_us_p50"] = percentile(presentCpu, 0.5) * 1e6;
    state.counters["present_ms_p50"] = percentile(presentWall, 0.5) * 1e3;
    state.counters["frame_ms_p50"] = percentile(frame, 0.5) * 1e3;
    state.counters["frame_ms_p99"] = percentile(frame, 0.99) * 1e3;
}
BENCHMARK(BM_RenderScene)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(3000);

// The frame as a player meets it: a career match drawn into a window (run under Xvfb for
// Mesa's software rasteriser; LP_NUM_THREADS=1 for one rasteriser thread). Each iteration ticks
// the match and draws, presents and finishes one frame. Counters: frames a second the machine
// can show, and the process's CPU time a frame (rasteriser threads included).
void BM_WindowFrame(benchmark::State& state) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("no display: run under xvfb-run");
        return;
    }
    plat::GLSurface::Options options;
    options.headless = false;
    Stage s(options);
    if (!s.surface) {
        state.SkipWithError("no window");
        return;
    }
    long frames = 0;
    const double w0 = wallSeconds(), c0 = processSeconds();
    for (auto _ : state) {
        s.sim.tick();
        if (++frames % 3000 == 0) {
            ++s.setup.seed;
            s.begin();
        }
        s.renderer->renderScene(); // draws and presents
        glFinish();
    }
    const double wall = wallSeconds() - w0, cpu = processSeconds() - c0;
    state.counters["frames_per_s"] = static_cast<double>(frames) / wall;
    state.counters["cpu_ms_per_frame"] = cpu / static_cast<double>(frames) * 1e3;
}
BENCHMARK(BM_WindowFrame)->Unit(benchmark::kMillisecond)->Iterations(600);

void BM_LoadStartUpTextures(benchmark::State& state) {
    Stage s;
    if (!s.surface) {
        state.SkipWithError("no GL surface");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        for (auto& t : game::GameGlobals.textures)
            t.reset();
        glFinish();
        state.ResumeTiming();
        s.renderer->loadAssets();
        s.renderer->loadBackFlag();
        s.renderer->loadGameItems();
        glFinish();
    }
    state.counters["textures"] = static_cast<double>(game::Texture2D::liveCount());
}
BENCHMARK(BM_LoadStartUpTextures)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_LoadEveryImage(benchmark::State& state) {
    Stage s;
    if (!s.surface) {
        state.SkipWithError("no GL surface");
        return;
    }
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(plat::Bundle::mainBundle().resourcePath())) {
        const std::string ext = entry.path().extension().string();
        if (ext == ".png" || ext == ".jpg")
            files.push_back(entry.path().string());
    }
    for (auto _ : state) {
        std::vector<std::unique_ptr<game::Texture2D>> textures;
        textures.reserve(files.size());
        for (const std::string& file : files) {
            if (std::optional<plat::Image> image = plat::Image::load(file))
                textures.push_back(game::Texture2D::initWithImage(*image));
        }
        glFinish();
        benchmark::DoNotOptimize(textures.data());
    }
    state.counters["images"] = static_cast<double>(files.size());
}
BENCHMARK(BM_LoadEveryImage)->Unit(benchmark::kMillisecond)->Iterations(5);

} // namespace

BENCHMARK_MAIN();
