#pragma once
// The renderer's counters and its frame-trace lines, kept by the lowest
// folder that writes them so every renderer folder reaches them downward.
// GPU thread only.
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
};
extern RendererCounters renderer_counters;

// A line of the frame trace, written only while a frame is traced. A
// stand-in until the trace lands: it writes nothing.
void gpu_trace_printf(const char* format, ...) ABL_PRINTF(1, 2);
