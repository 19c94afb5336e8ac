// schannel_cbc_suite.cpp - a reproduction outside the library: a TLS 1.2
// server whose only suite is a CBC one with an SHA-256 record MAC, met by
// the client side of the system's secure channel (SSPI, "Microsoft Unified
// Security Protocol Provider").
//   openssl s_server -accept PORT -tls1_2 -cipher ECDHE-ECDSA-AES128-SHA256
//       -cert EC.crt -key EC.key        (an EC P-256 certificate)
//   fvwin_repro_schannel_cbc_suite PORT
// The program connects to 127.0.0.1:PORT and runs the handshake; it prints
// each status and, when the handshake completes, the negotiated cipher and
// hash (SECPKG_ATTR_CONNECTION_INFO). Windows' provider offers
// TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256 and completes the handshake
// (SEC_E_OK, CALG_AES_128 with CALG_SHA_256). Wine 8's offers no such
// suite: the server finds no shared cipher, and InitializeSecurityContext
// answers SEC_E_INTERNAL_ERROR (0x80090304; exit status 1). The same server
// with ECDHE-ECDSA-AES256-SHA (SHA-1 MAC) completes the handshake under
// Wine (CALG_AES_256, CALG_SHA1).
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
    if (status != SEC_E_OK)
        return 2;
    if (Handshake("InitializeSecurityContext (handshake)") != SEC_E_OK) {
        std::printf("the handshake did not complete\n");
        return 1;
    }
    SecPkgContext_ConnectionInfo info{};
    Print("QueryContextAttributes (connection info)",
          QueryContextAttributesA(&hContext, SECPKG_ATTR_CONNECTION_INFO, &info));
    std::printf("cipher 0x%04lx (%lu bits), hash 0x%04lx\n", static_cast<unsigned long>(info.aiCipher),
                static_cast<unsigned long>(info.dwCipherStrength), static_cast<unsigned long>(info.aiHash));
    return 0;
}
