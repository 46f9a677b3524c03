#pragma once
// The renderer's statistics: the log lines every 5 s (every 30 s after 24
// reports), "performance.txt" with one row per interval, the frame-end
// accounting with its slow-frame lines, and the timer-query profile of one
// frame per row. GPU thread only; counters other threads add to are read
// with relaxed loads.
#include <cstdio>

#include "host/types.h"

struct Surface;

// What the statistics read and call beyond the counters; the defaults are the
// real ones, tests replace them. A null entry reads 0 or does nothing.
struct StatsSources {
  u64 (*now)();  // host ns, for the frame end
  u32 (*present_count)();
  u64 (*process_cpu_ns)();
  u64 (*thread_cpu_ns)();
  i32 (*cpu_count)();
  const char* (*gl_renderer)();
  i32 (*code_is_tcc)();
  u64 (*gpu_busy_ns)();
  u32 (*compile_jobs_waiting)();
  // The GL call queue: the calls the GPU thread waited on (empty text for
  // none) and the GL thread's CPU time (0 unknown).
  void (*gl_sync_waits)(char* buffer, u64 size, u32 frames);
  u64 (*gl_thread_cpu_ns)();
  // Render scale: the scale new render targets get, the live change, whether
  // the driver can copy images, and the dynamic-resolution step.
  float (*render_scale)();
  void (*set_render_scale)(float scale);
  i32 (*copy_image_available)();
  void (*dynamic_resolution_step)();
  const char* performance_path;
};
StatsSources gpu_stats_default_sources();
void gpu_stats_set_sources(const StatsSources& sources);

// Every loop turn, before the GPU thread waits for work.
void gpu_stats_tick(u64 now);
// After every presented frame (counter moved, eviction done).
void gpu_frame_end_stats();
// A line of another part (the render scale's change) in "performance.txt",
// once the statistics have opened it; nothing before.
void gpu_stats_performance_note(const char* line);
// Total swap time of the presented frames, for the dynamic-resolution step.
u64 gpu_stats_present_total_ns();

inline constexpr u32 slow_frame_ns = 120'000'000;
inline constexpr i32 slow_frame_lines_max = 300;

// ---- The timer-query profile ----

struct GpuProfilerPass {
  u64 target;  // first colour target (else depth), 0 for none
  u32 width, height;
  u32 format;
  u32 draws;
  u64 compute_key;  // 0 unless a compute pass
  u32 groups;
  u32 buffer_mb;
};
inline constexpr u32 gpu_prof_passes = 256;

// The four query entry points, resolved by name at the first report.
struct GpuProfilerQueries {
  void (*gen)(i32 n, u32* ids);
  void (*begin)(u32 target, u32 id);
  void (*end)(u32 target);
  void (*get_ui64)(u32 id, u32 pname, u64* out);
};
// Tests: the queries to use instead of the driver's (null entries: none).
void gpu_prof_set_queries_for_test(const GpuProfilerQueries* queries);

// At every performance row: arms, or writes the report of the recorded frame.
void gpu_prof_report(FILE* file);
// At every frame end: starts or ends the recording.
void gpu_prof_frame_step();
// The draw path's new framebuffer set-up, while recording.
void gpu_prof_pass_begin(Surface* target);
// Around each compute dispatch (the draw path's gpu_prof_compute_begin and
// _end reach these through its hooks): the dispatch's pass, then the
// interrupted target's again; its buffers' megabytes while it is open.
void gpu_prof_dispatch_begin(u64 key, u64 groups, u32 buffer_mb);
void gpu_prof_dispatch_end();
i32 gpu_prof_dispatch_open();
void gpu_prof_dispatch_buffer_mb(u32 megabytes);
// 0 not started, 1 armed, 2 recording, 3 recorded, -1 unavailable.
i32 gpu_prof_state();
u32 gpu_prof_pass_count();
const GpuProfilerPass* gpu_prof_pass(u32 index);

// Tests: everything back at its start (the sources too).
void gpu_stats_reset_for_test();
void gpu_prof_reset_for_test();
