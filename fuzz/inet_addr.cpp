// Fuzz target for the local numeric-address parser: any text. It must not
// read past the terminator, and an address it accepts must print back (as
// four decimal parts) to a text it parses to the same address.
#include "net/socketapi.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *lpData, std::size_t cbData)
{
    std::vector<CHAR> text(lpData, lpData + cbData);
    text.push_back('\0');
    ULONG nAddress = sock::inet_addr(text.data());
    if (nAddress == INADDR_NONE)
        return 0;
    BYTE aBytes[4];
    std::memcpy(aBytes, &nAddress, 4);
    CHAR szDotted[16];
    std::snprintf(szDotted, sizeof(szDotted), "%u.%u.%u.%u", aBytes[0], aBytes[1], aBytes[2], aBytes[3]);
    if (sock::inet_addr(szDotted) != nAddress)
        __builtin_trap();
    return 0;
}
