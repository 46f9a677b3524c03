// Guest synchronisation: waits on kernel objects, the console's user-space
// mutex and condition variable, and the address arbiter. Everything runs
// under kernel_lock; the game's own code changes the guest words without the
// kernel, so the kernel changes them only by 32-bit compare-and-swap or
// exchange.
#include <atomic>
#include <cstring>

#include "host/log.h"
#include "core/memory.h"
#include "kernel/kernel.h"
#include "kernel/kernel_calls.h"
#include "kernel/kernel_internal.h"

namespace {

// Puts guest threads to sleep and wakes them. A waiter notes in its GuestThread what it waits for,
// clears woken, joins an object's waiters or the common wait list, and sleeps in
// kernel_thread_wait until a signaller passes it a result through kernel_thread_wake. A signaled
// condition waiter whose mutex is held moves to that mutex's waiters, and kernel_mutex_hand_over
// later makes it the owner by writing its tag into the word.
std::atomic<u32> invalid_wait_handles{0};
// Indexed by arbiter signal type, 0 to 2, and only after the type has been checked.
std::atomic<bool> signal_type_seen[3];

// now + timeout, held at the clock's end instead of wrapping: INT64_MAX waits forever.
u64 deadline_after(u64 now, i64 timeout_ns) {
  const u64 t = static_cast<u64>(timeout_ns);
  // Compared by subtraction, so the test itself cannot overflow. Callers deal with negative
  // timeouts before this, as the cast would turn them into huge ones.
  return t > ~0ull - now ? ~0ull : now + t;
}

// The guest word at a 4-aligned address inside the guest space, or null.
u32* guest_word(u64 address) { return reinterpret_cast<u32*>(mem_guest_pointer(address, 4)); }

std::atomic_ref<u32> word_ref(u32* word) { return std::atomic_ref<u32>(*word); }

// The result for a word address: 0xCC01 when misaligned, 0xE601 outside the
// guest space, else 0 with the word.
u32 aligned_word(u64 address, u32** out) {
  // 0x1002 & 3 is 2, so that address is refused, and *out is not written.
  if (address & 3) return result_invalid_address;
  *out = guest_word(address);
  return *out ? 0 : result_invalid_pointer;
}

// An arbiter or condition waiter that timed out takes itself off the list.
void leave_wait_list(GuestThread* self) {
  // Covers a condition waiter that SignalProcessWideKey has moved to a mutex as well: its timeout
  // still runs, and it leaves from there.
  if (kernel_on_wait_list(self)) kernel_wait_list_remove(self);
  self->wait_kind = wait_none;
}

GuestThread* current_or_fatal(const char* call) {
  GuestThread* self = kernel_current_thread();
  if (!self) fatal_error("%s outside a game thread.", call);
  return self;
}

}  // namespace

// Call with kernel_lock held and woken cleared under that same hold, or a wake could be lost. A
// negative timeout waits without limit; false means the time ran out.
bool kernel_thread_wait(GuestThread* thread, i64 timeout_ns) {
  if (timeout_ns < 0) {
    while (!thread->woken) host_cond_wait_ns(&thread->wake_cv, &kernel_lock, -1);
    return true;
  }
  const u64 deadline = deadline_after(host_time_ns(), timeout_ns);
  // A condition variable can wake without cause, so the flag decides. The time left is worked out
  // anew from the fixed deadline, so such wakes do not lengthen the wait.
  while (!thread->woken) {
    const u64 now = host_time_ns();
    if (now >= deadline) return false;
    const u64 left = deadline - now;
    host_cond_wait_ns(&thread->wake_cv, &kernel_lock, left > INT64_MAX ? INT64_MAX : static_cast<i64>(left));
  }
  return true;
}

// Needs kernel_lock held. Passes the mutex straight to a waiter, which wakes up as its owner, or
// sets the word to 0 when nobody waits.
void kernel_mutex_hand_over(u64 address) {
  u32* word = guest_word(address);
  if (!word) return;
  GuestThread* q = kernel_pick_waiter(wait_mutex, address);
  if (!q) {
    word_ref(word).exchange(0);
    return;
  }
  // Taken off before the count, so that q is not counted as still waiting.
  kernel_wait_list_remove(q);
  q->wait_kind = wait_none;
  const i32 left = kernel_count_waiters(wait_mutex, address);
  // With two waiters, one is left and the new owner's tag gets mutex_has_waiters, which brings its
  // unlock back to the kernel. With one waiter the word is the tag alone.
  word_ref(word).exchange(q->tag | (left > 0 ? mutex_has_waiters : 0));
  kernel_thread_wake(q, 0);
}

// ---- Waiting on objects ----

u32 WaitSynchronization(u64 handles_address, u64 count, i64 timeout_ns, i32* out_index) {
  *out_index = 0;
  if (static_cast<u32>(count) > wait_max_handles) return result_out_of_range;
  const u32 n = static_cast<u32>(count);
  GuestThread* self = current_or_fatal("WaitSynchronization");
  self->svc_first_handle = 0;
  u32 handles[wait_max_handles];
  if (n > 0) {
    const u8* p = mem_mapped_pointer(handles_address, u64{n} * 4);
    if (!p) return result_invalid_pointer;
    // Copied once, so changes the game makes to the array during the wait have no effect.
    std::memcpy(handles, p, u64{n} * 4);
    self->svc_first_handle = handles[0];
  }

  // Each object is retained for the call: another thread may close its handle meanwhile.
  KernelObject* objects[wait_max_handles];
  host_lock(&kernel_lock);
  for (u32 i = 0; i < n; i++) {
    KernelObject* object = kernel_handle_lookup_unlocked(handles[i]);
    // An object without is_signaled cannot be waited on and gets the same answer as an unknown
    // handle.
    if (!object || !object->is_signaled) {
      host_unlock(&kernel_lock);
      // Only the objects before the bad one were retained: if the third handle fails, i is 2 and
      // objects 0 and 1 are released.
      for (u32 j = 0; j < i; j++) kernel_object_release(objects[j]);
      if (!object) {
        const u32 old = invalid_wait_handles.fetch_add(1, std::memory_order_relaxed);
        if (kernel_warning_due(old))
          log_printf(0, "WaitSynchronization: invalid handle %x (%u times)\n", handles[i], old + 1);
      }
      return result_invalid_handle;
    }
    kernel_object_retain(object);
    objects[i] = object;
  }

  // Holds for both ways to be cancelled: a request already pending here, and one that ends the
  // loop.
  u32 result = result_cancelled;
  if (!self->cancel_pending) {
    const u64 deadline = timeout_ns > 0 ? deadline_after(host_time_ns(), timeout_ns) : 0;
    do {
      i32 signaled = -1;
      // The lowest index wins: with objects 1 and 3 signaled, the answer is 1. This comes before
      // the time checks, so a timeout of 0 acts as a poll and an expired wait gets a last look.
      for (u32 i = 0; i < n && signaled < 0; i++)
        if (objects[i]->is_signaled(objects[i])) signaled = static_cast<i32>(i);
      if (signaled >= 0) {
        *out_index = signaled;
        result = 0;
        break;
      }
      i64 remaining = -1;
      if (timeout_ns == 0) {
        result = result_timed_out;
        break;
      }
      if (timeout_ns > 0) {
        const u64 now = host_time_ns();
        if (now >= deadline) {
          result = result_timed_out;
          break;
        }
        remaining = deadline - now > INT64_MAX ? INT64_MAX : static_cast<i64>(deadline - now);
      }
      self->woken = 0;
      self->wait_kind = wait_objects;
      self->wait_object_name = n > 0 ? objects[0]->name : "sleep";
      self->wait_timeout = timeout_ns;
      for (u32 i = 0; i < n; i++) kernel_object_add_waiter(objects[i], self);
      // The return value is not needed: the next pass tests the objects again and finds an expired
      // deadline itself.
      kernel_thread_wait(self, remaining);
      for (u32 i = 0; i < n; i++) kernel_object_remove_waiter(objects[i], self);
      self->wait_kind = wait_none;
    } while (!self->cancel_pending);
  }
  // The request is used up only when it is reported. A wait that ended by signal or timeout leaves
  // it for the next one.
  if (result == result_cancelled) self->cancel_pending = 0;
  host_unlock(&kernel_lock);
  for (u32 i = 0; i < n; i++) kernel_object_release(objects[i]);
  return result;
}

u32 CancelSynchronization(u32 handle) {
  KernelObject* object = kernel_handle_acquire(handle, kernel_kind_thread);
  if (!object) return result_invalid_handle;
  // Relies on the kind check above and on the KernelObject lying at the start of GuestThread.
  auto* t = reinterpret_cast<GuestThread*>(object);
  host_lock(&kernel_lock);
  // Only a wait on objects is broken off. In any other state the flag set below makes the thread's
  // next WaitSynchronization return result_cancelled at once.
  if (t->wait_kind == wait_objects) kernel_thread_wake(t, result_cancelled);
  t->cancel_pending = 1;
  host_unlock(&kernel_lock);
  kernel_object_release(object);
  return 0;
}

// ---- Mutex and condition variable ----

u32 ArbitrateLock(u32 owner_handle, u64 address, u32 tag) {
  u32* word;
  if (const u32 r = aligned_word(address, &word)) return r;
  GuestThread* self = current_or_fatal("ArbitrateLock");
  host_lock(&kernel_lock);
  u32 w = word_ref(word).load(std::memory_order_relaxed);
  // Anything else means the word moved on: the game's code retries itself.
  if (w != (owner_handle | mutex_has_waiters)) {
    host_unlock(&kernel_lock);
    return 0;
  }
  u32 result = 0;
  // A stale owner would not hand the mutex over, so the caller then takes it directly instead of
  // sleeping.
  if (!kernel_mutex_owner_is_stale(w, address)) {
    self->wait_kind = wait_mutex;
    self->wait_address = address;
    self->tag = tag;
    self->woken = 0;
    kernel_wait_list_push(self);
    kernel_thread_wait(self, -1);
    result = self->wake_result;
  } else {
    const i32 waiting = kernel_count_waiters(wait_mutex, address);
    const u32 value = tag | (waiting > 0 ? mutex_has_waiters : 0);
    // If the game changed the word since it was read, nothing is written; the call still returns 0
    // and the game's code tries again.
    if (word_ref(word).compare_exchange_strong(w, value)) kernel_log_mutex_repair("on request", address, value);
  }
  host_unlock(&kernel_lock);
  return result;
}

u32 ArbitrateUnlock(u64 address) {
  u32* word;
  if (const u32 r = aligned_word(address, &word)) return r;
  host_lock(&kernel_lock);
  kernel_mutex_hand_over(address);
  host_unlock(&kernel_lock);
  return 0;
}

u32 WaitProcessWideKeyAtomic(u64 mutex_address, u64 key_address, u32 tag, i64 timeout_ns) {
  // No alignment test here, as on the console; the bounds still hold.
  u32* key = guest_word(key_address);
  if (!key || !guest_word(mutex_address)) return result_invalid_pointer;
  GuestThread* self = current_or_fatal("WaitProcessWideKeyAtomic");
  host_lock(&kernel_lock);
  // Releasing the mutex and joining the wait list happen under one hold of kernel_lock, so a
  // SignalProcessWideKey cannot slip in between and miss this thread. The mutex is released even
  // when the timeout is 0.
  kernel_mutex_hand_over(mutex_address);
  if (timeout_ns == 0) {
    host_unlock(&kernel_lock);
    return result_timed_out;
  }
  self->wait_kind = wait_condition;
  self->wait_key = key_address;
  self->wait_address = mutex_address;
  self->tag = tag;
  self->woken = 0;
  kernel_wait_list_push(self);
  // A key word of 1 says that threads wait on it; it goes back to 0 when the last one leaves.
  word_ref(key).exchange(1);
  u32 result;
  if (kernel_thread_wait(self, timeout_ns)) {
    result = self->wake_result;
  } else {
    leave_wait_list(self);
    if (kernel_count_waiters(wait_condition, key_address) == 0) word_ref(key).exchange(0);
    result = result_timed_out;
  }
  host_unlock(&kernel_lock);
  return result;
}

u32 SignalProcessWideKey(u64 key_address, i32 count) {
  u32* key = guest_word(key_address);
  if (!key) return 0;
  host_lock(&kernel_lock);
  // A count of 0 or less takes every waiter; otherwise at most count are handled.
  for (i32 handled = 0; count <= 0 || handled < count; handled++) {
    GuestThread* q = kernel_pick_waiter(wait_condition, key_address);
    if (!q) break;
    kernel_wait_list_remove(q);
    u32* mutex = guest_word(q->wait_address);  // checked when q began to wait
    std::atomic_ref<u32> word = word_ref(mutex);
    for (;;) {
      u32 w = word.load(std::memory_order_relaxed);
      if (w == 0) {
        if (!word.compare_exchange_strong(w, q->tag)) continue;
        q->wait_kind = wait_none;
        kernel_thread_wake(q, 0);  // q owns the mutex now
        break;
      }
      // The bit must be in the word before q joins the mutex's waiters, so that the owner's unlock
      // comes to the kernel. If the game changed the word, the loop starts over with the new
      // value.
      if (!word.compare_exchange_strong(w, w | mutex_has_waiters)) continue;
      // Held: q moves over to the mutex's waiters, still asleep, for the hand-over.
      q->wait_kind = wait_mutex;
      kernel_wait_list_push(q);
      break;
    }
  }
  if (kernel_count_waiters(wait_condition, key_address) == 0) word_ref(key).exchange(0);
  host_unlock(&kernel_lock);
  return 0;
}

// ---- Address arbiter ----

u32 WaitForAddress(u64 address, u32 type, i32 value, i64 timeout_ns) {
  u32* word;
  if (const u32 r = aligned_word(address, &word)) return r;
  if (type > 2) return result_invalid_enum_value;
  GuestThread* self = current_or_fatal("WaitForAddress");
  std::atomic_ref<u32> ref = word_ref(word);
  host_lock(&kernel_lock);
  u32 w = ref.load(std::memory_order_relaxed);
  bool wait = false;
  if (type == 0) {
    wait = static_cast<i32>(w) < value;
  } else if (type == 1) {
    // A failed exchange reloads w, so the comparison is made again. With value 5, a word of 3
    // becomes 2 and the thread waits; a word of 5 is left alone. After success w still holds the
    // old 3, so the test below agrees.
    while (static_cast<i32>(w) < value && !ref.compare_exchange_weak(w, w - 1)) {
    }
    wait = static_cast<i32>(w) < value;
  } else {
    wait = static_cast<i32>(w) == value;
  }
  // The answer when the word does not meet the condition for waiting.
  u32 result = result_invalid_state;
  if (wait && timeout_ns == 0) {
    result = result_timed_out;
  } else if (wait) {
    self->wait_kind = wait_arbiter;
    self->wait_address = address;
    self->woken = 0;
    kernel_wait_list_push(self);
    if (kernel_thread_wait(self, timeout_ns)) {
      result = self->wake_result;
    } else {
      leave_wait_list(self);
      result = result_timed_out;
    }
    self->wait_kind = wait_none;
  }
  host_unlock(&kernel_lock);
  return result;
}

u32 SignalToAddress(u64 address, u32 type, i32 value, i32 count) {
  u32* word;
  if (const u32 r = aligned_word(address, &word)) return r;
  if (type > 2) return result_invalid_enum_value;
  if (!signal_type_seen[type].exchange(true, std::memory_order_relaxed))
    log_printf(1, "kernel: SignalToAddress type %u in use\n", type);
  std::atomic_ref<u32> ref = word_ref(word);
  const u32 expected = static_cast<u32>(value);
  host_lock(&kernel_lock);
  bool ok = true;
  if (type == 1) {
    u32 w = expected;
    ok = ref.compare_exchange_strong(w, expected + 1);
  } else if (type == 2) {
    // With value 10 and three waiters, count 2 keeps 10, count 3 or more gives 9, and count 0 or
    // less gives 8. With no waiters the word becomes 11.
    const i32 n = kernel_count_waiters(wait_arbiter, address);
    u32 target;
    if (n == 0)
      target = expected + 1;
    else if (count > 0)
      target = count >= n ? expected - 1 : expected;
    else
      target = expected - 2;
    u32 w = expected;
    // When the word is to stay the same, a comparison is enough.
    ok = target == expected ? ref.load(std::memory_order_relaxed) == expected : ref.compare_exchange_strong(w, target);
  }
  // Type 0 arrives here without looking at the word. For the others a mismatch wakes nobody and
  // returns result_invalid_state.
  if (ok) kernel_wake_address_waiters(address, count);
  host_unlock(&kernel_lock);
  return ok ? 0 : result_invalid_state;
}

void kernel_reset_sync_for_test() {
  invalid_wait_handles.store(0);
  for (auto& seen : signal_type_seen) seen.store(false);
}
