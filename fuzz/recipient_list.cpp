// Fuzz target for the recipient splitter of SmtpAddRecipient: the list is
// the fuzzer's text, sent to a loopback peer that answers every RCPT line
// from the socket library's blocking hook, with a reply code the input
// chooses. The RCPT lines that arrive, in order, must be those of a model:
// the list cut at every comma outside a quoted string (a quote closed only
// by the character that opened it, an apostrophe inside a word ordinary),
// each entry of at most 127 characters reduced by ParseAddress, the
// notification parameters of the delivery options (the original recipient
// as xtext). The result, the last error and the recipient count follow the
// replies. And no character of the list is lost: the entries and the commas
// between them give the list back. The splitter on its own yields the same
// entries.
#include "smtp/address.h"
#include "smtp/envelope.h"
#include "support/client.h"
#include "support/loopback.h"

#include "net/socketapi.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <poll.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr std::size_t kMaxList = 4096;
// Every byte above 127, for finding one in an address.
const std::string kHighBytes = [] {
    std::string bytes;
    for (int c = 128; c < 256; ++c)
        bytes.push_back(static_cast<char>(c));
    return bytes;
}();
constexpr std::size_t kEntryRoom = SMTP_MAX_ADDRESS - 1;

// The peer, driven from the blocking hook while the library waits for a
// reply: every whole line that has arrived is kept and answered.
struct Peer {
    int fd = -1;
    std::string pending;
    std::vector<std::string> lines;
    std::vector<INT> replies; // the code for each line, in order
};
Peer thePeer;

INT ReplyFor(std::size_t nLine)
{
    return thePeer.replies.empty() ? 250 : thePeer.replies[nLine % thePeer.replies.size()];
}

bool AnswerLines()
{
    bool bAnswered = false;
    for (std::size_t nEnd; (nEnd = thePeer.pending.find("\r\n")) != std::string::npos;) {
        thePeer.lines.push_back(thePeer.pending.substr(0, nEnd));
        thePeer.pending.erase(0, nEnd + 2);
        char szReply[32];
        int cb = std::snprintf(szReply, sizeof(szReply), "%03d reply\r\n", ReplyFor(thePeer.lines.size() - 1));
        if (!fuzzsupport::WriteAll(thePeer.fd, szReply, static_cast<std::size_t>(cb)))
            __builtin_trap();
        bAnswered = true;
    }
    return bAnswered;
}

BOOL WINAPI PeerHook(void)
{
    fuzzsupport::ReadAvailable(thePeer.fd, thePeer.pending);
    if (AnswerLines())
        return TRUE;
    // The command may still be on its way over loopback.
    pollfd wait{thePeer.fd, POLLIN, 0};
    if (::poll(&wait, 1, 20) > 0)
        fuzzsupport::ReadAvailable(thePeer.fd, thePeer.pending);
    return AnswerLines() ? TRUE : FALSE;
}

bool IsQuote(char ch)
{
    return ch == '"' || ch == '\'';
}

// The positions of the list that lie inside a quoted string, opening and
// closing characters included.
std::vector<bool> QuotedPositions(const std::string &list)
{
    std::vector<bool> quoted(list.size(), false);
    std::size_t i = 0;
    while (i < list.size()) {
        char chBefore = i == 0 ? '\0' : list[i - 1];
        if (!IsQuote(list[i]) || (list[i] == '\'' && !ApostropheOpensQuote(chBefore))) {
            ++i;
            continue;
        }
        char chOpen = list[i];
        std::size_t nClose = i + 1;
        for (; nClose < list.size(); ++nClose) {
            if (list[nClose] != chOpen)
                continue;
            char chAfter = nClose + 1 < list.size() ? list[nClose + 1] : '\0';
            if (chOpen == '"' || !ApostropheInsideWord(list[nClose - 1], chAfter))
                break;
        }
        for (std::size_t j = i; j <= nClose && j < list.size(); ++j)
            quoted[j] = true;
        i = nClose + 1;
    }
    return quoted;
}

std::vector<std::string> SplitModel(const std::string &list)
{
    std::vector<bool> quoted = QuotedPositions(list);
    std::vector<std::string> entries(1);
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i] == ',' && !quoted[i])
            entries.emplace_back();
        else
            entries.back() += list[i];
    }
    return entries;
}

// RFC 3461 xtext.
std::string Xtext(const std::string &text)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : text) {
        if (ch >= '!' && ch <= '~' && ch != '+' && ch != '=') {
            out += static_cast<char>(ch);
        } else {
            out += '+';
            out += kHex[ch >> 4];
            out += kHex[ch & 15];
        }
    }
    return out;
}

std::string RcptLine(const std::string &address, bool bDsn, DWORD dwOptions)
{
    std::string line = "RCPT TO:<" + address + ">";
    if (!bDsn)
        return line;
    if (dwOptions == SMTP_NOTIFY_NEVER)
        return line + " NOTIFY=NEVER";
    std::string words;
    for (auto [dwBit, szWord] : {std::pair{SMTP_NOTIFY_SUCCESS, "SUCCESS"}, std::pair{SMTP_NOTIFY_FAILURE, "FAILURE"},
                                 std::pair{SMTP_NOTIFY_DELAY, "DELAY"}})
        if (dwOptions & static_cast<DWORD>(dwBit))
            words += (words.empty() ? "" : ",") + std::string(szWord);
    if (!words.empty())
        line += " NOTIFY=" + words + " ORCPT=rfc822;" + Xtext(address);
    return line;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *lpData, std::size_t cbData)
{
    FuzzedDataProvider provider(lpData, cbData);
    // The choices at the end of the input: the server's extensions, the
    // delivery options and the reply codes it gives in turn.
    bool bDsn = provider.ConsumeBool();
    DWORD dwOptions = provider.ConsumeIntegral<std::uint8_t>() & 0x3F;
    static const INT kCodes[] = {250, 251, 252, 299, 354, 421, 450, 503, 550, 553, 200, 199};
    std::vector<INT> replies(provider.ConsumeIntegralInRange<std::size_t>(0, 4));
    for (INT &nCode : replies)
        nCode = kCodes[provider.ConsumeIntegralInRange<std::size_t>(0, sizeof(kCodes) / sizeof(kCodes[0]) - 1)];
    std::string list = provider.ConsumeRemainingBytesAsString();
    if (list.size() > kMaxList)
        return -1;
    list = list.substr(0, list.find('\0'));

    fuzzsupport::FUZZCLIENT &client = fuzzsupport::FuzzClient();
    LPSMTPCLIENT lpClient = client.lpClient;
    static bool bHooked = false;
    if (!bHooked) {
        if (sock::WSASetBlockingHook(reinterpret_cast<FARPROC>(reinterpret_cast<void *>(&PeerHook))) == nullptr)
            __builtin_trap();
        bHooked = true;
    }
    thePeer.fd = fuzzsupport::KeptPeer(client, thePeer.fd);
    thePeer.pending.clear();
    thePeer.lines.clear();
    thePeer.replies = replies;
    lpClient->nTimeout = 10;
    lpClient->bSenderAccepted = TRUE;
    lpClient->bExtended = bDsn;
    lpClient->dwExtendedOptions = bDsn ? SMTP_OPTION_DSN : 0;
    lpClient->dwDeliveryOptions = dwOptions;
    lpClient->nRecipients = 0;
    client.events.Clear();
    SmtpSetLastError(ERROR_SMTP_NONE);

    INT nResult = SmtpAddRecipientA(client.hClient, list.c_str());
    INT nError = SmtpGetLastError();

    // The model's entries, the lines they give and what the replies make of
    // them.
    std::vector<std::string> entries = SplitModel(list);
    std::string joined;
    for (std::size_t i = 0; i < entries.size(); ++i)
        joined += (i == 0 ? "" : ",") + entries[i];
    if (joined != list)
        __builtin_trap();

    // The splitter on its own gives the same entries, each marked when it
    // did not fit its buffer.
    RecipientSplitter splitter(list.c_str());
    CHAR szEntry[SMTP_MAX_ADDRESS];
    bool bTooLong = false;
    for (const std::string &entry : entries) {
        if (!splitter.Next(szEntry, &bTooLong) || bTooLong != (entry.size() > kEntryRoom))
            __builtin_trap();
        if (!bTooLong && entry != szEntry)
            __builtin_trap();
    }
    if (splitter.Next(szEntry, &bTooLong))
        __builtin_trap();

    std::vector<std::string> expected;
    INT nAccepted = 0;
    INT nLastCode = SMTP_ERROR;
    for (const std::string &entry : entries) {
        if (list.empty() || entry.size() > kEntryRoom)
            continue;
        CHAR szAddress[SMTP_MAX_ADDRESS];
        if (ParseAddress(entry.c_str(), szAddress, sizeof(szAddress)) < 0)
            continue;
        // The transaction's MAIL carried no SMTPUTF8: an address with bytes
        // above 127 is passed over, nothing sent for it.
        if (std::string_view(szAddress).find_first_of(kHighBytes) != std::string_view::npos)
            continue;
        INT nCode = ReplyFor(expected.size());
        expected.push_back(RcptLine(szAddress, bDsn, dwOptions));
        if (nCode >= 200 && nCode <= 299) {
            ++nAccepted;
            nLastCode = nCode;
        }
    }
    if (thePeer.lines != expected || !thePeer.pending.empty())
        __builtin_trap();
    if (client.events.nCount != static_cast<int>(expected.size()))
        __builtin_trap();
    if (lpClient->nRecipients != nAccepted)
        __builtin_trap();
    if (list.empty()) {
        if (nResult != SMTP_ERROR || nError != ERROR_SMTP_PARAMETER)
            __builtin_trap();
    } else if (nAccepted == 0) {
        if (nResult != SMTP_ERROR || nError != ERROR_SMTP_RECIPIENT)
            __builtin_trap();
    } else if (nResult != nLastCode) {
        __builtin_trap();
    }
    if (lpClient->hSocket == INVALID_SOCKET)
        __builtin_trap();
    return 0;
}
