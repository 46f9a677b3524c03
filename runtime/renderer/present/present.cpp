/*
 * Shows a finished frame in the window, taken either from a render target (gpu_present) or from
 * pixels in memory (gpu_present_cpu_image). Both paths meet in gpu_present_texture, which turns
 * crop and flip into a texture rectangle, offers the frame to lsfg_present and, if that declines,
 * draws it with gl_present_blit and swaps. The present program must be created before the first
 * blit. Presentation sets GL state directly, so it tells the renderer's caches to forget what they
 * hold around its draws and swaps.
 */
#include "renderer/present/present.h"

#include <atomic>
#include <cstdlib>
#include <initializer_list>
#include <utility>

#include "core/settings.h"
#include "gl/gl_api.h"
#include "gpu/gpu_memory.h"
#include "host/host.h"
#include "host/log.h"
#include "renderer/cache/cache.h"
#include "renderer/cache/counters.h"
#include "renderer/cache/gl_shared.h"
#include "renderer/draw/draw.h"
#include "renderer/glq/glq.h"
#include "renderer/present/capture.h"
#include "renderer/present/lsfg.h"

LastPresent last_present = {};
i32 last_present_from_rt = 0;
i32 presenting_rt = 0;
i32 frame_skip = 0;
PresentCounters gpu_present_counters = {};
GLuint gpu_present_target = 0;

// Needs no vertex buffer: vertex numbers 0 to 3 yield the corners (-1,-1), (1,-1), (-1,1) and
// (1,1) of a strip. The bottom left corner samples xf.xy and the top right one xf.xy + xf.zw.
const char* const gpu_present_vertex_text = R"(#version 430 core
uniform vec4 xf;
out vec2 uv;
void main() {
  vec2 p = vec2(float((gl_VertexID & 1) * 2 - 1), float((gl_VertexID >> 1) * 2 - 1));
  uv = (p * 0.5 + 0.5) * xf.zw + xf.xy;
  gl_Position = vec4(p, 0.0, 1.0);
}
)";

// Alpha is forced to 1, so whatever the image stores there does not reach the window.
const char* const gpu_present_fragment_text = R"(#version 430 core
layout(binding = 0) uniform sampler2D image;
in vec2 uv;
out vec4 color;
void main() {
  color = vec4(texture(image, uv).rgb, 1.0);
}
)";

namespace {

PresentCropView (*crop_source)() = nullptr;

GLuint present_texture = 0;
u32 present_texture_width = 0;
u32 present_texture_height = 0;

// "xf" of the present program, looked up again when the program changes.
GLint xf_location = -2;
GLuint xf_program = 0;

u32 not_found_reports = 0;

i32 read_setting(const i32& field) { return std::atomic_ref<const i32>(field).load(std::memory_order_relaxed); }

GLint present_xf_location() {
  // GL answers -1 for a uniform that does not exist, so -2 can mean "not looked up yet".
  if (xf_location == -2 || xf_program != gpu_objects.present_program) {
    xf_program = gpu_objects.present_program;
    xf_location = gl_api.glGetUniformLocation(xf_program, "xf");
  }
  return xf_location;
}

// Helps to diagnose a wrong address: lists up to twelve render targets, and stays silent after
// three reports so that a failure on each frame does not flood the log.
void report_unknown_target(u64 address, u32 width, u32 height) {
  if (not_found_reports >= 3) return;
  not_found_reports++;
  log_printf(1, "gpu: the image to present (%llx %dx%d) is not a known render target. Render targets:\n",
             static_cast<unsigned long long>(address), static_cast<int>(width), static_cast<int>(height));
  u32 listed = 0;
  for (const Surface* chain : surface_table.chains) {
    for (const Surface* s = chain; s && listed < 12; s = s->next) {
      if (!s->is_render_target) continue;
      listed++;
      log_printf(1, "   rt gva=%llx cpu=%llx %ux%u fmt=%x used=%u\n", static_cast<unsigned long long>(s->gpu_address),
                 static_cast<unsigned long long>(gpu_mmu_translate(s->gpu_address)), s->width, s->height,
                 s->format_key, s->used_frame);
    }
  }
  if (listed == 0) log_printf(1, "   (none: the game has not drawn with the GPU yet)\n");
}

}  // namespace

void gpu_present_texture_replaced(u32 old_texture, u32 new_texture) {
  // Without this, last_present would keep the name of a texture that has been replaced, and a
  // later read of the last image would miss it.
  if (last_present.texture == old_texture) last_present.texture = new_texture;
}

void gpu_present_set_crop_source(PresentCropView (*read)()) { crop_source = read; }

// Surfaces hold GPU addresses, so each is translated before the comparison. The first match is
// taken; a later one replaces it when its size is exact or it was used more recently. Size is
// therefore a preference, not a condition.
const Surface* gpu_present_find(const SurfaceTable& table, u64 address, u32 width, u32 height,
                                u64 (*translate)(u64 gpu_address)) {
  const Surface* chosen = nullptr;
  for (const Surface* chain : table.chains) {
    for (const Surface* s = chain; s; s = s->next) {
      if (!s->is_render_target || translate(s->gpu_address) != address) continue;
      if (!chosen || (s->width == width && s->height == height) || s->used_frame > chosen->used_frame) chosen = s;
    }
  }
  return chosen;
}

i32 gpu_present(u64 guest_address, u32 width, u32 height) {
  // The search takes a const table, but the surface found is marked as used below.
  Surface* s = const_cast<Surface*>(gpu_present_find(surface_table, guest_address, width, height, gpu_mmu_translate));
  gpu_trace_printf("PRESENT %llx %dx%d -> %s %llx\n", static_cast<unsigned long long>(guest_address),
                   static_cast<int>(width), static_cast<int>(height), s ? "rt" : "(none, CPU)",
                   static_cast<unsigned long long>(s ? s->gpu_address : 0));
  if (!s) {
    renderer_counters.present_cpu++;
    report_unknown_target(guest_address, width, height);
    return 0;
  }
  s->used_frame = surface_table.frame_counter;
  // lsfg_present reads this flag to apply the render scale to its generation height, so it must be
  // set for exactly the length of the call.
  presenting_rt = 1;
  // The unscaled size is enough even if the storage is scaled, since xf is in normalised
  // coordinates.
  gpu_present_texture(s->gl_texture, 1, s->width, s->height);
  presenting_rt = 0;
  last_present_from_rt = 1;
  renderer_counters.present_rt++;
  return 1;
}

void gpu_present_cpu_image(const void* pixels, u32 width, u32 height) {
  const GlApi& gl = gl_api;
  // glTexStorage2D fixes the size for good, so another size needs a new texture. GL may reuse the
  // deleted name, hence the framebuffer memo is dropped as well.
  if (!present_texture || present_texture_width != width || present_texture_height != height) {
    if (present_texture) {
      gl.glDeleteTextures(1, &present_texture);
      gpu_fbo_memo_invalidate();
    }
    gl.glGenTextures(1, &present_texture);
    gl.glBindTexture(GL_TEXTURE_2D, present_texture);
    gl.glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, static_cast<GLsizei>(width), static_cast<GLsizei>(height));
    present_texture_width = width;
    present_texture_height = height;
  }
  gl.glBindTexture(GL_TEXTURE_2D, present_texture);
  gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_RGBA,
                     GL_UNSIGNED_BYTE, pixels);
  gpu_present_texture(present_texture, 1, width, height);
  last_present_from_rt = 0;
}

void gpu_present_rectangle(const PresentCropView& crop, i32 flip, u32* width, u32* height, float xf[4]) {
  float s0 = 0, t0 = 0, s1 = 1, t1 = 1;
  // The 64-bit copies keep 4 * w from overflowing.
  const i64 w = *width, h = *height;
  // A crop outside four times the image is the game's mistake: show it whole.
  if (crop.right > crop.left && crop.bottom > crop.top && w > 0 && h > 0 && crop.right <= 4 * w &&
      crop.bottom <= 4 * h) {
    s0 = static_cast<float>(crop.left) / static_cast<float>(w);
    s1 = static_cast<float>(crop.right) / static_cast<float>(w);
    t0 = static_cast<float>(crop.top) / static_cast<float>(h);
    t1 = static_cast<float>(crop.bottom) / static_cast<float>(h);
    *width = static_cast<u32>(crop.right - crop.left);
    *height = static_cast<u32>(crop.bottom - crop.top);
  }
  // The turn comes after the crop, so it mirrors the cropped part only. For a whole image bit 0
  // gives s0 = 1 and a width of -1, which samples right to left.
  if (crop.transform & 2) std::swap(t0, t1);
  if (crop.transform & 1) std::swap(s0, s1);
  xf[0] = s0;
  xf[2] = s1 - s0;
  if (flip) {
    // The window's top edge shows t0: row 0 of the texture is at the top.
    xf[1] = t1;
    // For a 1280x720 crop at the origin of a 1920x1080 image t1 is 0.667: flipped, xf starts at
    // 0.667 and runs by -0.667; unflipped, it starts at 0.333 and runs by 0.667.
    xf[3] = t0 - t1;
  } else {
    xf[1] = 1 - t1;
    xf[3] = t1 - t0;
  }
}

void gpu_present_texture(u32 texture, i32 flip, u32 width, u32 height) {
  gpu_state_invalidate();
  const PresentCropView crop = crop_source ? crop_source() : PresentCropView{};
  float xf[4];
  gpu_present_rectangle(crop, flip, &width, &height, xf);
  // Non-zero means that the hook has drawn, swapped and recorded last_present itself.
  if (lsfg_present(texture, xf, width, height)) return;
  gl_present_blit(texture, xf, width, height);
  gl_present_swap();
  last_present = {texture, flip, width, height};
}

PresentViewport gpu_present_viewport(i32 aspect_mode, u32 width, u32 height, i32 window_width, i32 window_height,
                                     const float xf[4]) {
  PresentViewport v = {0, 0, window_width, window_height, {xf[0], xf[1], xf[2], xf[3]}};
  if (aspect_mode < 0 || aspect_mode > 2) aspect_mode = 0;
  const i64 w = width, h = height, W = window_width, H = window_height;
  // Fits the whole image and centres it between bars. 1280x720 in a 1600x800 window would need 900
  // rows, so the height becomes 800, the width 1422 and x 89. The divisors guard against an empty
  // image.
  if (aspect_mode == 0) {
    i64 vw = W;
    i64 vh = W * h / (w ? w : 1);
    if (vh > H) {
      vh = H;
      vw = H * w / (h ? h : 1);
    }
    v = {static_cast<i32>((W - vw) / 2), static_cast<i32>((H - vh) / 2), static_cast<i32>(vw), static_cast<i32>(vh),
         {xf[0], xf[1], xf[2], xf[3]}};
  } else if (aspect_mode == 2 && w > 0 && h > 0 && W > 0 && H > 0) {
    // Fills the window by trimming the image. 16:9 in a 2:1 window gives k = 0.889, so about 5.6 %
    // is cut at the top and at the bottom. The sums also hold for a negative xf extent. Mode 1
    // changes nothing and so stretches.
    const float a = static_cast<float>(width) / static_cast<float>(height);
    const float b = static_cast<float>(window_width) / static_cast<float>(window_height);
    if (b > a) {
      const float k = a / b;
      v.xf[1] = xf[1] + xf[3] * (1 - k) * 0.5f;
      v.xf[3] = xf[3] * k;
    } else if (a > b) {
      const float k = b / a;
      v.xf[0] = xf[0] + xf[2] * (1 - k) * 0.5f;
      v.xf[2] = xf[2] * k;
    }
  }
  return v;
}

void gl_present_blit(u32 texture, const float xf[4], u32 width, u32 height) {
  const GlApi& gl = gl_api;
  i32 W = 1, H = 1;
  glq_client_size(&W, &H);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, gpu_present_target);
  // glClear obeys the scissor test and the colour mask, so both are reset before it; otherwise
  // parts of the bars could keep old pixels.
  for (GLenum cap : {GL_SCISSOR_TEST, GL_BLEND, GL_DEPTH_TEST, GL_CULL_FACE, GL_STENCIL_TEST, GL_FRAMEBUFFER_SRGB})
    gl.glDisable(cap);
  gl.glActiveTexture(GL_TEXTURE0);
  gl.glBindTexture(GL_TEXTURE_2D, texture);
  // sRGB render targets are shown with the values stored in them.
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SRGB_DECODE_EXT, GL_SKIP_DECODE_EXT);
  gl.glColorMaski(0, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  gl.glViewport(0, 0, W, H);
  gl.glClearColor(0, 0, 0, 1);
  gl.glClear(GL_COLOR_BUFFER_BIT);

  const PresentViewport v = gpu_present_viewport(read_setting(settings.aspect_mode), width, height, W, H, xf);
  gl.glViewport(v.x, v.y, v.width, v.height);
  gl.glUseProgram(gpu_objects.present_program);
  gpu_forget_bound_program();
  // A bound sampler object would override the filters set on the texture below.
  gl.glBindSampler(0, 0);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  static constexpr GLint swizzle[4] = {GL_RED, GL_GREEN, GL_BLUE, GL_ALPHA};
  gl.glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
  gl.glUniform4fv(present_xf_location(), 1, v.xf);
  gl.glBindVertexArray(gpu_objects.blit_vertex_array);
  gl.glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);

  // Recordings and screenshots hold the whole image whatever the mode trims.
  gpu_recording_capture_frame(texture, xf, width, height);
  screenshot_capture(texture, xf, width, height);

  // The captures may have changed the bindings, and glTexParameteri acts on the bound texture.
  // Decoding must be switched back on, or later sampling of an sRGB target would read raw values.
  gl.glUseProgram(gpu_objects.present_program);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, gpu_present_target);
  gl.glBindTexture(GL_TEXTURE_2D, texture);
  gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_SRGB_DECODE_EXT, GL_DECODE_EXT);
}

void gl_present_swap() {
  const u64 start = host_time_ns();
  glq_swap_buffers();
  const u64 spent = host_time_ns() - start;
  // This total only grows; readers take differences between two moments.
  gpu_present_counters.swap_ns += spent;
  gpu_stage_times.frame[gpu_stage_present] += spent;
  gpu_state_invalidate();
  gpu_forget_bound_program();
  textures_reset_units();
}

u32 gpu_present_skip_interval() {
  i32 k = read_setting(settings.frame_skip);
  // A limit of 30 forces at least one skipped frame, while a larger frame_skip stays as it is.
  // Negative values count as 0.
  if (read_setting(settings.fps_limit) == 30 && k < 1) k = 1;
  return k < 0 ? 0 : static_cast<u32>(k);
}

void gpu_present_update_skip(u32 frame_counter) {
  const u32 k = gpu_present_skip_interval();
  // With k = 2, counter 3 is shown, 4 and 5 are skipped and 6 is shown.
  frame_skip = k != 0 && frame_counter % (k + 1) != 0 ? 1 : 0;
}

i32 gpu_present_program_create() {
  gpu_objects.present_program = gpu_build_program(gpu_present_vertex_text, gpu_present_fragment_text);
  // A rebuilt program may get the old number back, which the comparison in present_xf_location
  // would not notice.
  xf_location = -2;
  return gpu_objects.present_program ? 1 : 0;
}
