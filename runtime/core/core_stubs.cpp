// Stand-ins for core parts that have not landed yet: the kernel's threads,
// the crash handlers and profiler, and the library hooks.
#include "core/crash.h"
#include "core/hle.h"
#include "core/kernel.h"

volatile u32 driver_exception_count = 0;

void kernel_init() {}
void kernel_create_main_thread(u64, u64, u32, u32) {}
void kernel_repair_mutexes() {}
void kernel_dump_threads() {}
void kernel_report_hang() {}
void host_install_crash_handlers() {}
void host_profiler_start(i32) {}
void hle_install() {}
