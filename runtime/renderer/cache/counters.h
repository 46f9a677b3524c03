#pragma once
// The renderer's counters and its frame-trace lines, kept by the lowest
// folder that writes them so every renderer folder reaches them downward.
// GPU thread only.
#include <cstdio>

#include "host/log.h"
#include "host/types.h"

struct RendererCounters {
  u64 same_fbo;     // framebuffer set-ups found equal
  u64 same_state;   // fixed-function state applications found equal
  u64 clears;
  u64 present_rt;   // frames shown from a render target
  u64 present_cpu;  // frames that took the CPU path
  // The buffer cache.
  u64 buffer_bytes;  // sum of the entries' sizes
  u64 buffer_count;
  u64 hashed_bytes;
  u64 uploaded_bytes;
  u64 gpu_reuse_count;      // ranges served by a GPU copy of compute output
  u64 tracked_reuse_count;  // ranges kept by write tracking
  // The texture cache.
  u64 texture_bytes_checked;   // guest bytes fully hashed by re-validation
  u64 texture_bytes_uploaded;  // guest bytes of memory textures uploaded
  u64 surfaces_evicted;
  u64 buffers_evicted;
  u64 texture_views;
  u64 textures_assembled;  // copies into textures assembled from targets
  // Texture binding: slots bound with a texture from memory (or a copy made
  // for it), with a render target, with none (placeholder or nothing), and
  // slots whose target did not fit (3D tables without data included).
  u64 textures_ok;
  u64 textures_rt;
  u64 textures_null;
  u64 textures_type_mismatch;
  u64 same_textures;  // a block's bindings equal to what it held
  u64 texture_lookups_reused;
  u64 texture_lookups_missed;
  // Draws. `draws` is also counted by the command processor while no
  // renderer draws (on the submitting thread): touch it only through
  // gpu_draw_count and gpu_draw_count_add.
  u64 draws;
  u64 drawn;
  u64 skipped_no_shader;
  u64 skipped_failed_shader;
  u64 skipped_no_program;
  u64 skipped_no_target;
  u64 waiting_for_shader;
  // Constant buffers.
  u64 constant_bytes_copied;
  u64 constants_reused;     // banks bound from an earlier copy
  u64 constant_ring_waits;  // ring fences not yet signalled at the first poll
  // Compute output.
  u64 compute_waits;  // guest reads that waited for compute output
  u64 compute_wait_ns;
  // Frame generation: frames made and the GPU thread's time for them.
  u64 generated_frames;
  u64 generated_ns;
};
extern RendererCounters renderer_counters;

// GPU-thread nanoseconds per stage: those of the current frame, and totals
// since the statistics last took them.
enum GpuStage : u32 {
  gpu_stage_shaders = 0,  // program lookups, the fragment lookup's texture work excluded
  gpu_stage_load = 1,     // program readiness (compile and link)
  gpu_stage_state = 2,    // targets and fixed-function state
  gpu_stage_textures = 3,  // texture binding, with the lookup's texture work
  gpu_stage_vertices = 4,
  gpu_stage_draw = 5,      // the GL draw calls
  gpu_stage_present = 6,   // the buffer swap
  gpu_stage_constants = 7,
  gpu_stage_storage = 8,
  gpu_stage_scratch = 9,  // texture work inside the fragment lookup, moved into slot 3
  gpu_stage_slots = 10,
};
struct GpuStageTimes {
  u64 frame[gpu_stage_slots];
  u64 total[gpu_stage_slots];
};
extern GpuStageTimes gpu_stage_times;
// What a fragment lookup spent on textures (the shader cache's services).
void gpu_texture_lookup_ns(u64 ns);

// The frame trace's output: lines go into the open "trace.txt" while a frame
// is traced, and nowhere otherwise.
void gpu_trace_printf(const char* format, ...) ABL_PRINTF(1, 2);
// Writes the text as it is (the DMA engine's copy lines).
void gpu_trace_line(const char* text);
// 1 while a frame is traced.
i32 gpu_trace_active();
// The folder of the trace being recorded (for files beside "trace.txt"),
// or null.
const char* gpu_trace_folder();
// The frame trace opens and closes the sink; a null file closes it (the
// trace closes its own file).
void gpu_trace_sink_set(FILE* text_file, const char* folder);
