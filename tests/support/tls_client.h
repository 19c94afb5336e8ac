// tls_client.h - a small OpenSSL TLS client for tests of the scripted server
// itself, run over a RawClient's connection (so a plain exchange can come
// first, as with STARTTLS). It keeps the size of every raw receive, so a test
// sees how the server's TLS output was cut into segments, and answers a
// renegotiation or key update while it reads. Every wait is bounded.
#ifndef FVTEST_TLS_CLIENT_H
#define FVTEST_TLS_CLIENT_H

#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>

#include "raw_client.h"
#include "script.h"

namespace fvtest {

struct TlsClientOptions {
    std::string ca_file;   // verify the server's chain against it (empty: no check)
    std::string host;      // checked against the certificate, and a name sent as SNI ("" neither)
    std::string cert_file; // client certificate and key (empty: none)
    std::string key_file;
    int min_version = TLS1_2_VERSION;
    int max_version = TLS1_3_VERSION;
    Millis timeout{5000}; // each wait for bytes
};

class TlsClient {
public:
    TlsClient(RawClient &raw, TlsClientOptions options);
    ~TlsClient();
    TlsClient(const TlsClient &) = delete;
    TlsClient &operator=(const TlsClient &) = delete;

    bool handshake(); // false: error() says why
    bool send(std::string_view bytes);
    // Reads until `text` has arrived; returns everything up to and including
    // it ("" if it did not come: error() or closeNotifyReceived() say why).
    std::string readUntil(std::string_view text);
    // Ends the stream: the close-notify when asked, then FIN.
    void close(bool close_notify);
    // Reads until the server closes the TCP stream (bytes are kept in
    // leftover()); true if it did within the wait.
    bool waitServerClose();

    bool closeNotifyReceived() const { return close_notify_; }
    std::string version() const { return ssl_ ? SSL_get_version(ssl_) : ""; }
    const std::string &error() const { return error_; }
    const std::string &leftover() const { return app_; }
    // Every raw receive in order: its bytes (TLS records as they came).
    const std::vector<std::string> &receives() const { return receives_; }
    void clearReceives() { receives_.clear(); }

private:
    bool flushOut();
    int receive(); // > 0 bytes fed, 0 end of stream, < 0 time-out or error
    bool fail(const std::string &what);

    RawClient &raw_;
    TlsClientOptions options_;
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    BIO *rbio_ = nullptr;
    BIO *wbio_ = nullptr;
    std::string app_; // decrypted, not yet returned
    std::vector<std::string> receives_;
    bool close_notify_ = false;
    bool eof_ = false;
    std::string error_;
};

} // namespace fvtest

#endif
