#pragma once
// What the kernel's files share among themselves.
#include <atomic>

#include "host/log.h"
#include "host/types.h"

// Level 2 lines test the level first, so nothing is formatted for nothing.
inline bool kernel_log_detail() { return log_level() >= 2; }

// Logs the first 20 and then every 65536th of a counted warning: true when
// this one (the counter's old value) is to be logged.
inline bool kernel_warning_due(u32 old_count) { return old_count < 20 || (old_count + 1) % 65536 == 0; }

// One relaxed load of a field another thread writes (the reports read the
// rings and thread records while their owners go on).
template <typename T>
T kernel_load(T& field) {
  return std::atomic_ref<T>(field).load(std::memory_order_relaxed);
}

// What the report files share: the GPU side's report, the IPC lines and the
// last entries of the global kernel-call ring.
void kernel_run_gpu_report();
void kernel_log_ipc_lines(int level);
void kernel_log_svc_trace(int level, u32 limit);

// The tests' resets of each file's state.
void kernel_reset_handles_for_test();
void kernel_reset_svc_for_test();
void kernel_reset_sync_for_test();
