// The sample game's code module run over its generated data folder as
// start-up runs it: its modules mapped, its main thread a real guest thread,
// every kernel call answered by the real kernel. Its own checks (the mapped
// bytes, the memory calls, its threads, mutex, condition variable and
// semaphore, events) must all pass, and a call answered wrongly must show as
// a failed check. The game ends the process (ExitProcess, or svcBreak), so
// each run is a fresh child process whose log the test reads.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/game_modules.h"
#include "core/hle.h"
#include "core/memory.h"
#include "core/npdm.h"
#include "core/recompiled_code.h"
#include "core/settings.h"
#include "host/log.h"
#include "kernel/kernel.h"
#include "kernel/kernel_calls.h"
#include "support/host_test_dir.h"

namespace {

// One kernel call answered by `answer` in place of the kernel (none when null).
struct WrongAnswer {
  u32 number;
  void (*answer)(GuestContext*);
};
WrongAnswer wrong_answer{};

void test_svc(GuestContext* ctx, u32 number) {
  if (wrong_answer.answer && number == wrong_answer.number) return wrong_answer.answer(ctx);
  kernel_svc(ctx, number);
}

const RuntimeServices test_services = {
    test_svc,    runtime_unsupported_instruction, runtime_interpreter_entry, runtime_system_tick,
    runtime_brk, runtime_fpcr_changed,            runtime_nop,               runtime_yield,
};

class LoaderSample : public FreshProcessTest {
 protected:
  void SetUp() override {
    FreshProcessTest::SetUp();
    setenv("ABL_NO_ERROR_BOX", "1", 1);
    if (!testing::internal::InDeathTestChild()) {
      ASSERT_EQ(std::system((std::string(ABL_MAKE_SAMPLE_DATA) + " " + dir + "sample_data/").c_str()), 0);
    }
  }

  // In the child: start-up's steps for the game, then the main thread waits
  // for the game to end the process.
  [[noreturn]] void run_sample() const {
    log_set_path(dir.c_str(), "sample");
    settings.game_code_path.set(ABL_SAMPLE_CODE_MODULE, 1199);
    if (runtime_load_code_module("", "sample") != 0) std::exit(10);
    mem_reserve_guest_space();
    kernel_init();
    runtime_build_function_table();
    kernel_set_thread_services(&test_services);
    module_descriptor->init(&test_services);
    code_module_program_id = module_descriptor->program_id;
    const std::string data = dir + "sample_data/";
    if (loader_load_modules(data.c_str()) != 0) std::exit(11);
    npdm_system_resource_size = npdm_read_system_resource_size(data.c_str());
    hle_install();
    const GuestModule& main_module = module_descriptor->modules[0];
    kernel_create_main_thread(main_module.base + main_module.text_offset,
                              code_module_main_stack_size(*module_descriptor), module_descriptor->main_priority,
                              module_descriptor->main_core);
    host_sleep_ns(300'000'000'000);  // only a hang gets this far
    std::exit(12);
  }

  std::string log() const { return file("sample.log"); }
};

TEST_F(LoaderSample, TheSampleGameChecksAllPassOnItsGuestThreads) {
  EXPECT_EXIT(run_sample(), testing::ExitedWithCode(0), "");
  const std::string all = log();
  EXPECT_EQ(all.find("[game] FAIL"), std::string::npos) << all;
  for (const char* line :
       {"ok main rodata marker", "ok main bss zero", "ok nro tail past its file zero",
        "ok QueryMemory text: code, read-execute", "ok heap shrunk and grown again: lower half kept, upper half zeroed",
        "ok SetMemoryPermission: one heap page read-only", "ok UnmapMemory: the heap holds what the alias was given",
        "ok MapMemory from past the guest space refused", "ok MapPhysicalMemory again: what was written is gone",
        "ok FPCR rounding toward +inf and -inf", "ok fallback entered at 8003000", "ok worker B ended inside ExitThread",
        "ok GetThreadContext3 of worker B", "ok mutex: 4 threads x 10000 increments = 40000",
        "ok condition variable: 1000 items in order",
        "ok semaphore: 4 threads, 2 permits, never more than 2 inside",
        "ok CancelSynchronization ends the next wait", "ok GetInfo 20 answers one page",
        "ok no \"sm:\" port: the IPC steps are skipped", "ok no \"sm:\" port: the storage steps are skipped",
        "ok main rodata: MOD0, dynamic section and symbols", "ok heap: 2 threads x 1000 calls",
        "ok heap: never two calls at once", "ok heap: the nested call returns",
        "ok ShowControllerSupport: 1 player, answered at once", "ok all checks passed"})
    EXPECT_NE(all.find("] [game] " + std::string(line) + "\n"), std::string::npos) << line << "\nin:\n" << all;
  EXPECT_NE(all.find("] The game exited (code 0)\n"), std::string::npos) << all;
}

// The heap functions left unlocked (their hooks switched off) run on both
// threads at once, and the game sees it.
TEST_F(LoaderSample, WithoutTheHeapLockTheHeapCheckFails) {
  setenv("ABL_NO_HEAP_LOCK", "1", 1);
  EXPECT_EXIT(run_sample(), testing::ExitedWithCode(1), "");
  unsetenv("ABL_NO_HEAP_LOCK");
  const std::string all = log();
  EXPECT_NE(all.find("] [game] FAIL heap: never two calls at once\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("sead::ExpHeap functions run under one lock"), std::string::npos) << all;
}

TEST_F(LoaderSample, ACallAnsweredWronglyFailsTheSampleVisibly) {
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
      {"physical memory left mapped", {0x2D, [](GuestContext* ctx) { ctx->x[0] = 0; }},
       "FAIL UnmapPhysicalMemory: free again"},
      {"ExitThread returns", {0x0A, [](GuestContext*) {}}, "FAIL worker B ended inside ExitThread"},
      {"thread ids all alike",
       {0x25,
        [](GuestContext* ctx) {
          ctx->x[0] = 0;
          ctx->x[1] = 0x55;
        }},
       "FAIL GetThreadId"},
      {"ResetSignal of a cleared event succeeds", {0x17, [](GuestContext* ctx) { ctx->x[0] = 0; }},
       "FAIL ResetSignal of a cleared event answers invalid state"},
      {"cancellation forgotten", {0x19, [](GuestContext* ctx) { ctx->x[0] = 0; }},
       "FAIL CancelSynchronization ends the next wait"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wrong_answer = c.wrong;
    EXPECT_EXIT(run_sample(), testing::ExitedWithCode(1), "");
    wrong_answer = {};
    const std::string all = log();
    EXPECT_NE(all.find("] [game] " + std::string(c.fail_line) + "\n"), std::string::npos) << c.fail_line << "\nin:\n"
                                                                                          << all;
    EXPECT_NE(all.find("FATAL: The game stopped (svcBreak)."), std::string::npos) << all;
    EXPECT_EQ(all.find("ok all checks passed"), std::string::npos) << all;
  }
}

}  // namespace
