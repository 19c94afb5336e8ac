// fault_sweep_test.cpp - one whole conversation (greeting, EHLO, AUTH LOGIN,
// MAIL, two RCPT, DATA with a message that needs dot-stuffing, the end of
// data, QUIT) played once for every byte offset of the server's output, with
// the server closing, resetting or falling silent at that offset; in plain
// text, and upgraded with STARTTLS (the offsets are those of the plain text
// the server writes, before and inside the TLS records). Every call must
// come out as its algorithm says for that fault, a message cut off must
// never be ended with the marker, and no client or descriptor may be left.
#include "core/client.h"
#include "tests/support/script_server.h"
#include "tests/support/test_certs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// One reply of the server and the client's line that it answers.
struct Turn {
    const char *szExpect; // none for the greeting and the reply to the data
    bool bData;           // the message data comes before the reply
    std::string_view reply;
    bool bStartTls = false; // the TLS handshake follows the reply
};

// From AUTH LOGIN on, both conversations are the same.
const Turn kSubmission[] = {
    {"AUTH LOGIN", false, "334 VXNlcm5hbWU6\r\n"},
    {"dXNlcg==", false, "334 UGFzc3dvcmQ6\r\n"},
    {"c2VjcmV0", false, "235 2.7.0 accepted\r\n"},
    {"RSET", false, "250 reset\r\n"},
    {"MAIL FROM:<from@sweep.test>", false, "250 sender ok\r\n"},
    {"RCPT TO:<one@sweep.test>", false, "250 one ok\r\n"},
    {"RCPT TO:<two@sweep.test>", false, "250 two ok\r\n"},
    {"DATA", false, "354 go ahead\r\n"},
    {nullptr, true, "250 queued\r\n"},
    {"QUIT", false, "221 bye\r\n"},
};

std::vector<Turn> WithSubmission(std::vector<Turn> turns)
{
    turns.insert(turns.end(), std::begin(kSubmission), std::end(kSubmission));
    return turns;
}

const std::vector<Turn> kPlainTurns = WithSubmission({
    {nullptr, false, "220 sweep.test ESMTP\r\n"},
    {"EHLO client.test", false, "250-sweep.test\r\n250-AUTH LOGIN\r\n250 SIZE 1000000\r\n"},
});

// STARTTLS is offered first; AUTH LOGIN only in the reply to the second EHLO.
const std::vector<Turn> kStartTlsTurns = WithSubmission({
    {nullptr, false, "220 sweep.test ESMTP\r\n"},
    {"EHLO client.test", false, "250-sweep.test\r\n250-STARTTLS\r\n250 SIZE 1000000\r\n"},
    {"STARTTLS", false, "220 2.0.0 ready\r\n", true},
    {"EHLO client.test", false, "250-sweep.test\r\n250-AUTH LOGIN\r\n250 SIZE 1000000\r\n"},
});

const std::vector<Turn> &TurnsOf(bool bTls)
{
    return bTls ? kStartTlsTurns : kPlainTurns;
}

// The turn whose reply follows the message data.
size_t EndOfDataTurn(bool bTls)
{
    const std::vector<Turn> &turns = TurnsOf(bTls);
    for (size_t i = 0; i < turns.size(); ++i)
        if (turns[i].bData)
            return i;
    return turns.size();
}

// The message in convert mode: bare LF line ends, lines that begin with a
// period (one of them nothing but a period), no line end at the end.
constexpr std::string_view kText = "Subject: sweep\n\n.one period\n..two periods\n.\nlast line";
constexpr std::string_view kStuffed = "Subject: sweep\r\n\r\n..one period\r\n...two periods\r\n..\r\nlast line";
// What the server keeps of it: un-stuffed, with the marker's own CR LF.
constexpr std::string_view kDelivered = "Subject: sweep\r\n\r\n.one period\r\n..two periods\r\n.\r\nlast line\r\n";

enum class Mode { Close, Reset, Silent };

const char *ModeName(Mode mode)
{
    switch (mode) {
    case Mode::Close:
        return "close";
    case Mode::Reset:
        return "reset";
    case Mode::Silent:
        return "silent";
    }
    return "?";
}

// Where the server's output stops: after nOffset bytes, inside reply nTurn
// (the number of turns: nowhere, the whole conversation is played).
struct Fault {
    Mode mode;
    bool bTls;
    size_t nOffset;
    size_t nTurn;
    size_t cbPrefix;
    bool bMidLine; // the bytes sent stop inside a line
};

size_t TotalOutput(bool bTls)
{
    size_t cb = 0;
    for (const Turn &turn : TurnsOf(bTls))
        cb += turn.reply.size();
    return cb;
}

Fault FaultAt(Mode mode, bool bTls, size_t nOffset)
{
    const std::vector<Turn> &turns = TurnsOf(bTls);
    size_t nStart = 0;
    for (size_t i = 0; i < turns.size(); ++i) {
        size_t cbReply = turns[i].reply.size();
        if (nOffset < nStart + cbReply) {
            size_t cbPrefix = nOffset - nStart;
            return {mode, bTls, nOffset, i, cbPrefix, cbPrefix > 0 && turns[i].reply[cbPrefix - 1] != '\n'};
        }
        nStart += cbReply;
    }
    return {mode, bTls, nOffset, turns.size(), 0, false};
}

fvtest::Script ScriptFor(const Fault &fault)
{
    const std::vector<Turn> &turns = TurnsOf(fault.bTls);
    fvtest::Script script;
    for (size_t i = 0; i < turns.size(); ++i) {
        const Turn &turn = turns[i];
        if (turn.szExpect != nullptr)
            script.expectExact(turn.szExpect);
        if (turn.bData)
            script.data();
        if (i == fault.nTurn) {
            if (fault.cbPrefix > 0)
                script.send(turn.reply.substr(0, fault.cbPrefix));
            switch (fault.mode) {
            case Mode::Close:
                return script.close();
            case Mode::Reset:
                return script.abort();
            case Mode::Silent:
                return script.silent();
            }
        }
        script.send(turn.reply);
        if (turn.bStartTls)
            script.startTls();
    }
    return script.close();
}

fvtest::ServerOptions ServerOptionsFor(const Fault &fault)
{
    fvtest::ServerOptions options;
    if (fault.bTls) {
        const fvtest::TestCertificates &certs = fvtest::GetTestCertificates();
        options.tls = fvtest::TlsOptions{};
        options.tls->cert_file = certs.server127.cert;
        options.tls->key_file = certs.server127.key;
    }
    return options;
}

// What the client's exchanges come to, one after the other, as the reply
// reader and the command sending say: the script's reply until the fault;
// at the fault the end of the stream (ERROR_SMTP_CLOSED), a failed receive
// (ERROR_SMTP_READ) or a time-out; after it a send that fails
// (ERROR_SMTP_WRITE: reset, or closed by the client), or a reply that can
// no longer come (closed: ERROR_SMTP_CLOSED). A time-out closes the
// connection, since the reply is still owed: inside a line it is
// ERROR_SMTP_TIMEOUT; between lines ERROR_SMTP_TIMEOUT on a plain
// connection and, on an encrypted one, ERROR_SMTP_READ (the reply reader's
// error for any failed secure receive).
class Expectation {
public:
    explicit Expectation(const Fault &fault) : fault(fault), bSecure(FaultIsEncrypted(fault)) {}

    // The error of the next exchange, 0 when the script's reply arrives.
    INT Exchange()
    {
        if (bFaulted)
            return AfterFault();
        if (nTurn++ < fault.nTurn)
            return 0;
        bFaulted = true;
        bAbandoned = fault.mode == Mode::Silent;
        switch (fault.mode) {
        case Mode::Close:
            return ERROR_SMTP_CLOSED;
        case Mode::Reset:
            return ERROR_SMTP_READ;
        case Mode::Silent:
            return fault.bMidLine ? ERROR_SMTP_TIMEOUT : SilentError();
        }
        return -1;
    }

    // The client closed the connection itself.
    bool Abandoned() const { return bAbandoned; }

private:
    // The fault comes after the handshake.
    static bool FaultIsEncrypted(const Fault &fault)
    {
        const std::vector<Turn> &turns = TurnsOf(fault.bTls);
        for (size_t i = 0; i < fault.nTurn && i < turns.size(); ++i)
            if (turns[i].bStartTls)
                return true;
        return false;
    }

    INT SilentError() const { return bSecure ? ERROR_SMTP_READ : ERROR_SMTP_TIMEOUT; }

    INT AfterFault() const { return bAbandoned || fault.mode == Mode::Reset ? ERROR_SMTP_WRITE : ERROR_SMTP_CLOSED; }

    Fault fault;
    bool bSecure;
    size_t nTurn = 0;
    bool bFaulted = false;
    bool bAbandoned = false;
};

std::string ErrorName(INT nError)
{
    switch (nError) {
    case 0:
        return "ok";
    case ERROR_SMTP_CONNECT:
        return "ERROR_SMTP_CONNECT";
    case ERROR_SMTP_TIMEOUT:
        return "ERROR_SMTP_TIMEOUT";
    case ERROR_SMTP_READ:
        return "ERROR_SMTP_READ";
    case ERROR_SMTP_WRITE:
        return "ERROR_SMTP_WRITE";
    case ERROR_SMTP_CLOSED:
        return "ERROR_SMTP_CLOSED";
    case ERROR_SMTP_ADDRESS:
        return "ERROR_SMTP_ADDRESS";
    case ERROR_SMTP_RECIPIENT:
        return "ERROR_SMTP_RECIPIENT";
    case ERROR_SMTP_NOSUPPORT:
        return "ERROR_SMTP_NOSUPPORT";
    case ERROR_SMTP_OPTION:
        return "ERROR_SMTP_OPTION";
    case ERROR_SMTP_HANDLE:
        return "ERROR_SMTP_HANDLE";
    }
    return std::to_string(nError);
}

// What one conversation showed: departures from the expectation, and the
// first call that failed with its error (the outcome of the offset).
struct Report {
    std::string failures;
    std::string outcome = "all calls succeeded";
};

class Conversation {
public:
    Conversation(const Fault &fault, INT nTimeout) : fault(fault), nTimeout(nTimeout), model(fault) {}

    Report Run()
    {
        {
            fvtest::ScriptServer server(ScriptFor(fault), ServerOptionsFor(fault));
            Talk(server.port());
            if (!server.waitDone(15s))
                Fail("the server did not finish: " + server.report());
            CheckDelivery(server);
        }
        return report;
    }

private:
    void Fail(const std::string &text) { report.failures += "  " + text + "\n"; }

    // A call's result against the expectation: nWantError 0 means success
    // with nWantResult, otherwise SMTP_ERROR with that last error.
    void Check(const char *szCall, INT nResult, INT nWantResult, INT nWantError, INT nAlsoError = -1)
    {
        INT nError = nResult == SMTP_ERROR ? SmtpGetLastError() : 0;
        bool bMatch = nWantError == 0 ? nResult == nWantResult
                                      : nResult == SMTP_ERROR && (nError == nWantError || nError == nAlsoError);
        if (!bMatch)
            Fail(std::string(szCall) + " returned " + std::to_string(nResult) + " with " + ErrorName(nError) +
                 "; expected " + (nWantError == 0 ? std::to_string(nWantResult) : ErrorName(nWantError)));
        if (nResult == SMTP_ERROR && !bFailedYet) {
            bFailedYet = true;
            report.outcome = std::string(szCall) + " " + ErrorName(nError);
        }
    }

    // The checks of a data write that come before DATA is sent.
    INT DataPrecondition() const
    {
        if (model.Abandoned())
            return ERROR_SMTP_CLOSED;
        if (!bSenderAccepted)
            return ERROR_SMTP_ADDRESS;
        return nRecipients == 0 ? ERROR_SMTP_RECIPIENT : 0;
    }

    // The cut-off reply to the second EHLO got as far as AUTH LOGIN.
    bool SecondEhloNamedLogin() const
    {
        const std::vector<Turn> &turns = TurnsOf(true);
        return fault.nTurn < turns.size() && turns[fault.nTurn - 1].bStartTls && fault.cbPrefix >= 4 &&
               turns[fault.nTurn].reply.substr(0, fault.cbPrefix).find("LOGIN") != std::string_view::npos;
    }

    // The exchanges of one call up to the first that fails.
    INT Exchanges(int nCount)
    {
        for (int i = 0; i < nCount; ++i)
            if (INT nError = model.Exchange())
                return nError;
        return 0;
    }

    void Talk(std::uint16_t nPort)
    {
        SmtpSetLastError(0);
        INT hClient = SmtpConnectExA("127.0.0.1", nPort, nTimeout, fault.bTls ? SMTP_OPTION_SECURE : 0);
        if (INT nError = model.Exchange()) {
            // A failed greeting is followed by QUIT, whose failure wins,
            // unless the connection was closed already. A reset that comes
            // before the connect's wait has seen the connection made fails
            // the connect itself.
            INT nWant = model.Abandoned() ? nError : model.Exchange();
            Check("SmtpConnect", hClient, 0, nWant, fault.mode == Mode::Reset ? ERROR_SMTP_CONNECT : -1);
            return;
        }
        if (hClient == INVALID_CLIENT) {
            Fail("SmtpConnect failed with " + ErrorName(SmtpGetLastError()));
            return;
        }

        // EHLO, and after its failure RSET and HELO while the connection is
        // there; after a 250 that offers it STARTTLS, the handshake and EHLO
        // again, whose reply, whole or not, is searched for the extensions.
        INT nError = model.Exchange();
        bool bExtended = nError == 0;
        bool bAuthLogin = bExtended && !fault.bTls;
        if (nError != 0 && !model.Abandoned()) {
            model.Exchange();
            nError = model.Exchange();
        } else if (nError == 0 && fault.bTls && (nError = model.Exchange()) == 0) {
            nError = model.Exchange();
            bAuthLogin = nError == 0 || SecondEhloNamedLogin();
        }
        Check("SmtpHello", SmtpHelloA(hClient, "client.test"), 250, nError);

        Check("SmtpAuthenticateUser", SmtpAuthenticateUserA(hClient, "user", "secret"), 235,
              !bExtended    ? ERROR_SMTP_NOSUPPORT
              : !bAuthLogin ? ERROR_SMTP_OPTION
                            : Exchanges(3));

        model.Exchange(); // RSET, whose result does not count
        nError = model.Exchange();
        bSenderAccepted = nError == 0;
        Check("SmtpBeginMessage", SmtpBeginMessageA(hClient, "from@sweep.test"), 250, nError);

        if (!bSenderAccepted) {
            nError = ERROR_SMTP_ADDRESS;
        } else {
            nRecipients = (model.Exchange() == 0) + (model.Exchange() == 0);
            nError = nRecipients > 0 ? 0 : ERROR_SMTP_RECIPIENT;
        }
        Check("SmtpAddRecipient", SmtpAddRecipientA(hClient, "one@sweep.test, two@sweep.test"), 250, nError);

        nError = DataPrecondition();
        if (nError == 0)
            nError = model.Exchange(); // DATA
        bool bDataMode = nError == 0;
        Check("SmtpWriteEx", SmtpWriteEx(hClient, kText.data(), static_cast<INT>(kText.size()), 1),
              static_cast<INT>(kStuffed.size()), nError);

        nError = DataPrecondition();
        if (nError == 0 && !bDataMode)
            nError = model.Exchange(); // DATA again
        if (nError == 0)
            nError = model.Exchange(); // the reply to the end of data
        Check("SmtpEndMessage", SmtpEndMessage(hClient), 250, nError);

        Check("SmtpDisconnect", SmtpDisconnect(hClient), 0, 0);
        if (SmtpGetSocket(hClient) != INVALID_SOCKET || SmtpGetLastError() != ERROR_SMTP_HANDLE)
            Fail("the client is still there after SmtpDisconnect");
    }

    // The server keeps the message only where the data was sent whole, and
    // the marker never follows anything but the whole message.
    void CheckDelivery(const fvtest::ScriptServer &server)
    {
        std::vector<std::string> messages = server.messages();
        if (fault.nTurn >= EndOfDataTurn(fault.bTls)) {
            if (messages.size() != 1 || messages[0] != kDelivered)
                Fail("the server did not receive the message once and whole: " + server.report());
        } else if (!messages.empty()) {
            Fail("the server received a message before the data was accepted: " + server.report());
        }
        const std::string whole = "DATA\r\n" + std::string(kStuffed) + "\r\n.\r\n";
        std::string received = server.received();
        for (size_t at = received.find("\r\n.\r\n"); at != std::string::npos; at = received.find("\r\n.\r\n", at + 1)) {
            size_t end = at + 5;
            if (end < whole.size() || received.compare(end - whole.size(), whole.size(), whole) != 0)
                Fail("an end-of-data marker follows something other than the whole message: " +
                     fvtest::quote(received, 400));
        }
    }

    Fault fault;
    INT nTimeout;
    Expectation model;
    Report report;
    bool bFailedYet = false;
    bool bSenderAccepted = false;
    int nRecipients = 0;
};

size_t OpenDescriptors()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

class FaultSweepTest : public ::testing::Test {
protected:
    // The client trusts the test CA, which issued the scripted server's
    // certificate; set before any secure connect binds the provider.
    static void SetUpTestSuite()
    {
        const fvtest::TestCertificates &certs = fvtest::GetTestCertificates();
        setenv("SSL_CERT_FILE", certs.caCert.c_str(), 1);
        setenv("SSL_CERT_DIR", (certs.dir + "/no-such-folder").c_str(), 1);
    }

    void SetUp() override { ASSERT_EQ(1, SmtpInitializeA(nullptr, nullptr)); }
    void TearDown() override { SmtpUninitialize(); }

    static int LiveClients()
    {
        int n = 0;
        for (LPSMTPCLIENT lpClient : ClientTable)
            n += lpClient != nullptr;
        return n;
    }

    // Plays the conversation for every offset from 0 to the whole output
    // (the last one the undisturbed conversation), nThreads at a time, each
    // conversation on a thread of its own; checks and summarises.
    static std::string Name(Mode mode, bool bTls) { return std::string(bTls ? "STARTTLS, " : "") + ModeName(mode); }

    static void Sweep(Mode mode, bool bTls, INT nTimeout, unsigned nThreads)
    {
        size_t nDescriptors = OpenDescriptors();
        size_t nOffsets = TotalOutput(bTls) + 1;
        std::vector<Report> reports(nOffsets);
        std::atomic<size_t> next{0};
        std::vector<std::thread> workers;
        for (unsigned i = 0; i < nThreads; ++i)
            workers.emplace_back([&] {
                for (size_t n; (n = next.fetch_add(1)) < nOffsets;)
                    reports[n] = Conversation(FaultAt(mode, bTls, n), nTimeout).Run();
            });
        for (std::thread &worker : workers)
            worker.join();

        std::map<std::string, int> outcomes;
        int nFailed = 0;
        for (size_t n = 0; n < nOffsets; ++n) {
            ++outcomes[reports[n].outcome];
            if (!reports[n].failures.empty() && ++nFailed <= 10)
                ADD_FAILURE() << Name(mode, bTls) << " at offset " << n << ":\n" << reports[n].failures;
        }
        EXPECT_EQ(0, nFailed) << "offsets that departed from the expectation";
        EXPECT_EQ(0, LiveClients()) << "a client was left behind";
        EXPECT_EQ(nDescriptors, OpenDescriptors()) << "descriptors were left open";

        std::cout << Name(mode, bTls) << " sweep: " << nOffsets << " offsets (0 to " << nOffsets - 1
                  << ", the last one undisturbed), " << nFailed << " departures; first failing call:\n";
        for (const auto &[outcome, count] : outcomes)
            std::cout << "  " << count << " x " << outcome << "\n";
    }
};

TEST_F(FaultSweepTest, ServerClosesAtEveryByte)
{
    Sweep(Mode::Close, false, 10, 8);
}

TEST_F(FaultSweepTest, ServerResetsAtEveryByte)
{
    Sweep(Mode::Reset, false, 10, 8);
}

// A one-second time-out; the conversations run side by side so that the
// waits of all offsets together take well under a minute.
TEST_F(FaultSweepTest, ServerFallsSilentAtEveryByte)
{
    Sweep(Mode::Silent, false, 1, 48);
}

TEST_F(FaultSweepTest, StartTlsServerClosesAtEveryByte)
{
    Sweep(Mode::Close, true, 10, 8);
}

TEST_F(FaultSweepTest, StartTlsServerResetsAtEveryByte)
{
    Sweep(Mode::Reset, true, 10, 8);
}

TEST_F(FaultSweepTest, StartTlsServerFallsSilentAtEveryByte)
{
    Sweep(Mode::Silent, true, 1, 48);
}

} // namespace
