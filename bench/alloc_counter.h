/* alloc_counter.h - the number of heap allocations the process has made so
 * far (alloc_counter.c replaces the allocator's entry points to count them). */
#ifndef FV_BENCH_ALLOC_COUNTER_H
#define FV_BENCH_ALLOC_COUNTER_H

#ifdef __cplusplus
extern "C" {
#endif

unsigned long long AllocationCount(void);

#ifdef __cplusplus
}
#endif

#endif
