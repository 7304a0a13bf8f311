// The view layer per frame, headless on Mesa's software rasteriser: compositing a tree of 200
// views (containers, colour blocks, labels, images) with 20 animations running, and redrawing a
// label whose text changes. "composite_cpu_us" is the time spent walking the tree and queueing
// GL calls; the benchmark time also includes the scene quad, the rasterising and glFinish.
#include <GLES/gl.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/gfx/Canvas.h"
#include "platform/gfx/GLSurface.h"
#include "platform/gfx/Image.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/View.h"
#include "platform/ui/Window.h"

namespace {

using plat::Rect;
using plat::ui::View;

plat::Image badge(int w, int h) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
    for (size_t i = 0; i < px.size(); i += 4)
        px[i] = 200, px[i + 1] = 120, px[i + 2] = 40, px[i + 3] = 255;
    return plat::Image::fromPremultipliedRGBA(w, h, std::move(px));
}

struct Scene {
    std::unique_ptr<plat::GLSurface> surface;
    std::shared_ptr<plat::ui::Window> window = std::make_shared<plat::ui::Window>();
    std::vector<std::shared_ptr<View>> animated;
    double compositeSeconds = 0;
    int drawCalls = 0;

    Scene() {
        plat::Error error;
        surface = plat::GLSurface::create({}, &error);
        if (!surface)
            return;
        surface->setOverlay([this](plat::Canvas& canvas) {
            const auto t0 = std::chrono::steady_clock::now();
            window->composite(canvas);
            canvas.flush();
            drawCalls = canvas.drawCalls();
            compositeSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        });
    }
};

// 20 containers, each with 9 children: 4 colour blocks, 3 labels, 2 images (200 views with the
// containers), like a menu screen's worth of panels and buttons.
void buildTree(Scene& s) {
    const plat::Image image = badge(48, 32);
    int views = 0;
    for (int c = 0; c < 20; ++c) {
        auto panel = std::make_shared<View>(Rect(20 + (c % 5) * 200, 20 + (c / 5) * 185, 180, 170));
        panel->setBackgroundColor(plat::Color::rgba(0.1, 0.1, 0.3, 0.6));
        s.window->addSubview(panel);
        ++views;
        for (int k = 0; k < 4; ++k, ++views) {
            auto block = std::make_shared<View>(Rect(5 + k * 44, 5, 40, 30));
            block->setBackgroundColor(plat::Color::rgba(0.2 * k, 0.5, 0.8, 1));
            panel->addSubview(block);
        }
        for (int k = 0; k < 3; ++k, ++views) {
            auto label = std::make_shared<plat::ui::Label>(Rect(5, 40 + k * 30, 170, 26));
            label->setText("Label " + std::to_string(c * 3 + k));
            label->setTextColor(plat::Color::white());
            label->setShadowColor(plat::Color::black());
            label->setShadowOffset({1, 1});
            panel->addSubview(label);
        }
        for (int k = 0; k < 2; ++k, ++views) {
            auto iv = std::make_shared<plat::ui::ImageView>(image);
            iv->setCenter({40.0 + k * 90, 145});
            panel->addSubview(iv);
        }
        s.animated.push_back(panel->subviews()[0]);
    }
    (void)views;
    // 20 long animations, so each frame draws moving, fading views.
    View::beginAnimations("bench");
    View::setAnimationDuration(1e6);
    for (size_t i = 0; i < s.animated.size(); ++i) {
        s.animated[i]->setCenter({100.0 + i, 80});
        s.animated[i]->setAlpha(0.5);
    }
    View::commitAnimations();
}

void BM_Composite200Views20Animations(benchmark::State& state) {
    Scene s;
    if (!s.surface) {
        state.SkipWithError("no GL surface");
        return;
    }
    buildTree(s);
    s.surface->present(); // first frame draws every label once
    glFinish();
    s.compositeSeconds = 0;
    for (auto _ : state) {
        s.surface->present();
        glFinish();
    }
    state.counters["composite_cpu_us"] = benchmark::Counter(s.compositeSeconds * 1e6 / state.iterations());
    state.counters["views"] = static_cast<double>(s.window->viewsDrawnLastFrame());
    state.counters["draw_calls"] = static_cast<double>(s.drawCalls);
}
BENCHMARK(BM_Composite200Views20Animations)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

void BM_LabelRedraw(benchmark::State& state) {
    Scene s;
    if (!s.surface) {
        state.SkipWithError("no GL surface");
        return;
    }
    auto label = std::make_shared<plat::ui::Label>(Rect(100, 100, 600, 60));
    label->setFont(plat::ui::Font::fontWithName("Eurostile LT BoldExtendedTwo", 30));
    label->setTextColor(plat::Color::yellow());
    label->setShadowColor(plat::Color::black());
    label->setShadowOffset({1, 1});
    label->setAdjustsFontSizeToFitWidth(true);
    s.window->addSubview(label);
    s.surface->present();
    glFinish();
    s.compositeSeconds = 0;
    long n = 0;
    for (auto _ : state) {
        label->setText(n++ % 2 ? "Game point" : "Service break");
        s.surface->present();
        glFinish();
    }
    state.counters["composite_cpu_us"] = benchmark::Counter(s.compositeSeconds * 1e6 / state.iterations());
    state.counters["renders"] = static_cast<double>(label->renderCount());
}
BENCHMARK(BM_LabelRedraw)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);

// The present alone with an empty tree: the floor the two above sit on.
void BM_PresentEmptyTree(benchmark::State& state) {
    Scene s;
    if (!s.surface) {
        state.SkipWithError("no GL surface");
        return;
    }
    for (auto _ : state) {
        s.surface->present();
        glFinish();
    }
}
BENCHMARK(BM_PresentEmptyTree)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
