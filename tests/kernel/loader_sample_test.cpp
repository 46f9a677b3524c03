// The sample game's code module run over its generated data folder, as start-up
// maps it, with a small dispatch loop and a stand-in for the kernel calls it
// makes. Its own checks of the mapped bytes, the segment states and the memory
// calls (answered by the real ones) must all pass: the generator, the loader,
// guest memory and the module agree. A call answered wrongly must show as a
// failed check.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "core/game_modules.h"
#include "core/memory.h"
#include "core/recompiled_code.h"
#include "core/settings.h"
#include "kernel/kernel_calls.h"
#include "support/host_test_dir.h"

namespace {

struct GuestRun {
  std::vector<std::string> lines;  // OutputDebugString texts
  bool exited = false;
  bool broke = false;
  bool unsupported = false;

  std::string text() const {
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
  }
};
GuestRun guest_run;

// One kernel call answered by `answer` in place of the real one (none when null).
struct WrongAnswer {
  u32 number;
  void (*answer)(GuestContext*);
};
WrongAnswer wrong_answer{};

u32 low32(u64 value) { return static_cast<u32>(value); }

// The kernel calls the sample makes, answered as the kernel will answer them,
// with the registers the SVC dispatcher passes.
void test_svc(GuestContext* ctx, u32 number) {
  if (wrong_answer.answer && number == wrong_answer.number) return wrong_answer.answer(ctx);
  u64* x = ctx->x;
  switch (number) {
    case 0x01: {  // SetHeapSize
      u64 address = 0;
      x[0] = SetHeapSize(x[1], &address);
      if (x[0] == 0) x[1] = address;
      break;
    }
    case 0x02:
      x[0] = SetMemoryPermission(x[0], x[1], low32(x[2]));
      break;
    case 0x03:
      x[0] = SetMemoryAttribute(x[0], x[1], low32(x[2]), low32(x[3]));
      break;
    case 0x04:
      x[0] = MapMemory(x[0], x[1], x[2]);
      break;
    case 0x05:
      x[0] = UnmapMemory(x[0], x[1], x[2]);
      break;
    case 0x06: {  // QueryMemory
      u32 page_info = 0;
      x[0] = QueryMemory(x[0], x[2], &page_info);
      x[1] = page_info;
      break;
    }
    case 0x07:  // ExitProcess
      guest_run.exited = true;
      ctx->pc = 0;
      break;
    case 0x1E:  // GetSystemTick
      x[0] = runtime_system_tick();
      break;
    case 0x26:  // Break
      guest_run.broke = true;
      break;
    case 0x27:  // OutputDebugString
      if (const u8* text = mem_guest_pointer(x[0], x[1]))
        guest_run.lines.emplace_back(reinterpret_cast<const char*>(text), x[1]);
      x[0] = 0;
      break;
    case 0x2C:
      x[0] = MapPhysicalMemory(x[0], x[1]);
      break;
    case 0x2D:
      x[0] = UnmapPhysicalMemory(x[0], x[1]);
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

// The sample's code module, loaded and given its services once: its init
// counts its calls and the sample checks it ran exactly once.
const ModuleDescriptor* sample_module() {
  static const ModuleDescriptor* loaded = [] {
    settings.game_code_path.set(ABL_SAMPLE_CODE_MODULE, 1199);
    const i32 r = runtime_load_code_module("", "sample");
    settings.game_code_path.set("", 1199);
    if (r != 0) return static_cast<const ModuleDescriptor*>(nullptr);
    if (!guest_memory_base) mem_reserve_guest_space();
    module_descriptor->init(&test_services);
    return module_descriptor;
  }();
  return loaded;
}

// Maps the sample's modules from a freshly generated data folder and runs its
// main thread's dispatch loop, bounded, until the game ends.
GuestRun run_sample() {
  guest_run = {};
  HostTestDir dir;
  const std::string data = dir / "sample_data/";
  EXPECT_EQ(std::system((std::string(ABL_MAKE_SAMPLE_DATA) + " " + data).c_str()), 0);
  module_descriptor = sample_module();
  if (!module_descriptor) {
    ADD_FAILURE() << "the sample's code module did not load";
    return guest_run;
  }
  mem_reset_for_test();
  runtime_build_function_table();
  EXPECT_EQ(loader_load_modules(data.c_str()), 0);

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
  mem_reset_for_test();
  module_descriptor = nullptr;
  return guest_run;
}

TEST(LoaderSample, TheSampleGameChecksPassOverItsMappedModulesAndTheMemoryCalls) {
  const GuestRun run = run_sample();
  const std::string all = run.text();
  EXPECT_TRUE(run.exited) << all;
  EXPECT_FALSE(run.broke) << all;
  EXPECT_FALSE(run.unsupported) << all;
  for (const char* line :
       {"ok main rodata marker", "ok main data marker", "ok main bss zero", "ok nro image as its file holds it",
        "ok nro tail past its file zero",
        "ok QueryMemory text: code, read-execute", "ok QueryMemory data: code data, read-write",
        "ok heap shrunk and grown again: lower half kept, upper half zeroed",
        "ok SetMemoryPermission: one heap page read-only", "ok SetMemoryAttribute: one heap page uncached",
        "ok UnmapMemory: the heap holds what the alias was given", "ok MapMemory from past the guest space refused",
        "ok UnmapPhysicalMemory: free again", "ok MapPhysicalMemory again: what was written is gone",
        "ok SetHeapSize 0: the heap is free", "ok FPCR rounding toward +inf and -inf", "ok fallback entered at 8003000",
        "ok all checks passed"})
    EXPECT_NE(all.find(std::string(line) + "\n"), std::string::npos) << line << "\nin:\n" << all;
}

TEST(LoaderSample, AMemoryCallAnsweredWronglyFailsTheSampleVisibly) {
  struct Case {
    const char* name;
    WrongAnswer wrong;
    const char* fail_line;
  };
  const Case cases[] = {
      {"heap placed elsewhere",
       {0x01,
        [](GuestContext* ctx) {
          u64 address = 0;
          ctx->x[0] = SetHeapSize(ctx->x[1], &address);
          ctx->x[1] = address + 0x200000;
        }},
       "FAIL SetHeapSize 0x400000: heap at 0x100000000"},
      {"permission change ignored", {0x02, [](GuestContext* ctx) { ctx->x[0] = 0; }},
       "FAIL SetMemoryPermission: one heap page read-only"},
      {"MapMemory maps without copying",
       {0x04,
        [](GuestContext* ctx) {
          const i32 mapped = mem_map(ctx->x[0], ctx->x[2], mem_state_normal, mem_perm_rw);
          ctx->x[0] = mapped == 0 ? 0 : result_invalid_current_memory;
        }},
       "FAIL MapMemory: the alias holds the heap's bytes"},
      {"MapMemory accepts a source past the guest space",
       {0x04,
        [](GuestContext* ctx) {
          ctx->x[0] = mem_guest_range_ok(ctx->x[1], ctx->x[2]) ? MapMemory(ctx->x[0], ctx->x[1], ctx->x[2]) : 0;
        }},
       "FAIL MapMemory from past the guest space refused"},
      {"physical memory left mapped", {0x2D, [](GuestContext* ctx) { ctx->x[0] = 0; }},
       "FAIL UnmapPhysicalMemory: free again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wrong_answer = c.wrong;
    const GuestRun run = run_sample();
    wrong_answer = {};
    const std::string all = run.text();
    EXPECT_TRUE(run.broke) << all;
    EXPECT_FALSE(run.exited) << all;
    EXPECT_NE(all.find(std::string(c.fail_line) + "\n"), std::string::npos) << c.fail_line << "\nin:\n" << all;
    EXPECT_EQ(all.find("ok all checks passed"), std::string::npos) << all;
  }
}

}  // namespace
