/* bench_curl.c - the benchmark's libcurl client: the same messages as
 * bench_ours, sent with one reused easy handle (so one connection serves
 * every message), libcurl doing the period doubling itself.
 *   bench_curl small PORT COUNT FILE   seconds for COUNT messages of FILE
 *   bench_curl big PORT FILE           seconds for one message of FILE
 * Prints "seconds S". */
#include <curl/curl.h>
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
        fprintf(stderr, "bench_curl: cannot read %s\n", path);
        exit(1);
    }
    long length = ftell(f);
    rewind(f);
    char *data = malloc((size_t)length + 1);
    if (!data || fread(data, 1, (size_t)length, f) != (size_t)length) {
        fprintf(stderr, "bench_curl: cannot read %s\n", path);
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

static void Perform(CURL *curl, struct Source *source)
{
    source->offset = 0;
    CURLcode result = curl_easy_perform(curl);
    if (result != CURLE_OK) {
        fprintf(stderr, "bench_curl: %s\n", curl_easy_strerror(result));
        exit(1);
    }
}

int main(int argc, char **argv)
{
    int small = argc == 5 && strcmp(argv[1], "small") == 0;
    int big = argc == 4 && strcmp(argv[1], "big") == 0;
    if (!small && !big) {
        fprintf(stderr, "usage: bench_curl small PORT COUNT FILE | big PORT FILE\n");
        return 2;
    }
    struct Source source = {0};
    char *data = ReadWhole(small ? argv[4] : argv[3], &source.size);
    source.data = data;

    curl_global_init(CURL_GLOBAL_DEFAULT);
    double start = Now();
    CURL *curl = curl_easy_init();
    char url[64];
    snprintf(url, sizeof(url), "smtp://127.0.0.1:%s/client.test", argv[2]);
    struct curl_slist *recipients = curl_slist_append(NULL, "<sink@server.test>");
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_MAIL_FROM, "<bench@client.test>");
    curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
    curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(curl, CURLOPT_READFUNCTION, Read);
    curl_easy_setopt(curl, CURLOPT_READDATA, &source);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);

    if (small) {
        long count = atol(argv[3]);
        for (int i = 0; i < 20; ++i) /* warm-up, as bench_ours does; it also opens the connection */
            Perform(curl, &source);
        start = Now();
        for (long i = 0; i < count; ++i)
            Perform(curl, &source);
    } else {
        Perform(curl, &source);
    }
    double seconds = Now() - start;
    curl_easy_cleanup(curl);
    curl_slist_free_all(recipients);
    curl_global_cleanup();
    free(data);
    printf("seconds %.6f\n", seconds);
    return 0;
}
