// tls_peer.cpp - the provider loaded by name, the OpenSSL test server on
// memory BIOs, and a client that drives the provider as the library does.
#include "tls_peer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "test_certs.h"

namespace sectest {

namespace {

template <typename Fn>
Fn ProcAs(HMODULE module, const char *name)
{
    return reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(module, name)));
}

X509 *ReadCert(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        return nullptr;
    X509 *c = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return c;
}

EVP_PKEY *ReadKey(const std::string &path)
{
    FILE *f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        return nullptr;
    EVP_PKEY *k = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    return k;
}

} // namespace

const Sspi &Provider()
{
    static Sspi sspi = [] {
        Sspi s;
        s.module = LoadLibraryA("security.dll");
        if (s.module == nullptr)
            throw std::runtime_error("security.dll does not load");
        auto init = ProcAs<INIT_SECURITY_INTERFACE_A>(s.module, SECURITY_ENTRYPOINT_ANSIA);
        if (init == nullptr || init() == nullptr)
            throw std::runtime_error("no InitSecurityInterfaceA");
        s.table = *init();
        s.crypt = LoadLibraryA("crypt32.dll");
        if (s.crypt != nullptr) {
            s.CreateContext = ProcAs<FV_CERT_CREATE_CONTEXT>(s.crypt, FV_CERT_CREATE_CONTEXT_NAME);
            s.ContextX509 = ProcAs<FV_CERT_CONTEXT_PART>(s.crypt, FV_CERT_CONTEXT_X509_NAME);
            s.ContextExtra = ProcAs<FV_CERT_CONTEXT_PART>(s.crypt, FV_CERT_CONTEXT_EXTRA_NAME);
            s.FreeCertificateContext = ProcAs<PFN_CERT_FREE_CERTIFICATE_CONTEXT>(s.crypt, "CertFreeCertificateContext");
        }
        return s;
    }();
    return sspi;
}

PCCERT_CONTEXT LoadCertificate(const std::string &certFile, const std::string &keyFile)
{
    const Sspi &sspi = Provider();
    if (sspi.CreateContext == nullptr)
        return nullptr;
    X509 *x = ReadCert(certFile);
    EVP_PKEY *k = keyFile.empty() ? nullptr : ReadKey(keyFile);
    PCCERT_CONTEXT p = x != nullptr ? sspi.CreateContext(x, nullptr, k) : nullptr;
    X509_free(x);
    EVP_PKEY_free(k);
    return p;
}

// ---- The server ----

TlsServer::TlsServer(const ServerOptions &o)
{
    const auto &certs = fvtest::GetTestCertificates();
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (o.securityLevel >= 0)
        SSL_CTX_set_security_level(ctx_, o.securityLevel);
    SSL_CTX_set_min_proto_version(ctx_, o.minVersion);
    SSL_CTX_set_max_proto_version(ctx_, o.maxVersion);
    if (o.cipherList != nullptr)
        SSL_CTX_set_cipher_list(ctx_, o.cipherList);
    if (o.cipherSuites != nullptr)
        SSL_CTX_set_ciphersuites(ctx_, o.cipherSuites);
    if (o.groups != nullptr && SSL_CTX_set1_groups_list(ctx_, o.groups) != 1)
        throw std::runtime_error(std::string("groups ") + o.groups);
    if (o.sigalgs != nullptr && SSL_CTX_set1_sigalgs_list(ctx_, o.sigalgs) != 1)
        throw std::runtime_error(std::string("signature algorithms ") + o.sigalgs);
    if (SSL_CTX_use_certificate_chain_file(ctx_, certs.serverLocalhost.chain.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, certs.serverLocalhost.key.c_str(), SSL_FILETYPE_PEM) != 1)
        throw std::runtime_error("server certificate");
    if (o.requestClientCert) {
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, [](int, X509_STORE_CTX *) { return 1; });
        STACK_OF(X509_NAME) *names = sk_X509_NAME_new_null();
        X509 *ca = ReadCert(certs.caCert);
        sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(ca)));
        X509_free(ca);
        SSL_CTX_set_client_CA_list(ctx_, names);
    }
    SSL_CTX_clear_mode(ctx_, SSL_MODE_AUTO_RETRY);
    ssl = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(in_, -1);
    SSL_set_bio(ssl, in_, out_);
    SSL_set_accept_state(ssl);
}

TlsServer::~TlsServer()
{
    SSL_free(ssl);
    SSL_CTX_free(ctx_);
}

void TlsServer::Receive(const Bytes &bytes)
{
    if (!bytes.empty())
        BIO_write(in_, bytes.data(), static_cast<int>(bytes.size()));
}

void TlsServer::Flush()
{
    char buf[4096];
    int n;
    while ((n = BIO_read(out_, buf, sizeof buf)) > 0)
        wire.insert(wire.end(), buf, buf + n);
}

bool TlsServer::Drive()
{
    bool ok = true;
    if (SSL_in_init(ssl) || SSL_renegotiate_pending(ssl)) {
        int rc = SSL_do_handshake(ssl);
        if (rc != 1) {
            int err = SSL_get_error(ssl, rc);
            ok = err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
        }
    }
    for (int i = 0; ok && i < 1000 && BIO_ctrl_pending(in_) > 0; i++) {
        char buf[20000];
        int rc = SSL_read(ssl, buf, sizeof buf);
        if (rc > 0) {
            received.append(buf, static_cast<size_t>(rc));
            continue;
        }
        int err = SSL_get_error(ssl, rc);
        if (err == SSL_ERROR_ZERO_RETURN)
            closeNotify = true;
        else if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE)
            ok = false;
        if (err != SSL_ERROR_WANT_READ || BIO_ctrl_pending(in_) == 0)
            break;
    }
    ERR_clear_error();
    Flush();
    return ok;
}

void TlsServer::Write(const std::string &text)
{
    SSL_write(ssl, text.data(), static_cast<int>(text.size()));
    Flush();
}

Bytes TlsServer::Take(size_t max)
{
    size_t n = std::min(max, wire.size());
    Bytes out(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(n));
    wire.erase(wire.begin(), wire.begin() + static_cast<std::ptrdiff_t>(n));
    return out;
}

// ---- The client ----

SECURITY_STATUS Acquire(DWORD protocols, PCCERT_CONTEXT certificate, CredHandle *cred, const char *package, ULONG use)
{
    SCHANNEL_CRED desc{};
    desc.dwVersion = SCHANNEL_CRED_VERSION;
    desc.grbitEnabledProtocols = protocols;
    desc.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;
    PCCERT_CONTEXT certs[1] = {certificate};
    if (certificate != nullptr) {
        desc.cCreds = 1;
        desc.paCred = certs;
    }
    TimeStamp expiry;
    return Provider().table.AcquireCredentialsHandleA(nullptr, const_cast<char *>(package), use, nullptr, &desc,
                                                      nullptr, nullptr, cred, &expiry);
}

SspiClient::SspiClient(DWORD protocols, PCCERT_CONTEXT certificate)
{
    acquireStatus = Acquire(protocols, certificate, &cred);
    haveCred = acquireStatus == SEC_E_OK;
}

SspiClient::~SspiClient()
{
    if (haveCtx)
        Provider().table.DeleteSecurityContext(&ctx);
    if (haveCred)
        Provider().table.FreeCredentialsHandle(&cred);
}

SECURITY_STATUS SspiClient::Step(Bytes &held, Bytes &token, ULONG &attrs, SecBuffer &second)
{
    SecBuffer in[2] = {{static_cast<ULONG>(held.size()), SECBUFFER_TOKEN, held.data()}, {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc = {SECBUFFER_VERSION, 2, in};
    SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
    SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, out};
    attrs = 0;
    SECURITY_STATUS status = Provider().table.InitializeSecurityContextA(
        &cred, &ctx, nullptr, kRequestFlags, 0, SECURITY_NATIVE_DREP, &inDesc, 0, &ctx, &outDesc, &attrs, nullptr);
    token.clear();
    if (out[0].pvBuffer != nullptr) {
        auto *p = static_cast<unsigned char *>(out[0].pvBuffer);
        token.assign(p, p + out[0].cbBuffer);
        Provider().table.FreeContextBuffer(out[0].pvBuffer);
    }
    second = in[1];
    return status;
}

HandshakeTrace SspiClient::Handshake(TlsServer &server, size_t segment, const char *target,
                                     void (*onCredentials)(SspiClient &))
{
    HandshakeTrace trace;
    SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
    SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, out};
    ULONG attrs = 0;
    SECURITY_STATUS status =
        Provider().table.InitializeSecurityContextA(&cred, nullptr, const_cast<char *>(target), kRequestFlags, 0,
                                                    SECURITY_NATIVE_DREP, nullptr, 0, &ctx, &outDesc, &attrs, nullptr);
    trace.seen.push_back(status);
    if (status != SEC_I_CONTINUE_NEEDED) {
        trace.status = status;
        return trace;
    }
    haveCtx = true;
    auto *p = static_cast<unsigned char *>(out[0].pvBuffer);
    server.Receive(Bytes(p, p + out[0].cbBuffer));
    Provider().table.FreeContextBuffer(out[0].pvBuffer);
    server.Drive();
    return Loop(server, {}, SEC_I_CONTINUE_NEEDED, segment, onCredentials, trace);
}

HandshakeTrace SspiClient::Continue(TlsServer &server, Bytes held, size_t segment)
{
    HandshakeTrace trace;
    Bytes token;
    ULONG attrs;
    SecBuffer second;
    SECURITY_STATUS status = Step(held, token, attrs, second);
    trace.seen.push_back(status);
    if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED || (status < 0 && (attrs & ISC_RET_EXTENDED_ERROR))) {
        trace.tokensSent += token.empty() ? 0 : 1;
        server.Receive(token);
        server.Drive();
    }
    if (status == SEC_E_OK) {
        trace.status = status;
        if (second.BufferType == SECBUFFER_EXTRA)
            trace.leftover.assign(held.end() - second.cbBuffer, held.end());
        return trace;
    }
    if (status < 0 && status != SEC_E_INCOMPLETE_MESSAGE) {
        trace.status = status;
        return trace;
    }
    if (second.BufferType == SECBUFFER_EXTRA) {
        held.assign(held.end() - second.cbBuffer, held.end());
        trace.sawExtra = true;
    } else if (status != SEC_E_INCOMPLETE_MESSAGE) {
        held.clear();
    }
    return Loop(server, held, status, segment, nullptr, trace);
}

HandshakeTrace SspiClient::Loop(TlsServer &server, Bytes held, SECURITY_STATUS status, size_t segment,
                                void (*onCredentials)(SspiClient &), HandshakeTrace trace)
{
    bool readAllowed = true;
    for (int round = 0; round < 100000; round++) {
        if (status != SEC_I_CONTINUE_NEEDED && status != SEC_E_INCOMPLETE_MESSAGE &&
            status != SEC_I_INCOMPLETE_CREDENTIALS)
            break;
        if (held.empty() || status == SEC_E_INCOMPLETE_MESSAGE) {
            if (readAllowed) {
                if (server.wire.empty()) {
                    trace.status = SEC_E_INTERNAL_ERROR; // the server has nothing more to say
                    return trace;
                }
                Bytes seg = server.Take(segment);
                held.insert(held.end(), seg.begin(), seg.end());
            } else {
                readAllowed = true;
            }
        }
        Bytes token;
        ULONG attrs;
        SecBuffer second;
        status = Step(held, token, attrs, second);
        trace.seen.push_back(status);
        if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED || (status < 0 && (attrs & ISC_RET_EXTENDED_ERROR))) {
            trace.tokensSent += token.empty() ? 0 : 1;
            server.Receive(token);
            server.Drive();
        }
        if (status == SEC_E_INCOMPLETE_MESSAGE)
            continue;
        if (status == SEC_E_OK) {
            if (second.BufferType == SECBUFFER_EXTRA)
                trace.leftover.assign(held.end() - second.cbBuffer, held.end());
            break;
        }
        if (status < 0)
            break;
        if (status == SEC_I_INCOMPLETE_CREDENTIALS) {
            trace.credentialRequests++;
            if (onCredentials != nullptr)
                onCredentials(*this);
            readAllowed = false;
            status = SEC_I_CONTINUE_NEEDED;
            continue;
        }
        if (second.BufferType == SECBUFFER_EXTRA) {
            held.assign(held.end() - second.cbBuffer, held.end());
            trace.sawExtra = true;
        } else {
            held.clear();
        }
    }
    trace.status = status;
    return trace;
}

SECURITY_STATUS SspiClient::DecryptOne(Bytes &held, std::string &plain, ULONG *missing)
{
    SecBuffer b[4] = {{static_cast<ULONG>(held.size()), SECBUFFER_DATA, held.data()},
                      {0, SECBUFFER_EMPTY, nullptr},
                      {0, SECBUFFER_EMPTY, nullptr},
                      {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc = {SECBUFFER_VERSION, 4, b};
    SECURITY_STATUS status = Provider().table.DecryptMessage(&ctx, &desc, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) {
        for (auto &x : b)
            if (x.BufferType == SECBUFFER_MISSING && missing != nullptr)
                *missing = x.cbBuffer;
        return status;
    }
    if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE && status != SEC_I_CONTEXT_EXPIRED)
        return status;
    Bytes extra;
    for (int i = 1; i < 4; i++) {
        if (b[i].BufferType == SECBUFFER_DATA) {
            auto *p = static_cast<char *>(b[i].pvBuffer);
            plain.append(p, b[i].cbBuffer);
        } else if (b[i].BufferType == SECBUFFER_EXTRA) {
            auto *p = static_cast<unsigned char *>(b[i].pvBuffer);
            extra.assign(p, p + b[i].cbBuffer);
        }
    }
    held = extra;
    return status;
}

SECURITY_STATUS SspiClient::DecryptAll(Bytes &held, std::string &plain)
{
    SECURITY_STATUS status = SEC_E_OK;
    for (int i = 0; i < 10000 && !held.empty(); i++) {
        status = DecryptOne(held, plain);
        if (status != SEC_E_OK)
            return status;
    }
    return status;
}

SECURITY_STATUS SspiClient::Encrypt(const std::string &text, Bytes &record, SecBuffer *counts)
{
    SecPkgContext_StreamSizes sizes = Sizes();
    Bytes buf(sizes.cbHeader + text.size() + sizes.cbTrailer);
    std::memcpy(buf.data() + sizes.cbHeader, text.data(), text.size());
    SecBuffer b[4] = {{sizes.cbHeader, SECBUFFER_STREAM_HEADER, buf.data()},
                      {static_cast<ULONG>(text.size()), SECBUFFER_DATA, buf.data() + sizes.cbHeader},
                      {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, buf.data() + sizes.cbHeader + text.size()},
                      {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc = {SECBUFFER_VERSION, 4, b};
    SECURITY_STATUS status = Provider().table.EncryptMessage(&ctx, 0, &desc, 0);
    if (counts != nullptr)
        std::copy(b, b + 3, counts);
    record.clear();
    if (status == SEC_E_OK)
        record.assign(buf.begin(), buf.begin() + b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer);
    return status;
}

SecPkgContext_StreamSizes SspiClient::Sizes()
{
    SecPkgContext_StreamSizes sizes{};
    Provider().table.QueryContextAttributesA(&ctx, SECPKG_ATTR_STREAM_SIZES, &sizes);
    return sizes;
}

SecPkgContext_ConnectionInfo SspiClient::Info()
{
    SecPkgContext_ConnectionInfo info{};
    Provider().table.QueryContextAttributesA(&ctx, SECPKG_ATTR_CONNECTION_INFO, &info);
    return info;
}

} // namespace sectest
