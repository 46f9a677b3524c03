#pragma once
// Crash handlers and the host sampling profiler.
#include "host/types.h"

void host_install_crash_handlers();
void host_profiler_start(i32 startup_mode);
// Video-driver exceptions survived so far; non-zero arms the driver-hang watchdog.
extern volatile u32 driver_exception_count;
