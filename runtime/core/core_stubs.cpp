// Stand-ins for core parts that have not landed yet: the crash handlers and
// profiler, and the library hooks.
#include "core/crash.h"
#include "core/hle.h"

volatile u32 driver_exception_count = 0;

void host_install_crash_handlers() {}
void host_profiler_start(i32) {}
void hle_install() {}
