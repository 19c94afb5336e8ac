/* bench_common.h - what the bare benchmark clients share: failing with the
 * program's name (and on Windows the thread's last error), a monotonic clock
 * in seconds, and a whole file read into memory (with a few spare bytes
 * behind it). Define BENCH_PROGRAM to the program's name before including
 * it; on Windows include winsock2.h before it. */
#ifndef FV_BENCH_COMMON_H
#define FV_BENCH_COMMON_H

#include <stdio.h>
#include <stdlib.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <time.h>
#endif

static void Die(const char *what)
{
#ifdef _WIN32
    fprintf(stderr, BENCH_PROGRAM ": %s (error %lu)\n", what, (unsigned long)GetLastError());
#else
    fprintf(stderr, BENCH_PROGRAM ": %s\n", what);
#endif
    exit(1);
}

static double Now(void)
{
#ifdef _WIN32
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return (double)count.QuadPart / (double)frequency.QuadPart;
#else
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
#endif
}

static char *ReadWhole(const char *path, size_t *size)
{
    FILE *f = fopen(path, "rb");
    if (!f || fseek(f, 0, SEEK_END) != 0)
        Die("cannot read the message file");
    long length = ftell(f);
    rewind(f);
    char *data = malloc((size_t)length + 8);
    if (!data || fread(data, 1, (size_t)length, f) != (size_t)length)
        Die("cannot read the message file");
    fclose(f);
    *size = (size_t)length;
    return data;
}

#endif
