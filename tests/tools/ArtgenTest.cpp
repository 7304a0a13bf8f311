// The built images: every name the game loads exists with its catalog size and format, the art
// lands where the match camera projects the bodies it stands for, designs differ from each other,
// and the generator writes the same bytes every time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <numeric>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <cairo.h>
#include <jpeglib.h>
#include <png.h>
#include <sys/wait.h>

#include "ArtCatalog.h"
#include "platform/gfx/Image.h"

namespace {

namespace fs = std::filesystem;
using artgen::ArtFile;
using artgen::Family;
using artgen::Format;

fs::path bundle() {
    const char* dir = std::getenv("PINGPONG_BUNDLE");
    return dir ? fs::path(dir) : fs::path();
}

struct Px {
    int r, g, b, a;
    int minRgb() const { return std::min({r, g, b}); }
};

struct Decoded {
    int width = 0, height = 0;
    bool alpha = false; // the file carries an alpha channel
    bool colour = false;
    std::vector<unsigned char> rgba; // straight RGBA, top row first

    Px at(int x, int y) const {
        const unsigned char* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }
};

std::optional<Decoded> decodePng(const fs::path& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return std::nullopt;
    Decoded d;
    d.width = static_cast<int>(image.width);
    d.height = static_cast<int>(image.height);
    d.alpha = image.format & PNG_FORMAT_FLAG_ALPHA;
    d.colour = image.format & PNG_FORMAT_FLAG_COLOR;
    image.format = PNG_FORMAT_RGBA;
    d.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, d.rgba.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return d;
}

struct JpegErrors {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

[[noreturn]] void jpegFail(j_common_ptr cinfo) {
    longjmp(reinterpret_cast<JpegErrors*>(cinfo->err)->jump, 1);
}

// Size and components from the JPEG header.
std::optional<Decoded> jpegHeader(const fs::path& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return std::nullopt;
    jpeg_decompress_struct cinfo{};
    JpegErrors errors{};
    cinfo.err = jpeg_std_error(&errors.mgr);
    errors.mgr.error_exit = jpegFail;
    if (setjmp(errors.jump)) {
        jpeg_destroy_decompress(&cinfo);
        std::fclose(file);
        return std::nullopt;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_stdio_src(&cinfo, file);
    jpeg_read_header(&cinfo, TRUE);
    Decoded d;
    d.width = static_cast<int>(cinfo.image_width);
    d.height = static_cast<int>(cinfo.image_height);
    d.colour = cinfo.num_components == 3;
    jpeg_destroy_decompress(&cinfo);
    std::fclose(file);
    return d;
}

std::vector<char> bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<ArtFile> family(Family f) {
    std::vector<ArtFile> out;
    for (const ArtFile& a : artgen::catalog())
        if (a.family == f)
            out.push_back(a);
    return out;
}

Decoded load(const std::string& name) {
    std::optional<Decoded> d = decodePng(bundle() / name);
    if (!d) {
        ADD_FAILURE() << name << " does not decode";
        return {};
    }
    return *d;
}

// The landscape match camera and the renderer's screen projection, written out again from the
// game's rules (camera at (0, 129.8, 66) looking at (0, 0, 20) as the projection aims it, field
// of view 33 degrees, factors 0.68 and 1.178 about the screen centre (512, 384)), independently
// of the generator.
struct Projected {
    double x, y, depthScale;
};

Projected project(double px, double py, double pz) {
    const double cx = 0, cy = 129.8, cz = 66;
    double lx = 0 - cx, ly = 0 - cy, lz = 20 - cz; // the renderer aims the camera at (0, 0, 20)
    const double lm = std::sqrt(lx * lx + ly * ly + lz * lz);
    lx /= lm, ly /= lm, lz /= lm;
    // back = -look; right = up x back = (-back.y, back.x, 0) normalised; up' = back x right.
    const double bx = -lx, by = -ly, bz = -lz;
    double rx = -by, ry = bx;
    const double rm = std::sqrt(rx * rx + ry * ry);
    rx /= rm, ry /= rm;
    const double ux = -bz * ry, uy = bz * rx, uz = bx * ry - by * rx;
    const double dx = px - cx, dy = py - cy, dz = pz - cz;
    const double vx = rx * dx + ry * dy;
    const double vy = ux * dx + uy * dy + uz * dz;
    const double vz = std::tan(33 * 0.017477367 / 2) * (bx * dx + by * dy + bz * dz);
    return {512 - 0.68 * vx * 512 / vz, 1.178 * vy * 384 / vz + 384, 1 / ((-18.6 - vz) * 0.041 + 1)};
}

// Pixel of a sprite image at a screen point, the sprite being centred on (centreX, centreY).
Px spritePixel(const Decoded& d, double centreX, double centreY, Projected p) {
    const int x = static_cast<int>(std::floor(p.x - (centreX - d.width / 2.0)));
    const int y = static_cast<int>(std::floor(p.y - (centreY - d.height / 2.0)));
    EXPECT_TRUE(x >= 0 && y >= 0 && x < d.width && y < d.height)
        << "(" << x << ", " << y << ") outside the image";
    return d.at(std::clamp(x, 0, d.width - 1), std::clamp(y, 0, d.height - 1));
}

TEST(ArtgenTest, EveryCatalogImageIsBuiltWithItsSizeAndFormat) {
    ASSERT_FALSE(bundle().empty());
    for (const ArtFile& f : artgen::catalog()) {
        SCOPED_TRACE(f.name);
        const fs::path path = bundle() / f.name;
        ASSERT_TRUE(fs::is_regular_file(path));
        const std::optional<Decoded> d = f.format == Format::Jpeg ? jpegHeader(path) : decodePng(path);
        ASSERT_TRUE(d.has_value()) << "does not decode";
        EXPECT_EQ(d->width, f.width);
        EXPECT_EQ(d->height, f.height);
        EXPECT_TRUE(d->colour);
        EXPECT_EQ(d->alpha, f.format == Format::PngAlpha);
        if (f.format == Format::PngAlpha) {
            // An image that claims alpha has transparent parts, or it should have been opaque.
            bool transparent = false;
            for (size_t i = 3; i < d->rgba.size() && !transparent; i += 4)
                transparent = d->rgba[i] < 255;
            EXPECT_TRUE(transparent);
        }
    }
}

// Score digits stand at the renderer's fixed steps: 40 points in a match (small and big digits)
// and 43 in arcade (small). Side by side, no two digits touch and none leave a gap that splits a
// number ("1 0").
TEST(ArtgenTest, ScoreDigitsSitCloseAtTheRenderersStep) {
    ASSERT_FALSE(bundle().empty());
    struct Case {
        const char* pattern;
        int step;
    };
    for (const Case& c : {Case{"gui_%d.png", 40}, Case{"gui_%d.png", 43}, Case{"pp_bignum_%d.png", 40}}) {
        // Ink extent of each digit relative to its cell's centre.
        double left[10], right[10];
        for (int d = 0; d < 10; ++d) {
            char name[32];
            std::snprintf(name, sizeof name, c.pattern, d);
            const std::optional<Decoded> img = decodePng(bundle() / name);
            ASSERT_TRUE(img) << name;
            int minX = img->width, maxX = -1;
            for (int y = 0; y < img->height; ++y)
                for (int x = 0; x < img->width; ++x)
                    if (img->at(x, y).a > 64) {
                        minX = std::min(minX, x);
                        maxX = std::max(maxX, x);
                    }
            ASSERT_GE(maxX, minX) << name;
            left[d] = img->width / 2.0 - minX;
            right[d] = maxX + 1 - img->width / 2.0;
        }
        for (int a = 0; a < 10; ++a)
            for (int b = 0; b < 10; ++b) {
                SCOPED_TRACE(testing::Message() << c.pattern << " step " << c.step << ": " << a << b);
                const double gap = c.step - right[a] - left[b];
                EXPECT_GE(gap, 0);
                EXPECT_LE(gap, 12);
            }
    }
}

// The ladder is centred at y 462 on the 768-high screen with its tournament selector at
// (148, 555), 403 x 55, in it: the whole panel shows, and the selector's arrows sit inside its
// lower strip, darker than the panel around it.
TEST(ArtgenTest, TheLadderShowsWholeWithTheSelectorInsideItsStrip) {
    ASSERT_FALSE(bundle().empty());
    const std::optional<Decoded> ladder = decodePng(bundle() / "ladder-bg.png");
    ASSERT_TRUE(ladder);
    EXPECT_LE(462 + ladder->height / 2.0, 768);
    EXPECT_GE(ladder->height, 555 + 55 + 1);
    const Px panel = ladder->at(700, 600);
    for (const int x : {150, 200, 500, 549})
        for (const int y : {557, 608}) {
            SCOPED_TRACE(testing::Message() << x << ", " << y);
            const Px strip = ladder->at(x, y);
            EXPECT_LT(strip.r + strip.g + strip.b, panel.r + panel.g + panel.b);
        }
}

// The ladder's top flag (91 x 45, centred at (75, 22) as the menus place it) has its upper edge
// on the image's own: nothing of the art may lie along that edge to cut it, and the flag sits on
// the same plate as the flag below it (centred at (75, 80)).
TEST(ArtgenTest, TheLaddersTopFlagStandsWholeOverThePanel) {
    ASSERT_FALSE(bundle().empty());
    const std::optional<Decoded> ladder = decodePng(bundle() / "ladder-bg.png");
    ASSERT_TRUE(ladder);
    for (int y = 0; y < 3; ++y)
        for (int x = 20; x <= 130; ++x) {
            SCOPED_TRACE(testing::Message() << x << ", " << y);
            ASSERT_EQ(ladder->at(x, y).a, 0);
        }
    struct Offset {
        int dx, dy;
    };
    for (const Offset o : {Offset{-47, 0}, Offset{47, 10}, Offset{-47, 20}, Offset{0, 25}, Offset{-40, 25}}) {
        SCOPED_TRACE(testing::Message() << o.dx << ", " << o.dy);
        const Px top = ladder->at(75 + o.dx, 22 + o.dy);
        const Px second = ladder->at(75 + o.dx, 80 + o.dy);
        EXPECT_EQ(std::tie(top.r, top.g, top.b, top.a), std::tie(second.r, second.g, second.b, second.a));
        EXPECT_EQ(top.a, 255);
    }
}

// The sibling game's offer pictures its reward, table 24 as the offer's text and the table's card
// number it (the file's table 23): the white digits on the picture, centred at (830, 390), match
// "24" drawn as the generator draws it, and not "23".
TEST(ArtgenTest, TheSiblingOfferNumbersItsTableAsTheCardsDo) {
    ASSERT_FALSE(bundle().empty());
    const std::optional<plat::Image> overlay = plat::Image::load(bundle() / "zub_overlay.jpg");
    ASSERT_TRUE(overlay);
    constexpr int cx = 830, cy = 390, halfW = 70, halfH = 40;
    // White where the digits' fill is, in a box around their centre.
    auto digits = [&](const char* number) {
        cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 2 * halfW, 2 * halfH);
        cairo_t* cr = cairo_create(surface);
        cairo_select_font_face(cr, "DejaVu Sans", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_BOLD);
        cairo_set_font_size(cr, 44);
        cairo_text_extents_t ext;
        cairo_text_extents(cr, number, &ext);
        cairo_move_to(cr, halfW - ext.x_bearing - ext.width / 2, halfH - ext.y_bearing - ext.height / 2);
        cairo_set_source_rgb(cr, 1, 1, 1);
        cairo_show_text(cr, number);
        cairo_surface_flush(surface);
        std::vector<bool> white;
        const unsigned char* data = cairo_image_surface_get_data(surface);
        const int stride = cairo_image_surface_get_stride(surface);
        for (int y = 0; y < 2 * halfH; ++y)
            for (int x = 0; x < 2 * halfW; ++x)
                white.push_back(data[y * stride + x * 4 + 1] > 200);
        cairo_destroy(cr);
        cairo_surface_destroy(surface);
        return white;
    };
    std::vector<bool> shown;
    for (int y = cy - halfH; y < cy + halfH; ++y)
        for (int x = cx - halfW; x < cx + halfW; ++x) {
            const plat::RGBA8 c = overlay->pixel(x, y);
            shown.push_back(c.r > 200 && c.g > 200 && c.b > 200);
        }
    auto differences = [&](const char* number) {
        const std::vector<bool> drawn = digits(number);
        return std::inner_product(shown.begin(), shown.end(), drawn.begin(), 0, std::plus<>(),
                                  std::not_equal_to<>());
    };
    const int as24 = differences("24");
    const int as23 = differences("23");
    EXPECT_LT(as24 * 2, as23) << as24 << " pixels off \"24\", " << as23 << " off \"23\"";
}

TEST(ArtgenTest, CatalogHoldsTheNamesTheGameLoads) {
    const std::vector<ArtFile> all = artgen::catalog();
    std::set<std::string> names;
    for (const ArtFile& f : all)
        EXPECT_TRUE(names.insert(f.name).second) << "duplicate " << f.name;
    // Written out by hand from the texture table, the title view, the banner and the menus, so a
    // slip in the catalog's name patterns shows here.
    for (const char* name : {"flag0.png",
                             "flag40.png",
                             "paddle0.png",
                             "paddle19.png",
                             "paddle0t.png",
                             "paddle1t.png",
                             "paddle19t.png",
                             "star0.png",
                             "star3.png",
                             "flag-highlight.png",
                             "bg_20.jpg",
                             "bg_21.jpg",
                             "bg_22.jpg",
                             "bg_23.jpg",
                             "pp_floor.jpg",
                             "back_flag1.jpg",
                             "back_flag40.jpg",
                             "table1_0.png",
                             "table1_23.png",
                             "table2_0.png",
                             "table2_23.png",
                             "floorH2H.jpg",
                             "net0_1.png",
                             "net0_2.png",
                             "net23_1.png",
                             "net23_2.png",
                             "ball0_0.png",
                             "ball0_5.png",
                             "ball19_5.png",
                             "ball.png",
                             "balltrans.png",
                             "ballshadow.png",
                             "paddleshadow.png",
                             "gui_0.png",
                             "gui_9.png",
                             "gui_comma.png",
                             "gui_ball.png",
                             "pp_bignum_0.png",
                             "pp_bignum_9.png",
                             "multiplier_1x.png",
                             "multiplier_5x.png",
                             "red_g0.png",
                             "red_g3.png",
                             "green_g0.png",
                             "yellow_g3.png",
                             "redring0.png",
                             "redring5.png",
                             "greenring0.png",
                             "yellowring5.png",
                             "score25_0.png",
                             "score50_3.png",
                             "score100_5.png",
                             "r_ring1.png",
                             "r_ring4.png",
                             "title-background.jpg",
                             "but-options.png",
                             "gear-award.png",
                             "flag-lock.png",
                             "unlock-flag2.png",
                             "unlock-flag40.png",
                             "blackthing.png",
                             "blackthing_overlay.png",
                             "ladder-bg.png",
                             "trophy0.png",
                             "trophy14.png",
                             "trophy-off.png",
                             "but-left.png",
                             "but-right.png"})
        EXPECT_TRUE(names.count(name)) << name;
    // Whole ranges the renderer walks through.
    const std::map<Family, size_t> counts = {
        {Family::Flag, 41},     {Family::FarPaddle, 20},   {Family::NearPaddle, 20},
        {Family::Star, 4},      {Family::ThemedFloor, 4},  {Family::BackFlag, 41},
        {Family::Table, 24},    {Family::ArcadeTable, 24}, {Family::Net, 24},
        {Family::NetShake, 24}, {Family::BallFrame, 120},  {Family::SmallDigit, 10},
        {Family::BigDigit, 10}, {Family::Multiplier, 5},   {Family::RingGlow, 12},
        {Family::Ring, 18},     {Family::ScorePop, 18},    {Family::RingFlash, 4}};
    for (const auto& [f, n] : counts)
        EXPECT_EQ(family(f).size(), n) << static_cast<int>(f);
}

TEST(ArtgenTest, TableNetAndRingsLandWhereTheCameraProjectsThem) {
    const Decoded table = load("table1_0.png");
    ASSERT_GT(table.width, 0);
    // Where the renderer centres these sprites (screen points, y from the top).
    const double tx = 512, ty = 494;
    // Blue surface in the middle of each half; white edge lines just inside the corners.
    for (double y : {-22.0, 22.0}) {
        const Px p = spritePixel(table, tx, ty, project(10, y, 25.0043));
        EXPECT_EQ(p.a, 255);
        EXPECT_GT(p.b, p.r + 60) << "not blue at y " << y;
    }
    for (double sx : {-1.0, 1.0})
        for (double sy : {-1.0, 1.0}) {
            SCOPED_TRACE(testing::Message() << "corner " << sx << ", " << sy);
            const Px in = spritePixel(table, tx, ty, project(sx * 25.1, sy * 45.1, 25.0043));
            EXPECT_EQ(in.a, 255);
            EXPECT_GT(in.minRgb(), 200) << "no white line";
            // Just beyond the side of the table top there is nothing.
            EXPECT_EQ(spritePixel(table, tx, ty, project(sx * 27.5, sy * 40, 25.0043)).a, 0);
        }

    // The net's white tape runs along the top of the net body.
    const Decoded net = load("net0_1.png");
    ASSERT_GT(net.width, 0);
    for (double x : {-20.0, 0.0, 20.0}) {
        const Px tape = spritePixel(net, 512, 314, project(x, 0, 29.2));
        EXPECT_EQ(tape.a, 255);
        EXPECT_GT(tape.minRgb(), 200);
    }

    // Arcade: the upright half fills the net line up to the top of the screen.
    const Decoded arcade = load("table2_0.png");
    ASSERT_GT(arcade.width, 0);
    EXPECT_EQ(spritePixel(arcade, 512, 384, project(10, 0, 45)).a, 255);

    // A waiting ring's outer edge is its hit radius as seen on the upright half.
    const double radius[3] = {4.9976, 3.8078, 2.9748};
    const Projected centre = project(0, 0, 42);
    for (int c = 0; c < 3; ++c) {
        SCOPED_TRACE(artgen::kRingColours[c]);
        const Decoded ring = load(std::string(artgen::kRingColours[c]) + "ring0.png");
        ASSERT_GT(ring.width, 0);
        const double edge = project(radius[c], 0, 42).x - centre.x; // negative: +x is to the left
        const int cx = ring.width / 2, cy = ring.height / 2;
        EXPECT_GT(ring.at(cx - static_cast<int>(std::abs(edge)) + 2, cy).a, 200);
        EXPECT_EQ(ring.at(cx - static_cast<int>(std::abs(edge)) - 3, cy).a, 0);
        EXPECT_EQ(ring.at(cx + 1, cy + 1 + ring.height / 5).a, 0) << "the ring is hollow";
    }
}

TEST(ArtgenTest, BallIsAsWideAsTheBallBodyAtItsDepth) {
    // On screen the sprite is drawn at the depth scale; its width then matches the ball's
    // projected diameter (1.55 in) over the table.
    for (double y : {30.0, 0.0, -30.0}) {
        const Projected c = project(0, y, 32), edge = project(0.7756, y, 32);
        const double screenWidth = 2 * std::abs(edge.x - c.x);
        EXPECT_NEAR(artgen::kBallSize.width * c.depthScale, screenWidth, 2.5) << "ball at y " << y;
    }
    const Decoded ball = load("ball0_0.png");
    ASSERT_GT(ball.width, 0);
    EXPECT_EQ(ball.at(0, 0).a, 0);
    EXPECT_EQ(ball.at(ball.width / 2, ball.height / 2).a, 255);
}

TEST(ArtgenTest, DesignsAreDistinct) {
    for (Family f : {Family::Flag, Family::BackFlag, Family::FarPaddle, Family::NearPaddle, Family::Table,
                     Family::ArcadeTable, Family::Net, Family::ThemedFloor}) {
        std::map<std::vector<char>, std::string> seen;
        for (const ArtFile& a : family(f)) {
            const auto [it, fresh] = seen.emplace(bytes(bundle() / a.name), a.name);
            EXPECT_TRUE(fresh) << a.name << " is the same image as " << it->second;
        }
    }
    // Balls: designs differ, and within a design every frame shows the ball turned further.
    std::set<std::vector<unsigned char>> designs;
    for (int b = 0; b < artgen::kBallDesigns; ++b) {
        std::vector<std::vector<unsigned char>> frames;
        for (int k = 0; k < artgen::kBallFrames; ++k)
            frames.push_back(load("ball" + std::to_string(b) + "_" + std::to_string(k) + ".png").rgba);
        EXPECT_TRUE(designs.insert(frames[0]).second) << "ball design " << b;
        for (int k = 1; k < artgen::kBallFrames; ++k)
            EXPECT_NE(frames[k], frames[k - 1]) << "ball " << b << " frame " << k;
    }
    // The net's shake frame differs from the still net of the same table.
    for (int t = 0; t < artgen::kTableDesigns; ++t)
        EXPECT_NE(bytes(bundle() / ("net" + std::to_string(t) + "_1.png")),
                  bytes(bundle() / ("net" + std::to_string(t) + "_2.png")))
            << t;
}

TEST(ArtgenTest, TwoRunsWriteIdenticalBytes) {
    const char* home = std::getenv("PINGPONG_HOME");
    ASSERT_NE(home, nullptr);
    const fs::path out = fs::path(home) / "artgen-rerun";
    const std::string command = std::string("'") + ARTGEN_PROGRAM + "' '" + out.string() + "' > /dev/null";
    const int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
    for (const ArtFile& f : artgen::catalog()) {
        const std::vector<char> built = bytes(bundle() / f.name);
        ASSERT_FALSE(built.empty()) << f.name;
        EXPECT_TRUE(bytes(out / f.name) == built) << f.name << " differs between runs";
    }
}

TEST(ArtgenTest, GeneratorRefusesAMissingOrUnwritableFolder) {
    const std::string usage = std::string("'") + ARTGEN_PROGRAM + "' > /dev/null 2>&1";
    int status = std::system(usage.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2);
    // A path below a regular file cannot be created.
    const fs::path blocker = fs::path(std::getenv("PINGPONG_HOME")) / "file";
    std::ofstream(blocker) << "x";
    const std::string bad =
        std::string("'") + ARTGEN_PROGRAM + "' '" + (blocker / "assets").string() + "' 2>/dev/null";
    status = std::system(bad.c_str());
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

} // namespace
