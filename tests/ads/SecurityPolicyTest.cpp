#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ads/net/Roriziviva_NetSecurityPolicy.h"
#include "platform/Bundle.h"
#include "platform/Log.h"
#include "platform/net/ServerTrust.h"
#include "support/TestCA.h"

using namespace ads;
using plat::net::ServerTrust;

namespace {

// A trust over a server certificate and the CA that signed it (the chain a server sends).
std::shared_ptr<ServerTrust> trustOf(const testsupport::TestCA::Identity& identity,
                                     const std::string& caDer) {
    return ServerTrust::create({identity.certDer, caDer}, ServerTrust::Policy::SSL("127.0.0.1"));
}

} // namespace

class SecurityPolicyTest : public testing::Test {
protected:
    // Has to come before the first evaluation: the default policy is expected to accept ca.server
    // with no pin set, which needs its CA among the trusted roots.
    void SetUp() override { ca.trustInThisProcess(); }
    const testsupport::TestCA& ca = testsupport::TestCA::shared();
};

TEST_F(SecurityPolicyTest, DefaultPolicyAcceptsExactlyTheValidTrustsForTheHost) {
    const auto policy = Roriziviva_NetSecurityPolicy::defaultPolicy();
    EXPECT_TRUE(policy->validatesDomainName());
    EXPECT_FALSE(policy->allowInvalidCertificates());
    EXPECT_TRUE(policy->evaluateServerTrust(*trustOf(ca.server, ca.caDer), std::string("127.0.0.1")));
    // The same chain as in the call before; only the domain differs, so the name check alone turns
    // the verdict.
    EXPECT_FALSE(policy->evaluateServerTrust(*trustOf(ca.server, ca.caDer), std::string("example.org")));
    EXPECT_FALSE(policy->evaluateServerTrust(*trustOf(ca.wrongHost, ca.caDer), std::string("127.0.0.1")));
    EXPECT_FALSE(
        policy->evaluateServerTrust(*trustOf(ca.untrusted, ca.otherCaDer), std::string("127.0.0.1")));
}

TEST_F(SecurityPolicyTest, InvalidCertificatesNeedPinningWhenTheDomainIsValidated) {
    auto policy = Roriziviva_NetSecurityPolicy::defaultPolicy();
    policy->setAllowInvalidCertificates(true);
    policy->setValidatesDomainName(false);
    // With the name check off, allowing invalid certificates is enough: a chain the default policy
    // refuses now passes without a pin.
    EXPECT_TRUE(policy->evaluateServerTrust(*trustOf(ca.untrusted, ca.otherCaDer), std::string("127.0.0.1")));

    policy->setValidatesDomainName(true);
    plat::LogCapture log;
    // This chain is one the default policy accepts, so the refusal comes from the settings:
    // invalid certificates allowed, the domain validated, a host given and nothing pinned.
    EXPECT_FALSE(policy->evaluateServerTrust(*trustOf(ca.server, ca.caDer), std::string("127.0.0.1")));
    EXPECT_TRUE(log.contains(
        "In order to validate a domain name for self signed certificates, you MUST use pinning."));
    log.clear();
    EXPECT_TRUE(policy->evaluateServerTrust(*trustOf(ca.untrusted, ca.otherCaDer), std::nullopt))
        << "without a host the guard does not apply";
    EXPECT_FALSE(log.contains("MUST use pinning"));
}

TEST_F(SecurityPolicyTest, PinningByKeyOrCertificateAcceptsOnlyChainsCarryingThePin) {
    struct Case {
        const char* name;
        // A plain integer, so that the table can also hold 3, a mode the policy is expected to
        // refuse.
        uint64_t mode;
        std::string pinned;
        const testsupport::TestCA::Identity* server;
        bool accepted;
    };
    for (const Case& c : {
             Case{"key of the leaf", RZNetSSLPinningModePublicKey, ca.server.certDer, &ca.server, true},
             Case{"key of the CA", RZNetSSLPinningModePublicKey, ca.caDer, &ca.serverTwo, true},
             Case{"key of another server", RZNetSSLPinningModePublicKey, ca.server.certDer, &ca.serverTwo,
                  false},
             Case{"leaf certificate", RZNetSSLPinningModeCertificate, ca.server.certDer, &ca.server, true},
             Case{"CA certificate", RZNetSSLPinningModeCertificate, ca.caDer, &ca.server, true},
             Case{"another server's certificate", RZNetSSLPinningModeCertificate, ca.server.certDer,
                  &ca.serverTwo, false},
             Case{"unknown mode", 3, ca.server.certDer, &ca.server, false},
             Case{"garbage pin", RZNetSSLPinningModeCertificate, "not a certificate", &ca.server, false},
         }) {
        SCOPED_TRACE(c.name);
        const auto policy = Roriziviva_NetSecurityPolicy::policyWithPinningMode(c.mode, {c.pinned});
        // Both leaves are accepted in some row with this same CA and host, so a false result comes
        // from the pin or the mode, not from the chain or the name.
        EXPECT_EQ(policy->evaluateServerTrust(*trustOf(*c.server, ca.caDer), std::string("127.0.0.1")),
                  c.accepted);
    }
}

TEST_F(SecurityPolicyTest, PinnedKeysFollowThePinnedCertificatesThroughArchivesAndCopies) {
    auto policy = Roriziviva_NetSecurityPolicy::policyWithPinningMode(RZNetSSLPinningModePublicKey,
                                                                      {ca.server.certDer, "junk"});
    ASSERT_TRUE(policy->pinnedPublicKeys());
    EXPECT_EQ(policy->pinnedPublicKeys()->size(), 1u) << "junk yields no key";
    policy->setAllowInvalidCertificates(true);
    // allowInvalidCertificates was moved away from its default of false before encoding, so
    // reading true back shows that the value travelled in the archive.
    const auto restored = Roriziviva_NetSecurityPolicy::initWithCoder(policy->encodeWithCoder());
    EXPECT_EQ(restored->SSLPinningMode(), RZNetSSLPinningModePublicKey);
    EXPECT_TRUE(restored->allowInvalidCertificates());
    EXPECT_TRUE(restored->validatesDomainName());
    EXPECT_EQ(restored->pinnedCertificates(), policy->pinnedCertificates());
    EXPECT_EQ(restored->pinnedPublicKeys(), policy->pinnedPublicKeys());
    EXPECT_EQ(policy->copy()->pinnedPublicKeys(), policy->pinnedPublicKeys());
    // A default policy validates the domain, but one decoded from an empty archive does not:
    // decoding does not fall back on the defaults.
    EXPECT_FALSE(Roriziviva_NetSecurityPolicy::initWithCoder(plat::Value::object())->validatesDomainName())
        << "a missing Boolean reads as false";
    // The keys are derived from the certificates, so clearing the certificates must clear the keys
    // too, and observers of the keys are told to watch pinnedCertificates.
    policy->setPinnedCertificates(std::nullopt);
    EXPECT_FALSE(policy->pinnedPublicKeys());
    EXPECT_EQ(Roriziviva_NetSecurityPolicy::keyPathsForValuesAffectingPinnedPublicKeys(),
              std::set<std::string>{"pinnedCertificates"});
}

TEST_F(SecurityPolicyTest, CertificatesInABundleAreItsTopLevelCerFiles) {
    // PINGPONG_HOME must be set before this test runs, since a path cannot be built from a null
    // pointer.
    const std::filesystem::path dir = std::filesystem::path(std::getenv("PINGPONG_HOME")) / "certs";
    std::filesystem::create_directories(dir / "sub");
    std::ofstream(dir / "one.cer", std::ios::binary) << ca.server.certDer;
    std::ofstream(dir / "two.cer", std::ios::binary) << ca.caDer;
    std::ofstream(dir / "three.pem") << "ignored";
    // This one has the right extension but lies a level down, while three.pem lies at the right
    // level with the wrong extension.
    std::ofstream(dir / "sub" / "four.cer") << "ignored too";
    const plat::Bundle bundle(dir.string());
    EXPECT_EQ(Roriziviva_NetSecurityPolicy::certificatesInBundle(bundle),
              (Roriziviva_NetSecurityPolicy::CertificateSet{ca.server.certDer, ca.caDer}));
}
