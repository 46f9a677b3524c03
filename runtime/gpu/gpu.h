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
