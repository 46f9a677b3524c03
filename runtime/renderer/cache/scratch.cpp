/*
 * Wraps malloc, realloc and free, with a countdown that makes the next allocations return null on
 * request.
 */
#include "renderer/cache/scratch.h"

#include <cstdlib>

namespace {
u32 failures_left = 0;

bool fail_now() {
  if (!failures_left) return false;
  failures_left--;
  return true;
}
}  // namespace

void* gpu_scratch_alloc(u64 bytes) {
  if (fail_now() || bytes > SIZE_MAX) return nullptr;
  // Zero bytes become one, so null means failure.
  return std::malloc(bytes ? static_cast<size_t>(bytes) : 1);
}

void* gpu_scratch_realloc(void* p, u64 bytes) {
  // On failure the old block stays valid and the caller's.
  if (fail_now() || bytes > SIZE_MAX) return nullptr;
  return std::realloc(p, bytes ? static_cast<size_t>(bytes) : 1);
}

void gpu_scratch_free(void* p) { std::free(p); }

void gpu_scratch_fail_for_test(u32 count) { failures_left = count; }
