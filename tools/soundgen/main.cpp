// soundgen: synthesizes the game's sound effects, match music and anthems into an assets folder.
//   soundgen <assets-dir> [file ...]
// With file names (for example "paddle.caf" "anthem7.mp3") only those are written. The output
// depends on nothing but this program, so every run writes the same bytes.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Effects.h"
#include "Music.h"
#include "SoundFile.h"

namespace fs = std::filesystem;
using namespace soundgen;

namespace {

// One output file: its name in the assets folder, which is also what the command line selects by,
// and the deferred synthesis, so that nothing is rendered until a worker takes the job.
struct Job {
    std::string file;
    std::function<Signal()> render;
    double peak;
    Container container;
};

// Longest jobs first, so the workers finish together.
std::vector<Job> allJobs() {
    std::vector<Job> jobs;
    for (const std::string& name : musicLoopNames())
        jobs.push_back({name + ".caf", [name] { return musicLoop(name); }, 0.8, Container::Caf});
    for (int country = 1; country <= kAnthemCount; ++country)
        jobs.push_back({"anthem" + std::to_string(country) + ".mp3", [country] { return anthem(country); },
                        0.8, Container::Mp3});
    // The closure copies the effect's maker and name, and seeds a fresh generator at each render,
    // so the result does not depend on which worker runs it or on what was rendered before.
    for (const Effect& effect : effects())
        jobs.push_back({effect.name + ".caf",
                        [make = effect.make, name = effect.name] {
                            Rng rng(seedFor(name));
                            return make(rng);
                        },
                        effect.peak, Container::Caf});
    return jobs;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: soundgen <assets-dir> [file ...]\n");
        return 2;
    }
    const fs::path dir = argv[1];
    std::vector<Job> jobs = allJobs();
    if (argc > 2) {
        std::set<std::string> wanted(argv + 2, argv + argc);
        // All names are checked before the folder is made or anything rendered, so one misspelt
        // name ends the run with status 2 and writes nothing.
        for (const std::string& name : wanted)
            if (std::none_of(jobs.begin(), jobs.end(), [&](const Job& j) { return j.file == name; })) {
                std::fprintf(stderr, "soundgen: no sound named '%s'\n", name.c_str());
                return 2;
            }
        std::erase_if(jobs, [&](const Job& j) { return !wanted.count(j.file); });
    }
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "soundgen: cannot create %s: %s\n", dir.c_str(), ec.message().c_str());
        return 1;
    }

    std::atomic<size_t> next{0};
    std::mutex failuresLock;
    std::vector<std::string> failures;
    const auto work = [&] {
        // The atomic counter hands each index to exactly one worker; a worker stops when it draws
        // an index past the last job.
        for (size_t i = next++; i < jobs.size(); i = next++) {
            std::string error;
            try {
                const Signal signal = jobs[i].render();
                if (writeSound(dir / jobs[i].file, signal, jobs[i].peak, jobs[i].container, &error))
                    continue;
            } catch (const std::exception& e) {
                // An exception leaving a thread's function would end the whole program, so it is
                // recorded as this job's failure and the worker goes on.
                error = e.what();
            }
            std::lock_guard<std::mutex> lock(failuresLock);
            failures.push_back(jobs[i].file + ": " + error);
        }
    };
    // hardware_concurrency may answer 0 when the count is unknown; the clamp then gives one
    // worker.
    const size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
    std::vector<std::thread> threads;
    // Counting starts at 1 because the main thread works too: with 8 workers and 3 jobs, two
    // threads are started.
    for (size_t w = 1; w < std::min(workers, jobs.size()); ++w)
        threads.emplace_back(work);
    work();
    for (std::thread& t : threads)
        t.join();

    // After the joins the list needs no lock. Sorting makes the report independent of the order in
    // which workers finished.
    std::sort(failures.begin(), failures.end());
    for (const std::string& f : failures)
        std::fprintf(stderr, "soundgen: %s\n", f.c_str());
    return failures.empty() ? 0 : 1;
}
