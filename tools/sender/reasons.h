// reasons.h - the line fvsend prints for a connect, greeting or certificate
// check that failed, from the library's failure reason:
//   "cannot connect to 127.0.0.1 port 2525: Connection refused"
//   "cannot connect to 127.0.0.1 port 2525: Connection timed out after 10 seconds"
//   "127.0.0.1 port 22 is not an SMTP server: it sent "SSH-2.0-OpenSSH_9.2""
//   "server certificate for mail.example.org not trusted: issued by
//    "Test CA", which is not trusted (fingerprint AB:CD:...)"
//   failureReason(host, port, timeout, &kind)  that line, or "" when the
//       library recorded no reason for the last failure; timeout is the
//       seconds each wait was allowed; kind gets the SMTP_REASON_... code.
#ifndef FVSEND_REASONS_H
#define FVSEND_REASONS_H

#include <string>

#include <fvmail32.h>

namespace fvsend {

std::string failureReason(const std::string &host, INT port, INT timeout, DWORD *kind);

} // namespace fvsend

#endif
