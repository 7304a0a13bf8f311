// The player's lasting progress: the "Countries" rows of career and tournament counters with
// each country's lock state, the tournament-achievement flags, the arcade table, the unlocks a
// career win brings and the achievements owed from signed-out play.
//
// Every counter is a signed 32-bit number, stored as such (earlier installs stored them as unsigned
// 32-bit words: both read back alike); sums are taken in 64 bits and wrapped explicitly.
#include <algorithm>
#include <array>
#include <cstdint>

#include "game/GameGlobals.h"
#include "game/MainAppDelegate.h"
#include "game/OpponentRoster.h"
#include "menus/GKAchievementHandler.h"
#include "menus/GKManager.h"
#include "menus/MenuRecords.h"
#include "menus/MenuViewController.h"
#include "platform/Bundle.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"
#include "platform/Value.h"
#include "platform/ui/TextField.h"

namespace menus {

namespace records {

// Tests the unsigned form first, so a word stored as 4294967295 goes through wrap32 and comes back
// as -1. A fraction is cut toward zero before wrapping: 2.9 reads as 2.
int32_t readInt32(const plat::Value& v) {
    if (v.is_number_unsigned())
        return wrap32(static_cast<int64_t>(v.get<uint64_t>()));
    if (v.is_number_integer())
        return wrap32(v.get<int64_t>());
    if (v.is_number_float())
        return wrap32(static_cast<int64_t>(v.get<double>()));
    return 0;
}

// Goes back to the defaults on each call. A caller holding an earlier result does not see rows
// written since, so code that writes and then needs the new state must call this again.
plat::Value storedCountries() {
    plat::Value rows = plat::UserDefaults::standardUserDefaults().arrayForKey(kCountriesKey);
    return rows.is_array() ? rows : plat::Value::array();
}

// The missing-row answer matters to lock checks: slot kIsLocked is then 0, the same as an unlocked
// country. The bounds are tested before rows[index] is touched, so a negative or too large index
// is harmless here.
Row rowFrom(const plat::Value& rows, int index) {
    Row row{};
    if (!rows.is_array() || index < 0 || index >= static_cast<int>(rows.size()) || !rows[index].is_object())
        return row;
    const plat::Value& dict = rows[index];
    for (size_t k = 0; k < kRowKeys.size(); ++k)
        if (auto it = dict.find(kRowKeys[k]); it != dict.end())
            row[k] = readInt32(*it);
    return row;
}

// The range is not checked, so first + count must stay at 37 or below. For example, sumOf(row,
// kStarWin, 5) adds slots 2 to 6, the wins of the five star levels.
int32_t sumOf(const Row& row, int first, int count) {
    int64_t total = 0;
    for (int i = first; i < first + count; ++i)
        total += row[static_cast<size_t>(i)];
    return wrap32(total);
}

} // namespace records

namespace {

using game::GameGlobals;
using namespace records;

constexpr const char* kArcadeKey = "Arcade";
constexpr const char* kTournWins5Key = "TournWins5";
constexpr const char* kTournWins10Key = "TournWins10";
constexpr int kArcadeEntries = 10;

// Writes all 37 keys, so storing the result replaces a row completely. To change one slot and keep
// the others, start from rowFrom and not from an empty Row.
plat::Value rowValue(const Row& row) {
    plat::Value dict = plat::Value::object();
    for (size_t k = 0; k < kRowKeys.size(); ++k)
        dict[kRowKeys[k]] = row[k];
    return dict;
}

// The board has its ten entries from the start. storeArcadeScore adds an eleventh and cuts the
// list back to ten, so the length stays the same from then on.
plat::Value defaultArcade() {
    plat::Value list = plat::Value::array();
    for (int i = 0; i < kArcadeEntries; ++i)
        list.push_back(plat::Value{{"name", ""}, {"score", 0}});
    return list;
}

int starLevelOf(int country) {
    if (country < 0 || country >= game::OpponentRosterSize)
        return 0;
    return game::OpponentRoster[static_cast<size_t>(country)].starLevel;
}

// One reward for beating `country`; a paddle of -1 means the win brings no paddle. Some countries,
// such as 21 and 23, have no entry, and the lookups below then answer -1 or an empty id.
struct Reward {
    int country;
    int paddle;
    const char* achievement;
};
// Keyed by the country that was beaten, not by the one it opens. Beating country 4 finds {4, 4,
// "KELVOR_NOTBAD"}: unlockCountry is called with 5, looks up 5 - 1, and gets paddle 4 and that id.
constexpr std::array<Reward, 29> kRewards = {{
    {1, -1, "KELVOR_UNLOCKFINLAND"},  {2, -1, "KELVOR_UNLOCKMEXICO"},    {3, -1, "KELVOR_UNLOCKCANADA"},
    {4, 4, "KELVOR_NOTBAD"},          {5, -1, "KELVOR_UNLOCKNORWAY"},    {6, -1, "KELVOR_UNLOCKITALY"},
    {7, -1, "KELVOR_UNLOCKENGLAND"},  {8, 5, "KELVOR_ONYOURWAY"},        {9, -1, "KELVOR_UNLOCKBRAZIL"},
    {10, -1, "KELVOR_UNLOCKBELGIUM"}, {11, -1, "KELVOR_UNLOCKDENMARK"},  {12, 6, "KELVOR_MIDDLEOFTHEROAD"},
    {13, -1, "KELVOR_UNLOCKGREECE"},  {14, -1, "KELVOR_UNLOCKFRANCE"},   {15, -1, "KELVOR_UNLOCKSWEDEN"},
    {16, 8, "KELVOR_SHOWOFF"},        {17, -1, "KELVOR_UNLOCKJAPAN"},    {18, -1, "KELVOR_UNLOCKGERMANY"},
    {19, -1, "KELVOR_UNLOCKCHINA"},   {20, 9, "KELVOR_MAKINITLOOKEASY"}, {22, 10, "KELVOR_BREAKMYBONES"},
    {26, 11, "KELVOR_BALLSOFSTEEL"},  {28, 12, "KELVOR_BACKANDFORTH"},   {30, 18, "KELVOR_MADSCIENTIST"},
    {32, 13, "KELVOR_HACANTSEEME"},   {34, 14, "KELVOR_SHARKBAIT"},      {36, 17, "KELVOR_THECRUSHER"},
    {38, 15, "KELVOR_SWEET"},         {40, 16, "KELVOR_BARFPUKE"},
}};

} // namespace

// ---- creating the records -------------------------------------------------------------------

void MenuViewController::initDefaultCountryLocks() {
    // Brings the stored list up to 41 rows without touching the rows already there. With 30 rows
    // stored, rows 30 to 40 are appended, all locked; with 41 or more nothing is written.
    plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults();
    plat::Value rows = storedCountries();
    const int count = static_cast<int>(rows.size());
    if (count >= kCountryRows)
        return;
    // The tournament flags are set only when no row exists, so extending a shorter list keeps what
    // a player has earned. A flag is 1 until earned, -1 when earned while signed out, and 0 once
    // reported.
    if (count == 0) {
        defaults.setUnsigned(kTournWins5Key, 1);
        defaults.setUnsigned(kTournWins10Key, 1);
    }
    for (int n = count; n < kCountryRows; ++n) {
        Row row{};
        row[0] = n;
        // On a new list, row 0 (the player's own totals) and country 1 start open, and the rest
        // are locked. Rows appended to an existing list are locked whatever their number.
        row[kIsLocked] = (count == 0 && n <= 1) ? 0 : 1;
        rows.push_back(rowValue(row));
    }
    defaults.setObject(kCountriesKey, rows);
}

void MenuViewController::initDefaultArcadeScores() {
    plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults();
    plat::Value stored = defaults.arrayForKey(kArcadeKey);
    // An empty stored list counts as missing, so the board gets its default entries in that case
    // too.
    if (!stored.is_array() || stored.empty())
        defaults.setObject(kArcadeKey, defaultArcade());
}

// ---- rows ------------------------------------------------------------------------------------

int MenuViewController::isCountryLocked(int row) {
    // Answers 1 for locked, 0 for open and -1 for opened but not yet reported, so the result is
    // not a plain yes or no.
    return rowFrom(storedCountries(), row)[kIsLocked];
}

void MenuViewController::setCountryIsLocked(int row, int state) {
    Row values = rowFrom(storedCountries(), row);
    // Slot 0 must be set again: for a missing row rowFrom returns zeros, and the write would
    // otherwise land on row 0. With it set, a row of 41 is refused by updateCountryLockList.
    values[0] = row;
    values[kIsLocked] = state;
    updateCountryLockList(values);
}

// The one writer of a row: re-reads the stored array so the writes of one save do not undo
// one another. A row index outside the array is named and nothing is written.
void MenuViewController::updateCountryLockList(const std::array<int32_t, 37>& values) {
    plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults();
    plat::Value rows = storedCountries();
    // The destination comes from slot 0 of the values themselves. A caller that builds a Row by
    // hand has to fill it in, or it overwrites row 0, the player's totals.
    const int index = values[0];
    if (index < 0 || index >= static_cast<int>(rows.size())) {
        plat::logf("menus: no \"Countries\" row %d to write", index);
        return;
    }
    rows[static_cast<size_t>(index)] = rowValue(values);
    defaults.setObject(kCountriesKey, rows);
    defaults.synchronize();
}

// Passes the value through only in the column of its own star level: (2, 2, 7) gives 7, while (2,
// 3, 7) gives 0.
int MenuViewController::getStatValue(int star, int slot, int value) {
    return star == slot ? value : 0;
}

// Two lookups in one. A paddle other than -1 is answered from the switch and the country is
// ignored; with -1 the country is searched in kRewards. Paddles won through a country, such as 4,
// give an empty id in the switch, because their achievement belongs to the country.
std::string MenuViewController::getAchievementCategory(int paddle, int country) {
    if (paddle != -1) {
        switch (paddle) {
        case 2:
            return "KELVOR_FUNWITHFRIENDS";
        case 3:
            return "KELVOR_HAPPYHANDS";
        case 7:
            return "KELVOR_TOURNAMENTNOVICE";
        case 19:
            return "KELVOR_HOARDER";
        default:
            return "";
        }
    }
    for (const Reward& r : kRewards)
        if (r.country == country)
            return r.achievement;
    return "";
}

// Returns -1 both for a reward without a paddle (country 1) and for a country without a reward
// (21). Country 16 gives paddle 8, so the two numbers must not be taken for each other.
int MenuViewController::getPaddleFromCountry(int country) {
    for (const Reward& r : kRewards)
        if (r.country == country)
            return r.paddle;
    return -1;
}

// A country's row is kept from that country's side: bookCareer adds a loss to it when the player
// wins. One loss or more at any star level therefore means the player has beaten that country.
bool MenuViewController::earnedAchievement(int row) {
    Row values = rowFrom(storedCountries(), row);
    int64_t losses = 0;
    for (int s = 0; s < 5; ++s)
        losses += values[kStarLoss + s];
    return losses > 0;
}

// Both scores live in row 0, where bookCareer and bookTourn write them. Any other statsMode gives
// 0.
int MenuViewController::getModeScore() {
    Row row0 = rowFrom(storedCountries(), 0);
    if (GameGlobals.statsMode == 0)
        return row0[kCareerScore];
    if (GameGlobals.statsMode == 1)
        return row0[kTournScore];
    return 0;
}

// ---- paddles ---------------------------------------------------------------------------------

int MenuViewController::paddleState(int paddle) {
    // A missing or malformed entry reads as locked (1). This is the opposite of a missing country
    // row, which reads as 0.
    plat::Value list = plat::UserDefaults::standardUserDefaults().arrayForKey(kPaddlesKey);
    if (!list.is_array() || paddle < 0 || paddle >= static_cast<int>(list.size()) ||
        !list[paddle].is_object())
        return 1;
    auto it = list[paddle].find("isLocked");
    return it == list[paddle].end() ? 1 : readInt32(*it);
}

void MenuViewController::setPaddleState(int paddle, int state) {
    if (paddle < 0 || paddle >= game::PaddleDesignCount)
        return;
    plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults();
    plat::Value list = defaults.arrayForKey(kPaddlesKey);
    if (!list.is_array())
        list = plat::Value::array();
    // Fills the gap up to the requested index so that position and paddleIndex agree. Setting
    // paddle 4 on an empty list first appends paddles 0 to 4 as locked, then replaces entry 4.
    for (int i = static_cast<int>(list.size()); i <= paddle; ++i)
        list.push_back(plat::Value{{"paddleIndex", i}, {"isLocked", 1}});
    list[static_cast<size_t>(paddle)] = plat::Value{{"paddleIndex", paddle}, {"isLocked", state}};
    defaults.setObject(kPaddlesKey, list);
}

// ---- unlocks and results ---------------------------------------------------------------------

// The banner's picture is the unlocked flag or paddle; a missing one leaves the banner without a
// logo (named in the log by image()).
void MenuViewController::notifyUnlock(const std::string& titleKey, const std::string& imageName) {
    bannersShown_.push_back({text(titleKey), imageName});
    GKAchievementHandler::defaultHandler().notifyAchievementTitle(text(titleKey), "", image(imageName));
}

void MenuViewController::playUnlockSound() {
    if (delegate_)
        delegate_->playUnlock();
}

// `state` is the lock state the country had before this call. 1 opens it for the first time, -1
// settles an unlock that was left unreported, and 0 does nothing. The reward belongs to the
// country before it, hence country - 1 in both lookups.
void MenuViewController::unlockCountry(int country, bool bought, int state) {
    GKManager& gk = gkManager();
    const int p = getPaddleFromCountry(country - 1);
    const std::string id = getAchievementCategory(-1, country - 1);
    const bool signedIn = gk.isLoggedIn();
    if (state == 1) {
        // The state to be stored: 0 once the achievement has been reported, otherwise -1. The
        // country and its paddle both receive it, so a paddle won while signed out is marked in
        // the same way.
        int g = -1;
        if (signedIn && !bought) {
            if (!id.empty()) {
                gk.reportAchievementIdentifier(id, 100.0f);
                g = 0;
            }
        } else if (signedIn || bought || p == -1) {
            notifyUnlock("UnlockCountryKey", "unlock-flag" + std::to_string(country));
        } else {
            notifyUnlock("UnlockPaddleKey", "unlock-paddle" + std::to_string(p));
        }
        // A bought country leaves the paddle as it was; that has to be won.
        if (p != -1 && !bought)
            setPaddleState(p, g);
        // Row 40 is the last one. Beating country 40 arrives here as 41: there is no row to open,
        // but paddle 16 has already been given above.
        if (country <= 40) {
            Row row{};
            row[0] = country;
            row[kIsLocked] = g;
            updateCountryLockList(row);
        }
        playUnlockSound();
    } else if (state == -1) {
        if (signedIn) {
            if (!id.empty()) {
                setCountryIsLocked(country, 0);
                gk.reportAchievementIdentifier(id, 100.0f);
                playUnlockSound();
            }
            // Without a paddle the country was all there was to settle. Past this point p is a
            // real paddle index.
            if (p == -1)
                return;
        } else {
            if (p == -1)
                return;
            // Announces the paddle only while it is not yet 0. The write at the end of this branch
            // sets it to 0, so the next win against the same country shows no second banner.
            if (paddleState(p) != 0) {
                notifyUnlock("UnlockPaddleKey", "unlock-paddle" + std::to_string(p));
                playUnlockSound();
            }
        }
        if (paddleState(p) != 0)
            setPaddleState(p, 0);
    }
}

void MenuViewController::saveCareer(int opponentCountry, bool won, int pointsFor, int pointsAgainst) {
    saveCareerStats(opponentCountry, won, pointsFor, pointsAgainst);
}

// Books the match before the board is set up, so the stored rows already include it when
// initCareerStatBoard runs.
void MenuViewController::saveCareerStats(int a, bool won, int pf, int pa) {
    bookCareer(a, won, pf, pa);
    showCareerStats();
}

void MenuViewController::showCareerStats() {
    initCareerStatBoard();
    showStats(0);
}

void MenuViewController::bookCareer(int a, bool won, int pf, int pa) {
    // The star level comes from the global opponentCountry and not from `a`, so that global must
    // still name this match's opponent. The clamp keeps kStarWin + s within slots 2 to 6; a level
    // of 5 would hit slot 7, the first loss counter.
    const int s = std::clamp(starLevelOf(GameGlobals.opponentCountry), 0, 4);
    // These copies are taken before the unlock below writes to the store. That is why both lock
    // states are read again further down before the rows are saved.
    plat::Value rows = storedCountries();
    Row row0 = rowFrom(rows, 0);
    Row rowA = rowFrom(rows, a);
    if (won) {
        const int n = a + 1;
        // Country 41 has no row, so 1 is passed for it, and unlockCountry treats the win over
        // country 40 as a first unlock.
        unlockCountry(n, false, n <= 40 ? rowFrom(rows, n)[kIsLocked] : 1);
    }
    GameGlobals.reviewPromptDue = won ? 1 : 0;

    row0[kStarWin + s] = wrap32(int64_t{row0[kStarWin + s]} + (won ? 1 : 0));
    row0[kStarLoss + s] = wrap32(int64_t{row0[kStarLoss + s]} + (won ? 0 : 1));
    row0[kStarPF + s] = wrap32(int64_t{row0[kStarPF + s]} + pf);
    row0[kStarPA + s] = wrap32(int64_t{row0[kStarPA + s]} + pa);
    // Career totals over all five star levels, with this match already counted.
    int64_t w = 0, l = 0, f = 0, ag = 0;
    for (int i = 0; i < 5; ++i) {
        w += row0[kStarWin + i];
        l += row0[kStarLoss + i];
        f += row0[kStarPF + i];
        ag += row0[kStarPA + i];
    }
    GKManager& gk = gkManager();
    gk.reportScore(wrap32(w), "KELVOR_WINS");
    // 32-bit arithmetic: each product and the sum wrap as the stored value does.
    const int32_t wins = wrap32(wrap32(wrap32((s + 1) * (w - l)) * int64_t{1000}));
    const int32_t points = wrap32(wrap32(wrap32((s + 1) * (f - ag)) * int64_t{100}));
    // Example at star level 2 (s = 2), with 10 wins, 4 losses and 50 more points scored than
    // conceded: 3 * 6 * 1000 = 18000 for wins, 3 * 50 * 100 = 15000 for points, 33000 together.
    const int32_t score = wrap32(int64_t{wins} + points);
    gk.reportScore(score, "KELVOR_SCORE");
    row0[0] = 0;
    // Row 0 was copied before the unlock, so its lock state is taken from the store and not from
    // the old copy.
    row0[kIsLocked] = rowFrom(storedCountries(), 0)[kIsLocked];
    row0[kCareerScore] = score;
    updateCountryLockList(row0);

    // Row 0 holds the player's totals and was just saved; only a real country gets an opponent
    // row.
    if (a > 0) {
        // The opponent's own lock state may have been written by the unlock above.
        rowA[kIsLocked] = rowFrom(storedCountries(), a)[kIsLocked];
        rowA[0] = a;
        // The opponent's row mirrors the match. If the player wins 11 to 7, it gains one loss, 7
        // points for and 11 points against. earnedAchievement relies on this.
        rowA[kStarWin + s] = wrap32(int64_t{rowA[kStarWin + s]} + (won ? 0 : 1));
        rowA[kStarLoss + s] = wrap32(int64_t{rowA[kStarLoss + s]} + (won ? 1 : 0));
        rowA[kStarPF + s] = wrap32(int64_t{rowA[kStarPF + s]} + pa);
        rowA[kStarPA + s] = wrap32(int64_t{rowA[kStarPA + s]} + pf);
        rowA[kCareerScore] = 0;
        updateCountryLockList(rowA);
    }
}

void MenuViewController::saveTourn(int playerCountry, bool won, int pointsFor, int pointsAgainst, int round) {
    saveTournStats(playerCountry, won, pointsFor, pointsAgainst, round);
}

void MenuViewController::saveTournStats(int a, bool won, int pf, int pa, int r) {
    bookTourn(a, won, pf, pa, r);
    if (r >= 1 && r <= 3)
        showTournStats(won);
}

// A won match goes on to the ladder instead (MenuLadder).
void MenuViewController::showTournStats(bool stillIn) {
    initTournStatBoard();
    if (!stillIn)
        showStats(1);
}

// Adds one match to the row of the player's country and rebuilds the tournament part of row 0 as
// the sum over all countries. Unlike bookCareer, the row is kept from the player's own side.
void MenuViewController::bookTourn(int a, bool won, int pf, int pa, int r) {
    if (r < 1 || r > 3) {
        plat::logf("menus: tournament result for round %d ignored", r);
        return;
    }
    plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults();
    GKManager& gk = gkManager();
    const plat::Value rows = storedCountries();
    Row row0 = rowFrom(rows, 0);
    Row rowA = rowFrom(rows, a);
    // Tournaments won before this match, so 4 means the current win is the fifth and 9 means it is
    // the tenth.
    const int32_t t = row0[kTournWin];
    int f = 0;
    if (won && r == 3) {
        // Reports at once when signed in and clears the flag; otherwise leaves -1 for
        // reportQueuedAchievements to find.
        auto earn = [&](const char* flag, const char* id) {
            if (gk.isLoggedIn()) {
                gk.reportAchievementIdentifier(id, 100.0f);
                defaults.setUnsigned(flag, 0);
            } else {
                defaults.setInteger(flag, -1);
            }
        };
        if (t == 9)
            earn(kTournWins10Key, "KELVOR_TOURNAMENTEXPERT");
        if (t == 4)
            earn(kTournWins5Key, "KELVOR_TOURNAMENTPRO");
        // Runs from 1 to 10 and then starts again at 1.
        GameGlobals.tournamentNumber =
            GameGlobals.tournamentNumber >= 10 ? 1 : GameGlobals.tournamentNumber + 1;
        f = 1;
    }
    GameGlobals.reviewPromptDue = won ? 1 : 0;

    const int i = r - 1;
    // This match alone, laid out like a row so it can be added slot by slot. Winning round 2 by 11
    // to 8 gives i = 1 and sets slot 25 to 1, slot 31 to 11 and slot 34 to 8.
    Row inc{};
    inc[kRoundWin + i] = won ? 1 : 0;
    inc[kRoundLoss + i] = won ? 0 : 1;
    inc[kRoundPF + i] = pf;
    inc[kRoundPA + i] = pa;
    inc[kTournWin] = f;
    if (a > 0) {
        // Covers slots 23 to 35 only, so the career counters and the lock state in the row pass
        // through unchanged.
        for (int k = kTournWin; k < kTournScore; ++k)
            rowA[k] = wrap32(int64_t{rowA[k]} + inc[k]);
        rowA[0] = a;
        rowA[kTournScore] = 0;
        updateCountryLockList(rowA);
    }

    std::array<int64_t, 37> total{};
    // Starts from this match because `rows` was read before the write above and does not include
    // it. Reading the rows again here would count the match twice.
    for (int k = kTournWin; k < kTournScore; ++k)
        total[k] = inc[k];
    // Starts at row 1: row 0 holds the previous sum, and adding it would double every earlier
    // match.
    for (int n = 1; n < static_cast<int>(rows.size()); ++n) {
        Row row = rowFrom(rows, n);
        for (int k = kTournWin; k < kTournScore; ++k)
            total[k] += row[k];
    }
    // Each total is wrapped first, as it will be stored, then widened so the weighted products
    // below are formed in 64 bits.
    auto T = [&](int k) { return int64_t{wrap32(total[k])}; };
    gk.reportScore(wrap32(total[kTournWin]), "KELVOR_T_TWINS");
    // Later rounds weigh more, and a title counts like an extra win in round 3. One tournament won
    // with three scores of 11 to 5 gives 1000 + 3000 + 5000 * 2 + 600 + 1800 + 3000 = 19400.
    const int64_t wide =
        1000 * (T(kRoundWin) - T(kRoundLoss)) + 3000 * (T(kRoundWin + 1) - T(kRoundLoss + 1)) +
        5000 * (T(kRoundWin + 2) + T(kTournWin) - T(kRoundLoss + 2)) + 100 * (T(kRoundPF) - T(kRoundPA)) +
        300 * (T(kRoundPF + 1) - T(kRoundPA + 1)) + 500 * (T(kRoundPF + 2) - T(kRoundPA + 2));
    const int32_t score = wrap32(wide);
    gk.reportScore(score, "KELVOR_T_SCORE");

    // Only the tournament slots of row 0 are replaced; its career counters and lock state come
    // from the store and are written back as they were.
    Row fresh0 = rowFrom(storedCountries(), 0);
    for (int k = kTournWin; k < kTournScore; ++k)
        fresh0[k] = wrap32(total[k]);
    fresh0[0] = 0;
    fresh0[kTournScore] = score;
    updateCountryLockList(fresh0);
}

void MenuViewController::reportQueuedAchievements() {
    // Works through three queues: beaten countries, paddles with an achievement of their own, and
    // the two tournament flags. It does nothing until the player is signed in, so the queued marks
    // wait in the store.
    GKManager& gk = gkManager();
    if (!gk.isLoggedIn())
        return;
    plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults();
    const plat::Value rows = storedCountries();
    for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
        const int k = rowFrom(rows, i)[0];
        const std::string id = getAchievementCategory(-1, k);
        // Row 0 has no reward, so its empty id ends the test before the player's own losses could
        // be read as a win.
        if (id.empty() || !earnedAchievement(k))
            continue;
        // Only what the service does not already hold at 100 % is sent.
        if (gk.getAchievementForIdentifier(id) < 100)
            gk.reportAchievementIdentifier(id, 100.0f);
        setCountryIsLocked(i, 0);
        if (int q = getPaddleFromCountry(i); q != -1)
            setPaddleState(q, 0);
    }
    // Here only the paddles named in getAchievementCategory's switch have an id. A paddle missing
    // from the store reads as 1 and is skipped, since only -1 is waiting.
    for (int i = 0; i < game::PaddleDesignCount; ++i) {
        const std::string id = getAchievementCategory(i, -1);
        if (id.empty() || paddleState(i) != -1)
            continue;
        if (gk.getAchievementForIdentifier(id) < 100)
            gk.reportAchievementIdentifier(id, 100.0f);
        setPaddleState(i, 0);
    }
    for (auto [flag, id] : {std::pair{kTournWins5Key, "KELVOR_TOURNAMENTPRO"},
                            std::pair{kTournWins10Key, "KELVOR_TOURNAMENTEXPERT"}}) {
        // wrap32 lets a mark kept as the unsigned word 4294967295 compare equal to -1.
        if (wrap32(defaults.integerForKey(flag)) != -1)
            continue;
        if (gk.getAchievementForIdentifier(id) < 100)
            gk.reportAchievementIdentifier(id, 100.0f);
        // Cleared even when the service already held the achievement, so the flag is not examined
        // again on the next call.
        defaults.setUnsigned(flag, 0);
    }
}

// ---- arcade ----------------------------------------------------------------------------------

void MenuViewController::saveArcadeScore() {
    std::string name;
    if (auto* field = dynamic_cast<plat::ui::TextField*>(viewWithTag(9006)))
        name = field->text();
    // The score is stored before initArcadeStatBoard runs. Without the text field on screen the
    // name stays empty, and the score is saved all the same.
    storeArcadeScore(name, GameGlobals.lastMatchScore);
    gkManager().setPlayerNickname(name);
    gkManager().reportScore(GameGlobals.lastMatchScore, "KELVOR_A_ARCADE");
    initArcadeStatBoard();
    animateObject(viewWithTag(GameOverTag), "gameover", 0.5, 0, 2 * static_cast<int>(GameGlobals.screenWidth),
                  394, 1.0);
    showStats(2);
}

void MenuViewController::storeArcadeScore(const std::string& name, int score) {
    // Appends the new entry, sorts the whole list and cuts it to ten. A score too low for the
    // board is thus added and dropped again within one call.
    plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults();
    plat::Value list = defaults.arrayForKey(kArcadeKey);
    if (!list.is_array())
        list = plat::Value::array();
    list.push_back(plat::Value{{"name", name}, {"score", score}});
    std::vector<plat::Value> entries(list.begin(), list.end());
    // Best first. The empty places a new board starts with (no name, 0) come after a player's
    // entry of the same score: a first game of 0 would otherwise never reach the board.
    auto scoreOf = [](const plat::Value& e) {
        return e.is_object() && e.contains("score") ? readInt32(e["score"]) : 0;
    };
    auto isPlace = [](const plat::Value& e) {
        const auto it = e.is_object() ? e.find("name") : e.end();
        return !e.is_object() || it == e.end() || !it->is_string() || it->get<std::string>().empty();
    };
    // The sort is stable and the new entry comes last, so it ranks below older named entries with
    // the same score. If ten named entries end with a 10, another 10 lands in eleventh place and
    // is cut.
    std::stable_sort(entries.begin(), entries.end(), [&](const plat::Value& x, const plat::Value& y) {
        if (scoreOf(x) != scoreOf(y))
            return scoreOf(x) > scoreOf(y);
        return !isPlace(x) && isPlace(y);
    });
    if (entries.size() > kArcadeEntries)
        entries.resize(kArcadeEntries);
    defaults.setObject(kArcadeKey, plat::Value(entries));
    defaults.synchronize();
}

// Resets the arcade table only; country rows, paddles and tournament flags stay. The board is set
// up again before it is shown.
void MenuViewController::clearScores() {
    plat::UserDefaults& defaults = plat::UserDefaults::standardUserDefaults();
    defaults.removeObjectForKey(kArcadeKey);
    defaults.setObject(kArcadeKey, defaultArcade());
    initArcadeStatBoard();
    showStats(2);
}

// An instance set in gkManager_ takes precedence; otherwise the shared one is used. The other
// methods reach the service through here, so both cases follow the same path.
GKManager& MenuViewController::gkManager() {
    return gkManager_ ? *gkManager_ : GKManager::sharedGameCenterManager();
}

} // namespace menus
