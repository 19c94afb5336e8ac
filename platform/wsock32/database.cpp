/* database.cpp - the database calls: gethostbyname and gethostbyaddr (IPv4
 * through the C library's resolver), gethostname, getservby* and
 * getprotoby* (a built-in table of the common entries, then the system's
 * files). Each result lives in a per-thread record in Winsock layout, valid
 * until the thread's next call of the same family. */
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "module.h"

using namespace fvws;

namespace {

/* Owns the texts and arrays that one returned record points into. */
struct TextList {
    std::vector<std::string> texts;
    std::vector<CHAR *> pointers;

    // Copies all texts before taking any pointer, because a growing vector moves its strings and
    // would leave earlier pointers dangling. The list ends with a null pointer: {"sink"} gives two
    // pointers, and no values give one, so the caller receives an empty list rather than a null
    // one.
    CHAR **Set(const std::vector<std::string> &values)
    {
        texts = values;
        pointers.clear();
        for (std::string &text : texts)
            pointers.push_back(text.data());
        pointers.push_back(nullptr);
        return pointers.data();
    }
};

// The entry points into the fields beside it, so changing one of them without refilling the entry
// leaves stale pointers. The same holds for the service and protocol records.
struct HostRecord {
    struct hostent entry {};
    std::string name;
    TextList aliases;
    std::vector<std::array<CHAR, 4>> addresses;
    std::vector<CHAR *> addressPointers;
};

struct ServiceRecord {
    struct servent entry {};
    std::string name;
    std::string protocol;
    TextList aliases;
};

struct ProtocolRecord {
    struct protoent entry {};
    std::string name;
    TextList aliases;
};

// Created on the thread's first use and destroyed when the thread ends, so a returned pointer must
// not outlive its thread.
HostRecord &ThreadHost()
{
    static thread_local HostRecord record;
    return record;
}

ServiceRecord &ThreadService()
{
    static thread_local ServiceRecord record;
    return record;
}

ProtocolRecord &ThreadProtocol()
{
    static thread_local ProtocolRecord record;
    return record;
}

// Runs only after a successful lookup, so a failed call leaves the thread's previous result
// intact.
struct hostent *StoreHost(const bsd::HostInfo &info)
{
    HostRecord &record = ThreadHost();
    record.name = info.name;
    record.addresses.clear();
    for (uint32_t address : info.addresses) {
        std::array<CHAR, 4> bytes;
        std::memcpy(bytes.data(), &address, 4);
        record.addresses.push_back(bytes);
    }
    record.addressPointers.clear();
    // A separate loop, since pointers taken while addresses was still growing could dangle after a
    // reallocation.
    for (auto &bytes : record.addresses)
        record.addressPointers.push_back(bytes.data());
    record.addressPointers.push_back(nullptr);

    record.entry.h_name = record.name.data();
    record.entry.h_aliases = record.aliases.Set(info.aliases);
    record.entry.h_addrtype = AF_INET;
    record.entry.h_length = 4;
    record.entry.h_addr_list = record.addressPointers.data();
    return &record.entry;
}

INT LookupErrorCode(bsd::LookupError error)
{
    switch (error) {
    case bsd::LookupError::None:
        return 0;
    case bsd::LookupError::HostNotFound:
        return WSAHOST_NOT_FOUND;
    case bsd::LookupError::TryAgain:
        return WSATRY_AGAIN;
    case bsd::LookupError::NoData:
        return WSANO_DATA;
    case bsd::LookupError::NoMemory:
        return WSAENOBUFS;
    case bsd::LookupError::NoRecovery:
        break;
    }
    // Serves NoRecovery and any value outside the enumerators.
    return WSANO_RECOVERY;
}

/* The entries every system has, so that the common ones do not depend on
 * the files of the machine. Ports in host order. */
struct KnownService {
    // The alias may be null, and is tested before use. The name and protocol are not tested, so
    // they must be set in each entry.
    const char *name;
    const char *alias;
    uint16_t port;
    const char *protocol;
};

// Searched from the top, and the first match wins. Where a service has both protocols, tcp comes
// first, so asking for "echo" without a protocol gives 7/tcp. A hit here hides a different entry
// in the system's files.
constexpr KnownService kServices[] = {
    {"echo", nullptr, 7, "tcp"},          {"echo", nullptr, 7, "udp"},         {"discard", "sink", 9, "tcp"},
    {"discard", "sink", 9, "udp"},        {"daytime", nullptr, 13, "tcp"},     {"daytime", nullptr, 13, "udp"},
    {"ftp-data", nullptr, 20, "tcp"},     {"ftp", nullptr, 21, "tcp"},         {"ssh", nullptr, 22, "tcp"},
    {"telnet", nullptr, 23, "tcp"},       {"smtp", "mail", 25, "tcp"},         {"time", nullptr, 37, "tcp"},
    {"time", nullptr, 37, "udp"},         {"domain", nullptr, 53, "tcp"},      {"domain", nullptr, 53, "udp"},
    {"http", "www", 80, "tcp"},           {"pop3", "pop-3", 110, "tcp"},       {"nntp", "usenet", 119, "tcp"},
    {"ntp", nullptr, 123, "udp"},         {"imap", "imap2", 143, "tcp"},       {"https", nullptr, 443, "tcp"},
    {"submissions", "smtps", 465, "tcp"}, {"submission", nullptr, 587, "tcp"}, {"imaps", nullptr, 993, "tcp"},
    {"pop3s", nullptr, 995, "tcp"},
};

struct KnownProtocol {
    const char *name;
    const char *alias;
    int32_t number;
};

constexpr KnownProtocol kProtocols[] = {
    {"ip", "IP", 0}, {"icmp", "ICMP", 1}, {"igmp", "IGMP", 2}, {"tcp", "TCP", 6}, {"udp", "UDP", 17},
};

// Folds only ASCII letters, so the result does not depend on the locale. Neither argument may be
// null.
bool EqualNoCase(const char *a, const char *b)
{
    for (; *a != '\0' && *b != '\0'; ++a, ++b) {
        char x = *a, y = *b;
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    // True only when both strings ended together: for "ftp" and "ftp-data" the loop stops with
    // '\0' against '-', giving false.
    return *a == *b;
}

// A null wanted accepts any protocol, but an empty string is compared like any other text and
// matches none of the table's entries.
bool ProtocolMatches(const char *wanted, const char *protocol)
{
    return wanted == nullptr || EqualNoCase(wanted, protocol);
}

bsd::ServiceInfo FromKnown(const KnownService &known)
{
    bsd::ServiceInfo info;
    info.name = known.name;
    if (known.alias != nullptr)
        info.aliases.emplace_back(known.alias);
    // The table is in host order and ServiceInfo in network order, so built-in and system entries
    // reach StoreService in the same form.
    info.port = fvws_htons(known.port);
    info.protocol = known.protocol;
    return info;
}

bsd::ProtocolInfo FromKnown(const KnownProtocol &known)
{
    bsd::ProtocolInfo info;
    info.name = known.name;
    // Added without a null check, so each entry of kProtocols needs an alias.
    info.aliases.emplace_back(known.alias);
    info.number = known.number;
    return info;
}

struct servent *StoreService(const bsd::ServiceInfo &info)
{
    ServiceRecord &record = ThreadService();
    record.name = info.name;
    record.protocol = info.protocol;
    record.entry.s_name = record.name.data();
    record.entry.s_aliases = record.aliases.Set(info.aliases);
    // Keeps the 16 bits but may change the sign. On a little-endian machine port 465 (0x01D1) is
    // 0xD101 in network order and appears as -12031.
    record.entry.s_port = static_cast<SHORT>(info.port);
    record.entry.s_proto = record.protocol.data();
    return &record.entry;
}

struct protoent *StoreProtocol(const bsd::ProtocolInfo &info)
{
    ProtocolRecord &record = ThreadProtocol();
    record.name = info.name;
    record.entry.p_name = record.name.data();
    record.entry.p_aliases = record.aliases.Set(info.aliases);
    record.entry.p_proto = static_cast<SHORT>(info.number);
    return &record.entry;
}

} // namespace

// The name may point into the thread's previous result, such as its h_name: the lookup fills a
// separate HostInfo, and the record is overwritten only afterwards.
struct hostent *WINAPI fvws_gethostbyname(const CHAR *name)
{
    if (!CheckStarted())
        return nullptr;
    if (name == nullptr) {
        SetError(WSAEFAULT);
        return nullptr;
    }
    /* The empty name stands for this machine, as in Winsock. */
    char local[256];
    if (*name == '\0') {
        if (bsd::LocalHostName(local, sizeof local) < 0) {
            SetError(WSANO_RECOVERY);
            return nullptr;
        }
        // The buffer local is declared outside the if block because name still points to it during
        // the lookup below.
        name = local;
    }
    bsd::HostInfo info;
    const bsd::LookupError error = bsd::HostByName(name, &info);
    if (error != bsd::LookupError::None) {
        SetError(LookupErrorCode(error));
        return nullptr;
    }
    return StoreHost(info);
}

struct hostent *WINAPI fvws_gethostbyaddr(const CHAR *addr, INT len, INT type)
{
    if (!CheckStarted())
        return nullptr;
    if (type != AF_INET) {
        SetError(WSAEAFNOSUPPORT);
        return nullptr;
    }
    if (addr == nullptr || len != 4) {
        SetError(WSAEFAULT);
        return nullptr;
    }
    uint32_t address;
    // Copied rather than read through a cast pointer, because a CHAR pointer promises no alignment
    // for a 32-bit read.
    std::memcpy(&address, addr, 4);
    bsd::HostInfo info;
    const bsd::LookupError error = bsd::HostByAddress(address, &info);
    if (error != bsd::LookupError::None) {
        SetError(LookupErrorCode(error));
        return nullptr;
    }
    return StoreHost(info);
}

// The length must include the terminator: a five-character name needs a namelen of at least 6. Any
// failure, a buffer that is too short included, is reported as WSAEFAULT.
INT WINAPI fvws_gethostname(CHAR *name, INT namelen)
{
    if (!CheckStarted())
        return SOCKET_ERROR;
    if (name == nullptr || namelen <= 0)
        return Fail(WSAEFAULT);
    const int result = bsd::LocalHostName(name, static_cast<size_t>(namelen));
    if (result < 0)
        return Fail(WSAEFAULT);
    return 0;
}

struct servent *WINAPI fvws_getservbyname(const CHAR *name, const CHAR *proto)
{
    if (!CheckStarted())
        return nullptr;
    if (name == nullptr) {
        SetError(WSAEFAULT);
        return nullptr;
    }
    // Both the official name and the alias are compared, so "www" finds the http entry and the
    // result carries "http" as s_name.
    for (const KnownService &known : kServices) {
        const bool named = EqualNoCase(name, known.name) || (known.alias != nullptr && EqualNoCase(name, known.alias));
        if (named && ProtocolMatches(proto, known.protocol))
            return StoreService(FromKnown(known));
    }
    bsd::ServiceInfo info;
    if (bsd::ServiceByName(name, proto, &info))
        return StoreService(info);
    SetError(WSANO_DATA);
    return nullptr;
}

struct servent *WINAPI fvws_getservbyport(INT port, const CHAR *proto)
{
    if (!CheckStarted())
        return nullptr;
    // Drops the upper half of the INT, so an s_port value that was sign-extended on the way works
    // again: -12031 becomes 0xD101, which is port 465 on a little-endian machine.
    const uint16_t networkPort = static_cast<uint16_t>(port);
    const uint16_t hostPort = fvws_ntohs(networkPort);
    for (const KnownService &known : kServices)
        if (known.port == hostPort && ProtocolMatches(proto, known.protocol))
            return StoreService(FromKnown(known));
    bsd::ServiceInfo info;
    if (bsd::ServiceByPort(networkPort, proto, &info))
        return StoreService(info);
    SetError(WSANO_DATA);
    return nullptr;
}

struct protoent *WINAPI fvws_getprotobyname(const CHAR *name)
{
    if (!CheckStarted())
        return nullptr;
    if (name == nullptr) {
        SetError(WSAEFAULT);
        return nullptr;
    }
    // Aliases need no comparison of their own, because each one is the name in capitals and the
    // comparison ignores case.
    for (const KnownProtocol &known : kProtocols)
        if (EqualNoCase(name, known.name))
            return StoreProtocol(FromKnown(known));
    bsd::ProtocolInfo info;
    if (bsd::ProtocolByName(name, &info))
        return StoreProtocol(info);
    SetError(WSANO_DATA);
    return nullptr;
}

struct protoent *WINAPI fvws_getprotobynumber(INT number)
{
    if (!CheckStarted())
        return nullptr;
    // The number is a plain value with no byte order to convert: 6 finds tcp, while a number not
    // in the table, such as 50, goes to the system's database.
    for (const KnownProtocol &known : kProtocols)
        if (known.number == number)
            return StoreProtocol(FromKnown(known));
    bsd::ProtocolInfo info;
    if (bsd::ProtocolByNumber(number, &info))
        return StoreProtocol(info);
    SetError(WSANO_DATA);
    return nullptr;
}
