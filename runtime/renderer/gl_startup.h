#pragma once
// OpenGL start-up on the GPU thread: the context, what the driver offers, the
// shared objects, the optional entry points and the driver checks, each step
// with its log line. What it decides lives in renderer/cache/gl_shared.h.
#include <GL/glcorearb.h>

#include "host/types.h"

// Every step below in its order, after the context: 1 when OpenGL is up,
// 0 when there is no 4.3 context or a required entry point is missing.
i32 gpu_gl_startup();

// The steps one by one, for the start-up above and for tests on a context
// made elsewhere.
// The window's context on this thread and the entry-point table.
i32 gpu_gl_context_up();
// Version, driver strings, extensions, layer mode, ASTC, parallel compiles,
// limits and the translator's target; the debug callback at log level 2.
void gpu_gl_detect_capabilities();
// Framebuffers, vertex arrays, buffers and the present program.
void gpu_gl_create_shared_objects();
// glClipControl, glTextureView and glCopyImageSubData, and the
// frame-generation backend's start-up.
void gpu_gl_optional_entry_points();
// The shader cache's renderer services: what the renderer has of them yet
// (the parallel-compile flag, the entry lookup, the submit number and the
// translator's options); the others stay null until their owners land.
void gpu_shader_services_install();
// The driver checks, then the two feature lines.
void gpu_gl_checks_and_features();

// The driver's debug messages: errors become "GL: " lines.
void APIENTRY gl_debug_message(GLenum source, GLenum type, GLuint id, GLenum severity, GLsizei length,
                                 const GLchar* message, const void* user);

// ---- Driver checks ----
// Small renders whose results switch the renderer between native paths and
// workarounds: texture_offset_emulation, level_copy_by_blit, mipgen_by_blit
// and snorm_as_half.
void gpu_driver_checks();
// Copies a 4 x 4 level into level 1 of an 8 x 8 texture (method 0
// glCopyImageSubData, 1 a blit) and samples it: 1 when it arrived.
i32 gpu_check_level_copy(GLenum format, i32 method, float out[4]);
// Generates level 2 from level 1 and samples it: 1 when it is right.
i32 gpu_check_mipgen(GLenum format, float out[4]);
// Draws a constant colour into a 1 x 1 target of the format and samples it:
// 1 when the first n components are right.
i32 gpu_check_render_format(GLenum format, i32 n, float out[4]);
void gpu_check_sample_level(GLuint texture, float level, float out[4]);
void gpu_clear_level(GLuint texture, i32 level, const float colour[4]);
// Each of the first n values within 0.03 of the expected and not NaN.
i32 gpu_check_compare(const float* values, const float* expected, i32 n);

// The GLSL of the check programs.
extern const char* const gpu_check_vertex_text;
extern const char* const gpu_check_fragment_text;
extern const char* const gpu_check_constant_fragment_text;
extern const char* const gpu_check_offset_fragment_text;
