// reasons.cpp - the library's reason for a failed connect, greeting or
// certificate check, as the one line fvsend writes to standard error.
#include "reasons.h"

namespace fvsend {
namespace {

// Windows Sockets' "connection timed out" (WSAETIMEDOUT), which the public
// header does not define beside the system's socket headers.
constexpr DWORD kSocketTimedOut = 10060;

} // namespace

std::string failureReason(const std::string &host, INT port, INT timeout, DWORD *kind)
{
    SMTPREASONA reason = {};
    reason.dwSize = sizeof(reason);
    *kind = SMTP_REASON_NONE;
    if (!SmtpGetFailureReasonA(&reason) || reason.dwReason == SMTP_REASON_NONE)
        return std::string();
    *kind = reason.dwReason;
    std::string where = host;
    where.append(" port ").append(std::to_string(port));
    std::string line;
    if (reason.dwReason == SMTP_REASON_CONNECT) {
        line.append("cannot connect to ").append(where).append(": ").append(reason.szText);
        // A connect that nobody answered says how long it waited.
        if (reason.dwStatus == kSocketTimedOut)
            line.append(" after ").append(std::to_string(timeout)).append(timeout == 1 ? " second" : " seconds");
        return line;
    }
    if (reason.dwReason == SMTP_REASON_PROXY) {
        line.append("cannot connect to ").append(where).append(" through the proxy: ").append(reason.szText);
        return line;
    }
    if (reason.dwReason == SMTP_REASON_GREETING) {
        line.append(where).append(" is not an SMTP server: it sent \"").append(reason.szText).append("\"");
        return line;
    }
    line.append("server certificate for ").append(host).append(" not trusted: ").append(reason.szText);
    if (reason.szFingerprint[0] != '\0')
        line.append(" (fingerprint ").append(reason.szFingerprint).append(")");
    return line;
}

} // namespace fvsend
