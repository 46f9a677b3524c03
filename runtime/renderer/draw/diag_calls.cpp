// The draw path's calls into the diagnostics, through the hooks start-up fills.
#include "renderer/draw/draw.h"

namespace {
// Forwards pass, compute and program events to callbacks held in one table, testing each entry
// before its call, so an unfilled entry costs a branch and does nothing. The table starts empty
// and is replaced whole.
DrawDiagHooks hooks = {};
}

void gpu_draw_set_diag_hooks(const DrawDiagHooks& h) { hooks = h; }

void gpu_draw_pass_begin(Surface* target) {
  if (hooks.pass_begin) hooks.pass_begin(target, 0);
  if (hooks.prof_pass_begin) hooks.prof_pass_begin(target);
}

void gpu_prof_compute_begin(u64 key, u64 groups, u32 buffer_mb) {
  // Dispatches share the pass hook with draw passes: a null target and a program key here, a
  // target and key 0 there.
  if (hooks.pass_begin) hooks.pass_begin(nullptr, key);
  if (hooks.prof_compute_begin) hooks.prof_compute_begin(key, groups, buffer_mb);
}

void gpu_prof_compute_end() {
  if (hooks.prof_compute_end) hooks.prof_compute_end();
}

i32 gpu_prof_compute_open() { return hooks.prof_compute_open ? hooks.prof_compute_open() : 0; }

void gpu_prof_compute_buffer_mb(u32 megabytes) {
  if (hooks.prof_compute_buffer_mb) hooks.prof_compute_buffer_mb(megabytes);
}

void gpu_draw_note_program(u64 vertex_key, u64 fragment_key) {
  if (hooks.pass_note_program) hooks.pass_note_program(vertex_key, fragment_key);
}

void gpu_draw_diag_writers(GpuChannel* channel, const ShaderEntry* fragment, u64 code_base) {
  if (hooks.rt_writers) hooks.rt_writers(channel, fragment, code_base);
}
