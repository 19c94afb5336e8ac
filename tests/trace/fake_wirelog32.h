// fake_wirelog32.h - what the substitute trace component records, read by
// the tests through its "FakeTraceState" export.
#ifndef FV_TESTS_TRACE_FAKE_WIRELOG32_H
#define FV_TESTS_TRACE_FAKE_WIRELOG32_H

#include "net/traceapi.h"

struct FakeTraceState {
    LONG nSetups;           // WSASetupTrace calls
    TRACESETUP setup;       // the record it was given (copied)
    LONG nEnables;          // WSAEnableTrace calls
    char szEnableFile[256]; // the last enable's file name ("(null)" for NULL)
    DWORD dwEnableFlags;    // and its flags
    INT nEnableResult;      // what WSAEnableTrace returns
    LONG nDisables;         // WSADisableTrace calls
    LONG nWrites;           // WSATraceWrite calls
    DWORD dwWriteFlags;     // the last write's flags and count
    DWORD cbWrite;
    char szWrites[8192]; // the texts of the writes (count 0) and "<dump N>" for the others, one a line
    char szTwins[8192];  // names of the twins called, each followed by ' '
    char szSent[8192];   // every byte TX_send was handed
    INT nRecvBonus;      // TX_recv returns its result plus this
    INT nRecvResult;     // the result TX_recv was given
    SOCKET hRecvSocket;  // and its arguments
    CHAR *lpRecvBuffer;
    INT cbRecv;
    INT nRecvFlags;
    DWORD dwSetupDelayMs; // WSASetupTrace waits this long first
};

typedef FakeTraceState *(WINAPI *LPFN_FAKETRACESTATE)(void);

#endif
