// test_certs.h - certificates and keys for TLS tests, made at run time.
//
// GetTestCertificates() makes them once per process (thread-safe) with
// OpenSSL: EC P-256 keys, X.509 v3 certificates with basicConstraints,
// keyUsage, extendedKeyUsage, subjectAltName and key identifiers, written as
// PEM files into a fresh temporary folder that is removed when the process
// that made it exits. Every name below is a path to one of those files.
//
// Subjects are "O=fvtest, CN=..." (O first in the encoding); the CNs are given
// per entry. Validity is one hour in the past to a year ahead, except for
// `expired`. Failures to make them throw std::runtime_error.
#ifndef FVTEST_TEST_CERTS_H
#define FVTEST_TEST_CERTS_H

#include <string>

namespace fvtest {

// A leaf certificate, its key, and the chain a server presents.
struct TestKeyPair {
    std::string cert;    // the leaf alone (PEM)
    std::string key;     // its private key (PEM, unencrypted PKCS#8)
    std::string chain;   // the leaf followed by its issuer (PEM)
    std::string subject; // the subject as OpenSSL's one-line form, e.g. "O = fvtest, CN = localhost"
};

struct TestCertificates {
    std::string dir; // the temporary folder holding everything

    std::string caCert;       // test CA "fvtest CA" (self-signed, CA:TRUE); the trust anchor
    std::string caKey;        // its key
    std::string caSubjectDer; // the CA's subject name, DER bytes (for issuer lists)

    std::string otherCaCert;       // a second CA "fvtest other CA", for "not this issuer" tests
    std::string otherCaKey;        // its key
    std::string otherCaSubjectDer; // its subject name, DER bytes

    std::string intermediateCert; // "fvtest intermediate CA", issued by the CA (pathlen 0)

    TestKeyPair server127;        // CN 127.0.0.1, SAN IP:127.0.0.1, serverAuth, issued by the CA
    TestKeyPair serverLocalhost;  // CN localhost, SAN DNS:localhost, serverAuth, issued by the CA
    TestKeyPair expired;          // CN fvtest expired, SAN IP:127.0.0.1 + DNS:localhost, not after 1 day ago
    TestKeyPair otherName;        // CN other.invalid, SAN DNS:other.invalid, issued by the CA
    TestKeyPair selfSigned;       // CN fvtest self-signed, SAN IP:127.0.0.1 + DNS:localhost, self-issued
    TestKeyPair intermediateLeaf; // CN 127.0.0.1, SAN IP:127.0.0.1, issued by the intermediate;
                                  // `chain` is leaf + intermediate (the CA stays the anchor)
    TestKeyPair client;           // CN fvtest client, clientAuth, issued by the CA

    // A personal store folder: NAME.crt / NAME.key pairs, taken in name order:
    //   a-mismatch.crt + a-mismatch.key  CN fvtest mismatch, by the CA, clientAuth;
    //                                    the key belongs to another certificate
    //   b-client.crt   + b-client.key    CN fvtest store client, by the CA, clientAuth (good)
    //   c-nokey.crt                      CN fvtest nokey, by the CA, clientAuth, no key file
    //   d-other.crt    + d-other.key     CN fvtest other client, by the other CA, clientAuth
    std::string storeDir;
    std::string storeClientSubject; // one-line subject of b-client.crt
    std::string storeOtherSubject;  // one-line subject of d-other.crt
};

const TestCertificates &GetTestCertificates();

// Called before the first GetTestCertificates(): server127 and
// intermediateLeaf name "localhost" as a DNS name beside IP:127.0.0.1.
// fvscriptserver --control does so for the Windows programs, which connect
// by that name (Wine's SSL policy matches no iPAddress entry).
void NameLocalhostWithTheAddress();

// Certificates made on request, beside the fixed set, in its folder (so
// GetTestCertificates() is made first): FILE.crt, FILE.key and
// FILE-chain.pem (the certificate and the first one of issuerCert). The
// subject is "O=fvtest, CN=cn"; validity as for the fixed set.
enum class KeyKind { EcP256, EcP224, Rsa1024, Rsa2048, Dsa1024 };
struct CertRequest {
    std::string file;
    std::string cn;
    std::string san{};                     // a server leaf's subjectAltName, e.g. "IP:127.0.0.1"
    bool ca = false;                       // a CA (no path length limit) instead of a server leaf
    KeyKind key = KeyKind::EcP256;         // the certificate's own key
    std::string digest = "SHA256";         // the issuer's signature digest: "SHA1", "MD5"...
    std::string issuerCert{}, issuerKey{}; // files; both empty: self-issued. Default: the test CA
    bool selfIssued = false;               // ignore issuerCert/issuerKey and sign with its own key
};
TestKeyPair MakeTestCertificate(const CertRequest &request);

} // namespace fvtest

#endif
