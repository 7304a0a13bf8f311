#include "ads/net/RZHURLUtility.h"

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

#include "ads/net/RZLog.h"

#include "platform/Application.h"
#include "platform/DispatchQueue.h"
#include "platform/RunLoop.h"
#include "platform/Timer.h"
#include "platform/net/URL.h"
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
    static const char* const allowed[] = {"http", "https", "itms", "itmss", "itms-apps", "itms-appss", "market",
                                          kApplicationScheme};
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

// One question to a fresh web view: the view lives until the page answers or the question is
// given up, whichever comes first; the answer is given once.
struct UserAgentQuestion : std::enable_shared_from_this<UserAgentQuestion> {
    RZHURLUtility::UserAgentAnswer answer;
    std::shared_ptr<plat::ui::WebView> view;
    std::shared_ptr<plat::Timer> giveUp;
    bool answered = false;

    void ask() {
        view = std::make_shared<plat::ui::WebView>(plat::Rect{});
        std::weak_ptr<UserAgentQuestion> weak = weak_from_this();
        giveUp = plat::Timer::scheduled(
            RZHURLUtility::kUserAgentGiveUp, false,
            [self = shared_from_this()](plat::Timer&) { self->settle(std::nullopt); },
            &plat::RunLoop::main());
        view->evaluateJavaScript("navigator.userAgent",
                                 [weak](std::optional<std::string> result, const plat::Error*) {
                                     if (auto self = weak.lock())
                                         self->settle(result && !result->empty() ? result : std::nullopt);
                                 });
    }
    void settle(std::optional<std::string> agent) {
        if (answered)
            return;
        answered = true;
        if (giveUp)
            giveUp->invalidate();
        // Not from inside the view's own callback: the view goes once this has returned.
        plat::DispatchQueue::main().async([self = shared_from_this(), agent = std::move(agent)] {
            auto answer = std::move(self->answer);
            self->view.reset();
            self->giveUp.reset();
            if (answer)
                answer(agent);
        });
    }
};

} // namespace

void RZHURLUtility::setUserAgentSourceForTesting(std::function<void(UserAgentAnswer)> source) {
    std::lock_guard lock(sourceMutex());
    testSource() = std::move(source);
}

void RZHURLUtility::requestUserAgent(UserAgentAnswer answer) {
    plat::DispatchQueue::main().async([answer = std::move(answer)]() mutable {
        std::function<void(UserAgentAnswer)> source;
        {
            std::lock_guard lock(sourceMutex());
            source = testSource();
        }
        if (source) {
            source(std::move(answer));
            return;
        }
        auto question = std::make_shared<UserAgentQuestion>();
        question->answer = std::move(answer);
        question->ask();
    });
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
