#pragma once
// The kernel's diagnostics: the crash report and the guest crash dump, the
// unresolved imports, the thread and hang reports with their sampling, and
// the address-arbiter history. Every read of guest memory is checked.
#include "core/code_module.h"
#include "host/types.h"

struct GuestThread;

// What the reports reach above the kernel, filled by start-up (each may be null).
struct KernelReportHooks {
  void (*gpu_report_threads)();
  // The IPC library's ring of request lines: requests traced so far, and
  // the line of a slot (slot = request number % 32).
  u32 (*ipc_trace_count)();
  void (*ipc_trace_read)(u32 slot, char out[80]);
};
void kernel_set_report_hooks(const KernelReportHooks& hooks);
inline constexpr u32 kernel_ipc_trace_slots = 32;

// The fault handler's report (host_set_crash_hooks): never returns.
[[noreturn]] void crash_report(u64 pc, u64 address, i32 signal);

void kernel_report_unresolved_imports();
void kernel_log_backtrace(const GuestContext* ctx);
// Up to 112 instruction words of the readable region holding the address,
// from 384 bytes below it (at level 1).
void kernel_log_code_window(u64 address);
// The AArch64 BL at `address` with its target; false when the word is none.
bool kernel_decode_bl(u32 word, u64 address, u64* target);

// A value the dump reads as a data pointer, and a frame pointer it follows.
bool kernel_looks_like_data_pointer(u64 value);
bool kernel_frame_pointer_ok(u64 value);

// ---- The address-arbiter history ----

struct ArbiterTrace {
  u64 thread_id;
  u64 address;
  u64 lr;
  u64 argument;  // the timeout (waits) or the count (signals)
  i32 type;
  i32 result;
  i32 value;
  i32 memory_before;
  i32 memory_after;
  char operation;  // 'w' before a wait, 'W' after it, 'S' after a signal
  u8 waiters;
};
struct ArbiterTraceSlot {
  u64 address;  // 0: free
  i32 count;    // records ever made
  ArbiterTrace records[8];
};
inline constexpr u32 arbiter_trace_slots = 4096;

void kernel_trace_arbiter_call(char operation, GuestThread* thread, u64 address, i32 type, i32 value, u64 argument,
                               i32 result, i32 memory_before, u32 waiters);
// The address's slot (taking a free one, or the first probe's, with claim),
// or null. The caller holds the arbiter-trace lock (kernel_arbiter_trace_lock).
ArbiterTraceSlot* kernel_arbiter_trace_slot(u64 address, bool claim);
// The slot index of probe 0 for an address.
inline u32 kernel_arbiter_probe_start(u64 address) { return static_cast<u32>((address >> 2) * 0x9E3779B1u) & 0xFFF; }
void kernel_arbiter_trace_lock();
void kernel_arbiter_trace_unlock();

// The word at an arbiter address now, as the guest's atomics see it (0 when
// misaligned or unmapped).
u32 kernel_arbiter_word(u64 address);

// ---- Sampling ----

// 64 samples of the thread's host instruction pointer 2 ms apart, summed up.
void kernel_sample_thread(GuestThread* thread);
// 1 with the translated function holding the host address (its guest
// address and the offset from its entry), else 0.
i32 host_pc_to_game_function(u64 host_address, u64* guest_address, u64* offset);

// Tests: forgets the arbiter history and the cached code range.
void kernel_reset_reports_for_test();
