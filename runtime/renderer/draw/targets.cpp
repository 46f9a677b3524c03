/*
 * Turns the guest's 3D registers into an OpenGL framebuffer set-up and fixed-function state, and
 * skips GL calls whose inputs match a memo. gpu_rt_setup has to run first: it finds the surfaces,
 * attaches them and leaves gpu_draw_targets and the bound scale behind. gpu_state_apply reads both
 * along with the registers, compares one key for the whole state, then one key per group, and
 * sends the groups that differ. Code that changes this GL state elsewhere must call the matching
 * invalidate function, or later draws keep trusting a stale memo. A separate check lets one title
 * skip a particular copy draw.
 */
#include "renderer/draw/targets.h"

#include <GL/glcorearb.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/recompiled_code.h"
#include "gl/gl_api.h"
#include "gpu/gpu_memory.h"
#include "host/log.h"
#include "renderer/cache/cache.h"
#include "renderer/cache/counters.h"
#include "renderer/cache/gl_shared.h"
#include "renderer/cache/render_scale.h"
#include "renderer/cache/textures.h"
#include "renderer/draw/binding.h"
#include "renderer/draw/draw.h"

DrawTargets gpu_draw_targets = {{}, 0, nullptr, -1, 0};
FboMemo gpu_fbo_memo = {};
// The final -1 matches neither depth mode (0 or 1), so the first gpu_state_apply sends
// glClipControl where it is available.
StateMemo gpu_state_memo = {{}, 0, 0, {}, {}, {}, {}, {}, {}, -1};

namespace {

// The program id and the two fragment keys that gpu_title_dof_workaround compares; with another
// program running it returns 0 at once.
constexpr u64 dof_title = 0x0100D3A7052C4000ull;
constexpr u64 dof_pass_key = 0x7C07FDB1F0CB5E68ull;
constexpr u64 dof_copy_key = 0x5BF37F7B8EE0CA01ull;

// Switches read once (-1: not yet).
i32 rtdbg = -1, no_rtvol = -1, no_origin = -1;
// Set after the first message, so a condition that repeats on every draw logs one line.
i32 layered_depth_logged = 0;
i32 dof_pass_logged = 0, dof_copy_logged = 0;
// Written by gpu_rt_setup and read by gpu_state_apply, which multiplies viewport and scissor by
// it.
float bound_scale = 1.0f;

// The variable's presence counts, not its value: setting it to 0 still turns the switch on. A
// change after the first read goes unnoticed.
i32 env_once(i32& cached, const char* name) {
  if (cached < 0) cached = std::getenv(name) ? 1 : 0;
  return cached;
}

// The high word comes first: r[high] = 1 and r[high + 1] = 0x2000 give 0x100002000.
u64 reg_address(const u32* r, u32 high) { return u64{r[high]} << 32 | r[high + 1]; }

// A guest size the driver can make.
bool drawable(u32 width, u32 height) {
  return width && height && width <= gpu_max_texture_size && height <= gpu_max_texture_size;
}

// Copies the group's key over its memo; true when it differed (or the group
// memos were invalid).
template <size_t N>
bool group_changed(u32 (&memo)[N], const u32 (&key)[N], bool all) {
  // With `all` set the comparison is skipped, because the memo no longer describes what GL holds
  // even if the words are equal.
  if (!all && std::memcmp(memo, key, sizeof key) == 0) return false;
  std::memcpy(memo, key, sizeof key);
  return true;
}

// Keys are compared with memcmp, so floats go in as raw bits; a NaN then equals itself and does
// not force a resend on every draw.
u32 float_bits(float f) {
  u32 u;
  std::memcpy(&u, &f, 4);
  return u;
}

// A span packs two 16-bit bounds: 0x05000000 is minimum 0, maximum 1280.
u32 span_min(u32 v) { return v & 0xFFFF; }
u32 span_max(u32 v) { return v >> 16; }

// Sends viewport, depth range and scissor 0. Positions stay in guest pixels until the final
// multiplication by s, so the flip height H must be unscaled too.
void apply_viewport(const u32* r, float s, u32 H) {
  const GlApi& gl = gl_api;
  const float sx = gpu_reg_float(r, 0x280), sy = gpu_reg_float(r, 0x281), sz = gpu_reg_float(r, 0x282);
  const float tx = gpu_reg_float(r, 0x283), ty = gpu_reg_float(r, 0x284), tz = gpu_reg_float(r, 0x285);
  // The transform holds a centre and half extents: scale 640 and translate 640 give x = 0, w =
  // 1280. A negative scale gives the same rectangle; its sign is dealt with in gpu_state_apply's
  // winding flip.
  float x = tx - gl_fabs(sx), y = ty - gl_fabs(sy), w = 2 * gl_fabs(sx), h = 2 * gl_fabs(sy);
  // A non-finite transform is as unusable as an empty one.
  if (!(w >= 1) || !(h >= 1) || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h)) {
    // In this fallback the high half is used as a size, not as a maximum: 0x05000000 gives x = 0
    // and w = 1280.
    x = static_cast<float>(span_min(r[0x300]));
    w = static_cast<float>(span_max(r[0x300]));
    y = static_cast<float>(span_min(r[0x301]));
    h = static_cast<float>(span_max(r[0x301]));
  }
  // Mirrors the rectangle inside the target: with H = 720, y = 0 and h = 360 the new y is 360.
  if (H) y = static_cast<float>(H) - (y + h);
  gl.glViewportIndexedf(0, x * s, y * s, w * s, h * s);

  float near_z = gpu_reg_float(r, 0x302), far_z = gpu_reg_float(r, 0x303);
  // Read on every use: a bug hunt compares both sources while the game runs.
  if ((sz != 0 || tz != 0) && !std::getenv("ABL_DEPTH_REGS")) {
    // With clip depth 0..1 the near plane lies at tz, with -1..1 at tz - sz. So sz = 1, tz = 0 in
    // the first mode and sz = 0.5, tz = 0.5 in the second both give the range 0 to 1.
    const float f = (r[0x35F] & 1) ? 0.0f : 1.0f;
    near_z = tz - f * sz;
    far_z = tz + sz;
    for (float* v : {&near_z, &far_z}) {
      // Float rounding can leave a bound just beside 0 or 1; anything closer than 0.000001 is
      // snapped to the exact value.
      if (gl_fabs(*v) < 0.000001f) *v = 0;
      if (gl_fabs(*v - 1) < 0.000001f) *v = 1;
    }
  }
  gl.glDepthRangeIndexed(0, near_z, far_z);

  if (r[0x380] & 1) {
    gl.glEnable(GL_SCISSOR_TEST);
    // The y span is flipped with the same H as the viewport, so both cut the same part of the
    // target. H = 0 leaves it unchanged.
    gpu_scissor_spans(r[0x381], gpu_clear_rect_clip(r[0x382], H), s);
  } else {
    gl.glDisable(GL_SCISSOR_TEST);
  }
}

void apply_rasteriser(const u32* r, bool flip) {
  const GlApi& gl = gl_api;
  if (r[0x646]) {
    gl.glEnable(GL_CULL_FACE);
    gl.glCullFace(gpu_cull_face_to_gl(r[0x648]));
  } else {
    gl.glDisable(GL_CULL_FACE);
  }
  GLenum front = gpu_front_face_to_gl(r[0x647]);
  // Mirroring the image vertically reverses the winding seen on screen, so front and back would
  // trade places in culling and stencil without this swap.
  if (flip) front = front == GL_CW ? GL_CCW : GL_CW;
  gl.glFrontFace(front);
  gl.glPolygonMode(GL_FRONT_AND_BACK, gpu_polygon_mode_to_gl(r[0x36B]));
  if (r[0x372]) {
    gl.glEnable(GL_POLYGON_OFFSET_FILL);
    gl.glPolygonOffset(gpu_reg_float(r, 0x55B), gpu_reg_float(r, 0x56F));
  } else {
    gl.glDisable(GL_POLYGON_OFFSET_FILL);
  }
}

// `depth` tells whether a depth surface is bound. Without one, depth test, depth writes and
// stencil all go off, whatever the registers ask for.
void apply_depth_stencil(const u32* r, bool depth) {
  const GlApi& gl = gl_api;
  if (r[0x4B3] && depth) {
    gl.glEnable(GL_DEPTH_TEST);
    gl.glDepthFunc(gpu_compare_func(r[0x4C3]));
  } else {
    gl.glDisable(GL_DEPTH_TEST);
  }
  gl.glDepthMask(r[0x4BA] && depth ? GL_TRUE : GL_FALSE);
  // Returning early leaves the old stencil functions in GL. That does no harm, since enabling
  // stencil later changes the group key and sends the complete set.
  if (!(r[0x4E0] && depth)) {
    gl.glDisable(GL_STENCIL_TEST);
    return;
  }
  gl.glEnable(GL_STENCIL_TEST);
  gl.glStencilFuncSeparate(GL_FRONT, gpu_compare_func(r[0x4E4]), static_cast<GLint>(r[0x4E5]), r[0x4E6]);
  gl.glStencilOpSeparate(GL_FRONT, gpu_stencil_op_to_gl(r[0x4E1]), gpu_stencil_op_to_gl(r[0x4E2]),
                         gpu_stencil_op_to_gl(r[0x4E3]));
  gl.glStencilMaskSeparate(GL_FRONT, r[0x4E7]);
  // With two-sided stencil off, the back face repeats the front registers. The back registers are
  // not in the front's order: 0x3D5 is the reference, 0x3D6 the write mask and 0x3D7 the compare
  // mask.
  const bool two_sided = r[0x565] != 0;
  gl.glStencilFuncSeparate(GL_BACK, gpu_compare_func(two_sided ? r[0x569] : r[0x4E4]),
                           static_cast<GLint>(two_sided ? r[0x3D5] : r[0x4E5]), two_sided ? r[0x3D7] : r[0x4E6]);
  gl.glStencilOpSeparate(GL_BACK, gpu_stencil_op_to_gl(two_sided ? r[0x566] : r[0x4E1]),
                         gpu_stencil_op_to_gl(two_sided ? r[0x567] : r[0x4E2]),
                         gpu_stencil_op_to_gl(two_sided ? r[0x568] : r[0x4E3]));
  gl.glStencilMaskSeparate(GL_BACK, two_sided ? r[0x3D6] : r[0x4E7]);
}

void apply_blend(u32 i, const u32 (&key)[12]) {
  const GlApi& gl = gl_api;
  const u32 mask = key[0];
  // One nibble per channel, red lowest; a nonzero nibble enables the channel. 0x0111 writes red,
  // green and blue but leaves alpha.
  gl.glColorMaski(i, (mask & 0xF) != 0, (mask & 0xF0) != 0, (mask & 0xF00) != 0, (mask & 0xF000) != 0);
  if (!key[1]) {
    gl.glDisablei(GL_BLEND, i);
    return;
  }
  const u32 *w = &key[3];  // colour equation, source, destination, alpha equation, source, destination
  gl.glEnablei(GL_BLEND, i);
  // A zero alpha equation or alpha factor means none was given, and the colour one is used in its
  // place.
  gl.glBlendEquationSeparatei(i, gpu_blend_equation_to_gl(w[0]), gpu_blend_equation_to_gl(w[3] ? w[3] : w[0]));
  gl.glBlendFuncSeparatei(i, gpu_blend_factor_to_gl(w[1]), gpu_blend_factor_to_gl(w[2]),
                          gpu_blend_factor_to_gl(w[4] ? w[4] : w[1]), gpu_blend_factor_to_gl(w[5] ? w[5] : w[2]));
}

}  // namespace

// ---- Render targets ----

float gpu_rt_bound_scale() { return bound_scale; }

// Looks up the surfaces the registers name, settles layers and render scale, then updates the
// attachments that differ from gpu_fbo_memo. The caller must set layer_override and writes_layer
// beforehand, as both steer the layer choice.
void gpu_rt_setup(GpuChannel* channel) {
  const GlApi& gl = gl_api;
  const u32* r = channel->maxwell3d;
  DrawTargets& t = gpu_draw_targets;
  u32 count = r[0x487] & 0xF;
  // The field can hold up to 15, but the target arrays have eight entries.
  if (count > 8) count = 8;
  t.colour_count = 0;
  t.depth = nullptr;
  // Bound even when the memo matches below, because the draw that follows needs this framebuffer
  // current.
  gl.glBindFramebuffer(GL_FRAMEBUFFER, gpu_objects.draw_framebuffer);

  u32 names[8] = {};
  i32 slots[8];
  bool layered = false;
  for (u32 i = 0; i < 8; i++) {
    // Unused slots get a fixed value, so the memo comparison does not depend on leftovers.
    slots[i] = -2;
    t.colour[i] = nullptr;
    if (i >= count) continue;
    // Three bits per target, from bit 4 up, choose which register block feeds output i. If bits 7
    // to 9 hold 2, output 1 reads the block at 0x220.
    const u32 b = 0x200 + 16 * ((r[0x487] >> (4 + 3 * i)) & 7);
    const u64 address = reg_address(r, b);
    const u32 width = r[b + 2], height = r[b + 3], format = r[b + 4], tile = r[b + 5], array = r[b + 6];
    const u32 base_layer = r[b + 8] & 0xFFFF;
    if (env_once(rtdbg, "ABL_RTDBG"))
      log_printf(1, "rtdbg %d: %llx %ux%u fmt=%x tile=%x arr=%x stride=%x base=%x\n", static_cast<int>(i),
                 static_cast<unsigned long long>(address), width, height, format, tile, array, r[b + 7],
                 base_layer);
    // A skipped target leaves a hole with a null surface and name 0. Later targets keep their
    // index, so colour_count may exceed the number bound.
    if (!address || !format || !drawable(width, height)) continue;
    Surface* s = gpu_rt_get(address, width, height, format, tile, 0);
    const u32 layers = array & 0xFFFF;
    Surface* view = nullptr;
    // Colour targets with 2 to 2048 layers get a view through which a single layer or all of them
    // can be attached. If no view comes back, the surface's own texture is attached.
    if (!s->format.is_depth && layers > 1 && layers <= 2048 && !env_once(no_rtvol, "ABL_NO_RTVOL"))
      view = gpu_rt_layered_view(s, layers, (tile >> 16) & 1);
    if (view) {
      // The view has its own bookkeeping, apart from that of the surface it shows, so both are
      // marked as written.
      view->write_count++;
      view->used_frame = surface_table.frame_counter;
      // A clear's layer wins and is added to the base layer; otherwise shaders that write the
      // layer get the whole array (-1), and other draws the base layer. Base 2 with override 3
      // asks for layer 5, which four layers clamp to 3.
      i32 slot = t.layer_override >= 0 ? static_cast<i32>(base_layer) + t.layer_override
                 : t.writes_layer     ? -1
                                      : static_cast<i32>(base_layer);
      if (slot >= static_cast<i32>(layers)) slot = static_cast<i32>(layers) - 1;
      if (slot == -1) layered = true;
      slots[i] = slot;
      names[i] = view->gl_texture;
    } else {
      names[i] = s->gl_texture;
    }
    // The surface is stored here, not the view, so size and scale queries elsewhere see the real
    // target.
    t.colour[i] = s;
    t.colour_count = static_cast<i32>(i) + 1;
    s->gpu_written = 1;
    s->write_count++;
  }

  if (r[0x54E]) {
    const u64 address = reg_address(r, 0x3F8);
    if (address && drawable(r[0x48A], r[0x48B])) t.depth = gpu_rt_get(address, r[0x48A], r[0x48B], r[0x3FA], r[0x3FB], 1);
  }
  // GL calls a framebuffer incomplete when some attachments are layered and others are not, and
  // depth is attached below as a plain 2D image. Dropping it before gpu_state_apply runs also
  // turns depth and stencil tests off.
  if (layered && t.depth) {
    t.depth = nullptr;
    if (!layered_depth_logged) {
      layered_depth_logged = 1;
      log_printf(1, "gpu: layered draw with depth: drawn without depth\n");
    }
  }
  // Counted after the layered check, so a depth surface that was dropped is not marked as written.
  if (t.depth) t.depth->write_count++;

  Surface* first = nullptr;
  // The first bound colour target decides the scale for the whole draw, then depth, then the
  // current global scale if nothing is bound.
  for (u32 i = 0; i < 8 && !first; i++) first = t.colour[i];
  bound_scale = first ? gpu_surface_scale(first) : t.depth ? gpu_surface_scale(t.depth) : gpu_render_scale_current();
  // A scale change writes the block too, so compare with what it holds.
  if (bound_scale != gpu_render_scale_applied()) gpu_render_scale_ubo_update(bound_scale);

  const u32 depth_name = t.depth ? t.depth->gl_texture : 0;
  // Without depth the combined point is used with name 0, which gives "no depth" one fixed memo
  // key.
  const u32 point =
      !t.depth || t.depth->format.gl_format == GL_DEPTH_STENCIL ? GL_DEPTH_STENCIL_ATTACHMENT : GL_DEPTH_ATTACHMENT;
  FboMemo& m = gpu_fbo_memo;
  if (m.valid && std::memcmp(m.colour, names, sizeof names) == 0 && m.depth == depth_name && m.depth_point == point &&
      std::memcmp(m.layer_slot, slots, sizeof slots) == 0) {
    renderer_counters.same_fbo++;
    return;
  }

  // Reached when an attachment changed; a repeated set-up has returned above and leaves the epoch
  // alone.
  surface_table.surface_epoch++;
  GLenum buffers[8];
  for (u32 i = 0; i < 8; i++) {
    const GLenum attachment = GL_COLOR_ATTACHMENT0 + i;
    if (!m.valid || m.colour[i] != names[i] || m.layer_slot[i] != slots[i]) {
      // Unused slots come through here as well: texture name 0 detaches whatever was attached.
      if (slots[i] == -2) gl.glFramebufferTexture2D(GL_FRAMEBUFFER, attachment, GL_TEXTURE_2D, names[i], 0);
      else if (slots[i] == -1) gl.glFramebufferTexture(GL_FRAMEBUFFER, attachment, names[i], 0);
      else gl.glFramebufferTextureLayer(GL_FRAMEBUFFER, attachment, names[i], 0, slots[i]);
    }
    // A hole gets GL_NONE in its own position, so fragment output i still goes to attachment i.
    buffers[i] = names[i] ? attachment : GL_NONE;
  }
  if (env_once(rtdbg, "ABL_RTDBG"))
    log_printf(1, "rtdbg fbo %x lay %d %d layered=%d err=%x\n", gl.glCheckFramebufferStatus(GL_FRAMEBUFFER),
               slots[0], slots[1], t.writes_layer, gl.glGetError());
  gl.glDrawBuffers(8, buffers);
  if (!m.valid || m.depth != depth_name || m.depth_point != point) {
    // Clears depth and stencil together first. Going from a combined format to depth alone would
    // otherwise leave the old stencil image attached.
    gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_TEXTURE_2D, 0, 0);
    gl.glFramebufferTexture2D(GL_FRAMEBUFFER, point, GL_TEXTURE_2D, depth_name, 0);
  }
  std::memcpy(m.colour, names, sizeof names);
  std::memcpy(m.layer_slot, slots, sizeof slots);
  m.depth = depth_name;
  m.depth_point = point;
  m.valid = 1;
  // Begins a pass with the first colour surface, or with depth if there is none; with no targets
  // at all the argument is null.
  gpu_draw_pass_begin(first ? first : t.depth);
}

// ---- Fixed-function state ----

void gpu_state_apply(GpuChannel* channel) {
  // Needs gpu_rt_setup's results for this draw: scale, flip height and presence of depth all come
  // from the targets it bound.
  const u32* r = channel->maxwell3d;
  StateMemo& m = gpu_state_memo;
  const float s = bound_scale;
  const u32 H = gpu_origin_height(r);
  const bool depth = gpu_draw_targets.depth != nullptr;

  // The takes below add 140 register words and three derived words follow, 143 in all, equal to
  // state_key_words. A register used by a group must be taken here, or its change is missed; an
  // added one must raise the constant, or the array overflows.
  u32 key[state_key_words];
  u32 n = 0;
  const auto take = [&](u32 first, u32 last) {
    for (u32 i = first; i <= last; i++) key[n++] = r[i];
  };
  take(0x280, 0x285);
  take(0x300, 0x303);
  take(0x35F, 0x35F);
  take(0x36B, 0x36B);
  take(0x372, 0x372);
  take(0x380, 0x382);
  take(0x3D5, 0x3D7);
  take(0x3E4, 0x3E4);
  take(0x4B3, 0x4B3);
  take(0x4B8, 0x4BA);
  take(0x4C3, 0x4C3);
  take(0x4C7, 0x4CA);
  take(0x4D0, 0x4DF);
  take(0x4E0, 0x4E7);
  take(0x4ED, 0x4ED);
  take(0x546, 0x546);
  take(0x55B, 0x55B);
  take(0x565, 0x569);
  take(0x56F, 0x56F);
  take(0x591, 0x592);
  take(0x646, 0x648);
  take(0x680, 0x687);
  take(0x780, 0x7BF);
  take(0x4EB, 0x4EB);
  // These three depend on the bound targets, so they can change while the registers stay the same.
  key[n++] = depth ? 1 : 0;
  key[n++] = H;
  key[n++] = float_bits(s);
  if (m.valid && std::memcmp(m.key, key, sizeof key) == 0) {
    renderer_counters.same_state++;
    return;
  }
  std::memcpy(m.key, key, sizeof key);
  m.valid = 1;
  // Read before the flag is set again: after an invalidation each group is sent once, whatever its
  // memo says.
  const bool all = !m.groups_valid;
  m.groups_valid = 1;

  const GlApi& gl = gl_api;
  const i32 mode = static_cast<i32>(r[0x35F] & 1);
  // The clip mode has its own memo, which gpu_state_invalidate does not reset.
  if (gpu_optional.clip_control && mode != m.clip_depth_mode) {
    gpu_optional.clip_control(GL_LOWER_LEFT, mode ? GL_ZERO_TO_ONE : GL_NEGATIVE_ONE_TO_ONE);
    m.clip_depth_mode = mode;
  }

  const u32 viewport[16] = {r[0x280], r[0x281], r[0x282], r[0x283], r[0x284], r[0x285], r[0x35F], r[0x300],
                            r[0x301], r[0x302], r[0x303], r[0x380], r[0x381], r[0x382], float_bits(s), H};
  if (group_changed(m.viewport, viewport, all)) apply_viewport(r, s, H);

  const float sx = gpu_reg_float(r, 0x280), sy = gpu_reg_float(r, 0x281);
  // The sign of sy counts only if the transform is big enough to be used by apply_viewport. A
  // lower-left origin turns the result round: sy = -360 flips with H = 0, but not with H = 720.
  bool flip = (2 * gl_fabs(sx) >= 1 && 2 * gl_fabs(sy) >= 1) ? sy < 0 : false;
  flip = flip != (H != 0);
  const u32 rasteriser[8] = {r[0x646], r[0x647], r[0x648], r[0x36B], r[0x372], r[0x55B], r[0x56F], flip ? 1u : 0u};
  if (group_changed(m.rasteriser, rasteriser, all)) apply_rasteriser(r, flip);

  const u32 depth_stencil[20] = {depth ? 1u : 0u, r[0x4B3], r[0x4C3], r[0x4BA], r[0x4E0], r[0x4E1], r[0x4E2],
                                 r[0x4E3],        r[0x4E4], r[0x4E5], r[0x4E6], r[0x4E7], r[0x565], r[0x566],
                                 r[0x567],        r[0x568], r[0x569], r[0x3D5], r[0x3D6], r[0x3D7]};
  if (group_changed(m.depth_stencil, depth_stencil, all)) apply_depth_stencil(r, depth);

  // Just bit 0 of 0x4B8 enters the group key, so a change in its other bits sends nothing here.
  const u32 srgb[5] = {r[0x4B8] & 1, r[0x4C7], r[0x4C8], r[0x4C9], r[0x4CA]};
  if (group_changed(m.srgb_blend_colour, srgb, all)) {
    if (srgb[0]) gl.glEnable(GL_FRAMEBUFFER_SRGB);
    else gl.glDisable(GL_FRAMEBUFFER_SRGB);
    gl.glBlendColor(gpu_reg_float(r, 0x4C7), gpu_reg_float(r, 0x4C8), gpu_reg_float(r, 0x4C9),
                    gpu_reg_float(r, 0x4CA));
  }

  for (u32 i = 0; i < 8; i++) {
    u32 blend[12] = {};
    // When 0x3E4 is set, target 0's colour mask serves all eight targets.
    blend[0] = (r[0x3E4] ? r[0x680] : r[0x680 + i]) & 0xFFFF;
    blend[1] = r[0x4D8 + i];
    // With blending off the remaining words stay zero, so changes to unused factors cause no GL
    // calls for this target.
    if (blend[1]) {
      blend[2] = r[0x4B9];
      for (u32 k = 0; k < 6; k++) {
        static constexpr u32 common[6] = {0x4D0, 0x4D1, 0x4D2, 0x4D3, 0x4D4, 0x4D6};
        // Per-target values sit in blocks of eight registers whose first word is skipped: target
        // 1's colour equation is 0x789. The shared set is not contiguous, as it passes over 0x4D5.
        blend[3 + k] = r[0x4B9] ? r[0x780 + 8 * i + 1 + k] : r[common[k]];
      }
    }
    if (group_changed(m.blend[i], blend, all)) apply_blend(i, blend);
  }

  const u32 restart[4] = {r[0x591], r[0x592], r[0x4ED], r[0x546]};
  if (group_changed(m.restart_line_point, restart, all)) {
    if (r[0x591]) {
      gl.glEnable(GL_PRIMITIVE_RESTART);
      gl.glPrimitiveRestartIndex(r[0x592]);
    } else {
      gl.glDisable(GL_PRIMITIVE_RESTART);
    }
    const float line = gpu_reg_float(r, 0x4ED), point = gpu_reg_float(r, 0x546);
    // A width or size outside these bounds is ignored, and GL keeps the last one accepted.
    if (line > 0 && line < 64) gl.glLineWidth(line);
    if (point > 0 && point < 256) gl.glPointSize(point);
  }
}

void gpu_state_invalidate() {
  // Both flags must fall: the first lets gpu_state_apply past the full-key check, the second makes
  // it resend groups whose words are equal.
  gpu_state_memo.valid = 0;
  gpu_state_memo.groups_valid = 0;
}

// The next gpu_rt_setup then attaches all eight colour slots and depth afresh.
void gpu_fbo_memo_invalidate() { gpu_fbo_memo.valid = 0; }

// ---- Helpers ----

void gpu_scissor_spans(u32 x_span, u32 y_span, float s) {
  const float x0 = static_cast<float>(span_min(x_span)), x1 = static_cast<float>(span_max(x_span));
  const float y0 = static_cast<float>(span_min(y_span)), y1 = static_cast<float>(span_max(y_span));
  // Origins are truncated and sizes rounded: the span 3 to 10 at scale 1.5 starts at 4 and is 11
  // wide.
  gl_api.glScissorIndexed(0, static_cast<GLint>(x0 * s), static_cast<GLint>(y0 * s),
                          static_cast<GLsizei>((x1 - x0) * s + 0.5f), static_cast<GLsizei>((y1 - y0) * s + 0.5f));
}

u32 gpu_origin_height(const u32* regs) {
  if (!(regs[0x4EB] & 1) || gpu_no_origin()) return 0;
  const DrawTargets& t = gpu_draw_targets;
  // The first colour target decides; if slot 0 is empty, the depth surface's height is used even
  // when later colour slots are bound.
  if (t.colour_count && t.colour[0]) return t.colour[0]->height;
  return t.depth ? t.depth->height : 0;
}

i32 gpu_no_origin() { return env_once(no_origin, "ABL_NO_ORIGIN"); }

u32 gpu_clear_rect_clip(u32 range, u32 height) {
  if (!height) return range;
  u32 hi = range >> 16, lo = range & 0xFFFF;
  // Clamping both bounds first keeps the unsigned subtractions from wrapping. With height 720, the
  // span 100 to 300 becomes 420 to 620; the bounds swap roles because the axis is reversed.
  if (hi > height) hi = height;
  if (lo > hi) lo = hi;
  return (height - hi) | (height - lo) << 16;
}

float gl_fabs(float x) { return x < 0 ? -x : x; }

u32 gpu_compare_func(u32 code) {
  // Registers may hold GL's own enum or a code from 1 to 8: code 4 becomes GL_LEQUAL. Unknown
  // codes let everything pass.
  if (code >= GL_NEVER && code <= GL_ALWAYS) return code;
  if (code >= 1 && code <= 8) return GL_NEVER + code - 1;
  return GL_ALWAYS;
}

u32 gpu_stencil_op_to_gl(u32 code) {
  static constexpr u32 ops[9] = {GL_ZERO, GL_KEEP, GL_ZERO,      GL_REPLACE,  GL_INCR,
                                 GL_DECR, GL_INVERT, GL_INCR_WRAP, GL_DECR_WRAP};
  // Values above 8 are taken to be GL enums already and pass through unchanged.
  return code <= 8 ? ops[code] : code;
}

u32 gpu_blend_equation_to_gl(u32 code) {
  if (code >= 0x8000) return code;
  switch (code) {
    case 2: return GL_FUNC_SUBTRACT;
    case 3: return GL_FUNC_REVERSE_SUBTRACT;
    case 4: return GL_MIN;
    case 5: return GL_MAX;
    default: return GL_FUNC_ADD;
  }
}

u32 gpu_blend_factor_to_gl(u32 code) {
  // Bit 0x4000 marks a GL factor, which is what remains once the bit is removed: 0x4302 becomes
  // 0x0302, GL_SRC_ALPHA.
  if (code & 0x4000) return code & ~0x4000u;
  static constexpr u32 factors[20] = {GL_ONE,
                                      GL_ZERO,
                                      GL_ONE,
                                      GL_SRC_COLOR,
                                      GL_ONE_MINUS_SRC_COLOR,
                                      GL_SRC_ALPHA,
                                      GL_ONE_MINUS_SRC_ALPHA,
                                      GL_DST_ALPHA,
                                      GL_ONE_MINUS_DST_ALPHA,
                                      GL_DST_COLOR,
                                      GL_ONE_MINUS_DST_COLOR,
                                      GL_SRC_ALPHA_SATURATE,
                                      GL_ONE,
                                      GL_ONE,
                                      GL_CONSTANT_COLOR,
                                      GL_ONE_MINUS_CONSTANT_COLOR,
                                      GL_SRC1_COLOR,
                                      GL_ONE_MINUS_SRC1_COLOR,
                                      GL_SRC1_ALPHA,
                                      GL_ONE_MINUS_SRC1_ALPHA};
  return code < 20 ? factors[code] : GL_ONE;
}

// These three maps expect GL enums in the registers and replace anything else with GL's default.
u32 gpu_cull_face_to_gl(u32 code) { return code == GL_FRONT || code == GL_FRONT_AND_BACK ? code : GL_BACK; }
u32 gpu_front_face_to_gl(u32 code) { return code == GL_CW ? GL_CW : GL_CCW; }
u32 gpu_polygon_mode_to_gl(u32 code) { return code == GL_LINE || code == GL_POINT ? code : GL_FILL; }

// ---- The title workaround ----

i32 gpu_title_dof_workaround(GpuChannel* channel, u64 fragment_key, u32 texture_slots,
                             const ShaderTextureSlot* slots, u32 count) {
  // Works in two steps within one frame. The pass draw tags its target with key and frame number;
  // a later copy draw returns 1 if its first texture is that tagged surface at about half the
  // target's size.
  const DrawTargets& t = gpu_draw_targets;
  Surface* target = t.colour[0];
  if (code_module_program_id != dof_title || !target) return 0;
  const u32 frame = surface_table.frame_counter;
  if (fragment_key == dof_pass_key && count == 3) {
    target->writer_shader = dof_pass_key;
    target->writer_frame = frame;
    if (!dof_pass_logged) {
      dof_pass_logged = 1;
      log_printf(1, "ZEV: detected depth-of-field pass on %ux%u target (color attachments %d)\n", target->width,
                 target->height, t.colour_count);
    }
    // The pass itself is still drawn; only its tag matters later.
    return 0;
  }
  if (fragment_key != dof_copy_key || count != 6 || texture_slots != 1) return 0;
  const u32* r = channel->maxwell3d;
  const u32 handle = gpu_texture_handle_read(4, r[0x982] & 7, &slots[0]);
  // The handle's low 20 bits index a table of 32-byte descriptors: handle 0x12300005 is entry 5,
  // 160 bytes in.
  const u64 tic = reg_address(r, 0x55D) + u64{handle & 0xFFFFF} * 32;
  u32 header[8];
  gpu_read(tic, header, sizeof header);
  // The texture address has 48 bits: the low 32 in word 1, the rest in the low half of word 2.
  const Surface* q = gpu_rt_find(u64{header[2] & 0xFFFF} << 32 | header[1]);
  if (!q || q->writer_shader != dof_pass_key || q->writer_frame != frame || target->width < 640) return 0;
  // Doubling the source must come close to the target: 648x360 against 1280x720 differs by 16 and
  // 0, and just passes. Signed 64-bit arithmetic lets the differences go negative.
  const i64 dw = 2 * i64{q->width} - target->width, dh = 2 * i64{q->height} - target->height;
  if (dw > 16 || dw < -16 || dh > 2 || dh < -2) return 0;
  if (!dof_copy_logged) {
    dof_copy_logged = 1;
    log_printf(1, "ZEV: kept %ux%u scene before depth-of-field copy\n", target->width, target->height);
  }
  return 1;
}

void gpu_targets_reset_for_test() {
  gpu_draw_targets = {{}, 0, nullptr, -1, 0};
  gpu_fbo_memo = {};
  gpu_state_memo = {};
  // Zero initialisation would claim that mode 0 had already been sent.
  gpu_state_memo.clip_depth_mode = -1;
  rtdbg = no_rtvol = no_origin = -1;
  layered_depth_logged = dof_pass_logged = dof_copy_logged = 0;
  bound_scale = 1.0f;
}
