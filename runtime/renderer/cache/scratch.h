#pragma once
// Temporary buffers of the cache's copies between GL and guest memory (seeds,
// write-backs, reloads, the buffer cache's bounce buffer). Tests can make
// them fail to reach the paths that survive it.
#include <cstddef>

#include "host/types.h"

void* gpu_scratch_alloc(u64 bytes);
void* gpu_scratch_realloc(void* p, u64 bytes);
void gpu_scratch_free(void* p);

// Tests: the next `count` allocations fail (0: none do).
void gpu_scratch_fail_for_test(u32 count);
