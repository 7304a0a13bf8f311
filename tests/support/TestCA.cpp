/*
 * Builds a throwaway certificate hierarchy in memory with OpenSSL and writes the parts a TLS
 * server and client need as PEM files. On first use one authority signs three leaf certificates
 * and a second authority signs one more, so that tests can meet a good server, a wrong host name
 * and an unknown issuer. Each leaf gets its own key, goes through the same certificate builder,
 * and is kept both as file paths and as DER bytes. The authorities' private keys are never written
 * and are freed once the set is built, so no further leaf can be signed later.
 */
#include "support/TestCA.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace testsupport {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

KeyPtr newKey() {
    return KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free);
}

// The context supplies what some values are computed from: "hash" digests the subject's public
// key, and "keyid" copies the issuer's subject key identifier. So the key must be set on `cert`
// first, and the issuer must already carry its identifier.
void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        throw std::runtime_error("test CA: bad extension");
    // Adds a copy, which is why `ext` is still freed here.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A null issuer makes the certificate self-signed: its own name and key stand in for the issuer's.
// `altNames` is read only when `ca` is false.
CertPtr makeCert(const char* commonName, EVP_PKEY* key, X509* issuerCert, EVP_PKEY* issuerKey, bool ca,
                 const char* altNames, long serial) {
    CertPtr cert(X509_new(), X509_free);
    // The field counts from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
    // Valid from an hour ago, which tolerates a slightly slow clock, until 30 days from now.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 30);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("pingpong tests"), -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName),
                               -1, -1, 0);
    X509_set_issuer_name(cert.get(), issuerCert ? X509_get_subject_name(issuerCert) : name);
    X509_set_pubkey(cert.get(), key);
    X509* issuer = issuerCert ? issuerCert : cert.get();
    if (ca) {
        addExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert.get(), issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(cert.get(), issuer, NID_subject_key_identifier, "hash");
    } else {
        addExtension(cert.get(), issuer, NID_basic_constraints, "critical,CA:FALSE");
        addExtension(cert.get(), issuer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        addExtension(cert.get(), issuer, NID_ext_key_usage, "serverAuth");
        addExtension(cert.get(), issuer, NID_subject_alt_name, altNames);
        addExtension(cert.get(), issuer, NID_authority_key_identifier, "keyid");
    }
    // Signing comes last because the signature covers every field and extension set above.
    if (X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) <= 0)
        throw std::runtime_error("test CA: cannot sign");
    return cert;
}

std::string der(X509* cert) {
    // With a null pointer OpenSSL allocates the buffer itself, and the caller must free it.
    unsigned char* out = nullptr;
    const int n = i2d_X509(cert, &out);
    std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
    return s;
}

void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f)
        throw std::runtime_error("test CA: cannot write " + path);
    if (cert)
        PEM_write_X509(f, cert);
    // No cipher is given, so the key is stored unencrypted and loads without a passphrase.
    if (key)
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

TestCA::Identity identity(const std::string& dir, const char* name, X509* issuer, EVP_PKEY* issuerKey,
                          const char* altNames, long serial) {
    KeyPtr key = newKey();
    CertPtr cert = makeCert(name, key.get(), issuer, issuerKey, false, altNames, serial);
    TestCA::Identity id;
    id.certFile = dir + "/" + name + ".crt";
    id.keyFile = dir + "/" + name + ".key";
    writePem(id.certFile, cert.get(), nullptr);
    writePem(id.keyFile, nullptr, key.get());
    id.certDer = der(cert.get());
    return id;
}

} // namespace

const TestCA& TestCA::shared() {
    // Built once per process; a later process makes new keys and overwrites the files in the same
    // folder.
    static const TestCA ca = [] {
        const char* home = std::getenv("PINGPONG_HOME");
        std::string dir = std::string(home ? home : "/tmp") + "/test-ca";
        std::filesystem::create_directories(dir);
        TestCA c;
        KeyPtr caKey = newKey();
        CertPtr caCert = makeCert("pingpong test CA", caKey.get(), nullptr, nullptr, true, nullptr, 1);
        KeyPtr otherKey = newKey();
        // Only this authority's DER is kept; it is not in `caFile`, so a client trusting that file
        // rejects the leaf it signs.
        CertPtr otherCert = makeCert("untrusted test CA", otherKey.get(), nullptr, nullptr, true, nullptr, 2);
        c.caFile = dir + "/ca.pem";
        writePem(c.caFile, caCert.get(), nullptr);
        c.caDer = der(caCert.get());
        c.otherCaDer = der(otherCert.get());
        c.server = identity(dir, "server", caCert.get(), caKey.get(), "IP:127.0.0.1,DNS:localhost", 10);
        c.wrongHost = identity(dir, "wrong-host", caCert.get(), caKey.get(), "DNS:wrong.example", 11);
        c.untrusted =
            identity(dir, "untrusted", otherCert.get(), otherKey.get(), "IP:127.0.0.1,DNS:localhost", 12);
        // Same issuer and names as `server` but a different key and serial, so both verify while
        // their DER differs.
        c.serverTwo =
            identity(dir, "server-two", caCert.get(), caKey.get(), "IP:127.0.0.1,DNS:localhost", 13);
        return c;
    }();
    return ca;
}

// OpenSSL reads this variable when a context loads its default verify paths, so call it before
// that happens.
void TestCA::trustInThisProcess() const {
    setenv("SSL_CERT_FILE", caFile.c_str(), 1);
}

} // namespace testsupport
