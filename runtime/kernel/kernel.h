#pragma once
// The kernel: objects and the process handle table, events, shared and
// transfer memory, guest threads with their waits, and the SVC table that
// recompiled code reaches through slot 0 of the runtime services.
//
// One lock (`kernel_lock`) guards the handle table, every object's signaled
// state and waiter array, the thread states and every wait. Reference counts
// are atomic; an object's destroy runs outside the lock.
#include <atomic>

#include "core/code_module.h"
#include "host/host.h"
#include "host/types.h"

// ---- Result codes (Horizon's, module 1) ----
// The memory ones (0xCC01, 0xD001, 0xD401, 0xDC01, 0xE601) are in core/memory.h.
inline constexpr u32 result_invalid_handle = 0xE401;
inline constexpr u32 result_timed_out = 0xEA01;
inline constexpr u32 result_cancelled = 0xEC01;
inline constexpr u32 result_out_of_range = 0xEE01;
inline constexpr u32 result_invalid_enum_value = 0xF001;
inline constexpr u32 result_not_found = 0xF201;
inline constexpr u32 result_not_implemented = 0xF601;
inline constexpr u32 result_invalid_state = 0xFA01;

// ---- Objects ----

inline constexpr u32 kernel_kind_event = 1;
inline constexpr u32 kernel_kind_thread = 2;
inline constexpr u32 kernel_kind_session = 3;  // IpcSession, built by the IPC library
inline constexpr u32 kernel_kind_shared_memory = 5;
inline constexpr u32 kernel_kind_transfer_memory = 6;

struct GuestThread;
struct HostThreadHandle;
struct KernelObject;

using KernelDestroyFn = void (*)(KernelObject* object);
using KernelIsSignaledFn = bool (*)(KernelObject* object);

// The header at the start of every kernel object. Allocate objects with
// value-initialising `new` (the count is an atomic) and set the header with
// kernel_object_init.
struct KernelObject {
  u32 kind;
  std::atomic<i32> refcount;  // a new object starts at 0; each handle holds one
  KernelDestroyFn destroy;          // at the last release; may be null
  KernelIsSignaledFn is_signaled;  // null: not waitable (sessions, memory objects)
  GuestThread** waiters;           // threads waiting on it, under kernel_lock
  i32 waiter_count;
  i32 waiter_capacity;
  const char* name;  // for the reports; never freed
};

// Guards the handle table, signaled states, waiter arrays, thread states and
// waits. Statically initialised: usable before kernel_init.
extern HostLock kernel_lock;

// Start-up, before any guest thread exists.
void kernel_init();

void kernel_object_init(KernelObject* object, u32 kind, const char* name, KernelDestroyFn destroy,
                        KernelIsSignaledFn is_signaled);
// Atomic +1 / -1; null is ignored. The release that reaches 0 runs destroy.
void kernel_object_retain(KernelObject* object);
void kernel_object_release(KernelObject* object);
// Frees the waiter array; for destroy operations.
void kernel_object_free_waiters(KernelObject* object);

// ---- Handles ----

// 4096 slots (slot 0 unused); a handle is slot | generation << 15.
inline constexpr u32 handle_table_size = 4096;
inline constexpr u32 pseudo_handle_current_thread = 0xFFFF8000;
inline constexpr u32 pseudo_handle_current_process = 0xFFFF8001;

// A new handle holding one reference; a full table is fatal ("no free handles").
u32 kernel_handle_create(KernelObject* object);
// The object, without a reference: valid only while a handle or the runtime
// keeps it. 0xFFFF8000 is the calling guest thread. These take kernel_lock...
KernelObject* kernel_handle_lookup(u32 handle);
KernelObject* kernel_handle_lookup_kind(u32 handle, u32 kind);
// ...and this one expects it held.
KernelObject* kernel_handle_lookup_unlocked(u32 handle);
// The object with one reference taken under kernel_lock, or null (kind 0
// accepts any kind). The caller releases it after use, so another thread
// closing the last handle meanwhile cannot free it under the caller.
KernelObject* kernel_handle_acquire(u32 handle, u32 kind);
// 0, or 0xE401 for a bad or stale handle (pseudo-handles included).
u32 kernel_handle_close(u32 handle);

// Wakes every thread in the object's waiter array with result 0; the caller
// holds kernel_lock. The _all form takes the lock itself.
void kernel_object_wake_waiters(KernelObject* object);
void kernel_object_wake_all(KernelObject* object);

// ---- Events (kind 1) ----

struct KernelEvent {
  KernelObject header;
  i32 signaled;
  i32 reserved;  // given at creation, never read
};

// Not signaled, refcount 0, no handle yet. Services that keep an event for
// the whole process retain it once more.
KernelEvent* kernel_event_create(const char* name, i32 reserved);
// Under kernel_lock: signaled := 1 and every waiter woken (again, when
// already signaled); clear: signaled := 0.
void kernel_event_signal(KernelEvent* event);
void kernel_event_clear(KernelEvent* event);

// ---- Shared memory (kind 5) and transfer memory (kind 6) ----

struct SharedMemory {
  KernelObject header;
  u64 size;            // the requested size rounded up to 4096
  u8* backing;         // zeroed at creation; holds the contents while unmapped
  u64 mapped_address;  // 0 while unmapped
  // Held by the owner's writers (hid's sampling on the main loop); mapping and
  // unmapping move the contents under it, so no write lands in the copy left behind.
  HostLock* writer_lock;
};

struct TransferMemory {
  KernelObject header;
  u64 address;
  u64 size;
  u32 permission;
};

SharedMemory* kernel_shmem_create(u64 size, const char* name);
// The live contents: guest memory while mapped, else the backing buffer.
// A writer on another thread than the game's holds the writer lock around it.
u8* kernel_shmem_data(SharedMemory* shmem);
void kernel_shmem_set_writer_lock(SharedMemory* shmem, HostLock* lock);

// ---- Guest threads (kind 2) ----

struct SvcHistoryEntry {
  u32 svc;
  u32 result;  // low 32 bits of x0 after the call
  u32 repeat;  // consecutive calls from the same lr it stands for
  u32 first_handle;
  u64 lr;
  u64 x0, x1, x2, x3;  // before the call
};
inline constexpr u32 svc_history_size = 24;

inline constexpr i32 thread_created = 0;
inline constexpr i32 thread_started = 1;
inline constexpr i32 thread_exited = 2;

inline constexpr i32 wait_none = 0;
inline constexpr i32 wait_objects = 1;
inline constexpr i32 wait_mutex = 2;
inline constexpr i32 wait_condition = 3;
inline constexpr i32 wait_arbiter = 4;

// Allocated zeroed and never freed. Everything below the context is under
// kernel_lock unless marked otherwise.
struct GuestThread {
  KernelObject header;
  GuestContext context;
  u64 id;
  i32 priority;  // lower is more urgent; orders wake-ups only
  i32 current_core;
  i32 ideal_core;
  u64 affinity_mask;
  u64 tls_address;
  u64 entry, argument, stack_top;
  i32 run_state;
  HostCond wake_cv;  // bound to kernel_lock
  u32 woken;
  u32 cancel_pending;
  i32 wait_kind;
  u64 wait_address;
  u64 wait_key;
  u32 tag;  // becomes the mutex word when the mutex is handed to this thread
  u32 wake_result;
  GuestThread* wait_next;  // the global wait list
  char name[32];
  const char* wait_object_name;
  i64 wait_timeout;
  i32 is_main;
  // The last SleepThread, for the hang report (written by the thread itself).
  u64 sleep_lr, sleep_count, sleep_regs[31];
  // The thread's own kernel-call ring (written by the thread itself).
  SvcHistoryEntry svc_history[svc_history_size];
  u32 svc_history_count;
  // WaitSynchronization's first handle read this call (0 when none), for the ring.
  u32 svc_first_handle;
  // The host thread's sampling record (null before it runs and once it exited).
  std::atomic<HostThreadHandle*> host_handle;
  pthread_t host_thread;
};

inline constexpr u32 thread_list_size = 256;
inline constexpr u64 thread_first_id = 80;
inline constexpr u64 guest_thread_stack_size = 0x4000000;  // 64 MiB host stack

// Creation order; threads beyond the 256th run but are not listed.
extern GuestThread* thread_list[thread_list_size];
extern u32 thread_count;
extern GuestThread* main_thread;

// Not started, no handle. A negative core becomes 0; a core of 64 or more
// gets affinity mask 0.
GuestThread* kernel_thread_create(u64 entry, u64 argument, u64 stack_top, i32 priority, i32 core);
// A zeroed 4 KiB ThreadLocal page from kernel memory.
u64 kernel_tls_page_alloc();
// Starts the host thread when the thread was only created (tested and set
// under kernel_lock): true when this call started it.
bool kernel_thread_start(GuestThread* thread);
// The host thread routine.
void kernel_thread_main(void* thread);
// The dispatch loop: runs translated functions (or the fallback) until pc is 0.
void kernel_dispatch_loop(GuestContext* ctx, GuestFunction fallback);
// Ends the calling guest thread (its own host thread only): does not return.
[[noreturn]] void kernel_thread_exit(GuestThread* thread);
bool kernel_thread_is_signaled(KernelObject* thread);
// Maps the main stack (a guard page below it) and starts the "main" thread,
// whose x1 is a handle to itself.
void kernel_create_main_thread(u64 entry, u64 stack_size, u32 priority, u32 core);
// The game's exit: "The game exited (code %d)", the exit handlers, the end.
[[noreturn]] void kernel_exit_process(int code);
// The main loop's repair of mutexes whose owner can no longer hand them on.
void kernel_repair_mutexes();

void kernel_set_current_thread(GuestThread* thread);
GuestThread* kernel_current_thread();
// The main thread's core from the module descriptor, 0 without one.
i32 kernel_default_core();

// Wait-list and waking primitives; the caller holds kernel_lock.
void kernel_thread_wake(GuestThread* thread, u32 result);
void kernel_wait_list_push(GuestThread* thread);
void kernel_wait_list_remove(GuestThread* thread);
bool kernel_on_wait_list(GuestThread* thread);
// The waiter of that kind and address (the key for kind 3) with the lowest
// priority number, the longest waiting among equals; or null.
GuestThread* kernel_pick_waiter(i32 kind, u64 address);
i32 kernel_count_waiters(i32 kind, u64 address);
// Wakes up to `count` arbiter waiters of the address (count <= 0: all), best first.
void kernel_wake_address_waiters(u64 address, i32 count);
bool kernel_mutex_owner_is_stale(u32 word, u64 address);
void kernel_log_mutex_repair(const char* reason, u64 address, u32 value);

// ---- Synchronisation primitives (caller holds kernel_lock) ----

// Sleeps until woken (true) or the time-out passes (false); negative waits
// forever, and a deadline past the clock's range saturates.
bool kernel_thread_wait(GuestThread* thread, i64 timeout_ns);
void kernel_object_add_waiter(KernelObject* object, GuestThread* thread);
void kernel_object_remove_waiter(KernelObject* object, GuestThread* thread);
void kernel_mutex_hand_over(u64 address);

// ---- The SVC entry and table ----

// Slot 0 of the runtime services: arguments in x0..x7, results in x0..x2.
void kernel_svc(GuestContext* ctx, u32 number);
// The switch alone, without the bookkeeping.
void kernel_svc_dispatch(GuestContext* ctx, u32 number);

// A kernel call's handler reads its arguments from and writes its results to
// the context's registers.
using SvcHandler = void (*)(GuestContext* ctx);
inline constexpr u32 svc_table_size = 0x70;
// Libraries above the kernel install their calls at their init, before any
// guest thread runs (the IPC library: 0x1F ConnectToNamedPort, 0x21 and 0x22
// SendSyncRequest). Null puts the number back on the not-implemented path.
void kernel_svc_register(u32 number, SvcHandler handler);

// For those handlers: ConnectToNamedPort's name (12 bytes at the guest
// address, into a zeroed 16-byte buffer): 0, or 0xE601 for a pointer that
// is out of range or not mapped.
u32 kernel_read_port_name(u64 address, char (&name)[16]);
// A port name nobody serves: "ConnectToNamedPort(%s) unknown", 0xF201.
u32 kernel_unknown_port(const char* name);
// SendSyncRequest on a handle that names no session: the log line, 0xE401.
u32 kernel_not_a_session(GuestContext* ctx, u32 handle);

// The table handed to the code module and stored in every GuestContext.
extern const RuntimeServices runtime_services;
// The table new thread contexts get: runtime_services unless a test puts a
// wrapper of its own in front (null restores it).
void kernel_set_thread_services(const RuntimeServices* services);

// The global ring of recent kernel calls (64 entries, slot = counter % 64).
struct SvcTrace {
  u32 svc;
  u32 result;
  u64 lr;
  u64 x0, x1, x2, x3;
  u64 x1_after;
};
inline constexpr u32 svc_trace_size = 64;
extern SvcTrace svc_trace[svc_trace_size];
extern std::atomic<u32> svc_trace_count;

// ---- Reports (kernel_reports.h has the rest) ----

// The thread report (into the log, or the caller's redirect).
void kernel_dump_threads();
// The hang report: the GPU side's thread report, then a sampled thread report.
void kernel_report_hang();
// The guest-side crash dump of a thread.
void kernel_dump_guest_crash(GuestContext* ctx);

// Tests only: forgets every handle, listed thread, waiter and counter. No
// guest thread may be running or waiting.
void kernel_reset_for_test();
