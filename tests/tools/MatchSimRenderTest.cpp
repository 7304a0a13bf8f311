// match_sim --render --snapshot as the tooling runs it: each snapshot is the 1024 x 768
// landscape screen of its frame, the match drawn in it, and drawing does not change the result.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/gfx/Image.h"

namespace fs = std::filesystem;

namespace {

struct ProgramRun {
    int status = -1;
    std::string out;
};

// Run as a person runs it from the build tree: without PINGPONG_BUNDLE, so the program finds
// the built art by itself.
ProgramRun matchSim(const std::string& arguments) {
    const std::string command =
        std::string("env -u PINGPONG_BUNDLE '") + MATCH_SIM_PROGRAM + "' " + arguments + " 2>/dev/null";
    ProgramRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe))
        run.out += buffer;
    run.status = pclose(pipe);
    return run;
}

bool exitedWith(int status, int code) {
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

int differingPixels(const plat::Image& a, const plat::Image& b) {
    int n = 0;
    for (int y = 0; y < a.pixelHeight(); y += 2)
        for (int x = 0; x < a.pixelWidth(); x += 2) {
            const plat::RGBA8 p = a.pixel(x, y), q = b.pixel(x, y);
            n += std::abs(p.r - q.r) + std::abs(p.g - q.g) + std::abs(p.b - q.b) > 24;
        }
    return n;
}

TEST(MatchSimRenderTest, SnapshotsAreTheLandscapeScreenOfTheirFramesAndChangeNoResult) {
    const fs::path dir = fs::path(std::getenv("PINGPONG_HOME")) / "snapshots";
    fs::create_directories(dir);
    const fs::path first = dir / "first.png", later = dir / "later.png";
    const ProgramRun rendered = matchSim("--mode career --seed 4 --render --snapshot 1:'" + first.string() +
                                         "' --snapshot 420:'" + later.string() + "'");
    ASSERT_TRUE(exitedWith(rendered.status, 0)) << rendered.out;
    const ProgramRun plain = matchSim("--mode career --seed 4");
    ASSERT_TRUE(exitedWith(plain.status, 0));
    EXPECT_EQ(rendered.out, plain.out);

    const auto a = plat::Image::load(first.string());
    const auto b = plat::Image::load(later.string());
    ASSERT_TRUE(a && b);
    for (const plat::Image* image : {&*a, &*b}) {
        EXPECT_EQ(image->pixelWidth(), 1024);
        EXPECT_EQ(image->pixelHeight(), 768);
        // The blue table top on both sides of the centre line, in front of the net.
        for (int x : {400, 624}) {
            const plat::RGBA8 p = image->pixel(x, 400);
            EXPECT_GT(p.b, p.r + 60) << "table at " << x;
        }
    }
    // The paddles and the ball moved between the two frames.
    EXPECT_GT(differingPixels(*a, *b), 200);
}

TEST(MatchSimRenderTest, SnapshotsPastTheMatchOrMalformedAreRefused) {
    const fs::path dir = fs::path(std::getenv("PINGPONG_HOME"));
    const fs::path late = dir / "late.png";
    const ProgramRun past = matchSim("--mode arcade --snapshot 100000000:'" + late.string() + "'");
    EXPECT_TRUE(exitedWith(past.status, 1));
    EXPECT_FALSE(fs::exists(late));
    for (const char* spec : {"12", "x:a.png", "5:", "-1:a.png"})
        EXPECT_TRUE(exitedWith(matchSim(std::string("--mode arcade --snapshot '") + spec + "'").status, 2))
            << spec;
}

} // namespace
