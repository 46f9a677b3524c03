// The GPU lines of the hang report and the pass ring's progress, against a
// fake watch-fence source whose fences the test signals, and once with the
// GL call queue's real fences.
#include <gtest/gtest.h>

#include <GL/glcorearb.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "gl/gl_api.h"
#include "host/host.h"
#include "renderer/cache/counters.h"
#include "renderer/cache/surface.h"
#include "renderer/diag/passes.h"
#include "renderer/glq/glq.h"
#include "renderer/glq/glq_queue.h"
#include "support/gl_context.h"
#include "support/gl_window.h"
#include "support/log_capture.h"

namespace {

constexpr u64 second = 1'000'000'000ull;

// What the fake source answers. With `answers` at 0 the poll fails, as when the GL thread is
// stuck. In `states` 0 means not signalled yet, and -1 that the ring has reused the slot.
struct FakeFences {
  i32 running = 1;
  i32 answers = 1;
  u64 now = 100 * second;
  std::vector<u32> inserted;
  std::map<u32, i32> states;  // missing: signalled
};
// A global, because the functions in fake_ops are lambdas that capture nothing and can reach their
// state only this way.
FakeFences fences;

const GpuWatchFenceOps fake_ops = {
    .queue_running = [] { return fences.running; },
    .insert = [](u32 pass) { fences.inserted.push_back(pass); },
    .poll = [] { return fences.answers; },
    .state =
        [](u32 pass) {
          const auto it = fences.states.find(pass);
          return it == fences.states.end() ? 1 : it->second;
        },
    .now = [] { return fences.now; },
};

class PassRing : public testing::Test {
 protected:
  // Also called by hand for each case of the table test below, so it has to restore everything a
  // case changes: pass numbers, fence states, clock, draw count and frame.
  void SetUp() override {
    gpu_pass_reset_for_test();
    fences = FakeFences{};
    gpu_pass_set_fence_ops_for_test(&fake_ops);
    renderer_counters.drawn = 0;
    surface_table.frame_counter = 0;
    target.gpu_address = 0x4000000;
    target.width = 1280;
    target.height = 720;
    // The pass lines print only the low part of this key, as "fd5".
    target.format_key = 0x100d5;
  }
  void TearDown() override {
    gpu_pass_reset_for_test();
    surface_table.frame_counter = 0;
  }
  // n passes on the target, one second apart, frame = id, `draws` each.
  void passes(u32 n, u32 draws = 0) {
    for (u32 i = 0; i < n; i++) {
      surface_table.frame_counter++;
      gpu_pass_begin(&target, 0);
      // Draws are counted from the global counter while the pass is open, so they have to be added
      // after its begin.
      renderer_counters.drawn += draws;
      fences.now += second;
    }
  }
  static std::string progress() {
    LogCapture log;
    gpu_report_progress();
    return log.text();
  }
  Surface target = {};
};

TEST_F(PassRing, PassLinesTellTargetComputeAndPresentPasses) {
  passes(1, 3);
  gpu_pass_note_program(0x11, 0x22);
  gpu_pass_note_program(0x11, 0x22);  // recorded once
  // Shares the vertex key with the pair before but not the fragment key, so it is a pair of its
  // own.
  gpu_pass_note_program(0x11, 0x33);
  // No target with a key makes a compute pass; no target and key 0 makes the present pass below.
  gpu_pass_begin(nullptr, 0xab);
  fences.now += second / 2;
  gpu_pass_begin(nullptr, 0);
  renderer_counters.drawn += 4;  // the newest pass counts live
  LogCapture log;
  gpu_pass_report(1, fences.now);
  gpu_pass_report(2, fences.now);
  gpu_pass_report(3, fences.now);
  // Pass 1 keeps its 3 draws although the counter went on to 7, because its count closed when the
  // next pass began. The frame stays 1 since only the passes() helper advances it.
  EXPECT_EQ(log.text(),
            "    pass 1 (frame 1): rt 4000000 1280x720 fd5, 3 draws, sent 1.5 s ago\n"
            "      vs=0000000000000011 fs=0000000000000022\n"
            "      vs=0000000000000011 fs=0000000000000033\n"
            "    pass 2 (frame 1): compute 00000000000000ab, sent 0.5 s ago\n"
            "    pass 3 (frame 1): present/copies, sent 0.0 s ago\n");
  // Each begin inserts one fence under the pass's own number. The progress report depends on this:
  // a signalled fence n means the GPU has come as far as the start of pass n.
  EXPECT_EQ(fences.inserted, (std::vector<u32>{1, 2, 3}));
}

TEST_F(PassRing, APassRecordsAtMostFourPairs) {
  passes(1);
  // Six different pairs for four places: the first four stay and the later ones are dropped, not
  // swapped in.
  for (u64 k = 1; k <= 6; k++) gpu_pass_note_program(k, k);
  LogCapture log;
  gpu_pass_report(1, fences.now);
  EXPECT_EQ(occurrences(log.text(), "      vs="), 4);
  EXPECT_EQ(log.text().find("vs=0000000000000005"), std::string::npos);
}

// The pass being run is the one before the first unsignalled fence. With fences 3 to 5 open, fence
// 2 has been reached but not fence 3, so the GPU is in pass 2. If even fence 1 is open there is no
// earlier pass to name, and pass 1 is given.
TEST_F(PassRing, TheProgressNamesThePassTheGpuIsOn) {
  struct Case {
    const char* name;
    u32 passes;
    std::vector<u32> unsignalled;
    i32 answers;
    std::string expected;
  } cases[] = {
      {"all done", 3, {}, 1,
       "  GPU progress: the GPU finished everything sent to it (the stop is on the CPU side)\n"},
      {"pass 2 running", 5, {3, 4, 5}, 1,
       "  GPU progress: the GPU has not finished this pass:\n"
       "    pass 2 (frame 2): rt 4000000 1280x720 fd5, 0 draws, sent 4.0 s ago\n"
       "    then 3 more pass(es) waiting, the next ones:\n"
       "    pass 3 (frame 3): rt 4000000 1280x720 fd5, 0 draws, sent 3.0 s ago\n"
       "    pass 4 (frame 4): rt 4000000 1280x720 fd5, 0 draws, sent 2.0 s ago\n"
       "    pass 5 (frame 5): rt 4000000 1280x720 fd5, 0 draws, sent 1.0 s ago\n"},
      {"work before pass 1", 2, {1, 2}, 1,
       "  GPU progress: the GPU has not finished this pass:\n"
       "    pass 1 (frame 1): rt 4000000 1280x720 fd5, 0 draws, sent 2.0 s ago\n"
       "    then 1 more pass(es) waiting, the next ones:\n"
       "    pass 2 (frame 2): rt 4000000 1280x720 fd5, 0 draws, sent 1.0 s ago\n"},
      {"only the newest", 4, {4}, 1,
       "  GPU progress: the GPU has not finished this pass:\n"
       "    pass 3 (frame 3): rt 4000000 1280x720 fd5, 0 draws, sent 2.0 s ago\n"
       "    then 1 more pass(es) waiting, the next ones:\n"
       "    pass 4 (frame 4): rt 4000000 1280x720 fd5, 0 draws, sent 1.0 s ago\n"},
      {"GL thread stuck", 4, {}, 0,
       "  GPU progress: the GL thread is inside the driver, it can't check the GPU. last passes sent:\n"
       "    pass 2 (frame 2): rt 4000000 1280x720 fd5, 0 draws, sent 3.0 s ago\n"
       "    pass 3 (frame 3): rt 4000000 1280x720 fd5, 0 draws, sent 2.0 s ago\n"
       "    pass 4 (frame 4): rt 4000000 1280x720 fd5, 0 draws, sent 1.0 s ago\n"},
  };
  for (const Case& c : cases) {
    // Starts each case with pass numbers from 1 and the clock at 100 s, on which the expected
    // texts depend.
    SetUp();
    passes(c.passes);
    for (u32 id : c.unsignalled) fences.states[id] = 0;
    // At 0 the fence states cannot be known, so the report lists the last three passes sent and
    // names none as running.
    fences.answers = c.answers;
    EXPECT_EQ(progress(), c.expected) << c.name;
  }
}

TEST_F(PassRing, MoreThan62PassesBehindNamesTheOldestInTheWindow) {
  passes(70);
  for (u32 id = 1; id <= 70; id++) fences.states[id] = 0;
  // With 70 passes the oldest one looked at is 70 - 62 = 8. It began 63 steps of the clock ago,
  // hence 63.0 s.
  EXPECT_EQ(progress(),
            "  GPU progress: the GPU is more than 62 passes behind, oldest one still running:\n"
            "    pass 8 (frame 8): rt 4000000 1280x720 fd5, 0 draws, sent 63.0 s ago\n");
  // A slot the ring reused counts as signalled.
  fences.states[8] = -1;
  // Fence 8 now counts as reached while fence 9 is still open, so pass 8 is named as running and
  // no longer as the edge of the window.
  EXPECT_NE(progress().find("has not finished this pass:\n    pass 8 (frame 8)"), std::string::npos);
}

TEST_F(PassRing, OffWithoutTheQueueOrWithTheSwitch) {
  fences.running = 0;
  // The first pass begun settles whether the ring is on. Here it is off, so passes get no number
  // and no fence.
  passes(3);
  EXPECT_EQ(gpu_pass_ring_off(), 1);
  EXPECT_EQ(gpu_pass_newest(), 0u);
  EXPECT_TRUE(fences.inserted.empty());
  // The decision holds even once the queue runs.
  fences.running = 1;
  passes(1);
  EXPECT_EQ(gpu_pass_newest(), 0u);
  EXPECT_EQ(progress(), "");

  // The reset drops the earlier decision. The fake source is running this time, so only the switch
  // can turn the ring off.
  gpu_pass_reset_for_test();
  gpu_pass_set_fence_ops_for_test(&fake_ops);
  setenv("ABL_NO_GPU_WATCH", "1", 1);
  passes(1);
  // The variable is gone before the ring is asked, which shows that it was read when the pass
  // began and the answer kept.
  unsetenv("ABL_NO_GPU_WATCH");
  EXPECT_EQ(gpu_pass_ring_off(), 1);
  EXPECT_TRUE(fences.inserted.empty());
}

// ---- The report ----

class GpuReport : public testing::Test {
 protected:
  void SetUp() override { gpu_pass_reset_for_test(); }
  void TearDown() override { gpu_pass_reset_for_test(); }
};

TEST_F(GpuReport, NothingBeforeTheRendererIsUp) {
  LogCapture log;
  // No sources are set for this first call, which must be as silent as the second, where the
  // renderer says it is not up.
  gpu_report_threads();
  gpu_report_set_sources({.renderer_up = [] { return 0; }});
  gpu_report_threads();
  EXPECT_EQ(log.text(), "");
}

TEST_F(GpuReport, WithTheQueueOffTheGpuAndGlLinesAndNoProgress) {
  // The other sources stay unset, and the report puts idle, 0 and none in their place.
  gpu_report_set_sources({.renderer_up = [] { return 1; }});
  gpu_pass_begin(nullptr, 0);  // the real queue is off: the ring decides off
  LogCapture log;
  gpu_report_threads();
  EXPECT_EQ(log.text(), "  gpu thread: idle | compute: 0 held fence write(s), readback none\n  GL thread: off\n");
}

TEST_F(GpuReport, ABusyThreadAndAReadbackInFlightTellHowLong) {
  // Static, so that the lambdas below can read it without capturing anything.
  static u64 since;
  since = host_time_ns() - 5 * second;
  gpu_report_set_sources({
      .renderer_up = [] { return 1; },
      .activity =
          [](u64* s) {
            *s = since;
            return "running a submit";
          },
      .compute_held_writes = [] { return 2; },
      .compute_readback =
          [](u64* s) {
            *s = since;
            return 1;
          },
  });
  LogCapture log;
  gpu_report_threads();
  unsigned busy = 0, readback = 0;
  ASSERT_EQ(std::sscanf(log.text().c_str(),
                        "  gpu thread: running a submit for %u ms | compute: 2 held fence write(s), readback in flight "
                        "for %u ms\n",
                        &busy, &readback),
            2)
      << log.text();
  // The start lies 5 s back, so at least 5000 ms must be shown. The upper bound leaves room for a
  // slow machine and still catches a number in a smaller unit.
  EXPECT_GE(busy, 5000u);
  EXPECT_LT(busy, 60000u);
  EXPECT_GE(readback, 5000u);
}

// The real queue: passes begun on the thread that plays the GPU thread, their
// fences replayed and signalled by the GL thread, the report on this one.
TEST(PassRingQueue, TheGlThreadsFencesTellTheGpuFinished) {
  if (!testgl::context_ready()) GTEST_SKIP() << "no OpenGL 4.3 context";
  testgl::use_as_window();
  // A GL context can be current on only one thread at a time, so this thread must let go of it
  // before the GL thread can take it.
  testgl::release_context();
  // Emptied so that the functions called below are the ones glq_start puts there.
  gl_api = GlApi{};
  gpu_pass_reset_for_test();
  unsetenv("ABL_NO_GLQ");
  std::atomic<int> stage{0};
  std::string report;
  std::thread gpu_thread([&] {
    ASSERT_EQ(glq_start(), 1);
    const GlApi& gl = gl_api;
    for (int i = 0; i < 3; i++) {
      gpu_pass_begin(nullptr, 0x100 + i);
      gl.glClearColor(0, 0, 0, 1);
      gl.glClear(GL_COLOR_BUFFER_BIT);
    }
    // Waits until the GPU has done all the work before stage 1 is announced. Without it the report
    // could find a pass still running.
    gl.glFinish();
    // Stage 1 lets the main thread read the report; this thread then waits for stage 2, so the
    // ring stays unchanged while it is read.
    stage = 1;
    while (stage.load() != 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (stage.load() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(gpu_pass_ring_off(), 0);
  EXPECT_EQ(gpu_pass_newest(), 3u);
  {
    LogCapture log;
    gpu_report_progress();
    report = log.text();
  }
  stage = 2;
  gpu_thread.join();
  // Comes after the join, when no thread can send calls to the queue any more.
  glq_stop_for_test();
  gl_api = GlApi{};
  gpu_pass_reset_for_test();
  EXPECT_EQ(report, "  GPU progress: the GPU finished everything sent to it (the stop is on the CPU side)\n");
}

}  // namespace
