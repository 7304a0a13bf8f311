// Ending a transfer: curl's outcome, redirects followed by hand, resume data, and the completion
// handed to the delegate queue.
#include "platform/net/detail/URLSessionInternal.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "platform/Log.h"
#include "platform/net/URL.h"
#include "platform/net/URLError.h"

namespace plat::net::detail {

namespace {
// Hops a request may take; each one's body is read no further than the redirect's cap.
constexpr int kMaxRedirects = 10;

// The handle is read only for the OS error behind a failed connect. With a null handle osErrno
// stays 0, so such a failure maps to URLErrorCannotConnectToHost.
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
        // curl has one code for both cases, so errno decides: ENETUNREACH means this machine has
        // no route out, while ECONNREFUSED means the host was reachable but did not accept.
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
} // namespace

// Sorts out how a transfer ended, and the order of the tests matters: a clean success first, then
// a failure recorded on the transfer, an undecided redirect, curl's own error, a missing response,
// and last a delegate that has not yet answered about the response. Paths that return without
// complete() or finishSuccess() leave a flag behind for whoever ends the transfer later.
void Transport::onDone(Transfer& t, CURLcode code) {
    t.curlDone = true;
    endSetUp(t, code == CURLE_OK);
    if (!t.failure && code == CURLE_OK && !t.redirectPending && t.response &&
        t.disposition != Disposition::Asked) {
        // Finishing now would drop bytes that were received but not yet passed on, so the end is
        // put off until they are.
        if (hasBodyWaiting(t)) {
            t.doneAfterBody = true; // the loop decodes the rest, then finishes
            return;
        }
        finishSuccess(t); // the handle leaves the multi once the delegate has its completion
        return;
    }
    if (t.inMulti) {
        curl_multi_remove_handle(t.session->impl().multi, t.easy);
        t.inMulti = false;
    }
    // The recorded failure goes before curl's code because it says more. When one of our callbacks
    // stops a transfer, curl reports a code such as CURLE_WRITE_ERROR, which mapCurlError would
    // turn into URLErrorUnknown.
    if (t.failure) {
        complete(t, t.failure);
        return;
    }
    if (t.redirectPending) {
        // The delegate decides on the redirect (asked as its headers came); a followed one
        // never needed this body.
        t.redirectBodyEnded = true;
        // Kept because the outcome of this body matters only if the delegate refuses the redirect;
        // refuseRedirect then reads it.
        t.redirectBodyCode = code;
        // The refusal and the end of the body can come in either order, and the later one calls
        // refuseRedirect. Here the refusal came first; in the other order the delegate's answer
        // finds redirectBodyEnded set.
        if (t.redirectRefused)
            refuseRedirect(t);
        return;
    }
    if (code != CURLE_OK) {
        const long mapped = mapCurlError(code, t.easy);
        // curl's text is added only where the mapping lost the code; the other error codes carry
        // the meaning themselves.
        complete(t, makeURLError(mapped, t.request.url,
                                 mapped == URLErrorUnknown ? curl_easy_strerror(code) : ""));
        return;
    }
    if (!t.response) {
        complete(t, makeURLError(URLErrorBadServerResponse, t.request.url));
        return;
    }
    // The delegate still holds the question of what to do with the response, so the task may not
    // complete before it answers. donePending records that curl has nothing more to bring.
    if (t.disposition == Disposition::Asked) {
        t.donePending = true;
        return;
    }
    finishSuccess(t);
}

// Called in curl's header callback, as the redirect's headers end: no handle may leave the multi
// here, so what cannot be followed is left to the callers (redirectPending cleared, or a failure
// that stops the transfer).
void Transport::handleRedirect(Transfer& t) {
    const std::string location = t.headers.value("Location").value_or("");
    auto base = URL::parse(t.response->url);
    auto target = base ? URL::resolve(location, *base) : std::nullopt;
    const std::string scheme = target ? target->scheme() : std::string();
    if (!target || (scheme != "http" && scheme != "https")) {
        t.redirectPending = false;
        return;
    }
    // The count is raised before the test, so the tenth hop passes (10 > 10 is false) and the
    // eleventh fails. followRedirect leaves the counter alone, which makes the limit hold for the
    // whole chain.
    if (++t.redirects > kMaxRedirects) {
        t.redirectPending = false;
        t.failure = makeURLError(URLErrorHTTPTooManyRedirects, t.request.url);
        return;
    }
    // Starting from a copy keeps the method, headers and body unless a rule below removes them, so
    // a 307 or 308 to the same origin repeats the request in full.
    URLRequest next = t.request;
    next.url = target->absoluteString();
    // Credentials meant for one origin do not travel to another.
    auto origin = [](const URL& u) { return u.scheme() + "://" + u.host() + ":" + std::to_string(u.port()); };
    // Scheme, host and port must all match. Going from http to https on the same host therefore
    // counts as a change of origin and drops these fields too.
    if (!base || origin(*base) != origin(*target))
        for (const char* field : {"Authorization", "Proxy-Authorization", "Cookie"})
            next.setValue(std::nullopt, field);
    const std::string method = next.httpMethod.empty() ? "GET" : next.httpMethod;
    // A 303 turns any method but HEAD into GET, while a 301 or 302 does so only for POST. A PUT
    // answered with 302 stays a PUT and keeps its body; a POST answered with 302 becomes a GET
    // without one.
    if ((t.status == 303 && method != "HEAD") || ((t.status == 301 || t.status == 302) && method == "POST")) {
        next.httpMethod = "GET";
        next.httpBody.reset();
        next.httpBodyStream.reset();
        next.setValue(std::nullopt, "Content-Type");
        next.setValue(std::nullopt, "Content-Length");
    }
    // The delegate answers later and from any thread, when this transfer may be gone. The closures
    // therefore hold the task and serial, not a reference to t, and look the transfer up again.
    auto task = t.task;
    const uint64_t serial = t.serial;
    auto response = t.response;
    deliver(t.session, [task, serial, response, next](URLSessionDelegate& d, URLSession& s) {
        // Shared by all copies of the completion; the atomic exchange lets the first call through
        // and ignores later ones, even when two threads call at once.
        auto answered = std::make_shared<std::atomic<bool>>(false);
        d.willPerformHTTPRedirection(s, *task, *response, next,
                                     [task, serial, answered](std::optional<URLRequest> r) {
                                         if (answered->exchange(true))
                                             return;
                                         // The answer is posted back so that the transfer's fields
                                         // change on the transport thread and not on the
                                         // delegate's.
                                         Transport::instance().post([task, serial, r = std::move(r)] {
                                             auto& tr = Transport::instance();
                                             Transfer* t = tr.find(task, serial);
                                             if (!t)
                                                 return;
                                             if (!t->redirectPending)
                                                 return;
                                             if (r) {
                                                 tr.followRedirect(*t, *r);
                                                 return;
                                             }
                                             t->redirectRefused = true;
                                             if (t->redirectBodyEnded)
                                                 tr.refuseRedirect(*t);
                                         });
                                     });
    });
}

// The redirect is the answer, once its body is in: what was kept of it, unless it outgrew the cap.
void Transport::refuseRedirect(Transfer& t) {
    t.redirectPending = false;
    // Problems with the redirect's body count only now that it has become the result. The cap is
    // tested first, so its error wins over whatever code curl gave for the same body.
    if (t.redirectBodyCapped || t.redirectBodyUndecodable || t.redirectBodyCode != CURLE_OK) {
        auto& ti = t.task->impl();
        {
            std::lock_guard<std::mutex> lock(ti.mutex);
            // finishTask takes the response from here, so the completion gets the 3xx response
            // along with the error.
            ti.response = t.response;
        }
        const long mapped = t.redirectBodyCapped        ? URLErrorDataLengthExceedsMaximum
                            : t.redirectBodyUndecodable ? URLErrorCannotDecodeContentData
                                                        : mapCurlError(t.redirectBodyCode, t.easy);
        complete(t, makeURLError(mapped, t.request.url));
        return;
    }
    // finishSuccess hands on what is in pendingBody, so the kept bytes take the same way out as
    // any other late body.
    t.pendingBody = std::move(t.redirectBody);
    t.redirectBody.clear();
    // This must come before the disposition is read, since announcing the response may leave a
    // question open with the delegate; the end then waits in donePending.
    finalResponseReady(t);
    if (t.disposition != Disposition::Asked)
        finishSuccess(t);
    else
        t.donePending = true;
}

void Transport::followRedirect(Transfer& t, URLRequest request) {
    // The redirect's body may still be arriving when the delegate accepts. The handle has to leave
    // the multi before it is set up for the next request.
    removeFromMulti(t);
    // A stream already read cannot simply be sent twice. A streamed POST after a 307 needs a new
    // one; after a 303 the request is a GET and needs none.
    const bool needsStream = t.stream && request.httpMethod != "GET" && request.httpMethod != "HEAD";
    t.request = std::move(request);
    {
        auto& ti = t.task->impl();
        std::lock_guard<std::mutex> lock(ti.mutex);
        ti.current = t.request;
    }
    // The same Transfer serves the next hop, so what belongs to the old response is cleared. A
    // leftover gzip decoder, for instance, would be fed the next answer's bytes.
    t.status = 0;
    t.headers = HTTPHeaders();
    t.redirectPending = t.redirectRefused = t.redirectBodyEnded = t.redirectBodyCapped = false;
    t.redirectBodyUndecodable = false;
    t.redirectBody.clear();
    t.decoder.reset();
    t.undecoded.clear();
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
    // The transfer stays out of the multi until the delegate supplies a stream. It may end during
    // that wait, hence the new lookup before anything is touched.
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
        // Delivering these last bytes can itself fail, which is why t.failure is looked at again
        // afterwards.
        std::string body = std::move(t.pendingBody);
        t.pendingBody.clear();
        deliverBytes(t, body.data(), body.size());
    }
    // curl can report success for a body that is whole by its length yet cut off inside its gzip
    // data; only the decoder notices. An answer with no body at all, as to a HEAD, counts as
    // complete.
    if (!t.failure && t.decoder && !t.decoder->complete())
        t.failure = makeURLError(URLErrorCannotDecodeContentData, t.request.url,
                                 "the compressed body ends before its compressed data does");
    complete(t, t.failure);
}

std::optional<std::string> Transport::makeResumeData(Transfer& t) {
    auto& ti = t.task->impl();
    int64_t received;
    {
        std::lock_guard<std::mutex> lock(ti.mutex);
        received = ti.counters[0];
    }
    // Resuming needs a download, a server that accepts ranges, at least one byte received and a
    // file to append to. Lacking any of these, the caller gets no resume data.
    if (ti.kind != URLSessionTask::Kind::Download || !t.acceptsRanges || received <= 0 || t.tempPath.empty())
        return std::nullopt;
    // The offset promises that many bytes in the file, so they are forced to disk before it is
    // written down. This needs the descriptor open, so complete() calls here before closing it.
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
    // The file has three possible fates: success passes its path on, failure deletes it, and a
    // cancel that produced resume data keeps it, because that data names this path.
    if (ti.kind == URLSessionTask::Kind::Download && !t.tempPath.empty()) {
        if (!error)
            location = t.tempPath;
        else if (!resumeData)
            ::unlink(t.tempPath.c_str()); // a failed download leaves nothing behind
    }
    // Whoever asked for resume data is answered however the task ended; if it finished or failed
    // first, the answer is nullopt.
    if (ti.resumeDataCompletion) {
        auto cb = std::move(ti.resumeDataCompletion);
        ti.resumeDataCompletion = nullptr;
        enqueueDelegateCall(*t.session->impl().queue, [cb, resumeData] { cb(resumeData); });
    }
    std::string collected = std::move(t.collected);
    auto session = t.session;
    ti.transfer = nullptr;
    // The waiting list holds plain pointers, so the entry must go before the transfer it points to
    // does.
    if (t.waitingToSetUp) {
        t.waitingToSetUp = false;
        waitingSetUp_.erase(std::find(waitingSetUp_.begin(), waitingSetUp_.end(), &t));
    }
    endSetUp(t, false);
    // The map owns the transfer, and erasing the entry alone would destroy what t refers to.
    // Moving the owner out first keeps t valid until this function returns.
    auto owned = std::move(transfers_[&t]);
    transfers_.erase(&t);
    finishTask(task, std::move(error), location, std::move(collected));
    // For a transfer stopped earlier in this function this is a second call, so leaveMulti has to
    // accept a handle that is already out. recycle comes after it, once the handle is free of the
    // multi.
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
        // Ends a task once: a later call, say a cancel racing with the normal end, returns here
        // and no callback runs twice.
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
    // These are moved without the lock because the completed flag lets a single caller get this
    // far.
    auto dataCompletion = std::move(ti.dataCompletion);
    auto downloadCompletion = std::move(ti.downloadCompletion);
    ti.dataCompletion = nullptr;
    ti.downloadCompletion = nullptr;
    const bool download = ti.kind == URLSessionTask::Kind::Download;
    // Copies of the closure share this one string, so a large body is not duplicated with them.
    auto body = std::make_shared<std::string>(std::move(collected));
    handedOff_ = true;
    deliver(session, [task, error, location, response, body, download, dataCompletion,
                      downloadCompletion](URLSessionDelegate& d, URLSession& s) {
        // A location is set only when there was no error. The file is deleted right after the
        // callback, so the receiver must move or read it before returning.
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
            // With a location the completion has already run above, so it is called here only for
            // a download that ended without a file. A task with either completion does not get
            // didCompleteWithError.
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
        // The last task to leave an invalidated session triggers the notice. With two tasks left,
        // the first end leaves one and sends nothing; the second empties the set, and
        // invalidationSent, changed under the lock, prevents a repeat.
        if (si.invalidated && si.tasks.empty() && !si.invalidationSent)
            sendInvalidation = si.invalidationSent = true;
    }
    // Queued after the task's own completion, so the delegate hears of the last task before it
    // hears that the session is invalid.
    if (sendInvalidation)
        enqueueDelegateCall(*session->impl().queue,
                            [session] { session->impl().sendInvalidation(*session); });
}

} // namespace plat::net::detail
