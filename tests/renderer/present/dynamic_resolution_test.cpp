// The dynamic-resolution controller: its decision over tables of measured
// windows, then its step over an injected clock and counters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "core/settings.h"
#include "renderer/cache/gl_shared.h"
#include "renderer/cache/render_scale.h"
#include "renderer/present/dynamic_resolution.h"

namespace {

// Checks the resolution controller at two depths. The table test hands measured windows to
// gpu_dynamic_resolution_decide and carries one RenderScaleState through a scenario, so earlier
// windows influence later answers. The fixture tests call gpu_dynamic_resolution_step, whose
// clock, counters and scale setter are lambdas over a World that run() advances frame by frame.
// Settings, the optional GL entry and the scale state are globals, which SetUp prepares before a
// step and TearDown puts back.
constexpr u64 s_ns = 1'000'000'000;

// wait, busy and cpu are shares of the window's length. shaders is a running total, not a count
// per window: in the shader scenario it stays at 5, and the fifth window may lower the scale
// again.
struct Window {
  double at_s;  // the window's end
  double fps, wait, busy, cpu;
  u64 shaders = 0;
  u32 queued = 0;
  float expect = 0;  // the scale set, 0 for none
};

struct Scenario {
  const char* name;
  float target, minimum, start;
  std::vector<Window> windows;
  i32 test_mode = 0;
};

// Idle: fast, no swap wait, little work.
Window idle(double at, float expect = 0) { return {at, 60, 0.01, 0.3, 0.3, 0, 0, expect}; }
// Swap-bound and slow.
Window swap_bound(double at, float expect = 0) { return {at, 20, 0.3, 0.5, 0.4, 0, 0, expect}; }

// Order and times matter within a scenario. In the first raise case the lowering at 1 s blocks
// raises until 21 s, and idle windows before then don't count: 21.5, 22 and 23 make three, the 45
// fps window breaks the row, and 25 to 28 complete a new one. In the next case three waiting and
// four counted windows follow the raise at 37 s, giving 0.95 at 44 s.
std::vector<Scenario> scenarios() {
  return {
      {"lowers by 0.1 when slow and swap-bound, two windows apart, down to the minimum",
       1.0f, 0.75f, 1.0f,
       {swap_bound(1, 0.9f), swap_bound(2), swap_bound(3), swap_bound(4, 0.8f), swap_bound(5), swap_bound(6),
        swap_bound(7, 0.75f), swap_bound(8), swap_bound(9), swap_bound(10)}},
      {"28.5 fps or more, or bound on the CPU, is no reason to lower",
       1.0f, 0.6f, 1.0f,
       {{1, 28.5, 0.5, 0.5, 0.4},
        {2, 20, 0.1, 0.95, 0.9},   // busy, but on the CPU
        {3, 20, 0.1, 0.85, 0.1},   // not busy enough
        {4, 20, 0.1, 0.95, 0.5, 0, 0, 0.9f}}},  // busy and mostly waiting on the card
      {"a minimum above the resolution stops at the resolution",
       0.5f, 0.6f, 0.55f,
       {swap_bound(1, 0.5f), swap_bound(2), swap_bound(3), swap_bound(4)}},
      {"raises only 20 s after a lowering, after 4 idle windows in a row, then waits 3",
       1.0f, 0.6f, 1.0f,
       {swap_bound(1, 0.9f), idle(2), idle(3), idle(4), idle(5), idle(6), idle(18), idle(20), idle(21.5),
        idle(22), idle(23), {24, 45, 0.1, 0.3, 0.3}, idle(25), idle(26), idle(27), idle(28, 1.0f), idle(29)}},
      {"a raise never passes the resolution and the count restarts after a busy window",
       0.95f, 0.6f, 0.8f,
       {idle(30), idle(31), idle(32), {33, 60, 0.01, 0.7, 0.7}, idle(34), idle(35), idle(36), idle(37, 0.9f),
        idle(38), idle(39), idle(40), idle(41), idle(42), idle(43), idle(44, 0.95f), idle(45), idle(46), idle(47),
        idle(48), idle(49)}},
      {"shader work holds it for the window and two more",
       1.0f, 0.6f, 1.0f,
       {{1, 20, 0.3, 0.5, 0.4, 5}, {2, 20, 0.3, 0.5, 0.4, 5, 3}, {3, 20, 0.3, 0.5, 0.4, 5}, {4, 20, 0.3, 0.5, 0.4, 5},
        {5, 20, 0.3, 0.5, 0.4, 5, 0, 0.9f}}},
      {"test mode alternates 0.7 and 1.0 whatever it measures",
       1.0f, 0.6f, 1.0f,
       {{1, 60, 0, 0, 0, 0, 0, 0.7f}, {2, 60, 0, 0, 0, 7, 2, 1.0f}, swap_bound(3, 0.7f), swap_bound(4, 1.0f)},
       1},
  };
}

TEST(DynamicResolutionDecide, Scenarios) {
  for (const Scenario& sc : scenarios()) {
    SCOPED_TRACE(sc.name);
    RenderScaleState r = {};
    r.target_scale = sc.target;
    r.dynamic = 1;
    r.dynamic_minimum = sc.minimum;
    r.current_scale = r.applied_scale = sc.start;
    r.test_mode = sc.test_mode;
    for (const Window& w : sc.windows) {
      SCOPED_TRACE(testing::Message() << "window ending at " << w.at_s << " s");
      // The measurement takes queued before shaders, the reverse of their order in Window.
      const float got = gpu_dynamic_resolution_decide(
          r, {w.fps, w.wait, w.busy, w.cpu, w.queued, w.shaders}, static_cast<u64>(w.at_s * s_ns));
      if (w.expect == 0) {
        EXPECT_EQ(got, 0.0f);
      } else {
        EXPECT_FLOAT_EQ(got, w.expect);
        // The decision is returned, not applied, so the test stores it; the first scenario can
        // then go from 0.9 to 0.8 at 4 s.
        r.current_scale = got;
      }
    }
  }
}

// The step's world, moved by the test.
struct World {
  // Starting at 5 s tells an opened window from the window_start of 0 that a reset leaves.
  u64 now = 5 * s_ns, frames = 0, busy = 0, cpu = 0, swap = 0, shaders = 0;
  u32 queued = 0;
  std::vector<float> set;
};
// The source lambdas capture nothing, so they reach the running fixture's World through this
// pointer.
World* world = nullptr;

class DynamicResolutionStep : public testing::Test {
 protected:
  void SetUp() override {
    world = &w;
    saved_copy = gpu_optional.copy_image_sub_data;
    // The step does nothing while this entry is null; an empty stub is enough to enable it.
    gpu_optional.copy_image_sub_data = [](GLuint, GLenum, GLint, GLint, GLint, GLint, GLuint, GLenum, GLint, GLint,
                                          GLint, GLint, GLsizei, GLsizei, GLsizei) {};
    saved = {settings.resolution, settings.dynamic_resolution, settings.dynamic_resolution_min};
    settings.resolution = 1.0f;
    settings.dynamic_resolution = 1;
    settings.dynamic_resolution_min = 0.6f;
    gpu_render_scale_reset_for_test();
    // 0 means no alternation; TestSwitchAlternatesEachWindow sets -1 to have the mode taken from
    // ABL_RES_TEST.
    render_scale_state.test_mode = 0;
    gpu_dynamic_resolution_set_sources({
        .now = [] { return world->now; },
        .frames = [] { return world->frames; },
        .busy_ns = [] { return world->busy; },
        .thread_cpu_ns = [] { return world->cpu; },
        .swap_total = [] { return world->swap; },
        .queued_compiles = [] { return world->queued; },
        .translated_shaders = [] { return world->shaders; },
        .set_scale =
            [](float s) {
              world->set.push_back(s);
              render_scale_state.current_scale = s;
              return 0;
            },
    });
  }
  void TearDown() override {
    // The World dies with the fixture, so the lambdas reading it are replaced first.
    gpu_dynamic_resolution_set_sources(gpu_dynamic_resolution_default_sources());
    gpu_optional.copy_image_sub_data = saved_copy;
    settings.resolution = saved.resolution;
    settings.dynamic_resolution = saved.dynamic;
    settings.dynamic_resolution_min = saved.minimum;
    gpu_render_scale_reset_for_test();
    unsetenv("ABL_RES_TEST");
  }
  // `seconds` of 20 fps with the given share of it in swaps, one frame at a time.
  void run(double seconds, double swap_share) {
    const u64 frame_ns = s_ns / 20;
    // Rounding keeps an inexact product from losing a frame: 0.9 s is 18 frames of 50 ms, 4.1 s is
    // 82.
    for (long i = std::lround(seconds * 20); i > 0; i--) {
      w.now += frame_ns;
      w.frames++;
      w.busy += frame_ns / 2;
      w.cpu += frame_ns / 3;
      w.swap += static_cast<u64>(frame_ns * swap_share);
      gpu_dynamic_resolution_step();
    }
  }

  World w;
  PFNGLCOPYIMAGESUBDATAPROC saved_copy = nullptr;
  struct {
    float resolution;
    i32 dynamic;
    float minimum;
  } saved{};
};

TEST_F(DynamicResolutionStep, MeasuresWholeWindowsOfTheInjectedClock) {
  w.swap = 10 * s_ns;  // swaps before the window opened count nowhere
  gpu_dynamic_resolution_step();
  EXPECT_EQ(render_scale_state.window_start, w.now);
  run(0.9, 0.0);
  EXPECT_EQ(render_scale_state.window_start, 5 * s_ns);  // under 1 s: still open
  run(0.1, 0.0);
  EXPECT_EQ(render_scale_state.window_start, 6 * s_ns);  // closed, not swap-bound
  // Had the 10 s of earlier swaps counted, this slow window would have looked swap-bound and
  // lowered the scale.
  EXPECT_TRUE(w.set.empty());
  run(1.0, 0.3);
  ASSERT_EQ(w.set.size(), 1u);
  EXPECT_FLOAT_EQ(w.set[0], 0.9f);
}

TEST_F(DynamicResolutionStep, OffOrWithoutImageCopiesItDoesNothing) {
  settings.dynamic_resolution = 0;
  run(3.0, 0.5);
  EXPECT_EQ(render_scale_state.window_start, 0u);
  settings.dynamic_resolution = 1;
  gpu_optional.copy_image_sub_data = nullptr;
  // At 20 fps with half the time in swaps, an active controller would have lowered the scale here.
  run(3.0, 0.5);
  EXPECT_TRUE(w.set.empty());
}

TEST_F(DynamicResolutionStep, TestSwitchAlternatesEachWindow) {
  setenv("ABL_RES_TEST", "1", 1);
  render_scale_state.test_mode = -1;
  gpu_dynamic_resolution_step();
  // One-second windows opened at 5 s close at 6, 7, 8 and 9 s; the extra 0.1 s leaves a margin
  // after the fourth.
  run(4.1, 0.0);
  ASSERT_GE(w.set.size(), 4u);
  EXPECT_FLOAT_EQ(w.set[0], 0.7f);
  EXPECT_FLOAT_EQ(w.set[1], 1.0f);
  EXPECT_FLOAT_EQ(w.set[2], 0.7f);
  EXPECT_FLOAT_EQ(w.set[3], 1.0f);
}

}  // namespace
