// schannel_renegotiate.cpp - a reproduction outside the library: a TLS 1.2
// server that starts a renegotiation (a HelloRequest) after its first
// application data, met by the client side of the system's secure channel
// (SSPI, "Microsoft Unified Security Protocol Provider").
//   fvscriptserver --once --implicit-tls --test-certs --tls-max 1.2 R.script
//   fvwin_repro_schannel_renegotiate PORT
// with R.script: "greet 220 hi", "renegotiate", "expect NOOP",
// "reply 250 ok". The program connects to 127.0.0.1:PORT, completes the
// handshake, reads the greeting, then reads on: DecryptMessage answers
// SEC_I_RENEGOTIATE for the HelloRequest, and the program hands the
// following bytes to InitializeSecurityContext until the new handshake ends,
// then sends NOOP and reads the answer; it prints each status. Windows'
// provider carries out the new handshake (SEC_E_OK at its end) and the
// "250 ok" comes. Wine's answers SEC_I_RENEGOTIATE, but its
// InitializeSecurityContext then answers SEC_E_INCOMPLETE_MESSAGE and, with
// the server's next bytes, SEC_E_INTERNAL_ERROR: the renegotiation is not
// carried out and the server gives up on it.
#include <winsock2.h>
#include <ws2tcpip.h>

#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
#include <schannel.h>
#include <security.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

SOCKET s = INVALID_SOCKET;
CredHandle hCred;
CtxtHandle hContext;
bool bContext = false;
std::string held; // received bytes not yet consumed

void Print(const char *what, SECURITY_STATUS status)
{
    std::printf("%s: 0x%08lx\n", what, static_cast<unsigned long>(status));
}

bool Receive()
{
    char buffer[16384];
    int n = recv(s, buffer, sizeof buffer, 0);
    if (n <= 0)
        return false;
    held.append(buffer, static_cast<size_t>(n));
    return true;
}

void SendToken(SecBuffer &token)
{
    if (token.cbBuffer != 0 && token.pvBuffer != nullptr) {
        send(s, static_cast<const char *>(token.pvBuffer), static_cast<int>(token.cbBuffer), 0);
        FreeContextBuffer(token.pvBuffer);
    }
}

// The handshake loop: what InitializeSecurityContext asks for, until
// SEC_E_OK or a failure.
SECURITY_STATUS Handshake(const char *what)
{
    DWORD flags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY |
                  ISC_REQ_STREAM | ISC_REQ_MANUAL_CRED_VALIDATION;
    char target[] = "localhost";
    for (int round = 0; round < 20; ++round) {
        SecBuffer in[2] = {{static_cast<unsigned long>(held.size()), SECBUFFER_TOKEN, &held[0]},
                           {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc inDesc = {SECBUFFER_VERSION, 2, in};
        SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
        SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, out};
        ULONG attributes = 0;
        SECURITY_STATUS status =
            InitializeSecurityContextA(&hCred, bContext ? &hContext : nullptr, target, flags, 0, 0,
                                       bContext ? &inDesc : nullptr, 0, &hContext, &outDesc, &attributes, nullptr);
        bContext = true;
        Print(what, status);
        SendToken(out[0]);
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            if (!Receive())
                return status;
            continue;
        }
        if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED)
            return status;
        held = in[1].BufferType == SECBUFFER_EXTRA ? held.substr(held.size() - in[1].cbBuffer) : std::string();
        if (status == SEC_E_OK)
            return status;
        if (held.empty() && !Receive())
            return SEC_E_INTERNAL_ERROR;
    }
    return SEC_E_INTERNAL_ERROR;
}

// Decrypts one record from held bytes (reading more while incomplete):
// the plain text in text, the status returned.
SECURITY_STATUS Decrypt(std::string &text)
{
    for (;;) {
        std::string record = held;
        SecBuffer b[4] = {{static_cast<unsigned long>(record.size()), SECBUFFER_DATA, &record[0]},
                          {0, SECBUFFER_EMPTY, nullptr},
                          {0, SECBUFFER_EMPTY, nullptr},
                          {0, SECBUFFER_EMPTY, nullptr}};
        SecBufferDesc desc = {SECBUFFER_VERSION, 4, b};
        SECURITY_STATUS status = DecryptMessage(&hContext, &desc, 0, nullptr);
        if (status == SEC_E_INCOMPLETE_MESSAGE) {
            if (!Receive())
                return status;
            continue;
        }
        text.clear();
        std::string extra;
        for (SecBuffer &one : b) {
            if (one.BufferType == SECBUFFER_DATA)
                text.assign(static_cast<const char *>(one.pvBuffer), one.cbBuffer);
            if (one.BufferType == SECBUFFER_EXTRA)
                extra.assign(static_cast<const char *>(one.pvBuffer), one.cbBuffer);
        }
        held = extra;
        return status;
    }
}

// Encrypts text as one record and sends it.
SECURITY_STATUS SendText(const std::string &text)
{
    SecPkgContext_StreamSizes sizes;
    SECURITY_STATUS status = QueryContextAttributesA(&hContext, SECPKG_ATTR_STREAM_SIZES, &sizes);
    if (status != SEC_E_OK)
        return status;
    std::string record(sizes.cbHeader + text.size() + sizes.cbTrailer, '\0');
    std::memcpy(&record[sizes.cbHeader], text.data(), text.size());
    SecBuffer b[4] = {{sizes.cbHeader, SECBUFFER_STREAM_HEADER, &record[0]},
                      {static_cast<unsigned long>(text.size()), SECBUFFER_DATA, &record[sizes.cbHeader]},
                      {sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, &record[sizes.cbHeader + text.size()]},
                      {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc = {SECBUFFER_VERSION, 4, b};
    status = EncryptMessage(&hContext, 0, &desc, 0);
    if (status == SEC_E_OK)
        send(s, record.data(), static_cast<int>(b[0].cbBuffer + b[1].cbBuffer + b[2].cbBuffer), 0);
    return status;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2)
        return 2;
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return 2;
    s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    DWORD timeout = 10000; // every read bounded
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&timeout), sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<u_short>(std::atoi(argv[1])));
    if (connect(s, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return 2;

    SCHANNEL_CRED cred{};
    cred.dwVersion = SCHANNEL_CRED_VERSION;
    cred.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;
    cred.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    TimeStamp expiry;
    SECURITY_STATUS status = AcquireCredentialsHandleA(nullptr, const_cast<char *>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND,
                                                       nullptr, &cred, nullptr, nullptr, &hCred, &expiry);
    Print("AcquireCredentialsHandle", status);
    if (status != SEC_E_OK || Handshake("InitializeSecurityContext (handshake)") != SEC_E_OK)
        return 2;
    bool renegotiated = false;
    for (int record = 0; record < 10; ++record) {
        std::string text;
        status = Decrypt(text);
        Print("DecryptMessage", status);
        if (!text.empty())
            std::printf("  text: %s", text.c_str());
        if (status == SEC_I_RENEGOTIATE) {
            if (Handshake("InitializeSecurityContext (renegotiation)") != SEC_E_OK)
                break;
            renegotiated = true;
            Print("EncryptMessage (NOOP)", SendText("NOOP\r\n"));
            continue;
        }
        if (status != SEC_E_OK)
            break;
        if (renegotiated && text.rfind("250", 0) == 0) {
            std::printf("the renegotiation was carried out\n");
            return 0;
        }
    }
    std::printf("the renegotiation was not carried out\n");
    return 1;
}
