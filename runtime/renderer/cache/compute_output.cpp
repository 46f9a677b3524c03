/*
 * Forwards questions about compute results to the installed hooks, with 0 or no action where a
 * hook is null, and keeps the pending flag apart as an atomic.
 */
#include "renderer/cache/compute_output.h"

#include <atomic>

namespace {
ComputeOutputHooks hooks = {};
std::atomic<i32> output_pending{0};
}  // namespace

void gpu_compute_output_set_hooks(const ComputeOutputHooks& h) { hooks = h; }

// Acquire pairs with the setter's release: a reader that sees the new value also sees what was
// written before it.
i32 gpu_compute_output_pending() { return output_pending.load(std::memory_order_acquire); }
void gpu_compute_output_set_pending(i32 pending) { output_pending.store(pending, std::memory_order_release); }

i32 gpu_compute_output_lookup(u64 va, u64 size, u32* buffer, u64* offset) {
  return hooks.lookup ? hooks.lookup(va, size, buffer, offset) : 0;
}
void gpu_compute_output_wait_overlap(u64 va, u64 size) {
  if (hooks.wait_overlap) hooks.wait_overlap(va, size);
}
u32 gpu_compute_epoch() { return hooks.epoch ? hooks.epoch() : 0; }
i32 gpu_compute_pages_written_since(u64 va, u64 size, u32 epoch) {
  return hooks.pages_written_since ? hooks.pages_written_since(va, size, epoch) : 0;
}
