#pragma once
// The state the compute files share: the read-back's two staging sets, the
// hooks and the counters. GPU thread only.
#include "renderer/draw/compute.h"

struct StagingSet {
  u32 buffer;  // GL buffer, made once
  u64 capacity;
  u64 used;
  ReadbackRange ranges[readback_max_ranges];
  u32 count;
};

struct ComputeReadback {
  StagingSet sets[2];
  u32 collecting;  // index of the collecting set; the other is in flight
  void* fence;     // of the set in flight, null when none
  u64 fence_start;
  i32 writing_back;
  u32 epoch;
  u64 output_low = ~0ull, output_high = 0;
};
extern ComputeReadback compute_readback;

extern ComputeHooks compute_hooks;

i32 compute_on_gpu_thread();
u64 compute_now_ns();
u32 compute_collected_count();
void compute_readback_reset();
void compute_held_reset();
u32 gpu_cs_held_published();
