// curl's callbacks on the transport thread: response headers, the body and its back pressure,
// the upload body and upload progress.
#include "platform/net/detail/URLSessionInternal.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "platform/Log.h"
#include "platform/net/URL.h"
#include "platform/net/URLError.h"
#include "platform/net/URLResponse.h"

namespace plat::net::detail {

namespace {
// A redirect's body is kept up to this for a delegate that may refuse the redirect; past it,
// it is no longer read (nor decoded).
constexpr size_t kMaxRedirectBody = 1 << 20;
// Bytes of one data task handed to its delegate queue and not yet delivered: past this the
// transfer stops reading until the delegate catches up, so a fast server and a slow delegate
// cannot pile the answer up in queued calls.
constexpr int64_t kMaxQueuedBytes = int64_t(1) << 20;
// Decoded bytes one transfer takes in one pass of the transport's loop. What one read of the
// socket decodes to past it waits, undecoded, for the next pass.
constexpr int64_t kPassShare = int64_t(1) << 20;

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
} // namespace

size_t Transport::onHeader(char* data, size_t size, size_t count, void* user) {
    Transfer& t = *static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string line(data, n);
    t.lastActivity = Clock::now();
    t.lastRealActivity = realNow();
    t.speedWindowBytes += static_cast<int64_t>(n);
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response begins (after a 100 Continue, say): forget the last one's headers. Its
        // speed counts from here; until it began, the request's own time-out was the bound.
        t.speedWindowStart = t.lastActivity;
        t.speedWindowBytes = static_cast<int64_t>(n);
        t.headers = HTTPHeaders();
        t.headerBytes = 0;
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
        return t.failure ? 0 : n; // a failure found with the headers stops the transfer here
    }
    const size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0)
        return n;
    t.headerBytes += n;
    if (t.headers.size() >= URLResponse::kMaximumHeaderFields ||
        t.headerBytes > URLResponse::kMaximumHeaderBytes) {
        t.failure =
            makeURLError(URLErrorBadServerResponse, t.request.url,
                         "the answer carries more than " + std::to_string(URLResponse::kMaximumHeaderFields) +
                             " header fields or " + std::to_string(URLResponse::kMaximumHeaderBytes) +
                             " bytes of headers");
        return 0;
    }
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

    // Each response's body in its own coding; one the transport did not ask for is not decoded.
    std::string refused;
    const auto coding = ContentDecoder::codingOf(t.headers.value("Content-Encoding"), &refused);
    t.decoder = coding ? std::make_unique<ContentDecoder>(*coding) : nullptr;
    t.undecoded.clear();
    t.rawBodyBytes = 0;
    t.refusedEncoding = coding ? std::string() : refused;

    const auto location = t.headers.value("Location");
    if (isRedirectStatus(t.status) && location && !location->empty()) {
        t.redirectPending = true;
        t.redirectRefused = t.redirectBodyEnded = t.redirectBodyCapped = false;
        t.redirectBodyCode = CURLE_OK;
        t.redirectBody.clear();
        handleRedirect(t);
        if (t.redirectPending || t.failure)
            return;
        // Nowhere we can go: the redirect itself is the answer, read as any other.
    }
    t.redirectPending = false;
    if (!t.decoder) {
        std::lock_guard<std::mutex> lock(t.task->impl().mutex);
        t.task->impl().response = t.response;
        t.failure = makeURLError(URLErrorCannotDecodeContentData, t.request.url,
                                 "the answer is encoded as '" + t.refusedEncoding +
                                     "', which was not asked for (only " + kAcceptedEncodings + ")");
        return;
    }
    if (t.bodyLimit > 0 && t.request.httpMethod != "HEAD") {
        const std::string announced = t.headers.value("Content-Length").value_or("");
        char* end = nullptr;
        const long long length = std::strtoll(announced.c_str(), &end, 10);
        if (!announced.empty() && end && *end == '\0' && length > 0 &&
            length + t.resumeOffset > t.bodyLimit) {
            std::lock_guard<std::mutex> lock(t.task->impl().mutex);
            t.task->impl().response = t.response;
            t.failure = makeURLError(URLErrorDataLengthExceedsMaximum, t.request.url);
            return;
        }
    }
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
    t.speedWindowBytes += static_cast<int64_t>(n);
    if (t.redirectPending) {
        // Kept for a delegate that refuses the redirect, within any answer's cap; past that, the
        // transfer stops reading (and decoding) here.
        const size_t cap = t.bodyLimit > 0
                               ? std::min<size_t>(kMaxRedirectBody, static_cast<size_t>(t.bodyLimit))
                               : kMaxRedirectBody;
        if (!t.decoder) {
            t.redirectBodyUndecodable = true;
            return 0;
        }
        std::string_view raw(data, n);
        const bool decoded = t.decoder->decode(raw, [&t, cap](const char* piece, size_t k) {
            gRedirectBodyBytes.fetch_add(k);
            if (t.redirectBody.size() + k > cap) {
                t.redirectBodyCapped = true;
                return false;
            }
            t.redirectBody.append(piece, k);
            return true;
        });
        t.redirectBodyUndecodable = !decoded;
        return decoded && !t.redirectBodyCapped ? n : 0;
    }
    if (t.disposition == Disposition::Asked) {
        t.pausedForDisposition = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (tr.hasBodyWaiting(t) || t.passBytes >= kPassShare) {
        // An earlier read is not all decoded yet, or this pass's share is taken: curl keeps
        // these bytes, undecoded, and the loop lets the transfer go on in its next pass.
        t.pausedForTurn = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (!tr.admitBytes(t))
        return CURL_WRITEFUNC_PAUSE; // curl keeps these bytes and offers them again on resuming
    std::string_view raw(data, n);
    return tr.takeBody(t, raw) ? n : 0;
}

bool Transport::takeBody(Transfer& t, std::string_view& raw) {
    if (!t.decoder)
        t.decoder = std::make_unique<ContentDecoder>(ContentDecoder::Coding::Identity);
    const size_t offered = raw.size();
    const bool decoded = t.decoder->decode(raw, [this, &t](const char* piece, size_t k) {
        deliverBytes(t, piece, k);
        t.passBytes += static_cast<int64_t>(k);
        if (t.failure)
            return false;
        if (t.passBytes >= kPassShare) {
            t.pausedForTurn = true;
            return false;
        }
        return admitBytes(t);
    });
    if (!decoded && !t.failure)
        t.failure = makeURLError(URLErrorCannotDecodeContentData, t.request.url,
                                 "the body is not the compressed data it is said to be");
    // The bytes as sent count against the limit too, as an announced length does: a coded body
    // that decodes to little or nothing (empty gzip members one after another, bytes after its
    // end) would otherwise keep the transfer reading for ever.
    t.rawBodyBytes += static_cast<int64_t>(offered - raw.size());
    if (!t.failure && t.bodyLimit > 0 && t.rawBodyBytes + t.resumeOffset > t.bodyLimit)
        t.failure = makeURLError(URLErrorDataLengthExceedsMaximum, t.request.url);
    if (t.failure)
        return false;
    // Taken by the transfer: what it may not take yet waits here, not in curl.
    t.undecoded = std::string(raw);
    return true;
}

void Transport::drainBody(Transfer& t) {
    if (!hasBodyWaiting(t) || t.failure || t.suspended || t.pausedForBackPressure ||
        t.disposition == Disposition::Asked)
        return;
    std::string pending = std::move(t.undecoded);
    t.undecoded.clear();
    std::string_view raw(pending);
    t.lastActivity = Clock::now();
    t.lastRealActivity = realNow();
    takeBody(t, raw);
}

void Transport::deliverBytes(Transfer& t, const char* data, size_t n) {
    if (n == 0 || t.failure)
        return;
    auto& ti = t.task->impl();
    // A task cancelled while its body arrives (by a counter observer, say) takes no more of it:
    // the cancel's command reaches this thread only after the pass, and a compressed body can
    // decode to megabytes meanwhile.
    if (ti.takesNoMoreBody.load()) {
        t.failure = makeURLError(URLErrorCancelled, t.request.url);
        return;
    }
    int64_t received;
    {
        std::lock_guard<std::mutex> lock(ti.mutex);
        received = ti.counters[0] + static_cast<int64_t>(n);
    }
    if (t.bodyLimit > 0 && received > t.bodyLimit) {
        // onWrite then answers curl with an error: the transfer stops here, and no more of the
        // body is read or decoded.
        t.failure = makeURLError(URLErrorDataLengthExceedsMaximum, t.request.url);
        return;
    }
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
    setCounter(*t.task, URLSessionTask::Counter::BytesReceived, received);
    if (ti.hasHandler()) {
        if (t.collected.empty()) {
            // Room for the whole answer at once when its length is announced: a body of megabytes
            // grown by doubling leaves a trail of freed buffers behind.
            int64_t expected;
            {
                std::lock_guard<std::mutex> lock(ti.mutex);
                expected = ti.counters[1];
            }
            if (expected > 0 && (t.bodyLimit <= 0 || expected <= t.bodyLimit))
                t.collected.reserve(static_cast<size_t>(expected));
        }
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
        // What was decoded no further goes first, in the next pass; curl waits till then.
        t->pausedForTurn = t->pausedForTurn || tr.hasBodyWaiting(*t);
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
    t.speedWindowBytes += sent;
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

} // namespace plat::net::detail
