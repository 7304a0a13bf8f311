// The transport: one thread drives every session's curl multi handle. Callbacks of curl run on
// that thread and only record what happened; everything a delegate hears is handed to the
// session's delegate queue. Answers from the delegate come back as commands to the thread.
#include "platform/net/URLSession.h"
#include "platform/Thread.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/OperationQueue.h"
#include "platform/Paths.h"
#include "platform/net/InputStream.h"
#include "platform/net/ServerTrust.h"
#include "platform/net/URL.h"
#include "platform/net/URLError.h"
#include "platform/net/URLSessionDelegate.h"

namespace plat::net {

namespace {
struct Transfer;
constexpr int kMaxRedirects = 16;
constexpr size_t kMaxRedirectBody = 1 << 20;
// Bytes of one data task handed to its delegate queue and not yet delivered: past this the
// transfer stops reading until the delegate catches up, so a fast server and a slow delegate
// cannot pile the answer up in queued calls.
constexpr int64_t kMaxQueuedBytes = int64_t(1) << 20;
std::atomic<uint64_t> gSlowDelegatePauses{0};
// A transfer that moved bytes this recently (real time) keeps virtual time still: loopback
// peers answer within it, and a stalled peer stops holding time after it.
constexpr double kSettleSeconds = 0.25;
constexpr const char* kResumeDataKind = "plat.net.resume";
constexpr auto kHandOffSpin = std::chrono::microseconds(25);

inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

double realNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::shared_ptr<URLSessionDelegate> defaultDelegate() {
    static const auto d = std::make_shared<URLSessionDelegate>();
    return d;
}

// Delegate code and the process's exit: once exit has begun, delegate calls not yet started are
// dropped, and the exit waits (a moment at most) for those under way, so that no delegate runs
// against objects the exit is destroying.
class DelegateCalls {
public:
    static DelegateCalls& instance() {
        static DelegateCalls* calls = new DelegateCalls(); // outlives every exit handler
        return *calls;
    }
    void run(const std::function<void()>& call) {
        running_.fetch_add(1);
        if (exiting_.load()) {
            leave();
            return;
        }
        struct Leave {
            DelegateCalls& calls;
            ~Leave() {
                --tlsDepth;
                calls.leave();
            }
        } leaving{*this};
        ++tlsDepth;
        call();
    }

    void exiting() {
        exiting_.store(true);
        // A call that exits from inside a delegate call waits for the others only.
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait_for(lock, std::chrono::seconds(1), [&] { return running_.load() <= tlsDepth; });
    }

private:
    void leave() {
        if (running_.fetch_sub(1) == 1 && exiting_.load()) {
            std::lock_guard<std::mutex> lock(mutex_);
            idle_.notify_all();
        }
    }
    static inline thread_local int tlsDepth = 0;
    std::atomic<int> running_{0};
    std::atomic<bool> exiting_{false};
    std::mutex mutex_;
    std::condition_variable idle_;
};

// Every call into delegate code or a caller's block goes through here, on the session's queue.
void enqueueDelegateCall(OperationQueue& queue, std::function<void()> call) {
    queue.addOperationWithBlock([call = std::move(call)] { DelegateCalls::instance().run(call); });
}
} // namespace

void URLSessionDelegate::needNewBodyStream(URLSession&, URLSessionTask& task,
                                           std::function<void(std::shared_ptr<InputStream>)> completion) {
    const auto& stream = task.originalRequest().httpBodyStream;
    completion(stream ? stream->copy() : nullptr);
}

// --- Session and task state ---

struct URLSession::Impl {
    URLSessionConfiguration config;
    std::shared_ptr<OperationQueue> queue;
    mutable std::mutex mutex;
    std::shared_ptr<URLSessionDelegate> delegate;
    std::string description;
    bool invalidated = false;
    bool invalidationSent = false;
    uint64_t nextTaskId = 1;
    std::map<uint64_t, std::shared_ptr<URLSessionTask>> tasks; // made and not yet completed
    std::weak_ptr<URLSession> self;
    CURLM* multi = nullptr; // transport thread only

    ~Impl() {
        if (multi)
            curl_multi_cleanup(multi);
    }
    // The delegate hears it last, and is let go.
    void sendInvalidation(URLSession& session) {
        std::shared_ptr<URLSessionDelegate> last;
        {
            std::lock_guard<std::mutex> lock(mutex);
            last = std::move(delegate);
            delegate.reset();
        }
        if (last)
            last->didBecomeInvalidWithError(session, std::nullopt);
    }
    std::shared_ptr<URLSessionDelegate> currentDelegate() const {
        std::lock_guard<std::mutex> lock(mutex);
        return delegate ? delegate : defaultDelegate();
    }
};

struct URLSessionTask::Impl {
    Kind kind = Kind::Data;
    uint64_t id = 0;
    mutable std::mutex mutex;
    std::shared_ptr<URLSession> session; // held until the task completes
    std::weak_ptr<URLSession> weakSession;
    URLRequest original;
    URLRequest current;
    std::shared_ptr<const URLResponse> response;
    std::optional<Error> error;
    URLSessionTaskState state = URLSessionTaskState::Suspended;
    std::string description;
    float priority = 0.5f;
    int64_t counters[4] = {0, -1, 0, 0};
    std::map<uint64_t, CounterObserver> observers;
    uint64_t nextObserver = 1;
    URLSession::DataCompletion dataCompletion;
    URLSession::DownloadCompletion downloadCompletion;
    std::optional<std::string> uploadFile;
    std::optional<std::string> uploadData;
    bool streamed = false;
    std::optional<std::string> resumeData;
    std::atomic<bool> cancelRequested{false};
    bool completed = false;
    // Transport thread only.
    Transfer* transfer = nullptr;
    bool started = false;
    std::function<void(std::optional<std::string>)> resumeDataCompletion;

    bool hasHandler() const { return dataCompletion || downloadCompletion; }
};

namespace {

enum class Disposition { Undecided, Asked, Allowed };

// What a transfer has queued for its delegate, shared with the queued calls.
struct BackPressure {
    std::atomic<int64_t> queued{0};
    std::atomic<bool> paused{false}; // the transfer stopped reading; the call that drains it resumes it
};

struct Transfer {
    uint64_t serial = 0;
    std::shared_ptr<URLSessionTask> task;
    std::shared_ptr<URLSession> session;
    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    bool inMulti = false;
    URLRequest request;
    std::string postBody;
    std::shared_ptr<InputStream> stream;
    int redirects = 0;
    // The response being read.
    int status = 0;
    HTTPHeaders headers;
    bool redirectPending = false;
    std::string redirectBody;
    std::shared_ptr<URLResponse> response;
    Disposition disposition = Disposition::Undecided;
    bool pausedForDisposition = false;
    bool pausedForBackPressure = false;
    std::shared_ptr<BackPressure> backPressure = std::make_shared<BackPressure>();
    bool suspended = false;
    bool donePending = false; // curl finished while the delegate still decides on the response
    bool curlDone = false;    // curl reported the transfer finished
    std::string pendingBody;
    std::string collected; // data tasks with a completion handler
    std::optional<Error> failure;
    // Download file.
    int fd = -1;
    std::string tempPath;
    int64_t resumeOffset = 0;
    std::string etag, lastModified;
    bool acceptsRanges = false;
    // Time.
    double startTime = 0;
    double lastActivity = 0;     // plat::Clock
    double lastRealActivity = 0; // real seconds
    double timeout = 60;
    curl_off_t lastUploaded = 0;
    curl_off_t lastUploadTotal = -2;
};

int64_t& counterRef(URLSessionTask::Impl& ti, URLSessionTask::Counter c) {
    return ti.counters[static_cast<int>(c)];
}

long mapCurlError(CURLcode code, CURL* easy) {
    long osErrno = 0;
    if (easy)
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
    switch (code) {
    case CURLE_URL_MALFORMAT:
        return URLErrorBadURL;
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY:
        return URLErrorBadServerResponse;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return URLErrorCannotFindHost;
    case CURLE_COULDNT_CONNECT:
        return (osErrno == ENETUNREACH || osErrno == ENETDOWN) ? URLErrorNotConnectedToInternet
                                                               : URLErrorCannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT:
        return URLErrorTimedOut;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
        return URLErrorNetworkConnectionLost;
    case CURLE_BAD_CONTENT_ENCODING:
        return URLErrorCannotDecodeContentData;
    case CURLE_FILESIZE_EXCEEDED:
        return URLErrorDataLengthExceedsMaximum;
    case CURLE_PEER_FAILED_VERIFICATION:
        return URLErrorServerCertificateUntrusted;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_USE_SSL_FAILED:
        return URLErrorSecureConnectionFailed;
    case CURLE_TOO_MANY_REDIRECTS:
        return URLErrorHTTPTooManyRedirects;
    default:
        return URLErrorUnknown;
    }
}

bool isRedirectStatus(int s) {
    return s == 301 || s == 302 || s == 303 || s == 307 || s == 308;
}

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n' || s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
        ++i;
    return s.substr(i);
}

// --- The transport thread ---

class Transport {
public:
    static Transport& instance() {
        // Never destroyed: the thread may still be in poll() while the process exits.
        static Transport* t = new Transport();
        return *t;
    }

    void post(std::function<void()> command) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            commands_.push_back(std::move(command));
            hasCommands_.store(true, std::memory_order_release);
            // Time stands still until the thread has taken the commands (a resumed task has
            // started its clock): one busy count for all that wait.
            if (!commandsBusy_) {
                commandsBusy_ = true;
                Clock::beginBusy();
            }
        }
        // A thread that is awake takes the commands before it waits again (it looks under
        // the mutex after saying it sleeps): only a sleeping one needs the eventfd.
        if (sleeping_.load())
            wake();
    }

    // At exit: the thread stops at the top of its loop, holding no session of its own, so that
    // it lets nothing go (a session, curl's TLS state) while the exit tears the libraries down.
    void park() {
        parking_.store(true);
        wake();
        std::unique_lock<std::mutex> lock(mutex_);
        parkedCv_.wait_for(lock, std::chrono::seconds(1), [&] { return parked_; });
    }

    // Transport-thread entry points used by the commands.
    void startTask(const std::shared_ptr<URLSessionTask>& task);
    void resumeTask(const std::shared_ptr<URLSessionTask>& task);
    void suspendTask(const std::shared_ptr<URLSessionTask>& task);
    void cancelTask(const std::shared_ptr<URLSessionTask>& task);
    void finishTask(const std::shared_ptr<URLSessionTask>& task, std::optional<Error> error,
                    const std::string& location, std::string collected);
    void releaseCommandsBusy() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (commandsBusy_) {
            commandsBusy_ = false;
            Clock::endBusy();
        }
    }

    // curl callbacks.
    static size_t onHeader(char* data, size_t size, size_t count, void* user);
    static size_t onWrite(char* data, size_t size, size_t count, void* user);
    static size_t onRead(char* data, size_t size, size_t count, void* user);
    static int onProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                          curl_off_t ulnow);
    static CURLcode onSslContext(CURL* easy, void* sslContext, void* user);
    static int onVerify(X509_STORE_CTX* ctx, void* user);

private:
    Transport() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        thread_ = plat::startThread([this] { run(); });
        thread_.detach();
    }
    void wake() {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    }
    void run();
    void setBusy(bool busy) {
        if (busy == busy_)
            return;
        busy_ = busy;
        if (busy)
            Clock::beginBusy();
        else
            Clock::endBusy();
    }

    // Easy handles are kept for the next transfer (reset, every option set afresh): making one
    // is a large allocation and clearing, per request.
    CURL* takeEasy() {
        if (spareEasy_.empty())
            return curl_easy_init();
        CURL* e = spareEasy_.back();
        spareEasy_.pop_back();
        return e;
    }
    void giveBackEasy(CURL* e) {
        if (spareEasy_.size() >= kSpareEasy) {
            curl_easy_cleanup(e);
            return;
        }
        curl_easy_reset(e);
        spareEasy_.push_back(e);
    }
    static constexpr size_t kSpareEasy = 16;

    bool setUpEasy(Transfer& t, Error* error);
    void addToMulti(Transfer& t);
    void removeFromMulti(Transfer& t);
    void leaveMulti(Transfer& t);
    void recycle(Transfer& t); // the easy handle back to the spares
    void applyPause(Transfer& t);
    void onDone(Transfer& t, CURLcode code);
    void headersComplete(Transfer& t);
    void handleRedirect(Transfer& t);
    void followRedirect(Transfer& t, URLRequest request);
    void finalResponseReady(Transfer& t);
    void onDisposition(Transfer& t, ResponseDisposition d);
    void finishSuccess(Transfer& t);
    void deliverBytes(Transfer& t, const char* data, size_t n);
    bool admitBytes(Transfer& t);
    void relieveBackPressure(const std::shared_ptr<URLSessionTask>& task, uint64_t serial);
    void complete(Transfer& t, std::optional<Error> error);
    Transfer* find(const std::shared_ptr<URLSessionTask>& task, uint64_t serial) {
        Transfer* t = task->impl().transfer;
        return (t && t->serial == serial) ? t : nullptr;
    }
    void setCounter(URLSessionTask& task, URLSessionTask::Counter c, int64_t value);
    void deliver(const std::shared_ptr<URLSession>& session,
                 std::function<void(URLSessionDelegate&, URLSession&)> event);
    bool openDownloadFile(Transfer& t, bool truncate);
    std::optional<std::string> makeResumeData(Transfer& t);

    std::mutex mutex_;
    std::deque<std::function<void()>> commands_;
    int wakeFd_ = -1;
    std::thread thread_;
    bool busy_ = false;
    bool commandsBusy_ = false;            // guarded by mutex_
    std::atomic<bool> sleeping_{false};    // the thread is in (or about to enter) poll
    std::atomic<bool> hasCommands_{false}; // commands_ is not empty
    std::atomic<bool> parking_{false};
    bool parked_ = false; // guarded by mutex_
    std::condition_variable parkedCv_;
    bool handedOff_ = false; // this round handed a delegate queue a completion
    uint64_t nextSerial_ = 1;
    std::map<Transfer*, std::unique_ptr<Transfer>> transfers_;
    std::vector<CURL*> spareEasy_; // transport thread only
};

void Transport::deliver(const std::shared_ptr<URLSession>& session,
                        std::function<void(URLSessionDelegate&, URLSession&)> event) {
    auto& si = session->impl();
    enqueueDelegateCall(*si.queue, [session, event = std::move(event)] {
        auto delegate = session->impl().currentDelegate();
        event(*delegate, *session);
    });
}

void Transport::setCounter(URLSessionTask& task, URLSessionTask::Counter c, int64_t value) {
    std::vector<URLSessionTask::CounterObserver> observers;
    {
        auto& ti = task.impl();
        std::lock_guard<std::mutex> lock(ti.mutex);
        if (counterRef(ti, c) == value)
            return;
        counterRef(ti, c) = value;
        for (auto& [id, o] : ti.observers)
            observers.push_back(o);
    }
    for (auto& o : observers)
        o(task, c, value);
}

void Transport::run() {
    std::vector<pollfd> fds;
    for (;;) {
        if (parking_.load()) {
            std::unique_lock<std::mutex> lock(mutex_);
            parked_ = true;
            parkedCv_.notify_all();
            parkedCv_.wait(lock, [] { return false; }); // the process is ending
        }
        std::deque<std::function<void()>> commands;
        bool releaseBusy = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            commands.swap(commands_);
            hasCommands_.store(false, std::memory_order_relaxed);
            releaseBusy = commandsBusy_;
            commandsBusy_ = false;
        }
        for (auto& c : commands)
            c();
        if (releaseBusy)
            Clock::endBusy();

        // Drive every session that has transfers; hold them while their multi is in use.
        std::vector<std::shared_ptr<URLSession>> sessions;
        for (auto& [raw, t] : transfers_)
            if (t->inMulti && std::find(sessions.begin(), sessions.end(), t->session) == sessions.end())
                sessions.push_back(t->session);
        for (auto& s : sessions) {
            CURLM* multi = s->impl().multi;
            int running = 0;
            curl_multi_perform(multi, &running);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
                if (msg->msg != CURLMSG_DONE)
                    continue;
                Transfer* t = nullptr;
                curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&t));
                if (t && transfers_.count(t))
                    onDone(*t, msg->data.result);
            }
        }

        // Timeouts on the process clock, and whether anything is moving.
        const double now = Clock::now();
        const double real = realNow();
        bool moving = false;
        double nextDeadline = -1;
        std::vector<Transfer*> expired;
        for (auto& [raw, t] : transfers_) {
            if (!t->inMulti || t->suspended || t->pausedForDisposition || t->pausedForBackPressure)
                continue;
            if (real - t->lastRealActivity < kSettleSeconds)
                moving = true;
            const double deadline =
                std::min(t->lastActivity + t->timeout,
                         t->startTime + t->session->impl().config.timeoutIntervalForResource);
            if (now >= deadline)
                expired.push_back(raw);
            else if (nextDeadline < 0 || deadline < nextDeadline)
                nextDeadline = deadline;
        }
        for (Transfer* t : expired)
            if (transfers_.count(t))
                complete(*t, makeURLError(URLErrorTimedOut, t->request.url));
        setBusy(moving);

        // Wait for sockets, curl's own timers, our deadlines or a command.
        fds.clear();
        long waitMs = transfers_.empty() ? -1 : 1000;
        for (auto& s : sessions) {
            if (!s->impl().multi)
                continue;
            fd_set r, w, e;
            FD_ZERO(&r);
            FD_ZERO(&w);
            FD_ZERO(&e);
            int maxFd = -1;
            curl_multi_fdset(s->impl().multi, &r, &w, &e, &maxFd);
            for (int fd = 0; fd <= maxFd; ++fd) {
                short events = 0;
                if (FD_ISSET(fd, &r))
                    events |= POLLIN;
                if (FD_ISSET(fd, &w))
                    events |= POLLOUT;
                if (FD_ISSET(fd, &e))
                    events |= POLLPRI;
                if (events)
                    fds.push_back(pollfd{fd, events, 0});
            }
            long curlMs = -1;
            curl_multi_timeout(s->impl().multi, &curlMs);
            if (curlMs >= 0 && (waitMs < 0 || curlMs < waitMs))
                waitMs = curlMs;
            if (maxFd < 0 && (waitMs < 0 || waitMs > 10))
                waitMs = 10; // curl is between sockets (resolving): look again soon
        }
        if (nextDeadline >= 0) {
            // Virtual time moves under our feet: look at it often.
            const long untilDeadline =
                Clock::isVirtual() ? 10 : static_cast<long>(std::max(0.0, nextDeadline - now) * 1000.0) + 1;
            if (waitMs < 0 || untilDeadline < waitMs)
                waitMs = untilDeadline;
        }
        if (moving && (waitMs < 0 || waitMs > 50))
            waitMs = 50; // notice when the transfers settle
        fds.push_back(pollfd{wakeFd_, POLLIN, 0});
        // A delegate just handed a completion often starts its next request at once: with
        // nothing else to watch, waiting a moment awake takes it without the eventfd and the
        // wake-up (tens of microseconds). Other transfers' sockets are not kept waiting.
        if (handedOff_ && transfers_.empty() && waitMs != 0) {
            const auto until = std::chrono::steady_clock::now() + kHandOffSpin;
            while (!hasCommands_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < until)
                spinPause();
        }
        handedOff_ = false;
        sleeping_.store(true);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!commands_.empty())
                waitMs = 0;
        }
        if (waitMs != 0)
            ::poll(fds.data(), fds.size(), static_cast<int>(waitMs));
        sleeping_.store(false);
        if (waitMs != 0 && (fds.back().revents & POLLIN)) {
            uint64_t drained;
            [[maybe_unused]] ssize_t n = ::read(wakeFd_, &drained, sizeof drained);
        }
    }
}

// --- Starting a transfer ---

bool Transport::openDownloadFile(Transfer& t, bool truncate) {
    if (t.fd >= 0)
        ::close(t.fd);
    t.fd = -1;
    if (t.tempPath.empty()) {
        std::string tmpl = Paths::tmp() + "/Download_XXXXXX.tmp";
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        t.fd = ::mkostemps(name.data(), 4, O_CLOEXEC);
        if (t.fd < 0)
            return false;
        t.tempPath = name.data();
        return true;
    }
    t.fd = ::open(t.tempPath.c_str(), O_WRONLY | O_CLOEXEC | O_CREAT | (truncate ? O_TRUNC : O_APPEND), 0600);
    return t.fd >= 0;
}

bool Transport::setUpEasy(Transfer& t, Error* error) {
    const URLRequest& r = t.request;
    auto url = URL::parse(r.url);
    if (!url) {
        setError(error, makeURLError(URLErrorBadURL, r.url));
        return false;
    }
    const std::string scheme = url->scheme();
    if (scheme != "http" && scheme != "https") {
        setError(error, makeURLError(URLErrorUnsupportedURL, r.url));
        return false;
    }
    CURL* e = takeEasy();
    if (!e) {
        setError(error, makeURLError(URLErrorUnknown, r.url, "cannot make a transfer"));
        return false;
    }
    t.easy = e;
    auto& config = t.session->impl().config;
    curl_easy_setopt(e, CURLOPT_URL, url->absoluteString().c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transport::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transport::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transport::onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    // Server trust is ours to judge (onVerify); curl's own name check would pre-empt a
    // delegate that accepts a certificate for another name.
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Transport::onSslContext);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &t);
    // Every new connection is judged again, never waved through by a resumed TLS session.
    curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    curl_easy_setopt(e, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    if (config.HTTPMaximumConnectionsPerHost > 0)
        curl_easy_setopt(e, CURLOPT_MAXCONNECTS, 32L);

    // Headers: the session's, then the request's over them; curl's own defaults removed where
    // the request did not ask for them.
    HTTPHeaders headers = config.HTTPAdditionalHeaders;
    for (const auto& [name, value] : r.allHTTPHeaderFields)
        headers.set(name, value);
    for (const char* name : {"Content-Type", "Expect", "Transfer-Encoding"})
        if (!headers.contains(name))
            t.headerList = curl_slist_append(t.headerList, (std::string(name) + ":").c_str());
    for (const auto& [name, value] : headers) {
        const std::string line = value.empty() ? name + ";" : name + ": " + value;
        if (line.find_first_of("\r\n") != std::string::npos)
            continue; // a header may not smuggle another
        t.headerList = curl_slist_append(t.headerList, line.c_str());
    }
    if (t.resumeOffset > 0) {
        t.headerList =
            curl_slist_append(t.headerList, ("Range: bytes=" + std::to_string(t.resumeOffset) + "-").c_str());
        if (!t.etag.empty())
            t.headerList = curl_slist_append(t.headerList, ("If-Range: " + t.etag).c_str());
        else if (!t.lastModified.empty())
            t.headerList = curl_slist_append(t.headerList, ("If-Range: " + t.lastModified).c_str());
    }
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList);

    const std::string& method = r.httpMethod.empty() ? std::string("GET") : r.httpMethod;
    if (t.stream) {
        t.stream->open();
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transport::onRead);
        curl_easy_setopt(e, CURLOPT_READDATA, &t);
        const int64_t length = t.stream->length();
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(length));
        setCounter(*t.task, URLSessionTask::Counter::BytesExpectedToSend, length);
        if (method != "POST")
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (r.httpBody || method == "POST" || method == "PUT" || method == "PATCH") {
        t.postBody = r.httpBody.value_or("");
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.postBody.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.postBody.data());
        setCounter(*t.task, URLSessionTask::Counter::BytesExpectedToSend,
                   static_cast<int64_t>(t.postBody.size()));
        if (method != "POST")
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method != "GET") {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (t.task->kind() != URLSessionTask::Kind::Download && config.maximumDataTaskBodyBytes > 0)
        curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE,
                         static_cast<curl_off_t>(config.maximumDataTaskBodyBytes));

    double timeout = config.timeoutIntervalForRequest;
    if (r.timeoutInterval > 0 && (timeout <= 0 || r.timeoutInterval < timeout))
        timeout = r.timeoutInterval;
    t.timeout = timeout > 0 ? timeout : 60.0;
    t.lastActivity = Clock::now();
    t.lastRealActivity = realNow();
    return true;
}

void Transport::addToMulti(Transfer& t) {
    auto& si = t.session->impl();
    if (!si.multi) {
        si.multi = curl_multi_init();
        if (si.config.HTTPMaximumConnectionsPerHost > 0)
            curl_multi_setopt(si.multi, CURLMOPT_MAX_HOST_CONNECTIONS,
                              static_cast<long>(si.config.HTTPMaximumConnectionsPerHost));
    }
    curl_multi_add_handle(si.multi, t.easy);
    t.inMulti = true;
    t.curlDone = false;
}

void Transport::removeFromMulti(Transfer& t) {
    leaveMulti(t);
    if (t.stream)
        t.stream->close();
    recycle(t);
}

void Transport::leaveMulti(Transfer& t) {
    if (t.easy && t.inMulti)
        curl_multi_remove_handle(t.session->impl().multi, t.easy);
    t.inMulti = false;
}

void Transport::recycle(Transfer& t) {
    if (t.easy)
        giveBackEasy(t.easy);
    t.easy = nullptr;
    if (t.headerList)
        curl_slist_free_all(t.headerList);
    t.headerList = nullptr;
}

void Transport::startTask(const std::shared_ptr<URLSessionTask>& task) {
    auto& ti = task->impl();
    if (ti.started || ti.completed)
        return;
    ti.started = true;
    auto owned = std::make_unique<Transfer>();
    Transfer& t = *owned;
    t.serial = nextSerial_++;
    t.task = task;
    {
        std::lock_guard<std::mutex> lock(ti.mutex);
        t.session = ti.session;
        t.request = ti.current;
    }
    if (!t.session) {
        finishTask(task, makeURLError(URLErrorCancelled, t.request.url), {}, {});
        return;
    }
    t.startTime = Clock::now();
    std::optional<Error> early;
    if (ti.uploadFile) {
        struct stat st {};
        if (::stat(ti.uploadFile->c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            early =
                makeURLError(URLErrorFileDoesNotExist, t.request.url, "cannot read '" + *ti.uploadFile + "'");
        else
            t.stream = std::make_shared<FileInputStream>(*ti.uploadFile);
    } else if (ti.uploadData) {
        t.request.httpBody = *ti.uploadData;
    } else if (ti.streamed) {
        t.stream = t.request.httpBodyStream;
        if (!t.stream)
            early = makeURLError(URLErrorUnknown, t.request.url, "a streamed upload needs a body stream");
    }
    if (ti.kind == URLSessionTask::Kind::Download && ti.resumeData) {
        auto data = nlohmann::json::parse(*ti.resumeData, nullptr, false);
        struct stat st {};
        if (!data.is_object() || data.value("kind", "") != kResumeDataKind || !data["url"].is_string() ||
            !data["path"].is_string() || !data["offset"].is_number_integer() ||
            ::stat(data["path"].get<std::string>().c_str(), &st) != 0 ||
            st.st_size != data["offset"].get<int64_t>()) {
            early = makeURLError(URLErrorCannotOpenFile, t.request.url, "the resume data is not valid");
        } else {
            t.tempPath = data["path"].get<std::string>();
            t.resumeOffset = data["offset"].get<int64_t>();
            t.etag = data.value("etag", "");
            t.lastModified = data.value("lastModified", "");
        }
    }
    if (!early && ti.kind == URLSessionTask::Kind::Download && !openDownloadFile(t, false))
        early = makeURLError(URLErrorCannotCreateFile, t.request.url);
    Error setupError;
    if (!early && !setUpEasy(t, &setupError))
        early = setupError;
    transfers_[&t] = std::move(owned);
    ti.transfer = &t;
    if (early) {
        complete(t, early);
        return;
    }
    bool suspended;
    {
        std::lock_guard<std::mutex> lock(ti.mutex);
        suspended = ti.state == URLSessionTaskState::Suspended;
    }
    if (suspended) {
        t.suspended = true;
        curl_easy_pause(t.easy, CURLPAUSE_ALL);
    }
    addToMulti(t);
}

void Transport::resumeTask(const std::shared_ptr<URLSessionTask>& task) {
    auto& ti = task->impl();
    if (!ti.started) {
        startTask(task);
        return;
    }
    if (Transfer* t = ti.transfer; t && t->suspended) {
        t->suspended = false;
        t->lastActivity = Clock::now();
        t->lastRealActivity = realNow();
        applyPause(*t);
    }
}

void Transport::suspendTask(const std::shared_ptr<URLSessionTask>& task) {
    if (Transfer* t = task->impl().transfer; t && !t->suspended) {
        t->suspended = true;
        applyPause(*t);
    }
}

void Transport::applyPause(Transfer& t) {
    if (!t.easy)
        return;
    int mask = CURLPAUSE_CONT;
    if (t.suspended)
        mask = CURLPAUSE_ALL;
    else if (t.pausedForDisposition || t.pausedForBackPressure)
        mask = CURLPAUSE_RECV;
    curl_easy_pause(t.easy, mask);
}

void Transport::cancelTask(const std::shared_ptr<URLSessionTask>& task) {
    auto& ti = task->impl();
    if (ti.completed)
        return;
    if (Transfer* t = ti.transfer) {
        complete(*t, makeURLError(URLErrorCancelled, t->request.url));
        return;
    }
    std::string url;
    {
        std::lock_guard<std::mutex> lock(ti.mutex);
        url = ti.current.url;
    }
    if (ti.resumeDataCompletion) {
        auto session = ti.session;
        auto cb = std::move(ti.resumeDataCompletion);
        ti.resumeDataCompletion = nullptr;
        if (session)
            enqueueDelegateCall(*session->impl().queue, [cb] { cb(std::nullopt); });
    }
    ti.started = true;
    finishTask(task, makeURLError(URLErrorCancelled, url), {}, {});
}

// --- curl callbacks ---

size_t Transport::onHeader(char* data, size_t size, size_t count, void* user) {
    Transfer& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string line(data, n);
    t.lastActivity = Clock::now();
    t.lastRealActivity = realNow();
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response begins (after a 100 Continue, say): forget the last one's headers.
        t.headers = HTTPHeaders();
        t.status = 0;
        const size_t sp = line.find(' ');
        if (sp != std::string::npos)
            t.status = std::atoi(line.c_str() + sp + 1);
        return n;
    }
    const std::string text = trimmed(line);
    if (text.empty()) {
        if (t.status >= 200 || t.status == 0)
            Transport::instance().headersComplete(t);
        return n;
    }
    const size_t colon = text.find(':');
    if (colon != std::string::npos && colon > 0)
        t.headers.add(text.substr(0, colon), trimmed(text.substr(colon + 1)));
    return n;
}

void Transport::headersComplete(Transfer& t) {
    auto response = std::make_shared<URLResponse>();
    char* effective = nullptr;
    curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &effective);
    response->url = effective ? effective : t.request.url;
    response->statusCode = t.status;
    response->allHeaderFields = t.headers;
    response->deriveFields();
    t.response = response;

    const auto location = t.headers.value("Location");
    if (isRedirectStatus(t.status) && location && !location->empty()) {
        t.redirectPending = true;
        t.redirectBody.clear();
        return;
    }
    t.redirectPending = false;
    auto& ti = t.task->impl();
    if (ti.kind == URLSessionTask::Kind::Download) {
        if (t.resumeOffset > 0 && t.status != 206) {
            // The server sends the whole file again: start it over.
            t.resumeOffset = 0;
            if (!openDownloadFile(t, true))
                t.failure = makeURLError(URLErrorCannotWriteToFile, t.request.url);
        }
    }
    finalResponseReady(t);
}

void Transport::finalResponseReady(Transfer& t) {
    auto& ti = t.task->impl();
    const auto response = t.response;
    {
        std::lock_guard<std::mutex> lock(ti.mutex);
        ti.response = response;
    }
    t.etag = response->allHeaderFields.value("ETag").value_or("");
    t.lastModified = response->allHeaderFields.value("Last-Modified").value_or("");
    t.acceptsRanges =
        response->allHeaderFields.value("Accept-Ranges").value_or("") == "bytes" || t.status == 206;
    const int64_t expected =
        response->expectedContentLength >= 0 ? response->expectedContentLength + t.resumeOffset : -1;
    setCounter(*t.task, URLSessionTask::Counter::BytesExpectedToReceive, expected);
    if (t.resumeOffset > 0 || (ti.kind == URLSessionTask::Kind::Download && ti.resumeData)) {
        setCounter(*t.task, URLSessionTask::Counter::BytesReceived, t.resumeOffset);
        const int64_t offset = t.resumeOffset;
        auto task = t.task;
        deliver(t.session, [task, offset, expected](URLSessionDelegate& d, URLSession& s) {
            d.didResumeAtOffset(s, *task, offset, expected);
        });
    }
    if (ti.kind == URLSessionTask::Kind::Download || ti.hasHandler()) {
        t.disposition = Disposition::Allowed;
        return;
    }
    t.disposition = Disposition::Asked;
    auto task = t.task;
    const uint64_t serial = t.serial;
    deliver(t.session, [task, serial, response](URLSessionDelegate& d, URLSession& s) {
        auto answered = std::make_shared<std::atomic<bool>>(false);
        d.didReceiveResponse(s, *task, *response, [task, serial, answered](ResponseDisposition disposition) {
            if (answered->exchange(true))
                return;
            Transport::instance().post([task, serial, disposition] {
                auto& tr = Transport::instance();
                if (Transfer* t = tr.find(task, serial))
                    tr.onDisposition(*t, disposition);
            });
        });
    });
}

void Transport::onDisposition(Transfer& t, ResponseDisposition d) {
    if (t.disposition != Disposition::Asked)
        return;
    if (d == ResponseDisposition::Cancel) {
        complete(t, makeURLError(URLErrorCancelled, t.request.url));
        return;
    }
    if (d == ResponseDisposition::BecomeDownload) {
        // The transfer carries on as a new download task of the same session.
        auto dataTask = t.task;
        auto& si = t.session->impl();
        auto dl = std::make_shared<URLSessionTask>(std::make_unique<URLSessionTask::Impl>());
        auto& di = dl->impl();
        auto& ti = dataTask->impl();
        di.kind = URLSessionTask::Kind::Download;
        {
            std::lock_guard<std::mutex> lock(ti.mutex);
            di.original = ti.original;
            di.current = ti.current;
            di.response = ti.response;
            di.description = ti.description;
            for (int i = 0; i < 4; ++i)
                di.counters[i] = ti.counters[i];
            ti.completed = true;
            ti.state = URLSessionTaskState::Completed;
            ti.session.reset();
        }
        di.session = t.session;
        di.weakSession = t.session;
        di.state = URLSessionTaskState::Running;
        di.started = true;
        {
            std::lock_guard<std::mutex> lock(si.mutex);
            di.id = si.nextTaskId++;
            si.tasks.erase(ti.id);
            si.tasks[di.id] = dl;
        }
        ti.transfer = nullptr;
        di.transfer = &t;
        t.task = dl;
        if (!openDownloadFile(t, true)) {
            complete(t, makeURLError(URLErrorCannotCreateFile, t.request.url));
            return;
        }
        deliver(t.session, [dataTask, dl](URLSessionDelegate& del, URLSession& s) {
            del.didBecomeDownloadTask(s, *dataTask, *dl);
        });
    }
    t.disposition = Disposition::Allowed;
    t.lastActivity = Clock::now();
    t.lastRealActivity = realNow();
    if (t.pausedForDisposition) {
        t.pausedForDisposition = false;
        applyPause(t);
    }
    if (t.donePending) {
        t.donePending = false;
        finishSuccess(t);
    }
}

size_t Transport::onWrite(char* data, size_t size, size_t count, void* user) {
    Transfer& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    auto& tr = Transport::instance();
    t.lastActivity = Clock::now();
    t.lastRealActivity = realNow();
    if (t.redirectPending) {
        if (t.redirectBody.size() + n <= kMaxRedirectBody)
            t.redirectBody.append(data, n);
        return n;
    }
    if (t.disposition == Disposition::Asked) {
        t.pausedForDisposition = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (!tr.admitBytes(t))
        return CURL_WRITEFUNC_PAUSE; // curl keeps these bytes and offers them again on resuming
    tr.deliverBytes(t, data, n);
    return t.failure ? 0 : n;
}

void Transport::deliverBytes(Transfer& t, const char* data, size_t n) {
    if (n == 0 || t.failure)
        return;
    auto& ti = t.task->impl();
    int64_t received;
    {
        std::lock_guard<std::mutex> lock(ti.mutex);
        received = ti.counters[0] + static_cast<int64_t>(n);
    }
    const auto& config = t.session->impl().config;
    if (ti.kind == URLSessionTask::Kind::Download) {
        size_t off = 0;
        while (off < n) {
            const ssize_t w = ::write(t.fd, data + off, n - off);
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                t.failure = makeURLError(URLErrorCannotWriteToFile, t.request.url,
                                         std::string("cannot write the download: ") + std::strerror(errno));
                return;
            }
            off += static_cast<size_t>(w);
        }
        setCounter(*t.task, URLSessionTask::Counter::BytesReceived, received);
        if (!ti.hasHandler()) {
            auto task = t.task;
            int64_t expected;
            {
                std::lock_guard<std::mutex> lock(ti.mutex);
                expected = ti.counters[1];
            }
            const auto written = static_cast<int64_t>(n);
            deliver(t.session, [task, written, received, expected](URLSessionDelegate& d, URLSession& s) {
                d.didWriteData(s, *task, written, received, expected);
            });
        }
        return;
    }
    if (config.maximumDataTaskBodyBytes > 0 && received > config.maximumDataTaskBodyBytes) {
        t.failure = makeURLError(URLErrorDataLengthExceedsMaximum, t.request.url);
        return;
    }
    setCounter(*t.task, URLSessionTask::Counter::BytesReceived, received);
    if (ti.hasHandler()) {
        t.collected.append(data, n);
        return;
    }
    auto task = t.task;
    auto bytes = std::make_shared<std::string>(data, n);
    auto pressure = t.backPressure;
    pressure->queued.fetch_add(static_cast<int64_t>(n));
    deliver(t.session, [task, bytes, pressure, serial = t.serial](URLSessionDelegate& d, URLSession& s) {
        d.didReceiveData(s, *task, *bytes);
        const int64_t left = pressure->queued.fetch_sub(static_cast<int64_t>(bytes->size())) -
                             static_cast<int64_t>(bytes->size());
        if (left < kMaxQueuedBytes && pressure->paused.exchange(false))
            Transport::instance().relieveBackPressure(task, serial);
    });
}

bool Transport::admitBytes(Transfer& t) {
    if (t.task->kind() == URLSessionTask::Kind::Download || t.task->impl().hasHandler())
        return true; // written to the file, or collected for the handler: nothing queued
    BackPressure& pressure = *t.backPressure;
    if (pressure.queued.load() < kMaxQueuedBytes)
        return true;
    // Say "paused" before looking again: a call that drained the queue meanwhile either sees the
    // flag and resumes the transfer, or drained it before this second look.
    pressure.paused.store(true);
    if (pressure.queued.load() < kMaxQueuedBytes) {
        pressure.paused.store(false);
        return true;
    }
    t.pausedForBackPressure = true;
    gSlowDelegatePauses.fetch_add(1);
    return false;
}

void Transport::relieveBackPressure(const std::shared_ptr<URLSessionTask>& task, uint64_t serial) {
    post([task, serial] {
        auto& tr = Transport::instance();
        Transfer* t = tr.find(task, serial);
        if (!t || !t->pausedForBackPressure)
            return;
        t->pausedForBackPressure = false;
        t->lastActivity = Clock::now();
        t->lastRealActivity = realNow();
        tr.applyPause(*t);
    });
}

size_t Transport::onRead(char* data, size_t size, size_t count, void* user) {
    Transfer& t = *static_cast<Transfer*>(user);
    if (!t.stream)
        return 0;
    const long n = t.stream->read(reinterpret_cast<uint8_t*>(data), size * count);
    if (n < 0) {
        const auto err = t.stream->streamError();
        t.failure = err ? *err : makeURLError(URLErrorUnknown, t.request.url, "the body stream failed");
        return CURL_READFUNC_ABORT;
    }
    t.lastActivity = Clock::now();
    t.lastRealActivity = realNow();
    return static_cast<size_t>(n);
}

int Transport::onProgress(void* user, curl_off_t, curl_off_t, curl_off_t ultotal, curl_off_t ulnow) {
    Transfer& t = *static_cast<Transfer*>(user);
    if (ulnow == t.lastUploaded)
        return 0;
    auto& tr = Transport::instance();
    const int64_t sent = ulnow - t.lastUploaded;
    t.lastUploaded = ulnow;
    t.lastActivity = Clock::now();
    t.lastRealActivity = realNow();
    tr.setCounter(*t.task, URLSessionTask::Counter::BytesSent, ulnow);
    int64_t expected;
    {
        auto& ti = t.task->impl();
        std::lock_guard<std::mutex> lock(ti.mutex);
        expected = ti.counters[3];
    }
    if (expected < 0 && ultotal > 0)
        expected = ultotal;
    auto task = t.task;
    const int64_t total = ulnow;
    tr.deliver(t.session, [task, sent, total, expected](URLSessionDelegate& d, URLSession& s) {
        d.didSendBodyData(s, *task, sent, total, expected);
    });
    return 0;
}

CURLcode Transport::onSslContext(CURL*, void* sslContext, void* user) {
    SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(sslContext), &Transport::onVerify, user);
    return CURLE_OK;
}

// Runs inside the TLS handshake on the transport thread: the handshake waits for the delegate.
int Transport::onVerify(X509_STORE_CTX* ctx, void* user) {
    Transfer& t = *static_cast<Transfer*>(user);
    auto& tr = Transport::instance();
    std::vector<std::string> chain;
    auto toDer = [](X509* x) {
        unsigned char* out = nullptr;
        const int n = i2d_X509(x, &out);
        std::string s;
        if (n > 0)
            s.assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
        OPENSSL_free(out);
        return s;
    };
    if (X509* leaf = X509_STORE_CTX_get0_cert(ctx))
        chain.push_back(toDer(leaf));
    if (STACK_OF(X509)* rest = X509_STORE_CTX_get0_untrusted(ctx))
        for (int i = 0; i < sk_X509_num(rest); ++i) {
            std::string der = toDer(sk_X509_value(rest, i));
            if (std::find(chain.begin(), chain.end(), der) == chain.end())
                chain.push_back(std::move(der));
        }
    auto url = URL::parse(t.request.url);
    const std::string host = url ? url->host() : std::string();
    auto trust = ServerTrust::create(chain, ServerTrust::Policy::SSL(host));
    auto refuse = [&](long code, const std::string& why) {
        t.failure = makeURLError(code, t.request.url, why);
        X509_STORE_CTX_set_error(ctx, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    };
    if (!trust)
        return refuse(URLErrorServerCertificateUntrusted, "the server sent no usable certificate");

    struct Answer {
        std::mutex mutex;
        std::condition_variable cv;
        bool answered = false;
        AuthChallengeDisposition disposition = AuthChallengeDisposition::PerformDefaultHandling;
        std::optional<URLCredential> credential;
    };
    auto answer = std::make_shared<Answer>();
    AuthenticationChallenge challenge;
    challenge.protectionSpace.host = host;
    challenge.protectionSpace.port = url && url->port() > 0 ? url->port() : 443;
    challenge.protectionSpace.protocol = "https";
    challenge.protectionSpace.authenticationMethod = NSURLAuthenticationMethodServerTrust;
    challenge.protectionSpace.serverTrust = trust;
    auto task = t.task;
    tr.deliver(t.session, [task, challenge, answer](URLSessionDelegate& d, URLSession& s) {
        d.didReceiveChallenge(
            s, *task, challenge,
            [answer](AuthChallengeDisposition disposition, std::optional<URLCredential> credential) {
                std::lock_guard<std::mutex> lock(answer->mutex);
                if (answer->answered)
                    return;
                answer->answered = true;
                answer->disposition = disposition;
                answer->credential = std::move(credential);
                answer->cv.notify_all();
            });
    });
    // Wait for the answer; a cancel or the request's timeout ends the wait. Time may move
    // meanwhile: neither the transfers nor the commands waiting behind this one hold it.
    const bool wasBusy = tr.busy_;
    tr.setBusy(false);
    tr.releaseCommandsBusy();
    {
        std::unique_lock<std::mutex> lock(answer->mutex);
        const double deadline = Clock::now() + t.timeout;
        while (!answer->answered && !task->impl().cancelRequested.load() && Clock::now() < deadline)
            answer->cv.wait_for(lock, std::chrono::milliseconds(10));
    }
    tr.setBusy(wasBusy);
    t.lastActivity = Clock::now();
    t.lastRealActivity = realNow();
    if (task->impl().cancelRequested.load())
        return refuse(URLErrorCancelled, "cancelled");
    if (!answer->answered)
        return refuse(URLErrorTimedOut, "the server trust was not judged in time");

    std::string reason;
    switch (answer->disposition) {
    case AuthChallengeDisposition::UseCredential:
        if (answer->credential && answer->credential->trust)
            return 1;
        [[fallthrough]];
    case AuthChallengeDisposition::PerformDefaultHandling:
    case AuthChallengeDisposition::RejectProtectionSpace: {
        auto fresh = ServerTrust::create(chain, ServerTrust::Policy::SSL(host));
        if (fresh && ServerTrust::isValidResult(fresh->evaluate(&reason)))
            return 1;
        return refuse(URLErrorServerCertificateUntrusted,
                      "the certificate for " + host + " is not trusted: " + reason);
    }
    case AuthChallengeDisposition::CancelAuthenticationChallenge:
        return refuse(URLErrorServerCertificateUntrusted, "the certificate for " + host + " was refused");
    }
    return 0;
}

// --- Ending a transfer ---

void Transport::onDone(Transfer& t, CURLcode code) {
    t.curlDone = true;
    if (!t.failure && code == CURLE_OK && !t.redirectPending && t.response &&
        t.disposition != Disposition::Asked) {
        finishSuccess(t); // the handle leaves the multi once the delegate has its completion
        return;
    }
    if (t.inMulti) {
        curl_multi_remove_handle(t.session->impl().multi, t.easy);
        t.inMulti = false;
    }
    if (t.failure) {
        complete(t, t.failure);
        return;
    }
    if (code != CURLE_OK) {
        const long mapped = mapCurlError(code, t.easy);
        complete(t, makeURLError(mapped, t.request.url,
                                 mapped == URLErrorUnknown ? curl_easy_strerror(code) : ""));
        return;
    }
    if (t.redirectPending) {
        handleRedirect(t);
        return;
    }
    if (!t.response) {
        complete(t, makeURLError(URLErrorBadServerResponse, t.request.url));
        return;
    }
    if (t.disposition == Disposition::Asked) {
        t.donePending = true;
        return;
    }
    finishSuccess(t);
}

void Transport::handleRedirect(Transfer& t) {
    const std::string location = t.headers.value("Location").value_or("");
    auto base = URL::parse(t.response->url);
    auto target = base ? URL::resolve(location, *base) : std::nullopt;
    const std::string scheme = target ? target->scheme() : std::string();
    if (!target || (scheme != "http" && scheme != "https")) {
        // Nowhere we can go: the redirect itself is the answer.
        t.redirectPending = false;
        t.pendingBody = std::move(t.redirectBody);
        finalResponseReady(t);
        if (t.disposition != Disposition::Asked)
            finishSuccess(t);
        else
            t.donePending = true;
        return;
    }
    if (++t.redirects > kMaxRedirects) {
        complete(t, makeURLError(URLErrorHTTPTooManyRedirects, t.request.url));
        return;
    }
    URLRequest next = t.request;
    next.url = target->absoluteString();
    // Credentials meant for one origin do not travel to another.
    auto origin = [](const URL& u) { return u.scheme() + "://" + u.host() + ":" + std::to_string(u.port()); };
    if (!base || origin(*base) != origin(*target))
        for (const char* field : {"Authorization", "Proxy-Authorization", "Cookie"})
            next.setValue(std::nullopt, field);
    const std::string method = next.httpMethod.empty() ? "GET" : next.httpMethod;
    if ((t.status == 303 && method != "HEAD") || ((t.status == 301 || t.status == 302) && method == "POST")) {
        next.httpMethod = "GET";
        next.httpBody.reset();
        next.httpBodyStream.reset();
        next.setValue(std::nullopt, "Content-Type");
        next.setValue(std::nullopt, "Content-Length");
    }
    auto task = t.task;
    const uint64_t serial = t.serial;
    auto response = t.response;
    deliver(t.session, [task, serial, response, next](URLSessionDelegate& d, URLSession& s) {
        auto answered = std::make_shared<std::atomic<bool>>(false);
        d.willPerformHTTPRedirection(s, *task, *response, next,
                                     [task, serial, answered](std::optional<URLRequest> r) {
                                         if (answered->exchange(true))
                                             return;
                                         Transport::instance().post([task, serial, r = std::move(r)] {
                                             auto& tr = Transport::instance();
                                             Transfer* t = tr.find(task, serial);
                                             if (!t)
                                                 return;
                                             if (r) {
                                                 tr.followRedirect(*t, *r);
                                                 return;
                                             }
                                             t->redirectPending = false;
                                             t->pendingBody = std::move(t->redirectBody);
                                             tr.finalResponseReady(*t);
                                             if (t->disposition != Disposition::Asked)
                                                 tr.finishSuccess(*t);
                                             else
                                                 t->donePending = true;
                                         });
                                     });
    });
}

void Transport::followRedirect(Transfer& t, URLRequest request) {
    removeFromMulti(t);
    const bool needsStream = t.stream && request.httpMethod != "GET" && request.httpMethod != "HEAD";
    t.request = std::move(request);
    {
        auto& ti = t.task->impl();
        std::lock_guard<std::mutex> lock(ti.mutex);
        ti.current = t.request;
    }
    t.status = 0;
    t.headers = HTTPHeaders();
    t.redirectPending = false;
    t.redirectBody.clear();
    t.response.reset();
    t.lastUploaded = 0;
    auto restart = [this](Transfer& tr) {
        Error error;
        if (!setUpEasy(tr, &error)) {
            complete(tr, error);
            return;
        }
        if (tr.suspended)
            curl_easy_pause(tr.easy, CURLPAUSE_ALL);
        addToMulti(tr);
    };
    if (!needsStream) {
        t.stream.reset();
        restart(t);
        return;
    }
    // The body must go again: ask for a fresh stream.
    auto task = t.task;
    const uint64_t serial = t.serial;
    deliver(t.session, [task, serial, restart](URLSessionDelegate& d, URLSession& s) {
        d.needNewBodyStream(s, *task, [task, serial, restart](std::shared_ptr<InputStream> stream) {
            Transport::instance().post([task, serial, stream, restart] {
                auto& tr = Transport::instance();
                Transfer* t = tr.find(task, serial);
                if (!t)
                    return;
                if (!stream) {
                    tr.complete(
                        *t, makeURLError(URLErrorUnknown, t->request.url, "no body stream to send again"));
                    return;
                }
                t->stream = stream;
                restart(*t);
            });
        });
    });
}

void Transport::finishSuccess(Transfer& t) {
    if (!t.pendingBody.empty()) {
        std::string body = std::move(t.pendingBody);
        t.pendingBody.clear();
        deliverBytes(t, body.data(), body.size());
    }
    complete(t, t.failure);
}

std::optional<std::string> Transport::makeResumeData(Transfer& t) {
    auto& ti = t.task->impl();
    int64_t received;
    {
        std::lock_guard<std::mutex> lock(ti.mutex);
        received = ti.counters[0];
    }
    if (ti.kind != URLSessionTask::Kind::Download || !t.acceptsRanges || received <= 0 || t.tempPath.empty())
        return std::nullopt;
    if (t.fd >= 0)
        ::fsync(t.fd);
    nlohmann::json data = {{"kind", kResumeDataKind}, {"url", t.request.url},
                           {"path", t.tempPath},      {"offset", received},
                           {"etag", t.etag},          {"lastModified", t.lastModified}};
    return data.dump();
}

void Transport::complete(Transfer& t, std::optional<Error> error) {
    auto task = t.task;
    auto& ti = task->impl();
    std::optional<std::string> resumeData;
    if (ti.resumeDataCompletion && error && error->code == URLErrorCancelled)
        resumeData = makeResumeData(t);
    // A transfer still running stops before the delegate hears of its end; one that curl has
    // finished leaves the multi after its completion is on the way.
    if (!t.curlDone)
        leaveMulti(t);
    if (t.stream)
        t.stream->close();
    if (t.fd >= 0)
        ::close(t.fd);
    t.fd = -1;
    std::string location;
    if (ti.kind == URLSessionTask::Kind::Download && !t.tempPath.empty()) {
        if (!error)
            location = t.tempPath;
        else if (!resumeData)
            ::unlink(t.tempPath.c_str()); // a failed download leaves nothing behind
    }
    if (ti.resumeDataCompletion) {
        auto cb = std::move(ti.resumeDataCompletion);
        ti.resumeDataCompletion = nullptr;
        enqueueDelegateCall(*t.session->impl().queue, [cb, resumeData] { cb(resumeData); });
    }
    std::string collected = std::move(t.collected);
    auto session = t.session;
    ti.transfer = nullptr;
    auto owned = std::move(transfers_[&t]);
    transfers_.erase(&t);
    finishTask(task, std::move(error), location, std::move(collected));
    leaveMulti(*owned);
    recycle(*owned);
    // `owned` (and with it the session reference) goes here, on the transport thread.
}

void Transport::finishTask(const std::shared_ptr<URLSessionTask>& task, std::optional<Error> error,
                           const std::string& location, std::string collected) {
    auto& ti = task->impl();
    std::shared_ptr<URLSession> session;
    std::shared_ptr<const URLResponse> response;
    {
        std::lock_guard<std::mutex> lock(ti.mutex);
        if (ti.completed)
            return;
        ti.completed = true;
        ti.state = URLSessionTaskState::Completed;
        ti.error = error;
        session = std::move(ti.session);
        ti.session.reset();
        response = ti.response;
    }
    if (!session)
        return;
    auto dataCompletion = std::move(ti.dataCompletion);
    auto downloadCompletion = std::move(ti.downloadCompletion);
    ti.dataCompletion = nullptr;
    ti.downloadCompletion = nullptr;
    const bool download = ti.kind == URLSessionTask::Kind::Download;
    auto body = std::make_shared<std::string>(std::move(collected));
    handedOff_ = true;
    deliver(session, [task, error, location, response, body, download, dataCompletion,
                      downloadCompletion](URLSessionDelegate& d, URLSession& s) {
        if (download && !location.empty()) {
            if (downloadCompletion)
                downloadCompletion(location, response, std::nullopt);
            else
                d.didFinishDownloadingToURL(s, *task, location);
            ::unlink(location.c_str());
        }
        if (dataCompletion)
            dataCompletion(*body, response, error);
        else if (downloadCompletion) {
            if (location.empty())
                downloadCompletion(std::string(), response, error);
        } else
            d.didCompleteWithError(s, *task, error);
    });

    auto& si = session->impl();
    bool sendInvalidation = false;
    {
        std::lock_guard<std::mutex> lock(si.mutex);
        si.tasks.erase(ti.id);
        if (si.invalidated && si.tasks.empty() && !si.invalidationSent)
            sendInvalidation = si.invalidationSent = true;
    }
    if (sendInvalidation)
        enqueueDelegateCall(*session->impl().queue,
                            [session] { session->impl().sendInvalidation(*session); });
}

} // namespace

namespace {
// Registered when the first session is made, after curl (and so OpenSSL) set up their own exit
// handlers and after the globals made before main: it runs before all of them.
void watchExit() {
    static const pid_t owner = ::getpid();
    static const bool once = [] {
        return std::atexit([] {
                   // A forked child inherits the handler but neither the transport thread nor
                   // the delegate calls: there is nothing to wait for.
                   if (::getpid() != owner)
                       return;
                   DelegateCalls::instance().exiting();
                   Transport::instance().park();
               }) == 0;
    }();
    (void)once;
}
} // namespace

// --- URLSessionTask ---

URLSessionTask::URLSessionTask(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
URLSessionTask::~URLSessionTask() = default;

URLSessionTask::Kind URLSessionTask::kind() const {
    return impl_->kind;
}
uint64_t URLSessionTask::taskIdentifier() const {
    return impl_->id;
}
std::string URLSessionTask::taskDescription() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->description;
}
void URLSessionTask::setTaskDescription(std::string description) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->description = std::move(description);
}
const URLRequest& URLSessionTask::originalRequest() const {
    return impl_->original;
}
URLRequest URLSessionTask::currentRequest() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->current;
}
std::shared_ptr<const URLResponse> URLSessionTask::response() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->response;
}
std::optional<Error> URLSessionTask::error() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->error;
}
URLSessionTaskState URLSessionTask::state() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->state;
}
float URLSessionTask::priority() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->priority;
}
void URLSessionTask::setPriority(float priority) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->priority = std::clamp(priority, 0.0f, 1.0f);
}
int64_t URLSessionTask::countOfBytesReceived() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->counters[0];
}
int64_t URLSessionTask::countOfBytesExpectedToReceive() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->counters[1];
}
int64_t URLSessionTask::countOfBytesSent() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->counters[2];
}
int64_t URLSessionTask::countOfBytesExpectedToSend() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->counters[3];
}

void URLSessionTask::resume() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (impl_->state != URLSessionTaskState::Suspended)
            return;
        impl_->state = URLSessionTaskState::Running;
    }
    auto self = shared_from_this();
    Transport::instance().post([self] { Transport::instance().resumeTask(self); });
}

void URLSessionTask::suspend() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (impl_->state != URLSessionTaskState::Running)
            return;
        impl_->state = URLSessionTaskState::Suspended;
    }
    auto self = shared_from_this();
    Transport::instance().post([self] { Transport::instance().suspendTask(self); });
}

void URLSessionTask::cancel() {
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (impl_->state == URLSessionTaskState::Completed || impl_->state == URLSessionTaskState::Canceling)
            return;
        impl_->state = URLSessionTaskState::Canceling;
    }
    impl_->cancelRequested = true;
    auto self = shared_from_this();
    Transport::instance().post([self] { Transport::instance().cancelTask(self); });
}

void URLSessionTask::cancelByProducingResumeData(std::function<void(std::optional<std::string>)> completion) {
    bool cancellable;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        cancellable = impl_->state != URLSessionTaskState::Completed &&
                      impl_->state != URLSessionTaskState::Canceling && impl_->kind == Kind::Download;
        if (cancellable)
            impl_->state = URLSessionTaskState::Canceling;
    }
    if (!cancellable) {
        if (completion)
            completion(std::nullopt);
        return;
    }
    impl_->cancelRequested = true;
    auto self = shared_from_this();
    Transport::instance().post([self, completion = std::move(completion)] {
        self->impl().resumeDataCompletion = completion ? completion : [](std::optional<std::string>) {};
        Transport::instance().cancelTask(self);
    });
}

uint64_t URLSessionTask::addCounterObserver(CounterObserver observer) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    const uint64_t id = impl_->nextObserver++;
    impl_->observers[id] = std::move(observer);
    return id;
}

void URLSessionTask::removeCounterObserver(uint64_t id) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->observers.erase(id);
}

std::shared_ptr<URLSession> URLSessionTask::session() const {
    return impl_->weakSession.lock();
}

// --- URLSession ---

URLSession::URLSession() : impl_(std::make_shared<Impl>()) {}
uint64_t URLSession::slowDelegatePauseCount() {
    return gSlowDelegatePauses.load();
}

URLSession::~URLSession() = default;

std::shared_ptr<URLSession>
URLSession::sessionWithConfiguration(const URLSessionConfiguration& configuration,
                                     std::shared_ptr<URLSessionDelegate> delegate,
                                     std::shared_ptr<OperationQueue> delegateQueue) {
    std::shared_ptr<URLSession> s(new URLSession());
    s->impl_->config = configuration;
    s->impl_->delegate = std::move(delegate);
    if (!delegateQueue) {
        delegateQueue = std::make_shared<OperationQueue>();
        delegateQueue->setMaxConcurrentOperationCount(1);
        delegateQueue->setName("plat.net.session.delegate");
    }
    s->impl_->queue = std::move(delegateQueue);
    s->impl_->self = s;
    Transport::instance(); // start the thread now rather than inside the first task
    watchExit();
    return s;
}

const URLSessionConfiguration& URLSession::configuration() const {
    return impl_->config;
}
std::shared_ptr<URLSessionDelegate> URLSession::delegate() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->delegate;
}
const std::shared_ptr<OperationQueue>& URLSession::delegateQueue() const {
    return impl_->queue;
}
std::string URLSession::sessionDescription() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->description;
}
void URLSession::setSessionDescription(std::string description) {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->description = std::move(description);
}
bool URLSession::isInvalidated() const {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    return impl_->invalidated;
}

namespace {
std::shared_ptr<URLSessionTask> makeTask(URLSession& session, URLSessionTask::Kind kind,
                                         const URLRequest& request,
                                         const std::function<void(URLSessionTask::Impl&)>& configure) {
    auto self = session.shared_from_this();
    auto& si = session.impl();
    auto task = std::make_shared<URLSessionTask>(std::make_unique<URLSessionTask::Impl>());
    auto& ti = task->impl();
    ti.kind = kind;
    ti.original = request;
    if (ti.original.httpMethod.empty())
        ti.original.httpMethod = "GET";
    ti.current = ti.original;
    ti.session = self;
    ti.weakSession = self;
    if (request.httpBody)
        ti.counters[3] = static_cast<int64_t>(request.httpBody->size());
    if (configure)
        configure(ti);
    std::lock_guard<std::mutex> lock(si.mutex);
    if (si.invalidated)
        return nullptr;
    ti.id = si.nextTaskId++;
    si.tasks[ti.id] = task;
    return task;
}
} // namespace

URLSession::TaskPtr URLSession::dataTaskWithRequest(const URLRequest& request) {
    return makeTask(*this, URLSessionTask::Kind::Data, request, nullptr);
}

URLSession::TaskPtr URLSession::dataTaskWithRequest(const URLRequest& request, DataCompletion completion) {
    return makeTask(*this, URLSessionTask::Kind::Data, request,
                    [&](URLSessionTask::Impl& ti) { ti.dataCompletion = std::move(completion); });
}

URLSession::TaskPtr URLSession::uploadTaskWithRequest(const URLRequest& request,
                                                      const std::string& fromFilePath) {
    return makeTask(*this, URLSessionTask::Kind::Upload, request, [&](URLSessionTask::Impl& ti) {
        ti.uploadFile = fromFilePath;
        ti.original.httpBody.reset();
        ti.current.httpBody.reset();
        ti.counters[3] = FileInputStream(fromFilePath).length();
    });
}

URLSession::TaskPtr URLSession::uploadTaskWithRequestFromData(const URLRequest& request,
                                                              std::string bodyData) {
    return makeTask(*this, URLSessionTask::Kind::Upload, request, [&](URLSessionTask::Impl& ti) {
        ti.counters[3] = static_cast<int64_t>(bodyData.size());
        ti.uploadData = std::move(bodyData);
    });
}

URLSession::TaskPtr URLSession::uploadTaskWithStreamedRequest(const URLRequest& request) {
    return makeTask(*this, URLSessionTask::Kind::Upload, request, [&](URLSessionTask::Impl& ti) {
        ti.streamed = true;
        ti.counters[3] = request.httpBodyStream ? request.httpBodyStream->length() : -1;
    });
}

URLSession::TaskPtr URLSession::downloadTaskWithRequest(const URLRequest& request) {
    return makeTask(*this, URLSessionTask::Kind::Download, request, nullptr);
}

URLSession::TaskPtr URLSession::downloadTaskWithRequest(const URLRequest& request,
                                                        DownloadCompletion completion) {
    return makeTask(*this, URLSessionTask::Kind::Download, request,
                    [&](URLSessionTask::Impl& ti) { ti.downloadCompletion = std::move(completion); });
}

URLSession::TaskPtr URLSession::downloadTaskWithResumeData(const std::string& resumeData) {
    auto data = nlohmann::json::parse(resumeData, nullptr, false);
    URLRequest request;
    if (data.is_object() && data.contains("url") && data["url"].is_string())
        request.url = data["url"].get<std::string>();
    return makeTask(*this, URLSessionTask::Kind::Download, request,
                    [&](URLSessionTask::Impl& ti) { ti.resumeData = resumeData; });
}

void URLSession::getTasksWithCompletionHandler(
    std::function<void(std::vector<TaskPtr>, std::vector<TaskPtr>, std::vector<TaskPtr>)> completion) {
    std::vector<TaskPtr> data, upload, download;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        for (auto& [id, task] : impl_->tasks) {
            auto& list = task->kind() == URLSessionTask::Kind::Data     ? data
                         : task->kind() == URLSessionTask::Kind::Upload ? upload
                                                                        : download;
            list.push_back(task);
        }
    }
    enqueueDelegateCall(*impl_->queue, [completion = std::move(completion), data, upload, download] {
        completion(data, upload, download);
    });
}

void URLSession::finishTasksAndInvalidate() {
    bool sendNow = false;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        if (impl_->invalidated)
            return;
        impl_->invalidated = true;
        if (impl_->tasks.empty())
            sendNow = impl_->invalidationSent = true;
    }
    if (sendNow) {
        auto self = shared_from_this();
        enqueueDelegateCall(*impl_->queue, [self] { self->impl().sendInvalidation(*self); });
    }
}

void URLSession::invalidateAndCancel() {
    std::vector<TaskPtr> tasks;
    {
        std::lock_guard<std::mutex> lock(impl_->mutex);
        for (auto& [id, task] : impl_->tasks)
            tasks.push_back(task);
    }
    finishTasksAndInvalidate();
    for (auto& t : tasks)
        t->cancel();
}

} // namespace plat::net
