// The transport thread: its loop over the sessions' multi handles, and the commands that start,
// resume, suspend and cancel a transfer.
#include "platform/net/detail/URLSessionInternal.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Thread.h"
#include "platform/net/URL.h"
#include "platform/net/URLError.h"

namespace plat::net::detail {

namespace {
// A transfer that moved bytes this recently (real time) keeps virtual time still: loopback
// peers answer within it, and a stalled peer stops holding time after it.
constexpr double kSettleSeconds = 0.25;
constexpr auto kHandOffSpin = std::chrono::microseconds(25);

inline void spinPause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}
} // namespace

// --- Partial downloads ---

namespace {
constexpr const char* kPartialPrefix = "Download_";
constexpr const char* kPartialSuffix = ".tmp";

std::mutex gPartialMutex;
std::string gPartialFolder; // where this process writes its downloads, once it has written one

// The process a partial download belongs to: "Download_<pid>_XXXXXX.tmp"; 0 for a name of
// that shape without a process, -1 for a file that is no partial download.
long partialOwner(const std::string& name) {
    const size_t prefix = std::strlen(kPartialPrefix), suffix = std::strlen(kPartialSuffix);
    if (name.size() <= prefix + suffix || name.compare(0, prefix, kPartialPrefix) != 0 ||
        name.compare(name.size() - suffix, suffix, kPartialSuffix) != 0)
        return -1;
    const size_t underscore = name.find('_', prefix);
    if (underscore == std::string::npos || underscore == prefix)
        return 0;
    long pid = 0;
    for (size_t i = prefix; i < underscore; ++i) {
        if (name[i] < '0' || name[i] > '9' || pid > 99999999)
            return 0;
        pid = pid * 10 + (name[i] - '0');
    }
    return pid;
}

bool processLives(long pid) {
    return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

void removePartials(const std::string& folder, const std::function<bool(long owner)>& remove) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    std::vector<std::string> doomed;
    while (dirent* entry = ::readdir(dir)) {
        const long owner = partialOwner(entry->d_name);
        if (owner >= 0 && remove(owner))
            doomed.push_back(folder + "/" + entry->d_name);
    }
    ::closedir(dir);
    for (const auto& path : doomed)
        ::unlink(path.c_str());
}
} // namespace

void removeOwnPartialDownloads() {
    std::string folder;
    {
        std::lock_guard<std::mutex> lock(gPartialMutex);
        folder = gPartialFolder;
    }
    if (folder.empty())
        return;
    const long self = static_cast<long>(::getpid());
    removePartials(folder, [self](long owner) { return owner == self; });
}

Transport::Transport() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = plat::startThread([this] { run(); });
    thread_.detach();
}

void Transport::wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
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
            Clock::endHold();

        // A new pass: each transfer takes its share again, first of what it left undecoded.
        std::vector<Transfer*> ended;
        for (auto& [raw, t] : transfers_) {
            t->passBytes = 0;
            const bool hadBody = hasBodyWaiting(*t);
            drainBody(*t);
            if (hadBody && t->failure) {
                ended.push_back(raw);
                continue;
            }
            if (hasBodyWaiting(*t))
                continue; // its turn again in the next pass; curl keeps holding what came since
            if (t->doneAfterBody) {
                ended.push_back(raw);
            } else if (t->pausedForTurn) {
                t->pausedForTurn = false;
                applyPause(*t);
            }
        }
        for (Transfer* t : ended) {
            if (!transfers_.count(t))
                continue;
            if (t->failure)
                complete(*t, t->failure);
            else
                finishSuccess(*t);
        }
        checkSetUps();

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
        bool moving = false, waitingTurn = false, lookAgainSoon = false;
        double nextDeadline = -1;
        std::vector<std::pair<Transfer*, std::string>> expired;
        for (auto& [raw, t] : transfers_) {
            waitingTurn = waitingTurn || (t->pausedForTurn && hasBodyWaiting(*t)) || t->doneAfterBody;
            const auto& config = t->session->impl().config;
            // From the answer's first line: waiting for it is the request time-out's to bound.
            const bool slowBound = config.lowSpeedLimit > 0 && config.lowSpeedTime > 0 && t->status != 0;
            if (t->waitingToSetUp) {
                // Held back by the transport: only the request's own time runs.
                if (now >= t->lastActivity + t->timeout)
                    expired.emplace_back(raw, std::string());
                continue;
            }
            if (!t->inMulti || t->suspended || t->pausedForDisposition || t->pausedForBackPressure ||
                t->pausedForTurn) {
                // Waiting on this side: no slowness of the server's.
                t->speedWindowStart = now;
                t->speedWindowBytes = 0;
                if (!t->pausedForTurn || t->suspended)
                    continue;
            }
            if (real - t->lastRealActivity < kSettleSeconds)
                moving = true;
            double deadline =
                std::min(t->lastActivity + t->timeout, t->startTime + config.timeoutIntervalForResource);
            std::string why;
            // The first connections to a host: one behind a connection to a host that has
            // answered before waits for that connection, not for a handshake of its own.
            if (t->settingUp && !setUpOrigins_.count(t->origin)) {
                const double setUpDeadline = t->setUpStart + kSetUpTimeout;
                // The clock may have jumped past it (a stopped process, virtual time) before curl
                // looked at the socket again: it gets a short real while for one more look.
                bool lastLook = false;
                if (now >= setUpDeadline) {
                    if (t->setUpOverdueReal < 0)
                        t->setUpOverdueReal = real;
                    lastLook = real - t->setUpOverdueReal < kSetUpLastLook;
                    lookAgainSoon = lookAgainSoon || lastLook;
                }
                if (!lastLook && setUpDeadline < deadline) {
                    deadline = setUpDeadline;
                    why = "no connection was set up within " + std::to_string(int(kSetUpTimeout)) + " s";
                }
            }
            if (slowBound) {
                const double windowEnd = t->speedWindowStart + config.lowSpeedTime;
                if (now >= windowEnd) {
                    if (static_cast<double>(t->speedWindowBytes) <
                        static_cast<double>(config.lowSpeedLimit) * config.lowSpeedTime) {
                        char text[128];
                        std::snprintf(text, sizeof text, "slower than %lld bytes a second for %.0f s",
                                      static_cast<long long>(config.lowSpeedLimit), config.lowSpeedTime);
                        expired.emplace_back(raw, text);
                        continue;
                    }
                    t->speedWindowStart = now;
                    t->speedWindowBytes = 0;
                }
                deadline = std::min(deadline, t->speedWindowStart + config.lowSpeedTime);
            }
            if (now >= deadline)
                expired.emplace_back(raw, why);
            else if (nextDeadline < 0 || deadline < nextDeadline)
                nextDeadline = deadline;
        }
        for (const auto& [t, why] : expired)
            if (transfers_.count(t))
                complete(*t, makeURLError(URLErrorTimedOut, t->request.url, why));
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
        if (lookAgainSoon && (waitMs < 0 || waitMs > 10))
            waitMs = 10;
        if (moving && (waitMs < 0 || waitMs > 50))
            waitMs = 50; // notice when the transfers settle
        if (waitingTurn)
            waitMs = 0; // a transfer waits for its next turn, not for its socket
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
        // Named after this process, so that a later one can tell a partial download left by a
        // process that ended (killed, or exiting mid-transfer) from one still being written.
        const std::string folder = Paths::tmp();
        {
            std::lock_guard<std::mutex> lock(gPartialMutex);
            gPartialFolder = folder;
        }
        std::string tmpl =
            folder + "/" + kPartialPrefix + std::to_string(::getpid()) + "_XXXXXX" + kPartialSuffix;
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
    // Bodies are decoded by the transport itself (takeBody), so that nothing is decoded ahead of
    // what a transfer may take, and only in the codings asked for.
    curl_easy_setopt(e, CURLOPT_HTTP_CONTENT_DECODING, 0L);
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
    // onVerify alone judges the chain, against a store loaded once: curl loads none of its own,
    // which would parse the system's whole store again for every connection.
    curl_easy_setopt(e, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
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
    if (!headers.contains("Accept-Encoding"))
        headers.set("Accept-Encoding", kAcceptedEncodings);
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
    {
        std::lock_guard<std::mutex> lock(t.task->impl().mutex);
        t.bodyLimit = t.task->impl().maximumBodyBytes;
    }
    if (t.bodyLimit <= 0 && t.task->kind() != URLSessionTask::Kind::Download)
        t.bodyLimit = std::max<int64_t>(config.maximumDataTaskBodyBytes, 0);
    // An announced length above the limit is refused as the answer's headers end (not curl's
    // own check, which would refuse a redirect for a body that is never read); the bytes that do
    // arrive are counted as they are decoded (onWrite), so a compressed body is held to it too.

    double timeout = config.timeoutIntervalForRequest;
    if (r.timeoutInterval > 0 && (timeout <= 0 || r.timeoutInterval < timeout))
        timeout = r.timeoutInterval;
    t.timeout = timeout > 0 ? timeout : 60.0;
    t.lastActivity = Clock::now();
    t.lastRealActivity = realNow();
    t.speedWindowStart = t.lastActivity;
    t.speedWindowBytes = 0;
    t.origin = url->scheme() + "://" + url->host() + ":" + std::to_string(url->port());
    t.host = url->host();
    std::transform(t.host.begin(), t.host.end(), t.host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return true;
}

bool Transport::mustWaitToSetUp(const Transfer& t) const {
    if (setUpOrigins_.count(t.origin))
        return false;
    if (settingUp_ >= kMaxSettingUp)
        return true;
    const auto host = settingUpByHost_.find(t.host);
    return host != settingUpByHost_.end() && host->second >= kMaxSettingUpPerHost;
}

void Transport::addToMulti(Transfer& t) {
    const bool knownOrigin = setUpOrigins_.count(t.origin) > 0;
    if (mustWaitToSetUp(t)) {
        t.waitingToSetUp = true;
        waitingSetUp_.push_back(&t);
        return;
    }
    t.settingUp = true;
    t.countedSetUp = !knownOrigin;
    t.setUpStart = Clock::now();
    if (t.countedSetUp) {
        ++settingUp_;
        t.setUpHost = t.host;
        ++settingUpByHost_[t.setUpHost];
    }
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

void Transport::checkSetUps() {
    std::vector<Transfer*> done, known;
    for (auto& [raw, t] : transfers_) {
        if (!t->settingUp || !t->inMulti || !t->easy)
            continue;
        curl_off_t pretransfer = 0;
        if (curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer) == CURLE_OK &&
            pretransfer > 0)
            done.push_back(raw);
        else if (t->countedSetUp && setUpOrigins_.count(t->origin))
            known.push_back(raw); // waits in curl for a connection to a host that has answered
    }
    for (Transfer* t : done)
        endSetUp(*t, true);
    for (Transfer* t : known)
        if (transfers_.count(t) && t->settingUp && t->countedSetUp)
            releaseSetUpPlace(*t);
}

void Transport::endSetUp(Transfer& t, bool succeeded) {
    if (!t.settingUp)
        return;
    t.settingUp = false;
    if (succeeded)
        setUpOrigins_.insert(t.origin);
    if (t.countedSetUp)
        releaseSetUpPlace(t);
}

void Transport::releaseSetUpPlace(Transfer& t) {
    t.countedSetUp = false;
    --settingUp_;
    if (auto host = settingUpByHost_.find(t.setUpHost); host != settingUpByHost_.end() && --host->second <= 0)
        settingUpByHost_.erase(host);
    // The first in line that may go now, in order of arrival: one whose host has its own set-ups
    // at the bound waits on, and lets those behind it pass.
    for (auto it = waitingSetUp_.begin(); it != waitingSetUp_.end() && settingUp_ < kMaxSettingUp;) {
        Transfer* next = *it;
        if (mustWaitToSetUp(*next)) {
            ++it;
            continue;
        }
        it = waitingSetUp_.erase(it);
        next->waitingToSetUp = false;
        next->lastActivity = Clock::now();
        next->lastRealActivity = realNow();
        next->speedWindowStart = next->lastActivity;
        addToMulti(*next);
    }
}

void Transport::removeFromMulti(Transfer& t) {
    leaveMulti(t);
    if (t.stream)
        t.stream->close();
    recycle(t);
}

void Transport::leaveMulti(Transfer& t) {
    endSetUp(t, false);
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
    else if (t.pausedForDisposition || t.pausedForBackPressure || t.pausedForTurn)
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

} // namespace plat::net::detail

namespace plat::net {

void URLSession::removeDownloadsOfEndedProcesses(const std::string& folder) {
    const long self = static_cast<long>(::getpid());
    detail::removePartials(folder,
                           [self](long owner) { return owner != self && !detail::processLives(owner); });
}

} // namespace plat::net
