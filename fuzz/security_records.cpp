// Fuzz target for the security provider's record path. The provider module
// is loaded by name through the platform ("security.dll"), as the library
// loads it, and its client completes a handshake with an in-process OpenSSL
// server on memory BIOs (TLS 1.2 or 1.3, as the input asks). The input is
// then a little program for the server and the wire: records of application
// data, key updates, renegotiation requests and the close-notify, junk,
// flipped bytes, cut-off streams and record lengths beyond any limit, and
// deliveries of the wire in segments of any size to DecryptMessage, whose
// buffers are checked after every call (the plain bytes inside the record,
// the extra bytes exactly those behind it). As long as the wire is not
// damaged, the plain bytes must be exactly what the server wrote.
//
// A handshake is made once and its context kept while it is clean; a
// context that a damaged record or the end of the connection has used up is
// replaced by a new handshake in the next input that needs one.
#include <windows.h>

#include "schannel.h"
#include "security.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

constexpr ULONG kRequestFlags = ISC_REQ_REPLAY_DETECT | ISC_REQ_SEQUENCE_DETECT | ISC_REQ_CONFIDENTIALITY |
                                ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_EXTENDED_ERROR | ISC_REQ_STREAM;
constexpr int kMaxRounds = 64;

#define FUZZ_CHECK(condition)                                                                                          \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            __builtin_trap();                                                                                          \
    } while (0)

// ---- The provider, two credentials and the server's certificate, once ----

struct Provider {
    SecurityFunctionTableA table{};
    CredHandle cred[2]{}; // [0] TLS 1.2 only, [1] TLS 1.3 only
    SSL_CTX *serverCtx[2]{};
};

SSL_CTX *ServerContext(int nVersion, EVP_PKEY *key, X509 *cert)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    FUZZ_CHECK(ctx != nullptr);
    SSL_CTX_set_min_proto_version(ctx, nVersion);
    SSL_CTX_set_max_proto_version(ctx, nVersion);
    FUZZ_CHECK(SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1);
    SSL_CTX_clear_mode(ctx, SSL_MODE_AUTO_RETRY);
    // One ticket, so that the handshake's tail stays small.
    SSL_CTX_set_num_tickets(ctx, 1);
    return ctx;
}

const Provider &TheProvider()
{
    static Provider *lpProvider = [] {
        auto *p = new Provider;
        HMODULE hModule = LoadLibraryA("security.dll");
        FUZZ_CHECK(hModule != nullptr);
        auto init = reinterpret_cast<INIT_SECURITY_INTERFACE_A>(
            reinterpret_cast<void *>(GetProcAddress(hModule, SECURITY_ENTRYPOINT_ANSIA)));
        FUZZ_CHECK(init != nullptr && init() != nullptr);
        p->table = *init();
        const DWORD aProtocols[2] = {SP_PROT_TLS1_2_CLIENT, SP_PROT_TLS1_3_CLIENT};
        for (int i = 0; i < 2; ++i) {
            SCHANNEL_CRED desc{};
            desc.dwVersion = SCHANNEL_CRED_VERSION;
            desc.grbitEnabledProtocols = aProtocols[i];
            desc.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;
            TimeStamp expiry;
            FUZZ_CHECK(p->table.AcquireCredentialsHandleA(nullptr, const_cast<char *>(UNISP_NAME_A),
                                                          SECPKG_CRED_OUTBOUND, nullptr, &desc, nullptr, nullptr,
                                                          &p->cred[i], &expiry) == SEC_E_OK);
        }
        // A self-signed P-256 certificate for "localhost", made in memory.
        EVP_PKEY *key = EVP_EC_gen("P-256");
        X509 *cert = X509_new();
        FUZZ_CHECK(key != nullptr && cert != nullptr);
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
        X509_NAME *name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("localhost"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        X509_set_pubkey(cert, key);
        FUZZ_CHECK(X509_sign(cert, key, EVP_sha256()) > 0);
        p->serverCtx[0] = ServerContext(TLS1_2_VERSION, key, cert);
        p->serverCtx[1] = ServerContext(TLS1_3_VERSION, key, cert);
        X509_free(cert);
        EVP_PKEY_free(key);
        return p;
    }();
    return *lpProvider;
}

// ---- One connection: the server, the client's context, the wire ----

struct Session {
    int nVersion = 0; // 0: TLS 1.2, 1: TLS 1.3
    SSL *server = nullptr;
    BIO *serverIn = nullptr;
    BIO *serverOut = nullptr;
    CtxtHandle ctx{};
    bool bHaveCtx = false;
    bool bAlive = false;   // the context may still decrypt
    bool bDamaged = false; // the wire is no longer what the server sent
    unsigned nRenegotiations = 0;
    Bytes wire;           // server to client, not yet delivered
    Bytes held;           // delivered, not yet consumed by the client
    std::string sent;     // plain bytes the server wrote
    std::string received; // plain bytes the client decrypted

    ~Session()
    {
        if (bHaveCtx)
            TheProvider().table.DeleteSecurityContext(&ctx);
        SSL_free(server);
    }

    // A connection may fail only where the wire was damaged, or where the
    // server closed it in the middle of a new handshake.
    bool Spoilt() const { return bDamaged || (SSL_get_shutdown(server) & SSL_SENT_SHUTDOWN) != 0; }

    void TakeServerOutput()
    {
        unsigned char buffer[16384];
        int n;
        while ((n = BIO_read(serverOut, buffer, sizeof(buffer))) > 0)
            wire.insert(wire.end(), buffer, buffer + n);
    }

    void ServerReceive(const void *lpData, ULONG cbData)
    {
        if (cbData > 0)
            BIO_write(serverIn, lpData, static_cast<int>(cbData));
        if (SSL_in_init(server) || SSL_renegotiate_pending(server))
            SSL_do_handshake(server);
        // Reads whatever the client sent (its key-update answers, its
        // handshake messages), so that the server keeps up.
        char buffer[4096];
        for (int i = 0; i < 16 && BIO_ctrl_pending(serverIn) > 0; ++i)
            if (SSL_read(server, buffer, sizeof(buffer)) <= 0)
                break;
        ERR_clear_error();
        TakeServerOutput();
    }
};

// One call of InitializeSecurityContextA with the held bytes; its token goes
// to the server. Returns the status; held keeps what the call left.
SECURITY_STATUS Step(Session &s, bool bFirst)
{
    const Provider &provider = TheProvider();
    SecBuffer in[2] = {{static_cast<ULONG>(s.held.size()), SECBUFFER_TOKEN, s.held.data()},
                       {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inDesc = {SECBUFFER_VERSION, 2, in};
    SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
    SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, out};
    ULONG attrs = 0;
    CredHandle cred = provider.cred[s.nVersion];
    SECURITY_STATUS status = provider.table.InitializeSecurityContextA(
        &cred, bFirst ? nullptr : &s.ctx, bFirst ? const_cast<char *>("localhost") : nullptr, kRequestFlags, 0,
        SECURITY_NATIVE_DREP, bFirst ? nullptr : &inDesc, 0, &s.ctx, &outDesc, &attrs, nullptr);
    if (bFirst && (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK))
        s.bHaveCtx = true;
    if (out[0].pvBuffer != nullptr) {
        FUZZ_CHECK(out[0].cbBuffer > 0);
        s.ServerReceive(out[0].pvBuffer, out[0].cbBuffer);
        provider.table.FreeContextBuffer(out[0].pvBuffer);
    }
    if (bFirst || status == SEC_E_INCOMPLETE_MESSAGE)
        return status;
    if (in[1].BufferType == SECBUFFER_EXTRA) {
        FUZZ_CHECK(in[1].cbBuffer <= s.held.size());
        s.held.erase(s.held.begin(), s.held.end() - in[1].cbBuffer);
    } else {
        s.held.clear();
    }
    return status;
}

// The token exchange from where it stands until the context is ready;
// false when it failed.
bool Exchange(Session &s, SECURITY_STATUS status)
{
    for (int nRound = 0; nRound < kMaxRounds; ++nRound) {
        if (status == SEC_E_OK)
            return true;
        if (status != SEC_I_CONTINUE_NEEDED && status != SEC_E_INCOMPLETE_MESSAGE)
            return false;
        if (s.held.empty() || status == SEC_E_INCOMPLETE_MESSAGE) {
            if (s.wire.empty())
                return false;
            s.held.insert(s.held.end(), s.wire.begin(), s.wire.end());
            s.wire.clear();
        }
        status = Step(s, false);
    }
    return false;
}

std::unique_ptr<Session> NewSession(int nVersion)
{
    auto s = std::make_unique<Session>();
    s->nVersion = nVersion;
    s->server = SSL_new(TheProvider().serverCtx[nVersion]);
    s->serverIn = BIO_new(BIO_s_mem());
    s->serverOut = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(s->serverIn, -1);
    SSL_set_bio(s->server, s->serverIn, s->serverOut);
    SSL_set_accept_state(s->server);
    if (!Exchange(*s, Step(*s, true)))
        __builtin_trap(); // an undamaged handshake must complete
    // What the handshake left (a ticket, say) stays in held ahead of the wire.
    s->wire.insert(s->wire.begin(), s->held.begin(), s->held.end());
    s->held.clear();
    s->bAlive = true;
    return s;
}

// The clean sessions kept between inputs, one per version.
std::unique_ptr<Session> theKept[2];

// ---- Decrypting ----

// What DecryptMessage must leave as it was when it consumes nothing: the
// size and the bytes at both ends (a whole copy would make large inputs
// slow).
struct Fingerprint {
    size_t cb;
    unsigned char head[32], tail[32];
    explicit Fingerprint(const unsigned char *p, size_t n) : cb(n), head{}, tail{}
    {
        std::memcpy(head, p, n < 32 ? n : 32);
        std::memcpy(tail, p + (n < 32 ? 0 : n - 32), n < 32 ? n : 32);
    }
    bool operator==(const Fingerprint &other) const
    {
        return cb == other.cb && std::memcmp(head, other.head, 32) == 0 && std::memcmp(tail, other.tail, 32) == 0;
    }
};

// Decrypts from held while whole records are there; checks every buffer the
// provider hands back. Ends the session where the connection is over.
void DecryptHeld(Session &s, FuzzedDataProvider &input)
{
    const Provider &provider = TheProvider();
    bool bTooFew = false;
    size_t nAt = 0; // the bytes of held already consumed
    for (int nCalls = 0; nCalls < 4096 && s.bAlive && nAt < s.held.size(); ++nCalls) {
        // Usually the four buffers the library passes; sometimes too few to
        // report the bytes behind the record (then the call is made again).
        bTooFew = !bTooFew && input.ConsumeIntegralInRange<int>(0, 15) == 15;
        ULONG cBuffers = bTooFew ? 2 : 4;
        unsigned char *lpStart = s.held.data() + nAt;
        size_t cbHeld = s.held.size() - nAt;
        unsigned char *lpEnd = lpStart + cbHeld;
        SecBuffer b[4] = {{static_cast<ULONG>(cbHeld), SECBUFFER_DATA, lpStart},
                          {0, SECBUFFER_EMPTY, nullptr},
                          {0, SECBUFFER_EMPTY, nullptr},
                          {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc = {SECBUFFER_VERSION, cBuffers, b};
        Fingerprint before(lpStart, cbHeld);
        size_t cbRecord = cbHeld >= 5 ? 5 + (static_cast<size_t>(lpStart[3]) << 8 | lpStart[4]) : 0;
        SECURITY_STATUS status = provider.table.DecryptMessage(&s.ctx, &desc, 0, nullptr);

        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            // Nothing consumed, and a count of the bytes still missing.
            FUZZ_CHECK(Fingerprint(lpStart, cbHeld) == before);
            bool bMissing = false;
            for (ULONG i = 1; i < cBuffers; ++i)
                if (b[i].BufferType == SECBUFFER_MISSING)
                    bMissing = b[i].cbBuffer > 0;
            FUZZ_CHECK(bMissing);
            break;
        }
        if (status == SEC_E_INVALID_PARAMETER && cBuffers == 2)
            continue; // no room for the extra bytes: asked again with four
        if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE && status != SEC_I_CONTEXT_EXPIRED) {
            FUZZ_CHECK(s.Spoilt());
            FUZZ_CHECK(status < 0);
            s.bAlive = false;
            break;
        }
        // One whole record was used: header, its plain bytes inside its
        // body, the trailer up to its end, the extra bytes behind it.
        FUZZ_CHECK(cbHeld >= 5 && cbRecord <= cbHeld);
        FUZZ_CHECK(b[0].BufferType == SECBUFFER_STREAM_HEADER && b[0].cbBuffer == 5);
        size_t cbExtra = 0;
        for (ULONG i = 1; i < cBuffers; ++i) {
            auto *p = static_cast<unsigned char *>(b[i].pvBuffer);
            if (b[i].BufferType == SECBUFFER_DATA) {
                FUZZ_CHECK(p >= lpStart + 5 && p + b[i].cbBuffer <= lpStart + cbRecord);
                if (!s.bDamaged)
                    FUZZ_CHECK(s.sent.compare(s.received.size(), b[i].cbBuffer, reinterpret_cast<char *>(p),
                                              b[i].cbBuffer) == 0);
                s.received.append(reinterpret_cast<char *>(p), b[i].cbBuffer);
            } else if (b[i].BufferType == SECBUFFER_STREAM_TRAILER) {
                FUZZ_CHECK(p >= lpStart + 5 && p + b[i].cbBuffer == lpStart + cbRecord);
            } else if (b[i].BufferType == SECBUFFER_EXTRA) {
                FUZZ_CHECK(p == lpStart + cbRecord && p + b[i].cbBuffer == lpEnd);
                cbExtra = b[i].cbBuffer;
            }
        }
        FUZZ_CHECK(cbExtra == cbHeld - cbRecord);
        nAt += cbRecord;

        if (status == SEC_I_CONTEXT_EXPIRED) {
            s.bAlive = false;
        } else if (status == SEC_I_RENEGOTIATE) {
            // The library goes on with the token exchange on this context,
            // from the bytes behind the record.
            s.held.erase(s.held.begin(), s.held.begin() + static_cast<std::ptrdiff_t>(nAt));
            nAt = 0;
            SECURITY_STATUS next = Step(s, false);
            if (!Exchange(s, next)) {
                FUZZ_CHECK(s.Spoilt());
                s.bAlive = false;
            }
        }
    }
    s.held.erase(s.held.begin(), s.held.begin() + static_cast<std::ptrdiff_t>(nAt));
}

// Moves up to cb bytes of the wire to held and decrypts.
void Deliver(Session &s, size_t cb, FuzzedDataProvider &input)
{
    cb = cb < s.wire.size() ? cb : s.wire.size();
    s.held.insert(s.held.end(), s.wire.begin(), s.wire.begin() + static_cast<std::ptrdiff_t>(cb));
    s.wire.erase(s.wire.begin(), s.wire.begin() + static_cast<std::ptrdiff_t>(cb));
    DecryptHeld(s, input);
}

void ServerWrite(Session &s, const std::string &text)
{
    if (SSL_write(s.server, text.data(), static_cast<int>(text.size())) == static_cast<int>(text.size()))
        s.sent += text;
    ERR_clear_error();
    s.TakeServerOutput();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *lpData, std::size_t cbData)
{
    FuzzedDataProvider input(lpData, cbData);
    int nVersion = input.ConsumeBool() ? 1 : 0;
    std::unique_ptr<Session> s = std::move(theKept[nVersion]);
    if (!s)
        s = NewSession(nVersion);

    for (int nOps = 0; nOps < 64 && input.remaining_bytes() > 0 && s->bAlive; ++nOps) {
        switch (input.ConsumeIntegralInRange<int>(0, 9)) {
        case 0: // application data, in as many records as it takes
        case 1: {
            size_t cb = input.ConsumeIntegralInRange<size_t>(1, 20000);
            std::string text = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<size_t>(0, 64));
            text.resize(cb, text.empty() ? 'x' : text.back());
            ServerWrite(*s, text);
            break;
        }
        case 2: { // bytes from nowhere
            std::string junk = input.ConsumeBytesAsString(input.ConsumeIntegralInRange<size_t>(0, 300));
            s->wire.insert(s->wire.end(), junk.begin(), junk.end());
            s->bDamaged = s->bDamaged || !junk.empty();
            break;
        }
        case 3: // a flipped byte
            if (!s->wire.empty()) {
                size_t at = input.ConsumeIntegralInRange<size_t>(0, s->wire.size() - 1);
                unsigned char flip = input.ConsumeIntegralInRange<unsigned char>(1, 255);
                s->wire[at] ^= flip;
                s->bDamaged = true;
            }
            break;
        case 4: // the stream cut off
            if (!s->wire.empty()) {
                s->wire.resize(input.ConsumeIntegralInRange<size_t>(0, s->wire.size() - 1));
                s->bDamaged = true;
            }
            break;
        case 5: // the next record's length replaced, often beyond any limit
            if (s->wire.size() >= 5) {
                std::uint16_t nLength = input.ConsumeBool()
                                            ? input.ConsumeIntegralInRange<std::uint16_t>(0x4801, 0xFFFF)
                                            : input.ConsumeIntegral<std::uint16_t>();
                s->wire[3] = static_cast<unsigned char>(nLength >> 8);
                s->wire[4] = static_cast<unsigned char>(nLength);
                s->bDamaged = true;
            }
            break;
        case 6: // a key update (TLS 1.3) or a renegotiation request (TLS 1.2)
            // The provider refuses more than 64 of them on one connection;
            // a server asks for a new handshake only when none is under way.
            if (s->nRenegotiations >= 60 || SSL_in_init(s->server) || SSL_renegotiate_pending(s->server))
                break;
            ++s->nRenegotiations;
            if (nVersion == 1)
                SSL_key_update(s->server,
                               input.ConsumeBool() ? SSL_KEY_UPDATE_REQUESTED : SSL_KEY_UPDATE_NOT_REQUESTED);
            else
                SSL_renegotiate(s->server);
            SSL_do_handshake(s->server);
            ERR_clear_error();
            s->TakeServerOutput();
            break;
        case 7: // the close-notify
            SSL_shutdown(s->server);
            ERR_clear_error();
            s->TakeServerOutput();
            break;
        default: // a delivery of the wire, in a segment of any size
            Deliver(*s, input.ConsumeIntegralInRange<size_t>(1, 40000), input);
            break;
        }
    }
    // The rest of the wire, whole.
    if (s->bAlive)
        Deliver(*s, s->wire.size(), input);
    if (s->bAlive && !s->bDamaged)
        FUZZ_CHECK(s->received == s->sent && s->held.empty());
    // A clean context that the server may still talk to is kept.
    if (s->bAlive && !s->bDamaged && s->held.empty() && s->wire.empty() && !SSL_get_shutdown(s->server)) {
        s->sent.clear();
        s->received.clear();
        theKept[nVersion] = std::move(s);
    }
    return 0;
}
