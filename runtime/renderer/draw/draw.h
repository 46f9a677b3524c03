#pragma once
// The draw path: gpu_draw and what it decides from the registers alone
// (render enable, the primitive class, the runtime's uniforms), and the
// memos other renderer code must reset after touching GL state behind it.
// The memos of targets and state are in renderer/draw/targets.h, constant
// and storage buffers in constbuf.h, vertex input in vertex.h. GPU thread only.
#include "host/types.h"

struct GpuChannel;
struct Surface;
struct ShaderEntry;

// One Maxwell draw, from the command processor's draw flush.
void gpu_draw(GpuChannel* channel, i32 indexed, u32 topology, u32 first, u32 count, i32 base_vertex,
              u32 base_instance, u32 instances);
// Called at every compute launch; nothing to do.
void gpu_compute_launch_hook();

// The fixed-function state memo: the next draw sends every state again.
void gpu_state_invalidate();
// The framebuffer-attachment memo, after a texture that may be attached was
// deleted or attached elsewhere.
void gpu_fbo_memo_invalidate();
// The bound-program memo, after other code made its own program current.
void gpu_forget_bound_program();

// Whether the render-enable override and predicates let draws and clears
// through.
i32 gpu_render_enabled(const u32* regs);
// The predicate whose three words start at register `base`; reports are read
// from GPU memory.
i32 gpu_render_enable_predicate(const u32* regs, u32 base);
// The input-primitive class of a Maxwell topology: 1 points, 2 lines,
// 3 triangles, 4 lines with adjacency, 6 triangles with adjacency.
u32 gpu_topology_class(u32 topology);
// abl_vp's x (y sign) and y (depth flag); abl_at's function index.
float gpu_vp_y_sign(const u32* regs, u32 origin_height);
float gpu_alpha_function_index(u32 code);

// What the draw path and compute dispatch tell the diagnostics above them:
// the pass ring, the timer profile and the diagnostics mode. Start-up fills
// it; a null entry does nothing.
struct DrawDiagHooks {
  void (*pass_begin)(Surface* target, u64 compute_key);
  void (*pass_note_program)(u64 vertex_key, u64 fragment_key);
  void (*prof_pass_begin)(Surface* target);
  void (*prof_compute_begin)(u64 key, u64 groups, u32 buffer_mb);
  void (*prof_compute_end)();
  i32 (*prof_compute_open)();
  void (*prof_compute_buffer_mb)(u32 megabytes);
  void (*rt_writers)(GpuChannel* channel, const ShaderEntry* fragment, u64 code_base);
};
void gpu_draw_set_diag_hooks(const DrawDiagHooks& hooks);
// A new draw framebuffer set-up opens a pass on its first bound target.
void gpu_draw_pass_begin(Surface* target);
// Around each compute dispatch: a pass of its own in the ring and in the
// timer profile (program key, work groups), then the interrupted one again.
void gpu_prof_compute_begin(u64 key, u64 groups, u32 buffer_mb);
void gpu_prof_compute_end();
// While the dispatch's profile pass is open: the megabytes of its buffers.
i32 gpu_prof_compute_open();
void gpu_prof_compute_buffer_mb(u32 megabytes);
// Every draw that reaches the driver: its programs, and with `diag` on the
// writer stamps of its colour targets.
void gpu_draw_note_program(u64 vertex_key, u64 fragment_key);
void gpu_draw_diag_writers(GpuChannel* channel, const ShaderEntry* fragment, u64 code_base);

// Where the draw path gets its programs; tests give their own. Null entries
// take the shader cache's lookups.
struct DrawShaderProvider {
  ShaderEntry* (*get)(u64 address, u32 stage, u32 mask1, u32 mask2);
  ShaderEntry* (*get_fragment)(GpuChannel* channel, u64 address);
};
void gpu_draw_set_shader_provider(const DrawShaderProvider& provider);

// What the draw path asks of presentation above it; start-up fills it (a
// null entry: no frame skipped, nothing queued, no frame presented yet).
struct DrawFrameHooks {
  i32 (*frame_skipped)();            // the current frame's draws are skipped
  i32 (*generated_frames_queued)();  // frame generation has frames waiting
  void (*present_due)();             // presents those whose time has come
  u32 (*present_count)();            // frames the game presented
};
void gpu_draw_set_frame_hooks(const DrawFrameHooks& hooks);

// What draws and clears tell the frame trace and the draw history above
// them; start-up fills it (a null entry: nothing traced, no history kept).
struct DrawTraceHooks {
  // Every issued draw: its history on the colour targets, then its trace.
  void (*history_add)(GpuChannel* channel, const ShaderEntry* vertex, const ShaderEntry* fragment,
                      u64 vertex_address, u64 fragment_address, u32 count);
  void (*draw)(GpuChannel* channel, const ShaderEntry* vertex, const ShaderEntry* fragment, u64 vertex_address,
               u64 fragment_address, i32 indexed, u32 topology, u32 count, u32 instances);
  // A traced clear's number from the draws' count; 0 when it is not traced.
  i32 (*next_number)();
  // The target's thumbnail; `name` (32 characters) gets its file name.
  void (*thumbnail)(Surface* target, char* name);
};
void gpu_draw_set_trace_hooks(const DrawTraceHooks& hooks);
const DrawTraceHooks& gpu_draw_trace_hooks();

// The draws a type-1 report counts: the renderer's, or the command
// processor's own while no renderer draws.
u64 gpu_draw_count();
void gpu_draw_count_add();

// The clock and the sleep a draw's wait for its programs polls with (null
// entries: the host's). Tests give a clock of their own.
struct DrawClock {
  u64 (*now_ns)();
  void (*sleep_ns)(i64 ns);
};
void gpu_draw_set_clock(const DrawClock& clock);

// Tests: memos, counters of the log lines and cached switches back at their
// start (and the host's clock).
void gpu_draw_reset_for_test();
