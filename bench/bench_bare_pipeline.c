/* bench_bare_pipeline.c - the yardstick of the pipelined one-call send: a bare
 * client that sends each message's pre-built bytes over one connection, as a
 * pipelined server allows (RFC 2920): RSET, MAIL, RCPT and DATA in one send,
 * their four replies read, then the text (its periods already doubled) and
 * the end-of-data line in one send, and its reply read. Replies are parsed
 * from whatever each receive brings, several at a time.
 *   bench_bare_pipeline PORT COUNT STUFFED_FILE
 * Sends 20 messages first (as the library's client warms up), then times
 * COUNT messages. Prints "seconds S". */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define BENCH_PROGRAM "bench_bare_pipeline"
#include "bench_common.h"

static void SendAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            Die("send failed");
        data += (size_t)n;
        size -= (size_t)n;
    }
}

/* The reply stream: bytes received and not yet parsed. */
static char stream[65536];
static size_t streamStart, streamEnd;

/* Reads count replies, each of whose codes must lie in [low, high]; the
 * code of the last one read is returned. A reply ends with a line whose
 * fourth byte is a space. */
static int ReadReplies(int fd, int count, int low, int high)
{
    int code = 0;
    while (count > 0) {
        char *line = stream + streamStart;
        char *end = memchr(line, '\n', streamEnd - streamStart);
        if (end == NULL) {
            if (streamStart > 0) {
                memmove(stream, stream + streamStart, streamEnd - streamStart);
                streamEnd -= streamStart;
                streamStart = 0;
            }
            if (streamEnd == sizeof(stream))
                Die("reply too long");
            ssize_t n = recv(fd, stream + streamEnd, sizeof(stream) - streamEnd, 0);
            if (n <= 0)
                Die("connection closed while reading a reply");
            streamEnd += (size_t)n;
            continue;
        }
        streamStart = (size_t)(end + 1 - stream);
        if (end - line >= 4 && line[3] == ' ') {
            code = atoi(line);
            if (code < low || code > high)
                Die("unexpected reply");
            --count;
        }
    }
    return code;
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: bench_bare_pipeline PORT COUNT STUFFED_FILE\n");
        return 2;
    }
    int port = atoi(argv[1]);
    long count = atol(argv[2]);
    size_t textSize = 0;
    char *text = ReadWhole(argv[3], &textSize);
    /* The text with its end-of-data line, as one send. */
    if (textSize >= 2 && text[textSize - 2] == '\r' && text[textSize - 1] == '\n') {
        memcpy(text + textSize, ".\r\n", 3);
        textSize += 3;
    } else {
        memcpy(text + textSize, "\r\n.\r\n", 5);
        textSize += 5;
    }
    /* The envelope as the library words it, with the size declared (the
     * next multiple of 1024 above the text's size). */
    char envelope[256];
    int envelopeSize = snprintf(envelope, sizeof(envelope),
                                "RSET\r\nMAIL FROM:<bench@client.test> SIZE=%zu\r\nRCPT TO:<sink@server.test>\r\n"
                                "DATA\r\n",
                                (textSize / 1024 + 1) * 1024);

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons((unsigned short)port);
    if (fd < 0 || connect(fd, (struct sockaddr *)&address, sizeof(address)) != 0)
        Die("cannot connect");
    ReadReplies(fd, 1, 220, 220);
    SendAll(fd, "EHLO client.test\r\n", 18);
    ReadReplies(fd, 1, 250, 250);

    double start = 0;
    for (long i = -20; i < count; ++i) {
        if (i == 0)
            start = Now();
        SendAll(fd, envelope, (size_t)envelopeSize);
        ReadReplies(fd, 3, 200, 299);
        ReadReplies(fd, 1, 354, 354);
        SendAll(fd, text, textSize);
        ReadReplies(fd, 1, 250, 250);
    }
    double seconds = Now() - start;
    SendAll(fd, "QUIT\r\n", 6);
    close(fd);
    free(text);
    printf("seconds %.6f\n", seconds);
    return 0;
}
