// The statistics lines, "performance.txt" and the frame-end accounting, on a
// fake clock with counters the test sets.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/settings.h"
#include "gpu/gpu.h"
#include "renderer/cache/counters.h"
#include "renderer/cache/surface.h"
#include "renderer/diag/passes.h"
#include "renderer/diag/stats.h"
#include "shaders/cache.h"
#include "shaders/compiler_status.h"
#include "support/host_test_dir.h"
#include "support/log_capture.h"

namespace {

// Clock readings and CPU, GPU and stage times in these tests are nanoseconds, so an expected text
// in ms or s comes from one of these two factors.
constexpr u64 second = 1'000'000'000ull;
constexpr u64 ms = 1'000'000ull;

// The fake sources are lambdas without captures, so what they return has to live in this global. A
// test changes a field and the next tick or frame end reads it.
struct FakeWorld {
  u64 now = 0;
  u32 frames = 0;
  u64 process_cpu = 0, thread_cpu = 0, busy = 0;
  u32 jobs_waiting = 0;
  float scale = 1.0f;
  // Values the code under test asked for, in order. The fake setter records them without changing
  // scale, so a test sees the request itself and scale stays as the test set it.
  std::vector<float> scale_calls;
  int dynamic_steps = 0;
  int copy_image = 1;
};
FakeWorld world;

// The two plain structs are cleared as bytes, while the GPU and compiler counters are set through
// store(), one by one. Stage times are not touched here.
void reset_counters() {
  std::memset(&renderer_counters, 0, sizeof renderer_counters);
  std::memset(&shader_cache_stats, 0, sizeof shader_cache_stats);
  for (auto* c : {&gpu_counters.submits, &gpu_counters.merged_draws, &gpu_counters.compute_launches,
                  &gpu_counters.dma_launches})
    c->store(0);
  for (auto* c : {&shaders_compiler_stats.compiles, &shaders_compiler_stats.compile_ns,
                  &shaders_compiler_stats.longest_compile_ns, &shaders_compiler_stats.binaries_loaded,
                  &shaders_compiler_stats.load_ns})
    c->store(0);
}

// Fixture that replaces the clock, the counters' sources and the output path, then drives the
// statistics by hand. tick() stands for the periodic call that writes reports and rows,
// frame_end() for the end of a presented frame. A test usually calls open_file() first, changes
// counters, ticks at 10 s and compares the log or the file with exact text.
class Stats : public testing::Test {
 protected:
  void SetUp() override {
    // Settings are global and the resolution test writes them, so they are kept here before
    // anything else runs and put back in TearDown.
    saved_resolution = settings.resolution;
    saved_dynamic = settings.dynamic_resolution;
    fresh();
  }
  // The statistics, the counters and the fake world at their start.
  void fresh() {
    // Runs again in the middle of the resolution test, once for each case, so a case does not
    // inherit the frame clock started by the one before it.
    gpu_stats_reset_for_test();
    gpu_pass_reset_for_test();
    reset_counters();
    world = FakeWorld{};
    // The sources receive a c_str() pointer into this string. That is why it is a member rather
    // than a local, and why it is assigned before the pointer is taken.
    performance_path = dir / "performance.txt";
    StatsSources s = {};
    s.now = [] { return world.now; };
    s.present_count = [] { return world.frames; };
    s.process_cpu_ns = [] { return world.process_cpu; };
    s.thread_cpu_ns = [] { return world.thread_cpu; };
    s.cpu_count = [] { return 8; };
    s.gl_renderer = [] { return "Fake GPU"; };
    s.code_is_tcc = [] { return 0; };
    s.gpu_busy_ns = [] { return world.busy; };
    s.compile_jobs_waiting = [] { return world.jobs_waiting; };
    s.render_scale = [] { return world.scale; };
    s.set_render_scale = [](float v) { world.scale_calls.push_back(v); };
    s.copy_image_available = [] { return world.copy_image; };
    s.dynamic_resolution_step = [] { world.dynamic_steps++; };
    s.performance_path = performance_path.c_str();
    gpu_stats_set_sources(s);
    // No timer queries: the profile stays out of these files.
    gpu_prof_set_queries_for_test(&no_queries);
  }
  void TearDown() override {
    gpu_stats_reset_for_test();
    settings.resolution = saved_resolution;
    settings.dynamic_resolution = saved_dynamic;
    reset_counters();
  }

  // The file as far as it was flushed.
  std::string performance() const { return host_test_read_file(performance_path); }

  // Ticks at 0 and at 5 s: the schedule starts and the file is open with its
  // header, the first row's reference taken.
  void open_file() {
    tick(0);
    tick(5 * second);
  }
  void tick(u64 at) {
    // The time goes both into the fake clock and into the argument, so code that reads either one
    // sees the same moment.
    world.now = at;
    gpu_stats_tick(at);
  }
  void frame_end(u64 at) {
    // gpu_frame_end_stats() takes no time, so the clock has to be moved before the call.
    world.now = at;
    gpu_frame_end_stats();
  }

  HostTestDir dir;
  std::string performance_path;
  // The profiler is given the address of this object, so it lives as long as the fixture.
  GpuProfilerQueries no_queries = {};
  float saved_resolution = 1.0f;
  i32 saved_dynamic = 0;
};

TEST_F(Stats, TwentyFourReportsFiveSecondsApartThenEveryThirty) {
  LogCapture log;
  std::vector<u64> at;
  int seen = 0;
  for (u64 s = 0; s <= 300; s++) {
    tick(s * second);
    // The log keeps growing, so a report is recognised by the count rising. One tick a second
    // gives the second at which it was written.
    const int now_seen = occurrences(log.text(), "gpu: frames=");
    if (now_seen > seen) at.push_back(s);
    seen = now_seen;
  }
  std::vector<u64> expected;
  // 5 to 120 s in steps of 5 gives the 24 early reports, and 150 to 300 s in steps of 30 gives 6
  // more, 30 in total.
  for (u64 s = 5; s <= 120; s += 5) expected.push_back(s);
  for (u64 s = 150; s <= 300; s += 30) expected.push_back(s);
  EXPECT_EQ(at, expected);
  // Every report has its four lines.
  EXPECT_EQ(occurrences(log.text(), "gpu memory: buffer cache "), seen);
  EXPECT_EQ(occurrences(log.text(), "per-frame profile: "), seen);
  EXPECT_EQ(occurrences(log.text(), "performance: "), seen - 1);  // the first has no interval
}

TEST_F(Stats, TheFileHasItsHeaderAndAGoldenRowWithItsBreakdown) {
  open_file();
  EXPECT_EQ(performance(),
            "Ambrelune - performance (each line = last few seconds). CPU: 8 cores. GPU: Fake GPU\n"
            " sec |  FPS | process CPU | GPU thread (CPU) | draws/frame | shaders compiled (avg ms, max) | draws "
            "waiting for shader\n");
  // 5 s: 120 frames, 2.5 s of process CPU, 1 s on this thread, 1200 draws,
  // four compiles of 40 ms together (25 ms the longest), 7 draws waiting.
  world.frames = 120;
  // 2.5 s of CPU over the 5 s interval prints as 50%: the share is of one core, and the 8 cores
  // are named but not divided by. The thread's 1 s gives 20% in the same way.
  world.process_cpu = 2500 * ms;
  world.thread_cpu = 1000 * ms;
  renderer_counters.drawn = 1200;
  renderer_counters.waiting_for_shader = 7;
  shaders_compiler_stats.compiles = 4;
  shaders_compiler_stats.compile_ns = 40 * ms;
  shaders_compiler_stats.longest_compile_ns = 25 * ms;
  shaders_compiler_stats.binaries_loaded = 2;
  shaders_compiler_stats.load_ns = 7 * ms;
  // 36 ms over 120 frames prints as 0.3. It is shown inside the buffers bracket but not added
  // there: buffers 2.2 is constants 0.8 + storage 0.9 + vertices 0.5.
  renderer_counters.compute_wait_ns = 36 * ms;
  // Slot i: 0.1 x (i + 1) ms per frame.
  for (u32 i = 0; i < gpu_stage_scratch; i++) gpu_stage_times.total[i] = 120 * (i + 1) * ms / 10;
  // The first frame end has no earlier one to measure from, so it takes two calls to produce a
  // frame time.
  frame_end(5 * second);
  frame_end(5 * second + 40 * ms);  // the slowest frame: 40 ms
  tick(10 * second);
  const std::string text = performance();
  const size_t row = text.find("   5 |");
  ASSERT_NE(row, std::string::npos) << text;
  // Comparing from the row to the end of the file also proves that nothing follows the breakdown.
  // The load time there is an average: 7 ms over 2 binaries is 3.5 ms.
  EXPECT_EQ(text.substr(row),
            "   5 | 24.0 |  50% of 8 cores |  20% |     10 |    4 ( 10.0,  25.0) | 7\n"
            "      GPU thread breakdown (ms per frame): shaders 0.1 + load 0.2 | state 0.3 | textures 0.4 | buffers "
            "2.2 (constants 0.8, storage 0.9, vertices 0.5, compute waits 0.3) | driver draw 0.6 | present/wait GPU "
            "0.7 | slowest frame 40 ms | cache binaries 2 (3.5 ms)\n");
  // Totals, the slowest frame and the longest compile start again.
  for (u32 i = 0; i < gpu_stage_scratch; i++) EXPECT_EQ(gpu_stage_times.total[i], 0u) << i;
  EXPECT_EQ(shaders_compiler_stats.longest_compile_ns.load(), 0u);
}

TEST_F(Stats, AnEmptyIntervalShowsNoFramesAndDividesByOne) {
  LogCapture log;
  open_file();
  // With no frame presented the two outputs differ: the file's draws column prints 0, while the
  // profile line in the log divides by one and prints all 50 draws. The 3 ms of shader time
  // likewise stays 3.0.
  renderer_counters.drawn = 50;
  gpu_stage_times.total[gpu_stage_shaders] = 3 * ms;
  tick(10 * second);
  EXPECT_NE(log.text().find("performance: 0.0 FPS, GPU thread busy 0% "), std::string::npos) << log.text();
  EXPECT_NE(performance().find("   5 |  0.0 |   0% of 8 cores |   0% |      0 |    0 (  0.0,   0.0) | 0\n"
                               "      GPU thread breakdown (ms per frame): shaders 3.0 + load 0.0"),
            std::string::npos)
      << performance();
  // The per-frame divisor is at least one frame.
  EXPECT_NE(log.text().find("per-frame profile: 50 draws |"), std::string::npos);
}

TEST_F(Stats, TheCounterAndMemoryLinesReadTheirSources) {
  LogCapture log;
  world.frames = 9;
  gpu_counters.submits = 11;
  renderer_counters.draws = 30;
  renderer_counters.drawn = 20;
  renderer_counters.skipped_no_target = 2;
  renderer_counters.textures_rt = 4;
  gpu_counters.dma_launches = 5;
  renderer_counters.buffer_count = 3;
  // 2 << 20 bytes is the 2 MB of the expected line.
  renderer_counters.buffer_bytes = 2u << 20;
  shader_cache_stats.lookups = 6;
  // A 1920 x 1080 RGBA8 target (~7.9 MB) and a compressed 4096 x 4096
  // texture counted at 4 bytes a texel (64 MB).
  Surface target = {}, texture = {};
  // 1920 x 1080 x 4 is 8,294,400 bytes, about 7.9 MB, and prints as 7 because the size is cut, not
  // rounded.
  target.width = 1920;
  target.height = 1080;
  target.depth = 1;
  target.is_render_target = 1;
  target.format.block_bytes = 4;
  texture.width = texture.height = 4096;
  // A compressed block has 16 bytes here, but the estimate uses 4 bytes a texel: 4096 x 4096 x 4
  // is 64 MB. Taking 16 bytes a texel would give 256 MB.
  texture.format.block_bytes = 16;
  texture.format.compressed = 1;
  target.next = &texture;
  Surface* saved = surface_table.chains[7];
  // Both surfaces are linked into one chain of the global table for the length of open_file().
  // They are locals, so the old head goes back before the function can be left.
  surface_table.chains[7] = &target;
  open_file();
  surface_table.chains[7] = saved;
  const std::string text = log.text();
  EXPECT_NE(text.find("gpu: frames=9 submits=11 draws=30 (drawn 20, no shader 0, failed shader 0, no program 0, no "
                      "target 2) clears=0 shaders=6 present: rt=0 cpu=0 | textures ok=0 rt=4 null=0 type-mismatch=0, "
                      "dma copies=5, compute=0, waiting for shader=0\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("gpu memory: buffer cache 3 buffers 2 MB, textures 1 (~64 MB), render targets 1 (~7 MB at x1)\n"),
            std::string::npos)
      << text;
}

TEST_F(Stats, ThePerFrameProfileDividesItsDeltasByTheFramesPresented) {
  LogCapture log;
  // The reference is taken here with the counters at zero, so the values set afterwards are the
  // interval's deltas.
  open_file();
  world.frames = 4;
  renderer_counters.drawn = 40;
  renderer_counters.constant_bytes_copied = 8 * 1024;
  // Over 4 frames 12 hits and 16 lookups become 3/4, 8 KB copied becomes 2.0 KB and 10 ms of
  // compute waits 2.5 ms. Reuse is a share of its own two counters: 3 of 3 + 1 is 75%.
  shader_cache_stats.hits = 12;
  shader_cache_stats.lookups = 16;
  renderer_counters.constant_ring_waits = 3;  // not divided
  renderer_counters.texture_lookups_reused = 3;
  renderer_counters.texture_lookups_missed = 1;
  renderer_counters.compute_wait_ns = 10 * ms;
  tick(10 * second);
  EXPECT_NE(log.text().find("per-frame profile: 10 draws | constants: 2.0 KB copied, 0 reused | vertices/indices: 0.0 "
                            "KB checked, 0.0 KB uploaded | textures: 0.0 KB checked, 0.0 KB uploaded | shaders via "
                            "fast cache 3/4 | same fbo 0, same textures 0, same state 0, ring waits 3, merged instances "
                            "0 | compute: 0 GPU copies, 0 waits (2.5 ms) | texture lookups reused 75%\n"),
            std::string::npos)
      << log.text();
}

TEST_F(Stats, AFileThatCannotBeOpenedIsTriedAgainAtTheNextStatistics) {
  LogCapture log;
  const std::string later = dir / "later/performance.txt";
  // Only the clock, the frame count and the path are replaced, so the rest of the header depends
  // on the default sources and just its fixed beginning is compared below.
  StatsSources s = gpu_stats_default_sources();
  s.now = [] { return world.now; };
  s.present_count = [] { return world.frames; };
  s.performance_path = later.c_str();
  gpu_stats_set_sources(s);
  open_file();
  EXPECT_EQ(host_test_read_file(later), "<missing>");
  // The missing folder made the first open fail. Once it exists, the report at 10 s opens the file
  // and writes the header.
  ASSERT_EQ(mkdir((dir / "later").c_str(), 0700), 0);
  tick(10 * second);
  EXPECT_EQ(host_test_read_file(later).rfind("Ambrelune - performance (each line = last few seconds).", 0), 0u);
  // The log lines never waited for it.
  EXPECT_EQ(occurrences(log.text(), "gpu: frames="), 2);
}

TEST_F(Stats, AnotherPartsNoteGoesIntoTheFileOnceItIsOpen) {
  // A note that arrives before the file is open is dropped, not kept for later. The second note is
  // readable straight away, without another tick.
  gpu_stats_performance_note("   before the file\n");
  open_file();
  gpu_stats_performance_note("   internal resolution 200% -> 150%\n");
  EXPECT_EQ(performance().find("before the file"), std::string::npos);
  EXPECT_NE(performance().find("   internal resolution 200% -> 150%\n"), std::string::npos) << performance();
}

TEST_F(Stats, AGapOfNewImagesIsNotedInTheFile) {
  open_file();
  world.frames = 1;
  tick(6 * second);
  tick(7 * second);  // 1 s: no note
  world.frames = 2;
  // This image comes 1.5 s after the one at 6 s and still gives no note. The next comes 3.0 s
  // later and does, so the limit lies between the two.
  tick(7 * second + 500 * ms);
  world.frames = 3;
  tick(10 * second + 500 * ms);
  EXPECT_EQ(occurrences(performance(), "without a new image"), 1) << performance();
  EXPECT_NE(performance().find("   -> 3.0 s without a new image (loading or waiting)\n"), std::string::npos);
}

TEST_F(Stats, ASlowFrameWritesOneLineAndThe301stNone) {
  open_file();
  frame_end(10 * second);  // the first frame end only starts the clock
  // This frame's stages, in ms: slot i took 10 x (i + 1).
  for (u32 i = 0; i < gpu_stage_scratch; i++) gpu_stage_times.frame[i] = 10 * (i + 1) * ms;
  shader_cache_stats.new_shaders = 3;
  world.jobs_waiting = 2;
  u64 t = 10 * second + 130 * ms;
  frame_end(t);
  EXPECT_EQ(performance().substr(performance().find("   slow")),
            "   slow frame 130 ms (GPU thread: shaders 10+20, state 30, textures 40, buffers 220, driver 60, present "
            "70 ms) new shaders 3, queued 2\n");
  // The frame's times went into the totals.
  EXPECT_EQ(gpu_stage_times.total[gpu_stage_present], 70 * ms);
  EXPECT_EQ(gpu_stage_times.frame[gpu_stage_present], 0u);
  EXPECT_EQ(gpu_stats_present_total_ns(), 70 * ms);
  // 120 ms is not slow.
  t += 120 * ms;
  frame_end(t);
  EXPECT_EQ(occurrences(performance(), "   slow frame "), 1);
  // With the first line above this makes 301 slow frames of 130 or 200 ms. No tick comes between
  // them, and the number of lines stops at slow_frame_lines_max.
  for (int i = 2; i <= 301; i++) {
    t += 200 * ms;
    frame_end(t);
  }
  EXPECT_EQ(occurrences(performance(), "   slow frame "), slow_frame_lines_max);
}

TEST_F(Stats, AResolutionChangeAboveOneHundredthIsApplied) {
  struct Case {
    float scale, setting;
    i32 dynamic, copy_image;
    bool applied;
  } cases[] = {
      {1.0f, 1.5f, 0, 1, true},  {1.0f, 0.98f, 0, 1, true}, {1.0f, 1.01f, 0, 1, false},
      {1.0f, 0.99f, 0, 1, false}, {2.0f, 2.0f, 0, 1, false}, {1.0f, 1.5f, 1, 1, false},
      {1.0f, 1.5f, 0, 0, false},
  };
  for (const Case& c : cases) {
    fresh();
    // Has to come after fresh(), which replaces the whole fake world and would put the scale back
    // to 1.
    world.scale = c.scale;
    world.copy_image = c.copy_image;
    settings.resolution = c.setting;
    settings.dynamic_resolution = c.dynamic;
    frame_end(1 * second);
    EXPECT_TRUE(world.scale_calls.empty()) << "the first frame end only starts the clock";
    frame_end(1 * second + 16 * ms);
    const std::vector<float> expected = c.applied ? std::vector<float>{c.setting} : std::vector<float>{};
    EXPECT_EQ(world.scale_calls, expected) << c.scale << " -> " << c.setting << " dynamic " << c.dynamic;
    // The dynamic-resolution step runs at every frame end after the first.
    EXPECT_EQ(world.dynamic_steps, 1);
  }
}

}  // namespace
