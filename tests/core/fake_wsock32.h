/* fake_wsock32.h - what the substitute socket module records, read by the
 * tests through its "FakeState" export. */
#ifndef FV_TESTS_FAKE_WSOCK32_H
#define FV_TESTS_FAKE_WSOCK32_H

#include <winsock.h>

struct FakeState {
    char szCalls[4096];    /* names of the calls made, each followed by ' ' */
    FARPROC lpfnHook;      /* the hook installed, NULL after unhooking */
    INT nStartResult;      /* what WSAStartup returns */
    INT nAcceptConn;       /* SO_ACCEPTCONN value that getsockopt reports */
    INT nGetsockoptResult; /* what getsockopt returns */
    INT nRecvResult;       /* what recv returns */
    INT nLastError;        /* WSAGetLastError's answer */
};

typedef FakeState *(WINAPI *LPFN_FAKESTATE)(void);

#endif
