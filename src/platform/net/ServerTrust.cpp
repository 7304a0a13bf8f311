/*
 * Checks a chain of certificates with OpenSSL's verifier and converts certificates between PEM,
 * DER and X509 objects. Certificates are kept as DER strings and parsed again at each use, so a
 * trust object holds no OpenSSL pointers of its own. create refuses an empty chain or an entry
 * that does not parse, and evaluate and copyPublicKey rely on that when they take the first entry
 * as the leaf. presented_ keeps the chain as it was given, while chain_ is what callers see:
 * evaluate replaces it with the verified path on success, and a change of policy or anchors puts
 * the presented chain back.
 */
#include "platform/net/ServerTrust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <mutex>

namespace plat::net {

namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

// d2i_X509 moves p past the bytes it used, so p must stand at the end of the string for the whole
// of it to be one certificate. The result is null on failure, which callers test.
X509Ptr parseDer(const std::string& der) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (x && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
        X509_free(x); // trailing bytes: not one certificate
        x = nullptr;
    }
    return X509Ptr(x, X509_free);
}

// Given a null output pointer, i2d_X509 allocates the buffer itself; it is copied and must go back
// through OPENSSL_free. An empty string means the encoding failed.
std::string toDer(X509* x) {
    unsigned char* out = nullptr;
    const int n = i2d_X509(x, &out);
    if (n <= 0)
        return {};
    std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
    return s;
}

// The system store, made once per value of SSL_CERT_FILE / SSL_CERT_DIR (tests point them at
// their own CA) and shared read-only afterwards.
std::shared_ptr<X509_STORE> systemStore() {
    // The mutex guards both the key comparison and the rebuild. Callers get a shared_ptr, so an
    // evaluation still using the old store keeps it alive when another call replaces it.
    static std::mutex mutex;
    static std::shared_ptr<X509_STORE> store;
    static std::string key;
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    // The newline keeps the two variables apart: a file "x" alone gives "x\n" and a directory "x"
    // alone gives "\nx", so the two settings never share a key.
    const std::string now = std::string(file ? file : "") + '\n' + (dir ? dir : "");
    std::lock_guard<std::mutex> lock(mutex);
    if (!store || key != now) {
        X509_STORE* s = X509_STORE_new();
        if (s)
            X509_STORE_set_default_paths(s);
        // When the allocation failed this holds null, so the next call tries again and evaluate
        // reports "no trust store".
        store = std::shared_ptr<X509_STORE>(s, X509_STORE_free);
        key = now;
    }
    return store;
}

bool isIPAddress(const std::string& host) {
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
    if (!ip)
        return false;
    ASN1_OCTET_STRING_free(ip);
    return true;
}

} // namespace

std::shared_ptr<ServerTrust> ServerTrust::create(const std::vector<std::string>& derChain, Policy policy,
                                                 Error* error) {
    if (derChain.empty()) {
        setError(error, Error("ServerTrust", 1, "a trust needs at least one certificate"));
        return nullptr;
    }
    // The parsed objects are dropped; this pass only makes sure that each entry parses. The index
    // in the message counts from 0, the leaf.
    for (size_t i = 0; i < derChain.size(); ++i)
        if (!parseDer(derChain[i])) {
            setError(error,
                     Error("ServerTrust", 2, "entry " + std::to_string(i) + " is not a DER certificate"));
            return nullptr;
        }
    // The constructor is private, which std::make_shared could not reach.
    std::shared_ptr<ServerTrust> t(new ServerTrust());
    t->presented_ = derChain;
    t->chain_ = derChain;
    t->policy_ = std::move(policy);
    return t;
}

// A path verified under the old policy says nothing about the new one, so the certificates go back
// to those presented until evaluate runs again.
void ServerTrust::setPolicy(Policy policy) {
    policy_ = std::move(policy);
    chain_ = presented_;
}

void ServerTrust::setAnchorCertificates(std::vector<std::string> derCertificates) {
    anchors_ = std::move(derCertificates);
    chain_ = presented_;
}

// Runs in a fixed order: parse the leaf, gather the other certificates, choose the store, set the
// parameters, verify, then copy out the path. chain_ is reset first, so a failed run does not
// leave the path of an earlier good one.
ServerTrust::Result ServerTrust::evaluate(std::string* reason) {
    chain_ = presented_;
    X509Ptr leaf = parseDer(presented_.front());
    if (!leaf) {
        if (reason)
            *reason = "the leaf is not a certificate";
        return Result::OtherError;
    }
    // The stack owns its certificates: sk_X509_pop_free frees them together with the stack, which
    // is why the loop below releases each pointer into it.
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
        sk_X509_new_null(), [](STACK_OF(X509) * s) { sk_X509_pop_free(s, X509_free); });
    // Starts at 1 because the leaf is passed separately. These certificates only help to build a
    // path and gain no trust from being presented.
    for (size_t i = 1; i < presented_.size(); ++i)
        if (X509Ptr c = parseDer(presented_[i]))
            sk_X509_push(untrusted.get(), c.release());

    std::shared_ptr<X509_STORE> store;
    if (anchors_.empty()) {
        store = systemStore();
    } else {
        // A fresh store holding just the anchors. X509_STORE_add_cert takes its own reference, so
        // c may free its own at the end of each turn.
        store = std::shared_ptr<X509_STORE>(X509_STORE_new(), X509_STORE_free);
        for (const std::string& a : anchors_)
            if (X509Ptr c = parseDer(a))
                X509_STORE_add_cert(store.get(), c.get());
    }
    if (!store) {
        if (reason)
            *reason = "no trust store";
        return Result::OtherError;
    }

    // The context borrows the store, the leaf and the stack. They are declared before it and so
    // are destroyed after it.
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                        X509_STORE_CTX_free);
    if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get()) != 1) {
        if (reason)
            *reason = "cannot set up the verification";
        return Result::OtherError;
    }
    // The parameters belong to the context and must be set after the init and before
    // X509_verify_cert.
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    // The caller's anchors are trusted as they are, also one that is not a self-signed root (a
    // pinned server certificate).
    if (!anchors_.empty())
        X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    if (policy_.ssl) {
        X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
        if (!policy_.host.empty()) {
            // OpenSSL matches an address against the certificate's IP entries and a name against
            // its host names, through separate setters.
            if (isIPAddress(policy_.host))
                X509_VERIFY_PARAM_set1_ip_asc(param, policy_.host.c_str());
            else
                X509_VERIFY_PARAM_set1_host(param, policy_.host.c_str(), policy_.host.size());
        }
    }
    const int ok = X509_verify_cert(ctx.get());
    if (ok != 1) {
        // The code is read from the context, not from the error queue. The queue is then emptied,
        // so that later OpenSSL calls on this thread do not meet stale entries.
        const int err = X509_STORE_CTX_get_error(ctx.get());
        if (reason)
            *reason = X509_verify_cert_error_string(err);
        ERR_clear_error();
        return Result::RecoverableTrustFailure;
    }
    // The verified path can differ from what was sent: a leaf and an intermediate presented by the
    // server become three certificates when the root comes from the store. The context owns this
    // stack, so the certificates are copied out as DER before it goes.
    if (STACK_OF(X509)* verified = X509_STORE_CTX_get0_chain(ctx.get())) {
        std::vector<std::string> chain;
        for (int i = 0; i < sk_X509_num(verified); ++i)
            chain.push_back(toDer(sk_X509_value(verified, i)));
        chain_ = std::move(chain);
    }
    return Result::Unspecified;
}

// Reads presented_, not chain_, so the answer is the same before and after evaluate.
std::optional<std::string> ServerTrust::copyPublicKey() const {
    return publicKeyOfCertificate(presented_.front());
}

std::optional<std::string> ServerTrust::publicKeyOfCertificate(const std::string& der) {
    X509Ptr c = parseDer(der);
    if (!c)
        return std::nullopt;
    // This pointer belongs to the certificate and is not freed here; only the encoded buffer is.
    X509_PUBKEY* key = X509_get_X509_PUBKEY(c.get());
    unsigned char* out = nullptr;
    const int n = key ? i2d_X509_PUBKEY(key, &out) : 0;
    if (n <= 0)
        return std::nullopt;
    std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
    return s;
}

// Each read goes on to the next certificate block and skips other text before it. The loop ends at
// the first read that fails, and certificates gathered until then are returned. The BIO reads
// straight from pem, which must outlive it.
std::vector<std::string> ServerTrust::certificatesFromPEM(const std::string& pem) {
    std::vector<std::string> out;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())),
                                                  BIO_free);
    if (!bio)
        return out;
    while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        out.push_back(toDer(x));
        X509_free(x);
    }
    ERR_clear_error(); // the read that ends the loop leaves "no start line"
    return out;
}

bool ServerTrust::isCertificate(const std::string& der) {
    return parseDer(der) != nullptr;
}

} // namespace plat::net
