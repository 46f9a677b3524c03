// Textures derived from render targets: the width rule and the cropped copy.
#include <GL/glcorearb.h>

#include <algorithm>
#include <cstdlib>

#include "gl/gl_api.h"
#include "host/log.h"
#include "renderer/cache/gl_shared.h"
#include "renderer/cache/textures.h"

namespace {
u32 crops_logged = 0;
}

i32 gpu_rt_width_compatible(const Surface* s, u32 width) {
  if (width == s->width) return 1;
  if (width > s->width) return 0;
  const u32 t = s->format.block_bytes ? std::max(64u / s->format.block_bytes, 1u) : 16;
  return (s->width + t - 1) / t == (width + t - 1) / t;
}

Surface* gpu_rt_crop_view(Surface* base, u32 width, u32 height) {
  // Read on every call, so a bug hunt can switch it while the game runs.
  if (!gpu_optional.copy_image_sub_data || std::getenv("ABL_NO_RTCROP")) return base;
  Surface* c = base->crop_copy;
  if (c && (c->width != width || c->height != height)) {
    if (c->gl_texture) gl_api.glDeleteTextures(1, &c->gl_texture);
    if (c->view_texture) gl_api.glDeleteTextures(1, &c->view_texture);
    std::free(c);
    c = base->crop_copy = nullptr;
  }
  if (!c) {
    c = static_cast<Surface*>(std::calloc(1, sizeof(Surface)));
    if (!c) fatal_error("Out of memory for a cropped copy (%ux%u).", width, height);
    *c = {};
    c->gpu_address = base->gpu_address;
    c->width = width;
    c->height = height;
    c->depth = 1;
    c->levels = 1;
    c->gl_target = GL_TEXTURE_2D;
    c->format = base->format;
    c->format_key = base->format_key;
    c->scale = base->scale;
    c->block_linear = base->block_linear;
    c->block_height_log2 = base->block_height_log2;
    c->swizzle[0] = GL_RED;
    c->swizzle[1] = GL_GREEN;
    c->swizzle[2] = GL_BLUE;
    c->swizzle[3] = GL_ALPHA;
    c->source_write_count = ~0u;
    const GlApi& gl = gl_api;
    gl.glGenTextures(1, &c->gl_texture);
    if (!c->gl_texture) fatal_error("The graphics driver gave no texture name for a %ux%u copy.", width, height);
    gl.glBindTexture(GL_TEXTURE_2D, c->gl_texture);
    gl.glTexStorage2D(GL_TEXTURE_2D, 1, base->format.internal_format,
                      static_cast<GLsizei>(gpu_scale_dim(width, base->scale)),
                      static_cast<GLsizei>(gpu_scale_dim(height, base->scale)));
    gl.glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAX_LEVEL, 0);
    base->crop_copy = c;
    surface_table.surface_epoch++;
    if (crops_logged < 10) {
      crops_logged++;
      log_printf(1, "gpu: %ux%u texture reads the %ux%u render target (%llx): only that region is used\n", width, height,
                 base->width, base->height, static_cast<unsigned long long>(base->gpu_address));
    }
  }
  if (c->source_write_count != base->write_count) {
    gpu_optional.copy_image_sub_data(base->gl_texture, GL_TEXTURE_2D, 0, 0, 0, 0, c->gl_texture, GL_TEXTURE_2D, 0, 0,
                                     0, 0, static_cast<GLsizei>(gpu_scale_dim(width, base->scale)),
                                     static_cast<GLsizei>(gpu_scale_dim(height, base->scale)), 1);
    c->source_write_count = base->write_count;
  }
  c->used_frame = surface_table.frame_counter;
  return c;
}
