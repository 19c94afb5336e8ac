/* bench_bare_winsock.c - the Winsock yardstick of the small-message send: a
 * Windows client with no library, holding the same conversation as
 * bench_ours small (RSET, MAIL, RCPT, DATA, the text, the end of data, each
 * answered before the next) on plain Winsock calls, so that under Wine it
 * shows what the socket calls themselves cost.
 *   bench_bare_winsock MODE PORT COUNT STUFFED_FILE
 * MODE says how each reply is waited for:
 *   recv    a blocking socket: one recv per reply (the least Winsock can do)
 *   select  a non-blocking socket: select until readable, then recv
 *   pumped  as the library's blocking wait does it: the thread's messages
 *           peeked before each select slice of at most 10 ms, then the
 *           reply's code read apart from the rest (two recv calls)
 * Sends 20 messages first (as the library's client warms up), then times
 * COUNT messages. Prints "seconds S". */
#include <winsock2.h>
#include <windows.h>

#include <string.h>

#define BENCH_PROGRAM "bench_bare_winsock"
#include "bench_common.h"

enum { MODE_RECV, MODE_SELECT, MODE_PUMPED };

static int mode;
static SOCKET sock;

static void SendAll(const char *data, size_t size)
{
    while (size > 0) {
        int n = send(sock, data, (int)size, 0);
        if (n == SOCKET_ERROR && WSAGetLastError() == WSAEWOULDBLOCK)
            continue;
        if (n <= 0)
            Die("send failed");
        data += n;
        size -= (size_t)n;
    }
}

/* Waits until the socket is readable, in the way the mode asks for. */
static void WaitReadable(void)
{
    fd_set set;
    struct timeval limit;
    if (mode == MODE_RECV)
        return;
    for (int slices = 0; slices < 6000; ++slices) {
        if (mode == MODE_PUMPED) {
            MSG msg;
            while (PeekMessageA(&msg, NULL, 0, 0, PM_REMOVE))
                DispatchMessageA(&msg);
        }
        FD_ZERO(&set);
        FD_SET(sock, &set);
        limit.tv_sec = mode == MODE_PUMPED ? 0 : 60;
        limit.tv_usec = mode == MODE_PUMPED ? 10000 : 0;
        int n = select(0, &set, NULL, NULL, &limit);
        if (n == SOCKET_ERROR)
            Die("select failed");
        if (n > 0)
            return;
    }
    Die("no reply within a minute");
}

static int Receive(char *buffer, int size)
{
    int n = recv(sock, buffer, size, 0);
    if (n <= 0)
        Die("connection closed while reading a reply");
    return n;
}

/* Reads one reply (single or multi-line) whose code must lie in [low,
 * high]. A reply ends with a line whose fourth byte is a space. */
static void ReadReply(int low, int high)
{
    char reply[4096];
    int held = 0;
    for (;;) {
        WaitReadable();
        if (mode == MODE_PUMPED && held == 0)
            held += Receive(reply, 4);
        held += Receive(reply + held, (int)sizeof(reply) - 1 - held);
        reply[held] = '\0';
        const char *line = reply;
        const char *end;
        while ((end = strstr(line, "\r\n")) != NULL) {
            if (end - line >= 4 && line[3] == ' ') {
                int code = atoi(line);
                if (code < low || code > high)
                    Die("unexpected reply");
                return;
            }
            line = end + 2;
        }
        if (held >= (int)sizeof(reply) - 1)
            Die("reply too long");
    }
}

static void Exchange(const char *command, int low, int high)
{
    SendAll(command, strlen(command));
    ReadReply(low, high);
}

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: bench_bare_winsock recv|select|pumped PORT COUNT STUFFED_FILE\n");
        return 2;
    }
    if (strcmp(argv[1], "recv") == 0)
        mode = MODE_RECV;
    else if (strcmp(argv[1], "select") == 0)
        mode = MODE_SELECT;
    else if (strcmp(argv[1], "pumped") == 0)
        mode = MODE_PUMPED;
    else
        Die("unknown mode");
    int port = atoi(argv[2]);
    long count = atol(argv[3]);
    size_t textSize = 0;
    char *text = ReadWhole(argv[4], &textSize);
    /* The end-of-data line, sent apart as the library does. */
    const char *marker =
        textSize >= 2 && text[textSize - 2] == '\r' && text[textSize - 1] == '\n' ? ".\r\n" : "\r\n.\r\n";

    WSADATA data;
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0)
        Die("WSAStartup failed");
    sock = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons((unsigned short)port);
    if (sock == INVALID_SOCKET || connect(sock, (struct sockaddr *)&address, sizeof(address)) != 0)
        Die("cannot connect");
    BOOL noDelay = TRUE;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, (const char *)&noDelay, sizeof(noDelay));
    if (mode != MODE_RECV) {
        u_long nonBlocking = 1;
        ioctlsocket(sock, FIONBIO, &nonBlocking);
    }
    ReadReply(220, 220);
    Exchange("EHLO client.test\r\n", 250, 250);

    char mail[128];
    snprintf(mail, sizeof(mail), "MAIL FROM:<bench@client.test> SIZE=%u\r\n", (unsigned)((textSize / 1024 + 1) * 1024));
    double start = 0;
    for (long i = -20; i < count; ++i) {
        if (i == 0)
            start = Now();
        Exchange("RSET\r\n", 250, 250);
        Exchange(mail, 250, 250);
        Exchange("RCPT TO:<sink@server.test>\r\n", 250, 250);
        Exchange("DATA\r\n", 354, 354);
        SendAll(text, textSize);
        Exchange(marker, 250, 250);
    }
    double seconds = Now() - start;
    SendAll("QUIT\r\n", 6);
    closesocket(sock);
    WSACleanup();
    free(text);
    printf("seconds %.6f\n", seconds);
    return 0;
}
