// artgen DIR: draws every image of the catalog into DIR. Deterministic: the same program always
// writes the same bytes. Images are independent, so a few threads share the work.
#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ArtCatalog.h"
#include "ImageWriter.h"
#include "Painters.h"

namespace {

using namespace artgen;

// Picks the painter by family alone; where families share a painter, it has to tell them apart
// itself from the ArtFile, as paintTable and paintNet do by testing f.family. There is no default
// label, so a family without a case here would leave the canvas as it was constructed and generate
// would see no cairo error. A new family therefore needs its case in this switch.
void paint(Canvas& c, const ArtFile& f) {
    switch (f.family) {
    case Family::Flag:
        paintFlag(c, f);
        break;
    case Family::BackFlag:
        paintBackFlag(c, f);
        break;
    case Family::FarPaddle:
    case Family::NearPaddle:
        paintPaddle(c, f);
        break;
    case Family::PaddleShadow:
        paintPaddleShadow(c, f);
        break;
    case Family::Star:
        paintStars(c, f);
        break;
    case Family::FlagHighlight:
        paintFlagHighlight(c, f);
        break;
    case Family::ThemedFloor:
    case Family::Floor:
        paintFloor(c, f);
        break;
    // paintTable treats every family other than Family::Table as the arcade table, so a further
    // family routed here would get the upright half.
    case Family::Table:
    case Family::ArcadeTable:
        paintTable(c, f);
        break;
    case Family::H2HFloor:
        paintH2HFloor(c, f);
        break;
    case Family::Net:
    case Family::NetShake:
        paintNet(c, f);
        break;
    case Family::BallFrame:
    case Family::Ball:
    case Family::BallTrans:
    case Family::LifeBall:
        paintBall(c, f);
        break;
    case Family::BallShadow:
        paintBallShadow(c, f);
        break;
    case Family::SmallDigit:
    case Family::BigDigit:
        paintDigit(c, f);
        break;
    case Family::Comma:
        paintComma(c, f);
        break;
    case Family::Multiplier:
        paintMultiplier(c, f);
        break;
    case Family::RingGlow:
    case Family::Ring:
        paintRing(c, f);
        break;
    case Family::ScorePop:
        paintScorePop(c, f);
        break;
    case Family::RingFlash:
        paintRingFlash(c, f);
        break;
    case Family::TitleBackground:
        paintTitleBackground(c, f);
        break;
    case Family::Logo:
        paintLogo(c, f);
        break;
    case Family::OptionsButton:
        paintOptionsButton(c, f);
        break;
    case Family::GearAward:
        paintGearAward(c, f);
        break;
    case Family::TextButton:
    case Family::SmallButton:
        paintTextButton(c, f);
        break;
    case Family::IconButton:
        paintIconButton(c, f);
        break;
    case Family::Arrow:
    case Family::NewsArrow:
        paintArrow(c, f);
        break;
    case Family::Placard:
        paintPlacard(c, f);
        break;
    case Family::PlacardMask:
        paintPlacardMask(c, f);
        break;
    case Family::Shadow:
        paintShadow(c, f);
        break;
    case Family::TitleBall:
        paintTitleBall(c, f);
        break;
    case Family::TitlePaddle:
        paintTitlePaddle(c, f);
        break;
    case Family::SiblingPanel:
        paintSiblingPanel(c, f);
        break;
    case Family::SiblingButton:
        paintSiblingButton(c, f);
        break;
    case Family::MoreGamesButton:
        paintMoreGamesButton(c, f);
        break;
    case Family::MoreGamesIcon:
        paintMoreGamesIcon(c, f);
        break;
    case Family::ScoreBox:
        paintScoreBox(c, f);
        break;
    case Family::StatButton:
        paintStatButton(c, f);
        break;
    case Family::GKNotification:
        paintGKNotification(c, f);
        break;
    case Family::GKIcon:
        paintGKIcon(c, f);
        break;
    // All entries of addStoreArt carry this one family; their kind and frame say which picture is
    // meant.
    case Family::Store:
        paintStoreArt(c, f);
        break;
    case Family::FlagLock:
        paintFlagLock(c, f);
        break;
    case Family::UnlockFlag:
        paintUnlockFlag(c, f);
        break;
    case Family::BlackThing:
        paintBlackThing(c, f);
        break;
    case Family::BlackThingOverlay:
        paintBlackThingOverlay(c, f);
        break;
    case Family::LadderBackground:
        paintLadderBackground(c, f);
        break;
    case Family::Trophy:
    case Family::TrophyOff:
        paintTrophy(c, f);
        break;
    case Family::SelectorArrow:
        paintSelectorArrow(c, f);
        break;
    }
}

// Draws and writes one image, returning an empty string on success and a message otherwise; main
// counts any non-empty result as a failure. Exceptions become messages here because one that
// escaped a pool thread's function would end the whole process through std::terminate.
std::string generate(const std::filesystem::path& dir, const ArtFile& f) {
    try {
        Canvas canvas(f.width, f.height, f.format == Format::PngAlpha);
        paint(canvas, f);
        // A cairo context keeps its first error and ignores later drawing, so one check after
        // painting covers every call made on it.
        cairo_status_t status = cairo_status(canvas.cr());
        if (status != CAIRO_STATUS_SUCCESS)
            return f.name + ": drawing failed: " + cairo_status_to_string(status);
        return writeImage((dir / f.name).string(), canvas, f.format);
    } catch (const std::exception& e) {
        return f.name + ": " + e.what();
    }
}

} // namespace

// Exits with 2 for wrong usage, 1 when the directory or at least one image failed, and 0 when the
// whole catalog was written.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: artgen ASSETS_DIR\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    std::error_code ec;
    // The error_code overload reports failure through ec instead of throwing, and a directory that
    // already exists is no error.
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "artgen: cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
        return 1;
    }
    const std::vector<ArtFile> files = catalog();
    std::atomic<size_t> next{0};
    std::mutex errorsLock;
    std::vector<std::string> errors;
    auto worker = [&] {
        // fetch_add hands each index to exactly one worker, so no image is drawn twice. With 3
        // files and 2 threads, indexes 0 to 2 are drawn, and 3 and 4 each end a worker.
        for (size_t i; (i = next.fetch_add(1)) < files.size();) {
            std::string error = generate(dir, files[i]);
            if (!error.empty()) {
                // Only the shared error list needs the lock; drawing runs outside it, so workers
                // don't wait for each other's images.
                std::lock_guard lock(errorsLock);
                errors.push_back(std::move(error));
            }
        }
    };
    // hardware_concurrency may return 0 when the count is unknown, which the clamp turns into 1;
    // 16 becomes 4.
    const unsigned threads = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    std::vector<std::thread> pool;
    // Counts from 1 because the main thread runs worker too: 4 threads means 3 started here, and 1
    // means none.
    for (unsigned t = 1; t < threads; ++t)
        pool.emplace_back(worker);
    worker();
    // Joining must come before the font caches are released and before errors is read without its
    // lock.
    for (std::thread& t : pool)
        t.join();
    // Release the font caches so leak checkers see a clean exit.
    cairo_debug_reset_static_data();
    // Comes after the cairo reset, since cairo's cached fonts hold fontconfig objects that must be
    // let go first.
    FcFini();
    if (!errors.empty()) {
        // Failures arrive in whatever order the threads finish, so sorting keeps the printed list
        // the same from run to run.
        std::sort(errors.begin(), errors.end());
        for (const std::string& e : errors)
            std::fprintf(stderr, "artgen: %s\n", e.c_str());
        return 1;
    }
    std::printf("artgen: %zu images in %s\n", files.size(), dir.c_str());
    return 0;
}
