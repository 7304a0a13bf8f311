// The view layer per frame, headless on Mesa's software rasteriser: compositing a tree of 200
// views (containers, colour blocks, labels, images) with 20 animations running, redrawing a
// label whose text changes, a screen of 40 flags in a paged scroll view while it decelerates,
// and a web page's picture (950 x 465) going into its texture (the whole WebKit round trip too
// when a display is there: run under xvfb-run for it); an ad's entry animation over the dimming
// background (layers turned in 3-D with perspective) and, with a display, the time from showing
// a web ad to its first drawn frame; the native more-apps list scrolling. "composite_cpu_us" is
// the time spent walking the tree and queueing GL calls; the benchmark time also includes the
// scene quad, the rasterising and glFinish.
#include <GLES/gl.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ads/view/RZAnimationManager.h"
#include "ads/view/RZDefaultViewController.h"
#include "ads/view/RZImageSource.h"
#include "ads/view/RZNativeMoreAppsView.h"
#include "ads/view/RZPresentationHost.h"
#include "ads/view/RZTemplateSource.h"
#include "ads/view/RZWebVideoView.h"
#include "platform/Clock.h"
#include "platform/DispatchGroup.h"
#include "platform/DispatchQueue.h"
#include "platform/Paths.h"
#include "platform/RunLoop.h"
#include "platform/gfx/Canvas.h"
#include "platform/gfx/GLSurface.h"
#include "platform/gfx/Image.h"
#include "platform/gfx/Texture.h"
#include "platform/media/PlayerView.h"
#include "platform/media/VideoPlayer.h"
#include "platform/ui/Button.h"
#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/Layer.h"
#include "platform/ui/PageControl.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/TableView.h"
#include "platform/ui/View.h"
#include "platform/ui/WebView.h"
#include "platform/ui/Window.h"
#include "platform/ui/detail/PageSnapshot.h"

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

// The flag-select screen: 40 flag buttons with their name labels, hidden locks and prices, on
// two 786-point pages, flung from page to page on the virtual clock; one frame per iteration.
void BM_PagedFlagsDecelerating(benchmark::State& state) {
    plat::Clock::setVirtual(true);
    {
        Scene s;
        if (!s.surface) {
            state.SkipWithError("no GL surface");
            plat::Clock::setVirtual(false);
            return;
        }
        auto holder = std::make_shared<View>(Rect(119, 95, 786, 384));
        holder->setBackgroundColor(plat::Color::rgba(0, 0, 0, 0.6));
        s.window->addSubview(holder);
        auto scroll = std::make_shared<plat::ui::ScrollView>(Rect(0, 17, 786, 350));
        scroll->setPagingEnabled(true);
        scroll->setContentSize({2 * 786, 350});
        holder->addSubview(scroll);
        const plat::Image flagImage = badge(91, 45), lock = badge(30, 36);
        for (int k = 0; k < 40; ++k) {
            const double x = 45 + 150 * (k % 5) + (k / 20) * 786, y = 15 + 80 * ((k % 20) / 5);
            auto cell = std::make_shared<View>(Rect(x, y, 91, 45));
            auto button = std::make_shared<plat::ui::Button>(Rect(0, 0, 91, 45));
            button->setBackgroundImage(flagImage);
            cell->addSubview(button);
            auto padlock = std::make_shared<plat::ui::ImageView>(lock);
            padlock->setCenter({45, 22});
            padlock->setHidden(k % 3 != 0);
            cell->addSubview(padlock);
            auto name = std::make_shared<plat::ui::Label>(Rect(-55, 50, 200, 25));
            name->setText("Country " + std::to_string(k + 1));
            name->setTextColor(plat::Color::white());
            name->setTextAlignment(plat::ui::TextAlignment::Center);
            cell->addSubview(name);
            scroll->addSubview(cell);
        }
        auto dots = std::make_shared<plat::ui::PageControl>(Rect(361, 354, 64, 20));
        dots->setNumberOfPages(2);
        holder->addSubview(dots);
        s.surface->present(); // every label drawn once
        glFinish();
        s.compositeSeconds = 0;
        int flings = 0;
        auto fling = [&] {
            // A quick swipe towards the other page.
            const double dir = scroll->contentOffset().x > 0 ? 1 : -1;
            double t = plat::Clock::now();
            plat::Point p{512, 300};
            s.window->handleTouch(1, plat::ui::TouchPhase::Began, p, t);
            for (int i = 0; i < 5; ++i) {
                p.x += dir * 30;
                s.window->handleTouch(1, plat::ui::TouchPhase::Moved, p, t += 1.0 / 60);
            }
            s.window->handleTouch(1, plat::ui::TouchPhase::Ended, p, t + 0.001);
            ++flings;
        };
        for (auto _ : state) {
            if (!scroll->isDecelerating())
                fling();
            plat::Clock::advanceBy(1.0 / 60);
            plat::RunLoop::main().runUntilIdle();
            s.surface->present();
            glFinish();
        }
        state.counters["composite_cpu_us"] =
            benchmark::Counter(s.compositeSeconds * 1e6 / state.iterations());
        state.counters["views"] = static_cast<double>(s.window->viewsDrawnLastFrame());
        state.counters["draw_calls"] = static_cast<double>(s.drawCalls);
        state.counters["flings"] = flings;
    }
    plat::RunLoop::main().runUntilIdle();
    plat::Clock::setVirtual(false);
}
BENCHMARK(BM_PagedFlagsDecelerating)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// A 950 x 465 page picture (cairo's ARGB rows, one pixel different each time, so it is never
// skipped as unchanged) converted and uploaded into the web view's texture.
void BM_WebSnapshotToTexture(benchmark::State& state) {
    Scene s;
    if (!s.surface) {
        state.SkipWithError("no GL surface");
        return;
    }
    constexpr int w = 950, h = 465;
    std::vector<uint8_t> argb(static_cast<size_t>(w) * h * 4, 0x80);
    plat::ui::detail::PageSnapshot picture;
    plat::Texture texture;
    uint8_t n = 0;
    for (auto _ : state) {
        argb[0] = n++;
        picture.take(argb.data(), w * 4, w, h);
        picture.upload(texture);
        glFinish();
    }
}
BENCHMARK(BM_WebSnapshotToTexture)->Unit(benchmark::kMicrosecond)->Repetitions(3)->ReportAggregatesOnly(true);

// The whole round trip with WebKit (needs a display): ask for a picture of a 950 x 465 page,
// wait for it, put it in the texture and composite the frame.
void BM_WebViewSnapshotRoundTrip(benchmark::State& state) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("no display (run under xvfb-run)");
        return;
    }
    Scene s;
    if (!s.surface) {
        state.SkipWithError("no GL surface");
        return;
    }
    auto web = std::make_shared<plat::ui::WebView>(Rect(20, 50, 950, 465));
    s.window->addSubview(web);
    std::string rows;
    for (int i = 0; i < 40; ++i)
        rows += "<tr><td>" + std::to_string(i) + "</td><td>Country</td><td>12</td><td>3</td></tr>";
    web->loadHTMLString(
        "<html><body style='background:#123;color:#fff'><table>" + rows + "</table></body></html>", "");
    if (!plat::ui::WebView::isAvailable()) {
        state.SkipWithError("WebKit did not start");
        return;
    }
    auto pump = [](auto done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < deadline)
            plat::RunLoop::main().runOnce(0.001);
        return done();
    };
    if (!pump([&] { return web->hasSnapshot(); })) {
        state.SkipWithError("the page never showed");
        return;
    }
    int n = 0;
    for (auto _ : state) {
        // A change on the page, so that the picture differs.
        web->evaluateJavaScript("document.body.style.background='#" + std::string(n++ % 2 ? "123" : "124") +
                                "'");
        const unsigned before = web->snapshotCount();
        pump([&] {
            s.surface->present();
            return web->snapshotCount() > before;
        });
    }
}
BENCHMARK(BM_WebViewSnapshotRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(20);

// ---- ads --------------------------------------------------------------------------------------

struct BenchHost : ads::RZPresentationHost {
    std::shared_ptr<plat::ui::Window> win;
    std::shared_ptr<plat::ui::View> window() const override { return win; }
};

// An interstitial-sized ad: a panel with an image and a label.
class BenchAdView : public View, public ads::RZViewProtocol {
public:
    explicit BenchAdView(const Rect& frame) : View(frame) {
        auto panel = std::make_shared<View>(Rect(212, 134, 600, 500));
        panel->setBackgroundColor(plat::Color::rgba(0.1, 0.4, 0.8, 1));
        addSubview(panel);
        auto image = std::make_shared<plat::ui::ImageView>(badge(300, 200));
        image->setCenter({300, 200});
        panel->addSubview(image);
        auto label = std::make_shared<plat::ui::Label>(Rect(20, 420, 560, 40));
        label->setText("Play the new game now!");
        label->setTextColor(plat::Color::white());
        panel->addSubview(label);
    }
    View& adView() override { return *this; }
    bool canDisplay() override { return true; }
    plat::Value prepareWithResponse(const plat::Value&) override { return {}; }
    void destroy() override { removeFromSuperview(); }
    bool shouldAdjustFrameForStatusBar() override { return false; }
    void audioInterruptShouldResume() override {}
    void audioRoutePhoneCall() override {}
    void audioRouteHeadphones() override {}
    unsigned supportedOrientations() const override { return ads::RZAllOrientationsMask; }
};

struct BenchImpression : ads::RZImpressionProtocol {
    std::shared_ptr<ads::RZViewProtocol> v;
    plat::Value context = plat::Value::object();
    int s = 0;
    std::shared_ptr<ads::RZViewProtocol> view() override { return v; }
    const plat::Value& responseContext() const override { return context; }
    int type() const override { return Interstitial; }
    int state() const override { return s; }
    void setState(int st) override { s = st; }
};

// Runs `body` with a headless scene on the virtual clock, the ad views' host showing into the
// scene's window; then the frame counters of the scene.
template <typename Body> void onAdScene(benchmark::State& state, Body body) {
    plat::Clock::setVirtual(true);
    {
        Scene s;
        if (s.surface) {
            auto host = std::make_shared<BenchHost>();
            host->win = s.window;
            ads::RZPresentationHost::setShared(host);
            body(s);
            state.counters["composite_cpu_us"] =
                benchmark::Counter(s.compositeSeconds * 1e6 / state.iterations());
            state.counters["views"] = static_cast<double>(s.window->viewsDrawnLastFrame());
            state.counters["draw_calls"] = static_cast<double>(s.drawCalls);
            ads::RZPresentationHost::setShared(nullptr);
        } else {
            state.SkipWithError("no GL surface");
        }
    }
    plat::RunLoop::main().runUntilIdle();
    plat::Clock::setVirtual(false);
}

// One frame on the virtual clock: 1/60 s passes, what is due runs, the scene is drawn.
void nextFrame(Scene& s) {
    plat::Clock::advanceBy(1.0 / 60);
    plat::RunLoop::main().runUntilIdle();
    s.surface->present();
    glFinish();
}

// One frame of the presenter's entry animation (swing: a 3-D turn with perspective) over the
// radial dimming, on the virtual clock; the animation restarts whenever it ends.
void BM_AdPresenterInAnimationFrame(benchmark::State& state) {
    onAdScene(state, [&](Scene& s) {
        ads::RZDefaultViewController::purgeSharedInstance();
        auto impression = std::make_shared<BenchImpression>();
        auto ad = std::make_shared<BenchAdView>(Rect(0, 0, 1024, 768));
        impression->v = ad;
        ads::RZDefaultViewController::shared().displayInterstitial(*impression);
        s.surface->present();
        glFinish();
        s.compositeSeconds = 0;
        int restarts = 0;
        for (auto _ : state) {
            if (!ad->layer().hasActiveAnimations()) {
                ads::RZAnimationManager::transitionInWithAnimationType(1, ad->layer());
                ++restarts;
            }
            nextFrame(s);
        }
        state.counters["restarts"] = restarts;
        ads::RZDefaultViewController::purgeSharedInstance();
    });
}
BENCHMARK(BM_AdPresenterInAnimationFrame)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

// A template whose page is a coloured panel, its files written to the ad's folder.
struct BenchTemplates : ads::RZTemplateSource {
    ads::RZAdUnitData createTemplateForAd(const std::string& t, const std::string& a,
                                          const plat::Value&) override {
        ads::RZAdUnitData d;
        d.ID = t + "_" + a;
        return d;
    }
    bool isTemplateReady(const std::string&) override { return true; }
    bool isTemplateFailed(const std::string&) override { return false; }
    std::optional<std::string> getTemplateHTML(const std::string&) override {
        return std::string(
            "<html><body style='margin:0;background:transparent'><div style='margin:134px 212px;"
            "width:600px;height:500px;background:#1060d0'>ad</div></body></html>");
    }
    bool copyTemplateFiles(const std::string&, const std::string& path) override {
        return plat::Paths::createDirectories(path);
    }
    void removeAdTemplate(const ads::RZAdUnitData&) override {}
};

// From displayInterstitial to the web ad's first picture drawn into a frame (real time, WebKit).
void BM_WebAdDisplayToFirstFrame(benchmark::State& state) {
    if (!std::getenv("DISPLAY")) {
        state.SkipWithError("no display (run under xvfb-run)");
        return;
    }
    Scene s;
    if (!s.surface) {
        state.SkipWithError("no GL surface");
        return;
    }
    auto host = std::make_shared<BenchHost>();
    host->win = s.window;
    ads::RZPresentationHost::setShared(host);
    ads::RZTemplateSource::setShared(std::make_shared<BenchTemplates>());
    ads::RZDefaultViewController::purgeSharedInstance();
    int n = 0;
    for (auto _ : state) {
        auto view = ads::RZWebVideoView::create(Rect(0, 0, 1024, 768));
        view->prepareWithResponse(
            plat::Value{{"ad_id", "bench" + std::to_string(n++)}, {"webview", {{"template", "t"}}}});
        auto impression = std::make_shared<BenchImpression>();
        impression->v = view;
        auto web = std::dynamic_pointer_cast<plat::ui::WebView>(view->page()->view());
        if (!web) {
            state.SkipWithError("no web view");
            break;
        }
        const auto t0 = std::chrono::steady_clock::now();
        ads::RZDefaultViewController::shared().displayInterstitial(*impression);
        while (web->snapshotCount() == 0 &&
               std::chrono::steady_clock::now() - t0 < std::chrono::seconds(20)) {
            plat::RunLoop::main().runOnce(0.002);
            s.surface->present();
        }
        s.surface->present();
        glFinish();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (web->snapshotCount() == 0) {
            state.SkipWithError("the page never showed");
            break;
        }
        view->close();
        ads::RZDefaultViewController::shared().dismissInterstitial(impression, true);
        const auto t1 = std::chrono::steady_clock::now();
        while (impression->s != 7 && std::chrono::steady_clock::now() - t1 < std::chrono::seconds(5))
            plat::RunLoop::main().runOnce(0.01);
    }
    ads::RZDefaultViewController::purgeSharedInstance();
    ads::RZTemplateSource::setShared(nullptr);
    ads::RZPresentationHost::setShared(nullptr);
}
BENCHMARK(BM_WebAdDisplayToFirstFrame)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

// Images at once, from memory: the list's loads finish within the first run of the loop.
struct BenchImages : ads::RZImageSource {
    void loadImageWithURL(const std::string& url, const std::string&, Callback callback,
                          plat::DispatchGroup* group, int = 0, Wanted = nullptr) override {
        if (group)
            group->enter();
        const plat::Image image =
            url.find("banner") != std::string::npos ? badge(1024, 100) : badge(120, 120);
        plat::DispatchQueue::main().async([callback, group, image] {
            callback(image);
            if (group)
                group->leave();
        });
    }
};

// One frame of the native more-apps list scrolling (8 points a frame, back to the top at the
// end): 40 rows, featured banners and regular rows with icon, three labels and a button, cells
// reused as they leave the screen, on the virtual clock.
void BM_MoreAppsListScrolling(benchmark::State& state) {
    onAdScene(state, [&](Scene& s) {
        ads::RZImageSource::setShared(std::make_shared<BenchImages>());
        plat::Value cells = plat::Value::array();
        for (int i = 0; i < 40; ++i) {
            const std::string n = std::to_string(i);
            if (i % 8 == 0)
                cells.push_back(
                    {{"type", "featured"},
                     {"link", "https://store.example/" + n},
                     {"assets", {{"landscape", {{"url", "http://img/banner" + n}, {"checksum", n}}}}}});
            else
                cells.push_back({{"type", "regular"},
                                 {"link", "https://store.example/" + n},
                                 {"name", "Game " + n},
                                 {"publisher", "Publisher " + n},
                                 {"description", "A description of game " + n},
                                 {"assets", {{"icon", {{"url", "http://img/icon" + n}, {"checksum", n}}}}}});
        }
        auto list = ads::RZNativeMoreAppsView::create(Rect(0, 0, 1024, 768), 0);
        list->prepareWithResponse({{"assets", plat::Value::object()}, {"cells", cells}});
        plat::RunLoop::main().runUntilIdle();
        s.window->addSubview(list);
        s.surface->present(); // the first screen's labels drawn once
        glFinish();
        s.compositeSeconds = 0;
        plat::ui::TableView& table = list->tableView();
        const double bottom = table.contentSize().height - table.bounds().height();
        for (auto _ : state) {
            const double y = table.contentOffset().y + 8;
            table.setContentOffset({0, y > bottom ? 0 : y});
            nextFrame(s);
        }
        list->removeFromSuperview();
        ads::RZImageSource::setShared(nullptr);
    });
}
BENCHMARK(BM_MoreAppsListScrolling)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(3)
    ->ReportAggregatesOnly(true);

#ifdef PINGPONG_BENCH_CLIP
// One frame of a playing native video ad at 60 fps: the frame clock takes the due decoded frame,
// the view uploads it as a texture and the window composites it with the ad's controls over the
// game. Decoding runs on GStreamer's threads; the CPU time is the main thread's (the clock is
// virtual, so every iteration is exactly one frame later and never skips a frame).
void BM_NativeVideoAdFrame(benchmark::State& state) {
    plat::Clock::setVirtual(true);
    {
        Scene s;
        if (!s.surface) {
            state.SkipWithError("no GL surface");
            plat::Clock::setVirtual(false);
            return;
        }
        auto background = std::make_shared<View>(Rect(0, 0, 1024, 768));
        background->setBackgroundColor(plat::Color::rgba(0.85, 0.55, 0.25));
        s.window->addSubview(background);
        auto player = std::make_shared<plat::media::VideoPlayer>(PINGPONG_BENCH_CLIP);
        for (int i = 0; i < 400 && player->status() == plat::media::VideoPlayer::Status::Unknown; ++i)
            plat::RunLoop::main().runOnce(0.01);
        if (player->status() != plat::media::VideoPlayer::Status::ReadyToPlay) {
            state.SkipWithError("the clip did not open");
            plat::Clock::setVirtual(false);
            return;
        }
        auto video = std::make_shared<plat::media::PlayerView>(Rect(152, 124, 720, 520));
        video->setPlayer(player);
        s.window->addSubview(video);
        auto bar = std::make_shared<View>(Rect(152, 612, 720, 32));
        bar->setBackgroundColor(plat::Color::rgba(0, 0, 0, 0.5));
        s.window->addSubview(bar);
        player->play();
        uint64_t frames = 0, lastSerial = 0;
        for (auto _ : state) {
            plat::Clock::advanceBy(plat::media::VideoPlayer::kFrameInterval);
            plat::RunLoop::main().runUntilIdle();
            if (player->ended()) {
                player->seekToStart();
                player->play();
            }
            s.surface->present();
            glFinish();
            if (video->drawnSerial() != lastSerial) {
                lastSerial = video->drawnSerial();
                ++frames;
            }
        }
        state.counters["new_video_frames"] = static_cast<double>(frames);
        state.counters["composite_cpu_us"] =
            benchmark::Counter(s.compositeSeconds * 1e6 / state.iterations());
    }
    plat::Clock::setVirtual(false);
}
BENCHMARK(BM_NativeVideoAdFrame)->Unit(benchmark::kMillisecond)->Iterations(240);
#endif

} // namespace

BENCHMARK_MAIN();
