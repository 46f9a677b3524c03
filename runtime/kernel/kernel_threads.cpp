// Guest threads: creation, the host thread routine with its dispatch loop,
// thread and process exit, the main thread, the wait list, mutex repair and
// the thread kernel calls.
#include <unistd.h>

#include <csetjmp>
#include <cstring>

#include "core/recompiled_code.h"
#include "host/log.h"
#include "host/sampler.h"
#include "core/memory.h"
#include "kernel/kernel.h"
#include "kernel/kernel_calls.h"
#include "kernel/kernel_internal.h"

// Runs guest threads as translated functions on host threads, one host thread for each started
// GuestThread. kernel_thread_create fills a record and its register context, kernel_thread_start
// launches kernel_thread_main, and that calls translated code by address until the context's pc
// turns 0 or the guest asks to exit; both ends go through kernel_thread_exit. Run states,
// priorities, cores and the list of waiting threads are shared under kernel_lock, which the waking
// and wait list helpers expect their caller to hold. The mutex repair walks that list to hand on
// mutexes whose owner can no longer unlock them.
GuestThread* thread_list[thread_list_size];
u32 thread_count = 0;
GuestThread* main_thread = nullptr;

namespace {

// Handed out under kernel_lock and counted up by one, so an exited thread's id does not come back
// before a test reset.
u64 next_thread_id = thread_first_id;
std::atomic<const RuntimeServices*> thread_services{&runtime_services};
// Singly linked through wait_next with the newest waiter first, guarded by kernel_lock.
// kernel_pick_waiter relies on this order to break priority ties.
GuestThread* wait_list_head = nullptr;
std::atomic<i32> mutex_repairs{0};

// Where kernel_thread_exit returns to: set by kernel_thread_main before the
// dispatch loop. Translated frames hold nothing to destroy, so jumping over
// them is safe, where pthread_exit would unwind through them.
thread_local std::jmp_buf* thread_exit_point = nullptr;

void thread_destroy(KernelObject*) {}  // thread records live for the whole process

// A condition waiter's wait_address holds the mutex it goes with, so it is found by wait_key; the
// other kinds are found by wait_address.
bool wait_matches(const GuestThread* t, i32 kind, u64 address) {
  if (t->wait_kind != kind) return false;
  return kind == wait_condition ? t->wait_key == address : t->wait_address == address;
}

// The cast back relies on the header standing first in GuestThread. A null object or one of
// another kind gives null.
GuestThread* as_thread(KernelObject* object) {
  return object && object->kind == kernel_kind_thread ? reinterpret_cast<GuestThread*>(object) : nullptr;
}

// Runs fn(thread) on the handle's thread with a reference held; 0xE401 otherwise.
template <typename Fn>
u32 with_thread(u32 handle, Fn fn) {
  KernelObject* object = kernel_handle_acquire(handle, kernel_kind_thread);
  if (!object) return result_invalid_handle;
  const u32 result = fn(reinterpret_cast<GuestThread*>(object));
  kernel_object_release(object);
  return result;
}

// Core 3 gives 8. Cores outside 0 to 63 give 0, since shifting a 64-bit value by 64 or more is
// undefined.
u64 core_mask(i32 core) { return core >= 0 && core < 64 ? 1ull << core : 0; }

}  // namespace

// ---- Creation and start ----

void kernel_set_thread_services(const RuntimeServices* services) {
  // Only threads created afterwards get the new table, because kernel_thread_create copies the
  // pointer into the context. Null goes back to runtime_services.
  thread_services.store(services ? services : &runtime_services, std::memory_order_release);
}

u64 kernel_tls_page_alloc() { return kmem_alloc(guest_page_size, mem_state_thread_local, mem_perm_rw); }

// Nothing runs until kernel_thread_start, so a caller may still edit the context, as
// kernel_create_main_thread does with x1. A negative core becomes core 0, and a core of 64 or more
// leaves the affinity mask empty.
GuestThread* kernel_thread_create(u64 entry, u64 argument, u64 stack_top, i32 priority, i32 core) {
  auto* t = new GuestThread{};
  kernel_object_init(&t->header, kernel_kind_thread, "thread", thread_destroy, kernel_thread_is_signaled);
  t->entry = entry;
  t->argument = argument;
  t->stack_top = stack_top;
  t->priority = priority;
  if (core < 0) core = 0;
  t->current_core = t->ideal_core = core;
  t->affinity_mask = core_mask(core);
  t->tls_address = kernel_tls_page_alloc();
  host_cond_init(&t->wake_cv);

  host_lock(&kernel_lock);
  t->id = next_thread_id++;
  // A full list only keeps the thread out of thread_list; it is still created and can be started.
  if (thread_count < thread_list_size) thread_list[thread_count++] = t;
  host_unlock(&kernel_lock);

  GuestContext& c = t->context;
  c.memory_base = guest_memory_base;
  c.dispatch_table = dispatch_table;
  c.code_start = code_start;
  c.code_end = code_end;
  c.services = thread_services.load(std::memory_order_acquire);
  c.thread = t;
  c.tpidrro_el0 = t->tls_address;
  c.x[0] = argument;
  c.sp = stack_top;
  c.pc = entry;
  return t;
}

// The state is tested and changed under one lock, so of two callers racing to start the same
// thread, one launches it and gets true, and the other gets false.
bool kernel_thread_start(GuestThread* thread) {
  host_lock(&kernel_lock);
  const bool start = thread->run_state == thread_created;
  if (start) thread->run_state = thread_started;
  host_unlock(&kernel_lock);
  if (start && host_thread_start(kernel_thread_main, thread, guest_thread_stack_size) != 0)
    fatal_error("could not create a system thread");
  return start;
}

// A called function has to leave the next guest address in ctx->pc before it returns; 0 there ends
// the loop.
void kernel_dispatch_loop(GuestContext* ctx, GuestFunction fallback) {
  for (u64 pc = ctx->pc; pc != 0; pc = ctx->pc) {
    // The table and range are read from the context every round.
    const u64 offset = pc - ctx->code_start;
    void* entry = nullptr;
    // A pc below code_start wraps to a huge unsigned offset, so one comparison rejects both sides
    // of the code range. The table has one slot per 4-byte instruction: code_start + 0x10 reads
    // slot 4. Misaligned addresses and empty slots go to the fallback too.
    if (offset < ctx->code_end - ctx->code_start && (pc & 3) == 0) entry = ctx->dispatch_table[offset >> 2];
    if (entry)
      reinterpret_cast<GuestFunction>(entry)(ctx, pc);
    else
      fallback(ctx, pc);
  }
}

void kernel_thread_main(void* raw) {
  auto* t = static_cast<GuestThread*>(raw);
  kernel_set_current_thread(t);
  t->host_thread = pthread_self();
  t->host_handle.store(host_current_thread_handle(), std::memory_order_release);
  runtime_set_fpcr(&t->context);
  if (kernel_log_detail())
    log_printf(2, "[thread %llu] starts at %llx\n", static_cast<unsigned long long>(t->id),
               static_cast<unsigned long long>(t->context.pc));
  // Has to live in this frame, because longjmp is valid only while the function that called setjmp
  // is still active.
  std::jmp_buf exit_point;
  thread_exit_point = &exit_point;
  // setjmp gives 0 at first and 1 when kernel_thread_exit jumps back here, possibly from deep
  // inside translated code. As kernel_thread_exit does not return, the lines after this block run
  // only after that jump.
  if (setjmp(exit_point) == 0) {
    kernel_dispatch_loop(&t->context, fallback_entry);
    kernel_thread_exit(t);
  }
  thread_exit_point = nullptr;
  kernel_set_current_thread(nullptr);
}

// Has to be called on the exiting thread itself: thread_exit_point is thread-local, so the jump
// ends the run of whichever host thread calls this. It does not return.
void kernel_thread_exit(GuestThread* thread) {
  // Gone for the sampler before anyone sees it exited.
  thread->host_handle.store(nullptr, std::memory_order_release);
  host_lock(&kernel_lock);
  // Set before the wake and under the same lock, so a woken waiter that asks
  // kernel_thread_is_signaled finds the thread exited.
  thread->run_state = thread_exited;
  kernel_object_wake_waiters(&thread->header);
  host_unlock(&kernel_lock);
  if (kernel_log_detail()) log_printf(2, "[thread %llu] exits\n", static_cast<unsigned long long>(thread->id));
  if (std::jmp_buf* point = thread_exit_point) std::longjmp(*point, 1);
  host_thread_exit();  // a host thread the kernel did not start (tests)
}

bool kernel_thread_is_signaled(KernelObject* object) {
  return reinterpret_cast<GuestThread*>(object)->run_state == thread_exited;
}

i32 kernel_default_core() { return module_descriptor ? static_cast<i32>(module_descriptor->main_core) : 0; }

void kernel_create_main_thread(u64 entry, u64 stack_size, u32 priority, u32 core) {
  // Rounds up to whole pages, which needs a power-of-two page size: with pages of 0x1000 bytes,
  // 0x1234 becomes 0x2000.
  const u64 size = (stack_size + guest_page_size - 1) & ~(guest_page_size - 1);
  const u64 region = guest_layout.stack_region_base;
  // One unmapped page stays below the stack, so running off its end faults.
  const u64 found = mem_find_free(region, region + stack_region_size, size + 2 * guest_page_size, guest_page_size);
  if (!found || mem_map(found + guest_page_size, size, mem_state_stack, mem_perm_rw) != 0)
    fatal_error("Could not map the game's main stack (%llu KB).", static_cast<unsigned long long>(size >> 10));
  const u64 bottom = found + guest_page_size;
  GuestThread* t = kernel_thread_create(entry, 0, bottom + size, static_cast<i32>(priority), static_cast<i32>(core));
  t->is_main = 1;
  std::strcpy(t->name, "main");
  main_thread = t;
  // Set before the start, because the new host thread takes its registers from this context at
  // once. x0 is already 0 from the argument passed above.
  t->context.x[1] = kernel_handle_create(&t->header);
  kernel_thread_start(t);
}

void kernel_exit_process(int code) {
  log_printf(1, "The game exited (code %d)\n", code);
  // The runtime's exit handlers, not the C library's: static destructors
  // must not run while other guest threads still work.
  host_exit_process(code);
}

// ---- Waking and the wait list (caller holds kernel_lock) ----

void kernel_thread_wake(GuestThread* thread, u32 result) {
  // The flag lets the sleeper tell a real wake from a spurious return of its condition wait. The
  // wait list is not touched here: kernel_wake_address_waiters and kernel_repair_mutexes unlink
  // the thread first.
  thread->woken = 1;
  thread->wake_result = result;
  host_cond_signal(&thread->wake_cv);
}

void kernel_wait_list_push(GuestThread* thread) {
  thread->wait_next = wait_list_head;
  wait_list_head = thread;
}

void kernel_wait_list_remove(GuestThread* thread) {
  // link addresses the pointer that leads to the current node, so removing the head needs no case
  // of its own. A thread that is not listed changes nothing.
  for (GuestThread** link = &wait_list_head; *link; link = &(*link)->wait_next) {
    if (*link != thread) continue;
    *link = thread->wait_next;
    thread->wait_next = nullptr;
    return;
  }
}

bool kernel_on_wait_list(GuestThread* thread) {
  for (GuestThread* t = wait_list_head; t; t = t->wait_next)
    if (t == thread) return true;
  return false;
}

// The lowest priority number wins. If A (44), B (30) and C (30) were pushed in that order, the
// walk sees C, B, A: C is taken, B replaces it through the <=, and A loses, so B is picked. The
// pick stays on the list, and null means nobody matches.
GuestThread* kernel_pick_waiter(i32 kind, u64 address) {
  GuestThread* best = nullptr;
  // Newest first: on equal priorities a later one has waited longer.
  for (GuestThread* t = wait_list_head; t; t = t->wait_next)
    if (wait_matches(t, kind, address) && (!best || t->priority <= best->priority)) best = t;
  return best;
}

i32 kernel_count_waiters(i32 kind, u64 address) {
  i32 n = 0;
  for (GuestThread* t = wait_list_head; t; t = t->wait_next) n += wait_matches(t, kind, address);
  return n;
}

void kernel_wake_address_waiters(u64 address, i32 count) {
  // A count of 0 or less wakes every match. Picking afresh after each removal makes the threads
  // wake in priority order.
  for (i32 woken = 0; count <= 0 || woken < count; woken++) {
    GuestThread* t = kernel_pick_waiter(wait_arbiter, address);
    if (!t) return;
    kernel_wait_list_remove(t);
    t->wait_kind = wait_none;
    kernel_thread_wake(t, 0);
  }
}

// ---- Mutex repair ----

bool kernel_mutex_owner_is_stale(u32 word, u64 address) {
  // The word is the owner's handle combined with the waiter flag. The lookup below takes no lock
  // of its own, so the caller must hold kernel_lock.
  const u32 owner = word & ~mutex_has_waiters;
  // The mutex is free, yet the repair asks about it because a listed thread still waits for it.
  if (owner == 0) return true;
  GuestThread* t = as_thread(kernel_handle_lookup_unlocked(owner));
  if (!t) return false;  // not a thread handle: nothing tells it cannot unlock
  if (t->run_state == thread_exited) return true;
  // An owner waiting on this very mutex can never unlock it.
  return (t->wait_kind == wait_mutex || t->wait_kind == wait_condition) && t->wait_address == address &&
         kernel_on_wait_list(t);
}

void kernel_log_mutex_repair(const char* reason, u64 address, u32 value) {
  const i32 n = mutex_repairs.fetch_add(1, std::memory_order_relaxed);
  // The first 20 repairs are logged, then one in 1024. n is the count before this repair, so n =
  // 1023 is printed as 1024 times.
  if (n < 20 || (n & 1023) == 1023)
    log_printf(0, "kernel: mutex %llx repaired (%s, value %x) [%d times]\n", static_cast<unsigned long long>(address),
               reason, value, n + 1);
}

void kernel_repair_mutexes() {
  host_lock(&kernel_lock);
  // A pass stops at its first hand-over and the next starts again from the head, so one call hands
  // over at most 64 mutexes. A pass without a hand-over ends the loop.
  for (int pass = 0; pass < 64; pass++) {
    bool handed = false;
    for (GuestThread* t = wait_list_head; t && !handed; t = t->wait_next) {
      if (t->wait_kind != wait_mutex) continue;
      const u64 address = t->wait_address;
      u8* p = mem_guest_pointer(address, 4);
      if (!p) continue;
      std::atomic_ref<u32> word(*reinterpret_cast<u32*>(p));
      u32 w = word.load(std::memory_order_relaxed);
      if (kernel_mutex_owner_is_stale(w, address)) {
        // Cannot be null, since t itself matches, but it may be another thread with a better
        // priority.
        GuestThread* q = kernel_pick_waiter(wait_mutex, address);
        // The waiters left once q has the mutex.
        const i32 others = kernel_count_waiters(wait_mutex, address) - 1;
        const u32 value = q->tag | (others > 0 ? mutex_has_waiters : 0);
        // Takes effect only if the word is still the one judged stale; if it changed meanwhile,
        // the waiter stays listed and asleep. With waiters at priorities 44 and 30, the one at 30
        // gets the mutex and the flag stays set for the other.
        if (word.compare_exchange_strong(w, value)) {
          kernel_wait_list_remove(q);
          q->wait_kind = wait_none;
          kernel_thread_wake(q, 0);
          kernel_log_mutex_repair("stale owner", address, value);
          handed = true;  // the list changed: walk it again
        }
      } else if (!(w & mutex_has_waiters) && word.compare_exchange_strong(w, w | mutex_has_waiters)) {
        // The owner is not stale here, so it keeps the mutex and only the flag is put back. The
        // list is unchanged and the walk goes on.
        kernel_log_mutex_repair("lost waiter flag", address, w | mutex_has_waiters);
      }
    }
    if (!handed) break;
  }
  host_unlock(&kernel_lock);
}

// ---- Thread kernel calls ----

void svcExitProcess() { kernel_exit_process(0); }

u32 svcCreateThread(u64 entry, u64 argument, u64 stack_top, i32 priority, i32 core, u32* out_handle) {
  // Resolved before creation, because kernel_thread_create would turn -2 into core 0 like any
  // other negative value.
  if (core == -2) core = kernel_default_core();
  GuestThread* t = kernel_thread_create(entry, argument, stack_top, priority, core);
  *out_handle = kernel_handle_create(&t->header);
  if (kernel_log_detail())
    log_printf(2, "CreateThread entry=%llx stack=%llx prio=%d core=%d -> %x\n", static_cast<unsigned long long>(entry),
               static_cast<unsigned long long>(stack_top), priority, core, *out_handle);
  return 0;
}

u32 StartThread(u32 handle) {
  return with_thread(handle, [](GuestThread* t) -> u32 {
    kernel_thread_start(t);
    return 0;
  });
}

void svcExitThread() {
  GuestThread* self = kernel_current_thread();
  if (!self) fatal_error("ExitThread outside a game thread.");
  kernel_thread_exit(self);
}

void SleepThread(GuestContext* ctx, i64 ns) {
  // A host thread without a guest thread has no record to fill and only sleeps.
  if (GuestThread* self = kernel_current_thread()) {
    // Word by word: the thread report reads them while this thread goes on.
    std::atomic_ref<u64>(self->sleep_lr).store(ctx->x[30], std::memory_order_relaxed);
    for (int i = 0; i < 31; i++) std::atomic_ref<u64>(self->sleep_regs[i]).store(ctx->x[i], std::memory_order_relaxed);
    // Last, with release: the report that reads it sees what came before.
    std::atomic_ref<u64>(self->sleep_count).store(self->sleep_count + 1, std::memory_order_release);
  }
  host_sleep_ns(ns);  // 0 or less yields
}

u32 GetThreadPriority(u32 handle, i32* out_priority) {
  return with_thread(handle, [&](GuestThread* t) -> u32 {
    host_lock(&kernel_lock);
    *out_priority = t->priority;
    host_unlock(&kernel_lock);
    return 0;
  });
}

u32 svcSetThreadPriority(u32 handle, i32 priority) {
  return with_thread(handle, [&](GuestThread* t) -> u32 {
    host_lock(&kernel_lock);
    // Also counts for a thread that is already waiting, since kernel_pick_waiter reads priorities
    // at the time of the pick.
    t->priority = priority;
    host_unlock(&kernel_lock);
    return 0;
  });
}

u32 GetThreadCoreMask(u32 handle, i32* out_ideal_core, u64* out_mask) {
  return with_thread(handle, [&](GuestThread* t) -> u32 {
    host_lock(&kernel_lock);
    *out_ideal_core = t->ideal_core;
    *out_mask = t->affinity_mask;
    host_unlock(&kernel_lock);
    return 0;
  });
}

u32 SetThreadCoreMask(u32 handle, i32 ideal, u64 mask) {
  return with_thread(handle, [&](GuestThread* t) -> u32 {
    host_lock(&kernel_lock);
    // -2 takes the default core along with its one-bit mask and ignores the mask passed in; -3
    // keeps the present ideal core.
    if (ideal == -2) {
      ideal = kernel_default_core();
      mask = core_mask(ideal);
    } else if (ideal == -3) {
      ideal = t->ideal_core;
    }
    // An empty mask leaves the affinity as it was.
    if (mask != 0) t->affinity_mask = mask;
    t->ideal_core = ideal;
    if (ideal >= 0) {
      t->current_core = ideal;
    } else if (!(core_mask(t->current_core) & t->affinity_mask) && t->affinity_mask != 0) {
      // Without an ideal core the thread moves only when its present core is no longer allowed,
      // and then to the highest one in the mask: mask 6 (cores 1 and 2) gives core 2.
      t->current_core = 63 - __builtin_clzll(t->affinity_mask);
    }
    host_unlock(&kernel_lock);
    return 0;
  });
}

u32 GetCurrentProcessorNumber() {
  GuestThread* self = kernel_current_thread();
  if (!self) return 0;
  host_lock(&kernel_lock);
  // This is the kernel's own record of the core, not the host processor the thread happens to run
  // on.
  const i32 core = self->current_core;
  host_unlock(&kernel_lock);
  return static_cast<u32>(core);
}

u32 svcGetThreadId(u32 handle, u64* out_id) {
  GuestThread* self = kernel_current_thread();
  if (with_thread(handle, [&](GuestThread* t) -> u32 {
        *out_id = t->id;
        return 0;
      }) != 0)
    *out_id = self ? self->id : 0;
  return 0;
}

u32 GetThreadContext3(u64 pointer, u32 handle) {
  return with_thread(handle, [&](GuestThread* t) -> u32 {
    u8* out = mem_mapped_pointer(pointer, thread_context3_size);
    if (!out) return result_invalid_pointer;
    const GuestContext& c = t->context;
    std::memset(out, 0, thread_context3_size);
    // x0 to x28 fill 29 * 8 = 0xE8 bytes, which is why x29 follows at 0xE8. The eight bytes at
    // 0x108 stay zero from the memset.
    std::memcpy(out, c.x, 29 * 8);
    std::memcpy(out + 0xE8, &c.x[29], 8);
    std::memcpy(out + 0xF0, &c.x[30], 8);
    std::memcpy(out + 0xF8, &c.sp, 8);
    std::memcpy(out + 0x100, &c.pc, 8);
    std::memcpy(out + 0x110, c.v, sizeof c.v);
    return 0;
  });
}

// ---- Tests ----

void kernel_reset_for_test() {
  kernel_reset_handles_for_test();
  kernel_reset_svc_for_test();
  kernel_reset_sync_for_test();
  host_lock(&kernel_lock);
  // Only the pointers are dropped; the thread records themselves stay allocated.
  std::memset(thread_list, 0, sizeof thread_list);
  thread_count = 0;
  main_thread = nullptr;
  next_thread_id = thread_first_id;
  wait_list_head = nullptr;
  mutex_repairs.store(0);
  host_unlock(&kernel_lock);
}
