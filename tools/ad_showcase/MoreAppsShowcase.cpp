/*
 * Draws a fixture's pictures in memory, serves them over loopback HTTP and drives the real
 * more-apps views with synthetic touches, reporting the steps reached as one line of text. The
 * list run goes through prepare, display, scroll, optional click and close, and each stage pumps
 * the surface until a callback has changed a local counter or a time limit passes. The button run
 * changes the badge number on the shared host, posts a notification and reads the view back. Both
 * runs expect a window that takes touches in a 1024 by 768 point space.
 */
#include "MoreAppsShowcase.h"
#include "ShowcaseSupport.h"

#include <cmath>
#include <filesystem>
#include <memory>

#include "ads/view/RZDefaultViewController.h"
#include "ads/view/RZMoreAppsBadge.h"
#include "ads/view/RZMoreAppsButton.h"
#include "ads/view/RZNativeMoreAppsView.h"
#include "platform/Clock.h"
#include "platform/Digest.h"
#include "platform/NotificationCenter.h"
#include "platform/RunLoop.h"
#include "platform/gfx/GLSurface.h"
#include "platform/gfx/Image.h"
#include "platform/ui/Button.h"
#include "platform/ui/TableView.h"
#include "platform/ui/WebView.h"
#include "platform/ui/Window.h"
#include "support/LoopbackServer.h"

namespace showcase {
namespace {

// Channels run from 0 to 1. picture() does not clamp them, so a shader that returns 1.2 would
// produce 306, which does not fit in a byte.
struct Rgb {
    double r, g, b;
};

// Pictures drawn pixel by pixel, so that the showcase needs no files of its own.
plat::Image picture(int w, int h, const std::function<Rgb(double u, double v, double& alpha)>& shade) {
    // The cast comes first so that the whole product is computed in size_t rather than int. Rows
    // are stored top to bottom without padding, four bytes to a pixel.
    std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Opaque unless the shader lowers it through its reference parameter, so shaders of
            // solid pictures can ignore alpha.
            double a = 1;
            // Sampling at pixel centres keeps u and v strictly between 0 and 1: for w = 120 the
            // first column gives 0.5 / 120 and the last 119.5 / 120.
            const Rgb c = shade((x + 0.5) / w, (y + 0.5) / h, a);
            uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
            // The colour is multiplied by alpha here because the image is built from premultiplied
            // data; a transparent pixel must end up with all four bytes zero.
            p[0] = static_cast<uint8_t>(std::lround(255 * c.r * a));
            p[1] = static_cast<uint8_t>(std::lround(255 * c.g * a));
            p[2] = static_cast<uint8_t>(std::lround(255 * c.b * a));
            p[3] = static_cast<uint8_t>(std::lround(255 * a));
        }
    return plat::Image::fromPremultipliedRGBA(w, h, std::move(px), plat::Image::Kind::Alpha);
}

Rgb mix(Rgb a, Rgb b, double t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// A banner: a diagonal two-colour sweep with a ball and a table edge.
plat::Image banner(int w, int h, Rgb from, Rgb to) {
    // u + v runs from 0 to 2, so halving it gives a blend that starts at `from` in the top left
    // corner and reaches `to` in the bottom right.
    return picture(w, h, [&](double u, double v, double&) {
        Rgb c = mix(from, to, (u + v) / 2);
        const double aspect = static_cast<double>(w) / h;
        // Scaling the horizontal distance by the aspect ratio measures both axes in banner
        // heights, which keeps the ball round. The limit 0.06 is a squared radius of about 0.245,
        // so roughly 24 pixels on a banner 100 pixels high, whatever its width.
        const double dx = (u - 0.8) * aspect, dy = v - 0.45;
        if (dx * dx + dy * dy < 0.06)
            c = {1, 0.97, 0.9};
        if (v > 0.78 && v < 0.86 && u > 0.05 && u < 0.6)
            c = {1, 1, 1};
        // u * 12 repeats twelve times across the width, and the first 6% of each repeat is
        // darkened. At 1024 pixels that is a mark about 5 pixels wide every 85 pixels, below v =
        // 0.86.
        if (std::fmod(u * 12, 1.0) < 0.06 && v > 0.86)
            c = mix(c, {0, 0, 0}, 0.3);
        return c;
    });
}

// An icon: a coloured tile with a white ball in it.
plat::Image icon(Rgb colour, double ballX) {
    return picture(120, 120, [&](double u, double v, double&) {
        // Darkens towards 60% of the colour at the bottom. The ball has radius 0.2, or 24 pixels
        // of the 120, so ballX between 0.2 and 0.8 keeps it whole.
        Rgb c = mix(colour, {colour.r * 0.6, colour.g * 0.6, colour.b * 0.6}, v);
        const double dx = u - ballX, dy = v - 0.5;
        if (dx * dx + dy * dy < 0.04)
            c = {1, 1, 1};
        return c;
    });
}

// A white cross on a round dark ground.
plat::Image closeCross() {
    return picture(64, 64, [](double u, double v, double& a) -> Rgb {
        const double dx = u - 0.5, dy = v - 0.5;
        // 0.25 is the square of the radius 0.5, so the disc touches all four sides and the corners
        // are cleared.
        if (dx * dx + dy * dy > 0.25) {
            a = 0;
            return {0, 0, 0};
        }
        // The two diagonals are the lines dx = dy and dx = -dy. The box test that follows cuts
        // their ends off well before the rim of the disc.
        const bool stroke = std::abs(dx - dy) < 0.06 || std::abs(dx + dy) < 0.06;
        const bool inside = std::abs(dx) < 0.25 && std::abs(dy) < 0.25;
        return stroke && inside ? Rgb{1, 1, 1} : Rgb{0.1, 0.35, 0.55};
    });
}

// The "More games" icon of the host's button: a grid of four tiles.
plat::Image moreGamesIcon() {
    return picture(72, 72, [](double u, double v, double& a) -> Rgb {
        // Doubling and taking the fraction restarts the coordinate in each half, so one margin
        // test frames all four tiles. With 72 pixels each half has 36, of which 28 are painted,
        // leaving a gap of 8 pixels between neighbours.
        const double fu = std::fmod(u * 2, 1.0), fv = std::fmod(v * 2, 1.0);
        if (fu < 0.1 || fu > 0.9 || fv < 0.1 || fv > 0.9) {
            a = 0;
            return {0, 0, 0};
        }
        return u < 0.5 ? (v < 0.5 ? Rgb{0.95, 0.6, 0.1} : Rgb{0.2, 0.7, 0.3})
                       : (v < 0.5 ? Rgb{0.15, 0.55, 0.9} : Rgb{0.85, 0.2, 0.3});
    });
}

// Serves the fixture's pictures as PNG files; the response names them with their digests.
class Pictures {
public:
    // Registers the picture under a path made from its name and returns the JSON that describes
    // it. Names must differ within one Pictures object, since the path is built from nothing else.
    plat::Value asset(const std::string& name, const plat::Image& image,
                      std::optional<double> scale = std::nullopt) {
        // When encoding yields nothing, two value-initialised iterators of the same type form an
        // empty range, so the string is empty instead of a missing optional being read.
        auto png = image.encodePNG();
        std::string bytes(png ? png->begin() : std::vector<uint8_t>::const_iterator{},
                          png ? png->end() : std::vector<uint8_t>::const_iterator{});
        const std::string path = "/more-apps/" + name + ".png";
        // The handler keeps its own copy of the bytes because it runs after this function has
        // returned. The checksum below is taken from the same bytes, so what is served and what is
        // announced agree.
        server_.on("GET", path, [bytes](const testsupport::HttpRequest&) {
            return testsupport::HttpReply{200, "image/png", bytes, {}};
        });
        plat::Value v{{"url", server_.url(path)}, {"checksum", plat::Digest::hex(plat::Digest::sha1(bytes))}};
        if (scale)
            v["scale"] = *scale;
        return v;
    }

private:
    // The URLs handed out are answered by this server, so the Pictures object has to outlive the
    // loading of the images.
    testsupport::LoopbackServer server_;
};

// The index goes into the link, the ad id and the icon's path, so it must be unique among the
// rows. It also shifts the ball: row 1 gets 0.4, row 4 gets 0.3 and row 7 gets 0.6.
plat::Value regularRow(Pictures& pictures, int i, const std::string& name, const std::string& publisher,
                       const std::string& description, Rgb colour) {
    return {{"type", "regular"},
            {"link", "https://store.example/app/" + std::to_string(i)},
            {"location", "Default"},
            {"ad_id", "showcase-regular-" + std::to_string(i)},
            {"name", name},
            {"publisher", publisher},
            {"description", description},
            {"assets",
             {{"icon", pictures.asset("icon-" + std::to_string(i), icon(colour, 0.3 + 0.1 * (i % 4)))}}}};
}

// Builds ten cells in a fixed order: the featured banner, rows 1 and 2, the web row, then rows 3
// to 8. That is enough to leave something to scroll to, and the web row comes early so that it can
// be captured before the drag.
plat::Value fixtureResponse(Pictures& pictures) {
    plat::Value cells = plat::Value::array();
    cells.push_back({{"type", "featured"},
                     {"link", "https://store.example/app/featured"},
                     {"location", "Default"},
                     {"ad_id", "showcase-featured"},
                     {"assets",
                      {{"landscape", pictures.asset("banner-landscape",
                                                    banner(1024, 100, {0.1, 0.45, 0.85}, {0.45, 0.1, 0.6}))},
                       {"portrait", pictures.asset("banner-portrait", banner(768, 100, {0.1, 0.45, 0.85},
                                                                             {0.45, 0.1, 0.6}))}}}});
    cells.push_back(regularRow(pictures, 1, "Table Tennis Pro", "Paddle Games",
                               "Spin, smash and serve your way to the world title", {0.9, 0.45, 0.1}));
    cells.push_back(regularRow(pictures, 2, "Snooker Nights", "Green Baize Studio",
                               "Clear the table in a smoky club", {0.1, 0.6, 0.3}));
    cells.push_back(
        {{"type", "webview"},
         {"link", "https://store.example/app/web"},
         {"location", "Default"},
         {"ad_id", "showcase-web"},
         {"html", "<!doctype html><html><body style='margin:0;font-family:DejaVu Sans,sans-serif'>"
                  "<a href='roriziviva://click' style='display:block;height:100px;text-decoration:none;"
                  "background:linear-gradient(90deg,#ff8a00,#e52e71);color:#fff'>"
                  "<div style='padding:22px 30px;font-size:30px;font-weight:bold'>Badminton Blitz"
                  "<span style='float:right;font-size:22px;border:2px solid #fff;border-radius:22px;"
                  "padding:6px 20px'>Free</span></div></a></body></html>"}});
    const char* names[] = {"Air Hockey Hero", "Darts Champion", "Bowling Stars",
                           "Mini Golf World", "Tennis Legends", "Pool Break"};
    const Rgb colours[] = {{0.2, 0.5, 0.9}, {0.8, 0.2, 0.2}, {0.6, 0.3, 0.8},
                           {0.3, 0.7, 0.2}, {0.9, 0.7, 0.1}, {0.1, 0.5, 0.5}};
    // Odd positions get an empty description, so the list also shows rows without that text.
    for (int i = 0; i < 6; ++i)
        cells.push_back(
            regularRow(pictures, 3 + i, names[i], "Arcade House", i % 2 ? "" : "Free to play", colours[i]));
    return {{"assets", {{"close", pictures.asset("close", closeCross(), 2)}}}, {"cells", cells}};
}

// Does nothing without a directory, and skips the file when the surface gives no snapshot; the
// step line is unaffected by that. A directory that cannot be created raises an exception.
void screenshot(plat::GLSurface& surface, const std::optional<std::string>& dir, const std::string& name) {
    if (!dir)
        return;
    std::filesystem::create_directories(*dir);
    if (auto shot = surface.snapshot())
        shot->writePNG(*dir + "/" + name + ".png");
}

void tap(plat::ui::Window& window, plat::Point p) {
    // The counter is static so that successive taps carry different touch ids, starting at 1001.
    // drag() counts from 2001, which keeps the two ranges apart for a short run.
    static long id = 1000;
    ++id;
    window.handleTouch(id, plat::ui::TouchPhase::Began, p, plat::Clock::now());
    // The end is delivered at once but stamped 0.05 seconds ahead, which gives the touch a
    // duration without pumping the run loop.
    window.handleTouch(id, plat::ui::TouchPhase::Ended, p, plat::Clock::now() + 0.05);
}

// A finger dragging the list up by `distance` points, slowly enough not to fling.
void drag(plat::GLSurface& surface, plat::ui::Window& window, plat::Point from, double distance) {
    static long id = 2000;
    ++id;
    window.handleTouch(id, plat::ui::TouchPhase::Began, from, plat::Clock::now());
    const int steps = 30;
    // Thirty moves with 0.02 seconds of pumping before each spread the drag over about 0.6
    // seconds; a distance of 300 becomes 10 points a step. Pumping between moves lets the list
    // follow the finger.
    for (int i = 1; i <= steps; ++i) {
        pumpFor(surface, 0.02);
        window.handleTouch(id, plat::ui::TouchPhase::Moved, {from.x, from.y - distance * i / steps},
                           plat::Clock::now());
    }
    // The finger rests at its final position before lifting, so the release carries no recent
    // movement that could be taken as a fling.
    pumpFor(surface, 0.1);
    window.handleTouch(id, plat::ui::TouchPhase::Ended, {from.x, from.y - distance}, plat::Clock::now());
}

// Whether every web view in the list has a picture of its page.
bool webRowsDrawn(const plat::ui::View& view) {
    if (auto* web = dynamic_cast<const plat::ui::WebView*>(&view))
        return web->hasSnapshot();
    for (const auto& sub : view.subviews())
        if (!webRowsDrawn(*sub))
            return false;
    return true;
}

std::string showList(const std::optional<std::string>& dir, bool click, plat::GLSurface& surface,
                     plat::ui::Window& window) {
    // Declared before the view and kept to the end of the function, so the loopback server is
    // still answering while the images load.
    Pictures pictures;
    const plat::Value response = fixtureResponse(pictures);
    auto view = ads::RZNativeMoreAppsView::create(plat::Rect(0, 0, 1024, 768), 0);
    auto impression = std::make_shared<Impression>();
    impression->kind = Impression::MoreApps;
    impression->v = view;
    int ready = 0, closed = 0;
    std::vector<ads::RZHClick> clicks;
    std::optional<ads::RZHError> failed;
    // The callbacks hold references to the locals above, so they are valid only while this
    // function runs. They merely record events; the waits below read the results.
    view->setReadyToDisplayCallback([&](const plat::Value&) { ++ready; });
    view->setClickCallback([&](const ads::RZHClick& c) { clicks.push_back(c); });
    view->setCloseCallback([&] { ++closed; });
    view->setFailCallback([&](const ads::RZHError& e) { failed = e; });
    view->prepareWithResponse(response);
    // A failure ends the wait early as well as success, so it has to be checked again afterwards
    // to tell the two apart. On a timeout there is no error object, hence the fixed text.
    if (!pumpUntil(
            surface, [&] { return ready > 0 || failed; }, 20) ||
        failed)
        return "error: " + (failed ? failed->message : std::string("the images never arrived"));
    std::string line = "cached";
    if (!ads::RZDefaultViewController::shared().displayMoreApps(*impression))
        return line + ", error: the presenter refused it";
    line += ", displayed";
    // The entry animation, and the web row's page drawn.
    pumpFor(surface, 0.5);
    // The result is ignored on purpose of the flow: a page that takes longer than 15 seconds does
    // not stop the run.
    pumpUntil(
        surface, [&] { return webRowsDrawn(*view); }, 15);
    pumpFor(surface, 0.3);
    screenshot(surface, dir, "more-apps");
    const double before = view->tableView().contentOffset().y;
    // Starts at y = 650 and ends at y = 350, so the whole gesture stays inside the 768 point
    // height. The second of pumping that follows lets the list settle before its offset is
    // compared.
    drag(surface, window, {512, 650}, 300);
    pumpFor(surface, 1.0);
    if (view->tableView().contentOffset().y <= before)
        return line + ", error: the list did not scroll";
    line += ", scrolled";
    screenshot(surface, dir, "more-apps-scrolled");
    if (click) {
        // A regular row, left of its button.
        plat::ui::TableView& table = view->tableView();
        for (plat::ui::TableViewCell* cell : table.visibleCells()) {
            // Converting to a null view gives window coordinates, the space tap() works in. The
            // position has to be read after the scroll, because the cells have moved.
            const plat::Rect r = cell->convertRectToView(cell->bounds(), nullptr);
            // Regular rows are picked by their exact height of 134, and rows starting at or above
            // y = 100 are passed over. A row at 200 is tapped at (300, 267). If the row height
            // changes, nothing is tapped and the wait below times out.
            if (r.minY() > 100 && r.height() == 134) {
                tap(window, {300, r.minY() + r.height() / 2});
                break;
            }
        }
        if (!pumpUntil(
                surface, [&] { return !clicks.empty(); }, 5))
            return line + ", error: the click never arrived";
        line += ", clicked " + clicks.front().url.value_or("(no link)");
        plat::NotificationCenter::defaultCenter().post(ads::RZNativeMoreAppsView::kResetClickNotification);
    }
    plat::ui::View* closeButton = view->viewWithAccessibilityIdentifier("rzMoreAppsCloseButton");
    if (!closeButton)
        return line + ", error: no close button";
    const plat::Rect close = closeButton->convertRectToView(closeButton->bounds(), nullptr);
    tap(window, {close.minX() + close.width() / 2, close.minY() + close.height() / 2});
    if (!pumpUntil(
            surface, [&] { return closed > 0; }, 5))
        return line + ", error: its close button did nothing";
    // The close callback above just counts, so the dismissal is requested here. The wait then
    // gives the presenter up to 5 seconds to move the impression to its dismissed state.
    ads::RZDefaultViewController::shared().dismissMoreApps(impression);
    pumpUntil(
        surface, [&] { return impression->s == ads::RZImpressionProtocol::Dismissed; }, 5);
    return line + ", closed";
}

std::string showButton(const std::optional<std::string>& dir, bool click, plat::GLSurface& surface,
                       plat::ui::Window& window) {
    // The badge number and the record of opened units live on this particular host type, so it
    // must already be the shared host when the button kind is shown.
    auto* host = dynamic_cast<MoreAppsShowcaseHost*>(&ads::RZPresentationHost::shared());
    if (!host)
        return "error: the showcase's host is not installed";
    auto button = ads::RZMoreAppsButton::moreAppsButtonWithImage(moreGamesIcon(), nullptr, std::nullopt);
    button->setCenter({940, 680});
    window.addSubview(button);
    pumpFor(surface, 0.2);
    // The number is set before the notification is posted, so that code asking the host for it in
    // response reads 12 and not the old value. The same order is used for 3 below.
    host->badge = 12;
    plat::NotificationCenter::defaultCenter().post(ads::RZMoreAppsBadge::kUpdateBadgeNotification);
    pumpFor(surface, 0.3);
    std::string line = button->badgeView().isHidden() ? "error: no badge" : "badge 12";
    screenshot(surface, dir, "more-apps-button");
    host->badge = 3;
    plat::NotificationCenter::defaultCenter().post(ads::RZMoreAppsBadge::kUpdateBadgeNotification);
    pumpFor(surface, 0.3);
    // A one-digit badge is expected to be as wide as it is high. Going from 12 to 3 therefore also
    // checks that the badge shrinks again.
    line += button->badgeView().frame().width() == ads::RZMoreAppsBadge::kHeight ? ", badge 3"
                                                                                 : ", error: badge 3";
    if (click) {
        const plat::Rect r = button->button().convertRectToView(button->button().bounds(), nullptr);
        tap(window, {r.minX() + r.width() / 2, r.minY() + r.height() / 2});
        pumpFor(surface, 0.2);
        // The host appends a location for each request, so the last entry belongs to the most
        // recent press.
        line += host->moreAppsShown.empty() ? ", error: the button opened nothing"
                                            : ", opened at " + host->moreAppsShown.back();
    }
    button->removeFromSuperview();
    return line;
}

} // namespace

bool isMoreAppsKind(const std::string& kind) {
    return kind == "more-apps" || kind == "more-apps-button";
}

// Any kind other than "more-apps" goes to the button run, so callers should ask isMoreAppsKind()
// first.
std::string showMoreAppsKind(const std::string& kind, const std::optional<std::string>& screenshotDir,
                             bool click, plat::GLSurface& surface, plat::ui::Window& window) {
    return kind == "more-apps" ? showList(screenshotDir, click, surface, window)
                               : showButton(screenshotDir, click, surface, window);
}

} // namespace showcase
