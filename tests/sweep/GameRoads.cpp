// The game's own records, run through the game itself (headless, on virtual time, the ad client
// left out and the analytics service out of reach, so only the game's files matter): a career
// match left by the time limit, which books it as lost at the clean end, and a sandbox purchase
// of 1,000 Cogs made through the menus by a script of taps. Each case starts from a home an
// earlier start made (a template made once per road); one clean start follows the fault. The
// ledger reads the preferences, the game service's file and the store's files.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>

#include "Road.h"
#include "platform/Paths.h"
#include "platform/Plist.h"
#include "platform/Value.h"

namespace sweep {
namespace {

namespace fs = std::filesystem;

// A clean start that plays nothing: the store delivers what it holds unfinished, the
// preferences are read and written again.
const std::vector<std::string> kCleanStart{"--headless", "--virtual-clock", "--no-ads", "--frames", "120"};

// The taps that buy the 1,000 Cogs pack from the main menu (the random taps' store road).
constexpr const char* kPurchaseScript = "5    tap 714 480   # Store\n"
                                        "6.5  tap 773 232   # close the store's help\n"
                                        "7.5  tap 511 745   # Get More Cogs\n"
                                        "9    tap 517 342   # 1,000 Cogs\n"
                                        "10   tap 581 433   # Buy\n";
constexpr const char* kTransaction = "sandbox-1"; // the first purchase of a home
constexpr long long kPackCogs = 1000;

// A home's game files as the ledger reads them.
struct Kept {
    bool prefsRead = false;
    long long matches = 0;                 // the player's row: wins and losses
    long long opponentWins = 0;            // the other rows' wins
    long long careerScore = 0;             // the player's row
    std::optional<long long> serviceScore; // the game service's career leaderboard
    long long cogs = 0;
    bool creditRecorded = false; // the purchase's credit record is in the preferences
    bool taken = false;          // the store holds the purchase (receipt, or unfinished)
};

long long sumOf(const plat::Value& row, const char* field) {
    long long total = 0;
    for (int star = 0; star < 5; ++star)
        total += row.value("star" + std::to_string(star) + field, 0LL);
    return total;
}

// `v`'s field `key`, null when it has none.
const plat::Value& field(const plat::Value& v, const char* key) {
    static const plat::Value none;
    if (!v.is_object())
        return none;
    const auto it = v.find(key);
    return it == v.end() ? none : *it;
}

Kept readKept(const std::string& home) {
    Kept k;
    if (const auto prefs = plat::Plist::readFile(home + "/Preferences/pingpong.plist");
        prefs && prefs->is_object()) {
        k.prefsRead = true;
        k.cogs = prefs->value("UpgradePoints", 0LL);
        const plat::Value& rows = field(*prefs, "Countries");
        if (rows.is_array())
            for (size_t i = 0; i < rows.size(); ++i) {
                if (i == 0) {
                    k.matches = sumOf(rows[i], "win") + sumOf(rows[i], "loss");
                    k.careerScore = rows[i].value("careerScore", 0LL);
                } else {
                    k.opponentWins += sumOf(rows[i], "win");
                }
            }
        const plat::Value& credits = field(*prefs, "CogsPurchaseCredits");
        k.creditRecorded = credits.is_object() && credits.contains(kTransaction);
    }
    if (const auto service = plat::Plist::readFile(home + "/ApplicationSupport/GameService.plist")) {
        const plat::Value& scores = field(*service, "scores");
        if (scores.is_object() && scores.contains("KELVOR_SCORE"))
            k.serviceScore = scores.value("KELVOR_SCORE", 0LL);
    }
    for (const char* name : {"receipt", "transactions"}) {
        std::string bytes;
        if (!plat::Paths::readFile(home + "/ApplicationSupport/StoreKit/" + name, bytes))
            continue;
        const plat::Value v = plat::Value::parse(bytes, nullptr, false);
        if (v.is_discarded() || !v.is_object())
            continue;
        for (const char* list : {"in_app", "purchased"})
            if (field(v, list).is_array())
                for (const auto& t : field(v, list))
                    k.taken =
                        k.taken || (t.is_object() ? t.value("transaction_id", "") == kTransaction
                                                  : t.is_string() && t.get<std::string>() == kTransaction);
    }
    return k;
}

// Whether the shim failed any call of the run that writes (a create, a write, a rename, a link, a
// sync, a size change), and how many calls it failed in all.
struct Faults {
    size_t all = 0;
    bool anyWrite = false;
};

Faults faultsOf(const Run& run) {
    Faults f;
    for (size_t at = run.output.rfind("fault: ", 0) == 0 ? 0 : run.output.find("\nfault: ");
         at != std::string::npos; at = run.output.find("\nfault: ", at + 1)) {
        const size_t call = run.output.find("fault: ", at) + 7;
        const std::string word = run.output.substr(call, run.output.find(' ', call) - call);
        ++f.all;
        f.anyWrite = f.anyWrite || (word != "read" && word != "update");
    }
    return f;
}

// What is wrong with a run whatever its road: it hung, crashed, or its sanitizer spoke.
void checkRun(const Run& run, std::vector<Finding>& found) {
    if (!run.started)
        found.push_back({Finding::Kind::NotRun, run.what + ": " + run.output});
    else if (run.hung)
        found.push_back({Finding::Kind::Broken, run.what + " did not end in time:\n" + run.tail()});
    else if (run.sanitizerSpoke())
        found.push_back({Finding::Kind::Broken, run.what + ": the sanitizer reported:\n" + run.tail(30)});
    else if (!run.killed && run.status != 0 && !(run.status == 4 && run.says("cannot be used")))
        found.push_back({Finding::Kind::Broken,
                         run.what + " ended with status " + std::to_string(run.status) + ":\n" + run.tail()});
    // A data folder that "cannot be used" is one nothing can be kept in, not one short of a
    // descriptor.
    else if (run.status == 4 && run.shortOfTheMoment())
        found.push_back(
            {Finding::Kind::Broken,
             run.what + " refused its data folder for a shortage of the moment:\n" + run.tail(4)});
}

class GameStage : public Stage {
public:
    GameStage(const Programs& p, std::string home, std::string templateHome,
              std::vector<std::string> roadArgs, bool purchase)
        : p_(p), home_(std::move(home)), template_(std::move(templateHome)), roadArgs_(std::move(roadArgs)),
          purchase_(purchase) {}

    bool prepare(std::string* why) override {
        std::error_code ec;
        fs::remove_all(home_, ec);
        fs::copy(template_, home_, fs::copy_options::recursive, ec);
        if (ec)
            *why = "cannot copy the prepared home (the first start's output: " + template_ +
                   ".log): " + ec.message();
        return !ec;
    }

    Run road(const Variables& fault) override {
        Variables v = variables();
        v.insert(v.end(), fault.begin(), fault.end());
        runs_.push_back(runProgram("road", game(), roadArgs_, v, p_.timeLimit));
        afterRoad_ = readKept(home_);
        return runs_.back();
    }

    void recover() override {
        for (int i = 1; i <= 2; ++i) {
            runs_.push_back(
                runProgram("recovery " + std::to_string(i), game(), kCleanStart, variables(), p_.timeLimit));
            if (runs_.back().status == 0)
                break;
        }
    }

    std::vector<Finding> verdict() override {
        std::vector<Finding> found;
        for (const Run& run : runs_)
            checkRun(run, found);
        if (runs_.empty() || !runs_.front().started)
            return found;
        const Run& road = runs_.front();
        const Kept k = readKept(home_);
        if (!k.prefsRead) {
            found.push_back({Finding::Kind::Lost, "the preferences cannot be read after the clean starts"});
            return found;
        }
        if (purchase_)
            purchaseVerdict(road, k, found);
        else
            matchVerdict(road, k, found);
        return found;
    }

    std::string transcript() const override {
        std::string text;
        for (const Run& run : runs_)
            text += "--- " + run.what + (run.killed ? " (killed)" : "") + ", status " +
                    std::to_string(run.status) + "\n" + run.output;
        return text;
    }

private:
    std::string game() const { return p_.build + "/app/pingpong"; }

    Variables variables() const {
        // Both services out of reach: a closed port answers at once.
        return {{"PINGPONG_HOME", home_},
                {"PINGPONG_ANALYTICS_URL", "http://127.0.0.1:9"},
                {"rz_endpoint", "http://127.0.0.1:9"}};
    }

    void matchVerdict(const Run& road, const Kept& k, std::vector<Finding>& found) const {
        const bool saidKept = road.says("match: career match quit, kept as lost");
        const bool saidNotSaved = road.says("match: career match quit, lost") && road.says("not saved");
        if (saidKept && afterRoad_.matches == 0)
            found.push_back({Finding::Kind::FalselyKept,
                             "the run said the match was kept as lost; the preferences did not hold it"});
        // "Not saved" is said of a save that failed: none did where the shim failed no write.
        if (saidNotSaved && !road.killed && (afterRoad_.matches > 0 || !faultsOf(road).anyWrite))
            found.push_back({Finding::Kind::Broken,
                             afterRoad_.matches > 0
                                 ? "the run said the match was not saved; the preferences held it"
                                 : "the run said the match was not saved, though no write failed"});
        if (k.matches > 1)
            found.push_back(
                {Finding::Kind::Twice, "the match is booked " + std::to_string(k.matches) + " times"});
        if (k.matches != k.opponentWins || k.careerScore != -1000 * k.matches)
            found.push_back({Finding::Kind::Lost,
                             "the match is kept in part: " + std::to_string(k.matches) +
                                 " booked for the player, " + std::to_string(k.opponentWins) +
                                 " for the opponent, career score " + std::to_string(k.careerScore)});
        if (k.matches == 0) {
            // A kill before the end's save loses the match under way; a start turned away plays none.
            const bool refused = road.status == 4 && road.says("cannot be used");
            if (saidKept)
                found.push_back(
                    {Finding::Kind::Lost, "the match said kept is not booked after the clean start"});
            else if (!road.killed && !refused && !saidNotSaved)
                found.push_back({Finding::Kind::Lost,
                                 "the match left by the time limit was never booked, and no line said so"});
        }
        if (k.matches == 1 && k.serviceScore != k.careerScore)
            found.push_back({Finding::Kind::Lost,
                             "the game service's file holds career score " +
                                 (k.serviceScore ? std::to_string(*k.serviceScore) : std::string("none")) +
                                 " for a booked career score of " + std::to_string(k.careerScore)});
    }

    void purchaseVerdict(const Run& road, const Kept& k, std::vector<Finding>& found) const {
        const bool saidSucceeded = road.says("event SMP_BUY {\"status\":\"succeed\"}");
        if (saidSucceeded && !afterRoad_.creditRecorded)
            found.push_back({Finding::Kind::FalselyKept,
                             "the run said the purchase succeeded; its credit was not in the preferences"});
        constexpr long long kStart = 5; // a first start's balance
        if (k.cogs == kStart + 2 * kPackCogs)
            found.push_back({Finding::Kind::Twice,
                             "the purchase was credited twice (" + std::to_string(k.cogs) + " Cogs)"});
        else if (k.taken && k.cogs == kStart)
            found.push_back({Finding::Kind::Lost, "the store took the purchase; its Cogs never came (" +
                                                      std::to_string(k.cogs) + " Cogs)"});
        else if (!k.taken && k.cogs != kStart)
            found.push_back({Finding::Kind::Broken, "the store holds no purchase, yet the balance is " +
                                                        std::to_string(k.cogs) + " Cogs"});
        else if (k.cogs != kStart && k.cogs != kStart + kPackCogs)
            found.push_back({Finding::Kind::Broken, "the balance is " + std::to_string(k.cogs) + " Cogs"});
        if (saidSucceeded && !k.taken)
            found.push_back(
                {Finding::Kind::FalselyKept, "the run said the purchase succeeded; the store holds none"});
        // A read that failed once is read again at its next use: a purchase the store took in a
        // start where no write failed is credited in that start.
        const Faults f = faultsOf(road);
        if (!road.killed && f.all == 1 && !f.anyWrite && afterRoad_.taken &&
            afterRoad_.cogs != kStart + kPackCogs)
            found.push_back(
                {Finding::Kind::Broken,
                 "the store took the purchase; the start that made it left it uncredited (" +
                     std::to_string(afterRoad_.cogs) + " Cogs), though only one read failed" +
                     (road.says("cannot be recorded") ? " (it said the purchase could not be recorded)"
                                                      : "")});
    }

    const Programs& p_;
    std::string home_, template_;
    std::vector<std::string> roadArgs_;
    bool purchase_;
    std::vector<Run> runs_;
    Kept afterRoad_;
};

class GameRoad : public Road {
public:
    GameRoad(const Programs& p, bool purchase) : p_(p), purchase_(purchase) {}

    std::string name() const override { return purchase_ ? "purchase" : "match"; }
    std::string summary() const override {
        return purchase_ ? "the game buys 1,000 Cogs in its store (a script of taps), then a clean start"
                         : "the game plays a career match left by its time limit (booked as lost), then a "
                           "clean start";
    }
    std::vector<std::string> programs() const override { return {p_.build + "/app/pingpong"}; }
    bool swept(const std::string& path) const override {
        // The game's own files: the analytics client's (its folder, the installation's keychain)
        // are the analytics road's.
        return path.rfind("Preferences", 0) == 0 || path.rfind("ApplicationSupport/GameService", 0) == 0 ||
               path.rfind("ApplicationSupport/.GameService", 0) == 0 ||
               path.rfind("ApplicationSupport/StoreKit", 0) == 0 || path == "ApplicationSupport" ||
               path == "pingpong.lock";
    }

    std::unique_ptr<Stage> stage(const std::string& home) override {
        std::vector<std::string> args{"--headless", "--virtual-clock", "--no-ads"};
        if (purchase_)
            args.insert(args.end(), {"--script", script(), "--seconds", "12"});
        else
            args.insert(args.end(), {"--match", "career", "--seconds", "3"});
        return std::make_unique<GameStage>(p_, home, templateHome(), args, purchase_);
    }

private:
    // An earlier start's home, made once: the first start's files, nothing played.
    std::string templateHome() {
        std::lock_guard lock(mutex_);
        const std::string home = p_.work + "/" + name() + "-template";
        if (!made_) {
            made_ = true;
            std::filesystem::create_directories(home);
            const Run run = runProgram("template", p_.build + "/app/pingpong", kCleanStart,
                                       {{"PINGPONG_HOME", home},
                                        {"PINGPONG_ANALYTICS_URL", "http://127.0.0.1:9"},
                                        {"rz_endpoint", "http://127.0.0.1:9"}},
                                       p_.timeLimit);
            if (run.status != 0) {
                std::filesystem::remove_all(home); // each case then says it cannot prepare
                std::ofstream(home + ".log") << run.output;
            }
        }
        return home;
    }

    std::string script() {
        std::lock_guard lock(mutex_);
        const std::string path = p_.work + "/purchase-taps.txt";
        if (!std::filesystem::exists(path))
            std::ofstream(path) << kPurchaseScript;
        return path;
    }

    const Programs& p_;
    bool purchase_;
    std::mutex mutex_;
    bool made_ = false;
};

} // namespace

std::unique_ptr<Road> matchRoad(const Programs& programs) {
    return std::make_unique<GameRoad>(programs, false);
}

std::unique_ptr<Road> purchaseRoad(const Programs& programs) {
    return std::make_unique<GameRoad>(programs, true);
}

} // namespace sweep
