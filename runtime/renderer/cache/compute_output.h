#pragma once
// What the buffer cache asks of compute dispatch and write tracking.
// Stand-ins until those land: no compute output is ever pending, the compute
// epoch never moves and write tracking is not active.
#include "host/types.h"

// Compute output on its way back into guest memory.
i32 gpu_compute_output_pending();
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
