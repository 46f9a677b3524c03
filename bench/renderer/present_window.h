/*
 * Prepares GL once per program, then on each call puts a new colour texture of the asked size
 * behind the present framebuffer, so one benchmark can run at several sizes.
 */
#pragma once
// llvmpipe with presentation's objects and a window-sized framebuffer of the
// benchmark's own standing for the window.
#include "gl/gl_api.h"
#include "renderer/cache/gl_shared.h"
#include "renderer/present/present.h"
#include "support/gl_context.h"
#include "support/gl_window.h"

inline bool bench_present_window(int width, int height) {
  // The order matters, as each step needs the one before it; a failure is kept and not retried.
  static bool ready = testgl::context_ready() && gl_load_entry_points(testgl::proc) == 1 &&
                      gpu_present_program_create() == 1;
  if (!ready) return false;
  if (!gpu_objects.blit_vertex_array) gl_api.glGenVertexArrays(1, &gpu_objects.blit_vertex_array);
  testgl::use_as_window(width, height);
  static GLuint target = 0;
  // Storage from glTexStorage2D is immutable, so a new size needs a new texture.
  if (target) gl_api.glDeleteTextures(1, &target);
  gl_api.glGenTextures(1, &target);
  gl_api.glBindTexture(GL_TEXTURE_2D, target);
  gl_api.glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA8, width, height);
  if (!gpu_present_target) gl_api.glGenFramebuffers(1, &gpu_present_target);
  gl_api.glBindFramebuffer(GL_FRAMEBUFFER, gpu_present_target);
  gl_api.glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, target, 0);
  return true;
}
