#pragma once
// Opens the address an ad click leads to. A web address ("http" or "https", exactly so) is
// first followed through its HTTP redirects, and only the last address is handed to the
// platform's URL opener, so tracking redirects end in the page they lead to; any other address
// goes to the platform at once. The outcome reaches the delegate, which the opener does not
// keep alive; a running load keeps the opener alive until it ends.
//
// Redirects are followed at most kMaxRedirects times: a longer chain or a loop ends in
// urlFailedToOpen, never in a hang. The final page's body is not loaded: its response is enough
// to know where the chain ends.
//
// Main thread: open() is called there and the delegate hears there. Once the platform's opener
// has ended, the delegate hears whether it opened the address.
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace plat::net {
class URLSession;
class URLSessionTask;
} // namespace plat::net

namespace ads {

class RZURLOpener;

class RZUrlOpenerDelegate {
public:
    virtual ~RZUrlOpenerDelegate() = default;
    // Just before the final address goes to the platform, or after a non-web one went.
    virtual void urlWillOpen(RZURLOpener& opener) = 0;
    // The address could not be loaded, or the platform refused it.
    virtual void urlFailedToOpen(RZURLOpener& opener) = 0;
    // After urlWillOpen: the platform's opener has ended, having opened the address (true) or
    // found nothing that could (false).
    virtual void urlDidOpen(RZURLOpener&, bool /*opened*/) {}
    // A delegate that answers false here hears nothing about failures, and nothing is logged.
    virtual bool respondsToUrlWillOpen() const { return true; }
    virtual bool respondsToUrlFailedToOpen() const { return true; }
};

class RZURLOpener : public std::enable_shared_from_this<RZURLOpener> {
public:
    static constexpr int kMaxRedirects = 10;
    static constexpr double kTimeoutInterval = 30.0;
    static constexpr const char* kFailedToOpenLog = "URL failed to open: %s";

    static std::shared_ptr<RZURLOpener> openerWithDelegate(std::weak_ptr<RZUrlOpenerDelegate> delegate);
    ~RZURLOpener();

    // True when the URL went to the platform or its loading started; false when the platform
    // refused a non-web URL (urlFailedToOpen has then been sent).
    bool open(const std::string& url);

    // The address to open: the clicked one, then each redirect target.
    std::string lastUrl() const;
    // The first request's address, the template of every redirect request.
    std::string originalUrl() const;
    int redirectCount() const;
    std::weak_ptr<RZUrlOpenerDelegate> delegate() const;
    void setDelegate(std::weak_ptr<RZUrlOpenerDelegate> delegate);

    struct Loader; // the session delegate of one load

private:
    RZURLOpener() = default;
    void redirected(const std::string& to);
    void finishedLoading();
    void failedLoading();
    std::function<void(bool)> openedCallback();

    mutable std::mutex mutex_;
    std::weak_ptr<RZUrlOpenerDelegate> delegate_;
    std::string lastUrl_, originalUrl_;
    int redirects_ = 0;
    std::shared_ptr<plat::net::URLSession> session_;
};

} // namespace ads
