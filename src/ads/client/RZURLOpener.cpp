#include "ads/client/RZURLOpener.h"

#include <atomic>
#include <optional>

#include "ads/net/RZHURLUtility.h"
#include "ads/net/RZLog.h"
#include "platform/Application.h"
#include "platform/OperationQueue.h"
#include "platform/net/URLRequest.h"
#include "platform/net/URLResponse.h"
#include "platform/net/URLSession.h"
#include "platform/net/URLSessionDelegate.h"
#include "platform/net/URLSessionTask.h"

namespace ads {

namespace {

bool isWebAddress(const std::string& url) {
    // Case-sensitive on purpose: "HTTP:" goes to the platform as it is.
    return url.rfind("http:", 0) == 0 || url.rfind("https:", 0) == 0;
}

std::shared_ptr<plat::OperationQueue> mainOperationQueue() {
    // The main queue lives for the process; the session only needs to reach it.
    return std::shared_ptr<plat::OperationQueue>(std::shared_ptr<void>(), &plat::OperationQueue::mainQueue());
}

} // namespace

// One load: follows redirects on a copy of the first request and keeps the opener alive until
// the load ends. Its callbacks run on the main queue, one at a time.
struct RZURLOpener::Loader : plat::net::URLSessionDelegate {
    std::shared_ptr<RZURLOpener> opener;
    plat::net::URLRequest originalRequest;
    int redirects = 0;
    bool tooManyRedirects = false;
    bool answered = false;
    std::optional<std::string> refusedLocation; // a redirect out of the web an ad may not open
    std::optional<std::string> outsideTarget;   // a redirect to an address the transport cannot load

    void willPerformHTTPRedirection(
        plat::net::URLSession&, plat::net::URLSessionTask&, const plat::net::URLResponse&,
        plat::net::URLRequest newRequest,
        std::function<void(std::optional<plat::net::URLRequest>)> completion) override {
        if (++redirects > kMaxRedirects) {
            tooManyRedirects = true;
            completion(std::nullopt);
            return;
        }
        opener->redirected(newRequest.url);
        plat::net::URLRequest next = originalRequest;
        next.url = newRequest.url;
        completion(std::move(next));
    }

    void didReceiveResponse(plat::net::URLSession&, plat::net::URLSessionTask&,
                            const plat::net::URLResponse& response,
                            std::function<void(plat::net::ResponseDisposition)> completion) override {
        if (!tooManyRedirects) {
            answered = true;
            // A redirect the transport did not follow points outside the web (a store or an
            // application's own scheme): that address is where the chain ends.
            const auto location = response.allHeaderFields.value("Location");
            const bool redirect = response.statusCode >= 300 && response.statusCode < 400;
            // Only an absolute address can leave the web; it is handed on as the server wrote it.
            if (redirect && location && plat::Application::sharedApplication().canOpenURL(*location) &&
                !isWebAddress(*location)) {
                if (RZHURLUtility::checkClickAddress(*location))
                    outsideTarget = *location;
                else
                    refusedLocation = *location;
            }
        }
        // The final page itself is not needed, only where it is.
        completion(plat::net::ResponseDisposition::Cancel);
    }

    void didCompleteWithError(plat::net::URLSession&, plat::net::URLSessionTask&,
                              const std::optional<plat::Error>& error) override {
        auto self = std::move(opener); // the load is over: the opener may go once this returns
        if (!self)
            return;
        if (refusedLocation) {
            self->redirected(*refusedLocation);
            self->failedLoading();
            return;
        }
        if (tooManyRedirects || (!answered && error)) {
            self->failedLoading();
            return;
        }
        if (outsideTarget)
            self->redirected(*outsideTarget);
        self->finishedLoading();
    }
};

std::shared_ptr<RZURLOpener> RZURLOpener::openerWithDelegate(std::weak_ptr<RZUrlOpenerDelegate> delegate) {
    std::shared_ptr<RZURLOpener> opener(new RZURLOpener());
    opener->delegate_ = std::move(delegate);
    return opener;
}

RZURLOpener::~RZURLOpener() = default;

bool RZURLOpener::open(const std::string& url) {
    if (isWebAddress(url)) {
        plat::net::URLRequest request(url, kTimeoutInterval);
        request.cachePolicy = plat::net::URLRequestCachePolicy::UseProtocolCachePolicy;
        {
            std::lock_guard lock(mutex_);
            lastUrl_ = url;
            originalUrl_ = url;
            redirects_ = 0;
        }
        auto loader = std::make_shared<Loader>();
        loader->opener = shared_from_this();
        loader->originalRequest = request;
        auto configuration = plat::net::URLSessionConfiguration::defaultSessionConfiguration();
        configuration.timeoutIntervalForRequest = kTimeoutInterval;
        auto session =
            plat::net::URLSession::sessionWithConfiguration(configuration, loader, mainOperationQueue());
        auto task = session->dataTaskWithRequest(request);
        // The session lets the loader go once the task has ended.
        session->finishTasksAndInvalidate();
        if (!task) {
            loader->opener.reset();
            failedLoading();
            return false;
        }
        task->resume();
        return true;
    }

    {
        std::lock_guard lock(mutex_);
        lastUrl_ = url;
    }
    auto delegate = this->delegate().lock();
    if (!RZHURLUtility::checkClickAddress(url) ||
        !plat::Application::sharedApplication().openURL(url, openedCallback())) {
        if (delegate && delegate->respondsToUrlFailedToOpen()) {
            RZLogWarn(kFailedToOpenLog, RZLog::escapedExcerpt(url).c_str());
            delegate->urlFailedToOpen(*this);
        }
        return false;
    }
    if (delegate && delegate->respondsToUrlWillOpen())
        delegate->urlWillOpen(*this);
    return true;
}

void RZURLOpener::redirected(const std::string& to) {
    std::lock_guard lock(mutex_);
    lastUrl_ = to;
    ++redirects_;
}

void RZURLOpener::finishedLoading() {
    auto delegate = this->delegate().lock();
    if (delegate && delegate->respondsToUrlWillOpen())
        delegate->urlWillOpen(*this);
    plat::Application::sharedApplication().openURL(lastUrl(), openedCallback());
}

std::function<void(bool)> RZURLOpener::openedCallback() {
    // The opener stays until the platform has said how its open ended.
    return [self = shared_from_this()](bool opened) {
        auto delegate = self->delegate().lock();
        if (delegate)
            delegate->urlDidOpen(*self, opened);
    };
}

void RZURLOpener::failedLoading() {
    auto delegate = this->delegate().lock();
    if (delegate && delegate->respondsToUrlFailedToOpen()) {
        RZLogError(kFailedToOpenLog, RZLog::escapedExcerpt(lastUrl()).c_str());
        delegate->urlFailedToOpen(*this);
    }
}

std::string RZURLOpener::lastUrl() const {
    std::lock_guard lock(mutex_);
    return lastUrl_;
}

std::string RZURLOpener::originalUrl() const {
    std::lock_guard lock(mutex_);
    return originalUrl_;
}

int RZURLOpener::redirectCount() const {
    std::lock_guard lock(mutex_);
    return redirects_;
}

std::weak_ptr<RZUrlOpenerDelegate> RZURLOpener::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_;
}

void RZURLOpener::setDelegate(std::weak_ptr<RZUrlOpenerDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

} // namespace ads
