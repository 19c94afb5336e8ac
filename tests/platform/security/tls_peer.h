// tls_peer.h - the two ends of a TLS connection for the provider's tests,
// with no socket in between: the provider module loaded by name as the
// library loads it ("security.dll", InitSecurityInterfaceA), a client on its
// function table that runs the library's token exchange, and an OpenSSL
// server on memory BIOs whose output the test delivers in segments of its
// choosing.
//
//   Sspi          the provider's function table and the certificate
//                 module's entry points (crypt32.dll), loaded once.
//   TlsServer     an OpenSSL server: Receive(bytes) feeds it, Drive() lets it
//                 handshake and read, output is queued in `wire`.
//   SspiClient    credentials and a context; Handshake() runs the exchange,
//                 Decrypt() and Encrypt() the record calls.
#ifndef FVTEST_SECURITY_TLS_PEER_H
#define FVTEST_SECURITY_TLS_PEER_H

#include <cstddef>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "security.h"
#include "schannel.h"
#include "wincrypt.h"
#include "fvcrypt.h"

namespace sectest {

using Bytes = std::vector<unsigned char>;

constexpr ULONG kRequestFlags = ISC_REQ_REPLAY_DETECT | ISC_REQ_SEQUENCE_DETECT | ISC_REQ_CONFIDENTIALITY |
                                ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_EXTENDED_ERROR | ISC_REQ_STREAM; // 0xC11C

struct Sspi {
    HMODULE module = nullptr;
    SecurityFunctionTableA table{};
    HMODULE crypt = nullptr;
    FV_CERT_CREATE_CONTEXT CreateContext = nullptr;
    FV_CERT_CONTEXT_PART ContextX509 = nullptr;
    FV_CERT_CONTEXT_PART ContextExtra = nullptr;
    PFN_CERT_FREE_CERTIFICATE_CONTEXT FreeCertificateContext = nullptr;
};
const Sspi &Provider();

struct ServerOptions {
    int minVersion = TLS1_2_VERSION;
    int maxVersion = TLS1_3_VERSION;
    const char *cipherList = nullptr;   // TLS 1.2 suites
    const char *cipherSuites = nullptr; // TLS 1.3 suites
    bool requestClientCert = false;
    int securityLevel = -1;        // -1: OpenSSL's default
    const char *groups = nullptr;  // key exchange groups, e.g. "P-224"
    const char *sigalgs = nullptr; // signature algorithms, e.g. "ECDSA+SHA1"
};

class TlsServer {
public:
    explicit TlsServer(const ServerOptions &options = {});
    ~TlsServer();
    TlsServer(const TlsServer &) = delete;
    TlsServer &operator=(const TlsServer &) = delete;

    void Receive(const Bytes &bytes);
    // Handshakes while in a handshake, then reads what the client sent into
    // `received`; output goes to `wire`. False after a fatal error.
    bool Drive();
    void Write(const std::string &text); // one record per call
    Bytes Take(size_t max);              // the next bytes of `wire`

    SSL *ssl = nullptr;
    Bytes wire;           // server to client, not yet delivered
    std::string received; // plain bytes from the client
    bool closeNotify = false;

private:
    void Flush();
    SSL_CTX *ctx_ = nullptr;
    BIO *in_ = nullptr, *out_ = nullptr;
};

struct HandshakeTrace {
    SECURITY_STATUS status = 0;
    std::vector<SECURITY_STATUS> seen;
    bool sawExtra = false;
    int credentialRequests = 0;
    int tokensSent = 0; // non-empty tokens handed to the server
    Bytes leftover;     // bytes behind the last handshake message
};

class SspiClient {
public:
    // Credentials for the enabled protocols, with a client certificate when
    // given; the status is in `acquireStatus`.
    explicit SspiClient(DWORD protocols = SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT,
                        PCCERT_CONTEXT certificate = nullptr);
    ~SspiClient();
    SspiClient(const SspiClient &) = delete;
    SspiClient &operator=(const SspiClient &) = delete;

    // The first call and the exchange, delivering the server's output in
    // segments of at most `segment` bytes. onCredentials runs on
    // SEC_I_INCOMPLETE_CREDENTIALS (it may replace `cred`).
    HandshakeTrace Handshake(TlsServer &server, size_t segment = SIZE_MAX, const char *target = "localhost",
                             void (*onCredentials)(SspiClient &) = nullptr);
    // The exchange on an existing context (renegotiation): one call with
    // the held bytes, then the loop.
    HandshakeTrace Continue(TlsServer &server, Bytes held, size_t segment = SIZE_MAX);

    // Decrypts one record of `held` in place: plain bytes go to `plain`,
    // held keeps the extra bytes (or stays as it was when incomplete).
    SECURITY_STATUS DecryptOne(Bytes &held, std::string &plain, ULONG *missing = nullptr);
    // Decrypts until held has no whole record; stops at any status other
    // than SEC_E_OK.
    SECURITY_STATUS DecryptAll(Bytes &held, std::string &plain);
    // One record for text; the status, and the record as the three buffers
    // count it.
    SECURITY_STATUS Encrypt(const std::string &text, Bytes &record, SecBuffer *counts = nullptr);

    SecPkgContext_StreamSizes Sizes();
    SecPkgContext_ConnectionInfo Info();

    CredHandle cred{};
    CtxtHandle ctx{};
    bool haveCred = false, haveCtx = false;
    SECURITY_STATUS acquireStatus = 0;

private:
    HandshakeTrace Loop(TlsServer &server, Bytes held, SECURITY_STATUS status, size_t segment,
                        void (*onCredentials)(SspiClient &), HandshakeTrace trace);
    SECURITY_STATUS Step(Bytes &held, Bytes &token, ULONG &attrs, SecBuffer &second);
};

// Acquires credentials with an SCHANNEL_CRED of the given protocols (and
// certificate); the status.
SECURITY_STATUS Acquire(DWORD protocols, PCCERT_CONTEXT certificate, CredHandle *cred,
                        const char *package = UNISP_NAME_A, ULONG use = SECPKG_CRED_OUTBOUND);

// A certificate context of the certificate module for a PEM certificate
// and key file ("" for no key).
PCCERT_CONTEXT LoadCertificate(const std::string &certFile, const std::string &keyFile);

} // namespace sectest

#endif
