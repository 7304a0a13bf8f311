#pragma once
// The certificate chain a TLS server presented, and its evaluation by OpenSSL against the
// system's trust store (Debian's ca-certificates, or the file named by SSL_CERT_FILE) or
// against anchors of the caller's own, with or without a check of the host name. Certificates
// and public keys are DER bytes: a public key is the certificate's SubjectPublicKeyInfo, so
// two keys are equal when their bytes are. Not thread-safe: one thread at a time.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Error.h"

namespace plat::net {

class ServerTrust {
public:
    enum class Result : int {
        Invalid = 0,
        Proceed = 1,
        Deny = 3,
        Unspecified = 4, // the chain is good and nobody said more about it
        RecoverableTrustFailure = 5,
        FatalTrustFailure = 6,
        OtherError = 7,
    };
    struct Policy {
        bool ssl = true;  // a TLS server certificate; with a host, the name must match
        std::string host; // a name or an IP address; empty: no name check
        static Policy SSL(std::string host) { return Policy{true, std::move(host)}; }
        static Policy basicX509() { return Policy{false, {}}; }
    };

    // A trust over DER certificates, leaf first. Null and *error when one is not a certificate.
    static std::shared_ptr<ServerTrust> create(const std::vector<std::string>& derChain, Policy policy,
                                               Error* error = nullptr);

    void setPolicy(Policy policy);
    const Policy& policy() const { return policy_; }
    // With anchors set, only they are trusted roots (the system store is not consulted).
    void setAnchorCertificates(std::vector<std::string> derCertificates);
    const std::vector<std::string>& anchorCertificates() const { return anchors_; }

    // Verifies the chain under the policy; after a good evaluation the certificates are the
    // verified chain, leaf to root. `reason` gets OpenSSL's words for a failure.
    Result evaluate(std::string* reason = nullptr);
    // Proceed or Unspecified.
    static bool isValidResult(Result r) { return r == Result::Proceed || r == Result::Unspecified; }

    size_t certificateCount() const { return chain_.size(); }
    const std::string& certificateAtIndex(size_t i) const { return chain_.at(i); }
    const std::vector<std::string>& certificates() const { return chain_; }
    // The leaf's public key.
    std::optional<std::string> copyPublicKey() const;

    static std::optional<std::string> publicKeyOfCertificate(const std::string& der);
    // PEM text (one or more certificates) to DER; empty on anything else.
    static std::vector<std::string> certificatesFromPEM(const std::string& pem);
    static bool isCertificate(const std::string& der);

private:
    ServerTrust() = default;
    std::vector<std::string> presented_;
    std::vector<std::string> chain_;
    std::vector<std::string> anchors_;
    Policy policy_;
};

} // namespace plat::net
