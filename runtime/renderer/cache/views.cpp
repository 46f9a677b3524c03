/*
 * Makes the GL textures that stand in for a surface's own when a shader can't use that one
 * directly: views under another target, black or colour-table placeholders, and depth copies for
 * shadow samplers. Each is made on first request and kept, in the surface record or in the tables
 * below, so later calls mostly return a stored name. Code that binds a texture here ends with
 * textures_reset_units, because the binding changed behind the memo of the texture units. The last
 * functions answer which format, level and class an image binding takes.
 */
#include "renderer/cache/views.h"

#include <GL/glcorearb.h>

#include <cmath>
#include <cstdlib>
#include <vector>

#include "gl/gl_api.h"
#include "host/log.h"
#include "renderer/cache/cache.h"
#include "renderer/cache/counters.h"
#include "renderer/cache/gl_shared.h"
#include "renderer/cache/surface.h"
#include "renderer/glq/glq.h"

namespace {

// Indexed by placeholder_index; 0 means not made yet.
u32 placeholders[4] = {};  // 2D, 2D array, cube, cube array
// One finished table, identified by its edge length and curve and shared by all textures that need
// that pair.
struct LutPlaceholder {
  u32 n;
  i32 linear;
  u32 texture;
};
std::vector<LutPlaceholder> luts;
// Remembers which addresses were logged, nothing more; once eight are held, further ones get their
// table without a log line.
u64 lut_addresses[8];
u32 lut_address_count = 0;
u32 view_failures = 0;
u32 depth_copies_logged = 0;
i32 lut_linear = -1;

// A 3D target gives -1 and so no placeholder here; textures_lut_placeholder makes those.
i32 placeholder_index(u32 target) {
  switch (target) {
    case GL_TEXTURE_2D: return 0;
    case GL_TEXTURE_2D_ARRAY: return 1;
    case GL_TEXTURE_CUBE_MAP: return 2;
    case GL_TEXTURE_CUBE_MAP_ARRAY: return 3;
    default: return -1;
  }
}

// Not in the GlApi table: looked up on first use.
void level_size(GLint* w, GLint* h) {
  // Measures level 0 of whatever is bound to GL_TEXTURE_2D. Without the entry point w and h stay
  // untouched, so the caller must set them first.
  static PFNGLGETTEXLEVELPARAMETERIVPROC fn = nullptr;
  if (!fn) fn = reinterpret_cast<PFNGLGETTEXLEVELPARAMETERIVPROC>(glq_get_proc_address("glGetTexLevelParameteriv"));
  if (!fn) return;
  fn(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, w);
  fn(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, h);
}

// The standard sRGB curve, straight near black and a power above it: 0.5 gives about 0.214.
float srgb_to_linear(float c) { return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f); }

}  // namespace

// Returns a texture that shares the surface's storage under another target, or 0 when that can't
// be done. A surface holds one view at a time, so asking for a different target replaces the last
// one, and a name returned earlier must not be kept.
u32 textures_view(Surface* s, u32 target) {
  if (!gpu_optional.texture_view || !s) return 0;
  if (s->view_texture && s->view_target == target) return s->view_texture;
  if (!s->format.gl_format && !s->format.compressed) return 0;
  u32 layers = 0;
  // Layers the storage offers; a 3D texture gives 0 and gets no view.
  const u32 source_layers = s->gl_target == GL_TEXTURE_2D         ? 1
                            : s->gl_target == GL_TEXTURE_CUBE_MAP ? 6
                            : (s->gl_target == GL_TEXTURE_2D_ARRAY || s->gl_target == GL_TEXTURE_CUBE_MAP_ARRAY)
                                ? s->depth
                                : 0;
  if (!source_layers) return 0;
  // A 2D view shows layer 0 alone. Cube views need six layers and a cube array takes whole cubes:
  // 13 layers give 13 / 6 * 6 = 12.
  if (target == GL_TEXTURE_2D) layers = 1;
  else if (target == GL_TEXTURE_2D_ARRAY) layers = source_layers;
  else if (target == GL_TEXTURE_CUBE_MAP && source_layers >= 6) layers = 6;
  else if (target == GL_TEXTURE_CUBE_MAP_ARRAY && source_layers >= 6) layers = source_layers / 6 * 6;
  if (!layers) return 0;
  const GlApi& gl = gl_api;
  if (s->view_texture) {
    gl.glDeleteTextures(1, &s->view_texture);
    s->view_texture = 0;
    // A remembered framebuffer may still refer to the deleted name.
    gpu_surface_fbo_memo_invalidate();
    // The name may come back for the new view: no unit memo may keep it.
    textures_reset_units();
  }
  // Empties the error queue so that the check after the call sees its own error and not an older
  // one. The limit of 8 ends the loop even if GL goes on reporting errors.
  i32 cleared = 0;
  while (cleared < 8 && gl.glGetError() != GL_NO_ERROR) cleared++;
  // The name must not be bound before the view call: glTextureView takes a generated name that has
  // no target yet.
  GLuint name = 0;
  gl.glGenTextures(1, &name);
  gpu_optional.texture_view(name, target, s->gl_texture, s->format.internal_format, 0, s->levels, 0, layers);
  const GLenum error = gl.glGetError();
  if (error != GL_NO_ERROR) {
    if (view_failures < 8) {
      view_failures++;
      log_printf(0, "gpu: texture view failed (%x -> %x, %ux%u, fmt %x, levels %u, layers %u, GL error %x; cleared %d prior errors)\n",
                 s->gl_target, target, s->width, s->height, s->format.internal_format, s->levels, layers, error, cleared);
    }
    // Nothing is stored on failure, so the next request tries again.
    gl.glDeleteTextures(1, &name);
    return 0;
  }
  s->view_texture = name;
  s->view_target = target;
  // A new texture object starts with the identity swizzle, and the record has to match it.
  s->view_swizzle[0] = GL_RED;
  s->view_swizzle[1] = GL_GREEN;
  s->view_swizzle[2] = GL_BLUE;
  s->view_swizzle[3] = GL_ALPHA;
  renderer_counters.texture_views++;
  return name;
}

// A single texel with all channels 0, made once per target. An unsupported target returns 0.
u32 textures_placeholder(u32 target) {
  const i32 i = placeholder_index(target);
  if (i < 0) return 0;
  if (placeholders[i]) return placeholders[i];
  const GlApi& gl = gl_api;
  gl.glGenTextures(1, &placeholders[i]);
  gl.glBindTexture(target, placeholders[i]);
  // Enough for the largest case: one RGBA8 texel for each of six cube faces.
  const u32 zero[6] = {};
  gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  if (target == GL_TEXTURE_2D) {
    gl.glTexStorage2D(target, 1, GL_RGBA8, 1, 1);
    gl.glTexSubImage2D(target, 0, 0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, zero);
  } else if (target == GL_TEXTURE_CUBE_MAP) {
    // One storage call covers all six faces, but each face is filled through its own target.
    gl.glTexStorage2D(target, 1, GL_RGBA8, 1, 1);
    for (u32 f = 0; f < 6; f++)
      gl.glTexSubImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X + f, 0, 0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, zero);
  } else {
    // A cube array counts layers in faces, so its smallest size is 6.
    const GLsizei layers = target == GL_TEXTURE_2D_ARRAY ? 1 : 6;
    gl.glTexStorage3D(target, 1, GL_RGBA8, 1, 1, layers);
    gl.glTexSubImage3D(target, 0, 0, 0, 0, 1, 1, layers, GL_RGBA, GL_UNSIGNED_BYTE, zero);
  }
  gl.glTexParameteri(target, GL_TEXTURE_MAX_LEVEL, 0);
  // The new texture now sits on the active unit; a memo that still named the old one could make a
  // later draw skip a bind it needs.
  textures_reset_units();
  return placeholders[i];
}

// Gives a 3D texture without data a table that maps each colour to itself, or to its linear value
// when ABL_LUT_LINEAR is set and the format is one of three float ones. A null tex gets the
// 32-wide identity table.
u32 textures_lut_placeholder(const Surface* tex) {
  if (lut_linear < 0) lut_linear = std::getenv("ABL_LUT_LINEAR") ? 1 : 0;
  const u32 f = tex ? tex->format.internal_format : 0;
  const i32 linear = lut_linear && tex && (f == GL_R11F_G11F_B10F || f == GL_RGBA16F || f == GL_RGBA32F);
  // The texture's own size counts if it is a cube of 2 to 64; 64x64x32 falls back to 32. Leaving
  // out 1 also keeps the division by n - 1 below from being by zero.
  const u32 n = tex && tex->width > 1 && tex->width <= 64 && tex->width == tex->height && tex->width == tex->depth
                    ? tex->width
                    : 32;
  const u64 address = tex ? tex->gpu_address : 0;
  bool seen = false;
  for (u32 i = 0; i < lut_address_count; i++) seen |= lut_addresses[i] == address;
  if (!seen && lut_address_count < 8) {
    lut_addresses[lut_address_count++] = address;
    log_printf(1, "gpu: 3D texture (color LUT) %ux%ux%u at %llx (fmt %x) has no data: using a %s LUT (ABL_LUT_LINEAR=1: sRGB->linear)\n",
               tex ? tex->width : 0, tex ? tex->height : 0, tex ? tex->depth : 0,
               static_cast<unsigned long long>(address), tex ? tex->format_key : 0,
               linear ? "neutral sRGB->linear" : "identity");
  }
  for (const LutPlaceholder& l : luts)
    if (l.n == n && l.linear == linear) return l.texture;
  std::vector<float> texels(size_t{n} * n * n * 4);
  for (u32 b = 0; b < n; b++)
    for (u32 g = 0; g < n; g++)
      for (u32 r = 0; r < n; r++) {
        // Red runs fastest, then green, then blue: with n = 32, r = 1, g = 2, b = 3 the texel is
        // (3 * 32 + 2) * 32 + 1 = 3137.
        float* t = &texels[((size_t{b} * n + g) * n + r) * 4];
        // Dividing by n - 1 puts exactly 0 and 1 on the first and last texel, so the table spans
        // the full range.
        const float c[3] = {static_cast<float>(r) / static_cast<float>(n - 1),
                            static_cast<float>(g) / static_cast<float>(n - 1),
                            static_cast<float>(b) / static_cast<float>(n - 1)};
        for (int i = 0; i < 3; i++) t[i] = linear ? srgb_to_linear(c[i]) : c[i];
        t[3] = 1.0f;
      }
  const GlApi& gl = gl_api;
  GLuint name = 0;
  gl.glGenTextures(1, &name);
  gl.glBindTexture(GL_TEXTURE_3D, name);
  gl.glTexStorage3D(GL_TEXTURE_3D, 1, GL_RGBA16F, static_cast<GLsizei>(n), static_cast<GLsizei>(n),
                    static_cast<GLsizei>(n));
  gl.glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAX_LEVEL, 0);
  gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  gl.glTexSubImage3D(GL_TEXTURE_3D, 0, 0, 0, 0, static_cast<GLsizei>(n), static_cast<GLsizei>(n),
                     static_cast<GLsizei>(n), GL_RGBA, GL_FLOAT, texels.data());
  textures_reset_units();
  luts.push_back({n, linear, name});
  return name;
}

// Depth comparison works on depth formats, so a single-channel colour texture is read back to the
// CPU and uploaded again as 32-bit float depth. Returns 0 if the surface doesn't qualify. State 2
// is a lasting refusal, tested before anything else is tried.
u32 gpu_shadow_depth_copy(Surface* s) {
  const u32 f = s->format.internal_format;
  if (s->gl_target != GL_TEXTURE_2D || (f != GL_R32F && f != GL_R16F && f != GL_R16) || s->format.is_depth ||
      s->format.is_integer || s->format.compressed || s->depth_copy_state == 2)
    return 0;
  // The readback makes the CPU wait for the GPU, and a render target may change often. 512x512 is
  // exactly 262144 and still passes; anything larger is refused for good.
  if (s->is_render_target && u64{s->width} * s->height > 262144) {
    s->depth_copy_state = 2;
    return 0;
  }
  // The copy is current while both stamps match; a change in either the content hash or the write
  // count rebuilds it.
  if (s->depth_copy && s->content_hash == s->depth_copy_hash && s->write_count == s->depth_copy_write_count)
    return s->depth_copy;
  const GlApi& gl = gl_api;
  // The stored level, which a render scale makes larger than the guest size.
  GLint w = 0, h = 0;
  gl.glBindTexture(GL_TEXTURE_2D, s->gl_texture);
  level_size(&w, &h);
  // Reached when the size query had no entry point or gave nothing: the size is then worked out
  // from the record.
  if (w <= 0 || h <= 0) {
    w = static_cast<GLint>(gpu_surface_scaled_width(s));
    h = static_cast<GLint>(gpu_surface_scaled_height(s));
  }
  std::vector<float> values;
  try {
    values.resize(size_t(std::max(w, 1)) * size_t(std::max(h, 1)));
  } catch (const std::bad_alloc&) {
    s->depth_copy_state = 2;
    return 0;
  }
  gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
  gl.glGetTexImage(GL_TEXTURE_2D, 0, GL_RED, GL_FLOAT, values.data());
  // Brings values into the depth range: 1.7 becomes 1, -0.2 becomes 0, and NaN becomes 0.
  for (float& v : values) v = std::isnan(v) ? 0.0f : std::fmin(std::fmax(v, 0.0f), 1.0f);
  // The storage is made once and can't be resized, so a refresh relies on the source level keeping
  // its size for as long as the copy exists.
  if (!s->depth_copy) {
    gl.glGenTextures(1, &s->depth_copy);
    gl.glBindTexture(GL_TEXTURE_2D, s->depth_copy);
    gl.glTexStorage2D(GL_TEXTURE_2D, 1, GL_DEPTH_COMPONENT32F, std::max(w, 1), std::max(h, 1));
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
  }
  // On a refresh the source texture is still bound from the readback, and the upload would
  // otherwise go into it.
  gl.glBindTexture(GL_TEXTURE_2D, s->depth_copy);
  gl.glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  gl.glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  gl.glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, std::max(w, 1), std::max(h, 1), GL_DEPTH_COMPONENT, GL_FLOAT,
                     values.data());
  textures_reset_units();
  // Stamped after the upload with the values the next call compares.
  s->depth_copy_hash = s->content_hash;
  s->depth_copy_write_count = s->write_count;
  s->depth_copy_state = 1;
  if (depth_copies_logged < 4) {
    depth_copies_logged++;
    log_printf(1, "gpu: %ux%u %s %s read by a shadow sampler: using a depth copy\n", s->width, s->height,
               f == GL_R32F ? "R32F" : "R16", s->is_render_target ? "render target" : "texture");
  }
  return s->depth_copy;
}

// The format to bind an image unit with, or 0 if it can't be one. sRGB is not an image format, so
// those texels are accessed as plain RGBA8 with no curve applied.
u32 textures_image_format(u32 f) {
  switch (f) {
    case GL_RGBA8: case GL_RGB10_A2: case GL_RGBA16: case GL_R8: case GL_R16: case GL_RG8: case GL_RG16:
    case GL_R16F: case GL_R32F: case GL_RG16F: case GL_RG32F: case GL_R8I: case GL_R8UI: case GL_R16I:
    case GL_R16UI: case GL_R32I: case GL_R32UI: case GL_RG8I: case GL_RG8UI: case GL_RG16I: case GL_RG16UI:
    case GL_RG32I: case GL_RG32UI: case GL_RGBA32F: case GL_RGBA16F: case GL_R11F_G11F_B10F: case GL_RGBA32UI:
    case GL_RGBA16UI: case GL_RGBA8UI: case GL_RGBA32I: case GL_RGBA16I: case GL_RGBA8I: case GL_R8_SNORM:
    case GL_RG8_SNORM: case GL_RGBA8_SNORM: case GL_R16_SNORM: case GL_RG16_SNORM: case GL_RGBA16_SNORM:
    case GL_RGB10_A2UI:
      return f;
    case GL_SRGB8_ALPHA8: return GL_RGBA8;
    default: return 0;
  }
}

// The level comes from the low four bits of word 7. One the surface lacks falls back to 0: with 3
// levels, 2 is kept and 3 gives 0. Both switches are read on every call, unlike the cached ones
// above.
u32 textures_image_level(const u32 tic_words[8], const Surface* s) {
  const u32 level = tic_words[7] & 0xF;
  if (!level || !s || level >= s->levels || std::getenv("ABL_NO_IMG_LEVEL")) return 0;
  if (std::getenv("ABL_IMG_LEVEL_2D_ONLY") && s->gl_target != GL_TEXTURE_2D) return 0;
  return level;
}

// Groups formats by how a channel is stored: 1 for half floats, 2 for 8-bit and 3 for 16-bit
// unsigned normalized, 0 for the rest, signed normalized included.
u32 textures_image_class(u32 f) {
  switch (f) {
    case GL_RGBA8: case GL_R8: case GL_RG8: case GL_SRGB8_ALPHA8: return 2;
    case GL_RGBA16: case GL_R16: case GL_RG16: return 3;
    case GL_R16F: case GL_RG16F: case GL_RGBA16F: return 1;
    default: return 0;
  }
}

// Needs a current GL context if anything was made. Views and depth copies stay, since their names
// are held in the surface records.
void textures_views_reset_for_test() {
  for (u32& p : placeholders)
    if (p) {
      gl_api.glDeleteTextures(1, &p);
      p = 0;
    }
  for (LutPlaceholder& l : luts) gl_api.glDeleteTextures(1, &l.texture);
  luts.clear();
  lut_address_count = view_failures = depth_copies_logged = 0;
  lut_linear = -1;
}
