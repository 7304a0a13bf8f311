// track_demo: starts the game's ad client against the ad server rz_endpoint names, makes N
// tracking records of known ids (an ad show each, "<prefix>-<i>" where the record keeps its
// location), and quits as the game quits: the application ends, and the answers of the uploads
// under way are awaited for at most 2 s. It prints one line per record once the tracker has
// stored it ("stored <id>"), one per tracking upload's answer, and at the end what it leaves in
// the tracking folder for a later start. A sweep kills it at chosen calls and counts at the
// server what arrived.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "ads/client/RZConfig.h"
#include "ads/client/RZTrack.h"
#include "ads/client/Roriziviva.h"
#include "ads/client/RorizivivaDelegate.h"
#include "ads/net/RZHTTPAPIRequest.h"
#include "ads/net/RZNetworkManager.h"
#include "ads/net/RZPersistenceStore.h"
#include "ads/net/RZRequestLoggingHelper.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/Error.h"
#include "platform/FileManager.h"
#include "platform/RunLoop.h"
#include "platform/StandardStreams.h"
#include "platform/UserDefaults.h"

namespace {

// The game's own identity (game::MainAppDelegate), so that its ad server takes the records.
constexpr const char* kAppId = "6a1c93e0d45b7f28e9c0b113";
constexpr const char* kAppSignature = "3b9e0c7d21a84f56e0d9c3b2a17f48e6d5c0b9a1";
// What the game's end waits for the answers of uploads under way (app/main.cpp).
constexpr double kAnswersGraceSeconds = 2.0;

constexpr int kExitNotStarted = 1;

const char* kUsage = "usage: track_demo [--home DIR] [--records N] [--prefix P] [--wait S]\n"
                     "  --home DIR    keep the client's files under DIR (as PINGPONG_HOME does)\n"
                     "  --records N   make N tracking records (default 20)\n"
                     "  --prefix P    their ids are P-0 to P-<N-1> (default \"r\")\n"
                     "  --wait S      wait at most S seconds for the client's start and for the\n"
                     "                records to be stored (default 20)\n"
                     "The ad server is the environment's rz_endpoint (required: an http or https URL).\n"
                     "Exit status: 0; 1 when the client did not start or store the records in time;\n"
                     "2 for a bad command line.\n";

struct Delegate : ads::RorizivivaDelegate {
    bool respondsTo(ads::RorizivivaCallback) const override { return false; }
};

std::mutex gPrintMutex;
size_t gStored = 0; // guarded by gPrintMutex

void say(const std::string& line) {
    std::lock_guard lock(gPrintMutex);
    plat::writeLine(plat::StandardStream::Output, line);
}

// Runs the main loop until `done` holds or `seconds` pass; false on time-out.
template <typename Done> bool runUntil(Done done, double seconds) {
    const double until = plat::Clock::now() + seconds;
    while (!done()) {
        if (plat::Clock::now() >= until)
            return false;
        plat::RunLoop::main().runFor(0.02);
    }
    return true;
}

// Batches and journals left in the tracking folder.
std::pair<size_t, size_t> keptForLater() {
    const auto names = ads::RZPersistenceStore::namesOfFilesInDirectory(ads::RZTrack::kTrackDirectory);
    size_t batches = 0, journals = 0;
    for (const std::string& name : names.value_or(std::vector<std::string>{})) {
        if (ads::RZTrack::isJournal(name))
            ++journals;
        else if (!ads::RZTrack::skipFile(name))
            ++batches;
    }
    return {batches, journals};
}

std::optional<double> number(const char* text, double least) {
    errno = 0;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (errno != 0 || end == text || *end != '\0' || !(v >= least))
        return std::nullopt;
    return v;
}

} // namespace

int main(int argc, char** argv) {
    // A reader of the output that stops reading or goes (`| head`) drops a line and ends nothing:
    // the records are stored and uploaded as they would have been.
    plat::prepareStandardStreams();
    std::optional<std::string> home;
    long records = 20;
    std::string prefix = "r";
    double wait = 20;
    for (int i = 1; i < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            plat::printLine(plat::StandardStream::Output, "%s", kUsage);
            return 0;
        }
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        const auto refuse = [&](const char* what) {
            plat::printLine(plat::StandardStream::Error, "track_demo: %s %s\n%s", a.c_str(), what, kUsage);
            return 2;
        };
        if (a == "--home") {
            if (!value || !*value)
                return refuse("needs a folder");
            home = value;
        } else if (a == "--records") {
            const auto n = value ? number(value, 0) : std::nullopt;
            if (!n || *n != static_cast<double>(static_cast<long>(*n)) || *n > 100000)
                return refuse("needs a whole number of records, at most 100000");
            records = static_cast<long>(*n);
        } else if (a == "--prefix") {
            if (!value || !*value)
                return refuse("needs a prefix");
            prefix = value;
        } else if (a == "--wait") {
            const auto n = value ? number(value, 0) : std::nullopt;
            if (!n)
                return refuse("needs seconds");
            wait = *n;
        } else {
            plat::printLine(plat::StandardStream::Error, "track_demo: unknown option '%s'\n%s", a.c_str(),
                            kUsage);
            return 2;
        }
    }
    const char* endpoint = std::getenv(ads::RZHTTPAPIRequest::kEndpointOverrideKey);
    if (!endpoint ||
        (std::strncmp(endpoint, "http://", 7) != 0 && std::strncmp(endpoint, "https://", 8) != 0)) {
        plat::printLine(plat::StandardStream::Error,
                        "track_demo: rz_endpoint must name the ad server (an http or https URL)\n%s", kUsage);
        return 2;
    }
    if (home)
        setenv("PINGPONG_HOME", home->c_str(), 1);
    ads::RZHTTPAPIRequest::initEndpointOverride(
        {"track_demo", ads::RZHTTPAPIRequest::kEndpointOverrideKey, endpoint});

    // Each record once the tracker holds it: in its journal, or in memory where the journal
    // could not take it.
    ads::RZTrack::setStoredObserver([](const plat::Value& record) {
        const std::string phylum = record.value("phylum", "");
        if (record.value("event", "") != "ad-show")
            return;
        std::lock_guard lock(gPrintMutex);
        ++gStored;
        plat::writeLine(plat::StandardStream::Output, "stored " + phylum);
    });
    ads::RZRequestLoggingHelper::setResultObserver([](const std::string& path, const plat::Error* error) {
        if (path == ads::RZTrack::kTrackPath)
            say("upload " + path + ": " + (error ? "failed: " + error->localizedDescription() : "ok"));
    });

    // Started as the game starts it, before the application becomes active (which uploads what
    // an earlier start kept).
    auto delegate = std::make_shared<Delegate>();
    ads::Roriziviva::startWithAppId(kAppId, kAppSignature, delegate);
    plat::Application& application = plat::Application::sharedApplication();
    application.launch();
    // Initialized: the server's configuration, with its tracking levels, has been taken in.
    if (!ads::Roriziviva::isSessionStarted() ||
        !runUntil([] { return ads::Roriziviva::isInitialized(); }, wait)) {
        plat::printLine(plat::StandardStream::Output,
                        "track_demo: the ad client did not start against %s in %g s", endpoint, wait);
        std::_Exit(kExitNotStarted);
    }
    say("track_demo: started against " + std::string(endpoint));
    for (long i = 0; i < records; ++i)
        ads::RZTrack::trackAdShow("interstitial", prefix + "-" + std::to_string(i), "ad");
    say("track_demo: " + std::to_string(records) + " record(s) made");
    const bool stored = runUntil(
        [records] {
            std::lock_guard lock(gPrintMutex);
            return gStored >= static_cast<size_t>(records);
        },
        wait);
    int status = 0;
    if (!stored) {
        say("track_demo: not every record was stored in " + std::to_string(wait) + " s");
        status = kExitNotStarted;
    }
    // A game plays on for a while: a batch sealed meanwhile goes up a moment later (the tracker's
    // flush delay), and its answer comes.
    plat::RunLoop::main().runFor(ads::RZTrack::kFlushDelay + 0.5);
    runUntil([] { return ads::RZNetworkManager::requestsInFlight() == 0 && !plat::Clock::anyBusy(); }, wait);

    // The game's end: the application ends (the tracker seals its batch and uploads), then the
    // answers of the uploads under way are taken in for at most 2 s.
    application.terminate(0);
    bool told = false;
    plat::RunLoop::main().perform([&told] { told = true; });
    while (!told)
        plat::RunLoop::main().runOnce(0.01);
    if (!plat::RunLoop::main().servePostedUntil([&] { return application.backgroundTaskCount() == 0; },
                                                kAnswersGraceSeconds))
        say("track_demo: " + std::to_string(application.backgroundTaskCount()) +
            " upload(s) still unanswered at exit; their records go again");
    ads::RZRequestLoggingHelper::setResultObserver(nullptr);
    ads::RZTrack::setStoredObserver(nullptr);
    plat::Clock::drainBusy(10);
    const auto [batches, journals] = keptForLater();
    say("track_demo: " + std::to_string(batches) + " batch(es) and " + std::to_string(journals) +
        " journal(s) kept for a later start");
    plat::UserDefaults::resetStandardUserDefaults();
    // No destructors of statics: the client's threads may still run.
    std::fflush(nullptr);
    std::_Exit(status);
}
