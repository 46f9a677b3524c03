/*
 * Keeps the syncpoint values and the highest values promised, lets threads sleep until a threshold
 * is reached, and signals events for waits that do not block. A submission reserves its increments
 * before the work is handed over; each later increment changes the value under the syncpoint lock,
 * wakes the sleepers, then runs the event check. An event wait first tests the value, may block,
 * and otherwise arms a slot for that check to find. Values are changed under one lock and slots
 * under a separate spin lock, taken one after the other.
 */
#include "gpu/syncpoints.h"

#include <atomic>

#include "host/host.h"
#include "gpu/gpu.h"

namespace {

struct SyncpointState {
  // Written under the lock, read without it.
  std::atomic<u32> value[syncpoint_count] = {};
  std::atomic<u32> max[syncpoint_count] = {};
  HostLock lock;
  HostCond cond;  // every increment wakes all waiters
  SyncpointState() {
    host_lock_init(&lock);
    host_cond_init(&cond);
  }
};

SyncpointState& state() {
  // Built on first use, so the lock and condition are initialised before any caller touches them.
  static SyncpointState s;
  return s;
}

std::atomic<u64> allocations{0};

struct NvEventSlot {
  void* event;
  u32 syncpoint_id;
  u32 threshold;
  u32 armed;
};

NvEventSlot slots[nv_event_slot_count];
NvEventOps event_ops = {};
std::atomic<i32> event_lock{0};

void event_lock_take() {
  // The inner loop only reads, so waiting threads do not keep pulling the cache line from the
  // holder; the exchange is retried once the lock looks free.
  while (event_lock.exchange(1, std::memory_order_acquire))
    while (event_lock.load(std::memory_order_relaxed)) __builtin_ia32_pause();
}
void event_lock_release() { event_lock.store(0, std::memory_order_release); }

NvEventSlot& slot_of(u32 slot) { return slots[slot & (nv_event_slot_count - 1)]; }

}  // namespace

u32 nvdrv_syncpoint_read(u32 id) { return state().value[id & 0xFF].load(std::memory_order_relaxed); }

u32 nvdrv_syncpoint_read_max(u32 id) { return state().max[id & 0xFF].load(std::memory_order_relaxed); }

void nvdrv_syncpoint_increment(u32 id) {
  SyncpointState& s = state();
  // Waiters test the value and go to sleep under this lock; without it an increment could fall
  // between the two and its wake-up be lost.
  host_lock(&s.lock);
  s.value[id & 0xFF].fetch_add(1, std::memory_order_relaxed);
  host_cond_broadcast(&s.cond);
  host_unlock(&s.lock);
  if (auto hook = gpu_renderer_hooks().syncpoint_incremented) hook();
  nvdrv_events_check();
}

i32 nvdrv_syncpoint_wait(u32 id, u32 threshold, i64 timeout_ns) {
  SyncpointState& s = state();
  const std::atomic<u32>& value = s.value[id & 0xFF];
  host_lock(&s.lock);
  const u64 start = host_time_ns();
  i32 reached = 1;
  while (!syncpoint_reached(value.load(std::memory_order_relaxed), threshold)) {
    if (timeout_ns == 0) {
      reached = 0;
      break;
    }
    if (timeout_ns < 0) {
      host_cond_wait_ns(&s.cond, &s.lock, -1);
      continue;
    }
    // Counted from the start, because increments of other syncpoints also wake this thread and
    // must not restart its time-out.
    const u64 waited = host_time_ns() - start;
    if (waited >= static_cast<u64>(timeout_ns)) {
      reached = 0;
      break;
    }
    host_cond_wait_ns(&s.cond, &s.lock, timeout_ns - static_cast<i64>(waited));
  }
  host_unlock(&s.lock);
  return reached;
}

u32 nvdrv_syncpoint_alloc() {
  const u64 n = allocations.fetch_add(1, std::memory_order_relaxed);
  return syncpoint_first_id + static_cast<u32>(n % (syncpoint_id_end - syncpoint_first_id));
}

u32 nvdrv_syncpoint_reserve(u32 id, u32 increments) {
  SyncpointState& s = state();
  host_lock(&s.lock);
  const u32 value = s.value[id & 0xFF].load(std::memory_order_relaxed);
  u32 max = s.max[id & 0xFF].load(std::memory_order_relaxed);
  // The signed difference holds across the wrap. With value 10, maximum 4 and 2 increments, the
  // maximum is raised to 10 and the fence is 12.
  if (static_cast<i32>(max - value) < 0) max = value;
  max += increments;
  s.max[id & 0xFF].store(max, std::memory_order_relaxed);
  host_unlock(&s.lock);
  return max;
}

u32 nvdrv_submit_gpfifo(u32 syncpoint_id, const u64* entries, u32 count, u32 flags, u32 fence_id, u32 fence_value) {
  // Flags of 0x102 with a fence value of 3 give 2 + 3 = 5 increments.
  const u32 increments = (flags & 2) + ((flags & 0x100) ? fence_value : 0);
  const i32 wait_id = (flags & 1) ? static_cast<i32>(fence_id) : -1;
  // Reserved first, so the maximum already covers this work when it starts to increment.
  const u32 fence = nvdrv_syncpoint_reserve(syncpoint_id, increments);
  gpu_submit(entries, count, syncpoint_id, increments, wait_id, fence_value);
  return fence;
}

void nvdrv_events_set_ops(const NvEventOps& ops) {
  event_lock_take();
  event_ops = ops;
  event_lock_release();
}

void* nvdrv_event_get(u32 slot) {
  event_lock_take();
  void* event = slot_of(slot).event;
  event_lock_release();
  return event;
}

void nvdrv_event_set(u32 slot, void* event) {
  event_lock_take();
  slot_of(slot).event = event;
  event_lock_release();
}

i32 nvdrv_event_armed(u32 slot) {
  event_lock_take();
  const i32 armed = slot_of(slot).armed != 0;
  event_lock_release();
  return armed;
}

i32 nvdrv_event_arm(u32 slot, u32 syncpoint_id, u32 threshold) {
  NvEventSlot& s = slot_of(slot);
  event_lock_take();
  if (!s.event) {
    event_lock_release();
    return 0;
  }
  // Clearing comes before arming and under the same lock, so it cannot wipe out a signal meant for
  // this arm.
  if (event_ops.clear) event_ops.clear(s.event);
  s.syncpoint_id = syncpoint_id;
  s.threshold = threshold;
  s.armed = 1;
  // nvdrv_events_check takes this lock itself and would spin for ever if it were still held.
  event_lock_release();
  // An increment between the caller's test and the arm found nothing armed.
  nvdrv_events_check();
  return 1;
}

i32 nvdrv_event_signal(u32 slot) {
  NvEventSlot& s = slot_of(slot);
  event_lock_take();
  const i32 had_event = s.event != nullptr;
  if (had_event) {
    s.armed = 0;
    if (event_ops.signal) event_ops.signal(s.event);
  }
  event_lock_release();
  return had_event;
}

void nvdrv_events_check() {
  event_lock_take();
  for (NvEventSlot& s : slots) {
    if (s.armed && syncpoint_reached(nvdrv_syncpoint_read(s.syncpoint_id), s.threshold)) {
      // Disarmed at the first match, so one arm gives one signal here however far the value goes
      // on.
      s.armed = 0;
      if (event_ops.signal) event_ops.signal(s.event);
    }
  }
  event_lock_release();
}

NvEventWaitAnswer nvdrv_event_wait(u32 syncpoint_id, u32 threshold, i32 timeout_ms, u32 slot_word, i32 may_block) {
  if (syncpoint_reached(nvdrv_syncpoint_read(syncpoint_id), threshold))
    return {nvdrv_syncpoint_read(syncpoint_id), 0};
  if (may_block && timeout_ms != 0) {
    const i64 timeout_ns = timeout_ms < 0 ? -1 : static_cast<i64>(timeout_ms) * 1000000;
    if (nvdrv_syncpoint_wait(syncpoint_id, threshold, timeout_ns)) return {nvdrv_syncpoint_read(syncpoint_id), 0};
  }
  const u32 slot = slot_word & (nv_event_slot_count - 1);
  nvdrv_event_arm(slot, syncpoint_id, threshold);
  // Slot 3 and id 20 give 0x10140003.
  return {slot | 0x10000000u | (syncpoint_id << 16), nv_result_timed_out};
}

void nvdrv_syncpoints_reset_for_test() {
  SyncpointState& s = state();
  host_lock(&s.lock);
  for (u32 i = 0; i < syncpoint_count; i++) {
    s.value[i].store(0, std::memory_order_relaxed);
    s.max[i].store(0, std::memory_order_relaxed);
  }
  host_unlock(&s.lock);
  allocations.store(0, std::memory_order_relaxed);
  event_lock_take();
  for (NvEventSlot& slot : slots) slot = {};
  event_ops = {};
  event_lock_release();
}

void nvdrv_syncpoint_set_for_test(u32 id, u32 value, u32 max) {
  SyncpointState& s = state();
  // This wakes no sleeper and runs no event check, so waiters and armed slots do not react until
  // something else makes them look.
  host_lock(&s.lock);
  s.value[id & 0xFF].store(value, std::memory_order_relaxed);
  s.max[id & 0xFF].store(max, std::memory_order_relaxed);
  host_unlock(&s.lock);
}
