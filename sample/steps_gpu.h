#pragma once
// What the GPU steps of other files use of the nvdrv session that
// steps_nvdrv.cpp opens: the command buffer and the semaphore page mapped
// into the GPU's address space, the channel and its submits.
#include "steps.h"

namespace sample {

struct GpuSession {
  u64 command_address;  // guest address of the 1 MiB command buffer
  u64 command_va;       // its GPU address
  u64 semaphore_address;
  u64 semaphore_va;
  bool renderer;  // the renderer's clears answered: the GPU steps run
};
GpuSession gpu_session();
// Submits `words` command words from the start of the command buffer with
// two increments: the fence, or false when the submit failed.
bool gpu_submit_commands(GuestContext* ctx, u32 words, u32* id, u32* fence);
// SyncptWait on the fence (2 s): true when it was reached.
bool gpu_wait_fence(GuestContext* ctx, u32 id, u32 fence);

// The compute launch and the refused one (steps_compute.cpp).
void step_gpu_compute(GuestContext* ctx, u64 pc);

}  // namespace sample
