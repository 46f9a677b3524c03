// The frame trace's pictures: target thumbnails, the end of frame's texture
// records with level statistics, means and pictures, and the read-backs and
// PPM writer they use. Every GL state touched here is handed back to the
// draw path (its memo invalidated, scissor and discard as they were).
#include <GL/glcorearb.h>

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "gl/gl_api.h"
#include "gpu/gpu_hash.h"
#include "renderer/cache/cache.h"
#include "renderer/cache/counters.h"
#include "renderer/cache/gl_shared.h"
#include "renderer/cache/surface.h"
#include "renderer/diag/trace_state.h"
#include "renderer/draw/draw.h"
#include "renderer/glq/glq.h"

namespace {

using ull = unsigned long long;

// Created by the first thumbnail that gets past the early returns, then reused by every later one,
// across traces too.
GLuint thumbnail_texture = 0, thumbnail_framebuffer = 0;
// 256 x 144 x 4 = 147456 bytes, kept static rather than on the stack. One shared buffer is enough
// because this runs on the GPU thread only.
u8 thumbnail_pixels[trace_thumbnail_width * trace_thumbnail_height * 4];

PFNGLGETNTEXIMAGEPROC get_n_tex_image = nullptr;
// Kept apart from the pointer so that a lookup that found nothing is not repeated on each call.
i32 get_n_tex_image_looked_up = 0;

// Blits level 0 (layer 0) of the surface's whole scaled area into the
// framebuffer `destination` (w x h, colour attachment 0) and reads that
// back as RGBA8. Scissor and rasterizer discard are off for the blit and as
// they were afterwards; the draw framebuffer is bound again.
void blit_and_read(const Surface* s, GLuint destination, u32 w, u32 h, u8* out) {
  // The source must already be on the read framebuffer, which is what attach_source does. The read
  // binding is replaced below, so another blit needs attach_source again.
  const GlApi& gl = gl_api;
  const GLboolean scissor = gl.glIsEnabled(GL_SCISSOR_TEST);
  const GLboolean discard = gl.glIsEnabled(GL_RASTERIZER_DISCARD);
  // The scissor test also clips blits; left on, it would keep old pixels in part of the
  // destination.
  gl.glDisable(GL_SCISSOR_TEST);
  gl.glDisable(GL_RASTERIZER_DISCARD);
  // This mask is not put back here. Both callers invalidate the state memo so that the draw path
  // sets its own again.
  gl.glColorMaski(0, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  const GLenum attachment = GL_COLOR_ATTACHMENT0;
  gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, destination);
  gl.glDrawBuffers(1, &attachment);
  // The whole source is stretched to w x h without keeping its aspect: a square target fills a 256
  // x 144 thumbnail.
  gl.glBlitFramebuffer(0, 0, static_cast<GLint>(gpu_surface_scaled_width(s)),
                       static_cast<GLint>(gpu_surface_scaled_height(s)), 0, 0, static_cast<GLint>(w),
                       static_cast<GLint>(h), GL_COLOR_BUFFER_BIT, GL_LINEAR);
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, destination);
  gl.glReadBuffer(GL_COLOR_ATTACHMENT0);
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
  gl.glReadPixels(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), GL_RGBA, GL_UNSIGNED_BYTE, out);
  // GL_FRAMEBUFFER binds the read and draw points together, so neither is left on the destination,
  // which texture_picture deletes next.
  gl.glBindFramebuffer(GL_FRAMEBUFFER, gpu_objects.draw_framebuffer);
  if (scissor) gl.glEnable(GL_SCISSOR_TEST);
  if (discard) gl.glEnable(GL_RASTERIZER_DISCARD);
}

// The surface's level 0 (layer 0 of an array) on the copy read framebuffer.
void attach_source(const Surface* s) {
  // Anything but a 2D array is attached as a plain 2D texture, so other kinds leave the
  // framebuffer incomplete. texture_picture checks for that before it blits.
  const GlApi& gl = gl_api;
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, gpu_objects.copy_read_framebuffer);
  if (s->gl_target == GL_TEXTURE_2D_ARRAY)
    gl.glFramebufferTextureLayer(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, s->gl_texture, 0, 0);
  else
    gl.glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s->gl_texture, 0);
  gl.glReadBuffer(GL_COLOR_ATTACHMENT0);
}

// 3D textures are left out on purpose: trace_write_textures sends the small ones to
// small_texture_means instead.
bool is_layered(u32 target) {
  return target == GL_TEXTURE_CUBE_MAP || target == GL_TEXTURE_CUBE_MAP_ARRAY || target == GL_TEXTURE_2D_ARRAY;
}

// Prints mean and maximum per level, read straight from the texture rather than through a
// framebuffer, so depth formats work too. It binds the texture on the current unit, hence the unit
// reset at the end.
void level_statistics(const Surface* s) {
  const GlApi& gl = gl_api;
  const u32 sw = gpu_surface_scaled_width(s), sh = gpu_surface_scaled_height(s);
  // Above 4194304 texels in level 0 nothing is printed; at 16 bytes a texel that is already 64
  // MiB.
  if (u64{sw} * sh * s->depth > 0x400000) return;
  gl.glBindTexture(s->gl_target, s->gl_texture);
  // 1000 is GL's own default and stands if the query fails. Levels above the maximum are still
  // read, but marked, since sampling does not reach them.
  GLint max_level = 1000;
  gl.glGetTexParameteriv(s->gl_target, GL_TEXTURE_MAX_LEVEL, &max_level);
  const bool cube = s->gl_target == GL_TEXTURE_CUBE_MAP;
  for (u32 j = 0; j < s->levels && j < 16; j++) {
    // Sides halve per level and stop at 1: 16 x 4 at level 3 is 2 x 1, because 4 >> 3 is 0.
    const u32 w = sw >> j ? sw >> j : 1, h = sh >> j ? sh >> j : 1;
    const u32 layers = cube ? 6 : s->depth;
    // Zeroed, so a read that GL refuses prints zeros rather than leftover memory.
    float* texels = static_cast<float*>(std::calloc(size_t{w} * h * layers, 16));
    if (!texels) break;
    // GL reads a cube one face at a time, so a cube's numbers describe its +X face alone.
    const GLenum read_target = cube ? GL_TEXTURE_CUBE_MAP_POSITIVE_X : s->gl_target;
    const u64 count = cube ? u64{w} * h : u64{w} * h * layers;
    if (s->format.is_depth) {
      gl.glGetTexImage(read_target, static_cast<GLint>(j), GL_DEPTH_COMPONENT, GL_FLOAT, texels);
      // Each depth value d becomes (d, d, d, 1), back to front in place.
      for (u64 i = count; i-- > 0;) {
        // Depth arrives as one float per texel packed at the front of the buffer. Going from the
        // end, the writes at 4 * i and up never hit a depth still to be read.
        const float d = texels[i];
        texels[4 * i] = texels[4 * i + 1] = texels[4 * i + 2] = d;
        texels[4 * i + 3] = 1.0f;
      }
    } else {
      gl.glGetTexImage(read_target, static_cast<GLint>(j), GL_RGBA, GL_FLOAT, texels);
    }
    // Colour channels only; alpha is not counted. NaNs are left out of the sums but not of the
    // divisor: reds 1, NaN, 1, 2 give 4 / 4 = 1. The maximum starts at 0, so an all-negative level
    // prints 0.
    double sum[3] = {};
    float max = 0;
    bool nan = false;
    for (u64 i = 0; i < count; i++)
      for (int c = 0; c < 3; c++) {
        const float v = texels[4 * i + c];
        if (std::isnan(v)) {
          nan = true;
          continue;
        }
        sum[c] += v;
        if (v > max) max = v;
      }
    gpu_trace_printf("   mip %u%s: mean=(%.4g,%.4g,%.4g) max=%.4g%s\n", j,
                     max_level < static_cast<GLint>(j) ? " (past max level)" : "", sum[0] / count, sum[1] / count,
                     sum[2] / count, static_cast<double>(max), nan ? " NaN" : "");
    // Small arrays also get one line per layer, from the red channel of level 0 alone.
    if (j == 0 && s->gl_target == GL_TEXTURE_2D_ARRAY && layers <= 8) {
      const u64 per_layer = u64{w} * h;
      for (u32 l = 0; l < layers; l++) {
        double total = 0;
        float lo = 1e30f, hi = -1e30f;
        for (u64 i = 0; i < per_layer; i++) {
          // Layers lie one after another: with 4 x 4 layers, texel 3 of layer 2 is at float 4 * (2
          // * 16 + 3) = 140. A NaN makes the mean NaN but fails both comparisons, so min and max
          // ignore it.
          const float v = texels[4 * (l * per_layer + i)];
          total += v;
          if (v < lo) lo = v;
          if (v > hi) hi = v;
        }
        gpu_trace_printf("     layer %u: mean=%.4g min=%.4g max=%.4g\n", l, total / per_layer,
                         static_cast<double>(lo), static_cast<double>(hi));
      }
    }
    std::free(texels);
  }
  textures_reset_units();
}

// Reads level 0 through a framebuffer at its scaled size. The caller's limit of 4096 texels is on
// the unscaled size, so the buffer can be larger than that suggests.
void small_texture_means(Surface* s) {
  const u32 sw = gpu_surface_scaled_width(s), sh = gpu_surface_scaled_height(s);
  const u32 layers = s->gl_target == GL_TEXTURE_3D ? s->depth : 1;
  const u64 count = u64{sw} * sh * layers;
  float* texels = static_cast<float*>(std::malloc(count * 16));
  if (!texels) return;
  if (!trace_read_texture(s, sw, sh, layers, texels)) {
    gpu_trace_printf("   (not read: the driver refused it as a framebuffer)\n");
  } else {
    double mean[4] = {};
    for (u64 i = 0; i < count; i++)
      for (int c = 0; c < 4; c++) mean[c] += texels[4 * i + c];
    gpu_trace_printf("   texel0=(%.4g,%.4g,%.4g,%.4g) mean=(%.4g,%.4g,%.4g,%.4g)\n", static_cast<double>(texels[0]),
                     static_cast<double>(texels[1]), static_cast<double>(texels[2]), static_cast<double>(texels[3]),
                     mean[0] / count, mean[1] / count, mean[2] / count, mean[3] / count);
  }
  std::free(texels);
  textures_reset_units();
}

// A picture at most 512 on each side: blitted, or taken from level 0 by
// every step-th texel when that could not be done.
void texture_picture(i32 index, Surface* s) {
  const GlApi& gl = gl_api;
  const u32 sw = gpu_surface_scaled_width(s), sh = gpu_surface_scaled_height(s);
  // The step doubles until both sides fit: 1920 x 1080 ends at step 4 and 480 x 270. A side that
  // divides down to 0 becomes 1.
  u32 step = 1;
  while (sw / step > 512 || sh / step > 512) step *= 2;
  const u32 pw = sw / step ? sw / step : 1, ph = sh / step ? sh / step : 1;
  u8* picture = static_cast<u8*>(std::malloc(size_t{pw} * ph * 4));
  if (!picture) return;
  bool have = false;
  // Compressed formats cannot be framebuffer attachments, so they go straight to the read-back
  // below, where GL unpacks them to RGBA8.
  if (!s->format.compressed) {
    GLuint texture = 0, framebuffer = 0;
    gl.glGenTextures(1, &texture);
    gl.glBindTexture(GL_TEXTURE_2D, texture);
    gl.glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, static_cast<GLsizei>(pw), static_cast<GLsizei>(ph));
    gl.glGenFramebuffers(1, &framebuffer);
    attach_source(s);
    gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, framebuffer);
    gl.glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
    // Either side may be refused by the driver; `have` then stays false and the read-back gets its
    // turn.
    if (gl.glCheckFramebufferStatus(GL_READ_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE &&
        gl.glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) {
      blit_and_read(s, framebuffer, pw, ph, picture);
      have = true;
    }
    gl.glBindFramebuffer(GL_FRAMEBUFFER, gpu_objects.draw_framebuffer);
    gl.glDeleteFramebuffers(1, &framebuffer);
    gl.glDeleteTextures(1, &texture);
    gpu_state_invalidate();
    textures_reset_units();
  }
  // The size covers a single layer, so arrays are excluded here. The limit of 1048576 texels keeps
  // the temporary copy at 4 MiB or less.
  if (!have && s->gl_target == GL_TEXTURE_2D && u64{sw} * sh <= 0x100000) {
    const u64 size = u64{sw} * sh * 4;
    if (u8* level = static_cast<u8*>(std::malloc(size))) {
      gl.glBindTexture(GL_TEXTURE_2D, s->gl_texture);
      if (gl_get_texture_image(GL_TEXTURE_2D, GL_RGBA, GL_UNSIGNED_BYTE, size, level)) {
        // Picks texels without filtering: for 1024 x 1024 at step 2, picture texel (3, 1) comes
        // from level texel (6, 2), index 2 * 1024 + 6 = 2054.
        for (u32 y = 0; y < ph; y++)
          for (u32 x = 0; x < pw; x++)
            std::memcpy(picture + (size_t{y} * pw + x) * 4, level + (size_t{y} * step * sw + size_t{x} * step) * 4, 4);
        have = true;
      }
      std::free(level);
      textures_reset_units();
    }
  }
  if (have) {
    char path[160];
    // The name carries the unscaled size, which can differ from the picture's own. The index is
    // the one in the "tex #" record, so the two can be matched.
    std::snprintf(path, sizeof path, "%.63s/tex%03d_%llx_%ux%u_f%x%s.ppm", frame_trace.folder, index,
                  static_cast<ull>(s->gpu_address), s->width, s->height, s->format_key,
                  s->is_render_target ? "_rt" : "");
    gl_write_ppm_rgba(path, picture, pw, ph);
  }
  std::free(picture);
}

}  // namespace

void gpu_trace_thumbnail(Surface* s, char* name) {
  // Done before any early return; the framebuffer and colour mask changes below bypass the memo.
  gpu_state_invalidate();
  // Set first, so every early return leaves a valid answer for "no picture".
  std::snprintf(name, 32, "-");
  FrameTrace& ft = frame_trace;
  // An integer format cannot be blitted with filtering into RGBA8, and depth has no colour to
  // blit. The image limit counts files written, so unchanged thumbnails do not use it up.
  if (!s || s->format.is_depth || s->format.is_integer || ft.images >= trace_max_images) return;
  const GlApi& gl = gl_api;
  if (!thumbnail_texture) {
    gl.glGenTextures(1, &thumbnail_texture);
    gl.glBindTexture(GL_TEXTURE_2D, thumbnail_texture);
    gl.glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, trace_thumbnail_width, trace_thumbnail_height);
    gl.glGenFramebuffers(1, &thumbnail_framebuffer);
    gl.glBindFramebuffer(GL_FRAMEBUFFER, thumbnail_framebuffer);
    gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, thumbnail_texture, 0);
    textures_reset_units();
  }
  attach_source(s);
  blit_and_read(s, thumbnail_framebuffer, trace_thumbnail_width, trace_thumbnail_height, thumbnail_pixels);
  const u64 hash = gpu_hash64(thumbnail_pixels, sizeof thumbnail_pixels, 0);
  // The hash lives in the surface, so "no change" is measured against that same surface's last
  // thumbnail, not against the previous draw.
  if (hash == s->trace_thumbnail_hash) {
    std::snprintf(name, 32, "(no change)");
    return;
  }
  s->trace_thumbnail_hash = hash;
  char path[96];
  // The draw count must already be this draw's number when this is called: 42 gives "d0042.ppm".
  // The trace limit of 6000 fits four digits.
  std::snprintf(path, sizeof path, "%.63s/d%04d.ppm", ft.folder, ft.draws);
  gl_write_ppm_rgba(path, thumbnail_pixels, trace_thumbnail_width, trace_thumbnail_height);
  ft.images++;
  std::snprintf(name, 32, "d%04d.ppm", ft.draws);
}

void trace_write_textures() {
  FrameTrace& ft = frame_trace;
  for (i32 i = 0; i < ft.texture_count; i++) {
    Surface* s = ft.textures[i];
    // The slot is skipped, not closed up, so the other textures keep the numbers they were given.
    if (!s) continue;  // freed during the frame
    gpu_trace_printf("tex #%d %llx %ux%ux%u fmt=%x target=%x levels=%u rt=%d\n", i, static_cast<ull>(s->gpu_address),
                     s->width, s->height, s->depth, s->format_key, s->gl_target, s->levels, s->is_render_target);
    const FormatInfo& f = s->format;
    if (is_layered(s->gl_target) && !f.is_integer && !f.compressed) level_statistics(s);
    // Counted over all slices: 64 x 64 or 16 x 16 x 16 is just accepted.
    if ((s->gl_target == GL_TEXTURE_2D || s->gl_target == GL_TEXTURE_3D) && !f.is_depth && !f.is_integer &&
        !f.compressed && u64{s->width} * s->height * s->depth <= 4096)
      small_texture_means(s);
    // Compressed surfaces are let through here, unlike above, because texture_picture can read
    // back 2D ones.
    if ((s->gl_target == GL_TEXTURE_2D || s->gl_target == GL_TEXTURE_2D_ARRAY) && !f.is_depth && !f.is_integer)
      texture_picture(i, s);
  }
}

// Only a 3D texture moves on with the layer number; for other targets pass 1, as
// small_texture_means does. `out` needs w * h * layers * 4 floats.
i32 trace_read_texture(Surface* s, u32 w, u32 h, u32 layers, float* out) {
  const GlApi& gl = gl_api;
  const size_t layer_floats = size_t{w} * h * 4;
  // If a layer is refused, it and the ones after it stay zero, while earlier ones keep what was
  // read.
  std::memset(out, 0, layer_floats * layers * sizeof(float));
  GLuint framebuffer = 0;
  gl.glGenFramebuffers(1, &framebuffer);
  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffer);
  i32 ok = 1;
  for (u32 l = 0; l < layers && ok; l++) {
    if (s->gl_target == GL_TEXTURE_3D)
      gl.glFramebufferTextureLayer(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, s->gl_texture, 0, static_cast<GLint>(l));
    else
      gl.glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, s->gl_texture, 0);
    gl.glReadBuffer(GL_COLOR_ATTACHMENT0);
    if (gl.glCheckFramebufferStatus(GL_READ_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
      ok = 0;
      break;
    }
    gl.glPixelStorei(GL_PACK_ALIGNMENT, 4);
    // For 8 x 8 slices a layer is 256 floats, so slice 2 starts at float 512. RGBA float rows are
    // multiples of 16 bytes, so the alignment of 4 adds no padding.
    gl.glReadPixels(0, 0, static_cast<GLsizei>(w), static_cast<GLsizei>(h), GL_RGBA, GL_FLOAT, out + l * layer_floats);
  }
  gl.glBindFramebuffer(GL_FRAMEBUFFER, gpu_objects.draw_framebuffer);
  gl.glDeleteFramebuffers(1, &framebuffer);
  gpu_state_invalidate();
  textures_reset_units();
  return ok;
}

// The caller binds the texture first and resets the units afterwards. `out` is zeroed for its full
// `size` even when the call is then refused.
i32 gl_get_texture_image(u32 target, u32 format, u32 type, u64 size, void* out) {
  if (!get_n_tex_image_looked_up) {
    get_n_tex_image_looked_up = 1;
    // Mesa's loader answers the core name with a stub that writes nothing;
    // the robustness extension's name reaches the real function. The call
    // queue has its wrapper under the core name.
    const char* name =
        !glq_is_active() && gl_has_extension("GL_ARB_robustness") ? "glGetnTexImageARB" : "glGetnTexImage";
    get_n_tex_image = reinterpret_cast<PFNGLGETNTEXIMAGEPROC>(glq_get_proc_address(name));
  }
  std::memset(out, 0, size);
  // GL takes the size as a signed 32-bit number, so a larger one would not survive the cast.
  if (!get_n_tex_image || size > 0x7FFFFFFF) return 0;
  // Clears errors left by earlier calls, so that the check at the end speaks for this read. The
  // bound stops a driver that keeps reporting errors from hanging the loop.
  for (int i = 0; i < 32 && gl_api.glGetError() != GL_NO_ERROR; i++) {
  }
  // GL checks the image against this size and raises an error instead of writing past the buffer.
  get_n_tex_image(target, 0, format, type, static_cast<GLsizei>(size), out);
  return gl_api.glGetError() == GL_NO_ERROR;
}

void gl_write_ppm_rgba(const char* path, const u8* pixels, u32 w, u32 h) {
  // The row is made before the file, so a failed allocation leaves no file.
  u8* row = static_cast<u8*>(std::malloc(size_t{w} * 6 + 1));
  // The extra byte in the request keeps a width of 0 from looking like a failed allocation.
  // Failures here and at the open are silent.
  if (!row) return;
  FILE* f = std::fopen(path, "wb");
  if (!f) {
    std::free(row);
    return;
  }
  std::fprintf(f, "P6\n%u %u\n255\n", 2 * w, h);
  // Rows go out in the order given, so row 0, which GL read-backs put at y = 0, is the top of the
  // picture.
  for (u32 y = 0; y < h; y++) {
    const u8* p = pixels + size_t{y} * w * 4;
    for (u32 x = 0; x < w; x++) {
      std::memcpy(row + 3 * x, p + 4 * x, 3);
      // Alpha is repeated three times to make grey, w pixels to the right: at w = 256, the alpha
      // of x = 10 goes to byte 3 * 266 = 798 of a 1536-byte row.
      std::memset(row + 3 * (w + x), p[4 * x + 3], 3);
    }
    std::fwrite(row, 1, size_t{w} * 6, f);
  }
  std::fclose(f);
  std::free(row);
}
