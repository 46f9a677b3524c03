// Kernel objects, the handle table, events, shared and transfer memory, and
// the object kernel calls.
#include <cstdlib>
#include <cstring>

#include "host/log.h"
#include "core/memory.h"
#include "kernel/kernel.h"
#include "kernel/kernel_calls.h"

// Names kernel objects by handle and keeps them alive by reference count. An object starts with no
// references; each handle adds one, and with_object adds another while a kernel call runs, so a
// close on another thread cannot free it under that call. The last release runs the object's
// destroy function. This lock guards the handle table, event flags and waiter lists, and the
// waiter helpers without a lock call of their own expect the caller to hold it.
HostLock kernel_lock = {PTHREAD_MUTEX_INITIALIZER};

namespace {

// A handle is the slot index in bits 0 to 14 and the slot's generation in bits 15 to 29: slot 5 at
// generation 3 is 0x18005. Such handles stay below 0x40000000, the mutex_has_waiters bit.
struct HandleTable {
  KernelObject* objects[handle_table_size];
  u16 generation[handle_table_size];  // low 15 bits; never 0 once used
  u32 cursor;
};
// The cursor starts at 1 because slot 0 is never handed out, which keeps handle 0 invalid.
HandleTable handles = {{}, {}, 1};

// Null on host threads that never set it, so the current-thread pseudo-handle finds no object
// there.
thread_local GuestThread* tls_current_thread = nullptr;

// The slot a handle names when it is well formed and current, else 0.
u32 handle_slot(u32 handle) {
  const u32 index = handle & 0x7FFF;
  if (index == 0 || index >= handle_table_size) return 0;
  // The whole rest of the handle is compared, so stray bits above the generation fail too, as does
  // a handle closed before its slot was reused.
  if (!handles.objects[index] || handles.generation[index] != handle >> 15) return 0;
  return index;
}

}  // namespace

// kernel_lock is initialised statically, so nothing is left to set up here.
void kernel_init() {}

// Affects only the calling host thread, so it has to run on the thread that will execute the guest
// code.
void kernel_set_current_thread(GuestThread* thread) { tls_current_thread = thread; }
GuestThread* kernel_current_thread() { return tls_current_thread; }

// ---- Objects ----

void kernel_object_init(KernelObject* object, u32 kind, const char* name, KernelDestroyFn destroy,
                        KernelIsSignaledFn is_signaled) {
  object->kind = kind;
  // Starts at zero, not one: the first handle brings the first reference. A creator that makes no
  // handle must retain the object itself.
  object->refcount.store(0, std::memory_order_relaxed);
  object->destroy = destroy;
  object->is_signaled = is_signaled;
  object->waiters = nullptr;
  object->waiter_count = 0;
  object->waiter_capacity = 0;
  object->name = name;
}

void kernel_object_retain(KernelObject* object) {
  // Relaxed is enough for an increment, as the caller already has a reference or holds the lock
  // that keeps the object in the table.
  if (object) object->refcount.fetch_add(1, std::memory_order_relaxed);
}

void kernel_object_release(KernelObject* object) {
  if (!object) return;
  // Acquire-release makes the other owners' earlier writes visible to the thread that destroys the
  // object. A null destroy function leaves the memory alone.
  if (object->refcount.fetch_sub(1, std::memory_order_acq_rel) == 1 && object->destroy) object->destroy(object);
}

void kernel_object_free_waiters(KernelObject* object) {
  std::free(object->waiters);
  object->waiters = nullptr;
  object->waiter_count = object->waiter_capacity = 0;
}

// ---- Handles ----

u32 kernel_handle_create(KernelObject* object) {
  host_lock(&kernel_lock);
  for (u32 tries = 0; tries < handle_table_size; tries++) {
    const u32 index = handles.cursor;
    // The search goes round the table instead of restarting at the bottom, so a freed slot is
    // normally not reused at once.
    handles.cursor = index + 1 == handle_table_size ? 1 : index + 1;
    if (handles.objects[index]) continue;
    handles.objects[index] = object;
    // The reference is taken under the lock, before another thread can close the new handle.
    kernel_object_retain(object);
    u16 generation = static_cast<u16>((handles.generation[index] + 1) & 0x7FFF);
    // After 0x7FFF the count goes back to 1, since 0 marks a slot that was never used.
    if (generation == 0) generation = 1;
    handles.generation[index] = generation;
    host_unlock(&kernel_lock);
    return index | static_cast<u32>(generation) << 15;
  }
  host_unlock(&kernel_lock);
  fatal_error("no free handles");
}

KernelObject* kernel_handle_lookup_unlocked(u32 handle) {
  // The cast relies on the object header being at the start of GuestThread.
  if (handle == pseudo_handle_current_thread) return reinterpret_cast<KernelObject*>(kernel_current_thread());
  const u32 index = handle_slot(handle);
  return index ? handles.objects[index] : nullptr;
}

// The result carries no reference, so another thread's close may free it once the lock is gone.
// Use kernel_handle_acquire when the object must outlive the lookup.
KernelObject* kernel_handle_lookup(u32 handle) {
  host_lock(&kernel_lock);
  KernelObject* object = kernel_handle_lookup_unlocked(handle);
  host_unlock(&kernel_lock);
  return object;
}

KernelObject* kernel_handle_lookup_kind(u32 handle, u32 kind) {
  KernelObject* object = kernel_handle_lookup(handle);
  return object && object->kind == kind ? object : nullptr;
}

// Lookup and retain share one hold of the lock, so no close can come between them. Kind 0 accepts
// any object, and a non-null result must be released by the caller.
KernelObject* kernel_handle_acquire(u32 handle, u32 kind) {
  host_lock(&kernel_lock);
  KernelObject* object = kernel_handle_lookup_unlocked(handle);
  if (object && kind != 0 && object->kind != kind) object = nullptr;
  kernel_object_retain(object);
  host_unlock(&kernel_lock);
  return object;
}

u32 kernel_handle_close(u32 handle) {
  host_lock(&kernel_lock);
  const u32 index = handle_slot(handle);
  KernelObject* object = index ? handles.objects[index] : nullptr;
  if (index) handles.objects[index] = nullptr;  // the generation stays: the handle is stale now
  host_unlock(&kernel_lock);
  if (!object) return result_invalid_handle;
  // Released after the unlock because this may run the destroy function, which can do memory work
  // of its own.
  kernel_object_release(object);
  return 0;
}

void kernel_object_wake_waiters(KernelObject* object) {
  // The loop counts on the list staying as it is: a removal moves the last waiter into the gap,
  // and that one would be passed over.
  for (i32 i = 0; i < object->waiter_count; i++) kernel_thread_wake(object->waiters[i], 0);
}

// For callers without the lock; kernel_event_signal already holds it and uses the inner function.
void kernel_object_wake_all(KernelObject* object) {
  host_lock(&kernel_lock);
  kernel_object_wake_waiters(object);
  host_unlock(&kernel_lock);
}

void kernel_object_add_waiter(KernelObject* object, GuestThread* thread) {
  if (object->waiter_count == object->waiter_capacity) {
    // Capacity goes 0, 4, 8, 16 and so on, so objects nobody waits on need no array.
    const i32 capacity = object->waiter_capacity ? object->waiter_capacity * 2 : 4;
    auto* grown = static_cast<GuestThread**>(std::realloc(object->waiters, sizeof(GuestThread*) * capacity));
    if (!grown) {
      // The caller holds the lock on entry, and it is given up before the fatal stop.
      host_unlock(&kernel_lock);
      fatal_error("Out of memory while a game thread waits (%d waiters).", object->waiter_count);
    }
    object->waiters = grown;
    object->waiter_capacity = capacity;
  }
  object->waiters[object->waiter_count++] = thread;
}

void kernel_object_remove_waiter(KernelObject* object, GuestThread* thread) {
  for (i32 i = 0; i < object->waiter_count; i++) {
    if (object->waiters[i] != thread) continue;
    // The last entry fills the gap, so order is not kept: removing B from A, B, C, D leaves A, D,
    // C. One entry goes per call, and an absent thread changes nothing.
    object->waiters[i] = object->waiters[--object->waiter_count];
    return;
  }
}

// ---- Events ----

namespace {

bool event_is_signaled(KernelObject* object) { return reinterpret_cast<KernelEvent*>(object)->signaled != 0; }

void free_object(KernelObject* object) {
  kernel_object_free_waiters(object);
  // Delete needs the concrete type, as the header has no virtual destructor to find it. A new kind
  // that uses this function needs its own case here.
  switch (object->kind) {
    case kernel_kind_event:
      delete reinterpret_cast<KernelEvent*>(object);
      break;
    case kernel_kind_shared_memory:
      delete reinterpret_cast<SharedMemory*>(object);
      break;
    case kernel_kind_transfer_memory:
      delete reinterpret_cast<TransferMemory*>(object);
      break;
  }
}

void shmem_destroy(KernelObject* object) {
  auto* shmem = reinterpret_cast<SharedMemory*>(object);
  // Mapped, the contents live in guest memory and the buffer is not the copy.
  if (!shmem->mapped_address) std::free(shmem->backing);
  free_object(object);
}

void tmem_destroy(KernelObject* object) {
  auto* tmem = reinterpret_cast<TransferMemory*>(object);
  // Gives the game read-write access to the range again once the last reference is gone.
  mem_set_state_perm(tmem->address, tmem->size, mem_keep, mem_perm_rw);
  free_object(object);
}

}  // namespace

KernelEvent* kernel_event_create(const char* name, i32 reserved) {
  auto* event = new KernelEvent{};
  kernel_object_init(&event->header, kernel_kind_event, name, free_object, event_is_signaled);
  event->reserved = reserved;
  return event;
}

void kernel_event_signal(KernelEvent* event) {
  host_lock(&kernel_lock);
  // Set before the wake and under the same lock, so a waiter that tests and enlists under the lock
  // cannot miss it. The flag stays set until something clears it.
  event->signaled = 1;
  kernel_object_wake_waiters(&event->header);
  host_unlock(&kernel_lock);
}

void kernel_event_clear(KernelEvent* event) {
  host_lock(&kernel_lock);
  event->signaled = 0;
  host_unlock(&kernel_lock);
}

// ---- Shared memory ----

SharedMemory* kernel_shmem_create(u64 size, const char* name) {
  // Rounds up to whole pages: with 4096-byte pages, 0x1001 becomes 0x2000. Near the top of the
  // range the sum wraps, which the next line detects.
  const u64 rounded = (size + guest_page_size - 1) & ~(guest_page_size - 1);
  if (rounded < size) fatal_error("Shared memory of %llx bytes cannot be made.", static_cast<unsigned long long>(size));
  auto* shmem = new SharedMemory{};
  kernel_object_init(&shmem->header, kernel_kind_shared_memory, name, shmem_destroy, nullptr);
  shmem->size = rounded;
  // At least one byte is requested, so a null result means failure even for size 0. The contents
  // start zeroed.
  shmem->backing = static_cast<u8*>(std::calloc(rounded ? rounded : 1, 1));
  if (!shmem->backing)
    fatal_error("Out of memory for %llu KB of shared memory.", static_cast<unsigned long long>(rounded >> 10));
  return shmem;
}

// Host code that writes the contents should hold this lock while it does, because mapping and
// unmapping move the contents under it.
void kernel_shmem_set_writer_lock(SharedMemory* shmem, HostLock* lock) { shmem->writer_lock = lock; }

u8* kernel_shmem_data(SharedMemory* shmem) {
  // Acquire pairs with the release store in MapSharedMemory: whoever sees the address also sees
  // the contents copied there. The returned pointer goes stale at the next map or unmap.
  const u64 mapped = std::atomic_ref<u64>(shmem->mapped_address).load(std::memory_order_acquire);
  return mapped ? mem_host_pointer(mapped) : shmem->backing;
}

// ---- Kernel calls ----

namespace {

// Runs fn(object) on the handle's object when it is of the kind, holding a
// reference for the duration; 0xE401 when it is not.
template <typename T, typename Fn>
u32 with_object(u32 handle, u32 kind, Fn fn) {
  KernelObject* object = kernel_handle_acquire(handle, kind);
  if (!object) return result_invalid_handle;
  const u32 result = fn(reinterpret_cast<T*>(object));
  kernel_object_release(object);
  return result;
}

// ClearEvent and ResetSignal: events are cleared, other valid handles are
// answered 0 and left alone.
u32 clear_signal(u32 handle, bool fail_when_clear) {
  return with_object<KernelObject>(handle, 0, [&](KernelObject* object) -> u32 {
    if (object->kind != kernel_kind_event) return 0;
    auto* event = reinterpret_cast<KernelEvent*>(object);
    host_lock(&kernel_lock);
    // Test and clear share one hold of the lock, so of two ResetSignal calls racing for one signal
    // only one succeeds.
    const bool was_signaled = event->signaled != 0;
    event->signaled = 0;
    host_unlock(&kernel_lock);
    return fail_when_clear && !was_signaled ? result_invalid_state : 0;
  });
}

bool page_aligned(u64 value) { return (value & (guest_page_size - 1)) == 0; }

}  // namespace

u32 SignalEvent(u32 handle) {
  return with_object<KernelEvent>(handle, kernel_kind_event, [](KernelEvent* event) -> u32 {
    kernel_event_signal(event);
    return 0;
  });
}

u32 ClearEvent(u32 handle) { return clear_signal(handle, false); }

u32 ResetSignal(u32 handle) { return clear_signal(handle, true); }

// Only records the range. The handle holds the sole lasting reference, so closing it leads to
// tmem_destroy.
u32 CreateTransferMemory(u64 address, u64 size, u32 permission, u32* out_handle) {
  auto* tmem = new TransferMemory{};
  kernel_object_init(&tmem->header, kernel_kind_transfer_memory, "tmem", tmem_destroy, nullptr);
  tmem->address = address;
  tmem->size = size;
  tmem->permission = permission;
  *out_handle = kernel_handle_create(&tmem->header);
  return 0;
}

u32 svcCloseHandle(u32 handle) {
  if (handle == pseudo_handle_current_thread || handle == pseudo_handle_current_process) return 0;
  return kernel_handle_close(handle);
}

// Each handle owns a reference, so the event lives until both are closed.
u32 CreateEvent(u32* out_writable, u32* out_readable) {
  KernelEvent* event = kernel_event_create("user event", 0);
  *out_writable = kernel_handle_create(&event->header);
  *out_readable = kernel_handle_create(&event->header);
  return 0;
}

namespace {

// Holds the writer lock to the end of the scope, on early returns too. Memory without a writer
// lock is allowed and takes none.
struct WriterGuard {
  explicit WriterGuard(SharedMemory* shmem) : lock(shmem->writer_lock) {
    if (lock) host_lock(lock);
  }
  ~WriterGuard() {
    if (lock) host_unlock(lock);
  }
  HostLock* lock;
};

}  // namespace

u32 MapSharedMemory(u32 handle, u64 address, u64 size, u32 permission) {
  return with_object<SharedMemory>(handle, kernel_kind_shared_memory, [&](SharedMemory* shmem) -> u32 {
    if (!page_aligned(address) || !page_aligned(size) || size == 0) return result_invalid_address;
    // Maps at least the object's own size, as the copy below writes all of it: asking for 0x1000
    // of a 0x2000 object maps 0x2000.
    const u64 mapped_size = size > shmem->size ? size : shmem->size;
    WriterGuard guard(shmem);
    // On failure nothing has been published, so kernel_shmem_data keeps its earlier answer. The
    // mask drops the execute bit.
    if (mem_map(address, mapped_size, mem_state_shared, permission & 3) != 0) return result_invalid_current_memory;
    std::memcpy(mem_host_pointer(address), shmem->backing, shmem->size);
    // Published only after the copy, so no reader is sent to pages without the contents.
    std::atomic_ref<u64>(shmem->mapped_address).store(address, std::memory_order_release);
    return 0;
  });
}

u32 UnmapSharedMemory(u32 handle, u64 address, u64 size) {
  return with_object<SharedMemory>(handle, kernel_kind_shared_memory, [&](SharedMemory* shmem) -> u32 {
    WriterGuard guard(shmem);
    std::atomic_ref<u64> mapped(shmem->mapped_address);
    // Zero stands for not mapped, so it must not match. Another address skips the copy back but is
    // still unmapped below.
    if (address != 0 && address == mapped.load(std::memory_order_acquire)) {
      // Only from pages still mapped: the game may have unmapped part of it.
      if (mem_mapped_pointer(address, shmem->size))
        std::memcpy(shmem->backing, mem_host_pointer(address), shmem->size);
      // Cleared before the unmap, so kernel_shmem_data is back on the buffer when the pages go.
      mapped.store(0, std::memory_order_release);
    }
    mem_unmap(address, size);
    return 0;
  });
}

// ---- Tests ----

void kernel_reset_handles_for_test() {
  host_lock(&kernel_lock);
  // Drops the objects without releasing them and restarts the generations, so the first handle
  // afterwards is 0x8001 again.
  std::memset(&handles, 0, sizeof handles);
  handles.cursor = 1;
  host_unlock(&kernel_lock);
}
