// Guest-visible signals that follow GPU work (syncpoint increments,
// semaphore writes of up to 16 bytes, reductions), held in order while a
// compute read-back is in flight and performed right after its output
// reached guest memory, or after 4 s at the latest.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "gpu/gpfifo.h"
#include "gpu/gpu_memory.h"
#include "gpu/syncpoints.h"
#include "host/log.h"
#include "renderer/draw/compute.h"
#include "renderer/draw/compute_internal.h"

namespace {

HeldWrite held[held_write_slots];
u32 held_count = 0;
std::atomic<u32> held_published{0};  // held_count for reports from other threads
i32 no_sem_hold = -1;
int watchdog_lines = 0;
constexpr int max_watchdog_lines = 4;

void increment(u32 id) {
  if (compute_hooks.syncpoint_increment)
    compute_hooks.syncpoint_increment(id);
  else
    nvdrv_syncpoint_increment(id);
}

}  // namespace

u32 gpu_cs_held_count() { return held_count; }

HeldWrite* gpu_cs_hold_write() {
  if (!compute_readback.fence) return nullptr;
  if (held_count == held_write_slots) {
    gpu_compute_readback_finish(1);
    if (held_count == held_write_slots) gpu_cs_release_held_writes();
    if (!compute_readback.fence) return nullptr;
  }
  HeldWrite* slot = &held[held_count++];
  held_published.store(held_count, std::memory_order_relaxed);
  *slot = {};
  return slot;
}

HeldWrite* gpu_hold_slot() {
  // Guest threads reach here too (no renderer): they touch nothing.
  if (!compute_on_gpu_thread()) return nullptr;
  if (no_sem_hold < 0) no_sem_hold = std::getenv("ABL_NO_SEM_HOLD") ? 1 : 0;
  if (no_sem_hold) return nullptr;
  // Collected output gets its fence first, so there is something to wait for.
  if (compute_collected_count()) gpu_compute_sync();
  return gpu_cs_hold_write();
}

i32 gpu_hold_semaphore_write(u64 va, const void* bytes, u32 size) {
  if (size > sizeof(HeldWrite::data)) return 0;
  HeldWrite* slot = gpu_hold_slot();
  if (!slot) return 0;
  slot->kind = 1;
  slot->size_or_signed = static_cast<u8>(size);
  slot->address = va;
  std::memcpy(slot->data, bytes, size);
  return 1;
}

i32 gpu_hold_semaphore_reduce(u64 va, u32 operation, u32 operand, i32 is_signed) {
  HeldWrite* slot = gpu_hold_slot();
  if (!slot) return 0;
  slot->kind = 2;
  slot->size_or_signed = is_signed ? 1 : 0;
  slot->id_or_op = operation;
  slot->count_or_operand = operand;
  slot->address = va;
  return 1;
}

void gpu_syncpoint_increment(u32 id) {
  if (!compute_on_gpu_thread()) {
    increment(id);
    return;
  }
  if (compute_collected_count()) gpu_compute_sync();
  gpu_hold_syncpoint_increments(id, 1);
}

void gpu_hold_syncpoint_increments(u32 syncpoint, u32 increments) {
  if (!increments) return;
  if (HeldWrite* slot = gpu_cs_hold_write()) {
    slot->kind = 0;
    slot->id_or_op = syncpoint;
    slot->count_or_operand = increments;
    return;
  }
  for (u32 i = 0; i < increments; i++) increment(syncpoint);
}

void gpu_cs_release_held_writes() {
  // A write below may read GPU memory and finish the read-back, which
  // releases again: the list is taken whole first.
  HeldWrite list[held_write_slots];
  const u32 count = held_count;
  std::memcpy(list, held, sizeof(HeldWrite) * count);
  held_count = 0;
  held_published.store(0, std::memory_order_relaxed);
  for (u32 i = 0; i < count; i++) {
    const HeldWrite& w = list[i];
    switch (w.kind) {
      case 0:
        for (u32 n = 0; n < w.count_or_operand; n++) increment(w.id_or_op);
        break;
      case 1:
        gpu_write(w.address, w.data, w.size_or_signed);
        break;
      default:
        gpu_semaphore_reduce(w.address, w.id_or_op, w.count_or_operand, w.size_or_signed);
        break;
    }
  }
}

void gpu_cs_readback_timeout() {
  if (!compute_readback.fence || !held_count) return;
  if (compute_now_ns() - compute_readback.fence_start < readback_wait_ns) return;
  if (watchdog_lines++ < max_watchdog_lines)
    log_printf(1, "gpu: compute readback in flight for 4 s, letting %d held fence write(s) go\n",
               static_cast<int>(held_count));
  gpu_cs_release_held_writes();
}

u32 gpu_cs_held_published() { return held_published.load(std::memory_order_relaxed); }

void compute_held_reset() {
  held_count = 0;
  held_published.store(0, std::memory_order_relaxed);
  no_sem_hold = -1;
  watchdog_lines = 0;
}
