// schannel_plain_answer.cpp - a reproduction outside the library: the
// client side of a TLS handshake through the system's secure channel
// (SSPI, "Microsoft Unified Security Protocol Provider"), answered by a
// loopback peer of this program with a line of plain text instead of a
// ServerHello. It prints what InitializeSecurityContext returns for those
// bytes. Windows' provider refuses them at once (SEC_E_ILLEGAL_MESSAGE or
// another failure: the first byte is no TLS record type); Wine's answers
// SEC_E_INCOMPLETE_MESSAGE, reading the text as the header of a record
// whose length it takes from the text, and waits for bytes that never come.
// The library checks the record header itself for that reason.
#include <winsock2.h>
#include <ws2tcpip.h>

#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
#include <schannel.h>
#include <security.h>

#include <cstdio>
#include <cstring>

int main()
{
    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        return 2;
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int cbAddress = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &cbAddress) != 0)
        return 2;
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (connect(client, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return 2;
    SOCKET peer = accept(listener, nullptr, nullptr);

    SCHANNEL_CRED cred{};
    cred.dwVersion = SCHANNEL_CRED_VERSION;
    cred.dwFlags = SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION;
    CredHandle hCred;
    TimeStamp expiry;
    SECURITY_STATUS status = AcquireCredentialsHandleA(nullptr, const_cast<char *>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND,
                                                       nullptr, &cred, nullptr, nullptr, &hCred, &expiry);
    if (status != SEC_E_OK) {
        std::printf("AcquireCredentialsHandle: 0x%08lx\n", static_cast<unsigned long>(status));
        return 2;
    }
    const ULONG flags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                        ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM;
    CtxtHandle hContext;
    SecBuffer hello = {0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc helloDesc = {SECBUFFER_VERSION, 1, &hello};
    ULONG attributes = 0;
    status = InitializeSecurityContextA(&hCred, nullptr, const_cast<char *>("localhost"), flags, 0, 0, nullptr, 0,
                                        &hContext, &helloDesc, &attributes, nullptr);
    std::printf("first call: 0x%08lx, ClientHello of %lu bytes\n", static_cast<unsigned long>(status),
                static_cast<unsigned long>(hello.cbBuffer));
    send(client, static_cast<const char *>(hello.pvBuffer), static_cast<int>(hello.cbBuffer), 0);
    FreeContextBuffer(hello.pvBuffer);

    // The peer answers in plain text, as a server that does not speak TLS.
    char scratch[4096];
    recv(peer, scratch, sizeof scratch, 0);
    const char answer[] = "220 this server speaks no TLS\r\n";
    send(peer, answer, static_cast<int>(std::strlen(answer)), 0);
    char received[4096];
    int cbReceived = recv(client, received, sizeof received, 0);

    SecBuffer input[2] = {{static_cast<ULONG>(cbReceived), SECBUFFER_TOKEN, received}, {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc inputDesc = {SECBUFFER_VERSION, 2, input};
    SecBuffer output = {0, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outputDesc = {SECBUFFER_VERSION, 1, &output};
    status = InitializeSecurityContextA(&hCred, &hContext, const_cast<char *>("localhost"), flags, 0, 0, &inputDesc, 0,
                                        nullptr, &outputDesc, &attributes, nullptr);
    std::printf("the plain text answer (%d bytes): 0x%08lx%s\n", cbReceived, static_cast<unsigned long>(status),
                status == SEC_E_INCOMPLETE_MESSAGE ? " SEC_E_INCOMPLETE_MESSAGE: more bytes are waited for" : "");
    if (output.pvBuffer != nullptr)
        FreeContextBuffer(output.pvBuffer);
    DeleteSecurityContext(&hContext);
    FreeCredentialsHandle(&hCred);
    closesocket(peer);
    closesocket(client);
    closesocket(listener);
    WSACleanup();
    return status == SEC_E_INCOMPLETE_MESSAGE ? 1 : 0;
}
