#include "ads/net/RZHURLUtility.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "ads/net/RZLog.h"

#include "platform/Application.h"
#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "platform/net/URL.h"
#include "platform/ui/WebUserAgent.h"
#include "platform/ui/WebView.h"

namespace ads {

bool RZHURLUtility::openExternalUrlPath(const std::optional<std::string>& path) {
    if (!path)
        return false;
    // Text with spaces or other characters a URL may not hold makes no URL.
    if (path->find_first_of(" \t\r\n\"<>\\^`{|}") != std::string::npos)
        return false;
    auto url = plat::net::URL::parse(*path);
    if (!url)
        return false;
    return openExternalUrl(url->absoluteString());
}

bool RZHURLUtility::isOpenableClickAddress(const std::string& url) {
    const auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0)
        return false;
    std::string scheme = url.substr(0, colon);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    static const char* const allowed[] = {"http",      "https",      "itms",   "itmss",
                                          "itms-apps", "itms-appss", "market", kApplicationScheme};
    return std::any_of(std::begin(allowed), std::end(allowed), [&](const char* s) { return scheme == s; });
}

bool RZHURLUtility::checkClickAddress(const std::string& url) {
    if (isOpenableClickAddress(url))
        return true;
    RZLogError("Refusing to open '%s': not a web, store or application address",
               RZLog::escapedExcerpt(url).c_str());
    return false;
}

bool RZHURLUtility::openExternalUrl(const std::optional<std::string>& url) {
    if (!url)
        return false;
    auto& app = plat::Application::sharedApplication();
    if (!checkClickAddress(*url) || !app.canOpenURL(*url))
        return false;
    return app.openURL(*url);
}

std::optional<std::string> RZHURLUtility::userAgentFromWebView(plat::ui::WebView* view) {
    if (!view)
        return std::nullopt;
    std::string agent = view->stringByEvaluatingJavaScript("navigator.userAgent");
    if (agent.empty())
        return std::nullopt;
    return agent;
}

namespace {

std::mutex& sourceMutex() {
    static std::mutex mutex;
    return mutex;
}

std::function<void(RZHURLUtility::UserAgentAnswer)>& testSource() {
    static std::function<void(RZHURLUtility::UserAgentAnswer)> source;
    return source;
}

// The questions: the answers not yet given (counted at once, on the asking thread, so that what
// is needed just after a question is asked already waits for it), whether one was given up, and
// what waits for the next answer. Guarded by sourceMutex.
struct Asked {
    size_t open = 0;
    bool gaveUp = false;
    std::vector<std::function<void()>> waiting;
};
Asked& asked() {
    static Asked a;
    return a;
}

// One round of the question, on the main thread: the engine's settings (or the test's source)
// asked once; the answers of every question asked meanwhile go out together, once, when it answers or
// when kUserAgentGiveUp has passed.
struct Round : std::enable_shared_from_this<Round> {
    std::vector<RZHURLUtility::UserAgentAnswer> answers;
    std::shared_ptr<plat::Timer> giveUp;
    bool answered = false;

    static std::shared_ptr<Round>& current() {
        static std::shared_ptr<Round> round; // main thread only
        return round;
    }

    void ask(std::function<void(RZHURLUtility::UserAgentAnswer)> source) {
        std::weak_ptr<Round> weak = weak_from_this();
        giveUp = plat::Timer::scheduled(
            RZHURLUtility::kUserAgentGiveUp, false,
            [weak](plat::Timer&) {
                if (auto self = weak.lock())
                    self->settle(std::nullopt);
            },
            &plat::RunLoop::main());
        if (source) {
            source([self = shared_from_this()](std::optional<std::string> agent) {
                self->settle(std::move(agent));
            });
            return;
        }
        // Not a web view of our own: that would load the engine into this process, and start its
        // processes, for one line (a first start's menu would carry them); the engine's settings
        // hold the same string, read by a program of its own.
        plat::ui::WebUserAgent::request([weak](std::optional<std::string> agent) {
            if (auto self = weak.lock())
                self->settle(std::move(agent));
        });
    }

    void settle(std::optional<std::string> agent) {
        if (std::exchange(answered, true))
            return;
        if (giveUp)
            giveUp->invalidate();
        if (current().get() == this)
            current().reset(); // a question asked from here on starts a round of its own
        // Not from inside the source's own call: the answers go once it has returned.
        plat::DispatchQueue::main().async(
            [self = shared_from_this(), agent = std::move(agent)] { self->deliver(agent); });
    }

    void deliver(const std::optional<std::string>& agent) {
        auto given = std::move(answers);
        answers.clear();
        giveUp.reset();
        for (auto& answer : given)
            if (answer)
                answer(agent);
        // What waited goes on now: it looks again itself (a request finds the answer stored, or
        // another question still open).
        std::vector<std::function<void()>> waiting;
        {
            std::lock_guard lock(sourceMutex());
            Asked& a = asked();
            a.open -= std::min(a.open, given.size());
            a.gaveUp = a.gaveUp || !agent;
            waiting.swap(a.waiting);
        }
        for (auto& then : waiting)
            then();
    }
};

} // namespace

void RZHURLUtility::setUserAgentSourceForTesting(std::function<void(UserAgentAnswer)> source) {
    // A question still open is given up now, so that nothing of one test waits in the next.
    if (auto round = std::exchange(Round::current(), nullptr);
        round && !std::exchange(round->answered, true)) {
        if (round->giveUp)
            round->giveUp->invalidate();
        round->deliver(std::nullopt);
    }
    std::lock_guard lock(sourceMutex());
    testSource() = std::move(source);
    asked().gaveUp = false;
}

void RZHURLUtility::requestUserAgent(UserAgentAnswer answer) {
    {
        std::lock_guard lock(sourceMutex());
        ++asked().open;
    }
    plat::DispatchQueue::main().async([answer = std::move(answer)]() mutable {
        auto& round = Round::current();
        if (round) {
            round->answers.push_back(std::move(answer));
            return;
        }
        std::function<void(UserAgentAnswer)> source;
        {
            std::lock_guard lock(sourceMutex());
            source = testSource();
        }
        round = std::make_shared<Round>();
        round->answers.push_back(std::move(answer));
        round->ask(std::move(source)); // may answer at once
    });
}

bool RZHURLUtility::whenUserAgentSettled(std::function<void()> then) {
    std::lock_guard lock(sourceMutex());
    Asked& a = asked();
    if (a.open == 0 || a.gaveUp)
        return false;
    a.waiting.push_back(std::move(then));
    return true;
}

std::optional<std::string> RZHURLUtility::userAgent() {
    if (!plat::RunLoop::isMainThread()) {
        std::optional<std::string> agent;
        plat::DispatchQueue::main().sync([&agent] { agent = userAgent(); });
        return agent;
    }
    auto view = std::make_shared<plat::ui::WebView>(plat::Rect{});
    return userAgentFromWebView(view.get());
}

} // namespace ads
