// serverinfo.h - what --serverinfo and --version show: the server's
// greeting and extensions as it sent them, the TLS protocol, cipher and the
// certificate of the connection with its fingerprints; the versions of
// fvsend and the library.
#ifndef FVSEND_SERVERINFO_H
#define FVSEND_SERVERINFO_H

#include <string>
#include <vector>

#include <fvmail32.h>

namespace fvsend {

// Prints on standard output what the connection `client`, greeted, tells
// about the server. `conversation` holds the lines of the conversation so
// far ("<-- " from the server, "--> " from fvsend), for the greeting and
// the last EHLO reply as they were sent.
void printServerInfo(INT client, const std::string &server, int port, const std::vector<std::string> &conversation);

// Prints the versions of fvsend and the library (started by the caller)
// and the TLS provider on standard output.
void printVersion(const INITDATAA &library);

} // namespace fvsend

#endif
