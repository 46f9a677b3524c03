// Stand-ins until the command processor lands.
#include "gpu/gpu.h"
#include "gpu/syncpoints.h"

GpuCounters gpu_counters = {};

void gpu_init() {}
void nvdrv_init() {}

// Waits the wait fence, skips the command words and keeps the fences moving.
void gpu_submit(const u64*, u32, u32 syncpoint_id, u32 increments, i32 wait_id, u32 wait_value) {
  __atomic_fetch_add(&gpu_counters.submits, 1, __ATOMIC_RELAXED);
  if (wait_id != -1) nvdrv_syncpoint_wait(static_cast<u32>(wait_id), wait_value, 2'000'000'000);
  for (u32 i = 0; i < increments; i++) nvdrv_syncpoint_increment(syncpoint_id);
}
