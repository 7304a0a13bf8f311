/*
 * Judges a server's certificate chain in stages: a configuration check, an ordinary trust
 * evaluation and, when a pinning mode is set, a comparison with the pinned material. Each stage
 * can refuse, and a mode that pins accepts only after a match. The pinned certificates are the
 * source and the public keys are derived from them, so factories, decoding and copying hand
 * certificates to the one setter that keeps both in step.
 */
#include "ads/net/Roriziviva_NetSecurityPolicy.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/Bundle.h"
#include "platform/DispatchQueue.h"
#include "platform/Log.h"
#include "platform/net/ServerTrust.h"

namespace ads {

namespace {

constexpr const char* kMisconfiguredPolicy =
    "In order to validate a domain name for self signed certificates, you MUST use pinning.";

bool isValid(plat::net::ServerTrust& trust) {
    return plat::net::ServerTrust::isValidResult(trust.evaluate());
}

} // namespace

Roriziviva_NetSecurityPolicy::CertificateSet
Roriziviva_NetSecurityPolicy::certificatesInBundle(const plat::Bundle& bundle) {
    CertificateSet certificates;
    std::error_code ec;
    // With the error code passed, a folder that cannot be opened gives an empty range, and so an
    // empty set, instead of an exception.
    for (const auto& entry : std::filesystem::directory_iterator(bundle.resourcePath(), ec)) {
        // The comparison is case-sensitive: "ca.cer" is taken and "ca.CER" is skipped.
        if (entry.path().extension() != ".cer" || !entry.is_regular_file(ec))
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream bytes;
        // Streaming a buffer that yields no characters sets the failure bit, so an empty file adds
        // no entry.
        if (in && (bytes << in.rdbuf()))
            certificates.insert(bytes.str());
    }
    return certificates;
}

// The function-local static is filled once, even under concurrent first calls; files added to the
// bundle later are not seen.
const Roriziviva_NetSecurityPolicy::CertificateSet&
Roriziviva_NetSecurityPolicy::defaultPinnedCertificates() {
    static const CertificateSet certificates = certificatesInBundle(plat::Bundle::mainBundle());
    return certificates;
}

std::shared_ptr<Roriziviva_NetSecurityPolicy> Roriziviva_NetSecurityPolicy::defaultPolicy() {
    auto policy = std::make_shared<Roriziviva_NetSecurityPolicy>();
    policy->SSLPinningMode_ = RZNetSSLPinningModeNone;
    return policy;
}

std::shared_ptr<Roriziviva_NetSecurityPolicy>
Roriziviva_NetSecurityPolicy::policyWithPinningMode(uint64_t mode) {
    return policyWithPinningMode(mode, defaultPinnedCertificates());
}

std::shared_ptr<Roriziviva_NetSecurityPolicy>
Roriziviva_NetSecurityPolicy::policyWithPinningMode(uint64_t mode, CertificateSet pinnedCertificates) {
    auto policy = std::make_shared<Roriziviva_NetSecurityPolicy>();
    policy->SSLPinningMode_ = mode;
    policy->setPinnedCertificates(std::move(pinnedCertificates));
    return policy;
}

// No set and an empty set stay distinct: the first clears the keys, the second leaves an empty set
// of keys. As the keys form a set, two certificates with the same public key give one entry.
void Roriziviva_NetSecurityPolicy::setPinnedCertificates(std::optional<CertificateSet> certificates) {
    pinnedCertificates_ = std::move(certificates);
    if (!pinnedCertificates_) {
        pinnedPublicKeys_.reset();
        return;
    }
    std::set<std::string> keys;
    for (const std::string& der : *pinnedCertificates_) {
        if (std::optional<std::string> key = plat::net::ServerTrust::publicKeyOfCertificate(der))
            keys.insert(*std::move(key));
    }
    pinnedPublicKeys_ = std::move(keys);
}

bool Roriziviva_NetSecurityPolicy::evaluateServerTrust(plat::net::ServerTrust& serverTrust,
                                                       const std::optional<std::string>& domain) const {
    using plat::net::ServerTrust;
    // Refuses a contradictory setup: a host name is to be checked and invalid certificates are
    // allowed, yet nothing is pinned. Without this test, mode None would accept at the next step
    // whatever the name check found.
    if (domain && allowInvalidCertificates_ && validatesDomainName_ &&
        (SSLPinningMode_ == RZNetSSLPinningModeNone || !pinnedCertificates_ ||
         pinnedCertificates_->empty())) {
        plat::log(kMisconfiguredPolicy);
        return false;
    }
    // Set before the first isValid(), so that the evaluations below run under this policy.
    serverTrust.setPolicy(validatesDomainName_ ? ServerTrust::Policy::SSL(domain.value_or(""))
                                               : ServerTrust::Policy::basicX509());
    // When invalid certificates are allowed, the short circuit accepts without evaluating the
    // trust at all.
    if (SSLPinningMode_ == RZNetSSLPinningModeNone)
        return allowInvalidCertificates_ || isValid(serverTrust);
    // With pinning, a failed evaluation is tolerated if invalid certificates are allowed, because
    // the pin comparison still has to succeed.
    if (!isValid(serverTrust) && !allowInvalidCertificates_)
        return false;

    switch (SSLPinningMode_) {
    case RZNetSSLPinningModePublicKey: {
        if (!pinnedPublicKeys_)
            return false;
        // One match anywhere in the chain is enough: with three certificates and only the middle
        // one's key pinned, matches ends at 1 and the server is accepted.
        size_t matches = 0;
        for (const std::string& der : serverTrust.certificates()) {
            const std::optional<std::string> key = ServerTrust::publicKeyOfCertificate(der);
            if (key && pinnedPublicKeys_->count(*key))
                ++matches;
        }
        return matches > 0;
    }
    case RZNetSSLPinningModeCertificate: {
        if (!pinnedCertificates_)
            return false;
        std::vector<std::string> anchors;
        // Entries that do not parse as certificates are left out of the anchors.
        for (const std::string& der : *pinnedCertificates_) {
            if (ServerTrust::isCertificate(der))
                anchors.push_back(der);
        }
        // The second evaluation runs against the pinned anchors and must pass even when invalid
        // certificates are allowed. This is how a pinned self-signed server gets through: its
        // first failure is tolerated, then its own certificate serves as the anchor.
        serverTrust.setAnchorCertificates(std::move(anchors));
        if (!isValid(serverTrust))
            return false;
        const std::vector<std::string>& chain = serverTrust.certificates();
        // The match is on exact DER bytes. Walking from the end affects how soon a match is found,
        // not the answer.
        for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
            if (pinnedCertificates_->count(*it))
                return true;
        }
        return false;
    }
    // The mode is stored as a plain integer by the setter and the decoder, so a value such as 7
    // can arrive here; it is refused.
    default:
        return false;
    }
}

plat::Value Roriziviva_NetSecurityPolicy::encodeWithCoder() const {
    plat::Value archive = {{"SSLPinningMode", SSLPinningMode_},
                           {"allowInvalidCertificates", allowInvalidCertificates_},
                           {"validatesDomainName", validatesDomainName_}};
    // The key is left out when no set exists, so decoding brings back "no set" and not an empty
    // one. The public keys are not archived, since decoding derives them again.
    if (pinnedCertificates_) {
        plat::Value set = plat::Value::array();
        for (const std::string& der : *pinnedCertificates_)
            set.push_back(plat::makeData(der.data(), der.size()));
        archive["pinnedCertificates"] = std::move(set);
    }
    return archive;
}

std::shared_ptr<Roriziviva_NetSecurityPolicy>
Roriziviva_NetSecurityPolicy::initWithCoder(const plat::Value& archive) {
    auto policy = std::make_shared<Roriziviva_NetSecurityPolicy>();
    if (!archive.is_object())
        return policy;
    // Both flags are assigned from this, so an object without "validatesDomainName" turns the
    // check off, while an archive that is not an object returns earlier with the default of true.
    const auto flag = [&](const char* key) {
        const auto it = archive.find(key);
        return it != archive.end() && it->is_boolean() && it->get<bool>();
    };
    if (const auto it = archive.find("SSLPinningMode"); it != archive.end() && it->is_number_unsigned())
        policy->SSLPinningMode_ = it->get<uint64_t>();
    policy->allowInvalidCertificates_ = flag("allowInvalidCertificates");
    policy->validatesDomainName_ = flag("validatesDomainName");
    if (const auto it = archive.find("pinnedCertificates"); it != archive.end() && it->is_array()) {
        CertificateSet certificates;
        for (const plat::Value& der : *it) {
            if (der.is_binary())
                certificates.insert(std::string(der.get_binary().begin(), der.get_binary().end()));
        }
        policy->setPinnedCertificates(std::move(certificates));
    }
    return policy;
}

std::shared_ptr<Roriziviva_NetSecurityPolicy> Roriziviva_NetSecurityPolicy::copy() const {
    auto policy = std::make_shared<Roriziviva_NetSecurityPolicy>();
    policy->SSLPinningMode_ = SSLPinningMode_;
    policy->allowInvalidCertificates_ = allowInvalidCertificates_;
    policy->validatesDomainName_ = validatesDomainName_;
    policy->setPinnedCertificates(pinnedCertificates_);
    return policy;
}

} // namespace ads
