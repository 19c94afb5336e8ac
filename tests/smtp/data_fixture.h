// data_fixture.h - what the message data tests share: a client whose
// envelope is accepted (as MAIL and RCPT would leave it), the script of one
// message, a recorder of events, and a write that must block.
#ifndef FV_TESTS_DATA_FIXTURE_H
#define FV_TESTS_DATA_FIXTURE_H

#include "tests/smtp/fixture.h"

#include "net/socketapi.h"

#include <string>
#include <vector>

class DataTest : public ConversationTest {
protected:
    // Connects and marks the sender and one recipient as accepted.
    static INT ConnectWithEnvelope(const fvtest::ScriptServer &server, INT nTimeout = 5)
    {
        INT hClient = Connect(server, nTimeout);
        if (hClient != INVALID_CLIENT) {
            LPSMTPCLIENT lpClient = LookupClient(hClient);
            lpClient->bSenderAccepted = TRUE;
            lpClient->nRecipients = 1;
        }
        return hClient;
    }

    // DATA accepted, one message read and accepted, then QUIT.
    static fvtest::Script OneMessage()
    {
        return fvtest::Script().greet("220 hi").expect("DATA").reply("354 go ahead").data().reply("250 queued").quit();
    }

    // What the server receives for one message whose data phase sends
    // `wire` before the period line of the end-of-data marker: the text and
    // the CR LF that ends its last line.
    static std::string OneMessageWire(const std::string &wire) { return "DATA\r\n" + wire + ".\r\nQUIT\r\n"; }

    // A small send buffer, so that a write to a server that stopped reading
    // soon waits for room.
    static void ShrinkSendBuffer(INT hClient)
    {
        INT cbBuffer = 4096;
        sock::setsockopt(SmtpGetSocket(hClient), SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const CHAR *>(&cbBuffer),
                         sizeof(cbBuffer));
    }

    static bool InDataMode(INT hClient) { return LookupClient(hClient)->bDataMode != FALSE; }
};

// Events delivered to a callback, with the message counters at that moment.
struct EventRecord {
    UINT nEvent;
    DWORD dwError;
    INT nBytesCopied;
    DWORD dwSourceSize;
};

inline std::vector<EventRecord> recordedEvents;

inline void CALLBACK RecordEvent(INT hClient, UINT nEvent, DWORD dwError, DWORD_PTR)
{
    DWORD dwSourceSize = 0;
    INT nBytesCopied = SmtpGetMessageBytesCopied(hClient, &dwSourceSize);
    recordedEvents.push_back({nEvent, dwError, nBytesCopied, dwSourceSize});
}

#endif
