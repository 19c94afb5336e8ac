// client.h - the library's side of the interoperability tests: an
// initialised library per test, a connected client that is always
// disconnected, and one whole message sent through the public interface.
#ifndef FV_TESTS_INTEROP_CLIENT_H
#define FV_TESTS_INTEROP_CLIENT_H

#include <fvmail32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

namespace interop {

// Initialises the library for the test and undoes it at the end.
class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(1, SmtpInitializeA(nullptr, nullptr)); }
    void TearDown() override { SmtpUninitialize(); }
};

// A client connected to 127.0.0.1:port, disconnected when it goes.
class Client {
public:
    explicit Client(std::uint16_t port, INT nTimeout = 20) : m_hClient(SmtpConnectA("127.0.0.1", port, nTimeout))
    {
        if (m_hClient == INVALID_CLIENT)
            m_nConnectError = SmtpGetLastError();
    }
    // With connect options (SMTP_OPTION_SECURE...).
    Client(std::uint16_t port, INT nTimeout, DWORD dwOptions)
        : m_hClient(SmtpConnectExA("127.0.0.1", port, nTimeout, dwOptions))
    {
        if (m_hClient == INVALID_CLIENT)
            m_nConnectError = SmtpGetLastError();
    }
    ~Client() { disconnect(); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    INT handle() const { return m_hClient; }
    bool connected() const { return m_hClient != INVALID_CLIENT; }
    INT connectError() const { return m_nConnectError; }
    INT disconnect()
    {
        INT nResult = 0;
        if (m_hClient != INVALID_CLIENT)
            nResult = SmtpDisconnect(m_hClient);
        m_hClient = INVALID_CLIENT;
        return nResult;
    }

    std::string resultString() const
    {
        CHAR szText[4096];
        INT n = SmtpGetResultStringA(m_hClient, szText, sizeof(szText));
        return std::string(szText, n > 0 ? static_cast<size_t>(n) : 0);
    }

private:
    INT m_hClient;
    INT m_nConnectError = 0;
};

// What became of one message: the step that failed (empty when none), the
// last error then, the sum of the writes' results, and the final reply.
struct Delivery {
    std::string failedStep;
    INT nError = 0;
    long long nWritten = 0;
    INT nFinalReply = 0;
};

// One transaction on a greeted client: MAIL (with dwSize when not 0), RCPT
// for lpszTo, the text written in pieces of cbPiece bytes with fuMode, and
// the end of data. An empty text sends no write at all.
inline Delivery SendText(INT hClient, LPCSTR lpszFrom, LPCSTR lpszTo, const std::string &text, UINT fuMode,
                         size_t cbPiece, DWORD dwSize = 0)
{
    Delivery d;
    auto fail = [&d](const char *szStep) {
        d.failedStep = szStep;
        d.nError = SmtpGetLastError();
        return d;
    };
    if (SmtpBeginMessageExA(hClient, lpszFrom, dwSize) == SMTP_ERROR)
        return fail("MAIL");
    if (SmtpAddRecipientA(hClient, lpszTo) == SMTP_ERROR)
        return fail("RCPT");
    for (size_t offset = 0; offset < text.size(); offset += cbPiece) {
        size_t cb = std::min(cbPiece, text.size() - offset);
        INT n = SmtpWriteEx(hClient, text.data() + offset, static_cast<INT>(cb), fuMode);
        if (n < 0)
            return fail("write");
        d.nWritten += n;
    }
    d.nFinalReply = SmtpEndMessage(hClient);
    if (d.nFinalReply == SMTP_ERROR)
        return fail("end of data");
    return d;
}

} // namespace interop

#endif
