// The runtime services table beside the SVC entry.
#include <gtest/gtest.h>

#include "core/recompiled_code.h"
#include "kernel/kernel.h"

namespace {

// Compares each function pointer in the runtime_services table with the handler it has to hold, so
// swapped or unset entries fail by slot name. Only addresses are compared; no handler is called.
TEST(RuntimeServices, EachServiceSitsInItsSlot) {
  EXPECT_EQ(runtime_services.svc, &kernel_svc);
  EXPECT_EQ(runtime_services.unsupported_instruction, &runtime_unsupported_instruction);
  EXPECT_EQ(runtime_services.interpreter_entry, &runtime_interpreter_entry);
  EXPECT_EQ(runtime_services.system_tick, &runtime_system_tick);
  EXPECT_EQ(runtime_services.brk, &runtime_brk);
  EXPECT_EQ(runtime_services.fpcr_changed, &runtime_fpcr_changed);
  EXPECT_EQ(runtime_services.nop, &runtime_nop);
  EXPECT_EQ(runtime_services.yield, &runtime_yield);
}

}  // namespace
