#pragma once
// The game service in place of the mobile platform's: one local player, leaderboard scores and achievement
// progress kept in a file under the data folder (so they persist across runs; kept as the preferences are,
// with a size cap and a last good copy, see KeptFile.h; a file that cannot be read just now is read
// again at the next save, and joins what the run reported meanwhile), and achievement descriptions
// from the bundle's "Achievements" property list. Sign-in succeeds by default; tests and scripted runs can
// make it fail or be cancelled, and make reports fail, through the switches below, PINGPONG_GAMESERVICE
// (switch names, comma separated) or a script's "gameservice SWITCH" line. The switches: "signin-fail",
// "signin-cancel", "signin-ok", "reports-fail", "reports-ok".
//
// Main thread only. Every handler is called later on the main queue, as the service answers.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/ValueFwd.h"

namespace plat {

class KeptFile;

class GameService {
public:
    enum class SignIn { Succeed, Fail, Cancel };
    static constexpr const char* kErrorDomain = "GameServiceErrorDomain";
    static constexpr long kErrorCancelled = 2;
    static constexpr long kErrorNotAuthenticated = 6;
    static constexpr long kErrorCommunicationsFailure = 3;
    // Posted on the default centre when the local player signs in.
    static constexpr const char* kAuthenticationDidChange = "GameServiceAuthenticationDidChange";

    struct Achievement {
        std::string identifier;
        double percentComplete = 0;
    };
    struct AchievementDescription {
        std::string identifier, title, achievedDescription, unachievedDescription;
    };
    struct LeaderboardEntry {
        std::string leaderboard;
        long long value = 0;
    };
    // An error, or null on success.
    using Completion = std::function<void(const Error*)>;

    static GameService& shared(); // its file under Paths::applicationSupport()
    static void purgeSharedInstance();
    explicit GameService(std::string storePath); // the user's own account
    // An account given instead of the user's (tests).
    GameService(std::string storePath, std::string accountComment, std::string login);
    ~GameService();
    GameService(const GameService&) = delete;
    GameService& operator=(const GameService&) = delete;

    // ---- test switches --------------------------------------------------------------------
    void setSignInOutcome(SignIn outcome) { signIn_ = outcome; }
    void setReportsFail(bool fail) { reportsFail_ = fail; }
    // One named switch; false (and nothing changes) for an unknown name.
    bool applySwitch(const std::string& name);
    static bool isSwitch(const std::string& name);
    // Reads PINGPONG_GAMESERVICE.
    void applyEnvironmentSwitches();

    // ---- the local player -----------------------------------------------------------------
    // The name the service shows the player under: the account's full name, else the nickname.
    std::string playerAlias() const { return playerNameFor(accountComment_, login_, nickname_); }
    // The name the player last chose in the game (kept in the file); a name that is empty, too
    // long, not UTF-8 or holds control characters is refused with false.
    bool setNickname(const std::string& name);
    const std::string& nickname() const { return nickname_; }
    // The account's full name (the first field of its comment), else the nickname, else
    // "Player": never the login, which a player does not read as their name (system accounts
    // such as root carry their login as their comment).
    static std::string playerNameFor(const std::string& accountComment, const std::string& login,
                                     const std::string& nickname);
    static constexpr size_t kMaxNicknameBytes = 64;
    bool authenticated() const { return authenticated_; }
    // The handler gets null once the player is signed in, or the sign-in's error.
    void authenticate(Completion handler);

    // ---- reports and queries --------------------------------------------------------------
    // An identifier that is empty or not UTF-8 is refused (it could never be kept in the file).
    // A leaderboard keeps the player's best score.
    void reportScore(const std::string& leaderboard, long long value, Completion completion);
    // Progress only ever rises; 0-100.
    void reportAchievement(const std::string& identifier, double percent, Completion completion);
    void loadAchievements(std::function<void(const std::vector<Achievement>&, const Error*)> completion);
    void loadAchievementDescriptions(
        std::function<void(const std::vector<AchievementDescription>&, const Error*)> completion);
    void resetAchievements(Completion completion);
    // What the leaderboard and achievement screens list.
    std::vector<LeaderboardEntry> leaderboardEntries() const;
    std::vector<Achievement> achievements() const;
    std::vector<AchievementDescription> achievementDescriptions() const;

private:
    void load();
    Value contents() const;
    bool save();
    void answer(Completion completion, std::optional<Error> error);

    std::unique_ptr<KeptFile> file_;
    std::string accountComment_, login_;
    std::string nickname_;
    bool authenticated_ = false;
    SignIn signIn_ = SignIn::Succeed;
    bool reportsFail_ = false;
    std::map<std::string, long long> scores_;
    std::map<std::string, double> progress_;
    // What is in memory is not on disk: the last save failed. The next report saves it however
    // little it changes, and so does the end.
    bool unsaved_ = false;
};

} // namespace plat
