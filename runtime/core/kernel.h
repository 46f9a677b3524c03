#pragma once
// The kernel's entry points that start-up, the main loop and the runtime
// services reach: threads, kernel calls and the reports on them.
#include "host/types.h"

struct GuestContext;

void kernel_init();
// Maps the main stack and starts the game's "main" guest thread.
void kernel_create_main_thread(u64 entry, u64 stack_size, u32 priority, u32 core);
// Slot 0 of the runtime services: arguments in x0..x7, results in x0..x2.
void kernel_svc(GuestContext* ctx, u32 number);
// Releases mutexes whose owner thread has gone (once per main-loop tick).
void kernel_repair_mutexes();
// The thread report (into the log, or the caller's redirect).
void kernel_dump_threads();
// The hang report: the GPU side's thread report, then a sampled thread report.
void kernel_report_hang();
// The guest-side crash dump of a thread.
void kernel_dump_guest_crash(GuestContext* ctx);
