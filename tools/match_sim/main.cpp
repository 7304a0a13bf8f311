// match_sim --mode career|arcade|tournament|h2h [--matches N] [--seed S] [--opponent ROW]
//           [--paddle DESIGN] [--difficulty D] [--out FILE] [--render] [--snapshot FRAME:FILE.png]...
// Plays whole matches headless on the virtual clock and prints one JSON line per match. The
// same arguments print the same bytes: each match i is seeded with S + i and starts its clock
// at the same phase. Preferences come from a private, empty home, so a player's stored paddle
// upgrades never change the result.
//
// --render draws every frame with the game's renderer on a headless GL surface; --snapshot
// (repeatable, implies --render) writes the 1024 x 768 landscape screen after FRAME frames,
// counted from the frame drawn as the first match begins (frame 0). Drawing stops after the
// last snapshot; the results are the same with or without it.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>

#include "game/GameGlobals.h"
#include "game/MatchSimulator.h"
#include "game/SpriteRenderer.h"
#include "platform/gfx/GLSurface.h"

namespace {

constexpr const char* kUsage =
    "usage: match_sim --mode career|arcade|tournament|h2h [--matches N] [--seed S] [--opponent ROW]\n"
    "                 [--paddle DESIGN] [--difficulty D] [--out FILE] [--render]\n"
    "                 [--snapshot FRAME:FILE.png]...\n";

bool parseInt(const char* text, long low, long high, long& out) {
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high)
        return false;
    out = value;
    return true;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "match_sim: %s\n%s", message.c_str(), kUsage);
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    game::MatchSetup setup;
    long matches = 1;
    long seed = 1;
    std::string out;
    bool haveMode = false;
    bool render = false;
    std::map<long, std::string> snapshots; // frame -> file
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--render") {
            render = true;
            continue;
        }
        static const char* const kTakesValue[] = {"--mode",   "--matches",    "--seed", "--opponent",
                                                  "--paddle", "--difficulty", "--out",  "--snapshot"};
        if (std::find(std::begin(kTakesValue), std::end(kTakesValue), arg) == std::end(kTakesValue))
            return fail("unknown option " + arg);
        if (i + 1 >= argc)
            return fail("missing value after " + arg);
        const char* value = argv[++i];
        long n = 0;
        if (arg == "--mode") {
            const std::optional<unsigned> mode = game::gameModeNamed(value);
            if (!mode)
                return fail("unknown mode '" + std::string(value) + "'");
            setup.mode = *mode;
            haveMode = true;
        } else if (arg == "--matches") {
            if (!parseInt(value, 1, 100000, n))
                return fail("--matches wants 1..100000, got '" + std::string(value) + "'");
            matches = n;
        } else if (arg == "--seed") {
            if (!parseInt(value, 0, 4294967295L, n))
                return fail("--seed wants 0..4294967295, got '" + std::string(value) + "'");
            seed = n;
        } else if (arg == "--opponent") {
            if (!parseInt(value, 1, 40, n))
                return fail("--opponent wants a roster row 1..40, got '" + std::string(value) + "'");
            setup.opponent = static_cast<int>(n);
        } else if (arg == "--paddle") {
            if (!parseInt(value, 0, 19, n))
                return fail("--paddle wants a design 0..19, got '" + std::string(value) + "'");
            setup.paddle = static_cast<int>(n);
        } else if (arg == "--difficulty") {
            char* end = nullptr;
            const float d = std::strtof(value, &end);
            if (end == value || *end != '\0' || !(d >= 0 && d <= 0.5f))
                return fail("--difficulty wants 0..0.5, got '" + std::string(value) + "'");
            setup.difficulty = d;
        } else if (arg == "--out") {
            out = value;
        } else if (arg == "--snapshot") {
            const std::string spec = value;
            const size_t colon = spec.find(':');
            if (colon == std::string::npos || colon + 1 == spec.size() ||
                !parseInt(spec.substr(0, colon).c_str(), 0, 1000000000L, n))
                return fail("--snapshot wants FRAME:FILE.png, got '" + spec + "'");
            if (!snapshots.emplace(n, spec.substr(colon + 1)).second)
                return fail("two snapshots of frame " + std::to_string(n));
            render = true;
        }
    }
    if (!haveMode)
        return fail("--mode is required");

    // A private home: the simulator reads the paddle preferences, never the player's.
    std::string pattern = (std::filesystem::temp_directory_path() / "match_sim-XXXXXX").string();
    const char* home = mkdtemp(pattern.data());
    if (!home) {
        std::fprintf(stderr, "match_sim: cannot make a temporary home: %s\n", std::strerror(errno));
        return 1;
    }
    setenv("PINGPONG_HOME", home, 1);

    // --out is written to a temporary file beside it and renamed into place at the end.
    const std::string partial = out.empty() ? std::string() : out + ".partial";
    std::ofstream file;
    if (!out.empty()) {
        file.open(partial, std::ios::out | std::ios::trunc);
        if (!file) {
            std::fprintf(stderr, "match_sim: cannot write '%s'\n", partial.c_str());
            return 1;
        }
    }
    std::ostream& sink = out.empty() ? std::cout : file;

    int status = 0;
    {
        game::MatchSimulator simulator;
        std::unique_ptr<plat::GLSurface> surface;
        std::unique_ptr<game::SpriteRenderer> renderer;
        long frame = -1;
        if (render) {
            plat::Error error;
            surface = plat::GLSurface::create({}, &error);
            if (!surface) {
                std::fprintf(stderr, "match_sim: cannot render: %s\n", error.localizedDescription().c_str());
                std::error_code ec;
                std::filesystem::remove_all(home, ec);
                return 1;
            }
            renderer = std::make_unique<game::SpriteRenderer>(*surface, simulator.base());
            renderer->initOpenGl();
            renderer->loadAssets();
            simulator.setRenderer(renderer.get());
            simulator.setFrameObserver([&] {
                ++frame;
                auto it = snapshots.find(frame);
                if (it != snapshots.end()) {
                    plat::Error error;
                    if (!surface->writeScreenshot(it->second, &error)) {
                        std::fprintf(stderr, "match_sim: snapshot of frame %ld: %s\n", frame,
                                     error.localizedDescription().c_str());
                        status = 1;
                    }
                    snapshots.erase(it);
                    if (snapshots.empty())
                        simulator.setRenderer(nullptr); // nothing more to draw
                }
            });
        }
        for (long i = 0; i < matches; ++i) {
            setup.seed = static_cast<uint32_t>(seed + i);
            const game::MatchResult result = simulator.play(setup);
            sink << result.json() << '\n';
            if (result.end == "timeout" || !result.finite)
                status = 1;
        }
        for (const auto& [at, file] : snapshots) {
            std::fprintf(stderr,
                         "match_sim: no snapshot '%s': the run ended after frame %ld, before frame %ld\n",
                         file.c_str(), frame, at);
            status = 1;
        }
        simulator.setFrameObserver(nullptr);
        simulator.setRenderer(nullptr);
        renderer.reset();
    }
    sink.flush();
    std::error_code ec;
    std::filesystem::remove_all(home, ec);
    if (!sink) {
        std::fprintf(stderr, "match_sim: writing the results failed\n");
        if (!partial.empty())
            std::filesystem::remove(partial, ec);
        return 1;
    }
    if (!out.empty()) {
        file.close();
        std::filesystem::rename(partial, out, ec);
        if (ec) {
            std::fprintf(stderr, "match_sim: cannot move '%s' to '%s': %s\n", partial.c_str(), out.c_str(),
                         ec.message().c_str());
            std::filesystem::remove(partial, ec);
            return 1;
        }
    }
    return status;
}
