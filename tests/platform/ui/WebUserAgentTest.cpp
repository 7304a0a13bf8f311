// The web engine's user agent as its program gives it, with programs of the test's own in its
// place (PINGPONG_WEB_USER_AGENT_HELPER): what it prints is taken only when it is a user agent, a
// failure or a program that never answers costs one line and no answer, and without a display
// nothing is run. The real program is compared with what pages send in the web-view tests.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/ui/WebUserAgent.h"
#include "support/RunMainUntil.h"

using plat::ui::WebUserAgent;

namespace {

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            saved_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (saved_)
            setenv(name_.c_str(), saved_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::optional<std::string> saved_;
};

std::filesystem::path home() {
    return std::getenv("PINGPONG_HOME");
}

// A shell script standing in for the program; it leaves a mark when it runs.
std::string fakeProgram(const std::string& body) {
    const auto path = home() / "fake-user-agent";
    std::filesystem::remove(home() / "ran");
    std::ofstream(path) << "#!/bin/sh\n: > '" << (home() / "ran").string() << "'\n" << body << "\n";
    chmod(path.c_str(), 0700);
    return path.string();
}

struct Asked {
    bool answered = false;
    bool onMain = false;
    std::optional<std::string> agent;
};

Asked ask(double bound = WebUserAgent::kHelperBound) {
    auto asked = std::make_shared<Asked>();
    WebUserAgent::request(
        [asked](std::optional<std::string> agent) {
            asked->answered = true;
            asked->onMain = plat::RunLoop::isMainThread();
            asked->agent = std::move(agent);
        },
        bound);
    EXPECT_FALSE(asked->answered) << "answered before the question returned";
    EXPECT_TRUE(testsupport::runMainUntil([&] { return asked->answered; }, 60));
    return *asked;
}

} // namespace

TEST(WebUserAgentTest, OnlyAUserAgentIsTakenFromTheProgramAndEachFailureIsSaidOnce) {
    ScopedEnv display("DISPLAY", ":97");
    const std::string agent = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)";
    struct Case {
        const char* what;
        std::string body;
        double bound;
        std::optional<std::string> agent;
        const char* said; // in the one line logged; null: nothing logged
    };
    const Case cases[] = {
        {"a user agent", "echo '" + agent + "'", 30, agent, nullptr},
        {"one without its line's end", "printf '%s' 'Agent/1'", 30, "Agent/1", nullptr},
        {"nothing", "exit 0", 30, std::nullopt, "its answer is no user agent (0 bytes)"},
        {"two lines", "printf 'a\\nb\\n'", 30, std::nullopt, "its answer is no user agent"},
        {"a control character", "printf 'Agent\\033/1\\n'", 30, std::nullopt, "its answer is no user agent"},
        {"text past the bound of its length", "head -c 600 /dev/zero | tr '\\0' a", 30, std::nullopt,
         "its answer is no user agent"},
        {"a failure", "echo 'half' ; echo 'no display for GTK' >&2; exit 3", 30, std::nullopt,
         "exit status 3: no display for GTK"},
        {"a program killed", "kill -9 $$", 30, std::nullopt, "ended by signal 9"},
        {"no answer in time", "exec sleep 60", 0.3, std::nullopt, "no answer within 0.3 s; ended"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv program("PINGPONG_WEB_USER_AGENT_HELPER", fakeProgram(c.body).c_str());
        plat::LogCapture log;
        const Asked asked = ask(c.bound);
        EXPECT_TRUE(asked.onMain);
        EXPECT_EQ(asked.agent, c.agent);
        // A program ended at its bound may not have got as far as its mark on a loaded machine.
        if (c.bound >= 30) {
            EXPECT_TRUE(std::filesystem::exists(home() / "ran"));
        }
        if (c.said) {
            EXPECT_EQ(log.lines().size(), 1u) << log.text();
            EXPECT_TRUE(
                log.contains(std::string("web view: the web engine's user agent could not be read (")))
                << log.text();
            EXPECT_TRUE(log.contains(c.said)) << log.text();
        } else {
            EXPECT_EQ(log.text(), "");
        }
    }
}

TEST(WebUserAgentTest, AMissingProgramIsNamedAndNoDisplayRunsNothing) {
    {
        ScopedEnv display("DISPLAY", ":97");
        const std::string missing = (home() / "no-such-program").string();
        ScopedEnv program("PINGPONG_WEB_USER_AGENT_HELPER", missing.c_str());
        plat::LogCapture log;
        EXPECT_EQ(ask().agent, std::nullopt);
        EXPECT_TRUE(log.contains(missing + ": No such file or directory")) << log.text();
    }
    ScopedEnv x11("DISPLAY", nullptr);
    ScopedEnv wayland("WAYLAND_DISPLAY", nullptr);
    ScopedEnv program("PINGPONG_WEB_USER_AGENT_HELPER", fakeProgram("echo 'Agent/1'").c_str());
    plat::LogCapture log;
    EXPECT_EQ(ask().agent, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(home() / "ran"));
    EXPECT_EQ(log.text(), "");
}
