// The ad showcase as an integrator runs it, under Xvfb, against its built-in server: every kind
// goes through the ad client, the server sees the requests the client must send with their
// fields, the screenshots show the server's ads as the game draws them, and nothing is written
// outside the showcase's home folder. Against another network whose ads were not made for it,
// it finds their controls where they are; a signal ends it at any step.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <vector>

#include "OtherAdNetwork.h"
#include "support/ChildEnvironment.h"

#include "platform/Paths.h"
#include "platform/Value.h"
#include "platform/gfx/Image.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs the showcase with the arguments, its environment's user folders pointed at `user`, with no
// session bus named (as on a server under xvfb-run). Its error output (a sanitizer's report among
// it) is kept beside the user folder, not in it.
Outcome showcase(const std::string& arguments, const std::string& user, const std::string& tmp = {}) {
    const std::string errors = (fs::path(user).parent_path() / "showcase-errors.txt").string();
    const std::string command = "env -u DBUS_SESSION_BUS_ADDRESS " +
                                (tmp.empty() ? std::string() : "TMPDIR='" + tmp + "' ") + "HOME='" + user +
                                "' XDG_DATA_HOME='" + user + "/.local/share' XDG_CACHE_HOME='" + user +
                                "/.cache' XDG_CONFIG_HOME='" + user + "/.config' " + PINGPONG_AD_SHOWCASE +
                                " " + arguments + " 2>'" + errors + "'";
    Outcome run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return run;
    std::array<char, 512> buf{};
    while (std::fgets(buf.data(), buf.size(), pipe))
        run.out += buf.data();
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    plat::Paths::readFile(errors, run.err);
    return run;
}

// The steps printed, with the server's address taken out.
std::vector<std::string> steps(const std::string& out) {
    std::vector<std::string> lines;
    const std::regex address("http://127\\.0\\.0\\.1:[0-9]+");
    size_t at = 0;
    while (at < out.size()) {
        const size_t end = out.find('\n', at);
        lines.push_back(std::regex_replace(out.substr(at, end - at), address, "SERVER"));
        at = end == std::string::npos ? out.size() : end + 1;
    }
    return lines;
}

plat::Value serverLog(const std::string& path) {
    std::string text;
    EXPECT_TRUE(plat::Paths::readFile(path, text)) << path;
    plat::Value log = plat::Value::parse(text, nullptr, false);
    EXPECT_TRUE(log.is_array()) << text.substr(0, 200);
    return log.is_array() ? log : plat::Value::array();
}

std::vector<plat::Value> bodiesAt(const plat::Value& log, const std::string& path) {
    std::vector<plat::Value> out;
    for (const auto& r : log)
        if (r.value("path", "") == path)
            out.push_back(r.value("body", plat::Value()));
    return out;
}

bool isFile(const std::string& path) {
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Everything (files and folders) directly in `dir`.
std::vector<std::string> entriesIn(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
        out.push_back(it->path().filename().string());
    return out;
}

// Files (not folders) anywhere under `dir`.
std::vector<std::string> filesUnder(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file())
            out.push_back(it->path().string());
    return out;
}

template <typename F> int count(const plat::Image& shot, int x0, int y0, int x1, int y1, F test) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x)
            n += test(shot.pixel(x, y));
    return n;
}

bool white(const plat::RGBA8& p) {
    return p.r > 230 && p.g > 230 && p.b > 230;
}
// Magenta or cyan: the generated clip's bars, which no picture of the ads uses.
bool vivid(const plat::RGBA8& p) {
    return (p.r > 180 && p.b > 180 && p.g < 70) || (p.g > 180 && p.b > 180 && p.r < 70);
}

plat::Image load(const std::string& path) {
    plat::Error error;
    auto shot = plat::Image::load(path, &error);
    EXPECT_TRUE(shot) << path << ": " << error.localizedDescription();
    return shot ? *shot : plat::Image();
}

std::string clipBytes(const std::string& name) {
    std::ifstream in(std::string(PINGPONG_TEST_CLIPS) + "/" + name + ".webm", std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

struct LiveRun {
    int status = -1; // exit status, or 128 + the signal that ended it
    std::string out;
    double secondsAfterSignal = -1; // from the signal sent to the exit
};

// Runs the showcase as a child whose output is read line by line; `onLine` and `onTick` (every
// 100 ms) may return a signal to send it (0: none), `times` times in a row, as often as they
// do. A child that has not ended 60 s after the first signal is killed (status 137).
LiveRun runLive(const std::vector<std::string>& args, const std::string& tmp,
                const std::function<int(const std::string&)>& onLine, const std::function<int()>& onTick,
                int times = 1) {
    testsupport::ChildEnvironment env;
    env.set("TMPDIR", tmp);
    char** envp = env.envp();
    std::vector<char*> argv{const_cast<char*>(PINGPONG_AD_SHOWCASE)};
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    LiveRun run;
    int fds[2];
    if (pipe(fds) != 0)
        return run;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        close(fds[0]);
        close(fds[1]);
        execve(PINGPONG_AD_SHOWCASE, argv.data(), envp);
        _exit(127);
    }
    close(fds[1]);
    using Clock = std::chrono::steady_clock;
    std::optional<Clock::time_point> signalled;
    auto send = [&](int sig) {
        if (!sig)
            return;
        for (int i = 0; i < times; ++i)
            kill(pid, sig);
        if (!signalled)
            signalled = Clock::now();
    };
    std::string line;
    for (;;) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char c;
            if (read(fds[0], &c, 1) != 1)
                break;
            run.out.push_back(c);
            if (c == '\n') {
                send(onLine(line));
                line.clear();
            } else {
                line.push_back(c);
            }
            continue;
        }
        send(onTick());
        if (signalled && Clock::now() - *signalled > std::chrono::seconds(60))
            kill(pid, SIGKILL);
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (signalled)
        run.secondsAfterSignal = std::chrono::duration<double>(Clock::now() - *signalled).count();
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return run;
}

class AdShowcaseWebTest : public testing::Test {
protected:
    std::string dir = plat::Paths::tmp() + "/showcase";
    std::string user = dir + "/user", home = dir + "/home", shots = dir + "/shots",
                log = dir + "/server.json";
    void SetUp() override {
        fs::remove_all(dir);
        fs::create_directories(user);
    }
    Outcome runWith(const std::string& extra) {
        return showcase("--headless --home '" + home + "' --screenshot '" + shots + "' --server-log '" + log +
                            "' " + extra,
                        user);
    }
    void expectNothingWrittenForTheUser() {
        EXPECT_EQ(filesUnder(user), std::vector<std::string>{}) << "the user's own folders stay untouched";
    }
    // Every request was signed and names the session: the web-view requests in their "app"
    // object, the others at the top.
    void expectSignedRequestsWithTheirSession(const plat::Value& requests) {
        ASSERT_GT(requests.size(), 5u);
        for (const auto& r : requests) {
            const std::string path = r.value("path", "");
            SCOPED_TRACE(path);
            if (r.value("method", "") != "POST")
                continue;
            EXPECT_TRUE(r.value("signature_valid", false));
            const plat::Value body = r.value("body", plat::Value());
            ASSERT_TRUE(body.is_object());
            if (path.rfind("/webview/", 0) == 0) {
                ASSERT_TRUE(body.contains("app") && body["app"].is_object());
                EXPECT_TRUE(body["app"].contains("session_id"));
            } else {
                EXPECT_TRUE(body.contains("session_ID"));
            }
        }
    }
};

TEST_F(AdShowcaseWebTest, WebTemplateAdsGoThroughTheClientAndTheServerSeesEveryRequest) {
    const Outcome run = runWith("");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // The video pages' engine finds a session bus (the run's own), and says nothing of one.
    EXPECT_EQ(run.err.find("D-Bus"), std::string::npos) << run.err;
    EXPECT_EQ(steps(run.out), (std::vector<std::string>{
                                  "start: initialized against SERVER, web template ads (/api/config)",
                                  "interstitial: cached at \"Game Over\" (/webview/v2/interstitial/get)",
                                  "interstitial: shown in the web template view",
                                  "interstitial: show request sent (/interstitial/show)",
                                  "interstitial: clicked (/api/click), link opened: SERVER/store/web-card",
                                  "interstitial: dismissed by the click",
                                  "interstitial: cached again after the show",
                                  "interstitial: shown again",
                                  "interstitial: closed",
                                  "video: cached at \"Video Break\" (/webview/v2/interstitial/get)",
                                  "video: shown in the web template view",
                                  "video: show request sent (/interstitial/show)",
                                  "video: video complete (/api/video-complete)",
                                  "video: clicked (/api/click), link opened: SERVER/store/web-video",
                                  "video: closed",
                                  "rewarded: cached at \"Bonus Coins\" (/webview/v2/reward/get)",
                                  "rewarded: shown in the web template view",
                                  "rewarded: show request sent (/reward/show)",
                                  "rewarded: video complete, reward 5 (/api/video-complete)",
                                  "rewarded: clicked (/api/click), link opened: SERVER/store/web-rewarded",
                                  "rewarded: closed",
                                  "more-apps: cached at \"Main Menu\" (/more/get)",
                                  "more-apps: shown in the native more-apps view",
                                  "more-apps: show request sent (/more/show)",
                                  "more-apps: clicked (/api/click), link opened: SERVER/store/more-featured",
                                  "more-apps: closed",
                              }));

    const plat::Value requests = serverLog(log);
    expectSignedRequestsWithTheirSession(requests);
    const auto gets = bodiesAt(requests, "/webview/v2/interstitial/get");
    ASSERT_GE(gets.size(), 2u);
    EXPECT_EQ(gets[0]["ad"]["location"], "Game Over");
    ASSERT_TRUE(gets[0]["ad"].contains("cache_assets"));
    EXPECT_TRUE(gets[0]["ad"]["cache_assets"].is_object());
    const auto shows = bodiesAt(requests, "/interstitial/show");
    ASSERT_FALSE(shows.empty());
    EXPECT_EQ(shows[0].value("ad_id", ""), "web-card");
    EXPECT_EQ(shows[0].value("location", ""), "Game Over");
    const auto clicks = bodiesAt(requests, "/api/click");
    ASSERT_EQ(clicks.size(), 4u);
    EXPECT_EQ(clicks[0].value("ad_id", ""), "web-card");
    EXPECT_EQ(clicks[0].value("to", ""), "app-web-card");
    EXPECT_EQ(clicks[0].value("location", ""), "Game Over");
    EXPECT_TRUE(clicks[0].contains("click_coordinates"));
    // The pages report their click tracker with each tap; the client fires it once per click.
    for (const std::string id : {"web-card", "web-video", "web-rewarded"}) {
        SCOPED_TRACE(id);
        size_t clicked = 0;
        for (const auto& c : clicks)
            clicked += c.value("ad_id", "") == id;
        EXPECT_EQ(clicked, 1u);
        EXPECT_EQ(bodiesAt(requests, "/track/click/" + id).size(), clicked);
    }
    const auto complete = bodiesAt(requests, "/api/video-complete");
    ASSERT_EQ(complete.size(), 2u);
    EXPECT_EQ(complete[1].value("ad_id", ""), "web-rewarded");
    EXPECT_TRUE(complete[1].contains("total_time"));
    // The templates' pages and files came from the server through the prefetch cache.
    EXPECT_FALSE(bodiesAt(requests, "/webview/v2/prefetch").empty());
    EXPECT_TRUE(isFile(home + "/app/Caches/RZPrefetchCacheFolder/html/showcase-card.html"));
    EXPECT_TRUE(isFile(home + "/app/Caches/RZPrefetchCacheFolder/media/showcase-clip.webm"));
    expectNothingWrittenForTheUser();

    // The card as the client draws it: the server's blue panel and close cross over the dimmed game.
    const plat::Image card = load(shots + "/interstitial.png");
    ASSERT_FALSE(card.isNull());
    const plat::RGBA8 panel = card.pixel(230, 560);
    EXPECT_GT(panel.b, 120);
    EXPECT_LT(panel.r, 80);
    EXPECT_GT(count(card, 762, 144, 802, 184, white), 40) << "the close cross";
    const plat::RGBA8 floor = card.pixel(40, 700);
    EXPECT_LT(floor.r, 217 * 0.7) << "the game behind is dimmed";
    EXPECT_GT(floor.r, 40) << "dimmed, not blacked out";
    // The video page: the panel with the video's place in it (WebKit under Xvfb loads no media,
    // so the place stays black while the page plays out the clip's length).
    const plat::Image video = load(shots + "/video.png");
    ASSERT_FALSE(video.isNull());
    EXPECT_GT(video.pixel(230, 560).b, 120);
    EXPECT_GT(count(video, 762, 144, 802, 184, white), 40) << "the close cross";
}

TEST_F(AdShowcaseWebTest, NativeAdsGoThroughTheClientWhenTheServerTurnsTheWebViewOff) {
    // The server's video is the one given: a clip of seven seconds (the built-in one has six), long
    // enough that a busy machine still draws a frame of it after the view's entry animation.
    const Outcome run = runWith("--no-webview --kinds interstitial,rewarded --video '" +
                                std::string(PINGPONG_TEST_CLIPS) + "/seven_seconds.webm'");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(steps(run.out),
              (std::vector<std::string>{
                  "start: initialized against SERVER, native ads (/api/config)",
                  "interstitial: cached at \"Game Over\" (/interstitial/get)",
                  "interstitial: shown in the native interstitial view",
                  "interstitial: show request sent (/interstitial/show)",
                  "interstitial: clicked (/api/click), link opened: SERVER/store/native-image",
                  "interstitial: dismissed by the click",
                  "interstitial: cached again after the show",
                  "interstitial: shown again",
                  "interstitial: closed",
                  "rewarded: cached at \"Bonus Coins\" (/reward/get)",
                  "rewarded: shown in the native interstitial view",
                  "rewarded: show request sent (/reward/show)",
                  "rewarded: video complete, reward 5 (/api/video-complete)",
                  "rewarded: clicked (/api/click), link opened: SERVER/store/native-rewarded",
                  "rewarded: closed",
              }));
    const plat::Value requests = serverLog(log);
    expectSignedRequestsWithTheirSession(requests);
    EXPECT_TRUE(bodiesAt(requests, "/webview/v2/interstitial/get").empty());
    const auto gets = bodiesAt(requests, "/interstitial/get");
    ASSERT_FALSE(gets.empty());
    EXPECT_EQ(gets[0].value("location", ""), "Game Over");
    EXPECT_TRUE(gets[0].contains("local-videos"));
    EXPECT_EQ(bodiesAt(requests, "/api/click").size(), 2u);
    const auto complete = bodiesAt(requests, "/api/video-complete");
    ASSERT_EQ(complete.size(), 1u);
    EXPECT_NEAR(complete[0].value("total_time", 0.0), 7.0, 0.2) << "the given clip, not the built-in one";
    expectNothingWrittenForTheUser();

    // The image ad in the native view: the close button at the frame's corner, the ad's headline
    // inside the frame; the video ad playing the server's clip.
    const plat::Image image = load(shots + "/interstitial.png");
    ASSERT_FALSE(image.isNull());
    EXPECT_GT(count(image, 872, 79, 912, 119, white), 60);
    EXPECT_LT(count(image, 152, 190, 872, 580, vivid), 100);
    const plat::Image playing = load(shots + "/rewarded.png");
    ASSERT_FALSE(playing.isNull());
    EXPECT_GT(count(playing, 152, 190, 872, 580, vivid), 8000);
}

TEST_F(AdShowcaseWebTest, AFailedStepEndsTheRunWithItsReasonAndBadArgumentsAreRefused) {
    // A server that is not there: start-up completes without it, the cache cannot.
    const Outcome gone = showcase(
        "--headless --home '" + home + "' --kinds interstitial rz_endpoint http://127.0.0.1:9", user);
    EXPECT_EQ(gone.status, 1) << gone.out;
    EXPECT_EQ(steps(gone.out).back(), "interstitial: error: the client could not load the ad (load error 5)")
        << gone.out;
    EXPECT_EQ(gone.out.find("cached"), std::string::npos);

    // An application id of the wrong form: the client's own reason.
    const Outcome refused =
        showcase("--headless --home '" + home + "' --app-id NOT-HEX rz_endpoint http://127.0.0.1:9", user);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "start: error: the client refused to start (Invalid AppId format)\n");

    const Outcome help = showcase("--help", user);
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("usage: ad_showcase"), std::string::npos);
    for (const char* bad : {"--kinds bogus", "--kinds", "--bogus", "rz_endpoint ftp://x", "--app-id",
                            "--video /nonexistent/clip.webm"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(showcase(std::string("--headless ") + bad, user).status, 2);
    }
    expectNothingWrittenForTheUser();
}

// A server whose clip this machine's media engine cannot play: the client's failure is no fault
// of the client's. The video kinds say why they were not shown, the other kinds go through, and
// the run ends well.
TEST_F(AdShowcaseWebTest, AServersUnplayableClipIsNamedAsTheCauseAndTheRunEndsWell) {
    const Outcome run = runWith("--no-webview --kinds video,rewarded,interstitial --no-click --video '" +
                                std::string(PINGPONG_TEST_CLIPS) + "/broken.webm'");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const std::string notShown =
        ": not shown: the server's video cannot be played on this machine (the media "
        "engine: ";
    const auto lines = steps(run.out);
    ASSERT_EQ(lines.size(), 9u) << run.out;
    EXPECT_EQ(lines[1], "video: cached at \"Video Break\" (/interstitial/get)");
    EXPECT_EQ(lines[2].rfind("video" + notShown, 0), 0u) << lines[2];
    EXPECT_EQ(lines[3], "rewarded: cached at \"Bonus Coins\" (/reward/get)");
    EXPECT_EQ(lines[4].rfind("rewarded" + notShown, 0), 0u) << lines[4];
    EXPECT_GT(lines[4].size(), ("rewarded" + notShown).size() + 2) << "the engine's reason is named";
    EXPECT_EQ(lines[8], "interstitial: closed");
    EXPECT_EQ(run.out.find("error"), std::string::npos);
    expectNothingWrittenForTheUser();
}

// A server whose native clip is larger than the cache budget its configuration gives: the clip
// is not kept, and the video kinds name it as the cause, with the client's reason; the run ends
// well. Sent compressed, its length unknown until it came, it is held to the same room.
TEST_F(AdShowcaseWebTest, AServersClipLargerThanTheCacheIsNamedAsTheCauseAndTheRunEndsWell) {
    for (const char* sent : {"", " --video-gzip"}) {
        SCOPED_TRACE(sent);
        const Outcome run = runWith(std::string("--no-webview --kinds rewarded,interstitial --no-click") +
                                    sent + " --cache-bytes 20000 --video '" +
                                    std::string(PINGPONG_TEST_CLIPS) + "/seven_seconds.webm'");
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        const auto lines = steps(run.out);
        ASSERT_GE(lines.size(), 3u) << run.out;
        EXPECT_EQ(lines[1], "rewarded: cached at \"Bonus Coins\" (/reward/get)");
        const std::string notKept =
            "rewarded: not shown: the server's video showcase-clip.webm could not be kept "
            "(the client: ";
        EXPECT_EQ(lines[2].rfind(notKept, 0), 0u) << lines[2];
        EXPECT_NE(lines[2].find("20000 bytes"), std::string::npos)
            << "the limit it passed is named: " << lines[2];
        EXPECT_EQ(lines.back(), "interstitial: closed");
        EXPECT_EQ(run.out.find(": error:"), std::string::npos);
        expectNothingWrittenForTheUser();
    }
}

// A server whose ad files all fail (its templates answer 500): the ads cannot be shown, for a
// cause that is the server's. Each web kind says so, naming the client's reason, and the run
// ends well.
TEST_F(AdShowcaseWebTest, AServersFailingAdFilesAreNamedAsTheCauseAndTheRunEndsWell) {
    adstest::OtherAdNetwork network(true, {});
    network.failFiles();
    const Outcome run =
        showcase("--headless --no-click --kinds interstitial,rewarded --home '" + home + "' rz_endpoint " +
                     network.baseURL() + " --app-id " + adstest::OtherAdNetwork::kAppId +
                     " --app-signature " + adstest::OtherAdNetwork::kAppSignature,
                 user);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const auto lines = steps(run.out);
    const std::string notShown = ": not shown: the server's ad files could not be fetched (the client: ";
    // The view comes on screen and waits for its page, whose files never come.
    ASSERT_EQ(lines.size(), 7u) << run.out;
    EXPECT_EQ(lines[1], "interstitial: cached at \"Game Over\" (/webview/v2/interstitial/get)");
    EXPECT_EQ(lines[2], "interstitial: shown in the web template view");
    EXPECT_EQ(lines[3].rfind("interstitial" + notShown, 0), 0u) << lines[3];
    EXPECT_EQ(lines[4], "rewarded: cached at \"Bonus Coins\" (/webview/v2/reward/get)");
    EXPECT_EQ(lines[6].rfind("rewarded" + notShown, 0), 0u) << lines[6];
    EXPECT_EQ(run.out.find(": error:"), std::string::npos);
    expectNothingWrittenForTheUser();
}

// Another network's ads, made without the showcase in mind: the sheet's close link at the top
// left, its call to action at the bottom right; the stage's controls only on its end card. The
// showcase finds them on the page and every kind goes through.
TEST_F(AdShowcaseWebTest, AnotherNetworksWebAdsGoThroughWithTheirOwnControls) {
    adstest::OtherAdNetwork network(true, {});
    // Its own temporary home this time, in a folder of the test's: nothing of the run stays.
    const std::string tmp = dir + "/tmp";
    fs::create_directories(tmp);
    // A store this machine cannot reach: the port is closed (the lines show it as SERVER).
    const Outcome run =
        showcase("--headless --screenshot '" + shots + "' --store http://127.0.0.1:9/app/id " +
                     "rz_endpoint " + network.baseURL() + " --app-id " + adstest::OtherAdNetwork::kAppId +
                     " --app-signature " + adstest::OtherAdNetwork::kAppSignature,
                 user, tmp);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    std::vector<std::string> lines = steps(run.out);
    // The store's own words for why its page cannot be had come last.
    const std::string store = "more-apps: clicked (/api/click), but its store page cannot be shown here: the "
                              "page of store item 1234567 (SERVER/app/id1234567) cannot be loaded "
                              "from this machine: ";
    for (std::string& line : lines)
        if (line.rfind(store, 0) == 0 && line.size() > store.size())
            line = store + "...";
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "start: initialized against SERVER, web template ads (/api/config)",
                         "interstitial: cached at \"Game Over\" (/webview/v2/interstitial/get)",
                         "interstitial: shown in the web template view",
                         "interstitial: show request sent (/interstitial/show)",
                         "interstitial: clicked (/api/click), link opened: SERVER/shop/other-sheet",
                         "interstitial: dismissed by the click",
                         "interstitial: cached again after the show",
                         "interstitial: shown again",
                         "interstitial: closed",
                         "video: cached at \"Video Break\" (/webview/v2/interstitial/get)",
                         "video: shown in the web template view",
                         "video: show request sent (/interstitial/show)",
                         "video: no video end to wait for: the server's ad here is no video",
                         "video: clicked (/api/click), link opened: SERVER/shop/other-sheet",
                         "video: dismissed by the click",
                         "video: cached again after the show",
                         "video: shown again",
                         "video: closed",
                         "rewarded: cached at \"Bonus Coins\" (/webview/v2/reward/get)",
                         "rewarded: shown in the web template view",
                         "rewarded: show request sent (/reward/show)",
                         "rewarded: video complete, reward 50 (/api/video-complete)",
                         "rewarded: clicked (/api/click), link opened: SERVER/shop/other-rewarded",
                         "rewarded: closed",
                         "more-apps: cached at \"Main Menu\" (/more/get)",
                         "more-apps: shown in the native more-apps view",
                         "more-apps: show request sent (/more/show)",
                         store + "...",
                         "more-apps: closed",
                     }))
        << run.out;
    EXPECT_EQ(entriesIn(tmp), std::vector<std::string>{}) << "nothing of the run is left in $TMPDIR";
    const auto clicks = network.bodiesAt("/api/click");
    ASSERT_EQ(clicks.size(), 4u) << "one click per kind";
    EXPECT_EQ(clicks[3].value("in_app_store", false), true) << "the row's store id";
    // The sheet's call to action is at its bottom right: where the click was taken.
    ASSERT_TRUE(clicks[0].contains("click_coordinates"));
    EXPECT_GT(clicks[0]["click_coordinates"].value("x", 0.0), 700);
    EXPECT_GT(clicks[0]["click_coordinates"].value("y", 0.0), 600);
    expectNothingWrittenForTheUser();

    // The sheet drawn by the client after its entrance: its cream card at the bottom, the
    // dimmed game above it.
    const plat::Image sheet = load(shots + "/interstitial.png");
    ASSERT_FALSE(sheet.isNull());
    const plat::RGBA8 card = sheet.pixel(700, 560);
    EXPECT_GT(card.r, 230);
    EXPECT_GT(card.g, 225);
    const plat::RGBA8 above = sheet.pixel(700, 150);
    EXPECT_LT(above.r, 217 * 0.7) << "the game above the card is dimmed";
}

TEST_F(AdShowcaseWebTest, AnotherNetworksNativeAdsGoThroughItsConfirmationAndMovedClose) {
    adstest::OtherAdNetwork network(false, clipBytes("seven_seconds"));
    // Its own temporary home, in a folder of the test's: the native video's sound leaves nothing.
    const std::string tmp = dir + "/tmp";
    fs::create_directories(tmp);
    const Outcome run = showcase(std::string("--headless --kinds interstitial,rewarded rz_endpoint ") +
                                     network.baseURL() + " --app-id " + adstest::OtherAdNetwork::kAppId +
                                     " --app-signature " + adstest::OtherAdNetwork::kAppSignature,
                                 user, tmp);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(steps(run.out),
              (std::vector<std::string>{
                  "start: initialized against SERVER, native ads (/api/config)",
                  "interstitial: cached at \"Game Over\" (/interstitial/get)",
                  "interstitial: shown in the native interstitial view",
                  "interstitial: show request sent (/interstitial/show)",
                  "interstitial: clicked (/api/click), link opened: SERVER/shop/other-native-image",
                  "interstitial: dismissed by the click",
                  "interstitial: cached again after the show",
                  "interstitial: shown again",
                  "interstitial: closed",
                  "rewarded: cached at \"Bonus Coins\" (/reward/get)",
                  "rewarded: shown in the native interstitial view",
                  "rewarded: video confirmed on its confirmation step",
                  "rewarded: show request sent (/reward/show)",
                  "rewarded: video complete, reward 25 (/api/video-complete)",
                  "rewarded: clicked (/api/click), link opened: SERVER/shop/other-native-video",
                  "rewarded: closed",
              }));
    EXPECT_EQ(network.bodiesAt("/api/click").size(), 2u);
    expectNothingWrittenForTheUser();
    EXPECT_EQ(entriesIn(tmp), std::vector<std::string>{}) << "nothing of the run is left in $TMPDIR";
}

// A signal ends the run at whichever step it waits on: starting up, caching, or a video playing;
// another one ends it at once, at whatever step of its ending it comes. Its temporary home goes
// either way, with nothing left by what the run had started.
TEST_F(AdShowcaseWebTest, SIGINTOrSIGTERMEndsTheRunPromptlyAtAnyStep) {
    enum class Again {
        Never,
        AtOnce,      // a second right behind the first
        OnceStopped, // a second once the run says it stops, as it tidies up
        EveryTick,   // one every 100 ms until it has ended
    };
    struct Case {
        const char* name;
        int sig;
        const char* stalled; // a request the network never answers
        const char* after;   // the line after which the signal goes (none: once the request came)
        const char* kinds;
        const char* lastLine; // none: the process may end before it says anything
        Again again = Again::Never;
    };
    const Case cases[] = {
        {"starting", SIGTERM, "/api/config", nullptr, "interstitial", "start: stopped by SIGTERM"},
        {"caching", SIGINT, "/interstitial/get", "start: initialized", "interstitial",
         "interstitial: stopped by SIGINT"},
        {"playing", SIGTERM, nullptr, "rewarded: show request sent", "rewarded",
         "rewarded: stopped by SIGTERM"},
        {"twice", SIGINT, "/interstitial/get", "start: initialized", "interstitial", nullptr, Again::AtOnce},
        {"again while tidying up", SIGTERM, "/interstitial/get", "start: initialized", "interstitial",
         "interstitial: stopped by SIGTERM", Again::OnceStopped},
        {"again and again", SIGINT, nullptr, "rewarded: show request sent", "rewarded", nullptr,
         Again::EveryTick},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        adstest::OtherAdNetwork network(false, clipBytes("sixty_two_seconds"));
        if (c.stalled)
            network.stall(c.stalled);
        const std::string tmp = dir + "/tmp-" + c.name;
        fs::create_directories(tmp);
        bool sent = false;
        const auto first = [&](bool now) {
            if (sent || !now)
                return 0;
            sent = true;
            return c.sig;
        };
        const LiveRun run = runLive(
            {"--headless", "--kinds", c.kinds, "rz_endpoint", network.baseURL(), "--app-id",
             adstest::OtherAdNetwork::kAppId, "--app-signature", adstest::OtherAdNetwork::kAppSignature},
            tmp,
            [&](const std::string& line) {
                if (sent)
                    return c.again == Again::OnceStopped && line.find(": stopped by ") != std::string::npos
                               ? c.sig
                               : 0;
                return first(c.after && line.rfind(c.after, 0) == 0);
            },
            [&] {
                if (sent)
                    return c.again == Again::EveryTick ? c.sig : 0;
                return first(!c.after && network.asked(c.stalled));
            },
            c.again == Again::AtOnce ? 2 : 1);
        EXPECT_EQ(run.status, 128 + c.sig) << run.out;
        EXPECT_GE(run.secondsAfterSignal, 0) << "the signal was never sent\n" << run.out;
        EXPECT_LT(run.secondsAfterSignal, 20) << run.out;
        const auto lines = steps(run.out);
        if (c.lastLine) {
            EXPECT_EQ(lines.empty() ? std::string() : lines.back(), c.lastLine) << run.out;
        }
        EXPECT_EQ(entriesIn(tmp), std::vector<std::string>{})
            << "its temporary home is gone, and nothing else stays";
    }
}

} // namespace
