// tlsinfo.h - the words fvsend uses for what a secure connection negotiated,
// from the library's SECURITYINFO record.
//   describeConnection(info)  "TLS 1.3, cipher ... (256 bits), hash ..." for
//                             --verbose.
//   certificateVerdict(s)     what a SECURITY_CERTIFICATE_ value says about
//                             the server's certificate ("valid", "expired"...).
#ifndef FVSEND_TLSINFO_H
#define FVSEND_TLSINFO_H

#include <string>

#include <fvmail32.h>

namespace fvsend {

std::string describeConnection(const SECURITYINFOA &info);
const char *certificateVerdict(DWORD dwCertStatus);

} // namespace fvsend

#endif
