// tls_transport.cpp - server-side TLS for the scripted server over OpenSSL
// memory BIOs: bytes from the inner transport are fed into the read BIO, and
// everything OpenSSL writes is moved to an output queue that leaves through
// the inner transport, shaped as TlsOptions says (segments, pauses, the end
// of the handshake held for the first application record, corked writes).
#include "tls_transport.h"

#include <algorithm>
#include <chrono>
#include <poll.h>
#include <thread>

#include <openssl/err.h>
#include <openssl/x509.h>

namespace fvtest {

std::string nameOneLine(const X509_NAME *name); // test_certs.cpp

namespace {

constexpr std::size_t kChunk = 16384;
constexpr int kCloseFlushMillis = 2000; // the longest wait to send the close-notify

IoResult done(std::size_t n)
{
    return {IoResult::Status::Done, n, 0, 0};
}

IoResult failedResult()
{
    return {IoResult::Status::Failed, 0, 0, 0};
}

// The first queued OpenSSL error as text, or `fallback`; empties the queue.
std::string sslError(const std::string &fallback)
{
    unsigned long e = ERR_get_error();
    std::string text = fallback;
    if (e) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        text = buf;
    }
    ERR_clear_error();
    return text;
}

int acceptAny(int, X509_STORE_CTX *)
{
    return 1; // the verdict is kept in SSL_get_verify_result for the test
}

class OpenSslTransport final : public TlsTransport {
public:
    OpenSslTransport(std::unique_ptr<Transport> inner, const TlsOptions &options)
        : inner_(std::move(inner)), options_(options)
    {
        setUp();
    }

    ~OpenSslTransport() override
    {
        SSL_free(ssl_); // frees both BIOs as well
        SSL_CTX_free(ctx_);
    }
    OpenSslTransport(const OpenSslTransport &) = delete;
    OpenSslTransport &operator=(const OpenSslTransport &) = delete;

    int fd() const override { return inner_->fd(); }

    bool buffered() const override
    {
        // Decrypted bytes, or whole records fed but not yet processed (a
        // record that is still partial makes read() answer Retry).
        return ssl_ && (SSL_has_pending(ssl_) || BIO_ctrl_pending(rbio_) > 0);
    }

    std::string failure() const override { return info_.error; }
    TlsTransport *tls() override { return this; }
    const TlsInfo &info() const override { return info_; }

    IoResult handshake() override
    {
        if (cut_)
            return {IoResult::Status::Closed, 0, 0, 0};
        if (!ssl_)
            return failedResult();
        for (;;) {
            IoResult f = flushOut();
            if (f.status != IoResult::Status::Done)
                return f;
            ERR_clear_error();
            int rc = SSL_do_handshake(ssl_);
            drain();
            if (rc == 1) {
                if (!info_.handshake_done) {
                    noteHandshake();
                    hold_handshake_ = options_.coalesce_handshake && !out_.empty();
                }
                return flushOut();
            }
            int err = SSL_get_error(ssl_, rc);
            if (err == SSL_ERROR_WANT_READ) {
                f = flushOut();
                if (f.status != IoResult::Status::Done)
                    return f;
                IoResult r = feed();
                if (r.status == IoResult::Status::Done)
                    continue;
                if (r.status == IoResult::Status::Closed) {
                    info_.error = "the client closed the connection during the TLS handshake";
                    broken_ = true;
                    return failedResult();
                }
                broken_ = r.status == IoResult::Status::Failed;
                return r;
            }
            info_.error = "TLS handshake: " + sslError("failed (" + std::to_string(err) + ")");
            broken_ = true;
            flushOut(); // the alert, if OpenSSL made one
            return failedResult();
        }
    }

    IoResult read(void *buffer, std::size_t size) override
    {
        if (!ssl_ || broken_)
            return discard();
        hold_handshake_ = false;
        for (;;) {
            IoResult f = flushOut();
            if (f.status != IoResult::Status::Done)
                return f;
            bool was_renegotiating = renegotiating();
            std::size_t n = 0;
            ERR_clear_error();
            int rc = SSL_read_ex(ssl_, buffer, size, &n);
            drain();
            if (was_renegotiating && !renegotiating())
                ++info_.renegotiations;
            if (rc == 1) {
                flushOut(); // an answer made while reading; what is left goes with the next call
                return done(n);
            }
            int err = SSL_get_error(ssl_, rc);
            if (err == SSL_ERROR_WANT_READ) {
                f = flushOut();
                if (f.status != IoResult::Status::Done)
                    return f;
                IoResult r = feed();
                if (r.status == IoResult::Status::Done)
                    continue;
                return r; // Retry, Closed (no close-notify) or Failed
            }
            if (err == SSL_ERROR_ZERO_RETURN) {
                info_.close_notify_received = true;
                return {IoResult::Status::Closed, 0, 0, 0};
            }
            info_.error = "TLS read: " + sslError("failed (" + std::to_string(err) + ")");
            flushOut();
            return failedResult();
        }
    }

    IoResult write(const void *buffer, std::size_t size) override
    {
        if (!ssl_)
            return failedResult();
        if (pending_ > 0)
            return finishWrite();
        std::size_t n = 0;
        ERR_clear_error();
        if (SSL_write_ex(ssl_, buffer, size, &n) != 1) {
            info_.error = "TLS write: " + sslError("failed");
            return failedResult();
        }
        drain();
        return startWrite(n);
    }

    IoResult writeRaw(const void *buffer, std::size_t size) override
    {
        if (pending_ > 0)
            return finishWrite();
        out_.append(static_cast<const char *>(buffer), size);
        return startWrite(size);
    }

    void cork(bool on) override { corked_ = on; }

    IoResult flush() override
    {
        hold_handshake_ = false;
        return flushOut();
    }

    IoResult renegotiate() override
    {
        if (!ssl_)
            return failedResult();
        if (SSL_version(ssl_) != TLS1_2_VERSION) {
            info_.error = std::string("renegotiation needs TLS 1.2, not ") + SSL_get_version(ssl_);
            return failedResult();
        }
        ERR_clear_error();
        if (SSL_renegotiate(ssl_) != 1) {
            info_.error = "SSL_renegotiate: " + sslError("refused");
            return failedResult();
        }
        return sendControl();
    }

    bool renegotiating() const override { return ssl_ && SSL_renegotiate_pending(ssl_) == 1; }

    IoResult keyUpdate() override
    {
        if (!ssl_)
            return failedResult();
        if (SSL_version(ssl_) != TLS1_3_VERSION) {
            info_.error = std::string("a key update needs TLS 1.3, not ") + SSL_get_version(ssl_);
            return failedResult();
        }
        ERR_clear_error();
        if (SSL_key_update(ssl_, SSL_KEY_UPDATE_REQUESTED) != 1) {
            info_.error = "SSL_key_update: " + sslError("refused");
            return failedResult();
        }
        return sendControl();
    }

    void shutdownSend() override
    {
        corked_ = false;
        hold_handshake_ = false;
        if (ssl_ && options_.send_close_notify && SSL_is_init_finished(ssl_) && !info_.close_notify_sent) {
            ERR_clear_error();
            SSL_shutdown(ssl_); // 0: sent, the client's has not come yet
            ERR_clear_error();
            drain();
            info_.close_notify_sent = true;
        }
        // The queued output (and the close-notify) go before the FIN.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kCloseFlushMillis);
        for (;;) {
            IoResult r = flushOut();
            if (r.status != IoResult::Status::Retry)
                break;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{fd(), r.wait_events, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        }
        inner_->shutdownSend();
    }

    void abort() override { inner_->abort(); }

private:
    void setUp()
    {
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (!ctx_) {
            info_.error = "SSL_CTX_new: " + sslError("failed");
            return;
        }
        SSL_CTX_set_min_proto_version(ctx_, options_.min_version);
        SSL_CTX_set_max_proto_version(ctx_, options_.max_version);
        if ((!options_.cipher_list.empty() && SSL_CTX_set_cipher_list(ctx_, options_.cipher_list.c_str()) != 1) ||
            (!options_.ciphersuites.empty() && SSL_CTX_set_ciphersuites(ctx_, options_.ciphersuites.c_str()) != 1)) {
            info_.error = "cipher suites: " + sslError("refused");
            return;
        }
        if (options_.security_level >= 0)
            SSL_CTX_set_security_level(ctx_, options_.security_level);
        if (options_.no_extended_master_secret)
            SSL_CTX_set_options(ctx_, SSL_OP_NO_EXTENDED_MASTER_SECRET);
        bool chain = !options_.chain_file.empty();
        const std::string &cert = chain ? options_.chain_file : options_.cert_file;
        if (cert.empty() || options_.key_file.empty()) {
            info_.error = "TLS needs a certificate and a key file";
            return;
        }
        int ok = chain ? SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str())
                       : SSL_CTX_use_certificate_file(ctx_, cert.c_str(), SSL_FILETYPE_PEM);
        if (ok != 1) {
            info_.error = "certificate " + cert + ": " + sslError("unusable");
            return;
        }
        if (SSL_CTX_use_PrivateKey_file(ctx_, options_.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
            SSL_CTX_check_private_key(ctx_) != 1) {
            info_.error = "key " + options_.key_file + ": " + sslError("unusable");
            return;
        }
        if (options_.request_client_cert) {
            int mode = SSL_VERIFY_PEER | (options_.require_client_cert ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0);
            SSL_CTX_set_verify(ctx_, mode, acceptAny);
            if (!options_.client_ca_file.empty()) {
                if (SSL_CTX_load_verify_locations(ctx_, options_.client_ca_file.c_str(), nullptr) != 1) {
                    info_.error = "client CA file " + options_.client_ca_file + ": " + sslError("unusable");
                    return;
                }
                SSL_CTX_set_client_CA_list(ctx_, SSL_load_client_CA_file(options_.client_ca_file.c_str()));
            }
        }
        ssl_ = SSL_new(ctx_);
        rbio_ = BIO_new(BIO_s_mem());
        wbio_ = BIO_new(BIO_s_mem());
        if (!ssl_ || !rbio_ || !wbio_) {
            info_.error = "SSL_new: " + sslError("failed");
            BIO_free(rbio_);
            BIO_free(wbio_);
            SSL_free(ssl_);
            ssl_ = nullptr;
            return;
        }
        SSL_set_bio(ssl_, rbio_, wbio_);
        SSL_set_accept_state(ssl_);
        ERR_clear_error();
    }

    void noteHandshake()
    {
        info_.handshake_done = true;
        info_.version = SSL_get_version(ssl_);
        info_.version_number = SSL_version(ssl_);
        info_.cipher = SSL_get_cipher_name(ssl_);
        if (const char *sni = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name))
            info_.server_name = sni;
        if (X509 *peer = SSL_get0_peer_certificate(ssl_)) {
            info_.client_cert = true;
            info_.client_subject = nameOneLine(X509_get_subject_name(peer));
            if (!options_.client_ca_file.empty())
                info_.client_verify = SSL_get_verify_result(ssl_);
        }
    }

    // After a failed handshake nothing is delivered any more: what the client
    // still sends is read and dropped, so that closing does not reset the
    // connection while the alert is on its way.
    IoResult discard()
    {
        char buf[kChunk];
        for (;;) {
            IoResult r = inner_->read(buf, sizeof buf);
            if (r.status != IoResult::Status::Done)
                return r;
        }
    }

    // Moves what OpenSSL wrote into the output queue.
    void drain()
    {
        char buf[kChunk];
        int n;
        while ((n = BIO_read(wbio_, buf, sizeof buf)) > 0)
            out_.append(buf, static_cast<std::size_t>(n));
    }

    // One read of the inner transport into the read BIO.
    IoResult feed()
    {
        char buf[kChunk];
        IoResult r = inner_->read(buf, sizeof buf);
        if (r.status == IoResult::Status::Done)
            BIO_write(rbio_, buf, static_cast<int>(r.count));
        else if (r.status == IoResult::Status::Failed && r.error == 0)
            info_.error = inner_->failure();
        return r;
    }

    // A HelloRequest or KeyUpdate: makes OpenSSL write it and sends it.
    IoResult sendControl()
    {
        ERR_clear_error();
        int rc = SSL_do_handshake(ssl_);
        drain();
        if (rc != 1) {
            int err = SSL_get_error(ssl_, rc);
            if (err != SSL_ERROR_WANT_READ) {
                info_.error = "TLS handshake request: " + sslError("failed (" + std::to_string(err) + ")");
                return failedResult();
            }
        }
        ERR_clear_error();
        return flushOut();
    }

    // The bytes of one write are in the queue: send it, or keep the count
    // for the repeated call that Retry asks for.
    IoResult startWrite(std::size_t n)
    {
        hold_handshake_ = false;
        if (corked_)
            return done(n);
        pending_ = n;
        return finishWrite();
    }

    IoResult finishWrite()
    {
        IoResult r = flushOut();
        if (r.status != IoResult::Status::Done)
            return r;
        std::size_t n = pending_;
        pending_ = 0;
        return done(n);
    }

    // Sends the queue in segments as the options say; Done when it is empty
    // (or held back: corked, or the end of the handshake waiting).
    IoResult flushOut()
    {
        if (corked_ || hold_handshake_)
            return done(0);
        bool cutting = options_.cut_handshake_after > 0 && !info_.handshake_done;
        while (!out_.empty()) {
            if (cutting && handshake_sent_ >= options_.cut_handshake_after) {
                info_.error = "the handshake was cut off after " + std::to_string(handshake_sent_) + " bytes";
                out_.clear();
                broken_ = cut_ = true;
                inner_->shutdownSend();
                return {IoResult::Status::Closed, 0, 0, 0};
            }
            if (segment_left_ == 0) {
                if (segment_sent_ && options_.segment_delay.count() > 0)
                    std::this_thread::sleep_until(last_segment_ + options_.segment_delay);
                segment_left_ = options_.segment_size ? std::min(options_.segment_size, out_.size()) : out_.size();
            }
            std::size_t size = segment_left_;
            if (cutting)
                size = std::min(size, options_.cut_handshake_after - handshake_sent_);
            IoResult r = inner_->write(out_.data(), size);
            if (r.status != IoResult::Status::Done) {
                if (r.status == IoResult::Status::Failed && r.error == 0)
                    info_.error = inner_->failure();
                return r;
            }
            out_.erase(0, r.count);
            segment_left_ -= r.count;
            if (cutting)
                handshake_sent_ += r.count;
            if (segment_left_ == 0) {
                segment_sent_ = true;
                last_segment_ = std::chrono::steady_clock::now();
            }
        }
        return done(0);
    }

    std::unique_ptr<Transport> inner_;
    TlsOptions options_;
    SSL_CTX *ctx_ = nullptr;
    SSL *ssl_ = nullptr;
    BIO *rbio_ = nullptr; // owned by ssl_
    BIO *wbio_ = nullptr;
    TlsInfo info_;
    std::string out_;              // TLS output not yet sent
    std::size_t segment_left_ = 0; // bytes of the current segment still to send
    bool segment_sent_ = false;    // a segment left before: the next waits for the pause
    std::chrono::steady_clock::time_point last_segment_{};
    std::size_t pending_ = 0; // bytes of the caller's write whose records are in out_
    bool corked_ = false;
    bool hold_handshake_ = false;
    bool broken_ = false; // the handshake failed: reads only drain the socket
    bool cut_ = false;    // ... because cut_handshake_after said so
    std::size_t handshake_sent_ = 0;
};

} // namespace

std::unique_ptr<Transport> makeTlsTransport(std::unique_ptr<Transport> inner, const TlsOptions &options)
{
    return std::make_unique<OpenSslTransport>(std::move(inner), options);
}

} // namespace fvtest
