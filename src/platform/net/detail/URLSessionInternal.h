#pragma once
// State shared by the files of URLSession, and by them alone: the session's and the task's own
// state, one transfer's state, and the transport thread that drives every transfer.
//
// One thread drives every session's curl multi handle. Callbacks of curl run on that thread and
// only record what happened; everything a delegate hears is handed to the session's delegate
// queue. Answers from the delegate come back as commands to the thread.
//   URLSession.cpp            sessions: making tasks, listing them, invalidation
//   URLSessionTask.cpp        the task API: state, counters, resume, suspend, cancel
//   URLSessionTransport.cpp   the transport thread's loop, and starting, pausing, cancelling
//   URLSessionCallbacks.cpp   curl's callbacks: headers, body, upload body, progress
//   URLSessionTrust.cpp       server trust, asked of the delegate inside the TLS handshake
//   URLSessionDecoding.cpp    the answer's content encodings (only those asked for), decoded
//                             a piece at a time as the bytes arrive
//   URLSessionCompletion.cpp  ending a transfer: redirects, resume data, the completion
//   URLSessionDelivery.cpp    handing events and counters to the delegate queue
//   URLSessionExit.cpp        the process's exit: no delegate call runs against its teardown
#include <curl/curl.h>
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/Clock.h"
#include "platform/OperationQueue.h"
#include "platform/net/InputStream.h"
#include "platform/net/URLSession.h"
#include "platform/net/URLSessionDelegate.h"

namespace plat::net {

namespace detail {
struct Transfer;
constexpr const char* kResumeDataKind = "plat.net.resume";
// Transfers paused because their delegate fell behind (reported by slowDelegatePauseCount).
inline std::atomic<uint64_t> gSlowDelegatePauses{0};
// Decoded bytes of redirect bodies read (reported by redirectBodyBytesRead).
inline std::atomic<uint64_t> gRedirectBodyBytes{0};

inline double realNow() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::shared_ptr<URLSessionDelegate> defaultDelegate();

// Delegate code and the process's exit: once exit has begun, delegate calls not yet started are
// dropped, and the exit waits (a moment at most) for those under way, so that no delegate runs
// against objects the exit is destroying.
class DelegateCalls {
public:
    static DelegateCalls& instance();
    void run(const std::function<void()>& call);
    void exiting();

private:
    void leave();
    static inline thread_local int tlsDepth = 0;
    std::atomic<int> running_{0};
    std::atomic<bool> exiting_{false};
    std::mutex mutex_;
    std::condition_variable idle_;
};

// Every call into delegate code or a caller's block goes through here, on the session's queue.
void enqueueDelegateCall(OperationQueue& queue, std::function<void()> call);

// Arms the exit handler, once; called as each session is made.
void watchExit();
// At exit: this process's partial downloads, which no one will finish.
void removeOwnPartialDownloads();
} // namespace detail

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
        return delegate ? delegate : detail::defaultDelegate();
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
    int64_t maximumBodyBytes = 0; // 0: the session's cap (data), none (downloads)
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
    // cancel() (not the one producing resume data): the body's next bytes end the transfer.
    std::atomic<bool> takesNoMoreBody{false};
    bool completed = false;
    // Transport thread only.
    detail::Transfer* transfer = nullptr;
    bool started = false;
    std::function<void(std::optional<std::string>)> resumeDataCompletion;

    bool hasHandler() const { return dataCompletion || downloadCompletion; }
};

namespace detail {

enum class Disposition { Undecided, Asked, Allowed };

// What the transport asks servers to encode with ("Accept-Encoding"), and so all it decodes.
constexpr const char* kAcceptedEncodings = "gzip, deflate";

// An answer's body as it arrives, decoded (or not) a piece at a time. Transport thread only.
class ContentDecoder {
public:
    enum class Coding { Identity, Gzip, Deflate };
    // Told each decoded piece; false stops the decoding after it (the rest of the input waits).
    using Emit = std::function<bool(const char* data, size_t size)>;

    // The coding of a "Content-Encoding" value (none: Identity); nullopt for one the transport
    // did not ask for, or several at once, with the value in `refused`.
    static std::optional<Coding> codingOf(const std::optional<std::string>& header, std::string* refused);

    explicit ContentDecoder(Coding coding);
    ~ContentDecoder();
    Coding coding() const { return coding_; }
    // Decodes from the front of `input`, which keeps what is not taken yet. False: the bytes are
    // not of their coding.
    bool decode(std::string_view& input, const Emit& emit);
    // Output zlib still holds from input already taken: decode more, even with no input.
    bool hasPendingOutput() const { return outputPending_; }
    // At the body's end: whether it decoded whole (a compressed stream that began has ended).
    bool complete() const;

private:
    struct Stream;
    bool start(bool raw);
    bool inflateSome(std::string_view& input, const Emit& emit);

    Coding coding_;
    std::unique_ptr<Stream> stream_;
    std::string head_;  // deflate: the first bytes, which tell zlib's framing from a bare stream
    std::string magic_; // gzip, after a member's end: the first bytes of what follows
    bool ended_ = false, failed_ = false, outputPending_ = false;
    bool trailing_ = false; // after the end: bytes that are no member, passed over
};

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
    size_t headerBytes = 0;
    // A redirect is put to the delegate as soon as its headers are in. Its body is kept (up to a
    // cap, then no longer read) only for a delegate that refuses it, to which it is the answer.
    bool redirectPending = false;
    bool redirectRefused = false;   // the delegate answered: not followed
    bool redirectBodyEnded = false; // curl is done with the redirect's body
    bool redirectBodyCapped = false;
    bool redirectBodyUndecodable = false; // not of its coding, or of one not asked for
    CURLcode redirectBodyCode = CURLE_OK;
    std::string redirectBody;
    std::shared_ptr<URLResponse> response;
    Disposition disposition = Disposition::Undecided;
    bool pausedForDisposition = false;
    bool pausedForBackPressure = false;
    // Decoded bytes taken in this pass of the transport's loop: past a share the transfer waits
    // for the next pass, so that a body decoding to far more than arrives (a compressed one)
    // cannot keep the thread from every other transfer.
    int64_t passBytes = 0;
    bool pausedForTurn = false;
    // The body as it is decoded: each response's coding, and what arrived but was not decoded
    // yet because the transfer stopped between two pieces (the rest of one read of the socket;
    // curl holds any later read, undecoded, while the transfer waits).
    std::unique_ptr<ContentDecoder> decoder;
    std::string undecoded;
    int64_t rawBodyBytes = 0;    // the body's bytes as sent, taken by the decoder so far
    std::string refusedEncoding; // a redirect's body in a coding not asked for: not kept
    bool doneAfterBody = false;  // curl finished; the completion waits for the rest to be decoded
    std::shared_ptr<BackPressure> backPressure = std::make_shared<BackPressure>();
    bool suspended = false;
    bool donePending = false; // curl finished while the delegate still decides on the response
    bool curlDone = false;    // curl reported the transfer finished
    int64_t bodyLimit = 0;    // decoded body bytes allowed; 0: no limit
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
    // Setting up the connection (TCP, then TLS): bounded in time, and in number for hosts that
    // have not yet set one up in this process (see Transport::kMaxSettingUp), overall and per host.
    bool settingUp = false;      // in the multi, connection not yet set up
    bool countedSetUp = false;   // one of the set-ups the bounds count (for setUpHost)
    bool waitingToSetUp = false; // waits for a set-up to end before it joins the multi
    double setUpStart = 0;
    double setUpOverdueReal = -1; // real time its set-up was first seen past its limit
    std::string origin;           // scheme://host:port
    std::string host;             // the host alone, lower case: whatever its ports, one host
    std::string setUpHost;        // the host its counted set-up is counted for
    // The low-speed bound (URLSessionConfiguration::lowSpeedLimit): bytes moved since the
    // window began.
    double speedWindowStart = 0;
    int64_t speedWindowBytes = 0;
    curl_off_t lastUploaded = 0;
    curl_off_t lastUploadTotal = -2;
};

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
            // started its clock): one hold for all that wait. A hold, not work: an exit never
            // waits for the network.
            if (!commandsBusy_) {
                commandsBusy_ = true;
                Clock::beginHold();
            }
        }
        // A thread that is awake takes the commands before it waits again (it looks under
        // the mutex after saying it sleeps): only a sleeping one needs the eventfd.
        if (sleeping_.load())
            wake();
    }

    // At exit: the thread stops at the top of its loop, holding no session of its own, so that
    // it lets nothing go (a session, curl's TLS state) while the exit tears the libraries down.
    void park();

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
            Clock::endHold();
        }
    }

    // curl callbacks.
    static size_t onHeader(char* data, size_t size, size_t count, void* user);
    static size_t onWrite(char* data, size_t size, size_t count, void* user);
    static size_t onRead(char* data, size_t size, size_t count, void* user);
    static int onProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                          curl_off_t ulnow);
    static CURLcode onSslContext(CURL* easy, void* sslContext, void* user);
    // Connection set-ups (TCP and TLS) under way at once to hosts that have not completed one
    // in this process; others wait. A host that has set one up is not held back by them. One
    // host (on any of its ports) has at most kMaxSettingUpPerHost of them, so that a host whose
    // handshakes never end cannot hold the first connection to another.
    static constexpr int kMaxSettingUp = 16;
    static constexpr int kMaxSettingUpPerHost = 4;
    // How long setting up one connection may take (process clock).
    static constexpr double kSetUpTimeout = 15;
    static constexpr double kSetUpLastLook = 0.1; // real seconds
    static int onVerify(X509_STORE_CTX* ctx, void* user);

private:
    Transport();
    void wake();
    void run();
    // Moving bytes hold virtual time still (see Clock::beginHold).
    void setBusy(bool busy) {
        if (busy == busy_)
            return;
        busy_ = busy;
        if (busy)
            Clock::beginHold();
        else
            Clock::endHold();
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
    bool mustWaitToSetUp(const Transfer& t) const; // its set-up would pass a bound
    void removeFromMulti(Transfer& t);
    void leaveMulti(Transfer& t);
    void recycle(Transfer& t); // the easy handle back to the spares
    void applyPause(Transfer& t);
    void onDone(Transfer& t, CURLcode code);
    void headersComplete(Transfer& t);
    void handleRedirect(Transfer& t);
    void followRedirect(Transfer& t, URLRequest request);
    void refuseRedirect(Transfer& t);
    void finalResponseReady(Transfer& t);
    void onDisposition(Transfer& t, ResponseDisposition d);
    void finishSuccess(Transfer& t);
    void deliverBytes(Transfer& t, const char* data, size_t n);
    // Decodes and delivers body bytes while the transfer may take them; what it may not take yet
    // stays in `undecoded`. False when the transfer failed.
    bool takeBody(Transfer& t, std::string_view& raw);
    bool hasBodyWaiting(const Transfer& t) const {
        return !t.undecoded.empty() || (t.decoder && t.decoder->hasPendingOutput());
    }
    void drainBody(Transfer& t); // a new pass: the rest of the body, as far as it may go
    void checkSetUps();          // set-ups that ended, and waiting transfers let in
    void endSetUp(Transfer& t, bool succeeded);
    void releaseSetUpPlace(Transfer& t); // and let waiting transfers in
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
    int settingUp_ = 0;                          // counted set-ups in the multis
    std::map<std::string, int> settingUpByHost_; // the same by host (none: absent)
    std::deque<Transfer*> waitingSetUp_;         // in order of arrival
    std::set<std::string> setUpOrigins_;         // origins that completed a set-up in this process
    std::vector<CURL*> spareEasy_;               // transport thread only
};

} // namespace detail
} // namespace plat::net
