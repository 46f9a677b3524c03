#pragma once
// The compute read-back and held writes, as the GPU thread's loop and its
// submits call them. Stand-ins until compute dispatch lands: no compute output
// is ever on its way back, so nothing waits and increments go out at once.
#include "host/types.h"

// The write tracking's step at the start of each submit.
void gpu_write_tracking_step();
// Before a submit waits for its fence: the read-back in flight, finished.
void gpu_compute_finish_before_wait();
// After a submit's commands: the read-back of what its compute launches wrote.
void gpu_compute_sync();
// The submit's syncpoint increments, held while compute output is on its way.
void gpu_hold_syncpoint_increments(u32 syncpoint, u32 increments);
// The loop's watchdog.
i32 gpu_cs_readback_pending();
void gpu_compute_readback_finish(i32 wait);
void gpu_cs_readback_timeout();
// A storage buffer a draw wrote, back into guest memory at `address`: only
// the words marked in the mask buffer (from word mask_first), or the whole
// buffer without one. Synchronous until compute dispatch lands.
void gpu_compute_queue_readback(u32 buffer, u32 size, u64 address, u32 mask_buffer, u32 mask_first);
