// Stand-ins until compute dispatch and the held writes land.
#include "gpu/syncpoints.h"
#include "renderer/draw/compute.h"

void gpu_write_tracking_step() {}
void gpu_compute_finish_before_wait() {}
void gpu_compute_sync() {}

void gpu_hold_syncpoint_increments(u32 syncpoint, u32 increments) {
  for (u32 i = 0; i < increments; i++) nvdrv_syncpoint_increment(syncpoint);
}

i32 gpu_cs_readback_pending() { return 0; }
void gpu_compute_readback_finish(i32) {}
void gpu_cs_readback_timeout() {}
