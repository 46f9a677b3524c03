// The SVC entry with its two rings of recent calls, the dispatcher table over
// every number, the calls it carries out in place (break, debug output,
// GetInfo, resource limits, system info) and the runtime services table.
#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "core/recompiled_code.h"
#include "host/log.h"
#include "core/memory.h"
#include "core/npdm.h"
#include "core/settings.h"
#include "kernel/kernel.h"
#include "kernel/kernel_calls.h"
#include "kernel/kernel_internal.h"
#include "kernel/kernel_reports.h"

// Turns a guest supervisor call into a C++ call and back. kernel_svc copies the argument
// registers, kernel_svc_dispatch picks a handler from svc_table, and the handler unpacks the x
// registers, calls the kernel function and leaves the result in x0. After that, kernel_svc notes
// the call in the thread's own history and in the shared trace ring. svc_table starts out equal to
// kernel_handlers, and kernel_svc_register swaps single entries while calls may already be
// running.
const RuntimeServices runtime_services = {
    kernel_svc,  runtime_unsupported_instruction, runtime_interpreter_entry, runtime_system_tick,
    runtime_brk, runtime_fpcr_changed,            runtime_nop,               runtime_yield,
};

SvcTrace svc_trace[svc_trace_size];
// Counts calls claimed so far, not entries held: the next slot is the count modulo svc_trace_size,
// and the newest entry lies one before it.
std::atomic<u32> svc_trace_count{0};

namespace {

// Running total of invalid-handle results; kernel_warning_due gets the value before each increase
// and decides whether that one is logged.
std::atomic<u32> invalid_handle_warnings{0};
// One flag for each GetInfo type below 64, so the first answer of a type is logged and later ones
// are not. Larger types have no flag.
std::atomic<bool> info_type_seen[64];
std::atomic<bool> memory_gb_told{false};

// A 32-bit argument sits in a 64-bit register whose upper half means nothing, so it is dropped:
// 0xFFFFFFFF00000018 becomes 0x18.
u32 low32(u64 value) { return static_cast<u32>(value); }
// Cuts to 32 bits before reading the sign: a register holding 0x00000000FFFFFFFE gives -2, not
// 4294967294.
i32 signed32(u64 value) { return static_cast<i32>(static_cast<u32>(value)); }

// ---- Register adapters: the table's handlers ----

void svc_not_implemented(GuestContext* ctx, u32 number) {
  // The game keeps running: it finds an error in x0, and its other registers stay as they were.
  log_printf(0, "SVC 0x%x not implemented (pc=%llx)\n", number, static_cast<unsigned long long>(ctx->pc));
  ctx->x[0] = result_not_implemented;
}

// Reports success and does nothing else; x1 and up keep what the caller left in them.
void svc_answer_zero(GuestContext* ctx) { ctx->x[0] = 0; }
void svc_answer_not_found(GuestContext* ctx) { ctx->x[0] = result_not_found; }
// Gives the same x0 as svc_not_implemented without its log line.
void svc_answer_not_implemented_quietly(GuestContext* ctx) { ctx->x[0] = result_not_implemented; }

void svc_set_heap_size(GuestContext* ctx) {
  u64 address = 0;
  // The size comes in x1, and x1 also takes the address. It is overwritten only on success, so
  // after a failure it still holds the size asked for.
  ctx->x[0] = SetHeapSize(ctx->x[1], &address);
  if (ctx->x[0] == 0) ctx->x[1] = address;
}
void svc_set_memory_permission(GuestContext* ctx) {
  // The call reads its arguments before the assignment replaces x0. An adapter that needs an
  // argument after the call must copy it first, as svc_wait_for_address does.
  ctx->x[0] = SetMemoryPermission(ctx->x[0], ctx->x[1], low32(ctx->x[2]));
}
void svc_set_memory_attribute(GuestContext* ctx) {
  ctx->x[0] = SetMemoryAttribute(ctx->x[0], ctx->x[1], low32(ctx->x[2]), low32(ctx->x[3]));
}
void svc_map_memory(GuestContext* ctx) { ctx->x[0] = MapMemory(ctx->x[0], ctx->x[1], ctx->x[2]); }
void svc_unmap_memory(GuestContext* ctx) { ctx->x[0] = UnmapMemory(ctx->x[0], ctx->x[1], ctx->x[2]); }
void svc_query_memory(GuestContext* ctx) {
  u32 page_info = 0;
  // x1 is no argument here: it only carries page_info out, and it is written on failure too, as 0
  // if nothing was stored.
  ctx->x[0] = QueryMemory(ctx->x[0], ctx->x[2], &page_info);
  ctx->x[1] = page_info;
}
void svc_exit_process(GuestContext*) { svcExitProcess(); }
void svc_create_thread(GuestContext* ctx) {
  u32 handle = 0;
  // The arguments start at x1. The last two are signed, so a register holding 0xFFFFFFFE arrives
  // as -2.
  ctx->x[0] = svcCreateThread(ctx->x[1], ctx->x[2], ctx->x[3], signed32(ctx->x[4]), signed32(ctx->x[5]), &handle);
  ctx->x[1] = handle;
}
void svc_start_thread(GuestContext* ctx) { ctx->x[0] = StartThread(low32(ctx->x[0])); }
void svc_exit_thread(GuestContext*) { svcExitThread(); }
void svc_sleep_thread(GuestContext* ctx) { SleepThread(ctx, static_cast<i64>(ctx->x[0])); }
void svc_get_thread_priority(GuestContext* ctx) {
  i32 priority = 0;
  ctx->x[0] = GetThreadPriority(low32(ctx->x[1]), &priority);
  // x1 brought the handle in and stays untouched on failure. The cast through u32 keeps the upper
  // half zero, so a priority of -1 would be stored as 0x00000000FFFFFFFF.
  if (ctx->x[0] == 0) ctx->x[1] = static_cast<u32>(priority);
}
void svc_set_thread_priority(GuestContext* ctx) {
  ctx->x[0] = svcSetThreadPriority(low32(ctx->x[0]), signed32(ctx->x[1]));
}
void svc_get_thread_core_mask(GuestContext* ctx) {
  i32 ideal = 0;
  u64 mask = 0;
  ctx->x[0] = GetThreadCoreMask(low32(ctx->x[2]), &ideal, &mask);
  // x2 holds the handle on entry and the mask on exit, so neither output register is touched until
  // the call has succeeded.
  if (ctx->x[0] != 0) return;
  ctx->x[1] = static_cast<u32>(ideal);
  ctx->x[2] = mask;
}
void svc_set_thread_core_mask(GuestContext* ctx) {
  ctx->x[0] = SetThreadCoreMask(low32(ctx->x[0]), signed32(ctx->x[1]), ctx->x[2]);
}
void svc_get_current_processor_number(GuestContext* ctx) { ctx->x[0] = GetCurrentProcessorNumber(); }
void svc_signal_event(GuestContext* ctx) { ctx->x[0] = SignalEvent(low32(ctx->x[0])); }
void svc_clear_event(GuestContext* ctx) { ctx->x[0] = ClearEvent(low32(ctx->x[0])); }
void svc_map_shared_memory(GuestContext* ctx) {
  ctx->x[0] = MapSharedMemory(low32(ctx->x[0]), ctx->x[1], ctx->x[2], low32(ctx->x[3]));
}
void svc_unmap_shared_memory(GuestContext* ctx) {
  ctx->x[0] = UnmapSharedMemory(low32(ctx->x[0]), ctx->x[1], ctx->x[2]);
}
void svc_create_transfer_memory(GuestContext* ctx) {
  u32 handle = 0;
  ctx->x[0] = CreateTransferMemory(ctx->x[1], ctx->x[2], low32(ctx->x[3]), &handle);
  ctx->x[1] = handle;
}
void svc_close_handle(GuestContext* ctx) { ctx->x[0] = svcCloseHandle(low32(ctx->x[0])); }
void svc_reset_signal(GuestContext* ctx) { ctx->x[0] = ResetSignal(low32(ctx->x[0])); }
void svc_wait_synchronization(GuestContext* ctx) {
  i32 index = 0;
  ctx->x[0] = WaitSynchronization(ctx->x[1], ctx->x[2], static_cast<i64>(ctx->x[3]), &index);
  // Written on every outcome: WaitSynchronization clears the index at its start, so x1 is 0 unless
  // a later object in the list was the signaled one.
  ctx->x[1] = static_cast<u32>(index);
}
void svc_cancel_synchronization(GuestContext* ctx) { ctx->x[0] = CancelSynchronization(low32(ctx->x[0])); }
void svc_arbitrate_lock(GuestContext* ctx) {
  ctx->x[0] = ArbitrateLock(low32(ctx->x[0]), ctx->x[1], low32(ctx->x[2]));
}
void svc_arbitrate_unlock(GuestContext* ctx) { ctx->x[0] = ArbitrateUnlock(ctx->x[0]); }
void svc_wait_process_wide_key_atomic(GuestContext* ctx) {
  ctx->x[0] = WaitProcessWideKeyAtomic(ctx->x[0], ctx->x[1], low32(ctx->x[2]), static_cast<i64>(ctx->x[3]));
}
void svc_signal_process_wide_key(GuestContext* ctx) {
  ctx->x[0] = SignalProcessWideKey(ctx->x[0], signed32(ctx->x[1]));
}
void svc_get_system_tick(GuestContext* ctx) { ctx->x[0] = runtime_system_tick(); }
void svc_connect_to_named_port(GuestContext* ctx) {
  u32 handle = 0;
  ctx->x[0] = ConnectToNamedPort(ctx->x[1], &handle);
  // ConnectToNamedPort below fails in each case, so with it x1 keeps the name's address; a
  // registered handler can do otherwise.
  if (ctx->x[0] == 0) ctx->x[1] = handle;
}
// Sessions come only from the IPC library, which replaces both forms: until
// then no handle names one.
void svc_send_sync_request(GuestContext* ctx) { ctx->x[0] = kernel_not_a_session(ctx, low32(ctx->x[0])); }
void svc_send_sync_request_with_user_buffer(GuestContext* ctx) {
  // The handle is in x2 here, not in x0 as in the plain form.
  ctx->x[0] = kernel_not_a_session(ctx, low32(ctx->x[2]));
}
void svc_get_process_id(GuestContext* ctx) {
  ctx->x[0] = 0;
  // The answer does not depend on the handle: each caller gets success and this one id.
  ctx->x[1] = 0x51;
}
void svc_get_thread_id(GuestContext* ctx) {
  u64 id = 0;
  ctx->x[0] = svcGetThreadId(low32(ctx->x[1]), &id);
  ctx->x[1] = id;
}
void svc_break(GuestContext* ctx) { ctx->x[0] = svcBreak(ctx, low32(ctx->x[0]), ctx->x[1], ctx->x[2]); }
void svc_output_debug_string(GuestContext* ctx) { ctx->x[0] = OutputDebugString(ctx->x[0], ctx->x[1]); }
void svc_get_info(GuestContext* ctx) {
  u64 value = 0;
  ctx->x[0] = GetInfo(low32(ctx->x[1]), low32(ctx->x[2]), ctx->x[3], &value);
  ctx->x[1] = value;
}
void svc_map_physical_memory(GuestContext* ctx) { ctx->x[0] = MapPhysicalMemory(ctx->x[0], ctx->x[1]); }
void svc_unmap_physical_memory(GuestContext* ctx) { ctx->x[0] = UnmapPhysicalMemory(ctx->x[0], ctx->x[1]); }
void svc_resource_limit(GuestContext* ctx) {
  // x2 picks the resource. x1 is only written, so a limit handle passed there makes no difference.
  ctx->x[0] = 0;
  ctx->x[1] = kernel_resource_limit(ctx->x[2]);
}
void svc_resource_current(GuestContext* ctx) {
  ctx->x[0] = 0;
  ctx->x[1] = kernel_resource_current(ctx->x[2]);
}
void svc_get_thread_context3(GuestContext* ctx) { ctx->x[0] = GetThreadContext3(ctx->x[0], low32(ctx->x[1])); }
i32 arbiter_word(u64 address) { return static_cast<i32>(kernel_arbiter_word(address)); }
void svc_wait_for_address(GuestContext* ctx) {
  // Copied out first, because the second trace call needs the arguments after x0 has been replaced
  // by the result.
  const u64 address = ctx->x[0];
  const i32 type = signed32(ctx->x[1]), value = signed32(ctx->x[2]);
  const u64 timeout = ctx->x[3];
  GuestThread* self = kernel_current_thread();
  // Read before WaitForAddress takes kernel_lock, so the word can change in between. It serves the
  // trace only and may not be the value the wait was decided on.
  const i32 before = arbiter_word(address);
  // 'w' is written before the wait and 'W' after it, so a thread still asleep shows a 'w' without
  // its 'W'. The result is not known yet and goes in as 0.
  kernel_trace_arbiter_call('w', self, address, type, value, timeout, 0, before, 0);
  ctx->x[0] = WaitForAddress(address, low32(ctx->x[1]), value, static_cast<i64>(timeout));
  kernel_trace_arbiter_call('W', self, address, type, value, timeout, signed32(ctx->x[0]), before, 0);
}
void svc_signal_to_address(GuestContext* ctx) {
  const u64 address = ctx->x[0];
  const i32 type = signed32(ctx->x[1]), value = signed32(ctx->x[2]), count = signed32(ctx->x[3]);
  // The lock is given up again before SignalToAddress, which takes it itself. The count is
  // therefore a snapshot for the trace, not the number of threads woken.
  host_lock(&kernel_lock);
  const i32 waiters = kernel_count_waiters(wait_arbiter, address);
  host_unlock(&kernel_lock);
  const i32 before = arbiter_word(address);
  ctx->x[0] = SignalToAddress(address, low32(ctx->x[1]), value, count);
  // The slot that holds the timeout for waits carries the count here, sign-extended: -1 is stored
  // as 0xFFFFFFFFFFFFFFFF.
  kernel_trace_arbiter_call('S', kernel_current_thread(), address, type, value, static_cast<u64>(static_cast<i64>(count)),
                            signed32(ctx->x[0]), before, static_cast<u32>(waiters));
}
void svc_create_event(GuestContext* ctx) {
  u32 writable = 0, readable = 0;
  ctx->x[0] = CreateEvent(&writable, &readable);
  ctx->x[1] = writable;
  ctx->x[2] = readable;
}
void svc_get_system_info(GuestContext* ctx) {
  u64 value = 0;
  ctx->x[0] = svcGetSystemInfo(low32(ctx->x[1]), low32(ctx->x[2]), ctx->x[3], &value);
  ctx->x[1] = value;
}

// The kernel's own handler per number; null takes the not-implemented path.
constexpr std::array<SvcHandler, svc_table_size> kernel_handlers = [] {
  // Value-initialised, so numbers not set below, such as 0x20, 0x23 and 0x28, stay null. The
  // lambda runs at compile time, which makes an index past svc_table_size a build error.
  std::array<SvcHandler, svc_table_size> t{};
  t[0x01] = svc_set_heap_size;
  t[0x02] = svc_set_memory_permission;
  t[0x03] = svc_set_memory_attribute;
  t[0x04] = svc_map_memory;
  t[0x05] = svc_unmap_memory;
  t[0x06] = svc_query_memory;
  t[0x07] = svc_exit_process;
  t[0x08] = svc_create_thread;
  t[0x09] = svc_start_thread;
  t[0x0A] = svc_exit_thread;
  t[0x0B] = svc_sleep_thread;
  t[0x0C] = svc_get_thread_priority;
  t[0x0D] = svc_set_thread_priority;
  t[0x0E] = svc_get_thread_core_mask;
  t[0x0F] = svc_set_thread_core_mask;
  t[0x10] = svc_get_current_processor_number;
  t[0x11] = svc_signal_event;
  t[0x12] = svc_clear_event;
  t[0x13] = svc_map_shared_memory;
  t[0x14] = svc_unmap_shared_memory;
  t[0x15] = svc_create_transfer_memory;
  t[0x16] = svc_close_handle;
  t[0x17] = svc_reset_signal;
  t[0x18] = svc_wait_synchronization;
  t[0x19] = svc_cancel_synchronization;
  t[0x1A] = svc_arbitrate_lock;
  t[0x1B] = svc_arbitrate_unlock;
  t[0x1C] = svc_wait_process_wide_key_atomic;
  t[0x1D] = svc_signal_process_wide_key;
  t[0x1E] = svc_get_system_tick;
  t[0x1F] = svc_connect_to_named_port;
  t[0x21] = svc_send_sync_request;
  t[0x22] = svc_send_sync_request_with_user_buffer;
  t[0x24] = svc_get_process_id;
  t[0x25] = svc_get_thread_id;
  t[0x26] = svc_break;
  t[0x27] = svc_output_debug_string;
  t[0x29] = svc_get_info;
  t[0x2A] = svc_answer_zero;  // FlushEntireDataCache
  t[0x2B] = svc_answer_zero;  // FlushDataCache
  t[0x2C] = svc_map_physical_memory;
  t[0x2D] = svc_unmap_physical_memory;
  t[0x2E] = svc_answer_not_found;  // GetDebugFutureThreadInfo
  t[0x2F] = svc_answer_not_found;  // GetLastThreadInfo
  t[0x30] = svc_resource_limit;
  t[0x31] = svc_resource_current;
  t[0x32] = svc_answer_zero;  // SetThreadActivity
  t[0x33] = svc_get_thread_context3;
  t[0x34] = svc_wait_for_address;
  t[0x35] = svc_signal_to_address;
  t[0x36] = svc_answer_zero;  // SynchronizePreemptionState
  t[0x37] = svc_resource_limit;  // the peak is the limit
  t[0x45] = svc_create_event;
  t[0x4B] = svc_answer_not_implemented_quietly;  // CreateCodeMemory
  t[0x5D] = svc_answer_zero;  // InvalidateProcessDataCache
  t[0x5E] = svc_answer_zero;  // StoreProcessDataCache
  t[0x5F] = svc_answer_zero;  // FlushProcessDataCache
  t[0x6F] = svc_get_system_info;
  return t;
}();

template <std::size_t... I>
constexpr std::array<std::atomic<SvcHandler>, svc_table_size> make_svc_table(std::index_sequence<I...>) {
  // An array of atomics cannot be copied, so each element is built in place from
  // kernel_handlers[0], kernel_handlers[1] and so on. As a constant expression it fills svc_table
  // before any constructor runs, so a registration made during static initialisation is not
  // overwritten.
  return {{std::atomic<SvcHandler>(kernel_handlers[I])...}};
}
// Registered handlers replace the kernel's; written at init, read by every call.
constinit std::array<std::atomic<SvcHandler>, svc_table_size> svc_table =
    make_svc_table(std::make_index_sequence<svc_table_size>{});

// The ring entry is claimed atomically and written field by field without a
// lock; a report reading it meanwhile may see a half-written entry.
template <typename T>
void put(T& field, T value) {
  // Stores one plain field atomically, so a reader gets the old or the new value of that field but
  // no order between fields. Both parameters must deduce the same T, hence the 1u and 0u at the
  // callers.
  std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}

// Adds the call to the thread's own ring, or folds it into the newest entry when number and return
// address match. A loop making the same call 500 times from one place takes one entry with repeat
// 500 and does not push out older calls.
void record_history(GuestThread* self, u32 number, u64 lr, const u64 (&before)[4], u32 result) {
  const u32 count = self->svc_history_count;
  // The count only grows and the newest entry is at count - 1, so a count of 0 has to be handled
  // apart.
  SvcHistoryEntry* newest = count ? &self->svc_history[(count - 1) % svc_history_size] : nullptr;
  if (newest && newest->svc == number && newest->lr == lr) {
    put(newest->repeat, newest->repeat + 1);
  } else {
    newest = &self->svc_history[count % svc_history_size];
    put(newest->svc, number);
    put(newest->repeat, 1u);
    // The registers of WaitSynchronization (0x18) hold only the address of its handle array, so
    // the first handle it read is kept with the entry.
    put(newest->first_handle, number == 0x18 ? self->svc_first_handle : 0u);
    put(newest->lr, lr);
    put(newest->x0, before[0]);
    put(newest->x1, before[1]);
    put(newest->x2, before[2]);
    put(newest->x3, before[3]);
    // Raised after the fields are stored, and only for a new entry; a folded call leaves it alone.
    put(self->svc_history_count, count + 1);
  }
  // Stored for folded calls as well: the entry pairs the arguments of the first call with the
  // result of the latest.
  put(newest->result, result);
}

void record_trace(u32 number, u64 lr, const u64 (&before)[4], u32 result, u64 x1_after) {
  // The atomic increase gives each thread its own slot without a lock. At a count of
  // svc_trace_size + 2 the call gets slot 2 and replaces what was there.
  SvcTrace& e = svc_trace[svc_trace_count.fetch_add(1, std::memory_order_relaxed) % svc_trace_size];
  put(e.svc, number);
  put(e.result, result);
  put(e.lr, lr);
  put(e.x0, before[0]);
  put(e.x1, before[1]);
  put(e.x2, before[2]);
  put(e.x3, before[3]);
  // Many calls return a handle or value in x1, so it is kept beside the x1 that was passed in.
  put(e.x1_after, x1_after);
}

}  // namespace

void kernel_svc_register(u32 number, SvcHandler handler) {
  // Checked before the table is indexed; a number outside it ends the program.
  if (number >= svc_table_size) fatal_error("SVC 0x%x cannot be given a handler.", number);
  // A null handler gives the number back to the kernel's own one, which may itself be null. The
  // release store pairs with the acquire load in kernel_svc_dispatch, so whatever was set up
  // before registering is visible to the handler.
  svc_table[number].store(handler ? handler : kernel_handlers[number], std::memory_order_release);
}

// Runs the handler without recording anything. A number past the table and an empty entry both end
// in svc_not_implemented.
void kernel_svc_dispatch(GuestContext* ctx, u32 number) {
  SvcHandler handler = number < svc_table_size ? svc_table[number].load(std::memory_order_acquire) : nullptr;
  if (handler)
    handler(ctx);
  else
    svc_not_implemented(ctx, number);
}

void kernel_svc(GuestContext* ctx, u32 number) {
  // Handlers overwrite x0 and often x1 and x2, so the arguments must be copied before the call for
  // the records and the warning.
  const u64 before[4] = {ctx->x[0], ctx->x[1], ctx->x[2], ctx->x[3]};
  // x30 is the AArch64 link register, which tells apart the places in the game that reach the same
  // SVC instruction.
  const u64 lr = ctx->x[30];
  GuestThread* self = kernel_current_thread();
  // WaitSynchronization can return before it touches this field, when the count is too large.
  // Without the reset the history would then show a handle from an earlier wait.
  if (self) self->svc_first_handle = 0;
  // The records are written after this returns, so a call that is still blocked appears in neither
  // ring.
  kernel_svc_dispatch(ctx, number);
  const u32 result = low32(ctx->x[0]);
  if (self) record_history(self, number, lr, before, result);
  // Sleep, processor number and system tick stay out of the shared ring, where frequent calls
  // would push out the others. The thread's own history still has them.
  if (number != 0x0B && number != 0x10 && number != 0x1E) record_trace(number, lr, before, result, ctx->x[1]);
  // A bad handle passed to the close call (0x16) is neither counted nor logged.
  if (result == result_invalid_handle && number != 0x16) {
    const u32 old = invalid_handle_warnings.fetch_add(1, std::memory_order_relaxed);
    if (kernel_warning_due(old))
      log_printf(0, "SVC 0x%x with invalid handle (args %llx %llx %llx) pc=%llx\n", number,
                 static_cast<unsigned long long>(before[0]), static_cast<unsigned long long>(before[1]),
                 static_cast<unsigned long long>(before[2]), static_cast<unsigned long long>(ctx->pc));
  }
}

// ---- Helpers for the handlers of the libraries above ----

u32 kernel_read_port_name(u64 address, char (&name)[16]) {
  // At most 12 of the 16 bytes are filled below, so the zeros set here always end the string, even
  // if the guest's name has no terminator.
  std::memset(name, 0, sizeof name);
  // All 12 bytes must be mapped, even when the name is as short as "sm:".
  const u8* p = mem_mapped_pointer(address, 12);
  if (!p) return result_invalid_pointer;
  std::memcpy(name, p, 12);
  return 0;
}

u32 kernel_unknown_port(const char* name) {
  log_printf(0, "ConnectToNamedPort(%s) unknown\n", name);
  return result_not_found;
}

u32 kernel_not_a_session(GuestContext* ctx, u32 handle) {
  log_printf(0, "SendSyncRequest to invalid handle %x (pc=%llx)\n", handle, static_cast<unsigned long long>(ctx->pc));
  return result_invalid_handle;
}

// ---- Calls carried out in place ----

u32 ConnectToNamedPort(u64 name_address, u32*) {
  char name[16];
  if (const u32 r = kernel_read_port_name(name_address, name)) return r;
  // "sm:" included: without the IPC library there is no session to give.
  return kernel_unknown_port(name);
}

namespace {

// Registers that point at text in mapped guest memory are shown as strings.
void log_register_strings(const GuestContext* ctx) {
  for (int i = 0; i < 31; i++) {
    const u64 v = ctx->x[i];
    // A quick filter before the region lookup. Small numbers are no pointers, and the upper bound
    // lies 256 bytes below 2^37, more than the 200 characters read at most.
    if (v <= 0xFFFF || v >= 0x1FFFFFFF00) continue;
    const MemoryRegion r = mem_query(v);
    if (r.state == mem_state_free || r.state == mem_state_inaccessible) continue;
    // Held to the end of the region, so the scan does not run on into pages in another state: a
    // pointer 10 bytes before the end allows 10.
    const u64 available = std::min<u64>(200, r.base + r.size - v);
    const u8* p = mem_host_pointer(v);
    u64 run = 0;
    while (run < available && p[run] >= 32 && p[run] <= 126) run++;
    // Needs at least four printable characters that end in a zero byte or fill all 200. "Hello"
    // with its zero is shown; "abc" is not, nor is text that stops at another byte or at the
    // region's end.
    if (run > 3 && (run == 200 || (run < available && p[run] == 0)))
      log_printf(0, "  x%d -> \"%.*s\"\n", i, static_cast<int>(run), reinterpret_cast<const char*>(p));
  }
}

}  // namespace

u32 svcBreak(GuestContext* ctx, u32 reason, u64 info, u64 size) {
  // Bit 31 marks a notice: reason 0x80000003 returns 0 and the game goes on, while reason 3 ends
  // the program below.
  if (reason & 0x80000000u) {
    if (kernel_log_detail()) log_printf(2, "svcBreak (notice) %x\n", reason);
    return 0;
  }
  log_printf(0, "\n*** The game called svcBreak (reason=%x, info=%llx size=%llx) ***\n", reason,
             static_cast<unsigned long long>(info), static_cast<unsigned long long>(size));
  // Only sizes from 4 to 4095 are taken for a data block, and at most its first 64 bytes are
  // shown.
  if (info != 0 && size > 3 && size < 4096) {
    const u64 n = std::min<u64>(size, 64);
    if (const u8* p = mem_mapped_pointer(info, n)) {
      // Eight characters of label, two digits for each of 64 bytes, then the newline and the
      // closing zero: 138 in all.
      char line[8 + 2 * 64 + 2];
      char* out = line + std::snprintf(line, sizeof line, "  data: ");
      // A limit of 3 leaves room for two digits and a zero; out moves on by 2, so the next byte
      // overwrites that zero.
      for (u64 i = 0; i < n; i++) out += std::snprintf(out, 3, "%02x", p[i]);
      std::snprintf(out, 2, "\n");
      log_printf(0, "%s", line);
    }
  }
  kernel_dump_guest_crash(ctx);
  log_register_strings(ctx);
  // Must come last, after everything that goes to the log, and must not return: the function has
  // no value to give after it.
  fatal_error("The game stopped (svcBreak). See the .log for details.");
}

u32 OutputDebugString(u64 address, u64 length) {
  // Longer text is cut to debug_string_max, and the call still reports success.
  const u64 n = std::min(length, debug_string_max);
  char text[debug_string_max + 1];
  // With length 0 the address is not looked at, so a null pointer passes and an empty "[game]"
  // line is logged.
  if (n > 0) {
    const u8* p = mem_mapped_pointer(address, n);
    if (!p) return result_invalid_pointer;
    std::memcpy(text, p, n);
  }
  text[n] = '\0';
  // The text as printed (up to a zero byte) ends its line once.
  const std::size_t printed = std::strlen(text);
  const char* end = printed > 0 && text[printed - 1] == '\n' ? "" : "\n";
  // The log cuts a message at 2047 bytes: longer texts go in pieces of one line.
  constexpr std::size_t piece = 1536;
  // The test for 0 lets an empty text through once. A text of 3200 characters, if debug_string_max
  // allows it, goes out as 1536, 1536 and 128; only the first piece has the prefix and only the
  // last the line end.
  for (std::size_t at = 0; at == 0 || at < printed; at += piece) {
    const std::size_t size = std::min(piece, printed - at);
    log_printf(1, "%s%.*s%s", at == 0 ? "[game] " : "", static_cast<int>(size), text + at,
               at + piece >= printed ? end : "");
  }
  return 0;
}

// ---- GetInfo, resource limits and system info ----

namespace {

u64 exception_context_page() {
  // Allocated once, whichever threads ask first.
  static const u64 page = kmem_alloc(guest_page_size, mem_state_thread_local, mem_perm_rw);
  return page;
}

u64 free_thread_count() {
  host_lock(&kernel_lock);
  i64 running = 0;
  // Threads that have exited can still be in thread_list, so they are left out by state.
  for (u32 i = 0; i < thread_count; i++) running += thread_list[i]->run_state != thread_exited;
  host_unlock(&kernel_lock);
  // Held at 0: with 100 running threads, 96 - 100 would otherwise turn into a huge unsigned
  // number.
  return static_cast<u64>(std::max<i64>(96 - running, 0));
}

u64 total_memory_noting_setting() {
  const u64 total = mem_total_size();
  const i32 memory_gb = std::atomic_ref<i32>(settings.memory_gb).load(std::memory_order_relaxed);
  // The flag is touched only when the setting is above 4, so the message can still appear if the
  // setting is raised later; the exchange lets one thread print it.
  if (memory_gb > 4 && !memory_gb_told.exchange(true))
    log_printf(0,
               "memory_gb=%d: the game sees %llu MB instead of the console's 3285. Only a few games need this "
               "(Tears of the Kingdom); if this one crashes while loading, set memory_gb=0\n",
               memory_gb, static_cast<unsigned long long>(total >> 20));
  return total;
}

}  // namespace

// Gives the value without GetInfo's first-time log line. Each type succeeds, and the handle is not
// looked at.
u32 kernel_get_info_value(u32 type, u32, u64 sub_type, u64* out_value) {
  u64 v = 0;
  switch (type) {
    case 0: v = 0xF; break;
    case 1: v = 0xFFFFFFFFFFFFFFF0ull; break;
    case 2: v = guest_layout.alias_region_base; break;
    case 3: v = guest_layout.alias_size; break;
    case 4: v = guest_layout.heap_region_base; break;
    case 5: v = guest_layout.heap_region_size; break;
    case 6: v = total_memory_noting_setting(); break;
    case 7: v = mem_used_size(); break;
    case 8: case 9: case 10: v = 0; break;
    // Mixes the clock with sub_type. Multiplying by an odd constant maps different inputs to
    // different outputs, so two sub types asked in the same nanosecond get different values; the
    // products wrap, as unsigned arithmetic allows.
    case 11: v = (host_time_ns() * 0x9E3779B97F4A7C15ull) ^ (sub_type * 0xC2B2AE3D27D4EB4Full); break;
    case 12: v = guest_map_start; break;
    // Both sizes are 0x8000000 short of a power of two: 2^36 for the 36-bit layout, 2^37
    // otherwise.
    case 13: v = guest_layout.is_36bit ? 0xFF8000000ull : 0x1FF8000000ull; break;
    case 14: v = guest_layout.stack_region_base; break;
    case 15: v = stack_region_size; break;
    case 16: v = npdm_system_resource_size; break;
    case 17: v = npdm_system_resource_size ? 0x80000 : 0; break;
    case 18: v = code_module_program_id; break;
    case 19: v = 0; break;
    case 20: v = exception_context_page(); break;
    case 21: v = mem_total_size(); break;
    case 22: v = mem_used_size(); break;
    case 23: v = 1; break;
    case 24: v = free_thread_count(); break;
    case 26: v = 1; break;
    case 27: case 28: v = 0; break;
    // Nanoseconds to 19.2 MHz ticks: 1,000,000,000 * 192 / 10000 = 19,200,000 for one second. The
    // product needs 128 bits, since ns * 192 passes 2^64 after about three years.
    case 0xF0000002u: v = static_cast<u64>(static_cast<unsigned __int128>(host_time_ns()) * 192 / 10000); break;
    default:
      log_printf(0, "GetInfo %u/%llu not implemented\n", type, static_cast<unsigned long long>(sub_type));
      // An unknown type still succeeds with 0, so the log line is the only sign of it.
      v = 0;
  }
  *out_value = v;
  return 0;
}

u32 GetInfo(u32 type, u32 handle, u64 sub_type, u64* out_value) {
  kernel_get_info_value(type, handle, sub_type, out_value);
  // The bound on type protects the array index. The exchange lets one thread log; another sub_type
  // of the same type is not logged again.
  if (type < 64 && !info_type_seen[type].exchange(true, std::memory_order_relaxed))
    log_printf(1, "GetInfo %u/%llu -> %llx\n", type, static_cast<unsigned long long>(sub_type),
               static_cast<unsigned long long>(*out_value));
  return 0;
}

u64 kernel_resource_limit(u64 resource) {
  switch (resource) {
    case 0: return mem_total_size();
    case 1: return 800;
    case 2: return 800;
    case 3: return 256;
    default: return 64;
  }
}

u64 kernel_resource_current(u64 resource) {
  if (resource == 0) return mem_used_size();
  // Resource 1 is the thread count taken below; the others report a fixed 16.
  if (resource != 1) return 16;
  host_lock(&kernel_lock);
  // Takes the whole length of thread_list, including threads marked as exited, which
  // free_thread_count leaves out.
  const u32 n = thread_count;
  host_unlock(&kernel_lock);
  return n;
}

u32 svcGetSystemInfo(u32 type, u32, u64 sub_type, u64* out_value) {
  // Stays 0 for types above 2, which succeed like the rest. For type 0, sub types from 3 up share
  // the last size.
  u64 v = 0;
  if (type == 0)
    v = sub_type == 0 ? mem_total_size() : sub_type == 1 ? 0x1FB00000 : sub_type == 2 ? 0x29D00000 : 0x6000000;
  else if (type == 1)
    v = sub_type == 0 ? mem_used_size() : 0x1000000;
  else if (type == 2)
    v = sub_type == 0 ? 1 : 80;
  *out_value = v;
  return 0;
}

// ---- Tests ----

void kernel_reset_svc_for_test() {
  invalid_handle_warnings.store(0);
  for (auto& seen : info_type_seen) seen.store(false);
  memory_gb_told.store(false);
  // Undoes each kernel_svc_register, so a test that needs its own handler must register after
  // this. The trace ring and its count are not cleared.
  for (u32 i = 0; i < svc_table_size; i++) svc_table[i].store(kernel_handlers[i]);
}
