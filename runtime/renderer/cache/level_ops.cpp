/*
 * Moves texels with two scratch framebuffers from gpu_objects, one for reading and one for
 * drawing. gpu_attach_level hides how 2D, cube and layered textures are attached; gpu_blit_level
 * builds on it, and the mip and copy functions call gpu_blit_level when blits are chosen. Each
 * blit detaches its textures again, so the scratch framebuffers hold nothing between calls.
 */
#include "renderer/cache/level_ops.h"

#include <algorithm>

#include "gl/gl_api.h"
#include "renderer/cache/gl_shared.h"

void gpu_attach_level(GLenum framebuffer_target, GLuint texture, GLenum target, i32 level, i32 layer) {
  const GlApi& gl = gl_api;
  // Texture 0 comes here whatever the target, because detaching needs no layer or face. A 2D
  // texture ignores layer.
  if (texture == 0 || target == GL_TEXTURE_2D) {
    gl.glFramebufferTexture2D(framebuffer_target, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, level);
  } else if (target == GL_TEXTURE_CUBE_MAP) {
    // The six face enums are consecutive, so layer is the face index: 0 is positive X, 2 is
    // positive Y, 5 is negative Z.
    gl.glFramebufferTexture2D(framebuffer_target, GL_COLOR_ATTACHMENT0,
                              static_cast<GLenum>(GL_TEXTURE_CUBE_MAP_POSITIVE_X + layer), texture, level);
  } else {
    gl.glFramebufferTextureLayer(framebuffer_target, GL_COLOR_ATTACHMENT0, texture, level, layer);
  }
}

void gpu_blit_level(GLuint source, GLenum source_target, i32 source_level, i32 source_layer, i32 source_width,
                    i32 source_height, GLuint destination, GLenum destination_target, i32 destination_level,
                    i32 destination_layer, i32 destination_width, i32 destination_height, GLenum filter) {
  const GlApi& gl = gl_api;
  // The scissor test clips blits and framebuffer sRGB changes how they convert colours, so both
  // are saved here and switched off for the copy.
  const GLboolean scissor = gl.glIsEnabled(GL_SCISSOR_TEST);
  const GLboolean srgb = gl.glIsEnabled(GL_FRAMEBUFFER_SRGB);
  // The query returns draw buffer 0's mask, which is also the only one changed below.
  GLint mask[4] = {1, 1, 1, 1};
  gl.glGetIntegerv(GL_COLOR_WRITEMASK, mask);
  gl.glDisable(GL_SCISSOR_TEST);
  gl.glDisable(GL_FRAMEBUFFER_SRGB);
  gl.glColorMaski(0, GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);

  gl.glBindFramebuffer(GL_READ_FRAMEBUFFER, gpu_objects.copy_read_framebuffer);
  gpu_attach_level(GL_READ_FRAMEBUFFER, source, source_target, source_level, source_layer);
  gl.glReadBuffer(GL_COLOR_ATTACHMENT0);
  gl.glBindFramebuffer(GL_DRAW_FRAMEBUFFER, gpu_objects.copy_draw_framebuffer);
  gpu_attach_level(GL_DRAW_FRAMEBUFFER, destination, destination_target, destination_level, destination_layer);
  const GLenum draw_buffer = GL_COLOR_ATTACHMENT0;
  gl.glDrawBuffers(1, &draw_buffer);
  gl.glBlitFramebuffer(0, 0, source_width, source_height, 0, 0, destination_width, destination_height,
                       GL_COLOR_BUFFER_BIT, filter);

  // The textures must not stay attached: GL keeps a deleted texture's storage alive while an
  // unbound framebuffer still refers to it.
  gl.glFramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
  gl.glFramebufferTexture2D(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, 0, 0);
  // GL_FRAMEBUFFER sets the read and the draw binding together, so neither scratch framebuffer
  // stays bound.
  gl.glBindFramebuffer(GL_FRAMEBUFFER, gpu_objects.draw_framebuffer);
  if (scissor) gl.glEnable(GL_SCISSOR_TEST);
  if (srgb) gl.glEnable(GL_FRAMEBUFFER_SRGB);
  gl.glColorMaski(0, mask[0] != 0, mask[1] != 0, mask[2] != 0, mask[3] != 0);
}

void gpu_generate_mips(GLuint texture, GLenum target, i32 base_level, i32 levels, i32 layers, i32 width,
                       i32 height) {
  const GlApi& gl = gl_api;
  if (!mipgen_by_blit) {
    gl.glBindTexture(target, texture);
    // glGenerateMipmap reads the base level and fills up to the maximum level. With base_level 2
    // and levels 5, level 2 is the source and 3 and 4 are written; the base then returns to 0 so
    // that sampling sees the lower levels again.
    gl.glTexParameteri(target, GL_TEXTURE_BASE_LEVEL, base_level);
    gl.glTexParameteri(target, GL_TEXTURE_MAX_LEVEL, levels - 1);
    gl.glGenerateMipmap(target);
    gl.glTexParameteri(target, GL_TEXTURE_BASE_LEVEL, 0);
    return;
  }
  const i32 n = target == GL_TEXTURE_CUBE_MAP ? 6 : target == GL_TEXTURE_2D ? 1 : layers;
  // Each level is made from the one just written, so the order must ascend. A 64 x 16 texture
  // gives 32 x 8, 16 x 4, 8 x 2, 4 x 1, 2 x 1 and 1 x 1; the clamp keeps the short side at 1 once
  // the shift reaches 0. Nothing is blitted when the base is already the last level.
  for (i32 l = base_level; l + 1 < levels; l++) {
    for (i32 i = 0; i < n; i++) {
      gpu_blit_level(texture, target, l, i, std::max(1, width >> l), std::max(1, height >> l), texture, target,
                     l + 1, i, std::max(1, width >> (l + 1)), std::max(1, height >> (l + 1)), GL_LINEAR);
    }
  }
  // The blits never change the base level, so only the upper limit needs setting. As on the driver
  // path, the texture stays bound to the active unit.
  gl.glBindTexture(target, texture);
  gl.glTexParameteri(target, GL_TEXTURE_MAX_LEVEL, levels - 1);
}

void gpu_copy_level(GLuint source, GLuint destination, GLenum destination_target, i32 level, i32 layer, i32 width,
                    i32 height, i32 blit_allowed) {
  if (blit_allowed && (destination_target == GL_TEXTURE_2D || level_copy_by_blit)) {
    // Source and destination rectangles are the same size, so nearest filtering copies each texel
    // unchanged.
    gpu_blit_level(source, GL_TEXTURE_2D, 0, 0, width, height, destination, destination_target, level, layer, width,
                   height, GL_NEAREST);
    return;
  }
  // glCopyImageSubData addresses cube faces and array layers alike through z; a 2D image has only
  // z 0.
  const GLint z = destination_target == GL_TEXTURE_2D ? 0 : layer;
  if (gpu_optional.copy_image_sub_data)
    gpu_optional.copy_image_sub_data(source, GL_TEXTURE_2D, 0, 0, 0, 0, destination, destination_target, level, 0, 0,
                                     z, width, height, 1);
}
