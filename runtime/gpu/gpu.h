#pragma once
// GPU command processing: what start-up, the main loop and the renderer reach.
#include <atomic>

#include "host/types.h"

struct GpuChannel;
struct Fermi2dSurface;

// Counters of the command processor. Written under the command-processor
// lock (submits before it is taken); readers take no lock.
struct GpuCounters {
  std::atomic<u64> submits;
  std::atomic<u64> merged_draws;
  std::atomic<u64> compute_launches;
  std::atomic<u64> dma_launches;
  std::atomic<u64> time_base;  // guest ns, set by the GPU thread once per presented frame
  std::atomic<u64> last_timestamp;  // the last base gpu_timestamp issued
};
extern GpuCounters gpu_counters;

inline void gpu_count(std::atomic<u64>& counter) { counter.fetch_add(1, std::memory_order_relaxed); }

void gpu_init();

// What GPU command processing asks of the renderer. Start-up fills the table
// before any guest thread runs. A null entry takes the path for no renderer,
// whatever renderer_active says.
struct GpuRendererHooks {
  // Around every change of the GPU address space.
  void (*map_begin)(u64 va, u64 size);
  void (*map_end)(u64 va, u64 size);
  // After every syncpoint increment, before the events are checked.
  void (*syncpoint_incremented)();
  // Whether compute output is on its way back into guest memory; when it is,
  // reads first wait for the part overlapping their range.
  i32 (*compute_output_pending)();
  void (*compute_wait_overlap)(u64 va, u64 size);

  // The renderer's flag: 1 while its GPU thread draws. Null reads as 0.
  i32 (*renderer_active)();
  // 1 when the GPU thread took the submission, 0 when the caller runs it.
  i32 (*queue_submit)(const u64* entries, u32 count, u32 syncpoint_id, u32 increments, i32 wait_id,
                      u32 wait_value);
  // The one draw counter (the renderer's), filled whether or not the
  // renderer comes up: draws count there while no renderer draws them, and
  // type-1 counter reports read it. Null: not counted, reports read 0.
  void (*count_draw)();
  u64 (*draw_count)();
  // Called only while the renderer is active.
  void (*draw)(GpuChannel* channel, i32 indexed, u32 topology, u32 first, u32 count, i32 base_vertex,
               u32 base_instance, u32 instances);
  void (*clear)(GpuChannel* channel, u32 value);
  void (*constbuf_bind)(GpuChannel* channel, u32 stage, u32 value);
  void (*compute_dispatch)(GpuChannel* channel, const u8* qmd, u64 code_base);  // qmd: 256 bytes
  void (*compute_launch)();
  // 1 when the renderer did the copy, 0 when the caller copies through memory.
  i32 (*blit2d)(const Fermi2dSurface* source, const Fermi2dSurface* destination, u32 x0, u32 y0, u32 width,
                u32 height, double source_x, double source_y, double du_dx, double dv_dy);
  void (*rt_flush_to_memory)(u64 va);
  void (*rt_reload_from_memory)(u64 va);
  void (*trace_line)(const char* text);
  // Offered whether or not the renderer is active: 1 when it took the write
  // (to be done after its compute read-back), 0 when the caller writes now.
  i32 (*hold_semaphore_write)(u64 va, const void* bytes, u32 size);
  i32 (*hold_semaphore_reduce)(u64 va, u32 operation, u32 operand, i32 is_signed);
  // Replaces the plain syncpoint increment (it may hold it behind a read-back).
  void (*syncpoint_increment)(u32 id);
  // Before every semaphore acquire and syncpoint wait of the command stream.
  void (*compute_finish_before_wait)();
};
void gpu_set_renderer_hooks(const GpuRendererHooks& hooks);
const GpuRendererHooks& gpu_renderer_hooks();

// The renderer's flag (gpu_renderer_active) through the table; 0 without it.
i32 gpu_renderer_is_active();

// Hands a list of GPFIFO entries to the renderer's GPU thread, or runs them
// on the calling thread: waits for the wait fence (wait_id -1: none, at most
// 2 s), runs the entries, then increments the syncpoint `increments` times.
void gpu_submit(const u64* entries, u32 count, u32 syncpoint_id, u32 increments, i32 wait_id, u32 wait_value);
