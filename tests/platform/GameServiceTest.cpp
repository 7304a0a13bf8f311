// The game service stand-in: its sign-in outcomes, what it keeps across runs, and a damaged file.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/GameService.h"
#include "platform/KeptFile.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "support/VirtualTime.h"

namespace {

using plat::GameService;

// The player shows under the account's real name where the system has one, else under the name
// they chose in the game, never under the login (system accounts repeat it as their comment).
TEST(GameServiceTest, ThePlayersNameIsTheFullNameElseTheNicknameNeverTheLogin) {
    struct Case {
        const char* comment;
        const char* login;
        const char* nickname;
        const char* name;
    };
    for (const Case& c : {Case{"Ann Lee,,,", "ann", "", "Ann Lee"}, Case{"Ann Lee", "ann", "ACE", "Ann Lee"},
                          Case{"  Bo Kim ,Room 4,,", "bo", "", "Bo Kim"}, Case{",,,", "ann", "", "Player"},
                          Case{"", "ann", "ACE", "ACE"}, Case{"root", "root", "", "Player"},
                          Case{"Root,,,", "root", "Zed9", "Zed9"}, Case{" ", "", "", "Player"}}) {
        SCOPED_TRACE(c.comment);
        EXPECT_EQ(GameService::playerNameFor(c.comment, c.login, c.nickname), c.name);
    }
}

// The nickname is kept in the service's file; what a file or a caller gives is checked first.
TEST(GameServiceTest, TheNicknameIsCheckedAndKeptAcrossRuns) {
    const std::string path = plat::Paths::applicationSupport() + "/gs-nick.plist";
    std::filesystem::remove(path);
    {
        GameService service(path);
        EXPECT_TRUE(service.nickname().empty());
        for (const std::string& bad :
             {std::string(), std::string("a\nb"), std::string("\x7f"),
              std::string(GameService::kMaxNicknameBytes + 1, 'x'),
              std::string("Ann\xFF") /* never writable, it would block every save */}) {
            EXPECT_FALSE(service.setNickname(bad)) << bad;
            EXPECT_TRUE(service.nickname().empty());
        }
        EXPECT_TRUE(service.setNickname("ACE"));
    }
    EXPECT_EQ(GameService(path).nickname(), "ACE");
    ASSERT_TRUE(plat::Paths::writeFileAtomically(
        path, "<plist><dict><key>nickname</key><string>a\tb</string></dict></plist>", nullptr));
    EXPECT_TRUE(GameService(path).nickname().empty());
}

TEST(GameServiceTest, ScoresAndProgressPersistAcrossRunsKeepingTheBest) {
    testsupport::VirtualTime time;
    const std::string path = plat::Paths::applicationSupport() + "/gs.plist";
    {
        GameService service(path);
        EXPECT_FALSE(service.playerAlias().empty());
        std::optional<long> code;
        service.reportScore("KELVOR_WINS", 5, [&](const plat::Error* e) { code = e ? e->code : 0; });
        time.runFor(0.1);
        EXPECT_EQ(code, GameService::kErrorNotAuthenticated); // signed out: refused
        service.authenticate(nullptr);
        time.runFor(0.1);
        ASSERT_TRUE(service.authenticated());
        for (long long v : {5, 9, 7})
            service.reportScore("KELVOR_WINS", v, nullptr);
        service.reportAchievement("KELVOR_NOTBAD", 100, nullptr);
        service.reportAchievement("KELVOR_NOTBAD", 40, nullptr);
        time.runFor(0.1);
    }
    GameService again(path);
    ASSERT_EQ(again.leaderboardEntries().size(), 1u);
    EXPECT_EQ(again.leaderboardEntries()[0].value, 9);
    ASSERT_EQ(again.achievements().size(), 1u);
    EXPECT_EQ(again.achievements()[0].percentComplete, 100);
}

TEST(GameServiceTest, SwitchedSignInOutcomesAndFailingReportsAnswerWithErrors) {
    testsupport::VirtualTime time;
    GameService service(plat::Paths::applicationSupport() + "/gs2.plist");
    struct Case {
        GameService::SignIn outcome;
        long code;
    };
    for (const Case& c : {Case{GameService::SignIn::Fail, GameService::kErrorCommunicationsFailure},
                          Case{GameService::SignIn::Cancel, GameService::kErrorCancelled}}) {
        service.setSignInOutcome(c.outcome);
        std::optional<long> code;
        service.authenticate([&](const plat::Error* e) { code = e ? e->code : 0; });
        time.runFor(0.1);
        EXPECT_EQ(code, c.code);
        EXPECT_FALSE(service.authenticated());
    }
    service.setSignInOutcome(GameService::SignIn::Succeed);
    service.authenticate(nullptr);
    service.setReportsFail(true);
    std::optional<long> code;
    service.reportAchievement("KELVOR_SWEET", 100, [&](const plat::Error* e) { code = e ? e->code : 0; });
    time.runFor(0.1);
    EXPECT_EQ(code, GameService::kErrorCommunicationsFailure);
    EXPECT_TRUE(service.achievements().empty());
}

// A report whose save fails is answered "not stored" (the player's side keeps it to send again),
// and memory ahead of the disk does not make the same report look stored later: it is saved
// again, by the next report of it or by the service's end, once the folder can be written.
TEST(GameServiceTest, AReportWhoseSaveFailedIsStoredByALaterReportOrTheEnd) {
    namespace fs = std::filesystem;
    testsupport::VirtualTime time;
    struct Case {
        const char* name;
        bool again; // the same report once more, else only the service's end
    };
    for (const Case& c : {Case{"reported again", true}, Case{"the end", false}}) {
        SCOPED_TRACE(c.name);
        const std::string dir = plat::Paths::applicationSupport() + "/gs-unwritable";
        fs::remove_all(dir);
        ASSERT_TRUE(plat::Paths::writeFileAtomically(dir, "a file where the folder should be"));
        const std::string path = dir + "/gs.plist";
        std::optional<long> score, achievement;
        auto report = [&](GameService& service) {
            score.reset();
            achievement.reset();
            service.reportScore("KELVOR_T_SCORE", 5000,
                                [&](const plat::Error* e) { score = e ? e->code : 0; });
            service.reportAchievement("KELVOR_TOURNAMENTNOVICE", 100,
                                      [&](const plat::Error* e) { achievement = e ? e->code : 0; });
            time.runFor(0.1);
        };
        {
            plat::LogCapture log;
            GameService service(path);
            service.authenticate(nullptr);
            time.runFor(0.1);
            report(service);
            EXPECT_EQ(score, GameService::kErrorCommunicationsFailure);
            EXPECT_EQ(achievement, GameService::kErrorCommunicationsFailure);
            report(service); // still unwritable: still not stored
            EXPECT_EQ(score, GameService::kErrorCommunicationsFailure);
            EXPECT_EQ(achievement, GameService::kErrorCommunicationsFailure);
            fs::remove(dir);
            ASSERT_TRUE(plat::Paths::createDirectories(dir));
            if (c.again) {
                report(service);
                EXPECT_EQ(score, 0);
                EXPECT_EQ(achievement, 0);
            }
        }
        GameService again(path);
        ASSERT_EQ(again.leaderboardEntries().size(), 1u);
        EXPECT_EQ(again.leaderboardEntries()[0].value, 5000);
        ASSERT_EQ(again.achievements().size(), 1u);
        EXPECT_EQ(again.achievements()[0].percentComplete, 100);
    }
}

// With no good copy beside it (a fresh folder: an earlier run's copy would stand in).
TEST(GameServiceTest, ADamagedFileStartsEmptyAndIsReplacedByTheNextReport) {
    testsupport::VirtualTime time;
    const std::string dir = plat::Paths::applicationSupport() + "/gs-damaged";
    std::filesystem::remove_all(dir);
    const std::string path = dir + "/gs3.plist";
    ASSERT_TRUE(plat::Paths::createDirectories(dir));
    ASSERT_TRUE(plat::Paths::writeFileAtomically(path, "not a property list"));
    GameService service(path);
    EXPECT_TRUE(service.leaderboardEntries().empty());
    service.authenticate(nullptr);
    service.reportScore("KELVOR_SCORE", -12, nullptr);
    time.runFor(0.1);
    EXPECT_EQ(GameService(path).leaderboardEntries().at(0).value, -12);
}

// Every kind of damage costs nothing the last save kept: the file is set aside, one line says
// so, and the good copy stands in. A file too large is refused before a byte is read.
TEST(GameServiceTest, ADamagedFileIsSetAsideAndTheLastGoodCopyStandsIn) {
    testsupport::VirtualTime time;
    struct Case {
        const char* name;
        std::function<void(const std::string&)> damage;
        const char* logged;
    };
    const Case cases[] = {
        {"garbage", [](const std::string& p) { ASSERT_TRUE(plat::Paths::writeFileAtomically(p, "garbage")); },
         "is corrupt"},
        {"emptied in place", [](const std::string& p) { std::filesystem::resize_file(p, 0); }, "is corrupt"},
        {"implausibly large",
         [](const std::string& p) { std::filesystem::resize_file(p, plat::KeptFile::kMaxBytes + 1); },
         "is too large"},
        {"a folder in its place",
         [](const std::string& p) {
             std::filesystem::remove(p);
             std::filesystem::create_directories(p + "/inside");
         },
         "cannot be read"},
        {"unreadable (a link that leads nowhere readable)",
         [](const std::string& p) {
             std::filesystem::remove(p);
             std::filesystem::create_symlink(p, p);
         },
         "cannot be read"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = plat::Paths::applicationSupport() + "/gs-damage-" + std::to_string(n++);
        std::filesystem::remove_all(dir);
        const std::string path = dir + "/GameService.plist";
        {
            GameService service(path);
            service.authenticate(nullptr);
            service.reportAchievement("KELVOR_NOTBAD", 100, nullptr);
            service.reportScore("KELVOR_WINS", 12, nullptr);
            ASSERT_TRUE(service.setNickname("ACE"));
            time.runFor(0.1);
        }
        c.damage(path);
        plat::LogCapture log;
        GameService service(path);
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
        EXPECT_TRUE(log.contains("started from the last good copy")) << log.text();
        const std::string text = log.text();
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        ASSERT_EQ(service.achievements().size(), 1u);
        EXPECT_EQ(service.achievements()[0].percentComplete, 100);
        ASSERT_EQ(service.leaderboardEntries().size(), 1u);
        EXPECT_EQ(service.leaderboardEntries()[0].value, 12);
        EXPECT_EQ(service.nickname(), "ACE");
        size_t aside = 0;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            aside += e.path().filename().string().starts_with("GameService.plist.corrupt-") ? 1 : 0;
        EXPECT_EQ(aside, 1u);
        // Whole again at once: the next start needs no copy.
        EXPECT_EQ(GameService(path).leaderboardEntries().size(), 1u);
    }
}

// An identifier that could never be written is refused, and later reports are still kept.
TEST(GameServiceTest, AReportWithAnIdentifierThatIsNotTextIsRefusedAndLaterOnesAreKept) {
    testsupport::VirtualTime time;
    const std::string path = plat::Paths::applicationSupport() + "/gs-text.plist";
    std::filesystem::remove(path);
    {
        GameService service(path);
        service.authenticate(nullptr);
        std::optional<long> code;
        service.reportScore("KELVOR_\xFF", 5, [&](const plat::Error* e) { code = e ? e->code : 0; });
        service.reportAchievement("KELVOR_\xC3", 100, nullptr);
        service.reportScore("KELVOR_WINS", 9, nullptr);
        time.runFor(0.1);
        EXPECT_EQ(code, GameService::kErrorCommunicationsFailure);
    }
    GameService again(path);
    ASSERT_EQ(again.leaderboardEntries().size(), 1u);
    EXPECT_EQ(again.leaderboardEntries()[0].leaderboard, "KELVOR_WINS");
    EXPECT_TRUE(again.achievements().empty());
}

} // namespace
