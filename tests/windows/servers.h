/* servers.h - the Windows tests' servers: scripted SMTP servers that
 * scripts/check-windows.sh starts on the Linux side before the tests run,
 * one per scenario, reached over 127.0.0.1 at the port the runner passes
 * in FVWIN_PORT_<NAME>; and a library initialisation guard. */
#ifndef FVWIN_SERVERS_H
#define FVWIN_SERVERS_H

#include <fvmail32.h>

#include <cstdlib>
#include <string>

namespace fvwin {

/* The port of the scenario's server, or 0 when the runner gave none. */
inline int ServerPort(const char *lpszScenario)
{
    std::string name = std::string("FVWIN_PORT_") + lpszScenario;
    const char *lpszValue = std::getenv(name.c_str());
    return lpszValue != nullptr ? std::atoi(lpszValue) : 0;
}

/* SmtpInitialize for the length of a test. */
struct Library {
    Library() { bStarted = SmtpInitializeA(nullptr, nullptr) == 1; }
    ~Library()
    {
        if (bStarted)
            SmtpUninitialize();
    }
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;
    bool bStarted = false;
};

} // namespace fvwin

#endif /* FVWIN_SERVERS_H */
