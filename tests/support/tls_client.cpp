// tls_client.cpp - the test TLS client over memory BIOs: OpenSSL's output is
// sent through the RawClient, and each raw receive is fed to OpenSSL and kept.
#include "tls_client.h"

#include <sys/socket.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

namespace fvtest {

namespace {

std::string sslError()
{
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (!e)
        return "no OpenSSL error";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return buf;
}

} // namespace

TlsClient::TlsClient(RawClient &raw, TlsClientOptions options) : raw_(raw), options_(std::move(options))
{
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) {
        fail("SSL_CTX_new: " + sslError());
        return;
    }
    SSL_CTX_set_min_proto_version(ctx_, options_.min_version);
    SSL_CTX_set_max_proto_version(ctx_, options_.max_version);
    if (!options_.ca_file.empty()) {
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_load_verify_locations(ctx_, options_.ca_file.c_str(), nullptr) != 1) {
            fail("CA file: " + sslError());
            return;
        }
    }
    if (!options_.cert_file.empty() &&
        (SSL_CTX_use_certificate_chain_file(ctx_, options_.cert_file.c_str()) != 1 ||
         SSL_CTX_use_PrivateKey_file(ctx_, options_.key_file.c_str(), SSL_FILETYPE_PEM) != 1)) {
        fail("client certificate: " + sslError());
        return;
    }
    ssl_ = SSL_new(ctx_);
    rbio_ = BIO_new(BIO_s_mem());
    wbio_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, rbio_, wbio_);
    SSL_set_connect_state(ssl_);
    if (!options_.host.empty()) {
        // An address is checked as an address and sent as no SNI.
        X509_VERIFY_PARAM *param = SSL_get0_param(ssl_);
        if (options_.host.find_first_not_of("0123456789.") == std::string::npos) {
            X509_VERIFY_PARAM_set1_ip_asc(param, options_.host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl_, options_.host.c_str());
            X509_VERIFY_PARAM_set1_host(param, options_.host.c_str(), 0);
        }
    }
}

TlsClient::~TlsClient()
{
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
}

bool TlsClient::fail(const std::string &what)
{
    if (error_.empty())
        error_ = what;
    return false;
}

bool TlsClient::flushOut()
{
    char buf[16384];
    int n;
    while ((n = BIO_read(wbio_, buf, sizeof buf)) > 0)
        if (!raw_.send(std::string_view(buf, static_cast<std::size_t>(n))))
            return fail("send failed");
    return true;
}

int TlsClient::receive()
{
    if (eof_)
        return 0;
    std::string got = raw_.receiveSome(options_.timeout);
    if (got.empty()) {
        if (raw_.eof()) {
            eof_ = true;
            return 0;
        }
        fail("nothing arrived within " + std::to_string(options_.timeout.count()) + " ms");
        return -1;
    }
    BIO_write(rbio_, got.data(), static_cast<int>(got.size()));
    receives_.push_back(std::move(got));
    return 1;
}

bool TlsClient::handshake()
{
    if (!ssl_)
        return false;
    // Bounded: each pass either moves bytes or waits at most the time-out.
    for (int pass = 0; pass < 1000; ++pass) {
        ERR_clear_error();
        int rc = SSL_do_handshake(ssl_);
        if (!flushOut())
            return false;
        if (rc == 1)
            return true;
        int err = SSL_get_error(ssl_, rc);
        if (err != SSL_ERROR_WANT_READ)
            return fail("handshake: " + sslError() +
                        " (verify: " + X509_verify_cert_error_string(SSL_get_verify_result(ssl_)) + ")");
        int r = receive();
        if (r == 0)
            return fail("the server closed the connection during the handshake");
        if (r < 0)
            return false;
    }
    return fail("the handshake did not end");
}

bool TlsClient::send(std::string_view bytes)
{
    std::size_t n = 0;
    if (!ssl_ || SSL_write_ex(ssl_, bytes.data(), bytes.size(), &n) != 1)
        return fail("SSL_write: " + sslError());
    return flushOut();
}

std::string TlsClient::readUntil(std::string_view text)
{
    for (int pass = 0; pass < 100000 && ssl_; ++pass) {
        std::size_t at = app_.find(text);
        if (at != std::string::npos) {
            std::string out = app_.substr(0, at + text.size());
            app_.erase(0, at + text.size());
            return out;
        }
        char buf[16384];
        std::size_t n = 0;
        ERR_clear_error();
        int rc = SSL_read_ex(ssl_, buf, sizeof buf, &n);
        if (!flushOut()) // answers to a renegotiation or key update
            return {};
        if (rc == 1) {
            app_.append(buf, n);
            continue;
        }
        int err = SSL_get_error(ssl_, rc);
        if (err == SSL_ERROR_ZERO_RETURN) {
            close_notify_ = true;
            return {};
        }
        if (err != SSL_ERROR_WANT_READ) {
            fail("SSL_read: " + sslError());
            return {};
        }
        int r = receive();
        if (r == 0)
            fail("the server closed the connection");
        if (r <= 0)
            return {};
    }
    return {};
}

void TlsClient::close(bool close_notify)
{
    if (close_notify && ssl_) {
        SSL_shutdown(ssl_);
        ERR_clear_error();
        flushOut();
    }
    ::shutdown(raw_.fd(), SHUT_WR);
}

bool TlsClient::waitServerClose()
{
    for (int pass = 0; pass < 100000 && ssl_; ++pass) {
        if (!close_notify_) {
            char buf[16384];
            std::size_t n = 0;
            ERR_clear_error();
            int rc = SSL_read_ex(ssl_, buf, sizeof buf, &n);
            if (rc == 1) {
                app_.append(buf, n);
                continue;
            }
            int err = SSL_get_error(ssl_, rc);
            if (err == SSL_ERROR_ZERO_RETURN) {
                close_notify_ = true;
                continue;
            }
            ERR_clear_error();
            if (err != SSL_ERROR_WANT_READ)
                close_notify_ = false;
        }
        int r = receive();
        if (r == 0)
            return true;
        if (r < 0)
            return false;
    }
    return false;
}

} // namespace fvtest
