/* alloc_counter.c - counts the heap allocations of the whole process for the
 * benchmark client: malloc, calloc, realloc and the aligned forms are defined
 * here, in the program itself, so that every library of the process (the
 * SMTP library, its platform modules, the C++ run-time's operator new) calls
 * them; they count and hand on to the C library's own allocator. */
#define _GNU_SOURCE
#include "alloc_counter.h"

#include <errno.h>
#include <stddef.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t count, size_t size);
extern void *__libc_realloc(void *pointer, size_t size);
extern void *__libc_memalign(size_t alignment, size_t size);
extern void __libc_free(void *pointer);

static unsigned long long allocations;

unsigned long long AllocationCount(void)
{
    return __atomic_load_n(&allocations, __ATOMIC_RELAXED);
}

static void Count(void)
{
    __atomic_add_fetch(&allocations, 1, __ATOMIC_RELAXED);
}

void *malloc(size_t size)
{
    Count();
    return __libc_malloc(size);
}

void *calloc(size_t count, size_t size)
{
    Count();
    return __libc_calloc(count, size);
}

void *realloc(void *pointer, size_t size)
{
    Count();
    return __libc_realloc(pointer, size);
}

void *memalign(size_t alignment, size_t size)
{
    Count();
    return __libc_memalign(alignment, size);
}

void *aligned_alloc(size_t alignment, size_t size)
{
    Count();
    return __libc_memalign(alignment, size);
}

int posix_memalign(void **result, size_t alignment, size_t size)
{
    Count();
    void *pointer = __libc_memalign(alignment, size);
    if (!pointer)
        return ENOMEM;
    *result = pointer;
    return 0;
}

void free(void *pointer)
{
    __libc_free(pointer);
}
