#pragma once
// What the frame trace's files share: the one trace record. GPU thread only.
#include <cstdio>

#include "renderer/diag/trace.h"

struct FrameTrace {
  i32 active = 0;
  FILE* text_file;  // "trace.txt"
  FILE* data_file;  // "cbdata.bin", may be absent
  u64 data_size;
  char folder[64] = "captures/traces";
  i32 draws;
  i32 images;
  Surface* textures[trace_max_textures];
  i32 texture_count;
  u64 shaders[trace_max_shaders];
  i32 shader_count;
  Surface* histories[trace_max_histories];
  i32 history_count;
  u32 history_sequence;
  u32 sequence;
  i32 requested;
  i32 trace_frame = -2;  // ABL_TRACE: -2 not read yet, -1 unset
  u64 data_key[trace_index_slots];
  u64 data_offset[trace_index_slots];
};
extern FrameTrace frame_trace;

// ABL_TRACE_DRAWS_ONLY, looked up at every use.
bool trace_draws_only();
// The texture records, level statistics and pictures of the end of frame.
void trace_write_textures();
