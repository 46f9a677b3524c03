#pragma once
// What the kernel's files share among themselves.
#include "host/log.h"
#include "host/types.h"

// Level 2 lines test the level first, so nothing is formatted for nothing.
inline bool kernel_log_detail() { return log_level() >= 2; }

// Logs the first 20 and then every 65536th of a counted warning: true when
// this one (the counter's old value) is to be logged.
inline bool kernel_warning_due(u32 old_count) { return old_count < 20 || (old_count + 1) % 65536 == 0; }

// The tests' resets of each file's state.
void kernel_reset_handles_for_test();
void kernel_reset_svc_for_test();
void kernel_reset_sync_for_test();
