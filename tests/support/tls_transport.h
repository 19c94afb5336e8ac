// tls_transport.h - the server side of TLS (OpenSSL) over another transport,
// for the scripted server: implicit TLS from accept or after STARTTLS, with
// record shaping for tests (TLS output cut into TCP segments with pauses, the
// end of the handshake held back to leave with the first application record),
// renegotiation (TLS 1.2), key updates (TLS 1.3), raw bytes under the TLS
// layer, a client certificate request, and a choice to send or omit the
// close-notify.
//
// Interface: makeTlsTransport() wraps a transport (it then owns it); the
// returned Transport's tls() gives the TLS controls below. Everything is
// non-blocking like the plain transport: Retry says which poll events to
// wait for on fd(), Failed with error 0 has its text in failure().
#ifndef FVTEST_TLS_TRANSPORT_H
#define FVTEST_TLS_TRANSPORT_H

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <openssl/ssl.h>

#include "transport.h"

namespace fvtest {

struct TlsOptions {
    std::string cert_file;            // the server's certificate (PEM)
    std::string key_file;             // its key (PEM)
    std::string chain_file;           // leaf and intermediates (PEM); when set, used instead of cert_file
    int min_version = TLS1_2_VERSION; // TLS1_2_VERSION or TLS1_3_VERSION
    int max_version = TLS1_3_VERSION;
    // The suites the server allows (empty: OpenSSL's defaults): TLS 1.2's in
    // OpenSSL's cipher-list syntax, TLS 1.3's as a list of suite names.
    std::string cipher_list;
    std::string ciphersuites;
    // OpenSSL's security level for the server (-1: OpenSSL's default); 0
    // lets it serve a weak key or a SHA-1 signed certificate.
    int security_level = -1;
    // Refuse TLS 1.2's extended master secret (RFC 7627): a server of the
    // kind that leaves tls-unique open to the triple handshake.
    bool no_extended_master_secret = false;
    // Ask for a client certificate; with `require_client_cert`, fail the
    // handshake without one. Any certificate is accepted; the verdict against
    // client_ca_file is reported in TlsInfo::client_verify.
    bool request_client_cert = false;
    bool require_client_cert = false;
    std::string client_ca_file;    // CAs named in the request and used for that verdict (empty: none)
    bool send_close_notify = true; // at close; false: the TCP FIN alone
    // TLS output leaves in TCP writes of at most this many bytes (0: as it
    // comes), with `segment_delay` between them, so a flight arrives in pieces.
    std::size_t segment_size = 0;
    std::chrono::milliseconds segment_delay{0};
    // The handshake's last flight (TLS 1.2: ChangeCipherSpec and Finished;
    // TLS 1.3: the session tickets) is held back and leaves in one write with
    // the first application record (the greeting of implicit TLS).
    bool coalesce_handshake = false;
    // Above 0: the server sends only this many bytes of its handshake output,
    // then closes (FIN) and ends the connection: a server that goes away
    // mid-handshake. handshake() then answers Closed.
    std::size_t cut_handshake_after = 0;
};

// What a TLS connection negotiated and saw.
struct TlsInfo {
    bool handshake_done = false;
    std::string version;                // "TLSv1.2", "TLSv1.3"
    int version_number = 0;             // TLS1_2_VERSION...
    std::string cipher;                 // OpenSSL's name, e.g. "TLS_AES_256_GCM_SHA384"
    std::string server_name;            // the SNI the client sent ("" without one)
    bool client_cert = false;           // the client presented a certificate
    std::string client_subject;         // its subject, one-line form "O = fvtest, CN = fvtest client"
    long client_verify = -1;            // its X509_V_ verdict against client_ca_file (-1: none made)
    std::size_t renegotiations = 0;     // renegotiations completed
    bool close_notify_received = false; // the client's close-notify came before its TCP close
    bool close_notify_sent = false;
    std::string error; // why the handshake or a record failed ("" if none did)
};

class TlsTransport : public Transport {
public:
    // Drives the handshake: Done once it is complete, else Retry or Failed
    // (Closed when TlsOptions::cut_handshake_after ended it as asked).
    virtual IoResult handshake() = 0;
    // TLS 1.2: sends a HelloRequest; renegotiating() is then true until the
    // new handshake, which read() drives, is complete. Failed on TLS 1.3.
    virtual IoResult renegotiate() = 0;
    virtual bool renegotiating() const = 0;
    // TLS 1.3: sends a KeyUpdate asking for the client's. Failed on TLS 1.2.
    virtual IoResult keyUpdate() = 0;
    // Writes bytes as they stand under the TLS layer (after the queued output).
    virtual IoResult writeRaw(const void *buffer, std::size_t size) = 0;
    virtual const TlsInfo &info() const = 0;
};

std::unique_ptr<Transport> makeTlsTransport(std::unique_ptr<Transport> inner, const TlsOptions &options);

} // namespace fvtest

#endif
