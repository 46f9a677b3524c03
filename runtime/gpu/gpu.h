#pragma once
// GPU command processing: what start-up and the main loop reach.
#include "host/types.h"

// Counters of the command processor.
struct GpuCounters {
  u64 submits;
  u64 merged_draws;
  u64 compute_launches;
  u64 dma_launches;
  u64 draws;
};
extern GpuCounters gpu_counters;

void gpu_init();
// Registers the nvdrv services.
void nvdrv_init();

// What GPU memory and the syncpoints ask of the renderer. Start-up fills the
// table before any guest thread runs; a null entry means no renderer there.
struct GpuRendererHooks {
  // Around every change of the GPU address space.
  void (*map_begin)(u64 va, u64 size);
  void (*map_end)(u64 va, u64 size);
  // After every syncpoint increment, before the events are checked.
  void (*syncpoint_incremented)();
  // Whether compute output is on its way back into guest memory; when it is,
  // reads first wait for the part overlapping their range.
  i32 (*compute_output_pending)();
  void (*compute_wait_overlap)(u64 va, u64 size);
};
void gpu_set_renderer_hooks(const GpuRendererHooks& hooks);
const GpuRendererHooks& gpu_renderer_hooks();

// Hands a list of GPFIFO entries to the command processor: waits for the
// wait fence (wait_id -1: none), runs the entries, then increments the
// syncpoint `increments` times.
void gpu_submit(const u64* entries, u32 count, u32 syncpoint_id, u32 increments, i32 wait_id, u32 wait_value);
