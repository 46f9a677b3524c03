#pragma once
// What GL start-up learns of the driver and makes once for the whole
// renderer. Written on the GPU thread before the renderer is published as up,
// read afterwards by whatever runs there (and the capability flags by other
// threads, which only read them after that publication).
#include <GL/glcorearb.h>

#include "host/types.h"
#include "shaders/translate.h"

// The translator's options; GL start-up fills `target` from the driver.
extern ShaderOptions gpu_shader_options;

// Capabilities.
extern i32 gpu_parallel_compile;  // the driver compiles in parallel and it is allowed
extern i32 astc_supported;        // GL_KHR_texture_compression_astc_ldr
extern i32 level_copy_by_blit;    // level copies by framebuffer blits
extern i32 mipgen_by_blit;        // mip chains by blits instead of glGenerateMipmap
extern i32 snorm_as_half;         // SNORM render targets stored as half floats
// The widest and highest texture the driver makes; a guest target beyond it
// is no target.
extern u32 gpu_max_texture_size;

// Entry points looked up at start-up; null when the driver lacks them or a
// switch turned them off.
struct GpuOptionalEntryPoints {
  PFNGLCLIPCONTROLPROC clip_control;
  PFNGLTEXTUREVIEWPROC texture_view;
  PFNGLCOPYIMAGESUBDATAPROC copy_image_sub_data;
  PFNGLCLEARTEXIMAGEPROC clear_tex_image;  // GL 4.4
};
extern GpuOptionalEntryPoints gpu_optional;

inline constexpr int gpu_stage_count = 5;
inline constexpr int gpu_constbuf_slots = 18;

// Kept for the life of the process.
struct GpuSharedObjects {
  GLuint draw_framebuffer;       // render targets of draws and clears
  GLuint copy_read_framebuffer;  // copies, blits and level operations
  GLuint copy_draw_framebuffer;
  GLuint draw_vertex_array;
  GLuint blit_vertex_array;  // empty: attribute-less full-screen draws
  GLuint quad_index_buffer;
  GLuint uniform_buffers[gpu_stage_count][gpu_constbuf_slots];
  GLuint present_program;  // samples unit 0 at the rectangle in "xf"
};
extern GpuSharedObjects gpu_objects;

// Whether the driver lists the extension (glGetStringi looked up by name).
i32 gl_has_extension(const char* name);

// Links the non-zero shaders into a new program: the program, or 0 after
// logging "GL link: ..." and deleting it.
GLuint gl_link_program(GLuint a, GLuint b, GLuint c);
// Both steps for a vertex and a fragment text; the shaders are deleted
// either way. 0 when either step failed.
GLuint gpu_build_program(const char* vertex_text, const char* fragment_text);
