#pragma once
// What the buffer cache asks of the compute read-back above it. The flag is
// kept here so every reader (guest threads through GPU memory too) pays one
// load; the rest goes through hooks start-up fills. Without them no output
// is ever pending and the compute epoch never moves.
#include "host/types.h"

struct ComputeOutputHooks {
  // The staging buffer and offset holding all of [va, + size), or 0.
  i32 (*lookup)(u64 va, u64 size, u32* buffer, u64* offset);
  void (*wait_overlap)(u64 va, u64 size);
  u32 (*epoch)();
  i32 (*pages_written_since)(u64 va, u64 size, u32 epoch);
};
void gpu_compute_output_set_hooks(const ComputeOutputHooks& hooks);

// Compute output on its way back into guest memory. Any thread.
i32 gpu_compute_output_pending();
// Set by the read-back (GPU thread).
void gpu_compute_output_set_pending(i32 pending);
// The staging buffer and offset holding all of [va, + size), or 0.
i32 gpu_compute_output_lookup(u64 va, u64 size, u32* buffer, u64* offset);
void gpu_compute_output_wait_overlap(u64 va, u64 size);
// Raised by every compute write-back.
u32 gpu_compute_epoch();
// Whether compute wrote pages of the range after that epoch.
i32 gpu_compute_pages_written_since(u64 va, u64 size, u32 epoch);

// Write tracking decided and on.
i32 gpu_write_tracking_active();
// Whether guest pages of the range were written after that submit.
i32 gpu_pages_written_since(u64 guest_address, u64 size, u32 submit);
