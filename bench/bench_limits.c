/* bench_limits.c - the yardsticks of the large-message benchmark, on the same
 * bytes (a message text with its periods already doubled):
 *   tcp PORT FILE       plain loopback TCP: the bytes in one send to a sink
 *                       that only reads (bench_sink --discard), then its ack
 *   onewrite PORT FILE  an SMTP transaction whose data goes out in one send
 *   ceiling PORT FILE   an SMTP transaction whose data goes out the way the
 *                       convert mode's rule allows at best: wait until the
 *                       socket is writable, send 4096 bytes, again
 *   tls PORT FILE CA    a bare OpenSSL client: implicit TLS (the server's
 *                       certificate verified against CA), and the data
 *                       written in 16 KiB records (SSL_write of 16384 bytes)
 * Each prints "seconds S", timed from the connect to the final reply. */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#define BENCH_PROGRAM "bench_limits"
#include "bench_common.h"

static int Connect(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons((unsigned short)port);
    /* Nagle's algorithm stays on, as on the library's socket, so that the
     * figures differ by the way the data is handed over, not by how the
     * kernel cuts it into segments. */
    if (fd < 0 || connect(fd, (struct sockaddr *)&address, sizeof(address)) != 0)
        Die("cannot connect");
    return fd;
}

/* The TLS session of the tls mode, or NULL. */
static SSL *session;

static void SendAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t n = session ? SSL_write(session, data, (int)size) : send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            Die("send failed");
        data += n;
        size -= (size_t)n;
    }
}

/* Reads one reply (its last line has a space after the code) and returns
 * its code. */
static int ReadReply(int fd)
{
    char reply[4096];
    size_t have = 0;
    for (;;) {
        ssize_t n = session ? SSL_read(session, reply + have, (int)(sizeof(reply) - 1 - have))
                            : recv(fd, reply + have, sizeof(reply) - 1 - have, 0);
        if (n <= 0)
            Die("connection closed while reading a reply");
        have += (size_t)n;
        reply[have] = '\0';
        /* Find the start of the last complete line. */
        if (have >= 2 && reply[have - 2] == '\r' && reply[have - 1] == '\n') {
            size_t start = have - 2;
            while (start > 0 && reply[start - 1] != '\n')
                --start;
            if (have - start >= 6 && reply[start + 3] == ' ')
                return atoi(reply + start);
        }
        if (have == sizeof(reply) - 1)
            Die("reply too long");
    }
}

static void Expect(int fd, int code)
{
    if (ReadReply(fd) != code)
        Die("unexpected reply");
}

/* TLS 1.3 on a connected socket, the server verified as 127.0.0.1 against
 * the certificate file caFile. */
static void StartTls(int fd, const char *caFile)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_load_verify_locations(ctx, caFile, NULL) != 1)
        Die("cannot set up TLS");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, NULL);
    session = SSL_new(ctx);
    if (!session || SSL_set_fd(session, fd) != 1 ||
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(session), "127.0.0.1") != 1 || SSL_connect(session) != 1) {
        ERR_print_errors_fp(stderr);
        Die("TLS handshake failed");
    }
    SSL_CTX_free(ctx);
}

static int OpenTransaction(int port, const char *caFile)
{
    int fd = Connect(port);
    if (caFile)
        StartTls(fd, caFile);
    Expect(fd, 220);
    const char *commands[] = {"EHLO client.test\r\n", "MAIL FROM:<bench@client.test>\r\n",
                              "RCPT TO:<sink@server.test>\r\n"};
    for (size_t i = 0; i < sizeof(commands) / sizeof(commands[0]); ++i) {
        SendAll(fd, commands[i], strlen(commands[i]));
        Expect(fd, 250);
    }
    SendAll(fd, "DATA\r\n", 6);
    Expect(fd, 354);
    return fd;
}

static void CloseTransaction(int fd)
{
    SendAll(fd, "\r\n.\r\n", 5);
    Expect(fd, 250);
    SendAll(fd, "QUIT\r\n", 6);
    if (session) {
        Expect(fd, 221);
        SSL_shutdown(session);
        SSL_free(session);
        session = NULL;
    }
    close(fd);
}

int main(int argc, char **argv)
{
    if (argc != 4 && !(argc == 5 && strcmp(argv[1], "tls") == 0)) {
        fprintf(stderr, "usage: bench_limits tcp|onewrite|ceiling PORT FILE | tls PORT FILE CA\n");
        return 2;
    }
    size_t size = 0;
    char *data = ReadWhole(argv[3], &size);
    int port = atoi(argv[2]);
    double start = Now();

    if (strcmp(argv[1], "tcp") == 0) {
        int fd = Connect(port);
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n != (ssize_t)size)
            Die("the one send was short");
        shutdown(fd, SHUT_WR);
        char ack;
        if (recv(fd, &ack, 1, 0) != 1)
            Die("no acknowledgement");
        close(fd);
    } else if (strcmp(argv[1], "onewrite") == 0) {
        int fd = OpenTransaction(port, NULL);
        ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
        if (n != (ssize_t)size)
            Die("the one send was short");
        CloseTransaction(fd);
    } else if (strcmp(argv[1], "ceiling") == 0) {
        int fd = OpenTransaction(port, NULL);
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        size_t offset = 0;
        while (offset < size) {
            fd_set writable;
            FD_ZERO(&writable);
            FD_SET(fd, &writable);
            if (select(fd + 1, NULL, &writable, NULL, NULL) < 0)
                Die("select failed");
            size_t piece = size - offset < 4096 ? size - offset : 4096;
            ssize_t n = send(fd, data + offset, piece, MSG_NOSIGNAL);
            if (n > 0)
                offset += (size_t)n;
            else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                Die("send failed");
        }
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        CloseTransaction(fd);
    } else if (strcmp(argv[1], "tls") == 0) {
        int fd = OpenTransaction(port, argv[4]);
        for (size_t offset = 0; offset < size; offset += 16384)
            SendAll(fd, data + offset, size - offset < 16384 ? size - offset : 16384);
        CloseTransaction(fd);
    } else {
        Die("unknown mode");
    }
    printf("seconds %.6f\n", Now() - start);
    free(data);
    return 0;
}
