// The sample game's code module run over its generated data folder, as start-up
// maps it, with a small dispatch loop and a stand-in for the kernel calls it
// makes. Its own checks of the mapped bytes and segment states must all pass:
// the generator, the loader and the module agree.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/code_loader.h"
#include "core/host_test_dir.h"
#include "core/memory.h"
#include "core/module_loader.h"
#include "core/settings.h"

namespace {

struct GuestRun {
  std::vector<std::string> lines;  // OutputDebugString texts
  bool exited = false;
  bool broke = false;
  bool unsupported = false;
};
GuestRun guest_run;

// The kernel calls the sample makes, answered as the kernel will answer them.
void test_svc(GuestContext* ctx, u32 number) {
  switch (number) {
    case 0x06: {  // QueryMemory
      u32 page_info = 0;
      ctx->x[0] = QueryMemory(ctx->x[0], ctx->x[2], &page_info);
      ctx->x[1] = page_info;
      break;
    }
    case 0x07:  // ExitProcess
      guest_run.exited = true;
      ctx->pc = 0;
      break;
    case 0x1E:  // GetSystemTick
      ctx->x[0] = runtime_system_tick();
      break;
    case 0x26:  // Break
      guest_run.broke = true;
      break;
    case 0x27:  // OutputDebugString
      if (const u8* text = mem_guest_pointer(ctx->x[0], ctx->x[1]))
        guest_run.lines.emplace_back(reinterpret_cast<const char*>(text), ctx->x[1]);
      ctx->x[0] = 0;
      break;
    default:
      ADD_FAILURE() << "unexpected SVC 0x" << std::hex << number;
  }
}

void test_unsupported(GuestContext* ctx, u64, u32) {
  guest_run.unsupported = true;
  ctx->pc = 0;
}

const RuntimeServices test_services = {
    test_svc, test_unsupported,     runtime_interpreter_entry, runtime_system_tick,
    nullptr,  runtime_fpcr_changed, runtime_nop,               runtime_yield,
};

TEST(LoaderSample, TheSampleGameChecksPassOverItsMappedModules) {
  HostTestDir dir;
  const std::string data = dir / "sample_data/";
  ASSERT_EQ(std::system((std::string(ABL_MAKE_SAMPLE_DATA) + " " + data).c_str()), 0);

  settings.game_code_path.set(ABL_SAMPLE_CODE_MODULE, 1199);
  ASSERT_EQ(runtime_load_code_module("", "sample"), 0);
  settings.game_code_path.set("", 1199);
  if (!guest_memory_base) mem_reserve_guest_space();
  mem_reset_for_test();
  runtime_build_function_table();
  module_descriptor->init(&test_services);
  ASSERT_EQ(loader_load_modules(data.c_str()), 0);

  // The dispatch loop of a guest thread, bounded.
  GuestContext ctx{};
  ctx.memory_base = guest_memory_base;
  ctx.dispatch_table = dispatch_table;
  ctx.code_start = code_start;
  ctx.code_end = code_end;
  ctx.services = &test_services;
  const GuestModule& main_module = module_descriptor->modules[0];
  ctx.pc = main_module.base + main_module.text_offset;
  for (int rounds = 0; ctx.pc && rounds < 100; rounds++) {
    const u64 pc = ctx.pc;
    const u64 offset = pc - ctx.code_start;
    void* entry = offset < ctx.code_end - ctx.code_start && pc % 4 == 0 ? ctx.dispatch_table[offset / 4] : nullptr;
    (entry ? reinterpret_cast<GuestFunction>(entry) : fallback_entry)(&ctx, pc);
  }
  module_descriptor = nullptr;

  std::string all;
  for (const std::string& line : guest_run.lines) all += line + "\n";
  EXPECT_TRUE(guest_run.exited) << all;
  EXPECT_FALSE(guest_run.broke) << all;
  EXPECT_FALSE(guest_run.unsupported) << all;
  for (const char* line : {"ok main rodata marker", "ok main data marker", "ok main bss zero", "ok nro tail past its file zero",
                           "ok QueryMemory text: code, read-execute", "ok QueryMemory data: code data, read-write",
                           "ok FPCR rounding toward +inf and -inf", "ok fallback entered at 8003000",
                           "ok all checks passed"})
    EXPECT_NE(all.find(std::string(line) + "\n"), std::string::npos) << line << "\nin:\n" << all;
}

}  // namespace
