#pragma once
// A certificate authority made at test time, with the server certificates the loopback HTTPS
// servers present: one the CA signed for 127.0.0.1 and localhost, one it signed for another
// name, and one signed by a second CA that nobody trusts. Made once per test process, in its
// PINGPONG_HOME; trustInThisProcess() points SSL_CERT_FILE at the CA so that the platform's
// default trust store accepts it.
#include <string>

namespace testsupport {

class TestCA {
public:
    struct Identity {
        std::string certFile, keyFile; // PEM files for a server
        std::string certDer;           // the certificate itself
    };

    static const TestCA& shared();
    void trustInThisProcess() const;

    std::string caFile; // PEM
    std::string caDer;
    std::string otherCaDer; // the untrusted CA
    Identity server;        // 127.0.0.1 and localhost, signed by the CA
    Identity wrongHost;     // "wrong.example", signed by the CA
    Identity untrusted;     // 127.0.0.1, signed by the other CA
    Identity serverTwo;     // 127.0.0.1 again, a different key: valid, but not the pinned one
};

} // namespace testsupport
