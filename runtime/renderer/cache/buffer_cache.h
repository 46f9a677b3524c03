#pragma once
// One GL buffer per guest range (GPU address and size) for the vertex, index
// and read-only storage buffers of draws, uploaded again only when the range
// proves changed: compute write-back stamps, write tracking, unchanged
// streaks, a sampled hash and at last a full hash. GPU thread only.
#include <atomic>

#include "host/types.h"

struct BufferCacheEntry {
  u64 gpu_address;
  u64 size;
  u64 content_hash;   // of the data uploaded last; all ones after a GPU copy
  u64 guest_address;  // where the data was contiguous at the last validation, else 0
  u32 used_submit;
  i32 submits_used;   // distinct submits that used it; stops at all ones
  u32 gl_buffer;
  BufferCacheEntry* next;
  u32 unchanged_count;  // full validations in a row that found the same hash
  u32 verified_submit;
  u32 compute_epoch;
  u64 sampled_hash;
  u32 sampled_submit;
};

inline constexpr u32 buffer_chain_count = 2048;
extern BufferCacheEntry* gpu_buffer_chains[buffer_chain_count];

// The submits the GPU thread has started; start-up points it at the
// thread's counter.
void gpu_buffer_cache_set_submit_counter(const std::atomic<u32>* counter);
u32 gpu_buffer_cache_submit_now();

// The GPU thread's submit number (0 without a counter).
u32 gpu_buffer_cache_submit();

u32 gpu_buffer_chain(u64 address, u64 size);
// The buffer of [address, + size), bound to `target` (GL_ARRAY_BUFFER,
// GL_ELEMENT_ARRAY_BUFFER, GL_SHADER_STORAGE_BUFFER); 0 when the bounce
// buffer for a range not contiguous in guest memory cannot grow.
u32 gpu_buffer_get(u32 target, u64 address, u64 size);

// Tests: every entry freed (the GL buffers are left to the test's table),
// the counters and the cached switch back at their start.
void gpu_buffer_cache_reset_for_test();
