#pragma once
// State shared by hid's memory writer and its command handlers.
#include "host/host.h"
#include "host/types.h"
#include "kernel/kernel.h"
#include "services/hid/hid.h"

struct HidState {
  // Taken by the tick and by every change of npad 0 or of the events, so a
  // reconfiguration never interleaves with a push.
  HostLock lock = {PTHREAD_MUTEX_INITIALIZER};
  SharedMemory* shmem = nullptr;  // retained for the whole run
  u64 samples = 0;                // the first sample is number 1
  u32 style_set = 0x7F;
  KernelEvent* style_events[hid_npad_count] = {};
  // Values the game sets and reads back: joy hold type, the pair 127/128,
  // communication mode.
  u64 kept[3] = {};
};
extern HidState hid_state;
