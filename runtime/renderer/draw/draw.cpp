// gpu_draw: one Maxwell draw as GL calls, in a fixed order of lookups,
// skips, set-up and draw calls, and the register rules it decides alone.
#include "renderer/draw/draw.h"

#include <GL/glcorearb.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/settings.h"
#include "gl/gl_api.h"
#include "gpu/gpu_channel.h"
#include "gpu/gpu_memory.h"
#include "host/host.h"
#include "host/log.h"
#include "renderer/cache/cache.h"
#include "renderer/cache/counters.h"
#include "renderer/cache/gl_shared.h"
#include "renderer/cache/surface.h"
#include "renderer/draw/binding.h"
#include "renderer/draw/constbuf.h"
#include "renderer/draw/targets.h"
#include "renderer/draw/vertex.h"
#include "renderer/glq/glq.h"
#include "shaders/cache.h"

namespace {

// Turns one Maxwell draw into GL calls. gpu_draw tests render enable, looks up the shaders, waits
// for or skips on their programs, sets up the targets, then sends state, uniforms, buffers,
// textures and vertex input before the draw itself. The order matters: an early return leaves the
// later steps undone, and the point where it happens decides which counters see the draw. The
// statics remember what GL was last given and which messages were already logged, so code that
// changes the program binding elsewhere has to reset the matching memo.
DrawShaderProvider provider = {};
DrawFrameHooks frame_hooks = {};
DrawTraceHooks trace_hooks = {};

i32 enable_logged = 0, link_logged = 0, layered_logged = 0;
u64 unsupported_gs[16];
u32 unsupported_count = 0;

// The entry's glsl member points into the text buffer below, so both need static storage: callers
// get a pointer to the entry and keep using it after the build.
ShaderEntry null_fragment = {};
char null_fragment_text[64];
i32 null_fragment_built = 0;

i32 pipeline_bound = 0;
// These slots are 0, 1 and 2, unlike the stage numbers 0, 3 and 4 that the lookups and the bind
// calls take for the same three stages. A value of 0 means nothing is attached.
u32 stage_program[3] = {};  // vertex, geometry, fragment last attached
PFNGLCLEARTEXIMAGEPROC shadow_clear = nullptr;
i32 shadow_clear_looked_up = 0;
// The size of the last colour target 0 a draw had. With shadows off, a depth-only draw of another
// size is taken for a shadow pass.
u32 last_colour_width = 0, last_colour_height = 0;

ShaderEntry* lookup(u64 address, u32 stage, u32 mask1, u32 mask2) {
  return provider.get ? provider.get(address, stage, mask1, mask2) : shaders_get(address, stage, mask1, mask2);
}
ShaderEntry* lookup_fragment(GpuChannel* channel, u64 address) {
  return provider.get_fragment ? provider.get_fragment(channel, address) : shaders_get_fragment(channel, address);
}

// Built on the first draw that has no fragment shader, and tried only once: the flag is set before
// the compile, so a failure stays in `failed` and later draws that need this shader are skipped
// instead of compiling it again.
ShaderEntry* null_fragment_shader() {
  if (!null_fragment_built) {
    null_fragment_built = 1;
    null_fragment.key = 0x4E554C4C46530001ull;
    null_fragment.stage = 4;
    // The negative location makes send_cached return at once, as this shader declares no uniform.
    null_fragment.location = -1;
    std::snprintf(null_fragment_text, sizeof null_fragment_text, "#version %u core\nvoid main(){}\n",
                  gpu_shader_options.target.glsl_version);
    null_fragment.glsl = null_fragment_text;
    char log[512];
    null_fragment.shader = shaders_compile_sync(GL_FRAGMENT_SHADER, null_fragment_text, log, sizeof log);
    null_fragment.failed = null_fragment.shader == 0;
    if (!null_fragment.failed && shaders_separable.on) {
      // Its separable program, so the pipeline has a fragment stage to attach.
      const GLuint program = gl_api.glCreateProgram();
      // GL takes the separable setting into account at link time, so it has to come before
      // glLinkProgram.
      gl_api.glProgramParameteri(program, GL_PROGRAM_SEPARABLE, GL_TRUE);
      gl_api.glAttachShader(program, null_fragment.shader);
      gl_api.glLinkProgram(program);
      GLint ok = 0;
      gl_api.glGetProgramiv(program, GL_LINK_STATUS, &ok);
      null_fragment.program = ok ? program : 0;
      null_fragment.state = ok ? 2 : 3;
      null_fragment.failed = !ok;
    }
  }
  return &null_fragment;
}

// The first mapped target is small, layered or 3D: its draws wait for their
// programs instead of being skipped.
bool wait_for_programs(const u32* r) {
  if ((r[0x487] & 0xF) == 0) return false;
  // The next three bits above the count pick the target, and each target has 16 registers. With
  // 0x487 holding 0x21, the index is 2 and the block starts at 0x200 + 32 = 0x220.
  const u32* t = r + 0x200 + 16 * ((r[0x487] >> 4) & 7);
  if (!(static_cast<u64>(t[0]) << 32 | t[1])) return false;
  const u32 w = t[2], h = t[3];
  // A zero width or height does not count as small. A plain 128x128 target waits; a plain 129x128
  // one does not.
  return (t[5] & (1u << 16)) || (t[6] & 0xFFFF) > 1 || (w && h && w <= 128 && h <= 128);
}

DrawClock draw_clock = {};
u64 clock_now() { return draw_clock.now_ns ? draw_clock.now_ns() : host_time_ns(); }
void clock_sleep(i64 ns) { draw_clock.sleep_ns ? draw_clock.sleep_ns(ns) : host_sleep_ns(ns); }

// Without `wait`, readiness is asked once. With it, it is polled every half millisecond for up to
// three seconds and asked once more at the end, so a program that finishes during the last sleep
// still counts. A timeout gives false, and the caller then skips the draw just as if it had not
// waited.
template <class Ready>
bool settle(bool wait, Ready ready) {
  if (wait) {
    const u64 deadline = clock_now() + 3'000'000'000ull;
    while (!ready() && clock_now() < deadline) clock_sleep(500'000);
  }
  return ready();
}

// The layered view colour target i is bound through, or null.
const Surface* layered_view(i32 i) {
  const Surface* s = gpu_draw_targets.colour[i];
  return s && gpu_fbo_memo.layer_slot[i] == -1 ? s->layered_view : nullptr;
}

// GL keeps uniform values in the program object, so the last value sent can be remembered beside
// the shader and survives switches to other programs. Code that writes this uniform directly must
// clear cached_uniform_valid, or a later call may wrongly find the value unchanged.
void send_cached(ShaderEntry* e, u32 program, const float v[4]) {
  if (e->location < 0) return;
  if (e->cached_uniform_valid && std::memcmp(e->cached_uniform, v, 16) == 0) return;
  gl_api.glProgramUniform4fv(program, e->location, 1, v);
  std::memcpy(e->cached_uniform, v, 16);
  e->cached_uniform_valid = 1;
}

// Adds the time since `start` to a stage of the frame; returns now.
u64 stage_add(GpuStage stage, u64 start) {
  const u64 now = host_time_ns();
  gpu_stage_times.frame[stage] += now - start;
  return now;
}

// Expects the pipeline object to be changed nowhere else: a stage set behind this memo would be
// taken for the old one and not be replaced.
void attach(u32 slot, GLbitfield bit, u32 program) {
  if (stage_program[slot] == program) return;
  shaders_separable.use_program_stages(shaders_separable.pipeline, bit, program);
  stage_program[slot] = program;
}

// The shadow pass's depth, cleared to its far value once per presented frame.
void clear_shadow_depth(Surface* depth, const u32* r) {
  const u32 present = frame_hooks.present_count ? frame_hooks.present_count() : 0;
  // The stamp is the frame number plus one, so a stamp of 0 does not match frame 0, which looks
  // for 1. Later skipped draws of the same frame return here.
  if (depth->shadow_skip_stamp == static_cast<i32>(present + 1)) return;
  if (!shadow_clear_looked_up) {
    shadow_clear_looked_up = 1;
    shadow_clear = reinterpret_cast<PFNGLCLEARTEXIMAGEPROC>(glq_get_proc_address("glClearTexImage"));
  }
  // Without glClearTexImage the depth keeps its contents and gets no stamp; the caller skips the
  // draw either way.
  if (!shadow_clear) return;
  depth->shadow_skip_stamp = static_cast<i32>(present + 1);
  // Far depends on the comparison: 0 for GREATER and GEQUAL, where larger values are nearer, and 1
  // otherwise. If register 0x4B3 is zero, LESS is assumed, which gives 1.
  const u32 func = r[0x4B3] ? gpu_compare_func(r[0x4C3]) : GL_LESS;
  const float far = func == GL_GREATER || func == GL_GEQUAL ? 0.0f : 1.0f;
  if (depth->format.gl_format == GL_DEPTH_STENCIL) {
    // GL's packed depth-stencil format wants this layout: a 32-bit float, then a word with the
    // stencil in its low eight bits.
    struct {
      float depth;
      u32 stencil;
    } value = {far, 0};
    shadow_clear(depth->gl_texture, 0, GL_DEPTH_STENCIL, GL_FLOAT_32_UNSIGNED_INT_24_8_REV, &value);
  } else {
    shadow_clear(depth->gl_texture, 0, GL_DEPTH_COMPONENT, GL_FLOAT, &far);
  }
  depth->write_count++;
}

// Reports each geometry shader address once and at most 16 addresses in all. The address is the
// key even when only tessellation is enabled, so such draws share one report as long as it stays
// the same.
void log_unsupported(const u32* r, u64 code_base, bool tc, bool te, bool gs) {
  const u64 gs_address = code_base + r[0x841];
  for (u32 i = 0; i < unsupported_count; i++)
    if (unsupported_gs[i] == gs_address) return;
  if (unsupported_count >= 16) return;
  unsupported_gs[unsupported_count++] = gs_address;
  log_printf(1, "gpu: draw uses unsupported stages:%s%s%s (gs at %llx, rt0 %ux%u layers %u 3d %u) - drawn without them\n",
             tc ? " TessCtrl" : "", te ? " TessEval" : "", gs ? " Geometry" : "",
             static_cast<unsigned long long>(gs_address), r[0x202], r[0x203], r[0x206] & 0xFFFF, (r[0x205] >> 16) & 1);
  if (!gs) return;
  host_mkdir("captures");
  // A fixed 32 KiB is read whatever the shader's length. The static buffer makes the function
  // unfit for two threads at once.
  static u8 code[0x8000];
  gpu_read(gs_address, code, sizeof code);
  char path[64];
  // The count was already raised, so the first file is gs_01.bin.
  std::snprintf(path, sizeof path, "captures/gs_%02u.bin", unsupported_count);
  if (FILE* f = std::fopen(path, "wb")) {
    std::fwrite(code, 1, sizeof code, f);
    std::fclose(f);
  }
}

}  // namespace

// ---- Register rules ----

i32 gpu_render_enable_predicate(const u32* regs, u32 base) {
  // Mode 0 blocks and mode 1 passes; 2 tests one value, 3 wants two values equal, 4 wants them
  // different, and 5 to 7 pass like 1.
  const u32 mode = regs[base + 2] & 7;
  if (mode == 0) return 0;
  if (mode == 1 || mode >= 5) return 1;
  const u64 address = static_cast<u64>(regs[base] & 0xFF) << 32 | regs[base + 1];
  // Without a report address there is nothing to compare, so the draw goes through.
  if (!address) return 1;
  // The 24 bytes hold one value at byte 0 and the second at byte 16; the word between them is not
  // compared.
  u64 w[3];
  gpu_read(address, w, sizeof w);
  if (mode == 2) return w[0] != 0;
  // Counter reports write 1000; two of them never count as equal.
  const bool equal = w[0] == w[2] && w[0] != 1000;
  // Two reports of 7 pass mode 3 and fail mode 4. Two of 1000 do the opposite, because `equal` is
  // false for them.
  return mode == 3 ? equal : !equal;
}

i32 gpu_render_enabled(const u32* regs) {
  // Override 1 forces drawing and 2 blocks it. With 0 or 3 both predicates must pass, and the
  // second is not read from memory when the first fails.
  const u32 override_mode = regs[0x651] & 3;
  if (override_mode == 1) return 1;
  if (override_mode == 2) return 0;
  return gpu_render_enable_predicate(regs, 0x4C) && gpu_render_enable_predicate(regs, 0x554);
}

// The class is also the number of vertices in one primitive. Values not listed, such as 4 to 9,
// fall through to triangles.
u32 gpu_topology_class(u32 t) {
  if (t == 0) return 1;
  if (t >= 1 && t <= 3) return 2;
  if (t == 10 || t == 11) return 4;
  if (t == 12 || t == 13) return 6;
  return 3;
}

float gpu_vp_y_sign(const u32* regs, u32 origin_height) {
  // The sign is positive when both conditions hold or neither does. A value of -360 with an origin
  // height of 720 gives 1; the same value with height 0 gives -1.
  return (gpu_reg_float(regs, 0x281) < 0.0f) == (origin_height != 0) ? 1.0f : -1.0f;
}

// The register may hold a GL enum or a code from 1 to 8, and both map to 0 to 7: 0x204
// (GL_GREATER) and 5 each give 4. Any other code gives 7, the index of GL_ALWAYS, so the test
// rejects nothing.
float gpu_alpha_function_index(u32 code) {
  if (code >= 0x200 && code <= 0x207) return static_cast<float>(code - 0x200);
  if (code >= 1 && code <= 8) return static_cast<float>(code - 1);
  return 7.0f;
}

// ---- Counting, hooks ----

u64 gpu_draw_count() { return __atomic_load_n(&renderer_counters.draws, __ATOMIC_RELAXED); }
// Relaxed order is enough for a plain count, which publishes no other data.
void gpu_draw_count_add() { __atomic_fetch_add(&renderer_counters.draws, 1, __ATOMIC_RELAXED); }
void gpu_draw_set_shader_provider(const DrawShaderProvider& p) { provider = p; }
void gpu_draw_set_frame_hooks(const DrawFrameHooks& hooks) { frame_hooks = hooks; }
void gpu_draw_set_clock(const DrawClock& c) { draw_clock = c; }
void gpu_draw_set_trace_hooks(const DrawTraceHooks& hooks) { trace_hooks = hooks; }
const DrawTraceHooks& gpu_draw_trace_hooks() { return trace_hooks; }
void gpu_compute_launch_hook() {}
// The stage memo stays: attached stages belong to the pipeline object and survive while another
// program is current.
void gpu_forget_bound_program() { pipeline_bound = 0; }

// ---- The draw ----

void gpu_draw(GpuChannel* channel, i32 indexed, u32 topology, u32 first, u32 count, i32 base_vertex,
              u32 base_instance, u32 instances) {
  const u32* r = channel->maxwell3d;
  // This comes before the count, so a draw blocked here is missing from gpu_draw_count, while
  // skipped frames and empty draws below are included.
  if (!gpu_render_enabled(r)) {
    if (enable_logged < 4) {
      enable_logged++;
      log_printf(1, "gpu: draw skipped by render enable (modes %u/%u, override %u)\n", r[0x4E] & 7, r[0x556] & 7,
                 r[0x651] & 3);
    }
    return;
  }
  // Done ahead of the skips below, so the selected constant banks follow the channel even if this
  // draw issues nothing.
  if (!gpu_shared_cb_mode() && gpu_cb_bindings.owner != static_cast<i32>(channel->key)) gpu_cb_select_channel(channel);
  gpu_draw_count_add();
  if (frame_hooks.frame_skipped && frame_hooks.frame_skipped()) return;
  // Every sixteenth counted draw gives waiting generated frames a chance to be presented, so a
  // long run of draws does not hold them all back.
  if (frame_hooks.generated_frames_queued && frame_hooks.generated_frames_queued() && gpu_draw_count() % 16 == 0 &&
      frame_hooks.present_due)
    frame_hooks.present_due();
  if (count == 0) return;

  const u64 code_base = static_cast<u64>(r[0x582]) << 32 | r[0x583];
  u32 int_mask = 0, signed_mask = 0;
  for (u32 a = 0; a < 32; a++) {
    // Bits 27 to 29 give the attribute's type. Type 3 sets both masks, type 4 only the first:
    // attribute 2 with type 4 adds 4 to int_mask and leaves signed_mask alone. The masks go to the
    // vertex lookup, as integer inputs need different shader declarations.
    const u32 type = (r[0x458 + a] >> 27) & 7;
    if (type == 3 || type == 4) int_mask |= 1u << a;
    if (type == 3) signed_mask |= 1u << a;
  }
  shaders_set_draw_context(r, gpu_topology_class(topology));
  u64 clock = host_time_ns();

  const u64 vertex_address = code_base + r[0x811];
  const bool fragment_on = r[0x850] & 1;
  const u64 fragment_address = fragment_on ? code_base + r[0x851] : 0;
  ShaderEntry* vertex = lookup(vertex_address, 0, int_mask, signed_mask);
  // The fragment lookup's texture-header work is texture time.
  gpu_stage_times.frame[gpu_stage_scratch] = 0;
  ShaderEntry* fragment = fragment_on ? lookup_fragment(channel, fragment_address) : nullptr;
  // The scratch stage was zeroed just before the lookup, so it now holds that lookup's texture
  // time alone, which moves to the texture stage.
  const u64 lookup_textures = gpu_stage_times.frame[gpu_stage_scratch];
  gpu_stage_times.frame[gpu_stage_scratch] = 0;
  gpu_stage_times.frame[gpu_stage_textures] += lookup_textures;
  const bool separable = shaders_separable.on != 0;
  const bool gs_enabled = r[0x840] & 1;
  // Geometry shaders run only with separable programs. Otherwise this stays null, and the draw is
  // reported below and goes on without that stage.
  ShaderEntry* geometry = gs_enabled && separable ? lookup(code_base + r[0x841], 3, 0, 0) : nullptr;
  const bool tc = r[0x820] & 1, te = r[0x830] & 1;
  if (tc || te || (gs_enabled && !separable)) {
    log_unsupported(r, code_base, tc, te, gs_enabled && !separable);
    gpu_trace_printf("WARNING: unsupported stages enabled (tess/geometry)\n");
  }
  // Covers a disabled fragment stage as well as a lookup that found nothing. Once the vertex test
  // below has passed, `fragment` is therefore never null, and the rest of the draw relies on that.
  if (vertex && !fragment) fragment = null_fragment_shader();
  clock = stage_add(gpu_stage_shaders, clock);
  // The texture time lies inside the interval just added, so it is taken out again: 50 measured
  // with 20 of textures leaves 30. The minimum keeps the unsigned value from wrapping below zero.
  gpu_stage_times.frame[gpu_stage_shaders] -= std::min(lookup_textures, gpu_stage_times.frame[gpu_stage_shaders]);
  if (!vertex) {
    renderer_counters.skipped_no_shader++;
    gpu_trace_printf("DRAW SKIPPED: no shader\n");
    return;
  }
  if (vertex->failed || fragment->failed || (geometry && geometry->failed)) {
    renderer_counters.skipped_failed_shader++;
    gpu_trace_printf("DRAW SKIPPED: failed shader vs=%016llx(%d) gs=%016llx(%d) fs=%016llx(%d)\n",
                     static_cast<unsigned long long>(vertex->key), vertex->failed,
                     static_cast<unsigned long long>(geometry ? geometry->key : 0), geometry ? geometry->failed : 0,
                     static_cast<unsigned long long>(fragment->key), fragment->failed);
    return;
  }
  const bool wait = wait_for_programs(r);
  ProgramPair* pair = nullptr;
  if (separable) {
    const auto ready = [&] {
      return shaders_separable_ready(vertex) && (!geometry || shaders_separable_ready(geometry)) &&
             shaders_separable_ready(fragment);
    };
    // A draw that is not ready is dropped, not queued.
    if (!settle(wait, ready)) {
      renderer_counters.waiting_for_shader++;
      gpu_trace_printf("DRAW SKIPPED: compiling\n");
      return;
    }
    // Ready only says that the wait is over; the link may still have left no program.
    if (!vertex->program || (geometry && !geometry->program) || !fragment->program) {
      renderer_counters.skipped_no_program++;
      gpu_trace_printf("DRAW SKIPPED: shader without program vs=%016llx gs=%016llx fs=%016llx\n",
                       static_cast<unsigned long long>(vertex->key),
                       static_cast<unsigned long long>(geometry ? geometry->key : 0),
                       static_cast<unsigned long long>(fragment->key));
      return;
    }
  } else {
    pair = shaders_program_pair_get(vertex, fragment);
    if (!settle(wait, [&] { return shaders_program_pair_ready(pair) != 0; })) {
      renderer_counters.waiting_for_shader++;
      gpu_trace_printf("DRAW SKIPPED: compiling\n");
      return;
    }
    if (!pair->program) {
      renderer_counters.skipped_no_program++;
      if (link_logged < 5) {
        link_logged++;
        static constexpr const char* names[6] = {" VertexA", " VertexB", " TessCtrl",
                                                 " TessEval", " Geometry", " Fragment"};
        const char* s[6];
        // The stage enables lie 16 registers apart, so index 4 reads 0x840, the geometry bit
        // tested above.
        for (u32 i = 0; i < 6; i++) s[i] = r[0x800 + 16 * i] & 1 ? names[i] : "";
        log_printf(1, "gpu: program not linked vs=%016llx fs=%016llx active stages:%s%s%s%s%s%s\n",
                   static_cast<unsigned long long>(vertex->key), static_cast<unsigned long long>(fragment->key), s[0],
                   s[1], s[2], s[3], s[4], s[5]);
      }
      gpu_trace_printf("DRAW SKIPPED: link failed vs=%016llx fs=%016llx\n",
                       static_cast<unsigned long long>(vertex->key), static_cast<unsigned long long>(fragment->key));
      return;
    }
  }
  clock = stage_add(gpu_stage_load, clock);
  // Belongs to this draw's shaders, so it is set anew each time, ahead of the target set-up; the
  // layer loop reads it later.
  gpu_draw_targets.writes_layer = vertex->info.layer_written || (geometry && geometry->info.layer_written);
  gpu_rt_setup(channel);
  if (gpu_title_dof_workaround(channel, fragment->key, fragment->info.texture_count, fragment->info.textures, count))
    return;
  const DrawTargets& t = gpu_draw_targets;
  if (t.colour_count > 0 && t.colour[0]) {
    last_colour_width = t.colour[0]->width;
    last_colour_height = t.colour[0]->height;
  }
  // A depth-only draw of the same size as the last colour target is kept, since it may be the main
  // view's depth pass. After a 1280x720 colour target, a 2048x2048 depth-only draw is skipped and
  // its depth cleared to far, so what samples it later finds no occluder.
  if (!settings.shadows && t.colour_count == 0 && t.depth &&
      (t.depth->width != last_colour_width || t.depth->height != last_colour_height)) {
    gpu_trace_printf("DRAW SKIPPED: shadow\n");
    clear_shadow_depth(t.depth, r);
    return;
  }
  if (t.colour_count == 0 && !t.depth) {
    renderer_counters.skipped_no_target++;
    gpu_trace_printf("DRAW SKIPPED: no target\n");
    return;
  }
  // The hang report reads it on the main thread while the GPU thread draws.
  __atomic_store_n(&renderer_counters.drawn, renderer_counters.drawn + 1, __ATOMIC_RELAXED);
  gpu_draw_note_program(vertex->key, fragment->key);
  if (std::atomic_ref<i32>(settings.diag).load(std::memory_order_relaxed))
    gpu_draw_diag_writers(channel, fragment, code_base);

  if (separable) {
    if (!pipeline_bound) {
      // A program made current with glUseProgram takes precedence over a bound pipeline, so it has
      // to be removed first.
      gl_api.glUseProgram(0);
      shaders_separable.bind_program_pipeline(shaders_separable.pipeline);
      pipeline_bound = 1;
    }
    attach(0, GL_VERTEX_SHADER_BIT, vertex->program);
    // Program 0 detaches the geometry stage an earlier draw may have left in the pipeline.
    attach(1, GL_GEOMETRY_SHADER_BIT, geometry ? geometry->program : 0);
    attach(2, GL_FRAGMENT_SHADER_BIT, fragment->program);
  } else {
    // Pairs use glUseProgram; the pipeline must be bound again afterwards.
    pipeline_bound = 0;
    gl_api.glUseProgram(pair->program);
  }
  gpu_state_apply(channel);
  clock = stage_add(gpu_stage_state, clock);

  // The depth flag is passed to the shader only where clip control is unavailable.
  const float vp[4] = {gpu_vp_y_sign(r, gpu_origin_height(r)),
                       gpu_optional.clip_control ? 0.0f : static_cast<float>(r[0x35F] & 1), 0.0f, 0.0f};
  // In order: test on, function index, reference value, and a spare component that carries the
  // layer in the loop below.
  const float at[4] = {r[0x4BB] & 1 ? 1.0f : 0.0f, gpu_alpha_function_index(r[0x4C5]), gpu_reg_float(r, 0x4C4),
                       0.0f};
  if (separable) {
    send_cached(vertex, vertex->program, vp);
    if (geometry) send_cached(geometry, geometry->program, vp);
    send_cached(fragment, fragment->program, at);
  } else {
    // Pairs have no value memo, so both uniforms go out on every draw; a negative location means
    // the linked program does not use it.
    if (pair->vp_location >= 0) gl_api.glProgramUniform4fv(pair->program, pair->vp_location, 1, vp);
    if (pair->at_location >= 0) gl_api.glProgramUniform4fv(pair->program, pair->at_location, 1, at);
  }

  gpu_bind_uniform_buffers(0, vertex);
  if (geometry) gpu_bind_uniform_buffers(3, geometry);
  gpu_bind_uniform_buffers(4, fragment);
  clock = stage_add(gpu_stage_constants, clock);
  // Reset before the first stage binds its storage, so the write-back after the draw concerns this
  // draw's buffers only.
  gpu_storage_reset_writeback();
  gpu_bind_storage_buffers(0, vertex);
  if (geometry) gpu_bind_storage_buffers(3, geometry);
  gpu_bind_storage_buffers(4, fragment);
  clock = stage_add(gpu_stage_storage, clock);
  gpu_bind_textures(channel, 0, vertex);
  if (geometry) gpu_bind_textures(channel, 3, geometry);
  gpu_bind_textures(channel, 4, fragment);
  const i32 images = gpu_bind_fragment_images(channel, fragment);
  clock = stage_add(gpu_stage_textures, clock);
  gpu_vertex_input_setup(r, vertex);
  clock = stage_add(gpu_stage_vertices, clock);

  // A shader that writes the layer on a driver that cannot take it from the
  // vertex stage: the draw is made once per layer, the layer in abl_vp.z
  // (and abl_at.w for the fragment stage).
  const u32 vertex_program = separable ? vertex->program : pair->program;
  const i32 vp_location = separable ? vertex->location : pair->vp_location;
  const u32 fragment_program = separable ? fragment->program : pair->program;
  const i32 at_location = separable ? fragment->location : pair->at_location;
  u32 layers = 1;
  // One pass is the normal case. Otherwise the deepest layered view decides: views 6 and 4 layers
  // deep give six passes.
  if (t.writes_layer && gpu_shader_options.target.layer_mode == 0 && vp_location >= 0)
    for (i32 i = 0; i < t.colour_count; i++)
      if (const Surface* view = layered_view(i); view && view->depth > layers) layers = view->depth;
  for (u32 l = 0; l < layers; l++) {
    if (layers > 1) {
      for (i32 i = 0; i < t.colour_count; i++)
        if (const Surface* view = layered_view(i); view && view->depth > l)
          gl_api.glFramebufferTextureLayer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0 + static_cast<u32>(i),
                                           view->gl_texture, 0, static_cast<GLint>(l));
      const float layer_vp[4] = {vp[0], vp[1], static_cast<float>(l), vp[3]};
      gl_api.glProgramUniform4fv(vertex_program, vp_location, 1, layer_vp);
      // The upload above went past send_cached, so the remembered value is dropped and the next
      // draw sends its own.
      vertex->cached_uniform_valid = 0;
      if (at_location >= 0) {
        const float layer_at[4] = {at[0], at[1], at[2], static_cast<float>(l)};
        gl_api.glProgramUniform4fv(fragment_program, at_location, 1, layer_at);
        fragment->cached_uniform_valid = 0;
      }
      // The attachments were changed behind the memo, so the next target set-up must not trust it.
      // Only `valid` is cleared, because layered_view still reads layer_slot in the next pass.
      gpu_fbo_memo.valid = 0;
    }
    const i32 drawn = gpu_draw_call(r, indexed, topology, first, count, base_vertex, base_instance, instances);
    clock = stage_add(gpu_stage_draw, clock);
    // Leaves without write-back, history or trace.
    if (!drawn) return;
    // GL does not order shader image writes against later reads by itself. The barrier makes them
    // visible to image access, texture fetches and framebuffer use in the next pass or draw.
    if (images) gl_api.glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | GL_TEXTURE_FETCH_BARRIER_BIT |
                                       GL_FRAMEBUFFER_BARRIER_BIT);
  }
  gpu_draw_writeback();
  if (layers > 1 && !layered_logged) {
    layered_logged = 1;
    log_printf(1, "gpu: layered draw without VS layer support: drawn layer by layer (%d layers)\n",
               static_cast<int>(layers));
  }
  if (trace_hooks.history_add)
    trace_hooks.history_add(channel, vertex, fragment, vertex_address, fragment_address, count);
  if (trace_hooks.draw)
    trace_hooks.draw(channel, vertex, fragment, vertex_address, fragment_address, indexed, topology, count, instances);
}

// Frame and trace hooks, the built null fragment and the looked-up clear function stay as they
// are.
void gpu_draw_reset_for_test() {
  provider = {};
  draw_clock = {};
  enable_logged = link_logged = layered_logged = 0;
  unsupported_count = 0;
  pipeline_bound = 0;
  std::memset(stage_program, 0, sizeof stage_program);
  last_colour_width = last_colour_height = 0;
  __atomic_store_n(&renderer_counters.draws, 0, __ATOMIC_RELAXED);
}
