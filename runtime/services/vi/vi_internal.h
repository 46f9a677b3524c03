#pragma once
// State shared by vi's files.
#include "host/host.h"
#include "services/vi/vi.h"

struct ViState {
  // Guards every slot (the busy flags are what waits hang on).
  HostLock lock = {PTHREAD_MUTEX_INITIALIZER};
  HostCond buffer_cond;  // bound to `lock`
  VideoBufferSlot slots[vi_slot_count] = {};
  KernelEvent* vsync = nullptr;
  KernelEvent* buffer = nullptr;
  ViHooks hooks = {};
  ViPlatform platform = {};
};
extern ViState vi_state;

// The crop line's memory and the crop itself; written by the queuing thread.
void vi_crop_update(const PresentCrop& crop);
void vi_crop_reset();
void vi_present_reset();

// The host address of guest memory at `address`, with *size cut to the part
// inside the guest space (0 and null outside it).
const u8* vi_guest_source(u64 address, u64* size);
// "vi: presenting black frame ..." for the first 8 frames that had no buffer.
void vi_log_black_frame(u32 width, u32 height);
void vi_black_frame_reset();
