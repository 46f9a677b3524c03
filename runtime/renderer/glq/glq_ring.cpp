// The ring, the GL thread and everything that waits for it.
#include <immintrin.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gl/gl_api.h"
#include "host/crash.h"
#include "host/host.h"
#include "host/log.h"
#include "renderer/glq/glq.h"
#include "renderer/glq/glq_queue.h"
#include "renderer/glq/glq_ring_state.h"
#include "renderer/glq/glq_table.h"

GlqRing glq_ring;

namespace {

// Rounds up to a multiple of 16: 0 stays 0, 1 gives 16, 16 stays 16. With the 24-byte header this
// keeps every record position a multiple of 8.
constexpr u64 round16(u64 x) { return (x + 15) & ~u64{15}; }

// Lives on the waiting caller's stack; the ring carries only its address, so it must stay put
// until done is set.
struct GlqSyncCall {
  GlqSyncFn fn;
  void* arg;
  std::atomic<u32> done;
};

// Rows are claimed from the front and keep their name until glq_stop_for_test, so the first null
// name ends the used part.
struct GlqWaitStat {
  std::atomic<const char*> name{nullptr};
  std::atomic<u64> count{0};
  std::atomic<u64> total{0};
};
// Once all 48 rows have names, waits under a further name are not counted.
GlqWaitStat wait_stats[48];

struct GlqWatchSlot {
  GLsync sync = nullptr;  // GL thread only
  std::atomic<u32> pass{0};
  std::atomic<u8> signalled{0};
};
// Indexed by pass modulo 64, so pass 70 takes over slot 6 from pass 6.
GlqWatchSlot watch_slots[64];
// Raised by glq_watch_fences_poll and lowered by the GL thread when every slot has been looked at.
std::atomic<u32> watch_poll_request{0};

GlqFenceProxy* fence_list = nullptr;  // GL thread only
// Mirrors whether fence_list is non-empty, for glq_status_text, which runs on other threads and
// must not read the list itself.
std::atomic<i32> fence_list_nonempty{0};

// Waits on plain loads between the exchanges, so waiting producers do not keep writing the shared
// cache line. glq_commit releases the lock.
void take_producer_lock() {
  while (glq_ring.producer_lock.exchange(1, std::memory_order_acquire) == 1) {
    while (glq_ring.producer_lock.load(std::memory_order_relaxed) == 1) _mm_pause();
  }
}

// A position at which `size` bytes lie contiguously, waiting while the GL
// thread has not yet consumed them; a filler closes the ring before a wrap.
u8* reserve(u64 size) {
  const u64 capacity = glq_ring.capacity;
  u32 failures = 0;
  for (;;) {
    u64 h = glq_ring.pending_head;
    u64 p = h % capacity;
    // A piece that does not fit before the end also costs the rest of the ring. With capacity
    // 1024, p 1000 and size 40, only 24 bytes are left: need is 64, the filler covers 24 and the
    // record starts at 0.
    const u64 need = p + size <= capacity ? size : (capacity - p) + size;
    // Both counters only grow, so their difference is the bytes in use. A full ring differs by
    // exactly capacity and an empty one by 0, so the two cannot be confused.
    if (h + need - glq_ring.tail.load(std::memory_order_acquire) > capacity) {
      // Pauses 65 times, then sleeps 0.2 ms per round. The producer lock stays held meanwhile, so
      // other producers wait as well.
      if (++failures <= 65) {
        _mm_pause();
      } else {
        host_sleep_ns(200000);
      }
      continue;
    }
    if (need != size) {
      // The header may run into the slack behind the end.
      auto* filler = reinterpret_cast<GlqRecord*>(glq_ring.buffer + p);
      // Reaches exactly to the end, so the GL thread's tail lands on a multiple of capacity and
      // the next record is read from offset 0.
      filler->size = static_cast<u32>(capacity - p);
      filler->heap = 0;
      filler->replay = glq_nop_callback;
      filler->payload = nullptr;
      h += capacity - p;
      p = 0;
    }
    // Changed only under the producer lock. The GL thread does not see these bytes until
    // glq_commit copies the value to committed_head.
    glq_ring.pending_head = h + size;
    return glq_ring.buffer + p;
  }
}

// The GL thread holds wake_lock from raising sleeping until its wait lets go of it, so a signal
// sent under the lock cannot fall between its last check and the wait. The wait's own time limit
// bounds any delay.
void glq_wake_gl_thread() {
  if (glq_ring.sleeping.load(std::memory_order_seq_cst)) {
    host_lock(&glq_ring.wake_lock);
    host_cond_signal(&glq_ring.wake_cond);
    host_unlock(&glq_ring.wake_lock);
  }
}

// The count spares the GL thread the lock when nobody sleeps in glq_wait_until.
void glq_wake_waiters() {
  if (glq_ring.waiter_count.load(std::memory_order_seq_cst) != 0) {
    host_lock(&glq_ring.waiter_lock);
    host_cond_broadcast(&glq_ring.waiter_cond);
    host_unlock(&glq_ring.waiter_lock);
  }
}

// An expired timeout and a failed wait both count as not signalled yet.
i32 signalled_answer(GLenum r) { return r == GL_ALREADY_SIGNALED || r == GL_CONDITION_SATISFIED; }

void glq_poll_fences() {
  const auto wait = glq_real<glq_row_glClientWaitSync>();
  if (!wait) return;
  for (GlqFenceProxy* f = fence_list; f; f = f->next) {
    // A proxy that has signalled is not asked about again, and one without a sync object has
    // nothing to ask.
    if (f->signalled.load(std::memory_order_relaxed) || !f->sync) continue;
    if (signalled_answer(wait(f->sync, 0, 0))) f->signalled.store(1, std::memory_order_release);
  }
}

// Flushes with each query, so a fence still sitting in the driver's command buffer can reach the
// GPU and signal.
void glq_poll_watch_fences() {
  const auto wait = glq_real<glq_row_glClientWaitSync>();
  for (GlqWatchSlot& slot : watch_slots) {
    // A missing glClientWaitSync skips the slots rather than returning early, so the request below
    // is still lowered and the poller does not wait out its 200 ms.
    if (!wait || !slot.sync || slot.signalled.load(std::memory_order_relaxed)) continue;
    if (signalled_answer(wait(slot.sync, GL_SYNC_FLUSH_COMMANDS_BIT, 0))) slot.signalled.store(1);
  }
  watch_poll_request.store(0, std::memory_order_release);
}

// Keeps the lock's answer, because the lock may be initialised while fn runs and must not be
// released by a thread that did not take it.
template <class Fn>
void under_driver_lock(Fn fn) {
  const i32 locked = glq_driver_lock();
  fn();
  if (locked) glq_driver_unlock();
}

// Replays everything up to one reading of the committed head as a batch, then looks again. With
// nothing queued it polls fences, spins briefly and finally sleeps.
void run_loop() {
  u64 records = 0;
  const u64 capacity = glq_ring.capacity;
  for (;;) {
    const u64 H = glq_ring.committed_head.load(std::memory_order_acquire);
    u64 T = glq_ring.tail.load(std::memory_order_relaxed);
    if (H == T) {
      // Looked at only when the ring is empty, so a stop still lets every committed record run.
      if (glq_ring.stop.load(std::memory_order_acquire)) return;
      if (fence_list) under_driver_lock(glq_poll_fences);
      if (watch_poll_request.load(std::memory_order_acquire)) under_driver_lock(glq_poll_watch_fences);
      // Chosen once: 15 microseconds on one or two CPUs, where spinning takes time from the
      // producer, otherwise 50.
      if (!glq_ring.idle_spin_ns) glq_ring.idle_spin_ns = host_cpu_count() <= 2 ? 15000 : 50000;
      const u64 start = host_time_ns();
      while (glq_ring.committed_head.load(std::memory_order_acquire) == T &&
             host_time_ns() - start < glq_ring.idle_spin_ns) {
        _mm_pause();
      }
      if (glq_ring.committed_head.load(std::memory_order_acquire) != T) continue;
      host_lock(&glq_ring.wake_lock);
      glq_ring.sleeping.store(1, std::memory_order_seq_cst);
      // A commit made before sleeping was raised may have sent no signal, so the head is checked
      // again before waiting.
      if (glq_ring.committed_head.load(std::memory_order_seq_cst) == T && !glq_ring.stop.load()) {
        // Waits at most 0.5 ms while fence proxies exist, so their signals are noticed soon, and 2
        // ms otherwise.
        host_cond_wait_ns(&glq_ring.wake_cond, &glq_ring.wake_lock, fence_list ? 500000 : 2000000);
      }
      glq_ring.sleeping.store(0, std::memory_order_relaxed);
      host_unlock(&glq_ring.wake_lock);
      continue;
    }
    // Held for the whole batch, so a compiling thread gets its turn between batches, not between
    // records.
    const i32 locked = glq_driver_lock();
    glq_ring.batch_start.store(host_time_ns(), std::memory_order_relaxed);
    while (T != H) {
      auto* record = reinterpret_cast<GlqRecord*>(glq_ring.buffer + T % capacity);
      glq_ring.current_replay.store(record->replay, std::memory_order_relaxed);
      record->replay(record->payload);
      // Freed right after the replay, so a replay function must not keep a pointer into its
      // payload.
      if (record->heap) free(record->payload);
      T += record->size;
      // Published after each record, which lets a producer waiting for room go on before the batch
      // ends. From here the record's bytes may be overwritten, so its size is read first.
      glq_ring.tail.store(T, std::memory_order_release);
      // A long batch would otherwise hold fence answers back until the ring ran empty. The driver
      // lock is already held here if it exists, so the polls are called directly.
      if (++records % 256 == 0) {
        if (fence_list) glq_poll_fences();
        if (watch_poll_request.load(std::memory_order_acquire)) glq_poll_watch_fences();
      }
    }
    glq_ring.batch_start.store(0, std::memory_order_relaxed);
    if (locked) glq_driver_unlock();
  }
}

void glq_thread_main(void*) {
  host_thread_set_high_priority();
  // Makes synchronous calls on this thread run at once; queued, they would wait for the very
  // thread that has to replay them.
  tls_glq_direct = 1;
  const i32 ok = glq_ring.gl_startup() ? 1 : 0;
  // Stored before ready, since glq_start_with reads it as soon as ready is up.
  glq_ring.gl_ok.store(ok, std::memory_order_release);
  glq_ring.ready.store(1, std::memory_order_release);
  // Leaves the ring alone from here on, because glq_start_with frees the buffer after a failed
  // start-up.
  if (!ok) return;
  run_loop();
  glq_ring.ended.store(1, std::memory_order_release);
}

void glq_sync_replay(void* payload) {
  GlqSyncCall* call;
  std::memcpy(&call, payload, sizeof(call));
  call->fn(call->arg);
  // Once done is set the caller may return and its GlqSyncCall is gone, so nothing after this
  // touches call.
  call->done.exchange(1, std::memory_order_acq_rel);
  glq_wake_waiters();
}

void glq_replay_swap(void*) {
  glq_window_swap();
  glq_ring.gl_thread_cpu_ns.store(host_thread_cpu_time_ns(), std::memory_order_relaxed);
  // Counted after the window's swap has returned, then the producer held back in glq_swap_buffers
  // is woken.
  glq_ring.swaps_done.fetch_add(1, std::memory_order_acq_rel);
  glq_wake_waiters();
}

void glq_replay_watch_fence(void* payload) {
  u32 pass;
  std::memcpy(&pass, payload, sizeof(pass));
  GlqWatchSlot& slot = watch_slots[pass % 64];
  const auto remove = glq_real<glq_row_glDeleteSync>();
  const auto fence = glq_real<glq_row_glFenceSync>();
  // The slot's earlier fence, from a pass 64 or another multiple of 64 away, is deleted before its
  // handle is overwritten.
  if (slot.sync && remove) remove(slot.sync);
  slot.sync = fence ? fence(GL_SYNC_GPU_COMMANDS_COMPLETE, 0) : nullptr;
  // Cleared before the new pass is stored, so a reader that finds the new pass cannot pick up the
  // old fence's signal.
  slot.signalled.store(0);
  slot.pass.store(pass);
}

}  // namespace

void glq_nop_callback(void*) {}

void* glq_alloc_record(u64 argument_bytes, u64 copied_bytes, GlqReplayFn replay) {
  take_producer_lock();
  // The two parts are rounded separately, so the copied bytes can start at a 16-byte step behind
  // the arguments: 20 and 5 bytes give 32 + 16 = 48, a record of 72 with its header.
  const u64 n = round16(argument_bytes) + round16(copied_bytes);
  if (n <= glq_ring.heap_above) {
    auto* record = reinterpret_cast<GlqRecord*>(reserve(sizeof(GlqRecord) + n));
    record->size = static_cast<u32>(sizeof(GlqRecord) + n);
    record->heap = 0;
    record->replay = replay;
    record->payload = record + 1;
    return record->payload;
  }
  // Allocated before anything is reserved, so a failure publishes nothing.
  void* block = malloc(n);
  if (!block) fatal_error("The GL call queue could not allocate %llu bytes for a call", static_cast<unsigned long long>(n));
  // Only the 24-byte header goes into the ring; run_loop frees the block after the replay.
  auto* record = reinterpret_cast<GlqRecord*>(reserve(sizeof(GlqRecord)));
  record->size = sizeof(GlqRecord);
  record->heap = 1;
  record->replay = replay;
  record->payload = block;
  return block;
}

void glq_commit() {
  // The release store makes the filled payload, and any filler before it, visible to the GL thread
  // together. It comes before the unlock, so the next producer cannot move pending_head first.
  glq_ring.committed_head.store(glq_ring.pending_head, std::memory_order_release);
  glq_ring.producer_lock.store(0, std::memory_order_release);
  glq_wake_gl_thread();
}

// Tries 100 times before sleeping, as short waits often end within that. The predicate later runs
// with waiter_lock held, so it must not take that lock.
void glq_wait_until(GlqPredicate predicate, void* arg) {
  for (int i = 0; i < 100; i++) {
    if (predicate(arg)) return;
    _mm_pause();
  }
  host_lock(&glq_ring.waiter_lock);
  // Raised before the predicate is checked again, so a GL thread finishing from now on finds a
  // waiter to wake. The 2 ms limit on each wait rechecks in any case.
  glq_ring.waiter_count.fetch_add(1, std::memory_order_seq_cst);
  while (!predicate(arg)) host_cond_wait_ns(&glq_ring.waiter_cond, &glq_ring.waiter_lock, 2000000);
  glq_ring.waiter_count.fetch_sub(1, std::memory_order_seq_cst);
  host_unlock(&glq_ring.waiter_lock);
}

void glq_call_sync(GlqSyncFn fn, void* arg) {
  if (tls_glq_direct || !glq_is_active()) {
    fn(arg);
    return;
  }
  // Can live on the stack because this function does not return until the GL thread has set done.
  GlqSyncCall call{fn, arg, {0}};
  GlqSyncCall* address = &call;
  void* payload = glq_alloc_record(sizeof(address), 0, glq_sync_replay);
  std::memcpy(payload, &address, sizeof(address));
  glq_commit();
  // Lets glq_status_text say how long the caller has been waiting; 0 means nobody is.
  glq_ring.sync_wait_start.store(host_time_ns(), std::memory_order_relaxed);
  glq_wait_until([](void* c) -> i32 { return static_cast<GlqSyncCall*>(c)->done.load(std::memory_order_acquire); },
                 &call);
  glq_ring.sync_wait_start.store(0, std::memory_order_relaxed);
  glq_ring.sync_wait_name.store(nullptr, std::memory_order_relaxed);
}

void glq_account_wait(const char* name, u64 ns) {
  for (GlqWaitStat& row : wait_stats) {
    const char* owner = row.name.load(std::memory_order_acquire);
    if (!owner) {
      const char* expected = nullptr;
      // Losing the race for a free row is fine if the winner stored the same name, as the wait
      // then counts here; otherwise the search moves on.
      if (!row.name.compare_exchange_strong(expected, name) && expected != name) continue;
    } else if (owner != name) {
      continue;
    }
    row.count.fetch_add(1, std::memory_order_relaxed);
    row.total.fetch_add(ns, std::memory_order_relaxed);
    return;
  }
}

void glq_call_sync_named(GlqSyncFn fn, void* arg, const char* name) {
  if (tls_glq_direct || !glq_is_active()) {
    fn(arg);
    return;
  }
  const u64 t0 = host_time_ns();
  // Set before the call, which clears it again when the wait is over.
  glq_ring.sync_wait_name.store(name, std::memory_order_relaxed);
  glq_call_sync(fn, arg);
  glq_account_wait(name, host_time_ns() - t0);
}

// Lists up to four names by total wait, largest first, then clears all rows. 120 waits of 30 ms in
// total over 60 frames read as 2.0/frame 0.50 ms. A call while the queue is off or with 0 frames
// leaves the counts standing.
void glq_report_sync_waits(char* out, u64 size, u32 frames) {
  if (!size) return;
  out[0] = 0;
  if (!glq_is_active() || frames == 0) return;
  u64 used = 0;
  for (int entry = 0; entry < 4; entry++) {
    GlqWaitStat* best = nullptr;
    u64 best_total = 0;
    for (GlqWaitStat& row : wait_stats) {
      if (!row.name.load(std::memory_order_acquire)) break;
      const u64 total = row.total.load(std::memory_order_relaxed);
      if (row.count.load(std::memory_order_relaxed) && (!best || total > best_total)) {
        best = &row;
        best_total = total;
      }
    }
    if (!best) break;
    // Skips the first two characters of the name, so every counted name needs at least two.
    const int n = snprintf(out + used, size - used, "%s%s %.1f/frame %.2f ms", entry ? ", " : "",
                           best->name.load() + 2, static_cast<double>(best->count.load()) / frames,
                           static_cast<double>(best_total) / 1000000.0 / frames);
    // An entry that does not fit is dropped whole, and the text ends after the one before it.
    if (n < 0 || used + static_cast<u64>(n) >= size) {
      out[used] = 0;
      break;
    }
    used += static_cast<u64>(n);
    // Zeroed so that the next round finds the next largest row.
    best->count.store(0);
    best->total.store(0);
  }
  for (GlqWaitStat& row : wait_stats) {
    if (!row.name.load(std::memory_order_acquire)) break;
    row.count.store(0);
    row.total.store(0);
  }
}

void glq_swap_buffers() {
  if (!glq_is_active() || tls_glq_direct) {
    glq_window_swap();
    return;
  }
  // Counted before the record is queued, so swaps_done cannot get ahead of the requests.
  glq_ring.swap_requests.fetch_add(1, std::memory_order_acq_rel);
  glq_alloc_record(16, 0, glq_replay_swap);
  glq_commit();
  // With 5 requests the caller goes on once 4 swaps are done and waits while only 3 are.
  glq_wait_until(
      [](void*) -> i32 {
        return glq_ring.swap_requests.load(std::memory_order_acquire) -
                   glq_ring.swaps_done.load(std::memory_order_acquire) <=
               1;
      },
      nullptr);
}

u64 glq_gl_thread_cpu_ns() { return glq_is_active() ? glq_ring.gl_thread_cpu_ns.load(std::memory_order_relaxed) : 0; }

void glq_fence_list_push(GlqFenceProxy* proxy) {
  proxy->next = fence_list;
  fence_list = proxy;
  fence_list_nonempty.store(1, std::memory_order_relaxed);
}

void glq_fence_list_remove(GlqFenceProxy* proxy) {
  // Walks the links rather than the nodes, so the head and a middle entry are unhooked the same
  // way. A proxy not in the list changes nothing, and the proxy itself is not freed.
  for (GlqFenceProxy** link = &fence_list; *link; link = &(*link)->next) {
    if (*link == proxy) {
      *link = proxy->next;
      fence_list_nonempty.store(fence_list != nullptr, std::memory_order_relaxed);
      return;
    }
  }
}

i32 glq_fence_list_empty() { return fence_list == nullptr; }

void glq_watch_fence_insert(u32 pass) {
  if (!glq_is_active() || tls_glq_direct) return;
  void* payload = glq_alloc_record(sizeof(pass), 0, glq_replay_watch_fence);
  std::memcpy(payload, &pass, sizeof(pass));
  glq_commit();
}

i32 glq_watch_fences_poll() {
  if (!glq_is_active()) return 0;
  watch_poll_request.store(1, std::memory_order_release);
  glq_wake_gl_thread();
  // Up to 200 sleeps of 1 ms. On a timeout the request stays raised, and the GL thread serves it
  // when it next gets there.
  for (int i = 0; i < 200 && watch_poll_request.load(std::memory_order_acquire); i++) host_sleep_ns(1000000);
  return watch_poll_request.load(std::memory_order_acquire) ? 0 : 1;
}

i32 glq_watch_fence_state(u32 pass) {
  const GlqWatchSlot& slot = watch_slots[pass % 64];
  // Pass 69 shares slot 5 with pass 5, so the stored number tells whose answer the slot holds.
  if (slot.pass.load() != pass) return -1;
  return slot.signalled.load() ? 1 : 0;
}

void glq_status_text(char* out, u64 size) {
  if (!size) return;
  out[0] = 0;
  if (!glq_is_active()) {
    snprintf(out, size, "off");
    return;
  }
  const u64 H = glq_ring.committed_head.load(std::memory_order_acquire);
  const u64 T = glq_ring.tail.load(std::memory_order_acquire);
  const u64 B = glq_ring.batch_start.load(std::memory_order_relaxed);
  const u64 now = host_time_ns();
  int used = snprintf(out, size, "%.1f KB queued, ", static_cast<double>(H - T) / 1024.0);
  // snprintf returns the length it wanted, so used can pass size after a cut; the check then stops
  // further writes.
  auto append = [&](const char* format, auto... args) {
    if (used < 0 || static_cast<u64>(used) >= size) return;
    const int n = snprintf(out + used, size - used, format, args...);
    if (n > 0) used += n;
  };
  if (B) {
    char name[64];
    u64 offset = 0;
    const auto replay = glq_ring.current_replay.load(std::memory_order_relaxed);
    if (!host_describe_code_address(reinterpret_cast<u64>(replay), name, sizeof(name), &offset)) {
      snprintf(name, sizeof(name), "?");
      offset = 0;
    }
    append("in a batch for %.0f ms (call at %s+%llx)", static_cast<double>(now - B) / 1000000.0, name,
           static_cast<unsigned long long>(offset));
  } else if (H == T) {
    append("idle%s", fence_list_nonempty.load(std::memory_order_relaxed) ? ", polling fences" : "");
  } else {
    // Records are committed but no batch has begun, which is the state while run_loop waits in
    // glq_driver_lock.
    append("waiting for the driver lock");
  }
  const u64 S = glq_ring.sync_wait_start.load(std::memory_order_relaxed);
  if (S && used >= 0 && static_cast<u64>(used) + 1 < size) {
    const char* name = glq_ring.sync_wait_name.load(std::memory_order_relaxed);
    // The wait may have started after now was read; the comparison keeps the unsigned difference
    // from wrapping.
    append(", the GPU thread waits on it for %.0f ms (%s)", static_cast<double>(now > S ? now - S : 0) / 1000000.0,
           name ? name : "sync call");
  }
}

i32 glq_start_with(u64 capacity, i32 (*gl_startup)()) {
  if (glq_ring.active.load()) return 1;
  // The slack takes a filler header written near the end: with 8 bytes left, 16 of its 24 fall
  // behind the ring.
  glq_ring.buffer = static_cast<u8*>(aligned_alloc(64, capacity + glq_ring_slack));
  if (!glq_ring.buffer) return 0;
  glq_ring.capacity = capacity;
  // A record bigger than a quarter of a small ring goes to the heap, so no
  // record can wait for space the ring never has.
  glq_ring.heap_above = capacity / 4 < glq_heap_payload_above ? capacity / 4 : glq_heap_payload_above;
  glq_ring.gl_startup = gl_startup;
  // The locks and conditions must exist before the thread starts, since it sleeps and wakes
  // waiters through them.
  host_lock_init(&glq_ring.wake_lock);
  host_cond_init(&glq_ring.wake_cond);
  host_lock_init(&glq_ring.waiter_lock);
  host_cond_init(&glq_ring.waiter_cond);
  if (host_thread_start(glq_thread_main, nullptr, host_min_stack_size) != 0) {
    free(glq_ring.buffer);
    glq_ring.buffer = nullptr;
    return 0;
  }
  while (!glq_ring.ready.load(std::memory_order_acquire)) host_sleep_ns(1000000);
  if (!glq_ring.gl_ok.load(std::memory_order_acquire)) {
    // The GL thread has ended.
    free(glq_ring.buffer);
    glq_ring.buffer = nullptr;
    return -1;
  }
  // Raised last: until then other threads' synchronous calls run directly and swaps go straight to
  // the window.
  glq_ring.active.store(1, std::memory_order_release);
  log_printf(1, "gpu: OpenGL calls run on their own thread (the GPU thread and the driver work at the same time)\n");
  return 1;
}

void glq_stop_for_test() {
  if (glq_ring.active.load()) {
    // Set before the signal, so the woken thread finds it; the thread still replays what is queued
    // before it raises ended.
    glq_ring.stop.store(1, std::memory_order_release);
    host_lock(&glq_ring.wake_lock);
    host_cond_signal(&glq_ring.wake_cond);
    host_unlock(&glq_ring.wake_lock);
    while (!glq_ring.ended.load(std::memory_order_acquire)) host_sleep_ns(1000000);
  }
  // Only after the GL thread has ended, which reads records from this buffer until then.
  free(glq_ring.buffer);
  glq_ring.buffer = nullptr;
  glq_ring.capacity = 0;
  glq_ring.pending_head = 0;
  glq_ring.committed_head.store(0);
  glq_ring.tail.store(0);
  glq_ring.active.store(0);
  glq_ring.ready.store(0);
  glq_ring.gl_ok.store(0);
  glq_ring.ended.store(0);
  glq_ring.stop.store(0);
  glq_ring.swap_requests.store(0);
  glq_ring.swaps_done.store(0);
  glq_ring.gl_thread_cpu_ns.store(0);
  glq_ring.unknown_names.store(0);
  for (GlqWaitStat& row : wait_stats) {
    row.name.store(nullptr);
    row.count.store(0);
    row.total.store(0);
  }
  for (GlqWatchSlot& slot : watch_slots) {
    slot.sync = nullptr;
    slot.pass.store(0);
    slot.signalled.store(0);
  }
  watch_poll_request.store(0);
  fence_list = nullptr;
  fence_list_nonempty.store(0);
}

void glq_ring_counters(u64* committed_head, u64* tail) {
  *committed_head = glq_ring.committed_head.load(std::memory_order_acquire);
  *tail = glq_ring.tail.load(std::memory_order_acquire);
}
