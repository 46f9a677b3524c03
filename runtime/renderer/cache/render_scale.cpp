/*
 * Keeps the internal resolution scale and moves live render targets to a new one. Settings are
 * read into render_scale_state; gpu_set_render_scale then walks the surface table, and recreate
 * makes each target's new storage and blits the old contents over. Shaders get the scale from a
 * small uniform block which gpu_render_scale_ubo_update fills. current_scale is what targets are
 * sized by and applied_scale is what the block was last given, so the two can differ between
 * calls. The GL work needs the context current.
 */
#include "renderer/cache/render_scale.h"

#include <GL/glcorearb.h>

#include <atomic>
#include <cmath>
#include <cstdio>

#include "core/settings.h"
#include "gl/gl_api.h"
#include "host/log.h"
#include "renderer/cache/cache.h"
#include "renderer/cache/gl_shared.h"
#include "renderer/cache/surface.h"
#include "renderer/cache/textures.h"

// gpu_render_scale_reset_for_test assigns this same list, so a changed default must be changed
// there too.
RenderScaleState render_scale_state = {1.0f, 0, 0.6f, 1.0f, 1.0f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1};

namespace {

RenderScaleHooks scale_hooks = {};
// Shared by both failure messages in recreate: eight lines in total, not eight of each kind.
u32 storage_failures_logged = 0;

template <class T>
T read_setting(const T& field) {
  // A relaxed atomic load gives a whole value even if another thread is storing one, but no order
  // between fields: two settings read in a row may come from different moments.
  return std::atomic_ref<const T>(field).load(std::memory_order_relaxed);
}

void drain_gl_errors() {
  // A lost context answers GL_CONTEXT_LOST for ever; stop after a while.
  for (int i = 0; i < 64 && gl_api.glGetError() != GL_NO_ERROR; i++) {
  }
}

struct Attachment {
  GLenum point;
  GLbitfield mask;
};

// The attachment point and the blit mask must agree. A packed depth-stencil format carries both
// aspects, while a depth-only one must not ask for stencil.
Attachment attachment_of(const FormatInfo& f) {
  if (!f.is_depth) return {GL_COLOR_ATTACHMENT0, GL_COLOR_BUFFER_BIT};
  if (f.gl_format == GL_DEPTH_STENCIL) return {GL_DEPTH_STENCIL_ATTACHMENT, GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT};
  return {GL_DEPTH_ATTACHMENT, GL_DEPTH_BUFFER_BIT};
}

void detach_all(GLenum target) {
  gl_api.glFramebufferTexture2D(target, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
  // The combined point clears depth and stencil together, so a depth-only attachment is removed as
  // well.
  gl_api.glFramebufferTexture2D(target, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D, 0, 0);
}

// A live target, or a discarded one that a later bind can still take back.
bool rescalable(const Surface* s) {
  return s->is_render_target && (s->gpu_address != surface_discarded || s->former_address != 0);
}

// New storage at `scale` with the old contents blitted over; 0 when the
// storage cannot be had, and the target is left as it was.
u32 recreate(Surface* s, float scale) {
  const GlApi& gl = gl_api;
  // The old size comes from the surface's own scale, not the global one, because a target whose
  // earlier change failed may lag behind.
  const u32 ow = gpu_scale_dim(s->width, s->scale), oh = gpu_scale_dim(s->height, s->scale);
  const u32 nw = gpu_scale_dim(s->width, scale), nh = gpu_scale_dim(s->height, scale);
  // A clamped storage would disagree with the scale every coordinate uses.
  if (nw > gpu_max_texture_size || nh > gpu_max_texture_size) {
    if (storage_failures_logged++ < 8)
      log_printf(0, "gpu: render target %llx %ux%u stays at %.0f%%: %ux%u is past the driver's %u\n",
                 static_cast<unsigned long long>(s->gpu_address), s->width, s->height, s->scale * 100.0, nw, nh,
                 gpu_max_texture_size);
    return 0;
  }
  GLuint texture = 0;
  gl.glGenTextures(1, &texture);
  if (!texture) return 0;
  gl.glBindTexture(GL_TEXTURE_2D, texture);
  // Storage made this way is immutable, so a new size always needs a new texture object. Running
  // out of memory shows only through glGetError, which is why gpu_set_render_scale empties the
  // error queue before its loop.
  gl.glTexStorage2D(GL_TEXTURE_2D, 1, s->format.internal_format, static_cast<GLsizei>(nw), static_cast<GLsizei>(nh));
  if (const GLenum error = gl.glGetError(); error != GL_NO_ERROR) {
    gl.glDeleteTextures(1, &texture);
    drain_gl_errors();
    if (storage_failures_logged++ < 8)
      log_printf(0, "gpu: render target %llx %ux%u stays at %.0f%%: no %ux%u storage (GL error %x)\n",
                 static_cast<unsigned long long>(s->gpu_address), s->width, s->height, s->scale * 100.0, nw, nh,
                 error);
    return 0;
  }
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  // The record's swizzle says what the texture object holds.
  const GLint swizzle[4] = {static_cast<GLint>(s->swizzle[0]), static_cast<GLint>(s->swizzle[1]),
                            static_cast<GLint>(s->swizzle[2]), static_cast<GLint>(s->swizzle[3])};
  gl.glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);

  const Attachment a = attachment_of(s->format);
  const bool colour = a.point == GL_COLOR_ATTACHMENT0;
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, gpu_objects.copy_read_framebuffer);
  // The scratch framebuffers are shared, and the previous target may have used another attachment
  // point. A leftover image could make the framebuffer incomplete or limit the area of the blit.
  detach_all(GL_READ_FRAMEBUFFER);
  gl.glFramebufferTexture2D(GL_READ_FRAMEBUFFER, a.point, GL_TEXTURE_2D, s->gl_texture, 0);
  // A depth target has no colour image to read or draw, so the colour buffer is GL_NONE.
  gl.glReadBuffer(colour ? GL_COLOR_ATTACHMENT0 : GL_NONE);
  gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, gpu_objects.copy_draw_framebuffer);
  detach_all(GL_DRAW_FRAMEBUFFER);
  gl.glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, a.point, GL_TEXTURE_2D, texture, 0);
  gl.glDrawBuffer(colour ? GL_COLOR_ATTACHMENT0 : GL_NONE);
  // GL refuses a linear blit of depth, stencil or integer colour with an error and copies nothing,
  // so those use the nearest texel.
  const GLenum filter = s->format.is_depth || s->format.is_integer ? GL_NEAREST : GL_LINEAR;
  gl.glBlitFramebuffer(0, 0, static_cast<GLint>(ow), static_cast<GLint>(oh), 0, 0, static_cast<GLint>(nw),
                       static_cast<GLint>(nh), a.mask, filter);
  // The caller deletes the old texture next; left attached here, its storage would not be
  // released.
  gl.glFramebufferTexture2D(GL_READ_FRAMEBUFFER, a.point, GL_TEXTURE_2D, 0, 0);
  gl.glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, a.point, GL_TEXTURE_2D, 0, 0);
  return texture;
}

}  // namespace

void gpu_render_scale_set_hooks(const RenderScaleHooks& hooks) { scale_hooks = hooks; }

void gpu_render_scale_read_settings() {
  RenderScaleState& r = render_scale_state;
  r.target_scale = read_setting(settings.resolution);
  r.dynamic = read_setting(settings.dynamic_resolution);
  r.dynamic_minimum = read_setting(settings.dynamic_resolution_min);
}

void gpu_render_scale_setup() {
  RenderScaleState& r = render_scale_state;
  gpu_render_scale_read_settings();
  // All three start equal, so the first frame draws at the chosen scale with no target to convert.
  r.current_scale = r.applied_scale = r.target_scale;
  if (r.current_scale != 1.0f) log_printf(1, "internal resolution x%.2f\n", r.current_scale);
  gpu_render_scale_ubo_update(r.applied_scale);
}

float gpu_render_scale_current() { return render_scale_state.current_scale; }
float gpu_render_scale_applied() { return render_scale_state.applied_scale; }

void gpu_render_scale_set_for_test(float scale) {
  // Changes the numbers only: no target is resized and the uniform block keeps its contents.
  render_scale_state.current_scale = render_scale_state.applied_scale = scale;
}

void gpu_render_scale_ubo_update(float scale) {
  RenderScaleState& r = render_scale_state;
  const GlApi& gl = gl_api;
  r.applied_scale = scale;
  // The first call makes the buffer and claims the last binding point, 83 when the driver has 84.
  // The translator's options receive that index, so this must run before any shader that uses the
  // block is translated. With fewer than two points there is no block, though applied_scale is
  // already set.
  if (!r.uniform_buffer) {
    GLint bindings = 84;
    gl.glGetIntegerv(GL_MAX_UNIFORM_BUFFER_BINDINGS, &bindings);
    if (bindings < 2) return;
    gpu_shader_options.target.render_scale_binding = bindings - 1;
    gl.glGenBuffers(1, &r.uniform_buffer);
    gl.glBindBuffer(GL_UNIFORM_BUFFER, r.uniform_buffer);
    gl.glBufferData(GL_UNIFORM_BUFFER, 16, nullptr, GL_DYNAMIC_DRAW);
  }
  // Four floats fill the 16 bytes allocated above. A scale of 2 gives 0.5, 0.5, 2, 0; the division
  // needs a scale other than zero.
  const float block[4] = {1.0f / scale, 1.0f / scale, scale, 0.0f};
  gl.glBindBuffer(GL_UNIFORM_BUFFER, r.uniform_buffer);
  gl.glBufferSubData(GL_UNIFORM_BUFFER, 0, sizeof block, block);
  gl.glBindBufferBase(GL_UNIFORM_BUFFER, static_cast<GLuint>(gpu_shader_options.target.render_scale_binding),
                      r.uniform_buffer);
}

i32 gpu_scaled_size(u32 n) { return static_cast<i32>(gpu_scale_dim(n, render_scale_state.current_scale)); }

// Returns the number of targets given new storage, so 0 can also mean that none needed it or none
// could be had. Targets that fail keep their texture and scale while the global scale still
// changes; a later call tries them again.
i32 gpu_set_render_scale(float scale) {
  RenderScaleState& r = render_scale_state;
  const float old = r.current_scale;
  if (scale == old) return 0;
  const GlApi& gl = gl_api;
  drain_gl_errors();  // so a storage failure below is the storage's own
  // Blits obey the scissor, and a write mask must not hold back any channel or depth and stencil
  // bits. These settings are not put back here.
  gl.glDisable(GL_SCISSOR_TEST);
  gl.glDisable(GL_FRAMEBUFFER_SRGB);
  gl.glColorMaski(0, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  gl.glDepthMask(GL_TRUE);
  gl.glStencilMaskSeparate(GL_FRONT_AND_BACK, 0xFF);

  i32 count = 0;
  for (Surface* chain : surface_table.chains) {
    for (Surface* s = chain; s; s = s->next) {
      if (!rescalable(s)) continue;
      const float want = gpu_surface_scale_for(s->width, s->height, scale);
      // One-pixel targets stay at 1; one left behind by a failed change
      // may already be where this one goes.
      if (want == s->scale) continue;
      const u32 texture = recreate(s, want);
      if (!texture) continue;
      // The hook runs while both textures still exist and before the record changes, so it can
      // replace old references; after the deletion GL may give the old name to another texture.
      if (scale_hooks.texture_replaced) scale_hooks.texture_replaced(s->gl_texture, texture);
      gl.glDeleteTextures(1, &s->gl_texture);
      s->gl_texture = texture;
      // Texture and scale must change together, since the next recreate works out the size of its
      // source from this scale.
      s->scale = want;
      s->write_count++;
      textures_drop_derived(s);
      count++;
    }
  }

  // A depth target leaves GL_NONE as the read and draw buffer, so both scratch framebuffers return
  // to colour 0 for their next user.
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, gpu_objects.copy_read_framebuffer);
  gl.glReadBuffer(GL_COLOR_ATTACHMENT0);
  gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, gpu_objects.copy_draw_framebuffer);
  gl.glDrawBuffer(GL_COLOR_ATTACHMENT0);
  drain_gl_errors();

  // Set only after the loop, and even when some targets failed: each surface carries its own
  // scale, while this one sizes whatever comes next.
  r.current_scale = scale;
  gpu_render_scale_ubo_update(scale);
  // The loop deleted textures and changed bindings directly, so framebuffers, lookups and unit
  // state remembered from before can no longer be relied on.
  gpu_surface_fbo_memo_invalidate();
  surface_table.surface_epoch++;
  textures_forget_lookups();
  textures_reset_units();
  gpu_surface_state_invalidate();
  gl.glBindFramebuffer(GL_FRAMEBUFFER, gpu_objects.draw_framebuffer);

  log_printf(1, "gpu: internal resolution %.0f%% -> %.0f%% (%d render targets)\n", old * 100.0, scale * 100.0, count);
  if (scale_hooks.performance_line) {
    char line[96];
    std::snprintf(line, sizeof line, "   internal resolution %.0f%% -> %.0f%%\n", old * 100.0, scale * 100.0);
    scale_hooks.performance_line(line);
  }
  return count;
}

void gpu_render_scale_live_change() {
  RenderScaleState& r = render_scale_state;
  gpu_render_scale_read_settings();
  // The settings are stored even when nothing is resized. With dynamic resolution on, the chosen
  // scale is not applied from here.
  if (r.dynamic || !gpu_optional.copy_image_sub_data) return;
  // The tolerance ignores tiny differences: 1.0 to 1.005 does nothing, 1.0 to 1.25 rebuilds the
  // targets.
  if (std::fabs(r.target_scale - r.current_scale) > 0.01f) gpu_set_render_scale(r.target_scale);
}

void gpu_render_scale_reset_for_test() {
  // The pointer check lets a test reset the state before GL has been loaded.
  if (render_scale_state.uniform_buffer && gl_api.glDeleteBuffers)
    gl_api.glDeleteBuffers(1, &render_scale_state.uniform_buffer);
  render_scale_state = {1.0f, 0, 0.6f, 1.0f, 1.0f, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, -1};
  // Replaces the listed target and dynamic defaults with the present settings; current_scale and
  // applied_scale are not touched by it.
  gpu_render_scale_read_settings();
  storage_failures_logged = 0;
}
