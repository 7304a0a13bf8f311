#pragma once
// Decides whether the TLS server trust a server presents is acceptable for a host, optionally
// pinning the server to certificates (or their public keys) that the application carries. The
// session manager asks its policy about every server-trust challenge. The default policy pins
// nothing, validates the host name and refuses invalid certificates.
// Holds no lock: configure it before a session uses it.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/Value.h"

namespace plat {
class Bundle;
}
namespace plat::net {
class ServerTrust;
}

namespace ads {

enum Roriziviva_NetSSLPinningMode : uint64_t {
    RZNetSSLPinningModeNone = 0,
    RZNetSSLPinningModePublicKey = 1,
    RZNetSSLPinningModeCertificate = 2,
};

class Roriziviva_NetSecurityPolicy {
public:
    using CertificateSet = std::set<std::string>; // DER bytes

    // The contents of every "*.cer" file at the top of the bundle's resource folder.
    static CertificateSet certificatesInBundle(const plat::Bundle& bundle);
    // Those of the main bundle, read once per process.
    static const CertificateSet& defaultPinnedCertificates();
    static std::shared_ptr<Roriziviva_NetSecurityPolicy> defaultPolicy();
    static std::shared_ptr<Roriziviva_NetSecurityPolicy> policyWithPinningMode(uint64_t mode);
    static std::shared_ptr<Roriziviva_NetSecurityPolicy>
    policyWithPinningMode(uint64_t mode, CertificateSet pinnedCertificates);
    static std::set<std::string> keyPathsForValuesAffectingPinnedPublicKeys() {
        return {"pinnedCertificates"};
    }
    static bool supportsSecureCoding() { return true; }

    Roriziviva_NetSecurityPolicy() = default; // validates the domain name, pins nothing

    bool allowInvalidCertificates() const { return allowInvalidCertificates_; }
    void setAllowInvalidCertificates(bool on) { allowInvalidCertificates_ = on; }
    bool validatesDomainName() const { return validatesDomainName_; }
    void setValidatesDomainName(bool on) { validatesDomainName_ = on; }
    uint64_t SSLPinningMode() const { return SSLPinningMode_; }
    void setSSLPinningMode(uint64_t mode) { SSLPinningMode_ = mode; }
    const std::optional<CertificateSet>& pinnedCertificates() const { return pinnedCertificates_; }
    // Also derives the pinned public keys (certificates that yield none add nothing).
    void setPinnedCertificates(std::optional<CertificateSet> certificates);
    const std::optional<std::set<std::string>>& pinnedPublicKeys() const { return pinnedPublicKeys_; }

    // Installs the policy's evaluation policy on the trust (and, for certificate pinning, the
    // pinned certificates as its only anchors) and answers whether it is acceptable for the
    // domain (none: no host-name check applies).
    bool evaluateServerTrust(plat::net::ServerTrust& serverTrust,
                             const std::optional<std::string>& domain) const;

    plat::Value encodeWithCoder() const;
    // Starts from the defaults; a missing Boolean reads as false.
    static std::shared_ptr<Roriziviva_NetSecurityPolicy> initWithCoder(const plat::Value& archive);
    std::shared_ptr<Roriziviva_NetSecurityPolicy> copy() const;

private:
    bool allowInvalidCertificates_ = false;
    bool validatesDomainName_ = true;
    uint64_t SSLPinningMode_ = RZNetSSLPinningModeNone;
    std::optional<CertificateSet> pinnedCertificates_;
    std::optional<std::set<std::string>> pinnedPublicKeys_;
};

} // namespace ads
