#pragma once
// The GPU lines of the hang report and "threads.txt", and the GPU pass ring
// behind their progress part. The ring needs the GL call queue's watch
// fences, so it stays off while the queue does not run. The report runs on
// the main thread while the GPU thread may be stuck: everything it reads of
// the GPU thread is an atomic.
#include "host/types.h"

struct Surface;

// What the report reads of the threads above and beside it; start-up fills
// it (null entries: nothing to tell).
struct GpuReportSources {
  i32 (*renderer_up)() = nullptr;
  // The GPU thread's activity text (null while it waits) and since when.
  const char* (*activity)(u64* since_ns) = nullptr;
  // Held fence writes, and whether a read-back is in flight (since when).
  i32 (*compute_held_writes)() = nullptr;
  i32 (*compute_readback)(u64* since_ns) = nullptr;
};
void gpu_report_set_sources(const GpuReportSources& sources);

// Level-1 lines into the log (the caller may redirect them into a file).
void gpu_report_threads();
void gpu_report_progress();
void gpu_pass_report(u32 id, u64 now);

// ---- The pass ring ----

inline constexpr u32 gpu_pass_ring_size = 64;
inline constexpr u32 gpu_pass_pairs_max = 4;
// Passes the progress looks back at before it calls the GPU far behind.
inline constexpr u32 gpu_pass_window = 62;

// The watch fences; the defaults are the GL call queue's.
struct GpuWatchFenceOps {
  i32 (*queue_running)();
  void (*insert)(u32 pass);
  i32 (*poll)();             // 1 once the GL thread answered (within 200 ms)
  i32 (*state)(u32 pass);    // 1 signalled, 0 not yet, -1 slot reused
  u64 (*now)();
};
void gpu_pass_set_fence_ops_for_test(const GpuWatchFenceOps* ops);

// A new pass: a target (or null), or a compute program's key; null and 0
// for presents and copies.
void gpu_pass_begin(Surface* target, u64 compute_key);
// The (vertex, fragment) pair of a draw, at most 4 per pass.
void gpu_pass_note_program(u64 vertex_key, u64 fragment_key);
// 1 once decided off, 0 on, -1 not decided yet.
i32 gpu_pass_ring_off();
u32 gpu_pass_newest();

// Tests: the ring undecided and empty, the sources cleared.
void gpu_pass_reset_for_test();
