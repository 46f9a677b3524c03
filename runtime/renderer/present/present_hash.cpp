/*
 * Reads the image shown last back from the GPU and reduces it to a 64-bit hash, with an optional
 * PPM copy. gpu_present_hash picks the size, reads the texture into zeroed memory and walks the
 * rows from the top of the picture down, so the same picture hashes alike whichever way its rows
 * are stored. It needs the GL context and leaves framebuffer 0 bound.
 */
#include "renderer/present/present_hash.h"

#include <GL/glcorearb.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "gl/gl_api.h"
#include "host/log.h"
#include "renderer/cache/render_scale.h"
#include "renderer/present/capture.h"
#include "renderer/present/present.h"

namespace {

// The index counts from the top of the picture: at height 720, index 0 is row 0 when the lowest
// row comes first, else row 719.
const u8* row_at(const u8* rgba, u32 width, u32 height, u32 index, i32 lowest_first) {
  const u32 row = lowest_first ? index : height - 1 - index;
  return rgba + size_t{row} * width * 4;
}

// The texture's level 0 into `out`; left as it is (zeros) when the texture
// cannot be attached.
void read_texture(u32 texture, u32 width, u32 height, u8* out) {
  const GlApi& gl = gl_api;
  GLuint framebuffer = 0;
  gl.glGenFramebuffers(1, &framebuffer);
  gl.glBindFramebuffer(GL_FRAMEBUFFER, framebuffer);
  gl.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);
  if (gl.glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE) {
    gl.glReadBuffer(GL_COLOR_ATTACHMENT0);
    // With a pack buffer bound, GL would take the pointer as an offset into it.
    gl.glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    gl.glPixelStorei(GL_PACK_ALIGNMENT, 1);
    gl.glReadPixels(0, 0, static_cast<GLsizei>(width), static_cast<GLsizei>(height), GL_RGBA, GL_UNSIGNED_BYTE, out);
    gl.glPixelStorei(GL_PACK_ALIGNMENT, 4);
  }
  gl.glBindFramebuffer(GL_FRAMEBUFFER, 0);
  gl.glDeleteFramebuffers(1, &framebuffer);
}

}  // namespace

u64 gpu_image_hash(const u8* rgba, u32 width, u32 height, i32 lowest_first) {
  u64 h = gpu_present_hash_basis;
  for (u32 y = 0; y < height; y++) {
    const u8* p = row_at(rgba, width, height, y, lowest_first);
    for (u32 x = 0; x < width; x++, p += 4) {
      // Alpha is replaced by 255, so it never affects the hash: the pixel 10, 20, 30 becomes
      // 0xFF1E140A. The size is not mixed in, and an empty image returns the basis.
      const u32 v = u32{p[0]} | u32{p[1]} << 8 | u32{p[2]} << 16 | 0xFF000000u;
      h = (h ^ v) * 0x100000001B3ull;
    }
  }
  return h;
}

i32 gpu_image_write_ppm(const char* path, const u8* rgba, u32 width, u32 height, i32 lowest_first) {
  FILE* f = std::fopen(path, "wb");
  if (!f) return 0;
  std::fprintf(f, "P6\n%u %u\n255\n", width, height);
  std::vector<u8> line(size_t{width} * 3);
  bool ok = true;
  for (u32 y = 0; y < height && ok; y++) {
    const u8* p = row_at(rgba, width, height, y, lowest_first);
    for (u32 x = 0; x < width; x++) {
      line[x * 3] = p[x * 4];
      line[x * 3 + 1] = p[x * 4 + 1];
      line[x * 3 + 2] = p[x * 4 + 2];
    }
    ok = std::fwrite(line.data(), 1, line.size(), f) == line.size();
  }
  // fclose runs even after a short write, and its own failure counts too, since buffered data may
  // fail only then.
  return std::fclose(f) == 0 && ok ? 1 : 0;
}

void gpu_present_hash_size(u32* width, u32* height) {
  if (!last_present.width || !last_present.height) {
    *width = gpu_present_hash_empty_width;
    *height = gpu_present_hash_empty_height;
    return;
  }
  // A render target's storage is at the scale; a CPU image's is not.
  *width = last_present_from_rt ? static_cast<u32>(gpu_scaled_size(last_present.width)) : last_present.width;
  *height = last_present_from_rt ? static_cast<u32>(gpu_scaled_size(last_present.height)) : last_present.height;
}

u64 gpu_present_hash(const char* name) {
  u32 width = 0, height = 0;
  gpu_present_hash_size(&width, &height);
  // Zeroed memory gives a repeatable black image when there is no texture or it cannot be read.
  u8* pixels = static_cast<u8*>(std::calloc(size_t{width} * height, 4));
  if (!pixels) {
    log_printf(0, "gpu: no memory for the %ux%u capture; its hash is 0\n", width, height);
    return 0;
  }
  if (last_present.texture) read_texture(last_present.texture, width, height, pixels);
  const i32 lowest_first = last_present.flip ? 1 : 0;
  const u64 h = gpu_image_hash(pixels, width, height, lowest_first);
  if (name) {
    char path[300];
    // A path that would be cut short is not written at all; the hash is returned either way.
    if (std::snprintf(path, sizeof path, "%s.ppm", name) < static_cast<int>(sizeof path))
      gpu_image_write_ppm(path, pixels, width, height, lowest_first);
  }
  std::free(pixels);
  return h;
}
