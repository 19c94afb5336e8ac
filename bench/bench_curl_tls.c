/* bench_curl_tls.c - the benchmark's libcurl client over implicit TLS
 * (smtps://), the server's certificate verified against CA:
 *   bench_curl_tls big PORT FILE CA          one message of FILE (libcurl
 *                                            doubles the periods itself)
 *   bench_curl_tls handshakes PORT COUNT CA  COUNT times: a new easy handle
 *                                            that connects, shakes hands,
 *                                            reads the greeting and sends
 *                                            EHLO (CURLOPT_CONNECT_ONLY);
 *                                            then QUIT and its reply through
 *                                            curl_easy_send/recv (libcurl's
 *                                            clean-up of such a handle only
 *                                            closes it)
 * Prints "seconds S", timed from the first connect to the last reply. */
#include <curl/curl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

struct Source {
    const char *data;
    size_t size;
    size_t offset;
};

static size_t Read(char *out, size_t size, size_t count, void *user)
{
    struct Source *source = user;
    size_t room = size * count;
    size_t left = source->size - source->offset;
    size_t n = left < room ? left : room;
    memcpy(out, source->data + source->offset, n);
    source->offset += n;
    return n;
}

static char *ReadWhole(const char *path, size_t *size)
{
    FILE *f = fopen(path, "rb");
    if (!f || fseek(f, 0, SEEK_END) != 0) {
        fprintf(stderr, "bench_curl_tls: cannot read %s\n", path);
        exit(1);
    }
    long length = ftell(f);
    rewind(f);
    char *data = malloc((size_t)length + 1);
    if (!data || fread(data, 1, (size_t)length, f) != (size_t)length) {
        fprintf(stderr, "bench_curl_tls: cannot read %s\n", path);
        exit(1);
    }
    fclose(f);
    *size = (size_t)length;
    return data;
}

static double Now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* An easy handle for smtps://127.0.0.1:PORT, TLS 1.3, verifying against CA. */
static CURL *NewHandle(const char *port, const char *caFile)
{
    CURL *curl = curl_easy_init();
    char url[64];
    snprintf(url, sizeof(url), "smtps://127.0.0.1:%s/client.test", port);
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile);
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, (long)CURL_SSLVERSION_TLSv1_3);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    return curl;
}

static void Perform(CURL *curl)
{
    CURLcode result = curl_easy_perform(curl);
    if (result != CURLE_OK) {
        fprintf(stderr, "bench_curl_tls: %s\n", curl_easy_strerror(result));
        exit(1);
    }
}

/* QUIT on a handle that CURLOPT_CONNECT_ONLY left connected, and the wait
 * for the server's reply. */
static void Quit(CURL *curl)
{
    curl_socket_t fd;
    if (curl_easy_getinfo(curl, CURLINFO_ACTIVESOCKET, &fd) != CURLE_OK) {
        fprintf(stderr, "bench_curl_tls: no socket\n");
        exit(1);
    }
    size_t sent = 0;
    while (sent < 6) {
        size_t n = 0;
        CURLcode result = curl_easy_send(curl, "QUIT\r\n" + sent, 6 - sent, &n);
        if (result != CURLE_OK && result != CURLE_AGAIN) {
            fprintf(stderr, "bench_curl_tls: QUIT: %s\n", curl_easy_strerror(result));
            exit(1);
        }
        sent += n;
        if (result == CURLE_AGAIN) {
            struct pollfd p = {fd, POLLOUT, 0};
            poll(&p, 1, 10000);
        }
    }
    char reply[512];
    size_t have = 0;
    while (have < 2 || memcmp(reply + have - 2, "\r\n", 2) != 0) {
        size_t n = 0;
        CURLcode result = curl_easy_recv(curl, reply + have, sizeof(reply) - have, &n);
        if (result == CURLE_AGAIN) {
            struct pollfd p = {fd, POLLIN, 0};
            poll(&p, 1, 10000);
            continue;
        }
        if (result != CURLE_OK || n == 0 || (have += n) == sizeof(reply)) {
            fprintf(stderr, "bench_curl_tls: no reply to QUIT\n");
            exit(1);
        }
    }
    if (strncmp(reply, "221", 3) != 0) {
        fprintf(stderr, "bench_curl_tls: QUIT answered %.3s\n", reply);
        exit(1);
    }
}

int main(int argc, char **argv)
{
    int big = argc == 5 && strcmp(argv[1], "big") == 0;
    int handshakes = argc == 5 && strcmp(argv[1], "handshakes") == 0;
    if (!big && !handshakes) {
        fprintf(stderr, "usage: bench_curl_tls big PORT FILE CA | handshakes PORT COUNT CA\n");
        return 2;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    double seconds;
    if (big) {
        struct Source source = {0};
        char *data = ReadWhole(argv[3], &source.size);
        source.data = data;
        struct curl_slist *recipients = curl_slist_append(NULL, "<sink@server.test>");
        double start = Now();
        CURL *curl = NewHandle(argv[2], argv[4]);
        curl_easy_setopt(curl, CURLOPT_MAIL_FROM, "<bench@client.test>");
        curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, Read);
        curl_easy_setopt(curl, CURLOPT_READDATA, &source);
        Perform(curl);
        seconds = Now() - start;
        curl_easy_cleanup(curl);
        curl_slist_free_all(recipients);
        free(data);
    } else {
        long count = atol(argv[3]);
        CURL *first = NewHandle(argv[2], argv[4]); /* warm-up, as bench_tls does */
        curl_easy_setopt(first, CURLOPT_CONNECT_ONLY, 1L);
        Perform(first);
        Quit(first);
        curl_easy_cleanup(first);
        double start = Now();
        for (long i = 0; i < count; ++i) {
            CURL *curl = NewHandle(argv[2], argv[4]);
            curl_easy_setopt(curl, CURLOPT_CONNECT_ONLY, 1L);
            Perform(curl);
            Quit(curl);
            curl_easy_cleanup(curl);
        }
        seconds = Now() - start;
    }
    curl_global_cleanup();
    printf("seconds %.6f\n", seconds);
    return 0;
}
