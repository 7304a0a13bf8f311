// The game's own records, run through the game itself (headless, on virtual time, the ad client
// left out and the analytics service out of reach, so only the game's files matter): a career
// match left by the time limit, which books it as lost at the clean end, and a sandbox purchase
// of 1,000 Cogs made through the menus by a script of taps. Each case starts from a home with a
// history, made once by earlier starts of the game: two career matches booked, a purchase
// credited, a name on the arcade board, and a second purchase the store took and the game was
// killed before crediting (owed: the next start credits it). A file set aside and started empty
// shows as history lost. One clean start follows the fault. The ledger reads the preferences, the
// game service's file and the store's files.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>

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
// The clean start after a road's run: on until the main menu has signed in to the game service,
// which takes the submissions a run could not store (120 frames end before it).
const std::vector<std::string> kRecoveryStart{"--headless", "--virtual-clock", "--no-ads", "--seconds", "4"};

// The taps that buy the 1,000 Cogs pack from the main menu (the random taps' store road); the
// store shows its help at the first visit only.
constexpr const char* kFirstPurchaseScript = "5    tap 714 480   # Store\n"
                                             "6.5  tap 773 232   # close the store's help\n"
                                             "7.5  tap 511 745   # Get More Cogs\n"
                                             "9    tap 517 342   # 1,000 Cogs\n"
                                             "10   tap 581 433   # Buy\n";
constexpr const char* kPurchaseScript = "5    tap 714 480   # Store\n"
                                        "7.5  tap 511 745   # Get More Cogs\n"
                                        "9    tap 517 342   # 1,000 Cogs\n"
                                        "10   tap 581 433   # Buy\n";
// The home's purchases: the first credited, the second owed, the road's own the third.
constexpr const char* kCredited = "sandbox-1";
constexpr const char* kOwed = "sandbox-2";
constexpr const char* kTransaction = "sandbox-3";
constexpr long long kPackCogs = 1000;
constexpr int kHistoryMatches = 2;
// The arcade board's entry the home was given.
constexpr const char* kArcadeName = "SWEEP";
constexpr long long kArcadeScore = 12340;

// Both services out of reach: a closed port answers at once.
Variables gameVariables(const std::string& home) {
    return {{"PINGPONG_HOME", home},
            {"PINGPONG_ANALYTICS_URL", "http://127.0.0.1:9"},
            {"rz_endpoint", "http://127.0.0.1:9"}};
}

// The game's own files: the analytics client's (its folder, the installation's keychain) are the
// analytics road's.
bool gameFile(const std::string& path) {
    return path.rfind("Preferences", 0) == 0 || path.rfind("ApplicationSupport/GameService", 0) == 0 ||
           path.rfind("ApplicationSupport/.GameService", 0) == 0 ||
           path.rfind("ApplicationSupport/StoreKit", 0) == 0 || path == "ApplicationSupport" ||
           path == "pingpong.lock";
}

// A home's game files as the ledger reads them.
struct Kept {
    bool prefsRead = false;
    long long matches = 0;                 // the player's row: wins and losses
    long long opponentWins = 0;            // the other rows' wins
    long long careerScore = 0;             // the player's row
    std::optional<long long> serviceScore; // the game service's career leaderboard
    long long cogs = 0;
    std::set<std::string> credits; // the purchases whose credit is on record in the preferences
    std::set<std::string> taken;   // the purchases the store holds (receipt, or unfinished)
    std::set<std::string> owed;    // the purchases in the store's list of unfinished ones
    bool arcadeEntry = false;      // the arcade board holds the home's entry
    bool serviceRead = false;      // the game service's file was read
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
        if (credits.is_object())
            for (const auto& [id, record] : credits.items())
                k.credits.insert(id);
        const plat::Value& arcade = field(*prefs, "Arcade");
        if (arcade.is_array())
            for (const auto& entry : arcade)
                k.arcadeEntry =
                    k.arcadeEntry || (entry.is_object() && entry.value("name", "") == kArcadeName &&
                                      entry.value("score", 0LL) == kArcadeScore);
    }
    if (const auto service = plat::Plist::readFile(home + "/ApplicationSupport/GameService.plist")) {
        k.serviceRead = true;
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
                for (const auto& t : field(v, list)) {
                    const std::string id = t.is_object()   ? t.value("transaction_id", "")
                                           : t.is_string() ? t.get<std::string>()
                                                           : "";
                    if (id.empty())
                        continue;
                    k.taken.insert(id);
                    if (std::string(name) == "transactions")
                        k.owed.insert(id);
                }
    }
    return k;
}

// Whether the shim failed any call of the run other than a read (an open for reading or update,
// a file's bytes read), and how many calls it failed in all.
struct Faults {
    size_t all = 0;
    bool anyWrite = false;
    bool filled = false; // the disk was made full: every write that needs room fails from then on
};

Faults faultsOf(const Run& run) {
    Faults f;
    for (const std::string& line : run.faults()) { // "fault: <call> <path>: <what>"
        const std::string word = line.substr(7, line.find(' ', 7) - 7);
        ++f.all;
        f.anyWrite = f.anyWrite || (word != "read" && word != "update" && word != "data");
        f.filled = f.filled || line.ends_with(": disk filled");
    }
    return f;
}

// What is wrong with a run whatever its road: it hung, crashed, or its sanitizer spoke. `momentary`:
// the run's fault failed one call and no more.
void checkRun(const Run& run, std::vector<Finding>& found, bool momentary = false) {
    if (!run.started)
        found.push_back({Finding::Kind::NotRun, run.what + ": " + run.output});
    else if (run.hung)
        found.push_back({Finding::Kind::Broken, run.what + " did not end in time:\n" + run.tail()});
    else if (run.sanitizerSpoke())
        found.push_back({Finding::Kind::Broken, run.what + ": the sanitizer reported:\n" + run.tail(30)});
    else if (!run.killed && run.status != 0 && !(run.status == 4 && run.says("cannot be used")))
        found.push_back(
            {Finding::Kind::Broken, run.what + " ended with " + run.statusText() + ":\n" + run.tail()});
    // A data folder that "cannot be used" is one nothing can be kept in, not one short of a
    // descriptor for a moment (a shortage that lasts may end the start).
    else if (run.status == 4 && run.shortOfTheMoment() && momentary)
        found.push_back(
            {Finding::Kind::Broken,
             run.what + " refused its data folder for a shortage of the moment:\n" + run.tail(4)});
}

// What the home held before the road's run: its booked matches, its Cogs (the owed purchase not
// yet among them), the career score the game service kept.
struct History {
    int matches = 0;
    long long cogs = 0;
    long long careerScore = 0;
    std::optional<long long> serviceScore;
};

class GameStage : public Stage {
public:
    GameStage(const Programs& p, std::string home, std::string templateHome, History history,
              std::vector<std::string> roadArgs, bool purchase)
        : p_(p), home_(std::move(home)), template_(std::move(templateHome)), history_(history),
          roadArgs_(std::move(roadArgs)), purchase_(purchase) {}

    bool prepare(std::string* why) override {
        std::error_code ec;
        fs::remove_all(home_, ec);
        fs::copy(template_, home_, fs::copy_options::recursive, ec);
        if (ec)
            *why = "cannot copy the prepared home (its starts' output: " + p_.logs +
                   "/game-template.log): " + ec.message();
        return !ec;
    }

    Run road(const Variables& fault) override {
        Variables v = variables();
        v.insert(v.end(), fault.begin(), fault.end());
        runs_.push_back(runProgram("road", game(), roadArgs_, v, p_.timeLimit));
        momentary_ = failsOneCall(fault);
        afterRoad_ = readKept(home_);
        return runs_.back();
    }

    void recover() override {
        for (int i = 1; i <= 2; ++i) {
            runs_.push_back(runProgram("recovery " + std::to_string(i), game(), kRecoveryStart, variables(),
                                       p_.timeLimit));
            if (runs_.back().status == 0)
                break;
        }
    }

    std::vector<Finding> verdict() override {
        std::vector<Finding> found;
        for (const Run& run : runs_)
            checkRun(run, found, &run == &runs_.front() && momentary_);
        if (runs_.empty() || !runs_.front().started)
            return found;
        const Run& road = runs_.front();
        const Kept k = readKept(home_);
        if (!k.prefsRead) {
            found.push_back({Finding::Kind::Lost, "the preferences cannot be read after the clean starts"});
            return found;
        }
        historyVerdict(k, found);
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

    Variables variables() const { return gameVariables(home_); }

    // What the home held before: none of it may be gone after the clean starts, and the owed
    // purchase is credited once.
    void historyVerdict(const Kept& k, std::vector<Finding>& found) const {
        if (k.matches < history_.matches)
            found.push_back({Finding::Kind::Lost, "the home's " + std::to_string(history_.matches) +
                                                      " booked matches: " + std::to_string(k.matches) +
                                                      " left after the clean starts"});
        if (!k.arcadeEntry)
            found.push_back({Finding::Kind::Lost, "the arcade board's entry of the home is gone"});
        for (const char* id : {kCredited, kOwed})
            if (!k.taken.count(id))
                found.push_back(
                    {Finding::Kind::Lost, std::string("the store no longer holds the home's purchase ") + id +
                                              " (its receipt lists every purchase)"});
        if (history_.serviceScore && (!k.serviceRead || !k.serviceScore))
            found.push_back({Finding::Kind::Lost, "the game service's file lost the home's career score"});
        // The Cogs: the home's, the owed purchase's once, the road's purchase's once if the store
        // took it.
        const bool roadTaken = purchase_ && k.taken.count(kTransaction);
        const long long expected = history_.cogs + kPackCogs + (roadTaken ? kPackCogs : 0);
        const std::string balance =
            std::to_string(k.cogs) + " Cogs where " + std::to_string(expected) + " were owed (the home's " +
            std::to_string(history_.cogs) + ", " + std::to_string(kPackCogs) + " of its owed purchase" +
            (roadTaken ? ", " + std::to_string(kPackCogs) + " of the road's" : "") + ")";
        if (k.cogs < expected)
            found.push_back({Finding::Kind::Lost, balance});
        else if (k.cogs > expected && (k.cogs - expected) % kPackCogs == 0 && (!purchase_ || roadTaken))
            found.push_back({Finding::Kind::Twice, "a purchase was credited twice: " + balance});
        else if (k.cogs > expected)
            found.push_back(
                {Finding::Kind::Broken,
                 balance + (purchase_ && !roadTaken ? "; the store holds no purchase of the road" : "")});
    }

    void matchVerdict(const Run& road, const Kept& k, std::vector<Finding>& found) const {
        const int before = history_.matches;
        const bool saidKept = road.says("match: career match quit, kept as lost");
        const bool saidNotSaved = road.says("match: career match quit, lost") && road.says("not saved");
        // (Where the home's matches went, the one the preferences hold may be the road's: that is
        // history lost, below.)
        if (saidKept && (afterRoad_.matches == before || afterRoad_.matches == 0))
            found.push_back({Finding::Kind::FalselyKept,
                             "the run said the match was kept as lost; the preferences did not hold it"});
        // "Not saved" is said of a save that failed, or was refused while the preferences could
        // not be read: the preferences hold nothing of it then.
        if (saidNotSaved && !road.killed && afterRoad_.matches > before)
            found.push_back(
                {Finding::Kind::Broken, "the run said the match was not saved; the preferences held it"});
        if (k.matches > before + 1)
            found.push_back({Finding::Kind::Twice,
                             "the road's match is booked " + std::to_string(k.matches - before) + " times"});
        if (k.matches != k.opponentWins || k.careerScore != -1000 * k.matches)
            found.push_back({Finding::Kind::Lost,
                             "the matches are kept in part: " + std::to_string(k.matches) +
                                 " booked for the player, " + std::to_string(k.opponentWins) +
                                 " for the opponents, career score " + std::to_string(k.careerScore)});
        if (k.matches == before) {
            // A kill before the end's save loses the match under way; a start turned away plays none.
            const bool refused = road.status == 4 && road.says("cannot be used");
            if (saidKept)
                found.push_back(
                    {Finding::Kind::Lost, "the match said kept is not booked after the clean start"});
            else if (!road.killed && !refused && !saidNotSaved)
                found.push_back({Finding::Kind::Lost,
                                 "the match left by the time limit was never booked, and no line said so"});
        }
        // The home's matches were played signed out: the road's match is the first ranked result
        // the game service hears of, with the totals of all of them.
        if (k.matches == before + 1 && k.serviceScore != k.careerScore)
            found.push_back({Finding::Kind::Lost,
                             "the game service's file holds career score " +
                                 (k.serviceScore ? std::to_string(*k.serviceScore) : std::string("none")) +
                                 " for a booked career score of " + std::to_string(k.careerScore)});
    }

    void purchaseVerdict(const Run& road, const Kept& k, std::vector<Finding>& found) const {
        // "Succeed" is said of a purchase once its credit is on record: the owed one's at the
        // start, the road's own after its taps.
        size_t succeeded = 0;
        for (size_t at = 0;
             (at = road.output.find("event SMP_BUY {\"status\":\"succeed\"}", at)) != std::string::npos; ++at)
            ++succeeded;
        const size_t recorded = afterRoad_.credits.count(kOwed) + afterRoad_.credits.count(kTransaction);
        if (succeeded > recorded)
            found.push_back({Finding::Kind::FalselyKept, "the run said " + std::to_string(succeeded) +
                                                             " purchase(s) succeeded; the preferences " +
                                                             "held the credit of " +
                                                             std::to_string(recorded)});
        if (afterRoad_.credits.count(kTransaction) && !k.taken.count(kTransaction))
            found.push_back({Finding::Kind::FalselyKept,
                             "the road's purchase was credited; the store holds no such purchase"});
        // A read that failed once is read again at its next use: a purchase the store took in a
        // start where no write failed is credited in that start, with the owed one.
        const Faults f = faultsOf(road);
        const long long both = history_.cogs + 2 * kPackCogs;
        if (!road.killed && f.all == 1 && !f.anyWrite && !f.filled && afterRoad_.taken.count(kTransaction) &&
            afterRoad_.cogs != both)
            found.push_back(
                {Finding::Kind::Broken,
                 "the store took the purchase; the start that made it left " +
                     std::to_string(afterRoad_.cogs) + " Cogs where " + std::to_string(both) +
                     " were owed, though only one read failed" +
                     (road.says("cannot be recorded") ? " (it said the purchase could not be recorded)"
                                                      : "")});
    }

    const Programs& p_;
    std::string home_, template_;
    History history_;
    std::vector<std::string> roadArgs_;
    bool purchase_;
    std::vector<Run> runs_;
    bool momentary_ = false; // the road's fault failed one call and no more
    Kept afterRoad_;
};

// Makes a home with a history through the game's own starts, once for both game roads: a first
// start; two career matches left by their time limit (booked as lost); a purchase of 1,000 Cogs;
// a name put on the arcade board (the board is typed on, which no script can do: it is written
// into the preferences, and a clean start keeps it); a second purchase whose start is killed
// just after the store's receipt took it (owed). Each step is checked; the first that fails
// leaves no home, and says why in the log.
class GameHistory {
public:
    static GameHistory& shared() {
        static GameHistory history;
        return history;
    }

    // The home (empty when it could not be made) and what it holds.
    std::pair<std::string, History> home(const Programs& p) {
        std::lock_guard lock(mutex_);
        if (!made_) {
            made_ = true;
            path_ = p.work + "/game-template";
            std::string log;
            if (!make(p, log)) {
                std::error_code ec;
                fs::remove_all(path_, ec);
            }
            std::ofstream(p.logs + "/game-template.log") << log;
        }
        return {path_, history_};
    }

    std::string purchaseScript(const Programs& p, bool first = false) {
        std::lock_guard lock(scriptMutex_);
        const std::string path = p.work + (first ? "/first-purchase-taps.txt" : "/purchase-taps.txt");
        if (!fs::exists(path))
            std::ofstream(path) << (first ? kFirstPurchaseScript : kPurchaseScript);
        return path;
    }

private:
    bool make(const Programs& p, std::string& log) {
        fs::create_directories(path_);
        const std::string game = p.build + "/app/pingpong";
        const auto start = [&](const std::string& what, std::vector<std::string> args, Variables more = {}) {
            Variables v = gameVariables(path_);
            v.insert(v.end(), more.begin(), more.end());
            const Run run = runProgram(what, game, args, v, p.timeLimit);
            log += "--- " + what + ", status " + std::to_string(run.status) + "\n" + run.output;
            return run;
        };
        const auto fail = [&](const std::string& why) {
            log = "the home's history could not be made: " + why + "\n" + log;
            return false;
        };
        if (start("first start", kCleanStart).status != 0)
            return fail("its first start failed");
        // Played signed out of the game service: the road's match is the first ranked result it
        // hears of, which its file keeps.
        const std::string signedOut = p.work + "/signed-out.txt";
        std::ofstream(signedOut) << "0 gameservice signin-fail\n";
        for (int i = 0; i < kHistoryMatches; ++i)
            if (start("career match", {"--headless", "--virtual-clock", "--no-ads", "--match", "career",
                                       "--seconds", "3", "--script", signedOut})
                    .status != 0)
                return fail("a career match failed");
        if (readKept(path_).serviceScore)
            return fail("the game service kept a score of the matches played signed out");
        Kept k = readKept(path_);
        if (k.matches != kHistoryMatches)
            return fail(std::to_string(k.matches) + " matches booked, not " +
                        std::to_string(kHistoryMatches));
        const long long firstCogs = k.cogs;
        const std::vector<std::string> firstBuy{"--headless", "--virtual-clock",       "--no-ads",
                                                "--script",   purchaseScript(p, true), "--seconds",
                                                "12"};
        const std::vector<std::string> buy{"--headless",      "--virtual-clock", "--no-ads", "--script",
                                           purchaseScript(p), "--seconds",       "12"};
        if (start("purchase", firstBuy).status != 0)
            return fail("the purchase's start failed");
        k = readKept(path_);
        if (k.cogs != firstCogs + kPackCogs || !k.taken.count(kCredited))
            return fail("the purchase was not credited (" + std::to_string(k.cogs) + " Cogs)");
        if (!giveArcadeEntry(log))
            return fail("the arcade board could not be written");
        if (start("clean start", kCleanStart).status != 0 || !readKept(path_).arcadeEntry)
            return fail("the clean start after the arcade entry did not keep it");
        const Run owed = start(
            "purchase killed", buy,
            {{"LD_PRELOAD", p.shim},
             {"PINGPONG_FAULTS", "rename:" + path_ + "/ApplicationSupport/StoreKit/receipt:0:1:kill-after"}});
        k = readKept(path_);
        if (!owed.killed || !k.owed.count(kOwed) || k.cogs != firstCogs + kPackCogs)
            return fail("the second purchase was not left owed (" + std::to_string(k.cogs) + " Cogs)");
        history_.matches = k.matches;
        history_.cogs = k.cogs;
        history_.careerScore = k.careerScore;
        history_.serviceScore = k.serviceScore;
        return true;
    }

    bool giveArcadeEntry(std::string& log) {
        const std::string path = path_ + "/Preferences/pingpong.plist";
        std::string bytes;
        if (!plat::Paths::readFile(path, bytes))
            return false;
        auto prefs = plat::Plist::parse(bytes);
        if (!prefs || !prefs->is_object())
            return false;
        plat::Value board = plat::Value::array();
        board.push_back(plat::Value{{"name", kArcadeName}, {"score", kArcadeScore}});
        const plat::Value& old = field(*prefs, "Arcade");
        for (size_t i = 0; old.is_array() && i < old.size() && board.size() < 10; ++i)
            board.push_back(old[i]);
        (*prefs)["Arcade"] = board;
        const auto format =
            bytes.starts_with("bplist") ? plat::Plist::Format::Binary : plat::Plist::Format::Xml;
        log += "--- the arcade board given the entry " + std::string(kArcadeName) + "\n";
        return plat::Plist::writeFile(path, *prefs, format);
    }

    std::mutex mutex_, scriptMutex_;
    bool made_ = false;
    std::string path_;
    History history_;
};

class GameRoad : public Road {
public:
    GameRoad(const Programs& p, bool purchase) : p_(p), purchase_(purchase) {}

    std::string name() const override { return purchase_ ? "purchase" : "match"; }
    std::string summary() const override {
        return std::string(purchase_
                               ? "the game buys 1,000 Cogs in its store (a script of taps)"
                               : "the game plays a career match left by its time limit (booked as lost)") +
               ", from a home with matches, Cogs, an arcade board and a purchase owed; then a clean start";
    }
    std::vector<std::string> programs() const override { return {p_.build + "/app/pingpong"}; }
    bool swept(const std::string& path) const override { return gameFile(path); }

    std::unique_ptr<Stage> stage(const std::string& home) override {
        std::vector<std::string> args{"--headless", "--virtual-clock", "--no-ads"};
        if (purchase_)
            args.insert(args.end(),
                        {"--script", GameHistory::shared().purchaseScript(p_), "--seconds", "12"});
        else
            args.insert(args.end(), {"--match", "career", "--seconds", "3"});
        const auto [from, history] = GameHistory::shared().home(p_);
        return std::make_unique<GameStage>(p_, home, from, history, args, purchase_);
    }

private:
    const Programs& p_;
    bool purchase_;
};

// The game's first start as a player has it, with Mesa's shader cache on (the game keeps it in its
// caches): an empty home, the title and main menu for two seconds, then clean starts that read
// what it made. The ledger: no run dies (a mapped cache file on a full disk is a SIGBUS), and the
// home holds a first start's records afterwards.
class FirstStartStage : public Stage {
public:
    FirstStartStage(const Programs& p, std::string home) : p_(p), home_(std::move(home)) {}

    bool prepare(std::string*) override {
        std::error_code ec;
        fs::remove_all(home_, ec);
        fs::create_directories(home_, ec);
        return true;
    }

    Run road(const Variables& fault) override {
        Variables v = variables();
        v.insert(v.end(), fault.begin(), fault.end());
        runs_.push_back(runProgram("road", game(), kFirstStart, v, p_.timeLimit));
        momentary_ = failsOneCall(fault);
        return runs_.back();
    }

    void recover() override {
        for (int i = 1; i <= 2; ++i) {
            runs_.push_back(
                runProgram("recovery " + std::to_string(i), game(), kFirstStart, variables(), p_.timeLimit));
            if (runs_.back().status == 0)
                break;
        }
    }

    std::vector<Finding> verdict() override {
        std::vector<Finding> found;
        for (const Run& run : runs_)
            checkRun(run, found, &run == &runs_.front() && momentary_);
        const Kept k = readKept(home_);
        if (!k.prefsRead)
            found.push_back({Finding::Kind::Lost, "the preferences cannot be read after the clean starts"});
        else if (k.cogs != kFirstCogs)
            found.push_back({Finding::Kind::Broken, "a first start's balance is " +
                                                        std::to_string(kFirstCogs) + " Cogs, not " +
                                                        std::to_string(k.cogs)});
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
    static constexpr long long kFirstCogs = 5;
    inline static const std::vector<std::string> kFirstStart{"--headless", "--virtual-clock", "--no-ads",
                                                             "--seconds", "2"};

    std::string game() const { return p_.build + "/app/pingpong"; }
    Variables variables() const {
        Variables v = gameVariables(home_);
        v.push_back({"-MESA_SHADER_CACHE_DISABLE", ""});
        return v;
    }

    const Programs& p_;
    std::string home_;
    std::vector<Run> runs_;
    bool momentary_ = false; // the road's fault failed one call and no more
};

class FirstStartRoad : public Road {
public:
    explicit FirstStartRoad(const Programs& p) : p_(p) {}
    std::string name() const override { return "first-start"; }
    std::string summary() const override {
        return "the game's first start with Mesa's shader cache on, then clean starts";
    }
    std::vector<std::string> programs() const override { return {p_.build + "/app/pingpong"}; }
    bool swept(const std::string& path) const override {
        return gameFile(path) || path.rfind("Caches/mesa_shader_cache", 0) == 0 || path == "Caches";
    }
    std::unique_ptr<Stage> stage(const std::string& home) override {
        return std::make_unique<FirstStartStage>(p_, home);
    }

private:
    const Programs& p_;
};

} // namespace

std::unique_ptr<Road> firstStartRoad(const Programs& programs) {
    return std::make_unique<FirstStartRoad>(programs);
}

std::unique_ptr<Road> matchRoad(const Programs& programs) {
    return std::make_unique<GameRoad>(programs, false);
}

std::unique_ptr<Road> purchaseRoad(const Programs& programs) {
    return std::make_unique<GameRoad>(programs, true);
}

} // namespace sweep
