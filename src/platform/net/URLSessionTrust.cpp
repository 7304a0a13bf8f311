// Server trust: curl's TLS context hands each chain to the session's delegate, and the handshake
// waits for its answer.
#include "platform/net/detail/URLSessionInternal.h"

#include <openssl/ssl.h>

#include "platform/Log.h"
#include "platform/net/ServerTrust.h"
#include "platform/net/URL.h"
#include "platform/net/URLError.h"

namespace plat::net::detail {

// Replaces OpenSSL's own chain check with a question to the session's delegate. onSslContext
// installs onVerify on curl's TLS context, passing on the user pointer that onVerify reads as the
// Transfer. onVerify copies the peer's chain to DER, queues a server trust challenge for the
// delegate and blocks the transport thread until an answer, a cancel or the timeout. It returns 1
// to accept the chain and 0 to fail the handshake, and its refusals leave the reason in the
// transfer's failure.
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
        // With a null out pointer i2d_X509 allocates the buffer itself, hence the free below; a
        // certificate that fails to encode gives an empty string.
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
            // The untrusted stack usually holds the leaf again, so a certificate already in the
            // chain is skipped and the leaf stays first.
            std::string der = toDer(sk_X509_value(rest, i));
            if (std::find(chain.begin(), chain.end(), der) == chain.end())
                chain.push_back(std::move(der));
        }
    auto url = URL::parse(t.request.url);
    const std::string host = url ? url->host() : std::string();
    auto trust = ServerTrust::create(chain, ServerTrust::Policy::SSL(host));
    // Keeps the precise error in the transfer, since OpenSSL itself is told only that the
    // application rejected the chain.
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
    // Shared with the handler, which may be called after this function has timed out and returned.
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
                // The first answer counts; later calls of the handler change nothing.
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
    // The deadline below is read from Clock, which could not reach it while this thread held time
    // still.
    tr.setBusy(false);
    tr.releaseCommandsBusy();
    {
        std::unique_lock<std::mutex> lock(answer->mutex);
        const double deadline = Clock::now() + t.timeout;
        // Neither a cancel nor Clock notifies this condition variable, so both are looked at again
        // every 10 ms of real time.
        while (!answer->answered && !task->impl().cancelRequested.load() && Clock::now() < deadline)
            answer->cv.wait_for(lock, std::chrono::milliseconds(10));
    }
    tr.setBusy(wasBusy);
    // Time spent waiting for the delegate is not left to look like a stalled connection.
    t.lastActivity = Clock::now();
    t.lastRealActivity = realNow();
    // Tested before the answer, so a cancel wins even over an acceptance that has already arrived.
    if (task->impl().cancelRequested.load())
        return refuse(URLErrorCancelled, "cancelled");
    if (!answer->answered)
        return refuse(URLErrorTimedOut, "the server trust was not judged in time");

    std::string reason;
    switch (answer->disposition) {
    case AuthChallengeDisposition::UseCredential:
        // A credential carrying a trust accepts the chain with no evaluation here; without one,
        // the default evaluation decides.
        if (answer->credential && answer->credential->trust)
            return 1;
        [[fallthrough]];
    case AuthChallengeDisposition::PerformDefaultHandling:
    case AuthChallengeDisposition::RejectProtectionSpace: {
        // Built anew from the same chain and host, because the delegate was handed the earlier
        // object and may have changed it.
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

} // namespace plat::net::detail
