// dante.h - Dante's SOCKS server (danted) for the interoperability tests: a
// private instance on 127.0.0.1 at a free port, with its configuration and
// log in a temporary folder, that connects only to loopback and asks for no
// login. Started by the test and stopped by its process id.
// POSIX only: kept apart from the library's Winsock declarations.
#ifndef FV_TESTS_INTEROP_DANTE_H
#define FV_TESTS_INTEROP_DANTE_H

#include "servers.h"

#include <cstdint>
#include <string>

namespace interop {

class Dante {
public:
    // The program, or empty when dante-server is not installed.
    static std::string Program();

    bool start();
    std::uint16_t port() const { return m_port; }
    // "socks5://127.0.0.1:port"
    std::string url() const;
    // What danted logged so far: one line per connection it passed or blocked.
    std::string log() const;
    const std::string &failure() const { return m_failure; }

private:
    ServerProcess m_process;
    TempDir m_dir;
    std::uint16_t m_port = 0;
    std::string m_failure;
};

} // namespace interop

#endif
