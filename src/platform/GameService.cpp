/*
 * Acts as a local game service: it keeps best scores, achievement percentages and a nickname in
 * memory and mirrors them to one property list through KeptFile. Construction merges the stored
 * file into memory; a report raises a value, saves, and posts its outcome to the main queue.
 * Reports and achievement loading need a successful authenticate first. The unsaved_ flag records
 * that memory is ahead of the disk, so later reports and the destructor try again. Environment
 * switches can make sign-in or reports fail on purpose. No lock guards this state here.
 */
#include "platform/GameService.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <sstream>
#include <utility>

#include "platform/Bundle.h"
#include "platform/DispatchQueue.h"
#include "platform/KeptFile.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/Plist.h"
#include "platform/Value.h"

namespace plat {
namespace {

constexpr const char* kStoreFile = "GameService.plist";
constexpr const char* kDescriptionsResource = "Achievements";

// One function-local slot serves both shared and purgeSharedInstance, and is built on first use
// rather than at program start.
std::unique_ptr<GameService>& sharedSlot() {
    static std::unique_ptr<GameService> instance;
    return instance;
}

// The account's comment and login.
std::pair<std::string, std::string> account() {
    // getpwuid returns storage that a later call may overwrite, so the fields are copied into
    // strings at once. With no account entry both are empty and the player's name falls back to
    // the nickname.
    const passwd* pw = getpwuid(getuid());
    if (!pw)
        return {};
    return {pw->pw_gecos ? pw->pw_gecos : "", pw->pw_name ? pw->pw_name : ""};
}

bool equalIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts matter: tolower is undefined for negative values, which a plain char
               // holding a non-ASCII byte can be.
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Text the file cannot hold (not UTF-8, or with a NUL) would fail every later save.
bool isUtf8(const std::string& text) {
    return Plist::validText(text) == text;
}

bool isIdentifier(const std::string& id) {
    return !id.empty() && isUtf8(id);
}

bool isNickname(const std::string& name) {
    // The limit counts bytes, not characters, so accented letters use it up faster.
    if (name.empty() || name.size() > GameService::kMaxNicknameBytes || !isUtf8(name))
        return false;
    return std::none_of(name.begin(), name.end(), [](char c) {
        // Control characters are refused; bytes of multi-byte UTF-8 characters are 0x80 or above
        // and pass.
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
}

} // namespace

std::string GameService::playerNameFor(const std::string& accountComment, const std::string& login,
                                       const std::string& nickname) {
    // Keeps the comment up to its first comma, or all of it without one, then trims blanks. "
    // Table Fan ,Room 2" is cut to "  Table Fan ", whose text spans positions 2 to 10, giving the
    // 9 characters "Table Fan". A name that merely repeats the login is passed over for the
    // nickname, then for "Player".
    std::string name = accountComment.substr(0, accountComment.find(','));
    const auto first = name.find_first_not_of(" \t");
    name = first == std::string::npos ? "" : name.substr(first, name.find_last_not_of(" \t") - first + 1);
    if (!name.empty() && !equalIgnoringCase(name, login))
        return name;
    return nickname.empty() ? "Player" : nickname;
}

// True means the name was accepted, not that it reached the disk; after a failed save unsaved_
// stays set for a later attempt.
bool GameService::setNickname(const std::string& name) {
    if (!isNickname(name))
        return false;
    if (name != nickname_) {
        nickname_ = name;
        save();
    }
    return true;
}

GameService& GameService::shared() {
    auto& slot = sharedSlot();
    if (!slot) {
        slot = std::make_unique<GameService>(Paths::applicationSupport() + "/" + kStoreFile);
        // Only the shared instance obeys the environment; one constructed directly starts without
        // switches.
        slot->applyEnvironmentSwitches();
    }
    return *slot;
}

// Destroying the instance runs its destructor, which writes unsaved data. References obtained from
// shared() are invalid afterwards, and the next call to it reads the file anew.
void GameService::purgeSharedInstance() {
    sharedSlot().reset();
}

GameService::GameService(std::string storePath)
    : GameService(std::move(storePath), account().first, account().second) {}

GameService::GameService(std::string storePath, std::string accountComment, std::string login)
    : file_(std::make_unique<KeptFile>(std::move(storePath), "game service", "file")),
      accountComment_(std::move(accountComment)), login_(std::move(login)) {
    load();
}

GameService::~GameService() {
    // Last chance for values an earlier save could not store, taken before the file is closed.
    if (unsaved_)
        save();
    file_->close(contents());
}

bool GameService::isSwitch(const std::string& name) {
    // Keep this list in step with applySwitch: a name added only here would reach its final else
    // and turn failing reports off.
    for (const char* known : {"signin-fail", "signin-cancel", "signin-ok", "reports-fail", "reports-ok"})
        if (name == known)
            return true;
    return false;
}

bool GameService::applySwitch(const std::string& name) {
    if (!isSwitch(name))
        return false;
    if (name == "signin-fail")
        signIn_ = SignIn::Fail;
    else if (name == "signin-cancel")
        signIn_ = SignIn::Cancel;
    else if (name == "signin-ok")
        signIn_ = SignIn::Succeed;
    else
        reportsFail_ = name == "reports-fail";
    return true;
}

void GameService::applyEnvironmentSwitches() {
    const char* env = std::getenv("PINGPONG_GAMESERVICE");
    if (!env)
        return;
    // Switches apply from left to right, so of two sign-in switches the last wins. Empty items are
    // skipped, and an unknown one is logged without stopping the rest.
    std::stringstream list(env);
    std::string item;
    while (std::getline(list, item, ','))
        if (!item.empty() && !applySwitch(item))
            logf("game service: unknown switch '%s' in PINGPONG_GAMESERVICE", item.c_str());
}

// A damaged file is set aside and the last good copy stands in for it (KeptFile.h). What the
// file holds joins what this run has: scores and progress only ever rise, so a file read late
// (it could not be read just now at the start) loses nothing this run reported meanwhile.
void GameService::load() {
    Value root = Value::object();
    const KeptFile::Found found = file_->load(&root);
    if (found == KeptFile::Found::NotNow || found == KeptFile::Found::Nothing)
        return;
    if (auto it = root.find("scores"); it != root.end() && it->is_object())
        for (const auto& [id, value] : it->items())
            if (value.is_number_integer() && !id.empty()) {
                // try_emplace tells a new entry from an existing one. Starting from a default 0
                // and taking the maximum would turn a stored -3 into 0. Where this run already has
                // 7 and the file says 5, 7 stays.
                auto [score, added] = scores_.try_emplace(id, value.get<long long>());
                if (!added)
                    score->second = std::max(score->second, value.get<long long>());
            }
    if (auto it = root.find("achievements"); it != root.end() && it->is_object())
        for (const auto& [id, value] : it->items())
            if (value.is_number() && !id.empty()) {
                // Here a default of 0 is harmless, because progress is clamped to 0 to 100 before
                // the comparison: a stored 130 counts as 100.
                double& stored = progress_[id];
                stored = std::max(stored, std::clamp(value.get<double>(), 0.0, 100.0));
            }
    // A nickname already set in this run wins over the file's, and a stored one must pass the same
    // rules as a new one.
    if (auto it = root.find("nickname");
        nickname_.empty() && it != root.end() && it->is_string() && isNickname(it->get<std::string>()))
        nickname_ = it->get<std::string>();
    if (found == KeptFile::Found::GoodCopy)
        save(); // the next start must not need the copy
}

Value GameService::contents() const {
    Value root = Value::object();
    root["scores"] = Value::object();
    root["achievements"] = Value::object();
    for (const auto& [id, value] : scores_)
        root["scores"][id] = value;
    for (const auto& [id, value] : progress_)
        root["achievements"][id] = value;
    if (!nickname_.empty())
        root["nickname"] = nickname_;
    return root;
}

// A file that could not be read earlier is merged in before writing, so its higher scores are part
// of what is saved. The contents are therefore gathered only after that load.
bool GameService::save() {
    if (file_->unread())
        load(); // still unread: the save refuses, and says so
    unsaved_ = !file_->save(contents());
    return !unsaved_;
}

void GameService::answer(Completion completion, std::optional<Error> error) {
    if (!completion)
        return;
    // Posted even when the outcome is already known, so the caller's code does not run inside the
    // call that reported. The closure owns the error; the pointer handed over is valid only during
    // the callback.
    DispatchQueue::main().async([completion = std::move(completion), error = std::move(error)] {
        completion(error ? &*error : nullptr);
    });
}

void GameService::authenticate(Completion handler) {
    switch (signIn_) {
    case SignIn::Fail:
        answer(std::move(handler), Error(kErrorDomain, kErrorCommunicationsFailure, "The sign-in failed."));
        return;
    case SignIn::Cancel:
        answer(std::move(handler), Error(kErrorDomain, kErrorCancelled, "The player cancelled the sign-in."));
        return;
    case SignIn::Succeed:
        break;
    }
    // Read before the flag is set, so only the first successful sign-in posts the notification;
    // observers hear of it before the handler runs. The closure does not capture the service and
    // can run after it is gone.
    bool changed = !authenticated_;
    authenticated_ = true;
    DispatchQueue::main().async([handler = std::move(handler), changed] {
        if (changed)
            NotificationCenter::defaultCenter().post(kAuthenticationDidChange);
        if (handler)
            handler(nullptr);
    });
}

void GameService::reportScore(const std::string& leaderboard, long long value, Completion completion) {
    if (!authenticated_)
        return answer(std::move(completion), Error(kErrorDomain, kErrorNotAuthenticated, "Not signed in."));
    if (reportsFail_ || !isIdentifier(leaderboard))
        return answer(std::move(completion),
                      Error(kErrorDomain, kErrorCommunicationsFailure, "Report failed."));
    // The first score on a leaderboard is stored whatever its value, negative ones included. With
    // 50 stored, a report of 40 succeeds without a write, unless an earlier save failed; then it
    // is used to try again.
    auto it = scores_.find(leaderboard);
    if (it == scores_.end() || value > it->second)
        scores_[leaderboard] = value;
    else if (!unsaved_)
        return answer(std::move(completion), std::nullopt);
    // A value memory holds but the disk does not is not stored yet: said so until it is.
    if (!save())
        return answer(std::move(completion), Error(kErrorDomain, kErrorCommunicationsFailure, "Not stored."));
    answer(std::move(completion), std::nullopt);
}

void GameService::reportAchievement(const std::string& identifier, double percent, Completion completion) {
    if (!authenticated_)
        return answer(std::move(completion), Error(kErrorDomain, kErrorNotAuthenticated, "Not signed in."));
    if (reportsFail_ || !isIdentifier(identifier))
        return answer(std::move(completion),
                      Error(kErrorDomain, kErrorCommunicationsFailure, "Report failed."));
    // Clamped before comparing, so 120 counts as 100 and repeating it is not a rise that needs
    // another write.
    percent = std::clamp(percent, 0.0, 100.0);
    double& stored = progress_[identifier];
    if (percent > stored)
        stored = percent;
    else if (!unsaved_)
        return answer(std::move(completion), std::nullopt);
    if (!save())
        return answer(std::move(completion), Error(kErrorDomain, kErrorCommunicationsFailure, "Not stored."));
    answer(std::move(completion), std::nullopt);
}

void GameService::loadAchievements(
    std::function<void(const std::vector<Achievement>&, const Error*)> completion) {
    if (!completion)
        return;
    std::optional<Error> error;
    std::vector<Achievement> list;
    if (!authenticated_)
        error = Error(kErrorDomain, kErrorNotAuthenticated, "Not signed in.");
    else
        list = achievements();
    DispatchQueue::main().async([completion = std::move(completion), list = std::move(list), error] {
        completion(list, error ? &*error : nullptr);
    });
}

void GameService::loadAchievementDescriptions(
    std::function<void(const std::vector<AchievementDescription>&, const Error*)> completion) {
    if (!completion)
        return;
    // Descriptions come from the bundle, so no sign-in is required. An empty list is reported as
    // an error, which also covers a resource that is missing or has the wrong shape.
    std::vector<AchievementDescription> list = achievementDescriptions();
    std::optional<Error> error;
    if (list.empty())
        error = Error(kErrorDomain, kErrorCommunicationsFailure, "No achievement descriptions.");
    DispatchQueue::main().async([completion = std::move(completion), list = std::move(list), error] {
        completion(list, error ? &*error : nullptr);
    });
}

void GameService::resetAchievements(Completion completion) {
    if (!authenticated_)
        return answer(std::move(completion), Error(kErrorDomain, kErrorNotAuthenticated, "Not signed in."));
    // Tries to bring in the file's progress first, so that clearing covers it too and a later
    // merge cannot restore it.
    if (file_->unread())
        load();
    if (file_->unread()) // the file's progress would come back once read: nothing is reset
        return answer(std::move(completion), Error(kErrorDomain, kErrorCommunicationsFailure, "Not stored."));
    progress_.clear();
    save();
    answer(std::move(completion), std::nullopt);
}

std::vector<GameService::LeaderboardEntry> GameService::leaderboardEntries() const {
    std::vector<LeaderboardEntry> list;
    for (const auto& [id, value] : scores_)
        list.push_back({id, value});
    return list;
}

std::vector<GameService::Achievement> GameService::achievements() const {
    std::vector<Achievement> list;
    for (const auto& [id, value] : progress_)
        list.push_back({id, value});
    return list;
}

// Entries without an identifier, or that are not dictionaries of strings, are skipped and named.
std::vector<GameService::AchievementDescription> GameService::achievementDescriptions() const {
    std::vector<AchievementDescription> list;
    Value plist = Bundle::mainBundle().propertyList(kDescriptionsResource);
    if (!plist.is_array()) {
        logf("game service: bundle resource '%s' is not an array of descriptions", kDescriptionsResource);
        return list;
    }
    // A missing or non-string field becomes empty text. Only the identifier is required, so an
    // entry may be listed with an empty title.
    auto text = [](const Value& entry, const char* key) {
        auto it = entry.find(key);
        return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    for (size_t i = 0; i < plist.size(); ++i) {
        const Value& entry = plist[i];
        AchievementDescription d;
        // An entry that is not a dictionary leaves d empty and is caught by the same identifier
        // check below.
        if (entry.is_object())
            d = {text(entry, "identifier"), text(entry, "title"), text(entry, "achievedDescription"),
                 text(entry, "unachievedDescription")};
        if (d.identifier.empty()) {
            // The number logged is the entry's position in the resource, counted from 0 with
            // skipped entries included.
            logf("game service: achievement description %zu has no identifier; skipped", i);
            continue;
        }
        list.push_back(std::move(d));
    }
    return list;
}

} // namespace plat
