// Stand-ins for kernel parts that have not landed yet.
#include "core/code_module.h"
#include "core/kernel.h"
#include "host/log.h"

void kernel_svc(GuestContext* ctx, u32 number) {
  log_printf(0, "SVC 0x%x not implemented (pc=%llx)\n", number, (unsigned long long)ctx->pc);
  ctx->x[0] = 0xF601;
}

void kernel_dump_guest_crash(GuestContext*) {}
