#pragma once
// Syncpoints: 256 32-bit counters that finished GPU work increments and that
// the game, vi and the renderer wait on; and the 64 event slots through which
// a syncpoint reaching a threshold signals an event.
//
// Lock order: the syncpoint lock is never held while another is taken; the
// event spin lock is taken after it is released, and the event operations
// (which take the kernel lock) run inside the spin lock.
#include "host/types.h"

inline constexpr u32 syncpoint_count = 256;  // an id is always used as id & 0xFF
inline constexpr u32 syncpoint_first_id = 20;
inline constexpr u32 syncpoint_id_end = 192;  // ids 20..191 are handed out, then 20 again
inline constexpr u32 nv_event_slot_count = 64;
inline constexpr u32 nv_result_timed_out = 5;

// Reached when (int32)(value - threshold) >= 0, so the test holds across the wrap.
inline bool syncpoint_reached(u32 value, u32 threshold) { return static_cast<i32>(value - threshold) >= 0; }

u32 nvdrv_syncpoint_read(u32 id);
// The highest value promised to the game by submissions.
u32 nvdrv_syncpoint_read_max(u32 id);
// Wakes every waiter, then runs the renderer's hook and the event check.
void nvdrv_syncpoint_increment(u32 id);
// 1 reached, 0 timed out. A time-out of 0 only polls; negative waits forever.
i32 nvdrv_syncpoint_wait(u32 id, u32 threshold, i64 timeout_ns);
// Ids 20..191 in turn, then 20 again; never freed. Safe from any thread.
u32 nvdrv_syncpoint_alloc();
// Promises `increments` more: the maximum is raised to the current value when
// it lags, then grows by increments. Answers the fence (the new maximum).
u32 nvdrv_syncpoint_reserve(u32 id, u32 increments);

// A channel's submission on its syncpoint: flags bit 1 adds 2 increments,
// bit 8 the fence value as increments; bit 0 makes the work wait for
// {fence_id, fence_value} first. Reserves the increments, hands the entries
// to gpu_submit and answers the fence.
u32 nvdrv_submit_gpfifo(u32 syncpoint_id, const u64* entries, u32 count, u32 flags, u32 fence_id, u32 fence_value);

// ---- Event slots ----
// A slot holds an event of the kernel's, opaque here: the owner of the events
// installs them and the two operations on them.
struct NvEventOps {
  void (*signal)(void* event);
  void (*clear)(void* event);
};
void nvdrv_events_set_ops(const NvEventOps& ops);
// The slot's event (slot & 0x3F), or null.
void* nvdrv_event_get(u32 slot);
void nvdrv_event_set(u32 slot, void* event);
// Clears the slot's event and arms it for {syncpoint, threshold}, then checks
// the events, so a threshold reached before the arm still signals. 0 when the
// slot has no event: nothing is armed.
i32 nvdrv_event_arm(u32 slot, u32 syncpoint_id, u32 threshold);
// Disarms and signals the slot's event. 0 when the slot has none.
i32 nvdrv_event_signal(u32 slot);
// Every armed slot whose syncpoint has reached its threshold is disarmed and
// its event signalled, slots 0 to 63 in order.
void nvdrv_events_check();
i32 nvdrv_event_armed(u32 slot);

// The control device's EventWait (may_block 1) and EventWaitAsync (0): the
// word answered at +12 and the nv result. Reached: the current value and 0.
// Otherwise the slot (slot_word & 0x3F) is armed and the answer is
// slot | 0x10000000 | id << 16 with result 5.
struct NvEventWaitAnswer {
  u32 word;
  u32 nv_result;
};
NvEventWaitAnswer nvdrv_event_wait(u32 syncpoint_id, u32 threshold, i32 timeout_ms, u32 slot_word, i32 may_block);

// Tests only: every value, maximum and slot back at the start, no operations;
// and one syncpoint's value and maximum set directly.
void nvdrv_syncpoints_reset_for_test();
void nvdrv_syncpoint_set_for_test(u32 id, u32 value, u32 max = 0);
