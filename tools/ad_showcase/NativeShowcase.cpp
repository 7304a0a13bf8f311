// The showcase's native interstitial kinds: an image ad and a video ad made from a local
// response, images drawn here and a clip made at build time, shown through the presenter in
// landscape on a tablet, or laid out in a phone-sized portrait area on its own.
#include "NativeShowcase.h"
#include "ShowcaseSupport.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>

#include "ads/view/RZDefaultViewController.h"
#include "ads/view/RZNativeAssetSource.h"
#include "ads/view/RZNativeInterstitialView.h"
#include "ads/view/RZPresentationHost.h"
#include "platform/Clock.h"
#include "platform/DispatchGroup.h"
#include "platform/RunLoop.h"
#include "platform/gfx/GLSurface.h"
#include "platform/gfx/Image.h"
#include "platform/media/VideoPlayer.h"
#include "platform/ui/Window.h"

namespace showcase {
namespace {

using plat::Image;

// Colour is not yet multiplied by alpha here. draw() clamps all four channels, so a shader may
// overshoot the range from 0 to 1.
struct RGBA {
    double r, g, b, a;
};

// A picture of w x h pixels, each from `shade(x, y)` (straight alpha), stored premultiplied.
Image draw(int w, int h, const std::function<RGBA(double, double)>& shade) {
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Shaders receive pixel centres in pixels, not fractions of the size: the first pixel
            // of a row is x = 0.5 and the last is w - 0.5.
            const RGBA c = shade(x + 0.5, y + 0.5);
            uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
            const double a = std::clamp(c.a, 0.0, 1.0);
            // The conversion cuts the fraction off instead of rounding, so half intensity at full
            // alpha, 127.5, is stored as 127.
            p[0] = static_cast<uint8_t>(std::clamp(c.r, 0.0, 1.0) * a * 255);
            p[1] = static_cast<uint8_t>(std::clamp(c.g, 0.0, 1.0) * a * 255);
            p[2] = static_cast<uint8_t>(std::clamp(c.b, 0.0, 1.0) * a * 255);
            p[3] = static_cast<uint8_t>(a * 255);
        }
    return Image::fromPremultipliedRGBA(w, h, std::move(px), Image::Kind::Alpha);
}

// Inside a rounded rectangle of radius r: 1, outside 0, smoothed over a pixel.
double roundedInside(double x, double y, double w, double h, double r) {
    // dx and dy measure how far the point lies beyond the rectangle spanned by the corner centres,
    // and are zero within it. For a 100 by 100 shape with r = 20, the middle gives 20.5, clamped
    // to 1, while (0.5, 0.5) gives about -7.1, clamped to 0. Points outside the rectangle also
    // give 0.
    const double dx = std::max({r - x, x - (w - r), 0.0}), dy = std::max({r - y, y - (h - r), 0.0});
    return std::clamp(r - std::hypot(dx, dy) + 0.5, 0.0, 1.0);
}

Image frameImage(int w, int h) {
    return draw(w, h, [=](double x, double y) {
        const double outer = roundedInside(x, y, w, h, 24);
        // The same test shifted by 8 pixels and shrunk by 16 leaves a border 8 pixels wide. It
        // picks the colour alone; alpha comes from the outer shape, so the panel inside stays
        // opaque.
        const double inner = roundedInside(x - 8, y - 8, w - 16, h - 16, 18);
        const double t = y / h;
        return inner > 0.5 ? RGBA{0.97, 0.97, 0.95, outer} : RGBA{0.15 + 0.1 * t, 0.3, 0.65 - 0.2 * t, outer};
    });
}

Image adImage(int w, int h) {
    // Shapes are painted in order, each replacing what lies beneath: background, table, lines,
    // ball, then headline. Sizes are fractions of the picture, except the line widths, which are
    // in pixels.
    return draw(w, h, [=](double x, double y) {
        const double t = y / h;
        RGBA c{0.1 + 0.3 * t, 0.55 - 0.2 * t, 0.3, 1};
        // A table seen from above, with its net and a ball.
        const double tx = w * 0.15, ty = h * 0.3, tw = w * 0.7, th = h * 0.5;
        if (x > tx && x < tx + tw && y > ty && y < ty + th) {
            c = {0.05, 0.35, 0.6, 1};
            if (std::abs(x - (tx + tw / 2)) < 2 || x - tx < 3 || tx + tw - x < 3 || y - ty < 3 ||
                ty + th - y < 3)
                c = {1, 1, 1, 1};
        }
        if (std::hypot(x - w * 0.68, y - h * 0.42) < h * 0.04)
            c = {1, 0.55, 0.1, 1};
        // A headline bar.
        if (y > h * 0.08 && y < h * 0.2 && x > w * 0.2 && x < w * 0.8) {
            // Used as a blend weight instead of as alpha, so the bar's rounded ends fade into the
            // background while the picture stays opaque.
            const double k = roundedInside(x - w * 0.2, y - h * 0.08, w * 0.6, h * 0.12, h * 0.06);
            c = {c.r + (0.98 - c.r) * k, c.g + (0.85 - c.g) * k, c.b + (0.2 - c.b) * k, 1};
        }
        return c;
    });
}

// Draws a disc with a white rim and asks `mark` which points inside are white. The mark sees
// coordinates from -0.5 to 0.5 with v growing downwards, so one shape serves every size.
Image roundButton(int s, RGBA fill, const std::function<bool(double, double)>& mark) {
    return draw(s, s, [=](double x, double y) {
        const double u = x / s - 0.5, v = y / s - 0.5;
        const double d = std::hypot(u, v);
        if (d > 0.5)
            return RGBA{0, 0, 0, 0};
        // The rim takes the outer 0.08 of the size, nearly 4 pixels at 48. Its alpha falls to zero
        // over the last pixel, since (0.5 - d) * s is the distance to the edge in pixels.
        if (d > 0.42)
            return RGBA{1, 1, 1, std::clamp((0.5 - d) * s, 0.0, 1.0)};
        return mark(u, v) ? RGBA{1, 1, 1, 1} : fill;
    });
}

Image closeImage(int s) {
    return roundButton(s, {0.1, 0.1, 0.1, 0.9}, [](double u, double v) {
        return std::abs(u) < 0.22 && std::abs(v) < 0.22 && (std::abs(u - v) < 0.06 || std::abs(u + v) < 0.06);
    });
}

Image replayImage(int s) {
    return roundButton(s, {0.15, 0.45, 0.85, 0.95}, [](double u, double v) {
        // A triangle pointing right, with its tip at u = 0.2. Its half height grows to 0.204 at
        // the left side, where the 0.18 limit trims the corners slightly.
        return u > -0.14 && u < 0.2 && std::abs(v) < (0.2 - u) * 0.6 && std::abs(v) < 0.18;
    });
}

Image infoImage(int s) {
    return roundButton(s, {0.2, 0.2, 0.2, 0.9}, [](double u, double v) {
        // A vertical stem with a round dot above it forms the letter i; the dot is at v = -0.2
        // because negative v is up.
        return (std::abs(u) < 0.05 && v > -0.08 && v < 0.24) || std::hypot(u, v + 0.2) < 0.06;
    });
}

Image pillImage(int w, int h, RGBA fill) {
    return draw(w, h, [=](double x, double y) {
        // A radius of half the height turns both ends into half circles. On the 96 by 36 pill the
        // dots lie 16.2 pixels apart with a radius of about 4.3.
        const double inside = roundedInside(x, y, w, h, h / 2.0);
        // Three white dots read as "more" on the pill.
        for (int i = -1; i <= 1; ++i)
            if (std::hypot(x - (w / 2.0 + i * h * 0.45), y - h / 2.0) < h * 0.12)
                return RGBA{1, 1, 1, inside};
        return RGBA{fill.r, fill.g, fill.b, inside};
    });
}

Image iconImage(int s, RGBA fill) {
    return draw(s, s, [=](double x, double y) {
        // Alpha comes from the rounded shape alone, so the alpha of `fill` has no effect. At size
        // 80 the corners have radius 16 and the white disc 17.6.
        const double inside = roundedInside(x, y, s, s, s * 0.2);
        if (std::hypot(x - s * 0.5, y - s * 0.5) < s * 0.22)
            return RGBA{1, 1, 1, inside};
        return RGBA{fill.r, fill.g, fill.b, inside};
    });
}

class Assets : public ads::RZNativeAssetSource {
public:
    std::map<std::string, Image> images;
    std::string clip;
    void loadImageWithURL(const std::string& url, const std::string&, std::function<void(ImagePtr)> done,
                          plat::DispatchGroup* group) override {
        // Stays null for a URL that is not in the map; the callback still runs, with that null
        // image.
        ImagePtr image;
        if (auto it = images.find(url); it != images.end())
            image = std::make_shared<Image>(it->second);
        // The group is entered before the work is queued and left after the callback has run, so
        // it cannot become empty while an image is outstanding. It is held as a raw pointer and
        // must live until then.
        if (group)
            group->enter();
        // The answer is queued on the main run loop even though the image is at hand, so the
        // callback does not run inside the caller's own call.
        plat::RunLoop::main().perform([done, image, group] {
            if (done)
                done(image);
            if (group)
                group->leave();
        });
    }
    // The requested id is ignored: there is one clip, and each request gets its path.
    std::optional<std::string> videoURLWithID(const std::string&,
                                              const std::optional<std::string>&) override {
        return clip;
    }
};

// Supplies the window, orientation and device idiom that are fixed for one run. showNativeKind()
// fills in the fields before installing it, with 3 and 1 for landscape, 1 and 0 for portrait.
class Host : public ads::RZPresentationHost {
public:
    std::shared_ptr<plat::ui::View> win;
    int orient = 3, idiom = 1;
    int orientation() const override { return orient; }
    int userInterfaceIdiom() const override { return idiom; }
    std::shared_ptr<plat::ui::View> window() const override { return win; }
};

// The key serves as both URL and checksum, as Assets compares no digests. A negative delay leaves
// the field out, while a delay of 0 would still be written.
plat::Value asset(const std::string& key, double scale = 1, double delay = -1) {
    plat::Value a{{"url", "local://" + key}, {"checksum", key}, {"scale", scale}};
    if (delay >= 0)
        a["delay"] = delay;
    return a;
}

} // namespace

bool isNativeKind(const std::string& kind) {
    return kind == "native" || kind == "native-video" || kind == "native-portrait" ||
           kind == "native-video-portrait";
}

std::string showNativeKind(const std::string& kind, bool click,
                           const std::optional<std::string>& screenshotDir, plat::GLSurface& surface,
                           plat::ui::Window& window) {
    // The kind's name carries two independent choices: "native-video-portrait" turns both on and
    // "native" neither. Names are not validated here; isNativeKind() does that.
    const bool video = kind.find("video") != std::string::npos;
    const bool portrait = kind.find("portrait") != std::string::npos;

    auto assets = std::make_shared<Assets>();
    assets->clip = PINGPONG_SHOWCASE_CLIP;
    // Tablet landscape: the frame fills most of the screen, the close button at its corner.
    // Phone portrait: the same at phone size.
    const int fw = portrait ? 290 : 760, fh = portrait ? 400 : 560, aw = portrait ? 270 : 720,
              ah = portrait ? 380 : 520;
    const int cs = portrait ? 30 : 48;
    // This suffix ties the image map to the response: the frame, ad, close and replay pictures
    // must be stored and named with the same ending, or their lookup yields a null image.
    const std::string o = portrait ? "-portrait" : "-landscape";
    assets->images["local://frame" + o] = frameImage(fw, fh);
    // Drawn at twice the layout size, 1440 by 1040 pixels for the 720 by 520 landscape ad, to
    // match the scale of 2 given in the response below.
    assets->images["local://ad" + o] = adImage(aw * 2, ah * 2); // a scale 2 image
    assets->images["local://close" + o] = closeImage(cs);
    assets->images["local://replay" + o] = replayImage(cs);
    assets->images["local://video-click-button"] = infoImage(28);
    assets->images["local://post-video-icon"] = iconImage(80, {0.9, 0.3, 0.2, 1});
    assets->images["local://post-video-button"] = pillImage(96, 36, {0.2, 0.7, 0.3, 1});
    assets->images["local://post-video-reward-icon"] = iconImage(60, {0.95, 0.75, 0.1, 1});

    plat::Value response{{"ad_id", "showcase-" + kind}, {"media-type", video ? "video" : "image"}};
    plat::Value& a = response["assets"];
    a["frame" + o] = asset("frame" + o);
    a["ad" + o] = asset("ad" + o, 2);
    // The video's close button is given a delay of 2, while the image ad's entry has no delay
    // field.
    a["close" + o] = asset("close" + o, 1, video ? 2 : -1);
    if (video) {
        a["replay" + o] = asset("replay" + o);
        a["video-click-button"] = asset("video-click-button");
        a["post-video-icon"] = asset("post-video-icon");
        a["post-video-button"] = asset("post-video-button");
        a["post-video-reward-icon"] = asset("post-video-reward-icon");
        a["video" + o] = {{"id", "showcase-clip"}, {"local-file", "showcase.webm"}};
        response["ux"] = {
            {"video-progress-timer-enabled", true},
            {"progress",
             {{"background-color", "#40000000"},
              {"border-color", "#ffffff"},
              {"progress-color", "#f2a516"},
              {"radius", 5}}},
            {"video-controls-background", {{"color", "#80000000"}}},
            {"post-video-toaster",
             {{"title", "Ping Pong Pro"}, {"tagline", "Rallies, spin and tournaments"}}},
            {"post-video-reward-toaster",
             {{"position", portrait ? "inside-top" : "bottom"}, {"text", "You earned 5 coins"}}}};
    }

    // Installed before the view is created and prepared, so that its image requests reach the
    // local map.
    ads::RZNativeAssetSource::setShared(assets);
    // The showcase's own host stays installed in main; this one lends its window.
    std::shared_ptr<ads::RZPresentationHost> previous(&ads::RZPresentationHost::shared(),
                                                      [](ads::RZPresentationHost*) {});
    auto host = std::make_shared<Host>();
    host->win = previous->window();
    host->orient = portrait ? 1 : 3;
    host->idiom = portrait ? 0 : 1;
    ads::RZPresentationHost::setShared(host);
    // Puts the earlier host back and clears the asset source on every way out, including the error
    // returns. It is declared before the view and the impression, so this function lets go of
    // those first, while the borrowed setup is still in place.
    struct Restore {
        std::shared_ptr<ads::RZPresentationHost> host;
        ~Restore() {
            ads::RZNativeAssetSource::setShared(nullptr);
            ads::RZPresentationHost::setShared(host);
        }
    } restore{previous};

    const plat::Rect frame = portrait ? plat::Rect(0, 0, 320, 568) : plat::Rect(0, 0, 1024, 768);
    auto view = ads::RZNativeInterstitialView::create(frame);
    int ready = 0, displayed = 0, clicks = 0, closed = 0, completed = 0;
    std::optional<ads::RZHError> failed;
    // These callbacks refer to the counters above and are valid only until this function returns.
    view->setReadyToDisplayCallback([&](const plat::Value&) { ++ready; });
    view->setDisplayCallback([&](const plat::Value&) { ++displayed; });
    view->setClickCallback([&](const ads::RZHClick&) { ++clicks; });
    view->setCloseCallback([&] { ++closed; });
    view->setPlaybackCompletedCallback([&] { ++completed; });
    view->setFailCallback([&](const ads::RZHError& e) { failed = e; });
    // Set before preparing, because the response carries pictures for a single orientation.
    view->setOrientation(host->orient);
    view->prepareWithResponse(response);
    // Stops on readiness or on failure, and the second test sorts out which it was. After 15
    // seconds with neither, the message is "not ready".
    if (!pumpUntil(
            surface, [&] { return ready > 0 || failed; }, 15) ||
        failed)
        return "error: " + (failed ? failed->message : std::string("not ready"));
    std::string line = "cached";

    auto impression = std::make_shared<Impression>();
    impression->v = view;
    impression->kind =
        video ? ads::RZImpressionProtocol::VideoInterstitial : ads::RZImpressionProtocol::Interstitial;
    impression->context = response;
    std::shared_ptr<plat::ui::View> area;
    // Portrait bypasses the presenter, so this branch does its work by hand: it attaches the view,
    // asks for layout and starts playback.
    if (portrait) {
        // A phone-sized portrait area on the landscape screen, the view laid out in it alone.
        area = std::make_shared<plat::ui::View>(frame);
        area->setBackgroundColor(plat::Color::rgba(0.2, 0.2, 0.25));
        window.addSubview(area);
        area->addSubview(view);
        view->setNeedsLayout();
        view->startPlayback();
    } else if (!ads::RZDefaultViewController::shared().displayInterstitial(*impression)) {
        return line + ", error: the presenter refused it";
    }
    // Video kinds wait for the display callback; image kinds go straight on to the fixed pause
    // below.
    if (video && !pumpUntil(
                     surface, [&] { return displayed > 0 || failed; }, 10))
        return line + ", error: never displayed";
    line += ", displayed";
    // A condition that is always false turns the wait into a plain pause that keeps the surface
    // running. The video's 2.6 seconds are longer than the close button's delay of 2, the image's
    // 1 second covers its entry.
    pumpUntil(
        surface, [] { return false; }, video ? 2.6 : 1.0);
    shoot(surface, screenshotDir, kind);

    // Both taps can share touch id 1 because each ends before the next begins.
    auto tap = [&](plat::Point p) {
        window.handleTouch(1, plat::ui::TouchPhase::Began, p, plat::Clock::now());
        window.handleTouch(1, plat::ui::TouchPhase::Ended, p, plat::Clock::now() + 0.05);
    };
    // Works in window coordinates, which the taps need: in portrait the view sits inside another
    // view, so its own frame would not be enough in general.
    auto centre = [](const plat::ui::View& v) {
        const plat::Rect f = v.convertRectToView(v.bounds(), nullptr);
        return plat::Point{f.origin.x + f.size.width / 2, f.origin.y + f.size.height / 2};
    };
    if (video) {
        // The clip must play to its end before the click and the close are tried, so the second
        // screenshot and both taps happen on the end state.
        if (!pumpUntil(
                surface, [&] { return completed > 0 || failed; }, 15))
            return line + ", error: the video never ended";
        line += ", completed";
        pumpUntil(
            surface, [] { return false; }, 1.0);
        shoot(surface, screenshotDir, kind + "-end");
    }
    if (click) {
        tap(centre(*view->adUnit));
        if (!pumpUntil(
                surface, [&] { return clicks > 0; }, 5))
            return line + ", error: the click never arrived";
        line += ", clicked";
    }
    // The position is computed at the moment of the tap, after any change of layout that the end
    // of the video or the click has caused.
    tap(centre(*view->closeButton));
    if (!pumpUntil(
            surface, [&] { return closed > 0; }, 5))
        return line + ", error: its close button did nothing";
    // Each branch undoes its own way of showing the view. Portrait destroys the view and takes its
    // area off the window; landscape asks the presenter to dismiss it and allows 5 seconds for the
    // state to change.
    if (portrait) {
        view->destroy();
        area->removeFromSuperview();
    } else {
        ads::RZDefaultViewController::shared().dismissInterstitial(impression, true);
        pumpUntil(
            surface, [&] { return impression->s == ads::RZImpressionProtocol::Dismissed; }, 5);
    }
    return line + ", closed";
}

} // namespace showcase
