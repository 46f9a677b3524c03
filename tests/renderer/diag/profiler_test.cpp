// The timer-query profile: its state machine against a fake query set whose
// results the test chooses, and once with the driver's own queries.
#include <gtest/gtest.h>

#include <GL/glcorearb.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gl/gl_api.h"
#include "renderer/cache/counters.h"
#include "renderer/cache/surface.h"
#include "renderer/diag/stats.h"
#include "renderer/draw/targets.h"
#include "support/gl_context.h"
#include "support/gl_window.h"
#include "support/host_test_dir.h"

namespace {

// Query n reports n ms; results are available once the test says so.
struct FakeQueries {
  // Begins and ends in the order they were made, so a test can check how the queries follow one
  // another.
  std::vector<std::string> calls;
  u64 available = 1;
};
// Global for the same reason as any state behind plain function pointers: the lambdas below
// capture nothing.
FakeQueries fake;

const GpuProfilerQueries fake_queries = {
    .gen =
        [](i32 n, u32* ids) {
          // Numbered from 1, since 0 is not a valid query name in GL.
          for (i32 i = 0; i < n; i++) ids[i] = static_cast<u32>(i + 1);
        },
    .begin = [](u32 target, u32 id) { fake.calls.push_back("begin " + std::to_string(id) + " " + std::to_string(target)); },
    .end = [](u32 target) { fake.calls.push_back("end " + std::to_string(target)); },
    .get_ui64 =
        [](u32 id, u32 pname, u64* out) {
          if (pname == GL_QUERY_RESULT_AVAILABLE) *out = fake.available;
          else if (pname == GL_QUERY_RESULT) *out = id * 1'000'000ull;
        },
};

// What gpu_prof_report writes into a file.
std::string report_text() {
  const HostTestDir dir;
  const std::string path = dir / "performance.txt";
  FILE* f = std::fopen(path.c_str(), "w");
  gpu_prof_report(f);
  // Closing flushes the buffered text, so it has to happen before the file is read back.
  std::fclose(f);
  return host_test_read_file(path);
}

Surface make_target(u64 address, u32 w, u32 h, u32 format_key) {
  Surface s = {};
  s.gpu_address = address;
  s.width = w;
  s.height = h;
  s.format_key = format_key;
  s.is_render_target = 1;
  return s;
}

class Profiler : public testing::Test {
 protected:
  // Clears the counter and the draw targets too, because the profiler reads both: the counter for
  // the draws of a pass, the targets for the pass that opens a frame.
  void SetUp() override {
    gpu_stats_reset_for_test();
    gpu_prof_set_queries_for_test(&fake_queries);
    fake = FakeQueries{};
    renderer_counters.drawn = 0;
    gpu_draw_targets = {};
  }
  void TearDown() override {
    gpu_stats_reset_for_test();
    gpu_draw_targets = {};
  }
  // Armed at one row, recording from the next frame end.
  void arm_and_start() {
    // No file is needed for the first report, which has nothing to print yet and only arms the
    // profiler. The states are 1 for armed, 2 for recording, 3 for recorded and waiting for
    // results, and -1 for unavailable.
    gpu_prof_report(nullptr);
    ASSERT_EQ(gpu_prof_state(), 1);
    gpu_prof_frame_step();
    ASSERT_EQ(gpu_prof_state(), 2);
  }
};

TEST_F(Profiler, ADispatchInsideAPassSplitsItIntoThreePassesAndTwoRows) {
  Surface target = make_target(0x4000000, 1280, 720, 0x100d5);
  // Set before recording starts, since the frame step opens the first pass on whatever colour
  // target is current.
  gpu_draw_targets.colour[0] = &target;
  gpu_draw_targets.colour_count = 1;
  arm_and_start();
  renderer_counters.drawn += 5;
  // Closes the target's pass with its 5 draws and opens one for the dispatch. The end then opens a
  // third pass on the interrupted target.
  gpu_prof_dispatch_begin(0xabcdef, 64, 0);
  EXPECT_EQ(gpu_prof_dispatch_open(), 1);
  gpu_prof_dispatch_buffer_mb(3);  // written by the dispatch while its pass is open
  gpu_prof_dispatch_end();
  EXPECT_EQ(gpu_prof_dispatch_open(), 0);
  renderer_counters.drawn += 7;
  // The frame end closes the last pass, and with it the recording.
  gpu_prof_frame_step();
  ASSERT_EQ(gpu_prof_state(), 3);
  ASSERT_EQ(gpu_prof_pass_count(), 3u);
  // Before, the dispatch, after: the interrupted target again.
  EXPECT_EQ(gpu_prof_pass(0)->target, 0x4000000u);
  EXPECT_EQ(gpu_prof_pass(0)->draws, 5u);
  EXPECT_EQ(gpu_prof_pass(1)->compute_key, 0xabcdefu);
  EXPECT_EQ(gpu_prof_pass(1)->target, 0u);
  EXPECT_EQ(gpu_prof_pass(2)->target, 0x4000000u);
  EXPECT_EQ(gpu_prof_pass(2)->draws, 7u);
  // Each pass had its query begun and ended once.
  const std::vector<std::string> calls = {"begin 1 35007", "end 35007", "begin 2 35007",
                                          "end 35007",     "begin 3 35007", "end 35007"};
  // GL allows only one active query per query target, so each end must come before the next begin.
  EXPECT_EQ(fake.calls, calls);
  // Passes 1 and 3 (1 + 3 ms) merge into the target's row, first as the
  // most expensive.
  EXPECT_EQ(report_text(),
            "      GPU time of one frame: 6.0 ms in 3 passes. most expensive: | rt 4000000 1280x720 fd5: 4.0 ms, 12 "
            "draws | compute 0000000000abcdef x1 (64 groups, 3 MB of buffers): 2.0 ms\n");
  EXPECT_EQ(gpu_prof_state(), 1) << "armed again for the next row";
}

TEST_F(Profiler, RecordingStopsAtThe256thPass) {
  arm_and_start();
  // The frame step has already opened one pass, so these 300 calls go well past the limit.
  // Recording ends by itself, without a frame end.
  for (int i = 0; i < 300; i++) gpu_prof_pass_begin(nullptr);
  EXPECT_EQ(gpu_prof_state(), 3);
  EXPECT_EQ(gpu_prof_pass_count(), gpu_prof_passes);
  // A dispatch once recording stopped opens nothing.
  gpu_prof_dispatch_begin(1, 1, 1);
  EXPECT_EQ(gpu_prof_pass_count(), gpu_prof_passes);
  const std::string text = report_text();
  // Searching backwards from position 0 can match only at the start, so this checks how the text
  // begins.
  EXPECT_EQ(text.rfind("      GPU time of one frame: ", 0), 0u) << text;
  EXPECT_NE(text.find(" in 256 passes. "), std::string::npos) << text;
  // All passes have no target: one row.
  EXPECT_EQ(text.find(" | ", text.find(" | ") + 1), std::string::npos) << text;
}

TEST_F(Profiler, TheReportWaitsForTheResultsWithoutWaitingOnTheDriver) {
  arm_and_start();
  // A frame in which nothing happened still has the one pass opened at its start.
  gpu_prof_frame_step();
  fake.available = 0;
  // With results outstanding the report writes nothing and stays in state 3, so a later row can
  // try again. Only a row that was written arms the profiler for the next frame.
  EXPECT_EQ(report_text(), "");
  EXPECT_EQ(gpu_prof_state(), 3);
  fake.available = 1;
  EXPECT_NE(report_text(), "");
  EXPECT_EQ(gpu_prof_state(), 1);
}

TEST_F(Profiler, MissingQueriesOrTheSwitchLeaveItUnavailable) {
  const GpuProfilerQueries none = {};
  // A query set without functions cannot measure anything. The state becomes -1, and the frame
  // step must leave it there.
  gpu_prof_set_queries_for_test(&none);
  gpu_prof_report(nullptr);
  EXPECT_EQ(gpu_prof_state(), -1);
  gpu_prof_frame_step();
  EXPECT_EQ(gpu_prof_state(), -1);

  gpu_stats_reset_for_test();
  // These queries work, so after the reset only the switch can be what makes the profiler
  // unavailable.
  gpu_prof_set_queries_for_test(&fake_queries);
  setenv("ABL_NO_GPU_PROF", "1", 1);
  gpu_prof_report(nullptr);
  unsetenv("ABL_NO_GPU_PROF");
  EXPECT_EQ(gpu_prof_state(), -1);
}

// On llvmpipe: two passes of clears, measured by the driver's queries.
TEST_F(Profiler, TheDriversTimerQueriesMeasureAFrame) {
  if (!testgl::context_ready()) GTEST_SKIP() << "no OpenGL 4.3 context";
  testgl::use_as_window();
  ASSERT_EQ(gl_load_entry_points(glq_get_proc_address), 1);
  // Null goes back to the driver's own queries, which need the entry points loaded just above.
  gpu_prof_set_queries_for_test(nullptr);
  const GlApi& gl = gl_api;
  GLuint texture = 0, framebuffer = 0;
  gl.glGenTextures(1, &texture);
  gl.glBindTexture(GL_TEXTURE_2D, texture);
  gl.glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, 256, 256);
  gl.glGenFramebuffers(1, &framebuffer);
  // The clears go into a texture of the test's own, so the work measured does not depend on a
  // window.
  gl.glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  Surface target = make_target(0x5000000, 256, 256, 0xd5);
  target.gl_texture = texture;

  gpu_prof_report(nullptr);
  ASSERT_EQ(gpu_prof_state(), 1);
  // No draw target is set, so the pass opened here is the one reported as having no render target.
  gpu_prof_frame_step();
  gl.glClearColor(1, 0, 0, 1);
  gl.glClear(GL_COLOR_BUFFER_BIT);
  // Ends that first pass after one clear; the eight clears that follow belong to the target's row.
  gpu_prof_pass_begin(&target);
  for (int i = 0; i < 8; i++) gl.glClear(GL_COLOR_BUFFER_BIT);
  gpu_prof_frame_step();
  ASSERT_EQ(gpu_prof_state(), 3);
  gl.glFinish();
  std::string text;
  // Asks again while the results are not ready, and stops at the first text because that report
  // has already armed the next frame.
  for (int i = 0; i < 100 && text.empty(); i++) text = report_text();
  EXPECT_EQ(gl.glGetError(), static_cast<GLenum>(GL_NO_ERROR));
  EXPECT_EQ(text.rfind("      GPU time of one frame: ", 0), 0u) << text;
  EXPECT_NE(text.find(" in 2 passes. most expensive:"), std::string::npos) << text;
  // The two rows are looked for separately, since their order depends on the times measured.
  EXPECT_NE(text.find(" | rt 5000000 256x256 fd5: "), std::string::npos) << text;
  EXPECT_NE(text.find(" | no render target (copies, present): "), std::string::npos) << text;
  gl.glDeleteFramebuffers(1, &framebuffer);
  gl.glDeleteTextures(1, &texture);
}

}  // namespace
