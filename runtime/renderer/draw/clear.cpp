/*
 * Carries out guest clears on the current target set. gpu_clear has the targets set up for the
 * requested layer, narrows the enabled rectangles to one GL scissor, and clears colour before
 * depth and stencil. Where one colour target and depth are cleared together, a single glClear does
 * both and the depth and stencil bits are struck from the word, so the last step finds nothing
 * left. A colour slot outside the set goes to clear_directly, which works on the texture itself.
 * Integer targets get their values through the saturating conversions on either path.
 */
#include "renderer/draw/clear.h"

#include <GL/glcorearb.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gl/gl_api.h"
#include "host/log.h"
#include "renderer/cache/counters.h"
#include "renderer/cache/formats.h"
#include "renderer/cache/gl_shared.h"
#include "renderer/cache/surface.h"
#include "renderer/draw/constbuf.h"
#include "renderer/draw/draw.h"
#include "renderer/draw/targets.h"
#include "renderer/glq/glq.h"

namespace {

i32 direct_logged = 0;
i32 no_merge = -1;
// Looked up on first use, apart from the draw path's copy.
PFNGLCLEARTEXIMAGEPROC clear_tex_image = nullptr;
// Kept apart from the pointer because null is a valid answer, and without the flag it would be
// looked up again at every clear.
i32 clear_tex_image_looked_up = 0;

i32 env_once(i32& cached, const char* name) {
  if (cached < 0) cached = std::getenv(name) ? 1 : 0;
  return cached;
}

// The driver's lookup answers for any name: glClearTexImage is there from
// 4.4 or with GL_ARB_clear_texture.
PFNGLCLEARTEXIMAGEPROC clear_tex_image_entry() {
  if (clear_tex_image_looked_up) return clear_tex_image;
  clear_tex_image_looked_up = 1;
  GLint major = 0, minor = 0;
  gl_api.glGetIntegerv(GL_MAJOR_VERSION, &major);
  gl_api.glGetIntegerv(GL_MINOR_VERSION, &minor);
  // Version 4.4 gives 44 and passes by itself; 4.3 gives 43 and needs the extension.
  const bool present = major * 10 + minor >= 44 || gl_has_extension("GL_ARB_clear_texture");
  if (present) clear_tex_image = reinterpret_cast<PFNGLCLEARTEXIMAGEPROC>(glq_get_proc_address("glClearTexImage"));
  return clear_tex_image;
}

// Packs a range as the rectangle registers do, minimum in the low half and maximum in the high: 16
// to 640 is 0x02800010.
u32 span(u32 lo, u32 hi) { return lo | hi << 16; }
u32 lo_of(u32 v) { return v & 0xFFFF; }
u32 hi_of(u32 v) { return v >> 16; }

// Minimum the larger minimum, maximum the smaller maximum, never below it.
u32 intersect(u32 a, u32 b) {
  const u32 lo = lo_of(a) > lo_of(b) ? lo_of(a) : lo_of(b);
  u32 hi = hi_of(a) < hi_of(b) ? hi_of(a) : hi_of(b);
  // Ranges that do not meet give an empty one: 0-100 with 200-300 has minimum 200 and maximum 100,
  // which is raised to 200. A maximum below the minimum would mean a negative scissor size, which
  // GL rejects.
  if (hi < lo) hi = lo;
  return span(lo, hi);
}

void clear_integer_buffer(const Surface* target, GLint slot, const float colour[4]) {
  // GL leaves the result undefined when the clear call's type differs from the buffer's, so signed
  // and unsigned targets need separate calls.
  if (gpu_format_is_signed_int(target->format.internal_format)) {
    GLint v[4];
    for (int i = 0; i < 4; i++) v[i] = gpu_clear_float_to_int(colour[i]);
    gl_api.glClearBufferiv(GL_COLOR, slot, v);
  } else {
    GLuint v[4];
    for (int i = 0; i < 4; i++) v[i] = gpu_clear_float_to_uint(colour[i]);
    gl_api.glClearBufferuiv(GL_COLOR, slot, v);
  }
}

// The clear of a slot the set does not bind, straight on its texture; the
// clear word's channel masks do not apply.
void clear_directly(const u32* r, u32 t, const float colour[4]) {
  // Each colour slot has 16 registers, so slot 2 starts at 0x220.
  const u32 b = 0x200 + 16 * t;
  const u64 address = u64{r[b]} << 32 | r[b + 1];
  // Checked before gpu_rt_get, so a slot without a usable description never reaches the surface
  // cache.
  const u32 width = r[b + 2], height = r[b + 3], format = r[b + 4];
  if (!address || !format || !width || !height || width > gpu_max_texture_size || height > gpu_max_texture_size)
    return;
  Surface* s = gpu_rt_get(address, width, height, format, r[b + 5], 0);
  const PFNGLCLEARTEXIMAGEPROC clear = clear_tex_image_entry();
  if (s->format.is_depth || !clear) return;
  if (s->format.is_integer) {
    if (gpu_format_is_signed_int(s->format.internal_format)) {
      GLint v[4];
      for (int i = 0; i < 4; i++) v[i] = gpu_clear_float_to_int(colour[i]);
      clear(s->gl_texture, 0, s->format.gl_format, GL_INT, v);
    } else {
      GLuint v[4];
      for (int i = 0; i < 4; i++) v[i] = gpu_clear_float_to_uint(colour[i]);
      clear(s->gl_texture, 0, s->format.gl_format, GL_UNSIGNED_INT, v);
    }
  } else {
    clear(s->gl_texture, 0, GL_RGBA, GL_FLOAT, colour);
  }
  s->write_count++;
  if (!direct_logged) {
    direct_logged = 1;
    log_printf(1, "gpu: clear of a RT outside the active list: cleared directly\n");
  }
}

}  // namespace

i32 gpu_clear_float_to_int(float f) {
  if (std::isnan(f)) return 0;
  // As a float this limit rounds up to 2147483648, so every value below it fits. The cast of a
  // value outside the range would be undefined, hence the tests before it.
  if (f >= 2147483647.0f) return 2147483647;
  if (f <= -2147483648.0f) return -2147483647 - 1;
  return static_cast<i32>(f);
}

u32 gpu_clear_float_to_uint(float f) {
  if (std::isnan(f) || f <= 0) return 0;
  // The float limit rounds to 4294967296 here, so whatever passes it can be cast.
  if (f >= 4294967295.0f) return 4294967295u;
  return static_cast<u32>(f);
}

void gpu_clear(GpuChannel* channel, u32 word) {
  if (!gpu_render_enabled(channel->maxwell3d)) return;
  const GlApi& gl = gl_api;
  const u32* r = channel->maxwell3d;
  // The clear changes scissor, write masks and clear values directly in GL, so what draws remember
  // of that state no longer holds.
  gpu_state_invalidate();
  surface_table.surface_epoch++;
  if (!gpu_shared_cb_mode()) gpu_cb_select_channel(channel);
  renderer_counters.clears++;

  const u32 t = (word >> 6) & 0xF;
  const u32 layer = (word >> 10) & 0x7FF;
  DrawTargets& targets = gpu_draw_targets;
  // The override stands only while the targets are set up; -1 withdraws it so that the next draw
  // picks its own layer.
  targets.layer_override = static_cast<i32>(layer);
  gpu_rt_setup(channel);
  targets.layer_override = -1;

  // The widest range is the neutral start for the intersections below.
  u32 x = span(0, 0xFFFF), y = span(0, 0xFFFF);
  bool rect = false;
  const u32 control = r[0x43E];
  // This rectangle replaces the range while the next two narrow it, so it has to come first.
  if (control & 0x10) {
    x = r[0x35B];
    y = r[0x35C];
    rect = true;
  }
  if ((control & 0x100) && (r[0x380] & 1)) {
    x = intersect(x, r[0x381]);
    y = intersect(y, r[0x382]);
    rect = true;
  }
  if (control & 0x1000) {
    // These registers hold an origin and a size, not two edges: 0x01000010 starts at 16, is 256
    // long and becomes 16 to 272.
    x = intersect(x, span(lo_of(r[0x300]), lo_of(r[0x300]) + hi_of(r[0x300])));
    y = intersect(y, span(lo_of(r[0x301]), lo_of(r[0x301]) + hi_of(r[0x301])));
    rect = true;
  }
  const float s = gpu_rt_bound_scale();
  if (rect) {
    y = gpu_clear_rect_clip(y, gpu_origin_height(r));
    gl.glEnable(GL_SCISSOR_TEST);
    gpu_scissor_spans(x, y, s);
  } else {
    gl.glDisable(GL_SCISSOR_TEST);
  }

  float colour[4];
  for (int i = 0; i < 4; i++) colour[i] = gpu_reg_float(r, 0x360 + i);
  const float depth = gpu_reg_float(r, 0x364);
  const GLint stencil = static_cast<GLint>(r[0x368]);
  Surface* depth_target = targets.depth;
  const bool depth_stencil = depth_target && depth_target->format.gl_format == GL_DEPTH_STENCIL;
  Surface* target = t < 8 ? targets.colour[t] : nullptr;
  if (word & 0x3C) {
    if (!target && t < 8) {
      clear_directly(r, t, colour);
    } else if (target && t == 0 && targets.colour_count == 1 && !target->format.is_integer &&
               (word & 0x3D) == 0x3D && depth_target && !env_once(no_merge, "ABL_NO_CLEARMERGE")) {
      // Taken only when all four channels and depth are cleared. glClear obeys the write masks, so
      // each one is opened first; stencil joins only if asked for and present in the format.
      gl.glColorMaski(0, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
      gl.glClearColor(colour[0], colour[1], colour[2], colour[3]);
      gl.glDepthMask(GL_TRUE);
      gl.glClearDepth(depth);
      GLbitfield mask = GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT;
      if ((word & 2) && depth_stencil) {
        gl.glStencilMaskSeparate(GL_FRONT_AND_BACK, 0xFF);
        gl.glClearStencil(stencil);
        mask |= GL_STENCIL_BUFFER_BIT;
      }
      gl.glClear(mask);
      word &= ~3u;
    } else if (target) {
      // The channel bits become the write mask: 0x1C clears red, green and blue and keeps alpha.
      gl.glColorMaski(t, (word >> 2) & 1, (word >> 3) & 1, (word >> 4) & 1, (word >> 5) & 1);
      if (target->format.is_integer) clear_integer_buffer(target, static_cast<GLint>(t), colour);
      else gl.glClearBufferfv(GL_COLOR, static_cast<GLint>(t), colour);
    }
  }

  const DrawTraceHooks& trace = gpu_draw_trace_hooks();
  if (const i32 number = trace.next_number ? trace.next_number() : 0) {
    gpu_trace_printf(
        "#%d CLEAR rt%u %llx mask=%x color=(%.2f,%.2f,%.2f,%.2f) depth=%.9g z=%llx ch=%u layer=%u flags=%x rect=%s "
        "x=%x y=%x rtctl=%x\n",
        number, t, static_cast<unsigned long long>(target ? target->gpu_address : 0), word & 0x3F, colour[0],
        colour[1], colour[2], colour[3], static_cast<double>(depth),
        static_cast<unsigned long long>(depth_target ? depth_target->gpu_address : 0), channel->key, layer, control,
        rect ? "on" : "off", x, y, r[0x487]);
    if ((word & 0x3C) && trace.thumbnail) {
      char name[32];
      trace.thumbnail(target, name);
      gpu_trace_printf("  result: %s\n", name);
    }
  }

  if ((word & 3) && depth_target) {
    // glClearBuffer obeys the write masks as well, and an earlier draw may have left them closed.
    gl.glDepthMask(GL_TRUE);
    gl.glStencilMaskSeparate(GL_FRONT_AND_BACK, 0xFF);
    // The combined call needs a format with both parts. Asked for both on a depth-only target, the
    // clear falls to the depth call.
    if ((word & 3) == 3 && depth_stencil) gl.glClearBufferfi(GL_DEPTH_STENCIL, 0, depth, stencil);
    else if (word & 1) gl.glClearBufferfv(GL_DEPTH, 0, &depth);
    else gl.glClearBufferiv(GL_STENCIL, 0, &stencil);
  }
}

void gpu_clear_reset_for_test() {
  direct_logged = 0;
  no_merge = -1;
  clear_tex_image = nullptr;
  clear_tex_image_looked_up = 0;
}
