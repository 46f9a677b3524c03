// The GPU thread's loop and the compute read-back, on a GL of host buffers:
// between work items it polls the fence in flight and runs the watchdog of
// the held writes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpu/gpu.h"
#include "renderer/cache/compute_output.h"
#include "renderer/draw/compute.h"
#include "renderer/gpu_thread.h"
#include "support/compute_fake_gl.h"
#include "support/gpu_flat_memory.h"

namespace {

u64 clock_now = 0;
std::vector<u32> increments;
constexpr u64 out_va = flatmem::flat_va + 0x1000;

class GpuLoopReadback : public testing::Test {
 protected:
  void SetUp() override {
    saved_gl = gl_api;
    ASSERT_TRUE(flatmem::setup());
    gpu_thread_reset_for_test();
    gpu_thread_set_state_for_test(1, 1);
    gpu_compute_dispatch_reset_for_test();
    fakegl::install();
    clock_now = 1000;
    increments.clear();
    gpu_compute_set_hooks({.on_gpu_thread = [] { return 1; },
                           .syncpoint_increment = [](u32 id) { increments.push_back(id); },
                           .now_ns = [] { return clock_now; }});
    // Output waiting behind a fence, and an increment held behind it.
    const u32 data = fakegl::buffer_of({0xAB});
    gpu_compute_queue_readback(data, 4, out_va, 0, 0);
    gpu_compute_sync();
    gpu_hold_syncpoint_increments(7, 1);
  }
  void TearDown() override {
    gpu_compute_dispatch_reset_for_test();
    gpu_compute_set_hooks({});
    gpu_thread_reset_for_test();
    gl_api = saved_gl;
    flatmem::teardown();
  }
  static u32 output() {
    u32 w;
    std::memcpy(&w, flatmem::host(out_va), 4);
    return w;
  }
  GlApi saved_gl;
};

TEST_F(GpuLoopReadback, ATurnOfTheLoopWritesASignalledSetAndLetsItsSignalsGo) {
  gpu_thread_iteration();
  EXPECT_EQ(output(), 0u) << "not signalled yet";
  EXPECT_TRUE(increments.empty());
  fakegl::signalled = true;
  gpu_thread_iteration();
  EXPECT_EQ(output(), 0xABu);
  EXPECT_EQ(increments, std::vector<u32>{7});
  EXPECT_EQ(gpu_cs_readback_pending(), 0);
}

TEST_F(GpuLoopReadback, ATurnOfTheLoopPast4sLetsTheHeldSignalsGoWithoutTheOutput) {
  clock_now += readback_wait_ns;
  gpu_thread_iteration();
  EXPECT_EQ(increments, std::vector<u32>{7});
  EXPECT_EQ(output(), 0u);
  EXPECT_EQ(gpu_cs_readback_pending(), 1);
}

}  // namespace
