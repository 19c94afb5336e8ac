/* startup.cpp - WSAStartup and WSACleanup (version negotiation and the
 * start-up count), the thread's last error, and the conversions that need no
 * start-up: byte order, inet_addr and inet_ntoa. */
#include <bit>
#include <cstdio>
#include <cstring>

#include "module.h"

using namespace fvws;

namespace {

constexpr WORD kHighVersion = MAKEWORD(1, 1);

void CopyText(CHAR *target, size_t size, const char *text)
{
    std::strncpy(target, text, size - 1);
    target[size - 1] = '\0';
}

uint32_t Swap32(uint32_t value)
{
    if constexpr (std::endian::native == std::endian::big)
        return value;
    return ((value & 0xffu) << 24) | ((value & 0xff00u) << 8) | ((value >> 8) & 0xff00u) | (value >> 24);
}

uint16_t Swap16(uint16_t value)
{
    if constexpr (std::endian::native == std::endian::big)
        return value;
    return static_cast<uint16_t>((value << 8) | (value >> 8));
}

bool IsSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

/* One part of a dotted address, in the C library's rules: 0x... is
 * hexadecimal, a leading 0 octal, anything else decimal. Returns false when
 * the part has no digit or overflows 32 bits. */
bool ReadPart(const char *&text, uint32_t *value)
{
    uint32_t base = 10;
    if (*text == '0') {
        base = 8;
        if (text[1] == 'x' || text[1] == 'X') {
            base = 16;
            text += 2;
        }
    }
    uint64_t result = 0;
    bool digits = base == 8; /* the leading 0 itself */
    for (;; ++text) {
        const char c = *text;
        uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<uint32_t>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<uint32_t>(c - 'A' + 10);
        } else {
            break;
        }
        if (digit >= base)
            return false;
        result = result * base + digit;
        if (result > 0xffffffffu)
            return false;
        digits = true;
    }
    *value = static_cast<uint32_t>(result);
    return digits;
}

} // namespace

INT WINAPI fvws_WSAStartup(WORD wVersionRequested, LPWSADATA lpWSAData)
{
    /* Any version from 1.0 up is served as 1.1 at most; the caller decides
     * whether the version it gets back will do. */
    if (LOBYTE(wVersionRequested) == 0)
        return WSAVERNOTSUPPORTED;
    if (lpWSAData == nullptr)
        return WSAEFAULT;
    const bool aboveHigh = LOBYTE(wVersionRequested) > 1 || HIBYTE(wVersionRequested) > 1;

    std::memset(lpWSAData, 0, sizeof *lpWSAData);
    lpWSAData->wVersion = aboveHigh ? kHighVersion : wVersionRequested;
    lpWSAData->wHighVersion = kHighVersion;
    CopyText(lpWSAData->szDescription, sizeof lpWSAData->szDescription, "Windows Sockets 1.1 over BSD sockets");
    CopyText(lpWSAData->szSystemStatus, sizeof lpWSAData->szSystemStatus, "Running");
    lpWSAData->iMaxSockets = FD_SETSIZE;
    lpWSAData->iMaxUdpDg = 65467;
    lpWSAData->lpVendorInfo = nullptr;
    AddStartup();
    return 0;
}

INT WINAPI fvws_WSACleanup(void)
{
    switch (DropStartup()) {
    case StartupDrop::NotStarted:
        return Fail(WSANOTINITIALISED);
    case StartupDrop::Counted:
        return 0;
    case StartupDrop::Last:
        break;
    }
    /* The last clean-up closes whatever sockets the process left open. */
    CloseAllSockets();
    return 0;
}

void WINAPI fvws_WSASetLastError(INT iError)
{
    SetError(iError);
}

INT WINAPI fvws_WSAGetLastError(void)
{
    return Thread().lastError;
}

ULONG WINAPI fvws_htonl(ULONG hostlong)
{
    return Swap32(hostlong);
}

ULONG WINAPI fvws_ntohl(ULONG netlong)
{
    return Swap32(netlong);
}

USHORT WINAPI fvws_htons(USHORT hostshort)
{
    return Swap16(hostshort);
}

USHORT WINAPI fvws_ntohs(USHORT netshort)
{
    return Swap16(netshort);
}

ULONG WINAPI fvws_inet_addr(const CHAR *cp)
{
    if (cp == nullptr || *cp == '\0')
        return INADDR_NONE;
    uint32_t parts[4];
    int count = 0;
    const char *text = cp;
    for (;;) {
        if (count == 4 || !ReadPart(text, &parts[count]))
            return INADDR_NONE;
        ++count;
        if (*text != '.')
            break;
        ++text;
    }
    if (*text != '\0' && !IsSpace(*text))
        return INADDR_NONE;

    /* a, a.b (b: 24 bits), a.b.c (c: 16 bits), a.b.c.d (8 bits each). */
    const uint32_t last = parts[count - 1];
    for (int i = 0; i < count - 1; ++i)
        if (parts[i] > 0xff)
            return INADDR_NONE;
    static constexpr uint32_t kLastLimit[] = {0xffffffffu, 0xffffffu, 0xffffu, 0xffu};
    if (last > kLastLimit[count - 1])
        return INADDR_NONE;
    uint32_t address = last;
    for (int i = 0; i < count - 1; ++i)
        address |= parts[i] << (24 - 8 * i);
    return Swap32(address);
}

CHAR *WINAPI fvws_inet_ntoa(struct in_addr in)
{
    CHAR *text = Thread().ntoaText;
    std::snprintf(text, sizeof Thread().ntoaText, "%u.%u.%u.%u", in.S_un.S_un_b.s_b1, in.S_un.S_un_b.s_b2,
                  in.S_un.S_un_b.s_b3, in.S_un.S_un_b.s_b4);
    return text;
}
