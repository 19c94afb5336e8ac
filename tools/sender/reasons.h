// reasons.h - the line fvsend prints for a connect or certificate check
// that failed, from the library's failure reason:
//   "cannot connect to 127.0.0.1 port 2525: Connection refused"
//   "server certificate for mail.example.org not trusted: issued by
//    "Test CA", which is not trusted (fingerprint AB:CD:...)"
//   failureReason(host, port)  that line, or "" when the library recorded
//                              no reason for the last failure.
#ifndef FVSEND_REASONS_H
#define FVSEND_REASONS_H

#include <string>

#include <fvmail32.h>

namespace fvsend {

std::string failureReason(const std::string &host, INT port);

} // namespace fvsend

#endif
