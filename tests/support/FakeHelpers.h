#pragma once
// Stand-ins for the desktop helpers (xdg-open, xdg-email) in a folder put first on PATH: each
// complains at length on both outputs, as the real ones do when no program takes a link, and
// ends with the status it was given. pumpUntil runs the main queue while such a helper, a real
// process, ends in real time.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

#include "support/VirtualTime.h"

namespace testsupport {

class FakeHelpers {
public:
    FakeHelpers()
        : folder_(std::filesystem::temp_directory_path() / ("helpers-" + std::to_string(getpid()))) {
        std::filesystem::create_directories(folder_);
        const char* path = std::getenv("PATH");
        saved_ = path ? path : "";
        setenv("PATH", (folder_.string() + ":" + saved_).c_str(), 1);
    }
    ~FakeHelpers() {
        setenv("PATH", saved_.c_str(), 1);
        std::filesystem::remove_all(folder_);
    }
    FakeHelpers(const FakeHelpers&) = delete;
    FakeHelpers& operator=(const FakeHelpers&) = delete;

    void add(const std::string& name, int status) {
        const auto path = folder_ / name;
        std::ofstream(path)
            << "#!/bin/sh\nfor i in 1 2 3 4 5 6 7 8 9; do echo noise $i; echo noise $i >&2; done\n"
               "exit "
            << status << "\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }

private:
    std::filesystem::path folder_;
    std::string saved_;
};

// Bounded: about five seconds of real time.
template <typename Done> bool pumpUntil(VirtualTime& time, Done done) {
    for (int i = 0; i < 1000 && !done(); ++i) {
        time.runUntilIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    time.runUntilIdle();
    return done();
}

} // namespace testsupport
