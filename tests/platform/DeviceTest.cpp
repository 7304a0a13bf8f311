// Device facts read from the system's files, on fixtures of those files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/Device.h"

namespace fs = std::filesystem;

// Each case writes a small tree of cpuN/topology folders and has the count made from it, so the
// result does not depend on the machine that runs the test.
TEST(DeviceTest, PhysicalProcessorsAreCoresNotHardwareThreads) {
    using Topology =
        std::vector<std::pair<int, int>>; // (package, core) of cpu0, cpu1, ...; (-1, -1): offline
    struct Case {
        const char* what;
        Topology cpus;
        int cores;
    };
    // The first case has eight processors but four distinct pairs, as cpu4 to cpu7 repeat those of
    // cpu0 to cpu3. Counting core numbers alone would give 2, because both packages number their
    // cores from 0.
    const Case cases[] = {
        {"two packages of two cores of two threads each",
         {{0, 0}, {0, 1}, {1, 0}, {1, 1}, {0, 0}, {0, 1}, {1, 0}, {1, 1}},
         4},
        {"a thread a core", {{0, 0}, {0, 1}, {0, 2}}, 3},
        {"an offline processor has no topology", {{0, 0}, {-1, -1}}, 1},
    };
    const std::string root = std::string(getenv("PINGPONG_HOME")) + "/cpu";
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = root + std::to_string(n++);
        fs::create_directories(folder / "cpufreq"); // the folder holds more than processors
        for (size_t i = 0; i < c.cpus.size(); ++i) {
            const fs::path cpu = folder / ("cpu" + std::to_string(i));
            fs::create_directories(cpu);
            // The cpuN folder stays, but without topology files, and must add nothing to the
            // count.
            if (c.cpus[i].first < 0)
                continue;
            fs::create_directories(cpu / "topology");
            std::ofstream(cpu / "topology" / "physical_package_id") << c.cpus[i].first << "\n";
            std::ofstream(cpu / "topology" / "core_id") << c.cpus[i].second << "\n";
        }
        EXPECT_EQ(plat::Device::physicalProcessorCount(folder.string()), c.cores);
    }
    // A folder that does not exist gives 0 rather than an exception.
    EXPECT_EQ(plat::Device::physicalProcessorCount(root + "-missing"), 0);
}
