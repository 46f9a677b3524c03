// Stand-ins for the kernel's reports until the diagnostics land.
#include "kernel/kernel.h"

void kernel_dump_threads() {}
void kernel_report_hang() {}
void kernel_dump_guest_crash(GuestContext*) {}
