// Every export that takes a client handle, given handles that do not resolve
// (never made, released, of another thread): its failure value and
// ERROR_SMTP_HANDLE, without touching the caller's buffers.
#include "fixture.h"
#include "tests/support/wide.h"

#include <cstring>
#include <functional>
#include <thread>

namespace {

class BadHandles : public ConversationTest {};

struct HandleCall {
    const char *szName;
    std::function<INT(INT)> call;
    INT nFailure;
};

CHAR szBuffer[64];
WCHAR szWide[64];
DWORD dwValue;

std::vector<HandleCall> AllHandleCalls()
{
    static const BYTE data[4] = {'a', 'b', 'c', 'd'};
    return {
        {"SmtpDisconnect", [](INT h) { return SmtpDisconnect(h); }, -1},
        {"SmtpGetSocket", [](INT h) { return static_cast<INT>(SmtpGetSocket(h)); }, -1},
        {"SmtpGetTimeout", [](INT h) { return SmtpGetTimeout(h); }, -1},
        {"SmtpSetTimeout", [](INT h) { return SmtpSetTimeout(h, 5); }, -1},
        {"SmtpCancel", [](INT h) { return SmtpCancel(h); }, -1},
        {"SmtpCommandA", [](INT h) { return SmtpCommandA(h, "NOOP", nullptr); }, SMTP_ERROR},
        {"SmtpCommandW", [](INT h) { return SmtpCommandW(h, FV_WIDE("NOOP"), nullptr); }, SMTP_ERROR},
        {"SmtpGetResultCode", [](INT h) { return SmtpGetResultCode(h); }, SMTP_ERROR},
        {"SmtpGetResultStringA", [](INT h) { return SmtpGetResultStringA(h, szBuffer, 64); }, 0},
        {"SmtpGetResultStringW", [](INT h) { return SmtpGetResultStringW(h, szWide, 64); }, 0},
        {"SmtpHelloA", [](INT h) { return SmtpHelloA(h, "x"); }, SMTP_ERROR},
        {"SmtpHelloW", [](INT h) { return SmtpHelloW(h, FV_WIDE("x")); }, SMTP_ERROR},
        {"SmtpHelloExA", [](INT h) { return SmtpHelloExA(h, "x", FALSE); }, SMTP_ERROR},
        {"SmtpHelloExW", [](INT h) { return SmtpHelloExW(h, FV_WIDE("x"), TRUE); }, SMTP_ERROR},
        {"SmtpGetExtendedOptions", [](INT h) { return SmtpGetExtendedOptions(h, &dwValue); }, FALSE},
        {"SmtpAuthenticateUserA", [](INT h) { return SmtpAuthenticateUserA(h, "u", "p"); }, SMTP_ERROR},
        {"SmtpAuthenticateUserW", [](INT h) { return SmtpAuthenticateUserW(h, FV_WIDE("u"), FV_WIDE("p")); },
         SMTP_ERROR},
        {"SmtpVerifyAddressA", [](INT h) { return SmtpVerifyAddressA(h, "a@b", szBuffer, 64); }, SMTP_ERROR},
        {"SmtpVerifyAddressW", [](INT h) { return SmtpVerifyAddressW(h, FV_WIDE("a@b"), szWide, 64); }, SMTP_ERROR},
        {"SmtpExpandAddressA", [](INT h) { return SmtpExpandAddressA(h, "a@b", szBuffer, 64); }, SMTP_ERROR},
        {"SmtpExpandAddressW", [](INT h) { return SmtpExpandAddressW(h, FV_WIDE("a@b"), szWide, 64); }, SMTP_ERROR},
        {"SmtpBeginMessageA", [](INT h) { return SmtpBeginMessageA(h, "a@b"); }, SMTP_ERROR},
        {"SmtpBeginMessageW", [](INT h) { return SmtpBeginMessageW(h, FV_WIDE("a@b")); }, SMTP_ERROR},
        {"SmtpBeginMessageExA", [](INT h) { return SmtpBeginMessageExA(h, "a@b", 10); }, SMTP_ERROR},
        {"SmtpBeginMessageExW", [](INT h) { return SmtpBeginMessageExW(h, FV_WIDE("a@b"), 10); }, SMTP_ERROR},
        {"SmtpAddRecipientA", [](INT h) { return SmtpAddRecipientA(h, "a@b"); }, SMTP_ERROR},
        {"SmtpAddRecipientW", [](INT h) { return SmtpAddRecipientW(h, FV_WIDE("a@b")); }, SMTP_ERROR},
        {"SmtpReset", [](INT h) { return SmtpReset(h); }, SMTP_ERROR},
        {"SmtpGetDeliveryOptions", [](INT h) { return SmtpGetDeliveryOptions(h, &dwValue); }, FALSE},
        {"SmtpSetDeliveryOptions", [](INT h) { return SmtpSetDeliveryOptions(h, SMTP_NOTIFY_NEVER); }, FALSE},
        {"SmtpWrite", [](INT h) { return SmtpWrite(h, data, 4); }, SMTP_ERROR},
        {"SmtpWriteEx", [](INT h) { return SmtpWriteEx(h, data, 4, 1); }, SMTP_ERROR},
        {"SmtpEndMessage", [](INT h) { return SmtpEndMessage(h); }, SMTP_ERROR},
        {"SmtpGetMessageBytesCopied", [](INT h) { return SmtpGetMessageBytesCopied(h, &dwValue); }, SMTP_ERROR},
        {"SmtpAppendMessageA", [](INT h) { return SmtpAppendMessageA(h, "/dev/null"); }, SMTP_ERROR},
        {"SmtpAppendMessageW", [](INT h) { return SmtpAppendMessageW(h, FV_WIDE("/dev/null")); }, SMTP_ERROR},
        {"SmtpSendMessageA", [](INT h) { return SmtpSendMessageA(h, "a@b", "c@d", "/dev/null"); }, SMTP_ERROR},
        {"SmtpSendMessageW",
         [](INT h) { return SmtpSendMessageW(h, FV_WIDE("a@b"), FV_WIDE("c@d"), FV_WIDE("/dev/null")); }, SMTP_ERROR},
        {"SmtpEnableEvents", [](INT h) { return SmtpEnableEvents(h, nullptr, WM_USER); }, -1},
        {"SmtpDisableEvents", [](INT h) { return SmtpDisableEvents(h); }, -1},
        {"SmtpRegisterEvent", [](INT h) { return SmtpRegisterEvent(h, SMTP_EVENT_READ, nullptr, 0); }, -1},
        {"SmtpFreezeEvents", [](INT h) { return SmtpFreezeEvents(h, TRUE); }, -1},
    };
}

void ExpectEveryCallRefuses(INT hClient, const char *szWhich)
{
    for (const HandleCall &c : AllHandleCalls()) {
        SmtpSetLastError(0);
        std::memset(szBuffer, 'x', sizeof(szBuffer));
        EXPECT_EQ(c.nFailure, c.call(hClient)) << c.szName << " with " << szWhich;
        EXPECT_EQ(ERROR_SMTP_HANDLE, SmtpGetLastError()) << c.szName << " with " << szWhich;
        EXPECT_EQ('x', szBuffer[0]) << c.szName << " touched the buffer";
    }
}

TEST_F(BadHandles, EveryCallRefusesAHandleThatDoesNotResolve)
{
    for (INT hBad : {INVALID_CLIENT, 0, 127, 384, 0x7FFFFFFF})
        ExpectEveryCallRefuses(hBad, std::to_string(hBad).c_str());

    INT hReleased = AllocateClient();
    ReleaseClient(hReleased);
    ExpectEveryCallRefuses(hReleased, "a released handle");

    INT hOther = AllocateClient();
    std::thread([&] { ExpectEveryCallRefuses(hOther, "a handle of another thread"); }).join();
    EXPECT_NE(nullptr, LookupClient(hOther)) << "still the owner's";
    ReleaseClient(hOther);
}

} // namespace
