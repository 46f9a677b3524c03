#pragma once
// What the nvdrv devices share: the ioctl buffer's fields, the nvdrv lock,
// the one-time log lines and the event of a slot.
#include <atomic>
#include <cstring>

#include "host/host.h"
#include "host/types.h"
#include "kernel/kernel.h"

// Guards the file table's slot search, nvmap creation, the address-space
// mapping table, the ioctl log filter and the creation of slot events. Never
// held while a GPU mapping changes.
extern HostLock nvdrv_lock;

inline u32 nv_get32(const u8* buffer, u64 offset) {
  u32 v;
  std::memcpy(&v, buffer + offset, 4);
  return v;
}
inline u64 nv_get64(const u8* buffer, u64 offset) {
  u64 v;
  std::memcpy(&v, buffer + offset, 8);
  return v;
}
inline void nv_put32(u8* buffer, u64 offset, u32 v) { std::memcpy(buffer + offset, &v, 4); }
inline void nv_put64(u8* buffer, u64 offset, u64 v) { std::memcpy(buffer + offset, &v, 8); }

// True for the first `limit` calls with this counter, from any thread.
inline bool nv_log_first(std::atomic<u32>& counter, u32 limit) {
  return counter.load(std::memory_order_relaxed) < limit && counter.fetch_add(1, std::memory_order_relaxed) < limit;
}

// The event of slot & 0x3F, created (named `name`) and kept for the life of
// the process when the slot has none.
KernelEvent* nvdrv_slot_event(u32 slot, const char* name);

// Each device file's own part of nvdrv_reset_for_test.
void nvmap_reset_for_test();
void nvdrv_as_reset_for_test();
void nvdrv_ctrl_reset_for_test();
void video_reset_for_test();
