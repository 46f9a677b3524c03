#pragma once
// The renderer's shared GL objects on the test context, made once per
// process as GL start-up would: the draw and copy framebuffers and the
// vertex arrays. Also points the cache's draw hooks at `hooks`.
#include "gl/gl_api.h"
#include "renderer/cache/gl_shared.h"
#include "support/gl_context.h"
#include "support/gl_window.h"

namespace testgl {

inline bool renderer_objects_up() {
  static const bool up = [] {
    if (!context_ready() || gl_load_entry_points(proc) != 1) return false;
    use_as_window();
    const GlApi& gl = gl_api;
    gl.glGenFramebuffers(1, &gpu_objects.draw_framebuffer);
    gl.glGenFramebuffers(1, &gpu_objects.copy_read_framebuffer);
    gl.glGenFramebuffers(1, &gpu_objects.copy_draw_framebuffer);
    gl.glGenVertexArrays(1, &gpu_objects.draw_vertex_array);
    gl.glGenVertexArrays(1, &gpu_objects.blit_vertex_array);
    gl.glGenBuffers(1, &gpu_objects.quad_index_buffer);
    gl.glGenBuffers(gpu_stage_count * gpu_constbuf_slots, &gpu_objects.uniform_buffers[0][0]);
    GLint size = 0;
    gl.glGetIntegerv(GL_MAX_TEXTURE_SIZE, &size);
    if (size > 0) gpu_max_texture_size = static_cast<u32>(size);
    return true;
  }();
  return up;
}

}  // namespace testgl
