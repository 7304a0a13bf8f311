// analytics_demo: starts the analytics client with an API key against the service named by
// PINGPONG_ANALYTICS_URL (default: the vendor's), logs the events given on the command line,
// pauses the session if asked, and exits as the game does (the session ends and the uploads that
// run are waited for), printing one line per upload, per configuration answer and per callback
// report until both uploaders are idle or the wait runs out, then what it kept for a later start
// and what it could not keep (then it exits with status 1). A second copy on the same home waits
// for the first to end; a home where nothing can be kept is refused at once (status 4).
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "analytics/Reduvo.h"
#include "analytics/ReduvoFolderLock.h"
#include "analytics/ReduvoGlobalVariableStorage.h"
#include "analytics/ReduvoPulseCBReportSender.h"
#include "analytics/ReduvoPulseCallbackAttemptInfo.h"
#include "analytics/ReduvoPulseCallbackReportInfo.h"
#include "analytics/ReduvoPulseCallbackReportManager.h"
#include "analytics/ReduvoPulseEventController.h"
#include "analytics/ReduvoPulseSettings.h"
#include "analytics/ReduvoSession.h"
#include "analytics/ReduvoUtil.h"
#include "analytics/upload/ReduvoDataSender.h"
#include "analytics/upload/ReduvoDataSenderIndex.h"
#include "analytics/upload/ReduvoHttpAsyncTask.h"
#include "analytics/upload/ReduvoNetworkUtil.h"
#include "platform/Application.h"
#include "platform/Clock.h"
#include "platform/Paths.h"
#include "platform/Plist.h"
#include "platform/RunLoop.h"
#include "platform/StandardStreams.h"
#include "platform/Value.h"

namespace {

// The key the game starts its analytics with (menus::MenuViewController::kAnalyticsKey).
constexpr const char* kGameKey = "ZT7RQW2KXB9MNV4PLC8H";

// Exit statuses beyond a bad command line (2).
constexpr int kExitNotKept = 1;        // a report or a callback could be neither sent nor kept
constexpr int kExitFolderUnusable = 4; // nothing can be kept in the home

const char* kUsage =
    "usage: analytics_demo [--key KEY] [--home DIR] [--event NAME[:key=value,...]]... [--remote-config]\n"
    "                      [--end | --pause S] [--wait S]\n"
    "  --key KEY        the API key (default: the game's)\n"
    "  --home DIR       keep the client's files under DIR (as PINGPONG_HOME does)\n"
    "  --event ...      log this event, with parameters after a colon; repeatable\n"
    "  --remote-config  switch remote configuration on\n"
    "  --end            end the session at exit, which sends its report (the default)\n"
    "  --pause S        pause the session for S seconds first\n"
    "  --wait S         wait at most S seconds for the uploads (default 30)\n"
    "The service is PINGPONG_ANALYTICS_URL (reports to URL/aas.do, configuration to\n"
    "URL/sdk/v1/config); without it, the analytics vendor's. A second copy on the same home\n"
    "waits for the first to end. Exit status: 0; 1 when a report or a partner callback could be\n"
    "neither sent nor kept; 2 for a bad command line; 4 when nothing can be kept in the home.\n";

struct Event {
    std::string name;
    plat::Value parameters;
};

std::optional<Event> parseEvent(const std::string& text) {
    Event e;
    const size_t colon = text.find(':');
    e.name = text.substr(0, colon);
    if (e.name.empty())
        return std::nullopt;
    if (colon == std::string::npos)
        return e;
    e.parameters = plat::Value::object();
    size_t at = colon + 1;
    while (at <= text.size()) {
        const size_t comma = std::min(text.find(',', at), text.size());
        const std::string pair = text.substr(at, comma - at);
        const size_t eq = pair.find('=');
        if (eq == std::string::npos || eq == 0)
            return std::nullopt;
        e.parameters[pair.substr(0, eq)] = pair.substr(eq + 1);
        at = comma + 1;
    }
    return e;
}

std::mutex gPrintMutex;
int gOutcomes = 0;
int gConfigurationOutcomes = 0;  // guarded by gPrintMutex
int gCallbackReportOutcomes = 0; // guarded by gPrintMutex

// Where the callback attempts held stand. A retry waiting since before this run counts as still
// to fire (this run's firing of the retries takes each); one this run's own failure scheduled is
// for a later start (it was fired after this run began, so its expiration lies 3 days past that).
struct CallbackAttempts {
    size_t toFire = 0;                   // staged, or waiting since before this run
    size_t out = 0;                      // fired, no outcome heard
    size_t unreported = 0;               // ended, in no report yet
    std::vector<std::string> handedOver; // in a report
    size_t retries = 0;                  // scheduled by this run
};

CallbackAttempts
callbackAttempts(const std::vector<analytics::ReduvoPulseCallbackReportManager::Trigger>& triggers,
                 double runStart) {
    using Attempt = analytics::ReduvoPulseCallbackAttemptInfo;
    CallbackAttempts c;
    for (const auto& t : triggers)
        for (const auto& r : t->callbacks())
            for (const auto& a : r->attempts()) {
                if (!a)
                    continue;
                switch (a->step) {
                case Attempt::kWaiting:
                    if (a->expiration &&
                        *a->expiration - analytics::ReduvoPulseEventController::kExpirationSeconds >=
                            runStart)
                        ++c.retries;
                    else
                        ++c.toFire;
                    break;
                case Attempt::kFired:
                    ++c.out;
                    break;
                case Attempt::kEnded:
                    if (a->logSendState == Attempt::kHandedOver)
                        c.handedOver.push_back(a->key());
                    else
                        ++c.unreported;
                    break;
                default:
                    ++c.toFire;
                }
            }
    return c;
}

double gRunStart = 0; // seconds since 1970

// With remote configuration on: the configuration's answer was heard and applied (or one stored
// by an earlier run serves, and none was asked for), the partner callbacks fired meanwhile have
// their outcomes, and nothing of theirs is left to fire or to upload now (ended attempts the
// report's limits keep back stay for a later report, and so do callback reports once an answer
// to one has been heard, as for the session reports).
bool remoteConfigurationSettled() {
    analytics::Reduvo::getSessionID(); // the session queue has recorded the events logged so far
    auto store = analytics::ReduvoGlobalVariableStorage::sharedInstance();
    {
        std::lock_guard lock(gPrintMutex);
        if (gConfigurationOutcomes == 0 && !analytics::ReduvoPulseSettings::stored())
            return false;
    }
    if (store->pulseRequestPending)
        return false;
    if (analytics::ReduvoPulseSettings::stored() && !store->appInstallProcessDone())
        return false;
    // What the install event staged has been fired and answered.
    if (!analytics::ReduvoPulseEventController::sharedInstance()->waitForFirings(0))
        return false;
    // The outcomes filed so far have made their callback report, if they make one.
    auto manager = analytics::ReduvoPulseCallbackReportManager::sharedInstance();
    manager->drain();
    const auto held = callbackAttempts(manager->triggers(), gRunStart);
    if (held.toFire != 0 || held.out != 0)
        return false;
    {
        std::lock_guard lock(gPrintMutex);
        if (gCallbackReportOutcomes > 0)
            return true;
    }
    const auto callbackReports = analytics::ReduvoPulseCBReportSender::existingInstance();
    return !callbackReports || callbackReports->storedReportCount() == 0;
}

// Neither uploader has an upload running.
bool uploadersIdle() {
    auto reports = analytics::ReduvoDataSender::instance();
    auto callbackReports = analytics::ReduvoPulseCBReportSender::existingInstance();
    return reports && reports->runningTaskCount() == 0 &&
           (!callbackReports || callbackReports->runningTaskCount() == 0);
}

// What a later start finds to do, read from the agent's files once it has shut down: the reports
// stored, and the callback attempts to fire, to report, or in a report not acknowledged.
struct Kept {
    size_t reports = 0;
    size_t callbackAttempts = 0;
};

Kept keptForLater(const std::string& key) {
    auto store = analytics::ReduvoGlobalVariableStorage::sharedInstance();
    store->setApiKey(key);
    Kept kept;
    // Stored by the uploader, and still with the sessions (saved, noted, or in a session's own
    // archive and journal).
    kept.reports =
        analytics::ReduvoDataSender::storedReportsOnDisk() + analytics::ReduvoSession::reportsKeptOnDisk();
    const auto held =
        callbackAttempts(analytics::ReduvoPulseCallbackReportManager::savedTriggers(), gRunStart);
    // Stagings the archive could not take wait in the event journal for the next start.
    kept.callbackAttempts = held.toFire + held.out + held.unreported +
                            analytics::ReduvoPulseCallbackReportManager::attemptsLeftInJournal();
    if (!held.handedOver.empty()) {
        using Index = analytics::ReduvoDataSenderIndex;
        const auto index =
            Index::instantiatedIndexWithIndexFile(analytics::ReduvoPulseCBReportSender::kIndexFileName);
        const auto found =
            index->heldContents(held.handedOver, analytics::ReduvoPulseCBReportSender::dataKey());
        for (const auto& k : held.handedOver) {
            const auto it = found.find(k);
            kept.callbackAttempts += it == found.end() || it->second != Index::Held::Acknowledged ? 1 : 0;
        }
    }
    analytics::ReduvoGlobalVariableStorage::cleanup();
    return kept;
}

} // namespace

int main(int argc, char** argv) {
    using analytics::Reduvo;
    // A reader of the output that stops reading or goes (`| head`) drops a line and ends nothing:
    // what the run keeps and its closing count come as they would have.
    plat::prepareStandardStreams();
    std::string key = kGameKey;
    std::optional<std::string> home;
    std::vector<Event> events;
    bool remoteConfig = false;
    double pause = -1; // seconds; below 0 the session ends instead
    double wait = 30;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc)
                return std::nullopt;
            return std::string(argv[++i]);
        };
        auto seconds = [&](double& out) {
            auto v = value();
            char* end = nullptr;
            const double s = v ? std::strtod(v->c_str(), &end) : -1;
            if (!v || end == v->c_str() || *end || s < 0)
                return false;
            out = s;
            return true;
        };
        double number = 0;
        if (a == "--key") {
            auto v = value();
            if (!v || v->empty())
                return plat::printLine(plat::StandardStream::Error, "analytics_demo: --key needs a key\n%s",
                                       kUsage),
                       2;
            key = *v;
        } else if (a == "--home") {
            home = value();
            if (!home || home->empty())
                return plat::printLine(plat::StandardStream::Error,
                                       "analytics_demo: --home needs a folder\n%s", kUsage),
                       2;
        } else if (a == "--event") {
            auto v = value();
            auto e = v ? parseEvent(*v) : std::nullopt;
            if (!e)
                return plat::printLine(plat::StandardStream::Error,
                                       "analytics_demo: --event NAME or NAME:key=value,...\n%s", kUsage),
                       2;
            events.push_back(std::move(*e));
        } else if (a == "--remote-config") {
            remoteConfig = true;
        } else if (a == "--end") {
            pause = -1;
        } else if (a == "--pause") {
            if (!seconds(number))
                return plat::printLine(plat::StandardStream::Error,
                                       "analytics_demo: --pause needs seconds\n%s", kUsage),
                       2;
            pause = number;
        } else if (a == "--wait") {
            if (!seconds(number))
                return plat::printLine(plat::StandardStream::Error,
                                       "analytics_demo: --wait needs seconds\n%s", kUsage),
                       2;
            wait = number;
        } else if (a == "--help" || a == "-h") {
            plat::printLine(plat::StandardStream::Output, "%s", kUsage);
            return 0;
        } else {
            return plat::printLine(plat::StandardStream::Error, "analytics_demo: unknown option '%s'\n%s",
                                   a.c_str(), kUsage),
                   2;
        }
    }
    if (home)
        setenv("PINGPONG_HOME", home->c_str(), 1);
    // Held to the end, past the agent's own shutdown, so that what is counted as kept is what a
    // later run finds: a second copy on this home waits for this one to end.
    std::string problem;
    const auto folder = analytics::ReduvoFolderLock::acquire(&problem);
    if (!folder)
        return plat::printLine(
                   plat::StandardStream::Error,
                   "analytics_demo: the home %s cannot be used (%s); nothing could be kept or sent\n",
                   plat::Paths::home().c_str(), problem.c_str()),
               kExitFolderUnusable;
    if (const char* base = std::getenv("PINGPONG_ANALYTICS_URL")) {
        auto urls = analytics::ReduvoNetworkUtil::serviceURLsForBase(base);
        if (!urls)
            return plat::printLine(
                       plat::StandardStream::Error,
                       "analytics_demo: PINGPONG_ANALYTICS_URL is not an http or https URL: '%s'\n", base),
                   2;
        Reduvo::setServerURL(urls->report);
        Reduvo::setPulseServerURL(urls->configuration);
        Reduvo::setPulseCBServerURL(urls->callbackReport);
    }
    analytics::ReduvoHttpAsyncTaskClass::setOutcomeObserver(
        [](const std::string& method, const std::string& url, const analytics::ReduvoHTTPResponse& response,
           bool success) {
            const bool upload = url == analytics::ReduvoNetworkUtil::serverURL();
            const bool configuration = url == analytics::ReduvoNetworkUtil::pulseServerUrl();
            const bool callbackReport = url == analytics::ReduvoPulseCBReportSender::reportUrl();
            const char* kind = upload ? "upload" : configuration ? "configuration" : "request";
            std::string outcome;
            if (response.error())
                outcome = "failed: " + response.error()->localizedDescription();
            else
                outcome = std::to_string(response.statusCode()) + (success ? " ok" : " refused") + ", " +
                          std::to_string(response.body().value_or("").size()) + " bytes";
            std::lock_guard lock(gPrintMutex);
            ++gOutcomes;
            if (configuration)
                ++gConfigurationOutcomes;
            if (callbackReport)
                ++gCallbackReportOutcomes;
            plat::printLine(plat::StandardStream::Output, "%s %s %s: %s\n", kind, method.c_str(), url.c_str(),
                            outcome.c_str());
        });
    if (remoteConfig)
        Reduvo::setPulseEnabled(true);

    gRunStart = plat::Clock::wallTime();
    auto& loop = plat::RunLoop::main();
    // A host application that has launched and is in front: the agent starts at once.
    plat::Application::sharedApplication().launch();
    Reduvo::startSession(key);
    loop.runFor(0.1);
    plat::printLine(plat::StandardStream::Output, "session %s started against %s\n",
                    Reduvo::getSessionID().c_str(), analytics::ReduvoNetworkUtil::serverURL().c_str());
    for (const auto& e : events) {
        const int status = Reduvo::logEvent(e.name, e.parameters.is_object() ? &e.parameters : nullptr);
        // What was typed may not be UTF-8: shown as the agent keeps it.
        using analytics::ReduvoUtil;
        const std::string shown =
            e.parameters.is_object() ? ReduvoUtil::valueText(plat::Plist::withValidText(e.parameters)) : "";
        plat::printLine(plat::StandardStream::Output, "event %s%s%s -> %d\n",
                        plat::Plist::validText(e.name).c_str(), shown.empty() ? "" : " ", shown.c_str(),
                        status);
    }
    if (pause >= 0) {
        Reduvo::pauseSession();
        plat::printLine(plat::StandardStream::Output, "session paused for %.1f s\n", pause);
        loop.runFor(pause);
    }

    // Settled: no upload runs, either every stored report went or an outcome has been heard, and
    // with remote configuration its answer and what it fired have run their course.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait);
    const auto left = [&] {
        return std::max(0.0,
                        std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count());
    };
    bool settled = false;
    while (!settled && left() > 0) {
        loop.runFor(0.05);
        auto sender = analytics::ReduvoDataSender::instance();
        int heard;
        {
            std::lock_guard lock(gPrintMutex);
            heard = gOutcomes;
        }
        settled = sender && uploadersIdle() && (sender->storedReportCount() == 0 || heard > 0) &&
                  (!remoteConfig || remoteConfigurationSettled());
    }
    // The game's exit: the session ends, and the uploads it starts or that still run are waited
    // for, so that none is cut off after the service took it and sent again at the next start.
    const bool idle = Reduvo::finishForExit(left()) && settled;
    plat::printLine(plat::StandardStream::Output, "session ended\n");
    const Kept kept = keptForLater(key);
    plat::printLine(plat::StandardStream::Output,
                    "%s; %zu report(s) kept for a later start; %zu callback attempt(s) kept\n",
                    idle ? "uploader idle" : "gave up waiting", kept.reports, kept.callbackAttempts);
    const size_t lost = analytics::ReduvoSession::sessionsNotKept();
    if (lost > 0)
        plat::printLine(plat::StandardStream::Output,
                        "%zu session report(s) could be neither sent nor kept (see the lines above)\n", lost);
    const size_t lostCallbacks = analytics::ReduvoPulseCallbackReportManager::attemptsNotKept();
    if (lostCallbacks > 0)
        plat::printLine(
            plat::StandardStream::Output,
            "%zu partner callback attempt(s) could be neither sent nor kept (see the lines above)\n",
            lostCallbacks);
    analytics::ReduvoHttpAsyncTaskClass::setOutcomeObserver(nullptr);
    return lost > 0 || lostCallbacks > 0 ? kExitNotKept : 0;
}
