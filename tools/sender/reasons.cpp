// reasons.cpp - the library's reason for a failed connect or certificate
// check, as the one line fvsend writes to standard error.
#include "reasons.h"

namespace fvsend {

std::string failureReason(const std::string &host, INT port)
{
    SMTPREASONA reason = {};
    reason.dwSize = sizeof(reason);
    if (!SmtpGetFailureReasonA(&reason) || reason.dwReason == SMTP_REASON_NONE)
        return std::string();
    if (reason.dwReason == SMTP_REASON_CONNECT)
        return "cannot connect to " + host + " port " + std::to_string(port) + ": " + reason.szText;
    if (reason.dwReason == SMTP_REASON_PROXY)
        return "cannot connect to " + host + " port " + std::to_string(port) + " through the proxy: " + reason.szText;
    std::string line = "server certificate for " + host + " not trusted: " + reason.szText;
    if (reason.szFingerprint[0] != '\0')
        line += std::string(" (fingerprint ") + reason.szFingerprint + ")";
    return line;
}

} // namespace fvsend
