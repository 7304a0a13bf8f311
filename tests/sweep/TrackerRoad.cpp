// The ad tracker's records, run through track_demo against the loopback ad server with every
// tracking level on. Each case starts from a home made once, whose last start was killed with 10
// records in its journal; the road's start seals that journal, makes 60 records of known ids (a
// batch of 50 is sealed and uploaded while it runs, 10 stay in its journal), then clean starts of
// 50 records each (a new batch, whose upload takes every kept batch along) follow until every
// record owed has arrived. The
// ledger counts the records "/api/track" received by their ids: a record is owed once the
// tracker has stored it (a run killed before that may lose it: reports return at once, by
// design), or, in a run not killed, once it was made.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>

#include "Road.h"
#include "platform/Value.h"
#include "support/AdServer.h"

namespace sweep {
namespace {

constexpr int kRoadRecords = 60;
constexpr int kRecoveryRecords = 50; // a batch of its own, which uploads the kept ones with it
// The game's signature (game::MainAppDelegate), which track_demo signs with.
constexpr const char* kAppSignature = "3b9e0c7d21a84f56e0d9c3b2a17f48e6d5c0b9a1";

// What one run of track_demo said.
struct TrackRun {
    Run run;
    std::vector<std::string> made; // "<prefix>-<i>", once it said it made them
    std::set<std::string> stored;  // said stored
};

// Ids "<prefix>-<n>" said in ranges: "f-0..f-59 template-k-3".
std::string inRanges(std::vector<std::string> ids) {
    const auto split = [](const std::string& id) {
        const size_t dash = id.rfind('-');
        const bool numbered = dash != std::string::npos && dash + 1 < id.size() &&
                              id.find_first_not_of("0123456789", dash + 1) == std::string::npos;
        return numbered ? std::make_pair(id.substr(0, dash + 1), std::stol(id.substr(dash + 1)))
                        : std::make_pair(id, -1L);
    };
    std::sort(ids.begin(), ids.end(),
              [&](const std::string& a, const std::string& b) { return split(a) < split(b); });
    std::string text;
    for (size_t i = 0; i < ids.size();) {
        const auto [prefix, first] = split(ids[i]);
        size_t j = i + 1;
        while (first >= 0 && j < ids.size() && split(ids[j]) == std::make_pair(prefix, first + long(j - i)))
            ++j;
        text += (text.empty() ? "" : " ") + ids[i] + (j - i > 1 ? ".." + ids[j - 1] : "");
        i = j;
    }
    return text;
}

class TrackerStage : public Stage {
public:
    // `label` starts every record's id: a template's records never pass for a case's.
    // `inherited`: records the home's former start stored and never sent, owed too.
    TrackerStage(const Programs& p, std::string home, std::string templateHome, std::string label = "",
                 std::vector<std::string> inherited = {})
        : p_(p), home_(std::move(home)), template_(std::move(templateHome)), label_(std::move(label)),
          inherited_(std::move(inherited)), server_(kAppSignature) {
        plat::Value levels = plat::Value::object();
        for (const char* level : {"system", "session", "error", "debug", "critical"})
            levels[level] = true;
        server_.scriptBody("/api/config",
                           {{"status", 200}, {"message", "ok"}, {"response", {{"trackingLevels", levels}}}});
    }

    bool prepare(std::string* why) override {
        std::error_code ec;
        std::filesystem::remove_all(home_, ec);
        std::filesystem::copy(template_, home_, std::filesystem::copy_options::recursive, ec);
        if (ec)
            *why = "cannot copy the prepared home (the first start's runs: " + p_.logs +
                   "/tracker-template.log): " + ec.message();
        return !ec;
    }

    Run road(const Variables& fault) override { return demo("road", label_ + "f", kRoadRecords, fault).run; }

    void recover() override {
        for (int i = 1; i <= 3 && !owed().empty(); ++i)
            demo("recovery " + std::to_string(i), label_ + "r" + std::to_string(i), kRecoveryRecords, {});
    }

    std::vector<Finding> verdict() override {
        std::vector<Finding> found;
        bool anyKilled = false;
        for (const TrackRun& r : runs_) {
            const Run& run = r.run;
            anyKilled = anyKilled || run.killed || run.hung;
            if (!run.started)
                found.push_back({Finding::Kind::NotRun, run.what + ": " + run.output});
            else if (run.hung)
                found.push_back({Finding::Kind::Broken, run.what + " did not end in time:\n" + run.tail()});
            else if (run.sanitizerSpoke())
                found.push_back(
                    {Finding::Kind::Broken, run.what + ": the sanitizer reported:\n" + run.tail(30)});
            else if (!run.killed && run.status != 0)
                found.push_back({Finding::Kind::Broken,
                                 run.what + " ended with " + run.statusText() + ":\n" + run.tail()});
        }
        const auto lost = owed();
        if (!lost.empty())
            found.push_back({Finding::Kind::Lost,
                             std::to_string(lost.size()) + " record(s) never arrived: " + inRanges(lost)});
        // A batch sent again comes byte for byte as before: where a run was killed its answer may
        // have gone unheard, and a batch whose file could not be removed goes again. A record in
        // two different batches is twice whatever happened.
        const bool removalFailed = std::any_of(runs_.begin(), runs_.end(), [](const TrackRun& r) {
            const auto lines = r.run.faults();
            return std::any_of(lines.begin(), lines.end(),
                               [](const std::string& line) { return line.starts_with("fault: unlink "); });
        });
        const bool repeats = anyKilled || removalFailed;
        std::vector<std::string> twice;
        for (const auto& [id, batches] : arrived())
            if (batches.size() > 1 || (batches.size() == 1 && batches.begin()->second > 1 && !repeats))
                twice.push_back(id + " (" + std::to_string(batches.size()) + " batch(es))");
        if (!twice.empty()) {
            std::string ids;
            for (const auto& id : twice)
                ids += (ids.empty() ? "" : ", ") + id;
            found.push_back(
                {Finding::Kind::Twice, std::to_string(twice.size()) + " record(s) arrived twice: " + ids});
        }
        return found;
    }

    std::string transcript() const override {
        std::string text;
        for (const TrackRun& r : runs_)
            text += "--- " + r.run.what + (r.run.killed ? " (killed)" : "") + ", status " +
                    std::to_string(r.run.status) + "\n" + r.run.output;
        // What the server received, a line a batch: its ad-show records in order.
        text += "--- /api/track\n";
        for (const auto& received : server_.receivedAt("/api/track")) {
            const plat::Value& body = received.body;
            std::string ids;
            size_t others = 0;
            if (body.is_object() && body.contains("track") && body["track"].is_object() &&
                body["track"].contains("events") && body["track"]["events"].is_array())
                for (const auto& e : body["track"]["events"]) {
                    if (e.is_object() && e.value("event", "") == "ad-show")
                        ids += " " + e.value("phylum", "");
                    else
                        ++others;
                }
            text += "batch:" + ids + " (+" + std::to_string(others) + " other records)\n";
        }
        return text;
    }

private:
public:
    // A start killed once the tracker has stored `records` records: they stay in its journal.
    std::vector<std::string> killedStart(const std::string& prefix, int records) {
        const std::string last = "stored " + prefix + "-" + std::to_string(records - 1) + "\n";
        const TrackRun& r = demo("killed start", prefix, records, {}, [last](const std::string& out) {
            return out.find(last) != std::string::npos;
        });
        return r.run.killed ? std::vector<std::string>(r.stored.begin(), r.stored.end())
                            : std::vector<std::string>{};
    }

private:
    const TrackRun& demo(const std::string& what, const std::string& prefix, int records,
                         const Variables& fault,
                         const std::function<bool(const std::string&)>& stopWhen = {}) {
        Variables v{{"PINGPONG_HOME", home_}, {"rz_endpoint", server_.baseURL()}};
        v.insert(v.end(), fault.begin(), fault.end());
        TrackRun r;
        r.run = runProgram(what, p_.build + "/tools/track_demo/track_demo",
                           {"--home", home_, "--records", std::to_string(records), "--prefix", prefix}, v,
                           p_.timeLimit, stopWhen);
        if (r.run.says("track_demo: " + std::to_string(records) + " record(s) made"))
            for (int i = 0; i < records; ++i)
                r.made.push_back(prefix + "-" + std::to_string(i));
        static const std::regex stored(R"((?:^|\n)stored (\S+))");
        const std::string& out = r.run.output;
        for (std::sregex_iterator it(out.begin(), out.end(), stored), end; it != end; ++it)
            r.stored.insert((*it)[1]);
        runs_.push_back(std::move(r));
        return runs_.back();
    }

    // Each record that arrived by its id: how often it came in each distinct batch.
    std::map<std::string, std::map<std::string, int>> arrived() const {
        std::map<std::string, std::map<std::string, int>> ids;
        for (const auto& received : server_.receivedAt("/api/track")) {
            const plat::Value& body = received.body;
            if (!body.is_object() || !body.contains("track") || !body["track"].is_object() ||
                !body["track"].contains("events") || !body["track"]["events"].is_array())
                continue;
            const std::string batch = body["track"]["events"].dump();
            for (const auto& e : body["track"]["events"])
                if (e.is_object() && e.value("event", "") == "ad-show")
                    ++ids[e.value("phylum", "")][batch];
        }
        return ids;
    }

    // The road's records owed that have not arrived: those stored, and all those made when the
    // run was not killed. (A clean start's records serve to send the kept batches along; its
    // last few stay in its journal for a later start.)
    std::vector<std::string> owed() const {
        const auto got = arrived();
        std::vector<std::string> missing;
        for (const std::string& id : inherited_)
            if (!got.count(id))
                missing.push_back(id);
        for (const TrackRun& r : runs_) {
            if (r.run.what != "road")
                continue;
            const bool whole = !r.run.killed && !r.run.hung;
            for (const std::string& id : r.made)
                if ((whole || r.stored.count(id)) && !got.count(id))
                    missing.push_back(id);
        }
        return missing;
    }

    const Programs& p_;
    std::string home_, template_, label_;
    std::vector<std::string> inherited_;
    testsupport::AdServer server_;
    std::vector<TrackRun> runs_;
};

class TrackerRoad : public Road {
public:
    explicit TrackerRoad(const Programs& p) : p_(p) {}
    std::string name() const override { return "tracker"; }
    std::string summary() const override {
        return "track_demo makes 60 tracking records (a batch of 50 uploaded, 10 left), then clean starts";
    }
    std::vector<std::string> programs() const override { return {p_.build + "/tools/track_demo/track_demo"}; }
    bool swept(const std::string& path) const override {
        return path.rfind("Caches/RZTrackDirectory", 0) == 0;
    }
    std::unique_ptr<Stage> stage(const std::string& home) override {
        const std::string from = templateHome();
        return std::make_unique<TrackerStage>(p_, home, from, "", inherited_);
    }

private:
    // An earlier start's home, made once against a server of its own: the client's configuration
    // and session are stored, and its records delivered.
    std::string templateHome() {
        std::lock_guard lock(mutex_);
        const std::string home = p_.work + "/tracker-template";
        if (!made_) {
            made_ = true;
            TrackerStage first(p_, home, home, "template-");
            std::filesystem::create_directories(home);
            const Run run = first.road({});
            first.recover();
            auto found = first.verdict();
            // Its last start killed with records in the journal, owed by every case.
            inherited_ = first.killedStart("template-k", 10);
            if (inherited_.size() != 10)
                found.push_back(
                    {Finding::Kind::NotRun, "the last start was not killed with its 10 records stored"});
            if (run.status != 0 || !found.empty()) {
                std::filesystem::remove_all(home); // each case then says it cannot prepare
                std::ofstream log(p_.logs + "/tracker-template.log");
                for (const Finding& f : found)
                    log << kindName(f.kind) << ": " << f.what << "\n";
                log << first.transcript();
            }
        }
        return home;
    }

    const Programs& p_;
    std::mutex mutex_;
    bool made_ = false;
    std::vector<std::string> inherited_;
};

} // namespace

std::unique_ptr<Road> trackerRoad(const Programs& programs) {
    return std::make_unique<TrackerRoad>(programs);
}

} // namespace sweep
