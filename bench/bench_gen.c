/* bench_gen.c - writes the benchmark's messages: a text of a given size in
 * CR LF lines of printable ASCII, about one line in sixteen starting with a
 * period, and the same text with those periods doubled (what goes on the
 * wire inside DATA, for the clients that send it as it is).
 * Usage: bench_gen SIZE TEXT_FILE STUFFED_FILE */
#include <stdio.h>
#include <stdlib.h>

static unsigned long long state = 88172645463325252ull;

static unsigned Next(unsigned n)
{
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return (unsigned)(state % n);
}

int main(int argc, char **argv)
{
    if (argc != 4) {
        fprintf(stderr, "usage: %s SIZE TEXT_FILE STUFFED_FILE\n", argv[0]);
        return 2;
    }
    size_t size = (size_t)strtoull(argv[1], NULL, 10);
    if (size < 64) {
        fprintf(stderr, "bench_gen: SIZE must be at least 64\n");
        return 2;
    }
    char *text = malloc(size);
    char *stuffed = malloc(size + size / 2 + 8);
    if (!text || !stuffed)
        return 1;

    static const char header[] = "From: bench@client.test\r\nTo: sink@server.test\r\nSubject: benchmark\r\n\r\n";
    size_t n = 0;
    for (const char *p = header; *p; ++p)
        text[n++] = *p;
    while (n < size) {
        size_t length = 40 + Next(61);
        if (n + length + 2 > size)
            length = size - n >= 2 ? size - n - 2 : 0;
        for (size_t i = 0; i < length; ++i)
            text[n + i] = (char)(i == 0 && Next(16) == 0 ? '.' : ' ' + 1 + Next(94));
        n += length;
        if (n + 2 <= size) {
            text[n++] = '\r';
            text[n++] = '\n';
        } else {
            while (n < size)
                text[n++] = 'x';
        }
    }

    size_t m = 0;
    int lineStart = 1;
    for (size_t i = 0; i < size; ++i) {
        if (lineStart && text[i] == '.')
            stuffed[m++] = '.';
        stuffed[m++] = text[i];
        lineStart = text[i] == '\n';
    }

    FILE *f = fopen(argv[2], "wb");
    FILE *g = fopen(argv[3], "wb");
    if (!f || !g || fwrite(text, 1, size, f) != size || fwrite(stuffed, 1, m, g) != m || fclose(f) != 0 ||
        fclose(g) != 0) {
        perror("bench_gen");
        return 1;
    }
    free(text);
    free(stuffed);
    return 0;
}
