// The kernel: guest threads started, ended and looked at; the console's
// user-space mutex, condition variable and semaphore built on the kernel
// calls as games build them, under load from several threads; events,
// cancellation, GetInfo and the calls that answer an error.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "steps.h"

namespace sample {
namespace {

// Exercises the kernel calls from two sides: steps run on the main guest thread, while entries run
// on threads the steps create. The two meet in fixed words of one shared page, guarded by a mutex,
// condition variable and semaphore written here on top of the kernel calls. A typical step creates
// its threads, starts them, joins them, then judges the totals they left behind. A lock's owner is
// known by its thread handle, so a step must store a worker's handle in the shared page before
// starting it. Handles are closed only after the last check that needs them.
constexpr u32 pseudo_current_thread = 0xFFFF8000;
// A mutex word is a handle with this bit added, so handles must not use bit 30 themselves, and it
// is masked off before a word is compared with a tag.
constexpr u32 has_waiters = 0x40000000;
constexpr u64 timed_out = 0xEA01, cancelled = 0xEC01, invalid_handle = 0xE401, invalid_state = 0xFA01;
constexpr u64 not_found = 0xF201, not_implemented = 0xF601;

// The words the threads share, in the last page of main's bss.
constexpr u64 worker_a_word = shared_address + 0x000;
constexpr u64 worker_b_marker = shared_address + 0x004;
constexpr u64 counter_mutex = shared_address + 0x010;
// Guarded by counter_mutex while the workers run.
constexpr u64 counter = shared_address + 0x014;
constexpr u64 queue_mutex = shared_address + 0x020;
constexpr u64 queue_not_empty = shared_address + 0x024;
constexpr u64 queue_not_full = shared_address + 0x028;
constexpr u64 queue_count = shared_address + 0x02C;
constexpr u64 queue_head = shared_address + 0x030;
// Eight words end at 0x060, short of the semaphore at 0x080; a larger capacity must keep clear of
// it.
constexpr u64 queue_items = shared_address + 0x040;  // queue_capacity words
constexpr u32 queue_capacity = 8;
constexpr u64 semaphore = shared_address + 0x080;
constexpr u64 semaphore_inside = shared_address + 0x084;
constexpr u64 semaphore_most_inside = shared_address + 0x088;
constexpr u64 worker_handles = shared_address + 0x100;  // one word per worker, its own handle
// 800 bytes is 0x320, so the context ends at 0x520, below port_name.
constexpr u64 thread_context = shared_address + 0x200;  // 800 bytes
constexpr u64 port_name = shared_address + 0x600;

constexpr u32 mutex_threads = 4, mutex_rounds = 10000;
constexpr u32 queue_items_sent = 1000;
constexpr u32 semaphore_threads = 4, semaphore_permits = 2, semaphore_rounds = 200;

// An ordinary, non-atomic access. The threads use it only while holding the mutex that guards the
// word; anything else goes through word().
u32& plain(GuestContext* ctx, u64 address) { return *reinterpret_cast<u32*>(guest(ctx, address)); }

// ---- The guest-side primitives ----

// The console's mutex: 0 free, else the owner's handle, bit 30 when others wait.
void mutex_lock(GuestContext* ctx, u64 mutex, u32 tag) {
  std::atomic_ref<u32> w = word(ctx, mutex);
  for (;;) {
    // Reset on each round, because a failed exchange overwrites it with the value found.
    u32 seen = 0;
    if (w.compare_exchange_strong(seen, tag)) return;
    // The waiter bit must be in place before sleeping, or the owner would unlock without telling
    // the kernel and this thread would not be woken. If the owner changes the word first, the
    // exchange fails and the round starts again.
    if (!(seen & has_waiters) && !w.compare_exchange_strong(seen, seen | has_waiters)) continue;
    call(ctx, svc_arbitrate_lock, seen & ~has_waiters, mutex, tag);
    // With owner 0x10 and tag 0x14, the word goes from 0x10 to 0x40000010, and after the hand-over
    // to 0x14, or 0x40000014 if more threads wait. Any other owner here means the lock was not
    // obtained, so the loop tries again.
    if ((w.load() & ~has_waiters) == tag) return;  // handed over
  }
}

void mutex_unlock(GuestContext* ctx, u64 mutex, u32 tag) {
  u32 mine = tag;
  // Succeeds only if the word is exactly the tag. With the waiter bit set it differs, and the word
  // must not be cleared here, since a sleeper would be forgotten.
  if (word(ctx, mutex).compare_exchange_strong(mine, 0)) return;
  call(ctx, svc_arbitrate_unlock, mutex);  // others wait: the kernel hands it on
}

// Returns holding the mutex again.
void condition_wait(GuestContext* ctx, u64 key, u64 mutex, u32 tag) {
  // The kernel gives up the mutex and goes to sleep as one action, so a signal sent in between
  // cannot be lost. A result of 0 means the mutex is held again; after any other result it has to
  // be locked here. Callers test their condition in a loop, as another thread may have changed it
  // first.
  if (call(ctx, svc_wait_process_wide_key_atomic, mutex, key, tag, forever) != 0) mutex_lock(ctx, mutex, tag);
}

void condition_signal(GuestContext* ctx, u64 key, u32 count) { call(ctx, svc_signal_process_wide_key, key, count); }

// A counting semaphore on the address arbiter.
void semaphore_acquire(GuestContext* ctx, u64 address) {
  std::atomic_ref<u32> w = word(ctx, address);
  for (;;) {
    u32 seen = w.load();
    if (static_cast<i32>(seen) > 0) {
      // Takes a permit only if the count is still the one just read. If another thread got in
      // first, the count is read again without sleeping.
      if (w.compare_exchange_strong(seen, seen - 1)) return;
      continue;
    }
    // The kernel compares the count itself, so a release that lands between the load above and
    // this call keeps the thread from sleeping.
    call(ctx, svc_wait_for_address, address, 0, 1, forever);  // sleeps while the count is below 1
  }
}

void semaphore_release(GuestContext* ctx, u64 address) {
  // The count goes up before the wake-up; the other way round, a woken thread could find no permit
  // and sleep again with no signal left.
  word(ctx, address).fetch_add(1);
  call(ctx, svc_signal_to_address, address, 0, 0, 1);
}

// ---- Threads ----

u64 thread_id(GuestContext* ctx, u32 handle) {
  call(ctx, svc_get_thread_id, 0, handle);
  return ctx->x[1];
}

// ---- Thread entries ----

void entry_worker_a(GuestContext* ctx, u64) {
  // Adding rather than storing 1 lets step_threads notice a second run, which would leave 2.
  word(ctx, worker_a_word).fetch_add(1);
  ctx->pc = 0;
}

void entry_worker_b(GuestContext* ctx, u64) {
  // A marker that step_threads looks for in the saved registers after this thread has ended.
  ctx->x[19] = 0xB19;
  ctx->services->svc(ctx, svc_exit_thread);
  word(ctx, worker_b_marker).store(1);  // never reached
  ctx->pc = 0;
}

void entry_counter(GuestContext* ctx, u64) {
  // x0 holds the worker's index and must be read before the first kernel call, which reuses the
  // register. Index 2 reads the handle at worker_handles + 8.
  const u32 tag = word(ctx, worker_handles + 4 * ctx->x[0]).load();
  for (u32 i = 0; i < mutex_rounds; i++) {
    mutex_lock(ctx, counter_mutex, tag);
    // A separate read and write, so two threads inside at once could lose an increment and leave
    // the total below 40000.
    plain(ctx, counter) = plain(ctx, counter) + 1;
    mutex_unlock(ctx, counter_mutex, tag);
  }
  ctx->pc = 0;
}

void entry_producer(GuestContext* ctx, u64) {
  const u32 tag = word(ctx, worker_handles).load();
  for (u32 item = 0; item < queue_items_sent; item++) {
    mutex_lock(ctx, queue_mutex, tag);
    while (plain(ctx, queue_count) == queue_capacity) condition_wait(ctx, queue_not_full, queue_mutex, tag);
    // The first free slot follows the queued items and wraps: with head 6 and count 3 it is 9 % 8
    // = 1.
    const u32 slot = (plain(ctx, queue_head) + plain(ctx, queue_count)) % queue_capacity;
    plain(ctx, queue_items + 4 * slot) = item;
    plain(ctx, queue_count) += 1;
    condition_signal(ctx, queue_not_empty, 1);
    mutex_unlock(ctx, queue_mutex, tag);
  }
  ctx->pc = 0;
}

void entry_semaphore(GuestContext* ctx, u64) {
  for (u32 i = 0; i < semaphore_rounds; i++) {
    semaphore_acquire(ctx, semaphore);
    // fetch_add returns the old value, so the 1 added makes the number include this thread.
    const u32 inside = word(ctx, semaphore_inside).fetch_add(1) + 1;
    std::atomic_ref<u32> most = word(ctx, semaphore_most_inside);
    // Raises the recorded maximum without a lock. A failed exchange reloads seen, so the loop ends
    // once this value is stored or another thread has stored one at least as high.
    for (u32 seen = most.load(); inside > seen && !most.compare_exchange_weak(seen, inside);) {
    }
    // Giving up the processor while inside makes overlap likelier, so a semaphore that admits too
    // many would show.
    ctx->services->yield();
    // Leave the tally before giving the permit back; otherwise the next thread in could count this
    // one too and record 3 with 2 permits.
    word(ctx, semaphore_inside).fetch_sub(1);
    semaphore_release(ctx, semaphore);
  }
  ctx->pc = 0;
}

// The positions here are the indexes given to entry_address below, so a change of order must be
// made in both.
const GuestFunction entries[] = {entry_worker_a, entry_worker_b, entry_counter, entry_producer, entry_semaphore};
constexpr u64 entry_address(u32 index) { return entry_area + step_stride * index; }
constexpr u64 worker_a = entry_address(0), worker_b = entry_address(1), counter_worker = entry_address(2),
              producer = entry_address(3), semaphore_worker = entry_address(4);

// ---- Steps ----

void step_threads(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  const u64 own_id = thread_id(ctx, pseudo_current_thread);
  const u32 a = static_cast<u32>(create_thread(ctx, worker_a, 0, 40, -2));
  const u32 b = static_cast<u32>(create_thread(ctx, worker_b, 1, 44, 0));
  // Core 0 comes back in x1 and its mask, 1 << 0, in x2.
  call(ctx, svc_get_thread_core_mask, 0, 0, a);
  const bool default_core = ctx->x[0] == 0 && ctx->x[1] == 0 && ctx->x[2] == 1;
  const bool started = call(ctx, svc_start_thread, a) == 0 && call(ctx, svc_start_thread, a) == 0 &&
                       call(ctx, svc_start_thread, b) == 0;
  // Both at once first: the first of them to be done answers.
  word(ctx, tls_handles(ctx)).store(a);
  word(ctx, tls_handles(ctx) + 4).store(b);
  // Either thread may end first, so index 0 and index 1 are both right.
  const bool either = call(ctx, svc_wait_synchronization, 0, tls_handles(ctx), 2, bounded) == 0 && ctx->x[1] < 2;
  const u32 both[] = {a, b};
  const bool ended = either && join(ctx, both, 2);
  if (!check(ctx, {{thread_id(ctx, main_thread_handle) == own_id, "main thread: x1 is its own handle"},
                   {a != 0 && b != 0 && default_core, "CreateThread: core -2 is the default core"},
                   {started && ended, "StartThread twice, then both threads end"},
                   {word(ctx, worker_a_word).load() == 1, "worker A ran once and returned to pc 0"},
                   {word(ctx, worker_b_marker).load() == 0, "worker B ended inside ExitThread"},
                   {thread_id(ctx, a) == own_id + 1 && thread_id(ctx, b) == own_id + 2, "GetThreadId"}}))
    return;
  // Both threads have ended by now, but their open handles still let the kernel answer for them.
  call(ctx, svc_get_thread_priority, 0, a);
  const bool was_40 = ctx->x[0] == 0 && ctx->x[1] == 40;
  call(ctx, svc_set_thread_priority, a, 50);
  call(ctx, svc_get_thread_priority, 0, a);
  const bool is_50 = ctx->x[0] == 0 && ctx->x[1] == 50;
  const bool context_read = call(ctx, svc_get_thread_context3, thread_context, b) == 0;
  u64 x19, sp;
  // Registers are stored as 8-byte values from x0 on, so x19 is at 152; sp follows the 31 general
  // registers, at 31 * 8 = 0xF8.
  std::memcpy(&x19, guest(ctx, thread_context + 19 * 8), 8);
  std::memcpy(&sp, guest(ctx, thread_context + 0xF8), 8);
  if (!check(ctx, {{was_40 && is_50, "GetThreadPriority and SetThreadPriority"},
                   {context_read && x19 == 0xB19 && sp == stack_top(2), "GetThreadContext3 of worker B"}}))
    return;
  call(ctx, svc_close_handle, a);
  call(ctx, svc_close_handle, b);
  next_step(ctx, pc);
}

void step_mutex(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  u32 handles[mutex_threads];
  for (u32 i = 0; i < mutex_threads; i++) {
    handles[i] = static_cast<u32>(create_thread(ctx, counter_worker, i, 44, -2));
    // Stored before any thread starts, since a worker reads its tag once, at its entry.
    word(ctx, worker_handles + 4 * i).store(handles[i]);
  }
  for (u32 h : handles) call(ctx, svc_start_thread, h);
  const bool ended = join(ctx, handles, mutex_threads);
  const u32 total = word(ctx, counter).load();
  char line[96];
  std::snprintf(line, sizeof line, "mutex: %u threads x %u increments = %u", mutex_threads, mutex_rounds, total);
  // The mutex word must also be back at 0: no owner and no waiter bit left over.
  if (!check(ctx, {{ended && total == mutex_threads * mutex_rounds && word(ctx, counter_mutex).load() == 0, line}}))
    return;
  for (u32 h : handles) call(ctx, svc_close_handle, h);
  next_step(ctx, pc);
}

void step_condition_variable(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  // The main thread locks with its real handle, as the kernel identifies a mutex owner by the
  // handle in the word.
  const u32 tag = main_thread_handle;
  const u32 h = static_cast<u32>(create_thread(ctx, producer, 0, 44, -2));
  word(ctx, worker_handles).store(h);
  call(ctx, svc_start_thread, h);
  u32 in_order = 0;
  for (u32 expected = 0; expected < queue_items_sent; expected++) {
    mutex_lock(ctx, queue_mutex, tag);
    while (plain(ctx, queue_count) == 0) condition_wait(ctx, queue_not_empty, queue_mutex, tag);
    const u32 item = plain(ctx, queue_items + 4 * plain(ctx, queue_head));
    plain(ctx, queue_head) = (plain(ctx, queue_head) + 1) % queue_capacity;
    plain(ctx, queue_count) -= 1;
    in_order += item == expected;
    condition_signal(ctx, queue_not_full, 1);
    mutex_unlock(ctx, queue_mutex, tag);
  }
  // Joining has to come after the items are taken: the producer sleeps once eight are queued and
  // could not end by itself.
  const bool ended = join(ctx, &h, 1);
  char line[64];
  std::snprintf(line, sizeof line, "condition variable: %u items in order", in_order);
  if (!check(ctx, {{ended && in_order == queue_items_sent, line}})) return;
  call(ctx, svc_close_handle, h);
  next_step(ctx, pc);
}

void step_semaphore(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  word(ctx, semaphore).store(semaphore_permits);
  u32 handles[semaphore_threads];
  for (u32 i = 0; i < semaphore_threads; i++) handles[i] = static_cast<u32>(create_thread(ctx, semaphore_worker, i, 44, -2));
  for (u32 h : handles) call(ctx, svc_start_thread, h);
  const bool ended = join(ctx, handles, semaphore_threads);
  const u32 most = word(ctx, semaphore_most_inside).load();
  char line[96];
  std::snprintf(line, sizeof line, "semaphore: %u threads, %u permits, never more than %u inside", semaphore_threads,
                semaphore_permits, semaphore_permits);
  // A maximum of at least 1 shows that the threads got inside, and a final count of 2 that every
  // permit taken was given back.
  if (!check(ctx, {{ended && most >= 1 && most <= semaphore_permits &&
                        word(ctx, semaphore).load() == semaphore_permits,
                    line}}))
    return;
  for (u32 h : handles) call(ctx, svc_close_handle, h);
  next_step(ctx, pc);
}

// WaitSynchronization on one handle with time-out 0: the result, the index in *index.
u64 poll(GuestContext* ctx, u32 handle, u64* index = nullptr) {
  word(ctx, tls_handles(ctx)).store(handle);
  const u64 r = call(ctx, svc_wait_synchronization, 0, tls_handles(ctx), 1, 0);
  // x1 is copied on failure too, so the index counts only when the result is 0.
  if (index) *index = ctx->x[1];
  return r;
}

void step_events(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  call(ctx, svc_create_event, 0);
  const u32 writable = static_cast<u32>(ctx->x[1]), readable = static_cast<u32>(ctx->x[2]);
  u64 index = 9;
  // Waiting does not clear the event, which is why the next line has to clear it before expecting
  // a time-out.
  const bool signaled = call(ctx, svc_signal_event, writable) == 0 && poll(ctx, readable, &index) == 0 && index == 0;
  const bool cleared = call(ctx, svc_clear_event, readable) == 0 && poll(ctx, readable) == timed_out;
  const bool reset = call(ctx, svc_reset_signal, readable) == invalid_state;
  const bool closed =
      call(ctx, svc_close_handle, writable) == 0 && call(ctx, svc_close_handle, writable) == invalid_handle;
  call(ctx, svc_create_transfer_memory, 0, shared_address, 0x1000, 0);
  const u32 tmem = static_cast<u32>(ctx->x[1]);
  // Closing with 0 proves that the handle was valid, so the wait was refused for its kind.
  const bool tmem_not_waitable = poll(ctx, tmem) == invalid_handle && call(ctx, svc_close_handle, tmem) == 0;
  // A cancellation ends the next wait, signaled or not, and only that one.
  call(ctx, svc_signal_event, readable);
  // The event is already signaled, yet the first poll must report the cancellation; the second
  // then answers 0, so the signal was not used up.
  const bool cancel = call(ctx, svc_cancel_synchronization, pseudo_current_thread) == 0 &&
                      poll(ctx, readable) == cancelled && poll(ctx, readable) == 0;
  if (!check(ctx, {{signaled, "event signaled: the wait answers its index"},
                   {cleared, "event cleared: the wait times out"},
                   {reset, "ResetSignal of a cleared event answers invalid state"},
                   {closed, "CloseHandle twice: 0, then invalid handle"},
                   {tmem_not_waitable, "transfer memory cannot be waited on"},
                   {cancel, "CancelSynchronization ends the next wait"}}))
    return;
  call(ctx, svc_close_handle, readable);
  next_step(ctx, pc);
}

u64 info(GuestContext* ctx, u32 type) {
  // The call's result is not looked at; a failure shows only as an unexpected value in x1.
  call(ctx, svc_get_info, 0, type, 0, 0);
  return ctx->x[1];
}

void step_info(GuestContext* ctx, u64 pc) {
  ctx->pc = pc;
  // Asked again in the check below, where a second answer must name the same page.
  const u64 exception_page = info(ctx, 20);
  const bool layout = info(ctx, 0) == 0xF && info(ctx, 2) == 0x300000000 && info(ctx, 4) == 0x100000000 &&
                      info(ctx, 5) == 0x200000000 && info(ctx, 12) == 0x8000000 && info(ctx, 13) == 0x1FF8000000 &&
                      info(ctx, 14) == 0x1300000000 && info(ctx, 15) == 0x100000000;
  const bool game = info(ctx, 16) == npdm_system_resource_size && info(ctx, 17) == 0x80000 &&
                    info(ctx, 18) == program_id && info(ctx, 23) == 1 && info(ctx, 26) == 1;
  const bool notice = call(ctx, svc_break, 0x80000000, 0, 0) == 0;
  std::memcpy(guest(ctx, port_name), "fsp-srv\0\0\0\0\0", 12);
  // The name belongs to a service reached through "sm:", not to a kernel port, so connecting
  // directly must fail.
  const bool port = call(ctx, svc_connect_to_named_port, 0, port_name) == not_found;
  const bool missing = call(ctx, 0x20, 0) == not_implemented;
  if (!check(ctx, {{layout, "GetInfo: the address space"},
                   {game, "GetInfo: the game's resources and identity"},
                   {exception_page != 0 && info(ctx, 20) == exception_page, "GetInfo 20 answers one page"},
                   {notice, "svcBreak with bit 31 is a notice"},
                   {port, "ConnectToNamedPort(fsp-srv): not found"},
                   {missing, "SVC 0x20: not implemented"}}))
    return;
#ifdef SAMPLE_BREAK
  if (!check(ctx, {{false, "a check that fails on purpose"}})) return;
#endif
  next_step(ctx, pc);
}

// step_threads expects its two threads to get the next two ids after the main thread's, so it has
// to run before any step that creates threads.
const GuestFunction steps[] = {step_threads, step_mutex, step_condition_variable, step_semaphore, step_events,
                               step_info};

}  // namespace

constinit const StepGroup kernel_steps = step_group(steps);
// The base must be the entry_area that entry_address counts from, or the threads would start at
// the wrong function.
constinit const EntryGroup kernel_entries = entry_group(entry_area, entries);

}  // namespace sample
