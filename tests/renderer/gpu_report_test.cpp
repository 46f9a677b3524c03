// The hang report's GPU lines read on one thread while the GPU thread works
// on another: its activity, the pass ring and the drawn counter change under
// the report, which must see only whole values.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "host/host.h"
#include "renderer/cache/counters.h"
#include "renderer/cache/surface.h"
#include "renderer/diag/passes.h"
#include "renderer/gpu_thread.h"
#include "support/log_capture.h"

namespace {

std::atomic<u32> fence_done{0};
Surface pass_target = {};

const GpuWatchFenceOps fences = {
    .queue_running = [] { return 1; },
    .insert = [](u32) {},
    .poll = [] { return 1; },
    .state = [](u32 pass) { return pass <= fence_done.load(std::memory_order_relaxed) ? 1 : 0; },
    .now = host_time_ns,
};

// Each submit opens passes and counts draws as the draw path would.
GpuThreadOps working_ops() {
  GpuThreadOps o = gpu_thread_default_ops();
  o.startup = [] { return 1; };
  o.process_gpfifo = [](const u64*, u32 count, u32) {
    for (u32 i = 0; i < count; i++) {
      gpu_pass_begin(i % 2 ? &pass_target : nullptr, i % 3 ? 0 : 0x1234);
      gpu_pass_note_program(i, i + 1);
      __atomic_store_n(&renderer_counters.drawn, renderer_counters.drawn + 1, __ATOMIC_RELAXED);
      fence_done.store(gpu_pass_newest() / 2, std::memory_order_relaxed);
    }
  };
  o.compute_sync = [] {};
  o.hold_increments = [](u32, u32) {};
  o.clock_now = [] { return u64{1}; };
  return o;
}

TEST(GpuReportWhileRunning, TheReportReadsAWorkingGpuThread) {
  gpu_thread_reset_for_test();
  gpu_pass_reset_for_test();
  gpu_pass_set_fence_ops_for_test(&fences);
  gpu_thread_set_ops(working_ops());
  gpu_thread_set_state_for_test(1, 1);
  gpu_report_set_sources({.renderer_up = [] { return gpu_renderer_active.load(); }, .activity = gpu_thread_activity});
  pass_target.gpu_address = 0x4000000;
  pass_target.width = 64;
  pass_target.height = 32;

  std::atomic<bool> stop{false};
  std::thread gpu([&] {
    gpu_thread_flag = 1;
    while (!stop.load()) {
      GpuWorkItem item;
      if (gpu_queue_pop(&item, 1'000'000)) gpu_work_process(item);
    }
  });
  std::thread producer([&] {
    const u64 entries[8] = {};
    while (!stop.load()) {
      gpu_queue_submit(entries, 8, 1, 0, -1, 0);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // The report's progress part starts with the first pass.
  for (int i = 0; i < 10000 && !gpu_pass_newest(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_GT(gpu_pass_newest(), 0u);
  int gpu_lines = 0, progress_lines = 0;
  {
    LogCapture log;
    for (int i = 0; i < 200; i++) {
      gpu_report_threads();
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
    const std::string text = log.text();
    gpu_lines = occurrences(text, "  gpu thread: ");
    progress_lines = occurrences(text, "  GPU progress: ");
    EXPECT_EQ(occurrences(text, "  GL thread: "), 200);
  }
  stop = true;
  producer.join();
  gpu.join();
  EXPECT_EQ(gpu_lines, 200);
  EXPECT_EQ(progress_lines, 200);
  gpu_pass_reset_for_test();
  gpu_thread_reset_for_test();
}

}  // namespace
