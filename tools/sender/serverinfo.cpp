// serverinfo.cpp - the report of --serverinfo, from the conversation's
// lines, the library's security information and the certificate's
// fingerprints, and that of --version.
#include "serverinfo.h"

#include "tlsinfo.h"

#include <cstdio>

#ifndef FVSEND_VERSION
#define FVSEND_VERSION "unknown"
#endif
#ifndef FVSEND_TLS_PROVIDER
#define FVSEND_TLS_PROVIDER "the system's secure channel"
#endif

namespace fvsend {
namespace {

std::string when(const SYSTEMTIME &t)
{
    if (t.wYear == 0)
        return "(unknown)";
    char text[40];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u UTC", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                  t.wSecond);
    return text;
}

// The server's lines between the command that starts with `command` (the
// last one sent) and the next command; the greeting for an empty command.
std::vector<std::string> replyTo(const std::vector<std::string> &conversation, const std::string &command)
{
    std::size_t from = 0;
    if (!command.empty()) {
        from = conversation.size();
        for (std::size_t i = 0; i < conversation.size(); ++i)
            if (conversation[i].rfind("--> " + command, 0) == 0)
                from = i + 1;
    }
    std::vector<std::string> reply;
    for (std::size_t i = from; i < conversation.size() && conversation[i].rfind("<-- ", 0) == 0; ++i)
        reply.push_back(conversation[i].substr(4));
    return reply;
}

} // namespace

void printServerInfo(INT client, const std::string &server, int port, const std::vector<std::string> &conversation)
{
    std::printf("server: %s port %d\n", server.c_str(), port);
    for (const std::string &line : replyTo(conversation, ""))
        std::printf("greeting: %s\n", line.c_str());
    std::vector<std::string> ehlo = replyTo(conversation, "EHLO");
    if (ehlo.empty())
        ehlo = replyTo(conversation, "HELO");
    // The first line names the server; the others are its extensions.
    for (std::size_t i = 0; i < ehlo.size(); ++i)
        std::printf("%s %s\n", i == 0 ? "hello:" : "extension:", ehlo[i].size() > 4 ? ehlo[i].c_str() + 4 : "");

    SECURITYINFOA info = {};
    info.dwSize = sizeof(info);
    if (!SmtpGetSecurityInformationA(client, &info) || info.dwProtocol == SECURITY_PROTOCOL_NONE) {
        std::printf("tls: none (the connection is not encrypted)\n");
        return;
    }
    std::printf("tls: %s\n", describeConnection(info).c_str());
    std::printf("tls algorithms: protocol 0x%lx, cipher 0x%lx, hash 0x%lx, key exchange 0x%lx\n",
                static_cast<unsigned long>(info.dwProtocol), static_cast<unsigned long>(info.dwCipher),
                static_cast<unsigned long>(info.dwHash), static_cast<unsigned long>(info.dwKeyExchange));
    std::printf("certificate: %s\n", certificateVerdict(info.dwCertStatus));
    std::printf("certificate subject: %s\n", info.lpszCertSubject != nullptr ? info.lpszCertSubject : "(none)");
    std::printf("certificate issuer: %s\n", info.lpszCertIssuer != nullptr ? info.lpszCertIssuer : "(none)");
    std::printf("certificate valid from: %s\n", when(info.stCertIssued).c_str());
    std::printf("certificate valid until: %s\n", when(info.stCertExpires).c_str());
    // SHA-256 first, the digest to compare; SHA-1 for tools that still show it.
    const struct {
        DWORD hash;
        const char *name;
    } digests[] = {{SECURITY_HASH_SHA_256, "SHA-256"}, {SECURITY_HASH_SHA, "SHA-1"}};
    for (const auto &digest : digests) {
        char text[96];
        INT n = SmtpGetCertificateFingerprintA(client, digest.hash, text, sizeof text);
        std::printf("certificate %s fingerprint: %s\n", digest.name, n > 0 ? text : "(unknown)");
    }
}

void printVersion(const INITDATAA &library)
{
    std::printf("fvsend %s\n", FVSEND_VERSION);
    std::printf("library: %lu.%lu.%lu, %s\n", static_cast<unsigned long>(library.dwVersionMajor),
                static_cast<unsigned long>(library.dwVersionMinor), static_cast<unsigned long>(library.dwVersionBuild),
                library.szDescription);
    std::printf("TLS provider: %s\n", FVSEND_TLS_PROVIDER);
}

} // namespace fvsend
