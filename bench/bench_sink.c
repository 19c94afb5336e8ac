/* bench_sink.c - the smallest SMTP server that lets a client send a large
 * message at full speed: it answers every command at once, finds the end of
 * message data ("\r\n.\r\n") with memmem and throws the data away; it
 * offers CHUNKING too, and of "BDAT n [LAST]" it drops the n bytes that
 * follow the line and answers 250. With
 * --discard it speaks no SMTP at all: it reads a connection to its end and
 * answers one byte, the yardstick of plain loopback TCP. With --tls CERT KEY
 * every session is implicit TLS 1.3 (AES-GCM only, no session tickets) with
 * that certificate and key, over OpenSSL.
 * Listens on 127.0.0.1 at a free port, printed as "PORT n"; serves one
 * connection at a time; ends after --lifetime seconds (default 600). */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#define BUFFER_SIZE (1 << 20)

static char buffer[BUFFER_SIZE];

/* The TLS session of the connection being served, or NULL for plain TCP. */
static SSL *session;

static int SendText(int fd, const char *text)
{
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t n = session ? SSL_write(session, text, (int)left) : send(fd, text, left, MSG_NOSIGNAL);
        if (n <= 0)
            return -1;
        text += n;
        left -= (size_t)n;
    }
    return 0;
}

static ssize_t Receive(int fd, char *out, size_t size)
{
    if (!session)
        return recv(fd, out, size, 0);
    size_t n = 0;
    return SSL_read_ex(session, out, size, &n) == 1 ? (ssize_t)n : -1;
}

/* The server context of --tls: TLS 1.3 with the AES-GCM suites only. */
static SSL_CTX *TlsContext(const char *cert, const char *key)
{
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_ciphersuites(ctx, "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256") != 1 ||
        SSL_CTX_use_certificate_chain_file(ctx, cert) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, key, SSL_FILETYPE_PEM) != 1) {
        ERR_print_errors_fp(stderr);
        exit(1);
    }
    SSL_CTX_set_num_tickets(ctx, 0);
    return ctx;
}

/* Reads and drops everything up to the end of the connection, then says so. */
static void Discard(int fd)
{
    while (recv(fd, buffer, sizeof(buffer), 0) > 0)
        ;
    SendText(fd, "K");
}

/* One SMTP session. Commands are answered as they come; DATA switches to
 * scanning for the end-of-data marker, which may straddle two reads; BDAT
 * to dropping its count of bytes, answered once they are all in. */
static void Session(int fd)
{
    static const char kMarker[] = "\r\n.\r\n";
    size_t have = 0; /* bytes of buffer not yet handled */
    int inData = 0;
    char tail[8]; /* the last bytes of data seen, for a straddling marker */
    size_t tailLength = 0;
    unsigned long long chunkLeft = 0; /* bytes of a BDAT chunk still to drop */
    int inChunk = 0;

    if (SendText(fd, "220 bench-sink ESMTP\r\n") != 0)
        return;
    for (;;) {
        if (inChunk) {
            size_t take = chunkLeft < have ? (size_t)chunkLeft : have;
            memmove(buffer, buffer + take, have - take);
            have -= take;
            chunkLeft -= take;
            if (chunkLeft == 0) {
                inChunk = 0;
                if (SendText(fd, "250 2.0.0 Ok\r\n") != 0)
                    return;
                continue;
            }
            ssize_t n = Receive(fd, buffer, sizeof(buffer));
            if (n <= 0)
                return;
            have = (size_t)n;
            continue;
        }
        if (!inData) {
            char *end = memmem(buffer, have, "\r\n", 2);
            if (!end) {
                if (have == sizeof(buffer))
                    return; /* no line is that long */
                ssize_t n = Receive(fd, buffer + have, sizeof(buffer) - have);
                if (n <= 0)
                    return;
                have += (size_t)n;
                continue;
            }
            size_t lineLength = (size_t)(end - buffer) + 2;
            const char *reply = "250 2.0.0 Ok\r\n";
            if (strncasecmp(buffer, "EHLO", 4) == 0)
                reply = "250-bench-sink\r\n250-8BITMIME\r\n250-CHUNKING\r\n250 PIPELINING\r\n";
            else if (strncasecmp(buffer, "BDAT ", 5) == 0) {
                /* The chunk's bytes follow the line; its reply comes after them. */
                chunkLeft = strtoull(buffer + 5, NULL, 10);
                inChunk = 1;
                memmove(buffer, buffer + lineLength, have - lineLength);
                have -= lineLength;
                continue;
            } else if (strncasecmp(buffer, "DATA", 4) == 0) {
                reply = "354 End data with <CR><LF>.<CR><LF>\r\n";
                inData = 1;
                /* The data begins a line, so a marker without its leading
                 * CR LF ends it at once. */
                memcpy(tail, "\r\n", 2);
                tailLength = 2;
            } else if (strncasecmp(buffer, "QUIT", 4) == 0) {
                SendText(fd, "221 2.0.0 Bye\r\n");
                return;
            }
            memmove(buffer, buffer + lineLength, have - lineLength);
            have -= lineLength;
            if (SendText(fd, reply) != 0)
                return;
            continue;
        }

        /* Data: look for the marker across the seam, then in the buffer. */
        size_t after = 0; /* bytes of buffer that belong to the data, marker included; 0 = not found */
        if (have > 0) {
            char seam[16];
            size_t take = have < 4 ? have : 4;
            memcpy(seam, tail, tailLength);
            memcpy(seam + tailLength, buffer, take);
            char *hit = memmem(seam, tailLength + take, kMarker, 5);
            if (hit)
                after = (size_t)(hit - seam) + 5 - tailLength;
            else if ((hit = memmem(buffer, have, kMarker, 5)) != NULL)
                after = (size_t)(hit - buffer) + 5;
        }
        if (after > 0) {
            memmove(buffer, buffer + after, have - after);
            have -= after;
            inData = 0;
            if (SendText(fd, "250 2.0.0 Ok: queued\r\n") != 0)
                return;
            continue;
        }
        if (have > 0) {
            /* Keep the last four bytes of the data: a marker may end in the
             * next read. */
            char joined[8];
            size_t take = have < 4 ? have : 4;
            memcpy(joined, tail, tailLength);
            memcpy(joined + tailLength, buffer + have - take, take);
            size_t joinedLength = tailLength + take;
            tailLength = joinedLength < 4 ? joinedLength : 4;
            memcpy(tail, joined + joinedLength - tailLength, tailLength);
            have = 0;
        }
        ssize_t n = Receive(fd, buffer, sizeof(buffer));
        if (n <= 0)
            return;
        have = (size_t)n;
    }
}

int main(int argc, char **argv)
{
    int discard = 0;
    unsigned lifetime = 600;
    SSL_CTX *tls = NULL;
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--discard") == 0)
            discard = 1;
        else if (strcmp(argv[i], "--tls") == 0 && i + 2 < argc) {
            tls = TlsContext(argv[i + 1], argv[i + 2]);
            i += 2;
        } else if (strcmp(argv[i], "--lifetime") == 0 && i + 1 < argc)
            lifetime = (unsigned)atoi(argv[++i]);
        else {
            fprintf(stderr, "usage: %s [--discard | --tls CERT KEY] [--lifetime SECONDS]\n", argv[0]);
            return 2;
        }
    }
    alarm(lifetime);          /* ends the process however it is left behind */
    signal(SIGPIPE, SIG_IGN); /* OpenSSL writes with send(2) and no MSG_NOSIGNAL */

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in address;
    memset(&address, 0, sizeof(address));
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener < 0 || bind(listener, (struct sockaddr *)&address, sizeof(address)) != 0 ||
        listen(listener, 16) != 0 || getsockname(listener, (struct sockaddr *)&address, &length) != 0) {
        perror("bench_sink");
        return 1;
    }
    printf("PORT %u\n", (unsigned)ntohs(address.sin_port));
    fflush(stdout);
    for (;;) {
        int fd = accept(listener, NULL, NULL);
        if (fd < 0)
            continue;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        if (discard) {
            Discard(fd);
        } else if (tls) {
            session = SSL_new(tls);
            if (session && SSL_set_fd(session, fd) == 1 && SSL_accept(session) == 1) {
                Session(fd);
                SSL_shutdown(session);
            }
            SSL_free(session);
            session = NULL;
        } else {
            Session(fd);
        }
        close(fd);
    }
}
